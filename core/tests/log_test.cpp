/*
 * Checks the logging layer and the line throttle, using sinks that record what they receive:
 * events are flattened to name=value strings and text lines to level, target and message. Levels
 * and sinks are process-wide, so each test that sets them puts them back to off and null before it
 * ends, and later tests start with nothing listening. A counter of calls to a field builder shows
 * whether event fields are evaluated at all.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/src/line_throttle.hpp"
#include "core/src/log.hpp"

using namespace vorlane_core;

namespace {

struct Captured {
    std::string target, kind, line;
};

class CaptureSink : public log::EventSink {
public:
    std::vector<Captured> events;
    // Joins the fields in order as name=value; so a test can compare the whole field list with one
    // string, e.g. "iface=tcp;hops=2;".
    void on_event(const log::EventRecord& r) override {
        std::string line;
        for (const auto& f : r.fields)
            line += fmt::format("{}={};", f.name, f.value);
        events.push_back({std::string(r.target), std::string(r.kind), line});
    }
};

class TextCapture : public log::TextSink {
public:
    std::vector<std::string> lines;
    void write(std::string_view target, log::Level level, std::string_view message) override {
        // Level name, target and message are joined by single spaces, e.g. "warn test::c shown 2".
        lines.push_back(fmt::format("{} {} {}", log::level_name(level), target, message));
    }
};

// Counts calls of expensive(), so a test can see whether an event argument was evaluated.
int g_evaluations = 0;
std::string expensive() {
    ++g_evaluations;
    return "x";
}

TEST(Log, EventFieldsAreBuiltOnlyWhenSomeoneListens) {
    // With every level off and no event sink, the event macro must not evaluate its field
    // arguments, so the count stays 0.
    log::set_all_levels(log::Level::Off);
    log::set_event_sink(nullptr);
    g_evaluations = 0;
    VORLANE_EVENT("test::a", "PKT_RX", log::kv("v", expensive()));
    EXPECT_EQ(g_evaluations, 0);

    auto sink = std::make_shared<CaptureSink>();
    log::set_event_sink(sink);
    // One field of each kind: string, integer, bytes as bracketed hex pairs, bool, an empty
    // optional written as None, and the counted call.
    VORLANE_EVENT("test::a", "PKT_RX", log::kv("iface", "tcp"), log::kv("hops", 2),
                  log::kv("ph", ByteView(Bytes{0x0a, 0x1b})), log::kv("ok", true),
                  log::kv("opt", std::optional<int>()), log::kv("v", expensive()));
    // Cleared before asserting, so events from later tests never reach this capture.
    log::set_event_sink(nullptr);
    EXPECT_EQ(g_evaluations, 1);
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].target, "test::a");
    EXPECT_EQ(sink->events[0].kind, "PKT_RX");
    EXPECT_EQ(sink->events[0].line, "iface=tcp;hops=2;ph=[0a 1b];ok=true;opt=None;v=x;");
}

TEST(Log, DirectivesSetLevelsPerTarget) {
    auto text = std::make_shared<TextCapture>();
    log::set_text_sink(text);
    // Sets warn for every target and debug for test::b alone; test::c's Info line is dropped and
    // its Warn line kept.
    ASSERT_TRUE(log::apply_directives("warn,test::b=debug"));
    VORLANE_LOG("test::b", Debug, "shown {}", 1);
    VORLANE_LOG("test::c", Info, "hidden");
    VORLANE_LOG("test::c", Warn, "shown {}", 2);
    // An event also reaches the text sink, at debug, as its kind followed by its fields.
    VORLANE_EVENT("test::b", "ANN_RX", log::kv("dst", "ab"));
    // An unknown level name rejects the whole list, and the levels set above stay as they were.
    EXPECT_FALSE(log::apply_directives("warn,test::b=loud"));
    EXPECT_EQ(log::target("test::b").level(), log::Level::Debug) << "a bad list changes nothing";
    log::set_all_levels(log::Level::Off);
    log::set_text_sink(nullptr);
    EXPECT_EQ(text->lines,
              (std::vector<std::string>{"debug test::b shown 1", "warn test::c shown 2",
                                        "debug test::b ANN_RX dst=ab"}));
}

TEST(Log, RenderFloats) {
    EXPECT_EQ(log::render(1.5), "1.5");
    EXPECT_EQ(log::render(3.0), "3");
    // Large and small magnitudes are written out as full decimals, never in exponent form.
    EXPECT_EQ(log::render(1e21), "1000000000000000000000");
    EXPECT_EQ(log::render(0.0001), "0.0001");
    EXPECT_EQ(log::render(1.234e-10), "0.0000000001234");
    EXPECT_EQ(log::render(-2.5e22), "-25000000000000000000000");
}

// A burst per window is written; the lines held back meanwhile are counted and told with the
// first line written after them, once. The node's millisecond clock keeps the same windows.
TEST(LineThrottle, WritesABurstPerWindowAndTellsWhatItHeldBack) {
    using namespace std::chrono_literals;
    using Verdict = LineThrottle::Verdict;
    LineThrottle throttle(2, 10s);
    // Fed the same steps in milliseconds; it must give the same verdicts as the time-point
    // throttle.
    LineThrottle on_node_clock(2, 10s);
    const LineThrottle::Clock::time_point t0{};
    struct Step {
        std::chrono::seconds at;
        bool write;
        std::uint64_t held_back;
    };
    // Two lines per 10 s window starting at 0: 0 s and 1 s are written, 2 s and 9 s held back; 10
    // s opens a new window and reports those 2; 11 s is held back; 25 s reports that 1.
    const Step steps[] = {{0s, true, 0},  {1s, true, 0},  {2s, false, 0},  {9s, false, 0},
                          {10s, true, 2}, {10s, true, 0}, {11s, false, 0}, {25s, true, 1}};
    for (const Step& step : steps) {
        const Verdict v = throttle.admit(t0 + step.at);
        EXPECT_EQ(v.write, step.write) << step.at.count();
        EXPECT_EQ(v.held_back, step.held_back) << step.at.count();
        const Verdict n = on_node_clock.admit_at_ms(
            static_cast<std::uint64_t>(std::chrono::milliseconds(step.at).count()));
        EXPECT_EQ(n.write, v.write) << step.at.count();
        EXPECT_EQ(n.held_back, v.held_back) << step.at.count();
    }
    // Nothing held back adds nothing to a line; otherwise a suffix carries the count.
    EXPECT_EQ(held_back_note(0), "");
    EXPECT_EQ(held_back_note(2), " (2 similar lines not shown)");
}

}  // namespace
