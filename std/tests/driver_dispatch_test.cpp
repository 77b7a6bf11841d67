// Output dispatch on a real node core with in-memory interface records: sends, retry queues,
// frames lost to closed interfaces, events to the completions, the hooks and the channels.
#include "std/src/driver/dispatch.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "std/src/driver/peer_announce.hpp"
#include "std/tests/event_channels.hpp"
#include "std/tests/iface_fixture.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/node_core_fixture.hpp"

using namespace vorlane_std;
using namespace vorlane_std::driver;
namespace ev = vorlane_core::node_event;
using vorlane_core::InterfaceId;

namespace {

vorlane_core::OutboundAction send_on(InterfaceId id, std::size_t len, std::uint8_t fill = 0x11) {
    return vorlane_core::transmit::SendOnInterface{id, vorlane_core::Bytes(len, fill), {}};
}

std::size_t count_lines(const std::vector<std::string>& lines, std::string_view text) {
    std::size_t n = 0;
    for (const auto& l : lines)
        n += l.find(text) != std::string::npos;
    return n;
}

struct Dispatch : ::testing::Test {
    std::shared_ptr<vorlane_core::ManualTime> time = std::make_shared<vorlane_core::ManualTime>();
    std::unique_ptr<sync_ext::TrackedMutex<StdNodeCore>> core = test::make_node_core(time);
    InterfaceList list;
    // A deque: references to its elements stay valid as tests add interfaces.
    std::deque<test::Iface> tasks;
    RetryState retry;
    std::map<InterfaceId, vorlane_core::IfacSettings> ifac;
    test::EventChannels channels = test::EventChannels::make(16, 2);
    channel::Receiver<NodeEvent>& control_rx = channels.control_rx;
    channel::Receiver<NodeEvent>& data_rx = channels.data_rx;
    EventSender& sender = channels.sender;
    Completions completions;
    ProcessorSlot processor;
    // The null pointers are left as built here; a test that needs events or a hook sets
    // `ctx.events` or `ctx.processor` before it dispatches.
    DispatchContext ctx{list, *core, retry, ifac, *time, nullptr, &completions, nullptr};

    // The node clock starts at 50 000 ms. This is why a hook deadline of 50 007 later comes back
    // as a 7 ms delay.
    Dispatch() { time->set_monotonic_ms(50'000); }

    test::Iface& add(InterfaceId id, std::optional<interfaces::RadioAirtimeBudget> budget = {},
                     std::size_t capacity = 8) {
        // make_iface yields the handle the driver uses and the task-side ends together. The handle
        // moves into the list and the rest into `tasks`, so `h(id)` and the returned reference
        // reach the two sides of the same interface.
        auto i = test::make_iface(id, budget, capacity);
        push_interface_handle(list, std::move(i.handle));
        tasks.push_back(std::move(i));
        return tasks.back();
    }

    // Interface 4 with its one place taken, handed `frames` frames in one batch: all but the
    // newest kRetryQueueCap of them are dropped from its retry queue.
    test::Iface& overfill(std::size_t frames) {
        // Capacity 1, and the frame sent straight through the handle takes that one place, so
        // every frame of the batch has to go to the retry queue.
        auto& full = add(4, std::nullopt, 1);
        EXPECT_EQ(h(4).outbound.try_send(interfaces::OutboundFrame{{0}, 0, {}}),
                  channel::SendResult::Sent);
        vorlane_core::NodeOutput out;
        for (std::size_t i = 0; i < frames; ++i)
            out.actions.push_back(send_on(4, 8, static_cast<std::uint8_t>(i)));
        dispatch_output(std::move(out), ctx);
        return full;
    }

    // The handle the list holds for `id` (add() moved it there).
    interfaces::InterfaceHandle& h(InterfaceId id) {
        // A linear search over the list. When no handle has this id it throws std::out_of_range
        // rather than returning anything.
        for (auto& handle : list.handles)
            if (handle.info.interface_id == id) return handle;
        throw std::out_of_range("no such interface");
    }

    std::vector<NodeEvent> control_events() {
        std::vector<NodeEvent> out;
        // Takes only what is already queued. try_receive comes back empty at once, so this never
        // waits.
        while (auto e = control_rx.try_receive())
            out.push_back(std::move(*e));
        return out;
    }
};

TEST_F(Dispatch, OversizedRadioFrameIsDroppedAndTheSmallOnesLeave) {
    auto& radio = add(1, interfaces::RadioAirtimeBudget::for_profile(125000, 7, 5, 8));
    LogCapture log("vorlane_std::driver", vorlane_core::log::Level::Warn);
    vorlane_core::NodeOutput out;
    out.actions.push_back(send_on(1, 1800));  // more airtime than the budget ever grants
    for (int i = 0; i < 3; ++i)
        out.actions.push_back(send_on(1, 20, static_cast<std::uint8_t>(i)));
    // dispatch_output returns an optional delay. Empty here means no wake was asked for, because
    // the oversized frame is dropped rather than held.
    EXPECT_FALSE(dispatch_output(std::move(out), ctx));

    EXPECT_EQ(radio.queued(), 3u);
    // The three small frames keep their order, so the first one out carries fill 0.
    EXPECT_EQ(radio.task_outbound.try_receive()->data, vorlane_core::Bytes(20, 0));
    EXPECT_TRUE(retry.queues.empty());
    EXPECT_FALSE(earliest_retry_deadline(retry.queues, list.handles, monotonic_ms(*time)));
    // The drop is counted both in frames and in bytes; 1800 is the oversized frame's length.
    EXPECT_EQ(h(1).stats->tx_dropped_frames.load(), 1u);
    EXPECT_EQ(h(1).stats->tx_dropped_bytes.load(), 1800u);
    EXPECT_EQ(count_lines(log.lines(), "exceeds what its airtime budget can ever grant"), 1u);

    // The next such frame is dropped and counted without a second warning.
    vorlane_core::NodeOutput again;
    again.actions.push_back(send_on(1, 1800));
    dispatch_output(std::move(again), ctx);
    EXPECT_EQ(h(1).stats->tx_dropped_frames.load(), 2u);
    EXPECT_EQ(count_lines(log.lines(), "exceeds what its airtime budget can ever grant"), 1u);
}

TEST_F(Dispatch, AirtimeHeldFramesWakeTheLoopAndLeaveInOrder) {
    auto& radio = add(1, interfaces::RadioAirtimeBudget::for_profile(125000, 7, 5, 8));
    vorlane_core::NodeOutput out;
    for (int i = 0; i < 4; ++i)
        out.actions.push_back(send_on(1, 500, static_cast<std::uint8_t>(i)));
    dispatch_output(std::move(out), ctx);
    // 759 ms each from a full bucket of 1702 down to the floor of -851: three leave, the
    // fourth waits for airtime.
    EXPECT_EQ(radio.queued(), 3u);
    ASSERT_EQ(retry.queues.at(1).size(), 1u);
    const std::uint64_t now = monotonic_ms(*time);
    const auto wake = earliest_retry_deadline(retry.queues, list.handles, now);
    ASSERT_TRUE(wake);
    // Traced from the comment above: after three frames the credit is 1702 - 3 × 759 = -575. The
    // fourth frame needs -851 + 759 = -92 before it may leave. At one ms of credit per ms of clock
    // that is 483 ms of refill, the value asserted here.
    EXPECT_EQ(*wake, now + 483);

    // One ms short of the deadline, the flush leaves the held frame where it is. At the deadline
    // it goes out, and the emptied retry queue is removed.
    time->set_monotonic_ms(*wake - 1);
    dispatch_output(vorlane_core::NodeOutput{}, ctx);
    EXPECT_EQ(radio.queued(), 3u);
    time->set_monotonic_ms(*wake);
    dispatch_output(vorlane_core::NodeOutput{}, ctx);
    EXPECT_EQ(radio.queued(), 4u);
    EXPECT_TRUE(retry.queues.empty());
    // Skips the three frames that left in the first dispatch.
    for (int i = 0; i < 3; ++i)
        radio.task_outbound.try_receive();
    auto last = radio.task_outbound.try_receive();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->data, vorlane_core::Bytes(500, 3));
    EXPECT_EQ(last->priority, 1) << "retried frames carry flag byte 1";
}

TEST_F(Dispatch, ThreeFramesToAClosedInterfaceGiveOneFramesDropped) {
    add(1);
    auto& gone = add(2);
    // Closing the task end makes each send to interface 2 fail as a disconnect.
    gone.task_outbound.close();
    ctx.events = &sender;
    LogCapture log("vorlane_std::driver", vorlane_core::log::Level::Warn);
    vorlane_core::NodeOutput out;
    for (int i = 0; i < 3; ++i)
        out.actions.push_back(send_on(2, 30));
    out.actions.push_back(send_on(1, 30));
    out.events.emplace_back(ev::PathFound{});
    dispatch_output(std::move(out), ctx);

    const auto lines = log.lines();
    // There is one disconnect warning per frame (three here) and a single summary line carrying
    // the count.
    EXPECT_EQ(count_lines(lines,
                          "warn vorlane_std::driver: Interface 2 disconnected during "
                          "dispatch"),
              3u);
    EXPECT_EQ(count_lines(lines,
                          "warn vorlane_std::driver: Interface 2 destroyed 3 in-flight "
                          "frame(s) on dispatch — the sender MUST re-send on a fresh link "
                          "(#25)"),
              1u);
    const auto events = control_events();
    ASSERT_EQ(events.size(), 2u);
    // The FramesDropped event for the lost frames comes ahead of the batch's own PathFound event.
    EXPECT_EQ(events[0], NodeEvent(driver_event::FramesDropped{2, 3, kFramesLostInDispatch}));
    EXPECT_EQ(kind_of(events[1]), NodeEventKind::PathFound);
    // Frames for a closed interface are not kept for retry.
    EXPECT_TRUE(retry.queues.empty());
}

TEST_F(Dispatch, RetryQueueCapAndDepthWarnings) {
    LogCapture log("vorlane_std::driver", vorlane_core::log::Level::Warn);
    auto& full = overfill(kRetryQueueCap + 6);

    auto& queue = retry.queues.at(4);
    ASSERT_EQ(queue.size(), kRetryQueueCap);
    // Fills 0 to 5 were the six oldest and were dropped, so the front now carries fill 6.
    EXPECT_EQ(queue.front(), vorlane_core::Bytes(8, 6)) << "the oldest went first";
    const auto lines = log.lines();
    // One "Retry queue full" line appears for each dropped frame, six in all.
    EXPECT_EQ(count_lines(lines,
                          "warn vorlane_std::driver: Retry queue full for iface 4, "
                          "dropping oldest packet"),
              6u);
    EXPECT_EQ(count_lines(lines,
                          "warn vorlane_std::driver: retry queue depth high, first-order "
                          "backpressure may be mis-tuned iface=4 depth=128"),
              1u);
    // max_depth holds the deepest the queue has been. depth_warned marks that the depth warning
    // was already given.
    EXPECT_EQ(retry.max_depth.at(4), kRetryQueueCap);
    EXPECT_TRUE(retry.depth_warned.contains(4));

    // Drained below 128 by the task, the queue may be warned about again when it refills.
    for (std::size_t i = 0; i < kRetryQueueCap - 100; ++i) {
        // Each step frees the channel's single place, and the flush moves one queued frame into
        // it. After kRetryQueueCap - 100 steps, 100 frames remain, below 128, and depth_warned is
        // cleared.
        full.task_outbound.try_receive();
        dispatch_output(vorlane_core::NodeOutput{}, ctx);
    }
    ASSERT_EQ(retry.queues.at(4).size(), 100u);
    EXPECT_FALSE(retry.depth_warned.contains(4));
    vorlane_core::NodeOutput refill;
    for (int i = 0; i < 30; ++i)
        refill.actions.push_back(send_on(4, 8));
    dispatch_output(std::move(refill), ctx);
    EXPECT_EQ(count_lines(log.lines(), "retry queue depth high"), 2u);

    // Forgotten: the queue is handed back and the maximum starts again.
    auto forgotten = forget_interface_retry_state(4, retry);
    ASSERT_TRUE(forgotten);
    EXPECT_EQ(forgotten->size(), 130u);
    EXPECT_FALSE(retry.max_depth.contains(4));
    EXPECT_FALSE(forget_interface_retry_state(4, retry));
}

TEST_F(Dispatch, MaxDepthIsLoggedOnlyAtNewMaxima) {
    auto& full = add(4, std::nullopt, 1);
    ASSERT_EQ(h(4).outbound.try_send(interfaces::OutboundFrame{{0}, 0, {}}),
              channel::SendResult::Sent);
    // Info level, so the info-level max-depth lines are captured along with warnings.
    LogCapture log("vorlane_std::driver", vorlane_core::log::Level::Info);
    const auto batch = [&](int n) {
        vorlane_core::NodeOutput out;
        for (int i = 0; i < n; ++i)
            out.actions.push_back(send_on(4, 8));
        dispatch_output(std::move(out), ctx);
    };
    // Trace: batch(3) queues three frames, each a new maximum (1, 2, 3). Once the task has taken
    // one, the first batch(1) flushes a queued frame into the free place and appends its own,
    // leaving 3 and logging nothing. The second batch(1) finds the place full and reaches 4.
    batch(3);
    full.task_outbound.try_receive();  // one leaves at the next flush
    batch(1);
    batch(1);
    const std::vector<std::string> want{
        "info vorlane_std::driver: retry_queue max depth increased iface=4 max_depth=1",
        "info vorlane_std::driver: retry_queue max depth increased iface=4 max_depth=2",
        "info vorlane_std::driver: retry_queue max depth increased iface=4 max_depth=3",
        "info vorlane_std::driver: retry_queue max depth increased iface=4 max_depth=4",
    };
    std::vector<std::string> got;
    // Keeps only the max-depth lines, so other info or warn lines do not disturb the comparison.
    for (const auto& l : log.lines())
        if (l.find("max depth") != std::string::npos) got.push_back(l);
    EXPECT_EQ(got, want);
}

// An interface that a peer keeps full has the dispatch drop a frame, and reach a new maximum,
// with every frame it queues: each of those lines keeps within a budget of 20 a minute.
TEST_F(Dispatch, RetryQueueLinesKeepWithinTheirBudget) {
    LogCapture log("vorlane_std::driver", vorlane_core::log::Level::Info);
    // Each of the first kRetryQueueCap frames sets a new maximum, and each of the last 100 drops
    // one. Both far exceed 20, so each count shows the budget's limit.
    overfill(kRetryQueueCap + 100);
    ASSERT_EQ(retry.queues.at(4).size(), kRetryQueueCap);
    EXPECT_EQ(log.count("Retry queue full for iface 4, dropping oldest packet"), 20u);
    EXPECT_EQ(log.count("retry_queue max depth increased"), 20u);
}

TEST_F(Dispatch, QueueOfADepartedInterfaceIsClearedAtTheNextFlush) {
    add(6);
    // Interface 6 is in the list; 9 has no handle there. The flush sends 6's frame to its channel
    // and discards 9's queue, leaving no queues at all.
    retry.queues[6].push_back({1, 2});
    retry.queues[9].push_back({3});
    dispatch_output(vorlane_core::NodeOutput{}, ctx);
    EXPECT_EQ(tasks[0].queued(), 1u);
    EXPECT_TRUE(retry.queues.empty());
}

// Records what it sees and answers each LinkEstablished with an event and a deadline.
struct Recorder final : CoreProcessor {
    // Non-owning; the vector it points at must outlive the processor.
    std::vector<NodeEventKind>* seen;
    explicit Recorder(std::vector<NodeEventKind>* s) : seen(s) {}
    // Records the kind of every event shown to it. It answers LinkEstablished with a LinkStale
    // event and a deadline 7 ms past the fixture's 50 000 ms clock.
    vorlane_core::NodeOutput on_event(StdNodeCore&, const NodeEvent& e) override {
        seen->push_back(kind_of(e));
        vorlane_core::NodeOutput out;
        if (kind_of(e) == NodeEventKind::LinkEstablished) {
            out.events.emplace_back(ev::LinkStale{});
            out.next_deadline_ms = 50'007;
        }
        return out;
    }
    vorlane_core::NodeOutput on_tick(StdNodeCore&, std::uint64_t) override { return {}; }
};

TEST_F(Dispatch, EventsReachCompletionsHooksAndChannelsInOrder) {
    add(1);
    std::vector<NodeEventKind> seen;
    // The slot owns the processor, and `ctx.processor` points at the slot.
    processor = std::make_unique<Recorder>(&seen);
    ctx.processor = &processor;
    ctx.events = &sender;

    // A waiter is registered under the link's key. The LinkEstablished carrying the same link id
    // below is what resolves it. Setting byte 0 to 7 makes this id differ from a default-built
    // one.
    auto [tx, waiting] = channel::oneshot<LinkAnswer>();
    LinkId link;
    link.bytes[0] = 7;
    completions.lock()->register_waiter(CompletionKey::link(link), link, std::move(tx));

    vorlane_core::NodeOutput out;
    ev::LinkEstablished established;
    established.link_id = link;
    out.events.emplace_back(established);
    out.events.emplace_back(ev::PathLost{});
    const auto delay = dispatch_output(std::move(out), ctx);

    // The oneshot has received an answer, and that answer holds a value.
    EXPECT_TRUE(waiting.try_receive().value().has_value());
    // The hook's own event reaches the channel after the batch's and is not shown to it.
    EXPECT_EQ(seen, (std::vector<NodeEventKind>{NodeEventKind::LinkEstablished,
                                                NodeEventKind::PathLost}));
    const auto events = control_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(kind_of(events[0]), NodeEventKind::LinkEstablished);
    EXPECT_EQ(kind_of(events[1]), NodeEventKind::PathLost);
    EXPECT_EQ(kind_of(events[2]), NodeEventKind::LinkStale);
    // The hook's deadline, 7 ms after the node clock.
    EXPECT_EQ(delay, std::chrono::milliseconds(7));

    // No events: on_event is not called.
    dispatch_output(vorlane_core::NodeOutput{}, ctx);
    EXPECT_EQ(seen.size(), 2u);
}

// Closes links as a hook does: the first batch's LinkEstablished closes link 1, whose end
// closes link 2; each close gives the node's LinkClosed and a LinkStale beside it.
struct Closer final : CoreProcessor {
    // Non-owning; the vector it points at must outlive the processor.
    std::vector<NodeEvent>* seen;
    explicit Closer(std::vector<NodeEvent>* s) : seen(s) {}
    // Builds a link id that differs from the default only in its first byte.
    static LinkId link(std::uint8_t n) {
        LinkId id;
        id.bytes[0] = n;
        return id;
    }
    // The output a hook gives on closing link n: the node's LinkClosed for n, with a LinkStale
    // beside it.
    static vorlane_core::NodeOutput closed(std::uint8_t n) {
        vorlane_core::NodeOutput out;
        ev::LinkClosed c;
        c.link_id = link(n);
        out.events.emplace_back(c);
        out.events.emplace_back(ev::LinkStale{});
        return out;
    }
    // The chain: LinkEstablished gives closed(1), and LinkClosed for link 1 gives closed(2).
    // LinkClosed for link 2 and every LinkStale return nothing, which ends the nesting.
    vorlane_core::NodeOutput on_event(StdNodeCore&, const NodeEvent& e) override {
        seen->push_back(e);
        if (std::holds_alternative<ev::LinkEstablished>(e)) return closed(1);
        if (const auto* c = std::get_if<ev::LinkClosed>(&e); c && c->link_id == link(1))
            return closed(2);
        return {};
    }
    vorlane_core::NodeOutput on_tick(StdNodeCore&, std::uint64_t) override { return {}; }
};

// A hook hears the end of a link it closed itself, and of one it closed on hearing that, but
// nothing else of what it gave: every holder of a link's state hears of its end, whoever ended
// it, and nesting ends with the links.
TEST_F(Dispatch, AHookHearsTheLinkEndsOfItsOwnOutputAndNothingElseOfIt) {
    std::vector<NodeEvent> seen;
    processor = std::make_unique<Closer>(&seen);
    ctx.processor = &processor;
    ctx.events = &sender;
    vorlane_core::NodeOutput out;
    out.events.emplace_back(ev::LinkEstablished{});
    dispatch_output(std::move(out), ctx);

    // Three events are shown to the hook: the batch's LinkEstablished and the two LinkClosed from
    // its own outputs. Neither LinkStale is shown.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<ev::LinkEstablished>(seen[0]));
    EXPECT_EQ(std::get<ev::LinkClosed>(seen[1]).link_id, Closer::link(1));
    EXPECT_EQ(std::get<ev::LinkClosed>(seen[2]).link_id, Closer::link(2));
    // The channel has all of it, the hooks' output after the batch it answers.
    std::vector<NodeEventKind> delivered;
    for (const auto& e : control_events())
        delivered.push_back(kind_of(e));
    EXPECT_EQ(delivered,
              (std::vector<NodeEventKind>{NodeEventKind::LinkEstablished, NodeEventKind::LinkClosed,
                                          NodeEventKind::LinkStale, NodeEventKind::LinkClosed,
                                          NodeEventKind::LinkStale}));
}

TEST_F(Dispatch, ABacklogAsksForAWakeWithinTwentyMilliseconds) {
    ctx.events = &sender;
    vorlane_core::NodeOutput out;
    for (int i = 0; i < 3; ++i)
        out.events.emplace_back(ev::MessageReceived{});
    // The data channel holds two messages, as the backlog of one shows. The third message waits in
    // `sender.backlog`, and the dispatch asks for a wake of kBacklogWake.
    EXPECT_EQ(dispatch_output(std::move(out), ctx), kBacklogWake);
    EXPECT_EQ(sender.backlog.size(), 1u);
    // Room again: the next dispatch moves the message on and asks for nothing.
    data_rx.try_receive();
    EXPECT_FALSE(dispatch_output(vorlane_core::NodeOutput{}, ctx));
    EXPECT_TRUE(sender.backlog.empty());
}

TEST_F(Dispatch, InterfaceStateIsPublishedToTheNodeCore) {
    add(1, interfaces::RadioAirtimeBudget::for_profile(125000, 7, 5, 8));
    add(2);
    // Interface 2 has no airtime budget. It is given path and part delays and marked online.
    h(2).info.link_part_delay_ms = 40;
    h(2).info.link_path_delay_ms = 90;
    h(2).stats->online = true;
    // Deep in debt: a full frame must wait.
    sync_ext::lock_or_recover(*h(1).airtime)->credit_ms = -851;
    sync_ext::lock_or_recover(*h(1).airtime)->last_refill_ms = monotonic_ms(*time);
    publish_interface_state(list.handles, *core, *time);
    auto node = sync_ext::lock_or_recover(*core);
    const std::uint64_t node_now = node->now_ms();
    // It takes 759 ms of refill to bring -851 up to -92, the least credit from which a 759 ms
    // frame can still leave. The interface without a budget is paced at the present time.
    EXPECT_EQ(node->transport.pacing.at(1), node_now + 759);
    EXPECT_EQ(node->transport.pacing.at(2), node_now);
    // The debt of 851 is published as announce timing, and only for the budgeted interface.
    EXPECT_EQ(node->transport.announce_timing.at(1), 851u);
    EXPECT_FALSE(node->transport.announce_timing.contains(2));
    EXPECT_EQ(node->interface_part_delay_ms.at(2), 40u);
    EXPECT_EQ(node->interface_path_delay_ms.at(2), 90u);
    // Interface 1 was given no part delay and is published with 0.
    EXPECT_EQ(node->interface_part_delay_ms.at(1), 0u);
    EXPECT_TRUE(node->transport.rediscovery_interfaces.contains(1));
    EXPECT_FALSE(node->transport.rediscovery_interfaces.contains(2));
}

TEST(DispatchHelpers, DeadlinesAndQueuedFrames) {
    // Returns the smaller of the values present. It is empty only when both arguments are empty.
    EXPECT_EQ(earliest_deadline(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(earliest_deadline(500, std::nullopt), 500u);
    EXPECT_EQ(earliest_deadline(std::nullopt, 700), 700u);
    EXPECT_EQ(earliest_deadline(700, 500), 500u);

    vorlane_core::ManualTime time;
    time.set_monotonic_ms(10'900);
    vorlane_core::MonotonicInstant deadline{13, 0};
    // The clock reads 10.9 s. Without a delay the 13 s deadline stays as it is.
    lower_wake_deadline(deadline, std::nullopt, time);
    EXPECT_EQ(deadline.secs, 13u);
    lower_wake_deadline(deadline, std::chrono::milliseconds(1200), time);
    // 10.9 s + 1.2 s = 12.1 s, which is earlier than 13 s and so is taken: 12 s plus 100 000 000
    // ns.
    EXPECT_EQ(deadline.secs, 12u);
    EXPECT_EQ(deadline.nanos, 100'000'000u);
    // 10.9 s + 1.3 s = 12.2 s, later than the 12.1 s already held, so it is ignored.
    lower_wake_deadline(deadline, std::chrono::milliseconds(1300), time);
    EXPECT_EQ(deadline.nanos, 100'000'000u) << "a later deadline is not taken";

    // The interfaces have capacities 4 and 2. One frame is queued on `a` and two on `b`, so the
    // sum over the handles is 3.
    auto a = test::make_iface(1, std::nullopt, 4);
    auto b = test::make_iface(2, std::nullopt, 2);
    a.handle.outbound.try_send(interfaces::OutboundFrame{});
    b.handle.outbound.try_send(interfaces::OutboundFrame{});
    b.handle.outbound.try_send(interfaces::OutboundFrame{});
    std::vector<interfaces::InterfaceHandle> handles;
    handles.push_back(std::move(a.handle));
    handles.push_back(std::move(b.handle));
    EXPECT_EQ(queued_outbound_frames(handles), 3u);
}

TEST(PeerAnnounce, WithheldLoggedAndAllowedAnnounced) {
    auto time = std::make_shared<vorlane_core::ManualTime>();
    auto core = test::make_node_core(time);
    auto node = sync_ext::lock_or_recover(*core);
    announce_policy::AnnouncePolicy policy;
    announce_policy::PeerUp up;
    // Only bytes 0 and 3 are set, and the log shows the peer as its first four bytes in hex:
    // ab000001.
    up.peer[0] = 0xab;
    up.peer[3] = 0x01;
    up.interface = 3;
    std::uint64_t announced = 0;
    int calls = 0;
    // Counts its calls and returns `announced` together with an output whose deadline is 77. The
    // asserts check that announce_on_peer_up passes that output through.
    const Reannounce reannounce = [&](StdNodeCore&, InterfaceId iface,
                                      const announce_policy::PeerUp& peer) {
        ++calls;
        EXPECT_EQ(iface, 3u);
        EXPECT_EQ(peer.peer, up.peer);
        vorlane_core::NodeOutput out;
        out.next_deadline_ms = 77;
        return std::pair{announced, std::move(out)};
    };
    LogCapture log("vorlane_std::driver", vorlane_core::log::Level::Debug);

    // With the sixth argument false, the announce is withheld as no-clock. Slot 0 stays unused,
    // and reannounce is not called; `calls` ends at 2, not 3.
    EXPECT_FALSE(
        announce_on_peer_up(*node, policy, 3, up, 1000, false, reannounce).next_deadline_ms);
    EXPECT_FALSE(policy.slots()[0].used);
    // Allowed, but the node has nothing to announce: its output, no ANNOUNCE_TX.
    EXPECT_EQ(announce_on_peer_up(*node, policy, 3, up, 1000, true, reannounce).next_deadline_ms,
              77u);
    // The allowed call takes slot 0 even though nothing was announced. With a count of 0, no
    // ANNOUNCE_TX line is written.
    EXPECT_TRUE(policy.slots()[0].used);
    // 900 999 is 899 999 ms after the call at 1000, so it is withheld as rate-limited. 901 000 is
    // exactly 900 000 ms after and is allowed. With `announced` now 2, it logs ANNOUNCE_TX
    // count=2.
    EXPECT_FALSE(
        announce_on_peer_up(*node, policy, 3, up, 900'999, true, reannounce).next_deadline_ms);
    announced = 2;
    EXPECT_EQ(announce_on_peer_up(*node, policy, 3, up, 901'000, true, reannounce).next_deadline_ms,
              77u);
    EXPECT_EQ(calls, 2);
    const std::vector<std::string> want{
        "debug vorlane_std::driver: ANNOUNCE_WITHHELD reason=no-clock peer=ab000001 iface=3",
        "debug vorlane_std::driver: ANNOUNCE_WITHHELD reason=rate-limited peer=ab000001 iface=3",
        "info vorlane_std::driver: ANNOUNCE_TX reason=peer-up peer=ab000001 iface=3 count=2",
    };
    // The withheld lines are at debug level and the announce at info. The capture at Debug
    // collects all three, in order.
    EXPECT_EQ(log.lines(), want);
}

}  // namespace
