// Event kinds and their classes, and the event sender's handling of full and closed channels.
#include "std/src/driver/event_sender.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "std/tests/event_channels.hpp"
#include "std/tests/log_capture.hpp"

using namespace vorlane_std;
using namespace vorlane_std::driver;
namespace ev = vorlane_core::node_event;
using Channels = vorlane_std::test::EventChannels;

namespace {

// Each row sits at its kind's enum position, so a new kind needs its row inserted at the matching
// index and kNodeEventKindCount raised, or the size check and the index check fail. The control
// column decides the channel send_event uses: true rows go to the control channel and false rows
// to the data channel, as the EventSender tests below rely on.
TEST(NodeEventKind, NamesAndClasses) {
    struct Case {
        NodeEventKind kind;
        std::string_view name;
        bool control;
    };
    using K = NodeEventKind;
    const Case cases[] = {
        {K::AnnounceReceived, "AnnounceReceived", true},
        {K::PathFound, "PathFound", true},
        {K::PathRequestReceived, "PathRequestReceived", true},
        {K::PathLost, "PathLost", true},
        {K::PacketReceived, "PacketReceived", false},
        {K::PacketDeliveryConfirmed, "PacketDeliveryConfirmed", false},
        {K::DeliveryFailed, "DeliveryFailed", false},
        {K::LinkEstablished, "LinkEstablished", true},
        {K::MessageReceived, "MessageReceived", false},
        {K::LinkDataReceived, "LinkDataReceived", false},
        {K::LinkStale, "LinkStale", true},
        {K::LinkRecovered, "LinkRecovered", true},
        {K::ChannelRetransmit, "ChannelRetransmit", false},
        {K::LinkIdentified, "LinkIdentified", true},
        {K::LinkClosed, "LinkClosed", true},
        {K::LinkRefused, "LinkRefused", true},
        {K::AnnounceLearnedNotRelayed, "AnnounceLearnedNotRelayed", false},
        {K::RelayDecided, "RelayDecided", false},
        {K::PacketDropped, "PacketDropped", false},
        {K::AnnounceTransmitted, "AnnounceTransmitted", false},
        {K::PacketProofRequested, "PacketProofRequested", true},
        {K::LinkProofRequested, "LinkProofRequested", true},
        {K::LinkDeliveryConfirmed, "LinkDeliveryConfirmed", false},
        {K::LinkDeliveryFailed, "LinkDeliveryFailed", false},
        {K::ResourceAdvertised, "ResourceAdvertised", true},
        {K::ResourceTransferStarted, "ResourceTransferStarted", true},
        {K::ResourceProgress, "ResourceProgress", false},
        {K::ResourceCompleted, "ResourceCompleted", true},
        {K::ResourceFailed, "ResourceFailed", true},
        {K::RequestReceived, "RequestReceived", true},
        {K::ResponseReceived, "ResponseReceived", true},
        {K::RequestTimedOut, "RequestTimedOut", true},
        {K::InterfaceDown, "InterfaceDown", true},
        {K::FramesDropped, "FramesDropped", true},
        {K::ControlPlaneOverflow, "ControlPlaneOverflow", true},
        {K::CoreProcessorPanicked, "CoreProcessorPanicked", true},
    };
    // ASSERT rather than EXPECT, so that a table out of step with the enum stops here instead of
    // producing one confusing failure per row.
    ASSERT_EQ(std::size(cases), kNodeEventKindCount);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(cases[i].kind), i);
        EXPECT_EQ(kind_name(cases[i].kind), cases[i].name);
        // Streaming the name makes a failing row name itself, since the loop index is not printed.
        EXPECT_EQ(is_control(cases[i].kind), cases[i].control) << cases[i].name;
    }
    // The variant's index is the kind, for the node core's kinds and the driver's own.
    EXPECT_EQ(kind_of(NodeEvent(ev::LinkClosed{})), K::LinkClosed);
    // FramesDropped is raised by the driver itself, not the node core, yet it still resolves to a
    // name through the same variant index.
    EXPECT_EQ(event_kind_name(NodeEvent(driver_event::FramesDropped{})), "FramesDropped");
    // from_core wraps a node-core event into the driver's NodeEvent and keeps its kind.
    EXPECT_EQ(kind_of(from_core(vorlane_core::NodeEvent(ev::MessageReceived{}))),
              K::MessageReceived);
}

// Tags each MessageReceived with a sequence number so the ordering tests can tell queued messages
// apart.
NodeEvent message(std::uint16_t sequence) {
    ev::MessageReceived m;
    m.sequence = sequence;
    return m;
}

// std::get throws if e is not a MessageReceived, so any other data event reaching a caller fails
// the test loudly.
std::uint16_t sequence_of(const NodeEvent& e) {
    return std::get<ev::MessageReceived>(e).sequence;
}

// Control capacity 1, data capacity 4. The first LinkClosed takes the only slot, the second
// LinkClosed and PathFound are drops 1 and 2, a receive frees the slot for LinkEstablished, and
// FramesDropped is drop 3. The counter is not reset by a successful send, so pending_dropped runs
// on across the whole sequence.
TEST(EventSender, ControlDropsAreCountedOverTheLifeOfTheNode) {
    auto c = Channels::make(1, 4);
    LogCapture log("vorlane_std::driver", vorlane_core::log::Level::Trace);
    send_event(c.sender, ev::LinkClosed{});
    send_event(c.sender, ev::LinkClosed{});
    send_event(c.sender, ev::PathFound{});
    ASSERT_TRUE(c.control_rx.try_receive());
    send_event(c.sender, ev::LinkEstablished{});
    send_event(c.sender, driver_event::FramesDropped{});
    // dropped_control is reached through a pointer and read atomically, so every holder of the
    // sender sees the same total.
    EXPECT_EQ(c.sender.dropped_control->load(), 3u);
    const std::vector<std::string> want{
        "warn vorlane_std::driver: EVENT_CHANNEL_FULL queue_capacity=1 "
        "dropped_event_type=LinkClosed pending_dropped=1",
        "warn vorlane_std::driver: EVENT_CHANNEL_FULL queue_capacity=1 "
        "dropped_event_type=PathFound pending_dropped=2",
        "warn vorlane_std::driver: EVENT_CHANNEL_FULL queue_capacity=1 "
        "dropped_event_type=FramesDropped pending_dropped=3",
    };
    EXPECT_EQ(log.lines(), want);
    // The data channel is not touched by control events.
    EXPECT_EQ(c.data_rx.len(), 0u);

    c.control_rx.close();
    // On a closed channel the warning carries no capacity or pending count, and the counter below
    // stays at 3: closed-channel drops are not counted as full-channel drops.
    send_event(c.sender, ev::LinkStale{});
    EXPECT_EQ(log.lines().back(),
              "warn vorlane_std::driver: EVENT_CHANNEL_CLOSED dropped_event_type=LinkStale");
    EXPECT_EQ(c.sender.dropped_control->load(), 3u);
}

// Data capacity 2: the first PacketReceived and message(1) fill the channel. After that, the
// second PacketReceived is dropped with one trace line, while message(2) and message(3) are parked
// in the backlog without any log line.
TEST(EventSender, MessagesWaitInOrderWhileOtherDataIsDropped) {
    auto c = Channels::make(4, 2);
    LogCapture log("vorlane_std::driver", vorlane_core::log::Level::Trace);
    send_event(c.sender, ev::PacketReceived{});
    send_event(c.sender, message(1));
    // Full from here on.
    send_event(c.sender, ev::PacketReceived{});
    send_event(c.sender, message(2));
    send_event(c.sender, message(3));
    EXPECT_EQ(c.sender.backlog.size(), 2u);
    // The room is 0, not negative, because queued plus backlog (2 + 2) exceeds the capacity of 2.
    EXPECT_EQ(data_event_room(c.sender), 0u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"trace vorlane_std::driver: data event "
                                                    "dropped (backpressure) "
                                                    "dropped_event_type=PacketReceived"});

    // One place frees: the oldest waiting message takes it, ahead of the new data event,
    // which is dropped; a new message goes behind the waiting one.
    ASSERT_TRUE(c.data_rx.try_receive());
    // The receive removed the first PacketReceived, leaving message(1) and one free slot. This
    // send first moves message(2) from the backlog into that slot, then finds the channel full and
    // drops LinkDataReceived.
    send_event(c.sender, ev::LinkDataReceived{});
    send_event(c.sender, message(4));
    ASSERT_EQ(c.sender.backlog.size(), 2u);
    EXPECT_EQ(sequence_of(c.sender.backlog[0]), 3);
    EXPECT_EQ(sequence_of(c.sender.backlog[1]), 4);

    std::vector<std::uint16_t> delivered;
    // Each pass takes one event and then refills the freed slot from the backlog head. Seeing 1,
    // 2, 3, 4 proves FIFO order across channel and backlog. Because sequence_of would throw on any
    // other event, it also proves no data event slipped in.
    while (!c.sender.backlog.empty() || c.data_rx.len() > 0) {
        auto e = c.data_rx.try_receive();
        ASSERT_TRUE(e);
        delivered.push_back(sequence_of(*e));
        drain_event_backlog(c.sender);
    }
    EXPECT_EQ(delivered, (std::vector<std::uint16_t>{1, 2, 3, 4}));
    // With channel and backlog both empty, the room is back to the full capacity of 2.
    EXPECT_EQ(data_event_room(c.sender), 2u);
}

// Data capacity 1: message(1) goes into the channel and messages 2 and 3 into the backlog. The log
// capture starts only after these sends.
TEST(EventSender, ClosingTheDataChannelEndsTheBacklog) {
    auto c = Channels::make(4, 1);
    send_event(c.sender, message(1));
    send_event(c.sender, message(2));
    send_event(c.sender, message(3));
    ASSERT_EQ(c.sender.backlog.size(), 2u);
    LogCapture log("vorlane_std::driver", vorlane_core::log::Level::Trace);
    c.data_rx.close();
    // A closed channel still yields the event it already holds.
    ASSERT_TRUE(c.data_rx.try_receive());
    // Draining into a closed channel discards the whole backlog with a single warning, not one per
    // message.
    drain_event_backlog(c.sender);
    EXPECT_TRUE(c.sender.backlog.empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warn vorlane_std::driver: "
                                                    "EVENT_CHANNEL_CLOSED "
                                                    "dropped_event_type=MessageReceived"});
    // A later data event also meets the closed channel: it adds exactly one more line and is not
    // backlogged.
    send_event(c.sender, ev::PacketReceived{});
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_TRUE(c.sender.backlog.empty());
}

// The room is capacity minus queued minus backlog, clamped at zero. For example 4 − 2 − 1 = 1,
// while 2 − 2 − 5 gives 0 instead of wrapping around as an unsigned value.
TEST(EventSender, DataEventRoomIsNeverNegative) {
    struct Case {
        std::size_t capacity;
        std::size_t queued;
        std::size_t backlog;
        std::uint64_t want;
    };
    for (Case k : {Case{4, 0, 0, 4}, Case{4, 1, 0, 3}, Case{4, 2, 1, 1}, Case{2, 2, 5, 0},
                   Case{1, 1, 0, 0}}) {
        auto c = Channels::make(1, k.capacity);
        for (std::size_t i = 0; i < k.queued; ++i)
            ASSERT_EQ(c.sender.data.try_send(message(0)), channel::SendResult::Sent);
        for (std::size_t i = 0; i < k.backlog; ++i)
            c.sender.backlog.push_back(message(0));
        EXPECT_EQ(data_event_room(c.sender), k.want) << k.capacity << "/" << k.backlog;
    }
}

}  // namespace
