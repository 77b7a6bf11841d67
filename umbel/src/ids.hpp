// The two 32-byte names of an Umbel message. They are different hashes of different bytes and
// are never interchangeable, so each has a type of its own:
//   MessageId    SHA-256 over destination hash | source hash | payload without stamp: the
//                sender's name for the message, what its signature covers and what a
//                recipient de-duplicates deliveries by;
//   TransientId  SHA-256 over a propagated message's `umbel_data` (encrypted, stamp removed):
//                what a propagation node stores, offers, lists and names files by.
#pragma once

#include <string_view>

#include "core/src/bytes.hpp"

namespace vorlane_umbel {

struct MessageIdTag {
    static constexpr std::string_view name = "MessageId";
};
struct TransientIdTag {
    static constexpr std::string_view name = "TransientId";
};

using MessageId = vorlane_core::FixedBytes<32, MessageIdTag>;
using TransientId = vorlane_core::FixedBytes<32, TransientIdTag>;

// SHA-256 of a propagated message's `umbel_data`, its stamp not included.
TransientId transient_id(vorlane_core::ByteView umbel_data);

}  // namespace vorlane_umbel
