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
        auto lines = build_event_lines(record, event_node_label(), t);
        if (!lines) return;
        if (captures_ && !captures_->empty())
            captures_->deliver(*lines, event_caller(record.where), t);
        EventLogSink& sink = sink_ ? *sink_ : process_event_log_sink(start_);
        for (std::string& v : lines->violations)
            sink.write_line(t, std::move(v));
        sink.write_line(t, std::move(lines->line));
    } catch (...) {
        // Logging must never fail the code that logs; a line lost to memory exhaustion is
        // the lesser harm.
    }
}

}  // namespace vorlane_std
