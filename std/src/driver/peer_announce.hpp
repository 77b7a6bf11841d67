// The driver's re-announce when an interface reports that a peer has come up: the announce
// policy decides whether this peer may get one now, and the node core builds it.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "core/src/node/output.hpp"
#include "nrf/announce-policy/src/announce_policy.hpp"
#include "std/src/driver/processor.hpp"

namespace vorlane_std::driver {

// The node core's re-announce of its own destinations towards one peer on one interface: the
// number of destinations announced and the output carrying the announces.
using Reannounce = std::function<std::pair<std::uint64_t, vorlane_core::NodeOutput>(
    StdNodeCore& core, vorlane_core::InterfaceId iface, const announce_policy::PeerUp& peer)>;

// The default re-announce: each own destination that was announced before (and so has its
// announce cached) is announced once more, on `iface` only, with the app data it last announced; a
// destination whose announce cannot be built is logged and skipped.
std::pair<std::uint64_t, vorlane_core::NodeOutput> reannounce_own_destinations(
    StdNodeCore& core, vorlane_core::InterfaceId iface, const announce_policy::PeerUp& peer);

// Asks the policy about `peer` on `iface` at node-clock `now_ms` and, when it allows, has the
// node core re-announce; an empty output when withheld (logged ANNOUNCE_WITHHELD).
vorlane_core::NodeOutput announce_on_peer_up(StdNodeCore& core,
                                             announce_policy::AnnouncePolicy& policy,
                                             vorlane_core::InterfaceId iface,
                                             const announce_policy::PeerUp& peer,
                                             std::uint64_t now_ms, bool clock_usable,
                                             const Reannounce& reannounce);

}  // namespace vorlane_std::driver
