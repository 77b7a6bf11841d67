/*
 * Runs segment builds and assemblies on the blocking pool through one template, `run`. It wraps
 * the work in a job that files the work's result into the shared `Done` under its mutex and then
 * calls the ring. If the work throws a `std::exception`, the job files the `refused` value
 * instead. If the spawner refuses the job, `refused` is filed at once on the calling thread.
 * `take_finished` swaps everything filed so far out to the loop.
 */
#include "std/src/driver/resource_jobs.hpp"

#include <exception>
#include <utility>

#include "core/src/log.hpp"
#include "core/src/random.hpp"
#include "std/src/driver/log_targets.hpp"

namespace vorlane_std::driver {

PoolResourceJobs::PoolResourceJobs(SpawnBlocking spawn, std::function<void()> ring)
    : spawn_(std::move(spawn)), done_(std::make_shared<Done>()) {
    done_->ring = std::move(ring);
}

namespace {

// What a job that could not run gives back: its transfer fails at the commit.
vorlane_core::PreparedSegment unbuilt(const vorlane_core::SegmentJob& job) {
    // Keeps the job's link id, original hash, segment index and link key, with an `InvalidRequest`
    // error where the built segment would be.
    return {job.link_id, job.plan.original_hash, job.segment, job.link.link_key,
            std::unexpected(vorlane_core::ResourceErrorKind::InvalidRequest)};
}

// Only link id, hash and link key are set; every other field keeps its default value.
vorlane_core::AssemblyResult unassembled(const vorlane_core::AssemblyJob& job) {
    vorlane_core::AssemblyResult out;
    out.link_id = job.link_id;
    out.hash = job.resource.hash;
    out.link_key = job.link.link_key;
    return out;
}

// The two overloads pick the vector by result type, so `run`'s generic `push` serves both kinds of
// job.
void file(PoolResourceJobs::Finished& finished, vorlane_core::PreparedSegment segment) {
    finished.segments.push_back(std::move(segment));
}

void file(PoolResourceJobs::Finished& finished, vorlane_core::AssemblyResult result) {
    finished.assemblies.push_back(std::move(result));
}

}  // namespace

template <class Refused, class Work>
void PoolResourceJobs::run(Refused refused, Work work) {
    // The result is filed under the mutex and the ring is called after the lock is released, so a
    // woken loop calling `take_finished` does not wait on this thread.
    auto push = [](const std::shared_ptr<Done>& done, auto result) {
        {
            std::lock_guard lock(done->mutex);
            file(done->finished, std::move(result));
        }
        done->ring();
    };
    // The job holds its own copy of the `Done` pointer, so filing still works if this object is
    // destroyed before the job ends. Only `std::exception` is caught here.
    auto job = [done = done_, refused, work = std::move(work), push]() mutable {
        try {
            push(done, work());
            return;
        } catch (const std::exception& e) {
            VORLANE_LOG(kDriverTarget, Warn, "resource job failed: {}", e.what());
        }
        push(done, refused());
    };
    try {
        spawn_(std::move(job));
    } catch (const std::exception& e) {
        // The pool refused the job (it is stopping): its transfer fails at the next commit.
        VORLANE_LOG(kDriverTarget, Warn, "resource job refused: {}", e.what());
        // Filed and rung on the caller's thread, inside `prepare` or `assemble`.
        push(done_, refused());
    }
}

void PoolResourceJobs::prepare(vorlane_core::SegmentJob job) {
    // Each segment build is given `secure_random` as its source of randomness.
    run([refused = unbuilt(job)] { return refused; },
        [job = std::move(job)]() mutable {
            return vorlane_core::prepare_segment(std::move(job), vorlane_core::secure_random());
        });
}

void PoolResourceJobs::assemble(vorlane_core::AssemblyJob job) {
    run([refused = unassembled(job)] { return refused; },
        [job = std::move(job)]() mutable {
            return vorlane_core::assemble_incoming(std::move(job));
        });
}

// Leaves both vectors empty for the next round; each keeps the order in which jobs finished.
PoolResourceJobs::Finished PoolResourceJobs::take_finished() {
    std::lock_guard lock(done_->mutex);
    return std::exchange(done_->finished, {});
}

}  // namespace vorlane_std::driver
