#include "std/src/event_log/event_log.hpp"

namespace vorlane_std {

EventLogLayer::EventLogLayer(std::shared_ptr<EventLogCaptures> captures, EventLogInstant start)
    : captures_(std::move(captures)), start_(start) {}

EventLogLayer::EventLogLayer(std::shared_ptr<EventLogCaptures> captures, EventLogInstant start,
                             std::shared_ptr<EventLogSink> sink)
    : captures_(std::move(captures)), start_(start), sink_(std::move(sink)) {}

void EventLogLayer::on_event(const vorlane_core::log::EventRecord& record) {
    try {
        const std::uint64_t t = event_log_ms_since(start_);
        // Reused by every event of this thread: a line costs no allocation once warm.
        thread_local EventLines lines;
        if (!build_event_lines(record, event_node_label(), t, lines)) return;
        if (captures_ && !captures_->empty())
            captures_->deliver(lines, event_caller(record.where), t);
        EventLogSink& sink = sink_ ? *sink_ : process_event_log_sink(start_);
        for (const std::string& v : lines.violations)
            sink.write_line(t, v);
        sink.write_line(t, lines.line);
    } catch (...) {
        // Logging must never fail the code that logs; a line lost to memory exhaustion is
        // the lesser harm.
    }
}

}  // namespace vorlane_std
