// The settings a node core is built from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/identity.hpp"
#include "core/src/transport/types.hpp"

namespace vorlane_core {

// Room for sixty-four transfers of the default largest size at once.
inline constexpr std::uint64_t kDefaultIncomingResourceBudget = std::uint64_t{64} << 20;

struct NodeCoreConfig {
    TransportConfig transport;
    // The node's transport identity (with private keys); a fresh one is made when absent.
    std::optional<Identity> identity;
    // Identities allowed to use the remote-management destination.
    std::vector<IdentityHash> remote_management_allowed;
    // Destination names whose paths are pulled from a peer that comes up.
    std::optional<std::vector<std::string>> peer_up_pull_list;
    std::uint64_t max_incoming_resource_size = 0;
    // Bytes all incoming transfers together may hold; an advertisement past it is refused as
    // too large. None = kDefaultIncomingResourceBudget, or max_incoming_resource_size when
    // that is larger, so that one transfer of the largest size always fits.
    std::optional<std::uint64_t> incoming_resource_budget;
    bool respond_to_probes = false;
    bool remote_management_enabled = false;
    // Handed unchanged to every incoming resource the node accepts.
    std::uint8_t incoming_resource_option = 0;
    // Largest number of links, outgoing and incoming together; none = no limit.
    std::optional<std::uint64_t> max_links;
    // Largest number of incoming links proven and still waiting for the initiator's RTT
    // packet, whatever max_links says: past it the one waiting longest is dropped. None = the
    // capacity of the storage's link table.
    std::optional<std::uint64_t> max_pending_links;
    // Keepalive interval in seconds given to every new link.
    std::optional<std::uint64_t> keepalive_interval;
};

}  // namespace vorlane_core
