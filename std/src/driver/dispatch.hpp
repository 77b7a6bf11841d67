// Output dispatch: how the driver carries out every batch the node core (or a hook) returns.
//
// One pass, on the node thread: frames held from earlier batches leave first; the batch's
// packets go to the interfaces through the transport's framing; frames that met a full
// interface wait in that interface's retry queue (at most 1024, oldest dropped first); frames
// lost to a closed interface become a FramesDropped event; every event is shown to the
// completions table and to the application's on_event hook, then delivered to the event
// channels; "/status" requests to the management destination are answered; the answers and
// the hooks' own output are dispatched once more, showing the hooks only the link ends in them
// (HookView::LinkEnds), so that a hook hears of a link it closed itself. The result is how soon
// the loop must wake again.
//
// The node-core lock is taken only for short sections (the clock, the interface state, the
// whole hook run), never across an interface send or an event-channel send, and never while a
// nested dispatch starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "core/src/ifac.hpp"
#include "core/src/line_throttle.hpp"
#include "core/src/transport/clock.hpp"
#include "std/src/driver/completions.hpp"
#include "std/src/driver/event_sender.hpp"
#include "std/src/driver/events.hpp"
#include "std/src/driver/interface_list.hpp"
#include "std/src/driver/interface_view.hpp"
#include "std/src/driver/processor.hpp"

namespace vorlane_std::driver {

struct RemoteStatusContext;
}  // namespace vorlane_std::driver

namespace vorlane_std::discovery {
struct DiscoveryReceiver;
}  // namespace vorlane_std::discovery

namespace vorlane_std::driver {

inline constexpr std::size_t kRetryQueueCap = 1024;
// The depth at which a queue is reported once, until it falls below it again.
inline constexpr std::size_t kRetryQueueWarnDepth = 128;
// How soon the loop wakes again while messages wait in the event sender's backlog.
inline constexpr std::chrono::milliseconds kBacklogWake{20};

// The loop's per-interface retry state, kept for the life of the loop.
struct RetryState {
    RetryQueues queues;
    // Interfaces whose queue reached 128 frames and was reported; each stays while its queue
    // holds at least 128.
    std::set<vorlane_core::InterfaceId> depth_warned;
    // The deepest queue seen per interface, until the interface is forgotten.
    std::map<vorlane_core::InterfaceId, std::uint64_t> max_depth;
    // Lines a flooding or churning peer could have the dispatch write for every frame (each
    // frame dropped at the cap, each new maximum, each frame lost to a closed interface):
    // each kind within a budget of its own.
    vorlane_core::LineThrottle queue_full_lines;
    vorlane_core::LineThrottle max_depth_lines;
    vorlane_core::LineThrottle lost_frame_lines;
};

// What a dispatch works on. The optional parts are absent when the loop has none (nested
// dispatches run without remote management and discovery, and show the processor link ends
// only).
struct DispatchContext {
    InterfaceList& interfaces;
    sync_ext::TrackedMutex<StdNodeCore>& core;
    RetryState& retry;
    // The interfaces' access codes, applied by the framing.
    const std::map<vorlane_core::InterfaceId, vorlane_core::IfacSettings>& ifac;
    // The driver's monotonic clock: airtime budgets and hook budgets.
    const vorlane_core::TimeSource& time;
    EventSender* events = nullptr;
    Completions* completions = nullptr;
    ProcessorSlot* processor = nullptr;
    // Where the hooks' budget warnings are held to their rate; none: every one is written.
    BudgetLines* budget_lines = nullptr;
    // What the processor is shown of this batch's events: every one of the node core's, only
    // the link ends of an output the hooks gave.
    HookView hook_view = HookView::Every;
    // Present while the node core has remote management on.
    const RemoteStatusContext* remote = nullptr;
    // Present while the node stores discovered interfaces.
    discovery::DiscoveryReceiver* discovery = nullptr;
};

// Carries out one batch; the delay after which the loop must wake again, if any.
std::optional<std::chrono::milliseconds> dispatch_output(Output output, DispatchContext& ctx);
inline std::optional<std::chrono::milliseconds> dispatch_output(vorlane_core::NodeOutput output,
                                                                DispatchContext& ctx) {
    return dispatch_output(Output(std::move(output)), ctx);
}

// Sends held frames, oldest first, per interface in ascending id, until one is refused. A queue
// whose interface has left the list, or whose interface has closed, is cleared. `now_ms` is
// the driver's monotonic clock.
void flush_retry_queues(RetryQueues& queues, std::span<interfaces::InterfaceHandle> handles,
                        std::uint64_t now_ms, const vorlane_core::TimeSource& time);

// Copies each interface's transmit figures into the node core: when a full frame may next
// leave, its link delay figures, its radio's airtime for a full frame, and whether it is up.
void publish_interface_state(std::span<const interfaces::InterfaceHandle> handles,
                             sync_ext::TrackedMutex<StdNodeCore>& core,
                             const vorlane_core::TimeSource& time);

// Forgets an interface that disconnected; gives its retry queue, if it had one, so that the
// loop can report the frames lost.
std::optional<std::deque<Bytes>> forget_interface_retry_state(vorlane_core::InterfaceId id,
                                                              RetryState& retry);

// Frames still waiting in the interfaces' outbound channels.
std::uint64_t queued_outbound_frames(std::span<const interfaces::InterfaceHandle> handles);

// Moves `deadline` earlier to now + `delay` when that is earlier.
void lower_wake_deadline(vorlane_core::MonotonicInstant& deadline,
                         std::optional<std::chrono::milliseconds> delay,
                         const vorlane_core::TimeSource& time);

// The earlier of two deadlines; none when both are none.
std::optional<std::uint64_t> earliest_deadline(std::optional<std::uint64_t> a,
                                               std::optional<std::uint64_t> b);

}  // namespace vorlane_std::driver
