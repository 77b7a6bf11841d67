/*
 * Gives each stamp request a one-line debug text: the ids in fmt's debug form, the inbound stamp
 * as hex, and the target cost. The doubled braces are fmt escapes that print as literal braces.
 */
#include "umbel/src/stamp/requests.hpp"

#include <fmt/format.h>

namespace vorlane_umbel {

std::string InboundStampRequest::debug_string() const {
    return fmt::format("InboundStampRequest {{ message_id: {:?}, stamp: <{}>, target_cost: {} }}",
                       message_id, vorlane_core::to_hex(stamp), target_cost);
}

std::string DeliveryStampRequest::debug_string() const {
    return fmt::format("DeliveryStampRequest {{ message_id: {:?}, target_cost: {} }}", message_id,
                       target_cost);
}

std::string PropagationStampRequest::debug_string() const {
    return fmt::format(
        "PropagationStampRequest {{ message_id: {:?}, transient_id: {:?}, target_cost: {} }}",
        message_id, transient_id, target_cost);
}

}  // namespace vorlane_umbel
