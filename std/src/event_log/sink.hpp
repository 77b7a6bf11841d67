// Where event-log lines go: the file named by VORLANE_EVENT_LOG, written either by the logging
// thread itself or by the writer thread "vorlane-eventlog" that drains a bounded queue, so a
// slow disk costs dropped lines rather than a stalled node.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vorlane_std {

using EventLogInstant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kEventLogQueueCapacity = 8192;
inline constexpr std::string_view kEventLogWriterThreadName = "vorlane-eventlog";

// Whole milliseconds from `start` to now (0 if the clock reads earlier): the event log's `t`.
std::uint64_t event_log_ms_since(EventLogInstant start);

enum class EventLogMode : std::uint8_t { Disabled, Blocking, Threaded };

// Shared by the logging threads, the writer thread and the exit drain.
struct EventLogCounters {
    std::atomic<std::uint64_t> enqueued{0};  // lines the queue accepted
    std::atomic<std::uint64_t> written{0};   // lines the writer has written, set per batch
    std::atomic<std::uint64_t> dropped{0};   // lines refused: queue full or writer gone
};

// Decides which slow batch writes the writer reports: a write of 50 ms or more, at most once
// per 1000 ms of the event log's clock, and none in its first 1000 ms.
class SlowWriteReporter {
public:
    bool should_report(std::uint64_t write_ms, std::uint64_t now_ms);

private:
    std::uint64_t last_report_ms_ = 0;
};

class EventLogSink {
public:
    // The environment that decides the sink: VORLANE_EVENT_LOG and VORLANE_EVENT_LOG_SYNC,
    // each nullopt when unset or not valid text.
    struct Settings {
        std::optional<std::string> path;
        std::optional<std::string> sync;
        static Settings from_env();
    };

    // Opens the file named by `settings` for appending (created 0666 before the umask):
    // Disabled without a path or when the file cannot be opened (said once on standard error),
    // Threaded when `sync` is unset or exactly "0", else Blocking. `start` is the instant the
    // writer's own time stamps count from.
    static std::unique_ptr<EventLogSink> open(const Settings& settings, EventLogInstant start);
    // open() from the environment for the process-wide sink: its writer thread is detached and
    // `drain_event_log_at_exit` is registered once the thread runs.
    static std::unique_ptr<EventLogSink> open_from_env(EventLogInstant start);

    // A sink of our own ends its writer after the queued lines are written.
    ~EventLogSink();
    EventLogSink(const EventLogSink&) = delete;
    EventLogSink& operator=(const EventLogSink&) = delete;

    // Blocking: writes the line and its newline at once. Threaded: offers it to the queue
    // without waiting; a full queue drops it.
    void write_line(std::uint64_t t, std::string_view line);

    EventLogMode mode() const { return mode_; }
    // Threaded only; null otherwise.
    const EventLogCounters* counters() const;

    struct Writer;

private:
    EventLogSink() = default;

    EventLogMode mode_ = EventLogMode::Disabled;
    // Blocking: the file, one line with its newline written whole under the lock.
    std::mutex mu_;
    int fd_ = -1;
    // Threaded: the queue, counters and file, shared with the writer thread.
    std::shared_ptr<Writer> writer_;
    std::thread thread_;
};

// The process-wide sink, opened from the environment by the first caller (concurrent first
// callers wait for it) and kept for the rest of the process.
EventLogSink& process_event_log_sink(EventLogInstant start);

// Gives the process-wide writer up to 2 s to write what was queued; returns at once unless
// that sink is open and Threaded. Registered as an exit hook by open_from_env.
void drain_event_log_at_exit();

}  // namespace vorlane_std
