#include "std/src/storage/batch_writer.hpp"

#include <pthread.h>

namespace vorlane_std {

BatchFileWriter::BatchFileWriter(std::string thread_name, mode_t mode, Limits limits)
    : mode_(mode), limits_(limits) {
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

void BatchFileWriter::submit(Job job) {
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(job));
        ++in_flight_;
    }
    work_.notify_one();
}

std::vector<BatchFileWriter::Outcome> BatchFileWriter::take_outcomes() {
    std::lock_guard lock(mutex_);
    in_flight_ -= outcomes_.size();
    return std::exchange(outcomes_, {});
}

bool BatchFileWriter::wait_outcomes(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, bound, [&] { return !outcomes_.empty() || in_flight_ == 0; });
    return !outcomes_.empty();
}

std::size_t BatchFileWriter::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
}

void BatchFileWriter::run() {
    std::vector<Job> batch;
    std::vector<NewFile> files;
    for (;;) {
        batch.clear();
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
            if (stopping_) return;
            std::size_t bytes = 0;
            while (!waiting_.empty() && batch.size() < limits_.files &&
                   (batch.empty() || bytes + waiting_.front().content.size() <= limits_.bytes)) {
                bytes += waiting_.front().content.size();
                batch.push_back(std::move(waiting_.front()));
                waiting_.pop_front();
            }
        }
        files.clear();
        for (const Job& job : batch)
            files.push_back(NewFile{job.path, job.content});
        auto written = write_new_files(files, mode_);
        std::function<void()> ready;
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < batch.size(); ++i)
                outcomes_.push_back(Outcome{batch[i].ticket, std::move(written[i])});
            ready = ready_;
        }
        done_.notify_all();
        if (ready) ready();
    }
}

}  // namespace vorlane_std
