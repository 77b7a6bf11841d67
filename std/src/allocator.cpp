#include "std/src/allocator.hpp"

#include <malloc.h>

namespace vorlane_std {

bool keep_large_blocks_in_heap() {
    // Setting either also ends the allocator's own adjustment of both, which only follows the
    // largest block freed so far and so still hands back what the next transfer needs again.
    const bool mapped = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBlockLimit)) == 1;
    const bool trimmed = mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapKeptFree)) == 1;
    return mapped && trimmed;
}

}  // namespace vorlane_std
