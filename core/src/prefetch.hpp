// When loading a table's memory ahead of a lookup pays.
#pragma once

#include <cstddef>

namespace vorlane_core {

// A table no bigger than this stays in a core's own cache while it is in use (512 KB to 1 MB
// on the machines this runs on), so starting its loads early gains nothing, and finding which
// lines to load is work for nothing.
inline constexpr std::size_t kCacheResidentBytes = std::size_t{512} << 10;

constexpr bool worth_prefetching(std::size_t table_bytes) {
    return table_bytes > kCacheResidentBytes;
}

}  // namespace vorlane_core
