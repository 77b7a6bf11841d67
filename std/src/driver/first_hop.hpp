// The first-hop timeout of a destination, as the shared instance a node joined prices it.
#pragma once

#include <cstdint>
#include <optional>

#include "core/src/bytes.hpp"

namespace vorlane_std::driver {

class GaldenNode;

// The first-hop timeout in milliseconds that the shared instance `node` joined gives for
// `destination`, asked over its RPC channel within 5 s; none (with a warning) when it does not
// answer, and at once when the node joins none. Blocks the calling thread; takes the
// node-core lock only to copy the node's identity, from which the RPC key is derived.
std::optional<std::uint64_t> first_hop_timeout(const GaldenNode& node,
                                               const vorlane_core::DestinationHash& destination);

}  // namespace vorlane_std::driver
