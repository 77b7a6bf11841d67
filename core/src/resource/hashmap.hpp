// Map hashes: the 4-byte names of a resource's parts, salted with the resource's random hash,
// and the hashmap built from them with a guard against repeats close enough to be confused.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "core/src/bytes.hpp"

namespace vorlane_core {

using MapHash = std::array<std::uint8_t, 4>;
// A map hash as one word, for comparing and sorting them cheaply.
inline std::uint32_t map_hash_word(const MapHash& mh) {
    std::uint32_t w;
    std::memcpy(&w, mh.data(), sizeof w);
    return w;
}
// The salt of a resource's map hashes and of its resource hash.
using RandomHash = std::array<std::uint8_t, 4>;

// Map hashes travel in hashmap segments of this many entries; the advertisement carries the
// first segment, hashmap updates the later ones.
inline constexpr std::uint64_t kHashmapSegmentLen = 74;
// Within any run of this many consecutive parts no two map hashes are equal, so a receiver
// can name a part by its map hash inside any window narrower than that.
inline constexpr std::size_t kCollisionGuardSpan = 225;

// The first 4 bytes of SHA-256(part ‖ random_hash), the part taken as it travels.
MapHash resource_map_hash(ByteView part, const RandomHash& random_hash);

// The map hashes of the parts of `stream` (cut every `part_size` bytes, the last part possibly
// shorter; a size of 0 counts as 1) in order, or absent when one equals any of the 224 before
// it: the sender then draws another random hash and tries again.
std::optional<std::vector<MapHash>> build_resource_hashmap(ByteView stream, std::size_t part_size,
                                                           const RandomHash& random_hash);

// Whether no map hash of `map_hashes` equals any of the 224 before it.
bool resource_hashmap_admissible(const std::vector<MapHash>& map_hashes);

}  // namespace vorlane_core
