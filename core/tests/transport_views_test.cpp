/*
 * Checks the read-only views Transport builds over its tables (reverse, link, announce, tunnel,
 * path, announce cache and interface rows) together with a few edits: marking or touching an
 * identity's cached destinations, next-hop bitrate lookup and drop_all_via. Each test fills
 * storage or the Transport's maps directly, then compares the produced rows with literal expected
 * values. Rows come back ordered by key and carry derived values, such as packet lengths or path
 * timestamps, rather than the raw stored data.
 */
#include <gtest/gtest.h>

#include "core/tests/transport_harness.hpp"

using namespace vorlane_core;
using namespace vorlane_core::test;

namespace {

// k1 begins with 2 and k2 with 1, inserted in that order; rows come back with k2 first, and the
// entry's first value moves to the row's end.
TEST(Views, TableRowsInKeyOrder) {
    TransportWorld w;
    Transport t = w.make();
    Hash16 k1{}, k2{};
    k1[0] = 2;
    k2[0] = 1;
    t.storage.insert_reverse_entry(k1, {10, 1, 2});
    t.storage.insert_reverse_entry(k2, {20, 3, 4});
    EXPECT_EQ(t.reverse_table_rows(),
              (std::vector<ReverseTableRow>{{k2, 3, 4, 20}, {k1, 1, 2, 10}}));

    LinkId link;
    link.bytes.fill(5);
    LinkEntry le;
    le.destination_hash = dest_hash(6);
    le.timestamp = 30;
    le.next_hop_interface = 1;
    le.receiving_interface = 2;
    le.proof_timeout = 40;
    le.remaining_hops = 3;
    le.hops = 4;
    le.validated = true;
    t.storage.insert_link_entry(link, le);
    // The link row is the link id followed by each entry field in declaration order.
    EXPECT_EQ(t.link_table_rows(),
              (std::vector<LinkTableRow>{{link, dest_hash(6), 30, 1, 2, 40, 3, 4, true}}));

    AnnounceEntry ae;
    ae.retransmit_timeout = 50;
    ae.attached_interface = 7;
    ae.packet = Bytes(33, 1);
    ae.timestamp = 45;
    ae.receiving_interface = 8;
    ae.block_rebroadcasts = true;
    ae.hops = 2;
    ae.retries = 1;
    ae.local_rebroadcasts = 1;
    t.storage.insert_announce_entry(dest_hash(9), ae);
    AnnounceEntry plain;
    t.storage.insert_announce_entry(dest_hash(3), plain);
    // A default entry has no retransmit timeout or attached interface; the packet shows up only as
    // its length, 33.
    EXPECT_EQ(t.announce_table_rows(),
              (std::vector<AnnounceTableRow>{
                  {std::nullopt, std::nullopt, dest_hash(3), 0, 0, 0, false, 0, 0, 0},
                  {50, 7, dest_hash(9), 45, 8, 33, true, 1, 2, 1}}));

    TunnelId a{}, b{};
    a[0] = 9;
    b[0] = 1;
    t.tunnels.bind(a, 4, 100);
    t.tunnels.bind(b, std::nullopt, 200);
    t.tunnels.store_path(a, dest_hash(8), {});
    t.tunnels.store_path(a, dest_hash(2), {});
    // Rows sort by tunnel id, so b (first byte 1) precedes a (9); b was bound without an
    // interface, and a's paths are listed by destination, 2 before 8, despite insertion order.
    EXPECT_EQ(t.tunnel_rows(),
              (std::vector<TunnelRow>{{std::nullopt, {}, b, 200},
                                      {4, {{dest_hash(2)}, {dest_hash(8)}}, a, 100}}));

    PathEntry p;
    p.random_blobs = {blob_emitted(7)};
    p.hops = 3;
    t.storage.insert_path(dest_hash(4), p);
    EXPECT_EQ(t.path_entry(dest_hash(4)), p);
    EXPECT_FALSE(t.path_entry(dest_hash(5)));

    t.register_interface(3, "radio");
    EXPECT_EQ(t.interface_name(3), "radio");
    EXPECT_FALSE(t.interface_name(4));
    // Registering an interface queues no event.
    EXPECT_TRUE(t.take_events().empty());
}

TEST(Views, AnnounceCacheRowsAndIdentityEdits) {
    TransportWorld w;
    Transport t = w.make();
    w.time->set_monotonic_ms(5'000);
    Identity id = Identity::from_rng(w.rng);
    // Both destinations come from the same identity with different aspects, so identity edits must
    // reach both.
    auto of_identity = [&](std::string_view aspect) {
        Destination d =
            *Destination::create(id, Direction::In, DestinationType::Single, "harness", {aspect});
        t.storage.insert_cached_announce(d.hash, announce_bytes(d, w.rng, 1'800'000'000));
        return d.hash;
    };
    const DestinationHash mine1 = of_identity("one");
    const DestinationHash mine2 = of_identity("two");
    Destination other = announcing_destination(w.rng);
    t.storage.insert_cached_announce(other.hash, announce_bytes(other, w.rng, 1'800'000'000));
    // A three-byte entry that is no announce, to show the rows do not need a parsable packet.
    t.storage.insert_cached_announce(dest_hash(0x01), Bytes{1, 2, 3});

    // An identity with nothing cached returns false.
    EXPECT_FALSE(t.mark_identity_destinations(Identity::from_rng(w.rng).hash()));
    // Touching stamps now, 5,000, as the last use of each of the identity's destinations and of no
    // others.
    EXPECT_TRUE(t.touch_identity_destinations(id.hash()));
    EXPECT_EQ(t.storage.get_known_dest_use(mine1), 5'000u);
    EXPECT_EQ(t.storage.get_known_dest_use(mine2), 5'000u);
    EXPECT_FALSE(t.storage.get_known_dest_use(other.hash));

    w.time->set_monotonic_ms(6'000);
    EXPECT_TRUE(t.mark_identity_destinations(id.hash()));
    EXPECT_TRUE(t.storage.is_known_dest_used(mine1));
    EXPECT_FALSE(t.storage.is_known_dest_used(other.hash));
    t.storage.set_known_dest_use(other.hash, 4'000);

    // Used destinations report no last-used time, the other one reports the 4,000 set above, and
    // the raw entry reports its length, 3.
    for (const auto& row : t.announce_cache_rows()) {
        if (row.destination == mine1 || row.destination == mine2) {
            EXPECT_FALSE(row.last_used) << "a used destination has no last-used time";
            EXPECT_TRUE(row.used);
        } else if (row.destination == other.hash) {
            EXPECT_EQ(row.last_used, 4'000u);
            EXPECT_FALSE(row.used);
        } else {
            EXPECT_EQ(row.destination, dest_hash(0x01));
            EXPECT_EQ(row.packet_length, 3u);
        }
    }
    EXPECT_EQ(t.announce_cache_rows().size(), 4u);
}

TEST(Views, PathRows) {
    TransportWorld w;
    Transport t = w.make();
    PathEntry p;
    p.expires = 90'000'000;
    p.interface = 4;
    p.hops = 2;
    p.random_blobs = {blob_emitted(300), blob_emitted(700), blob_emitted(500)};
    p.next_hop = TransportId{};
    t.storage.insert_path(dest_hash(2), p);
    PathEntry q;
    q.expires = 5'000;
    q.interface = 5;
    t.storage.insert_path(dest_hash(1), q);
    // Interface 4's mode sets the lifetime subtracted from a path's expiry to give its timestamp.
    t.set_interface_mode(4, static_cast<std::uint8_t>(InterfaceMode::AccessPoint));

    // For dest 2: 90,000,000 − 86,400,000 = 3,600,000; 700 is the latest of the three emissions,
    // not the last inserted. The blobless path on interface 5 shows zeros.
    EXPECT_EQ(t.path_table_rows(),
              (std::vector<PathTableRow>{
                  {dest_hash(1), 5'000, 5, 0, 0, 0, std::nullopt},
                  {dest_hash(2), 90'000'000, 4, 90'000'000 - 86'400'000, 700, 2, TransportId{}}}));
    // The lifetime is the interface's current mode's.
    t.set_interface_mode(4, static_cast<std::uint8_t>(InterfaceMode::Roaming));
    EXPECT_EQ(t.path_table_rows()[1].timestamp, 90'000'000u - 21'600'000u);
}

TEST(Views, NextHopBitrate) {
    TransportWorld w;
    Transport t = w.make();
    PathEntry p;
    p.interface = 4;
    t.storage.insert_path(dest_hash(1), p);
    // Interface 4 has no bitrate anywhere, so the lookup is empty.
    EXPECT_FALSE(t.next_hop_bitrate(dest_hash(1)));
    t.interface_bitrates[4] = 4800;
    // With no recorded bitrate, interface_bitrates supplies 4,800.
    EXPECT_EQ(t.next_hop_bitrate(dest_hash(1)), 4800u) << "the second map, without a record";
    // A recorded bitrate wins over the map value.
    t.set_interface_bitrate(4, 1200);
    EXPECT_EQ(t.next_hop_bitrate(dest_hash(1)), 1200u);
    // With the record removed and the map holding 0, the lookup is empty: zero counts as no
    // bitrate.
    t.interface_bitrates[4] = 0;
    t.remove_interface_bitrate(4);
    EXPECT_FALSE(t.next_hop_bitrate(dest_hash(1)));
}

TEST(Views, InterfaceRows) {
    TransportWorld w;
    Transport t = w.make();
    t.register_interface(2, "radio");
    t.register_interface(1, "tcp");
    t.set_interface_bitrate(2, 1200);
    t.set_interface_kind(1, 0);
    t.interface_bitrates[1] = 9600;
    // Rows sort by interface id; each shows the recorded bitrate, the map bitrate, the id and the
    // kind, which defaults to kInterfaceKindNone.
    EXPECT_EQ(t.interface_name_rows(),
              (std::vector<InterfaceRow>{{"tcp", std::nullopt, 9600, 1, 0},
                                         {"radio", 1200, std::nullopt, 2, kInterfaceKindNone}}));
}

TEST(Views, DropAllVia) {
    TransportWorld w;
    Transport t = w.make();
    TransportId via, other;
    via.bytes.fill(0xAA);
    other.bytes.fill(0xBB);
    // Each path gets state 1, so the test can show drop_all_via leaves states alone.
    auto put = [&](std::uint8_t d, std::optional<TransportId> next_hop) {
        PathEntry p;
        p.next_hop = next_hop;
        p.expires = 1;
        t.storage.insert_path(dest_hash(d), p);
        t.storage.insert_path_state(dest_hash(d), 1);
    };
    put(1, via);
    put(2, std::nullopt);
    put(3, other);
    put(4, via);
    TransportId nobody;
    nobody.bytes.fill(0xCC);
    // No path uses this next hop, so nothing is dropped and all four remain.
    EXPECT_EQ(t.drop_all_via(nobody), 0u);
    EXPECT_EQ(t.storage.path_table_keys().size(), 4u);

    // Only the two paths whose next hop equals via go; the direct path and the one via other stay.
    EXPECT_EQ(t.drop_all_via(via), 2u);
    EXPECT_FALSE(t.storage.get_path(dest_hash(1)));
    EXPECT_FALSE(t.storage.get_path(dest_hash(4)));
    EXPECT_TRUE(t.storage.get_path(dest_hash(2))) << "heard direct";
    EXPECT_TRUE(t.storage.get_path(dest_hash(3)));
    EXPECT_EQ(t.storage.get_path_state(dest_hash(1)), 1) << "path states are left alone";
    EXPECT_TRUE(t.take_events().empty());
}

}  // namespace

namespace {

TEST(Views, InterfaceStatsRows) {
    TransportWorld w;
    Transport t = w.make();
    t.register_interface(4, "radio");
    t.register_interface(2, "local");
    t.set_interface_bitrate(4, 1200);
    t.set_interface_mode(4, 3);
    t.set_interface_kind(4, 4);
    t.hardware_mtu[4] = 500;
    t.local_client_interfaces = {2};
    t.ingress_records[4].burst_active = true;
    // 7,999 ms, reported below truncated to 7.
    t.ingress_records[4].burst_activated = 7'999;
    // One held announce on interface 4, counted as 1 in its row.
    t.held_announces[4][dest_hash(1)] = {};
    for (std::uint64_t at : {1'000, 2'000, 3'000})
        t.announces_received[4].push(at);

    // Taken at 5,000 ms; rows sort by id, so local interface 2 comes first.
    const auto rows = t.interface_stats_rows(5'000);
    ASSERT_EQ(rows.size(), 2u);
    const InterfaceStatsRow& local = rows[0];
    EXPECT_EQ(local.id, 2u);
    EXPECT_TRUE(local.local_client);
    EXPECT_EQ(local.mode, 1);  // none recorded
    EXPECT_EQ(local.kind, kInterfaceKindNone);
    EXPECT_FALSE(local.bitrate);
    EXPECT_EQ(local.incoming_announce_frequency, 0.0);

    const InterfaceStatsRow& radio = rows[1];
    EXPECT_EQ(radio.bitrate, 1200u);
    EXPECT_EQ(radio.mode, 3);
    EXPECT_EQ(radio.kind, 4);
    EXPECT_EQ(radio.hw_mtu, 500u);
    EXPECT_TRUE(radio.burst_active);
    EXPECT_EQ(radio.burst_activated, 7u);  // whole seconds
    EXPECT_EQ(radio.held_announces, 1u);
    EXPECT_DOUBLE_EQ(radio.incoming_announce_frequency, 3.0 / 4.0);  // 3 in the 4 s since the first
    // Nothing set timing for interface 4, so it stays empty.
    EXPECT_FALSE(radio.timing);
}

}  // namespace
