/*
 * Encodes a propagation node's statistics as a MessagePack map and decodes such replies. Encoding
 * writes a fixed 21-key map with nested messagestore, clients and per-peer maps, the last written
 * by write_peer. decode_stats_response classifies the reply by its first byte: a map goes to
 * parse_stats_map, while nil, booleans and integer reply codes become their own outcomes. The
 * readers walk each map by key, skip keys they do not know, and leave missing fields at their
 * defaults. Numeric fields go through read_float and to_unsigned. Reader errors become
 * StatsReadError via from_reader, and STATS_TRY returns the first failure upward.
 */
#include "umbel/src/propagation_node/stats.hpp"

#include <cmath>
#include <limits>
#include <string_view>

#include "std/src/utf8.hpp"
#include "umbel/src/msgpack.hpp"

namespace vorlane_umbel {

namespace mp = vorlane_umbel::msgpack;

namespace {

// An absent value is written as nil, which read_optional_number turns back into an empty optional.
void write_opt(Bytes& out, const std::optional<std::uint64_t>& v) {
    if (v)
        mp::write_uint(out, *v);
    else
        mp::write_nil(out);
}

void write_hash(Bytes& out, ByteView hash) {
    mp::write_bin(out, hash);
}

// The peer's hash is written as the map key, then its 22-entry value map.
void write_peer(Bytes& out, const PeerStats& p) {
    write_hash(out, p.destination_hash.bytes);
    // Must equal the number of key and value pairs written below. Adding a field without changing
    // the count produces a map the reader misparses.
    mp::write_map_len(out, 22);
    mp::write_str(out, "type");
    mp::write_str(out, p.is_static ? "static" : "discovered");
    mp::write_str(out, "state");
    mp::write_uint(out, p.state);
    mp::write_str(out, "alive");
    mp::write_bool(out, p.alive);
    mp::write_str(out, "name");
    if (p.name)
        mp::write_str(out, *p.name);
    else
        mp::write_nil(out);
    mp::write_str(out, "last_heard");
    mp::write_uint(out, p.last_heard);
    mp::write_str(out, "next_sync_attempt");
    mp::write_uint(out, p.next_sync_attempt);
    mp::write_str(out, "last_sync_attempt");
    mp::write_uint(out, p.last_sync_attempt);
    mp::write_str(out, "sync_backoff");
    mp::write_uint(out, p.sync_backoff);
    mp::write_str(out, "peering_timebase");
    mp::write_uint(out, p.peering_timebase);
    mp::write_str(out, "ler");
    mp::write_uint(out, p.link_establishment_rate);
    mp::write_str(out, "str");
    mp::write_uint(out, p.sync_transfer_rate);
    mp::write_str(out, "transfer_limit");
    write_opt(out, p.transfer_limit);
    mp::write_str(out, "sync_limit");
    write_opt(out, p.sync_limit);
    mp::write_str(out, "target_stamp_cost");
    write_opt(out, p.target_stamp_cost);
    mp::write_str(out, "stamp_cost_flexibility");
    write_opt(out, p.stamp_cost_flexibility);
    mp::write_str(out, "peering_cost");
    write_opt(out, p.peering_cost);
    mp::write_str(out, "peering_key");
    write_opt(out, p.peering_key);
    mp::write_str(out, "network_distance");
    mp::write_uint(out, p.network_distance);
    mp::write_str(out, "rx_bytes");
    mp::write_uint(out, p.rx_bytes);
    mp::write_str(out, "tx_bytes");
    mp::write_uint(out, p.tx_bytes);
    mp::write_str(out, "acceptance_rate");
    mp::write_f64(out, p.acceptance_rate);
    mp::write_str(out, "messages");
    // Four pairs follow, matching the keys read_messages knows.
    mp::write_map_len(out, 4);
    mp::write_str(out, "offered");
    mp::write_uint(out, p.offered);
    mp::write_str(out, "outgoing");
    mp::write_uint(out, p.outgoing);
    mp::write_str(out, "incoming");
    mp::write_uint(out, p.incoming);
    mp::write_str(out, "unhandled");
    mp::write_uint(out, p.unhandled);
}

// WrongType and TooDeep have no error of their own and collapse to Invalid. So does any value
// outside the listed errors.
StatsReadError from_reader(mp::MsgpackReadError e) {
    switch (e) {
        case mp::MsgpackReadError::Truncated:
            return StatsReadError::Truncated;
        case mp::MsgpackReadError::OutOfRange:
            return StatsReadError::OutOfRange;
        case mp::MsgpackReadError::WrongType:
        case mp::MsgpackReadError::TooDeep:
            break;
    }
    return StatsReadError::Invalid;
}

template <class T>
using Read = std::expected<T, StatsReadError>;

// Any integer in the signed 64-bit range or a float, as a double.
Read<double> read_float(ByteView in, std::uint64_t& pos) {
    // Integers and floats are both accepted, so an unsigned field sent as 3.0 reads the same as 3.
    auto n = mp::read_number(in, pos);
    if (!n) return std::unexpected(from_reader(n.error()));
    return n->as_f64();
}

// What an unsigned field takes of a number: its whole part when it is a positive normal
// finite value, else 0. It saturates at the largest integer the reader itself takes: a value
// above 2^63 - 1 is written back as an unsigned integer no reader of this map accepts, so a
// record read from a reply would not survive being written and read again.
std::uint64_t to_unsigned(double v) {
    constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Values that fail v > 0 (zero, negatives and NaN) and subnormals all give 0. For example, 3.7
    // gives 3 and -1.0 gives 0.
    if (!(v > 0) || !std::isnormal(v)) return 0;
    // The largest signed 64-bit value cannot be represented as a double, so the cutoff is the
    // first double above it. Anything from there up, including infinity, becomes kLargest.
    if (v >= 9223372036854775808.0) return kLargest;
    return static_cast<std::uint64_t>(v);
}

Read<std::uint64_t> read_u64(ByteView in, std::uint64_t& pos) {
    auto v = read_float(in, pos);
    if (!v) return std::unexpected(v.error());
    return to_unsigned(*v);
}

// Only a MessagePack boolean is taken; 0 or 1 here is an error, not a coercion.
Read<bool> read_strict_bool(ByteView in, std::uint64_t& pos) {
    auto b = mp::read_bool(in, pos);
    if (!b) return std::unexpected(from_reader(b.error()));
    return *b;
}

// Nesting past kMaxDepth fails as TooDeep, which becomes Invalid.
Read<void> skip(ByteView in, std::uint64_t& pos) {
    auto r = mp::skip_value(in, pos, mp::kMaxDepth);
    if (!r) return std::unexpected(from_reader(r.error()));
    return {};
}

// The binary length must match N exactly, so a 15- or 17-byte hash is Invalid rather than padded
// or cut.
template <std::size_t N>
Read<std::array<std::uint8_t, N>> read_hash(ByteView in, std::uint64_t& pos) {
    auto b = mp::read_bin(in, pos);
    if (!b) return std::unexpected(from_reader(b.error()));
    if (b->size() != N) return std::unexpected(StatsReadError::Invalid);
    std::array<std::uint8_t, N> out{};
    std::copy(b->begin(), b->end(), out.begin());
    return out;
}

Read<std::uint32_t> read_map(ByteView in, std::uint64_t& pos) {
    auto n = mp::read_map_len(in, pos);
    if (!n) return std::unexpected(from_reader(n.error()));
    return *n;
}

Read<std::string_view> read_key(ByteView in, std::uint64_t& pos) {
    auto k = mp::read_str(in, pos);
    if (!k) return std::unexpected(from_reader(k.error()));
    return *k;
}

// Declares the variable in the current scope. Repeated names such as r are fine only because each
// sits in its own braced branch.
#define STATS_TRY(var, expr) \
    auto var = (expr);       \
    if (!var) return std::unexpected(var.error())

// Every value here is read as a number, even under an unknown key, so a non-numeric value anywhere
// in this map fails the whole reply. Keys that never appear keep their prior values.
Read<void> read_messages(ByteView in, std::uint64_t& pos, PeerStats& p) {
    STATS_TRY(count, read_map(in, pos));
    for (std::uint32_t i = 0; i < *count; ++i) {
        STATS_TRY(key, read_key(in, pos));
        STATS_TRY(value, read_u64(in, pos));
        if (*key == "offered")
            p.offered = *value;
        else if (*key == "outgoing")
            p.outgoing = *value;
        else if (*key == "incoming")
            p.incoming = *value;
        else if (*key == "unhandled")
            p.unhandled = *value;
    }
    return {};
}

Read<void> read_name(ByteView in, std::uint64_t& pos, PeerStats& p) {
    auto kind = mp::peek_kind(in, pos);
    if (!kind) return std::unexpected(from_reader(kind.error()));
    if (*kind == mp::ValueKind::Nil) {
        // Nil is a single byte, so stepping past it is enough.
        ++pos;
        p.name.reset();
        return {};
    }
    if (*kind == mp::ValueKind::Str) {
        STATS_TRY(s, read_key(in, pos));
        p.name = std::string(*s);
        return {};
    }
    // Any other kind is tried as binary. Binary that is not valid UTF-8 clears the name instead of
    // failing, while a kind that is neither nil, str nor bin fails in read_bin.
    auto b = mp::read_bin(in, pos);
    if (!b) return std::unexpected(from_reader(b.error()));
    const std::string_view text(reinterpret_cast<const char*>(b->data()), b->size());
    if (vorlane_std::is_valid_utf8(text))
        p.name = std::string(text);
    else
        p.name.reset();
    return {};
}

Read<PeerStats> read_peer(ByteView in, std::uint64_t& pos, const vorlane_core::DestinationHash& h) {
    PeerStats p;
    p.destination_hash = h;
    STATS_TRY(count, read_map(in, pos));
    for (std::uint32_t i = 0; i < *count; ++i) {
        STATS_TRY(key, read_key(in, pos));
        const std::string_view k = *key;
        // The branches below only pick a target pointer, and the value is then read once after the
        // chain. A repeated key overwrites the earlier value.
        std::uint64_t* number = nullptr;
        std::optional<std::uint64_t>* optional = nullptr;
        if (k == "type") {
            STATS_TRY(s, read_key(in, pos));
            // Any type string other than "static" counts as discovered.
            p.is_static = *s == "static";
        } else if (k == "name") {
            STATS_TRY(r, read_name(in, pos, p));
        } else if (k == "alive") {
            STATS_TRY(b, read_strict_bool(in, pos));
            p.alive = *b;
        } else if (k == "acceptance_rate") {
            STATS_TRY(f, read_float(in, pos));
            p.acceptance_rate = *f;
        } else if (k == "messages") {
            STATS_TRY(r, read_messages(in, pos, p));
        } else if (k == "state") {
            number = &p.state;
        } else if (k == "last_heard") {
            number = &p.last_heard;
        } else if (k == "next_sync_attempt") {
            number = &p.next_sync_attempt;
        } else if (k == "last_sync_attempt") {
            number = &p.last_sync_attempt;
        } else if (k == "sync_backoff") {
            number = &p.sync_backoff;
        } else if (k == "peering_timebase") {
            number = &p.peering_timebase;
        } else if (k == "ler") {
            number = &p.link_establishment_rate;
        } else if (k == "str") {
            number = &p.sync_transfer_rate;
        } else if (k == "network_distance") {
            number = &p.network_distance;
        } else if (k == "rx_bytes") {
            number = &p.rx_bytes;
        } else if (k == "tx_bytes") {
            number = &p.tx_bytes;
        } else if (k == "transfer_limit") {
            optional = &p.transfer_limit;
        } else if (k == "sync_limit") {
            optional = &p.sync_limit;
        } else if (k == "target_stamp_cost") {
            optional = &p.target_stamp_cost;
        } else if (k == "stamp_cost_flexibility") {
            optional = &p.stamp_cost_flexibility;
        } else if (k == "peering_cost") {
            optional = &p.peering_cost;
        } else if (k == "peering_key") {
            optional = &p.peering_key;
        } else {
            STATS_TRY(r, skip(in, pos));
        }
        if (number) {
            STATS_TRY(v, read_u64(in, pos));
            *number = *v;
        } else if (optional) {
            STATS_TRY(v, read_optional_number(in, pos));
            *optional = *v;
        }
    }
    return p;
}

Read<void> read_peers(ByteView in, std::uint64_t& pos, NodeStats& s) {
    STATS_TRY(count, read_map(in, pos));
    // The list is cleared first, so a second "peers" key replaces the first rather than appending.
    // Each peer key must be a 16-byte binary.
    s.peers.clear();
    for (std::uint32_t i = 0; i < *count; ++i) {
        STATS_TRY(key, read_hash<16>(in, pos));
        STATS_TRY(peer, read_peer(in, pos, vorlane_core::DestinationHash(*key)));
        s.peers.push_back(std::move(*peer));
    }
    return {};
}

Read<void> read_store(ByteView in, std::uint64_t& pos, NodeStats& s) {
    STATS_TRY(count, read_map(in, pos));
    for (std::uint32_t i = 0; i < *count; ++i) {
        STATS_TRY(key, read_key(in, pos));
        if (*key == "count") {
            STATS_TRY(v, read_u64(in, pos));
            s.store_count = *v;
        } else if (*key == "bytes") {
            STATS_TRY(v, read_u64(in, pos));
            s.store_bytes = *v;
        } else if (*key == "limit") {
            // The limit may be nil, unlike count and bytes.
            STATS_TRY(v, read_optional_number(in, pos));
            s.store_limit = *v;
        } else {
            STATS_TRY(r, skip(in, pos));
        }
    }
    return {};
}

Read<void> read_clients(ByteView in, std::uint64_t& pos, NodeStats& s) {
    STATS_TRY(count, read_map(in, pos));
    for (std::uint32_t i = 0; i < *count; ++i) {
        STATS_TRY(key, read_key(in, pos));
        if (*key == "client_propagation_messages_received") {
            STATS_TRY(v, read_u64(in, pos));
            s.client_received = *v;
        } else if (*key == "client_propagation_messages_served") {
            STATS_TRY(v, read_u64(in, pos));
            s.client_served = *v;
        } else {
            STATS_TRY(r, skip(in, pos));
        }
    }
    return {};
}

}  // namespace

Bytes encode_stats_response(const NodeStats& s) {
    Bytes out;
    // A capacity hint only; the buffer grows past it as needed.
    out.reserve(512 + s.peers.size() * 400);
    // Must equal the 21 top-level pairs written below.
    mp::write_map_len(out, 21);
    mp::write_str(out, "identity_hash");
    write_hash(out, s.identity_hash.bytes);
    mp::write_str(out, "destination_hash");
    write_hash(out, s.destination_hash.bytes);
    mp::write_str(out, "uptime");
    mp::write_f64(out, s.uptime);
    mp::write_str(out, "delivery_limit");
    write_opt(out, s.delivery_limit);
    mp::write_str(out, "propagation_limit");
    write_opt(out, s.propagation_limit);
    mp::write_str(out, "sync_limit");
    write_opt(out, s.sync_limit);
    mp::write_str(out, "target_stamp_cost");
    mp::write_uint(out, s.target_stamp_cost);
    mp::write_str(out, "stamp_cost_flexibility");
    mp::write_uint(out, s.stamp_cost_flexibility);
    mp::write_str(out, "peering_cost");
    mp::write_uint(out, s.peering_cost);
    mp::write_str(out, "max_peering_cost");
    mp::write_uint(out, s.max_peering_cost);
    mp::write_str(out, "autopeer_maxdepth");
    write_opt(out, s.autopeer_maxdepth);
    mp::write_str(out, "from_static_only");
    mp::write_bool(out, s.from_static_only);
    mp::write_str(out, "messagestore");
    mp::write_map_len(out, 3);
    mp::write_str(out, "count");
    mp::write_uint(out, s.store_count);
    mp::write_str(out, "bytes");
    mp::write_uint(out, s.store_bytes);
    mp::write_str(out, "limit");
    write_opt(out, s.store_limit);
    mp::write_str(out, "clients");
    mp::write_map_len(out, 2);
    mp::write_str(out, "client_propagation_messages_received");
    mp::write_uint(out, s.client_received);
    mp::write_str(out, "client_propagation_messages_served");
    mp::write_uint(out, s.client_served);
    mp::write_str(out, "unpeered_propagation_incoming");
    mp::write_uint(out, s.unpeered_incoming);
    mp::write_str(out, "unpeered_propagation_rx_bytes");
    mp::write_uint(out, s.unpeered_rx_bytes);
    mp::write_str(out, "static_peers");
    mp::write_uint(out, s.static_peers);
    mp::write_str(out, "discovered_peers");
    mp::write_uint(out, s.discovered_peers);
    mp::write_str(out, "total_peers");
    mp::write_uint(out, s.total_peers);
    mp::write_str(out, "max_peers");
    write_opt(out, s.max_peers);
    mp::write_str(out, "peers");
    // The peer count is narrowed to 32 bits for the map header.
    mp::write_map_len(out, static_cast<std::uint32_t>(s.peers.size()));
    for (const PeerStats& p : s.peers)
        write_peer(out, p);
    return out;
}

std::expected<std::optional<std::uint64_t>, StatsReadError> read_optional_number(
    ByteView in, std::uint64_t& pos) {
    // An empty remainder fails here, before the nil test indexes the buffer.
    if (pos >= in.size()) return std::unexpected(StatsReadError::Truncated);
    // 0xc0 is MessagePack nil. Peeking at the raw byte avoids a separate reader call for the
    // common absent case.
    if (in[pos] == 0xc0) {
        ++pos;
        return std::optional<std::uint64_t>{};
    }
    auto v = read_u64(in, pos);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::uint64_t>{*v};
}

std::expected<NodeStats, StatsReadError> parse_stats_map(ByteView in, std::uint64_t& pos) {
    NodeStats s;
    STATS_TRY(count, read_map(in, pos));
    for (std::uint32_t i = 0; i < *count; ++i) {
        STATS_TRY(key, read_key(in, pos));
        const std::string_view k = *key;
        std::uint64_t* number = nullptr;
        std::optional<std::uint64_t>* optional = nullptr;
        if (k == "identity_hash") {
            STATS_TRY(h, read_hash<16>(in, pos));
            s.identity_hash = vorlane_core::IdentityHash(*h);
        } else if (k == "destination_hash") {
            STATS_TRY(h, read_hash<16>(in, pos));
            s.destination_hash = vorlane_core::DestinationHash(*h);
        } else if (k == "uptime") {
            STATS_TRY(f, read_float(in, pos));
            s.uptime = *f;
        } else if (k == "from_static_only") {
            STATS_TRY(b, read_strict_bool(in, pos));
            s.from_static_only = *b;
        } else if (k == "messagestore") {
            STATS_TRY(r, read_store(in, pos, s));
        } else if (k == "clients") {
            STATS_TRY(r, read_clients(in, pos, s));
        } else if (k == "peers") {
            STATS_TRY(r, read_peers(in, pos, s));
        } else if (k == "delivery_limit") {
            optional = &s.delivery_limit;
        } else if (k == "propagation_limit") {
            optional = &s.propagation_limit;
        } else if (k == "sync_limit") {
            optional = &s.sync_limit;
        } else if (k == "autopeer_maxdepth") {
            optional = &s.autopeer_maxdepth;
        } else if (k == "max_peers") {
            optional = &s.max_peers;
        } else if (k == "target_stamp_cost") {
            number = &s.target_stamp_cost;
        } else if (k == "stamp_cost_flexibility") {
            number = &s.stamp_cost_flexibility;
        } else if (k == "peering_cost") {
            number = &s.peering_cost;
        } else if (k == "max_peering_cost") {
            number = &s.max_peering_cost;
        } else if (k == "static_peers") {
            number = &s.static_peers;
        } else if (k == "discovered_peers") {
            number = &s.discovered_peers;
        } else if (k == "total_peers") {
            number = &s.total_peers;
        } else if (k == "unpeered_propagation_incoming") {
            number = &s.unpeered_incoming;
        } else if (k == "unpeered_propagation_rx_bytes") {
            number = &s.unpeered_rx_bytes;
        } else {
            STATS_TRY(r, skip(in, pos));
        }
        if (number) {
            STATS_TRY(v, read_u64(in, pos));
            *number = *v;
        } else if (optional) {
            STATS_TRY(v, read_optional_number(in, pos));
            *optional = *v;
        }
    }
    return s;
}

StatsReply decode_stats_response(ByteView in) {
    using R = StatsReply;
    if (in.empty()) return R{R::Invalid{StatsReadError::Truncated}};
    const std::uint8_t first = in[0];
    // 0x80 to 0x8f are fixmaps, and 0xde and 0xdf are the 16- and 32-bit map headers. Bytes left
    // after the map are not examined.
    if ((first >= 0x80 && first <= 0x8f) || first == 0xde || first == 0xdf) {
        std::uint64_t pos = 0;
        auto s = parse_stats_map(in, pos);
        if (!s) return R{R::Invalid{s.error()}};
        return R{R::Stats{std::make_unique<NodeStats>(std::move(*s))}};
    }
    if (first == 0xc0) return R{R::Empty{}};
    // Both false and true count as Accepted.
    if (first == 0xc2 || first == 0xc3) return R{R::Accepted{}};
    // Positive fixints, negative fixints and the 0xcc to 0xd3 integer forms; anything else, such
    // as a string or an array, is Invalid.
    const bool integer_marker = first <= 0x7f || first >= 0xe0 || (first >= 0xcc && first <= 0xd3);
    if (!integer_marker) return R{R::Invalid{StatsReadError::Invalid}};
    std::uint64_t pos = 0;
    auto n = mp::read_number(in, pos);
    if (!n) {
        // Above the signed range: a non-negative integer that is no code.
        if (n.error() == mp::MsgpackReadError::OutOfRange)
            return R{R::Invalid{StatsReadError::Invalid}};
        return R{R::Invalid{from_reader(n.error())}};
    }
    // Negative integers are never codes, so 0xff (fixint -1) gives OutOfRange.
    if (n->int_value < 0) return R{R::Invalid{StatsReadError::OutOfRange}};
    // 0xcc 0xf6 reads as 246 and becomes Throttled, while a plain 5 matches no code and falls
    // through to Invalid.
    if (auto code = reply_code_from(static_cast<std::uint64_t>(n->int_value)))
        return R{R::Code{*code}};
    return R{R::Invalid{StatsReadError::Invalid}};
}

Bytes sync_accepted_reply() {
    // 0xc3 is MessagePack true, which decode_stats_response reports as Accepted.
    return Bytes{0xc3};
}

Bytes error_code_reply(ReplyCode code) {
    Bytes out;
    // Always the one-byte unsigned form even though every code is above the fixint range, so each
    // reply is exactly two bytes.
    out.push_back(0xcc);
    out.push_back(static_cast<std::uint8_t>(code));
    return out;
}

}  // namespace vorlane_umbel
