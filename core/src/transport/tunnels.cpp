// Tunnels on the transport: sending a synthesis, receiving one (which restores the paths kept
// behind a tunnel that comes back), and their expiry.
#include "core/src/announce.hpp"
#include "core/src/log.hpp"
#include "core/src/saturating.hpp"
#include "core/src/transport/transport.hpp"

namespace vorlane_core {

std::expected<std::optional<TunnelId>, TransportSendError> Transport::synthesize_tunnel(
    InterfaceId id, const Hash16& random_hash) {
    // An unknown interface or a failed signing yields no tunnel rather than an error; errors are
    // only for packing failures.
    auto hash = interface_hashes.find(id);
    if (hash == interface_hashes.end()) return std::nullopt;
    const Hash32 interface_hash = hash->second;

    auto payload = build_tunnel_synthesize(identity, interface_hash, random_hash);
    if (!payload) {
        VORLANE_LOG(kTransportTarget, Warn, "Could not synthesize tunnel on {}: {}",
                    iface_log_name(id), payload.error());
        return std::nullopt;
    }

    // This is the one packet form receive_tunnel_synthesize accepts, so the two must change
    // together.
    Packet packet;
    packet.header_type = HeaderType::Header1;
    packet.transport_type = TransportType::Broadcast;
    packet.destination_type = DestinationType::Plain;
    packet.packet_type = PacketType::Data;
    packet.context = PacketContext::None;
    packet.destination_hash = tunnel_synthesize_destination;
    auto inline_payload = PacketPayload::inline_copy(*payload);
    if (!inline_payload) return std::unexpected(TransportSendError(inline_payload.error()));
    packet.payload_data = std::move(*inline_payload);
    std::array<std::uint8_t, kMtu> buf{};
    auto len = packet.pack_into(buf);
    if (!len) return std::unexpected(TransportSendError(len.error()));

    // Only the first len bytes of the MTU-sized buffer are sent.
    send_on_interface(id, Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*len)),
                      std::nullopt, std::nullopt);
    counters.packets_sent += 1;

    const PublicKeyBytes public_key = identity.public_key_bytes();
    // Computed the way the receiver computes it from the payload, so both ends name the tunnel
    // alike; a later synthesis on the same interface replaces the stored id.
    const TunnelId tunnel = tunnel_id(public_key, interface_hash);
    synthesized_tunnels.insert_or_assign(id, tunnel);
    VORLANE_EVENT(kTransportTarget, "TUNNEL_SYNTHESIZE_SENT", log::kv("tunnel", to_hex(tunnel)),
                  log::kv("iface", iface_event_name(id)));
    return tunnel;
}

void Transport::receive_tunnel_synthesize(const Packet& packet, InterfaceId interface) {
    // Only the form synthesize_tunnel sends. Any other form of the same payload hashes
    // differently, so the duplicate filter would let a captured synthesis through again.
    if (packet.header_type != HeaderType::Header1 ||
        packet.transport_type != TransportType::Broadcast ||
        packet.destination_type != DestinationType::Plain || packet.context_flag ||
        packet.context != PacketContext::None) {
        VORLANE_LOG(kTransportTarget, Trace, "Dropped tunnel synthesize in a foreign packet form");
        return;
    }
    auto synthesis = split_tunnel_synthesize(packet.payload());
    if (!synthesis) {
        VORLANE_LOG(kTransportTarget, Trace, "Dropped malformed tunnel synthesize packet len={}",
                    packet.payload().size());
        return;
    }
    // A replay must not move the tunnel (and the paths it restores) to the interface it was
    // replayed on; refused before the signature, it costs no verification either.
    if (tunnel_replays.contains(synthesis->random_hash)) {
        VORLANE_LOG(kTransportTarget, Trace, "Dropped replayed tunnel synthesize on {}",
                    iface_log_name(interface));
        return;
    }
    // A public key that does not parse cannot verify anything, so the packet stops here.
    auto sender = Identity::from_public_key(synthesis->public_key);
    if (!sender) {
        VORLANE_LOG(kTransportTarget, Trace, "Dropped tunnel synthesize with invalid public key");
        return;
    }
    auto signed_data = tunnel_signed_data(synthesis->public_key, synthesis->interface_hash,
                                          synthesis->random_hash);
    if (!sender->verify(signed_data, synthesis->signature)) {
        VORLANE_LOG(kTransportTarget, Trace, "Dropped tunnel synthesize with invalid signature");
        return;
    }

    // Recorded only after the signature checks out, so unsigned packets cannot push real hashes
    // out of the bounded filter.
    tunnel_replays.insert(synthesis->random_hash);
    const TunnelId tunnel = tunnel_id(synthesis->public_key, synthesis->interface_hash);
    const std::uint64_t now = now_ms();
    // sat_add caps the expiry instead of wrapping when the clock is near the top of its range.
    const std::uint64_t expires = sat_add(now, kTunnelLifetimeMs);
    interface_tunnels.insert_or_assign(interface, tunnel);

    // A renewal keeps the stored paths; a new tunnel has none to restore, so it returns here.
    const bool is_new = tunnels.bind(tunnel, interface, expires);
    if (is_new) {
        VORLANE_EVENT(kTransportTarget, "TUNNEL_ESTABLISHED", log::kv("tunnel", to_hex(tunnel)),
                      log::kv("iface", iface_event_name(interface)));
        return;
    }

    // A copy, so the loop below does not read through a pointer into the table; stale entries are
    // removed only after the loop.
    const std::map<DestinationHash, TunnelPath> stored = tunnels.find(tunnel)->paths;
    VORLANE_EVENT(kTransportTarget, "TUNNEL_REAPPEARED", log::kv("tunnel", to_hex(tunnel)),
                  log::kv("iface", iface_event_name(interface)), log::kv("paths", stored.size()));
    std::vector<DestinationHash> stale;
    for (const auto& [destination, path] : stored) {
        const PathEntry* current = storage.get_path(destination);
        bool restore;
        if (!current) {
            // With no current path, a stored one is restored only while it has not expired.
            restore = now < path.expires;
        } else {
            // Example: stored 2 hops against a live current path of 3 hops with equal emission
            // times restores; stored 4 hops against a live 3-hop path is stale, unless the current
            // one has expired.
            restore = (path.hops <= current->hops || now > current->expires) &&
                      latest_emission_time(path.random_blobs) >=
                          latest_emission_time(current->random_blobs);
        }
        if (!restore) {
            stale.push_back(destination);
            continue;
        }
        PathEntry entry;
        entry.random_blobs = path.random_blobs;
        entry.expires = path.expires;
        // The restored path points at the interface the synthesis arrived on, not the one it was
        // learned over.
        entry.interface = interface;
        entry.next_hop = path.next_hop;
        entry.hops = path.hops;
        storage.insert_path(destination, std::move(entry));
        storage.insert_path_state(destination, static_cast<std::uint8_t>(PathState::Undetermined));
        VORLANE_EVENT(
            kTransportTarget, "PATH_RESTORED", log::kv("dst", destination.hex()),
            log::kv("hops", path.hops), log::kv("iface", iface_event_name(interface)),
            log::kv("next_hop", path.next_hop ? std::optional(path.next_hop->hex()) : std::nullopt),
            log::kv("source", "tunnel"));
    }
    // Paths that lost out are dropped from the tunnel so a later reappearance does not weigh them
    // again.
    for (const auto& destination : stale)
        tunnels.remove_path(tunnel, destination);
}

void Transport::expire_tunnels() {
    const std::uint64_t now = now_ms();
    // Sweeps at most once per kTunnelSweepIntervalMs.
    if (now < sat_add(last_tunnel_sweep, kTunnelSweepIntervalMs)) return;
    last_tunnel_sweep = now;

    std::vector<TunnelId> expired;
    std::vector<std::pair<TunnelId, DestinationHash>> stale;
    // for_each gives read-only access, so victims are collected first and the table is changed
    // only after the walk.
    tunnels.for_each([&](const TunnelId& id, const TunnelEntry& entry) {
        // An expired tunnel is erased with all its paths, so its paths need no separate check.
        if (entry.expires < now) {
            expired.push_back(id);
            return;
        }
        for (const auto& [destination, path] : entry.paths)
            if (sat_add(path.associated_at, kTunnelLifetimeMs) < now)
                stale.emplace_back(id, destination);
    });
    for (const auto& [id, destination] : stale)
        tunnels.remove_path(id, destination);
    for (const auto& id : expired) {
        tunnels.erase(id);
        // Interface mappings pointing at the erased tunnel are cleared so none names a tunnel that
        // no longer exists.
        std::erase_if(interface_tunnels, [&](const auto& kv) { return kv.second == id; });
    }
}

}  // namespace vorlane_core
