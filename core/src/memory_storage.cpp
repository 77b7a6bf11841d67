/*
 * Keeps a node's routing and bookkeeping tables in memory, each a BoundedTable with its own
 * capacity, and answers lookups, inserts, removals and timed expiry passes on them. For most
 * tables that expire, `floors_` holds a lower bound on the earliest deadline or time: fold_*
 * lowers it on each insert, and each pass resets it and rebuilds it from the survivors, so a pass
 * whose floor has not been reached returns without a walk. Entries handed out for change are noted
 * in `touched_*`, and settle_* refolds them before a floor is read. The announce cache cull keeps
 * its last result in `cull_` until a change marks it stale. While `tracking_known_changes_` is
 * set, identity and cached-announce changes are turned into KnownChange records.
 */
#include "core/src/memory_storage.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/src/announce.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_core {

namespace {

// How far the victim walks of the announce cache and its use records look for an entry that
// is not in use, before falling back to the oldest.
constexpr std::size_t kVictimWalk = 64;
// How long a concluded receipt lingers before it is dropped.
constexpr std::uint64_t kConcludedReceiptMargin = 30000;
// A cached announce only looked at (not in use) is kept this long after that look: 210 hours.
constexpr std::uint64_t kSeenAnnounceLifetime = 756000000;

// Walks every entry and returns the smallest deadline among those that have one, or nothing when
// the table is empty or no entry has one; unlike the floors this is exact but costs a full walk.
template <class K, class V>
std::optional<std::uint64_t> min_over(const BoundedTable<K, V>& table, auto&& deadline_of) {
    // Stays empty until the first entry that has a deadline, so entries without one never decide
    // the result.
    std::optional<std::uint64_t> best;
    table.for_each([&](const K&, const V& v) {
        std::optional<std::uint64_t> d = deadline_of(v);
        if (d && (!best || *d < *best)) best = d;
    });
    return best;
}

// Removes the entries whose time `expired` approves; returns how many. `expired` must approve
// every time earlier than one it approves, so `floor`, a lower bound on the entries' times,
// tells whether a pass can remove anything at all; the pass then sets it to the survivors'
// earliest time.
template <class K, class V>
std::size_t expire_above_floor(BoundedTable<K, V>& table, std::uint64_t& floor, auto&& time_of,
                               auto&& expired, auto&& on_removed) {
    // Every entry's time is at or above `floor`, and `expired` is monotone, so an unexpired floor
    // means no entry can go. For example, with now 100, timeout 30 and floor 80, the age 20 is not
    // over 30 and nothing is walked.
    if (!expired(floor)) return 0;
    // Starts at the max value, which unless_none reads as no floor, so a pass that removes every
    // entry leaves the table without one.
    std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
    std::size_t removed = table.erase_if([&](const K&, const V& v) {
        const std::uint64_t t = time_of(v);
        if (expired(t)) {
            on_removed(v);
            return true;
        }
        // Only survivors lower the new floor, so it is exact right after a pass.
        earliest = std::min(earliest, t);
        return false;
    });
    floor = earliest;
    return removed;
}

// Same pass without a callback, for tables whose removals need no follow-up bookkeeping.
template <class K, class V>
std::size_t expire_above_floor(BoundedTable<K, V>& table, std::uint64_t& floor, auto&& time_of,
                               auto&& expired) {
    return expire_above_floor(table, floor, time_of, expired, [](const V&) {});
}

// Drops the values of extracted pairs and keeps the keys in their given order.
template <class K, class V>
std::vector<K> keys_of(const std::vector<std::pair<K, V>>& pairs) {
    std::vector<K> out;
    out.reserve(pairs.size());
    for (const auto& p : pairs)
        out.push_back(p.first);
    return out;
}

}  // namespace

// Returns at most `max` blobs: the newest `max - 1` of `blobs` followed by `blob`. For example,
// with 5 blobs and max 3, `from` is 6 - 3 = 3, so blobs 3 and 4 are kept and `blob` is added,
// three in all.
std::vector<RandomBlob> random_blobs_with(std::span<const RandomBlob> blobs, const RandomBlob& blob,
                                          std::uint64_t max) {
    // Without this check a max of 0 would still return `blob`, one more than allowed.
    if (max == 0) return {};
    std::uint64_t n = blobs.size();
    // Saturates at 0 when `max` exceeds the count plus one, so every blob is kept rather than the
    // start index wrapping.
    std::uint64_t from = sat_sub(n + 1, max);
    std::vector<RandomBlob> out(blobs.begin() + static_cast<std::ptrdiff_t>(from), blobs.end());
    out.push_back(blob);
    return out;
}

// --- path-request tags --------------------------------------------------------------------

std::uint64_t PathRequestTags::hash(const PathRequestTagKey& key) {
    // Hashes the key's bytes with detail::salted_mix; the same function runs on insert and on
    // eviction, so an index entry can be found again and erased.
    return detail::salted_mix(key.data(), key.size());
}

std::uint32_t PathRequestTags::find(const PathRequestTagKey& key, std::uint64_t h) const {
    // The index may hold several positions for one hash; the lambda compares the stored key so
    // that a collision is not taken for a match. Returns SlotIndex::kNone when the key is absent.
    return index_.find(h, [&](std::uint32_t pos) { return ring_[pos] == key; });
}

// Returns true when the key was already present, false when it was newly added. The ring fills
// with push_back until it holds kCapacity keys; after that each new key overwrites the oldest, at
// `first_`.
bool PathRequestTags::insert(const PathRequestTagKey& key) {
    std::uint64_t h = hash(key);
    if (find(key, h) != detail::SlotIndex::kNone) return true;
    if (count_ < kCapacity) {
        ring_.push_back(key);
        // While filling, a key's ring position equals the count before it is added.
        index_.insert(h, static_cast<std::uint32_t>(count_));
        ++count_;
        return false;
    }
    // Full: the new key takes the oldest key's place in the ring and in the set.
    auto pos = static_cast<std::uint32_t>(first_);
    // The index entry of the overwritten key is erased by its own hash and position, so the index
    // never points a stale hash at a slot that now holds another key.
    index_.erase(hash(ring_[pos]), pos);
    ring_[pos] = key;
    index_.insert(h, pos);
    // `first_` moves on to the next oldest key and wraps at kCapacity, so the overwrites go round
    // the ring in insertion order.
    first_ = (first_ + 1) % kCapacity;
    return false;
}

// --- construction and sizes ---------------------------------------------------------------

MemoryStorage::MemoryStorage(const TableCapacities& c)
    : capacities_(c),
      path_table_(c.path_table),
      path_states_(c.path_table),
      reverse_table_(c.reverse_table),
      link_table_(c.link_table),
      unvalidated_links_(c.link_table),
      announce_table_(c.announce_table),
      announce_cache_(c.destinations),
      announce_rate_table_(c.destinations),
      receipts_(c.receipts),
      path_requests_(c.path_table),
      known_identities_(c.known_identities),
      known_ratchets_(c.destinations),
      local_client_dest_map_(c.local_clients),
      local_client_known_dests_(c.local_clients),
      discovery_path_requests_(c.path_table),
      dest_ratchet_keys_(c.local_clients),
      known_dest_use_(c.destinations) {}

// Builds one row per table with its entry count and capacity. The two packet-cache rows always
// report zero entries, and the ring and set rows of the path request tags both report the same
// count.
std::vector<TableSizeRow> MemoryStorage::table_sizes() const {
    auto row = [](std::string_view name, std::size_t entries, std::uint64_t capacity) {
        return TableSizeRow{name, entries, capacity};
    };
    auto table = [&](std::string_view name, const auto& t) {
        return row(name, t.size(), t.capacity());
    };
    // Integer halving: a packet_hashes capacity of 101 gives 50 to each of the two rows.
    std::uint64_t half = capacities_.packet_hashes / 2;
    return {
        row("packet_cache", 0, half),
        row("packet_cache_prev", 0, half),
        table("path_table", path_table_),
        table("path_states", path_states_),
        table("reverse_table", reverse_table_),
        table("link_table", link_table_),
        table("announce_table", announce_table_),
        table("announce_cache", announce_cache_),
        table("announce_rate_table", announce_rate_table_),
        table("receipts", receipts_),
        row("culled_receipts", culled_receipts_.size(), capacities_.receipts),
        table("path_requests", path_requests_),
        row("path_request_tags", path_request_tags_.size(), PathRequestTags::kCapacity),
        row("path_request_tag_set", path_request_tags_.size(), PathRequestTags::kCapacity),
        table("known_identities", known_identities_),
        table("known_ratchets", known_ratchets_),
        table("local_client_dest_map", local_client_dest_map_),
        table("local_client_known_dests", local_client_known_dests_),
        table("discovery_path_requests", discovery_path_requests_),
        table("dest_ratchet_keys", dest_ratchet_keys_),
        table("known_dest_use", known_dest_use_),
    };
}

// --- receipts -----------------------------------------------------------------------------

const PacketReceipt* MemoryStorage::get_receipt(const TruncatedHash& truncated) const {
    // Returns null when no receipt is stored under this truncated hash.
    return receipts_.find(truncated);
}

// Folds the receipt into the floors before the insert, so the cull and deadline floors already
// cover it.
void MemoryStorage::insert_receipt(const TruncatedHash& truncated, const PacketReceipt& receipt) {
    fold_receipt(receipt);
    auto victim = receipts_.insert(truncated, receipt);
    // Only an eviction yields a victim; a concluded victim is dropped silently, while an
    // unconcluded one is queued so that the next cull_receipts reports it as failed.
    if (!victim || victim->second.concluded != 0) return;
    // The ring keeps the newest receipts it was given; at capacity 0 it still keeps one.
    if (!culled_receipts_.empty() && culled_receipts_.size() >= capacities_.receipts)
        culled_receipts_.pop_front();
    // Ring entries are returned and cleared by the next cull_receipts.
    culled_receipts_.push_back(victim->second);
}

// Returns the receipts that failed: those queued by eviction, then every unconcluded receipt whose
// age exceeds its timeout. Concluded receipts are kept until their age exceeds timeout plus
// kConcludedReceiptMargin and are then dropped without being reported. With sent 1000 and timeout
// 500, at now 1600 an unconcluded receipt fails, while a concluded one stays until its age passes
// 30500.
std::vector<PacketReceipt> MemoryStorage::cull_receipts(std::uint64_t now) {
    // Removal needs now past sent + timeout (plus the margin if concluded), which is what the cull
    // floor holds, so with nothing queued and now at or below that floor no receipt can go.
    if (culled_receipts_.empty() && now <= floors_.receipt_cull) return {};
    std::vector<PacketReceipt> failed(culled_receipts_.begin(), culled_receipts_.end());
    culled_receipts_.clear();
    // Both floors are reset and then rebuilt from the survivors as fold_receipt runs in the
    // predicate.
    floors_.receipt_cull = floors_.receipt_deadline = Floors::kNone;
    auto timed_out = receipts_.extract_if([&](const TruncatedHash&, const PacketReceipt& r) {
        std::uint64_t age = sat_sub(now, r.sent);
        const bool gone =
            r.concluded == 0 ? age > r.timeout : age > sat_add(r.timeout, kConcludedReceiptMargin);
        if (!gone) fold_receipt(r);
        return gone;
    });
    // The extracted receipts are moved out, since `timed_out` is discarded right after.
    for (auto& [key, receipt] : timed_out)
        if (receipt.concluded == 0) failed.push_back(std::move(receipt));
    return failed;
}

// Exact earliest sent + timeout over unconcluded receipts, found with a full walk;
// receipt_deadline_floor gives a cheaper lower bound.
std::optional<std::uint64_t> MemoryStorage::earliest_receipt_deadline() const {
    return min_over(receipts_, [](const PacketReceipt& r) -> std::optional<std::uint64_t> {
        if (r.concluded != 0) return std::nullopt;
        return sat_add(r.sent, r.timeout);
    });
}

// --- reverse table ------------------------------------------------------------------------

const ReverseEntry* MemoryStorage::get_reverse_entry(const TruncatedHash& truncated) const {
    // Returns null when no entry is stored under this hash.
    return reverse_table_.find(truncated);
}

void MemoryStorage::insert_reverse_entry(const TruncatedHash& truncated,
                                         const ReverseEntry& entry) {
    // The floor is lowered before the insert; replacing an entry leaves the older, lower value,
    // which is still a valid lower bound.
    floors_.reverse = std::min(floors_.reverse, entry.timestamp);
    reverse_table_.insert(truncated, entry);
}

std::optional<ReverseEntry> MemoryStorage::remove_reverse_entry(const TruncatedHash& truncated) {
    // Removal leaves the floor as it is; a floor that is too low only costs one walk.
    return reverse_table_.erase(truncated);
}

std::vector<TruncatedHash> MemoryStorage::reverse_table_keys() const {
    return reverse_table_.keys();
}

std::size_t MemoryStorage::remove_expired_reverse_entries(std::uint64_t now,
                                                          std::uint64_t timeout) {
    // Entries go when their age is strictly over `timeout`; an entry exactly `timeout` old stays.
    return expire_above_floor(
        reverse_table_, floors_.reverse, [](const ReverseEntry& e) { return e.timestamp; },
        [&](std::uint64_t t) { return sat_sub(now, t) > timeout; });
}

void MemoryStorage::remove_reverse_entries_via_interface(std::uint64_t interface) {
    // Drops each entry whose receiving or outbound interface matches, so no entry still points at
    // that interface.
    reverse_table_.erase_if([&](const TruncatedHash&, const ReverseEntry& e) {
        return e.receiving_interface == interface || e.outbound_interface == interface;
    });
}

// --- paths --------------------------------------------------------------------------------

const PathEntry* MemoryStorage::get_path(const DestinationHash& destination) const {
    // Returns null when the destination has no path.
    return path_table_.find(destination);
}

void MemoryStorage::insert_path(const DestinationHash& destination, PathEntry entry) {
    // Folded before the move into the table, while `entry` is still valid.
    fold_path(entry);
    // Any victim loses its path; the cull must look again.
    if (path_table_.insert(destination, std::move(entry))) path_keys_removed();
}

PathEntry* MemoryStorage::renew_path(const DestinationHash& destination) {
    // The entry is returned for change, so its destination is noted and settle_paths refolds its
    // expiry before the path floor is next read.
    PathEntry* entry = path_table_.touch(destination);
    if (entry) touched_paths_.note(destination);
    return entry;
}

PathEntry* MemoryStorage::refresh_path(const DestinationHash& destination, std::uint64_t expires) {
    // Returns null and changes nothing when the destination has no path; otherwise the expiry is
    // set through set_path_expiry.
    PathEntry* entry = touch_path(destination);
    if (entry) set_path_expiry(*entry, expires);
    return entry;
}

std::optional<PathEntry> MemoryStorage::remove_path(const DestinationHash& destination) {
    // A lost path may leave a cached announce unprotected and its states and rate entry pathless,
    // so both checks are marked stale.
    std::optional<PathEntry> removed = path_table_.erase(destination);
    if (removed) path_keys_removed();
    return removed;
}

std::vector<std::pair<DestinationHash, PathEntry>> MemoryStorage::path_table_keys() const {
    std::vector<std::pair<DestinationHash, PathEntry>> out;
    out.reserve(path_table_.size());
    // Copies each pair in key order, so repeated calls on an unchanged table list the paths in the
    // same order.
    path_table_.for_each_in_key_order(
        [&](const DestinationHash& d, const PathEntry& e) { out.emplace_back(d, e); });
    return out;
}

std::vector<DestinationHash> MemoryStorage::remove_expired_paths(std::uint64_t now) {
    // Settling first lets a changed expiry that is now earlier lower the floor before the
    // early-exit check.
    settle_paths();
    // Paths go only when `expires < now`, so a floor at or after now proves none is due; for
    // example floor 500 and now 500 exits here.
    if (floors_.path_expires >= now) return {};
    floors_.path_expires = Floors::kNone;
    std::vector<DestinationHash> removed =
        keys_of(path_table_.extract_if([&](const DestinationHash&, const PathEntry& e) {
            // Removed paths are not folded; only survivors rebuild the floor that was reset above.
            if (e.expires < now) return true;
            fold_path(e);
            return false;
        }));
    if (!removed.empty()) path_keys_removed();
    return removed;
}

std::vector<DestinationHash> MemoryStorage::remove_paths_via_interface(std::uint64_t interface) {
    // Removal by interface only drops entries, so the expiry floor stays a valid lower bound and
    // is left as it is.
    std::vector<DestinationHash> removed = keys_of(path_table_.extract_if(
        [&](const DestinationHash&, const PathEntry& e) { return e.interface == interface; }));
    if (!removed.empty()) path_keys_removed();
    return removed;
}

std::optional<std::uint64_t> MemoryStorage::earliest_path_timestamp() const {
    // Exact earliest expiry over all paths, found with a full walk; path_expiry_floor gives a
    // cheaper lower bound.
    return min_over(path_table_,
                    [](const PathEntry& e) -> std::optional<std::uint64_t> { return e.expires; });
}

std::uint8_t MemoryStorage::get_path_state(const DestinationHash& destination) const {
    const std::uint8_t* s = path_states_.find(destination);
    // kNoPathState stands for a destination that has no stored state.
    return s ? *s : kNoPathState;
}

void MemoryStorage::insert_path_state(const DestinationHash& destination, std::uint8_t state) {
    // A new state may belong to a destination without a path, so the next prune must run.
    prune_stale_ = true;
    path_states_.insert(destination, state);
}

void MemoryStorage::prune_path_states() {
    // After a pass every state and rate entry has a path; only a lost path or a new entry
    // can change that.
    if (!prune_stale_) return;
    // The generic second parameter lets one predicate serve both tables despite their different
    // value types.
    auto pathless = [&](const DestinationHash& d, const auto&) { return !path_table_.contains(d); };
    path_states_.erase_if(pathless);
    announce_rate_table_.erase_if(pathless);
    prune_stale_ = false;
}

void MemoryStorage::path_keys_removed() {
    // Marks both the announce cache cull and the state and rate prune to run again, since either
    // may now find pathless entries.
    cull_.stale = true;
    prune_stale_ = true;
}

// --- link table ---------------------------------------------------------------------------

const LinkEntry* MemoryStorage::get_link_entry(const LinkId& link) const {
    // Returns null when the link is unknown.
    return link_table_.find(link);
}

LinkEntry* MemoryStorage::get_link_entry_mut(const LinkId& link) {
    LinkEntry* entry = link_table_.find_mut(link);
    // Noted so settle_links refolds this entry after the caller changes its timestamp or
    // validation.
    if (entry) touched_links_.note(link);
    return entry;
}

// Sets the timestamp and folds the entry at once instead of noting it; folding only lowers the
// floor, so an earlier timestamp left in it stays a lower bound.
LinkEntry* MemoryStorage::refresh_link_entry(const LinkId& link, std::uint64_t timestamp) {
    LinkEntry* entry = link_table_.find_mut(link);
    if (entry) {
        entry->timestamp = timestamp;
        fold_link(*entry);
    }
    return entry;
}

// `unvalidated_links_` may still list links that were removed or validated since, because not
// every change updates it. The loop drops such stale ids from the oldest end until it reaches a
// link that is present and unvalidated, or the list is empty. Each round either returns or erases
// one id, so it ends.
std::optional<LinkId> MemoryStorage::oldest_unvalidated_link() {
    for (;;) {
        std::optional<LinkId> oldest;
        unvalidated_links_.for_each_oldest_first([&](const LinkId& id, const Unvalidated&) {
            // Returning false stops the walk after the oldest entry.
            oldest = id;
            return false;
        });
        if (!oldest) return std::nullopt;
        const LinkEntry* entry = link_table_.find(*oldest);
        if (entry && !entry->validated) return oldest;
        unvalidated_links_.erase(*oldest);
    }
}

void MemoryStorage::insert_link_entry(const LinkId& link, const LinkEntry& entry) {
    fold_link(entry);
    // When a new link would overflow a full table, an unvalidated link is evicted first, so
    // validated links are not pushed out by the table's own eviction.
    if (link_table_.size() >= link_table_.capacity() && !link_table_.contains(link)) {
        if (auto victim = oldest_unvalidated_link()) {
            link_table_.erase(*victim);
            unvalidated_links_.erase(*victim);
        }
    }
    // Without an unvalidated victim the table evicts its oldest entry itself.
    if (auto evicted = link_table_.insert(link, entry)) unvalidated_links_.erase(evicted->first);
    // Keeps the unvalidated list in line with the new entry: a validated entry leaves it and an
    // unvalidated one is inserted.
    if (entry.validated)
        unvalidated_links_.erase(link);
    else
        unvalidated_links_.insert(link, {});
}

std::vector<LinkId> MemoryStorage::link_table_keys() const {
    return link_table_.keys();
}

// Removes validated links that are more than `stale_time` old and unvalidated links past their
// proof timeout, and returns the removed pairs.
std::vector<std::pair<LinkId, LinkEntry>> MemoryStorage::remove_expired_link_entries(
    std::uint64_t now, std::uint64_t stale_time) {
    // Settled first so that links changed through get_link_entry_mut count in the floors checked
    // next.
    settle_links();
    // Validated links go once now exceeds timestamp + stale_time, and unvalidated ones once now
    // exceeds proof_timeout; with a timestamp floor of 100, a stale_time of 50 and now 150,
    // nothing validated is due yet.
    if (now <= sat_add(floors_.link_validated_timestamp, stale_time) &&
        now <= floors_.link_proof_timeout)
        return {};
    // Both floors are rebuilt from the survivors as fold_link runs in the predicate.
    floors_.link_validated_timestamp = floors_.link_proof_timeout = Floors::kNone;
    auto removed = link_table_.extract_if([&](const LinkId&, const LinkEntry& e) {
        const bool gone =
            e.validated ? sat_sub(now, e.timestamp) > stale_time : now > e.proof_timeout;
        if (!gone) fold_link(e);
        return gone;
    });
    for (const auto& [link, entry] : removed)
        unvalidated_links_.erase(link);
    return removed;
}

std::vector<std::pair<LinkId, LinkEntry>> MemoryStorage::remove_links_via_interface(
    std::uint64_t interface) {
    auto removed = link_table_.extract_if([&](const LinkId&, const LinkEntry& e) {
        // Drops each link whose next hop or receiving interface matches; the floors stay valid as
        // lower bounds.
        return e.next_hop_interface == interface || e.receiving_interface == interface;
    });
    for (const auto& [link, entry] : removed)
        unvalidated_links_.erase(link);
    return removed;
}

std::optional<std::uint64_t> MemoryStorage::earliest_link_deadline(std::uint64_t stale_time) const {
    // Exact earliest deadline: timestamp plus stale_time for a validated link, proof_timeout
    // otherwise.
    return min_over(link_table_, [&](const LinkEntry& e) -> std::optional<std::uint64_t> {
        return e.validated ? sat_add(e.timestamp, stale_time) : e.proof_timeout;
    });
}

// --- announce table -----------------------------------------------------------------------

const AnnounceEntry* MemoryStorage::get_announce_entry(const DestinationHash& destination) const {
    // Returns null when the destination has no announce entry.
    return announce_table_.find(destination);
}

AnnounceEntry* MemoryStorage::get_announce_entry_mut(const DestinationHash& destination) {
    AnnounceEntry* entry = announce_table_.find_mut(destination);
    // Noted so settle_announces refolds the entry after the caller changes it.
    if (entry) touched_announces_.note(destination);
    return entry;
}

void MemoryStorage::insert_announce_entry(const DestinationHash& destination, AnnounceEntry entry) {
    // Folded before the move into the table.
    fold_announce(entry);
    announce_table_.insert(destination, std::move(entry));
}

std::optional<AnnounceEntry> MemoryStorage::remove_announce_entry(
    const DestinationHash& destination) {
    return announce_table_.erase(destination);
}

std::vector<DestinationHash> MemoryStorage::announce_table_keys() const {
    return announce_table_.keys();
}

std::optional<std::uint64_t> MemoryStorage::earliest_announce_retransmit() const {
    // Entries without a retransmit timeout add nothing; the result is empty when none has one.
    return min_over(announce_table_, [](const AnnounceEntry& e) { return e.retransmit_timeout; });
}

// A pass is due when a folded entry had retries or local rebroadcasts above 1, when the earliest
// retransmit time is reached, or when an entry without a retransmit time has been unscheduled for
// `max_age` or longer.
bool MemoryStorage::announce_pass_due(std::uint64_t now, std::uint64_t max_age) const {
    // Although this method is const, settling writes the floors, so entries changed through
    // get_announce_entry_mut count in this check.
    settle_announces();
    const Floors& d = floors_;
    return d.announce_finished || now >= d.announce_retransmit ||
           (d.announce_unscheduled != Floors::kNone &&
            sat_sub(now, d.announce_unscheduled) >= max_age);
}

// --- deadline floors ----------------------------------------------------------------------

namespace {
// The max value is the marker for no floor, so it becomes an empty optional.
std::optional<std::uint64_t> unless_none(std::uint64_t t) {
    if (t == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return t;
}
}  // namespace

void MemoryStorage::fold_path(const PathEntry& entry) const {
    // Only ever lowers the floor; only a pass or a settle restart resets it.
    floors_.path_expires = std::min(floors_.path_expires, entry.expires);
}

// An unconcluded receipt sets both floors to sent + timeout; a concluded one moves only the cull
// floor, to that time plus the margin. With sent 1000 and timeout 500, a concluded receipt puts
// the cull floor at most at 31500.
void MemoryStorage::fold_receipt(const PacketReceipt& r) const {
    const std::uint64_t deadline = sat_add(r.sent, r.timeout);
    if (r.concluded == 0) {
        floors_.receipt_deadline = std::min(floors_.receipt_deadline, deadline);
        floors_.receipt_cull = std::min(floors_.receipt_cull, deadline);
    } else {
        floors_.receipt_cull =
            std::min(floors_.receipt_cull, sat_add(deadline, kConcludedReceiptMargin));
    }
}

// Validated links fold their raw timestamp because stale_time is only given per call, and is added
// when the floor is read.
void MemoryStorage::fold_link(const LinkEntry& e) const {
    if (e.validated)
        floors_.link_validated_timestamp = std::min(floors_.link_validated_timestamp, e.timestamp);
    else
        floors_.link_proof_timeout = std::min(floors_.link_proof_timeout, e.proof_timeout);
}

void MemoryStorage::fold_announce(const AnnounceEntry& e) const {
    // Sets the flag that makes announce_pass_due report a pass due regardless of time.
    if (e.retries > 1 || e.local_rebroadcasts > 1) floors_.announce_finished = true;
    if (e.retransmit_timeout)
        floors_.announce_retransmit = std::min(floors_.announce_retransmit, *e.retransmit_timeout);
    else
        floors_.announce_unscheduled = std::min(floors_.announce_unscheduled, e.timestamp);
}

namespace {
// Folds every entry handed out for change since the last update, or all of them when more
// were handed out than were noted.
template <class K, class V, class T>
void settle(const BoundedTable<K, V>& table, T& touched, auto&& restart, auto&& fold) {
    // An overflowed list has lost keys, so the floors are reset and every entry refolded;
    // otherwise only the noted entries still in the table are refolded. Refolding only lowers a
    // floor, which covers changes that moved a deadline earlier; a later deadline leaves the old,
    // lower bound in place.
    if (touched.overflowed) {
        restart();
        table.for_each([&](const K&, const V& v) { fold(v); });
    } else {
        for (std::size_t i = 0; i < touched.count; ++i)
            if (const V* v = table.find(touched.keys[i])) fold(*v);
    }
    // Cleared in both cases, so each noted key is refolded at most once.
    touched.clear();
}
}  // namespace

void MemoryStorage::settle_paths() const {
    // Resets only the path expiry floor on overflow, before refolding every path.
    settle(
        path_table_, touched_paths_, [&] { floors_.path_expires = Floors::kNone; },
        [&](const PathEntry& e) { fold_path(e); });
}

void MemoryStorage::settle_links() const {
    // On overflow both link floors are reset together, since one refold rebuilds both.
    settle(
        link_table_, touched_links_,
        [&] { floors_.link_validated_timestamp = floors_.link_proof_timeout = Floors::kNone; },
        [&](const LinkEntry& e) { fold_link(e); });
}

void MemoryStorage::settle_announces() const {
    // The announce floors, the finished flag among them, are reset through restart_announces
    // before a full refold.
    settle(
        announce_table_, touched_announces_, [&] { floors_.restart_announces(); },
        [&](const AnnounceEntry& e) { fold_announce(e); });
}

// A lower bound: it may be earlier than every current expiry, but it is never later than the
// earliest one.
std::optional<std::uint64_t> MemoryStorage::path_expiry_floor() const {
    settle_paths();
    return unless_none(floors_.path_expires);
}

// Read without settling; receipts are never handed out for change here, so fold_receipt on insert
// and the cull keep this floor current.
std::optional<std::uint64_t> MemoryStorage::receipt_deadline_floor() const {
    return unless_none(floors_.receipt_deadline);
}

std::optional<std::uint64_t> MemoryStorage::announce_retransmit_floor() const {
    settle_announces();
    return unless_none(floors_.announce_retransmit);
}

std::optional<std::uint64_t> MemoryStorage::link_deadline_floor(std::uint64_t stale_time) const {
    settle_links();
    // Whichever comes first: the validated floor plus stale_time, saturating, or the proof-timeout
    // floor. With a timestamp floor of 100, a stale_time of 50 and a proof floor of 120, the
    // result is 120.
    return unless_none(std::min(sat_add(floors_.link_validated_timestamp, stale_time),
                                floors_.link_proof_timeout));
}

// --- announce cache and use records -------------------------------------------------------

const Bytes* MemoryStorage::get_cached_announce(const DestinationHash& destination) const {
    // Returns null when no announce is cached for the destination.
    return announce_cache_.find(destination);
}

void MemoryStorage::insert_cached_announce(const DestinationHash& destination, Bytes packet) {
    // A new or replaced announce may need culling, so the next cull walks the cache again.
    cull_.stale = true;
    if (tracking_known_changes_)
        cached_announce_entered(destination, announce_cache_.find(destination), packet);
    auto evicted = announce_cache_.insert(destination, std::move(packet), kVictimWalk,
                                          [&](const DestinationHash& d, const Bytes&) {
                                              const KnownDestUse* use = known_dest_use_.find(d);
                                              // Within the first kVictimWalk entries an announce
                                              // with no use record, or only a `Seen` one, may be
                                              // evicted, so `Used` destinations keep their
                                              // announces.
                                              return !use || use->kind == KnownDestUseKind::Seen;
                                          });
    // An evicted announce takes its app data with it, and the change record must reflect that.
    if (evicted && tracking_known_changes_) cached_announce_left(evicted->first);
}

std::vector<DestinationHash> MemoryStorage::announce_cache_keys() const {
    return announce_cache_.keys();
}

void MemoryStorage::cull_announce_cache(std::span<const DestinationHash> protected_destinations,
                                        std::uint64_t now) {
    // Without local clients and without a list version, so the protected list is compared element
    // by element.
    cull(protected_destinations, std::nullopt, false, now);
}

void MemoryStorage::cull_announce_cache_with_local_clients(
    std::span<const DestinationHash> protected_destinations, std::uint64_t now) {
    cull(protected_destinations, std::nullopt, true, now);
}

void MemoryStorage::cull_announce_cache_with_local_clients(
    std::span<const DestinationHash> protected_destinations, std::uint64_t list_version,
    std::uint64_t now) {
    // The list version lets an unchanged list be recognised without comparing its elements.
    cull(protected_destinations, list_version, true, now);
}

void MemoryStorage::cull(std::span<const DestinationHash> protected_destinations,
                         std::optional<std::uint64_t> list_version, bool with_local_clients,
                         std::uint64_t now) {
    // After a full pass every cached announce left is kept by a path, the protected list, a
    // `Used` record or a recent `Seen` record, and no use record is left without its announce.
    // Until one of those tables or the list changes, only the ageing of the `Seen` records
    // can make a pass remove anything, and the earliest of those is known.
    const bool same_list = (list_version && list_version == cull_.list_version) ||
                           std::ranges::equal(protected_destinations, cull_.protected_destinations);
    // Stored even when empty, so a later versioned call only matches a version that was actually
    // given.
    cull_.list_version = list_version;
    // Skipped only when nothing is stale, no `Seen` record has aged out, the local-client setting
    // is the same and the list is unchanged.
    if (!cull_.stale && now < cull_.next_expiry && with_local_clients == cull_.with_local_clients &&
        same_list)
        return;
    if (!same_list)
        cull_.protected_destinations.assign(protected_destinations.begin(),
                                            protected_destinations.end());
    cull_.with_local_clients = with_local_clients;
    // The list is short (the node's own destinations); the local clients' destinations, up to
    // thousands, are looked up in their own table.
    std::vector<DestinationHash> shielded = cull_.protected_destinations;
    // Sorting lets each cached destination be checked with a binary search.
    std::sort(shielded.begin(), shielded.end());
    std::uint64_t next_expiry = std::numeric_limits<std::uint64_t>::max();
    // An announce is kept when it has a path, is protected, is known to local clients (when they
    // count), has a `Used` record, or has a `Seen` record no older than kSeenAnnounceLifetime.
    announce_cache_.erase_if([&](const DestinationHash& d, const Bytes&) {
        if (path_table_.contains(d)) return false;
        if (std::binary_search(shielded.begin(), shielded.end(), d)) return false;
        if (with_local_clients && local_client_known_dests_.contains(d)) return false;
        const KnownDestUse* use = known_dest_use_.find(d);
        if (use && use->kind == KnownDestUseKind::Used) return false;
        if (use && sat_sub(now, use->time) <= kSeenAnnounceLifetime) {
            // Removed by the first pass at or after this time.
            next_expiry =
                std::min(next_expiry, sat_add(sat_add(use->time, kSeenAnnounceLifetime), 1));
            return false;
        }
        // Reported before the erase, while the announce is still in the cache.
        if (tracking_known_changes_) cached_announce_left(d);
        return true;
    });
    // Use records whose announce is gone are dropped, so the use table only covers cached
    // destinations.
    known_dest_use_.erase_if([&](const DestinationHash& d, const KnownDestUse&) {
        return !announce_cache_.contains(d);
    });
    cull_.stale = false;
    // A later call can skip until this time unless something marks the cull stale.
    cull_.next_expiry = next_expiry;
}

// Returns false and records nothing when the destination has no cached announce. Otherwise the
// record replaces any earlier one, and when the table is full a `Seen` record among the first
// kVictimWalk is evicted in preference to a `Used` one.
bool MemoryStorage::set_use(const DestinationHash& destination, KnownDestUse use) {
    if (!announce_cache_.contains(destination)) return false;
    // A new or changed use record changes what the cull keeps.
    cull_.stale = true;
    known_dest_use_.insert(destination, use, kVictimWalk,
                           [](const DestinationHash&, const KnownDestUse& u) {
                               return u.kind == KnownDestUseKind::Seen;
                           });
    return true;
}

bool MemoryStorage::touch_cached_announce(const DestinationHash& destination, std::uint64_t time) {
    if (!announce_cache_.contains(destination)) return false;
    // A `Used` record is never turned back into `Seen` here, so its announce stays protected from
    // the cull.
    if (is_known_dest_used(destination)) return false;
    return set_use(destination, {KnownDestUseKind::Seen, time});
}

bool MemoryStorage::set_known_dest_use(const DestinationHash& destination, std::uint64_t time) {
    // Unlike touch_cached_announce, this replaces a `Used` record with `Seen`.
    return set_use(destination, {KnownDestUseKind::Seen, time});
}

bool MemoryStorage::mark_known_dest_used(const DestinationHash& destination, std::uint64_t time) {
    return set_use(destination, {KnownDestUseKind::Used, time});
}

std::optional<std::uint64_t> MemoryStorage::get_known_dest_use(
    const DestinationHash& destination) const {
    // Only `Seen` records report a time; a `Used` record gives no value here.
    const KnownDestUse* use = known_dest_use_.find(destination);
    if (!use || use->kind != KnownDestUseKind::Seen) return std::nullopt;
    return use->time;
}

bool MemoryStorage::is_known_dest_used(const DestinationHash& destination) const {
    const KnownDestUse* use = known_dest_use_.find(destination);
    return use && use->kind == KnownDestUseKind::Used;
}

// --- announce rates -----------------------------------------------------------------------

const AnnounceRateEntry* MemoryStorage::get_announce_rate(
    const DestinationHash& destination) const {
    return announce_rate_table_.find(destination);
}

void MemoryStorage::insert_announce_rate(const DestinationHash& destination,
                                         const AnnounceRateEntry& entry) {
    // A new rate entry may belong to a destination without a path, so the prune must run again.
    prune_stale_ = true;
    announce_rate_table_.insert(destination, entry);
}

std::vector<DestinationHash> MemoryStorage::announce_rate_keys() const {
    return announce_rate_table_.keys();
}

// --- path requests ------------------------------------------------------------------------

std::optional<std::uint64_t> MemoryStorage::get_path_request(
    const DestinationHash& destination) const {
    const std::uint64_t* t = path_requests_.find(destination);
    // Returns an empty optional when no request is stored for the destination.
    return t ? std::optional(*t) : std::nullopt;
}

void MemoryStorage::insert_path_request(const DestinationHash& destination, std::uint64_t time) {
    // Lowered before the insert; a replaced, later time leaves the older bound.
    floors_.path_requests = std::min(floors_.path_requests, time);
    path_requests_.insert(destination, time);
}

void MemoryStorage::remove_expired_path_requests(std::uint64_t now, std::uint64_t timeout) {
    expire_above_floor(
        path_requests_, floors_.path_requests, [](std::uint64_t time) { return time; },
        [&](std::uint64_t t) { return sat_sub(now, t) >= timeout; });
}

bool MemoryStorage::insert_path_request_tag(const PathRequestTagKey& key) {
    // True means the tag was already present; false means it was new and is now stored.
    return path_request_tags_.insert(key);
}

// --- discovery path requests --------------------------------------------------------------

const DiscoveryPathRequest* MemoryStorage::get_discovery_path_request(
    const DestinationHash& destination) const {
    // Returns null when the destination has no discovery path request.
    return discovery_path_requests_.find(destination);
}

// Keeps a per-interface count of outstanding requests, erasing an interface once its count reaches
// zero so the map only lists interfaces with requests. A decrement for an interface not in the map
// does nothing.
void MemoryStorage::adjust_discovery_count(std::uint64_t interface, bool added) {
    if (added) {
        ++discovery_by_interface_[interface];
    } else if (auto it = discovery_by_interface_.find(interface);
               it != discovery_by_interface_.end() && --it->second == 0) {
        discovery_by_interface_.erase(it);
    }
}

void MemoryStorage::insert_discovery_path_request(const DestinationHash& destination,
                                                  std::uint64_t requesting_interface,
                                                  std::uint64_t deadline) {
    // Lowered before the insert; a replaced, later deadline leaves the older bound.
    floors_.discovery_deadline = std::min(floors_.discovery_deadline, deadline);
    // Looked up before the insert, since a replacement overwrites the old interface, whose count
    // must drop.
    if (const DiscoveryPathRequest* old = discovery_path_requests_.find(destination))
        adjust_discovery_count(old->requesting_interface, false);
    auto victim = discovery_path_requests_.insert(destination, {requesting_interface, deadline});
    // A request evicted for space no longer counts for its interface.
    if (victim) adjust_discovery_count(victim->second.requesting_interface, false);
    adjust_discovery_count(requesting_interface, true);
}

void MemoryStorage::remove_discovery_path_request(const DestinationHash& destination) {
    // The count drops only when a request was actually removed.
    if (auto removed = discovery_path_requests_.erase(destination))
        adjust_discovery_count(removed->requesting_interface, false);
}

// Removes requests whose deadline is at or before now and lowers each removed request's interface
// count.
std::size_t MemoryStorage::remove_expired_discovery_path_requests(std::uint64_t now) {
    return expire_above_floor(
        discovery_path_requests_, floors_.discovery_deadline,
        [&](const DiscoveryPathRequest& r) { return r.deadline; },
        [&](std::uint64_t deadline) { return deadline <= now; },
        [&](const DiscoveryPathRequest& r) {
            adjust_discovery_count(r.requesting_interface, false);
        });
}

std::vector<DestinationHash> MemoryStorage::discovery_path_request_keys() const {
    return discovery_path_requests_.keys();
}

// --- known identities and ratchets --------------------------------------------------------

const Identity* MemoryStorage::get_known_identity(const DestinationHash& destination) const {
    // Returns null when no identity is known for the destination.
    return known_identities_.find(destination);
}

void MemoryStorage::insert_known_identity(const DestinationHash& destination, Identity identity) {
    // Compared with the previous identity before the insert replaces it.
    if (tracking_known_changes_)
        known_identity_entered(destination, known_identities_.find(destination), identity);
    if (auto evicted = known_identities_.insert(destination, std::move(identity)))
        if (tracking_known_changes_) known_identity_left(evicted->first);
}

std::optional<RatchetPublicKey> MemoryStorage::get_known_ratchet(
    const DestinationHash& destination) const {
    const KnownRatchet* r = known_ratchets_.find(destination);
    // Returns only the public key; an absent entry gives an empty optional.
    return r ? std::optional(r->public_key) : std::nullopt;
}

void MemoryStorage::insert_known_ratchet(const DestinationHash& destination,
                                         const RatchetPublicKey& ratchet, std::uint64_t time) {
    // Lowered before the insert; a replaced, later time leaves the older bound.
    floors_.ratchets = std::min(floors_.ratchets, time);
    known_ratchets_.insert(destination, {ratchet, time});
}

std::size_t MemoryStorage::remove_expired_ratchets(std::uint64_t now, std::uint64_t expiry) {
    // Discards the removed keys and returns how many ratchets went.
    return expire_known_ratchets(now, expiry).size();
}

std::vector<DestinationHash> MemoryStorage::expire_known_ratchets(std::uint64_t now,
                                                                  std::uint64_t expiry) {
    // A ratchet expires once its age reaches `expiry`; the same floor logic as expire_above_floor
    // is written out here because the removed keys are needed.
    auto expired = [&](std::uint64_t t) { return sat_sub(now, t) >= expiry; };
    if (!expired(floors_.ratchets)) return {};
    std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
    auto removed = known_ratchets_.extract_if([&](const DestinationHash&, const KnownRatchet& r) {
        if (expired(r.received)) return true;
        earliest = std::min(earliest, r.received);
        return false;
    });
    // The floor becomes the earliest surviving receive time, or no floor when none survive.
    floors_.ratchets = earliest;
    return keys_of(removed);
}

// --- known-destination change records -----------------------------------------------------
//
// Each record is what the owner's next refresh would do to the destination's row, computed
// from the tables as they stand (see KnownChange). Without a record the refresh would leave
// the row as it is: when the identity is known, the row holds its key and the app data of its
// cached announce, if that carries any. So a change that keeps the key and the app data, such
// as a destination heard again with the same announce data, needs no record.

namespace {

// The app data of a cached announce, unchecked; none for no announce.
std::optional<ByteView> app_data_of(const Bytes* announce) {
    // No cached announce gives no app data; otherwise the view is read from the packet's own
    // bytes.
    if (!announce) return std::nullopt;
    return announce_app_data_view(*announce);
}

std::unique_ptr<const PublicKeyBytes> key_of(const Identity& identity) {
    // The key bytes are copied to the heap, so a record stays valid after the identity is replaced
    // or evicted.
    return std::make_unique<const PublicKeyBytes>(identity.public_key_bytes());
}

}  // namespace

std::optional<Bytes> MemoryStorage::cached_app_data(const DestinationHash& destination) const {
    // Converts the cached announce's app data to owned bytes, so the result does not depend on the
    // cache entry.
    auto app = app_data_of(announce_cache_.find(destination));
    if (!app) return std::nullopt;
    return to_bytes(*app);
}

void MemoryStorage::record_known_change(const DestinationHash& destination, bool from_unknown) {
    // Does nothing unless change tracking is on.
    if (!tracking_known_changes_) return;
    KnownChange c;
    // An unknown identity leaves the record in its default, unknown state with no key or app data.
    if (const Identity* identity = known_identities_.find(destination)) {
        c.known = true;
        c.public_key = key_of(*identity);
        c.app_data = cached_app_data(destination);
    }
    c.from_unknown = from_unknown;
    // Replaces any earlier record for the destination with one built from the tables as they stand
    // now.
    known_changes_.insert(destination, std::move(c));
}

void MemoryStorage::known_identity_entered(const DestinationHash& destination,
                                           const Identity* before, const Identity& identity) {
    // The key counts as unchanged only when there was a previous identity with the same public key
    // bytes.
    const bool same_key = before && before->public_key_bytes() == identity.public_key_bytes();
    if (KnownChange* c = known_changes_.find_mut(destination)) {
        // A record that said unknown becomes known, taking the cached app data as it stands now.
        if (!c->known) {
            c->known = true;
            c->app_data = cached_app_data(destination);
        } else if (same_key) {
            // A known record with an unchanged key needs no update.
            return;
        }
        c->public_key = key_of(identity);
        return;
    }
    // With no record and an unchanged key, the refresh would already produce the same row.
    if (same_key) return;
    KnownChange c;
    c.known = true;
    // `from_unknown` marks a destination that had no identity before this change, so a later
    // removal can cancel the record.
    c.from_unknown = before == nullptr;
    c.public_key = key_of(identity);
    c.app_data = cached_app_data(destination);
    known_changes_.insert(destination, std::move(c));
}

void MemoryStorage::known_identity_left(const DestinationHash& destination) {
    // A record created when the destination went from unknown to known cancels out with this
    // removal, so it is dropped; any other record turns unknown and loses its key and app data.
    if (KnownChange* c = known_changes_.find_mut(destination)) {
        if (c->from_unknown) {
            known_changes_.erase(destination);
        } else {
            c->known = false;
            c->public_key.reset();
            c->app_data.reset();
        }
        return;
    }
    // With no record, a default-constructed record is inserted so the refresh drops the row.
    known_changes_.insert(destination, KnownChange{});
}

void MemoryStorage::cached_announce_entered(const DestinationHash& destination, const Bytes* before,
                                            ByteView packet) {
    KnownChange* c = known_changes_.find_mut(destination);
    // The app data only matters while the identity is known.
    if (c ? !c->known : !known_identities_.contains(destination)) return;
    const auto app = announce_app_data_view(packet);
    const auto old = app_data_of(before);
    // The app data is the same when both old and new hold equal bytes, or when both hold none.
    const bool same = app ? old && std::ranges::equal(*app, *old) : !old;
    if (same) return;
    if (c) {
        // An existing record takes the new app data, or none when the new announce has none.
        c->app_data = app ? std::optional<Bytes>(to_bytes(*app)) : std::nullopt;
        return;
    }
    // No app data keeps the row's.
    if (!app) return;
    KnownChange n;
    n.known = true;
    n.app_data = to_bytes(*app);
    known_changes_.insert(destination, std::move(n));
}

void MemoryStorage::cached_announce_left(const DestinationHash& destination) {
    // Only an existing record is changed; without one, nothing is recorded.
    if (KnownChange* c = known_changes_.find_mut(destination)) c->app_data.reset();
}

// --- local clients ------------------------------------------------------------------------

void MemoryStorage::insert_local_client_dest(const DestinationHash& destination,
                                             std::uint64_t interface) {
    // A later insert for the same destination replaces its interface.
    local_client_dest_map_.insert(destination, interface);
}

void MemoryStorage::remove_local_client_dests_via_interface(std::uint64_t interface) {
    // Drops every destination owned by that interface.
    local_client_dest_map_.erase_if(
        [&](const DestinationHash&, std::uint64_t owner) { return owner == interface; });
}

bool MemoryStorage::get_local_client_known_dest(const DestinationHash& destination) const {
    // Only presence is reported; the stored time is used just for expiry.
    return local_client_known_dests_.contains(destination);
}

void MemoryStorage::insert_local_client_known_dest(const DestinationHash& destination,
                                                   std::uint64_t time) {
    // Lowered before the insert; a replaced, later time leaves the older bound.
    floors_.local_client_known_dests = std::min(floors_.local_client_known_dests, time);
    // A new destination (and any it evicts) changes what the cull protects.
    if (!local_client_known_dests_.contains(destination)) cull_.stale = true;
    local_client_known_dests_.insert(destination, time);
}

std::vector<DestinationHash> MemoryStorage::local_client_known_dest_keys() const {
    return local_client_known_dests_.keys();
}

std::size_t MemoryStorage::remove_expired_local_client_known_dests(std::uint64_t now,
                                                                   std::uint64_t timeout) {
    // Entries go once their age reaches `timeout`, inclusive.
    const std::size_t removed = expire_above_floor(
        local_client_known_dests_, floors_.local_client_known_dests,
        [](std::uint64_t time) { return time; },
        [&](std::uint64_t t) { return sat_sub(now, t) >= timeout; });
    // Losing a local client's destination can unprotect its cached announce, so the cull must walk
    // again.
    if (removed > 0) cull_.stale = true;
    return removed;
}

// --- ratchet blobs of local destinations --------------------------------------------------

std::optional<Bytes> MemoryStorage::get_dest_ratchet_keys(
    const DestinationHash& destination) const {
    const Bytes* blob = dest_ratchet_keys_.find(destination);
    // Returns a copy of the stored blob, or an empty optional when none is stored.
    return blob ? std::optional(*blob) : std::nullopt;
}

void MemoryStorage::insert_dest_ratchet_keys(const DestinationHash& destination, Bytes blob) {
    // Replaces any blob already stored for the destination.
    dest_ratchet_keys_.insert(destination, std::move(blob));
}

}  // namespace vorlane_core
