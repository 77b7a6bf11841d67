// The two table files of the storage directory, as bytes.
//
// "known_destinations": one MessagePack map from destination hash (bin of 16 bytes; a str of
// 16 read too) to [time (float 64), packet hash (bin), public key (bin of 64), app data (bin,
// or nil), extra (0 unset, -1 negative, or float 64)], written in ascending key order. On
// reading, an entry needs at least the first four elements; one whose key, time or public key
// is unusable is skipped, later keys win over earlier ones, elements after the fifth are
// ignored.
//
// "packet_hashlist": one MessagePack array of 32-byte hashes (bin; str read too); other
// elements are skipped, and the list read comes back deduplicated in ascending order.
//
// Each file is decoded as one value nested at most 1024 deep; bytes after it are ignored.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/storage.hpp"

namespace vorlane_std {

// Why a table file did not decode: a text for `DriverError` Serialization.
using TableDecodeError = std::string;

vorlane_core::Bytes encode_known_destinations(const vorlane_core::KnownDestinationMap& map);
// The entries as given, which must ascend by destination.
vorlane_core::Bytes encode_known_destinations(const vorlane_core::KnownDestinationRefs& refs);
std::expected<vorlane_core::KnownDestinationMap, TableDecodeError> decode_known_destinations(
    vorlane_core::ByteView bytes);

vorlane_core::Bytes encode_packet_hashlist(std::span<const vorlane_core::PacketHash> hashes);
std::expected<std::vector<vorlane_core::PacketHash>, TableDecodeError> decode_packet_hashlist(
    vorlane_core::ByteView bytes);

}  // namespace vorlane_std
