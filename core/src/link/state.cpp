/*
 * Gives readable names for link states and link phases. The state switch maps each enumerator to
 * its name and falls back to an empty string for any other value. The phase formatter checks the
 * two pending alternatives in turn and reports every other alternative as "Established".
 */
#include "core/src/link/state.hpp"

#include <fmt/format.h>

namespace vorlane_core {

std::string_view debug_string(LinkState s) {
    switch (s) {
        case LinkState::Pending:
            return "Pending";
        case LinkState::Handshake:
            return "Handshake";
        case LinkState::Active:
            return "Active";
        case LinkState::Stale:
            return "Stale";
        case LinkState::Closed:
            return "Closed";
    }
    return "";
}

std::string debug_string(const LinkPhase& p) {
    if (const auto* o = std::get_if<link_phase::PendingOutgoing>(&p))
        return fmt::format("PendingOutgoing {{ created_at_ms: {} }}", o->created_at_ms);
    if (const auto* i = std::get_if<link_phase::PendingIncoming>(&p))
        return fmt::format("PendingIncoming {{ proof_sent_at_ms: {} }}", i->proof_sent_at_ms);
    return "Established";
}

}  // namespace vorlane_core
