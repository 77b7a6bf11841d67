/*
 * Decides which other propagation nodes this node keeps as peers and in what order it syncs with
 * them. The peers live in a map keyed by destination hash. consider_announce handles announces and
 * consider_inbound_peer handles nodes that synced without being peers. Both run a fixed sequence
 * of checks and end in upsert_from_announce, a removal, or an ignore, reported as a PeerDecision.
 * take_announce copies announced limits and clamped costs into a peer. remove_unreachable ages
 * peers out, select_next walks the map round robin, and load and to_stored_peer convert to and
 * from the peer store's record.
 */
#include "umbel/src/propagation_node/peer_table.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/src/identity.hpp"

namespace vorlane_umbel {

namespace {

// Saturates at the byte limit, so an announced 300 becomes 255 while 40 stays 40.
std::uint8_t clamp_cost(std::uint64_t announced) {
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(announced, 255));
}

// Takes the announce's limits, timebase and costs.
void take_announce(PropagationPeer& p, const NodeAnnounceData& a) {
    // Used both when a peer is created and when a newer announce arrives. It leaves last_heard,
    // the sync schedule and the state to the caller.
    p.peering_timebase = a.timebase;
    p.transfer_limit = a.transfer_limit_kb;
    p.sync_limit = a.sync_limit_kb;
    p.target_stamp_cost = clamp_cost(a.stamp_cost);
    p.stamp_cost_flexibility = clamp_cost(a.stamp_cost_flexibility);
    p.remote_peering_cost = clamp_cost(a.peering_cost);
}

// Only Inserted and Refreshed count as changes; TableFull, and any value outside the three,
// becomes an ignore.
PeerDecision upsert_decision(UpsertResult r) {
    switch (r) {
        case UpsertResult::Inserted:
            return PeerDecision::added();
        case UpsertResult::Refreshed:
            return PeerDecision::refreshed();
        case UpsertResult::TableFull:
            break;
    }
    return PeerDecision::ignored(IgnoreReason::TableFull);
}

}  // namespace

// The trailing return covers values cast into the enum outside its named members.
std::string_view debug_string(PeerState s) {
    switch (s) {
        case PeerState::Idle:
            return "Idle";
        case PeerState::MiningKey:
            return "MiningKey";
        case PeerState::Connecting:
            return "Connecting";
        case PeerState::OfferSent:
            return "OfferSent";
        case PeerState::Transferring:
            return "Transferring";
    }
    return "PeerState";
}

// Falls back to "unknown" for a value outside the five named reasons.
std::string_view event_word(DropReason r) {
    switch (r) {
        case DropReason::Disabled:
            return "disabled";
        case DropReason::OutOfDepth:
            return "out_of_depth";
        case DropReason::CostRaised:
            return "cost_raised";
        case DropReason::Unreachable:
            return "unreachable";
        case DropReason::NoAccess:
            return "no_access";
    }
    return "unknown";
}

std::string_view debug_string(DropReason r) {
    switch (r) {
        case DropReason::Disabled:
            return "Disabled";
        case DropReason::OutOfDepth:
            return "OutOfDepth";
        case DropReason::CostRaised:
            return "CostRaised";
        case DropReason::Unreachable:
            return "Unreachable";
        case DropReason::NoAccess:
            return "NoAccess";
    }
    return "DropReason";
}

std::string_view debug_string(IgnoreReason r) {
    switch (r) {
        case IgnoreReason::TableFull:
            return "TableFull";
        case IgnoreReason::CostAboveMax:
            return "CostAboveMax";
        case IgnoreReason::AutopeerOff:
            return "AutopeerOff";
        case IgnoreReason::TooFar:
            return "TooFar";
        case IgnoreReason::NotAccepting:
            return "NotAccepting";
        case IgnoreReason::AlreadyPeer:
            return "AlreadyPeer";
        case IgnoreReason::PathResponse:
            return "PathResponse";
        case IgnoreReason::NoUsableAnnounce:
            return "NoUsableAnnounce";
    }
    return "IgnoreReason";
}

// The free debug_string overloads must be qualified here, because this member's own name hides
// them. Ignored and any unlisted kind share the final format.
std::string PeerDecision::debug_string() const {
    switch (kind) {
        case Kind::Added:
            return "Added";
        case Kind::Refreshed:
            return "Refreshed";
        case Kind::Dropped:
            return fmt::format("Dropped({})", vorlane_umbel::debug_string(drop_reason));
        case Kind::Ignored:
            break;
    }
    return fmt::format("Ignored({})", vorlane_umbel::debug_string(ignore_reason));
}

bool PropagationPeer::set_identity(const vorlane_core::Identity& identity) {
    const std::array<std::uint8_t, 64> key = identity.public_key_bytes();
    // False only when both a key and a hash were already held and each equals the identity's. A
    // peer with either field still empty always reports a change.
    const bool changed =
        !(public_key && *public_key == key && identity_hash && *identity_hash == identity.hash());
    // Both fields are overwritten even when nothing changed.
    public_key = key;
    identity_hash = identity.hash();
    return changed;
}

// Copies every stored field. next_sync_attempt, sync_backoff and state are left out, so they start
// fresh when the record is loaded again.
StoredPeer to_stored_peer(const PropagationPeer& p) {
    StoredPeer s;
    s.destination_hash = p.destination_hash;
    s.transfer_limit = p.transfer_limit;
    s.sync_limit = p.sync_limit;
    s.peering_timebase = p.peering_timebase;
    s.last_heard = p.last_heard;
    s.sync_cursor = p.sync_cursor;
    s.peering_key = p.peering_key;
    s.identity_hash = p.identity_hash;
    s.public_key = p.public_key;
    s.is_static = p.is_static;
    s.target_stamp_cost = p.target_stamp_cost;
    s.stamp_cost_flexibility = p.stamp_cost_flexibility;
    s.remote_peering_cost = p.remote_peering_cost;
    return s;
}

PropagationPeer* PeerTable::get(const DestinationHash& hash) {
    auto it = peers.find(hash);
    return it == peers.end() ? nullptr : &it->second;
}

const PropagationPeer* PeerTable::get(const DestinationHash& hash) const {
    auto it = peers.find(hash);
    return it == peers.end() ? nullptr : &it->second;
}

// A linear scan of the configured list. It does not look at the is_static flags held in the table.
bool PeerTable::is_static_peer(const DestinationHash& hash) const {
    return std::find(static_peers.begin(), static_peers.end(), hash) != static_peers.end();
}

UpsertResult PeerTable::upsert_from_announce(const DestinationHash& hash, const NodeAnnounceData& a,
                                             bool is_static, std::uint64_t now) {
    if (PropagationPeer* p = get(hash)) {
        // An announce no newer than the last one taken only tells that the peer is alive.
        if (a.timebase > p->peering_timebase) {
            take_announce(*p, a);
            p->next_sync_attempt = 0;
            p->sync_backoff = 0;
        }
        p->last_heard = now;
        return UpsertResult::Refreshed;
    }
    // Static peers bypass the cap. The size counts static entries too: with max_peers 20 and 20
    // entries of any kind, a new non-static peer gets TableFull.
    if (!is_static && peers.size() >= max_peers) return UpsertResult::TableFull;
    PropagationPeer p;
    p.destination_hash = hash;
    take_announce(p, a);
    p.last_heard = now;
    p.is_static = is_static;
    peers.emplace(hash, std::move(p));
    return UpsertResult::Inserted;
}

PeerDecision PeerTable::consider_announce(const DestinationHash& hash, const NodeAnnounceData& a,
                                          bool has_path, std::uint8_t hops, std::uint64_t now,
                                          bool is_path_response) {
    const PropagationPeer* held = get(hash);
    const bool is_static = is_static_peer(hash);
    // A path response repeats an old announce; it is only good for a static peer not heard yet.
    if (is_path_response && !(is_static && (held == nullptr || held->last_heard == 0)))
        return PeerDecision::ignored(IgnoreReason::PathResponse);
    // The cost check comes before the static check, so even a static peer that raises its cost
    // above the maximum is removed. For example, with a maximum of 18, an announce of 20 drops a
    // held peer and ignores an unknown one.
    if (a.peering_cost > remote_peering_cost_max) {
        if (held == nullptr) return PeerDecision::ignored(IgnoreReason::CostAboveMax);
        remove(hash);
        return PeerDecision::dropped(DropReason::CostRaised);
    }
    // A static peer is upserted whether or not the node is enabled, autopeer is on, or the peer is
    // close enough.
    if (is_static) return upsert_decision(upsert_from_announce(hash, a, true, now));
    if (a.node_enabled) {
        if (!autopeer) return PeerDecision::ignored(IgnoreReason::AutopeerOff);
        // Without a path the distance is 255, so only a maxdepth of 255 admits a pathless peer.
        const std::uint8_t distance = has_path ? hops : kNoPathHops;
        if (distance <= autopeer_maxdepth)
            return upsert_decision(upsert_from_announce(hash, a, false, now));
        if (held == nullptr) return PeerDecision::ignored(IgnoreReason::TooFar);
        // An announce older than the held timebase cannot evict the peer; it is reported as TooFar
        // instead.
        if (remove_unless_stale(hash, a.timebase))
            return PeerDecision::dropped(DropReason::OutOfDepth);
        return PeerDecision::ignored(IgnoreReason::TooFar);
    }
    // A disabled announce drops a held peer unless it is older than that peer's timebase. An equal
    // timebase does drop it.
    if (held == nullptr || a.timebase < held->peering_timebase)
        return PeerDecision::ignored(IgnoreReason::NotAccepting);
    remove(hash);
    return PeerDecision::dropped(DropReason::Disabled);
}

PeerDecision PeerTable::consider_inbound_peer(const DestinationHash& hash,
                                              std::optional<ByteView> app_data, bool has_path,
                                              std::uint8_t hops, std::uint64_t now) {
    if (!app_data) return PeerDecision::ignored(IgnoreReason::NoUsableAnnounce);
    auto a = decode_node_announce(*app_data);
    if (!a) return PeerDecision::ignored(IgnoreReason::NoUsableAnnounce);
    // The AlreadyPeer check runs before everything else that could change the table, so this path
    // never refreshes or drops a held peer.
    if (get(hash) != nullptr) return PeerDecision::ignored(IgnoreReason::AlreadyPeer);
    if (a->peering_cost > remote_peering_cost_max)
        return PeerDecision::ignored(IgnoreReason::CostAboveMax);
    if (is_static_peer(hash)) return upsert_decision(upsert_from_announce(hash, *a, true, now));
    if (!a->node_enabled) return PeerDecision::ignored(IgnoreReason::NotAccepting);
    if (!autopeer) return PeerDecision::ignored(IgnoreReason::AutopeerOff);
    const std::uint8_t distance = has_path ? hops : kNoPathHops;
    if (distance > autopeer_maxdepth) return PeerDecision::ignored(IgnoreReason::TooFar);
    return upsert_decision(upsert_from_announce(hash, *a, false, now));
}

bool PeerTable::remove(const DestinationHash& hash) {
    return peers.erase(hash) > 0;
}

bool PeerTable::remove_unless_stale(const DestinationHash& hash, std::uint64_t announce_time) {
    auto it = peers.find(hash);
    // An absent peer and an older announce both return false. An announce equal to the timebase
    // removes the peer.
    if (it == peers.end() || announce_time < it->second.peering_timebase) return false;
    peers.erase(it);
    return true;
}

std::vector<DestinationHash> PeerTable::remove_unreachable(std::uint64_t now) {
    std::vector<DestinationHash> removed;
    for (auto it = peers.begin(); it != peers.end();) {
        const PropagationPeer& p = it->second;
        // The sum saturates instead of wrapping. For example, last_heard 1,000,000 gives deadline
        // 2,209,600, and the peer goes once now reaches 2,209,601.
        const std::uint64_t deadline = p.last_heard > UINT64_MAX - kPeerUnreachableSecs
                                           ? UINT64_MAX
                                           : p.last_heard + kPeerUnreachableSecs;
        if (!p.is_static && deadline < now) {
            removed.push_back(it->first);
            // erase returns the next iterator, so the loop continues safely and the removed hashes
            // come out in map order.
            it = peers.erase(it);
        } else {
            ++it;
        }
    }
    return removed;
}

std::uint8_t PeerTable::required_stamp_value() const {
    std::uint8_t required = 0;
    // Peers whose flexibility covers their whole target are skipped, which keeps the subtraction
    // from wrapping. Costs (16, 3) and (8, 10) give 13.
    for (const auto& [hash, p] : peers)
        if (p.target_stamp_cost > p.stamp_cost_flexibility)
            required = std::max<std::uint8_t>(
                required,
                static_cast<std::uint8_t>(p.target_stamp_cost - p.stamp_cost_flexibility));
    return required;
}

// insert_or_assign replaces any held peer with the same hash, and max_peers is not checked here.
// The count returned includes duplicate records in the span.
std::size_t PeerTable::load(std::span<const StoredPeer> stored) {
    for (const StoredPeer& s : stored) {
        PropagationPeer p;
        p.destination_hash = s.destination_hash;
        p.transfer_limit = s.transfer_limit;
        p.sync_limit = s.sync_limit;
        p.peering_timebase = s.peering_timebase;
        p.last_heard = s.last_heard;
        p.sync_cursor = s.sync_cursor;
        p.peering_key = s.peering_key;
        p.identity_hash = s.identity_hash;
        p.public_key = s.public_key;
        p.is_static = s.is_static || is_static_peer(s.destination_hash);
        p.target_stamp_cost = s.target_stamp_cost;
        p.stamp_cost_flexibility = s.stamp_cost_flexibility;
        p.remote_peering_cost = s.remote_peering_cost;
        peers.insert_or_assign(s.destination_hash, std::move(p));
    }
    return stored.size();
}

std::optional<DestinationHash> PeerTable::select_next(
    std::uint64_t now, std::uint64_t top, const std::optional<DestinationHash>& last) const {
    auto eligible = [&](const PropagationPeer& p) {
        // sync_cursor < top means the store holds messages past what the peer has already been
        // given.
        return p.state == PeerState::Idle && p.next_sync_attempt <= now && p.sync_cursor < top;
    };
    // Round robin: the peers after `last` first, then from the start up to and with it.
    const auto split = last ? peers.upper_bound(*last) : peers.begin();
    for (auto it = split; it != peers.end(); ++it)
        if (eligible(it->second)) return it->first;
    for (auto it = peers.begin(); it != split; ++it)
        if (eligible(it->second)) return it->first;
    return std::nullopt;
}

std::size_t PeerTable::count_static() const {
    // Counts entries flagged is_static, which load and upserts set. This can differ from the size
    // of static_peers.
    return static_cast<std::size_t>(std::count_if(
        peers.begin(), peers.end(), [](const auto& entry) { return entry.second.is_static; }));
}

// The receiver's hash bytes fill the array from the start and the offerer's are copied from offset
// 16.
std::array<std::uint8_t, 32> peering_key_material(const IdentityHash& receiver,
                                                  const IdentityHash& offerer) {
    std::array<std::uint8_t, 32> material;
    std::copy(receiver.bytes.begin(), receiver.bytes.end(), material.begin());
    std::copy(offerer.bytes.begin(), offerer.bytes.end(), material.begin() + 16);
    return material;
}

}  // namespace vorlane_umbel
