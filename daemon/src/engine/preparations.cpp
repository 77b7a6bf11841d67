#include "daemon/src/engine/preparations.hpp"

#include <pthread.h>

#include <exception>

#include "core/src/log.hpp"
#include "daemon/src/engine/engine.hpp"

namespace pelmard {

Preparer::Preparer() {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "pelmard-prep");
        run();
    });
}

Preparer::~Preparer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        waiting_.clear();
    }
    work_.notify_all();
    thread_.join();
}

void Preparer::on_results(std::function<void()> ready) {
    std::lock_guard lock(mutex_);
    ready_ = std::move(ready);
}

std::uint64_t Preparer::submit(Job job) {
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(mutex_);
        ticket = next_ticket_++;
        waiting_.emplace_back(ticket, std::move(job));
        ++in_flight_;
    }
    work_.notify_one();
    return ticket;
}

std::vector<Prepared> Preparer::take_results() {
    std::lock_guard lock(mutex_);
    in_flight_ -= results_.size();
    return std::exchange(results_, {});
}

bool Preparer::wait_results(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, bound, [&] { return !results_.empty() || in_flight_ == 0; });
    return !results_.empty();
}

std::size_t Preparer::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
}

void Preparer::run() {
    for (;;) {
        std::pair<std::uint64_t, Job> job;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
            if (stopping_) return;
            job = std::move(waiting_.front());
            waiting_.pop_front();
        }
        Prepared result;
        try {
            result = job.second();
        } catch (const std::exception& e) {
            // Its asker hears of it as of any resource that could not be built.
            VORLANE_LOG(kEngineTarget, Warn, "pelmard: preparation failed: {}", e.what());
            result = Prepared{};
        }
        result.ticket = job.first;
        std::function<void()> ready;
        {
            std::lock_guard lock(mutex_);
            results_.push_back(std::move(result));
            ready = ready_;
        }
        done_.notify_all();
        if (ready) ready();
    }
}

}  // namespace pelmard
