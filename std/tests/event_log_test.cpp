// The event log within one process: the line builder, value rendering, the schema check of
// captures, the sink in its modes and the writer's slow-write rule. What exists once per
// process (the process-wide sink, its writer thread, the exit drain) is tested through a
// child process in event_log_process_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <source_location>
#include <thread>
#include <vector>

#include "std/src/event_log/event_log.hpp"
#include "std/tests/process_util.hpp"

using namespace vorlane_core;
using namespace vorlane_std;
using vorlane_std::test::read_file;
using vorlane_std::test::split_lines;
using vorlane_std::test::TempDir;

namespace {

log::EventRecord record(std::string_view kind, const std::vector<log::Field>& fields,
                        std::source_location where = std::source_location::current()) {
    return log::EventRecord{"test", kind, fields, where};
}

// The fields of the reference PKT_RX event, in the order an emitter gives them.
std::vector<log::Field> pkt_rx_fields() {
    return {log::kv("iface", "tcp 0"), log::kv("hops", 2),    log::kv("dst", "ab12"),
            log::kv("len", 60),        log::kv("ph", "cd34"), log::kv("type", "Data")};
}

TEST(EventLine, ReferenceLineIsExact) {
    auto fields = pkt_rx_fields();
    auto lines = build_event_lines(record("PKT_RX", fields), "local", 1234);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->line,
              "PKT_RX node=local dst=ab12 hops=2 iface=tcp_0 len=60 ph=cd34 type=Data t=1234");
    EXPECT_TRUE(lines->violations.empty());  // the space in an interface name goes silently
}

TEST(EventLine, OffendingValuesAreReplacedAndAnnounced) {
    struct Case {
        log::Field field;
        std::string shown;
        std::optional<std::string_view> problem;
    };
    const Case cases[] = {
        {log::kv("reason", "no path"), "reason=no_path", "whitespace"},
        {log::kv("note", "a=b c"), "note=a_b_c", "equals"},  // the first offender decides
        {log::kv("note", "caf\xC3\xA9"), "note=caf_", "non_printable"},
        {log::kv("note", "a\tb\rc\fd\ne"), "note=a_b_c_d_e", "whitespace"},
        {log::kv("note", "a\vb"), "note=a_b", "non_printable"},
        {log::kv("note", "a\x7F"), "note=a_", "non_printable"},
        {log::kv("note", std::optional<std::string>("x y")), "note=x_y", "whitespace"},
        {log::kv("note", std::optional<std::string>()), "note=None", std::nullopt},
        {log::kv("data", vorlane_core::Bytes{0x0a, 0x1b}), "data=[0a_1b]", "whitespace"},
        {log::kv("iface_in", "ble hci0"), "iface_in=ble_hci0", std::nullopt},
        {log::kv("in_iface", "a b"), "in_iface=a_b", std::nullopt},
        {log::kv("iface_out", vorlane_core::Bytes{1, 2}), "iface_out=[01_02]", std::nullopt},
        {log::kv("out_iface", "a=b"), "out_iface=a_b", std::nullopt},
        {log::kv("note", SanitizedValue{"/var/my log=1"}), "note=/var/my_log_1", std::nullopt},
        {kv_display("note", std::string(" \t\"quoted text\"\n")), "note=quoted_text", "whitespace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        auto fields = pkt_rx_fields();
        fields.push_back(c.field);
        auto where = std::source_location::current();
        auto lines = build_event_lines(record("PKT_RX", fields, where), "local", 1234);
        ASSERT_TRUE(lines);
        EXPECT_NE(lines->line.find(" " + c.shown + " "), std::string::npos) << lines->line;
        if (c.problem) {
            ASSERT_EQ(lines->violations.size(), 1u);
            EXPECT_EQ(lines->violations[0],
                      fmt::format("EVENT_FIELD_VIOLATION event=PKT_RX field={} value_problem={} "
                                  "caller=event_log_test.cpp:{} t=1234",
                                  c.field.name, *c.problem, where.line()));
        } else {
            EXPECT_TRUE(lines->violations.empty()) << lines->violations[0];
        }
    }
}

TEST(EventLine, ReasonWithSpaceStandsInNameOrder) {
    auto fields = pkt_rx_fields();
    fields.push_back(log::kv("reason", "no path"));
    auto lines = build_event_lines(record("PKT_RX", fields), "local", 1234);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->line,
              "PKT_RX node=local dst=ab12 hops=2 iface=tcp_0 len=60 ph=cd34 reason=no_path "
              "type=Data t=1234");
}

TEST(EventLine, NodeLabelKindAndRepeatedNames) {
    const std::vector<log::Field> own_node = {log::kv("node", "peer"), log::kv("dst", "ab")};
    auto lines = build_event_lines(record("IDENTITY", own_node), "local", 7);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->line, "IDENTITY node=local dst=ab t=7");
    EXPECT_EQ(lines->field("node"), "peer");  // not printed, but recorded

    lines = build_event_lines(record("PKT_TX", own_node), "", 7);
    EXPECT_EQ(lines->line, "PKT_TX node= dst=ab t=7");

    // A field named "event" sets the kind (the last one wins) and is no field of its own;
    // a repeated name keeps its last value.
    const std::vector<log::Field> repeated = {log::kv("event", "FIRST"), log::kv("b", 1),
                                              log::kv("a", 1), log::kv("b", 2),
                                              log::kv("event", "SECOND")};
    lines = build_event_lines(record("", repeated), "n", 0);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->line, "SECOND node=n a=1 b=2 t=0");
    EXPECT_EQ(lines->fields.size(), 2u);

    // No kind at all: not an event-log record.
    EXPECT_FALSE(build_event_lines(record("", {log::kv("a", 1)}), "n", 0));
}

TEST(EventLine, CallerIsFileNameAndLine) {
    auto here = std::source_location::current();
    EXPECT_EQ(event_caller(here), fmt::format("event_log_test.cpp:{}", here.line()));
    EXPECT_EQ(event_caller(std::source_location()), "?");
}

TEST(EventValues, SanitizeCountsCharactersNotBytes) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain-ASCII_!~", "plain-ASCII_!~"},
        {"", ""},
        {"a b=c", "a_b_c"},
        {"\xC3\xA9t\xC3\xA9", "_t_"},   // two-byte letters
        {"\xE2\x80\x94", "_"},          // an em dash
        {"x\xF0\x9F\x98\x80y", "x_y"},  // four bytes, one character
        {"\xFF\xFE", "__"},             // bytes that start no character
        {"\xC0\xAF", "__"},             // an overlong form is two bad bytes
        {"\xE2\x82x", "__x"},           // a truncated sequence
        {std::string_view("a\0b", 3), "a_b"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(sanitize_event_value(in), out) << in;
    EXPECT_EQ(fmt::format("{}", SanitizedValue{"a=b"}), "a_b");
}

TEST(EventValues, DisplayFormIsTrimmedAndLosesOnePairOfQuotes) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"  \"tcp 0\"\n", "tcp 0"},
        {"\"\"", ""},
        {"\"", "\""},          // one character: kept
        {"\"a\"b\"", "a\"b"},  // only the outer pair goes
        {"\"\"x\"\"", "\"x\""},
        {"x\"", "x\""},
        {"\xC2\xA0\xE3\x80\x80value\xE2\x80\xA8", "value"},  // wide white space too
        {"\t", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(display_form_text(in), out) << in;
}

// The schema check as captures see it, on lines built from records.
std::optional<std::string> violation_for(std::string_view kind,
                                         const std::vector<log::Field>& fields,
                                         std::span<const EventSchemaRow> extra = {}) {
    auto lines = build_event_lines(record(kind, fields), "local", 9);
    return event_schema_violation(*lines, extra, "x.cpp:1", 9);
}

TEST(EventSchema, RowsAreAlternativesAndTheClosestOneIsReported) {
    const auto f = [](std::string_view name) { return log::kv(name, 1); };
    EXPECT_EQ(
        violation_for("PKT_DROP", {f("hops"), f("iface_out"), f("len"), f("ph"), f("reason")}),
        std::nullopt);  // the second row holds although the first misses three
    EXPECT_EQ(violation_for("PKT_DROP", {f("hops"), f("ph")}),
              "EVENT_SCHEMA_VIOLATION event=PKT_DROP missing=[iface_out,len,reason] "
              "caller=x.cpp:1 t=9");
    EXPECT_EQ(violation_for("PN_ACCEPT", {f("tid"), f("dst"), f("bytes"), f("value"), f("dup")}),
              "EVENT_SCHEMA_VIOLATION event=PN_ACCEPT missing=[via] caller=x.cpp:1 t=9");
    // An event's own `node` field counts; the label does not.
    EXPECT_EQ(violation_for("IDENTITY", {f("node")}), std::nullopt);
    EXPECT_EQ(violation_for("IDENTITY", {f("dst")}),
              "EVENT_SCHEMA_VIOLATION event=IDENTITY missing=[node] caller=x.cpp:1 t=9");
    // RESOURCE_RW needs a field named t; the trailing time stamp is not one.
    EXPECT_EQ(violation_for("RESOURCE_RW",
                            {f("rh"), f("round"), f("window"), f("wmax"), f("rate"), f("outst")}),
              "EVENT_SCHEMA_VIOLATION event=RESOURCE_RW missing=[t] caller=x.cpp:1 t=9");
    // Unknown kinds and kinds with an empty row pass; kinds match case-sensitively.
    EXPECT_EQ(violation_for("NOT_A_KIND", {}), std::nullopt);
    EXPECT_EQ(violation_for("HELPER_TICK", {}), std::nullopt);
    EXPECT_EQ(violation_for("pkt_rx", {}), std::nullopt);

    // A capture's extra rows come after the table's: they can satisfy a kind, or add one.
    static constexpr std::string_view kReasonOnly[] = {"reason"};
    static constexpr std::string_view kNeedsA[] = {"a", "b"};
    const EventSchemaRow extra[] = {{"PN_REJECT", kReasonOnly}, {"MY_KIND", kNeedsA}};
    EXPECT_EQ(violation_for("PN_REJECT", {f("reason")}, extra), std::nullopt);
    EXPECT_EQ(violation_for("MY_KIND", {f("b")}, extra),
              "EVENT_SCHEMA_VIOLATION event=MY_KIND missing=[a] caller=x.cpp:1 t=9");
}

std::shared_ptr<EventLogSink> blocking_sink(const std::string& path) {
    return EventLogSink::open({path, "1"}, std::chrono::steady_clock::now());
}

// The time stamp a line ends with.
std::string t_of(const std::string& line) {
    return line.substr(line.rfind(" t=") + 3);
}

TEST(EventLogLayerTest, CapturesGetTheLineThenViolationsTheFileOnlyItsLines) {
    TempDir dir;
    auto captures = std::make_shared<EventLogCaptures>();
    EventLogLayer layer(captures, std::chrono::steady_clock::now(), blocking_sink(dir / "events"));
    ScopedEventLogCapture first({}, captures);
    std::optional<ScopedEventLogCapture> second(std::in_place, std::vector<EventSchemaRow>{},
                                                captures);

    const std::vector<log::Field> fields = {log::kv("tid", "aa"),  log::kv("dst", "bb"),
                                            log::kv("bytes", 10),  log::kv("value", 8),
                                            log::kv("dup", false), log::kv("note", "x y")};
    auto where = std::source_location::current();
    layer.on_event(record("PN_ACCEPT", fields, where));

    const auto got = first.lines();
    ASSERT_EQ(got.size(), 3u);
    const std::string t = t_of(got[0]);
    const std::string caller = fmt::format("event_log_test.cpp:{}", where.line());
    EXPECT_EQ(got[0],
              "PN_ACCEPT node=local bytes=10 dst=bb dup=false note=x_y tid=aa value=8 t=" + t);
    EXPECT_EQ(got[1],
              "EVENT_FIELD_VIOLATION event=PN_ACCEPT field=note value_problem=whitespace "
              "caller=" +
                  caller + " t=" + t);
    EXPECT_EQ(got[2],
              "EVENT_SCHEMA_VIOLATION event=PN_ACCEPT missing=[via] caller=" + caller + " t=" + t);
    EXPECT_EQ(second->lines(), got);
    // The file has the violation line ahead of the event's, and no schema line.
    EXPECT_EQ(read_file(dir / "events"), got[1] + "\n" + got[0] + "\n");

    // A removed capture hears nothing more; a record without a kind reaches no one.
    second.reset();
    layer.on_event(record("PATH_TABLE", {log::kv("size", 3)}));
    layer.on_event(record("", {log::kv("size", 3)}));
    EXPECT_EQ(first.lines().size(), 4u);
    EXPECT_EQ(split_lines(read_file(dir / "events")).size(), 3u);
}

TEST(EventLogSinkTest, ModesWriteWhatTheyAccept) {
    TempDir dir;
    const auto start = std::chrono::steady_clock::now();

    auto disabled = EventLogSink::open({}, start);
    EXPECT_EQ(disabled->mode(), EventLogMode::Disabled);
    disabled->write_line(0, "nothing");
    EXPECT_EQ(EventLogSink::open({dir / "missing/events", std::nullopt}, start)->mode(),
              EventLogMode::Disabled);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

    auto blocking = blocking_sink(dir / "blocking");
    EXPECT_EQ(blocking->mode(), EventLogMode::Blocking);
    blocking->write_line(1, "one");
    blocking->write_line(2, "two");
    EXPECT_EQ(read_file(dir / "blocking"), "one\ntwo\n");  // written before the call returns

    // Threaded: the writer thread, named for the system, writes the lines in queue order and
    // ends after writing what was queued when its sink goes.
    auto threaded = EventLogSink::open({dir / "threaded", std::nullopt}, start);
    ASSERT_EQ(threaded->mode(), EventLogMode::Threaded);
    const std::string expected_name(kEventLogWriterThreadName.substr(0, 15));
    bool named = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        named |= read_file(task.path().string() + "/comm") == expected_name + "\n";
    EXPECT_TRUE(named);
    const int n = 5000;
    for (int i = 0; i < n; ++i)
        threaded->write_line(static_cast<std::uint64_t>(i), fmt::format("line {}", i));
    const EventLogCounters* c = threaded->counters();
    EXPECT_EQ(c->enqueued, static_cast<std::uint64_t>(n));  // fewer than the queue holds
    EXPECT_EQ(c->dropped, 0u);
    threaded.reset();
    const auto lines = split_lines(read_file(dir / "threaded"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(lines[static_cast<std::size_t>(i)], fmt::format("line {}", i));
}

TEST(EventLogSinkTest, SlowWritesAreReportedAtMostOncePerSecondAfterTheFirst) {
    struct Step {
        std::uint64_t write_ms, now_ms;
        bool reported;
    };
    const Step steps[] = {
        {70, 500, false},                      // within the first second
        {70, 1500, true},  {70, 2499, false},  // 999 ms later
        {49, 5000, false},                     // not slow
        {50, 5000, true},  {900, 5999, false},
        {50, 6000, true},  {70, 100, false},  // a clock that reads earlier than the last report
    };
    SlowWriteReporter reporter;
    for (const auto& s : steps)
        EXPECT_EQ(reporter.should_report(s.write_ms, s.now_ms), s.reported)
            << s.write_ms << " ms at " << s.now_ms;
}

}  // namespace
