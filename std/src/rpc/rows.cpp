/*
 * Builds the reply values for the transport's tables, the identity table, the table sizes and the
 * blackhole list. Two local helpers carry the common shape: `list_of` maps a span of rows through
 * a per-row lambda into a list, and `optional_value` turns an absent field into None. Every
 * node-clock time goes through `time_value` with the caller's anchor, and every interface id goes
 * through `interface_name_value` against the transport passed as `names`. The tunnel builder nests
 * the tunnel-path builder for each tunnel's paths, and it is the only builder that calls another.
 */
#include "std/src/rpc/rows.hpp"

#include "std/src/rpc/reply_values.hpp"
#include "std/src/rpc/request.hpp"

namespace vorlane_std::rpc {

namespace {

using namespace reply;

// A present value goes through `f` and an absent one becomes None; `f` must return an RpcValue so
// that both arms of the conditional share one type.
template <class T, class F>
RpcValue optional_value(const std::optional<T>& v, F&& f) {
    return v ? f(*v) : RpcValue::none();
}
// Gives one element per row, in span order, with the vector sized once up front; an empty span
// gives an empty list rather than None.
template <class Row, class F>
RpcValue list_of(std::span<const Row> rows, F&& f) {
    RpcValue::Items items;
    items.reserve(rows.size());
    for (const Row& row : rows)
        items.push_back(f(row));
    return RpcValue::list(std::move(items));
}

}  // namespace

// `t_ms` is made a double before the division so the milliseconds survive as a fraction. Example:
// anchor 1000.5 and t_ms 2500 give 1000.5 + 2.5 = 1003.0; integer division would have given
// 1002.5.
RpcValue time_value(double anchor, std::uint64_t t_ms) {
    return RpcValue::floating(anchor + static_cast<double>(t_ms) / 1000.0);
}

// The name is moved out of the returned optional into the value; an id with no name reports the
// string "unknown" rather than None.
RpcValue interface_name_value(const Transport& names, InterfaceId id) {
    auto name = names.interface_name(id);
    return RpcValue::str(name ? std::move(*name) : std::string("unknown"));
}

RpcValue path_rows_value(std::span<const vorlane_core::PathTableRow> rows, double anchor,
                         const Transport& names) {
    return list_of(rows, [&](const vorlane_core::PathTableRow& r) {
        // A row without `via` reports its own destination as "via", so that key is always bytes
        // and never None.
        return RpcValue::dict({{S("hash"), B(r.destination)},
                               {S("timestamp"), time_value(anchor, r.timestamp)},
                               {S("via"), r.via ? B(*r.via) : B(r.destination)},
                               {S("hops"), I(r.hops)},
                               {S("expires"), time_value(anchor, r.expires)},
                               {S("interface"), interface_name_value(names, r.interface)},
                               {S("announce_emitted"), U(r.announce_emitted)}});
    });
}

// Tunnel paths carry no interface, so this builder needs no transport; `tunnel_rows_value` nests
// its result under each tunnel's "paths".
RpcValue tunnel_path_rows_value(std::span<const vorlane_core::TunnelPathRow> rows, double anchor) {
    return list_of(rows, [&](const vorlane_core::TunnelPathRow& r) {
        return RpcValue::dict({{S("hash"), B(r.destination)},
                               {S("hops"), I(r.hops)},
                               {S("via"), r.via ? B(*r.via) : B(r.destination)},
                               {S("expires"), time_value(anchor, r.expires)},
                               {S("timestamp"), time_value(anchor, r.timestamp)},
                               {S("announce_emitted"), U(r.announce_emitted)}});
    });
}

RpcValue tunnel_rows_value(std::span<const vorlane_core::TunnelRow> rows, double anchor,
                           const Transport& names) {
    return list_of(rows, [&](const vorlane_core::TunnelRow& r) {
        // A tunnel with no interface reports None, which is distinct from the "unknown" given for
        // an interface id that has no name.
        return RpcValue::dict(
            {{S("tunnel_id"), B(r.tunnel_id)},
             {S("interface"),
              optional_value(r.interface,
                             [&](InterfaceId id) { return interface_name_value(names, id); })},
             {S("expires"), time_value(anchor, r.expires)},
             {S("paths"), tunnel_path_rows_value(r.paths, anchor)}});
    });
}

RpcValue reverse_rows_value(std::span<const vorlane_core::ReverseTableRow> rows, double anchor,
                            const Transport& names) {
    return list_of(rows, [&](const vorlane_core::ReverseTableRow& r) {
        // Both interfaces are resolved through the transport, so each one is a name or "unknown"
        // and never None.
        return RpcValue::dict(
            {{S("hash"), B(r.packet_hash)},
             {S("receiving_interface"), interface_name_value(names, r.receiving_interface)},
             {S("outbound_interface"), interface_name_value(names, r.outbound_interface)},
             {S("timestamp"), time_value(anchor, r.timestamp)}});
    });
}

RpcValue announce_rows_value(std::span<const vorlane_core::AnnounceTableRow> rows, double anchor,
                             const Transport& names) {
    return list_of(rows, [&](const vorlane_core::AnnounceTableRow& r) {
        // "retransmit_timeout" and "attached_interface" are optional and become None when absent.
        // "block_rebroadcasts" is a boolean, and the other counts are integers.
        return RpcValue::dict(
            {{S("hash"), B(r.destination)},
             {S("timestamp"), time_value(anchor, r.timestamp)},
             {S("retransmit_timeout"),
              optional_value(r.retransmit_timeout,
                             [&](std::uint64_t t) { return time_value(anchor, t); })},
             {S("retries"), I(r.retries)},
             {S("receiving_interface"), interface_name_value(names, r.receiving_interface)},
             {S("hops"), I(r.hops)},
             {S("packet_length"), U(r.packet_length)},
             {S("local_rebroadcasts"), I(r.local_rebroadcasts)},
             {S("block_rebroadcasts"), RpcValue::boolean(r.block_rebroadcasts)},
             {S("attached_interface"), optional_value(r.attached_interface, [&](InterfaceId id) {
                  return interface_name_value(names, id);
              })}});
    });
}

RpcValue announce_cache_rows_value(std::span<const vorlane_core::AnnounceCacheRow> rows,
                                   double anchor) {
    return list_of(rows, [&](const vorlane_core::AnnounceCacheRow& r) {
        // The "retained" key reports the row's `used` flag; "last_used" is None when the row has
        // no time.
        return RpcValue::dict({{S("hash"), B(r.destination)},
                               {S("packet_length"), U(r.packet_length)},
                               {S("retained"), RpcValue::boolean(r.used)},
                               {S("last_used"), optional_value(r.last_used, [&](std::uint64_t t) {
                                    return time_value(anchor, t);
                                })}});
    });
}

RpcValue link_rows_value(std::span<const vorlane_core::LinkTableRow> rows, double anchor,
                         const Transport& names) {
    return list_of(rows, [&](const vorlane_core::LinkTableRow& r) {
        // Unlike the announce rows, every field here is always present, so no key of a link row
        // can be None.
        return RpcValue::dict(
            {{S("link_id"), B(r.link_id)},
             {S("timestamp"), time_value(anchor, r.timestamp)},
             {S("next_hop_interface"), interface_name_value(names, r.next_hop_interface)},
             {S("remaining_hops"), I(r.remaining_hops)},
             {S("receiving_interface"), interface_name_value(names, r.receiving_interface)},
             {S("hops"), I(r.hops)},
             {S("destination_hash"), B(r.destination_hash)},
             {S("validated"), RpcValue::boolean(r.validated)},
             {S("proof_timeout"), time_value(anchor, r.proof_timeout)}});
    });
}

RpcValue identity_rows_value(std::span<const IdentityRow> rows, double anchor,
                             const Transport& names) {
    return list_of(rows, [&](const IdentityRow& r) {
        // "hops" is None without a path, because `hops` is only meaningful with one. "name",
        // "interface", "via" and "last_seen" are each None when absent.
        return RpcValue::dict(
            {{S("identity_hash"), B(r.identity_hash)},
             {S("destination_hash"), B(r.destination_hash)},
             {S("name"), optional_value(r.name, [](const std::string& n) { return S(n); })},
             {S("hops"), r.has_path ? I(r.hops) : RpcValue::none()},
             {S("interface"),
              optional_value(r.interface,
                             [&](InterfaceId id) { return interface_name_value(names, id); })},
             {S("via"), optional_value(r.via, [](const auto& v) { return B(v); })},
             {S("last_seen"), optional_value(r.timestamp, [&](std::uint64_t t) {
                  return time_value(anchor, t);
              })}});
    });
}

// Walks the enum by ordinal, from 0 to kTransportTableCount - 1, so the output order follows the
// enum's declaration order and relies on the count matching its members.
RpcValue table_size_values(const vorlane_core::NodeCore& core,
                           std::span<const vorlane_core::TableSizeRow> sizes) {
    RpcValue::Items items;
    items.reserve(kTransportTableCount);
    for (std::size_t i = 0; i < kTransportTableCount; ++i) {
        const auto table = static_cast<TransportTable>(i);
        const std::string_view name = transport_table_name(table);
        // This is left default-constructed when no size row matches the table's name.
        RpcValue entries;
        if (table == TransportTable::Tunnels) {
            entries = U(core.transport.tunnels.size());
        } else if (table == TransportTable::LocalLinks) {
            entries = U(core.links.size());
        } else {
            // A linear search where the first match wins. Example: the sizes {"path_table", 5} and
            // {"path_table", 9} report 5.
            for (const auto& row : sizes)
                if (row.name == name) {
                    entries = U(row.entries);
                    break;
                }
        }
        items.push_back(RpcValue::dict({{S("name"), S(name)}, {S("entries"), std::move(entries)}}));
    }
    return RpcValue::list(std::move(items));
}

// Returns bare entries rather than a dict value, so the caller decides what container wraps them.
// `until` is reported as stored, without the anchor conversion used for node-clock times.
RpcValue::Entries blackhole_entries_value(
    const std::map<vorlane_core::IdentityHash, vorlane_core::BlackholeEntry>& blackholes) {
    RpcValue::Entries entries;
    entries.reserve(blackholes.size());
    // Iterating a std::map gives ascending identity-hash order.
    for (const auto& [identity, e] : blackholes)
        entries.emplace_back(
            B(identity),
            RpcValue::dict(
                {{S("source"), B(e.source)},
                 {S("until"),
                  optional_value(e.until, [](double u) { return RpcValue::floating(u); })},
                 {S("reason"),
                  optional_value(e.reason, [](const std::string& r) { return S(r); })}}));
    return entries;
}

}  // namespace vorlane_std::rpc
