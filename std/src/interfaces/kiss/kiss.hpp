// KISS and AX.25 KISS interfaces: a packet radio behind a TNC that speaks KISS on a serial
// port. One implementation serves both; the AX.25 variant puts a fixed UI header in front of
// every packet it sends and strips the header of every frame it receives.
//
// spawn_kiss starts a supervisor that sets the port to low latency, opens it, writes the TNC
// parameter block and runs one session until the port fails, then tries again every 5 s until
// the driver drops the interface. No identification beacon is sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "core/src/bytes.hpp"
#include "core/src/framing/ax25.hpp"
#include "core/src/framing/kiss.hpp"
#include "std/src/channel/queue.hpp"
#include "std/src/interfaces/interfaces.hpp"
#include "std/src/interfaces/reconnect.hpp"
#include "std/src/interfaces/serial_port.hpp"

namespace vorlane_std::interfaces::kiss {

inline constexpr std::string_view kKissTarget = "vorlane_std::interfaces::kiss";
inline constexpr std::uint32_t kKissHwMtu = 564;
inline constexpr std::size_t kKissDefaultChannelCapacity = 64;
// Packets waiting for the TNC at most; the oldest goes first when another comes.
inline constexpr std::size_t kKissSendQueue = 64;

inline constexpr std::uint8_t kCmdData = 0x00;
inline constexpr std::uint8_t kCmdTxDelay = 0x01;
inline constexpr std::uint8_t kCmdPersistence = 0x02;
inline constexpr std::uint8_t kCmdSlotTime = 0x03;
inline constexpr std::uint8_t kCmdTxTail = 0x04;
inline constexpr std::uint8_t kCmdReady = 0x0F;

// The session's waits; tests shorten them.
struct KissTimings {
    std::chrono::milliseconds partial_frame{100};
    std::chrono::milliseconds flow_unlock{5000};
    std::chrono::milliseconds reconnect{5000};
};

struct KissSettings {
    std::string label;
    std::string port;
    // Present for AX25KISSInterface.
    std::optional<vorlane_core::framing::Ax25Framer> ax25;
    InterfaceId interface_id = 0;
    // Of both channels; at least 1.
    std::size_t channel_capacity = kKissDefaultChannelCapacity;
    // Offered the interface id after each successful reopen.
    std::optional<channel::Sender<InterfaceId>> lifecycle;
    std::uint32_t speed = 9600;
    std::uint32_t preamble = 350;  // ms
    std::uint32_t txtail = 20;     // ms
    std::uint32_t persistence = 64;
    std::uint32_t slottime = 20;  // ms
    std::uint8_t stopbits = 1;
    Parity parity = Parity::None;
    std::uint8_t databits = 8;
    bool flow_control = false;

    // Seams for tests, as for the serial board: the port opener (null: the serial device),
    // the pause clock, the waits, the wait's starting source and the stty program.
    PortOpener opener;
    std::shared_ptr<ReconnectClock> clock;
    KissTimings timings;
    std::function<std::uint32_t()> random;
    std::string stty_program = "stty";
};

// The TNC parameter block: TXDELAY, TXtail, P, SlotTime and CMD_READY 0x01, each its own KISS
// frame with the parameter byte escaped like any data byte (so a value of 0xC0 or 0xDB cannot
// cut the frame short). The defaults give C0 01 23 C0 C0 04 02 C0 C0 02 40 C0 C0 03 02 C0
// C0 0F 01 C0.
std::vector<Bytes> tnc_config_frames(const KissSettings& settings);

// One item the TNC's byte stream yields.
struct KissItem {
    enum class Kind : std::uint8_t { Packet, Ready, Ignored };
    Kind kind = Kind::Ignored;
    Bytes packet;              // Packet
    std::uint8_t command = 0;  // Ignored
};

// The receive path of a session without I/O: decodes `bytes` and appends what they complete.
// With `ax25`, a data frame's first 16 bytes are the header and a frame of 16 bytes or fewer
// yields nothing.
void kiss_receive(vorlane_core::framing::KissDecoder& decoder, vorlane_core::ByteView bytes,
                  bool ax25, std::vector<KissItem>& out);

// The decoder of a session: 564 bytes, 580 with the AX.25 header.
inline std::size_t kiss_max_frame(bool ax25) {
    return kKissHwMtu + (ax25 ? vorlane_core::framing::kAx25HeaderSize : 0);
}

// Starts the supervisor and returns the handle at once: MTU 564, kind Kiss (for both
// variants), online and ready.
InterfaceHandle spawn_kiss(const asio::any_io_executor& executor, KissSettings settings);

}  // namespace vorlane_std::interfaces::kiss
