/*
 * Carries out the driver's non-blocking sends and the airtime queries behind its retry timer.
 * send_with_extra asks the interface's airtime budget, if it has one, under that budget's lock,
 * and copies out what a refusal warning needs. It then writes the log and drop counters after the
 * guard is released, and only then queues the frame. InterfaceView::send turns a transport send
 * into a send_with_extra call and casts the channel result to the core's outcome. next_send_at and
 * earliest_retry_deadline take each budget's lock in turn and hold no other lock.
 */
#include "std/src/driver/interface_view.hpp"

#include <algorithm>
#include <limits>

#include "core/src/log.hpp"
#include "core/src/saturating.hpp"
#include "std/src/driver/log_targets.hpp"

namespace vorlane_std::driver {

namespace {

using Grant = interfaces::RadioAirtimeBudget::Grant;

// These asserts keep the plain cast in InterfaceView::send correct: each channel result must share
// its number with the matching core outcome.
static_assert(static_cast<int>(channel::SendResult::Full) ==
              static_cast<int>(vorlane_core::SendOutcome::BufferFull));
static_assert(static_cast<int>(channel::SendResult::Closed) ==
              static_cast<int>(vorlane_core::SendOutcome::Disconnected));
static_assert(static_cast<int>(channel::SendResult::Sent) ==
              static_cast<int>(vorlane_core::SendOutcome::Queued));

// What a budget refused, copied out so that the warning is written after its lock is gone.
struct NeverGranted {
    std::uint64_t airtime_ms = 0;
    std::int64_t cap_ms = 0;
    std::int64_t floor_ms = 0;
    // True only for the first Never on a budget, because never_warned is read and set in the same
    // locked step.
    bool first = false;
};

}  // namespace

std::uint64_t monotonic_ms(const vorlane_core::TimeSource& time) {
    const vorlane_core::MonotonicInstant now = time.monotonic();
    // A reading of 3 s and 250,000,000 ns gives 3250 ms; huge readings saturate instead of
    // wrapping.
    return vorlane_core::sat_add(vorlane_core::sat_mul(now.secs, 1000), now.nanos / 1'000'000);
}

bool is_online(const interfaces::InterfaceHandle& handle) {
    return !handle.outbound.is_closed();
}

channel::SendResult send_with_extra(interfaces::InterfaceHandle& handle, ByteView frame,
                                    const std::optional<vorlane_core::Hash16>& extra,
                                    std::uint8_t flag, const vorlane_core::TimeSource& time) {
    if (handle.airtime) {
        Grant grant;
        NeverGranted never;
        {
            // The guard lives only in this block, so counters and logging run without the budget
            // locked.
            auto budget = sync_ext::lock_or_recover(*handle.airtime);
            grant = budget->try_debit(frame.size(), monotonic_ms(time));
            if (grant == Grant::Never) {
                // The test and set of never_warned happen under one lock, so concurrent senders
                // warn at most once per budget.
                never = {budget->airtime_ms(frame.size()), budget->cap_ms, budget->floor_ms,
                         !budget->never_warned};
                budget->never_warned = true;
            }
        }
        // Nothing is queued, so the caller keeps the frame and retries it.
        if (grant == Grant::NotNow) return channel::SendResult::Full;
        if (grant == Grant::Never) {
            if (handle.stats) {
                handle.stats->tx_dropped_frames.fetch_add(1, std::memory_order_relaxed);
                handle.stats->tx_dropped_bytes.fetch_add(frame.size(), std::memory_order_relaxed);
            }
            if (never.first)
                VORLANE_LOG(kDriverTarget, Warn,
                            "Interface {} dropped a {}-byte frame whose airtime of {} ms exceeds "
                            "what its airtime budget can ever grant (cap {} ms, floor {} ms); "
                            "further such frames are dropped and counted without this warning",
                            handle.info.interface_id, frame.size(), never.airtime_ms, never.cap_ms,
                            never.floor_ms);
            // The frame is gone even though no channel ever received it.
            return channel::SendResult::Sent;
        }
    }
    // Reached without a budget or when the budget granted the frame now; the frame's bytes are
    // copied into a new buffer.
    return handle.outbound.try_send(
        interfaces::OutboundFrame{Bytes(frame.begin(), frame.end()), flag, extra});
}

std::uint64_t next_send_at(const interfaces::InterfaceHandle& handle, std::size_t len,
                           std::uint64_t now_ms) {
    if (!handle.airtime) return now_ms;
    auto budget = sync_ext::lock_or_recover(*handle.airtime);
    return budget->next_send_at(len, now_ms);
}

std::optional<std::uint64_t> earliest_retry_deadline(
    const RetryQueues& queues, std::span<const interfaces::InterfaceHandle> handles,
    std::uint64_t now_ms) {
    std::optional<std::uint64_t> earliest;
    for (const auto& [id, queue] : queues) {
        if (queue.empty()) continue;
        const auto* handle = interfaces::find_handle(handles, id);
        if (!handle) continue;
        // Only the front frame matters: frames behind it cannot leave first.
        const std::uint64_t t = next_send_at(*handle, queue.front().size(), now_ms);
        // Held for channel room, not airtime: no timer helps, the next dispatch retries it.
        if (t <= now_ms) return std::nullopt;
        // With front frames due at 1200 and 900 and now at 800, the result is 900.
        earliest = earliest ? std::min(*earliest, t) : t;
    }
    return earliest;
}

vorlane_core::SendOutcome InterfaceView::send(
    ByteView data, const std::optional<vorlane_core::TransportId>& via_peer, bool targeted) {
    std::optional<vorlane_core::Hash16> key;
    // The via-peer transport id's bytes become the frame's key; a targeted send carries flag 1, a
    // broadcast 0.
    if (via_peer) key = via_peer->bytes;
    return static_cast<vorlane_core::SendOutcome>(
        send_with_extra(*handle_, data, key, targeted ? 1 : 0, *time_));
}

}  // namespace vorlane_std::driver
