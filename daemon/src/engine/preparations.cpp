/*
 * Runs preparation jobs on one worker thread and hands their results back to the node thread. A
 * single mutex guards the queue of waiting jobs, the results, the per-link map of jobs out and the
 * counters. `work_` wakes the worker when a job arrives or on shutdown, and `done_` wakes a caller
 * blocked in `wait_results`. Each result carries the ticket it was given at submission.
 * `take_results` uses that ticket to clear the link's entry in `out_`, and only then can the link
 * submit again.
 */
#include "daemon/src/engine/preparations.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "core/src/log.hpp"
#include "daemon/src/engine/engine.hpp"

namespace pelmard {

Preparer::Preparer() {
    // The worker thread is started in the constructor body, after every member is initialised, so
    // `run` never sees a member that is not yet built.
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "pelmard-prep");
        run();
    });
}

Preparer::~Preparer() {
    {
        std::lock_guard lock(mutex_);
        // `run` checks `stopping_` only before it takes a job, so a job already under way is
        // finished and `join` waits for it.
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

std::optional<std::uint64_t> Preparer::submit(const vorlane_core::LinkId& link, Job job) {
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(mutex_);
        // `out_` keeps the link from here until `take_results` collects its result, so a second
        // submit in that window is refused before its job is stored.
        if (out_.contains(link)) return std::nullopt;
        ticket = next_ticket_++;
        out_.emplace(link, ticket);
        waiting_.push_back({ticket, link, std::move(job)});
        ++in_flight_;
    }
    work_.notify_one();
    return ticket;
}

bool Preparer::busy(const vorlane_core::LinkId& link) const {
    std::lock_guard lock(mutex_);
    return out_.contains(link);
}

void Preparer::cancel(const vorlane_core::LinkId& link) {
    Job dropped;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(waiting_.begin(), waiting_.end(),
                               [&](const Waiting& w) { return w.link == link; });
        if (it == waiting_.end()) return;
        dropped = std::move(it->job);
        waiting_.erase(it);
        out_.erase(link);
        --in_flight_;
    }
    // Someone may wait for the last job in flight to end.
    done_.notify_all();
}

std::vector<Prepared> Preparer::take_results() {
    std::lock_guard lock(mutex_);
    // Jobs dropped by `cancel` were already subtracted there, so only the results taken now are
    // counted off here.
    in_flight_ -= results_.size();
    for (const Prepared& p : results_)
        if (auto it = out_.find(p.link); it != out_.end() && it->second == p.ticket) out_.erase(it);
    return std::exchange(results_, {});
}

bool Preparer::wait_results(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // The predicate also ends the wait when nothing is in flight, for example after `cancel`
    // dropped the last job. Otherwise the caller would sit out the whole bound.
    done_.wait_for(lock, bound, [&] { return !results_.empty() || in_flight_ == 0; });
    return !results_.empty();
}

std::size_t Preparer::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
}

std::uint64_t Preparer::built() const {
    std::lock_guard lock(mutex_);
    return built_;
}

void Preparer::run() {
    for (;;) {
        Waiting job;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
            if (stopping_) return;
            job = std::move(waiting_.front());
            waiting_.pop_front();
        }
        Prepared result;
        try {
            result = job.job();
        } catch (const std::exception& e) {
            // Its asker hears of it as of any resource that could not be built.
            VORLANE_LOG(kEngineTarget, Warn, "pelmard: preparation failed: {}", e.what());
            // An empty `Prepared` keeps the default `built`, the `InvalidRequest` error, so the
            // asker sees a failed build rather than nothing.
            result = Prepared{};
        }
        result.ticket = job.ticket;
        result.link = job.link;
        // What the job captured goes here, not under the caller's lock.
        job.job = nullptr;
        std::function<void()> ready;
        {
            std::lock_guard lock(mutex_);
            ++built_;
            results_.push_back(std::move(result));
            // `ready_` is copied under the lock but called outside it, so the hook may call
            // `take_results` or `busy` without deadlocking on `mutex_`.
            ready = ready_;
        }
        done_.notify_all();
        if (ready) ready();
    }
}

}  // namespace pelmard
