// The per-interface records of the transport: names, modes, kinds, airtime budgets, control
// switches, access codes, and the removal of an interface's traces.
#include "core/src/log.hpp"
#include "core/src/transport/transport.hpp"

namespace vorlane_core {

void Transport::register_interface(InterfaceId id, std::string name) {
    departed_interface_names.erase(id);
    interface_names[id] = std::move(name);
    // Re-registering keeps the first registration time, so the newcomer period of ingress
    // control does not restart.
    if (!ingress_records.contains(id)) {
        IngressRecord r;
        r.registered_at = now_ms();
        ingress_records.emplace(id, r);
    }
}

void Transport::set_interface_kind(InterfaceId id, std::uint8_t kind) {
    if (kind == kInterfaceKindNone)
        interface_kinds.erase(id);
    else
        interface_kinds[id] = kind;
}

void Transport::set_interface_mode(InterfaceId id, std::uint8_t mode) {
    if (mode == static_cast<std::uint8_t>(InterfaceMode::Full))
        interface_modes.erase(id);
    else
        interface_modes[id] = mode;
}

std::uint8_t Transport::interface_mode(InterfaceId id) const {
    auto it = interface_modes.find(id);
    return it == interface_modes.end() ? static_cast<std::uint8_t>(InterfaceMode::Full)
                                       : it->second;
}

void Transport::set_interface_duty_hold(InterfaceId id, bool held) {
    if (held)
        duty_hold.insert(id);
    else
        duty_hold.erase(id);
}

void Transport::set_interface_bitrate(InterfaceId id, std::uint32_t bits_per_second) {
    if (bits_per_second == 0) {
        remove_interface_bitrate(id);
        return;
    }
    // A whole new record: queued announces are discarded and the cap is back at 2 % until
    // the driver writes the configured one.
    AnnounceAirtime record;
    record.bitrate = bits_per_second;
    record.cap = 2;
    announce_airtime[id] = std::move(record);
}

void Transport::remove_interface_bitrate(InterfaceId id) {
    announce_airtime.erase(id);
}

void Transport::set_interface_ingress_control(InterfaceId id, bool on) {
    if (on)
        ingress_control_off.erase(id);
    else
        ingress_control_off.insert(id);
}

void Transport::set_interface_egress_control(InterfaceId id, bool on) {
    if (on)
        egress_control_on.insert(id);
    else
        egress_control_on.erase(id);
}

void Transport::set_interface_record(InterfaceId id, IfacSettings settings) {
    ifac_settings.insert_or_assign(id, std::move(settings));
}

void Transport::remove_interface_record(InterfaceId id) {
    ifac_settings.erase(id);
    // A departed interface that stayed registered would still get a copy of every capped
    // announce, a transmission ring and path-request bookkeeping, for ever.
    if (auto it = interface_names.find(id); it != interface_names.end()) {
        departed_interface_names.insert(id, std::move(it->second));
        interface_names.erase(it);
    }
}

void Transport::purge_interface_tables(InterfaceId id) {
    announces_received.erase(id);
    announce_transmissions.erase(id);
    path_requests_received.erase(id);
    path_requests_sent.erase(id);
    ingress_records.erase(id);
    held_announces.erase(id);
    ingress_control_off.erase(id);
    egress_control_on.erase(id);
}

void Transport::retire_interface(InterfaceId id) {
    interface_hashes.erase(id);
    synthesized_tunnels.erase(id);
    remove_interface_bitrate(id);
    purge_interface_tables(id);
    remove_interface_record(id);
    announce_rate_settings.erase(id);
    drop_path_request_waits(id);
    std::erase_if(discovery_requesters, [&](const auto& r) { return r.second == id; });
    local_client_interfaces.erase(id);
    storage.remove_local_client_dests_via_interface(id);
    rediscovery_interfaces.erase(id);
    peer_counts.erase(id);
    duty_hold.erase(id);
    interface_modes.erase(id);
    interface_kinds.erase(id);
    hardware_mtu.erase(id);
    interface_bitrates.erase(id);
    pacing.erase(id);
    announce_timing.erase(id);
    interface_tunnels.erase(id);
}

void Transport::drop_path_request_waits(InterfaceId id) {
    std::erase_if(path_request_waits, [&](const auto& w) { return w.second.interface == id; });
}

void Transport::void_tunnels_on_interface(InterfaceId id) {
    auto it = interface_tunnels.find(id);
    if (it == interface_tunnels.end()) return;
    TunnelId tunnel = it->second;
    interface_tunnels.erase(it);
    const TunnelEntry* t = tunnels.find(tunnel);
    // A tunnel that was synthesized again on another interface since lives on there.
    if (!t || t->interface != id) return;
    tunnels.set_interface(tunnel, std::nullopt);
    VORLANE_EVENT(kTransportTarget, "TUNNEL_VOIDED", log::kv("tunnel", to_hex(tunnel)),
                  log::kv("iface", iface_event_name(id)));
}

std::vector<DestinationHash> Transport::remove_paths_via_peer(InterfaceId id,
                                                              const TransportId& peer) {
    std::vector<DestinationHash> selected;
    for (const auto& [destination, entry] : storage.path_table_keys()) {
        if (entry.interface != id) continue;
        if (entry.next_hop) {
            if (*entry.next_hop == peer) selected.push_back(destination);
            continue;
        }
        // Heard direct: the peer is the destination's own node when its announce says so.
        const Bytes* cached = storage.get_cached_announce(destination);
        if (!cached) continue;
        auto packet = Packet::unpack(*cached);
        if (!packet) continue;
        auto announce = Announce::parse(*packet);
        if (announce && announce->identity_hash() == peer) selected.push_back(destination);
    }
    for (const auto& destination : selected) {
        storage.remove_path(destination);
        VORLANE_LOG(kTransportTarget, Debug,
                    "Path to <{}> was removed since peer <{}> on {} is gone", destination, peer,
                    iface_log_name(id));
    }
    return selected;
}

}  // namespace vorlane_core
