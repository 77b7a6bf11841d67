// The Ermo transmit scheduling on a manual clock: every timer is fired at its deadline, each
// event followed by the pass end the session runs, and every write recorded with its time.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/src/ermo/commands.hpp"
#include "core/src/ermo/radio.hpp"
#include "std/src/interfaces/ermo/scheduler.hpp"
#include "std/tests/log_capture.hpp"

namespace vorlane_std::interfaces::ermo {
namespace {

using vorlane_core::log::Level;
namespace core_ermo = vorlane_core::ermo;

// The capture listens to both the driver target and tx_trace, where LORA_TX_* lines are written.
const std::vector<std::string> kSchedulerTargets = {"vorlane_std::interfaces::ermo",
                                                    "vorlane_std::interfaces::ermo::tx_trace"};

SchedulerSettings settings(std::uint32_t bw, std::uint8_t sf, std::uint8_t cr, bool flow,
                           std::uint8_t arm) {
    // The settings take the name ermo0, the given radio profile, ready flow control and jitter
    // arm, and an empty slot choice.
    return {.name = "ermo0",
            .bandwidth = bw,
            .spreading_factor = sf,
            .coding_rate = cr,
            .ready_flow_control = flow,
            .jitter_arm = arm,
            .slot_choice = {}};
}

// A packet of `len` bytes, all `fill`.
Bytes packet(std::size_t len, std::uint8_t fill = 0x11) {
    return Bytes(len, fill);
}

struct Harness {
    // The random source returns random_value as it is at each draw, so a test can set it before
    // sending.
    explicit Harness(SchedulerSettings s, core_ermo::ErmoJitterState jitter = {})
        : sched(std::move(s), stats, jitter, [this] { return random_value; }) {}

    void pump() {
        // Each write is recorded at the manual time and acknowledged at once.
        while (const Bytes* w = sched.next_write()) {
            writes.push_back({now, *w});
            // The second argument runs 1000 ms ahead of the manual clock. The accounting test
            // relies on this when it expects handover_wall_ms to be 1000 + deadline_ms - hold_ms.
            sched.write_done(now, 1000 + now);
        }
    }
    void pass() {
        pump();
        sched.end_of_pass(now);
        pump();
    }
    void send(Bytes data, std::uint8_t priority = 0) {
        // A pass follows only an accepted enqueue. A rejected frame, such as a duplicate, causes
        // no writes.
        if (sched.enqueue_outbound(OutboundFrame{std::move(data), priority, {}}, now)) pass();
    }
    // Fires every timer due up to `until` in time order, each followed by its pass.
    void run_until(std::uint64_t until) {
        for (;;) {
            std::optional<std::uint64_t> at;
            int which = -1;
            // Deadlines are compared with a strict <. On a tie the transmit timer wins, then the
            // gate, then the ready wait. Only one timer fires per iteration.
            const std::optional<std::uint64_t> deadlines[] = {
                sched.tx_deadline(), sched.gate_deadline(), sched.ready_deadline()};
            for (int i = 0; i < 3; ++i)
                if (deadlines[i] && (!at || *deadlines[i] < *at)) at = deadlines[i], which = i;
            if (!at || *at > until) break;
            now = *at;
            if (which == 0) sched.on_tx_timer(now);
            if (which == 1) sched.on_gate_timer(now);
            if (which == 2) sched.on_ready_wait_timer(now);
            pass();
        }
        now = until;
    }
    std::vector<std::uint64_t> write_times(const Bytes& bytes) const {
        std::vector<std::uint64_t> out;
        for (const auto& [t, b] : writes)
            if (b == bytes) out.push_back(t);
        return out;
    }
    std::size_t frames_written() const {
        // Counts every write that is not the ready query. In these tests that means data frames.
        return static_cast<std::size_t>(std::count_if(writes.begin(), writes.end(), [](auto& w) {
            return w.second != core_ermo::ready_query_frame();
        }));
    }

    // stats and random_value must be declared before sched. Members are built in declaration
    // order, and sched's constructor takes stats and a lambda that reads random_value.
    InterfaceStats stats;
    std::uint32_t random_value = 0;
    TxScheduler sched;
    std::uint64_t now = 0;
    std::vector<std::pair<std::uint64_t, Bytes>> writes;
};

// The fields of every event of `kind`, in order.
std::vector<std::vector<std::pair<std::string, std::string>>> events_of(const LogCapture& cap,
                                                                        std::string_view kind) {
    std::vector<std::vector<std::pair<std::string, std::string>>> out;
    for (const auto& e : cap.events())
        if (e.kind == kind) out.push_back(e.fields);
    return out;
}
std::string field(const std::vector<std::pair<std::string, std::string>>& fields,
                  std::string_view name) {
    for (const auto& [k, v] : fields)
        if (k == name) return v;
    return "<absent>";
}

// A jitter record whose first draw is 3 slots of 24 ms.
core_ermo::ErmoJitterState jitter_72ms() {
    // redraw set means the next burst makes a new draw. With rng 1 and slot 24 ms, the first draw
    // is 72 ms.
    return {.slot_ms = 24, .remaining_ms = 0, .rng = 1, .redraw = true, .fresh = false};
}

TEST(ErmoScheduler, SixtyFifthFrameEvictsTheOldestWithDepth63) {
    LogCapture cap(kSchedulerTargets, Level::Debug);
    Harness h(settings(125000, 7, 5, false, 0), jitter_72ms());
    // The frames are 1 to 65 bytes long, each with its own fill. With arm 0, none is written
    // before the 72 ms draw ends, so all 65 are offered to the queue.
    for (std::size_t i = 0; i < 65; ++i)
        h.send(packet(i + 1, static_cast<std::uint8_t>(i)));
    EXPECT_EQ(h.sched.tx_deadline(), 72u);  // the burst's acquisition delay still runs
    EXPECT_EQ(h.sched.queue().size(), kSendQueueMax);
    // After the eviction the 2-byte frame is at the front. That shows the 1-byte frame, the
    // oldest, was the one evicted.
    EXPECT_EQ(h.sched.queue().front().raw_len, 2u);
    const auto drops = events_of(cap, "ERMO_TX_QUEUE_DROP");
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(field(drops[0], "len"), "1");
    // Depth is counted without the new frame: 63 left once the oldest is dropped.
    EXPECT_EQ(field(drops[0], "depth"), "63");
    EXPECT_EQ(field(drops[0], "reason"), "queue_full");
    EXPECT_EQ(h.stats.tx_dropped_frames, 1u);
    EXPECT_EQ(h.stats.tx_dropped_bytes, 1u);
    EXPECT_EQ(cap.count("ermo0: send queue: 1 packets, acquisition jitter 72ms (slot 24ms)"), 1u);
}

TEST(ErmoScheduler, RetriedFramesGoFirstInArrivalOrder) {
    struct Case {
        std::vector<std::uint8_t> priorities;  // in arrival order; frame i is i+1 bytes long
        std::vector<std::uint64_t> order;      // raw lengths front to back
        std::size_t last_insert;               // where the last retried frame went
    };
    // Frames of priority 1 go ahead of priority 0 but keep arrival order among themselves. In the
    // first case, lengths 3, 4, 5 then 1, 2, and the third retried frame lands at index 2. In the
    // second, 1, 3, 6 then 2, 4, 5, again inserted at 2.
    const Case cases[] = {
        {{0, 0, 1, 1, 1}, {3, 4, 5, 1, 2}, 2},
        {{1, 0, 1, 0, 0, 1}, {1, 3, 6, 2, 4, 5}, 2},
    };
    for (const Case& c : cases) {
        LogCapture cap(kSchedulerTargets, Level::Debug);
        Harness h(settings(125000, 7, 5, false, 0), jitter_72ms());
        for (std::size_t i = 0; i < c.priorities.size(); ++i)
            h.send(packet(i + 1, static_cast<std::uint8_t>(i)), c.priorities[i]);
        std::vector<std::uint64_t> order;
        for (const auto& e : h.sched.queue())
            order.push_back(e.raw_len);
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(cap.count(fmt::format("ermo0: send queue: {} packets (priority insert at {})",
                                        c.priorities.size(), c.last_insert)),
                  1u);
        // They also leave in that order.
        h.run_until(60'000);
        ASSERT_EQ(h.frames_written(), c.order.size());
        for (std::size_t i = 0; i < c.order.size(); ++i)
            EXPECT_EQ(h.writes[i].second.size(), c.order[i] + 3) << i;
    }
}

TEST(ErmoScheduler, DuplicateWhileQueuedIsDroppedOnce) {
    LogCapture cap(kSchedulerTargets, Level::Debug);
    Harness h(settings(125000, 7, 5, false, 0), jitter_72ms());
    h.send(packet(20));
    // The copy arrives at 1 ms while the first is still queued, so it is rejected and logged with
    // queued=1.
    EXPECT_FALSE(h.sched.enqueue_outbound(OutboundFrame{packet(20), 0, {}}, 1));
    EXPECT_EQ(h.stats.tx_dedup_count, 1u);
    EXPECT_EQ(cap.count("LORA_TX_DEDUP iface=ermo0 len=20 queued=1"), 1u);
    h.run_until(10'000);
    EXPECT_EQ(h.frames_written(), 1u);
    // Once sent, the same packet queues again.
    h.send(packet(20));
    // Once the first copy has been sent, the same bytes are accepted again. The sum is 2 whether
    // the copy is still queued or already written.
    EXPECT_EQ(h.sched.queue().size() + h.frames_written(), 2u);
}

TEST(ErmoScheduler, ArmTwoSendsEachBurstAtOnceSeparatedOnlyByTheHold) {
    LogCapture cap(kSchedulerTargets, Level::Debug);
    Harness h(settings(125000, 7, 5, false, 1), jitter_72ms());
    h.send(packet(10, 1));
    EXPECT_EQ(h.write_times(core_ermo::cmd_data(packet(10, 1))), std::vector<std::uint64_t>{0});
    // The first frame goes at 0 with no draw. tx_deadline then gives the end of its post-transmit
    // hold.
    const std::uint64_t hold = *h.sched.tx_deadline();
    h.send(packet(10, 2));
    h.run_until(10'000);
    EXPECT_EQ(h.write_times(core_ermo::cmd_data(packet(10, 2))), std::vector<std::uint64_t>{hold});
    h.send(packet(10, 3));
    // No hold is running at 10000 ms, so the third frame is written within its own send.
    EXPECT_EQ(h.write_times(core_ermo::cmd_data(packet(10, 3))),
              std::vector<std::uint64_t>{10'000});
    // Every frame that finds no hold running goes at once; the one that came during the hold
    // waited for it without a draw.
    EXPECT_EQ(cap.count("ermo0: send queue: 1 packets (burst continuation)"), 2u);
    EXPECT_EQ(h.stats.tx_bytes, 30u);
}

TEST(ErmoScheduler, FirstFrameOfABurstWaitsForTheDrawThenTheBurstEnds) {
    Harness h(settings(125000, 7, 5, false, 0), jitter_72ms());
    h.send(packet(10));
    EXPECT_TRUE(h.writes.empty());
    // The frame is still queued at 71 ms. The 72 ms draw has to run out before it is written.
    h.run_until(71);
    EXPECT_TRUE(h.writes.empty());
    h.run_until(72);
    EXPECT_EQ(h.write_times(core_ermo::cmd_data(packet(10))), std::vector<std::uint64_t>{72});
    // The hold ends with nothing left: the burst is over and the next one draws afresh.
    h.run_until(5'000);
    // The hold ended with an empty queue, so the next frame makes a new draw and sending stays
    // closed until then.
    EXPECT_TRUE(h.sched.jitter().redraw);
    EXPECT_EQ(h.sched.jitter().remaining_ms, 0u);
    EXPECT_FALSE(h.sched.may_send());
}

// Bytes of a packet whose split airtime at the profile is `ms`.
std::uint32_t len_with_airtime(std::uint32_t bw, std::uint8_t sf, std::uint8_t cr,
                               std::uint64_t ms) {
    const auto pre = core_ermo::lora_preamble_symbols(sf, cr, bw);
    // Returns the shortest length from 1 to 508 with exactly `ms` of split airtime. If none has
    // it, the test fails and 1 is used.
    for (std::uint32_t len = 1; len <= 508; ++len)
        if (core_ermo::lora_airtime_split_ms(len, bw, sf, cr, pre) == ms) return len;
    ADD_FAILURE() << "no length with airtime " << ms;
    return 1;
}

TEST(ErmoScheduler, PostTransmitHoldFromTheDevicesFigures) {
    struct Case {
        std::uint32_t bw;
        std::uint8_t sf;
        std::uint8_t cr;
        std::optional<std::uint16_t> slot, difs;
        std::optional<std::uint8_t> cw_max;
        std::uint64_t airtime;
        std::uint64_t difs_ms, cw_ms, min_total, max_total;
    };
    // The slot, DIFS and cw_max reports are optional. The expected DIFS and contention figures
    // apply after any report. Nonzero min_total and max_total give the hold for a draw of 0 and
    // for the largest draw.
    const Case cases[] = {
        // Slot 24, no DIFS or contention report: 48 + 10 + 312, spread 0 to 96.
        {500000, 5, 5, 24, {}, {}, 10, 48, 312, 370, 466},
        // Reported slot 6, DIFS 5, cw_max 1: 25 ms lifted to the 50 ms floor, spread 0 to 24.
        {500000, 5, 5, 6, 5, 1, 20, 5, 0, 50, 74},
        // No reports at SF 9: slot 49, DIFS 98, cw 637 for every coding rate.
        {125000, 9, 5, {}, {}, {}, 0, 98, 637, 0, 0},
        {125000, 9, 6, {}, {}, {}, 0, 98, 637, 0, 0},
        {125000, 9, 7, {}, {}, {}, 0, 98, 637, 0, 0},
        {125000, 9, 8, {}, {}, {}, 0, 98, 637, 0, 0},
        // A contention report of 0 takes the window away.
        {125000, 9, 5, {}, {}, 0, 0, 98, 0, 0, 0},
    };
    for (const Case& c : cases) {
        for (const std::uint32_t random : {0u, 0xFFFF'FFFFu}) {
            LogCapture cap(kSchedulerTargets, Level::Debug);
            Harness h(settings(c.bw, c.sf, c.cr, false, 1));
            if (c.slot) h.sched.set_device_slot(*c.slot);
            if (c.difs) h.sched.set_device_difs(*c.difs);
            if (c.cw_max) h.sched.set_device_cw_max(*c.cw_max);
            // Without a reported slot, the slot comes from the profile, as the scheduler itself
            // does.
            const std::uint64_t slot = c.slot ? *c.slot : core_ermo::csma_slot_ms(c.bw, c.sf, c.cr);
            // The spread is the draw modulo 4 slots + 1: both ends of it.
            h.random_value = random == 0 ? 0 : static_cast<std::uint32_t>(4 * slot);
            const std::uint32_t len =
                c.airtime ? len_with_airtime(c.bw, c.sf, c.cr, c.airtime) : 10;
            h.send(packet(len));
            const std::uint64_t airtime = core_ermo::lora_airtime_split_ms(
                len, c.bw, c.sf, c.cr, core_ermo::lora_preamble_symbols(c.sf, c.cr, c.bw));
            const std::uint64_t spread = random == 0 ? 0 : 4 * slot;
            // For the first case this gives max(48 + 10 + 312, 50) + 0 = 370, or + 96 = 466. For
            // the second, 5 + 20 + 0 = 25 is raised to 50, then + 24 = 74.
            const std::uint64_t total =
                std::max<std::uint64_t>(c.difs_ms + airtime + c.cw_ms, 50) + spread;
            if (c.max_total) {
                EXPECT_EQ(total, random == 0 ? c.min_total : c.max_total);
            }
            EXPECT_EQ(h.sched.tx_deadline(), total);
            EXPECT_EQ(cap.count(fmt::format("LORA_TX_HOLD iface=ermo0 held_ms={} airtime_ms={} "
                                            "difs_ms={} cw_ms={} spread_ms={}",
                                            total, airtime, c.difs_ms, c.cw_ms, spread)),
                      1u)
                << c.bw << " sf" << int(c.sf) << " cr" << int(c.cr);
        }
    }
}

TEST(ErmoScheduler, UnansweredReadyQueriesBackOffToEveryTwoSeconds) {
    LogCapture cap(kSchedulerTargets, Level::Debug);
    Harness h(settings(125000, 7, 5, true, 1));  // ready base 743 ms
    const Bytes query = core_ermo::ready_query_frame();
    // With flow control on, this frame is written at 0 together with a ready query, and the gate
    // closes.
    h.send(packet(10, 1));
    h.send(packet(10, 2));  // waits behind the gate
    h.run_until(10'300);
    // The gaps are 743, 1486 and then 2000 ms. The next query after 10229 would be past 10300.
    EXPECT_EQ(h.write_times(query),
              (std::vector<std::uint64_t>{0, 743, 2229, 4229, 6229, 8229, 10229}));
    EXPECT_EQ(h.frames_written(), 1u);
    // A queue-full answer leaves the gate shut.
    h.sched.on_ready_answer(Bytes{0x00});
    h.pass();
    EXPECT_EQ(h.frames_written(), 1u);
    h.run_until(12'500);
    const auto gated = events_of(cap, "ERMO_TX_GATED");
    ASSERT_EQ(gated.size(), 2u);
    EXPECT_EQ(field(gated[0], "held_ms"), "2000");
    // The two gated events report 2000 and 12000 ms. The depth of 1 is the single frame waiting.
    EXPECT_EQ(field(gated[1], "held_ms"), "12000");
    EXPECT_EQ(field(gated[0], "depth"), "1");
    // The modem's "room" opens the gate: the frame goes, the back-off starts over.
    h.now = 12'600;
    h.sched.on_ready_answer(Bytes{0x01});
    h.pass();
    EXPECT_EQ(h.write_times(core_ermo::cmd_data(packet(10, 2))),
              std::vector<std::uint64_t>{12'600});
    const auto released = events_of(cap, "ERMO_TX_RELEASED");
    ASSERT_EQ(released.size(), 1u);
    // The release reports 12600 ms held, counted from the gate shutting at 0, and the one frame
    // that then goes.
    EXPECT_EQ(field(released[0], "held_ms"), "12600");
    EXPECT_EQ(field(released[0], "depth"), "1");
    EXPECT_EQ(cap.count("ermo0: CMD_READY answer: queue full"), 1u);
}

TEST(ErmoScheduler, ReadyAnswerWithoutAQuerySetsReadyAndResetsTheBackOff) {
    Harness h(settings(125000, 7, 5, true, 1));
    h.send(packet(10));
    // The queries at 0, 743 and 2229 have stepped the wait up to 2000 ms.
    h.run_until(3'000);  // queries at 0, 743, 2229: the next wait is 2 s
    EXPECT_EQ(h.sched.ready_wait_ms(), 2000u);
    h.sched.on_ready_answer(Bytes{0x01});
    EXPECT_TRUE(h.sched.device_ready());
    EXPECT_EQ(h.sched.ready_wait_ms(), 743u);
    // The unasked answer cancels the pending ready wait as well as opening the gate.
    EXPECT_FALSE(h.sched.ready_deadline());
    h.sched.on_ready_answer(Bytes{0x01});  // a second one, unasked, changes nothing more
    EXPECT_TRUE(h.sched.device_ready());
}

TEST(ErmoScheduler, WithoutFlowControlNoQueryIsEverWritten) {
    Harness h(settings(125000, 7, 5, false, 1));
    for (std::uint8_t i = 0; i < 5; ++i)
        h.send(packet(30, i));
    // Without flow control a ready answer has no effect: all five frames are still sent, and no
    // gate or ready timer is ever set.
    h.sched.on_ready_answer(Bytes{0x00});  // ignored
    h.run_until(30'000);
    EXPECT_EQ(h.frames_written(), 5u);
    EXPECT_TRUE(h.write_times(core_ermo::ready_query_frame()).empty());
    EXPECT_FALSE(h.sched.ready_deadline());
    EXPECT_FALSE(h.sched.gate_deadline());
}

// SF 8 at 62.5 kHz: 508 bytes take 3057 ms, so a hold counts from 5057 ms.
TEST(ErmoScheduler, OnlyAHoldPastTheThresholdIsPublishedAndRecorded) {
    for (const std::uint64_t hold_ms : {3'000u, 6'000u}) {
        LogCapture cap(kSchedulerTargets, Level::Debug);
        Harness h(settings(62500, 8, 5, true, 1));
        // The threshold is 3057 ms of airtime for a 508-byte packet plus 2000 ms.
        ASSERT_EQ(h.sched.hold().threshold_ms, 5057u);
        h.send(packet(10, 1));  // written at 0; the modem now owes a ready answer
        h.send(packet(10, 2));
        // Only the 6000 ms hold passes 5057. For that run the clock stops at the threshold and a
        // pass is run there, as a modem report would cause.
        if (hold_ms > 5'057) {
            // A report from the modem gives a pass right at the threshold.
            h.run_until(5'057);
            h.pass();
        }
        h.run_until(hold_ms);
        h.sched.on_ready_answer(Bytes{0x01});
        h.pass();
        const auto duty = events_of(cap, "DUTY_HOLD");
        const auto gated = events_of(cap, "ERMO_TX_GATED");
        ASSERT_EQ(gated.size(), 1u);
        EXPECT_EQ(field(gated[0], "held_ms"), "2000");
        EXPECT_EQ(events_of(cap, "ERMO_TX_RELEASED").size(), 1u);
        if (hold_ms == 3'000) {
            // A 3000 ms hold stays under the threshold. It is gated and released but never
            // published as DUTY_HOLD, nor recorded.
            EXPECT_TRUE(duty.empty());
            EXPECT_FALSE(h.sched.hold().recorded);
            EXPECT_FALSE(h.stats.tx_gate_held);
            continue;
        }
        ASSERT_EQ(duty.size(), 2u);
        EXPECT_EQ(field(duty[0], "state"), "held");
        // lt_ms is 0 because no channel statistics were set in this run.
        EXPECT_EQ(field(duty[0], "lt_ms"), "0");
        EXPECT_EQ(field(duty[1], "state"), "lifted");
        EXPECT_TRUE(h.sched.hold().recorded);
        EXPECT_EQ(h.sched.hold().recorded_start_ms, 0u);
        // The recorded hold runs from the gate shutting at 0 to the answer at 6000 ms.
        EXPECT_EQ(h.sched.hold().recorded_end_ms, 6'000u);
        EXPECT_FALSE(h.stats.tx_gate_held);
    }
}

TEST(ErmoScheduler, DutyHoldCarriesTheLongTermAirtimeAsMsPerHour) {
    LogCapture cap(kSchedulerTargets, Level::Debug);
    Harness h(settings(62500, 8, 5, true, 1));
    // A long-term figure of 2.5 per hundred of an hour, 3,600,000 ms, is 90,000 ms, which
    // DUTY_HOLD reports as lt_ms.
    ErmoRadioStatus::set_channel_stats(h.stats.radio_status, 1.0, 2.5, 0, 0, std::nullopt);
    h.send(packet(10, 1));
    h.send(packet(10, 2));
    h.run_until(5'057);
    h.pass();
    EXPECT_TRUE(h.stats.tx_gate_held);
    const auto duty = events_of(cap, "DUTY_HOLD");
    ASSERT_EQ(duty.size(), 1u);
    EXPECT_EQ(field(duty[0], "lt_ms"), "90000");
}

TEST(ErmoScheduler, FrameOlderThan18sThroughALongHoldIsDroppedStale) {
    LogCapture cap(kSchedulerTargets, Level::Debug);
    Harness h(settings(62500, 8, 5, true, 1));
    h.send(packet(10, 1));
    h.now = 1;
    // This frame waits behind the gate shut by the first frame's write at 0.
    h.send(packet(12, 2));  // queued at 1 ms behind the gate
    h.run_until(20'000);
    h.sched.on_ready_answer(Bytes{0x01});
    h.pass();
    // Released at 20000 ms, the frame is 19999 ms old, past 18 s. It is dropped as stale instead
    // of written, and its 12 bytes are counted as dropped.
    EXPECT_EQ(h.frames_written(), 1u);
    EXPECT_EQ(h.stats.tx_stale_count, 1u);
    EXPECT_EQ(h.stats.tx_dropped_frames, 1u);
    EXPECT_EQ(h.stats.tx_dropped_bytes, 12u);
    EXPECT_EQ(cap.count("LORA_TX_STALE iface=ermo0 age_ms=19999 len=12 held_ms=19999"), 1u);
    // A frame that came after the hold is sent as usual.
    h.run_until(25'000);
    // By 25000 the hold is over, so this frame is written within its send.
    h.send(packet(10, 3));
    EXPECT_EQ(h.frames_written(), 2u);
}

TEST(ErmoScheduler, AccountingKeepsEightRecordsOnceChannelStatsAreSeen) {
    LogCapture cap(kSchedulerTargets, Level::Debug);
    Harness h(settings(125000, 7, 5, false, 1));
    h.send(packet(10, 0));
    h.run_until(1'000);
    // The 10-byte frame sent before any channel statistics leaves no record.
    EXPECT_TRUE(h.sched.accounting().empty());  // no channel statistics yet: no audit
    h.sched.on_channel_stats(120, 40);
    // Nine more frames of 1 to 9 bytes give nine records, and only the last kAccountingMax are
    // kept. The 1-byte frame's verdict is logged as undecided before its record can leave.
    for (std::uint8_t i = 1; i <= 9; ++i) {
        h.send(packet(i, i));
        h.run_until(h.now + 1'000);
    }
    ASSERT_EQ(h.sched.accounting().size(), kAccountingMax);
    EXPECT_EQ(cap.count("LORA_TX_ACCOUNT iface=ermo0 len=1 verdict=undecided reason=no_chtm"), 1u);
    const ErmoTxRecord& r = h.sched.accounting().back();
    EXPECT_EQ(r.raw_len, 9u);
    EXPECT_EQ(r.kiss, core_ermo::cmd_data(packet(9, 9)));
    EXPECT_EQ(r.airtime_short_at_tx, 120u);
    EXPECT_EQ(r.airtime_long_at_tx, 40u);
    // The window is checked to close 1000 ms after the record's deadline.
    EXPECT_EQ(r.window_end_ms, r.deadline_ms + 1'000);
    const std::uint64_t airtime = core_ermo::lora_airtime_split_ms(
        9, 125000, 7, 5, core_ermo::lora_preamble_symbols(7, 5, 125000));
    // This is airtime × 10000 / 15000 rounded up. For example, an airtime of 31 ms gives (310000 +
    // 14999) / 15000 = 21.
    EXPECT_EQ(r.expected_rise, (airtime * 10'000 + 14'999) / 15'000);
    // The 1000 comes from the harness's wall offset in write_done.
    EXPECT_EQ(r.handover_wall_ms, 1000 + r.deadline_ms - r.hold_ms);
}

TEST(ErmoScheduler, FailedWritesPutTheFrameBackAndNameTheEnd) {
    struct Case {
        bool flow;
        // The first write after end_of_pass is the frame itself. With flow on, one write_done
        // moves on to the ready query, so that write is the one that fails.
        int fail_at;  // 0: the frame's write, 1: the ready query's
        bool in_flush;
        std::string_view reason;
        std::size_t queued_after;
    };
    const Case cases[] = {
        {false, 0, false, "serial_write_error", 1},
        {false, 0, true, "serial_flush_error", 1},
        {true, 1, false, "ready_query_write_error", 0},
        {true, 1, true, "ready_query_flush_error", 0},
    };
    for (const Case& c : cases) {
        Harness h(settings(125000, 7, 5, c.flow, 1));
        // With arm 1 and no jitter record, end_of_pass at 0 releases the frame at once.
        ASSERT_TRUE(h.sched.enqueue_outbound(OutboundFrame{packet(10), 0, {}}, 0));
        h.sched.end_of_pass(0);
        for (int i = 0; i < c.fail_at; ++i)
            h.sched.write_done(0, 0);
        ASSERT_NE(h.sched.next_write(), nullptr);
        // A failed frame write puts the frame back in the queue, so 1 remains. A failed query
        // write comes after the frame was already handed over, so nothing is left. In both cases
        // no write remains pending.
        EXPECT_EQ(h.sched.write_failed(c.in_flush, "boom"), c.reason);
        EXPECT_EQ(h.sched.queue().size(), c.queued_after);
        EXPECT_EQ(h.sched.next_write(), nullptr);
    }
}

TEST(ErmoScheduler, HandedBackFrameGoesToTheHead) {
    Harness h(settings(125000, 7, 5, false, 0), jitter_72ms());
    h.send(packet(10, 1));
    // The handed-back entry is 5 bytes long with a hand-back count of 1. It goes ahead of the
    // frame already queued.
    h.sched.hand_back(ErmoTxEntry{core_ermo::cmd_data(packet(5, 9)), 5, 0, 0, 1});
    h.pass();
    ASSERT_EQ(h.sched.queue().size(), 2u);
    EXPECT_EQ(h.sched.queue().front().rehanded, 1u);
    // At the 72 ms draw, the handed-back frame is the first one written.
    h.run_until(72);
    EXPECT_EQ(h.writes.front().second, core_ermo::cmd_data(packet(5, 9)));
}

TEST(ErmoScheduler, ReadyWaitBaseAndThresholdFromTheProfile) {
    EXPECT_EQ(ready_wait_base_ms(125000, 7, 5), 743u);
    EXPECT_EQ(ready_wait_base_ms(125000, 12, 8), 2000u);
    // With SF 0, no profile base can be computed, so 2000 ms is used.
    EXPECT_EQ(ready_wait_base_ms(125000, 0, 5), 2000u);
    // At SF 12 / CR 5 the threshold is 19852 ms plus 2000.
    EXPECT_EQ(hold_threshold_ms(125000, 12, 5), 19852u + 2000u);
}

TEST(ErmoScheduler, QueueDropOnExitCountsEveryFrame) {
    LogCapture cap(kSchedulerTargets, Level::Debug);
    Harness h(settings(125000, 7, 5, false, 0), jitter_72ms());
    for (std::uint8_t i = 0; i < 3; ++i)
        h.send(packet(10 + i, i));
    // The three frames total 10 + 11 + 12 = 33 bytes, reported in one event with depth 0 after the
    // drain.
    flush_queue_on_exit("ermo0", h.stats, h.sched.queue(), "outgoing_closed");
    const auto drops = events_of(cap, "ERMO_TX_QUEUE_DROP");
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(
        drops[0],
        (std::vector<std::pair<std::string, std::string>>{
            {"iface", "ermo0"}, {"frames", "3"}, {"depth", "0"}, {"reason", "outgoing_closed"}}));
    EXPECT_EQ(h.stats.tx_dropped_frames, 3u);
    EXPECT_EQ(h.stats.tx_dropped_bytes, 33u);
    // The queue is already empty, so a second flush adds no event.
    flush_queue_on_exit("ermo0", h.stats, h.sched.queue(), "serial_eof");
    EXPECT_EQ(events_of(cap, "ERMO_TX_QUEUE_DROP").size(), 1u);
}

}  // namespace
}  // namespace vorlane_std::interfaces::ermo
