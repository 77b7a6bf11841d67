// The statistics map a propagation node answers "/pn/get/stats" with, and the small replies of
// its other control requests.
//
// The node writes the map byte for byte the same every time (fixed key order, every optional
// written, nil when absent) so that any client can read it; the reader is tolerant instead:
// keys in any order, unknown keys skipped, numbers of any integer or float form.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/bytes.hpp"
#include "umbel/src/propagation_node/reply_codes.hpp"

namespace vorlane_umbel {

using vorlane_core::Bytes;
using vorlane_core::ByteView;

// Hops written for a peer to which no path is known.
inline constexpr std::uint64_t kStatsNoPathDistance = 128;

struct PeerStats {
    vorlane_core::DestinationHash destination_hash;
    bool is_static = false;
    std::uint64_t state = 0;
    bool alive = false;
    std::optional<std::string> name;
    std::uint64_t last_heard = 0;
    std::uint64_t next_sync_attempt = 0;
    std::uint64_t last_sync_attempt = 0;
    std::uint64_t sync_backoff = 0;
    std::uint64_t peering_timebase = 0;
    // Bits per second.
    std::uint64_t link_establishment_rate = 0;
    std::uint64_t sync_transfer_rate = 0;
    std::optional<std::uint64_t> transfer_limit;
    std::optional<std::uint64_t> sync_limit;
    std::optional<std::uint64_t> target_stamp_cost;
    std::optional<std::uint64_t> stamp_cost_flexibility;
    std::optional<std::uint64_t> peering_cost;
    std::optional<std::uint64_t> peering_key;
    std::uint64_t network_distance = kStatsNoPathDistance;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
    double acceptance_rate = 0;
    std::uint64_t offered = 0;
    std::uint64_t outgoing = 0;
    std::uint64_t incoming = 0;
    std::uint64_t unhandled = 0;

    friend bool operator==(const PeerStats&, const PeerStats&) = default;
};

struct NodeStats {
    vorlane_core::IdentityHash identity_hash;
    vorlane_core::DestinationHash destination_hash;
    // Seconds.
    double uptime = 0;
    // Kilobytes.
    std::optional<std::uint64_t> delivery_limit;
    std::optional<std::uint64_t> propagation_limit;
    std::optional<std::uint64_t> sync_limit;
    std::uint64_t target_stamp_cost = 0;
    std::uint64_t stamp_cost_flexibility = 0;
    std::uint64_t peering_cost = 0;
    std::uint64_t max_peering_cost = 0;
    std::optional<std::uint64_t> autopeer_maxdepth;
    bool from_static_only = false;
    std::uint64_t store_count = 0;
    std::uint64_t store_bytes = 0;
    // Bytes.
    std::optional<std::uint64_t> store_limit;
    std::uint64_t client_received = 0;
    std::uint64_t client_served = 0;
    std::uint64_t unpeered_incoming = 0;
    std::uint64_t unpeered_rx_bytes = 0;
    std::uint64_t static_peers = 0;
    std::uint64_t discovered_peers = 0;
    std::uint64_t total_peers = 0;
    std::optional<std::uint64_t> max_peers;
    std::vector<PeerStats> peers;

    friend bool operator==(const NodeStats&, const NodeStats&) = default;
};

// What went wrong reading a reply: the data ended early, a value had the wrong type or form,
// or a length, position or sign was out of range.
enum class StatsReadError : std::uint8_t { Truncated = 0, Invalid = 1, OutOfRange = 2 };

struct StatsReply {
    struct Stats {
        std::unique_ptr<NodeStats> stats;
    };
    // A MessagePack boolean, either value.
    struct Accepted {};
    struct Code {
        ReplyCode code;
    };
    // nil.
    struct Empty {};
    struct Invalid {
        StatsReadError kind;
    };
    std::variant<Stats, Accepted, Code, Empty, Invalid> value;
};

Bytes encode_stats_response(const NodeStats& stats);
StatsReply decode_stats_response(ByteView data);
std::expected<NodeStats, StatsReadError> parse_stats_map(ByteView data, std::uint64_t& pos);
// nil gives none, a number its value (negative, NaN and the like give 0).
std::expected<std::optional<std::uint64_t>, StatsReadError> read_optional_number(
    ByteView data, std::uint64_t& pos);

// 0xc3.
Bytes sync_accepted_reply();
// 0xcc and the code.
Bytes error_code_reply(ReplyCode code);

}  // namespace vorlane_umbel
