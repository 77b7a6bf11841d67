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

struct NodeCoreConfig {
    TransportConfig transport;
    // The node's transport identity (with private keys); a fresh one is made when absent.
    std::optional<Identity> identity;
    // Identities allowed to use the remote-management destination.
    std::vector<IdentityHash> remote_management_allowed;
    // Destination names whose paths are pulled from a peer that comes up.
    std::optional<std::vector<std::string>> peer_up_pull_list;
    std::uint64_t max_incoming_resource_size = 0;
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
