/*
 * Routes each node event to the application's control or data channel without ever blocking.
 * send_event sends control events straight through, counting and warning when the channel is full.
 * For a data event it first calls drain_event_backlog, so older waiting messages go ahead of it. A
 * MessageReceived then joins the backlog if messages still wait or the channel is full; other data
 * events that meet a full channel are dropped with a trace.
 */
#include "std/src/driver/event_sender.hpp"

#include "core/src/log.hpp"
#include "std/src/driver/log_targets.hpp"

namespace vorlane_std::driver {

namespace {

using vorlane_core::log::kv;

void warn_closed(const NodeEvent& event) {
    VORLANE_EVENT_AT(kDriverTarget, Warn, "EVENT_CHANNEL_CLOSED",
                     kv("dropped_event_type", event_kind_name(event)));
}

void send_control(EventSender& sender, NodeEvent&& event) {
    switch (sender.control.try_send(std::move(event))) {
        case channel::SendResult::Sent:
            return;
        case channel::SendResult::Full: {
            // fetch_add returns the value before the increment, so adding 1 reports the total
            // including this drop; the third drop reports 3.
            const std::uint64_t pending = sender.dropped_control->fetch_add(1) + 1;
            VORLANE_EVENT_AT(kDriverTarget, Warn, "EVENT_CHANNEL_FULL",
                             kv("queue_capacity", sender.queue_capacity),
                             kv("dropped_event_type", event_kind_name(event)),
                             kv("pending_dropped", pending));
            return;
        }
        case channel::SendResult::Closed:
            warn_closed(event);
            return;
    }
}

}  // namespace

void send_event(EventSender& sender, NodeEvent event) {
    const NodeEventKind kind = kind_of(event);
    if (is_control(kind)) {
        send_control(sender, std::move(event));
        return;
    }
    // Draining first lets older backlogged messages take any freed places before this event
    // competes for one.
    drain_event_backlog(sender);
    const bool message = kind == NodeEventKind::MessageReceived;
    // Behind the messages that still wait, so the application gets them in order.
    if (message && !sender.backlog.empty()) {
        sender.backlog.push_back(std::move(event));
        return;
    }
    switch (sender.data.try_send(std::move(event))) {
        case channel::SendResult::Sent:
            return;
        case channel::SendResult::Full:
            if (message)
                sender.backlog.push_back(std::move(event));
            else
                VORLANE_EVENT_AT(kDriverTarget, Trace, "data event dropped (backpressure)",
                                 kv("dropped_event_type", event_kind_name(event)));
            return;
        case channel::SendResult::Closed:
            warn_closed(event);
            return;
    }
}

void drain_event_backlog(EventSender& sender) {
    while (!sender.backlog.empty()) {
        switch (sender.data.try_send(std::move(sender.backlog.front()))) {
            case channel::SendResult::Sent:
                sender.backlog.pop_front();
                continue;
            case channel::SendResult::Full:
                // Not moved from: it stays at the front.
                return;
            case channel::SendResult::Closed:
                warn_closed(sender.backlog.front());
                // A closed channel takes nothing more, so the whole backlog is discarded under one
                // warning that names only the front event's kind.
                sender.backlog.clear();
                return;
        }
    }
}

std::uint64_t data_event_room(const EventSender& sender) {
    const std::size_t free = sender.data.free_places();
    // With 5 free places and 2 waiting messages the room is 3; with 2 free and 4 waiting it is 0
    // rather than a wrapped unsigned difference.
    return free > sender.backlog.size() ? free - sender.backlog.size() : 0;
}

}  // namespace vorlane_std::driver
