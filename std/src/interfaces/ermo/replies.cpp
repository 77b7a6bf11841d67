/*
 * Interprets the frames an Ermo modem sends back to a session. record_report turns RSSI, SNR,
 * channel-statistics, battery and temperature reports into the shared radio status.
 * ErmoReplies::on_frame routes each frame by command: it delivers received data, tracks heartbeat
 * answers, passes ready answers, channel statistics and CSMA and PHY figures to the transmit
 * scheduler, and ends the session on a device reset or a fatal device error. The time of the last
 * RSSI report ties that report to the data frame that follows it.
 */
#include "std/src/interfaces/ermo/replies.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/src/ermo/commands.hpp"
#include "core/src/log.hpp"
#include "std/src/interfaces/direct_ingress.hpp"
#include "std/src/interfaces/ermo/accounting.hpp"
#include "std/src/interfaces/ermo/log_targets.hpp"

namespace vorlane_std::interfaces::ermo {

namespace core_ermo = vorlane_core::ermo;

namespace {

constexpr std::string_view kRxTrace = "vorlane_std::interfaces::ermo::rx_trace";
constexpr std::string_view kCsmaProbe = "vorlane_std::interfaces::ermo::csma_probe";

// Formats the bytes as decimal numbers, so {1, 32} becomes "[1, 32]".
std::string decimal_list(ByteView bytes) {
    return fmt::format("[{}]", fmt::join(bytes, ", "));
}

}  // namespace

void record_report(std::string_view name, InterfaceStats& stats, std::uint8_t command,
                   ByteView payload) {
    auto& cell = stats.radio_status;
    switch (command) {
        case core_ermo::REPORT_RSSI:
            // The byte is promoted to int before the offset is subtracted, so the result can go
            // below zero before it is narrowed to int16.
            if (!payload.empty())
                ErmoRadioStatus::set_rssi(
                    cell, static_cast<std::int16_t>(payload[0] - core_ermo::kRssiOffset));
            return;
        case core_ermo::REPORT_SNR:
            if (!payload.empty())
                ErmoRadioStatus::set_snr(cell, static_cast<std::int8_t>(payload[0]));
            return;
        case core_ermo::REPORT_CHANNEL_STATS: {
            const auto report = core_ermo::parse_channel_stats(payload);
            if (!report) return;
            // The report's figures are divided by 100 before they are stored, so a raw 1234
            // becomes 12.34 percent.
            const double ats = report->airtime_short / 100.0;
            const double atl = report->airtime_long / 100.0;
            const double cls = report->channel_load_short / 100.0;
            const double cll = report->channel_load_long / 100.0;
            ErmoRadioStatus::set_channel_stats(cell, ats, atl, cls, cll, report->noise_floor);
            VORLANE_LOG(kErmoTxTrace, Debug,
                        "LORA_CHTM iface={} airtime_short={:.2f} airtime_long={:.2f} "
                        "channel_load_short={:.2f} channel_load_long={:.2f}",
                        name, ats, atl, cls, cll);
            return;
        }
        case core_ermo::REPORT_BATTERY:
            if (payload.size() >= 2)
                ErmoRadioStatus::set_battery(cell, payload[0] < 4 ? payload[0] : 0, payload[1]);
            return;
        case core_ermo::REPORT_TEMPERATURE:
            if (!payload.empty()) {
                const std::uint8_t b = payload[0];
                // Bytes 90 to 210 are read as Celsius plus 120, giving -30 to 90 degrees. Any
                // other byte clears the recorded temperature.
                ErmoRadioStatus::set_temperature(cell, b >= 90 && b <= 210
                                                           ? std::optional<std::int16_t>(b - 120)
                                                           : std::nullopt);
            }
            return;
        default:
            return;
    }
}

std::string rx_report_suffix(InterfaceStats& stats) {
    const auto status = ErmoRadioStatus::snapshot(stats.radio_status);
    // With no record the suffix is empty. Otherwise it reads like " rssi=-97 snr=6.25", each part
    // present only when that figure has been recorded.
    if (!status) return {};
    std::string out;
    if (status->rssi) out += fmt::format(" rssi={}", *status->rssi);
    if (status->snr) out += fmt::format(" snr={}", *status->snr);
    return out;
}

// Keeps references to stats and scheduler, so both must outlive this object.
ErmoReplies::ErmoReplies(std::string name, InterfaceStats& stats, TxScheduler& scheduler,
                         bool test_drop_direct_ingress)
    : name_(std::move(name)),
      stats_(stats),
      scheduler_(scheduler),
      test_drop_direct_ingress_(test_drop_direct_ingress) {}

void ErmoReplies::heartbeat_sent() {
    // on_frame clears this flag when a detect answer arrives.
    heartbeat_pending_ = true;
    VORLANE_LOG(kErmoTarget, Debug, "{}: heartbeat sent", name_);
}

ErmoReplies::Outcome ErmoReplies::on_frame(const vorlane_core::framing::KissFrame& frame,
                                           std::uint64_t now_ms, std::uint64_t wall_ms) {
    const ByteView payload = frame.data;
    switch (frame.command) {
        case core_ermo::CMD_DATA: {
            // A data frame uses up the pending RSSI report, so the next RSSI report is not logged
            // as orphaned.
            last_rssi_ms_.reset();
            const std::string suffix = rx_report_suffix(stats_);
            VORLANE_LOG(kErmoTarget, Debug, "{}: RX {} bytes from radio{}", name_, payload.size(),
                        suffix);
            // A dropped frame returns an empty outcome before the trace line and the byte count,
            // so rx_bytes counts only delivered payloads.
            if (should_drop_direct_ingress(test_drop_direct_ingress_, name_, payload,
                                           stats_.direct_ingress_drops))
                return {};
            VORLANE_LOG(kRxTrace, Debug, "LORA_RX iface={} len={}{}", name_, payload.size(),
                        suffix);
            stats_.rx_bytes.fetch_add(payload.size(), std::memory_order_relaxed);
            return {Outcome::Kind::Deliver, frame.data, {}};
        }
        case core_ermo::CMD_DETECT:
            // A detect answer that arrives with no heartbeat pending is ignored.
            if (!payload.empty() && payload[0] == core_ermo::DETECT_ANSWER && heartbeat_pending_) {
                heartbeat_pending_ = false;
                VORLANE_LOG(kErmoTarget, Debug, "{}: heartbeat OK", name_);
            }
            return {};
        case core_ermo::CMD_READY:
            scheduler_.on_ready_answer(payload);
            return {};
        case core_ermo::REPORT_RSSI:
            on_rssi(payload, now_ms);
            return {};
        case core_ermo::REPORT_SNR:
        case core_ermo::REPORT_BATTERY:
        case core_ermo::REPORT_TEMPERATURE:
            record_report(name_, stats_, frame.command, payload);
            return {};
        case core_ermo::REPORT_CHANNEL_STATS:
            record_report(name_, stats_, frame.command, payload);
            // The report is parsed again here because record_report keeps its own parse. The
            // accounting receives the parsed report, and any record it returns is handed back to
            // the scheduler.
            if (const auto report = core_ermo::parse_channel_stats(payload)) {
                if (auto again = account_channel_stats(name_, stats_, scheduler_.accounting(),
                                                       *report, now_ms, wall_ms))
                    scheduler_.hand_back(std::move(*again));
                // Records made from now on start from this report's figures.
                scheduler_.on_channel_stats(report->airtime_short, report->airtime_long);
            }
            return {};
        case core_ermo::REPORT_PHY:
            on_phy(payload);
            return {};
        case core_ermo::REPORT_CSMA:
            // A CSMA report that fails to parse falls through to the unhandled-command trace
            // below.
            if (const auto csma = core_ermo::parse_csma_report(payload)) {
                scheduler_.set_device_cw_max(csma->cw_max);
                VORLANE_LOG(kCsmaProbe, Debug, "CSMA_STAT iface={} cw_band={} cw_min={} cw_max={}",
                            name_, csma->cw_band, csma->cw_min, csma->cw_max);
                return {};
            }
            break;
        case core_ermo::REPORT_RESET:
            // Only the reset marker ends the session; any other reset payload is ignored.
            if (!payload.empty() && payload[0] == core_ermo::RESET_REPORTED) {
                VORLANE_LOG(kErmoTarget, Warn, "{}: device reset (0xF8)", name_);
                return {Outcome::Kind::End, {}, "device_reset"};
            }
            return {};
        case core_ermo::CMD_ERROR:
            return on_device_error(payload);
        default:
            break;
    }
    VORLANE_LOG(kErmoTarget, Trace, "{}: unhandled cmd 0x{:02X}", name_, frame.command);
    return {};
}

void ErmoReplies::on_rssi(ByteView payload, std::uint64_t now_ms) {
    // A previous RSSI report with no data frame since is logged as orphaned, with its age in ms;
    // for example, now 5200 and last 5000 give age_ms=200.
    if (last_rssi_ms_)
        VORLANE_LOG(kRxTrace, Debug, "LORA_RX_ORPHAN iface={} age_ms={}{}", name_,
                    now_ms - *last_rssi_ms_, rx_report_suffix(stats_));
    // This is set before the report is recorded and whatever the payload holds, so even an empty
    // RSSI report waits for the next data frame.
    last_rssi_ms_ = now_ms;
    record_report(name_, stats_, core_ermo::REPORT_RSSI, payload);
}

void ErmoReplies::on_phy(ByteView payload) {
    // The raw bytes are logged before parsing, so a PHY report that fails to parse is still
    // visible.
    VORLANE_LOG(kCsmaProbe, Debug, "CSMA_PHY_RAW iface={} payload_len={} bytes={}", name_,
                payload.size(), decimal_list(payload));
    const auto phy = core_ermo::parse_phy_report(payload);
    if (!phy) return;
    // Only the CSMA slot and DIFS times reach the scheduler; the other figures are only logged.
    scheduler_.set_device_slot(phy->csma_slot_ms);
    scheduler_.set_device_difs(phy->csma_difs_ms);
    VORLANE_LOG(kCsmaProbe, Debug,
                "CSMA_PHY iface={} symbol_time_ms={:.3f} symbol_rate={} preamble_symbols={} "
                "preamble_time_ms={} csma_slot_time_ms={} csma_difs_ms={}",
                name_, phy->symbol_time_us / 1000.0, phy->symbol_rate, phy->preamble_symbols,
                phy->preamble_time_ms, phy->csma_slot_ms, phy->csma_difs_ms);
}

ErmoReplies::Outcome ErmoReplies::on_device_error(ByteView payload) {
    // An empty error payload is logged and the session continues.
    if (payload.empty()) {
        VORLANE_LOG(kErmoTarget, Warn, "{}: CMD_ERROR with empty payload", name_);
        return {};
    }
    // Only radio init failure, TX failure and modem timeout end the session. Every other code,
    // unknown ones included, is logged and gives an empty outcome.
    switch (payload[0]) {
        case 0x01:
            VORLANE_LOG(kErmoTarget, Error, "{}: radio init failed", name_);
            return {Outcome::Kind::End, {}, "error_initradio"};
        case 0x02:
            VORLANE_LOG(kErmoTarget, Error, "{}: TX failed", name_);
            return {Outcome::Kind::End, {}, "error_txfailed"};
        case 0x03:
            VORLANE_LOG(kErmoTarget, Error, "{}: EEPROM locked", name_);
            return {};
        case 0x04:
            VORLANE_LOG(kErmoTarget, Warn, "{}: device TX queue full", name_);
            return {};
        case 0x05:
            VORLANE_LOG(kErmoTarget, Warn, "{}: device memory low", name_);
            return {};
        case 0x06:
            VORLANE_LOG(kErmoTarget, Error, "{}: modem timeout", name_);
            return {Outcome::Kind::End, {}, "error_modem_timeout"};
        default:
            VORLANE_LOG(kErmoTarget, Warn, "{}: unknown device error 0x{:02X}", name_, payload[0]);
            return {};
    }
}

}  // namespace vorlane_std::interfaces::ermo
