// The event log: a machine-readable trace of what the node does, one line per event record,
// appended to the file VORLANE_EVENT_LOG names. EventLogLayer is what logging set-up installs
// as the core's event sink; every event record of every target reaches it, whatever the
// console level.
#pragma once

#include <cstdint>
#include <memory>

#include "core/src/log.hpp"
#include "std/src/event_log/captures.hpp"
#include "std/src/event_log/line.hpp"
#include "std/src/event_log/schema.hpp"
#include "std/src/event_log/sink.hpp"
#include "std/src/event_log/values.hpp"

namespace vorlane_std {

class EventLogLayer final : public vorlane_core::log::EventSink {
public:
    // Delivers to `captures` and to the process-wide sink, opened at the first line.
    EventLogLayer(std::shared_ptr<EventLogCaptures> captures, EventLogInstant start);
    // Delivers to `sink` instead (tests and benchmarks that want a file of their own).
    EventLogLayer(std::shared_ptr<EventLogCaptures> captures, EventLogInstant start,
                  std::shared_ptr<EventLogSink> sink);

    // Builds the event's line with its violation lines and hands them to the captures and the
    // sink. A record without a kind is not an event-log record: nothing happens, and the sink
    // is not opened. Never fails towards the caller.
    void on_event(const vorlane_core::log::EventRecord& record) override;

    EventLogInstant start() const { return start_; }

private:
    std::shared_ptr<EventLogCaptures> captures_;
    EventLogInstant start_;
    std::shared_ptr<EventLogSink> sink_;
};

}  // namespace vorlane_std
