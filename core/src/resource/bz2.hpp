// bzip2 compression of resource payloads, with the receiver's output capped so a small
// stream can't expand into unbounded memory.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>

#include "core/src/bytes.hpp"
#include "core/src/resource/error.hpp"

namespace vorlane_core {

// Senders don't attempt compression above this many bytes.
inline constexpr std::uint64_t kMaxCompressibleSize = 64ull << 20;
// The most one compressed segment of a resource decompresses to.
inline constexpr std::uint64_t kMaxSegmentPlain = 1'048'575;

// One-shot bzip2 with 900 kB blocks. CompressionFailed on any library failure (and for input
// of 4 GiB or more, which the library can't take in one call).
std::expected<Bytes, ResourceError> bz2_compress(ByteView data);

// The first output buffer for an advertised plain size `data_size`: c + c/10 with
// c = min(data_size, 1,048,575), at least 1,024 bytes. Output may grow to 8 times this.
std::uint64_t bz2_first_buffer_len(std::uint64_t data_size);

// Decompresses one bzip2 stream (bytes after its end are ignored). The output buffer starts
// at bz2_first_buffer_len and doubles up to three times; a stream that needs more, or more
// than `max_output` bytes, or is corrupt or cut short, is DecompressionFailed. Decoding stops
// as soon as the output passes either bound: no output buffer beyond max_output + 1 bytes, nor
// beyond 9,227,456 bytes, is ever allocated.
std::expected<Bytes, ResourceError> bz2_decompress(
    ByteView data, std::uint64_t data_size,
    std::uint64_t max_output = std::numeric_limits<std::uint64_t>::max());

}  // namespace vorlane_core
