// The driver's event loop on virtual time: when it ticks, how it shuts down, its storage flush
// timer, and the node handle's path request and drop around it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>

#include "std/src/driver/log_targets.hpp"
#include "std/src/driver/node.hpp"
#include "std/tests/event_channels.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/loop_fixture.hpp"
#include "std/tests/storage_test_util.hpp"

namespace vorlane_std::driver {
namespace {

using namespace vorlane_core;
namespace ev = vorlane_core::node_event;
using test::send_on;

// An output carrying only a deadline; nullopt asks for none.
NodeOutput with_deadline(std::optional<std::uint64_t> at) {
    NodeOutput o;
    o.next_deadline_ms = at;
    return o;
}

// The destination bytes are all `tag`, and so is the third field. The shutdown test reads that
// field back as `hops` to check order.
NodeOutput path_found(std::uint8_t tag) {
    NodeOutput o;
    DestinationHash h;
    h.bytes.fill(tag);
    o.events.emplace_back(ev::PathFound{h, 0, tag});
    return o;
}

// Differences between consecutive tick times; the result is empty when there are fewer than two
// ticks.
std::vector<std::uint64_t> gaps(const std::vector<std::uint64_t>& ticks) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 1; i < ticks.size(); ++i)
        out.push_back(ticks[i] - ticks[i - 1]);
    return out;
}

class EventLoop : public ::testing::Test {
protected:
    test::LoopHarness h;
};

TEST_F(EventLoop, AnIdleNodeTicksOnceASecondFromItsFirstTurn) {
    h.start();
    // Ticks at 0 through 60 000 inclusive, 1000 ms apart, make 61.
    h.run_until(60'000);
    ASSERT_EQ(h.ticks.size(), 61u);
    EXPECT_EQ(h.ticks.front(), 0u);
    for (auto g : gaps(h.ticks))
        EXPECT_EQ(g, 1000u);
}

TEST_F(EventLoop, TheNextTickFollowsTheEarliestDeadlineClampedTo1To1000Ms) {
    struct Case {
        std::optional<std::int64_t> ahead;
        std::uint64_t gap;
    };
    // Ahead of now_ms (negative: already passed); none: idle.
    const Case cases[] = {
        {40, 40}, {0, 1}, {-5, 1}, {1, 1}, {999, 999}, {5000, 1000}, {std::nullopt, 1000}};
    // Each case gets a fresh harness. Only the first tick returns a deadline, and the gap to the
    // second tick is checked: 40 is kept, 0 and a passed time become 1, and 5000 and no deadline
    // are both capped at 1000.
    for (const Case& c : cases) {
        test::LoopHarness loop;
        auto in = loop.inputs();
        bool first = true;
        loop.probe->tick_output = [&](std::uint64_t now) {
            // std::exchange lets only the first tick answer; every later tick gets an empty
            // output.
            if (!std::exchange(first, false) || !c.ahead) return NodeOutput{};
            // Signed arithmetic, so a negative `ahead` gives a time before now.
            return with_deadline(
                static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + *c.ahead));
        };
        // The clock starts at 10, so for the -5 case now + ahead is 5 rather than wrapping below
        // zero.
        loop.clock->manual()->set_monotonic_ms(10);
        loop.start(std::move(in));
        loop.run_until(3000);
        ASSERT_GE(loop.ticks.size(), 2u);
        EXPECT_EQ(loop.ticks[1] - loop.ticks[0], c.gap) << (c.ahead ? *c.ahead : -1);
    }
}

TEST_F(EventLoop, AnIdleNodeWithALiveLinkMakesNo1MsTicksOverAMinute) {
    // The far end: a second node core on the same clock behind interface 1.
    auto far = test::make_node_core(h.clock->manual(), 2);
    SeededRandom rng(6);
    const Identity identity = Identity::from_rng(rng);
    const Destination destination =
        *Destination::create(identity, Direction::In, DestinationType::Single, "app", {"link"});
    sync_ext::lock_or_recover(*far)->register_destination(destination);
    // Interface 1 is given a capacity of 64.
    auto& wire = h.add_iface(1, 64);
    h.start();
    // Pushes each action's data into the wire's inbound side, whatever the action's kind. The
    // visit requires every alternative to have a `data` member.
    const auto carry = [&](NodeOutput out) {
        for (auto& action : out.actions)
            std::visit([&](auto& x) { (void)wire.task_inbound.try_send(std::move(x.data)); },
                       action);
    };
    // Carries frames both ways until the wire is quiet.
    const auto pump = [&] {
        // Up to 64 rounds. Each round settles the loop, hands the loop's frames to the far node,
        // ticks the far node, and stops once a round has moved nothing.
        for (int round = 0; round < 64; ++round) {
            h.settle();
            bool moved = false;
            while (auto frame = wire.task_outbound.try_receive()) {
                carry(sync_ext::lock_or_recover(*far)->handle_inbound(1, frame->data));
                moved = true;
            }
            carry(sync_ext::lock_or_recover(*far)->tick());
            if (!moved) break;
        }
        h.settle();
    };

    auto opened =
        sync_ext::lock_or_recover(*h.node)->open_link(destination.hash, identity.ed25519_public());
    ASSERT_TRUE(opened.has_value());
    // The open request's output goes through the command channel, so the loop dispatches it like
    // any other command.
    ASSERT_EQ(h.channels.senders.commands.try_send(std::move(opened->output)),
              channel::SendResult::Sent);
    pump();
    const auto active = [&] {
        const Link* link = sync_ext::lock_or_recover(*h.node)->get_link(opened->link_id);
        return link && link->state == LinkState::Active;
    };
    ASSERT_TRUE(active());

    const std::uint64_t from = h.now_ms();
    const std::size_t ticks_before = h.ticks.size();
    // Jumps the virtual clock to the loop's next wake for one minute. It stops early if no wake is
    // pending.
    while (h.now_ms() < from + 60'000 && h.clock->advance_to_next_wake())
        pump();
    EXPECT_TRUE(active());
    const std::vector<std::uint64_t> minute(h.ticks.begin() + ticks_before, h.ticks.end());
    ASSERT_GE(minute.size(), 60u);
    // Between 60 and 70 ticks and no 1 ms gap: the live link does not keep asking for immediate
    // ticks.
    EXPECT_LE(minute.size(), 70u);
    for (auto g : gaps(minute))
        EXPECT_GT(g, 1u);
}

TEST_F(EventLoop, ADispatchDelayPullsALaterTickInButNeverPushesOneOut) {
    auto in = h.inputs();
    // Every event shown to on_event asks for a tick 20 ms from now.
    h.probe->event_output = [&](const NodeEvent&) { return with_deadline(h.now_ms() + 20); };
    h.start(std::move(in));
    h.run_until(100);
    ASSERT_EQ(h.ticks, (std::vector<std::uint64_t>{0}));
    // Sent at 100 ms. The event's deadline of 120 is earlier than the idle tick at 1000, so the
    // loop ticks at 120 and then resumes its 1000 ms pace at 1120.
    ASSERT_EQ(h.channels.senders.commands.try_send(path_found(1)), channel::SendResult::Sent);
    h.run_until(1500);
    EXPECT_EQ(h.ticks, (std::vector<std::uint64_t>{0, 120, 1120}));

    // A tick due in 5 ms stays there.
    test::LoopHarness early;
    auto in2 = early.inputs();
    // Each tick asks for another 5 ms later. The event's 20 ms deadline is later still and does
    // not hold back the ticks at 5 and 10.
    early.probe->tick_output = [&](std::uint64_t now) { return with_deadline(now + 5); };
    early.probe->event_output = [&](const NodeEvent&) {
        return with_deadline(early.now_ms() + 20);
    };
    early.start(std::move(in2));
    ASSERT_EQ(early.channels.senders.commands.try_send(path_found(1)), channel::SendResult::Sent);
    early.run_until(12);
    EXPECT_EQ(early.ticks, (std::vector<std::uint64_t>{0, 5, 10}));
}

// A processor's own thread can have its results taken in at once instead of at the next tick.
TEST_F(EventLoop, AProcessorsWakeFromAnotherThreadTicksAtOnce) {
    h.start();
    ASSERT_TRUE(h.probe->wake);
    // A copy of the wake the loop handed the processor, later called from another thread.
    const driver::ProcessorWake wake = h.probe->wake;
    h.advance(10);
    ASSERT_EQ(h.ticks, std::vector<std::uint64_t>{0});
    // join makes sure wake has returned before the loop is settled.
    std::thread([&] { wake(); }).join();
    h.settle();
    EXPECT_EQ(h.ticks, (std::vector<std::uint64_t>{0, 10}));
    // Then the usual pace again.
    h.advance(1010);
    EXPECT_EQ(h.ticks, (std::vector<std::uint64_t>{0, 10, 1010}));
    h.stop();
    ASSERT_TRUE(h.completion->ended());
    // Called after the loop has ended; the test asks only that it returns.
    wake();
}

// Of what on_tick gives, on_event is shown the link ends only: a hook that closes a link from
// its tick hears that it went, like every other holder of the link's state.
TEST(EventLoopTick, AnOnTickOutputReachesTheEventsAndOnEventOnlyItsLinkEnds) {
    ev::LinkClosed closed;
    closed.link_id.bytes.fill(4);
    const struct {
        NodeOutput output;
        NodeEventKind kind;
        int shown;
    } cases[] = {{path_found(3), NodeEventKind::PathFound, 0},
                 {[&] {
                      NodeOutput o;
                      o.events.emplace_back(closed);
                      return o;
                  }(),
                  NodeEventKind::LinkClosed, 1}};
    // For each case, the loop's first tick (at time 0) returns the output. The control channel
    // should receive its event, and the probe counts how often on_event was shown that kind.
    for (const auto& c : cases) {
        SCOPED_TRACE(kind_name(c.kind));
        test::LoopHarness h;
        auto events = test::EventChannels::make(8, 8);
        auto in = h.inputs();
        in.events.emplace(std::move(events.sender));
        int shown = 0;
        h.probe->event_output = [&](const NodeEvent& e) {
            if (kind_of(e) == c.kind) ++shown;
            return NodeOutput{};
        };
        h.probe->tick_output = [&](std::uint64_t now) {
            return now == 0 ? c.output : NodeOutput{};
        };
        h.start(std::move(in));
        // The tick output has already reached the control channel by the time start returns.
        auto e = events.control_rx.try_receive();
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(kind_of(*e), c.kind);
        EXPECT_EQ(shown, c.shown);
    }
}

TEST_F(EventLoop, ShutdownWithEmptyBuffersEndsWithoutSleeping) {
    h.add_iface(1);
    h.start();
    h.run_until(500);
    LogCapture log(kDriverTarget);
    h.channels.senders.shutdown.send(true);
    h.settle();
    ASSERT_TRUE(h.completion->ended());
    // Nothing was queued, so the loop ends at 500 ms without the clock moving.
    EXPECT_EQ(h.ended_at, 500u);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"info vorlane_std::driver: Node shutdown requested"}));
    // The completions are closed when the loop ends.
    EXPECT_TRUE(h.completions->lock()->closed);
}

TEST_F(EventLoop, ShutdownWaitsForTheBuffersToDrainThenGives25MsGrace) {
    auto& iface = h.add_iface(1);
    h.start();
    NodeOutput frames;
    frames.actions = {send_on(1, 1), send_on(1, 2)};
    ASSERT_EQ(h.channels.senders.commands.try_send(std::move(frames)), channel::SendResult::Sent);
    h.settle();
    ASSERT_EQ(iface.queued(), 2u);
    h.channels.senders.shutdown.send(true);
    // Both frames are still queued at 7 ms, so the loop has not ended.
    h.run_until(7);
    EXPECT_FALSE(h.completion->ended());
    // The interface task takes both frames, emptying the buffer.
    while (iface.task_outbound.try_receive()) {
    }
    h.run_until(100);
    ASSERT_TRUE(h.ended_at.has_value());
    // Still queued at the 7 ms check, seen empty at the next, then the grace.
    EXPECT_EQ(*h.ended_at, 8u + 25u);
}

TEST_F(EventLoop, ShutdownGivesUpAfter250MsWithTheCountStillQueued) {
    auto& iface = h.add_iface(1);
    h.start();
    NodeOutput frames;
    frames.actions = {send_on(1, 1), send_on(1, 2), send_on(1, 3)};
    ASSERT_EQ(h.channels.senders.commands.try_send(std::move(frames)), channel::SendResult::Sent);
    h.settle();
    LogCapture log(kDriverTarget);
    h.stop();
    ASSERT_TRUE(h.ended_at.has_value());
    // The flush bound is reached at 250 ms with all three frames still queued.
    EXPECT_EQ(*h.ended_at, 250u);
    EXPECT_EQ(iface.queued(), 3u);
    const auto lines = log.lines();
    // Two lines are captured; the second is the bound warning.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              "warn vorlane_std::driver: shutdown flush bound (250 ms) reached with 3 packet(s) "
              "still queued");
}

// Shuts the loop down while `take` runs once a millisecond (the interface task or the
// application taking one item), until the loop has ended or 300 ms have passed.
void shut_down_while(test::LoopHarness& h, const std::function<void()>& take) {
    h.channels.senders.shutdown.send(true);
    h.settle();
    // 300 steps is past the 250 ms bound, so the not-taken case still ends, by the bound.
    for (int step = 0; step < 300 && !h.completion->ended(); ++step) {
        take();
        h.advance(1);
    }
    ASSERT_TRUE(h.completion->ended());
}

TEST(EventLoopShutdown, FramesHeldInRetryQueuesLeaveAsTheBufferDrainsElseCountAtTheBound) {
    for (const bool taken : {true, false}) {
        test::LoopHarness h;
        // Capacity 1: one frame goes into the channel and two into the retry queue.
        auto& iface = h.add_iface(1, 1);
        h.start();
        NodeOutput frames;
        frames.actions = {send_on(1, 1), send_on(1, 2), send_on(1, 3)};
        ASSERT_EQ(h.channels.senders.commands.try_send(std::move(frames)),
                  channel::SendResult::Sent);
        h.settle();
        ASSERT_EQ(iface.queued(), 1u) << "two frames wait in the retry queue";
        LogCapture log(kDriverTarget);
        std::vector<std::uint8_t> sent;
        shut_down_while(h, [&] {
            if (!taken) return;
            // The first byte tells the three frames apart, as the expected values 1, 2, 3 show.
            if (auto f = iface.task_outbound.try_receive()) sent.push_back(f->data.front());
        });
        if (taken) {
            EXPECT_EQ(sent, (std::vector<std::uint8_t>{1, 2, 3}));
        } else {
            // Three frames are counted at the bound: one in the channel and two in the retry
            // queue.
            EXPECT_EQ(h.ended_at, 250u);
            EXPECT_EQ(log.lines().back(),
                      "warn vorlane_std::driver: shutdown flush bound (250 ms) reached with 3 "
                      "packet(s) still queued");
        }
    }
}

TEST(EventLoopShutdown, MessagesWaitingForRoomReachTheApplicationElseAreWarnedOfAtTheBound) {
    for (const bool taken : {true, false}) {
        test::LoopHarness h;
        // A control channel of 4 and a data channel of 1, so two of the three messages go to the
        // backlog.
        auto events = test::EventChannels::make(4, 1);
        auto in = h.inputs();
        in.events.emplace(std::move(events.sender));
        h.start(std::move(in));
        NodeOutput messages;
        for (std::uint16_t i = 1; i <= 3; ++i)
            messages.events.emplace_back(ev::MessageReceived{{}, {}, 0, i});
        ASSERT_EQ(h.channels.senders.commands.try_send(std::move(messages)),
                  channel::SendResult::Sent);
        h.settle();
        ASSERT_EQ(events.data_rx.len(), 1u) << "two messages wait in the backlog";
        LogCapture log(kDriverTarget);
        std::vector<std::uint16_t> received;
        const auto take = [&] {
            if (auto e = events.data_rx.try_receive())
                received.push_back(std::get<ev::MessageReceived>(*e).sequence);
        };
        shut_down_while(h, [&] {
            if (taken) take();
        });
        if (taken) {
            // One last take picks up the message moved into the channel before the loop ended.
            take();
            EXPECT_EQ(received, (std::vector<std::uint16_t>{1, 2, 3}));
        } else {
            // Only the two backlog messages are counted; the one in the channel is not.
            EXPECT_EQ(h.ended_at, 250u);
            EXPECT_EQ(log.lines().back(),
                      "warn vorlane_std::driver: shutdown flush bound (250 ms) reached with 2 "
                      "message event(s) still waiting for room in the data channel");
        }
    }
}

TEST_F(EventLoop, CommandsQueuedBeforeShutdownAreDispatchedInOrderAndLaterOnesNot) {
    auto events = test::EventChannels::make(16, 16);
    auto in = h.inputs();
    in.events.emplace(std::move(events.sender));
    h.start(std::move(in));
    for (std::uint8_t i = 1; i <= 5; ++i)
        ASSERT_EQ(h.channels.senders.commands.try_send(path_found(i)), channel::SendResult::Sent);
    h.channels.senders.shutdown.send(true);
    // All five commands queued before the signal are dispatched, in order, before the loop ends.
    h.settle();
    ASSERT_TRUE(h.completion->ended());
    for (std::uint8_t i = 1; i <= 5; ++i) {
        auto e = events.control_rx.try_receive();
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(std::get<ev::PathFound>(*e).hops, i);
    }
    // After the loop ends, its command channel is closed to senders.
    EXPECT_EQ(h.channels.senders.commands.try_send(path_found(9)), channel::SendResult::Closed);
}

TEST_F(EventLoop, AShutdownSignalOfFalseDoesNotStopTheLoop) {
    h.start();
    h.channels.senders.shutdown.send(false);
    h.run_until(2000);
    EXPECT_FALSE(h.completion->ended());
    // The false signal is ignored: ticks fall at 0, 1000 and 2000.
    EXPECT_EQ(h.ticks.size(), 3u);
}

TEST_F(EventLoop, ASlowStorageWriteIsNotJoinedByASecondAndTheFlushTimerKeepsItsPace) {
    test::TempDir dir;
    auto in = h.inputs();
    in.flush_interval_secs = 30;
    in.storage_dir = test::root(dir);
    SeededRandom rng(3);
    // Adds a random packet hash to storage, so a flush has something to write.
    const auto dirty = [&] {
        sync_ext::lock_or_recover(*h.node)->transport.storage.add_packet_hash(rng.bytes<32>());
    };
    dirty();
    h.start(std::move(in));
    h.run_until(29'999);
    EXPECT_TRUE(h.jobs.empty());
    h.run_until(30'000);
    // `jobs` collects spawned writes without running them, so the first write stays pending.
    ASSERT_EQ(h.jobs.size(), 1u);
    dirty();
    h.run_until(90'000);
    // The timer fires at 60 000 and 90 000 while the first write is still pending, and no second
    // job is spawned.
    EXPECT_EQ(h.jobs.size(), 1u);
    // Runs the held write; the loop learns it has finished once it is settled.
    h.jobs[0]();
    h.settle();
    // The write finished; the next timer, at 120 s, writes the change made meanwhile.
    h.run_until(119'999);
    EXPECT_EQ(h.jobs.size(), 1u);
    h.run_until(120'000);
    // The next timer keeps the 30 s pace at 120 000, not 30 s after the write finished. It writes
    // the hash added meanwhile.
    EXPECT_EQ(h.jobs.size(), 2u);
    h.jobs[1]();
    h.stop();
    EXPECT_TRUE(h.completion->ended());
}

TEST_F(EventLoop, RequestPathGoesThroughTheLoopAndFailsNotRunningOnceItEnded) {
    auto& iface = h.add_iface(1);
    GaldenNode node(h.node, {}, nullptr, false, 3600, 16, 16);
    // A copy of the harness's command sender, so the node's requests reach this loop.
    node.command_tx = std::make_unique<channel::Sender<NodeOutput>>(h.channels.senders.commands);
    h.start();
    ASSERT_TRUE(node.request_path(DestinationHash{}).has_value());
    h.settle();
    // The path request puts one frame on interface 1.
    EXPECT_EQ(iface.queued(), 1u);
    h.stop();
    ASSERT_TRUE(h.completion->ended());
    // Once the loop has ended, the same request fails with NotRunning.
    const auto r = node.request_path(DestinationHash{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), DriverErrorKind::NotRunning);
}

// A runtime of one thread, ended by its release.
class ThreadRuntime final : public NodeRuntime {
public:
    // Members are built in order io_, work_, thread_, so the context and guard exist before run()
    // starts. The guard keeps run() from returning while there is no work.
    ThreadRuntime() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    // stop makes run() return despite the guard, and the join finishes before any member is
    // destroyed.
    ~ThreadRuntime() override {
        io_.stop();
        thread_.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

TEST_F(EventLoop, DroppingTheNodeWaitsAbout400MsForALoopThatDoesNotEndThenEndsIt) {
    test::TempDir dir;
    auto in = h.inputs();
    // The platform clock, so the wait below is measured in real time.
    in.clock = nullptr;  // the platform's clock
    in.flush_interval_secs = 0;
    in.storage_dir = test::root(dir);
    // A write that never finishes holds the shutdown at its last step.
    std::mutex jobs_mu;
    std::condition_variable jobs_cv;
    std::vector<BlockingJob> held;
    // Stores each job under the mutex and notifies the waiter. The job is never run, so the write
    // never finishes.
    in.spawn_blocking = [&](BlockingJob job) {
        {
            std::lock_guard lock(jobs_mu);
            held.push_back(std::move(job));
        }
        jobs_cv.notify_all();
    };
    SeededRandom rng(4);
    // Dirty storage gives the loop a write to start.
    sync_ext::lock_or_recover(*h.node)->transport.storage.add_packet_hash(rng.bytes<32>());

    auto runtime = std::make_unique<ThreadRuntime>();
    auto completion = spawn_event_loop(runtime->executor(), std::move(in));
    auto waited = std::chrono::steady_clock::duration{};
    {
        GaldenNode node(h.node, {}, nullptr, false, 3600, 16, 16);
        // The node owns the shutdown sender, the loop's completion and the runtime; dropping it is
        // what drives the shutdown.
        node.shutdown_tx =
            std::make_unique<channel::WatchSender<bool>>(std::move(h.channels.senders.shutdown));
        node.runner = completion;
        node.runtime = std::move(runtime);
        // The write has started before the node goes.
        {
            std::unique_lock lock(jobs_mu);
            // Waits up to 10 s for the write to be spawned before the node is dropped.
            ASSERT_TRUE(
                jobs_cv.wait_for(lock, std::chrono::seconds(10), [&] { return !held.empty(); }));
        }
        const auto t0 = std::chrono::steady_clock::now();
        { GaldenNode dropped = std::move(node); }
        waited = std::chrono::steady_clock::now() - t0;
    }
    EXPECT_TRUE(completion->ended());
    EXPECT_TRUE(h.completions->lock()->closed);
    // The drop waits at least 400 ms for the stuck loop, yet returns well within 3 s.
    EXPECT_GE(waited, std::chrono::milliseconds(400));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
}

TEST_F(EventLoop, DroppingTheNodeOfALoopThatEndsReturnsAsSoonAsItHasEnded) {
    auto in = h.inputs();
    // The platform clock. Nothing is dirty, so the loop can end on the shutdown signal without
    // writing.
    in.clock = nullptr;
    auto runtime = std::make_unique<ThreadRuntime>();
    auto completion = spawn_event_loop(runtime->executor(), std::move(in));
    const auto t0 = std::chrono::steady_clock::now();
    {
        GaldenNode node(h.node, {}, nullptr, false, 3600, 16, 16);
        node.shutdown_tx =
            std::make_unique<channel::WatchSender<bool>>(std::move(h.channels.senders.shutdown));
        node.runner = completion;
        node.runtime = std::move(runtime);
    }
    EXPECT_TRUE(completion->ended());
    // The drop returns in under the 400 ms it would wait for a loop that does not end.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
}

}  // namespace
}  // namespace vorlane_std::driver
