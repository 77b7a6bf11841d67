// Counters that interface builders share with the RPC service and remote management: each
// entry belongs to one interface task, which bumps it on its own; readers only ever want the
// total.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "std/src/sync_ext.hpp"

namespace vorlane_std::driver {

using SharedCounterList =
    sync_ext::TrackedMutex<std::vector<std::shared_ptr<std::atomic<std::uint64_t>>>>;

// The sum of the counters in list order, wrapping as 64-bit counters do; 0 for an empty list.
// Takes only the list's own lock, so callers must not hold the node-core lock around it.
std::uint64_t sum_shared_counters(SharedCounterList& counters);

}  // namespace vorlane_std::driver
