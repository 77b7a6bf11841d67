// The offer of a resource: what a sender tells the receiver before any part moves, packed as
// a MessagePack map with one-letter keys.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "core/src/bytes.hpp"
#include "core/src/resource/error.hpp"
#include "core/src/resource/hashmap.hpp"

namespace vorlane_core {

// The six advertisement flags; bits 0-5 of the flags byte in this order.
struct ResourceFlags {
    // The stream is encrypted with the link token (always set by a sender).
    bool encrypted = false;
    // The payload inside the stream is bzip2-compressed.
    bool compressed = false;
    // The transfer has more than one segment.
    bool split = false;
    bool is_request = false;
    bool is_response = false;
    // The plain data begins with a 24-bit big-endian metadata length and the metadata.
    bool has_metadata = false;

    std::uint8_t to_byte() const;
    // Bits 6 and 7 are ignored.
    static ResourceFlags from_byte(std::uint8_t b);

    friend bool operator==(const ResourceFlags&, const ResourceFlags&) = default;
};

struct ResourceAdvertisement {
    // t: length of the encrypted stream, the sum of all part lengths.
    std::uint64_t transfer_size = 0;
    // d: plain size of the whole transfer (metadata prefix included, all segments), before
    // compression.
    std::uint64_t data_size = 0;
    // n
    std::uint32_t num_parts = 0;
    // h: SHA-256 of this resource's plain data followed by `random_hash`.
    Hash32 hash{};
    // r
    RandomHash random_hash{};
    // o: the hash of segment 1 of the transfer.
    Hash32 original_hash{};
    // i, from 1
    std::uint32_t segment_index = 1;
    // l
    std::uint32_t total_segments = 1;
    // q: absent for plain resources; present and possibly empty otherwise.
    std::optional<Bytes> request_id;
    // f
    ResourceFlags flags;
    // m: map hashes of the first parts, 4 bytes each.
    Bytes hashmap;

    // Never fails. With every integer below 128, no request id and one map hash: 110 bytes.
    Bytes pack() const;
    // InvalidAdvertisement for any fault. Unknown keys are skipped, a repeated key keeps its
    // later value, and bytes after the map are ignored.
    static std::expected<ResourceAdvertisement, ResourceError> unpack(ByteView in);

    friend bool operator==(const ResourceAdvertisement&, const ResourceAdvertisement&) = default;
};

}  // namespace vorlane_core
