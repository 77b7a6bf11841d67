// BatchFileWriter is a thread that does the file work of a caller that must not wait on the
// disk, such as a hook on the node thread: the caller hands over a new file, a removal or a
// whole-file replacement and goes on. New files are written whatever has gathered as one batch
// (write_new_files: the syncs of the batch shared), and the caller collects each file's outcome
// later, told by a callback that one is there. While a batch is being written the next one
// gathers, so the more files come at once the fewer syncs each costs, and a file that comes
// alone is written at once.
//
// Everything is done in the order it was handed over, so a removal made to find room is done
// before the file that needed the room, and a file replaced before a removal (a store's mark
// that must be on disk before the file it stands for goes) is durably in place first. A
// replacement of a file whose earlier replacement still waits takes that one's place: only the
// latest content is written. Removals and replacements report failures through a callback of
// their own, on the writer's thread; only new files have outcomes to collect. Outcomes come
// back in the order the files were handed over. The writer touches nothing but the files it is
// given: what they mean stays with the caller.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/bytes.hpp"
#include "std/src/storage/file_routines.hpp"

namespace vorlane_std {

class BatchFileWriter {
public:
    struct Job {
        // The caller's name for the file, handed back with its outcome.
        std::uint64_t ticket = 0;
        std::filesystem::path path;
        vorlane_core::Bytes content;
    };
    struct Outcome {
        std::uint64_t ticket = 0;
        std::expected<void, ReplaceError> written;
    };
    // A file replaced whole through its temporary file (replace_file), durably.
    struct Replacement {
        std::filesystem::path path;
        vorlane_core::Bytes content;
        mode_t mode = kPrivateFileMode;
        // Called on the writer's thread with the path when the replacement failed; may be
        // empty.
        std::function<void(const std::filesystem::path&, const ReplaceError&)> failed;
        // Asked on the writer's thread right before: false skips the replacement, which then
        // counts as done (what it would write is in place already). May be empty.
        std::function<bool()> needed{};
        // Called on the writer's thread once the file is durably in place; may be empty.
        std::function<void()> done{};
    };
    // A file deleted; one already gone counts as deleted.
    struct Removal {
        std::filesystem::path path;
        // Replaced first; when that fails the file is not deleted.
        std::optional<Replacement> first;
        // Called on the writer's thread with the path when the file could not be deleted (not
        // called when `first` failed: that reports through its own); may be empty.
        std::function<void(const std::filesystem::path&, const PlatformIoError&)> failed;
    };
    struct Limits {
        // The most files and bytes one batch takes; what is left waits for the next.
        std::size_t files = 64;
        std::size_t bytes = 8u << 20;
    };

    // Starts the thread, named `thread_name` (at most 15 characters). The files are created
    // with `mode`.
    BatchFileWriter(std::string thread_name, mode_t mode, Limits limits);
    BatchFileWriter(std::string thread_name, mode_t mode)
        : BatchFileWriter(std::move(thread_name), mode, Limits{}) {}
    // Finishes the work under way and the removals and replacements still waiting (their
    // callers took them as done), and drops the new files still waiting: their callers were
    // told nothing of them yet.
    ~BatchFileWriter();
    BatchFileWriter(const BatchFileWriter&) = delete;
    BatchFileWriter& operator=(const BatchFileWriter&) = delete;

    // Called on the writer's thread after each batch; it must not wait for anything the caller
    // holds. Replaces any earlier one.
    void on_outcomes(std::function<void()> ready);
    // How a call that hands over work treats the writer's thread: woken at once, or left for the
    // caller's wake() soon after. A caller under a lock that others wait on wakes it once the lock
    // is released, so that the woken thread cannot take the caller's processor meanwhile.
    enum class Wake : std::uint8_t { Now, Later };
    // Never waits.
    void submit(Job job, Wake wake = Wake::Now);
    // Wakes the thread for what was handed over with Wake::Later.
    void wake();
    void remove(Removal removal);
    // Takes the place of a replacement of the same path that still waits.
    void replace(Replacement replacement);
    // The outcomes there are, oldest first; never waits.
    std::vector<Outcome> take_outcomes();
    // Waits at most `bound` until an outcome is there or no file is in flight; whether one is
    // there.
    bool wait_outcomes(std::chrono::milliseconds bound);
    // Waits at most `bound` until nothing handed over is waiting or under way; whether so.
    bool wait_idle(std::chrono::milliseconds bound);
    // Files handed over whose outcome was not taken yet.
    std::size_t in_flight() const;

private:
    using Task = std::variant<Job, Removal, Replacement>;

    void run();
    // Takes the next piece of work from the queue: a batch of new files, or one other task.
    bool take_work(std::unique_lock<std::mutex>& lock, std::vector<Job>& batch,
                   std::optional<Task>& other);
    void write_batch(std::vector<Job>& batch);

    mode_t mode_;
    Limits limits_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<Task> waiting_;
    std::vector<Outcome> outcomes_;
    std::size_t in_flight_ = 0;
    // Taken from the queue and not finished.
    bool busy_ = false;
    std::function<void()> ready_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vorlane_std
