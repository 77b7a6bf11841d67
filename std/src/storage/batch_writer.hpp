// BatchFileWriter is a thread that writes new files durably for a caller that must not wait on
// the disk, such as a hook on the node thread: the caller hands over a file and goes on, the
// thread writes whatever has gathered as one batch (write_new_files: the syncs of the batch
// shared), and the caller collects each file's outcome later, told by a callback that one is
// there. While a batch is being written the next one gathers, so the more files come at once
// the fewer syncs each costs, and a file that comes alone is written at once.
//
// Outcomes come back in the order the files were handed over. The writer touches nothing but
// the files it is given: what they mean stays with the caller.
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
#include <string>
#include <thread>
#include <utility>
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
    // Finishes the batch under way and drops the files still waiting: their callers were told
    // nothing of them yet.
    ~BatchFileWriter();
    BatchFileWriter(const BatchFileWriter&) = delete;
    BatchFileWriter& operator=(const BatchFileWriter&) = delete;

    // Called on the writer's thread after each batch; it must not wait for anything the caller
    // holds. Replaces any earlier one.
    void on_outcomes(std::function<void()> ready);
    // Never waits.
    void submit(Job job);
    // The outcomes there are, oldest first; never waits.
    std::vector<Outcome> take_outcomes();
    // Waits at most `bound` until an outcome is there or no file is in flight; whether one is
    // there.
    bool wait_outcomes(std::chrono::milliseconds bound);
    // Files handed over whose outcome was not taken yet.
    std::size_t in_flight() const;

private:
    void run();

    mode_t mode_;
    Limits limits_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<Job> waiting_;
    std::vector<Outcome> outcomes_;
    std::size_t in_flight_ = 0;
    std::function<void()> ready_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vorlane_std
