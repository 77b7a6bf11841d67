// Builds the later segments of the node core's split transfers on the blocking pool, so that
// compressing and encrypting a segment never holds the node-core lock. The core hands each job
// over (under the lock, which `prepare` only queues behind); the built segment waits here until
// the loop commits it (NodeCore::commit_segment), woken by the ring given at construction.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/src/node/resources.hpp"
#include "std/src/driver/storage_flush.hpp"

namespace vorlane_std::driver {

class PoolSegmentPreparer final : public vorlane_core::SegmentPreparer {
public:
    // `ring` wakes the loop; any thread calls it, also after the loop has gone.
    PoolSegmentPreparer(SpawnBlocking spawn, std::function<void()> ring);

    void prepare(vorlane_core::SegmentJob job) override;
    // The segments built since the last call, in the order they were finished.
    std::vector<vorlane_core::PreparedSegment> take_prepared();

private:
    struct Done {
        std::mutex mutex;
        std::vector<vorlane_core::PreparedSegment> segments;
        std::function<void()> ring;
    };
    static void push(const std::shared_ptr<Done>& done, vorlane_core::PreparedSegment segment);

    SpawnBlocking spawn_;
    // Shared with the jobs on the pool, which may finish after the loop has ended.
    std::shared_ptr<Done> done_;
};

}  // namespace vorlane_std::driver
