// Starting an Ermo interface and keeping it up.
//
// spawn_ermo hands the driver the interface's handle at once and moves everything else into
// one task: it opens the port, detects and configures the modem, runs sessions until the link
// to the modem breaks, and tries again every 5 s until the driver lets go of the handle's
// channels or the task is told to stop. The handle's figures (bit rate, jitter and hold
// bounds) come from the radio settings alone; the radio is checked when the task configures
// it, so bad settings show in the log, attempt after attempt, not here.
#pragma once

#include <array>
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

#include "core/src/ermo/timing.hpp"
#include "std/src/channel/oneshot.hpp"
#include "std/src/channel/queue.hpp"
#include "std/src/interfaces/ermo/configure.hpp"
#include "std/src/interfaces/ermo/timings.hpp"
#include "std/src/interfaces/interfaces.hpp"
#include "std/src/interfaces/reconnect.hpp"
#include "std/src/interfaces/serial_port.hpp"

namespace vorlane_std::interfaces::ermo {

inline constexpr std::size_t kErmoDefaultChannelCapacity = 64;
// The pause between two attempts to bring the modem up.
inline constexpr std::chrono::seconds kErmoReconnectPause{5};

// One configured Ermo interface.
struct ErmoSettings {
    std::string name;
    // The serial device (spawn_channel_ermo opens through its opener instead).
    std::string port;
    InterfaceId interface_id = 0;
    // Of both frame channels; at least 1.
    std::size_t channel_capacity = kErmoDefaultChannelCapacity;
    std::optional<channel::Sender<InterfaceId>> reconnected_notice;
    std::array<std::uint8_t, 16> transport_hash{};
    // Hundredths of a percent.
    std::optional<std::uint16_t> st_airtime_lock;
    std::optional<std::uint16_t> lt_airtime_lock;
    std::uint32_t frequency = 0;
    std::uint32_t bandwidth = 0;
    bool txpower_is_default = false;
    bool flow_control = false;
    bool test_drop_direct_ingress = false;
    std::uint8_t jitter_arm = 0;
    std::int8_t txpower = 0;
    std::uint8_t spreading_factor = 0;
    std::uint8_t coding_rate = 0;

    // The protocol's waits, the clock of the pauses between attempts and the random source of
    // the sessions; tests shorten or replace them. Null: steady clock, secure random.
    ErmoTimings timings{};
    std::shared_ptr<ReconnectClock> clock;
    std::function<std::uint32_t()> random;
};

// Starts the task on `executor` (one thread or a strand) and returns the handle: MTU 508, kind
// Ermo, offline and not ready until the first configuration.
InterfaceHandle spawn_ermo(const asio::any_io_executor& executor, ErmoSettings settings);

// The same over any byte stream `opener` gives (settings.port is not used); the task ends at
// once when `stop` fires or its sender goes.
InterfaceHandle spawn_channel_ermo(const asio::any_io_executor& executor, ErmoSettings settings,
                                   PortOpener opener,
                                   std::optional<channel::OneShotReceiver<bool>> stop);

// An Ermo interface's handle (MTU 508, kind Ermo) and its task's channel ends, with the figures
// the radio settings give: bit rates and the transmit jitter and hold bounds. `up`: ready and
// online from the start. The caller adds the jitter rule.
InterfaceEnds make_ermo_handle(std::string name, InterfaceId id, std::size_t capacity,
                               const vorlane_core::ermo::ErmoTiming& timing, bool up);

// The radio settings of an Ermo interface or of one port of a multi-port device
// (ErmoSettings, ErmoVportSettings), as the configuration exchange takes them.
template <class Settings>
ErmoRadioConfig radio_config_of(const Settings& s) {
    return {.st_alock = s.st_airtime_lock,
            .lt_alock = s.lt_airtime_lock,
            .frequency = s.frequency,
            .bandwidth = s.bandwidth,
            .txpower_defaulted = s.txpower_is_default,
            .txpower = static_cast<std::uint8_t>(s.txpower),
            .sf = s.spreading_factor,
            .cr = s.coding_rate};
}

// Offers `id` on `notice` without waiting; a full or closed channel is logged for `name`.
void notify_reconnected(channel::Sender<InterfaceId>& notice, InterfaceId id,
                        std::string_view name);

// What the Ermo task is given.
struct ErmoTaskInputs {
    std::optional<channel::OneShotReceiver<bool>> stop;
    std::string name;
    InterfaceId interface_id = 0;
    std::optional<channel::Sender<InterfaceId>> reconnected_notice;
    ErmoRadioConfig radio;
    bool flow_control = false;
    bool test_drop_direct_ingress = false;
    std::uint8_t jitter_arm = 0;
    vorlane_core::ermo::SlotChoice slot_choice;
    PortOpener opener;
    channel::Sender<Bytes> inbound;
    channel::Receiver<OutboundFrame> outbound;
    std::shared_ptr<InterfaceStats> stats;
    std::shared_ptr<ReadyLatch> ready;
    ErmoTimings timings;
    std::shared_ptr<ReconnectClock> clock;
    std::function<std::uint32_t()> random;
};

// The task: attempts every 5 s until the driver has dropped the handle's inbound receiver or
// outbound sender (seen between attempts), or the stop signal.
asio::awaitable<void> run_ermo_session(ErmoTaskInputs in);

// The limit a session enforces: a lock of 100 % or more is no lock (0).
constexpr std::uint16_t effective_airtime_lock(std::optional<std::uint16_t> lock) {
    return lock && *lock < 10'000 ? *lock : 0;
}

// A jitter seed that is never 0 (xorshift stays at 0 for ever).
constexpr std::uint32_t jitter_seed(std::uint32_t drawn) {
    return drawn == 0 ? 0x9e3779b9u : drawn;
}

}  // namespace vorlane_std::interfaces::ermo
