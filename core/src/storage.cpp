#include "core/src/storage.hpp"

#include <algorithm>
#include <cmath>

#include "core/src/announce.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_core {

void trim_known_destinations(KnownDestinationMap& map, std::size_t cap) {
    if (map.size() <= cap) return;
    struct Age {
        double time;
        KnownDestinationMap::iterator at;
    };
    std::vector<Age> ages;
    ages.reserve(map.size());
    for (auto it = map.begin(); it != map.end(); ++it)
        ages.push_back({std::isnan(it->second.time) ? -HUGE_VAL : it->second.time, it});
    // The first `excess` of this order go: oldest first, the larger hash first among equals.
    auto goes_first = [](const Age& a, const Age& b) {
        if (a.time != b.time) return a.time < b.time;
        return a.at->first > b.at->first;
    };
    const std::size_t excess = map.size() - cap;
    std::nth_element(ages.begin(), ages.begin() + static_cast<std::ptrdiff_t>(excess - 1),
                     ages.end(), goes_first);
    for (std::size_t i = 0; i < excess; ++i)
        map.erase(ages[i].at);
}

Storage::Storage(const TableCapacities& capacities, std::uint64_t packet_hash_capacity,
                 RandomSource& rng)
    : MemoryStorage(capacities), packet_hashes_(packet_hash_capacity, rng) {}

void Storage::insert_known_identity(const DestinationHash& destination, Identity identity) {
    MemoryStorage::insert_known_identity(destination, std::move(identity));
    ++known_destination_changes_;
    known_destinations_dirty_ = true;
}

const Bytes* Storage::get_app_data(const DestinationHash& destination) const {
    auto it = known_destinations_.find(destination);
    if (it == known_destinations_.end() || !it->second.app_data) return nullptr;
    return &*it->second.app_data;
}

void Storage::insert_known_ratchet(const DestinationHash& destination,
                                   const RatchetPublicKey& ratchet, std::uint64_t now) {
    MemoryStorage::insert_known_ratchet(destination, ratchet, now);
    if (!ratchet_persistence_) return;
    const double received = static_cast<double>(sat_add(wall_clock_offset_ms_, now)) / 1000.0;
    ratchet_persistence_->persist_known_ratchet(destination, ratchet, received);
}

std::size_t Storage::remove_expired_ratchets(std::uint64_t now, std::uint64_t expiry) {
    if (!ratchet_persistence_) return MemoryStorage::remove_expired_ratchets(now, expiry);
    const std::vector<DestinationHash> expired = expire_known_ratchets(now, expiry);
    for (const DestinationHash& destination : expired)
        ratchet_persistence_->forget_known_ratchet(destination);
    return expired.size();
}

bool Storage::insert_dest_ratchet_keys(const DestinationHash& destination, Bytes blob) {
    const bool persisted =
        !ratchet_persistence_ || ratchet_persistence_->persist_ratchet_keys(destination, blob);
    MemoryStorage::insert_dest_ratchet_keys(destination, std::move(blob));
    return persisted;
}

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
    rows.push_back({"known_dest_entries", known_destinations_.size(), std::nullopt});
    return rows;
}

void Storage::insert_discovery_path_request(const DestinationHash& destination,
                                            std::uint64_t requesting_interface,
                                            std::uint64_t deadline) {
    if (get_discovery_path_request(destination) != nullptr) return;
    MemoryStorage::insert_discovery_path_request(destination, requesting_interface, deadline);
}

std::size_t Storage::known_destination_cap() const {
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, capacities().known_identities));
}

void Storage::refresh_known_destinations(double now_unix_secs) {
    known_identities().for_each_in_key_order(
        [&](const DestinationHash& destination, const Identity& identity) {
            std::optional<Bytes> app;
            if (const Bytes* cached = get_cached_announce(destination))
                app = announce_app_data_from_bytes(*cached);
            auto [it, inserted] = known_destinations_.try_emplace(destination);
            KnownDestination& entry = it->second;
            entry.time = now_unix_secs;
            entry.public_key = identity.public_key_bytes();
            if (inserted) entry.packet_hash.assign(32, 0);
            if (app) entry.app_data = std::move(app);
        });
    // Without the cap every destination ever heard would stay for good: in memory, in the
    // file (each save merges the file's entries back) and in every flush's copy.
    trim_known_destinations(known_destinations_, known_destination_cap());
}

}  // namespace vorlane_core
