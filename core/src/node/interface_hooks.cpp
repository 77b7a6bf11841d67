// What the driver tells the node core when an interface, or a neighbour reached through one,
// comes or goes: access codes, re-announcing on a new interface, forgetting what an interface
// taught, pulling paths from a new peer, and tunnel synthesis.
#include <algorithm>

#include "core/src/log.hpp"
#include "core/src/node/node.hpp"

namespace vorlane_core {

namespace {

// A stored path this many hops long, through the same interface the peer came up on, counts as
// learned straight from that peer, and handle_peer_up skips pulling it while it is unexpired.
constexpr std::uint8_t kDirectHops = 1;

}  // namespace

// Hands the queued events to the driver and leaves the queue empty by swapping in an empty vector,
// so each event goes out once. Link ids are rewritten only when some link has a recorded origin.
// The next deadline tells the driver when to call back. Unlike the other handlers, this does not
// call process_transport_actions.
NodeOutput NodeCore::events_only_output() {
    NodeOutput output;
    output.events = std::exchange(pending_events, {});
    if (!link_origins.empty()) rewrite_link_ids(output.events);
    output.next_deadline_ms = next_deadline();
    return output;
}

// Queues one PathLost event for each removed destination, in the order given; an empty list queues
// nothing.
void NodeCore::queue_paths_lost(const std::vector<DestinationHash>& removed) {
    for (const DestinationHash& hash : removed)
        pending_events.emplace_back(node_event::PathLost{hash});
}

// Clears link-table and reverse-table entries that point through the interface, after the caller
// has already removed the paths through it.
void NodeCore::forget_routes_via(InterfaceId interface) {
    transport.storage.remove_links_via_interface(interface);
    transport.storage.remove_reverse_entries_via_interface(interface);
}

// Passing nullopt erases any earlier entry, so an old access code does not stay in force.
void NodeCore::set_interface_record(InterfaceId interface, std::optional<IfacSettings> settings) {
    // An interface without an access code has no entry: the transport checks codes only
    // where it finds one.
    if (settings)
        transport.set_interface_record(interface, std::move(*settings));
    else
        transport.ifac_settings.erase(interface);
}

// Re-sends this node's own announces, then cached local-client announces, on the new interface
// only, and then collects what the transport queued. Now and the wall clock are read once, so
// every re-announce in this call shares them.
NodeOutput NodeCore::handle_interface_up(InterfaceId interface) {
    const std::uint64_t now = now_ms();
    const std::uint64_t wall = transport.check_wall_clock(now);

    // Only what was announced before is announced again.
    std::vector<DestinationHash> candidates;
    // The binary_search below needs this vector in ascending hash order, so it relies on
    // destinations iterating in that order.
    for (const auto& [hash, destination] : destinations)
        if (transport.local_destinations.contains(hash) &&
            transport.storage.get_cached_announce(hash))
            candidates.push_back(hash);

    for (const DestinationHash& hash : candidates) {
        Destination& destination = destinations.at(hash);
        // A destination with an explicit hash stays in candidates, so the cached-announce loop
        // below does not replay it either.
        if (destination.explicit_hash) continue;
        auto packed = pack_own_announce(destination, std::nullopt, now, wall);
        if (!packed) {
            // A Pack error is skipped without a log; other failures are logged. Either way the
            // loop goes on to the next destination.
            if (packed.error().kind != AnnounceErrorKind::Pack)
                VORLANE_LOG(kNodeLogTarget, Warn, "Failed to re-announce <{}> on new interface: {}",
                            hash, packed.error());
            continue;
        }
        send_own_on_interface(interface, std::move(packed->raw));
    }

    // Local-client announces are replayed byte for byte from the cache, not rebuilt. Own
    // destinations already handled above are skipped, as is a missing or empty cached copy.
    for (const DestinationHash& hash : transport.storage.local_client_known_dest_keys()) {
        if (std::binary_search(candidates.begin(), candidates.end(), hash)) continue;
        const Bytes* cached = transport.storage.get_cached_announce(hash);
        if (!cached || cached->empty()) continue;
        VORLANE_LOG(kNodeLogTarget, Debug,
                    "Re-announcing cached local-client dest <{}> on interface recovery", hash);
        send_own_on_interface(interface, *cached);
    }
    return process_transport_actions();
}

// Order matters: paths are removed first so their loss can be reported, then routes, tunnels and
// the interface record. InterfaceDown is queued after every PathLost event.
NodeOutput NodeCore::handle_interface_down(InterfaceId interface) {
    const auto removed = transport.storage.remove_paths_via_interface(interface);
    VORLANE_LOG(kNodeLogTarget, Debug, "Interface {} went down, removed {} paths",
                transport.iface_event_name(interface), removed.size());
    queue_paths_lost(removed);
    forget_routes_via(interface);
    transport.void_tunnels_on_interface(interface);
    transport.retire_interface(interface);
    pending_events.emplace_back(node_event::InterfaceDown{interface});
    return events_only_output();
}

// For each configured name, derives the hash the destination would have under the peer's identity.
// It then asks over this interface for a path to it, unless a fresh direct path is already known
// there.
NodeOutput NodeCore::handle_peer_up(InterfaceId interface, const IdentityHash& peer) {
    std::vector<DestinationHash> wanted;
    wanted.reserve(peer_up_pull_list.size());
    for (const std::string& name : peer_up_pull_list)
        wanted.push_back(destination_hash_from_name_and_identity(name_hash(name, {}), peer));
    const std::uint64_t now = now_ms();

    for (const DestinationHash& hash : wanted) {
        const PathEntry* path = transport.storage.get_path(hash);
        // Only a one-hop, unexpired path on this same interface skips the pull. A two-hop path, or
        // one learned on another interface, is still pulled.
        if (path && path->hops == kDirectHops && path->interface == interface &&
            path->expires > now)
            continue;
        // Each request gets a fresh random 16-byte tag; a failed build is only logged.
        const Hash16 tag = rng->bytes<16>();
        if (auto sent = transport.request_path(hash, interface, tag))
            VORLANE_LOG(kNodeLogTarget, Debug, "Peer <{}> up on {}, pulling path for <{}>", peer,
                        transport.iface_event_name(interface), hash);
        else
            VORLANE_LOG(kNodeLogTarget, Debug, "Failed to build peer-up pull for <{}>: {}", hash,
                        sent.error());
    }

    // The count of re-offered announces only decides whether a line is logged.
    if (const std::size_t n = transport.reoffer_announces(interface, peer); n > 0)
        VORLANE_LOG(kNodeLogTarget, Debug, "Peer <{}> up on {}, re-offered {} stored announces",
                    peer, transport.iface_event_name(interface), n);
    return process_transport_actions();
}

// Only paths through this peer on this interface are removed. Links and reverse entries on the
// interface stay, unlike on interface down.
NodeOutput NodeCore::handle_peer_lost(InterfaceId interface, const IdentityHash& peer) {
    const auto removed = transport.remove_paths_via_peer(interface, peer);
    VORLANE_LOG(kNodeLogTarget, Debug, "Peer <{}> lost on {}, removed {} paths", peer,
                transport.iface_event_name(interface), removed.size());
    queue_paths_lost(removed);
    return events_only_output();
}

// Like interface down, this removes paths, links and reverse entries through the interface. Unlike
// it, the tunnels and the interface record are kept, pending path-request waits on it are dropped,
// and no InterfaceDown event is queued.
NodeOutput NodeCore::handle_shared_instance_lost(InterfaceId interface) {
    const auto removed = transport.storage.remove_paths_via_interface(interface);
    VORLANE_LOG(kNodeLogTarget, Debug, "Shared instance on {} disappeared, dropped {} path(s)",
                transport.iface_event_name(interface), removed.size());
    queue_paths_lost(removed);
    forget_routes_via(interface);
    transport.drop_path_request_waits(interface);
    return events_only_output();
}

// A fresh random 16-byte value goes with each synthesis. A failed send is only logged, and the
// output is built either way.
NodeOutput NodeCore::synthesize_tunnel(InterfaceId interface) {
    const Hash16 random_hash = rng->bytes<16>();
    if (auto sent = transport.synthesize_tunnel(interface, random_hash); !sent)
        VORLANE_LOG(kNodeLogTarget, Warn, "Failed to send tunnel synthesize on interface {}: {}",
                    interface, sent.error());
    return process_transport_actions();
}

}  // namespace vorlane_core
