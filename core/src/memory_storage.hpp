// MemoryStorage: every table the transport and the node core keep about the network, each
// bounded by a capacity, none persisted. It does no input or output and nothing in it fails:
// a full table evicts its oldest entry (two tables pick their victim with the use records) to
// take a new key, and expiry and culling shrink the tables as the periodic jobs call them.
//
// Lookups return `const T*` (or `T*` from the `_mut` forms) pointing into the table: valid
// only until the next call that changes this storage, since any insert may evict and any
// removal moves entries. Copy what must outlive that. Small scalar results are returned by
// value. Every operation that lists keys or scans entries does so in ascending key bytes.
//
// Used only under the node-core lock; no locking here.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/src/bounded_table.hpp"
#include "core/src/bytes.hpp"
#include "core/src/identity.hpp"
#include "core/src/known_destinations.hpp"
#include "core/src/storage_types.hpp"

namespace vorlane_core {

// The path-request tags remembered to answer each request once: a ring of at most 32000 keys
// in arrival order, and a set over the same keys.
class PathRequestTags {
public:
    static constexpr std::size_t kCapacity = 32000;

    // True when `key` is remembered (nothing changes); otherwise remembers it, forgetting the
    // oldest key beyond the capacity, and returns false.
    bool insert(const PathRequestTagKey& key);
    std::size_t size() const { return count_; }

private:
    std::uint32_t find(const PathRequestTagKey& key, std::uint64_t h) const;
    static std::uint64_t hash(const PathRequestTagKey& key);

    // Grows up to kCapacity, then wraps; `first_` is the oldest key once it has wrapped.
    std::vector<PathRequestTagKey> ring_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    detail::SlotIndex index_;
};

class MemoryStorage {
public:
    explicit MemoryStorage(const TableCapacities& capacities);

    const TableCapacities& capacities() const { return capacities_; }

    // The 21 rows, in a fixed order; the two packet-hash rows count nothing here (the
    // duplicate filter belongs to the storage owner, which reports its own counts).
    std::vector<TableSizeRow> table_sizes() const;

    // Receipts.
    const PacketReceipt* get_receipt(const TruncatedHash& truncated) const;
    // An unconcluded receipt evicted from the full table moves to the culled-receipt ring.
    void insert_receipt(const TruncatedHash& truncated, const PacketReceipt& receipt);
    // The receipts that failed: the culled ring (oldest first, emptied), then the receipts
    // timed out unconcluded, by key. Concluded receipts past their margin go silently.
    std::vector<PacketReceipt> cull_receipts(std::uint64_t now);
    // The exact earliest deadline of a waiting receipt, by a scan.
    std::optional<std::uint64_t> earliest_receipt_deadline() const;

    // Starts loading what a lookup reads first, so that the wait overlaps other work: the
    // reverse-table slots an insert of `truncated` reads (its own, and the evicted entry's),
    // and the path- and link-table index slots of a destination. The _entry forms, once the
    // index slots have arrived, start loading the entries those lookups will find.
    // `ahead`: how many reverse-table inserts come before this one.
    void prefetch_reverse_insert(const TruncatedHash& truncated, std::size_t ahead = 0) const {
        reverse_table_.prefetch_insert(truncated, ahead);
    }
    void prefetch_path(const DestinationHash& destination) const {
        path_table_.prefetch(destination);
    }
    void prefetch_path_entry(const DestinationHash& destination) const {
        path_table_.prefetch_entry(destination);
    }
    void prefetch_link(const LinkId& link) const { link_table_.prefetch(link); }
    void prefetch_link_entry(const LinkId& link) const { link_table_.prefetch_entry(link); }

    // Reverse table.
    const ReverseEntry* get_reverse_entry(const TruncatedHash& truncated) const;
    void insert_reverse_entry(const TruncatedHash& truncated, const ReverseEntry& entry);
    std::optional<ReverseEntry> remove_reverse_entry(const TruncatedHash& truncated);
    std::vector<TruncatedHash> reverse_table_keys() const;
    std::size_t remove_expired_reverse_entries(std::uint64_t now, std::uint64_t timeout);
    void remove_reverse_entries_via_interface(std::uint64_t interface);

    // Paths and path states.
    const PathEntry* get_path(const DestinationHash& destination) const;
    void insert_path(const DestinationHash& destination, PathEntry entry);
    // The entry, made the newest as a re-insert would, for a change in place; null when none.
    PathEntry* renew_path(const DestinationHash& destination);
    // renew_path with a new expiry time set.
    PathEntry* refresh_path(const DestinationHash& destination, std::uint64_t expires);
    // The entry made the newest, as refresh_path does, for a caller that reads it before it
    // knows the new expiry time and then sets it with set_path_expiry; null when none.
    PathEntry* touch_path(const DestinationHash& destination) {
        return path_table_.touch(destination);
    }
    void set_path_expiry(PathEntry& entry, std::uint64_t expires) {
        entry.expires = expires;
        fold_path(entry);
    }
    std::optional<PathEntry> remove_path(const DestinationHash& destination);
    std::vector<std::pair<DestinationHash, PathEntry>> path_table_keys() const;
    std::size_t path_count() const { return path_table_.size(); }
    std::vector<DestinationHash> remove_expired_paths(std::uint64_t now);
    std::vector<DestinationHash> remove_paths_via_interface(std::uint64_t interface);
    // The exact earliest expiry time, by a scan.
    std::optional<std::uint64_t> earliest_path_timestamp() const;
    // kNoPathState when the destination has none.
    std::uint8_t get_path_state(const DestinationHash& destination) const;
    void insert_path_state(const DestinationHash& destination, std::uint8_t state);
    // Drops the path states and announce-rate entries of destinations without a path.
    void prune_path_states();

    // Link table.
    const LinkEntry* get_link_entry(const LinkId& link) const;
    // For change in place; the entry keeps its age.
    LinkEntry* get_link_entry_mut(const LinkId& link);
    // Sets the entry's last activity in place; null when there is none.
    LinkEntry* refresh_link_entry(const LinkId& link, std::uint64_t timestamp);
    // A new link in a full table evicts the oldest entry not validated yet, and a validated
    // one only when there is none: link requests cost nothing to send and carry ids of the
    // sender's choosing, so a flood of them must not push out links that carry traffic.
    void insert_link_entry(const LinkId& link, const LinkEntry& entry);
    std::vector<LinkId> link_table_keys() const;
    std::vector<std::pair<LinkId, LinkEntry>> remove_expired_link_entries(std::uint64_t now,
                                                                          std::uint64_t stale_time);
    std::vector<std::pair<LinkId, LinkEntry>> remove_links_via_interface(std::uint64_t interface);
    // The exact earliest expiry deadline, by a scan.
    std::optional<std::uint64_t> earliest_link_deadline(std::uint64_t stale_time) const;

    // Announce table.
    const AnnounceEntry* get_announce_entry(const DestinationHash& destination) const;
    AnnounceEntry* get_announce_entry_mut(const DestinationHash& destination);
    void insert_announce_entry(const DestinationHash& destination, AnnounceEntry entry);
    std::optional<AnnounceEntry> remove_announce_entry(const DestinationHash& destination);
    std::vector<DestinationHash> announce_table_keys() const;
    // The exact earliest pending retransmission time, by a scan.
    std::optional<std::uint64_t> earliest_announce_retransmit() const;
    // Visits every entry as f(destination, entry), in no particular order.
    template <class F>
    void for_each_announce_entry(F&& f) const {
        announce_table_.for_each(f);
    }
    // Whether the announce table's periodic pass can find anything to do at `now`: an entry
    // due for a retransmission, finished (retries or local rebroadcasts past one), or
    // unscheduled and at least `max_age` old.
    bool announce_pass_due(std::uint64_t now, std::uint64_t max_age) const;
    // The pass itself: visits every entry as f(destination, entry), in no particular order;
    // f returns true for an entry the pass will change or remove (through the operations
    // above, after the visit), false for one it leaves as it is.
    template <class F>
    void sweep_announce_entries(F&& f) {
        floors_.restart_announces();
        touched_announces_.clear();
        announce_table_.for_each([&](const DestinationHash& key, const AnnounceEntry& entry) {
            if (!f(key, entry)) fold_announce(entry);
        });
    }

    // Lower bounds for the next deadline, each at most the earliest such time over the
    // table, absent when the table has none: exact after the table's periodic pass, earlier
    // after a removal until the next pass. Each costs O(1) amortised.
    std::optional<std::uint64_t> path_expiry_floor() const;
    std::optional<std::uint64_t> receipt_deadline_floor() const;
    std::optional<std::uint64_t> announce_retransmit_floor() const;
    std::optional<std::uint64_t> link_deadline_floor(std::uint64_t stale_time) const;
    // A lower bound on the deadlines of the discovery path requests (UINT64_MAX for none).
    std::uint64_t discovery_deadline_floor() const { return floors_.discovery_deadline; }

    // Announce cache and its use records.
    const Bytes* get_cached_announce(const DestinationHash& destination) const;
    // At capacity, evicts the first of the 64 oldest whose destination is not in use.
    void insert_cached_announce(const DestinationHash& destination, Bytes packet);
    std::vector<DestinationHash> announce_cache_keys() const;
    // Drops cached announces nobody needs any more (no path, not protected, not in use, not
    // seen for 210 hours), then the use records left without a cached announce.
    void cull_announce_cache(std::span<const DestinationHash> protected_destinations,
                             std::uint64_t now);
    // As above, with the destinations known to local clients protected as well. The storage
    // sees every change to that table, so a tick where it and the given list are unchanged
    // costs no pass over it.
    void cull_announce_cache_with_local_clients(
        std::span<const DestinationHash> protected_destinations, std::uint64_t now);
    // The same for a caller that numbers its lists: a call with the version of the call before
    // vouches that the list is the one it gave then, which is then not compared again.
    void cull_announce_cache_with_local_clients(
        std::span<const DestinationHash> protected_destinations, std::uint64_t list_version,
        std::uint64_t now);
    bool touch_cached_announce(const DestinationHash& destination, std::uint64_t time);
    bool set_known_dest_use(const DestinationHash& destination, std::uint64_t time);
    bool mark_known_dest_used(const DestinationHash& destination, std::uint64_t time);
    // The time of a `Seen` record; absent for `Used` or no record.
    std::optional<std::uint64_t> get_known_dest_use(const DestinationHash& destination) const;
    bool is_known_dest_used(const DestinationHash& destination) const;

    // Announce rates.
    const AnnounceRateEntry* get_announce_rate(const DestinationHash& destination) const;
    void insert_announce_rate(const DestinationHash& destination, const AnnounceRateEntry& entry);
    std::vector<DestinationHash> announce_rate_keys() const;

    // Path requests and their tags.
    std::optional<std::uint64_t> get_path_request(const DestinationHash& destination) const;
    void insert_path_request(const DestinationHash& destination, std::uint64_t time);
    void remove_expired_path_requests(std::uint64_t now, std::uint64_t timeout);
    bool insert_path_request_tag(const PathRequestTagKey& key);

    // Discovery path requests.
    const DiscoveryPathRequest* get_discovery_path_request(
        const DestinationHash& destination) const;
    // Inserts or refreshes; the entry becomes the newest.
    void insert_discovery_path_request(const DestinationHash& destination,
                                       std::uint64_t requesting_interface, std::uint64_t deadline);
    void remove_discovery_path_request(const DestinationHash& destination);
    std::size_t remove_expired_discovery_path_requests(std::uint64_t now);
    std::vector<DestinationHash> discovery_path_request_keys() const;
    bool has_discovery_path_requests() const { return !discovery_path_requests_.empty(); }
    // How many discovery path requests each requesting interface has pending.
    const std::map<std::uint64_t, std::size_t>& discovery_path_requests_by_interface() const {
        return discovery_by_interface_;
    }
    // Visits every entry as f(destination, request), in no particular order.
    template <class F>
    void for_each_discovery_path_request(F&& f) const {
        discovery_path_requests_.for_each(f);
    }

    // Known identities and ratchets.
    const Identity* get_known_identity(const DestinationHash& destination) const;
    void insert_known_identity(const DestinationHash& destination, Identity identity);
    // Read access for the storage owner, which saves what it learned of each destination.
    const BoundedTable<DestinationHash, Identity>& known_identities() const {
        return known_identities_;
    }
    std::optional<RatchetPublicKey> get_known_ratchet(const DestinationHash& destination) const;
    void insert_known_ratchet(const DestinationHash& destination, const RatchetPublicKey& ratchet,
                              std::uint64_t time);
    std::size_t remove_expired_ratchets(std::uint64_t now, std::uint64_t expiry);
    // As remove_expired_ratchets, giving the destinations whose ratchet went, ascending.
    std::vector<DestinationHash> expire_known_ratchets(std::uint64_t now, std::uint64_t expiry);
    // Read access for the storage owner, which mirrors the ratchets on disk.
    const BoundedTable<DestinationHash, KnownRatchet>& known_ratchets() const {
        return known_ratchets_;
    }

    // Local-client bookkeeping.
    void insert_local_client_dest(const DestinationHash& destination, std::uint64_t interface);
    void remove_local_client_dests_via_interface(std::uint64_t interface);
    bool get_local_client_known_dest(const DestinationHash& destination) const;
    void insert_local_client_known_dest(const DestinationHash& destination, std::uint64_t time);
    std::vector<DestinationHash> local_client_known_dest_keys() const;
    std::size_t remove_expired_local_client_known_dests(std::uint64_t now, std::uint64_t timeout);

    // Ratchet blobs of local destinations.
    std::optional<Bytes> get_dest_ratchet_keys(const DestinationHash& destination) const;
    void insert_dest_ratchet_keys(const DestinationHash& destination, Bytes blob);

protected:
    // Starts keeping, for the storage owner, what a refresh of the rows it derives from the known
    // identities and cached announces would change (KnownChange): brought up to date a
    // destination at a time as those tables change, taken whole by the owner's refresh.
    void track_known_changes() { tracking_known_changes_ = true; }
    // The records since the owner last took them.
    KnownChanges& known_changes() { return known_changes_; }
    const KnownChanges& known_changes() const { return known_changes_; }
    // The record a refresh would need for `destination` as its tables stand now, whatever the
    // rows hold: for a destination whose row the owner dropped or replaced.
    void record_known_change(const DestinationHash& destination, bool from_unknown);

private:
    // Keys handed out for a change in place (renew_path and the _mut forms) since their
    // table's deadline floors were last brought up to date; past its capacity the next update
    // scans the table instead.
    template <class Key>
    struct Touched {
        static constexpr std::size_t kCapacity = 64;
        std::array<Key, kCapacity> keys{};
        std::size_t count = 0;
        bool overflowed = false;

        void note(const Key& key) {
            if (overflowed || (count > 0 && keys[count - 1] == key)) return;
            if (count == kCapacity) {
                overflowed = true;
                return;
            }
            keys[count++] = key;
        }
        void clear() {
            count = 0;
            overflowed = false;
        }
    };

    // Lower bounds on the times the periodic passes and the next deadline look for, each at
    // most the earliest such time over the entries of its table (kNone for none): while now
    // is short of a bound, its pass can remove nothing and is skipped. Every insert lowers
    // them, and so does every change handed out (noted, and folded in before a bound is
    // read); each table's pass sets them to the survivors' exact values.
    struct Floors {
        static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
        // Tables whose entries are never changed in place.
        std::uint64_t reverse = kNone;
        std::uint64_t path_requests = kNone;
        std::uint64_t discovery_deadline = kNone;
        std::uint64_t ratchets = kNone;
        std::uint64_t local_client_known_dests = kNone;
        // Tables with entries handed out for change.
        std::uint64_t path_expires = kNone;
        // When a receipt can first be culled: its deadline, plus the margin once concluded.
        std::uint64_t receipt_cull = kNone;
        // The deadline of a receipt still waiting for its proof.
        std::uint64_t receipt_deadline = kNone;
        std::uint64_t link_validated_timestamp = kNone;
        std::uint64_t link_proof_timeout = kNone;
        std::uint64_t announce_retransmit = kNone;
        // The timestamp of an entry with no retransmission pending (dropped once old).
        std::uint64_t announce_unscheduled = kNone;
        // Some entry has more than one retry or local rebroadcast (dropped at the next pass).
        bool announce_finished = false;

        void restart_announces() {
            announce_retransmit = kNone;
            announce_unscheduled = kNone;
            announce_finished = false;
        }
    };

    void fold_path(const PathEntry& entry) const;
    void fold_receipt(const PacketReceipt& receipt) const;
    void fold_link(const LinkEntry& entry) const;
    void fold_announce(const AnnounceEntry& entry) const;
    // Fold the entries changed in place since the last update into the floors.
    void settle_paths() const;
    void settle_links() const;
    void settle_announces() const;
    void adjust_discovery_count(std::uint64_t interface, bool added);

    // The known-change records kept up to date (see track_known_changes), at each change of a
    // known identity or a cached announce. `before` is what the table held for the
    // destination until now.
    void known_identity_entered(const DestinationHash& destination, const Identity* before,
                                const Identity& identity);
    void known_identity_left(const DestinationHash& destination);
    void cached_announce_entered(const DestinationHash& destination, const Bytes* before,
                                 ByteView packet);
    void cached_announce_left(const DestinationHash& destination);
    // The app data of the destination's cached announce; none for none.
    std::optional<Bytes> cached_app_data(const DestinationHash& destination) const;

    void cull(std::span<const DestinationHash> protected_destinations,
              std::optional<std::uint64_t> list_version, bool with_local_clients,
              std::uint64_t now);
    bool set_use(const DestinationHash& destination, KnownDestUse use);
    // A destination lost its path: the cull and the path-state prune must look again.
    void path_keys_removed();
    // The oldest link entry that is still unvalidated, dropping stale ids on the way.
    std::optional<LinkId> oldest_unvalidated_link();

    // What the last announce-cache cull depended on, so that a tick where none of it changed
    // skips the pass. `stale` is set by every path lost and every change to the announce
    // cache or the use records.
    struct CullMemo {
        bool stale = true;
        // Whether the destinations known to local clients were protected too.
        bool with_local_clients = false;
        std::vector<DestinationHash> protected_destinations;
        // The caller's number for that list, when it gave one.
        std::optional<std::uint64_t> list_version;
        // The earliest time at which a kept `Seen` record has aged out.
        std::uint64_t next_expiry = 0;
    };

    TableCapacities capacities_;
    BoundedTable<DestinationHash, PathEntry> path_table_;
    BoundedTable<DestinationHash, std::uint8_t> path_states_;
    BoundedTable<TruncatedHash, ReverseEntry> reverse_table_;
    BoundedTable<LinkId, LinkEntry> link_table_;
    // The link ids inserted unvalidated, in the link table's age order. An entry validated
    // in place (through get_link_entry_mut) stays listed until an eviction passes it by.
    struct Unvalidated {};
    BoundedTable<LinkId, Unvalidated> unvalidated_links_;
    BoundedTable<DestinationHash, AnnounceEntry> announce_table_;
    BoundedTable<DestinationHash, Bytes> announce_cache_;
    BoundedTable<DestinationHash, AnnounceRateEntry> announce_rate_table_;
    BoundedTable<TruncatedHash, PacketReceipt> receipts_;
    std::deque<PacketReceipt> culled_receipts_;
    BoundedTable<DestinationHash, std::uint64_t> path_requests_;
    PathRequestTags path_request_tags_;
    BoundedTable<DestinationHash, Identity> known_identities_;
    BoundedTable<DestinationHash, KnownRatchet> known_ratchets_;
    BoundedTable<DestinationHash, std::uint64_t> local_client_dest_map_;
    BoundedTable<DestinationHash, std::uint64_t> local_client_known_dests_;
    BoundedTable<DestinationHash, DiscoveryPathRequest> discovery_path_requests_;
    BoundedTable<DestinationHash, Bytes> dest_ratchet_keys_;
    BoundedTable<DestinationHash, KnownDestUse> known_dest_use_;
    CullMemo cull_;
    // Set by every change that can leave a path state or announce rate without its path.
    bool prune_stale_ = true;
    // Brought up to date from next_deadline's queries too, which are const.
    mutable Floors floors_;
    mutable Touched<DestinationHash> touched_paths_;
    mutable Touched<LinkId> touched_links_;
    mutable Touched<DestinationHash> touched_announces_;
    std::map<std::uint64_t, std::size_t> discovery_by_interface_;
    KnownChanges known_changes_ = no_known_changes();
    bool tracking_known_changes_ = false;
};

}  // namespace vorlane_core
