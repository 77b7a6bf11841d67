/*
 * Turns one RPC request message into an `RpcRequest` and encodes its reply in the same wire
 * format. `decode` picks pickle when the first byte is 0x80 and msgpack otherwise, and requires
 * the decoded value to be a dict. `from_value` then tests a fixed series of keys to choose the
 * request kind and reads the hash and extra fields that kind takes. The name tables are indexed by
 * enum value, so their order must follow the enums. `debug_string` renders a request for logs, and
 * `encode_reply` writes the reply in the format `decode` returned.
 */
#include "std/src/rpc/request.hpp"

#include <array>

#include <fmt/format.h>

#include "std/src/rpc/pickle.hpp"

namespace vorlane_std::rpc {

using vorlane_core::Bytes;

namespace {

// Indexed by `TransportTable` value, so the order must match that enum. These are also the only
// names accepted in a "rows" list.
constexpr std::array<std::string_view, kTransportTableCount> kTableNames = {
    "path_table",     "reverse_table", "link_table",  "announce_table",
    "announce_cache", "tunnels",       "local_links",
};

// Indexed by `RpcRequestKind` value, so all 29 entries must stay in enum order.
constexpr std::array<std::string_view, 29> kKindNames = {
    "GetInterfaceStats",
    "GetLinkCount",
    "GetLinkTable",
    "GetPathTable",
    "GetTransportTables",
    "GetIdentityTable",
    "GetDiscoveredInterfaces",
    "GetRateTable",
    "GetNextHop",
    "GetNextHopIfName",
    "GetFirstHopTimeout",
    "GetPacketRssi",
    "GetPacketSnr",
    "GetPacketQ",
    "GetLowestInterfaceBitrate",
    "GetMediumPathTimeout",
    "GetActiveLinkCount",
    "GetBlackholedIdentities",
    "IsBlackholed",
    "DropPath",
    "DropAllVia",
    "DropAnnounceQueues",
    "BlackholeIdentity",
    "UnblackholeIdentity",
    "DestinationDataUsed",
    "DestinationDataRetain",
    "DestinationDataUnretain",
    "IdentityDataRetain",
    "IdentityDataUnretain",
};

struct GetCommand {
    std::string_view name;
    RpcRequestKind kind;
};

// Searched linearly by `get_request`. Drop, blackhole and data-retention kinds are absent here and
// can only be reached through their own keys in `from_value`.
constexpr GetCommand kGetCommands[] = {
    {"interface_stats", RpcRequestKind::GetInterfaceStats},
    {"link_count", RpcRequestKind::GetLinkCount},
    {"link_table", RpcRequestKind::GetLinkTable},
    {"path_table", RpcRequestKind::GetPathTable},
    {"transport_tables", RpcRequestKind::GetTransportTables},
    {"identities", RpcRequestKind::GetIdentityTable},
    {"discovered_interfaces", RpcRequestKind::GetDiscoveredInterfaces},
    {"rate_table", RpcRequestKind::GetRateTable},
    {"next_hop", RpcRequestKind::GetNextHop},
    {"next_hop_if_name", RpcRequestKind::GetNextHopIfName},
    {"first_hop_timeout", RpcRequestKind::GetFirstHopTimeout},
    {"packet_rssi", RpcRequestKind::GetPacketRssi},
    {"packet_snr", RpcRequestKind::GetPacketSnr},
    {"packet_q", RpcRequestKind::GetPacketQ},
    {"lowest_interface_bitrate", RpcRequestKind::GetLowestInterfaceBitrate},
    {"medium_path_timeout", RpcRequestKind::GetMediumPathTimeout},
    {"active_link_count", RpcRequestKind::GetActiveLinkCount},
    {"blackholed_identities", RpcRequestKind::GetBlackholedIdentities},
    {"is_blackholed", RpcRequestKind::IsBlackholed},
};

std::unexpected<RpcError> invalid(std::string text) {
    return std::unexpected(RpcError::invalid_message(std::move(text)));
}

// Yields null both when the key is missing and when its value has another type. `from_value`
// therefore treats a wrongly typed key as absent and moves on to the next key.
const std::string* str_at(const RpcValue& dict, std::string_view key) {
    const RpcValue* v = dict.find(key);
    return v != nullptr ? v->as_str() : nullptr;
}

const Bytes* bytes_at(const RpcValue& dict, std::string_view key) {
    const RpcValue* v = dict.find(key);
    return v != nullptr ? v->as_bytes() : nullptr;
}

// `None` yields an empty view. Callers only reach this with a kind that has a real field.
std::string_view hash_field_name(RpcHashField f) {
    switch (f) {
        case RpcHashField::DestinationHash:
            return "destination_hash";
        case RpcHashField::PacketHash:
            return "packet_hash";
        case RpcHashField::IdentityHash:
            return "identity_hash";
        case RpcHashField::None:
            break;
    }
    return {};
}

// A request of `kind`, its hash taken from the dictionary when the kind has one.
std::expected<RpcRequest, RpcError> with_hash(const RpcValue& dict, RpcRequestKind kind) {
    // Kinds whose field is `None`, such as `DropAnnounceQueues`, need no hash key at all. Any
    // other kind copies the byte string as given, whatever its length.
    RpcRequest r;
    r.kind = kind;
    const RpcHashField field = hash_field_of(kind);
    if (field != RpcHashField::None) {
        const std::string_view name = hash_field_name(field);
        const Bytes* hash = bytes_at(dict, name);
        if (hash == nullptr) return invalid(fmt::format("missing {}", name));
        r.hash = *hash;
    }
    return r;
}

// A missing "rows" key, or one that is not a list, gives an empty selection rather than an error.
// Only non-string or unknown names fail.
std::expected<std::vector<TransportTable>, RpcError> rows_of(const RpcValue& dict) {
    std::vector<TransportTable> rows;
    const RpcValue* v = dict.find("rows");
    if (v == nullptr || v->kind() != RpcValueKind::List) return rows;
    for (const auto& item : *v->items()) {
        const std::string* name = item.as_str();
        if (name == nullptr) return invalid("transport_tables rows must be strings");
        auto table = transport_table_from_name(*name);
        if (!table) return invalid(fmt::format("unknown transport table: {}", *name));
        // Duplicates are dropped and first-seen order is kept. For example, ["tunnels",
        // "path_table", "tunnels"] gives [tunnels, path_table].
        if (std::find(rows.begin(), rows.end(), *table) == rows.end()) rows.push_back(*table);
    }
    return rows;
}

// The hash is checked before the kind's extra fields, so a missing hash is reported even when
// "max_hops" or "rows" is also malformed.
std::expected<RpcRequest, RpcError> get_request(const RpcValue& dict, const std::string& command) {
    for (const auto& c : kGetCommands) {
        if (c.name != command) continue;
        auto r = with_hash(dict, c.kind);
        if (!r) return r;
        if (c.kind == RpcRequestKind::GetPathTable) {
            const RpcValue* hops = dict.find("max_hops");
            // A "max_hops" that is not an integer is silently ignored, and the field keeps its
            // default.
            if (hops != nullptr && hops->as_int() != nullptr) r->max_hops = *hops->as_int();
        } else if (c.kind == RpcRequestKind::GetTransportTables) {
            auto rows = rows_of(dict);
            if (!rows) return std::unexpected(rows.error());
            r->rows = std::move(*rows);
        }
        return r;
    }
    return invalid(fmt::format("unknown get command: {}", command));
}

}  // namespace

// Indexes the table without a bounds check. `t` must be a valid enumerator below
// `kTransportTableCount`.
std::string_view transport_table_name(TransportTable t) {
    return kTableNames[static_cast<std::size_t>(t)];
}

std::optional<TransportTable> transport_table_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kTableNames.size(); ++i)
        if (kTableNames[i] == name) return static_cast<TransportTable>(i);
    return std::nullopt;
}

std::string_view request_kind_name(RpcRequestKind kind) {
    return kKindNames[static_cast<std::size_t>(kind)];
}

// Decides which dict key `with_hash` requires and which key `debug_string` prints. A kind left out
// of every case needs no hash.
RpcHashField hash_field_of(RpcRequestKind kind) {
    switch (kind) {
        case RpcRequestKind::GetNextHop:
        case RpcRequestKind::GetNextHopIfName:
        case RpcRequestKind::GetFirstHopTimeout:
        case RpcRequestKind::DropPath:
        case RpcRequestKind::DropAllVia:
        case RpcRequestKind::DestinationDataUsed:
        case RpcRequestKind::DestinationDataRetain:
        case RpcRequestKind::DestinationDataUnretain:
            return RpcHashField::DestinationHash;
        case RpcRequestKind::GetPacketRssi:
        case RpcRequestKind::GetPacketSnr:
        case RpcRequestKind::GetPacketQ:
            return RpcHashField::PacketHash;
        case RpcRequestKind::IsBlackholed:
        case RpcRequestKind::BlackholeIdentity:
        case RpcRequestKind::UnblackholeIdentity:
        case RpcRequestKind::IdentityDataRetain:
        case RpcRequestKind::IdentityDataUnretain:
            return RpcHashField::IdentityHash;
        default:
            return RpcHashField::None;
    }
}

// Keys are tried in a fixed order: get, drop, blackhole_identity, unblackhole_identity,
// destination_data, identity_data. A dict holding both "get" and "drop" is therefore a get
// request.
std::expected<RpcRequest, RpcError> RpcRequest::from_value(const RpcValue& value) {
    if (const std::string* command = str_at(value, "get")) return get_request(value, *command);

    if (const std::string* drop = str_at(value, "drop")) {
        if (*drop == "path") return with_hash(value, RpcRequestKind::DropPath);
        if (*drop == "all_via") return with_hash(value, RpcRequestKind::DropAllVia);
        if (*drop == "announce_queues") return with_hash(value, RpcRequestKind::DropAnnounceQueues);
        return invalid(fmt::format("unknown drop command: {}", *drop));
    }

    if (const Bytes* hash = bytes_at(value, "blackhole_identity")) {
        RpcRequest r;
        r.kind = RpcRequestKind::BlackholeIdentity;
        r.hash = *hash;
        // "until" is taken only when it is a float. An integer there leaves `until` unset.
        if (const RpcValue* until = value.find("until"); until != nullptr && until->as_float())
            r.until = *until->as_float();
        if (const std::string* reason = str_at(value, "reason")) r.reason = *reason;
        return r;
    }

    if (const Bytes* hash = bytes_at(value, "unblackhole_identity")) {
        RpcRequest r;
        r.kind = RpcRequestKind::UnblackholeIdentity;
        r.hash = *hash;
        return r;
    }

    if (const std::string* operation = str_at(value, "destination_data")) {
        // The hash is required before the operation is looked at.
        if (bytes_at(value, "destination_hash") == nullptr)
            return invalid("missing destination_hash");
        if (*operation == "used") return with_hash(value, RpcRequestKind::DestinationDataUsed);
        if (*operation == "retain") return with_hash(value, RpcRequestKind::DestinationDataRetain);
        if (*operation == "unretain")
            return with_hash(value, RpcRequestKind::DestinationDataUnretain);
        return invalid(fmt::format("unknown destination_data operation: {}", *operation));
    }

    if (const std::string* operation = str_at(value, "identity_data")) {
        // As with destination_data, a missing hash is reported before an unknown operation.
        if (bytes_at(value, "identity_hash") == nullptr) return invalid("missing identity_hash");
        if (*operation == "retain") return with_hash(value, RpcRequestKind::IdentityDataRetain);
        if (*operation == "unretain") return with_hash(value, RpcRequestKind::IdentityDataUnretain);
        return invalid(fmt::format("unknown identity_data operation: {}", *operation));
    }

    return invalid("unrecognized request");
}

std::expected<std::pair<RpcRequest, RpcFormat>, RpcError> RpcRequest::decode(ByteView message) {
    // 0x80 is the pickle PROTO opcode. Every other first byte, and an empty message, goes to
    // msgpack.
    const RpcFormat format =
        !message.empty() && message[0] == 0x80 ? RpcFormat::Pickle : RpcFormat::Msgpack;
    std::expected<RpcValue, RpcError> value;
    if (format == RpcFormat::Pickle) {
        auto v = read_pickle(message);
        if (!v) return std::unexpected(RpcError::pickle("deserialize: " + v.error().text));
        value = std::move(*v);
    } else {
        value = decode_msgpack_value(message);
        if (!value) return std::unexpected(value.error());
    }
    // Both decoders may yield any value, but requests are only ever dicts.
    if (value->kind() != RpcValueKind::Dict) return invalid("expected dict");
    auto request = from_value(*value);
    if (!request) return std::unexpected(request.error());
    // The format is returned so the caller can pass it to `encode_reply` and answer in the
    // client's own encoding.
    return std::pair{std::move(*request), format};
}

// Builds text such as `GetPathTable { max_hops: Some(3) }` or `DropPath { destination_hash: <hex>
// }`. Kinds with no hash field print only their name.
std::string debug_string(const RpcRequest& r) {
    std::string out(request_kind_name(r.kind));
    auto it = std::back_inserter(out);
    switch (r.kind) {
        case RpcRequestKind::GetPathTable:
            if (r.max_hops)
                fmt::format_to(it, " {{ max_hops: Some({}) }}", *r.max_hops);
            else
                out += " { max_hops: None }";
            return out;
        case RpcRequestKind::GetTransportTables: {
            out += " { rows: [";
            for (std::size_t i = 0; i < r.rows.size(); ++i)
                fmt::format_to(it, "{}\"{}\"", i == 0 ? "" : ", ", transport_table_name(r.rows[i]));
            out += "] }";
            return out;
        }
        default:
            break;
    }
    const RpcHashField field = hash_field_of(r.kind);
    if (field == RpcHashField::None) return out;
    fmt::format_to(it, " {{ {}: ", hash_field_name(field));
    // The hash is written in hex directly into `out`, after the field name.
    vorlane_core::fmt_hex(r.hash, out);
    if (r.kind == RpcRequestKind::BlackholeIdentity) {
        if (r.until)
            fmt::format_to(it, ", until: Some({})", *r.until);
        else
            out += ", until: None";
        if (r.reason)
            fmt::format_to(it, ", reason: Some({:?})", *r.reason);
        else
            out += ", reason: None";
    }
    out += " }";
    return out;
}

std::expected<Bytes, RpcError> encode_reply(const RpcValue& reply, RpcFormat format) {
    // Msgpack is written directly. Only pickle output can fail, and then the error is prefixed
    // "serialize: ".
    if (format == RpcFormat::Msgpack) return reply.to_msgpack_bytes();
    auto bytes = write_pickle(reply);
    if (!bytes) return std::unexpected(RpcError::pickle("serialize: " + bytes.error().text));
    return std::move(*bytes);
}

}  // namespace vorlane_std::rpc
