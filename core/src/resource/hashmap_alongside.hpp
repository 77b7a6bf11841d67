// The map hashes of a resource's parts computed together with the hash of other bytes (the
// plain data the resource hash covers): the two run side by side, which costs little more
// than the map hashes alone where the processor allows it.
#pragma once

#include <optional>
#include <vector>

#include "core/src/crypto/sha256.hpp"
#include "core/src/resource/hashmap.hpp"

namespace vorlane_core {

struct HashmapAndData {
    // As build_resource_hashmap gives them.
    std::optional<std::vector<MapHash>> map_hashes;
    // The state after `data`, ready for more bytes or the digest.
    crypto::Sha256 data_state;
};

// `build_resource_hashmap` of `stream`, and the hash state over `data`.
HashmapAndData build_resource_hashmap_alongside(ByteView stream, std::size_t part_size,
                                                const RandomHash& random_hash, ByteView data);

}  // namespace vorlane_core
