// Two SHA-256 computations run side by side on the processor's SHA instructions. The rounds
// of one message block form a single chain of dependent instructions, so one hash leaves the
// SHA unit idle most of the time; two independent hashes interleaved fill those gaps and cost
// little more than one. Used where a node hashes many independent inputs at once (a
// resource's plain data next to the map hashes of its parts). Without the instructions the
// lanes run one after the other through the library's block function, with the same results.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/src/crypto/sha256.hpp"

namespace vorlane_core::crypto {

// The chaining value of a SHA-256 computation over whole 64-byte blocks.
using Sha256Chain = std::array<std::uint32_t, 8>;

inline constexpr Sha256Chain kSha256Initial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Whether this processor runs both lanes at once.
bool sha256_pair_native();

// Runs `blocks` 64-byte blocks of `a` into `ha` and as many of `b` into `hb`.
void sha256_blocks_pair(Sha256Chain& ha, const std::uint8_t* a, Sha256Chain& hb,
                        const std::uint8_t* b, std::size_t blocks);

// Runs `blocks` 64-byte blocks of `a` into `ha`.
void sha256_blocks(Sha256Chain& ha, const std::uint8_t* a, std::size_t blocks);

// The digest a finished chain stands for: its eight words, big-endian.
Sha256Digest sha256_digest(const Sha256Chain& h);

// The closing blocks of a message whose first `whole_bytes` bytes (a multiple of 64) have been
// run as whole blocks: its remaining `rest` bytes, then `suffix`, the padding and the length,
// in one block or two. `rest` and `suffix` together hold at most 119 bytes.
struct Sha256Tail {
    alignas(16) std::array<std::uint8_t, 128> bytes{};
    std::size_t blocks = 0;

    Sha256Tail(ByteView rest, ByteView suffix, std::uint64_t whole_bytes);
};

// A message in three pieces, hashed without joining them; `head` and `tail` hold at most 56
// bytes each.
struct Sha256Pieces {
    ByteView head;
    ByteView body;
    ByteView tail;
};

// The digests of two messages, run side by side.
std::array<Sha256Digest, 2> sha256_two(const Sha256Pieces& a, const Sha256Pieces& b);

// The incremental state after `done_bytes` bytes (a multiple of 64) whose blocks led to `chain`.
Sha256 sha256_resume(const Sha256Chain& chain, std::uint64_t done_bytes);

}  // namespace vorlane_core::crypto
