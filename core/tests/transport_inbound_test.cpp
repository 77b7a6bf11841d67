/*
 * Tests of Transport's inbound dispatch. Each test builds a Transport through the harness world,
 * feeds it packed frames through receive or handle_inbound, and then checks what is left behind:
 * counters, drained events and transmit actions, storage tables and captured log records.
 * take_events and take_transmit drain their queues, so tests that send several frames drain
 * between them and only look at the output of the latest frame. Storage, local destinations,
 * client interfaces and hardware MTUs are set directly on the Transport before the frame arrives,
 * so each case reaches one branch of the dispatch.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/tests/transport_harness.hpp"

using namespace vorlane_core;
using namespace vorlane_core::test;

namespace {

// Each fixture registers kNet as "net" and kOther as "other". Those names are what log records
// show, for example iface_in=net.
struct InboundFixture {
    TransportWorld w;
    Transport t;
    explicit InboundFixture(TransportConfig config = {}) : t(w.make(config)) {
        t.register_interface(kNet, "net");
        t.register_interface(kOther, "other");
    }
};

// Every drop the dispatch decides itself, with what it leaves behind: the counter, the
// PacketDropped event (with ph once the hash is known) and the PKT_DROP record (written only
// while packet logging is on).
TEST(TransportInbound, DropReasonsCountNotifyAndRecord) {
    // Each case pairs a frame shape with one drop reason. event says whether a PacketDropped event
    // is expected, and pkt_drop says whether a PKT_DROP record is expected while logging is on.
    struct Case {
        const char* name;
        bool transport_enabled;
        bool addressed_here;
        PacketSpec shape;
        DropReason reason;
        bool event;
        bool pkt_drop;
        // Dropped before the dispatch needs the packet hash.
        bool before_hash;
    };
    const DestinationHash dst = dest_hash(0x31);
    // Worked example: "overheard transport id" runs with transport off and a header naming
    // transport 0xEE rather than this node. It is dropped before the hash and yields both an event
    // and a record. "link request not for this hop" yields an event but no record.
    const Case cases[] = {
        {"overheard transport id", false, false, PacketSpec(dst).via(transport_id(0xEE)),
         DropReason::OverheardTransportId, true, true, true},
        {"plain announce", false, false,
         PacketSpec(dst).type(PacketType::Announce).dest_type(DestinationType::Plain),
         DropReason::InvalidAnnounce, false, true, true},
        {"group packet two hops away", false, false,
         PacketSpec(dst).dest_type(DestinationType::Group).hops(1), DropReason::PlainGroupMultihop,
         false, true, true},
        {"link request not for this hop", false, false,
         PacketSpec(dst).type(PacketType::LinkRequest).payload(Bytes(64, 1)),
         DropReason::OverheardTransportId, true, false, false},
        {"link request without path", true, true,
         PacketSpec(dst).type(PacketType::LinkRequest).payload(Bytes(64, 1)), DropReason::NoPath,
         true, true, false},
        {"data without transport header on a transport node", true, false, PacketSpec(dst),
         DropReason::OverheardTransportId, true, false, false},
        {"data addressed here without path", true, true, PacketSpec(dst), DropReason::NoPath, false,
         true, false},
    };
    for (bool logging : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} logging={}", c.name, logging));
            TransportConfig config;
            config.transport_enabled = c.transport_enabled;
            InboundFixture f(config);
            PacketSpec shape = c.shape;
            // addressed_here puts this node's own identity hash into the transport header, in
            // place of whatever the shape named.
            if (c.addressed_here) shape.via(f.t.identity.hash());
            std::optional<EventCaptureGuard> capture;
            if (logging) capture.emplace();
            const Bytes frame = shape.bytes();
            ASSERT_TRUE(receive(f.t, kNet, frame));
            EXPECT_EQ(f.t.counters.total_drops, 1u);
            EXPECT_EQ(drop_count(f.t, c.reason), 1u);
            auto dropped = events_of<transport_event::PacketDropped>(f.t.take_events());
            ASSERT_EQ(dropped.size(), c.event ? 1u : 0u);
            if (c.event) {
                EXPECT_EQ(dropped[0].reason, c.reason);
                EXPECT_EQ(dropped[0].destination, dst);
                EXPECT_EQ(dropped[0].interface, kNet);
                // The event reports hops after the arrival increment, so a wire value of 1 shows
                // as 2.
                EXPECT_EQ(dropped[0].hops, shape.p.hops + 1);
                // The hash is present when logging is on or when the drop came after hashing. An
                // early drop without logging leaves ph empty.
                if (logging || !c.before_hash)
                    EXPECT_EQ(dropped[0].ph, frame_ph(frame));
                else
                    EXPECT_FALSE(dropped[0].ph.has_value());
            }
            if (logging) {
                auto records = (*capture)->of_kind("PKT_DROP");
                ASSERT_EQ(records.size(), c.pkt_drop ? 1u : 0u);
                if (c.pkt_drop) {
                    EXPECT_EQ(records[0].field("reason"), drop_keyword(c.reason));
                    // The record writes ph as 16 zero-padded lowercase hex digits.
                    EXPECT_EQ(records[0].field("ph"), fmt::format("{:016x}", frame_ph(frame)));
                    EXPECT_EQ(records[0].field("iface_in"), "net");
                }
            }
        }
    }
}

// Each of these frames is dropped for its access code. Such drops raise the Ifac counter but
// produce neither events nor PKT_DROP records.
TEST(TransportInbound, AccessCodeDropsLeaveNoEvent) {
    InboundFixture f;
    auto settings = *IfacSettings::derive("net", "secret", 8);
    f.t.set_interface_record(kOther, settings);
    const Bytes plain = PacketSpec(dest_hash(1)).bytes();
    Bytes tagged = plain;
    // Setting the top bit of the first header byte marks the frame as carrying an access code.
    // kNet has no code settings, so that flag alone causes a drop.
    tagged[0] |= 0x80;
    EventCaptureGuard capture;
    struct Case {
        const char* name;
        InterfaceId iface;
        Bytes frame;
    };
    const Case cases[] = {
        {"flag on an interface without codes", kNet, tagged},
        {"no code on an interface with codes", kOther, plain},
        {"code of another network", kOther,
         *ifac_apply(*IfacSettings::derive("elsewhere", "secret", 8), plain)},
    };
    // n is the running total, because all three cases run against the same fixture and the
    // counters accumulate.
    std::uint64_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(receive(f.t, c.iface, c.frame));
        ++n;
        EXPECT_EQ(f.t.counters.total_drops, n);
        EXPECT_EQ(drop_count(f.t, DropReason::Ifac), n);
        EXPECT_TRUE(f.t.take_events().empty());
    }
    EXPECT_TRUE(capture->of_kind("PKT_DROP").empty());

    // A good code is removed, and the slot's hash (of the masked frame) is cleared.
    f.t.local_destinations.insert(dest_hash(1));
    // The slot starts filled with an all-default hash. After the call it must hold the hash of the
    // frame with its code removed, not of the coded frame.
    std::optional<Hash32> slot = Hash32{};
    ASSERT_TRUE(f.t.handle_inbound(kOther, *ifac_apply(settings, plain), slot, true));
    ASSERT_TRUE(slot.has_value()) << "filled again for the packet log";
    EXPECT_EQ(*slot, packet_hash(plain));
    auto received = events_of<transport_event::PacketReceived>(f.t.take_events());
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].packet_hash, packet_hash(plain));
}

// An empty frame fails to decode with TooShort. It is still counted as received, but it counts as
// no drop and raises no event.
TEST(TransportInbound, UndecodableFrameIsTheOnlyError) {
    InboundFixture f;
    auto r = receive(f.t, kNet, Bytes{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TransportSendError(PacketError::TooShort));
    EXPECT_EQ(f.t.counters.packets_received, 1u);
    EXPECT_EQ(f.t.counters.total_drops, 0u);
    EXPECT_TRUE(f.t.take_events().empty());
}

// Arrival adds one hop and saturates at 255: 0→1, 254→255, 255 stays 255. Frames from a registered
// local client interface, or from the shared instance interface, keep their wire count; the same
// count of 3 arriving on kNet becomes 4.
TEST(TransportInbound, HopAdjustment) {
    struct Case {
        std::uint8_t wire;
        InterfaceId iface;
        bool clients;
        bool shared_instance;
        std::uint8_t expect;
    };
    const Case cases[] = {
        {0, kNet, false, false, 1},     {254, kNet, false, false, 255},
        {255, kNet, false, false, 255}, {3, kClient, true, false, 3},
        {3, kNet, true, false, 4},      {3, kClient, false, true, 3},
        {3, kNet, false, true, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("wire {} iface {}", c.wire, c.iface));
        InboundFixture f;
        if (c.clients) f.t.local_client_interfaces.insert(kClient);
        if (c.shared_instance) f.t.shared_instance_interface = kClient;
        f.t.local_destinations.insert(dest_hash(2));
        ASSERT_TRUE(receive(f.t, c.iface, PacketSpec(dest_hash(2)).hops(c.wire).bytes()));
        auto received = events_of<transport_event::PacketReceived>(f.t.take_events());
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].packet.hops, c.expect);
    }
}

// An announce naming a foreign transport id (0xEE) is not dropped as overheard, and is accepted. A
// data packet naming this node's own id also passes.
TEST(TransportInbound, TransportIdRuleSparesAnnouncesAndOwnId) {
    InboundFixture f;
    Announcer a(f.w.rng);
    ASSERT_TRUE(receive(f.t, kNet, a.announce(f.w.rng, 1'800'000'000, 0, transport_id(0xEE))));
    EXPECT_EQ(f.t.counters.total_drops, 0u);
    EXPECT_EQ(f.t.counters.announces_accepted, 1u);

    f.t.local_destinations.insert(dest_hash(4));
    ASSERT_TRUE(receive(f.t, kNet, PacketSpec(dest_hash(4)).via(f.t.identity.hash()).bytes()));
    EXPECT_EQ(f.t.counters.total_drops, 0u);
}

// A plain packet sent with 0 hops arrives with 1 and is delivered. The group case above, sent with
// 1 hop, becomes 2 and is dropped as multihop.
TEST(TransportInbound, PlainDataOneHopPasses) {
    InboundFixture f;
    f.t.local_destinations.insert(dest_hash(5));
    ASSERT_TRUE(
        receive(f.t, kNet, PacketSpec(dest_hash(5)).dest_type(DestinationType::Plain).bytes()));
    EXPECT_EQ(f.t.counters.total_drops, 0u);
    EXPECT_EQ(events_of<transport_event::PacketReceived>(f.t.take_events()).size(), 1u);
}

// The same bytes arriving a second time are dropped as Duplicate, even on a different interface.
TEST(TransportInbound, DuplicateFilter) {
    InboundFixture f;
    f.t.local_destinations.insert(dest_hash(6));
    const Bytes data = PacketSpec(dest_hash(6)).bytes();
    ASSERT_TRUE(receive(f.t, kNet, data));
    f.t.take_events();
    ASSERT_TRUE(receive(f.t, kOther, data));
    EXPECT_EQ(drop_count(f.t, DropReason::Duplicate), 1u);
    EXPECT_TRUE(f.t.take_events().empty()) << "no transport id: no RelayDecided";

    // Contexts the link layer repeats on purpose are never filtered.
    for (auto context : {PacketContext::Keepalive, PacketContext::Channel}) {
        const Bytes repeated = PacketSpec(dest_hash(6)).context(context).bytes();
        ASSERT_TRUE(receive(f.t, kNet, repeated));
        ASSERT_TRUE(receive(f.t, kNet, repeated));
        EXPECT_EQ(events_of<transport_event::PacketReceived>(f.t.take_events()).size(), 2u);
    }

    // A duplicate that names this node as its transport is a relay decision.
    f.t.config.transport_enabled = true;
    f.t.storage.insert_path(dest_hash(8), path_entry(kOther, 1));
    const Bytes relayed = PacketSpec(dest_hash(8)).via(f.t.identity.hash()).bytes();
    ASSERT_TRUE(receive(f.t, kNet, relayed));
    f.t.take_events();
    // The repeat of the relayed frame gives a RelayDecided with the duplicate decision and no
    // outbound interface. Its hops are 1, because the packet was sent with 0.
    ASSERT_TRUE(receive(f.t, kNet, relayed));
    auto relay = events_of<transport_event::RelayDecided>(f.t.take_events());
    ASSERT_EQ(relay.size(), 1u);
    EXPECT_EQ(relay[0].decision, transport_event::kRelayDuplicate);
    EXPECT_FALSE(relay[0].outbound.has_value());
    EXPECT_EQ(relay[0].ph, frame_ph(relayed));
    EXPECT_EQ(relay[0].hops, 1);

    // A second copy of a SINGLE announce reaches announce processing (and is a replay there).
    Announcer a(f.w.rng);
    const Bytes announce = a.announce(f.w.rng, 1'800'000'000);
    ASSERT_TRUE(receive(f.t, kNet, announce));
    ASSERT_TRUE(receive(f.t, kNet, announce));
    EXPECT_EQ(drop_count(f.t, DropReason::AnnounceReplay), 1u);
    EXPECT_EQ(drop_count(f.t, DropReason::Duplicate), 2u);
}

// A link request for a local destination is delivered as PacketReceived and creates no link-table
// entry.
TEST(TransportInbound, LinkRequestDelivery) {
    InboundFixture f;
    const DestinationHash dst = dest_hash(9);
    PacketSpec lr = PacketSpec(dst).type(PacketType::LinkRequest).payload(Bytes(64, 3));

    f.t.local_destinations.insert(dst);
    ASSERT_TRUE(receive(f.t, kNet, lr.bytes()));
    EXPECT_EQ(events_of<transport_event::PacketReceived>(f.t.take_events()).size(), 1u);
    EXPECT_TRUE(f.t.storage.link_table_keys().empty());
    f.t.local_destinations.clear();

    // Addressed here, transport off, destination neither direct nor known to clients.
    lr.via(f.t.identity.hash()).payload(Bytes(64, 4));
    // The path is 2 hops via transport 0x44 and transport is off. The request is neither dropped
    // nor forwarded, and no link entry is made.
    f.t.storage.insert_path(dst, path_entry(kOther, 2, transport_id(0x44)));
    ASSERT_TRUE(receive(f.t, kNet, lr.bytes()));
    EXPECT_EQ(f.t.counters.total_drops, 0u);
    EXPECT_TRUE(f.t.storage.link_table_keys().empty());
    EXPECT_TRUE(f.t.take_transmit().empty());
}

// Link requests are free to send and name link ids of the sender's choosing: a table's worth
// of them must not push out a validated link that carries traffic.
TEST(TransportInbound, LinkRequestFloodLeavesValidatedLinks) {
    // The link table is capped at 64 entries. The loop sends 65 requests in total, so at least one
    // entry must be evicted.
    TableCapacities caps = TableCapacities::compact_profile();
    caps.link_table = 64;
    TransportWorld w;
    Transport t = w.make(transport_node(), caps);
    name_interfaces(t, {kNet, kOther});
    const DestinationHash dst = dest_hash(12);
    t.storage.insert_path(dst, path_entry(kOther, 0));
    auto request = [&](std::uint32_t n) {
        // The first four bytes of the key hold n in host byte order, giving every request a
        // distinct payload and link id.
        Bytes key(64, 0x42);
        std::memcpy(key.data(), &n, sizeof n);
        return PacketSpec(dst).type(PacketType::LinkRequest).payload(key).bytes();
    };
    const Bytes busy_request = request(0);
    const LinkId busy = LinkId::from_link_request(busy_request);
    ASSERT_TRUE(receive(t, kNet, busy_request));
    // The busy entry is marked validated directly, standing in for a passed proof.
    t.storage.get_link_entry_mut(busy)->validated = true;  // its proof passed
    DestinationHash on_link;
    // The destination hash reuses the link id bytes, so Link-type packets to it address the busy
    // link.
    on_link.bytes = busy.bytes;

    for (std::uint32_t n = 1; n <= 64; ++n) {
        // Time moves 10 ms per request, so each request and each link packet arrives at a later
        // timestamp.
        w.time->advance_ms(10);
        ASSERT_TRUE(receive(t, kNet, request(n)));
        // The link's traffic keeps going.
        ASSERT_TRUE(receive(t, kNet,
                            PacketSpec(on_link)
                                .dest_type(DestinationType::Link)
                                .payload(Bytes(20, static_cast<std::uint8_t>(n)))
                                .bytes()));
        ASSERT_NE(t.storage.get_link_entry(busy), nullptr) << "after " << n << " requests";
    }
    // The link entry's timestamp equals the current time, which shows the last link packet
    // refreshed it.
    EXPECT_EQ(t.storage.get_link_entry(busy)->timestamp, t.now_ms()) << "the traffic went by";
    // After the flood the table is exactly full. The newest request is kept, and the oldest
    // unvalidated request(1) is the one evicted.
    EXPECT_EQ(t.storage.link_table_keys().size(), 64u);
    EXPECT_NE(t.storage.get_link_entry(LinkId::from_link_request(request(64))), nullptr);
    EXPECT_EQ(t.storage.get_link_entry(LinkId::from_link_request(request(1))), nullptr);
}

TEST(TransportInbound, LinkRequestRouting) {
    // Not addressed here, but the destination sits behind a 0-hop path (a local client's).
    {
        InboundFixture f;
        // Only the receiving interface has an MTU. The payload is exactly 64 bytes with no
        // signalling, so the clamp leaves it unchanged.
        f.t.hardware_mtu[kNet] = 1064;
        const DestinationHash dst = dest_hash(10);
        f.t.storage.insert_path(dst, path_entry(kOther, 0));
        // Sent with 2 hops, the request arrives with 3. The 0-hop path gives remaining_hops 0, so
        // the deadline is 1'000 + 6'000 × (3 + 0) + 12'000 = 31'000.
        PacketSpec lr = PacketSpec(dst).type(PacketType::LinkRequest).hops(2).payload(Bytes(64, 3));
        const Bytes frame = lr.bytes();
        f.w.time->set_monotonic_ms(1'000);
        ASSERT_TRUE(receive(f.t, kNet, frame));
        const LinkId link = LinkId::from_link_request(frame);
        const LinkEntry* entry = f.t.storage.get_link_entry(link);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->next_hop_interface, kOther);
        EXPECT_EQ(entry->receiving_interface, kNet);
        EXPECT_EQ(entry->remaining_hops, 0);
        EXPECT_EQ(entry->hops, 3);
        EXPECT_EQ(entry->proof_timeout, 1'000 + 6'000 * 3 + 12'000);
        EXPECT_FALSE(entry->validated);
        const ReverseEntry* reverse = f.t.storage.get_reverse_entry(packet_truncated_hash(frame));
        ASSERT_NE(reverse, nullptr);
        EXPECT_EQ(*reverse, (ReverseEntry{1'000, kNet, kOther}));
        // Forwarding refreshes the path's expiry to 604'800'000 ms after the current time of
        // 1'000.
        EXPECT_EQ(f.t.storage.get_path(dst)->expires, 1'000 + 604'800'000u) << "refreshed";
        auto tx = f.t.take_transmit();
        ASSERT_EQ(tx.size(), 1u);
        const auto& send = std::get<transmit::SendOnInterface>(tx[0]);
        EXPECT_EQ(send.interface, kOther);
        auto out = *Packet::unpack(send.data);
        // Over a 0-hop path the request is sent on with a Header1 and no transport id, keeping its
        // incremented hop count of 3.
        EXPECT_EQ(out.header_type, HeaderType::Header1);
        EXPECT_EQ(out.hops, 3);
        EXPECT_EQ(LinkId::from_link_request(send.data), link) << "the link id survives";
    }
    // Only a local client knows the destination: redirected to every client.
    {
        InboundFixture f;
        // Two client interfaces are registered, and the destination is known only through the
        // local-client record. The request goes out on both, and the link entry names the first as
        // its next hop.
        f.t.local_client_interfaces = {kClient, kClient + 1};
        const DestinationHash dst = dest_hash(11);
        f.t.storage.insert_local_client_known_dest(dst, 0);
        EventCaptureGuard capture;
        ASSERT_TRUE(
            receive(f.t, kNet,
                    PacketSpec(dst).type(PacketType::LinkRequest).payload(Bytes(64, 3)).bytes()));
        EXPECT_EQ(f.t.counters.lr_local_client_redirect, 1u);
        auto tx = f.t.take_transmit();
        ASSERT_EQ(tx.size(), 2u);
        EXPECT_EQ(std::get<transmit::SendOnInterface>(tx[0]).interface, kClient);
        EXPECT_EQ(std::get<transmit::SendOnInterface>(tx[1]).interface, kClient + 1);
        auto redirect = capture->of_kind("LR_LOCAL_REDIRECT");
        ASSERT_EQ(redirect.size(), 1u);
        EXPECT_EQ(redirect[0].field("client"), "7");
        const auto links = f.t.storage.link_table_keys();
        ASSERT_EQ(links.size(), 1u);
        EXPECT_EQ(f.t.storage.get_link_entry(links[0])->next_hop_interface, kClient);
    }
    // No path on a transport node: dropped and a path solicited.
    {
        // On a transport node with no path, the request is dropped as NoPath and a path request is
        // broadcast. Its payload begins with the missing destination's hash.
        InboundFixture f(transport_node());
        const DestinationHash dst = dest_hash(12);
        ASSERT_TRUE(receive(f.t, kNet,
                            PacketSpec(dst)
                                .type(PacketType::LinkRequest)
                                .via(f.t.identity.hash())
                                .payload(Bytes(64, 3))
                                .bytes()));
        EXPECT_EQ(drop_count(f.t, DropReason::NoPath), 1u);
        auto tx = f.t.take_transmit();
        ASSERT_EQ(tx.size(), 1u);
        auto request = *Packet::unpack(std::get<transmit::Broadcast>(tx[0]).data);
        EXPECT_EQ(request.destination_hash, f.t.path_request_destination);
        EXPECT_EQ(DestinationHash::from_prefix(request.payload()), dst);
    }
}

// The path is 2 hops via transport 0x55. The deadline counts arrival hops plus the path's
// remaining hops: 5'000 + 6'000 × (3 + 2) + 12'000 = 47'000. The request goes out with a Header2
// naming 0x55.
TEST(TransportInbound, LinkEntryDeadlineAndNextHopHeader) {
    InboundFixture f(transport_node());
    const DestinationHash dst = dest_hash(13);
    f.t.storage.insert_path(dst, path_entry(kOther, 2, transport_id(0x55)));
    f.w.time->set_monotonic_ms(5'000);
    ASSERT_TRUE(receive(f.t, kNet,
                        PacketSpec(dst)
                            .type(PacketType::LinkRequest)
                            .hops(2)
                            .via(f.t.identity.hash())
                            .payload(Bytes(64, 3))
                            .bytes()));
    const auto links = f.t.storage.link_table_keys();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(f.t.storage.get_link_entry(links[0])->proof_timeout, 5'000 + 42'000u);
    auto tx = f.t.take_transmit();
    ASSERT_EQ(tx.size(), 1u);
    auto out = *Packet::unpack(std::get<transmit::SendOnInterface>(tx[0]).data);
    EXPECT_EQ(out.header_type, HeaderType::Header2);
    EXPECT_EQ(out.transport_id, transport_id(0x55));
}

TEST(TransportInbound, LinkRequestMtuClamp) {
    // signalling appends three big-endian bytes to 64 bytes of 0x11: mode above bit 21, MTU in the
    // low 21 bits. For mode 5 and MTU 500, v = 0xA001F4, giving the bytes A0 01 F4.
    auto signalling = [](std::uint32_t mode, std::uint32_t mtu) {
        Bytes p(64, 0x11);
        const std::uint32_t v = mode << 21 | mtu;
        p.push_back(static_cast<std::uint8_t>(v >> 16));
        p.push_back(static_cast<std::uint8_t>(v >> 8));
        p.push_back(static_cast<std::uint8_t>(v));
        return p;
    };
    struct Case {
        const char* name;
        Bytes payload;
        std::optional<std::uint32_t> prev;
        std::optional<std::uint32_t> next;
        Bytes expect;
    };
    // The MTU is lowered to the smaller of the two hop MTUs, and the mode is kept. A missing
    // previous MTU counts as unlimited. A missing next MTU strips the three bytes. Payloads of 64
    // or 66 bytes pass through unchanged.
    const Case cases[] = {
        {"lowered to the next hop, mode kept", signalling(5, 500), 1064, 300, signalling(5, 300)},
        {"lowered to the previous hop", signalling(1, 500), 400, 1064, signalling(1, 400)},
        {"no previous hop MTU counts as unlimited", signalling(1, 500), std::nullopt, 1064,
         signalling(1, 500)},
        {"already small enough", signalling(2, 280), 1064, 300, signalling(2, 280)},
        {"next hop without MTU: signalling cut", signalling(5, 500), 1064, std::nullopt,
         Bytes(64, 0x11)},
        {"64 bytes: unchanged", Bytes(64, 0x11), 1064, std::nullopt, Bytes(64, 0x11)},
        {"66 bytes: unchanged", Bytes(66, 0x11), 1064, 300, Bytes(66, 0x11)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InboundFixture f;
        if (c.prev) f.t.hardware_mtu[kNet] = *c.prev;
        if (c.next) f.t.hardware_mtu[kOther] = *c.next;
        EXPECT_EQ(f.t.clamp_link_request_mtu(c.payload, kNet, kOther), c.expect);
    }

    // The clamped payload is what gets forwarded.
    InboundFixture f;
    f.t.hardware_mtu[kNet] = 1064;
    f.t.hardware_mtu[kOther] = 300;
    f.t.storage.insert_path(dest_hash(14), path_entry(kOther, 0));
    ASSERT_TRUE(receive(f.t, kNet,
                        PacketSpec(dest_hash(14))
                            .type(PacketType::LinkRequest)
                            .payload(signalling(5, 500))
                            .bytes()));
    auto tx = f.t.take_transmit();
    ASSERT_EQ(tx.size(), 1u);
    auto out = *Packet::unpack(std::get<transmit::SendOnInterface>(tx[0]).data);
    EXPECT_EQ(to_bytes(out.payload()), signalling(5, 300));
}

}  // namespace
