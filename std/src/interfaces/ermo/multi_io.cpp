/*
 * Keeps the state of one connected run of a multi-port Ermo, driven by ermo_multi_io. Decoded
 * modem frames go to on_frame, outbound frames to on_outbound, timer expiries to on_hold_timer and
 * on_ready_timer, and after each handled event end_of_pass decides whether a transmission may
 * start. All vports share one FIFO queue and one hold: after each frame the device waits out that
 * frame's airtime, some CSMA slots and a random spread. With flow control, each frame is followed
 * by a ready query, and sending waits until the modem reports its queue free; a backing-off timer
 * repeats the query. The caller writes what next_write returns and reports the outcome through
 * write_done or write_failed.
 */
#include "std/src/interfaces/ermo/multi_io.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/src/ermo/commands.hpp"
#include "core/src/log.hpp"
#include "std/src/interfaces/ermo/log_targets.hpp"
#include "std/src/interfaces/ermo/scheduler.hpp"

namespace vorlane_std::interfaces::ermo {

namespace {

namespace log = vorlane_core::log;
namespace core_ermo = vorlane_core::ermo;

// The upper limit of the ready-query interval, and the interval used when a vport's bit rate is
// zero or there are no vports.
constexpr std::uint64_t kReadyCapMs = 2'000;

std::uint16_t preamble_of(const ErmoRadioConfig& r) {
    return core_ermo::lora_preamble_symbols(r.sf, r.cr, r.bandwidth);
}

}  // namespace

// The starting ready-query interval is the time the slowest vport needs for a full 508-byte frame:
// 4064000 divided by its bit rate, clamped to 1..2000 ms. For example, a rate of 5469 gives 743
// ms, a rate of 1000 gives 4064 and is capped at 2000, and a rate of 0 counts as 2000.
std::uint64_t multi_ready_base_ms(const std::vector<ErmoVportConfig>& vports) {
    if (vports.empty()) return kReadyCapMs;
    std::uint64_t base = 0;
    for (const ErmoVportConfig& v : vports) {
        const std::uint64_t bitrate =
            core_ermo::lora_bitrate(v.radio.bandwidth, v.radio.sf, v.radio.cr);
        // 508 bytes of 8 bits at this vport's rate.
        const std::uint64_t interval =
            bitrate == 0 ? kReadyCapMs
                         : std::clamp<std::uint64_t>(4'064'000 / bitrate, 1, kReadyCapMs);
        base = std::max(base, interval);
    }
    return base;
}

// The longest full-MTU airtime among the vports plus 2000 ms, saturating at the 32-bit maximum;
// with no vports the result is 2000.
std::uint32_t multi_hold_threshold_ms(const std::vector<ErmoVportConfig>& vports) {
    std::uint64_t longest = 0;
    for (const ErmoVportConfig& v : vports)
        longest = std::max<std::uint64_t>(
            longest,
            core_ermo::lora_airtime_split_ms(core_ermo::kErmoMtu, v.radio.bandwidth, v.radio.sf,
                                             v.radio.cr, preamble_of(v.radio)));
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(longest >= kMax - 2'000 ? kMax : longest + 2'000);
}

ErmoMultiIo::ErmoMultiIo(std::string device_name, const std::vector<ErmoVportConfig>& vports,
                         const std::vector<bool>& inbound_closed, bool flow_control,
                         std::function<std::uint32_t()> random)
    : name_(std::move(device_name)),
      vports_(vports),
      flow_control_(flow_control),
      random_(std::move(random)),
      deregistered_(vports.size(), false),
      ready_base_ms_(multi_ready_base_ms(vports)),
      ready_interval_ms_(ready_base_ms_),
      ready_query_(core_ermo::ready_query_frame()) {
    // Maps the modem's vport number to its position; if two vports share a number, the later one
    // receives. Positions beyond inbound_closed stay live.
    for (std::size_t i = 0; i < vports.size(); ++i) {
        index_map_[vports[i].vport_index] = i;
        if (i < inbound_closed.size()) deregistered_[i] = inbound_closed[i];
    }
    hold_.threshold_ms = multi_hold_threshold_ms(vports);
}

// False for an empty list.
bool ErmoMultiIo::any_live() const {
    return std::find(deregistered_.begin(), deregistered_.end(), false) != deregistered_.end();
}

void ErmoMultiIo::count_drop(std::size_t position, std::uint64_t len) const {
    InterfaceStats& s = *vports_[position].stats;
    s.tx_dropped_frames.fetch_add(1, std::memory_order_relaxed);
    s.tx_dropped_bytes.fetch_add(len, std::memory_order_relaxed);
}

ErmoMultiIo::Outcome ErmoMultiIo::on_frame(const vorlane_core::framing::KissFrame& frame) {
    const ByteView payload = frame.data;
    switch (frame.command) {
        // Received data is addressed by the most recent select frame: receive_vport_ persists
        // across frames and reads, and every following CMD_DATA goes to it until the next select.
        case core_ermo::CMD_SEL_INT:
            // An empty select keeps the previous vport.
            if (!payload.empty()) receive_vport_ = payload[0];
            return {};
        case core_ermo::CMD_DATA: {
            const auto found = index_map_.find(receive_vport_);
            if (found == index_map_.end()) {
                VORLANE_LOG(kErmoTarget, Warn, "{}: RX data for unknown vport {} (dropped)", name_,
                            receive_vport_);
                return {};
            }
            const std::size_t position = found->second;
            const ErmoVportConfig& v = vports_[position];
            if (deregistered_[position]) {
                VORLANE_LOG(kErmoTarget, Trace, "{}: RX for deregistered vport {} -> {} (dropped)",
                            name_, receive_vport_, v.name);
                return {};
            }
            // Counted on receipt, so a frame that is later dropped because its inbound channel
            // closed still counts here.
            v.stats->rx_bytes.fetch_add(payload.size(), std::memory_order_relaxed);
            VORLANE_LOG(kErmoTarget, Debug, "{}: RX {} bytes on vport {} -> {}", name_,
                        payload.size(), receive_vport_, v.name);
            return {Outcome::Kind::Deliver, position, frame.data, {}};
        }
        case core_ermo::CMD_READY:
            // Only a queue-free report under flow control matters: it allows sending, cancels the
            // pending ready query and resets the backoff to the base interval.
            if (flow_control_ && !payload.empty() && payload[0] == core_ermo::READY_QUEUE_FREE) {
                ready_ = true;
                ready_deadline_.reset();
                ready_interval_ms_ = ready_base_ms_;
            }
            return {};
        case core_ermo::REPORT_RESET:
            if (!payload.empty() && payload[0] == core_ermo::RESET_REPORTED) {
                VORLANE_LOG(kErmoTarget, Warn, "{}: device reset (0xF8)", name_);
                return {Outcome::Kind::End, 0, {}, "device_reset"};
            }
            return {};
        case core_ermo::CMD_ERROR:
            if (payload.empty()) return {};
            // Codes 0x01 and 0x02 end the run; any other code is logged and the run continues.
            if (payload[0] == 0x01) {
                VORLANE_LOG(kErmoTarget, Error, "{}: radio init failed", name_);
                return {Outcome::Kind::End, 0, {}, "error_initradio"};
            }
            if (payload[0] == 0x02) {
                VORLANE_LOG(kErmoTarget, Error, "{}: TX failed", name_);
                return {Outcome::Kind::End, 0, {}, "error_txfailed"};
            }
            VORLANE_LOG(kErmoTarget, Warn, "{}: device error 0x{:02X}", name_, payload[0]);
            return {};
        default:
            return {};
    }
}

// Idempotent: a repeat call only re-checks liveness. The vport's queued frames are removed and
// counted as dropped, while an in-flight frame is left alone. Returns true only when no vport
// remains live.
bool ErmoMultiIo::deregister(std::size_t position) {
    if (!deregistered_[position]) {
        deregistered_[position] = true;
        std::size_t removed = 0;
        std::erase_if(queue_, [&](const ErmoVportTxEntry& e) {
            if (e.position != position) return false;
            count_drop(position, e.packet.size());
            ++removed;
            return true;
        });
        const ErmoVportConfig& v = vports_[position];
        VORLANE_EVENT_AT(kErmoTarget, Warn, "ERMO_VPORT_DEREGISTERED", log::kv("iface", name_),
                         log::kv("vport_iface", v.name), log::kv("vport", v.vport_index),
                         log::kv("frames", removed), log::kv("reason", "incoming_closed"));
    }
    if (any_live()) return false;
    VORLANE_LOG(kErmoTarget, Debug, "{}: last vport shut down, ending io task", name_);
    return true;
}

bool ErmoMultiIo::on_outbound(std::size_t position, const OutboundFrame& frame,
                              std::uint64_t now_ms) {
    const ErmoVportConfig& v = vports_[position];
    // Frames refused for a non-outgoing or deregistered vport are logged but not counted as drops.
    if (!v.outgoing) {
        VORLANE_LOG(kErmoTarget, Debug, "{}: dropping TX on non-outgoing vport {}", name_,
                    v.vport_index);
        return false;
    }
    if (deregistered_[position]) {
        VORLANE_LOG(kErmoTarget, Debug, "{}: dropping TX on deregistered vport {}", name_,
                    v.vport_index);
        return false;
    }
    // A duplicate is an identical payload already waiting for the same vport; the in-flight frame
    // is not compared.
    const bool duplicate = std::any_of(queue_.begin(), queue_.end(), [&](const auto& e) {
        return e.position == position && e.packet == frame.data;
    });
    if (duplicate) {
        v.stats->tx_dedup_count.fetch_add(1, std::memory_order_relaxed);
        VORLANE_LOG(kErmoTarget, Info, "LORA_TX_DEDUP iface={} len={} queued={}", v.name,
                    frame.data.size(), queue_.size());
        return false;
    }
    // When the queue is full, the oldest frame of any vport makes room and is counted against its
    // own vport.
    if (queue_.size() >= kMultiQueueMax) {
        ErmoVportTxEntry oldest = std::move(queue_.front());
        queue_.pop_front();
        count_drop(oldest.position, oldest.packet.size());
        VORLANE_EVENT_AT(kErmoTarget, Warn, "ERMO_TX_QUEUE_DROP", log::kv("iface", name_),
                         log::kv("len", oldest.packet.size()), log::kv("depth", queue_.size()),
                         log::kv("reason", "queue_full"));
    }
    // The KISS bytes are built once, at enqueue. The raw payload is kept for lengths, dedup and
    // airtime, and the enqueue time is cut to 32 bits for the staleness check.
    queue_.push_back({core_ermo::cmd_data_vport(v.vport_index, frame.data), frame.data, position,
                      static_cast<std::uint32_t>(now_ms)});
    return true;
}

// The hold after the last frame is over, so the next frame may go out.
void ErmoMultiIo::on_hold_timer() {
    hold_deadline_.reset();
    may_send_ = true;
}

// A query is scheduled only when nothing is being written; otherwise this expiry sends none.
void ErmoMultiIo::on_ready_timer(std::uint64_t) {
    ready_deadline_.reset();
    if (write_ == Write::None) write_ = Write::TimerQuery;
}

void ErmoMultiIo::end_of_pass(std::uint64_t now_ms) {
    hold_state_step(now_ms);
    transmit_step(now_ms);
}

void ErmoMultiIo::hold_state_step(std::uint64_t now_ms) {
    // The device counts as held while flow control is on, the modem has not reported ready and
    // frames are waiting. step_hold_window turns this into the published state, which reaches the
    // vports' statistics only when it changes.
    const bool held = step_hold_window(hold_, flow_control_ && !ready_ && !queue_.empty(), now_ms);
    if (held == held_published_) return;
    held_published_ = held;
    // One device, one link: every vport is held or free together.
    for (const ErmoVportConfig& v : vports_)
        publish_duty_hold(*v.stats, v.name, held);
}

void ErmoMultiIo::transmit_step(std::uint64_t now_ms) {
    // Sending needs all of: no write under way, the hold over, and, under flow control, a ready
    // report.
    if (write_ != Write::None || !may_send_ || (flow_control_ && !ready_)) return;
    const auto now32 = static_cast<std::uint32_t>(now_ms);
    // Frames that held_frame_verdict calls stale are dropped and counted as both stale and
    // dropped; the first frame that is not stale becomes the in-flight frame.
    while (!queue_.empty()) {
        ErmoVportTxEntry entry = std::move(queue_.front());
        queue_.pop_front();
        const auto v = core_ermo::held_frame_verdict(hold_, entry.enqueued_ms, now32);
        if (v.verdict != core_ermo::HoldVerdict::Stale) {
            in_flight_ = std::move(entry);
            write_ = Write::Frame;
            return;
        }
        const ErmoVportConfig& vp = vports_[entry.position];
        vp.stats->tx_stale_count.fetch_add(1, std::memory_order_relaxed);
        count_drop(entry.position, entry.packet.size());
        VORLANE_LOG(kErmoTarget, Warn, "LORA_TX_STALE iface={} age_ms={} len={} held_ms={}",
                    vp.name, v.age_ms, entry.packet.size(), v.held_ms);
    }
}

// Both query kinds write the same prebuilt ready query.
const Bytes* ErmoMultiIo::next_write() const {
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

void ErmoMultiIo::arm_ready(std::uint64_t now_ms) {
    ready_deadline_ = now_ms + ready_interval_ms_;
}

// Advances the write state after each completed write. A sent frame adds to tx bytes and blocks
// sending until the hold timer fires. With flow control the ready query follows, and the hold is
// set only once that query is written; without flow control the hold starts at once.
void ErmoMultiIo::write_done(std::uint64_t now_ms) {
    switch (write_) {
        case Write::None:
            return;
        case Write::Frame: {
            const ErmoVportConfig& v = vports_[in_flight_->position];
            const std::size_t len = in_flight_->packet.size();
            v.stats->tx_bytes.fetch_add(len, std::memory_order_relaxed);
            VORLANE_LOG(kErmoTarget, Debug, "{}: TX {} bytes on vport {} ({})", name_, len,
                        v.vport_index, v.name);
            may_send_ = false;
            if (flow_control_) {
                ready_ = false;
                write_ = Write::FrameQuery;
                return;
            }
            write_ = Write::None;
            post_transmit(now_ms);
            return;
        }
        case Write::FrameQuery:
            write_ = Write::None;
            // A frame's query restarts the backoff from the base interval.
            ready_interval_ms_ = ready_base_ms_;
            arm_ready(now_ms);
            post_transmit(now_ms);
            return;
        case Write::TimerQuery:
            // Timer queries back off: the next one waits the current interval, then the interval
            // doubles, up to 2000 ms. From a base of 743 ms the gaps run 743, 743, 1486, 2000,
            // 2000, until a queue-free report clears the timer.
            write_ = Write::None;
            arm_ready(now_ms);
            ready_interval_ms_ = std::min(ready_interval_ms_ * 2, kReadyCapMs);
            return;
    }
}

// Sets the hold from the sending vport's radio: the payload's airtime plus DIFS (2 slots) and a
// contention window (13 slots), raised to at least kHoldFloorMs, plus a random spread of 0 to 4
// slots. For example, a 10 ms slot and 300 ms of airtime give 450 ms if that is above the floor,
// plus 0..40 ms.
void ErmoMultiIo::post_transmit(std::uint64_t now_ms) {
    const ErmoVportTxEntry entry = std::move(*in_flight_);
    in_flight_.reset();
    const ErmoVportConfig& v = vports_[entry.position];
    const ErmoRadioConfig& r = v.radio;
    const std::uint64_t slot = core_ermo::csma_slot_ms(r.bandwidth, r.sf, r.cr);
    const std::uint64_t spread = slot == 0 ? 0 : random_() % (4 * slot + 1);
    // The length is capped to 32 bits for the airtime call.
    const auto len = static_cast<std::uint32_t>(
        std::min<std::size_t>(entry.packet.size(), std::numeric_limits<std::uint32_t>::max()));
    const std::uint64_t airtime =
        core_ermo::lora_airtime_split_ms(len, r.bandwidth, r.sf, r.cr, preamble_of(r));
    const std::uint64_t difs = 2 * slot;
    const std::uint64_t cw = 13 * slot;
    const std::uint64_t hold = std::max(airtime + difs + cw, kHoldFloorMs) + spread;
    VORLANE_LOG(kErmoTxTrace, Debug,
                "LORA_TX_HOLD iface={} held_ms={} airtime_ms={} difs_ms={} cw_ms={} spread_ms={}",
                v.name, hold, airtime, difs, cw, spread);
    hold_deadline_ = now_ms + hold;
}

std::string_view ErmoMultiIo::write_failed(bool in_flush, std::string_view error) {
    const bool frame = std::exchange(write_, Write::None) == Write::Frame;
    // A failed frame goes back to the head; a failed ready query's frame already went out.
    if (frame) queue_.push_front(std::move(*in_flight_));
    in_flight_.reset();
    return write_failure_reason(name_, frame, in_flush, error);
}

// Every frame still queued is counted as dropped against its own vport, and one event reports the
// total together with the run's end reason.
void ErmoMultiIo::flush_on_exit(std::string_view reason) {
    if (queue_.empty()) return;
    const std::size_t frames = queue_.size();
    for (const ErmoVportTxEntry& e : queue_)
        count_drop(e.position, e.packet.size());
    queue_.clear();
    VORLANE_EVENT_AT(kErmoTarget, Warn, "ERMO_TX_QUEUE_DROP", log::kv("iface", name_),
                     log::kv("frames", frames), log::kv("depth", 0), log::kv("reason", reason));
}

}  // namespace vorlane_std::interfaces::ermo
