// PeerTable: the other propagation nodes this node syncs with, and the rules by which their
// announces add, refresh and drop them.
//
// The table is keyed by each peer's propagation destination hash and iterates in ascending
// hash order (byte by byte), which is also the round-robin order of sync rounds. Every
// operation is pure work on memory; the engine writes the peer store and the event log.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/bytes.hpp"
#include "std/src/file_peer_store.hpp"
#include "umbel/src/propagation_node/transfer.hpp"

namespace vorlane_core {
class Identity;
}

namespace vorlane_umbel {

using vorlane_core::IdentityHash;
using vorlane_std::PeeringKey;
using vorlane_std::StoredPeer;

// A peer not heard for longer than this (14 days) leaves the table, unless it is static.
inline constexpr std::uint64_t kPeerUnreachableSecs = 1'209'600;
inline constexpr std::size_t kDefaultMaxPeers = 20;
// The hop count of a peer to which no path is known.
inline constexpr std::uint8_t kNoPathHops = 255;

// What the engine is doing with a peer. Only an Idle peer is chosen by a sync round.
enum class PeerState : std::uint8_t {
    Idle = 0,
    MiningKey = 1,
    Connecting = 2,
    OfferSent = 3,
    Transferring = 4,
};
std::string_view debug_string(PeerState s);

struct PropagationPeer {
    DestinationHash destination_hash;
    // Kilobytes, from the peer's announce.
    std::uint64_t transfer_limit = 0;
    std::uint64_t sync_limit = 0;
    // The timestamp of the newest announce taken from the peer (its clock, Unix seconds).
    std::uint64_t peering_timebase = 0;
    // Unix seconds: the last announce or successful sync.
    std::uint64_t last_heard = 0;
    // Unix seconds before which no outbound sync starts; 0: any time.
    std::uint64_t next_sync_attempt = 0;
    // Seconds.
    std::uint64_t sync_backoff = 0;
    // The highest message-store sequence number already dealt with for the peer.
    std::uint64_t sync_cursor = 0;
    // The key this node mined for the peer.
    std::optional<PeeringKey> peering_key;
    std::optional<IdentityHash> identity_hash;
    // X25519 then Ed25519.
    std::optional<std::array<std::uint8_t, 64>> public_key;
    bool is_static = false;
    PeerState state = PeerState::Idle;
    // The peer's announced costs, 255 for anything larger.
    std::uint8_t target_stamp_cost = 0;
    std::uint8_t stamp_cost_flexibility = 0;
    std::uint8_t remote_peering_cost = 0;

    // Takes the identity's public key and hash; whether either differed from what was held.
    bool set_identity(const vorlane_core::Identity& identity);

    friend bool operator==(const PropagationPeer&, const PropagationPeer&) = default;
};

// The peer as the peer store keeps it: without its sync schedule and state.
StoredPeer to_stored_peer(const PropagationPeer& peer);

// Why an announce dropped a peer; the word is the one the event log and the console show.
enum class DropReason : std::uint8_t {
    Disabled = 0,
    OutOfDepth = 1,
    CostRaised = 2,
    Unreachable = 3,
    NoAccess = 4,
};
// "disabled", "out_of_depth", "cost_raised", "unreachable", "no_access".
std::string_view event_word(DropReason r);
std::string_view debug_string(DropReason r);

// Why an announce or an inbound sync changed nothing.
enum class IgnoreReason : std::uint8_t {
    TableFull = 0,
    CostAboveMax = 1,
    AutopeerOff = 2,
    TooFar = 3,
    NotAccepting = 4,
    AlreadyPeer = 5,
    PathResponse = 6,
    NoUsableAnnounce = 7,
};
std::string_view debug_string(IgnoreReason r);

struct PeerDecision {
    enum class Kind : std::uint8_t { Added, Refreshed, Dropped, Ignored };

    Kind kind = Kind::Ignored;
    // Meaningful for Dropped.
    DropReason drop_reason = DropReason::Disabled;
    // Meaningful for Ignored.
    IgnoreReason ignore_reason = IgnoreReason::TableFull;

    static PeerDecision added() { return {Kind::Added}; }
    static PeerDecision refreshed() { return {Kind::Refreshed}; }
    static PeerDecision dropped(DropReason r) { return {Kind::Dropped, r}; }
    static PeerDecision ignored(IgnoreReason r) { return {Kind::Ignored, DropReason::Disabled, r}; }

    friend bool operator==(const PeerDecision& a, const PeerDecision& b) {
        return a.kind == b.kind && (a.kind != Kind::Dropped || a.drop_reason == b.drop_reason) &&
               (a.kind != Kind::Ignored || a.ignore_reason == b.ignore_reason);
    }
    // "Added", "Refreshed", "Dropped(CostRaised)", "Ignored(TableFull)".
    std::string debug_string() const;
};

enum class UpsertResult : std::uint8_t { Inserted = 0, Refreshed = 1, TableFull = 3 };

class PeerTable {
public:
    std::vector<DestinationHash> static_peers;
    // Cap on the table for non-static peers.
    std::size_t max_peers = kDefaultMaxPeers;
    // Inbound sync transfers allowed to non-static peers at once; 0: no limit.
    std::size_t max_inbound_syncs = 0;
    bool autopeer = true;
    bool from_static_only = false;
    // The largest hop count at which an announce creates or keeps a non-static peer.
    std::uint8_t autopeer_maxdepth = 0;
    // The value a remote node's peering key must reach.
    std::uint8_t peering_cost = 0;
    // The highest peering cost of a remote node for which this node peers.
    std::uint8_t remote_peering_cost_max = 0;
    std::map<DestinationHash, PropagationPeer> peers;

    PropagationPeer* get(const DestinationHash& hash);
    const PropagationPeer* get(const DestinationHash& hash) const;
    bool is_static_peer(const DestinationHash& hash) const;

    UpsertResult upsert_from_announce(const DestinationHash& hash, const NodeAnnounceData& a,
                                      bool is_static, std::uint64_t now);
    // The decision on a propagation announce. `hops` counts only when `has_path`; `now` is Unix
    // seconds, 0 when the clock is unusable.
    PeerDecision consider_announce(const DestinationHash& hash, const NodeAnnounceData& a,
                                   bool has_path, std::uint8_t hops, std::uint64_t now,
                                   bool is_path_response);
    // The decision on a node that synced to this one without being a peer, from the app data
    // of its cached announce (absent when none is cached). Never Dropped nor Refreshed.
    PeerDecision consider_inbound_peer(const DestinationHash& hash,
                                       std::optional<ByteView> app_data, bool has_path,
                                       std::uint8_t hops, std::uint64_t now);

    bool remove(const DestinationHash& hash);
    // Removes the peer unless `announce_time` is older than its timebase.
    bool remove_unless_stale(const DestinationHash& hash, std::uint64_t announce_time);
    // Removes every non-static peer not heard for more than 14 days, in ascending hash order.
    std::vector<DestinationHash> remove_unreachable(std::uint64_t now);

    // The highest stamp cost any peer requires, less its flexibility; 0 for no peers.
    std::uint8_t required_stamp_value() const;
    // Inserts or replaces a peer per record, Idle with no sync schedule; a record whose hash is
    // configured static is static. Returns the number of records taken.
    std::size_t load(std::span<const StoredPeer> stored);
    // The next peer a sync round takes, round robin after `last`: the first Idle peer due at
    // `now` that has stored messages after its cursor (`top`: the highest sequence number).
    std::optional<DestinationHash> select_next(std::uint64_t now, std::uint64_t top,
                                               const std::optional<DestinationHash>& last) const;
    std::size_t count_static() const;
};

// The material of the key a node that offers messages mines for a receiving node: the
// receiver's identity hash, then the offerer's.
std::array<std::uint8_t, 32> peering_key_material(const IdentityHash& receiver,
                                                  const IdentityHash& offerer);

// Sync counters of one peer, created zeroed on first use.
struct PeerCounters {
    // Message ids offered, summed over answered offers.
    std::uint64_t offered = 0;
    // Messages sent in successful syncs.
    std::uint64_t outgoing = 0;
    std::uint64_t incoming = 0;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
    // Unix seconds: when a sync round last chose the peer.
    std::uint64_t last_sync_attempt = 0;
    // Set when a sync link comes up or a sync succeeds; cleared when a sync fails.
    bool alive = false;

    friend bool operator==(const PeerCounters&, const PeerCounters&) = default;
};

}  // namespace vorlane_umbel
