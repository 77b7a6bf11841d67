/*
 * Renders a LinkError either as a human-readable message (to_string) or as its variant name
 * (debug_string). The three variants that carry a field, MtuBelowFloor, PacingDelay and TableFull,
 * include that field in both forms. Each function is a switch over every enumerator, with an empty
 * string only for a kind value outside them.
 */
#include "core/src/link/error.hpp"

#include <fmt/format.h>

#include "core/src/link/link.hpp"

namespace vorlane_core {

std::string to_string(const LinkError& e) {
    switch (e.kind) {
        case LinkErrorKind::InvalidState:
            return "invalid state for operation";
        case LinkErrorKind::InvalidProof:
            return "invalid proof received";
        case LinkErrorKind::KeyExchangeFailed:
            return "key exchange failed";
        case LinkErrorKind::NoDestination:
            return "no destination";
        case LinkErrorKind::InvalidRequest:
            return "invalid link request data";
        case LinkErrorKind::NoIdentity:
            return "no identity to sign with";
        case LinkErrorKind::InvalidRtt:
            return "invalid RTT packet";
        case LinkErrorKind::NotFound:
            return "link not found";
        case LinkErrorKind::UnsupportedMode:
            return "unsupported link encryption mode";
        case LinkErrorKind::MtuBelowFloor:
            // Shows both the offending MTU and kLinkMtuFloor, for example "link MTU 60 is below
            // the floor of 84".
            return fmt::format("link MTU {} is below the floor of {}", e.mtu, kLinkMtuFloor);
        case LinkErrorKind::Busy:
            return "busy";
        case LinkErrorKind::PacingDelay:
            // ready_at_ms is a node clock time, not a duration, so the message names the moment
            // sending may resume.
            return fmt::format("pacing delay until {}ms", e.ready_at_ms);
        case LinkErrorKind::DestinationNotRegistered:
            return "destination not registered on this node";
        case LinkErrorKind::TableFull:
            return fmt::format("link table at its configured cap of {}", e.max);
    }
    // Reached only when kind holds a value outside the enumerators, such as one cast from an
    // unknown code byte.
    return "";
}

std::string debug_string(const LinkError& e) {
    switch (e.kind) {
        case LinkErrorKind::InvalidState:
            return "InvalidState";
        case LinkErrorKind::InvalidProof:
            return "InvalidProof";
        case LinkErrorKind::KeyExchangeFailed:
            return "KeyExchangeFailed";
        case LinkErrorKind::NoDestination:
            return "NoDestination";
        case LinkErrorKind::InvalidRequest:
            return "InvalidRequest";
        case LinkErrorKind::NoIdentity:
            return "NoIdentity";
        case LinkErrorKind::InvalidRtt:
            return "InvalidRtt";
        case LinkErrorKind::NotFound:
            return "NotFound";
        case LinkErrorKind::UnsupportedMode:
            return "UnsupportedMode";
        case LinkErrorKind::MtuBelowFloor:
            // Doubled braces are fmt's escape for literal braces, so an MTU of 60 renders as
            // "MtuBelowFloor { mtu: 60 }".
            return fmt::format("MtuBelowFloor {{ mtu: {} }}", e.mtu);
        case LinkErrorKind::Busy:
            return "Busy";
        case LinkErrorKind::PacingDelay:
            return fmt::format("PacingDelay {{ ready_at_ms: {} }}", e.ready_at_ms);
        case LinkErrorKind::DestinationNotRegistered:
            return "DestinationNotRegistered";
        case LinkErrorKind::TableFull:
            return fmt::format("TableFull {{ max: {} }}", e.max);
    }
    // As in to_string, this is reached only for a kind value no enumerator names.
    return "";
}

}  // namespace vorlane_core
