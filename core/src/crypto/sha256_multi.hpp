// Up to sixteen SHA-256 computations run side by side, one in each 32-bit lane of the
// processor's 512-bit vectors. A message block on the SHA instructions is one long chain of
// dependent rounds, which two lanes already fill; the vector units instead run sixteen
// chains at once, each round a handful of whole-vector operations, and so hash a batch of
// short messages (received frames) in well under half the time. Without those instructions
// the lanes run one after another through the single-message path, with the same results.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/src/crypto/sha256_pair.hpp"

namespace vorlane_core::crypto {

inline constexpr std::size_t kSha256Lanes = 16;

// A message's padded blocks as up to three runs of whole 64-byte blocks in memory, in order.
struct Sha256BlockRuns {
    std::array<const std::uint8_t*, 3> at{};
    std::array<std::size_t, 3> blocks{};

    std::size_t total() const { return blocks[0] + blocks[1] + blocks[2]; }
};

// Whether this processor runs the sixteen lanes at once.
bool sha256_multi_native();

// For each of up to kSha256Lanes messages, the chaining value after all its blocks, started
// from kSha256Initial. A lane with fewer blocks than the others waits out the rest, so the
// messages should be of similar length.
void sha256_runs_multi(std::span<const Sha256BlockRuns> lanes, std::span<Sha256Chain> out);

}  // namespace vorlane_core::crypto
