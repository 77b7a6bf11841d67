// Up to sixteen SHA-256 computations run side by side, one in each 32-bit lane of the
// processor's 512-bit vectors. A message block on the SHA instructions is one long chain of
// dependent rounds, which two lanes already fill; the vector units instead run sixteen
// chains at once, each round a handful of whole-vector operations, and so hash a batch of
// short messages (received frames) in well under half the time. Each lane's blocks, padding
// included, are read from the message straight into the vectors, with no copy. Without those
// instructions the messages are hashed one after another, with the same results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/src/crypto/sha256.hpp"

namespace vorlane_core::crypto {

inline constexpr std::size_t kSha256Lanes = 16;

// A message of one byte followed by `rest` (the shape of a packet's hashable part).
struct Sha256ByteThen {
    std::uint8_t first = 0;
    ByteView rest;
};

// Whether this processor runs the sixteen lanes at once.
bool sha256_multi_native();

// The digests of up to kSha256Lanes messages, into `out` (at least as long). A lane with
// fewer blocks than the others waits out the rest, so the messages should be of similar
// length.
void sha256_byte_then_multi(std::span<const Sha256ByteThen> messages, std::span<Sha256Digest> out);

}  // namespace vorlane_core::crypto
