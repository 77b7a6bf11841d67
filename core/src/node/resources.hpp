// What the node core's resource operations take from a link and give back to their caller.
#pragma once

#include <cstdint>

#include "core/src/bytes.hpp"
#include "core/src/node/link_snapshot.hpp"
#include "core/src/node/output.hpp"
#include "core/src/resource/link_params.hpp"

namespace vorlane_core {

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
