/*
 * Exercises MemoryStorage, the node's in-memory tables with set capacities, and Storage, which
 * derives from it and adds a packet-hash duplicate filter. Small helpers build keys that differ
 * only in a chosen byte, so the key order in listings follows those bytes. The tests pin capacity
 * clamps, which entry a full table gives up, whether each expiry is strict or inclusive at its
 * limit, and the floors that let periodic passes skip work; a randomized run checks that no floor
 * ever hides an expiry. Table sizes are read by row index, in the order fixed by the first test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "core/src/memory_storage.hpp"
#include "core/src/random.hpp"
#include "core/src/saturating.hpp"
#include "core/src/storage.hpp"

using namespace vorlane_core;

namespace {

// Sets only the first and last byte; listings sort by key, so dest(3) comes before dest(3, 1), and
// dest(3, 1) before dest(5).
DestinationHash dest(std::uint8_t first, std::uint8_t last = 0) {
    DestinationHash d;
    d.bytes[0] = first;
    d.bytes[15] = last;
    return d;
}

TruncatedHash th(std::uint8_t n) {
    TruncatedHash h{};
    h[0] = n;
    return h;
}

// The first byte tells receipts apart; first_bytes reads it back from receipts the storage
// returns.
Hash32 packet_hash(std::uint8_t n) {
    Hash32 h{};
    h[0] = n;
    h[31] = 0xAA;
    return h;
}

// The same capacity for each of the nine capacity fields.
TableCapacities all(std::uint64_t n) {
    return {n, n, n, n, n, n, n, n, n};
}

// Hops are always 2, so two paths compare equal when expiry and interface match.
PathEntry path(std::uint64_t expires, std::uint64_t interface = 1) {
    PathEntry e;
    e.expires = expires;
    e.interface = interface;
    e.hops = 2;
    return e;
}

// concluded 0 means still waiting; once concluded, a receipt lives 30000 past sent plus timeout,
// as the edge tests below show.
PacketReceipt receipt(std::uint8_t n, std::uint64_t sent, std::uint64_t timeout,
                      std::uint8_t concluded = 0) {
    PacketReceipt r = PacketReceipt::create(packet_hash(n), dest(n), sent, timeout);
    r.concluded = concluded;
    return r;
}

// Returns the first packet-hash byte of each receipt, in order, so lists can be compared in one
// line.
std::vector<std::uint8_t> first_bytes(const std::vector<PacketReceipt>& rs) {
    std::vector<std::uint8_t> out;
    for (const auto& r : rs)
        out.push_back(r.packet_hash[0]);
    return out;
}

// Rows come in this fixed order, and later tests index them: 9 receipts, 10 culled_receipts, 12
// and 13 the tags, 16 local_client_dest_map, 20 known_dest_use.
TEST(MemoryStorage, TableSizesListsTwentyOneRowsWithCapacities) {
    struct Want {
        std::string_view name;
        std::uint64_t def, compact;
    };
    const Want want[] = {
        {"packet_cache", 500000, 5000},
        {"packet_cache_prev", 500000, 5000},
        {"path_table", 32768, 8192},
        {"path_states", 32768, 8192},
        {"reverse_table", 200000, 16384},
        {"link_table", 8192, 1024},
        {"announce_table", 16384, 2048},
        {"announce_cache", 50000, 4096},
        {"announce_rate_table", 50000, 4096},
        {"receipts", 1024, 1024},
        {"culled_receipts", 1024, 1024},
        {"path_requests", 32768, 8192},
        {"path_request_tags", 32000, 32000},
        {"path_request_tag_set", 32000, 32000},
        {"known_identities", 50000, 1000},
        {"known_ratchets", 50000, 4096},
        {"local_client_dest_map", 4096, 1024},
        {"local_client_known_dests", 4096, 1024},
        {"discovery_path_requests", 32768, 8192},
        {"dest_ratchet_keys", 4096, 1024},
        {"known_dest_use", 50000, 4096},
    };
    auto def = MemoryStorage(TableCapacities::default_profile()).table_sizes();
    auto compact = MemoryStorage(TableCapacities::compact_profile()).table_sizes();
    auto zero = MemoryStorage(all(0)).table_sizes();
    ASSERT_EQ(def.size(), 21u);
    ASSERT_EQ(compact.size(), 21u);
    ASSERT_EQ(zero.size(), 21u);
    for (std::size_t i = 0; i < 21; ++i) {
        SCOPED_TRACE(want[i].name);
        // A fresh storage has 0 entries in every row; capacities come from the profile.
        EXPECT_EQ(def[i], (TableSizeRow{want[i].name, 0, want[i].def}));
        EXPECT_EQ(compact[i], (TableSizeRow{want[i].name, 0, want[i].compact}));
        // Capacity 0 reads as 1, except the ring (kept as given), the packet-hash sets (half
        // of 0) and the fixed tag capacity.
        std::uint64_t z = 1;
        if (want[i].name == "culled_receipts" || want[i].name.starts_with("packet_cache")) z = 0;
        if (want[i].name.starts_with("path_request_tag")) z = 32000;
        EXPECT_EQ(zero[i].capacity, z);
    }
}

TEST(MemoryStorage, ZeroCapacitiesHoldOneEntryPerTable) {
    MemoryStorage s(all(0));
    // Capacity 0 behaves as 1: the second path evicts the first, and the same holds for the
    // reverse table below.
    s.insert_path(dest(1), path(100));
    s.insert_path(dest(2), path(100));
    EXPECT_EQ(s.get_path(dest(1)), nullptr);
    ASSERT_NE(s.get_path(dest(2)), nullptr);
    s.insert_reverse_entry(th(1), {1, 2, 3});
    s.insert_reverse_entry(th(2), {4, 5, 6});
    EXPECT_EQ(s.reverse_table_keys(), std::vector<TruncatedHash>{th(2)});
    // The culled ring of capacity 0 still keeps the latest evicted receipt.
    s.insert_receipt(th(1), receipt(1, 0, 1000));
    s.insert_receipt(th(2), receipt(2, 0, 1000));
    s.insert_receipt(th(3), receipt(3, 0, 1000));
    // Receipt table of one: receipt 2 evicted 1 and receipt 3 evicted 2, and the ring kept only 2.
    // Receipt 3 is not due at time 0 (sent 0, timeout 1000), so it is not listed.
    EXPECT_EQ(first_bytes(s.cull_receipts(0)), std::vector<std::uint8_t>{2});
}

TEST(MemoryStorage, ReceiptTimingsAtTheEdges) {
    MemoryStorage s(TableCapacities::default_profile());
    s.insert_receipt(th(1), receipt(1, 0, 5000, 1));  // concluded
    s.insert_receipt(th(2), receipt(2, 0, 5000));     // waiting
    // Only waiting receipts count toward the earliest deadline, sent plus timeout: 0 + 5000.
    EXPECT_EQ(s.earliest_receipt_deadline(), 5000u);
    // A waiting receipt times out strictly after its deadline: none at 5000, receipt 2 at 5001,
    // and it is removed from the table.
    EXPECT_TRUE(s.cull_receipts(5000).empty());
    EXPECT_EQ(first_bytes(s.cull_receipts(5001)), std::vector<std::uint8_t>{2});
    EXPECT_EQ(s.get_receipt(th(2)), nullptr);
    EXPECT_EQ(s.earliest_receipt_deadline(), std::nullopt);  // only the concluded one is left
    // The concluded receipt stays until now passes 0 + 5000 + 30000 = 35000, then goes without
    // being listed.
    EXPECT_TRUE(s.cull_receipts(35000).empty());
    EXPECT_NE(s.get_receipt(th(1)), nullptr);
    EXPECT_TRUE(s.cull_receipts(35001).empty());
    EXPECT_EQ(s.get_receipt(th(1)), nullptr);

    // Saturating: a deadline past the end of the clock, and a clock before the send time.
    s.insert_receipt(th(3), receipt(3, UINT64_MAX - 10, 100));
    s.insert_receipt(th(4), receipt(4, 1000, UINT64_MAX, 1));
    // Receipt 4 is concluded, so only receipt 3's saturated deadline counts.
    EXPECT_EQ(s.earliest_receipt_deadline(), UINT64_MAX);
    // At 0 both ages saturate to 0, since both send times are later; at UINT64_MAX receipt 3's age
    // is 10, not past 100, and receipt 4's concluded limit saturates as well.
    EXPECT_TRUE(s.cull_receipts(0).empty());
    EXPECT_TRUE(s.cull_receipts(UINT64_MAX).empty());
}

TEST(MemoryStorage, EvictedReceiptsGoThroughTheCulledRing) {
    TableCapacities caps = all(2);
    MemoryStorage s(caps);
    // Culling lists timed-out receipts by key, after the ring.
    s.insert_receipt(th(9), receipt(9, 0, 10));
    s.insert_receipt(th(5), receipt(5, 0, 10));
    s.insert_receipt(th(1), receipt(1, 0, 10));     // evicts 9 into the ring
    s.insert_receipt(th(2), receipt(2, 0, 10, 1));  // evicts 5 into the ring
    s.insert_receipt(th(3), receipt(3, 0, 10));     // evicts 1: ring at capacity drops 9
    s.insert_receipt(th(4), receipt(4, 0, 10));     // evicts concluded 2: dropped
    s.insert_receipt(th(7), receipt(7, 0, 10));     // evicts 3, ring drops 5
    EXPECT_EQ(s.table_sizes()[10].entries, 2u);
    // Nothing in the table has timed out yet; the ring is listed regardless, oldest first.
    EXPECT_EQ(first_bytes(s.cull_receipts(5)), (std::vector<std::uint8_t>{1, 3}));
    // Listing the ring empties it, so a second cull at the same time returns nothing.
    EXPECT_TRUE(s.cull_receipts(5).empty());
    // At 11 the two waiting receipts left are past 0 + 10 and are listed in key order; concluded 2
    // was already dropped on eviction.
    EXPECT_EQ(first_bytes(s.cull_receipts(11)), (std::vector<std::uint8_t>{4, 7}));
    // After that cull the receipt table holds nothing.
    EXPECT_EQ(s.table_sizes()[9].entries, 0u);
}

TEST(MemoryStorage, PathRequestTagRingRemembers32000) {
    MemoryStorage s(TableCapacities::compact_profile());
    auto tag = [](std::uint32_t n) {
        PathRequestTagKey k{};
        k[0] = 0x42;  // same destination for all: the tags alone tell them apart
        k[28] = static_cast<std::uint8_t>(n >> 24);
        k[29] = static_cast<std::uint8_t>(n >> 16);
        k[30] = static_cast<std::uint8_t>(n >> 8);
        k[31] = static_cast<std::uint8_t>(n);
        return k;
    };
    // Insert answers whether the tag was already known: false the first time, true for a repeat.
    EXPECT_FALSE(s.insert_path_request_tag(tag(0)));
    EXPECT_TRUE(s.insert_path_request_tag(tag(0)));
    // Tags 1 to 32000 are new; the 32000th one fills the ring past its fixed capacity and drops
    // tag 0, the oldest.
    for (std::uint32_t n = 1; n < 32001; ++n)
        ASSERT_FALSE(s.insert_path_request_tag(tag(n)));
    auto rows = s.table_sizes();
    EXPECT_EQ(rows[12].entries, 32000u);
    EXPECT_EQ(rows[13].entries, 32000u);
    // A repeat does not move a tag to the newest place: tag 1 stays the oldest and is the one
    // dropped below.
    EXPECT_TRUE(s.insert_path_request_tag(tag(1)));
    EXPECT_TRUE(s.insert_path_request_tag(tag(32000)));
    EXPECT_FALSE(s.insert_path_request_tag(tag(0)));  // forgotten, new again; drops tag 1
    EXPECT_FALSE(s.insert_path_request_tag(tag(1)));
    EXPECT_TRUE(s.insert_path_request_tag(tag(3)));
}

TEST(MemoryStorage, PathsExpireStrictlyAfterTheirTimeAndListInKeyOrder) {
    MemoryStorage s(TableCapacities::default_profile());
    s.insert_path(dest(9), path(1000, 1));
    s.insert_path(dest(3), path(1000, 2));
    s.insert_path(dest(5), path(2000, 1));
    // Same first byte as dest(3) and a larger last byte, so it sorts between dest(3) and dest(5).
    s.insert_path(dest(3, 1), path(500, 2));
    // The earliest expiry over all paths: 500, from dest(3, 1).
    EXPECT_EQ(s.earliest_path_timestamp(), 500u);
    auto listed = s.path_table_keys();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].first, dest(3));
    EXPECT_EQ(listed[1].first, dest(3, 1));
    EXPECT_EQ(listed[3].first, dest(9));
    EXPECT_EQ(listed[3].second, path(1000, 1));

    // Strict expiry: at 1000 only the path expiring at 500 goes; the two expiring at 1000 go at
    // 1001, in key order.
    EXPECT_EQ(s.remove_expired_paths(1000), std::vector<DestinationHash>{dest(3, 1)});
    EXPECT_EQ(s.remove_expired_paths(1001), (std::vector<DestinationHash>{dest(3), dest(9)}));
    // Only dest(5), on interface 1, is left, so interface 2 matches nothing.
    EXPECT_EQ(s.remove_paths_via_interface(2), std::vector<DestinationHash>{});
    EXPECT_EQ(s.remove_paths_via_interface(1), std::vector<DestinationHash>{dest(5)});
    EXPECT_EQ(s.earliest_path_timestamp(), std::nullopt);
}

TEST(MemoryStorage, PathStatesAndTheirPruning) {
    MemoryStorage s(TableCapacities::default_profile());
    // 255 is what a destination with no recorded state reads as.
    EXPECT_EQ(s.get_path_state(dest(1)), 255);
    s.insert_path(dest(1), path(100));
    s.insert_path_state(dest(1), static_cast<std::uint8_t>(PathState::Unresponsive));
    s.insert_path_state(dest(2), static_cast<std::uint8_t>(PathState::Undetermined));
    s.insert_announce_rate(dest(1), {1, 2, 3});
    s.insert_announce_rate(dest(2), {4, 5, 6});
    // A prune drops path states and announce-rate entries whose destination has no path: dest(2)
    // has none, dest(1) has one.
    s.prune_path_states();
    EXPECT_EQ(s.get_path_state(dest(1)), 1);
    EXPECT_EQ(s.get_path_state(dest(2)), 255);
    EXPECT_EQ(s.announce_rate_keys(), std::vector<DestinationHash>{dest(1)});

    // Each later prune sees what changed since the one before.
    s.prune_path_states();
    // A state added after a prune that changed nothing is still seen by the next prune and
    // dropped, since dest(3) has no path.
    s.insert_path_state(dest(3), 0);
    s.prune_path_states();
    EXPECT_EQ(s.get_path_state(dest(3)), 255);
    // The same holds for an announce-rate entry without a path.
    s.insert_announce_rate(dest(3), {1, 2, 3});
    s.prune_path_states();
    EXPECT_EQ(s.announce_rate_keys(), std::vector<DestinationHash>{dest(1)});
    // Removing the path makes dest(1)'s state and rate entry prunable at the next prune.
    s.remove_path(dest(1));
    s.prune_path_states();
    EXPECT_EQ(s.get_path_state(dest(1)), 255);
    EXPECT_TRUE(s.announce_rate_keys().empty());
    s.insert_path(dest(4), path(100));
    s.insert_path_state(dest(4), 0);
    s.prune_path_states();
    // A path lost to expiry counts too: strict expiry at 101, and the next prune drops its state.
    EXPECT_EQ(s.remove_expired_paths(101), std::vector<DestinationHash>{dest(4)});
    s.prune_path_states();
    EXPECT_EQ(s.get_path_state(dest(4)), 255);
}

TEST(MemoryStorage, ReverseEntriesExpireAfterTimeoutAndGoWithTheirInterface) {
    MemoryStorage s(TableCapacities::default_profile());
    s.insert_reverse_entry(th(1), {1000, 1, 2});
    s.insert_reverse_entry(th(2), {2000, 3, 4});
    s.insert_reverse_entry(th(3), {5000, 5, 1});  // timestamp after now below: age 0
    // An entry expires when now minus its timestamp exceeds the timeout: 3000 - 1000 = 2000 is not
    // beyond 2000, 3001 - 1000 is. th(3)'s timestamp is after now, so its age saturates at 0 and
    // it stays.
    EXPECT_EQ(s.remove_expired_reverse_entries(3000, 2000), 0u);
    EXPECT_EQ(s.remove_expired_reverse_entries(3001, 2000), 1u);
    EXPECT_EQ(s.get_reverse_entry(th(1)), nullptr);
    // th(3) is the only entry left that carries 1, so th(2) alone remains.
    s.remove_reverse_entries_via_interface(1);
    EXPECT_EQ(s.reverse_table_keys(), std::vector<TruncatedHash>{th(2)});
    // Removal hands back the removed entry, and nullopt once it is gone.
    EXPECT_EQ(s.remove_reverse_entry(th(2)), (ReverseEntry{2000, 3, 4}));
    EXPECT_EQ(s.remove_reverse_entry(th(2)), std::nullopt);
}

TEST(MemoryStorage, LinkEntriesExpireByValidationState) {
    MemoryStorage s(TableCapacities::default_profile());
    auto link_id = [](std::uint8_t n) {
        LinkId l;
        l.bytes[0] = n;
        return l;
    };
    LinkEntry validated;
    validated.timestamp = 1000;
    validated.validated = true;
    validated.next_hop_interface = 7;
    LinkEntry pending;
    pending.timestamp = 0;
    pending.proof_timeout = 1500;
    pending.receiving_interface = 8;
    s.insert_link_entry(link_id(2), validated);
    s.insert_link_entry(link_id(1), pending);
    // A pending entry is due at its proof_timeout, a validated one at timestamp plus the limit
    // given: with 1000 that is 2000, so 1500 is earliest; with 100 it is 1100; with UINT64_MAX the
    // sum saturates and 1500 wins.
    EXPECT_EQ(s.earliest_link_deadline(1000), 1500u);
    EXPECT_EQ(s.earliest_link_deadline(100), 1100u);
    EXPECT_EQ(s.earliest_link_deadline(UINT64_MAX), 1500u);

    // Changing in place leaves the entry where it is in age order.
    s.get_link_entry_mut(link_id(2))->timestamp = 1400;
    EXPECT_EQ(s.get_link_entry(link_id(2))->timestamp, 1400u);
    // Strict at the deadline: nothing at 1500. At 1501 the pending entry is past 1500 and the
    // validated one past 1400 + 100.
    EXPECT_TRUE(s.remove_expired_link_entries(1500, 100).empty());
    auto gone = s.remove_expired_link_entries(1501, 100);
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_EQ(gone[0].first, link_id(1));
    EXPECT_EQ(gone[1].first, link_id(2));
    EXPECT_EQ(s.earliest_link_deadline(0), std::nullopt);

    s.insert_link_entry(link_id(3), validated);
    s.insert_link_entry(link_id(4), pending);
    // Only the pending entry received on interface 8 goes; the validated one leaves through 7.
    auto via = s.remove_links_via_interface(8);
    ASSERT_EQ(via.size(), 1u);
    EXPECT_EQ(via[0].second, pending);
    EXPECT_EQ(s.link_table_keys(), std::vector<LinkId>{link_id(3)});
}

// A full link table gives up its oldest unvalidated entry first, whenever it was inserted or
// validated, and the oldest validated one only when no other is left.
TEST(MemoryStorage, FullLinkTableEvictsUnvalidatedLinksFirst) {
    TableCapacities caps = TableCapacities::default_profile();
    caps.link_table = 4;
    MemoryStorage s(caps);
    auto link_id = [](std::uint8_t n) {
        LinkId l;
        l.bytes[0] = n;
        return l;
    };
    LinkEntry validated;
    validated.validated = true;
    // A default-built entry is unvalidated, so this is the pending kind the eviction prefers.
    const LinkEntry pending;
    auto held = [&] {
        std::vector<std::uint8_t> ids;
        for (const auto& l : s.link_table_keys())
            ids.push_back(l.bytes[0]);
        return ids;
    };
    s.insert_link_entry(link_id(1), validated);
    s.insert_link_entry(link_id(2), pending);
    s.insert_link_entry(link_id(3), pending);
    s.insert_link_entry(link_id(4), pending);
    s.get_link_entry_mut(link_id(3))->validated = true;  // as a passing proof does
    s.insert_link_entry(link_id(5), pending);
    EXPECT_EQ(held(), (std::vector<std::uint8_t>{1, 3, 4, 5})) << "2: the oldest unvalidated";
    s.insert_link_entry(link_id(6), pending);
    EXPECT_EQ(held(), (std::vector<std::uint8_t>{1, 3, 5, 6})) << "3 was validated meanwhile";
    // Re-inserting 5 as validated replaces it, so 6 is the only unvalidated entry left and becomes
    // the victim.
    s.insert_link_entry(link_id(5), validated);
    s.insert_link_entry(link_id(7), pending);
    EXPECT_EQ(held(), (std::vector<std::uint8_t>{1, 3, 5, 7}));
    // Now all four are validated, so inserting 8 evicts the oldest, 1.
    s.insert_link_entry(link_id(7), validated);
    LinkEntry via_nine = pending;
    via_nine.receiving_interface = 9;
    s.insert_link_entry(link_id(8), via_nine);
    EXPECT_EQ(held(), (std::vector<std::uint8_t>{3, 5, 7, 8})) << "none left: the oldest goes";

    // An entry that went with its interface is no victim later.
    ASSERT_EQ(s.remove_links_via_interface(9).size(), 1u);
    // 9 takes the slot freed by 8; inserting 10 then needs a victim, and 9 is the only unvalidated
    // entry.
    s.insert_link_entry(link_id(9), pending);
    s.insert_link_entry(link_id(10), pending);
    EXPECT_EQ(held(), (std::vector<std::uint8_t>{3, 5, 7, 10}));
}

TEST(MemoryStorage, AgeLimitsOfRequestsRatchetsAndLocalClients) {
    MemoryStorage s(TableCapacities::default_profile());
    s.insert_path_request(dest(1), 1000);
    // Path requests expire once now minus their time reaches the max age: 999 keeps it, 1000
    // removes it, unlike the strict paths.
    s.remove_expired_path_requests(1999, 1000);
    EXPECT_EQ(s.get_path_request(dest(1)), 1000u);
    s.remove_expired_path_requests(2000, 1000);
    EXPECT_EQ(s.get_path_request(dest(1)), std::nullopt);

    s.insert_known_ratchet(dest(1), RatchetPublicKey{7}, 1000);
    // Ratchets use the same inclusive rule: age 999 keeps the key, age 1000 removes it.
    EXPECT_EQ(s.remove_expired_ratchets(1999, 1000), 0u);
    EXPECT_EQ(s.get_known_ratchet(dest(1)), RatchetPublicKey{7});
    EXPECT_EQ(s.remove_expired_ratchets(2000, 1000), 1u);
    EXPECT_EQ(s.get_known_ratchet(dest(1)), std::nullopt);

    s.insert_local_client_known_dest(dest(2), 1000);
    s.insert_local_client_known_dest(dest(1), 5000);
    // Listed in key order, not in insertion order.
    EXPECT_EQ(s.local_client_known_dest_keys(), (std::vector<DestinationHash>{dest(1), dest(2)}));
    // dest(2), 1000 old at 2000, goes at the limit; dest(1)'s time is after now.
    EXPECT_EQ(s.remove_expired_local_client_known_dests(2000, 1000), 1u);
    EXPECT_FALSE(s.get_local_client_known_dest(dest(2)));
    EXPECT_TRUE(s.get_local_client_known_dest(dest(1)));

    s.insert_discovery_path_request(dest(1), 4, 3000);
    s.insert_discovery_path_request(dest(2), 5, 3001);
    // Discovery requests carry their own deadline and go once now reaches it: at 3000 the one due
    // at 3000 goes, the one due at 3001 stays.
    EXPECT_EQ(s.remove_expired_discovery_path_requests(2999), 0u);
    EXPECT_EQ(s.remove_expired_discovery_path_requests(3000), 1u);
    EXPECT_EQ(s.discovery_path_request_keys(), std::vector<DestinationHash>{dest(2)});

    s.insert_local_client_dest(dest(1), 9);
    s.insert_local_client_dest(dest(2), 8);
    // Only the entry on interface 9 goes; row 16 counts the one left.
    s.remove_local_client_dests_via_interface(9);
    EXPECT_EQ(s.table_sizes()[16].entries, 1u);
}

TEST(MemoryStorage, KnownDestUseRecordsFollowTheCache) {
    MemoryStorage s(TableCapacities::default_profile());
    // Use records exist only for destinations with a cached announce: all three setters return
    // false and add nothing.
    EXPECT_FALSE(s.touch_cached_announce(dest(1), 10));
    EXPECT_FALSE(s.set_known_dest_use(dest(1), 10));
    EXPECT_FALSE(s.mark_known_dest_used(dest(1), 10));
    EXPECT_EQ(s.table_sizes()[20].entries, 0u);  // no record without a cached announce

    s.insert_cached_announce(dest(1), Bytes{1, 2, 3});
    // A cached announce alone has no use time yet.
    EXPECT_EQ(s.get_known_dest_use(dest(1)), std::nullopt);
    EXPECT_TRUE(s.touch_cached_announce(dest(1), 10));
    EXPECT_EQ(s.get_known_dest_use(dest(1)), 10u);
    // Marking Used clears the time; touching then fails over a Used record, while set overrides
    // it.
    EXPECT_TRUE(s.mark_known_dest_used(dest(1), 20));
    EXPECT_TRUE(s.is_known_dest_used(dest(1)));
    EXPECT_EQ(s.get_known_dest_use(dest(1)), std::nullopt);
    EXPECT_FALSE(s.touch_cached_announce(dest(1), 30));
    EXPECT_TRUE(s.is_known_dest_used(dest(1)));
    EXPECT_TRUE(s.set_known_dest_use(dest(1), 40));  // also over Used
    EXPECT_FALSE(s.is_known_dest_used(dest(1)));
    EXPECT_EQ(s.get_known_dest_use(dest(1)), 40u);
    EXPECT_EQ(*s.get_cached_announce(dest(1)), (Bytes{1, 2, 3}));
}

TEST(MemoryStorage, AnnounceCacheEvictsTheFirstUnusedOfTheOldest) {
    TableCapacities caps = TableCapacities::default_profile();
    // Bounds the announce cache, and, as the walk test below relies on, the use records too.
    caps.destinations = 3;
    MemoryStorage s(caps);
    s.insert_cached_announce(dest(1), {1});
    s.insert_cached_announce(dest(2), {2});
    s.insert_cached_announce(dest(3), {3});
    s.mark_known_dest_used(dest(1), 0);
    s.set_known_dest_use(dest(2), 0);
    s.insert_cached_announce(dest(4), {4});  // oldest is Used, second-oldest Seen
    EXPECT_EQ(s.announce_cache_keys(), (std::vector<DestinationHash>{dest(1), dest(3), dest(4)}));
    s.insert_cached_announce(dest(5), {5});  // 3 has no record at all: it goes
    EXPECT_EQ(s.announce_cache_keys(), (std::vector<DestinationHash>{dest(1), dest(4), dest(5)}));
    s.mark_known_dest_used(dest(4), 0);
    s.mark_known_dest_used(dest(5), 0);
    s.insert_cached_announce(dest(6), {6});  // all in use: the oldest
    EXPECT_EQ(s.announce_cache_keys(), (std::vector<DestinationHash>{dest(4), dest(5), dest(6)}));
}

TEST(MemoryStorage, VictimWalksStopAfterSixtyFourEntries) {
    TableCapacities caps = TableCapacities::default_profile();
    caps.destinations = 65;
    MemoryStorage s(caps);
    for (std::uint8_t i = 0; i < 65; ++i)
        s.insert_cached_announce(dest(i), {i});
    // Use records get their own age order: Used for the first 64 cached, Seen for the last.
    for (std::uint8_t i = 0; i < 64; ++i)
        s.mark_known_dest_used(dest(i), 0);
    s.set_known_dest_use(dest(64), 0);
    // The victim search looks only at the 64 oldest announces, all Used, so the oldest, dest(0),
    // goes although dest(64) is Seen.
    s.insert_cached_announce(dest(200), {0});  // the unused 65th is out of reach
    EXPECT_EQ(s.get_cached_announce(dest(0)), nullptr);
    EXPECT_NE(s.get_cached_announce(dest(64)), nullptr);

    // The use records: a full table takes the first Seen among its 64 oldest.
    s.mark_known_dest_used(dest(200), 0);  // 65 records, full; evicts the oldest: dest(0)
    s.set_known_dest_use(dest(30), 5);     // dest(30) is now the newest, and Seen
    s.set_known_dest_use(dest(5), 6);      // replaces: no eviction
    s.insert_cached_announce(dest(201), {0});
    s.set_known_dest_use(dest(201), 7);  // evicts the first Seen from the oldest: dest(64)
    // Setting moved dest(5) and dest(30) to the newest places, so dest(64) is the first Seen among
    // the oldest and loses its record.
    EXPECT_FALSE(s.get_known_dest_use(dest(64)).has_value());
    EXPECT_EQ(s.get_known_dest_use(dest(5)), 6u);
    EXPECT_EQ(s.get_known_dest_use(dest(30)), 5u);
}

TEST(MemoryStorage, CullAnnounceCacheKeepsWhatIsStillNeeded) {
    MemoryStorage s(TableCapacities::default_profile());
    const std::uint64_t now = 800000000;
    for (std::uint8_t i = 1; i <= 6; ++i)
        s.insert_cached_announce(dest(i), {i});
    s.insert_path(dest(1), path(now * 2));                  // has a path
    s.mark_known_dest_used(dest(3), 0);                     // in use
    // 756000000 is the lifetime of a Seen record: exactly that old is kept, one more and it is
    // culled.
    s.set_known_dest_use(dest(4), now - 756000000);         // seen exactly 210 h ago
    s.set_known_dest_use(dest(5), now - 756000001);         // seen longer ago
    s.set_known_dest_use(dest(2), 0);                       // old, but protected
    const DestinationHash shielded[] = {dest(9), dest(2)};  // dest(6): no record, goes
    // An announce stays when its destination has a path, is Used, was Seen within the lifetime, or
    // is in the shielded span.
    s.cull_announce_cache(shielded, now);
    EXPECT_EQ(s.announce_cache_keys(),
              (std::vector<DestinationHash>{dest(1), dest(2), dest(3), dest(4)}));
    EXPECT_EQ(s.table_sizes()[20].entries, 3u);  // the record of dest(5) went with its announce
    EXPECT_FALSE(s.get_known_dest_use(dest(5)).has_value());
}

// Repeated culls: each change that can free a cached announce is seen by the next cull, even
// right after a cull that removed nothing.
TEST(MemoryStorage, RepeatedCullsSeeEveryChange) {
    MemoryStorage s(TableCapacities::default_profile());
    const std::uint64_t lifetime = 756000000;
    const DestinationHash none[] = {dest(9)};
    const DestinationHash two[] = {dest(9), dest(2)};
    for (std::uint8_t i = 1; i <= 4; ++i)
        s.insert_cached_announce(dest(i), {i});
    s.insert_path(dest(1), path(lifetime * 4));
    s.set_known_dest_use(dest(2), 0);
    s.set_known_dest_use(dest(3), 100);
    s.mark_known_dest_used(dest(4), 0);
    auto cached = [&] { return s.announce_cache_keys().size(); };

    // dest(3) was seen at 100: at lifetime + 100 its age equals the lifetime and it stays; one
    // later it goes.
    s.cull_announce_cache(two, lifetime);
    s.cull_announce_cache(two, lifetime + 100);
    EXPECT_EQ(cached(), 4u);
    s.cull_announce_cache(two, lifetime + 101);  // dest(3)'s Seen record aged out
    EXPECT_EQ(s.get_cached_announce(dest(3)), nullptr);
    // Without dest(2) in the span, its old Seen record no longer keeps it.
    s.cull_announce_cache(none, lifetime + 101);  // dest(2) lost its protection
    EXPECT_EQ(s.get_cached_announce(dest(2)), nullptr);
    s.remove_path(dest(1));
    // Used-or-seen does not protect dest(1), whose record is missing, once its path is gone.
    s.cull_announce_cache(none, lifetime + 101);  // dest(1) lost its path
    EXPECT_EQ(s.get_cached_announce(dest(1)), nullptr);
    s.set_known_dest_use(dest(4), 0);  // no longer in use, seen long ago
    s.cull_announce_cache(none, lifetime + 101);
    EXPECT_EQ(cached(), 0u);
    EXPECT_EQ(s.table_sizes()[20].entries, 0u);

    s.insert_cached_announce(dest(5), {5});  // a new announce without a record goes at once
    s.cull_announce_cache(none, lifetime + 101);
    EXPECT_EQ(cached(), 0u);

    // A path lost to expiry or to eviction from a full path table counts too.
    TableCapacities caps = TableCapacities::default_profile();
    // A path table of one, so inserting a second path evicts the first.
    caps.path_table = 1;
    MemoryStorage small(caps);
    small.insert_cached_announce(dest(1), {1});
    small.insert_cached_announce(dest(2), {2});
    small.mark_known_dest_used(dest(2), 0);
    small.insert_path(dest(1), path(10));
    // dest(1) has a path and dest(2) is Used, so both announces stay.
    small.cull_announce_cache(none, 0);
    EXPECT_EQ(small.announce_cache_keys().size(), 2u);
    small.insert_path(dest(2), path(lifetime));
    small.cull_announce_cache(none, 0);  // dest(1)'s path was evicted: it goes
    EXPECT_EQ(small.announce_cache_keys(), std::vector<DestinationHash>{dest(2)});
    small.set_known_dest_use(dest(2), 0);
    small.cull_announce_cache(none, lifetime + 1);  // kept by its path alone
    // dest(2)'s path expires at lifetime and is removed strictly after it, at lifetime + 1; the
    // next cull then frees the announce.
    small.remove_expired_paths(lifetime + 1);
    small.cull_announce_cache(none, lifetime + 1);
    EXPECT_TRUE(small.announce_cache_keys().empty());
}

// Repeated expiry passes over each table whose times cannot change in place: an entry older
// than everything seen by the last pass is still found by the next one, and a survivor is
// found once its time comes.
TEST(MemoryStorage, RepeatedExpiryPassesFindEveryExpiredEntry) {
    struct Case {
        const char* table;
        std::function<void(MemoryStorage&, std::uint8_t, std::uint64_t)> insert;
        std::function<void(MemoryStorage&, std::uint64_t)> expire;
    };
    const std::uint64_t limit = 10'000;
    const std::vector<Case> cases = {
        {"reverse_table",
         [](MemoryStorage& s, std::uint8_t k, std::uint64_t t) {
             s.insert_reverse_entry(th(k), {t, 1, 2});
         },
         [&](MemoryStorage& s, std::uint64_t now) {
             s.remove_expired_reverse_entries(now, limit);
         }},
        {"path_requests",
         [](MemoryStorage& s, std::uint8_t k, std::uint64_t t) {
             s.insert_path_request(dest(k), t);
         },
         [&](MemoryStorage& s, std::uint64_t now) { s.remove_expired_path_requests(now, limit); }},
        {"discovery_path_requests",
         // The deadline lies one limit after the time, so all cases expire alike.
         [&](MemoryStorage& s, std::uint8_t k, std::uint64_t t) {
             s.insert_discovery_path_request(dest(k), 1, t + limit);
         },
         [](MemoryStorage& s, std::uint64_t now) {
             s.remove_expired_discovery_path_requests(now);
         }},
        {"known_ratchets",
         [](MemoryStorage& s, std::uint8_t k, std::uint64_t t) {
             s.insert_known_ratchet(dest(k), RatchetPublicKey{}, t);
         },
         [&](MemoryStorage& s, std::uint64_t now) { s.remove_expired_ratchets(now, limit); }},
        {"local_client_known_dests",
         [](MemoryStorage& s, std::uint8_t k, std::uint64_t t) {
             s.insert_local_client_known_dest(dest(k), t);
         },
         [&](MemoryStorage& s, std::uint64_t now) {
             s.remove_expired_local_client_known_dests(now, limit);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        MemoryStorage s(TableCapacities::default_profile());
        auto entries = [&] {
            for (const TableSizeRow& row : s.table_sizes())
                if (row.name == c.table) return row.entries;
            return std::size_t{99};
        };
        // Key 1 at 10000 is 5000 old at 15000, under the limit, so it stays.
        c.insert(s, 1, 10'000);
        c.expire(s, 15'000);
        EXPECT_EQ(entries(), 1u);
        c.insert(s, 2, 0);  // older than anything the last pass saw
        c.insert(s, 3, 12'000);
        // Key 2, inserted after the last pass with age 15000, must still be found and removed;
        // keys 1 and 3 stay.
        c.expire(s, 15'000);
        EXPECT_EQ(entries(), 2u);
        c.expire(s, 20'001);  // key 1's time has come, key 3's not yet
        EXPECT_EQ(entries(), 1u);
        // Key 3 is 22001 - 12000 = 10001 old, past the limit under the strict and inclusive rules
        // alike.
        c.expire(s, 22'001);
        EXPECT_EQ(entries(), 0u);
    }
}

// Random inserts, removals, changes in place (through every form that hands an entry out)
// and periodic passes at random times, on small tables that evict. The deadline floors must
// stay at or below the exact earliest times, be exact right after a pass that ran, and a pass
// they let skip must have had nothing to remove; the per-interface discovery counts must match
// the table.
TEST(MemoryStorage, DeadlineFloorsNeverHideAnExpiry) {
    // kStale is the age limit for validated links; kMaxAge is how old an unscheduled announce
    // entry may get before it acts.
    constexpr std::uint64_t kStale = 700;
    constexpr std::uint64_t kMaxAge = 300;
    TableCapacities caps = all(12);
    caps.packet_hashes = 100;
    MemoryStorage s(caps);
    // A fixed seed keeps any failure repeatable.
    std::mt19937_64 rng(21);
    std::uint64_t now = 1000;
    // Spans 400 before now to 1599 after, so both expired and future times appear; now starts at
    // 1000 and only grows, so this never goes below 0.
    auto when = [&] { return now - 400 + rng() % 2000; };
    auto link_id = [](std::uint64_t n) {
        LinkId l;
        l.bytes[0] = static_cast<std::uint8_t>(n);
        return l;
    };
    // A floor passes when nothing can expire, or when it is set and no later than the exact
    // earliest time.
    auto below = [](std::optional<std::uint64_t> floor, std::optional<std::uint64_t> exact) {
        return !exact || (floor && *floor <= *exact);
    };
    for (int step = 0; step < 20000; ++step) {
        SCOPED_TRACE(step);
        const auto key = static_cast<std::uint8_t>(rng() % 20);
        // Cases 0 to 10 change one table each; the other five of 16 advance time and run every
        // pass.
        switch (rng() % 16) {
            case 0:
                s.insert_path(dest(key), path(when()));
                break;
            case 1:
                if (PathEntry* e = s.renew_path(dest(key))) e->expires = when();
                break;
            case 2:
                s.refresh_path(dest(key), when());
                break;
            case 3:
                s.remove_path(dest(key));
                break;
            case 4: {
                LinkEntry l;
                l.timestamp = when();
                l.proof_timeout = when();
                l.validated = rng() % 2;
                s.insert_link_entry(link_id(key), l);
                break;
            }
            case 5:
                if (LinkEntry* l = s.get_link_entry_mut(link_id(key))) {
                    l->validated = rng() % 2;
                    l->timestamp = when();
                    l->proof_timeout = when();
                }
                break;
            case 6:
                s.refresh_link_entry(link_id(key), when());
                break;
            case 7: {
                AnnounceEntry e;
                if (rng() % 3) e.retransmit_timeout = when();
                e.timestamp = when();
                e.retries = static_cast<std::uint8_t>(rng() % 3 == 0 ? 2 : 0);
                e.packet = Bytes{1};
                s.insert_announce_entry(dest(key), e);
                break;
            }
            case 8:
                if (AnnounceEntry* e = s.get_announce_entry_mut(dest(key))) {
                    if (rng() % 2)
                        e->retransmit_timeout = when();
                    else
                        e->retransmit_timeout.reset();
                    e->timestamp = when();
                    e->local_rebroadcasts = static_cast<std::uint8_t>(rng() % 3);
                }
                break;
            case 9:
                // Sent lies up to 900 before now, timeout below 600, concluded half the time.
                s.insert_receipt(th(key), receipt(key, when() - 500, rng() % 600, rng() % 2));
                break;
            case 10:
                if (rng() % 2)
                    s.insert_discovery_path_request(dest(key), rng() % 3, when());
                else
                    s.remove_discovery_path_request(dest(key));
                break;
            default: {
                now += rng() % 300;
                s.remove_expired_paths(now);
                auto paths = s.earliest_path_timestamp();
                // After a path pass, nothing left expires before now; a path expiring exactly at
                // now stays.
                EXPECT_TRUE(!paths || *paths >= now);
                s.remove_expired_link_entries(now, kStale);
                auto links = s.earliest_link_deadline(kStale);
                EXPECT_TRUE(!links || *links >= now);
                s.cull_receipts(now);
                for (std::uint8_t k = 0; k < 20; ++k) {
                    if (const PacketReceipt* r = s.get_receipt(th(k))) {
                        // Surviving receipts are within their timeout, plus 30000 once concluded.
                        EXPECT_LE(sat_sub(now, r->sent),
                                  r->concluded ? sat_add(r->timeout, 30000) : r->timeout);
                    }
                }
                s.remove_expired_discovery_path_requests(now);
                // The announce pass as the scheduler runs it: an entry acts when finished, due
                // or unscheduled and old, and the pass removes it.
                auto acts = [&](const AnnounceEntry& e) {
                    if (e.retries > 1 || e.local_rebroadcasts > 1) return true;
                    if (!e.retransmit_timeout) return sat_sub(now, e.timestamp) >= kMaxAge;
                    return *e.retransmit_timeout <= now;
                };
                // When no pass is due, no entry may act; the else branch checks every entry.
                if (s.announce_pass_due(now, kMaxAge)) {
                    std::vector<DestinationHash> acted;
                    s.sweep_announce_entries([&](const DestinationHash& d, const AnnounceEntry& e) {
                        if (!acts(e)) return false;
                        acted.push_back(d);
                        return true;
                    });
                    for (const auto& d : acted)
                        s.remove_announce_entry(d);
                    // Right after a pass that ran, the floor equals the exact earliest retransmit
                    // time.
                    EXPECT_EQ(s.announce_retransmit_floor(), s.earliest_announce_retransmit());
                } else {
                    s.for_each_announce_entry([&](const DestinationHash&, const AnnounceEntry& e) {
                        EXPECT_FALSE(acts(e));
                    });
                }
                break;
            }
        }
        // Checked after every step, not only after passes, so inserts and in-place changes must
        // lower the floors as needed.
        ASSERT_TRUE(below(s.path_expiry_floor(), s.earliest_path_timestamp()));
        ASSERT_TRUE(below(s.receipt_deadline_floor(), s.earliest_receipt_deadline()));
        ASSERT_TRUE(below(s.announce_retransmit_floor(), s.earliest_announce_retransmit()));
        ASSERT_TRUE(below(s.link_deadline_floor(kStale), s.earliest_link_deadline(kStale)));
        std::map<std::uint64_t, std::size_t> counts;
        for (const auto& d : s.discovery_path_request_keys())
            ++counts[s.get_discovery_path_request(d)->requesting_interface];
        // Per-interface counts must match a recount of the table.
        ASSERT_EQ(s.discovery_path_requests_by_interface(), counts);
    }
}

// More changes handed out between two passes than are noted one by one: the floors are then
// found again by a scan, and still hide nothing.
TEST(MemoryStorage, ManyChangesInPlaceBetweenPasses) {
    MemoryStorage s(TableCapacities::default_profile());
    for (std::uint8_t k = 0; k < 200; ++k)
        s.insert_path(dest(k), path(100'000));
    // A pass at 50000 removes nothing and leaves the path floor at the exact 100000.
    s.remove_expired_paths(50'000);
    EXPECT_EQ(s.path_expiry_floor(), 100'000u);
    for (std::uint8_t k = 0; k < 200; ++k)
        s.renew_path(dest(k))->expires = 90'000 + k;
    EXPECT_EQ(s.path_expiry_floor(), 90'000u);
    // Strict expiry at 90050 removes 90000 to 90049, 50 paths; the floor moves to 90050, the
    // earliest left.
    EXPECT_EQ(s.remove_expired_paths(90'050).size(), 50u);
    EXPECT_EQ(s.path_expiry_floor(), 90'050u);
}

TEST(MemoryStorage, RandomBlobsKeepTheNewest) {
    auto blob = [](std::uint8_t n) { return RandomBlob{n}; };
    std::vector<RandomBlob> five = {blob(1), blob(2), blob(3), blob(4), blob(5)};
    // The new blob is appended and only the newest max are kept: 0 keeps none, 1 only blob 6, 3
    // keeps 4, 5 and 6.
    EXPECT_TRUE(random_blobs_with(five, blob(6), 0).empty());
    EXPECT_EQ(random_blobs_with(five, blob(6), 1), std::vector<RandomBlob>{blob(6)});
    EXPECT_EQ(random_blobs_with(five, blob(6), 3),
              (std::vector<RandomBlob>{blob(4), blob(5), blob(6)}));
    EXPECT_EQ(random_blobs_with({}, blob(6), 3), std::vector<RandomBlob>{blob(6)});
    // A max above the count keeps all six.
    EXPECT_EQ(random_blobs_with(five, blob(6), 64).size(), 6u);
}

TEST(MemoryStorage, IdentitiesAndRatchetBlobsAreStoredAsGiven) {
    MemoryStorage s(TableCapacities::default_profile());
    SeededRandom rng(3);
    Identity full = Identity::from_rng(rng);
    auto pub = Identity::from_public_key(full.public_key_bytes());
    ASSERT_TRUE(pub);
    s.insert_known_identity(dest(1), *pub);
    ASSERT_NE(s.get_known_identity(dest(1)), nullptr);
    // An identity built from the public key alone keeps the same hash and has no private key.
    EXPECT_EQ(s.get_known_identity(dest(1))->hash(), full.hash());
    EXPECT_FALSE(s.get_known_identity(dest(1))->has_private_key());
    // No ratchet keys until they are inserted.
    EXPECT_EQ(s.get_dest_ratchet_keys(dest(1)), std::nullopt);
    s.insert_dest_ratchet_keys(dest(1), Bytes{9, 9});
    EXPECT_EQ(s.get_dest_ratchet_keys(dest(1)), (Bytes{9, 9}));
}

TEST(Storage, DiscoveryRequestsAreStoredOnlyWhenNonePending) {
    SeededRandom rng(1);
    TableCapacities caps = TableCapacities::default_profile();
    // The discovery table holds two entries here, as the eviction below shows.
    caps.path_table = 2;
    Storage s(caps, 1000, rng);
    s.insert_discovery_path_request(dest(1), 4, 100);
    // A second request while one is pending is ignored; interface 4 and time 100 remain.
    s.insert_discovery_path_request(dest(1), 5, 900);
    EXPECT_EQ(*s.get_discovery_path_request(dest(1)), (DiscoveryPathRequest{4, 100}));
    // The ignored repeat did not refresh dest(1): it is still the oldest and goes first.
    s.insert_discovery_path_request(dest(2), 4, 100);
    s.insert_discovery_path_request(dest(3), 4, 100);
    EXPECT_EQ(s.discovery_path_request_keys(), (std::vector<DestinationHash>{dest(2), dest(3)}));
    // MemoryStorage's own insert refreshes.
    s.MemoryStorage::insert_discovery_path_request(dest(2), 6, 700);
    EXPECT_EQ(*s.get_discovery_path_request(dest(2)), (DiscoveryPathRequest{6, 700}));
}

TEST(Storage, TableSizesCountTheDuplicateFilter) {
    SeededRandom rng(1);
    // The number given here is the duplicate filter size; each of its two sets holds half, 3.
    Storage s(TableCapacities::compact_profile(), 6, rng);
    for (std::uint8_t i = 0; i < 5; ++i)
        s.add_packet_hash(packet_hash(i));
    // Half is 3: the 4th hash rotated the sets, the 5th went into the new current set.
    auto rows = s.table_sizes();
    ASSERT_EQ(rows.size(), 21u);
    // The previous set holds the four hashes from before the rotation, the current set the fifth.
    EXPECT_EQ(rows[0], (TableSizeRow{"packet_cache", 1, 3}));
    EXPECT_EQ(rows[1], (TableSizeRow{"packet_cache_prev", 4, 3}));
    EXPECT_EQ(rows[2], (TableSizeRow{"path_table", 0, 8192}));
    // Lookups check both sets, so all five are found.
    for (std::uint8_t i = 0; i < 5; ++i)
        EXPECT_TRUE(s.has_packet_hash(packet_hash(i)));
    EXPECT_FALSE(s.has_packet_hash(packet_hash(5)));
}

}  // namespace
