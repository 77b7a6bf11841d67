// The Ermo transmit accounting on a manual clock: records handed over, judged against
// channel-time reports.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/src/ermo/commands.hpp"
#include "core/src/framing/kiss.hpp"
#include "std/src/interfaces/ermo/accounting.hpp"
#include "std/src/interfaces/ermo/replies.hpp"
#include "std/tests/log_capture.hpp"

namespace vorlane_std::interfaces::ermo {
namespace {

using vorlane_core::log::Level;
namespace core_ermo = vorlane_core::ermo;

// One capture covers both the accounting target and its tx_trace target, so lines from either land
// in a single ordered messages list.
const std::vector<std::string> kAccountingTargets = {"vorlane_std::interfaces::ermo",
                                                     "vorlane_std::interfaces::ermo::tx_trace"};

// One record's hand-over figures: short airtime 100 with an expected rise of 30, long airtime 50,
// no airtime locks, never handed back. Each case overrides only the field it tests.
struct Rec {
    std::uint16_t at_tx = 100;
    std::uint16_t rise = 30;
    std::uint64_t hold_ms = 2'000;
    std::uint64_t deadline_ms = 1'000;
    std::uint8_t rehanded = 0;
    std::uint16_t st_lock = 0;
    std::uint16_t lt_lock = 0;
    std::uint16_t atl_at_tx = 50;
};

// The payload is len bytes of 0x42. Both "seen" airtimes start equal to their at-hand-over values.
// The fixed wall time 77 is the handover_t value in the expected lines.
ErmoTxRecord make(const Rec& r, std::uint64_t len) {
    ErmoTxRecord out;
    out.kiss = core_ermo::cmd_data(Bytes(len, 0x42));
    out.deadline_ms = r.deadline_ms;
    // The window closes 1000 ms after the deadline. For example, deadline 1000 gives a window end
    // of 2000, so the "chtm_late" report at 2001 is one past it.
    out.window_end_ms = r.deadline_ms + 1'000;
    out.raw_len = len;
    out.handover_wall_ms = 77;
    out.hold_ms = r.hold_ms;
    out.st_lock = r.st_lock;
    out.lt_lock = r.lt_lock;
    out.airtime_short_at_tx = out.airtime_short_seen = r.at_tx;
    out.airtime_long_at_tx = out.airtime_long_seen = r.atl_at_tx;
    out.expected_rise = r.rise;
    out.enqueued_ms = 5;
    out.priority = 1;
    out.rehanded = r.rehanded;
    return out;
}

// Only the three figures read here are filled. atl defaults to 50 to match Rec's atl_at_tx, so
// long airtime looks unchanged unless a case passes another value, as "longterm_rose" does with
// 51.
core_ermo::ChannelStats report(std::uint16_t ats, std::uint16_t cls = 0, std::uint16_t atl = 50) {
    core_ermo::ChannelStats s;
    s.airtime_short = ats;
    s.airtime_long = atl;
    s.channel_load_short = cls;
    return s;
}

// Builds the expected LORA_TX_ACCOUNT line for interface "e". undecided appends "undecided
// reason=..." as the verdict.
std::string account(std::uint64_t len, std::string_view verdict) {
    return fmt::format("LORA_TX_ACCOUNT iface=e len={} verdict={}", len, verdict);
}
std::string undecided(std::uint64_t len, std::string_view reason) {
    return account(len, fmt::format("undecided reason={}", reason));
}

// Each case queues its records with lengths 10, 11, ... and passes one report at now_ms, with 9000
// as the report's time. It then checks the lines logged, the records left, whether one comes back,
// and the unaccounted count.
TEST(ErmoAccounting, EdgeCases) {
    struct Case {
        const char* what;
        std::vector<Rec> records;  // lengths 10, 11, ...
        core_ermo::ChannelStats report;
        std::uint64_t now_ms;
        std::vector<std::string> lines;
        std::size_t left;  // records still queued
        bool rehand;       // a frame comes back
        std::uint64_t unaccounted;
        std::uint64_t dropped;
    };
    // The unaccounted line for the length-10 record carries the hand-over wall time 77 and the
    // report time 9000 given to account_channel_stats.
    const std::string unacc10 =
        "LORA_TX_UNACCOUNTED iface=e len=10 handover_t=77 chtm_t=9000 expected_delta=0.30";
    // Worked numbers: a report of 130 against 100 at hand-over gives a rise of 30, and the first
    // record claims all of it. A report of 90 is below the hand-over value. A report at 999 falls
    // before the 1000 ms deadline, so the record goes back with no line. A report at 2001 is past
    // the first window's end of 2000.
    const Case cases[] = {
        // The first claims 28 of the rise: the second, one lower at hand-over, still sees 1.
        {"keyed claiming 28",
         {{.at_tx = 100}, {.at_tx = 99}},
         report(128),
         500,
         {account(10, "keyed"), account(11, "keyed")},
         0,
         false,
         0,
         0},
        {"rise_spent",
         {{.at_tx = 100}, {.at_tx = 100}},
         report(130),
         500,
         {account(10, "keyed"), undecided(11, "rise_spent")},
         1,
         false,
         0,
         0},
        {"bin_rotation", {{}}, report(90), 500, {undecided(10, "bin_rotation")}, 1, false, 0, 0},
        {"medium_busy at full load",
         {{.deadline_ms = 1'000}},
         report(100, 10'000),
         1'500,
         {undecided(10, "medium_busy")},
         1,
         false,
         0,
         0},
        {"medium_busy 2250 >= 2000",
         {{.at_tx = 1'000, .hold_ms = 2'000, .deadline_ms = 1'000}},
         report(1'000, 4'000),
         1'500,
         {undecided(10, "medium_busy")},
         1,
         false,
         0,
         0},
        {"longterm_rose",
         {{}},
         report(100, 0, 51),
         1'500,
         {undecided(10, "longterm_rose")},
         1,
         false,
         0,
         0},
        {"st_airtime_lock",
         {{.st_lock = 100}},
         report(100),
         1'500,
         {undecided(10, "st_airtime_lock")},
         1,
         false,
         0,
         0},
        {"lt_airtime_lock",
         {{.lt_lock = 50}},
         report(100),
         1'500,
         {undecided(10, "lt_airtime_lock")},
         1,
         false,
         0,
         0},
        {"put back silently inside the hold", {{}}, report(100), 999, {}, 1, false, 0, 0},
        {"airtime_not_computable",
         {{.rise = 0}},
         report(200),
         500,
         {undecided(10, "airtime_not_computable")},
         1,
         false,
         0,
         0},
        {"chtm_late, then the next judged",
         {{.deadline_ms = 1'000}, {.deadline_ms = 5'000}},
         report(130),
         2'001,
         {undecided(10, "chtm_late"), account(11, "keyed")},
         0,
         false,
         0,
         0},
    };
    // A fresh capture and fresh stats for each case keep counts and lines from carrying over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture cap(kAccountingTargets, Level::Debug);
        InterfaceStats stats;
        std::deque<ErmoTxRecord> queue;
        for (std::size_t i = 0; i < c.records.size(); ++i)
            queue.push_back(make(c.records[i], 10 + i));
        const auto back = account_channel_stats("e", stats, queue, c.report, c.now_ms, 9'000);
        EXPECT_EQ(cap.messages(), c.lines);
        EXPECT_EQ(queue.size(), c.left);
        EXPECT_EQ(back.has_value(), c.rehand);
        EXPECT_EQ(stats.tx_unaccounted_count.load(), c.unaccounted);
        if (!queue.empty()) {
            // Put back with the report's figures; the hand-over figures stay.
            EXPECT_EQ(queue.front().airtime_short_seen, c.report.airtime_short);
            EXPECT_EQ(queue.front().airtime_long_seen, c.report.airtime_long);
            EXPECT_EQ(queue.front().channel_load_seen, c.report.channel_load_short);
        }
    }

    // Unaccounted: hold 2300 over, nothing explains the missing rise. Once handed back, then
    // dropped without a second REHAND.
    for (const std::uint8_t rehanded : {0, 1}) {
        SCOPED_TRACE(rehanded);
        LogCapture cap(kAccountingTargets, Level::Debug);
        InterfaceStats stats;
        std::deque<ErmoTxRecord> queue;
        // The first record is judged unaccounted and leaves the queue. The second has a deadline
        // of 5000, not reached at 1500, so it stays, and the size is 1 either way.
        queue.push_back(make(
            {.at_tx = 1'000, .hold_ms = 2'300, .deadline_ms = 1'000, .rehanded = rehanded}, 10));
        queue.push_back(make({.deadline_ms = 5'000}, 11));
        const auto back =
            account_channel_stats("e", stats, queue, report(1'000, 4'000), 1'500, 9'000);
        EXPECT_EQ(stats.tx_unaccounted_count.load(), 1u);
        EXPECT_EQ(queue.size(), 1u);
        std::vector<std::string> lines = {unacc10};
        // Never handed back: the record returns with the same payload, length, enqueue time and
        // priority, rehanded set to 1, and no event is logged. Already handed back once: nothing
        // returns, the drop counts 1 frame and 10 bytes, and one ERMO_TX_QUEUE_DROP event records
        // depth 1.
        if (rehanded == 0) {
            lines.push_back("LORA_TX_REHAND iface=e len=10 handover_t=77");
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(back->kiss, core_ermo::cmd_data(Bytes(10, 0x42)));
            EXPECT_EQ(back->raw_len, 10u);
            EXPECT_EQ(back->enqueued_ms, 5u);
            EXPECT_EQ(back->priority, 1u);
            EXPECT_EQ(back->rehanded, 1u);
            EXPECT_TRUE(cap.events().empty());
        } else {
            EXPECT_FALSE(back.has_value());
            EXPECT_EQ(stats.tx_dropped_frames.load(), 1u);
            EXPECT_EQ(stats.tx_dropped_bytes.load(), 10u);
            const auto events = cap.events();
            ASSERT_EQ(events.size(), 1u);
            const auto& e = events.front();
            EXPECT_EQ(e.kind, "ERMO_TX_QUEUE_DROP");
            const std::vector<std::pair<std::string, std::string>> fields = {
                {"iface", "e"}, {"len", "10"}, {"depth", "1"}, {"reason", "unaccounted_twice"}};
            EXPECT_EQ(e.fields, fields);
            lines.push_back("ERMO_TX_QUEUE_DROP iface=e len=10 depth=1 reason=unaccounted_twice");
        }
        EXPECT_EQ(cap.messages(), lines);
    }
}

// Packs short airtime, long airtime and channel load as big-endian 16-bit values, high byte first,
// followed by two zero bytes. This is the payload of a channel-stats report frame.
Bytes chtm(std::uint16_t ats, std::uint16_t atl, std::uint16_t cls) {
    const Bytes payload = {static_cast<std::uint8_t>(ats >> 8),
                           static_cast<std::uint8_t>(ats),
                           static_cast<std::uint8_t>(atl >> 8),
                           static_cast<std::uint8_t>(atl),
                           static_cast<std::uint8_t>(cls >> 8),
                           static_cast<std::uint8_t>(cls),
                           0,
                           0};
    return payload;
}

// Through the session's halves: the report's rehand goes out again at the head of the queue,
// and its second silence drops it for good.
TEST(ErmoAccounting, RehandedFrameIsSentAgainThenDropped) {
    // The scheduler and the reply handler share one stats object, and the replies are given the
    // scheduler, so report frames reach its accounting and both sides' counters are read in one
    // place.
    LogCapture cap(kAccountingTargets, Level::Debug);
    InterfaceStats stats;
    TxScheduler sched({.name = "e",
                       .bandwidth = 125'000,
                       .spreading_factor = 7,
                       .coding_rate = 5,
                       .ready_flow_control = false,
                       .jitter_arm = 1,
                       .slot_choice = {}},
                      stats, {}, [] { return 0u; });
    ErmoReplies replies("e", stats, sched, false);
    std::vector<Bytes> written;
    // Drains every pending write and marks each done at now, with wall time 1000 + now.
    auto pump = [&](std::uint64_t now) {
        while (const Bytes* w = sched.next_write()) {
            written.push_back(*w);
            sched.write_done(now, 1'000 + now);
        }
    };
    // Pumps, ends the pass, then pumps again, so any write that end_of_pass releases goes out in
    // the same step.
    auto pass = [&](std::uint64_t now) {
        pump(now);
        sched.end_of_pass(now);
        pump(now);
    };
    // Sends an all-zero channel-stats report, which must leave the session continuing, then runs a
    // pass. With every figure at 0, no airtime rise is ever seen.
    auto on_report = [&](std::uint64_t now) {
        vorlane_core::framing::KissFrame f{core_ermo::REPORT_CHANNEL_STATS, chtm(0, 0, 0)};
        EXPECT_EQ(replies.on_frame(f, now, 1'000 + now).kind, ErmoReplies::Outcome::Kind::Continue);
        pass(now);
    };
    // The first report starts the accounting, so the frame enqueued after it is the one tracked.
    on_report(0);  // the accounting starts
    ASSERT_TRUE(sched.enqueue_outbound(OutboundFrame{Bytes(20, 7), 0, {}}, 0));
    pass(0);
    ASSERT_EQ(written.size(), 1u);
    ASSERT_EQ(sched.accounting().size(), 1u);
    // over is the tracked record's deadline. Firing the timer and reporting at that time lets the
    // report judge the record.
    const std::uint64_t over = sched.accounting().front().deadline_ms;

    sched.on_tx_timer(over);
    pass(over);
    on_report(over);  // silent: handed back and sent again at once
    EXPECT_EQ(cap.count("LORA_TX_REHAND iface=e len=20"), 1u);
    ASSERT_EQ(written.size(), 2u);
    // The resent write matches the first one byte for byte.
    EXPECT_EQ(written[1], written[0]);
    ASSERT_EQ(sched.accounting().size(), 1u);
    EXPECT_EQ(sched.accounting().front().rehanded, 1u);

    const std::uint64_t over2 = sched.accounting().front().deadline_ms;
    sched.on_tx_timer(over2);
    pass(over2);
    on_report(over2);
    // The second silence brings no second REHAND. The REHAND count stays 1 while UNACCOUNTED
    // reaches 2, nothing more is written, and the record leaves both the accounting and the queue.
    EXPECT_EQ(cap.count("LORA_TX_REHAND"), 1u);
    EXPECT_EQ(cap.count("LORA_TX_UNACCOUNTED"), 2u);
    EXPECT_EQ(written.size(), 2u);
    EXPECT_TRUE(sched.accounting().empty());
    EXPECT_TRUE(sched.queue().empty());
    EXPECT_EQ(stats.tx_unaccounted_count.load(), 2u);
    EXPECT_EQ(stats.tx_dropped_frames.load(), 1u);
    ASSERT_EQ(cap.events().size(), 1u);
    EXPECT_EQ(cap.events().front().kind, "ERMO_TX_QUEUE_DROP");
}

}  // namespace
}  // namespace vorlane_std::interfaces::ermo
