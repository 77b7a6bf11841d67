// The records of the node's link table besides the link itself: why a link ended, and the
// establishment retry state of an outgoing link.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorlane_core {

// Carried by LinkClosed; the value is the code on the wire of events.
enum class LinkCloseReason : std::uint8_t {
    LocalClose = 0,
    EstablishmentTimeout = 1,
    ProofInvalid = 2,
    ClosedByPeer = 3,
    StaleTimeout = 4,
    ChannelTeardown = 5,
    IdentifyRejected = 6,
};

std::string_view debug_string(LinkCloseReason r);

// An outgoing link not yet established, with the establishment retries it has left.
struct LinkRetryState {
    std::uint8_t retries_left = 0;
    std::uint8_t attempt = 0;
    friend bool operator==(const LinkRetryState&, const LinkRetryState&) = default;
};

}  // namespace vorlane_core
