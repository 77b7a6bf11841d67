#include "core/src/storage.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/src/announce.hpp"
#include "core/src/known_destinations.hpp"
#include "core/src/packet.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_core {

namespace {

// Room for this many changed destinations per known identity between two refreshes; past it a
// refresh looks at every one.
constexpr std::size_t kChangesPerKnownIdentity = 2;

}  // namespace

Storage::Storage(const TableCapacities& capacities, std::uint64_t packet_hash_capacity,
                 RandomSource& rng)
    : MemoryStorage(capacities), packet_hashes_(packet_hash_capacity, rng) {
    destination_changes_.enable(kChangesPerKnownIdentity * known_destination_cap() + 1024);
}

void Storage::insert_known_identity(const DestinationHash& destination, Identity identity) {
    MemoryStorage::insert_known_identity(destination, std::move(identity));
    ++known_destination_changes_;
    known_destinations_dirty_ = true;
}

const Bytes* Storage::get_app_data(const DestinationHash& destination) const {
    // The newest refresh that gave the destination app data; else what its row holds.
    for (auto r = known_refreshes_.rbegin(); r != known_refreshes_.rend(); ++r) {
        const auto& updates = (*r)->updates;
        auto u = std::lower_bound(
            updates.begin(), updates.end(), destination,
            [](const KnownUpdate& a, const DestinationHash& d) { return a.destination < d; });
        if (u != updates.end() && u->destination == destination && u->known && u->app_data)
            return u->app_data.get();
    }
    const KnownRows& rows = *known_rows_;
    auto row = std::lower_bound(
        rows.begin(), rows.end(), destination,
        [](const KnownRow& a, const DestinationHash& d) { return a.destination < d; });
    if (row == rows.end() || row->destination != destination || !row->app_data) return nullptr;
    return row->app_data.get();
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
    rows.push_back({"known_dest_entries", known_count_, std::nullopt});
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
        KnownDestinationMap map = known_map(*fold_known_destinations(taken).rows);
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

void Storage::set_known_destinations(KnownDestinationMap map) {
    known_rows_ = std::make_shared<const KnownRows>(known_rows(map));
    known_refreshes_.clear();
    known_count_ = known_rows_->size();
    mark_map_stale();
}

std::shared_ptr<const KnownRows> Storage::restore_known_destinations(KnownDestinationMap map) {
    auto file = std::make_shared<const KnownRows>(known_rows(map));
    KnownRows rows = *file;
    const bool trimmed = !trim_known_rows(rows, known_destination_cap()).empty();
    // Straight into the tables, in key order: what was saved is no change to save again. Each
    // destination whose identity went in is known: the next refresh stamps it.
    const std::size_t noted = destination_changes_.keys.size();
    for (KnownRow& row : rows)
        if (auto identity = Identity::from_public_key(row.public_key)) {
            MemoryStorage::insert_known_identity(row.destination, std::move(*identity));
            row.known = true;
        }
    if (!destination_changes_.overflowed) {
        auto& keys = destination_changes_.keys;
        keys.erase(std::remove_if(keys.begin() + static_cast<std::ptrdiff_t>(noted), keys.end(),
                                  [&](const DestinationHash& d) {
                                      auto row = std::lower_bound(
                                          rows.begin(), rows.end(), d,
                                          [](const KnownRow& a, const DestinationHash& b) {
                                              return a.destination < b;
                                          });
                                      return row != rows.end() && row->destination == d &&
                                             row->known && get_known_identity(d) != nullptr;
                                  }),
                   keys.end());
    }
    known_rows_ = std::make_shared<const KnownRows>(std::move(rows));
    known_refreshes_.clear();
    known_count_ = known_rows_->size();
    mark_map_stale();
    return trimmed ? file : known_rows_;
}

KnownDestinationsTaken Storage::take_known_destinations(double now_unix_secs) {
    // A refresh whose fold never came back (its write was lost) is folded here: every fold then
    // covers one refresh, and the known destinations its trim dropped are looked at again below,
    // as the refresh after a trim looks at every known identity.
    while (!known_refreshes_.empty())
        settle_known_destinations(fold_known_destinations(
            {known_rows_, {known_refreshes_.front()}, known_destination_cap()}));
    auto refresh = std::make_shared<KnownRefresh>();
    refresh->now = now_unix_secs;
    std::vector<DestinationHash> changed;
    if (destination_changes_.overflowed) {
        // Every known identity, and every row of one known before.
        known_identities().for_each(
            [&](const DestinationHash& d, const Identity&) { changed.push_back(d); });
        for (const KnownRow& row : *known_rows_)
            if (row.known) changed.push_back(row.destination);
        destination_changes_.overflowed = false;
    } else {
        changed = std::exchange(destination_changes_.keys, {});
    }
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());

    refresh->updates.reserve(changed.size());
    for (const DestinationHash& d : changed) {
        KnownUpdate& u = refresh->updates.emplace_back();
        u.destination = d;
        const Identity* identity = get_known_identity(d);
        if (!identity) continue;
        u.known = true;
        u.public_key = identity->public_key_bytes();
        if (const Bytes* cached = get_cached_announce(d))
            if (auto app = announce_app_data_from_bytes(*cached))
                u.app_data = std::make_shared<const Bytes>(std::move(*app));
    }
    // The entries the map gains: known destinations it has no row for yet; the trim keeps it
    // at the cap.
    std::size_t gained = 0;
    for (const KnownUpdate& u : refresh->updates) {
        if (!u.known) continue;
        auto row = std::lower_bound(
            known_rows_->begin(), known_rows_->end(), u.destination,
            [](const KnownRow& a, const DestinationHash& d) { return a.destination < d; });
        if (row == known_rows_->end() || row->destination != u.destination) ++gained;
    }
    known_count_ = std::min(known_rows_->size() + gained, known_destination_cap());
    known_refreshes_.push_back(std::move(refresh));
    mark_map_stale();
    return {known_rows_, known_refreshes_, known_destination_cap()};
}

void Storage::settle_known_destinations(const FoldedKnownDestinations& folded) {
    // The fold started from the rows in place and covers the oldest refreshes: anything else
    // was overtaken (a newer fold, or rows set anew) and is dropped.
    if (folded.refreshes.empty() || folded.refreshes.size() > known_refreshes_.size() ||
        !std::equal(folded.refreshes.begin(), folded.refreshes.end(), known_refreshes_.begin()))
        return;
    known_rows_ = folded.rows;
    known_refreshes_.erase(
        known_refreshes_.begin(),
        known_refreshes_.begin() + static_cast<std::ptrdiff_t>(folded.refreshes.size()));
    if (known_refreshes_.empty()) known_count_ = known_rows_->size();
    // A destination still known whose row a trim dropped is made again by the next refresh.
    for (const DestinationHash& d : folded.dropped_known)
        if (get_known_identity(d)) destination_changes_.note(d);
    mark_map_stale();
}

void Storage::refresh_known_destinations(double now_unix_secs) {
    settle_known_destinations(fold_known_destinations(take_known_destinations(now_unix_secs)));
}

}  // namespace vorlane_core
