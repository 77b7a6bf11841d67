/*
 * Runs the application's CoreProcessor hooks and contains them. Each hook call is wrapped in
 * try/catch. A throw is turned into a log line, an emptied slot and a CoreProcessorPanicked event
 * in the returned output. Every run is timed from its start against kHookBudgetUs. An overrun is
 * only reported, either directly or through a BudgetLines throttle that limits how often warnings
 * are written.
 */
#include "std/src/driver/processor.hpp"

#include <algorithm>
#include <string>

#include "core/src/log.hpp"
#include "std/src/driver/log_targets.hpp"

namespace vorlane_std::driver {

namespace {

using vorlane_core::log::kv;

// Text of a caught failure, as the containment logs it.
std::string failure_text(std::exception_ptr payload) {
    // Rethrowing is the only way to reach the payload's type from an exception_ptr; each catch
    // clause picks out one payload kind.
    try {
        std::rethrow_exception(std::move(payload));
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (std::string_view s) {
        return std::string(s);
    } catch (const char* s) {
        // A thrown null const char* gets the same placeholder text as a non-string payload.
        return s ? std::string(s) : std::string("<non-string panic payload>");
    } catch (...) {
        return "<non-string panic payload>";
    }
}

Output panicked_output(std::string_view hook) {
    Output out;
    out.events.emplace_back(driver_event::CoreProcessorPanicked{std::string(hook)});
    return out;
}

}  // namespace

vorlane_core::LineThrottle::Verdict BudgetLines::admit(vorlane_core::MonotonicInstant now) {
    // Turns the instant into whole milliseconds for the throttle: 3 s and 250,000,000 ns give
    // 3250.
    return lines_.admit_at_ms(now.secs * 1000 + now.nanos / 1'000'000);
}

void report_handler_over_budget(const vorlane_core::TimeSource& time,
                                vorlane_core::MonotonicInstant start, std::string_view hook,
                                std::uint64_t events, BudgetLines* lines) {
    const vorlane_core::MonotonicInstant now = time.monotonic();
    // Elapsed as whole seconds and nanoseconds; a clock that went backwards is 0.
    std::uint64_t secs = 0;
    std::uint64_t nanos = 0;
    // Only computed when now is at or after start; otherwise secs and nanos stay 0, and nothing is
    // reported.
    if (now.secs > start.secs || (now.secs == start.secs && now.nanos >= start.nanos)) {
        secs = now.secs - start.secs;
        if (now.nanos >= start.nanos) {
            nanos = now.nanos - start.nanos;
        } else {
            // Borrows a second: start 1.9 s and now 3.1 s give secs 1 and nanos 200,000,000, that
            // is 1.2 s.
            secs -= 1;
            nanos = 1'000'000'000ull + now.nanos - start.nanos;
        }
    }
    // Exactly 5 ms is still within budget; any whole elapsed second is over it.
    if (secs == 0 && nanos <= kHookBudgetUs * 1000) return;
    // Sub-microsecond remainders are dropped.
    const std::uint64_t elapsed_us = secs * 1'000'000 + nanos / 1000;
    // With no throttle, every overrun is logged.
    if (!lines) {
        VORLANE_EVENT_AT(kProcessorTarget, Warn, "CORE_PROCESSOR_OVER_BUDGET", kv("hook", hook),
                         kv("elapsed_us", elapsed_us), kv("budget_us", kHookBudgetUs),
                         kv("events", events));
        return;
    }
    const auto verdict = lines->admit(now);
    // Suppressed overruns are counted by the throttle and reported as held_back on the next
    // admitted line.
    if (!verdict.write) return;
    VORLANE_EVENT_AT(kProcessorTarget, Warn, "CORE_PROCESSOR_OVER_BUDGET", kv("hook", hook),
                     kv("elapsed_us", elapsed_us), kv("budget_us", kHookBudgetUs),
                     kv("events", events), kv("held_back", verdict.held_back));
}

void contain_hook_failure(std::string_view hook, std::exception_ptr payload) {
    const std::string text = failure_text(std::move(payload));
    VORLANE_EVENT_AT(kProcessorTarget, Error, "CORE_PROCESSOR_PANICKED", kv("hook", hook));
    VORLANE_LOG(kProcessorTarget, Error,
                "core processor {} panicked and has been detached; the node continues without "
                "it: {}",
                hook, text);
}

bool shown_to_hooks(const NodeEvent& event, HookView view) {
    return view == HookView::Every ||
           std::holds_alternative<vorlane_core::node_event::LinkClosed>(event);
}

std::optional<Output> run_on_event_hooks(ProcessorSlot& slot,
                                         sync_ext::TrackedMutex<StdNodeCore>& core,
                                         std::span<const NodeEvent> events,
                                         const vorlane_core::TimeSource& time, BudgetLines* lines,
                                         HookView view) {
    const auto shown = [&](const NodeEvent& e) { return shown_to_hooks(e, view); };
    // When the slot is empty or no event would be shown, the node-core lock is never taken.
    if (!slot || std::none_of(events.begin(), events.end(), shown)) return std::nullopt;
    vorlane_core::NodeOutput merged;
    std::exception_ptr failure;
    {
        // A single lock for the whole batch; timing starts after the lock is acquired, so waiting
        // for it does not count against the budget.
        auto guard = sync_ext::lock_or_recover(core);
        const vorlane_core::MonotonicInstant start = time.monotonic();
        for (const NodeEvent& event : events) {
            if (!shown(event)) continue;
            try {
                merged.merge(slot->on_event(*guard, event));
            } catch (...) {
                failure = std::current_exception();
                // Events after the failing one are not shown to the hook.
                break;
            }
        }
        if (failure) contain_hook_failure(kOnEvent, failure);
        // The events field gives the batch's full size, including events the view hid.
        report_handler_over_budget(time, start, kOnEvent, events.size(), lines);
    }
    // Outputs that hooks returned before a failure are still dispatched.
    Output follow_up(std::move(merged));
    if (failure) {
        // The slot is emptied only after the lock is released, so the processor is destroyed
        // outside the node-core lock.
        slot.reset();
        follow_up.events.emplace_back(driver_event::CoreProcessorPanicked{std::string(kOnEvent)});
    }
    if (follow_up.empty()) return std::nullopt;
    return follow_up;
}

Output run_on_tick_hook(ProcessorSlot& slot, StdNodeCore& core, std::uint64_t now_ms,
                        const vorlane_core::TimeSource& time, BudgetLines* lines) {
    if (!slot) return {};
    const vorlane_core::MonotonicInstant start = time.monotonic();
    std::exception_ptr failure;
    vorlane_core::NodeOutput out;
    try {
        out = slot->on_tick(core, now_ms);
    } catch (...) {
        failure = std::current_exception();
    }
    // The time is reported even when the hook threw, and before the failure is logged.
    report_handler_over_budget(time, start, kOnTick, 0, lines);
    if (!failure) return Output(std::move(out));
    contain_hook_failure(kOnTick, std::move(failure));
    slot.reset();
    // Whatever a throwing on_tick might have produced is dropped; only the panic event goes out.
    return panicked_output(kOnTick);
}

}  // namespace vorlane_std::driver
