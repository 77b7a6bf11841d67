// The serial board interface: one Varkbox radio board on a serial port, Galden packets and the
// board's control frames sharing the line in HDLC frames.
//
// spawn_serial makes the handle and starts serial_task, which owns the port for the life of
// the interface: it opens the port, brings the board's radio up on the configured profile
// (radio_bringup) and prices airtime at the profile the board actually runs, then runs the
// running loop (port_loop.hpp) until the port is lost, and opens it again 5 s later. A board
// that answers neither the config nor the radio query, or whose radio does not run, is never
// driven: the task ends for good and the node runs on without it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/src/ermo/board.hpp"
#include "std/src/channel/broadcast.hpp"
#include "std/src/channel/queue.hpp"
#include "std/src/interfaces/interfaces.hpp"
#include "std/src/interfaces/reconnect.hpp"
#include "std/src/interfaces/serial/reports.hpp"
#include "std/src/interfaces/serial_port.hpp"

namespace vorlane_std::interfaces::serial {

// The board's frame limit both ways.
inline constexpr std::uint32_t kSerialHwMtu = 564;
inline constexpr std::size_t kSerialDefaultChannelCapacity = 64;

// The board's radio settings, as the builder derives them from the section.
struct SerialRadioSettings {
    std::uint32_t frequency = 0;  // Hz
    std::uint32_t bandwidth = 125000;
    std::uint16_t preamble_symbols = 18;
    // Long-term airtime limit, hundredths of a percent.
    std::uint16_t duty_cycle_limit = 0;
    std::uint8_t spreading_factor = 8;
    std::uint8_t coding_rate = 5;
    std::uint8_t tx_power = 0;  // dBm
    bool csma_enabled = true;
};

// The profile asked of the board for these settings.
RadioConfig requested_profile(const SerialRadioSettings& radio);

// The waits of the board exchanges; tests shorten them.
struct SerialTimings {
    std::chrono::milliseconds drain_budget{1000};
    std::chrono::milliseconds drain_slice{100};
    std::chrono::milliseconds ack_wait{2000};
    std::chrono::milliseconds query_wait{2000};
    std::chrono::milliseconds media_wait{2000};
    std::chrono::milliseconds media_set_wait{3500};
    std::chrono::milliseconds partial_frame{100};
    std::chrono::milliseconds reconnect{5000};
};

struct SerialSettings {
    std::string name;
    std::string port;
    std::optional<SerialRadioSettings> radio;
    std::uint32_t speed = 9600;
    std::uint8_t databits = 8;
    Parity parity = Parity::None;
    std::uint8_t stopbits = 1;
    bool test_drop_direct_ingress = false;
    std::optional<channel::Sender<InterfaceId>> reconnected_notice;
    // Of both channels; at least 1.
    std::size_t channel_capacity = kSerialDefaultChannelCapacity;
    InterfaceId interface_id = 0;

    // Seams for tests: how the port is opened (null: the serial device at `port` with the
    // line settings), where pauses are taken (null: the steady clock), the waits, the starting
    // source of each wait, and the firmware request channel a loop subscribes to (null: the
    // process-wide one).
    PortOpener opener;
    std::shared_ptr<ReconnectClock> clock;
    SerialTimings timings;
    std::function<std::uint32_t()> random;
    std::optional<channel::BroadcastSender<FirmwareRequest>> firmware;
    // The program run as stty (tests put a stub first on PATH instead).
    std::string stty_program = "stty";
};

// Starts serial_task on `executor` and returns the handle at once: MTU 564, kind Serial, not
// online until the port opens, ready, and an airtime budget when the board has radio settings.
InterfaceHandle spawn_serial(const asio::any_io_executor& executor, SerialSettings settings);

// Fills the seams a serial line interface (board or KISS TNC) was given empty: the steady
// clock, a random source seeded once, and an opener of the device at `port` with `line`.
void fill_line_seams(const asio::any_io_executor& executor, const std::string& port,
                     const interfaces::SerialSettings& line, PortOpener& opener,
                     std::shared_ptr<ReconnectClock>& clock,
                     std::function<std::uint32_t()>& random);

// Runs `program -F path low_latency` and waits for it without blocking the runtime: none on
// success, else "stty not runnable: {}" or "stty exited with {}: {}".
asio::awaitable<std::optional<std::string>> set_low_latency(std::string path,
                                                            std::string program = "stty");

// A duration as the board's log lines print it: 2s, 3.5s, 100ms.
std::string format_wait(std::chrono::milliseconds wait);

// The radio bring-up exchange on an open port: drain, three config attempts, the radio query
// and, after its refusal, the media query. Nothing read here reaches the driver.
// Everything but the port is taken by value: the exchange outlives its caller's temporaries.
asio::awaitable<BringupOutcome> radio_bringup(ByteStream& port, std::string name,
                                              RadioConfig requested, SerialTimings timings = {});

}  // namespace vorlane_std::interfaces::serial
