/*
 * Reads the core's L2 cache size once through sysconf and bounds it, so prefetch decisions never
 * rest on a missing or extreme report.
 */
#include "core/src/prefetch.hpp"

#include <unistd.h>

#include <algorithm>

namespace vorlane_core {

std::size_t read_core_cache_bytes() {
    constexpr std::size_t kFallback = std::size_t{512} << 10;
    constexpr std::size_t kMost = std::size_t{4} << 20;
    const long reported = ::sysconf(_SC_LEVEL2_CACHE_SIZE);
    if (reported <= 0) return kFallback;
    // A report of 8 MB comes back as 4 MB, and one of 256 KB as 512 KB.
    return std::clamp(static_cast<std::size_t>(reported), kFallback, kMost);
}

}  // namespace vorlane_core
