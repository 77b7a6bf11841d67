// The application's hooks into the node thread, and how the driver contains them.
//
// A CoreProcessor sees every node event the driver dispatches (on_event) and runs after every
// node tick (on_tick), on the node thread with the node-core lock held; what it returns is
// dispatched like any other output, except that of the events in it the hooks are shown only
// the link ends (see HookView). The driver watches a 5 ms budget per tick and per batch of
// events and only reports an overrun. A hook that throws is contained: the failure is logged,
// the processor is released and its slot stays empty for the rest of the loop's life, and a
// CoreProcessorPanicked event tells the application.
//
// A hook must not call back into the node handle's accessors: they take the node-core lock,
// which the node thread already holds, and that fails the thread (REENTRANT_LOCK). Work that
// must leave the node thread goes to threads of the processor's own through channels, and its
// results come back in a later on_tick, which those threads can ask for with the wake the
// loop hands the processor when it starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "core/src/line_throttle.hpp"
#include "core/src/node/node.hpp"
#include "core/src/transport/clock.hpp"
#include "std/src/driver/events.hpp"
#include "std/src/sync_ext.hpp"

namespace vorlane_std::driver {

using StdNodeCore = vorlane_core::NodeCore;
// The node core behind the node-core lock, shared by the loop, the node handle and the RPC
// service.
using SharedNodeCore = std::shared_ptr<sync_ext::TrackedMutex<StdNodeCore>>;

// Asks the loop for a tick, and so for on_tick, as soon as it can. Any thread may call it at
// any time, also after the loop has ended (it then does nothing).
using ProcessorWake = std::function<void()>;

class CoreProcessor {
public:
    virtual ~CoreProcessor() = default;
    // Called once by the loop that runs the hooks, on the node thread before the first hook.
    virtual void on_attach(ProcessorWake wake) { (void)wake; }
    virtual vorlane_core::NodeOutput on_event(StdNodeCore& core, const NodeEvent& event) = 0;
    // `now_ms`: the node clock right after the tick.
    virtual vorlane_core::NodeOutput on_tick(StdNodeCore& core, std::uint64_t now_ms) = 0;
};

// Empty: the node runs without hooks (none attached, or detached after a failure).
using ProcessorSlot = std::unique_ptr<CoreProcessor>;

inline constexpr std::string_view kOnEvent = "on_event";
inline constexpr std::string_view kOnTick = "on_tick";
// The most a tick's hook, or one batch of on_event calls, may take.
inline constexpr std::uint64_t kHookBudgetUs = 5000;

// What keeps a slow disk or a busy host from filling the log with budget warnings: the first
// overrun of each minute is reported, the others only counted, and the count goes with the
// next report (its field `held_back`).
class BudgetLines {
public:
    // Whether to report an overrun at `now`, and how many were held back before it.
    vorlane_core::LineThrottle::Verdict admit(vorlane_core::MonotonicInstant now);

private:
    vorlane_core::LineThrottle lines_{1, std::chrono::seconds(60)};
};

// Which events of a batch the hooks are shown. Of a batch the node core gave, every one. Of a
// batch the hooks gave themselves, only the link ends (LinkClosed): whoever ended a link, a hook
// among them, every holder of state for that link hears of it through on_event, so none keeps
// slots, reservations or queued work for a link that has gone. The hooks are not shown the rest
// of what they caused, which they know of already, so nothing feeds on its own events; and as a
// link ends only once, what hooks do about link ends cannot go on for ever.
enum class HookView : std::uint8_t { Every, LinkEnds };
bool shown_to_hooks(const NodeEvent& event, HookView view);

// Runs on_event over those of `events` the view shows, in order, under one acquisition of the
// node-core lock and merges the outputs; on a failure the remaining events are not shown, the
// processor is detached and the result ends with CoreProcessorPanicked("on_event"). None when
// the slot is empty or no event is shown, or when the hooks returned nothing at all.
std::optional<Output> run_on_event_hooks(ProcessorSlot& slot,
                                         sync_ext::TrackedMutex<StdNodeCore>& core,
                                         std::span<const NodeEvent> events,
                                         const vorlane_core::TimeSource& time,
                                         BudgetLines* lines = nullptr,
                                         HookView view = HookView::Every);

// Runs on_tick; the caller holds the node-core lock. An empty output with an empty slot; on a
// failure, an output with CoreProcessorPanicked("on_tick") alone.
Output run_on_tick_hook(ProcessorSlot& slot, StdNodeCore& core, std::uint64_t now_ms,
                        const vorlane_core::TimeSource& time, BudgetLines* lines = nullptr);

// Warns (CORE_PROCESSOR_OVER_BUDGET) when more than 5 ms have passed since `start`, through
// `lines` when given.
void report_handler_over_budget(const vorlane_core::TimeSource& time,
                                vorlane_core::MonotonicInstant start, std::string_view hook,
                                std::uint64_t events, BudgetLines* lines = nullptr);

// Logs a failed hook with the failure's text: what() of a std::exception, a thrown string,
// else "<non-string panic payload>".
void contain_hook_failure(std::string_view hook, std::exception_ptr payload);

}  // namespace vorlane_std::driver
