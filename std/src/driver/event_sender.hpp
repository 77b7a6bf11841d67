// The driver's sending side of the application's two event channels.
//
// Control events go to the control channel; one that meets it full is dropped, counted and
// warned about (EVENT_CHANNEL_FULL with the running count). Data events go to the data
// channel; one that meets it full is dropped quietly, except MessageReceived, which waits in an
// unbounded backlog and moves on, in order and ahead of any later data event, as soon as the
// application takes events out. Nothing here ever waits: the sender belongs to the node
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "std/src/channel/queue.hpp"
#include "std/src/driver/events.hpp"

namespace vorlane_std::driver {

struct EventSender {
    EventSender(channel::Sender<NodeEvent> control_tx, channel::Sender<NodeEvent> data_tx,
                std::uint64_t control_capacity)
        : control(std::move(control_tx)),
          data(std::move(data_tx)),
          queue_capacity(control_capacity) {}

    // MessageReceived events waiting for room in the data channel, oldest first.
    std::deque<NodeEvent> backlog;
    channel::Sender<NodeEvent> control;
    channel::Sender<NodeEvent> data;
    // Control events dropped for a full channel over the life of the node.
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_control =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    // The control channel's capacity, reported with each drop.
    std::uint64_t queue_capacity = 0;
};

// Places `event` in its channel, or in the backlog, or drops it (counted or logged).
void send_event(EventSender& sender, NodeEvent event);
// Moves waiting messages into the data channel while it has room.
void drain_event_backlog(EventSender& sender);
// The data channel's free places less the backlog, 0 when the backlog is longer; the node core
// holds back inbound data by it.
std::uint64_t data_event_room(const EventSender& sender);

}  // namespace vorlane_std::driver
