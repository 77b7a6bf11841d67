/*
 * Tests the send path through interface handles that may carry a RadioAirtimeBudget. Each send
 * debits the frame's airtime before it tries the channel, so a Full or Closed result can still
 * cost credit. A frame whose debit would go below the floor is refused with Full, and a frame
 * longer than cap minus floor is dropped, counted and warned about. next_send_at and
 * earliest_retry_deadline turn the same budget arithmetic into the earliest millisecond at which a
 * send may succeed. InterfaceView hands the transport's actions to these handles.
 */
#include "std/src/driver/interface_view.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/src/log.hpp"
#include "std/tests/iface_fixture.hpp"
#include "std/tests/log_capture.hpp"

using namespace vorlane_std;
using namespace vorlane_std::driver;
using interfaces::RadioAirtimeBudget;
using vorlane_core::ManualTime;

namespace {

// Used as the latest possible clock reading and length bound, to check that the arithmetic
// saturates.
constexpr auto kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// SF 7 at 125 kHz, 4/5, 8 symbols of preamble: a full 564-byte frame takes 851 ms, so the
// budget's floor is -851 and its cap 1702; 500 bytes take 759 ms, 1700 bytes 2515 ms and
// 1800 bytes 2658 ms, more than the 2553 ms between floor and cap.
RadioAirtimeBudget sf7_budget() {
    return RadioAirtimeBudget::for_profile(125000, 7, 5, 8);
}

using test::Iface;
using test::make_iface;

// Only the length counts here: the airtime, and so the debit, comes from the byte count.
Bytes frame(std::size_t len) {
    return Bytes(len, 0xab);
}

class InterfaceSend : public ::testing::Test {
protected:
    // A fresh sf7 budget refills up to this clock reading, so every test starts with 1000 ms of
    // credit unless it moves the clock first.
    void SetUp() override { time_.set_monotonic_ms(1000); }

    // Collects the driver's warnings, so a test can count drop messages per interface.
    LogCapture log_{"vorlane_std::driver", vorlane_core::log::Level::Warn};
    ManualTime time_;
};

// 1000 - 759 leaves 241, and 241 - 851 gives -610. A further 500 bytes need the credit to be at
// least -851 + 759 = -92, so 518 ms are missing.
TEST_F(InterfaceSend, RefusedFrameLeavesAtNextSendAt) {
    Iface i = make_iface(1, sf7_budget());
    // 1000 ms of credit: 500 bytes leave 241, a full frame then runs into debt (-610).
    EXPECT_EQ(send(i.handle, frame(500), time_), channel::SendResult::Sent);
    EXPECT_EQ(send(i.handle, frame(564), time_), channel::SendResult::Sent);
    EXPECT_EQ(i.credit(), -610);
    // Another 500 bytes would leave -1369, below the floor: refused, nothing changes.
    EXPECT_EQ(send(i.handle, frame(500), time_), channel::SendResult::Full);
    EXPECT_EQ(i.credit(), -610);
    // The refused frame never reached the channel: only the two granted frames are queued.
    EXPECT_EQ(i.queued(), 2u);

    // It may leave once the 518 ms it lacks have passed, not a ms sooner.
    EXPECT_EQ(next_send_at(i.handle, 500, 1000), 1518u);
    // 10 bytes take 42 ms, and -610 - 42 = -652 stays above the -851 floor.
    EXPECT_EQ(next_send_at(i.handle, 10, 1000), 1000u);  // 42 ms fit into the debt allowed
    time_.set_monotonic_ms(1517);
    EXPECT_EQ(send(i.handle, frame(500), time_), channel::SendResult::Full);
    time_.set_monotonic_ms(1518);
    // At 1518 the credit is back at -92, and the debit lands exactly on the floor, so the floor
    // itself is still allowed.
    EXPECT_EQ(send(i.handle, frame(500), time_), channel::SendResult::Sent);
    EXPECT_EQ(i.credit(), -851);
}

// Each case asks next_send_at first, then try_debit on the same state. A refusal must leave the
// credit and the refill time exactly as they were.
TEST_F(InterfaceSend, BudgetArithmeticAtItsEdges) {
    struct Case {
        RadioAirtimeBudget budget;
        std::uint64_t now;
        std::size_t len;
        RadioAirtimeBudget::Grant grant;
        std::uint64_t next_send_at;
        const char* why;
    };
    auto with = [](std::int64_t credit, std::uint64_t last, std::int64_t floor, std::int64_t cap) {
        RadioAirtimeBudget b = sf7_budget();
        b.credit_ms = credit;
        b.last_refill_ms = last;
        b.floor_ms = floor;
        b.cap_ms = cap;
        return b;
    };
    using G = RadioAirtimeBudget::Grant;
    const std::int64_t i64max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t i64min = std::numeric_limits<std::int64_t>::min();
    // For Never, next_send_at reports now plus the airtime beyond cap minus floor. 1800 bytes give
    // 2658 - 2553 = 105. A 0-byte frame still costs 26 ms against a zero range, so it reports 26.
    // 1700 bytes take 2515 ms, and 1702 - 2515 = -813 stays above the floor.
    const Case cases[] = {
        {with(0, 5000, 0, 1000), 4000, 10, G::NotNow, 4042,
         "a clock gone backwards refills nothing"},
        {with(1000, 0, 0, 1000), kMaxU64, 500, G::Granted, kMaxU64, "the refill stops at the cap"},
        {with(i64max, 0, 0, i64max), kMaxU64, 564, G::Granted, kMaxU64, "no overflow at the ends"},
        {with(i64min, kMaxU64, i64min, 0), kMaxU64, 10, G::NotNow, kMaxU64,
         "the deepest debt: the wait saturates"},
        {with(1702, 0, -851, 1702), 0, 1700, G::Granted, 0, "a frame that fits into the debt"},
        {with(1702, 0, -851, 1702), 0, 1800, G::Never, 105, "more than cap minus floor"},
        {with(0, 0, 0, 0), 0, 0, G::Never, 26, "a zero budget never grants what takes time"},
    };
    for (const auto& c : cases) {
        RadioAirtimeBudget b = c.budget;
        EXPECT_EQ(b.next_send_at(c.len, c.now), c.next_send_at) << c.why;
        const RadioAirtimeBudget before = b;
        EXPECT_EQ(b.try_debit(c.len, c.now), c.grant) << c.why;
        // Only refusals are checked for unchanged state: a grant is expected to move the credit.
        if (c.grant != G::Granted) {
            EXPECT_EQ(b.credit_ms, before.credit_ms) << c.why;
            EXPECT_EQ(b.last_refill_ms, before.last_refill_ms) << c.why;
        }
    }
}

// By 100000 ms both buckets sit at the 1702 cap. An 1800-byte frame needs 2658 ms, which is more
// than 2553, so no wait can ever grant it.
TEST_F(InterfaceSend, FrameTheBudgetCanNeverGrantIsDroppedAtOnce) {
    Iface a = make_iface(3, sf7_budget());
    Iface b = make_iface(4, sf7_budget());
    time_.set_monotonic_ms(100'000);  // both buckets full

    for (int n = 0; n < 2; ++n) {
        // A dropped frame still reports Sent, so the caller does not keep it for a retry.
        EXPECT_EQ(send(a.handle, frame(1800), time_), channel::SendResult::Sent);
        // 1700 bytes (2515 ms) fit now: the credit after the drop is still the full cap.
        EXPECT_EQ(next_send_at(a.handle, 1700, 100'000), 100'000u);  // nothing was debited
    }
    EXPECT_EQ(a.queued(), 0u);
    EXPECT_EQ(a.handle.stats->tx_dropped_frames, 2u);
    EXPECT_EQ(a.handle.stats->tx_dropped_bytes, 3600u);
    // The frames behind it are not held up.
    EXPECT_EQ(send(a.handle, frame(1700), time_), channel::SendResult::Sent);
    EXPECT_EQ(a.queued(), 1u);

    EXPECT_EQ(send(b.handle, frame(1800), time_), channel::SendResult::Sent);
    const auto lines = log_.lines();
    // Two drops on interface 3 and one on interface 4 give two warnings, because each interface
    // warns only once.
    ASSERT_EQ(lines.size(), 2u);  // once per interface
    EXPECT_TRUE(
        lines[0].starts_with("warn vorlane_std::driver: Interface 3 dropped a 1800-byte "
                             "frame whose airtime of 2658 ms exceeds"))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with("warn vorlane_std::driver: Interface 4 dropped")) << lines[1];
}

// With the clock at 0 the budget has no credit yet, so 500 bytes leave 0 - 759.
TEST_F(InterfaceSend, FullChannelStillDebitsTheBudget) {
    Iface i = make_iface(1, sf7_budget(), 1);
    time_.set_monotonic_ms(0);
    // Fills the channel's single slot directly, without touching the budget.
    ASSERT_EQ(i.handle.outbound.try_send(interfaces::OutboundFrame{frame(1), 0, {}}),
              channel::SendResult::Sent);
    EXPECT_EQ(send(i.handle, frame(500), time_), channel::SendResult::Full);
    EXPECT_EQ(i.credit(), -759);
}

TEST_F(InterfaceSend, WithoutBudgetEveryFrameMayLeaveNow) {
    // A handle without a budget: any length may leave at the time asked, even at the largest clock
    // value.
    Iface i = make_iface(1);
    for (std::uint64_t now : {std::uint64_t{0}, std::uint64_t{5}, kMaxU64})
        for (std::size_t len : {std::size_t{0}, std::size_t{500}, std::size_t{100'000}})
            EXPECT_EQ(next_send_at(i.handle, len, now), now);
}

TEST_F(InterfaceSend, ClosedInterface) {
    Iface i = make_iface(1, sf7_budget());
    EXPECT_TRUE(is_online(i.handle));
    { auto task_gone = std::move(i.task_outbound); }
    EXPECT_FALSE(is_online(i.handle));
    const vorlane_core::Hash16 key{};
    EXPECT_EQ(send(i.handle, frame(10), time_), channel::SendResult::Closed);
    EXPECT_EQ(send_with_flag(i.handle, frame(10), 1, time_), channel::SendResult::Closed);
    EXPECT_EQ(send_with_extra(i.handle, frame(10), key, 1, time_), channel::SendResult::Closed);
    EXPECT_EQ(i.credit(), 1000 - 3 * 42);  // the airtime stays debited
}

// Asks for the earliest time at 1000 at which a front frame may leave. A queue on an interface
// without a budget, or one whose budget allows the frame now, gives no deadline at all. Queues
// that are empty or name an unknown interface are ignored.
TEST_F(InterfaceSend, EarliestRetryDeadline) {
    std::vector<interfaces::InterfaceHandle> list;
    auto add = [&](InterfaceId id, std::optional<RadioAirtimeBudget> b) {
        list.push_back(std::move(make_iface(id, b).handle));
    };
    RadioAirtimeBudget indebted = sf7_budget();
    // Same state as after the first test: 500 bytes may leave 518 ms later, at 1518. With -700
    // they may leave 608 ms later, at 1608.
    indebted.credit_ms = -610;
    indebted.last_refill_ms = 1000;
    RadioAirtimeBudget deeper = indebted;
    deeper.credit_ms = -700;
    add(1, std::nullopt);  // waits only for channel room
    add(2, indebted);      // a 500-byte frame may go at 1518
    add(3, deeper);        // at 1608
    add(4, sf7_budget());  // a 10-byte frame may go now (1000 ms of credit)

    // Builds one queue per id, each holding a single frame of the given length.
    auto queues = [](std::initializer_list<std::pair<InterfaceId, std::size_t>> fronts) {
        RetryQueues q;
        for (auto [id, len] : fronts)
            q[id].push_back(frame(len));
        return q;
    };
    struct Case {
        RetryQueues queues;
        std::optional<std::uint64_t> deadline;
        const char* why;
    };
    const Case cases[] = {
        {queues({{2, 500}, {3, 500}}), 1518, "the earlier of two airtime waits"},
        {queues({{3, 500}}), 1608, "one airtime wait"},
        {queues({{1, 500}, {2, 500}}), std::nullopt, "one queue waits for room only"},
        {queues({{2, 500}, {4, 10}}), std::nullopt, "a budget that allows it now"},
        {queues({{9, 500}}), std::nullopt, "a queue without an interface is skipped"},
        {queues({{9, 500}, {3, 500}}), 1608, "and the others still count"},
        {RetryQueues{{2, {}}}, std::nullopt, "an empty queue holds nothing"},
        {RetryQueues{}, std::nullopt, "no queues"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(earliest_retry_deadline(c.queues, list, 1000), c.deadline) << c.why;
}

// The transport's send of actions through views: outcomes, flag byte and key per action.
TEST_F(InterfaceSend, ViewsCarryTheTransportsSends) {
    // Interface 1 holds one frame, and interface 3 is closed before any send, so the actions meet
    // a free, a full-to-be and a closed channel.
    Iface a = make_iface(1, std::nullopt, 1);
    Iface b = make_iface(2);
    Iface c = make_iface(3);
    { auto gone = std::move(c.task_outbound); }
    InterfaceView va(a.handle, time_), vb(b.handle, time_), vc(c.handle, time_);
    vorlane_core::InterfaceHandle* views[] = {&va, &vb, &vc};

    vorlane_core::TransportId peer;
    peer.bytes.fill(0x5c);
    std::vector<vorlane_core::TransmitAction> actions;
    // The targeted frame carries the peer's bytes as its key. The broadcast comes in on interface
    // 1 and carries no key.
    actions.emplace_back(vorlane_core::transmit::SendOnInterface{2, frame(20), peer});
    actions.emplace_back(vorlane_core::transmit::Broadcast{1, frame(30), {}, std::nullopt});
    actions.emplace_back(vorlane_core::transmit::SendOnInterface{1, frame(40), std::nullopt});
    auto r = vorlane_core::frame_for_interface(views, std::move(actions), {});

    // Interface 2 gets the frames in action order: the targeted one with priority 1, the broadcast
    // with priority 0.
    auto first = b.task_outbound.try_receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, frame(20));
    EXPECT_EQ(first->priority, 1);
    EXPECT_EQ(first->key, peer.bytes);
    auto second = b.task_outbound.try_receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data, frame(30));
    EXPECT_EQ(second->priority, 0);
    EXPECT_EQ(second->key, std::nullopt);
    // The broadcast skipped the interface it came in on, so the targeted frame found room
    // there; the closed interface failed the broadcast.
    auto on_a = a.task_outbound.try_receive();
    ASSERT_TRUE(on_a);
    EXPECT_EQ(on_a->data, frame(40));
    EXPECT_EQ(r.failures, (std::vector<vorlane_core::SendFailure>{{3, true}}));

    // A full interface: the targeted frame comes back for a retry.
    ASSERT_EQ(a.handle.outbound.try_send(interfaces::OutboundFrame{frame(1), 0, {}}),
              channel::SendResult::Sent);
    std::vector<vorlane_core::TransmitAction> more;
    more.emplace_back(vorlane_core::transmit::SendOnInterface{1, frame(50), std::nullopt});
    r = vorlane_core::frame_for_interface(views, std::move(more), {});
    // The refused frame comes back in retries with its data intact, and is also listed as a
    // failure.
    ASSERT_EQ(r.retries.size(), 1u);
    EXPECT_EQ(r.retries[0].data, frame(50));
    EXPECT_EQ(r.failures, (std::vector<vorlane_core::SendFailure>{{1, false}}));
}

}  // namespace
