// Storage: the table operations the transport and the node core call on their storage
// member. It is MemoryStorage plus what the node keeps beyond the memory tables: the
// duplicate-packet filter, the known-destination map that the host saves to disk, the change
// counters and dirty flags that tell the host what to save, and the ratchets written through
// to a RatchetPersistence when the host installs one. Every operation not declared here is
// MemoryStorage's, unchanged. The few declared here hide (not override: nothing is virtual)
// the MemoryStorage operation of the same name where the storage owner adds logic of its own;
// calling MemoryStorage's own form (`s.MemoryStorage::insert_known_identity(...)`) changes the
// tables without counting a change, as loading saved state must.
//
// Used only under the node-core lock; no locking here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/src/duplicate_filter.hpp"
#include "core/src/identity.hpp"
#include "core/src/memory_storage.hpp"
#include "core/src/random.hpp"

namespace vorlane_core {

// The optional fifth element of a saved known-destination entry, carried unchanged from load
// to save.
enum class KnownDestinationExtraKind : std::uint8_t {
    // No fifth element, zero, not a number, or not a number type.
    Unset,
    // A negative number; its value is dropped.
    Negative,
    // A positive number.
    Number,
};

struct KnownDestinationExtra {
    KnownDestinationExtraKind kind = KnownDestinationExtraKind::Unset;
    // Number only.
    double value = 0;

    static constexpr KnownDestinationExtra number(double v) {
        return {KnownDestinationExtraKind::Number, v};
    }
    static constexpr KnownDestinationExtra negative() {
        return {KnownDestinationExtraKind::Negative, 0};
    }

    friend constexpr bool operator==(const KnownDestinationExtra&,
                                     const KnownDestinationExtra&) = default;
};

// What the node remembers of a destination it learned, across restarts.
struct KnownDestination {
    // Unix seconds: when a flush last refreshed the entry, or the value read from disk.
    double time = 0;
    // The hash of the packet that announced the destination, as read from disk; 32 zero bytes
    // for entries made by this node.
    Bytes packet_hash;
    // The destination identity's X25519 then Ed25519 public key.
    PublicKeyBytes public_key{};
    // The app data of the destination's announce.
    std::optional<Bytes> app_data;
    KnownDestinationExtra extra;

    friend bool operator==(const KnownDestination&, const KnownDestination&) = default;
};

// Keyed and iterated in ascending destination-hash bytes.
using KnownDestinationMap = std::map<DestinationHash, KnownDestination>;
// Entries of one or more known-destination maps, by address, in ascending destination order.
using KnownDestinationRefs = std::vector<const KnownDestinationMap::value_type*>;

// Keeps the `cap` entries with the newest `time` and drops the rest, oldest first (a time
// that is not a number counts as oldest; among equal times the larger hash goes first).
void trim_known_destinations(KnownDestinationMap& map, std::size_t cap);
void trim_known_destinations(KnownDestinationRefs& refs, std::size_t cap);
// The entries of both maps in destination order; where both hold a destination, `first`'s.
KnownDestinationRefs merge_known_destinations(const KnownDestinationMap& first,
                                              const KnownDestinationMap& second);

// Where the ratchets live beyond memory; the host installs one into the storage. Each call
// runs on the node thread under the node-core lock and may block on the disk. Failures are
// the implementation's to report; the results only say whether the write reached the store.
class RatchetPersistence {
public:
    virtual ~RatchetPersistence() = default;
    // The ratchet heard from a remote destination, received at `received_unix_secs`.
    virtual bool persist_known_ratchet(const DestinationHash& destination,
                                       const RatchetPublicKey& ratchet,
                                       double received_unix_secs) = 0;
    // The remote destination's ratchet expired. Failures are not reported.
    virtual void forget_known_ratchet(const DestinationHash& destination) = 0;
    // A local destination's signed ratchet blob.
    virtual bool persist_ratchet_keys(const DestinationHash& destination, ByteView blob) = 0;
};

class Storage : public MemoryStorage {
public:
    // `packet_hash_capacity` sizes the duplicate filter (each set holds half); the filter's
    // set keys are drawn from `rng`.
    Storage(const TableCapacities& capacities, std::uint64_t packet_hash_capacity,
            RandomSource& rng);

    // True when the hash is in the current or the previous set of the duplicate filter.
    bool has_packet_hash(const PacketHash& hash) const { return packet_hashes_.contains(hash); }
    // A hash already present still counts as a change.
    void add_packet_hash(const PacketHash& hash) {
        packet_hashes_.add(hash);
        ++packet_hash_changes_;
        packet_hashes_dirty_ = true;
    }
    // Starts loading what has_packet_hash and add_packet_hash read first; the _candidates
    // form, once that has arrived, the stored hashes they will compare.
    void prefetch_packet_hash(const PacketHash& hash) const { packet_hashes_.prefetch(hash); }
    void prefetch_packet_hash_candidates(const PacketHash& hash) const {
        packet_hashes_.prefetch_candidates(hash);
    }
    const DuplicateFilter& packet_hashes() const { return packet_hashes_; }
    // Fills the filter from the saved list at start-up; not a change.
    void restore_packet_hashes(std::span<const PacketHash> hashes) {
        packet_hashes_.restore(hashes);
    }

    void insert_known_identity(const DestinationHash& destination, Identity identity);

    // The app data of the destination's known-destination entry; null when there is no entry
    // or it has none. Valid until the next refresh of the map.
    const Bytes* get_app_data(const DestinationHash& destination) const;

    // Remembers the ratchet, then writes it through (a failed write keeps the memory copy).
    void insert_known_ratchet(const DestinationHash& destination, const RatchetPublicKey& ratchet,
                              std::uint64_t now);
    // Also forgets the written copies of the expired ratchets.
    std::size_t remove_expired_ratchets(std::uint64_t now, std::uint64_t expiry);
    // Writes the blob through first, then keeps it in memory whatever the write did. True when
    // the write succeeded or no persistence is installed: only then may the caller treat the
    // keys as safe across a restart.
    bool insert_dest_ratchet_keys(const DestinationHash& destination, Bytes blob);

    // MemoryStorage's rows with the two packet-hash rows counting the filter's live sets, then
    // the row "known_dest_entries" (no capacity).
    std::vector<TableSizeRow> table_sizes() const;

    // Stores the request only when the destination has none pending; otherwise nothing
    // changes (a repeated request does not push back the first one's deadline).
    void insert_discovery_path_request(const DestinationHash& destination,
                                       std::uint64_t requesting_interface, std::uint64_t deadline);

    // --- what the host's persistence uses ------------------------------------------------

    void set_ratchet_persistence(std::unique_ptr<RatchetPersistence> persistence) {
        ratchet_persistence_ = std::move(persistence);
    }
    RatchetPersistence* ratchet_persistence() const { return ratchet_persistence_.get(); }
    // Unix milliseconds at node-clock time 0: turns node-clock times into wall-clock times.
    void set_wall_clock_offset_ms(std::uint64_t ms) { wall_clock_offset_ms_ = ms; }
    std::uint64_t wall_clock_offset_ms() const { return wall_clock_offset_ms_; }

    const KnownDestinationMap& known_destinations() const { return *known_destinations_; }
    // The map as it stands, for a flush to write while the node goes on: it stays as it is
    // for as long as the flush holds it (a refresh meanwhile works on a copy of its own).
    std::shared_ptr<const KnownDestinationMap> share_known_destinations() const {
        return known_destinations_;
    }
    // The map as loaded at start-up; not a change.
    void set_known_destinations(KnownDestinationMap map) {
        known_destinations_ = std::make_shared<KnownDestinationMap>(std::move(map));
    }
    // The most entries the known-destination map keeps: as many as the known-identity table.
    std::size_t known_destination_cap() const;
    // Brings the map up to date from the known identities, each stamped with `now_unix_secs`,
    // taking app data from the cached announces (an entry whose announce is no longer cached
    // keeps its app data), then trims it to the cap. Entries of identities no longer known are
    // kept until the trim drops them.
    void refresh_known_destinations(double now_unix_secs);

    std::uint64_t packet_hash_changes() const { return packet_hash_changes_; }
    std::uint64_t known_destination_changes() const { return known_destination_changes_; }
    bool packet_hashes_dirty() const { return packet_hashes_dirty_; }
    bool known_destinations_dirty() const { return known_destinations_dirty_; }
    // A save of the part taken at change count `saved` finished: the part is clean when
    // nothing changed since.
    void packet_hashes_saved(std::uint64_t saved) {
        if (packet_hash_changes_ == saved) packet_hashes_dirty_ = false;
    }
    void known_destinations_saved(std::uint64_t saved) {
        if (known_destination_changes_ == saved) known_destinations_dirty_ = false;
    }

private:
    // The map to change: the shared one when nothing else holds it, else a copy.
    KnownDestinationMap& writable_known_destinations();

    DuplicateFilter packet_hashes_;
    std::shared_ptr<KnownDestinationMap> known_destinations_ =
        std::make_shared<KnownDestinationMap>();
    std::unique_ptr<RatchetPersistence> ratchet_persistence_;
    std::uint64_t wall_clock_offset_ms_ = 0;
    std::uint64_t packet_hash_changes_ = 0;
    std::uint64_t known_destination_changes_ = 0;
    bool packet_hashes_dirty_ = false;
    bool known_destinations_dirty_ = false;
};

}  // namespace vorlane_core
