/*
 * Adds up the interface counters under the list's own lock, skipping null entries.
 */
#include "std/src/driver/shared_counters.hpp"

namespace vorlane_std::driver {

std::uint64_t sum_shared_counters(SharedCounterList& counters) {
    auto list = sync_ext::lock_or_recover(counters);
    std::uint64_t total = 0;
    for (const auto& c : *list)
        if (c) total += c->load(std::memory_order_relaxed);
    return total;
}

}  // namespace vorlane_std::driver
