// Storage beyond the memory tables: the duplicate filter's counting, the known-destination map
// and its refresh, change tracking, and the ratchet write-through.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "core/src/destination.hpp"
#include "core/src/random.hpp"
#include "core/src/storage.hpp"
#include "core/tests/recording_persistence.hpp"

using namespace vorlane_core;
using vorlane_core::test::RecordingPersistence;

namespace {

// Duplicate-filter capacity; the tests below rotate its sets at half of it, 50,000.
constexpr std::uint64_t kFilterCapacity = 100000;

// Puts n big-endian in the first four bytes, so in these tests map order by hash follows n and
// bytes[3] gives back a small n.
DestinationHash dest(std::uint32_t n) {
    DestinationHash d;
    for (int i = 0; i < 4; ++i)
        d.bytes[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return d;
}

// Same layout as dest; the last byte is fixed.
PacketHash packet_hash(std::uint32_t n) {
    PacketHash h{};
    for (int i = 0; i < 4; ++i)
        h[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    h[31] = 0x5A;
    return h;
}

// An identity holding only the public half of a key pair drawn from the seed; the same seed gives
// the same identity.
Identity public_identity(std::uint64_t seed) {
    SeededRandom rng(seed);
    return *Identity::from_public_key(Identity::from_rng(rng).public_key_bytes());
}

class StorageTest : public testing::Test {
protected:
    // rng_ is declared before storage_, so it is built before storage_ is built from it.
    explicit StorageTest(TableCapacities caps = TableCapacities::default_profile())
        : rng_(7), storage_(caps, kFilterCapacity, rng_) {}
    SeededRandom rng_;
    Storage storage_;
};

// Each add goes into the current set; once that set holds more than half the capacity it becomes
// the previous set and a new current set starts empty, as the 50,001st add shows.
TEST_F(StorageTest, DuplicateFilterRotatesPastHalfAndCountsEveryAdd) {
    for (std::uint32_t i = 0; i < 50001; ++i)
        storage_.add_packet_hash(packet_hash(i));
    // The 50,001st hash rotated: all of them are the previous set now.
    EXPECT_EQ(storage_.packet_hashes().current().size(), 0u);
    EXPECT_EQ(storage_.packet_hashes().previous().size(), 50001u);
    EXPECT_TRUE(storage_.has_packet_hash(packet_hash(1)));
    // A hash added 50,000 additions earlier is still found after the next one.
    storage_.add_packet_hash(packet_hash(60000));
    EXPECT_TRUE(storage_.has_packet_hash(packet_hash(1)));
    // 50,001 adds plus this one.
    EXPECT_EQ(storage_.packet_hash_changes(), 50002u);

    // A repeat is still a change.
    storage_.packet_hashes_saved(storage_.packet_hash_changes());
    // The save just marked covers every change so far, so the flag is clear.
    EXPECT_FALSE(storage_.packet_hashes_dirty());
    storage_.add_packet_hash(packet_hash(60000));
    EXPECT_TRUE(storage_.packet_hashes_dirty());
    EXPECT_EQ(storage_.packet_hash_changes(), 50003u);
}

TEST_F(StorageTest, RestoredHashListFillsTheCurrentSetThenThePreviousOne) {
    std::vector<PacketHash> saved;
    for (std::uint32_t i = 0; i < 100005; ++i)
        saved.push_back(packet_hash(i));
    // Of 100,005 hashes, 0 to 49,999 fill the current set and 50,000 to 100,000 the previous one;
    // the last four are dropped.
    storage_.restore_packet_hashes(saved);
    EXPECT_EQ(storage_.packet_hashes().current().size(), 50000u);
    EXPECT_EQ(storage_.packet_hashes().previous().size(), 50001u);
    EXPECT_TRUE(storage_.has_packet_hash(packet_hash(0)));
    EXPECT_TRUE(storage_.has_packet_hash(packet_hash(100000)));
    EXPECT_FALSE(storage_.has_packet_hash(packet_hash(100001)));
    // Restoring is not a change; the next add rotates the full current set away.
    EXPECT_FALSE(storage_.packet_hashes_dirty());
    // The current set is full at 50,000, so this add takes it past half and rotates: hashes from 0
    // move to the previous set and 50,000 to 100,000 are lost.
    storage_.add_packet_hash(packet_hash(200000));
    EXPECT_EQ(storage_.packet_hashes().current().size(), 0u);
    EXPECT_TRUE(storage_.has_packet_hash(packet_hash(0)));
    EXPECT_FALSE(storage_.has_packet_hash(packet_hash(100000)));
}

// Each row is name, count and capacity; the packet sets each show half the filter capacity, and
// the known-destination count comes last with no capacity.
TEST_F(StorageTest, TableSizesEndWithTheKnownDestinationCount) {
    KnownDestinationMap map;
    for (std::uint32_t i = 0; i < 10; ++i)
        map[dest(i)] = KnownDestination{};
    storage_.set_known_destinations(map);
    auto rows = storage_.table_sizes();
    EXPECT_EQ(rows.back(), (TableSizeRow{"known_dest_entries", 10, std::nullopt}));
    EXPECT_EQ(rows[0], (TableSizeRow{"packet_cache", 0, 50000}));
    EXPECT_EQ(rows[1], (TableSizeRow{"packet_cache_prev", 0, 50000}));
}

TEST_F(StorageTest, KnownIdentitiesCountAsChangesUnlessLoadedDirectly) {
    // The qualified call skips Storage's own insert, which is what counts a change, so this load
    // leaves the flag clear.
    storage_.MemoryStorage::insert_known_identity(dest(1), public_identity(1));
    EXPECT_FALSE(storage_.known_destinations_dirty());
    storage_.insert_known_identity(dest(2), public_identity(2));
    EXPECT_TRUE(storage_.known_destinations_dirty());
    // A change count taken here is older than the insert below.
    const std::uint64_t copied = storage_.known_destination_changes();
    storage_.insert_known_identity(dest(3), public_identity(3));
    // A save of the copy taken before the last change leaves the flag set.
    storage_.known_destinations_saved(copied);
    EXPECT_TRUE(storage_.known_destinations_dirty());
    storage_.known_destinations_saved(storage_.known_destination_changes());
    EXPECT_FALSE(storage_.known_destinations_dirty());
}

// The refresh goes over the known identities: one with a cached announce gets a fresh entry from
// that announce, one without keeps its loaded packet hash, app data and extra, and entries with no
// known identity are left alone.
TEST_F(StorageTest, RefreshTakesIdentitiesAndCachedAppDataAndKeepsTheRest) {
    SeededRandom rng(11);
    auto announcer = *Destination::create(Identity::from_rng(rng), Direction::In,
                                          DestinationType::Single, "app", {"refresh"});
    const Bytes app{'h', 'i'};
    auto packet = announcer.announce(app, rng, 0, 1700000000);
    ASSERT_TRUE(packet);
    const DestinationHash heard = announcer.hash;
    storage_.insert_known_identity(heard, *announcer.identity);
    // The cached announce is what lets the refresh fill in app data for heard.
    storage_.insert_cached_announce(heard, *packet->pack());

    // Loaded from disk: one known identity without an announce, one never heard this run.
    KnownDestination loaded;
    loaded.time = 5;
    loaded.packet_hash = Bytes(32, 0xEE);
    loaded.app_data = Bytes{'o', 'l', 'd'};
    loaded.extra = KnownDestinationExtra::number(2.5);
    KnownDestinationMap map{{dest(1), loaded}, {dest(2), loaded}};
    storage_.set_known_destinations(map);
    storage_.insert_known_identity(dest(1), public_identity(1));
    // Before a refresh, app data for dest(1) comes from the loaded map.
    EXPECT_EQ(to_bytes(*storage_.get_app_data(dest(1))), (Bytes{'o', 'l', 'd'}));

    storage_.refresh_known_destinations(1000.5);
    const auto& known = storage_.known_destinations();
    ASSERT_EQ(known.size(), 3u);
    const KnownDestination& fresh = known.at(heard);
    EXPECT_EQ(fresh.time, 1000.5);
    // An entry built from a cached announce carries 32 zero bytes as its packet hash and an empty
    // extra.
    EXPECT_EQ(fresh.packet_hash, Bytes(32, 0));
    EXPECT_EQ(fresh.public_key, announcer.identity->public_key_bytes());
    EXPECT_EQ(fresh.app_data, app);
    EXPECT_EQ(fresh.extra, KnownDestinationExtra{});
    // Known, announce not cached: new time and key, the rest kept.
    const KnownDestination& kept = known.at(dest(1));
    EXPECT_EQ(kept.time, 1000.5);
    EXPECT_EQ(kept.public_key, public_identity(1).public_key_bytes());
    EXPECT_EQ(kept.packet_hash, loaded.packet_hash);
    EXPECT_EQ(kept.app_data, loaded.app_data);
    EXPECT_EQ(kept.extra, loaded.extra);
    // Not a known identity: untouched.
    EXPECT_EQ(known.at(dest(2)), loaded);
    EXPECT_FALSE(storage_.get_app_data(dest(9)));
}

// Trace: times 3, NaN, 7, 1, 7, 5 for hashes 0 to 5; with a cap of 3 the entries at 1 and 3 go and
// the NaN one with them, leaving 2, 4 and 5; with a cap of 1, hash 5 (time 5) goes, then of 2 and
// 4, both at 7, the larger hash 4.
TEST(KnownDestinationTrim, KeepsTheNewestUpToTheCap) {
    KnownDestinationMap map;
    const double times[] = {3, NAN, 7, 1, 7, 5};
    for (std::uint32_t i = 0; i < 6; ++i)
        map[dest(i)].time = times[i];
    trim_known_destinations(map, 3);
    // 1, NaN and 3 go; of the equal 7s neither needed to.
    std::vector<std::uint32_t> left;
    for (const auto& [d, e] : map)
        left.push_back(d.bytes[3]);
    EXPECT_EQ(left, (std::vector<std::uint32_t>{2, 4, 5}));
    trim_known_destinations(map, 1);
    ASSERT_EQ(map.size(), 1u);
    // Among equal times the larger hash goes first.
    EXPECT_EQ(map.begin()->first, dest(2));
}

// Shared key 3 keeps the first map's time 13, as std::map::merge does by leaving a colliding
// element in its source; the merged references come out in hash order and trim to the same keys as
// the merged map.
TEST(KnownDestinationMerge, BothMapsInOrderTheFirstWinningAndTrimmedAsAMapWouldBe) {
    KnownDestinationMap first, second;
    for (std::uint32_t i : {1, 3, 4})
        first[dest(i)].time = 10 + i;
    for (std::uint32_t i : {0, 3, 5})
        second[dest(i)].time = i;
    KnownDestinationRefs merged = merge_known_destinations(first, second);
    std::vector<std::pair<std::uint32_t, double>> got;
    for (const auto* ref : merged)
        got.emplace_back(ref->first.bytes[3], ref->second.time);
    EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, double>>{
                       {0, 0}, {1, 11}, {3, 13}, {4, 14}, {5, 5}}));
    trim_known_destinations(merged, 3);
    KnownDestinationMap as_map = first;
    as_map.merge(second);
    trim_known_destinations(as_map, 3);
    ASSERT_EQ(merged.size(), as_map.size());
    auto it = as_map.begin();
    for (const auto* ref : merged)
        EXPECT_EQ(ref->first, (it++)->first);
}

// While a shared copy is held, a refresh must build a new map so the copy stays as it was; with no
// holder left it edits the map in place, at the same address.
TEST_F(StorageTest, ASharedMapStaysAsItWasWhileARefreshGoesOn) {
    storage_.insert_known_identity(dest(1), public_identity(1));
    storage_.refresh_known_destinations(1);
    auto shared = storage_.share_known_destinations();
    storage_.insert_known_identity(dest(2), public_identity(2));
    storage_.refresh_known_destinations(2);
    EXPECT_EQ(shared->size(), 1u);
    EXPECT_EQ(shared->at(dest(1)).time, 1);
    EXPECT_EQ(storage_.known_destinations().size(), 2u);
    EXPECT_EQ(storage_.known_destinations().at(dest(1)).time, 2);
    // Once let go, the next refresh changes the map in place.
    shared.reset();
    const KnownDestinationMap* before = &storage_.known_destinations();
    storage_.refresh_known_destinations(3);
    EXPECT_EQ(&storage_.known_destinations(), before);
}

// Seven new identities per round, 70 in all, against a cap of 20; every refresh must leave at most
// 20 entries.
TEST(StorageBound, RefreshKeepsTheMapAtTheKnownIdentityCapacity) {
    TableCapacities caps = TableCapacities::default_profile();
    caps.known_identities = 20;
    SeededRandom rng(1);
    Storage s(caps, kFilterCapacity, rng);
    for (std::uint32_t round = 0; round < 10; ++round) {
        for (std::uint32_t i = 0; i < 7; ++i)
            s.insert_known_identity(dest(round * 7 + i), public_identity(round * 7 + i));
        s.refresh_known_destinations(round);
        EXPECT_LE(s.known_destinations().size(), 20u);
    }
    // The newest survive: what the identity table holds now.
    for (const auto& [d, e] : s.known_destinations())
        EXPECT_NE(s.get_known_identity(d), nullptr);
}

TEST(StorageRatchets, WrittenThroughWithWallClockSecondsAndKeptWhenWritesFail) {
    SeededRandom rng(1);
    Storage s(TableCapacities::default_profile(), kFilterCapacity, rng);
    RatchetPublicKey ratchet{};
    ratchet.fill(3);
    // Without persistence: memory only, keys reported safe.
    s.insert_known_ratchet(dest(1), ratchet, 10);
    EXPECT_TRUE(s.insert_dest_ratchet_keys(dest(1), Bytes{1}));

    auto log = std::make_shared<RecordingPersistence::Log>();
    s.set_ratchet_persistence(std::make_unique<RecordingPersistence>(log));
    // With this offset, a time of 2,500 ms below lands at 1,700,000,000,000 + 2,500 ms, written as
    // 1,700,000,002.5 seconds.
    s.set_wall_clock_offset_ms(1'700'000'000'000);
    s.insert_known_ratchet(dest(2), ratchet, 2500);
    ASSERT_EQ(log->ratchets.size(), 1u);
    EXPECT_EQ(log->ratchets[0].first, dest(2));
    EXPECT_DOUBLE_EQ(log->ratchets[0].second, 1'700'000'002.5);
    EXPECT_TRUE(s.insert_dest_ratchet_keys(dest(2), Bytes{2, 2}));

    // With writes failing, memory still takes both the ratchet and the keys, the keys call returns
    // false, and the attempted write is still logged.
    log->fail = true;
    s.insert_known_ratchet(dest(3), ratchet, 0);
    EXPECT_EQ(s.get_known_ratchet(dest(3)), ratchet);
    EXPECT_FALSE(s.insert_dest_ratchet_keys(dest(3), Bytes{3}));
    EXPECT_EQ(s.get_dest_ratchet_keys(dest(3)), Bytes{3});
    ASSERT_EQ(log->keys.size(), 2u);
    EXPECT_EQ(log->keys[1], (std::pair{dest(3), Bytes{3}}));

    // Expiry 0 removes every ratchet and forgets each, in key order.
    EXPECT_EQ(s.remove_expired_ratchets(100, 0), 3u);
    // dest(1), stored before persistence was set, is forgotten too.
    EXPECT_EQ(log->forgotten, (std::vector<DestinationHash>{dest(1), dest(2), dest(3)}));
    EXPECT_EQ(s.get_known_ratchet(dest(2)), std::nullopt);
    // Nothing is left, so a second pass removes none.
    EXPECT_EQ(s.remove_expired_ratchets(100, 0), 0u);
}

}  // namespace
