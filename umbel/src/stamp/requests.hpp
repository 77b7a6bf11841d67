// The stamp work the Umbel router asks of its owner, handed out in its events: a received
// message's stamp to check, and the stamps wanted for outbound messages.
#pragma once

#include <cstdint>
#include <string>

#include "core/src/stamp.hpp"
#include "umbel/src/ids.hpp"

namespace vorlane_umbel {

// Check the stamp of a received message.
struct InboundStampRequest {
    MessageId message_id;
    vorlane_core::Stamp stamp{};
    std::uint8_t target_cost = 0;

    friend bool operator==(const InboundStampRequest&, const InboundStampRequest&) = default;
    std::string debug_string() const;
};

// A delivery stamp is wanted for an outbound message.
struct DeliveryStampRequest {
    MessageId message_id;
    std::uint8_t target_cost = 0;

    friend bool operator==(const DeliveryStampRequest&, const DeliveryStampRequest&) = default;
    std::string debug_string() const;
};

// A propagation stamp is wanted for an outbound propagated message.
struct PropagationStampRequest {
    MessageId message_id;
    TransientId transient_id;
    std::uint8_t target_cost = 0;

    friend bool operator==(const PropagationStampRequest&,
                           const PropagationStampRequest&) = default;
    std::string debug_string() const;
};

}  // namespace vorlane_umbel
