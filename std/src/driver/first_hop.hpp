// The first-hop timeout of a destination, as the shared instance a node joined prices it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/src/bytes.hpp"
#include "core/src/identity.hpp"

namespace vorlane_std::driver {

class GaldenNode;

// The first-hop timeout in milliseconds that the shared instance `node` joined gives for
// `destination`, asked over its RPC channel within 5 s with the key derived from
// `instance_identity`, the shared instance's transport identity; none (with a warning) when it
// does not answer, and at once when the node joins none. When the identity is not at hand
// (the error says why) the shared instance is not asked: a debug line says so and the result
// is none. Blocks the calling thread.
std::optional<std::uint64_t> first_hop_timeout(
    const GaldenNode& node, const vorlane_core::DestinationHash& destination,
    const std::expected<vorlane_core::Identity, std::string>& instance_identity);

}  // namespace vorlane_std::driver
