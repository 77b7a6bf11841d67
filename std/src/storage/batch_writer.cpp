/*
 * Runs one worker thread that drains a mutex-guarded queue in the order work was handed over:
 * consecutive new files go out as one write_new_files batch, and each removal or replacement is
 * carried out alone. Callers only queue work and read state under mutex_; work_ wakes the thread,
 * and done_ wakes waiters once outcomes appear or the thread falls idle. in_flight_ counts
 * submitted files until take_outcomes hands back their outcomes. Once the destructor sets
 * stopping_, queued new files are dropped and the remaining tasks are finished before the thread
 * exits.
 */
#include "std/src/storage/batch_writer.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include "std/src/platform_io_error.hpp"

namespace vorlane_std {

namespace {

// A failure callback must not end the thread: the work after it is still owed.
template <class F, class E>
void report(const F& failed, const std::filesystem::path& path, const E& error) {
    if (!failed) return;
    try {
        failed(path, error);
    } catch (...) {
    }
}

// False when the replacement failed.
bool carry_out(const BatchFileWriter::Replacement& r) {
    // A replacement judged unneeded counts as success, so a Removal that depends on it still
    // deletes its file.
    if (r.needed && !r.needed()) return true;
    auto replaced = replace_file(r.path, r.content, r.mode);
    if (!replaced) {
        report(r.failed, r.path, replaced.error());
        return false;
    }
    if (r.done) r.done();
    return true;
}

void carry_out(const BatchFileWriter::Removal& r) {
    // The failed replacement has already reported through its own callback, so the removal stays
    // silent and the file is kept.
    if (r.first && !carry_out(*r.first)) return;
    // ENOENT is not a failure, because a file that is already gone counts as deleted.
    if (::unlink(r.path.c_str()) != 0 && errno != ENOENT)
        report(r.failed, r.path, PlatformIoError::from_errno(errno));
}

}  // namespace

BatchFileWriter::BatchFileWriter(std::string thread_name, mode_t mode, Limits limits)
    : mode_(mode), limits_(limits) {
    // The lambda captures this, so the destructor must join the thread before any member is
    // destroyed.
    thread_ = std::thread([this, name = std::move(thread_name)] {
        pthread_setname_np(pthread_self(), name.c_str());
        run();
    });
}

BatchFileWriter::~BatchFileWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    thread_.join();
}

void BatchFileWriter::on_outcomes(std::function<void()> ready) {
    std::lock_guard lock(mutex_);
    ready_ = std::move(ready);
}

void BatchFileWriter::submit(Job job, Wake wake) {
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(job));
        // The file is counted before the thread can produce its outcome, so in_flight() never
        // misses a file that has already been handed over.
        ++in_flight_;
    }
    if (wake == Wake::Now) work_.notify_one();
}

void BatchFileWriter::wake() {
    work_.notify_one();
}

void BatchFileWriter::remove(Removal removal) {
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(removal));
    }
    work_.notify_one();
}

void BatchFileWriter::replace(Replacement replacement) {
    {
        std::lock_guard lock(mutex_);
        // Only a replacement of the same path that is still waiting is overwritten, and it keeps
        // its place in the queue; no notify is needed, because the earlier push already woke the
        // thread.
        for (Task& task : waiting_) {
            auto* earlier = std::get_if<Replacement>(&task);
            if (earlier && earlier->path == replacement.path) {
                *earlier = std::move(replacement);
                return;
            }
        }
        waiting_.push_back(std::move(replacement));
    }
    work_.notify_one();
}

std::vector<BatchFileWriter::Outcome> BatchFileWriter::take_outcomes() {
    std::lock_guard lock(mutex_);
    // Each outcome handed back settles one file; for example, with 5 files in flight and 3
    // outcomes taken, 2 remain.
    in_flight_ -= outcomes_.size();
    return std::exchange(outcomes_, {});
}

bool BatchFileWriter::wait_outcomes(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // Waiting also ends when in_flight_ is 0, so a caller with nothing pending does not sit out
    // the whole bound.
    done_.wait_for(lock, bound, [&] { return !outcomes_.empty() || in_flight_ == 0; });
    return !outcomes_.empty();
}

bool BatchFileWriter::wait_idle(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, bound, [&] { return waiting_.empty() && !busy_; });
}

std::size_t BatchFileWriter::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
}

bool BatchFileWriter::take_work(std::unique_lock<std::mutex>& lock, std::vector<Job>& batch,
                                std::optional<Task>& other) {
    work_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    // Stopping: the new files still waiting go, the rest is done.
    if (stopping_)
        std::erase_if(waiting_, [](const Task& t) { return std::holds_alternative<Job>(t); });
    // This is reached only once stopping_ is set, because the wait above otherwise needs a
    // non-empty queue; false ends run().
    if (waiting_.empty()) return false;
    if (!std::holds_alternative<Job>(waiting_.front())) {
        other = std::move(waiting_.front());
        waiting_.pop_front();
        return true;
    }
    std::size_t bytes = 0;
    while (!waiting_.empty() && batch.size() < limits_.files) {
        Job* next = std::get_if<Job>(&waiting_.front());
        // The first job always goes in, even one larger than limits_.bytes. A later job that would
        // pass the byte limit, or any task that is not a job, ends the batch. With an 8 MiB limit
        // and jobs of 5, 2 and 3 MiB, the first two go in (7 MiB) and the third waits.
        if (!next || (!batch.empty() && bytes + next->content.size() > limits_.bytes)) break;
        bytes += next->content.size();
        batch.push_back(std::move(*next));
        waiting_.pop_front();
    }
    return true;
}

void BatchFileWriter::write_batch(std::vector<Job>& batch) {
    std::vector<NewFile> files;
    files.reserve(batch.size());
    for (const Job& job : batch)
        files.push_back(NewFile{job.path, job.content});
    // Outcomes are paired with jobs by index.
    auto written = write_new_files(files, mode_);
    std::function<void()> ready;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < batch.size(); ++i)
            outcomes_.push_back(Outcome{batch[i].ticket, std::move(written[i])});
        // The callback is copied under the lock and called outside it, so it may call
        // take_outcomes without deadlocking.
        ready = ready_;
    }
    done_.notify_all();
    if (ready) ready();
}

void BatchFileWriter::run() {
    std::vector<Job> batch;
    for (;;) {
        batch.clear();
        std::optional<Task> other;
        {
            std::unique_lock lock(mutex_);
            if (!take_work(lock, batch, other)) {
                // Clearing busy_ and notifying releases wait_idle callers before the thread exits.
                busy_ = false;
                done_.notify_all();
                return;
            }
            // busy_ is set under the same lock that took the work, so wait_idle never sees an
            // empty queue while a task is still in hand.
            busy_ = true;
        }
        if (!batch.empty())
            write_batch(batch);
        else if (auto* removal = std::get_if<Removal>(&*other))
            carry_out(*removal);
        else if (auto* replacement = std::get_if<Replacement>(&*other))
            carry_out(*replacement);
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
        }
        done_.notify_all();
    }
}

}  // namespace vorlane_std
