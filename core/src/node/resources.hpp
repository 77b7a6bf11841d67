// What the node core's resource operations take from a link and give back to their caller.
#pragma once

#include <cstdint>

#include "core/src/bytes.hpp"
#include "core/src/node/output.hpp"
#include "core/src/resource/link_params.hpp"

namespace vorlane_core {

// The facts of a link an outgoing resource is built from, copied so that the building (which
// may compress a whole segment) could run away from the node core.
struct ResourceLinkSnapshot {
    // The resolved id.
    LinkId link_id;
    std::uint64_t now_ms = 0;
    std::uint64_t mdu = 0;
    // MTU, link key and whether the link is Active.
    ResourceLinkParams link;
};

struct SentResource {
    Hash32 resource_hash{};
    NodeOutput output;
};

struct SentRequestResource {
    Hash32 resource_hash{};
    Hash16 request_id{};
    NodeOutput output;
};

}  // namespace vorlane_core
