#include "core/src/storage.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/src/announce.hpp"
#include "core/src/known_destinations.hpp"
#include "core/src/packet.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_core {

Storage::Storage(const TableCapacities& capacities, std::uint64_t packet_hash_capacity,
                 RandomSource& rng)
    : MemoryStorage(capacities), packet_hashes_(packet_hash_capacity, rng) {
    track_known_changes();
}

void Storage::insert_known_identity(const DestinationHash& destination, Identity identity) {
    MemoryStorage::insert_known_identity(destination, std::move(identity));
    ++known_destination_changes_;
    known_destinations_dirty_ = true;
}

std::optional<ByteView> Storage::get_app_data(const DestinationHash& destination) const {
    // The newest refresh that gave the destination app data; else what its row holds.
    for (auto r = known_refreshes_.rbegin(); r != known_refreshes_.rend(); ++r)
        if (const KnownChange* c = (*r)->changes.find(destination); c && c->known && c->app_data)
            return ByteView(*c->app_data);
    const auto row = known_rows_->find(destination);
    if (!row) return std::nullopt;
    return known_rows_->app_data(*row);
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
    rows.push_back({"known_dest_entries", known_destination_count(), std::nullopt});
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

const KnownDestinationMap& Storage::known_destinations() const {
    if (known_map_generation_ != known_generation_) {
        KnownDestinationsTaken taken{known_rows_, known_refreshes_, known_destination_cap()};
        KnownDestinationMap map = fold_known_destinations(taken).rows->map();
        // Built in place when no reader holds the last one.
        if (known_map_ && known_map_.use_count() == 1)
            *known_map_ = std::move(map);
        else
            known_map_ = std::make_shared<KnownDestinationMap>(std::move(map));
        known_map_generation_ = known_generation_;
    }
    return *known_map_;
}

std::shared_ptr<const KnownDestinationMap> Storage::share_known_destinations() const {
    known_destinations();
    return known_map_;
}

std::size_t Storage::known_destination_count() const {
    if (!known_count_) {
        const KnownImage& rows = *known_rows_;
        if (known_refreshes_.size() == 1) {
            // The entries a refresh adds: known destinations without a row yet; the trim keeps
            // the map at the cap.
            std::size_t gained = 0;
            known_refreshes_.front()->changes.for_each(
                [&](const DestinationHash& d, const KnownChange& c) {
                    if (c.known && c.public_key && !rows.find(d)) ++gained;
                });
            known_count_ = std::min(rows.size() + gained, known_destination_cap());
        } else if (known_refreshes_.empty()) {
            known_count_ = rows.size();
        } else {
            known_count_ = fold_known_destinations(known_destinations_taken()).rows->size();
        }
    }
    return *known_count_;
}

void Storage::rows_replaced() {
    // Records that keep a row's key lean on the rows replaced: they take the key along.
    std::vector<std::pair<DestinationHash, bool>> leaning;
    known_changes().for_each([&](const DestinationHash& d, const KnownChange& c) {
        if (c.known && !c.public_key) leaning.emplace_back(d, c.from_unknown);
    });
    for (const auto& [d, from_unknown] : leaning)
        record_known_change(d, from_unknown);
    known_count_.reset();
    mark_map_stale();
}

void Storage::set_known_destinations(KnownDestinationMap map) {
    known_rows_ = std::make_shared<const KnownImage>(map);
    known_refreshes_.clear();
    rows_replaced();
}

std::shared_ptr<const KnownImage> Storage::restore_known_destinations(KnownDestinationMap map) {
    // The file as read, kept apart only when the trim leaves out some of it.
    std::shared_ptr<const KnownImage> file;
    if (map.size() > known_destination_cap()) {
        file = std::make_shared<const KnownImage>(map);
        trim_known_destinations(map, known_destination_cap());
    }
    KnownImage rows(map);
    // Straight into the tables, in key order: what was saved is no change to save again. Each
    // destination whose identity went in is known: the next refresh stamps it, and nothing
    // about it is left to record.
    std::size_t i = 0;
    for (const auto& [destination, entry] : map) {
        if (auto identity = Identity::from_public_key(entry.public_key)) {
            MemoryStorage::insert_known_identity(destination, std::move(*identity));
            rows.set_known(i, true);
        }
        ++i;
    }
    for (i = 0; i < rows.size(); ++i)
        if (rows.known(i) && get_known_identity(rows.destination(i)))
            known_changes().erase(rows.destination(i));
    known_rows_ = std::make_shared<const KnownImage>(std::move(rows));
    known_refreshes_.clear();
    rows_replaced();
    return file ? file : known_rows_;
}

KnownDestinationsTaken Storage::take_known_destinations(double now_unix_secs) {
    // A refresh whose fold never came back (its write was lost) is folded here: every fold then
    // covers one refresh, and the known destinations its trim dropped are recorded again.
    while (!known_refreshes_.empty())
        settle_known_destinations(fold_known_destinations(
            {known_rows_, {known_refreshes_.front()}, known_destination_cap()}));
    // The records as they stand: one move, whatever their number.
    auto refresh = std::make_shared<KnownRefresh>();
    refresh->now = now_unix_secs;
    std::swap(refresh->changes, known_changes());
    known_refreshes_.push_back(std::move(refresh));
    known_count_.reset();
    mark_map_stale();
    return {known_rows_, known_refreshes_, known_destination_cap()};
}

KnownDisplaced Storage::settle_known_destinations(const FoldedKnownDestinations& folded) {
    KnownDisplaced displaced;
    // The fold started from the rows in place and covers the oldest refreshes: anything else
    // was overtaken (a newer fold, or rows set anew) and is dropped.
    if (folded.refreshes.empty() || folded.refreshes.size() > known_refreshes_.size() ||
        !std::equal(folded.refreshes.begin(), folded.refreshes.end(), known_refreshes_.begin()))
        return displaced;
    displaced.rows = std::exchange(known_rows_, folded.rows);
    const auto done =
        known_refreshes_.begin() + static_cast<std::ptrdiff_t>(folded.refreshes.size());
    displaced.refreshes.assign(std::make_move_iterator(known_refreshes_.begin()),
                               std::make_move_iterator(done));
    known_refreshes_.erase(known_refreshes_.begin(), done);
    known_count_.reset();
    // A destination still known whose row a trim dropped is made again by the next refresh.
    for (const DestinationHash& d : folded.dropped_known)
        if (get_known_identity(d)) record_known_change(d, true);
    mark_map_stale();
    return displaced;
}

void Storage::refresh_known_destinations(double now_unix_secs) {
    settle_known_destinations(fold_known_destinations(take_known_destinations(now_unix_secs)));
}

}  // namespace vorlane_core
