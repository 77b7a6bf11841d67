/*
 * Answers one decoded RPC request from the node core and encodes the reply. `reply_value` first
 * resolves the request's hash argument when its kind takes one. It then switches on the kind.
 * Query kinds format the transport tables, links, identities and announce rates through the reply
 * helpers, with times converted against the start instant. Changing kinds call into the transport
 * and report a bool, a count or none. `local_links` and `identity_rows` gather rows for those
 * replies, and `dispatch` encodes the result in the request's format, all under the caller's
 * node-core lock.
 */
#include "std/src/rpc/dispatch.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/src/announce.hpp"
#include "core/src/identity.hpp"
#include "std/src/discovery/discovery.hpp"
#include "std/src/driver/wall_clock.hpp"
#include "std/src/rpc/reply_values.hpp"

namespace vorlane_std::rpc {

using vorlane_core::DestinationHash;
using vorlane_core::IdentityHash;
using vorlane_core::NodeCore;

namespace {

using namespace reply;

RpcValue Bool(bool b) {
    return RpcValue::boolean(b);
}

// The trailing return is reached only for a value outside the listed enumerators.
std::string_view link_state_name(vorlane_core::LinkState s) {
    switch (s) {
        case vorlane_core::LinkState::Pending:
            return "pending";
        case vorlane_core::LinkState::Handshake:
            return "handshake";
        case vorlane_core::LinkState::Active:
            return "active";
        case vorlane_core::LinkState::Stale:
            return "stale";
        case vorlane_core::LinkState::Closed:
            return "closed";
    }
    return "closed";
}

}  // namespace

RpcValue discovered_interfaces_value(const std::optional<std::filesystem::path>& storage_dir) {
    if (!storage_dir) return RpcValue::list({});
    // One wall-clock reading serves both loading and formatting, so both work from the same
    // instant.
    const double now = driver::wall_clock_secs();
    const auto records = discovery::load_discovered_interfaces(*storage_dir, now);
    return discovery::DiscoveredInterface::to_value(records, now);
}

std::vector<LocalLinkRow> collect_link_rows(const vorlane_core::LinkTable& links,
                                            std::uint64_t now_s) {
    std::vector<LocalLinkRow> rows;
    rows.reserve(links.size());
    for (const auto& [id, link] : links) {
        LocalLinkRow row;
        row.has_age = link->established_at_s.has_value();
        // The age is clamped at 0 instead of wrapping the unsigned subtraction: established at 105
        // s with now at 100 s gives 0.
        if (row.has_age)
            row.age = now_s > *link->established_at_s ? now_s - *link->established_at_s : 0;
        row.attached_interface = link->attached_interface;
        row.state = link_state_name(link->state);
        row.link_id = id;
        row.destination_hash = link->destination_hash;
        rows.push_back(row);
    }
    return rows;
}

RpcValue RpcHandlers::local_links(const NodeCore& core) {
    RpcValue::Items items;
    // `now_ms() / 1000` truncates to whole seconds: 12999 ms becomes 12 s.
    for (const auto& r : collect_link_rows(core.links, core.now_ms() / 1000)) {
        // Stays the empty string when the link has no attached interface or the transport has no
        // name for it.
        RpcValue interface = S("");
        if (r.attached_interface)
            if (auto name = core.transport.interface_name(*r.attached_interface))
                interface = RpcValue::str(std::move(*name));
        items.push_back(RpcValue::dict(
            {{S("link_id"), RpcValue::bytes(r.link_id.view())},
             {S("state"), S(r.state)},
             {S("destination_hash"), RpcValue::bytes(r.destination_hash.view())},
             {S("age"), r.has_age ? F(static_cast<double>(r.age)) : RpcValue::none()},
             {S("interface"), std::move(interface)}}));
    }
    return RpcValue::list(std::move(items));
}

std::vector<IdentityRow> RpcHandlers::identity_rows(const NodeCore& core) {
    const auto& t = core.transport;
    // Paths are indexed by destination so each cached announce finds its path by lookup; `emplace`
    // keeps the first row if a destination repeats.
    std::map<DestinationHash, vorlane_core::PathTableRow> paths;
    for (auto& row : t.path_table_rows())
        paths.emplace(row.destination, row);
    // The names this node knows: those of its own registered destinations.
    std::map<vorlane_core::NameHash, std::string> names;
    // `emplace` keeps the first full name when two destinations share a name hash.
    for (const auto& [hash, destination] : core.destinations)
        names.emplace(destination.name_hash, destination.full_name);

    std::vector<IdentityRow> rows;
    // One row per announce cache key; a key whose announce can no longer be fetched is skipped.
    for (const auto& destination : t.storage.announce_cache_keys()) {
        auto announce = t.cached_announce(destination);
        if (!announce) continue;
        const vorlane_core::ByteView key(announce->public_key.data(), announce->public_key.size());
        IdentityRow row;
        // The public key is split into its first 32 and next 32 bytes, which are hashed together
        // into the identity hash; `subspan` requires at least 64 bytes.
        row.identity_hash =
            vorlane_core::identity_hash_from_public_keys(key.subspan(0, 32), key.subspan(32, 32));
        row.destination_hash = destination;
        if (auto n = names.find(announce->name_hash); n != names.end()) row.name = n->second;
        // Without a path entry, `has_path` stays false and the path fields keep their defaults.
        if (auto p = paths.find(destination); p != paths.end()) {
            row.has_path = true;
            row.interface = p->second.interface;
            row.timestamp = p->second.timestamp;
            row.hops = p->second.hops;
            row.via = p->second.via;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

RpcValue RpcHandlers::reply_value(const DispatchContext& ctx) {
    using K = RpcRequestKind;
    const RpcRequest& r = ctx.request;
    NodeCore& core = ctx.core;
    auto& t = core.transport;

    // A hash argument shorter than 16 bytes gets the request's fallback, touching nothing.
    std::optional<DestinationHash> hash;
    if (hash_field_of(r.kind) != RpcHashField::None) {
        hash = DestinationHash::from_prefix(r.hash);
        if (!hash) {
            // Each fallback matches that kind's normal "nothing found" reply: none for hop and
            // packet queries, "unknown" for the interface name, the 6.0 s base timeout, 0 paths
            // dropped, and false for the rest.
            switch (r.kind) {
                case K::GetNextHop:
                case K::GetPacketRssi:
                case K::GetPacketSnr:
                case K::GetPacketQ:
                    return RpcValue::none();
                case K::GetNextHopIfName:
                    return S("unknown");
                case K::GetFirstHopTimeout:
                    return F(6.0);
                case K::DropAllVia:
                    return U(0);
                default:
                    return Bool(false);
            }
        }
    }
    // Dereferences `hash` and reuses its bytes as an identity hash, so it is called only from
    // kinds that passed the hash check above.
    auto identity = [&] { return IdentityHash(hash->bytes); };

    switch (r.kind) {
        case K::GetInterfaceStats:
            return interface_stats(core, ctx.start_instant, ctx.statistics, ctx.interfaces,
                                   ctx.counter_total);
        case K::GetLinkCount:
            return U(t.link_table_rows().size());
        case K::GetLinkTable:
            return local_links(core);
        case K::GetPathTable: {
            // Transport timestamps are converted to wall-clock values through `time_value` against
            // the wall time of the start instant.
            const double anchor = instant_wall_time(ctx.start_instant);
            RpcValue::Items items;
            for (const auto& row : t.path_table_rows()) {
                // With `max_hops` 2, a 3-hop row is skipped; without `max_hops`, every row is
                // kept.
                if (r.max_hops && std::int64_t{row.hops} > *r.max_hops) continue;
                items.push_back(RpcValue::dict(
                    {{S("hash"), RpcValue::bytes(row.destination.view())},
                     {S("timestamp"), time_value(anchor, row.timestamp)},
                     {S("via"),
                      RpcValue::bytes(row.via ? row.via->view() : row.destination.view())},
                     {S("hops"), U(row.hops)},
                     {S("expires"), time_value(anchor, row.expires)},
                     {S("interface"), interface_name_value(t, row.interface)}}));
            }
            return RpcValue::list(std::move(items));
        }
        case K::GetTransportTables: {
            const double anchor = instant_wall_time(ctx.start_instant);
            RpcValue::Entries out;
            RpcValue::Items collections;
            for (const auto& row : t.storage.table_sizes())
                collections.push_back(RpcValue::dict(
                    {{S("name"), S(row.name)},
                     {S("entries"), U(row.entries)},
                     {S("capacity"), row.capacity ? U(*row.capacity) : RpcValue::none()}}));
            out.emplace_back(S("collections"), RpcValue::list(std::move(collections)));
            out.emplace_back(S("table_sizes"), table_size_values(core, t.storage.table_sizes()));
            RpcValue::Items rows_for;
            for (auto table : r.rows)
                rows_for.push_back(S(transport_table_name(table)));
            out.emplace_back(S("rows_for"), RpcValue::list(std::move(rows_for)));
            // Tables are emitted in `TransportTable` order, not request order, and a table
            // requested twice appears once, while `rows_for` above echoes `r.rows` as given.
            for (std::size_t i = 0; i < kTransportTableCount; ++i) {
                const auto table = static_cast<TransportTable>(i);
                if (std::ranges::find(r.rows, table) == r.rows.end()) continue;
                RpcValue v;
                switch (table) {
                    case TransportTable::PathTable:
                        v = path_rows_value(t.path_table_rows(), anchor, t);
                        break;
                    case TransportTable::ReverseTable:
                        v = reverse_rows_value(t.reverse_table_rows(), anchor, t);
                        break;
                    case TransportTable::LinkTable:
                        v = link_rows_value(t.link_table_rows(), anchor, t);
                        break;
                    case TransportTable::AnnounceTable:
                        v = announce_rows_value(t.announce_table_rows(), anchor, t);
                        break;
                    case TransportTable::AnnounceCache:
                        v = announce_cache_rows_value(t.announce_cache_rows(), anchor);
                        break;
                    case TransportTable::Tunnels:
                        v = tunnel_rows_value(t.tunnel_rows(), anchor, t);
                        break;
                    case TransportTable::LocalLinks:
                        v = local_links(core);
                        break;
                }
                out.emplace_back(S(transport_table_name(table)), std::move(v));
            }
            return RpcValue::dict(std::move(out));
        }
        case K::GetIdentityTable:
            return identity_rows_value(identity_rows(core), instant_wall_time(ctx.start_instant),
                                       t);
        case K::GetDiscoveredInterfaces:
            // Uses a value precomputed by the caller when one is given; otherwise the records are
            // read here, under the lock.
            return ctx.discovered ? *ctx.discovered : discovered_interfaces_value(ctx.storage_dir);
        case K::GetRateTable: {
            const double anchor = instant_wall_time(ctx.start_instant);
            RpcValue::Items items;
            for (const auto& destination : t.storage.announce_rate_keys()) {
                const auto* e = t.storage.get_announce_rate(destination);
                if (!e) continue;
                items.push_back(RpcValue::dict(
                    {{S("hash"), RpcValue::bytes(destination.view())},
                     {S("last"), time_value(anchor, e->last)},
                     {S("rate_violations"), U(e->rate_violations)},
                     {S("blocked_until"),
                      e->blocked_until == 0 ? F(0.0) : time_value(anchor, e->blocked_until)},
                     {S("timestamps"), RpcValue::list({})}}));
            }
            return RpcValue::list(std::move(items));
        }
        case K::GetNextHop: {
            auto path = t.path_entry(*hash);
            if (!path) return RpcValue::none();
            // When the path has no next hop, the destination itself is the next hop.
            return RpcValue::bytes(path->next_hop ? path->next_hop->view() : hash->view());
        }
        case K::GetNextHopIfName: {
            auto path = t.path_entry(*hash);
            if (!path) return S("unknown");
            return interface_name_value(t, path->interface);
        }
        case K::GetFirstHopTimeout: {
            auto b = t.next_hop_bitrate(*hash);
            // 6 s plus 500 × 8 / bitrate: a bitrate of 1000 gives 6 + 0.008 × 500 = 10.0. An
            // unknown or zero bitrate gives 6.0, avoiding a division by zero.
            return F(b && *b != 0 ? 6.0 + (8.0 / static_cast<double>(*b)) * 500.0 : 6.0);
        }
        case K::GetPacketRssi:
        case K::GetPacketSnr:
        case K::GetPacketQ:
            return RpcValue::none();
        case K::GetLowestInterfaceBitrate: {
            auto b = compute_lowest_interface_bitrate(core, ctx.statistics, ctx.interfaces);
            return b ? RpcValue::integer(*b) : RpcValue::none();
        }
        case K::GetMediumPathTimeout: {
            auto b = compute_lowest_interface_bitrate(core, ctx.statistics, ctx.interfaces);
            if (!b || *b < 1) return F(0.0);
            // 6 + 2 × 4000 / max(bitrate, 5): a bitrate of 1000 gives 6 + 8 = 14.0, and a bitrate
            // of 2 is raised to 5, giving 1606.0. An unknown bitrate or one below 1 gives 0.0.
            return F(6.0 + 2 * (4000.0 / static_cast<double>(std::max<std::int64_t>(*b, 5))));
        }
        case K::GetActiveLinkCount: {
            const auto rows = t.link_table_rows();
            // Counts only the link table rows marked `validated`.
            return U(std::ranges::count_if(rows, [](const auto& l) { return l.validated; }));
        }
        case K::GetBlackholedIdentities:
            return RpcValue::dict(blackhole_entries_value(t.blackholes));
        case K::IsBlackholed:
            return Bool(t.blackholes.contains(identity()));
        case K::DropPath:
            return Bool(t.drop_path(*hash));
        case K::DropAllVia:
            return U(t.drop_all_via(identity()));
        case K::DropAnnounceQueues:
            // Reports true without touching any queue.
            return Bool(true);
        case K::BlackholeIdentity:
            // True when the transport reports success, none otherwise; the same holds for
            // unblackholing below.
            return t.blackhole_identity(identity(), r.until, r.reason) ? Bool(true)
                                                                       : RpcValue::none();
        case K::UnblackholeIdentity:
            return t.unblackhole_identity(identity()) ? Bool(true) : RpcValue::none();
        case K::DestinationDataUsed:
            return Bool(t.storage.touch_cached_announce(*hash, core.now_ms()));
        case K::DestinationDataRetain:
            return Bool(t.storage.mark_known_dest_used(*hash, core.now_ms()));
        case K::DestinationDataUnretain:
            return Bool(t.storage.set_known_dest_use(*hash, core.now_ms()));
        case K::IdentityDataRetain:
            return Bool(t.mark_identity_destinations(identity()));
        case K::IdentityDataUnretain:
            return Bool(t.touch_identity_destinations(identity()));
    }
    // Reached only for a kind value outside the listed enumerators.
    return RpcValue::none();
}

std::expected<vorlane_core::Bytes, RpcError> RpcHandlers::dispatch(const DispatchContext& ctx) {
    // Encoding is the only step that can fail; `reply_value` always produces a value.
    return encode_reply(reply_value(ctx), ctx.format);
}

}  // namespace vorlane_std::rpc
