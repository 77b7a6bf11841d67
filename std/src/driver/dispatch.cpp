/*
 * Carries out each batch of node output on the loop thread. Held retry frames are flushed first,
 * then the batch's actions are framed onto the interfaces. Frames refused by a full interface join
 * that interface's bounded retry queue, and frames lost to a closed interface become FramesDropped
 * events placed ahead of the node's own events. The merged events go to the completions table, the
 * discovery store, the remote status handler and the processor hooks before the event sender
 * delivers them. RetryState is shared by every call and pruned after each batch, while remote
 * answers and hook output are dispatched again with a narrowed context; the smallest wake delay
 * found is returned.
 */
#include "std/src/driver/dispatch.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/src/log.hpp"
#include "core/src/saturating.hpp"
#include "core/src/transport/framing.hpp"
#include "std/src/discovery/receive.hpp"
#include "std/src/driver/log_targets.hpp"
#include "std/src/driver/loop_clock.hpp"
#include "std/src/driver/remote_status.hpp"

namespace vorlane_std::driver {

namespace {

using vorlane_core::held_back_note;
using vorlane_core::InterfaceId;
using vorlane_core::LineThrottle;
using vorlane_core::log::kv;

// The frame length for which the node core is told when each interface may next send.
constexpr std::size_t kPacingFrameLen = 500;

// Frames that met a full interface join its retry queue, oldest dropped first at the cap.
void queue_retries(std::vector<vorlane_core::RetryEntry>&& retries, RetryState& retry) {
    // operator[] creates an empty queue for an interface seen for the first time, as max_depth[id]
    // below creates a zero maximum.
    for (auto& entry : retries) {
        const InterfaceId id = entry.interface;
        auto& queue = retry.queues[id];
        const std::size_t before = queue.size();
        // At the cap of 1024 the oldest frame is popped before the new one is pushed, so a full
        // queue stays at exactly 1024. The line is rate-limited because a flood drops one frame
        // per entry.
        if (queue.size() >= kRetryQueueCap) {
            queue.pop_front();
            if (const auto v = retry.queue_full_lines.admit(LineThrottle::Clock::now()); v.write)
                VORLANE_LOG(kDriverTarget, Warn,
                            "Retry queue full for iface {}, dropping oldest packet{}", id,
                            held_back_note(v.held_back));
        }
        queue.push_back(std::move(entry.data));
        // Fires only on the push that lifts the queue from 127 to 128, and only if the interface
        // is not already in depth_warned. prune_retry_state removes the mark once the queue falls
        // under 128, which allows a later warning.
        if (before < kRetryQueueWarnDepth && queue.size() == kRetryQueueWarnDepth &&
            retry.depth_warned.insert(id).second)
            VORLANE_EVENT_AT(kDriverTarget, Warn,
                             "retry queue depth high, first-order backpressure may be mis-tuned",
                             kv("iface", id), kv("depth", kRetryQueueWarnDepth));
        // A new interface starts at a maximum of zero, so its first queued frame already counts as
        // a new maximum and is reported if the throttle admits it.
        auto& deepest = retry.max_depth[id];
        if (queue.size() > deepest) {
            deepest = queue.size();
            const auto v = retry.max_depth_lines.admit(LineThrottle::Clock::now());
            // When the throttle has held lines back since the last one it wrote, their count goes
            // out as similar_not_shown; otherwise the plain event is written.
            if (v.write && v.held_back == 0)
                VORLANE_EVENT_AT(kDriverTarget, Info, "retry_queue max depth increased",
                                 kv("iface", id), kv("max_depth", deepest));
            else if (v.write)
                VORLANE_EVENT_AT(kDriverTarget, Info, "retry_queue max depth increased",
                                 kv("iface", id), kv("max_depth", deepest),
                                 kv("similar_not_shown", v.held_back));
        }
    }
}

// Empty queues go; an interface whose queue fell below the warning depth may be warned again.
void prune_retry_state(RetryState& retry) {
    // Queues emptied by a flush or a clear are dropped here, so later scans see only interfaces
    // that still have frames waiting.
    std::erase_if(retry.queues, [](const auto& q) { return q.second.empty(); });
    // An interface keeps its warned mark only while its queue exists and holds at least 128
    // frames.
    std::erase_if(retry.depth_warned, [&](InterfaceId id) {
        auto q = retry.queues.find(id);
        return q == retry.queues.end() || q->second.size() < kRetryQueueWarnDepth;
    });
}

// Hands the actions to the framing over one view per handle; gives a FramesDropped event for
// each interface that closed under the batch, in ascending id, and queues the frames that met
// a full interface.
std::vector<NodeEvent> send_actions(std::vector<vorlane_core::OutboundAction>&& actions,
                                    DispatchContext& ctx) {
    // Every event returned here is a driver-made FramesDropped; dispatch_output places them ahead
    // of the node's events and relies on their count.
    std::vector<NodeEvent> created;
    if (actions.empty()) return created;
    // Each handle is wrapped in a view bound to the driver clock. The framing works on base-class
    // pointers into this vector, so the vector must stay alive and unchanged until
    // frame_for_interface returns.
    std::vector<InterfaceView> views;
    views.reserve(ctx.interfaces.handles.size());
    for (auto& h : ctx.interfaces.handles)
        views.emplace_back(h, ctx.time);
    std::vector<vorlane_core::InterfaceHandle*> view_ptrs;
    view_ptrs.reserve(views.size());
    for (auto& v : views)
        view_ptrs.push_back(&v);

    vorlane_core::FramingResult framed =
        vorlane_core::frame_for_interface(view_ptrs, std::move(actions), ctx.ifac);

    // An ordered map, so that losses are summed per interface and then reported in ascending
    // interface id.
    std::map<InterfaceId, std::uint64_t> lost;
    LineThrottle& lines = ctx.retry.lost_frame_lines;
    for (const auto& failure : framed.failures) {
        // A disconnected interface counts as a lost frame and gets a throttled warning; any other
        // failure is written only at trace level.
        if (failure.disconnected) {
            if (const auto v = lines.admit(LineThrottle::Clock::now()); v.write)
                VORLANE_LOG(kDriverTarget, Warn, "Interface {} disconnected during dispatch{}",
                            failure.interface, held_back_note(v.held_back));
            ++lost[failure.interface];
        } else {
            VORLANE_LOG(kDriverTarget, Trace, "Interface {} buffer full", failure.interface);
        }
    }
    // One warning and one FramesDropped event per interface, however many frames it lost: three
    // frames lost on interface 4 give a single event with count 3.
    for (const auto& [id, count] : lost) {
        if (const auto v = lines.admit(LineThrottle::Clock::now()); v.write)
            VORLANE_LOG(kDriverTarget, Warn,
                        "Interface {} destroyed {} in-flight frame(s) on dispatch — the sender "
                        "MUST re-send on a fresh link (#25){}",
                        id, count, held_back_note(v.held_back));
        created.emplace_back(driver_event::FramesDropped{id, count, kFramesLostInDispatch});
    }
    // Refused frames are appended behind frames already held, so they leave only on a later flush,
    // in order.
    queue_retries(std::move(framed.retries), ctx.retry);
    return created;
}

std::optional<std::chrono::milliseconds> deliver_events(std::vector<NodeEvent>&& events,
                                                        std::size_t created, EventSender& sender) {
    // Messages left in the backlog from earlier batches are offered before this batch's messages,
    // so new messages cannot overtake them.
    drain_event_backlog(sender);
    for (std::size_t i = 0; i < events.size(); ++i) {
        // The first `created` events were made by the driver itself; only the node's events are
        // checked for LinkEstablished to log.
        if (i >= created) {
            if (const auto* e = std::get_if<vorlane_core::node_event::LinkEstablished>(&events[i]))
                VORLANE_LOG(kDriverTarget, Debug, "Link established: {}", e->link_id);
        }
        send_event(sender, std::move(events[i]));
    }
    // If any message is still in the backlog, a wake in 20 ms is asked for so it can be retried;
    // an empty backlog asks for none.
    if (sender.backlog.empty()) return std::nullopt;
    return kBacklogWake;
}

}  // namespace

std::optional<std::chrono::milliseconds> dispatch_output(Output output, DispatchContext& ctx) {
    // The node clock is read under a temporary guard that is released at the end of the statement;
    // hook deadlines below are measured against this reading.
    const std::uint64_t node_now = sync_ext::lock_or_recover(ctx.core)->now_ms();
    // Airtime budgets count on the driver's monotonic clock, not on the node's: their refill
    // is measured against the time of their last debit, which the sends took from it.
    flush_retry_queues(ctx.retry.queues, ctx.interfaces.handles, monotonic_ms(ctx.time), ctx.time);

    std::vector<NodeEvent> events = send_actions(std::move(output.actions), ctx);
    // Counts the driver-made events before the node's are appended. When there are none, the
    // node's vector is taken whole instead of being moved element by element.
    const std::size_t created = events.size();
    if (events.empty()) {
        events = std::move(output.events);
    } else {
        events.reserve(created + output.events.size());
        std::move(output.events.begin(), output.events.end(), std::back_inserter(events));
    }

    // Every event reaches the completions table before the hooks or the event channels see it,
    // including the driver-made ones.
    if (ctx.completions)
        for (const auto& e : events)
            ctx.completions->observe_event(e);
    // This runs after queue_retries, so queues emptied by the flush above, and marks for queues
    // that have fallen below the warning depth, are cleared within the same batch.
    prune_retry_state(ctx.retry);

    // Published after this batch's sends, so the node core's pacing reflects the airtime they have
    // just used.
    publish_interface_state(ctx.interfaces.handles, ctx.core, ctx.time);

    if (ctx.discovery)
        for (const auto& e : events)
            if (const auto* a = std::get_if<vorlane_core::node_event::AnnounceReceived>(&e))
                discovery::store_discovery_announce(*ctx.discovery, *a, ctx.core, ctx.ifac);

    // Status answers are only collected here. They are dispatched after this batch's events are
    // delivered, so they never come ahead of the events of the request they answer.
    std::vector<vorlane_core::NodeOutput> remote_outputs;
    if (ctx.remote)
        for (const auto& e : events)
            if (const auto* r = std::get_if<vorlane_core::node_event::RequestReceived>(&e))
                if (auto out = handle_remote_status(*ctx.remote, ctx.core, ctx.completions, *r))
                    remote_outputs.push_back(std::move(*out));

    std::optional<Output> follow_up;
    if (ctx.processor)
        follow_up = run_on_event_hooks(*ctx.processor, ctx.core, events, ctx.time, ctx.budget_lines,
                                       ctx.hook_view);

    // Turns the hook's absolute node-clock deadline into a delay: a deadline of 10500 at node time
    // 10200 gives 300 ms, and a deadline already past saturates to 0. The value is clamped so that
    // it fits the millisecond rep.
    std::optional<std::chrono::milliseconds> hook_delay;
    if (follow_up && follow_up->next_deadline_ms)
        hook_delay = std::chrono::milliseconds(
            std::min<std::uint64_t>(vorlane_core::sat_sub(*follow_up->next_deadline_ms, node_now),
                                    std::numeric_limits<std::chrono::milliseconds::rep>::max()));

    std::optional<std::chrono::milliseconds> backlog_delay;
    // Without an event sender, the events end here after the hooks and no backlog wake is asked
    // for.
    if (ctx.events) backlog_delay = deliver_events(std::move(events), created, *ctx.events);

    // Nested dispatches show the hooks only the link ends of what they gave: a further level
    // comes only of a link that ended, and a link ends once.
    DispatchContext nested = ctx;
    nested.hook_view = HookView::LinkEnds;
    // Nested batches neither answer status requests nor store announces.
    nested.remote = nullptr;
    nested.discovery = nullptr;
    if (!remote_outputs.empty()) {
        // Status answers are dispatched with no event sender, so their events reach the
        // completions table and the hooks but not the application's channels.
        DispatchContext quiet = nested;
        quiet.events = nullptr;
        for (auto& out : remote_outputs)
            dispatch_output(std::move(out), quiet);
    }
    // The delays returned by the nested calls are discarded; only this level's hook and backlog
    // delays are returned.
    if (follow_up) dispatch_output(std::move(*follow_up), nested);

    // The earlier of the two delays when both exist, otherwise whichever one is present, or none.
    if (hook_delay && backlog_delay) return std::min(*hook_delay, *backlog_delay);
    return hook_delay ? hook_delay : backlog_delay;
}

void flush_retry_queues(RetryQueues& queues, std::span<interfaces::InterfaceHandle> handles,
                        std::uint64_t now_ms, const vorlane_core::TimeSource& time) {
    // Queues are visited in the map's key order, which is ascending interface id.
    for (auto& [id, queue] : queues) {
        interfaces::InterfaceHandle* h = interfaces::find_handle(handles, id);
        // An interface no longer in the list can never take its frames, so its queue is emptied
        // here and pruned after the batch.
        if (!h) {
            queue.clear();
            continue;
        }
        while (!queue.empty()) {
            // With an airtime budget, the front frame is held while the budget says it may not
            // leave yet; the frames behind it wait as well, which keeps their order.
            if (h->airtime && next_send_at(*h, queue.front().size(), now_ms) > now_ms) break;
            const auto result = send_with_extra(*h, queue.front(), std::nullopt, 1, time);
            // A sent frame is popped and the next one is tried at once. A closed interface loses
            // its whole queue, and any other result leaves the front frame in place for the next
            // flush.
            if (result == channel::SendResult::Sent) {
                queue.pop_front();
                continue;
            }
            if (result == channel::SendResult::Closed) queue.clear();
            break;
        }
    }
}

void publish_interface_state(std::span<const interfaces::InterfaceHandle> handles,
                             sync_ext::TrackedMutex<StdNodeCore>& core,
                             const vorlane_core::TimeSource& time) {
    // This temporary guard is released at the end of the statement, before the guard below is
    // taken for the loop over handles.
    const std::uint64_t node_now = sync_ext::lock_or_recover(core)->now_ms();
    // Budgets count on the driver's monotonic clock, the node core on its own: a time is
    // carried over as its distance from now.
    const std::uint64_t mono_now = monotonic_ms(time);
    auto guard = sync_ext::lock_or_recover(core);
    StdNodeCore& node = *guard;
    for (const auto& h : handles) {
        const InterfaceId id = h.info.interface_id;
        // The budget's next send time crosses clocks as a distance: with mono_now 7000 and a next
        // send at 7040 the wait is 40, and a node time of 123000 gives pacing 123040.
        const std::uint64_t wait = next_send_at(h, kPacingFrameLen, mono_now) - mono_now;
        node.transport.pacing[id] = vorlane_core::sat_add(node_now, wait);
        // Missing link delay figures are published as 0.
        node.interface_part_delay_ms[id] = h.info.link_part_delay_ms.value_or(0);
        node.interface_path_delay_ms[id] = h.info.link_path_delay_ms.value_or(0);
        if (h.airtime) {
            // The interface's airtime budget is locked only while its full-frame airtime is read
            // into announce_timing.
            auto budget = sync_ext::lock_or_recover(*h.airtime);
            node.transport.announce_timing[id] = budget->airtime_ms(budget->full_frame_len);
        }
        // An interface without stats counts as offline. Online interfaces leave the rediscovery
        // set and all others join it.
        const bool online = h.stats && h.stats->online.load(std::memory_order_relaxed);
        if (online)
            node.transport.rediscovery_interfaces.erase(id);
        else
            node.transport.rediscovery_interfaces.insert(id);
    }
}

std::optional<std::deque<Bytes>> forget_interface_retry_state(InterfaceId id, RetryState& retry) {
    // The warning mark and the maximum are dropped whether or not a queue exists, so an interface
    // that comes back is reported afresh.
    retry.depth_warned.erase(id);
    retry.max_depth.erase(id);
    auto it = retry.queues.find(id);
    if (it == retry.queues.end()) return std::nullopt;
    // The queue is moved out before its map entry is erased, and the caller receives the frames.
    std::deque<Bytes> queue = std::move(it->second);
    retry.queues.erase(it);
    return queue;
}

std::uint64_t queued_outbound_frames(std::span<const interfaces::InterfaceHandle> handles) {
    std::uint64_t total = 0;
    for (const auto& h : handles)
        total += h.outbound.capacity() - h.outbound.free_places();
    return total;
}

void lower_wake_deadline(vorlane_core::MonotonicInstant& deadline,
                         std::optional<std::chrono::milliseconds> delay,
                         const vorlane_core::TimeSource& time) {
    if (!delay) return;
    // A negative delay is treated as zero, so the new instant can be now but never earlier than
    // now.
    const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(delay->count(), 0));
    const vorlane_core::MonotonicInstant at = instant_after(time.monotonic(), ms);
    // The deadline only ever moves earlier; a later instant leaves it unchanged.
    if (before(at, deadline)) deadline = at;
}

std::optional<std::uint64_t> earliest_deadline(std::optional<std::uint64_t> a,
                                               std::optional<std::uint64_t> b) {
    // The smaller of two present deadlines; otherwise whichever one is present.
    if (a && b) return std::min(*a, *b);
    return a ? a : b;
}

}  // namespace vorlane_std::driver
