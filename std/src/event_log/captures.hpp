// In-process captures of event-log lines: a component (usually a test) registers one and
// reads back every line the event log builds, each checked against EVENT_SCHEMA.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "std/src/event_log/line.hpp"
#include "std/src/event_log/schema.hpp"
#include "std/src/sync_ext.hpp"

namespace vorlane_std {

// The lock of the capture list and of each capture's lines, with the data it guards; the list's
// lock is taken first.
template <class T>
using CaptureMutex = sync_ext::TrackedMutex<T>;

// One capture: the lines it has received and its own extra schema rows (whose name lists must
// outlive the capture).
class EventLogCapture {
public:
    explicit EventLogCapture(std::vector<EventSchemaRow> extra_rows = {})
        : extra_rows_(std::move(extra_rows)) {}

    std::vector<std::string> lines() const;
    std::span<const EventSchemaRow> extra_rows() const { return extra_rows_; }

private:
    friend class EventLogCaptures;
    mutable CaptureMutex<std::vector<std::string>> lines_;
    std::vector<EventSchemaRow> extra_rows_;
};

// A list of captures; `event_log_captures()` is the process-wide one (EVENT_LOG_CAPTURES).
class EventLogCaptures {
public:
    void add(std::shared_ptr<EventLogCapture> capture);
    void remove(const EventLogCapture& capture);
    bool empty() const { return count_.load(std::memory_order_acquire) == 0; }

    // Hands each capture, in list order, the line, then the field-violation lines, then an
    // EVENT_SCHEMA_VIOLATION line when the event misses fields its kind requires.
    void deliver(const EventLines& lines, std::string_view caller, std::uint64_t t);

private:
    CaptureMutex<std::vector<std::shared_ptr<EventLogCapture>>> captures_;
    std::atomic<std::size_t> count_{0};
};

// EVENT_LOG_CAPTURES: made empty on first use, never freed.
std::shared_ptr<EventLogCaptures> event_log_captures();

// Registers a capture with a list for as long as it lives.
class ScopedEventLogCapture {
public:
    explicit ScopedEventLogCapture(std::vector<EventSchemaRow> extra_rows = {},
                                   std::shared_ptr<EventLogCaptures> list = event_log_captures());
    ~ScopedEventLogCapture();
    ScopedEventLogCapture(const ScopedEventLogCapture&) = delete;
    ScopedEventLogCapture& operator=(const ScopedEventLogCapture&) = delete;

    std::vector<std::string> lines() const { return capture_->lines(); }

private:
    std::shared_ptr<EventLogCaptures> list_;
    std::shared_ptr<EventLogCapture> capture_;
};

}  // namespace vorlane_std
