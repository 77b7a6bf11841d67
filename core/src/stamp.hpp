// Proof-of-work stamps: a stamp is valid for some material when SHA-256 over the material's
// workblock followed by the stamp falls at or below 2^(256 - cost). The workblock is the
// expensive part; callers build it once per material and test every candidate against it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/src/bytes.hpp"
#include "core/src/crypto/sha256.hpp"
#include "core/src/display.hpp"
#include "core/src/random.hpp"

namespace vorlane_core {

inline constexpr std::size_t kStampWorkblockRound = 256;
inline constexpr unsigned kStampMaxCost = 256;
// The highest cost a search takes on. At 255 and 256 only the three or two smallest of all
// 2^256 hashes pass, so a search for them would never end.
inline constexpr unsigned kStampMaxSearchCost = 254;
// Candidates a search tries between two looks at its cancel flag, unless told otherwise.
inline constexpr std::size_t kStampSearchChunk = 64;

using Stamp = std::array<std::uint8_t, 32>;

// `expansions` rounds of 256 bytes each: round r is HKDF-SHA256 of the material, salted with
// SHA-256 of the material followed by r as a MessagePack unsigned integer, without info.
Bytes stamp_workblock(ByteView material, std::size_t expansions);
// Round `round` of the workblock alone, for callers that hash the workblock as it is made.
void stamp_workblock_round(ByteView material, std::uint64_t round,
                           std::span<std::uint8_t, kStampWorkblockRound> out);

// Leading zero bits of SHA-256(workblock || stamp), 0 to 256.
unsigned stamp_value(ByteView workblock, ByteView stamp);

// The two measures on a stamp hash already computed, for callers that hash themselves.
unsigned stamp_hash_value(const std::array<std::uint8_t, 32>& hash);
bool stamp_hash_meets(const std::array<std::uint8_t, 32>& hash, unsigned cost);

// Cost 0 is always met and a cost above 256 never is, neither needing a hash; otherwise the
// stamp hash, read big-endian, must be at most 2^(256 - cost).
bool stamp_valid(ByteView stamp, unsigned cost, ByteView workblock);

// A stamp a search found, with its value (the leading zero bits of its hash).
struct FoundStamp {
    Stamp stamp{};
    unsigned value = 0;

    friend bool operator==(const FoundStamp&, const FoundStamp&) = default;
};

// Draws candidates from `random` until one meets `cost`, hashing each from a copy of
// `workblock_state` (a SHA-256 state that has taken the whole workblock), so the workblock is
// hashed once for the whole search. `cancel`, when given, is read before the first candidate
// and after every `chunk` candidates (at least 1); once it is raised the search gives none. A
// cost above kStampMaxSearchCost gives none at once.
std::optional<FoundStamp> search_stamp(const crypto::Sha256& workblock_state, unsigned cost,
                                       RandomSource& random,
                                       const std::atomic<bool>* cancel = nullptr,
                                       std::size_t chunk = kStampSearchChunk);

// The cost a generation refused: above kStampMaxSearchCost.
struct StampCostError {
    unsigned cost = 0;

    friend bool operator==(const StampCostError&, const StampCostError&) = default;
};
// "stamp cost {} cannot be met".
std::string to_string(const StampCostError& e);
// "InvalidCost({})".
std::string debug_string(const StampCostError& e);

// A stamp for `material` at `cost` over a workblock of `rounds` rounds, with its value. A cost
// that no search could meet is refused before any work.
std::expected<FoundStamp, StampCostError> generate_stamp(ByteView material, unsigned cost,
                                                         std::size_t rounds, RandomSource& random);

}  // namespace vorlane_core

VORLANE_DISPLAY_FORMATTER(vorlane_core::StampCostError);
