/*
 * Walks the record queue oldest first against one channel-time report. A record whose expected
 * airtime shows as a rise of the short-window airtime above its baseline is taken as sent and
 * consumed. The rise it claims then raises the baseline of the next record. The first record the
 * report cannot settle goes back to the front with the report's figures, and the pass ends there.
 * A record whose hold has ended with no rise and no explanation is counted as unaccounted: it is
 * dropped if it was already handed over again, otherwise returned once for handing over.
 */
#include "std/src/interfaces/ermo/accounting.hpp"

#include <algorithm>
#include <utility>

#include "core/src/log.hpp"
#include "std/src/interfaces/ermo/log_targets.hpp"

namespace vorlane_std::interfaces::ermo {

namespace {

namespace log = vorlane_core::log;

// How long others kept the channel busy, in ms, by the modem's 7.5 s reading of channel load.
std::uint64_t busy_ms(std::uint16_t channel_load_short, std::uint16_t airtime_short) {
    // Scales the excess of channel load over own airtime by 7500/10000: an excess of 2000 gives
    // 1500 ms.
    if (channel_load_short <= airtime_short) return 0;
    return static_cast<std::uint64_t>(channel_load_short - airtime_short) * 7'500 / 10'000;
}

}  // namespace

std::optional<ErmoTxEntry> account_channel_stats(std::string_view name, InterfaceStats& stats,
                                                 std::deque<ErmoTxRecord>& queue,
                                                 const vorlane_core::ermo::ChannelStats& report,
                                                 std::uint64_t now_ms, std::uint64_t wall_ms) {
    const std::uint16_t ats = report.airtime_short;
    const std::uint16_t atl = report.airtime_long;
    const std::uint16_t cls = report.channel_load_short;
    // The part of this report's rise already credited to records keyed earlier in this pass.
    std::uint32_t claimed = 0;

    // Back at the front, to be judged again by the next report with what this one showed.
    auto put_back = [&](ErmoTxRecord record) {
        record.airtime_short_seen = ats;
        record.airtime_long_seen = atl;
        record.channel_load_seen = cls;
        queue.push_front(std::move(record));
    };
    auto undecided = [&](ErmoTxRecord record, std::string_view reason) {
        VORLANE_LOG(kErmoTxTrace, Debug,
                    "LORA_TX_ACCOUNT iface={} len={} verdict=undecided reason={}", name,
                    record.raw_len, reason);
        put_back(std::move(record));
    };

    while (!queue.empty()) {
        ErmoTxRecord record = std::move(queue.front());
        queue.pop_front();
        // A record past its window is discarded without a verdict, and the loop goes on to the
        // next one.
        if (now_ms > record.window_end_ms) {
            VORLANE_LOG(kErmoTxTrace, Debug,
                        "LORA_TX_ACCOUNT iface={} len={} verdict=undecided reason=chtm_late", name,
                        record.raw_len);
            continue;
        }
        // Worked: reading at handover 300, claimed 0, report 450 gives a baseline of 300 and a
        // rise of 150. With expected_rise 120 the record is keyed, and claimed becomes 120, so the
        // next record's baseline is its own reading plus 120. The sum is clamped to 16 bits.
        const std::uint32_t baseline =
            std::min<std::uint32_t>(record.airtime_short_at_tx + claimed, 65'535);
        // Once part of the rise is claimed, a record that sees nothing beyond it waits instead of
        // being judged unsent.
        if (claimed > 0 && ats <= baseline) {
            // The rise this report showed went to older frames.
            undecided(std::move(record), "rise_spent");
            return std::nullopt;
        }
        if (record.expected_rise == 0) {
            undecided(std::move(record), "airtime_not_computable");
            return std::nullopt;
        }
        // At most the record's expected rise is claimed, leaving any surplus for later records.
        if (ats > baseline) {
            VORLANE_LOG(kErmoTxTrace, Debug, "LORA_TX_ACCOUNT iface={} len={} verdict=keyed", name,
                        record.raw_len);
            claimed = std::min<std::uint32_t>(
                claimed + std::min<std::uint32_t>(ats - baseline, record.expected_rise), 65'535);
            continue;
        }
        // Reached only with nothing claimed, so this is a reading below the record's own reading
        // at handover.
        if (ats < baseline) {
            undecided(std::move(record), "bin_rotation");
            return std::nullopt;
        }
        // Here the reading equals the baseline, so there is no rise. The first of these
        // explanations that holds puts the decision off to a later report.
        std::string_view reason;
        if (atl > record.airtime_long_at_tx)
            reason = "longterm_rose";
        else if (record.st_lock != 0 && ats >= record.st_lock)
            reason = "st_airtime_lock";
        else if (record.lt_lock != 0 && atl >= record.lt_lock)
            reason = "lt_airtime_lock";
        else if (cls >= 10'000 || record.hold_ms <= busy_ms(cls, ats))
            reason = "medium_busy";
        if (!reason.empty()) {
            undecided(std::move(record), reason);
            return std::nullopt;
        }
        if (now_ms < record.deadline_ms) {
            // Still inside its hold: the modem may not have keyed it yet.
            put_back(std::move(record));
            return std::nullopt;
        }

        // No rise, nothing explains it, and the hold is over.
        stats.tx_unaccounted_count.fetch_add(1, std::memory_order_relaxed);
        VORLANE_LOG(kErmoTxTrace, Warn,
                    "LORA_TX_UNACCOUNTED iface={} len={} handover_t={} chtm_t={} "
                    "expected_delta={:.2f}",
                    name, record.raw_len, record.handover_wall_ms, wall_ms,
                    record.expected_rise / 100.0);
        // A record already handed over a second time is counted as dropped. The rest of the queue
        // waits for the next report.
        if (record.rehanded == 1) {
            stats.tx_dropped_frames.fetch_add(1, std::memory_order_relaxed);
            stats.tx_dropped_bytes.fetch_add(record.raw_len, std::memory_order_relaxed);
            VORLANE_EVENT_AT(kErmoTarget, Warn, "ERMO_TX_QUEUE_DROP", log::kv("iface", name),
                             log::kv("len", record.raw_len), log::kv("depth", queue.size()),
                             log::kv("reason", "unaccounted_twice"));
            return std::nullopt;
        }
        VORLANE_LOG(kErmoTxTrace, Warn, "LORA_TX_REHAND iface={} len={} handover_t={}", name,
                    record.raw_len, record.handover_wall_ms);
        // Returning ends the pass; the records still queued are judged by the next report.
        return ErmoTxEntry{.kiss = std::move(record.kiss),
                           .raw_len = record.raw_len,
                           .enqueued_ms = record.enqueued_ms,
                           .priority = record.priority,
                           .rehanded = 1};
    }
    // Also reached when every record was keyed or was late.
    return std::nullopt;
}

}  // namespace vorlane_std::interfaces::ermo
