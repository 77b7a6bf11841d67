// The three small payloads the ends of a transfer exchange besides the advertisement and
// the parts: the part request, the hashmap update and the resource proof.
//
//   part request    flag (1) [last map hash (4) when flag = 0xFF] | hash (32) | map hashes (4 each)
//   hashmap update  hash (32) | 0x92 | segment (MessagePack uint) | map hashes (MessagePack bin)
//   proof           hash (32) | SHA-256(plain data ‖ hash) (32)
#pragma once

#include <cstdint>
#include <optional>

#include "core/src/bytes.hpp"
#include "core/src/resource/hashmap.hpp"

namespace vorlane_core {

// The first byte of a part request whose window reached a part with no known map hash.
inline constexpr std::uint8_t kHashmapExhausted = 0xFF;
inline constexpr std::size_t kResourceProofLen = 64;

// A part request as read by the sender; views into the payload.
struct PartRequestView {
    bool exhausted = false;
    // With `exhausted`: the last map hash the receiver knows.
    MapHash last_map_hash{};
    ByteView hash;
    // The requested map hashes, 4 bytes each (a shorter remainder is dropped).
    ByteView map_hashes;

    std::size_t count() const { return map_hashes.size() / 4; }
    MapHash map_hash(std::size_t i) const;
};

enum class PartRequestFault : std::uint8_t {
    Empty,
    // Shorter than its header: 37 bytes with the exhausted flag, 33 without.
    Truncated,
};

// Either the request or why it can't be one.
struct PartRequestParse {
    std::optional<PartRequestView> request;
    PartRequestFault fault = PartRequestFault::Empty;
};
PartRequestParse parse_part_request(ByteView payload);

// A hashmap update as read by the receiver; absent when malformed. Bytes after the bin are
// ignored.
struct HashmapUpdateView {
    ByteView hash;
    std::uint64_t segment = 0;
    ByteView map_hashes;
};
std::optional<HashmapUpdateView> parse_hashmap_update(ByteView payload);
Bytes build_hashmap_update(const Hash32& hash, std::uint64_t segment, ByteView map_hashes);

}  // namespace vorlane_core
