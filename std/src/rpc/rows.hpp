// The dictionary form of the rows that RPC replies report: the transport's tables, the identity
// table, the table sizes and the blackhole list. Each builder turns its rows into values one
// by one in the order given and keeps no state; every row is a `Dict`, so its keys come out
// sorted whatever order they are produced in.
//
// Times: a node-clock time t (ms) is reported as the float anchor + t / 1000, the anchor being
// the Unix seconds of the node clock's zero, computed once per request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/src/node/node.hpp"
#include "core/src/storage_types.hpp"
#include "core/src/transport/transport.hpp"
#include "core/src/transport/views.hpp"
#include "std/src/rpc/value.hpp"

namespace vorlane_std::rpc {

using vorlane_core::InterfaceId;
using vorlane_core::Transport;

// One destination the node holds a cached announce for, with its path when it has one.
struct IdentityRow {
    std::optional<InterfaceId> interface;
    std::optional<std::uint64_t> timestamp;
    std::optional<std::string> name;
    vorlane_core::IdentityHash identity_hash;
    vorlane_core::DestinationHash destination_hash;
    bool has_path = false;
    // Meaningful only with a path.
    std::uint8_t hops = 0;
    std::optional<vorlane_core::TransportId> via;
};

// anchor + t / 1000.
RpcValue time_value(double anchor, std::uint64_t t_ms);
// The interface's name in the transport, else "unknown".
RpcValue interface_name_value(const Transport& names, InterfaceId id);

RpcValue path_rows_value(std::span<const vorlane_core::PathTableRow> rows, double anchor,
                         const Transport& names);
RpcValue tunnel_path_rows_value(std::span<const vorlane_core::TunnelPathRow> rows, double anchor);
RpcValue tunnel_rows_value(std::span<const vorlane_core::TunnelRow> rows, double anchor,
                           const Transport& names);
RpcValue reverse_rows_value(std::span<const vorlane_core::ReverseTableRow> rows, double anchor,
                            const Transport& names);
RpcValue announce_rows_value(std::span<const vorlane_core::AnnounceTableRow> rows, double anchor,
                             const Transport& names);
RpcValue announce_cache_rows_value(std::span<const vorlane_core::AnnounceCacheRow> rows,
                                   double anchor);
RpcValue link_rows_value(std::span<const vorlane_core::LinkTableRow> rows, double anchor,
                         const Transport& names);
RpcValue identity_rows_value(std::span<const IdentityRow> rows, double anchor,
                             const Transport& names);
// One entry per transport table name, in the fixed order: "tunnels" counts the tunnel table,
// "local_links" the node core's links, any other the first size row of that name (None when
// there is none).
RpcValue table_size_values(const vorlane_core::NodeCore& core,
                           std::span<const vorlane_core::TableSizeRow> sizes);
// Identity hash → {source, until, reason}, in identity-hash order.
RpcValue::Entries blackhole_entries_value(
    const std::map<vorlane_core::IdentityHash, vorlane_core::BlackholeEntry>& blackholes);

}  // namespace vorlane_std::rpc
