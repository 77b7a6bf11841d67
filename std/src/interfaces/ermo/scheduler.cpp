/*
 * Implements the transmit scheduler: a send queue of at most kSendQueueMax frames, with flags and
 * deadlines that the session's timers, writes and modem replies move forward. enqueue_outbound and
 * hand_back add frames. end_of_pass then re-queues handed-back frames, updates the hold and the
 * gate, and may pick a frame, which the session takes through next_write(). The session reports
 * the result with write_done() or write_failed(). With ready flow control, each frame write is
 * followed by a ready query, and sending stays blocked until on_ready_answer sees free room.
 * post_transmit arms the hold before the next frame and, once channel stats have been seen, keeps
 * an accounting record of the frame.
 */
#include "std/src/interfaces/ermo/scheduler.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/src/log.hpp"
#include "std/src/interfaces/ermo/log_targets.hpp"

namespace vorlane_std::interfaces::ermo {

namespace log = vorlane_core::log;
namespace core_ermo = vorlane_core::ermo;

namespace {

// The gate timer first fires 2 s after sending becomes gated, then on_gate_timer re-arms it every
// 10 s while the gate stays shut.
constexpr std::uint64_t kGateFirstMs = 2'000;
constexpr std::uint64_t kGateRepeatMs = 10'000;
// Caps both the ready-wait base and its doubling in arm_ready_wait.
constexpr std::uint64_t kReadyWaitCapMs = 2'000;
// The modem's short-term airtime window, over which a frame's expected rise is a share.
constexpr std::uint64_t kAirtimeWindowMs = 15'000;
// An accounting record's window ends this long after its hold deadline.
constexpr std::uint64_t kAccountingGraceMs = 1'000;

// Returns 0 instead of wrapping when b >= a, so the jitter budget never underflows.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

std::uint16_t preamble(const SchedulerSettings& s) {
    return core_ermo::lora_preamble_symbols(s.spreading_factor, s.coding_rate, s.bandwidth);
}

// Clamps the length to the uint32 range before the airtime call, so an oversized length saturates
// instead of being cut to its low bits.
std::uint64_t airtime_of(const SchedulerSettings& s, std::uint64_t raw_len) {
    const auto len = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(raw_len, std::numeric_limits<std::uint32_t>::max()));
    return core_ermo::lora_airtime_split_ms(len, s.bandwidth, s.spreading_factor, s.coding_rate,
                                            preamble(s));
}

}  // namespace

std::uint64_t ready_wait_base_ms(std::uint32_t bandwidth, std::uint8_t spreading_factor,
                                 std::uint8_t coding_rate) {
    // A zero bit rate returns the cap, which also avoids the division by zero below.
    const std::uint64_t bitrate = core_ermo::lora_bitrate(bandwidth, spreading_factor, coding_rate);
    // Example: a bit rate of 10,000 gives 4,064,000 / 10,000 = 406 ms, and 1,000 gives 4064,
    // capped to 2000. A very high rate still gives at least 1 ms.
    if (bitrate == 0) return kReadyWaitCapMs;
    // 508 bytes of 8 bits, in ms.
    return std::min<std::uint64_t>(std::max<std::uint64_t>(4'064'000 / bitrate, 1),
                                   kReadyWaitCapMs);
}

std::uint32_t hold_threshold_ms(std::uint32_t bandwidth, std::uint8_t spreading_factor,
                                std::uint8_t coding_rate) {
    // The airtime of a full kErmoMtu frame with this modulation's preamble.
    const std::uint64_t airtime = core_ermo::lora_airtime_split_ms(
        core_ermo::kErmoMtu, bandwidth, spreading_factor, coding_rate,
        core_ermo::lora_preamble_symbols(spreading_factor, coding_rate, bandwidth));
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    // Adds 2 s but saturates at the uint32 maximum instead of wrapping. Example: 1500 ms of
    // airtime gives 3500.
    return static_cast<std::uint32_t>(airtime >= kMax - 2'000 ? kMax : airtime + 2'000);
}

bool is_duplicate_queued(std::string_view name, InterfaceStats& stats,
                         const std::deque<ErmoTxEntry>& queue, ByteView kiss,
                         std::uint64_t raw_len) {
    // The size check comes first, so std::equal never reads past the end of the shorter buffer.
    const bool found = std::any_of(queue.begin(), queue.end(), [&](const ErmoTxEntry& e) {
        return e.kiss.size() == kiss.size() &&
               std::equal(e.kiss.begin(), e.kiss.end(), kiss.begin());
    });
    if (!found) return false;
    stats.tx_dedup_count.fetch_add(1, std::memory_order_relaxed);
    VORLANE_LOG(kErmoTarget, Info, "LORA_TX_DEDUP iface={} len={} queued={}", name, raw_len,
                queue.size());
    return true;
}

// now_ms is 32-bit to match ErmoTxEntry::enqueued_ms.
std::optional<ErmoTxEntry> pop_next_frame(std::string_view name, InterfaceStats& stats,
                                          std::deque<ErmoTxEntry>& queue,
                                          const ErmoHoldWindow& hold, std::uint32_t now_ms) {
    while (!queue.empty()) {
        ErmoTxEntry entry = std::move(queue.front());
        queue.pop_front();
        const auto v = core_ermo::held_frame_verdict(hold, entry.enqueued_ms, now_ms);
        // Any verdict other than Stale hands the entry out. Stale ones are dropped here and count
        // against both stale and dropped totals.
        if (v.verdict != core_ermo::HoldVerdict::Stale) return entry;
        stats.tx_stale_count.fetch_add(1, std::memory_order_relaxed);
        stats.tx_dropped_frames.fetch_add(1, std::memory_order_relaxed);
        stats.tx_dropped_bytes.fetch_add(entry.raw_len, std::memory_order_relaxed);
        VORLANE_LOG(kErmoTarget, Warn, "LORA_TX_STALE iface={} age_ms={} len={} held_ms={}", name,
                    v.age_ms, entry.raw_len, v.held_ms);
    }
    return std::nullopt;
}

// Nothing is logged for an empty queue.
void flush_queue_on_exit(std::string_view name, InterfaceStats& stats,
                         std::deque<ErmoTxEntry>& queue, std::string_view reason) {
    if (queue.empty()) return;
    // Bytes are summed before the clear. The event reports depth 0 because the queue is now empty.
    std::uint64_t bytes = 0;
    for (const ErmoTxEntry& e : queue)
        bytes += e.raw_len;
    const std::size_t frames = queue.size();
    queue.clear();
    stats.tx_dropped_frames.fetch_add(frames, std::memory_order_relaxed);
    stats.tx_dropped_bytes.fetch_add(bytes, std::memory_order_relaxed);
    VORLANE_EVENT_AT(kErmoTarget, Warn, "ERMO_TX_QUEUE_DROP", log::kv("iface", name),
                     log::kv("frames", frames), log::kv("depth", 0), log::kv("reason", reason));
}

// ready_base_ms_ and ready_wait_ms_ read settings_ and ready_base_ms_ in their initializers. This
// relies on the header declaring settings_ first and ready_base_ms_ before ready_wait_ms_.
TxScheduler::TxScheduler(SchedulerSettings settings, InterfaceStats& stats, ErmoJitterState jitter,
                         std::function<std::uint32_t()> random)
    : settings_(std::move(settings)),
      stats_(stats),
      jitter_(jitter),
      random_(std::move(random)),
      ready_base_ms_(ready_wait_base_ms(settings_.bandwidth, settings_.spreading_factor,
                                        settings_.coding_rate)),
      ready_wait_ms_(ready_base_ms_) {
    hold_.threshold_ms =
        hold_threshold_ms(settings_.bandwidth, settings_.spreading_factor, settings_.coding_rate);
}

std::uint64_t TxScheduler::draw_jitter(std::uint64_t raw_len) {
    return core_ermo::ermo_acquisition_jitter_ms(settings_.jitter_arm, jitter_, raw_len,
                                                 settings_.bandwidth, settings_.spreading_factor,
                                                 settings_.coding_rate, settings_.slot_choice);
}

bool TxScheduler::enqueue_outbound(const OutboundFrame& item, std::uint64_t now_ms) {
    const std::string& name = settings_.name;
    Bytes kiss = core_ermo::cmd_data(item.data);
    const std::uint64_t raw_len = item.data.size();
    // The duplicate check runs before eviction, so a duplicate never pushes out a queued frame.
    if (is_duplicate_queued(name, stats_, queue_, kiss, raw_len)) return false;
    // On a full queue the head is evicted, even if it is a priority frame, and the new one is
    // still taken.
    if (queue_.size() >= kSendQueueMax) {
        const std::uint64_t dropped = queue_.front().raw_len;
        queue_.pop_front();
        stats_.tx_dropped_frames.fetch_add(1, std::memory_order_relaxed);
        stats_.tx_dropped_bytes.fetch_add(dropped, std::memory_order_relaxed);
        VORLANE_EVENT_AT(kErmoTarget, Warn, "ERMO_TX_QUEUE_DROP", log::kv("iface", name),
                         log::kv("len", dropped), log::kv("depth", queue_.size()),
                         log::kv("reason", "queue_full"));
    }
    // The enqueue time is truncated to 32 bits, the width that held_frame_verdict compares
    // against.
    ErmoTxEntry entry{std::move(kiss), raw_len, static_cast<std::uint32_t>(now_ms), 0, 0};
    if ((item.priority & 1) != 0) {
        entry.priority = 1;
        // Retried frames go first, among themselves in arrival order.
        const auto at = std::find_if(queue_.begin(), queue_.end(),
                                     [](const ErmoTxEntry& e) { return e.priority != 1; });
        const auto index = static_cast<std::size_t>(at - queue_.begin());
        queue_.insert(at, std::move(entry));
        VORLANE_LOG(kErmoTarget, Debug, "{}: send queue: {} packets (priority insert at {})", name,
                    queue_.size(), index);
    } else {
        queue_.push_back(std::move(entry));
    }
    // A running acquisition delay or post-transmit hold is not restarted. A new jitter is drawn
    // only when no TX deadline is armed.
    if (!tx_deadline_) {
        const std::uint64_t j = draw_jitter(raw_len);
        if (j > 0) {
            may_send_ = false;
            pending_jitter_ms_ = j;
            VORLANE_LOG(kErmoTarget, Debug,
                        "{}: send queue: {} packets, acquisition jitter {}ms (slot {}ms)", name,
                        queue_.size(), j, jitter_.slot_ms);
            tx_deadline_ = now_ms + j;
        } else {
            may_send_ = true;
            VORLANE_LOG(kErmoTarget, Debug, "{}: send queue: {} packets (burst continuation)", name,
                        queue_.size());
        }
    }
    return true;
}

// Consumes the pending acquisition delay from the jitter budget. After a post-transmit hold,
// pending_jitter_ms_ is 0 and the budget is left unchanged.
void TxScheduler::on_tx_timer(std::uint64_t) {
    tx_deadline_.reset();
    if (pending_jitter_ms_ > 0) {
        jitter_.remaining_ms = saturating_sub(jitter_.remaining_ms, pending_jitter_ms_);
        pending_jitter_ms_ = 0;
    }
    may_send_ = true;
}

void TxScheduler::on_gate_timer(std::uint64_t now_ms) {
    // held is 0 if the gate has already been released.
    const std::uint64_t held = gate_start_ms_ ? now_ms - *gate_start_ms_ : 0;
    VORLANE_EVENT_AT(kErmoTarget, Warn, "ERMO_TX_GATED", log::kv("iface", settings_.name),
                     log::kv("held_ms", held), log::kv("depth", queue_.size()));
    // gate_warned_ makes update_gate log ERMO_TX_RELEASED when the gate opens.
    gate_warned_ = true;
    gate_deadline_ = now_ms + kGateRepeatMs;
}

void TxScheduler::on_ready_wait_timer(std::uint64_t) {
    ready_deadline_.reset();
    // A frame's own query, if one is due, carries the re-arm; never two queries at once.
    if (write_ == Write::None) write_ = Write::TimerQuery;
}

void TxScheduler::on_ready_answer(ByteView payload) {
    if (!settings_.ready_flow_control) return;
    // Only READY_QUEUE_FREE as the first byte marks the modem ready and resets the ready-wait
    // backoff to its base. An empty or other payload is treated as full and leaves the wait
    // running.
    if (!payload.empty() && payload[0] == core_ermo::READY_QUEUE_FREE) {
        VORLANE_LOG(kErmoTarget, Debug, "{}: CMD_READY answer: queue not full", settings_.name);
        device_ready_ = true;
        ready_deadline_.reset();
        ready_wait_ms_ = ready_base_ms_;
    } else {
        VORLANE_LOG(kErmoTarget, Debug, "{}: CMD_READY answer: queue full", settings_.name);
    }
}

// Collected here, then put into the queue in end_of_pass, so several hand-backs in one pass are
// re-queued together.
void TxScheduler::hand_back(ErmoTxEntry entry) {
    handed_back_.push_back(std::move(entry));
}

void TxScheduler::set_device_slot(std::uint16_t slot_ms) {
    if (slot_ms != 0) device_slot_ms_ = slot_ms;
}
void TxScheduler::set_device_difs(std::uint16_t difs_ms) {
    if (difs_ms != 0) device_difs_ms_ = difs_ms;
}
// Unlike slot and DIFS, a zero is stored; post_transmit then uses 0 contention slots.
void TxScheduler::set_device_cw_max(std::uint8_t cw_max) {
    device_cw_max_ = cw_max;
}
void TxScheduler::on_channel_stats(std::uint16_t airtime_short, std::uint16_t airtime_long) {
    chtm_seen_ = true;
    last_airtime_short_ = airtime_short;
    last_airtime_long_ = airtime_long;
}

// Calls update_hold, update_gate, then transmit_step, so the hold and gate see the re-queued
// frames before a frame is picked.
void TxScheduler::end_of_pass(std::uint64_t now_ms) {
    if (!handed_back_.empty()) {
        // The jitter for resuming is drawn with the first handed-back frame's length.
        const std::uint64_t raw_len = handed_back_.front().raw_len;
        // The bound is not applied: each frame was already counted in once.
        for (auto it = handed_back_.rbegin(); it != handed_back_.rend(); ++it)
            queue_.push_front(std::move(*it));
        handed_back_.clear();
        // Resumes only if neither a timer is armed nor sending is already allowed.
        if (!tx_deadline_ && !may_send_) {
            const std::uint64_t j = draw_jitter(raw_len);
            if (j == 0) {
                may_send_ = true;
            } else {
                pending_jitter_ms_ = j;
                tx_deadline_ = now_ms + j;
            }
        }
    }
    update_hold(now_ms);
    update_gate(now_ms);
    transmit_step(now_ms);
}

// Gated means ready flow control is on, the modem is not ready and frames wait. DUTY_HOLD is
// published only when the held result changes.
void TxScheduler::update_hold(std::uint64_t now_ms) {
    const bool held = step_hold_window(
        hold_, settings_.ready_flow_control && !device_ready_ && !queue_.empty(), now_ms);
    if (held == held_reported_) return;
    held_reported_ = held;
    publish_duty_hold(stats_, settings_.name, held);
}

void TxScheduler::update_gate(std::uint64_t now_ms) {
    const bool gated = settings_.ready_flow_control && !device_ready_ && !queue_.empty();
    if (gated && !gate_start_ms_) {
        gate_start_ms_ = now_ms;
        // Arms the first gate warning 2 s after gating starts.
        gate_deadline_ = now_ms + kGateFirstMs;
    } else if (!gated && gate_start_ms_) {
        if (gate_warned_)
            VORLANE_EVENT_AT(
                kErmoTarget, Warn, "ERMO_TX_RELEASED", log::kv("iface", settings_.name),
                log::kv("held_ms", now_ms - *gate_start_ms_), log::kv("depth", queue_.size()));
        gate_start_ms_.reset();
        gate_deadline_.reset();
        gate_warned_ = false;
    }
}

void TxScheduler::transmit_step(std::uint64_t now_ms) {
    // Only one write is outstanding at a time, and nothing is picked until a timer or a zero
    // jitter draw allows sending.
    if (write_ != Write::None || !may_send_) return;
    if (settings_.ready_flow_control && !device_ready_) return;
    in_flight_ =
        pop_next_frame(settings_.name, stats_, queue_, hold_, static_cast<std::uint32_t>(now_ms));
    // An empty queue, or one holding only stale frames, ends the burst.
    if (!in_flight_) {
        // The burst is over: the next frame starts a new one with a fresh draw.
        jitter_.remaining_ms = 0;
        jitter_.redraw = true;
        may_send_ = false;
        return;
    }
    write_ = Write::Frame;
}

// The pointer is valid until the next call that changes in_flight_ or write_. Both query kinds
// write the same ready_query_ bytes.
const Bytes* TxScheduler::next_write() const {
    switch (write_) {
        case Write::None:
            return nullptr;
        case Write::Frame:
            return &in_flight_->kiss;
        case Write::FrameQuery:
        case Write::TimerQuery:
            return &ready_query_;
    }
    return nullptr;
}

void TxScheduler::write_done(std::uint64_t now_ms, std::uint64_t wall_ms) {
    switch (write_) {
        case Write::None:
            return;
        case Write::Frame: {
            const std::uint64_t raw_len = in_flight_->raw_len;
            stats_.tx_bytes.fetch_add(raw_len, std::memory_order_relaxed);
            VORLANE_LOG(kErmoTarget, Debug, "{}: TX {} bytes to serial", settings_.name, raw_len);
            VORLANE_LOG(kErmoTxTrace, Debug, "LORA_TX iface={} len={}", settings_.name, raw_len);
            may_send_ = false;
            // With flow control the frame's hold is deferred. The ready query is written first,
            // and in_flight_ keeps the frame until post_transmit runs in the FrameQuery case.
            if (settings_.ready_flow_control) {
                device_ready_ = false;
                write_ = Write::FrameQuery;
                return;
            }
            write_ = Write::None;
            post_transmit(now_ms, wall_ms);
            return;
        }
        case Write::FrameQuery:
            write_ = Write::None;
            arm_ready_wait(now_ms);
            post_transmit(now_ms, wall_ms);
            return;
        // A timer query only re-arms the wait; it belongs to no frame.
        case Write::TimerQuery:
            write_ = Write::None;
            arm_ready_wait(now_ms);
            return;
    }
}

bool step_hold_window(ErmoHoldWindow& hold, bool gated, std::uint64_t now_ms) {
    // The window works on 32-bit ms. Unsigned subtraction keeps the elapsed time correct across a
    // wrap of now32.
    const auto now32 = static_cast<std::uint32_t>(now_ms);
    if (gated && !hold.holding) {
        hold.holding = true;
        hold.hold_start_ms = now32;
    } else if (!gated && hold.holding) {
        hold.holding = false;
        // Example: a threshold of 3500, a hold starting at 1000 and a gate opening at 5000 give
        // 4000 >= 3500, so the hold is recorded.
        if (now32 - hold.hold_start_ms >= hold.threshold_ms) {
            hold.recorded = true;
            hold.recorded_start_ms = hold.hold_start_ms;
            hold.recorded_end_ms = now32;
        }
    }
    // True only while the hold is still on and has already lasted its threshold.
    return hold.holding && now32 - hold.hold_start_ms >= hold.threshold_ms;
}

void publish_duty_hold(InterfaceStats& stats, std::string_view name, bool held) {
    stats.tx_gate_held.store(held, std::memory_order_release);
    const auto status = ErmoRadioStatus::snapshot(stats.radio_status);
    // The long-term airtime share of an hour, in ms.
    const auto lt_ms = status ? static_cast<std::uint64_t>(status->airtime_long * 36'000.0) : 0;
    VORLANE_EVENT_AT(kErmoTarget, Info, "DUTY_HOLD", log::kv("iface", name),
                     log::kv("state", held ? "held" : "lifted"), log::kv("lt_ms", lt_ms));
}

std::string_view write_failure_reason(std::string_view name, bool frame, bool in_flush,
                                      std::string_view error) {
    if (frame) {
        if (in_flush) {
            VORLANE_LOG(kErmoTarget, Warn, "{}: flush error: {}", name, error);
            return "serial_flush_error";
        }
        VORLANE_LOG(kErmoTarget, Warn, "{}: write error: {}", name, error);
        return "serial_write_error";
    }
    if (in_flush) {
        VORLANE_LOG(kErmoTarget, Warn, "{}: ready query flush error: {}", name, error);
        return "ready_query_flush_error";
    }
    VORLANE_LOG(kErmoTarget, Warn, "{}: ready query write error: {}", name, error);
    return "ready_query_write_error";
}

std::string_view TxScheduler::write_failed(bool in_flush, std::string_view error) {
    // std::exchange clears write_ in all cases. Only a failed frame write counts as frame for the
    // reason.
    const bool frame = std::exchange(write_, Write::None) == Write::Frame;
    // A failed frame goes back to the head; a failed ready query's frame already went out.
    if (frame) queue_.push_front(std::move(*in_flight_));
    in_flight_.reset();
    return write_failure_reason(settings_.name, frame, in_flush, error);
}

// Each arming doubles the next wait up to the cap. Example: a base of 406 gives waits of 406, 812,
// 1624, 2000, 2000, until a free answer resets it.
void TxScheduler::arm_ready_wait(std::uint64_t now_ms) {
    ready_deadline_ = now_ms + ready_wait_ms_;
    ready_wait_ms_ = std::min(ready_wait_ms_ * 2, kReadyWaitCapMs);
}

void TxScheduler::post_transmit(std::uint64_t now_ms, std::uint64_t wall_ms) {
    ErmoTxEntry entry = std::move(*in_flight_);
    in_flight_.reset();
    const SchedulerSettings& s = settings_;
    const std::uint64_t slot =
        device_slot_ms_ ? *device_slot_ms_
                        : core_ermo::csma_slot_ms(s.bandwidth, s.spreading_factor, s.coding_rate);
    // The spread is uniform over 0 to 4 × slot inclusive, added after the floor.
    const std::uint64_t spread = slot == 0 ? 0 : random_() % (4 * slot + 1);
    const std::uint64_t airtime = airtime_of(s, entry.raw_len);
    const std::uint64_t difs = device_difs_ms_ ? *device_difs_ms_ : 2 * slot;
    std::uint64_t cw_slots = 13;
    // A device cw_max of n gives n − 1 contention slots, and 0 gives none. Without a report, 13
    // are used.
    if (device_cw_max_) cw_slots = *device_cw_max_ >= 1 ? *device_cw_max_ - 1u : 0;
    const std::uint64_t cw = slot * cw_slots;
    // Example: slot 20, DIFS 40, airtime 300 and cw 260 give 600, then 0 to 80 ms of spread is
    // added.
    const std::uint64_t total = std::max(difs + airtime + cw, kHoldFloorMs) + spread;
    VORLANE_LOG(kErmoTxTrace, Debug,
                "LORA_TX_HOLD iface={} held_ms={} airtime_ms={} difs_ms={} cw_ms={} spread_ms={}",
                s.name, total, airtime, difs, cw, spread);
    tx_deadline_ = now_ms + total;
    // Cleared so the coming on_tx_timer does not charge this hold to the jitter budget.
    pending_jitter_ms_ = 0;

    // No accounting until a channel stats report arrives.
    if (!chtm_seen_) return;
    // At kAccountingMax records, the oldest is dropped and logged as undecided.
    if (accounting_.size() >= kAccountingMax) {
        VORLANE_LOG(kErmoTxTrace, Debug,
                    "LORA_TX_ACCOUNT iface={} len={} verdict=undecided reason=no_chtm", s.name,
                    accounting_.front().raw_len);
        accounting_.pop_front();
    }
    // The frame's expected share of the 15 s window in units of 1/10,000, rounded up. Example: 300
    // ms gives (3,000,000 + 14,999) / 15,000 = 200.
    const std::uint64_t rise = (airtime * 10'000 + kAirtimeWindowMs - 1) / kAirtimeWindowMs;
    ErmoTxRecord record;
    record.deadline_ms = now_ms + total;
    record.window_end_ms = record.deadline_ms + kAccountingGraceMs;
    record.raw_len = entry.raw_len;
    record.handover_wall_ms = wall_ms;
    record.hold_ms = total;
    record.st_lock = s.st_lock;
    record.lt_lock = s.lt_lock;
    // The at-transmit and seen figures both start at the last reported values.
    record.airtime_short_at_tx = last_airtime_short_;
    record.airtime_short_seen = last_airtime_short_;
    record.airtime_long_at_tx = last_airtime_long_;
    record.airtime_long_seen = last_airtime_long_;
    record.expected_rise = static_cast<std::uint16_t>(std::min<std::uint64_t>(rise, 65'535));
    record.enqueued_ms = entry.enqueued_ms;
    record.priority = entry.priority;
    record.rehanded = entry.rehanded;
    record.kiss = std::move(entry.kiss);
    accounting_.push_back(std::move(record));
}

}  // namespace vorlane_std::interfaces::ermo
