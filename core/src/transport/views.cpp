// What the management service sees of the transport's tables, and the few edits it may make.
#include "core/src/announce.hpp"
#include "core/src/saturating.hpp"
#include "core/src/transport/transport.hpp"

namespace vorlane_core {

// Each row derives a start time as the expiry minus the lifetime path_lifetime gives for the
// entry's interface, and takes the newest emission time found among the entry's random blobs.
std::vector<PathTableRow> Transport::path_table_rows() const {
    std::vector<PathTableRow> rows;
    for (const auto& [destination, e] : storage.path_table_keys())
        rows.push_back({destination, e.expires, e.interface,
                        sat_sub(e.expires, path_lifetime(e.interface)),
                        latest_emission_time(e.random_blobs), e.hops, e.next_hop});
    return rows;
}

std::vector<ReverseTableRow> Transport::reverse_table_rows() const {
    std::vector<ReverseTableRow> rows;
    // Keys are listed first and each is looked up again; a key with no entry is left out of the
    // result.
    for (const auto& key : storage.reverse_table_keys())
        if (const ReverseEntry* e = storage.get_reverse_entry(key))
            rows.push_back({key, e->receiving_interface, e->outbound_interface, e->timestamp});
    return rows;
}

std::vector<LinkTableRow> Transport::link_table_rows() const {
    std::vector<LinkTableRow> rows;
    for (const auto& key : storage.link_table_keys())
        if (const LinkEntry* e = storage.get_link_entry(key))
            rows.push_back({key, e->destination_hash, e->timestamp, e->next_hop_interface,
                            e->receiving_interface, e->proof_timeout, e->remaining_hops, e->hops,
                            e->validated});
    return rows;
}

std::vector<AnnounceTableRow> Transport::announce_table_rows() const {
    std::vector<AnnounceTableRow> rows;
    for (const auto& key : storage.announce_table_keys())
        if (const AnnounceEntry* e = storage.get_announce_entry(key))
            rows.push_back({e->retransmit_timeout, e->attached_interface, key, e->timestamp,
                            e->receiving_interface, e->packet.size(), e->block_rebroadcasts,
                            e->retries, e->hops, e->local_rebroadcasts});
    return rows;
}

std::vector<AnnounceCacheRow> Transport::announce_cache_rows() const {
    std::vector<AnnounceCacheRow> rows;
    // Each row carries the destination's recorded use time and its used flag next to the cached
    // packet's size; destinations without a cached packet are skipped.
    for (const auto& key : storage.announce_cache_keys())
        if (const Bytes* packet = storage.get_cached_announce(key))
            rows.push_back({storage.get_known_dest_use(key), key, packet->size(),
                            storage.is_known_dest_used(key)});
    return rows;
}

std::vector<TunnelRow> Transport::tunnel_rows() const {
    std::vector<TunnelRow> rows;
    // Each tunnel becomes one row whose nested rows list its stored paths in destination order,
    // with the same newest-emission derivation as path_table_rows.
    tunnels.for_each([&](const TunnelId& id, const TunnelEntry& entry) {
        TunnelRow row{entry.interface, {}, id, entry.expires};
        row.paths.reserve(entry.paths.size());
        for (const auto& [destination, path] : entry.paths)
            row.paths.push_back({destination, path.expires, path.associated_at,
                                 latest_emission_time(path.random_blobs), path.hops,
                                 path.next_hop});
        rows.push_back(std::move(row));
    });
    return rows;
}

std::vector<InterfaceRow> Transport::interface_name_rows() const {
    std::vector<InterfaceRow> rows;
    for (const auto& [id, name] : interface_names) {
        // Bitrate and second bitrate stay empty and kind stays kInterfaceKindNone unless the
        // matching table holds a value for this id.
        InterfaceRow row{name, std::nullopt, std::nullopt, id, kInterfaceKindNone};
        if (auto a = announce_airtime.find(id); a != announce_airtime.end())
            row.bitrate = a->second.bitrate;
        if (auto b = interface_bitrates.find(id); b != interface_bitrates.end())
            row.second_bitrate = b->second;
        if (auto k = interface_kinds.find(id); k != interface_kinds.end()) row.kind = k->second;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Events per second over the span from the oldest kept time to now: 48 times with the oldest
// 12,000 ms ago give 48 * 1000 / 12000 = 4.0. An empty ring, or a now not later than the oldest
// time, gives 0 instead of dividing by zero or by a negative span.
double ring_frequency(const TimeRing& ring, std::uint64_t now_ms) {
    if (ring.times.empty() || now_ms <= ring.times.front()) return 0.0;
    return static_cast<double>(ring.times.size()) * 1000.0 /
           static_cast<double>(now_ms - ring.times.front());
}

std::vector<InterfaceStatsRow> Transport::interface_stats_rows(std::uint64_t now) const {
    auto frequency = [now](const std::map<InterfaceId, TimeRing>& rings, InterfaceId id) {
        auto it = rings.find(id);
        return it == rings.end() ? 0.0 : ring_frequency(it->second, now);
    };
    std::vector<InterfaceStatsRow> rows;
    rows.reserve(interface_names.size());
    for (const auto& [id, name] : interface_names) {
        InterfaceStatsRow row;
        row.name = name;
        row.id = id;
        if (auto b = announce_airtime.find(id); b != announce_airtime.end())
            row.bitrate = b->second.bitrate;
        auto settings = announce_rate_settings.find(id);
        // An interface without its own settings still reports the defaults with_defaults gives for
        // nullopt, which depend on whether transport is enabled.
        row.announce_rate = AnnounceRateSettings::with_defaults(
            settings == announce_rate_settings.end()
                ? std::nullopt
                : std::optional<AnnounceRateSettings>(settings->second),
            config.transport_enabled);
        if (auto m = hardware_mtu.find(id); m != hardware_mtu.end()) row.hw_mtu = m->second;
        row.incoming_announce_frequency = frequency(announces_received, id);
        row.outgoing_announce_frequency = frequency(announce_transmissions, id);
        row.incoming_pr_frequency = frequency(path_requests_received, id);
        row.outgoing_pr_frequency = frequency(path_requests_sent, id);
        if (auto r = ingress_records.find(id); r != ingress_records.end()) {
            row.burst_active = r->second.burst_active;
            // Stored burst times are divided by 1000 before reporting.
            row.burst_activated = r->second.burst_activated / 1000;
            row.pr_burst_active = r->second.pr_burst_active;
            row.pr_burst_activated = r->second.pr_burst_activated / 1000;
        }
        if (auto h = held_announces.find(id); h != held_announces.end())
            row.held_announces = h->second.size();
        row.local_client = local_client_interfaces.contains(id);
        row.mode = interface_mode(id);
        if (auto k = interface_kinds.find(id); k != interface_kinds.end()) row.kind = k->second;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<PathEntry> Transport::path_entry(const DestinationHash& destination) const {
    const PathEntry* entry = storage.get_path(destination);
    return entry ? std::optional<PathEntry>(*entry) : std::nullopt;
}

std::optional<std::string> Transport::interface_name(InterfaceId id) const {
    const std::string* name = printed_interface_name(id);
    return name ? std::optional<std::string>(*name) : std::nullopt;
}

// Destinations are collected before any removal, so the path table is not changed while it is
// being walked; the result is the number of paths removed, 0 when none went via `via`.
std::size_t Transport::drop_all_via(const TransportId& via) {
    std::vector<DestinationHash> selected;
    for (const auto& [destination, entry] : storage.path_table_keys())
        if (entry.next_hop == via) selected.push_back(destination);
    for (const auto& destination : selected)
        storage.remove_path(destination);
    return selected.size();
}

namespace {
// Applies `edit` to every cached announce whose identity matches. `|=` does not short-circuit, so
// each match is edited even after one has returned true; the result is true when any edit returned
// true.
template <class Edit>
bool edit_identity_destinations(Transport& t, const IdentityHash& identity, Edit&& edit) {
    bool any = false;
    for (const auto& destination : t.storage.announce_cache_keys())
        if (t.cached_announce_identity(destination) == identity) any |= edit(destination);
    return any;
}
}  // namespace

bool Transport::mark_identity_destinations(const IdentityHash& owner) {
    // Read once, so every destination of the identity gets the same time.
    const std::uint64_t now = now_ms();
    return edit_identity_destinations(*this, owner, [&](const DestinationHash& d) {
        return storage.mark_known_dest_used(d, now);
    });
}

bool Transport::touch_identity_destinations(const IdentityHash& owner) {
    const std::uint64_t now = now_ms();
    return edit_identity_destinations(
        *this, owner, [&](const DestinationHash& d) { return storage.set_known_dest_use(d, now); });
}

}  // namespace vorlane_core
