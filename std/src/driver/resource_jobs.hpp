// Runs the node core's slow resource work on the blocking pool, so that it never holds the
// node-core lock: building the later segments of split transfers, and assembling (decrypting,
// decompressing, verifying) resources received whole. The core hands each job over under the
// lock, which these calls only queue behind; the result waits here until the loop commits it
// (NodeCore::commit_segment, NodeCore::commit_assembly), woken by the ring given at
// construction.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/src/node/resources.hpp"
#include "std/src/driver/storage_flush.hpp"

namespace vorlane_std::driver {

class PoolResourceJobs final : public vorlane_core::SegmentPreparer,
                               public vorlane_core::ResourceAssembler {
public:
    // `ring` wakes the loop; any thread calls it, also after the loop has gone.
    PoolResourceJobs(SpawnBlocking spawn, std::function<void()> ring);

    void prepare(vorlane_core::SegmentJob job) override;
    void assemble(vorlane_core::AssemblyJob job) override;

    // What finished since the last call, each kind in the order it finished.
    struct Finished {
        std::vector<vorlane_core::PreparedSegment> segments;
        std::vector<vorlane_core::AssemblyResult> assemblies;
        bool empty() const { return segments.empty() && assemblies.empty(); }
    };
    Finished take_finished();

private:
    struct Done {
        std::mutex mutex;
        Finished finished;
        std::function<void()> ring;
    };
    // Runs `work` on the pool and files its result; what `refused` gives is filed instead when
    // the job could not run or threw.
    template <class Refused, class Work>
    void run(Refused refused, Work work);

    SpawnBlocking spawn_;
    // Shared with the jobs on the pool, which may finish after the loop has ended.
    std::shared_ptr<Done> done_;
};

}  // namespace vorlane_std::driver
