// When loading a table's memory ahead of a lookup pays.
#pragma once

#include <cstddef>

namespace vorlane_core {

// The size of a core's own cache (its L2) as the system reports it, clamped to 512 KB–4 MB;
// 512 KB when it reports none.
std::size_t read_core_cache_bytes();

// A table no bigger than a core's own cache stays there while it is in use, so starting its
// loads early gains nothing, and finding which lines to load is work for nothing. Read once:
// the cache runs from 512 KB to 2 MB a core on the machines this runs on, and a fixed guess
// either prefetches tables that are cached or leaves big ones waiting on memory.
inline std::size_t core_cache_bytes() {
    static const std::size_t bytes = read_core_cache_bytes();
    return bytes;
}

inline bool worth_prefetching(std::size_t table_bytes) {
    return table_bytes > core_cache_bytes();
}

}  // namespace vorlane_core
