/*
 * Exercises how a Transport sends to a known destination, refuses to send, answers path queries
 * and sizes receipt timeouts. Each case builds a fresh RoutingFixture, so stored paths, pacing and
 * clock values never carry over between cases. Paths are written straight into storage, and the
 * outbound packet is read back through take_transmit.
 */
#include <gtest/gtest.h>

#include "core/tests/transport_harness.hpp"

using namespace vorlane_core;
using namespace vorlane_core::test;

namespace {

// One world, a transport made from it and a fixed destination hash. A new fixture per case keeps
// storage and counters at zero.
struct RoutingFixture {
    TransportWorld w;
    Transport t = w.make();
    DestinationHash dst = dest_hash(0x60);
};

TEST(TransportRouting, SendToDestinationInsertsTheNextHop) {
    struct Case {
        const char* name;
        std::uint8_t hops;
        std::optional<TransportId> next_hop;
        bool header2_already;
        bool inserted;
    };
    // The packet gains a transport header only when the path is more than one hop, names a next
    // hop, and the packet is not already header 2.
    const Case cases[] = {
        {"1 hop with a next hop", 1, transport_id(0x61), false, false},
        {"2 hops with a next hop", 2, transport_id(0x61), false, true},
        {"2 hops heard direct", 2, std::nullopt, false, false},
        {"already a transport header", 3, transport_id(0x61), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoutingFixture f;
        PathEntry path = path_entry(kOther, c.hops, c.next_hop);
        // A peer distinct from the next hop shows that via_peer comes from the path's peer and not
        // from next_hop.
        path.peer = transport_id(0x62);
        f.t.storage.insert_path(f.dst, path);
        PacketSpec shape = PacketSpec(f.dst).type(PacketType::LinkRequest).payload(Bytes(64, 9));
        if (c.header2_already) shape.via(transport_id(0x63));
        const Bytes raw = shape.bytes();
        ASSERT_TRUE(f.t.send_to_destination(f.dst, raw));
        auto tx = f.t.take_transmit();
        ASSERT_EQ(tx.size(), 1u);
        const auto& send = std::get<transmit::SendOnInterface>(tx[0]);
        EXPECT_EQ(send.interface, kOther);
        EXPECT_EQ(send.via_peer, transport_id(0x62));
        EXPECT_TRUE(f.t.storage.has_packet_hash(packet_hash(raw)));
        EXPECT_EQ(f.t.counters.packets_sent, 1u);
        if (!c.inserted) {
            EXPECT_EQ(send.data, raw);
            continue;
        }
        // The 16 extra bytes are the next hop's id. They go after the two leading bytes (flags and
        // hops), and the rest of the raw packet follows from offset 18.
        ASSERT_EQ(send.data.size(), raw.size() + 16);
        EXPECT_EQ(send.data[0], 0x52) << "0x5X: header 2, transport, the low bits kept";
        EXPECT_EQ(send.data[1], raw[1]);
        EXPECT_TRUE(
            std::equal(send.data.begin() + 2, send.data.begin() + 18, c.next_hop->bytes.begin()));
        EXPECT_TRUE(std::equal(send.data.begin() + 18, send.data.end(), raw.begin() + 2));
        // The packet hash leaves the inserted transport id out, so the rewritten frame still
        // matches the hash stored for raw.
        EXPECT_EQ(packet_hash(send.data), packet_hash(raw)) << "the same packet";
    }
}

TEST(TransportRouting, SendToDestinationRefusals) {
    RoutingFixture f;
    const Bytes raw = PacketSpec(f.dst).bytes();
    EXPECT_EQ(f.t.send_to_destination(f.dst, raw).error(), TransportSendError::no_path());

    f.t.storage.insert_path(f.dst, path_entry(kOther, 1));
    // A path whose interface is in rediscovery counts as no path. It is logged as withheld, never
    // routed.
    f.t.rediscovery_interfaces.insert(kOther);
    EventCaptureGuard capture;
    EXPECT_EQ(f.t.send_to_destination(f.dst, raw).error(), TransportSendError::no_path());
    EXPECT_EQ(capture->of_kind("OUTBOUND_WITHHELD").size(), 1u);
    EXPECT_TRUE(capture->of_kind("OUTBOUND_ROUTE").empty());
    f.t.rediscovery_interfaces.clear();

    f.w.time->set_monotonic_ms(1'000);
    f.t.pacing[kOther] = 1'001;
    // Pacing at 1'001 with the clock at 1'000 refuses and reports that time. At 1'000 the send
    // goes through, so a pacing time equal to now does not hold the packet.
    EXPECT_EQ(f.t.send_to_destination(f.dst, raw).error(), TransportSendError::pacing_delay(1'001));
    EXPECT_FALSE(f.t.storage.has_packet_hash(packet_hash(raw))) << "refusals leave no trace";
    f.t.pacing[kOther] = 1'000;
    EXPECT_TRUE(f.t.send_to_destination(f.dst, raw));
}

TEST(TransportRouting, PathQueries) {
    RoutingFixture f;
    EXPECT_FALSE(f.t.has_path(f.dst));
    EXPECT_FALSE(f.t.next_hop_bitrate(f.dst).has_value());
    f.t.storage.insert_path(f.dst, path_entry(kOther, 1));
    EXPECT_TRUE(f.t.has_path(f.dst));
    EXPECT_FALSE(f.t.next_hop_bitrate(f.dst).has_value());
    f.t.set_interface_bitrate(kOther, 9'600);
    EXPECT_EQ(f.t.next_hop_bitrate(f.dst), 9'600u);
    // A zero bitrate counts as unknown, just like an interface that has no bitrate set.
    f.t.announce_airtime[kOther].bitrate = 0;
    EXPECT_FALSE(f.t.next_hop_bitrate(f.dst).has_value());
    f.t.rediscovery_interfaces.insert(kOther);
    EXPECT_FALSE(f.t.has_path(f.dst)) << "the entry exists, but offline";
    f.t.rediscovery_interfaces.clear();

    // drop_path reports whether an entry was removed, so a second drop returns false. Neither drop
    // raises an event.
    EXPECT_TRUE(f.t.drop_path(f.dst));
    EXPECT_FALSE(f.t.drop_path(f.dst));
    EXPECT_TRUE(f.t.take_events().empty());
}

TEST(TransportRouting, ReceiptTimeouts) {
    struct Case {
        std::optional<std::uint8_t> hops;
        std::optional<std::uint32_t> bitrate;
        std::uint64_t timeout;
    };
    // Expected timeouts from the stored path's hops, with and without an interface bitrate. With
    // no path the receipt gets 30'000 ms, and 1'200 bit/s adds 3'333 ms to the one-hop value.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 30'000},
        {0, std::nullopt, 6'000},
        {1, std::nullopt, 12'000},
        {2, std::nullopt, 31'333},
        {3, std::nullopt, 37'333},
        {1, 1'200, 15'333},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout);
        RoutingFixture f;
        if (c.hops) f.t.storage.insert_path(f.dst, path_entry(kNet, *c.hops));
        if (c.bitrate) f.t.set_interface_bitrate(kNet, *c.bitrate);
        f.w.time->set_monotonic_ms(4'000);
        const Bytes raw = PacketSpec(f.dst).bytes();
        // The receipt is keyed by the packet's truncated hash and stamped with the monotonic clock
        // of 4'000.
        const TruncatedHash key = f.t.register_receipt(raw, f.dst);
        EXPECT_EQ(key, packet_truncated_hash(raw));
        const PacketReceipt* receipt = f.t.storage.get_receipt(key);
        ASSERT_NE(receipt, nullptr);
        EXPECT_EQ(receipt->timeout, c.timeout);
        EXPECT_EQ(receipt->sent, 4'000u);
        EXPECT_EQ(receipt->destination_hash, f.dst);
        EXPECT_EQ(receipt->concluded, 0);
    }
}

}  // namespace
