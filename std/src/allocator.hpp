// How the process's allocator treats large blocks. A node frees and allocates buffers of a
// resource's size (parts of up to 256 KiB on a fast link, streams and segments of up to
// 1 MiB) many times a second, often under the node-core lock. By default the C library maps
// each such block afresh from the kernel and hands it back when freed, so every new buffer is
// faulted in page by page again: milliseconds a MiB on virtual machines. A daemon keeps them
// in its own heap instead, at start.
#pragma once

#include <cstddef>

#include "core/src/node/config.hpp"

namespace vorlane_std {

// Blocks below this come from the heap and are reused once freed.
inline constexpr std::size_t kHeapBlockLimit = std::size_t{4} << 20;
// Free memory the heap keeps at its top before giving it back to the kernel: the node's
// default budget for incoming transfers, the most a burst of them holds at once.
inline constexpr std::size_t kHeapKeptFree = vorlane_core::kDefaultIncomingResourceBudget;

// Sets both for the whole process; false when the allocator refused either.
bool keep_large_blocks_in_heap();

}  // namespace vorlane_std
