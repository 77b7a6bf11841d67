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
#include "core/src/known_destinations.hpp"
#include "core/src/memory_storage.hpp"
#include "core/src/random.hpp"

namespace vorlane_core {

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

    // The app data of the destination's known-destination entry; none when there is no entry
    // or it has none. Valid until the next refresh of the map.
    std::optional<ByteView> get_app_data(const DestinationHash& destination) const;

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

    // The known destinations as the last refresh left them. Built from the rows on each call
    // after a change: for tests and tools, not for the node's own paths.
    const KnownDestinationMap& known_destinations() const;
    // The same map, for a reader that keeps it: it stays as it is for as long as it is held
    // (a refresh meanwhile builds a map of its own).
    std::shared_ptr<const KnownDestinationMap> share_known_destinations() const;
    // Replaces the known destinations; not a change.
    void set_known_destinations(KnownDestinationMap map);
    // The start-up's load, into a storage that has heard nothing yet: the map read from the
    // file, trimmed to the cap, each identity its public key makes entered into the known
    // identities (not a change). Gives the file's rows, the trimmed ones included.
    std::shared_ptr<const KnownImage> restore_known_destinations(KnownDestinationMap map);
    // The most entries the known-destination map keeps: as many as the known-identity table.
    std::size_t known_destination_cap() const;
    // Brings the map up to date from the known identities, each stamped with `now_unix_secs`,
    // taking app data from the cached announces (an entry whose announce is no longer cached
    // keeps its app data), then trims it to the cap. Entries of identities no longer known are
    // kept until the trim drops them. Takes the refresh and folds it at once.
    void refresh_known_destinations(double now_unix_secs);
    // The same refresh in two halves, the first under the node-core lock and the second where
    // it is not held. Taking moves out the records of what changed since the refresh before,
    // kept up to date as the tables changed (KnownChange), at a cost that does not depend on
    // their number; the result holds the rows and the refresh to fold into them. Folding
    // (fold_known_destinations) touches every row; `settle_known_destinations` then puts the
    // folded rows in place, unless another fold got there first, and gives back what they
    // replace. A refresh still unfolded when the next is taken (its fold was lost) is folded by
    // that taking.
    KnownDestinationsTaken take_known_destinations(double now_unix_secs);
    // The rows and the refreshes not yet folded into them, as they stand.
    KnownDestinationsTaken known_destinations_taken() const {
        return {known_rows_, known_refreshes_, known_destination_cap()};
    }
    KnownDisplaced settle_known_destinations(const FoldedKnownDestinations& folded);
    // The file as the host last wrote or read it.
    const KnownDestinationsFile& known_destinations_file() const { return known_file_; }
    void set_known_destinations_file(KnownDestinationsFile file) { known_file_ = std::move(file); }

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
    void mark_map_stale() { ++known_generation_; }
    // The rows were set anew (not by a fold).
    void rows_replaced();
    // Entries of the map the rows and the refreshes make.
    std::size_t known_destination_count() const;

    DuplicateFilter packet_hashes_;
    // The known destinations: the rows with every refresh folded in up to some point, and the
    // refreshes taken since, oldest first.
    std::shared_ptr<const KnownImage> known_rows_ = std::make_shared<const KnownImage>();
    std::vector<std::shared_ptr<const KnownRefresh>> known_refreshes_;
    // known_destination_count(), worked out when asked after the rows or refreshes changed.
    mutable std::optional<std::size_t> known_count_;
    KnownDestinationsFile known_file_;
    // known_destinations(), built for the rows and refreshes of one generation.
    std::uint64_t known_generation_ = 0;
    mutable std::uint64_t known_map_generation_ = ~std::uint64_t{0};
    mutable std::shared_ptr<KnownDestinationMap> known_map_;
    std::unique_ptr<RatchetPersistence> ratchet_persistence_;
    std::uint64_t wall_clock_offset_ms_ = 0;
    std::uint64_t packet_hash_changes_ = 0;
    std::uint64_t known_destination_changes_ = 0;
    bool packet_hashes_dirty_ = false;
    bool known_destinations_dirty_ = false;
};

}  // namespace vorlane_core
