// The receive side of an Ermo session without input or output: every KISS frame the modem
// sends, in arrival order, becomes a packet for the driver, an update of the shared radio
// status or of the transmit scheduling, a log line, or the end of the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/bytes.hpp"
#include "core/src/framing/kiss.hpp"
#include "std/src/interfaces/ermo/scheduler.hpp"
#include "std/src/interfaces/interfaces.hpp"

namespace vorlane_std::interfaces::ermo {

// Applies a status report (0x23, 0x24, 0x25, 0x27, 0x29) to the shared radio status; other
// commands and payloads too short change nothing.
void record_report(std::string_view name, InterfaceStats& stats, std::uint8_t command,
                   ByteView payload);

// " rssi={}" and " snr={}" for the readings the status holds, or empty.
std::string rx_report_suffix(InterfaceStats& stats);

class ErmoReplies {
public:
    struct Outcome {
        enum class Kind : std::uint8_t { Continue, Deliver, End };
        Kind kind = Kind::Continue;
        Bytes packet;             // Deliver: for the driver's inbound channel
        std::string_view reason;  // End
    };

    ErmoReplies(std::string name, InterfaceStats& stats, TxScheduler& scheduler,
                bool test_drop_direct_ingress);

    // `now_ms` is the session clock, `wall_ms` the wall-clock time (for the accounting's
    // lines).
    Outcome on_frame(const vorlane_core::framing::KissFrame& frame, std::uint64_t now_ms,
                     std::uint64_t wall_ms);
    // The heartbeat was written.
    void heartbeat_sent();
    bool heartbeat_pending() const { return heartbeat_pending_; }

private:
    void on_rssi(ByteView payload, std::uint64_t now_ms);
    void on_phy(ByteView payload);
    Outcome on_device_error(ByteView payload);

    std::string name_;
    InterfaceStats& stats_;
    TxScheduler& scheduler_;
    bool test_drop_direct_ingress_;
    bool heartbeat_pending_ = false;
    // When an RSSI report not yet followed by a packet came.
    std::optional<std::uint64_t> last_rssi_ms_;
};

}  // namespace vorlane_std::interfaces::ermo
