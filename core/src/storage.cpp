#include "core/src/storage.hpp"

namespace vorlane_core {

Storage::Storage(const TableCapacities& capacities, std::uint64_t packet_hash_capacity,
                 RandomSource& rng)
    : MemoryStorage(capacities), packet_hashes_(packet_hash_capacity, rng) {}

std::vector<TableSizeRow> Storage::table_sizes() const {
    std::vector<TableSizeRow> rows = MemoryStorage::table_sizes();
    for (TableSizeRow& row : rows) {
        if (row.name == "packet_cache") {
            row.entries = packet_hashes_.current().size();
            row.capacity = packet_hashes_.half_capacity();
        } else if (row.name == "packet_cache_prev") {
            row.entries = packet_hashes_.previous().size();
            row.capacity = packet_hashes_.half_capacity();
        }
    }
    return rows;
}

void Storage::insert_discovery_path_request(const DestinationHash& destination,
                                            std::uint64_t requesting_interface,
                                            std::uint64_t deadline) {
    if (get_discovery_path_request(destination) != nullptr) return;
    MemoryStorage::insert_discovery_path_request(destination, requesting_interface, deadline);
}

}  // namespace vorlane_core
