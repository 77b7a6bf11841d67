#include "core/src/storage.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/src/announce.hpp"
#include "core/src/packet.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_core {

namespace {

// Which entries go so that `cap` stay: the oldest first (a time that is not a number counts as
// oldest), the larger hash first among equal times. Gives their indices.
std::vector<std::size_t> entries_to_drop(const KnownDestinationRefs& refs, std::size_t cap) {
    if (refs.size() <= cap) return {};
    struct Age {
        double time;
        std::size_t index;
    };
    std::vector<Age> ages;
    ages.reserve(refs.size());
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const double t = refs[i]->second.time;
        ages.push_back({std::isnan(t) ? -HUGE_VAL : t, i});
    }
    auto goes_first = [&](const Age& a, const Age& b) {
        if (a.time != b.time) return a.time < b.time;
        return refs[a.index]->first > refs[b.index]->first;
    };
    const std::size_t excess = refs.size() - cap;
    std::nth_element(ages.begin(), ages.begin() + static_cast<std::ptrdiff_t>(excess - 1),
                     ages.end(), goes_first);
    std::vector<std::size_t> out;
    out.reserve(excess);
    for (std::size_t i = 0; i < excess; ++i)
        out.push_back(ages[i].index);
    return out;
}

KnownDestinationRefs refs_of(const KnownDestinationMap& map) {
    KnownDestinationRefs refs;
    refs.reserve(map.size());
    for (const auto& entry : map)
        refs.push_back(&entry);
    return refs;
}

}  // namespace

void trim_known_destinations(KnownDestinationMap& map, std::size_t cap) {
    const KnownDestinationRefs refs = refs_of(map);
    for (std::size_t i : entries_to_drop(refs, cap))
        map.erase(refs[i]->first);
}

void trim_known_destinations(KnownDestinationRefs& refs, std::size_t cap) {
    const std::vector<std::size_t> drop = entries_to_drop(refs, cap);
    for (std::size_t i : drop)
        refs[i] = nullptr;
    std::erase(refs, nullptr);
}

KnownDestinationRefs merge_known_destinations(const KnownDestinationMap& first,
                                              const KnownDestinationMap& second) {
    KnownDestinationRefs out;
    out.reserve(first.size() + second.size());
    auto a = first.begin();
    auto b = second.begin();
    while (a != first.end() || b != second.end()) {
        if (b == second.end() || (a != first.end() && a->first <= b->first)) {
            if (b != second.end() && b->first == a->first) ++b;
            out.push_back(&*a++);
        } else {
            out.push_back(&*b++);
        }
    }
    return out;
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
    auto it = known_destinations_->find(destination);
    if (it == known_destinations_->end() || !it->second.app_data) return nullptr;
    return &*it->second.app_data;
}

KnownDestinationMap& Storage::writable_known_destinations() {
    if (known_destinations_.use_count() > 1)
        known_destinations_ = std::make_shared<KnownDestinationMap>(*known_destinations_);
    else
        // The holder that let go last did so with a release: its reads come before our
        // changes.
        std::atomic_thread_fence(std::memory_order_acquire);
    return *known_destinations_;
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
    rows.push_back({"known_dest_entries", known_destinations_->size(), std::nullopt});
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
    KnownDestinationMap& map = writable_known_destinations();
    // Both sides ascend by destination, so one walk along the map finds or places each entry
    // without a search.
    auto at = map.begin();
    known_identities().for_each_in_key_order(
        [&](const DestinationHash& destination, const Identity& identity) {
            while (at != map.end() && at->first < destination)
                ++at;
            if (at == map.end() || at->first != destination) {
                at = map.emplace_hint(at, destination, KnownDestination{});
                at->second.packet_hash.assign(32, 0);
            }
            KnownDestination& entry = at->second;
            entry.time = now_unix_secs;
            entry.public_key = identity.public_key_bytes();
            // An entry whose announce is no longer cached keeps its app data; an unchanged one is
            // not copied again.
            const Bytes* cached = get_cached_announce(destination);
            if (!cached) return;
            auto packet = Packet::unpack(*cached);
            if (!packet) return;
            auto app = announce_app_data(*packet);
            if (app && !(entry.app_data && std::ranges::equal(*entry.app_data, *app)))
                entry.app_data.emplace(app->begin(), app->end());
        });
    // Without the cap every destination ever heard would stay for good: in memory, in the
    // file (each save merges the file's entries back) and in every flush's copy.
    trim_known_destinations(map, known_destination_cap());
}

}  // namespace vorlane_core
