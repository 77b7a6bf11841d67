/*
 * Builds the later segments of split transfers on the blocking pool. `prepare` wraps each job in a
 * closure that builds the segment, or keeps the failed segment from `unbuilt` when the build
 * throws a `std::exception`. The closure files the result in the shared `Done` and rings.
 * `take_prepared` hands the filed segments to the loop in the order they finished.
 */
#include "std/src/driver/segment_preparer.hpp"

#include <exception>
#include <utility>

#include "core/src/log.hpp"
#include "core/src/random.hpp"
#include "std/src/driver/log_targets.hpp"

namespace vorlane_std::driver {

PoolSegmentPreparer::PoolSegmentPreparer(SpawnBlocking spawn, std::function<void()> ring)
    : spawn_(std::move(spawn)), done_(std::make_shared<Done>()) {
    done_->ring = std::move(ring);
}

namespace {

// What a job that could not run gives back: the transfer it belongs to fails.
vorlane_core::PreparedSegment unbuilt(const vorlane_core::SegmentJob& job) {
    // Keeps the job's identifying fields and puts an `InvalidRequest` error in place of the built
    // segment.
    return {job.link_id, job.plan.original_hash, job.segment, job.link.link_key,
            std::unexpected(vorlane_core::ResourceErrorKind::InvalidRequest)};
}

}  // namespace

// Appends under the mutex and rings only after releasing it. Because it is static and takes `done`
// explicitly, pool closures can call it without this object.
void PoolSegmentPreparer::push(const std::shared_ptr<Done>& done,
                               vorlane_core::PreparedSegment segment) {
    {
        std::lock_guard lock(done->mutex);
        done->segments.push_back(std::move(segment));
    }
    done->ring();
}

void PoolSegmentPreparer::prepare(vorlane_core::SegmentJob job) {
    // Built before the job is moved into the closure, because after the move only the closure owns
    // the job and the spawn may still fail.
    vorlane_core::PreparedSegment refused = unbuilt(job);
    auto run = [done = done_, job = std::move(job)]() mutable {
        vorlane_core::PreparedSegment segment = unbuilt(job);
        try {
            segment = vorlane_core::prepare_segment(std::move(job), vorlane_core::secure_random());
        } catch (const std::exception& e) {
            VORLANE_LOG(kDriverTarget, Warn, "resource segment could not be built: {}", e.what());
        }
        push(done, std::move(segment));
    };
    try {
        spawn_(std::move(run));
    } catch (const std::exception& e) {
        // The pool refused the job (it is stopping): its transfer fails at the next commit.
        VORLANE_LOG(kDriverTarget, Warn, "resource segment job refused: {}", e.what());
        push(done_, std::move(refused));
    }
}

// The exchange leaves the vector empty, so each segment is handed out once.
std::vector<vorlane_core::PreparedSegment> PoolSegmentPreparer::take_prepared() {
    std::lock_guard lock(done_->mutex);
    return std::exchange(done_->segments, {});
}

}  // namespace vorlane_std::driver
