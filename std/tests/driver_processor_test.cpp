// The application's hooks: containment of a failing hook and the time budget.
#include "std/src/driver/processor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "std/tests/log_capture.hpp"
#include "std/tests/node_core_fixture.hpp"

using namespace vorlane_std;
using namespace vorlane_std::driver;
namespace ev = vorlane_core::node_event;

namespace {

// The budget in nanoseconds (5 ms); the warnings log it as budget_us=5000, and elapsed times are
// also logged in whole microseconds.
constexpr std::uint64_t kBudgetNs = 5'000'000;

// A processor that reports each call, takes a set time, and fails when told to.
struct Scripted final : CoreProcessor {
    // The test's nanosecond clock; each hook call advances it by takes_ns, so the runner measures
    // exactly that much elapsed time per call.
    test::NanoTime* time = nullptr;
    std::uint64_t takes_ns = 0;
    // Which on_event call (1-based) fails, and with what.
    std::size_t fail_on = 0;
    // on_tick throws through this whenever it is set, but on_event calls it only on call number
    // fail_on; a fail_on of 0 never matches, because seen already holds at least one entry by the
    // time it is compared.
    std::function<void()> fail;
    // Every event kind is recorded before anything can throw, so its size is the 1-based call
    // count and shows which events reached the hook.
    std::vector<NodeEventKind>* seen = nullptr;
    // Set by the destructor, so a test can see that the runner destroyed the processor when it
    // detached it.
    bool* released = nullptr;

    ~Scripted() override {
        if (released) *released = true;
    }

    // Each call returns one PathLost and the deadline 1000 minus the call count, so the merged
    // output shows which calls survived: calls one and two give 999 and 998.
    vorlane_core::NodeOutput on_event(StdNodeCore&, const NodeEvent& event) override {
        seen->push_back(kind_of(event));
        // The clock advances before a possible throw, so a failing call still counts toward the
        // elapsed time.
        time->advance_ns(takes_ns);
        if (seen->size() == fail_on) fail();
        vorlane_core::NodeOutput out;
        out.events.emplace_back(ev::PathLost{});
        out.next_deadline_ms = 1000 - seen->size();
        return out;
    }
    vorlane_core::NodeOutput on_tick(StdNodeCore&, std::uint64_t now_ms) override {
        time->advance_ns(takes_ns);
        if (fail) fail();
        vorlane_core::NodeOutput out;
        // With now_ms 40 this gives 50, the deadline the budget test expects back unchanged.
        out.next_deadline_ms = now_ms + 10;
        return out;
    }
};

struct Hooks : ::testing::Test {
    std::shared_ptr<vorlane_core::ManualTime> node_time =
        std::make_shared<vorlane_core::ManualTime>();
    std::unique_ptr<sync_ext::TrackedMutex<StdNodeCore>> core = test::make_node_core(node_time);
    test::NanoTime time;
    std::vector<NodeEventKind> seen;
    bool released = false;
    ProcessorSlot slot;

    // Moving a new processor into the slot destroys any processor still there, which also sets
    // released; the returned reference is valid only while the slot keeps this processor.
    Scripted& attach() {
        auto p = std::make_unique<Scripted>();
        p->time = &time;
        p->seen = &seen;
        p->released = &released;
        Scripted& ref = *p;
        slot = std::move(p);
        return ref;
    }
};

// A batch of five kinds, the dispatch's own FramesDropped first; the over-budget line counts all
// five as events=5 even when fewer reach the hook.
std::vector<NodeEvent> five_events() {
    std::vector<NodeEvent> events;
    events.emplace_back(driver_event::FramesDropped{3, 1, kFramesLostInDispatch});
    events.emplace_back(ev::PathFound{});
    events.emplace_back(ev::LinkEstablished{});
    events.emplace_back(ev::PacketReceived{});
    events.emplace_back(ev::LinkClosed{});
    return events;
}

TEST_F(Hooks, AFailureOnTheThirdOfFiveEventsDetachesTheProcessor) {
    Scripted& p = attach();
    p.fail_on = 3;
    p.fail = [] { throw std::runtime_error("table corrupt"); };
    LogCapture log("vorlane_std::driver::processor");
    const auto events = five_events();
    // The event runner is given the core mutex and takes the lock itself, while the tick runner
    // below is handed an already locked core.
    auto follow_up = run_on_event_hooks(slot, *core, events, time);

    EXPECT_EQ(seen,
              (std::vector<NodeEventKind>{NodeEventKind::FramesDropped, NodeEventKind::PathFound,
                                          NodeEventKind::LinkEstablished}));
    ASSERT_TRUE(follow_up);
    ASSERT_EQ(follow_up->events.size(), 3u);
    EXPECT_EQ(kind_of(follow_up->events[0]), NodeEventKind::PathLost);
    EXPECT_EQ(kind_of(follow_up->events[1]), NodeEventKind::PathLost);
    EXPECT_EQ(follow_up->events[2], NodeEvent(driver_event::CoreProcessorPanicked{"on_event"}));
    // 998 is the second call's deadline; the third call threw, so its output never reached the
    // merge.
    EXPECT_EQ(follow_up->next_deadline_ms, 998u);
    // After a throw the slot is empty, and released shows the processor object was destroyed
    // rather than merely kept unused.
    EXPECT_FALSE(slot);
    EXPECT_TRUE(released);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "error vorlane_std::driver::processor: CORE_PROCESSOR_PANICKED hook=on_event",
                  "error vorlane_std::driver::processor: core processor on_event panicked and has "
                  "been detached; the node continues without it: table corrupt"}));
    // The core lock was released normally, not poisoned.
    EXPECT_FALSE(core->is_poisoned());

    // Later batches and ticks run no hooks.
    EXPECT_FALSE(run_on_event_hooks(slot, *core, events, time));
    // An empty slot gives an empty tick output, and seen stays at three because no hook ran.
    EXPECT_TRUE(run_on_tick_hook(slot, *sync_ext::lock_or_recover(*core), 5, time).empty());
    EXPECT_EQ(seen.size(), 3u);
}

// Each thrown type maps to a text: a std::exception's message, a std::string or a C string as
// written, and anything else to a fixed placeholder.
TEST_F(Hooks, FailureTexts) {
    struct Case {
        std::function<void()> fail;
        std::string text;
    };
    const Case cases[] = {
        {[] { throw std::logic_error("bad state"); }, "bad state"},
        {[] { throw std::string("owned text"); }, "owned text"},
        {[] { throw "static text"; }, "static text"},
        {[] { throw 42; }, "<non-string panic payload>"},
        {[] { throw std::vector<int>{1}; }, "<non-string panic payload>"},
    };
    for (const Case& c : cases) {
        // Each case attaches a fresh processor, because the previous case's failure detached the
        // last one.
        Scripted& p = attach();
        p.fail = c.fail;
        LogCapture log("vorlane_std::driver::processor");
        auto out = run_on_tick_hook(slot, *sync_ext::lock_or_recover(*core), 5, time);
        ASSERT_EQ(out.events.size(), 1u);
        EXPECT_EQ(out.events[0], NodeEvent(driver_event::CoreProcessorPanicked{"on_tick"}));
        // A failed tick contributes no deadline, only the panicked event.
        EXPECT_FALSE(out.next_deadline_ms);
        EXPECT_FALSE(slot);
        ASSERT_EQ(log.lines().size(), 2u);
        EXPECT_EQ(log.lines()[0],
                  "error vorlane_std::driver::processor: CORE_PROCESSOR_PANICKED hook=on_tick");
        EXPECT_EQ(log.lines()[1],
                  "error vorlane_std::driver::processor: core processor on_tick "
                  "panicked and has been detached; the node continues without "
                  "it: " +
                      c.text);
    }
}

// Exactly 5 ms is still within budget and one nanosecond more warns; elapsed_us is truncated, so
// 5,000,001 ns logs 5000 and 1,000,001,500 ns logs 1000001.
TEST_F(Hooks, BudgetIsFiveMillisecondsInclusive) {
    struct Case {
        std::uint64_t takes_ns;
        const char* line;  // empty: within budget
    };
    const Case cases[] = {
        {kBudgetNs - 1, ""},
        {kBudgetNs, ""},
        {kBudgetNs + 1,
         "warn vorlane_std::driver::processor: CORE_PROCESSOR_OVER_BUDGET hook=on_tick "
         "elapsed_us=5000 budget_us=5000 events=0"},
        {1'000'000'000 + 1500,
         "warn vorlane_std::driver::processor: CORE_PROCESSOR_OVER_BUDGET hook=on_tick "
         "elapsed_us=1000001 budget_us=5000 events=0"},
    };
    for (const Case& c : cases) {
        Scripted& p = attach();
        p.takes_ns = c.takes_ns;
        LogCapture log("vorlane_std::driver::processor");
        auto out = run_on_tick_hook(slot, *sync_ext::lock_or_recover(*core), 40, time);
        EXPECT_EQ(out.next_deadline_ms, 50u);
        // An overrun keeps the processor attached, unlike a throw.
        EXPECT_TRUE(slot) << "an overrun only warns";
        if (*c.line)
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        else
            EXPECT_TRUE(log.lines().empty()) << c.takes_ns;
    }
}

// A hook that overruns on every call (a slow disk) writes one warning a minute; the next one
// tells how many were held back.
TEST_F(Hooks, OverrunsWithBudgetLinesAreOneLineAMinute) {
    // 5,001,000 ns per tick logs as elapsed_us=5001.
    Scripted& p = attach();
    p.takes_ns = kBudgetNs + 1000;
    // Carries the once-a-minute limit across calls; the calls in the budget test pass none and log
    // every overrun.
    BudgetLines lines;
    LogCapture log("vorlane_std::driver::processor");
    // Five overruns within the same minute: the first logs held_back=0, and the other four are
    // only counted.
    for (int i = 0; i < 5; ++i)
        (void)run_on_tick_hook(slot, *sync_ext::lock_or_recover(*core), 0, time, &lines);
    // Sixty seconds later the sixth overrun logs again and reports the four that were held back.
    time.advance_ns(60'000'000'000);
    (void)run_on_tick_hook(slot, *sync_ext::lock_or_recover(*core), 0, time, &lines);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "warn vorlane_std::driver::processor: CORE_PROCESSOR_OVER_BUDGET hook=on_tick "
                  "elapsed_us=5001 budget_us=5000 events=0 held_back=0",
                  "warn vorlane_std::driver::processor: CORE_PROCESSOR_OVER_BUDGET hook=on_tick "
                  "elapsed_us=5001 budget_us=5000 events=0 held_back=4"}));
}

// For a tick the over-budget line comes before the failure lines; for a batch it comes after them,
// since the batch is timed as a whole.
TEST_F(Hooks, OverBudgetOrderAgainstFailureLines) {
    {
        Scripted& p = attach();
        p.takes_ns = kBudgetNs + 1;
        p.fail = [] { throw std::runtime_error("tick"); };
        LogCapture log("vorlane_std::driver::processor");
        (void)run_on_tick_hook(slot, *sync_ext::lock_or_recover(*core), 0, time);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_NE(lines[0].find("CORE_PROCESSOR_OVER_BUDGET hook=on_tick"), std::string::npos);
        EXPECT_NE(lines[1].find("CORE_PROCESSOR_PANICKED hook=on_tick"), std::string::npos);
    }
    {
        Scripted& p = attach();
        // Two calls of exactly 5 ms each stay within budget one by one but sum to 10000 us for the
        // batch.
        p.takes_ns = kBudgetNs;  // two calls: over budget as a batch
        p.fail_on = 2;
        p.fail = [] { throw std::runtime_error("event"); };
        LogCapture log("vorlane_std::driver::processor");
        const auto events = five_events();
        (void)run_on_event_hooks(slot, *core, events, time);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_NE(lines[0].find("CORE_PROCESSOR_PANICKED hook=on_event"), std::string::npos);
        EXPECT_NE(lines[1].find("panicked and has been detached"), std::string::npos);
        // The count is the whole batch's, the dispatch's own events included.
        EXPECT_EQ(lines[2],
                  "warn vorlane_std::driver::processor: CORE_PROCESSOR_OVER_BUDGET "
                  "hook=on_event elapsed_us=10000 budget_us=5000 events=5");
    }
}

// Without a processor nothing runs; with one, an empty batch gives no follow-up and calls no hook.
TEST_F(Hooks, NoProcessorOrNoEventsRunsNothing) {
    const std::vector<NodeEvent> none;
    EXPECT_FALSE(run_on_event_hooks(slot, *core, five_events(), time));
    EXPECT_TRUE(run_on_tick_hook(slot, *sync_ext::lock_or_recover(*core), 5, time).empty());
    attach();
    EXPECT_FALSE(run_on_event_hooks(slot, *core, none, time));
    EXPECT_TRUE(seen.empty());
}

// A hook that returns nothing gives no follow-up output.
TEST_F(Hooks, EmptyOutputsGiveNoFollowUp) {
    // Quiet's hook is called for all five events, yet empty outputs produce no follow-up at all.
    struct Quiet final : CoreProcessor {
        int calls = 0;
        vorlane_core::NodeOutput on_event(StdNodeCore&, const NodeEvent&) override {
            ++calls;
            return {};
        }
        vorlane_core::NodeOutput on_tick(StdNodeCore&, std::uint64_t) override { return {}; }
    };
    auto q = std::make_unique<Quiet>();
    Quiet& quiet = *q;
    slot = std::move(q);
    EXPECT_FALSE(run_on_event_hooks(slot, *core, five_events(), time));
    EXPECT_EQ(quiet.calls, 5);
}

}  // namespace
