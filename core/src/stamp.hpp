// Proof-of-work stamps: a stamp is valid for some material when SHA-256 over the material's
// workblock followed by the stamp falls at or below 2^(256 - cost). The workblock is the
// expensive part; callers build it once per material and test every candidate against it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/src/bytes.hpp"

namespace vorlane_core {

inline constexpr std::size_t kStampWorkblockRound = 256;
inline constexpr unsigned kStampMaxCost = 256;

// `expansions` rounds of 256 bytes each: round r is HKDF-SHA256 of the material, salted with
// SHA-256 of the material followed by r as a MessagePack unsigned integer, without info.
Bytes stamp_workblock(ByteView material, std::size_t expansions);

// Leading zero bits of SHA-256(workblock || stamp), 0 to 256.
unsigned stamp_value(ByteView workblock, ByteView stamp);

// The two measures on a stamp hash already computed, for callers that hash themselves.
unsigned stamp_hash_value(const std::array<std::uint8_t, 32>& hash);
bool stamp_hash_meets(const std::array<std::uint8_t, 32>& hash, unsigned cost);

// Cost 0 is always met and a cost above 256 never is, neither needing a hash; otherwise the
// stamp hash, read big-endian, must be at most 2^(256 - cost).
bool stamp_valid(ByteView stamp, unsigned cost, ByteView workblock);

}  // namespace vorlane_core
