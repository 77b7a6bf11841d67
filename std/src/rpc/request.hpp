// RPC requests: recognising a message's serialisation, decoding it into one of the requests
// the shared instance answers, and encoding a reply in the request's serialisation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/display.hpp"
#include "std/src/rpc/error.hpp"
#include "std/src/rpc/value.hpp"

namespace vorlane_std::rpc {

// The serialisation of one request and of its reply.
enum class RpcFormat : std::uint8_t {
    Pickle,
    Msgpack,
};

constexpr std::string_view to_string(RpcFormat f) {
    return f == RpcFormat::Pickle ? "Pickle" : "Msgpack";
}
constexpr std::string_view debug_string(RpcFormat f) {
    return to_string(f);
}

// The tables a `GetTransportTables` request may ask for, in their fixed order.
enum class TransportTable : std::uint8_t {
    PathTable,
    ReverseTable,
    LinkTable,
    AnnounceTable,
    AnnounceCache,
    Tunnels,
    LocalLinks,
};

inline constexpr std::size_t kTransportTableCount = 7;

// "path_table", "reverse_table", "link_table", "announce_table", "announce_cache", "tunnels",
// "local_links".
std::string_view transport_table_name(TransportTable t);
std::optional<TransportTable> transport_table_from_name(std::string_view name);

enum class RpcRequestKind : std::uint8_t {
    GetInterfaceStats,
    GetLinkCount,
    GetLinkTable,
    GetPathTable,
    GetTransportTables,
    GetIdentityTable,
    GetDiscoveredInterfaces,
    GetRateTable,
    GetNextHop,
    GetNextHopIfName,
    GetFirstHopTimeout,
    GetPacketRssi,
    GetPacketSnr,
    GetPacketQ,
    GetLowestInterfaceBitrate,
    GetMediumPathTimeout,
    GetActiveLinkCount,
    GetBlackholedIdentities,
    IsBlackholed,
    DropPath,
    DropAllVia,
    DropAnnounceQueues,
    BlackholeIdentity,
    UnblackholeIdentity,
    DestinationDataUsed,
    DestinationDataRetain,
    DestinationDataUnretain,
    IdentityDataRetain,
    IdentityDataUnretain,
};

std::string_view request_kind_name(RpcRequestKind kind);

// Which hash field a request kind carries.
enum class RpcHashField : std::uint8_t {
    None,
    DestinationHash,
    PacketHash,
    IdentityHash,
};

RpcHashField hash_field_of(RpcRequestKind kind);

// One decoded request. Only the fields of its kind are set: `hash` for the kinds whose
// `hash_field_of` is not None (the byte string as it came, of any length), `max_hops` for
// GetPathTable, `rows` for GetTransportTables, `until` and `reason` for BlackholeIdentity.
struct RpcRequest {
    RpcRequestKind kind = RpcRequestKind::GetInterfaceStats;
    vorlane_core::Bytes hash;
    std::optional<std::int64_t> max_hops;
    std::vector<TransportTable> rows;
    std::optional<double> until;
    std::optional<std::string> reason;

    // A message starting with 0x80 is a pickle, every other one (the empty one too)
    // MessagePack; the value must be a dictionary naming a request.
    static std::expected<std::pair<RpcRequest, RpcFormat>, RpcError> decode(ByteView message);
    static std::expected<RpcRequest, RpcError> from_value(const RpcValue& value);

    friend bool operator==(const RpcRequest&, const RpcRequest&) = default;
};

// The variant name, then the fields in braces for kinds that have them:
// GetPathTable { max_hops: Some(3) }, GetNextHop { destination_hash: <hex> }.
std::string debug_string(const RpcRequest& r);
inline std::string to_string(const RpcRequest& r) {
    return debug_string(r);
}

// The reply in the request's serialisation: MessagePack, or a pickle of protocol 3.
std::expected<vorlane_core::Bytes, RpcError> encode_reply(const RpcValue& reply, RpcFormat format);

}  // namespace vorlane_std::rpc

VORLANE_DISPLAY_FORMATTER(vorlane_std::rpc::RpcFormat);
VORLANE_DISPLAY_FORMATTER(vorlane_std::rpc::RpcRequest);
