// Storage: the table operations the transport and the node core call on their storage
// member. It is MemoryStorage plus the duplicate-packet filter; every operation not declared
// here is MemoryStorage's, unchanged. The few declared here hide (not override: nothing is
// virtual) the MemoryStorage operation of the same name where the storage owner adds logic of
// its own. Host-side persistence builds on this class.
#pragma once

#include <cstdint>
#include <vector>

#include "core/src/duplicate_filter.hpp"
#include "core/src/memory_storage.hpp"
#include "core/src/random.hpp"

namespace vorlane_core {

class Storage : public MemoryStorage {
public:
    // `packet_hash_capacity` sizes the duplicate filter (each set holds half); the filter's
    // set keys are drawn from `rng`.
    Storage(const TableCapacities& capacities, std::uint64_t packet_hash_capacity,
            RandomSource& rng);

    // True when the hash is in the current or the previous set of the duplicate filter.
    bool has_packet_hash(const PacketHash& hash) const { return packet_hashes_.contains(hash); }
    void add_packet_hash(const PacketHash& hash) { packet_hashes_.add(hash); }
    // Starts loading what has_packet_hash and add_packet_hash read first; the _candidates
    // form, once that has arrived, the stored hashes they will compare.
    void prefetch_packet_hash(const PacketHash& hash) const { packet_hashes_.prefetch(hash); }
    void prefetch_packet_hash_candidates(const PacketHash& hash) const {
        packet_hashes_.prefetch_candidates(hash);
    }
    const DuplicateFilter& packet_hashes() const { return packet_hashes_; }

    // MemoryStorage's rows with the two packet-hash rows counting the filter's live sets.
    std::vector<TableSizeRow> table_sizes() const;

    // Stores the request only when the destination has none pending; otherwise nothing
    // changes (a repeated request does not push back the first one's deadline).
    void insert_discovery_path_request(const DestinationHash& destination,
                                       std::uint64_t requesting_interface, std::uint64_t deadline);

private:
    DuplicateFilter packet_hashes_;
};

}  // namespace vorlane_core
