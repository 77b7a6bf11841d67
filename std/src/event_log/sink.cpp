#include "std/src/event_log/sink.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "std/src/event_log/file_io.hpp"
#include "std/src/event_log/line.hpp"
#include "std/src/event_log/values.hpp"

namespace vorlane_std {

namespace {

using namespace std::chrono_literals;

constexpr const char* kPathVariable = "VORLANE_EVENT_LOG";
constexpr const char* kSyncVariable = "VORLANE_EVENT_LOG_SYNC";
constexpr auto kWriterPoll = 200ms;
constexpr std::uint64_t kSlowWriteMs = 50;
constexpr std::uint64_t kSlowReportIntervalMs = 1000;
constexpr auto kExitDrainBound = 2s;

}  // namespace

// The queue between the logging threads and the writer thread, the counters and the file.
// Queued lines are kept back to back, each with its newline, in one buffer that the writer
// takes whole: a logging thread copies its line once and allocates nothing in the steady
// state, and the writer's batch is ready to write as it is.
struct EventLogSink::Writer {
    struct Batch {
        std::string bytes;
        std::size_t lines = 0;
        std::uint64_t first_t = 0;  // the time stamp of its first line
    };

    Writer(int file, EventLogInstant start_instant) : fd(file), start(start_instant) {}

    // Never waits for the writer: a full or closed queue refuses the line.
    bool try_push(std::uint64_t t, std::string_view line) {
        bool wake;
        {
            std::lock_guard lock(mu);
            if (closed || pending.lines >= kEventLogQueueCapacity) return false;
            if (pending.lines++ == 0) pending.first_t = t;
            pending.bytes.append(line);
            pending.bytes.push_back('\n');
            wake = writer_waiting;
            writer_waiting = false;
        }
        // Only an idle writer needs waking; a busy one finds the line after its write.
        if (wake) cv.notify_one();
        return true;
    }

    enum class Pop { Batch, TimedOut, Closed };

    // Takes every waiting line (at most the queue's capacity) into `batch`.
    Pop pop_all(Batch& batch) {
        batch.bytes.clear();
        batch.lines = 0;
        std::unique_lock lock(mu);
        if (pending.lines == 0 && !closed) {
            writer_waiting = true;
            cv.wait_for(lock, kWriterPoll, [&] { return pending.lines > 0 || closed; });
            writer_waiting = false;
        }
        if (pending.lines > 0) {
            std::swap(batch, pending);
            return Pop::Batch;
        }
        return closed ? Pop::Closed : Pop::TimedOut;
    }

    void close() {
        {
            std::lock_guard lock(mu);
            closed = true;
        }
        cv.notify_one();
    }

    void run() {
        try {
            loop();
        } catch (...) {
            // The writer is gone: later lines are refused and counted as dropped.
        }
        close();
        ::close(fd);
    }

    void loop() {
        const std::string node(event_node_label());
        std::uint64_t reported_dropped = 0;
        std::uint64_t written = 0;
        SlowWriteReporter slow;
        Batch batch;
        std::string header;
        for (;;) {
            Pop got = pop_all(batch);
            if (got == Pop::TimedOut) continue;
            if (got == Pop::Closed) return;

            header.clear();
            const std::uint64_t dropped = counters.dropped.load(std::memory_order_relaxed);
            if (dropped > reported_dropped) {
                fmt::format_to(std::back_inserter(header), "EVENT_LOG_DROPPED node={} n={} t={}\n",
                               node, dropped, batch.first_t);
                reported_dropped = dropped;
            }
            const auto began = std::chrono::steady_clock::now();
            write_all(fd, header, batch.bytes);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - began);
            written += batch.lines;
            counters.written.store(written, std::memory_order_release);

            const auto took_ms =
                static_cast<std::uint64_t>(std::max<std::int64_t>(0, took.count()));
            const std::uint64_t now = event_log_ms_since(start);
            if (slow.should_report(took_ms, now))
                write_all(fd, fmt::format("EVENT_LOG_WRITE_SLOW node={} lines={} ms={} t={}\n",
                                          node, batch.lines, took_ms, now));
        }
    }

    std::mutex mu;
    std::condition_variable cv;
    Batch pending;
    bool closed = false;
    bool writer_waiting = false;
    EventLogCounters counters;
    const int fd;
    const EventLogInstant start;
};

namespace {

// The process-wide writer, once its thread runs; read by the exit drain.
std::atomic<EventLogSink::Writer*> g_process_writer{nullptr};

}  // namespace

std::uint64_t event_log_ms_since(EventLogInstant start) {
    const auto d = std::chrono::steady_clock::now() - start;
    return d.count() < 0 ? 0
                         : static_cast<std::uint64_t>(
                               std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool SlowWriteReporter::should_report(std::uint64_t write_ms, std::uint64_t now_ms) {
    if (write_ms < kSlowWriteMs) return false;
    const std::uint64_t since = now_ms > last_report_ms_ ? now_ms - last_report_ms_ : 0;
    if (since < kSlowReportIntervalMs) return false;
    last_report_ms_ = now_ms;
    return true;
}

EventLogSink::Settings EventLogSink::Settings::from_env() {
    return Settings{env_text(kPathVariable), env_text(kSyncVariable)};
}

std::unique_ptr<EventLogSink> EventLogSink::open(const Settings& settings, EventLogInstant start) {
    std::unique_ptr<EventLogSink> sink(new EventLogSink());
    if (!settings.path) return sink;
    const int fd = open_for_append(*settings.path);
    if (fd < 0) {
        const int err = errno;
        fmt::print(stderr,
                   "{}={}: cannot open event log: {} \u2014 event logging disabled for this "
                   "process\n",
                   kPathVariable, *settings.path, errno_text(err));
        return sink;
    }
    if (settings.sync && *settings.sync != "0") {
        sink->mode_ = EventLogMode::Blocking;
        sink->fd_ = fd;
        return sink;
    }
    sink->writer_ = std::make_shared<Writer>(fd, start);
    try {
        sink->thread_ = std::thread([writer = sink->writer_] { writer->run(); });
    } catch (const std::system_error& e) {
        // The file is still ours: the logging threads write it themselves.
        fmt::print(stderr,
                   "{}: cannot spawn event-log writer thread: {} \u2014 falling back to blocking "
                   "writes\n",
                   kPathVariable, e.code().message());
        sink->writer_.reset();
        sink->mode_ = EventLogMode::Blocking;
        sink->fd_ = fd;
        return sink;
    }
    // Named from here, so the name is in place before the first line is queued. The system
    // keeps 15 bytes of a thread's name.
    const std::string name(kEventLogWriterThreadName.substr(0, 15));
    pthread_setname_np(sink->thread_.native_handle(), name.c_str());
    sink->mode_ = EventLogMode::Threaded;
    return sink;
}

std::unique_ptr<EventLogSink> EventLogSink::open_from_env(EventLogInstant start) {
    auto sink = open(Settings::from_env(), start);
    if (sink->mode_ == EventLogMode::Threaded) {
        // The process-wide sink is never destroyed, so nothing would join its writer; a
        // detached thread cannot make exit fail.
        sink->thread_.detach();
        g_process_writer.store(sink->writer_.get(), std::memory_order_release);
        std::atexit(drain_event_log_at_exit);
    }
    return sink;
}

EventLogSink::~EventLogSink() {
    if (writer_) writer_->close();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

void EventLogSink::write_line(std::uint64_t t, std::string_view line) {
    switch (mode_) {
        case EventLogMode::Disabled:
            return;
        case EventLogMode::Blocking: {
            std::lock_guard lock(mu_);
            write_all(fd_, line, "\n");
            return;
        }
        case EventLogMode::Threaded:
            if (writer_->try_push(t, line))
                writer_->counters.enqueued.fetch_add(1, std::memory_order_relaxed);
            else
                writer_->counters.dropped.fetch_add(1, std::memory_order_relaxed);
            return;
    }
}

const EventLogCounters* EventLogSink::counters() const {
    return writer_ ? &writer_->counters : nullptr;
}

EventLogSink& process_event_log_sink(EventLogInstant start) {
    // Never freed: the writer thread and the exit drain use it until the process is gone.
    static EventLogSink* const sink = EventLogSink::open_from_env(start).release();
    return *sink;
}

void drain_event_log_at_exit() {
    const EventLogSink::Writer* writer = g_process_writer.load(std::memory_order_acquire);
    if (writer == nullptr) return;
    const auto deadline = std::chrono::steady_clock::now() + kExitDrainBound;
    while (writer->counters.written.load(std::memory_order_acquire) <
           writer->counters.enqueued.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(1ms);
    }
}

}  // namespace vorlane_std
