/*
 * Tests how the transport builds, rate-limits, receives, answers, forwards and re-originates path
 * requests. Fixture builds requests the way another node sends them: destination hash, an optional
 * 16-byte requester transport id, then a 16-byte tag. learn seeds a known destination with a path
 * and a cached announce. Answers are checked by their effects: announce table entries the
 * scheduler sends later, direct sends to local clients, or waits and discovery records. The later
 * tests cover access-point discovery with its suppression and answer-on-announce, re-origination,
 * deadline saturation near the clock's end, and reoffer_announces under airtime caps.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/tests/transport_harness.hpp"

using namespace vorlane_core;
using namespace vorlane_core::test;

namespace {

// Fills all 16 bytes with one value, so a test can name a tag by a small number and compare the
// payload's last 16 bytes.
Hash16 tag_of(std::uint8_t fill) {
    Hash16 t;
    t.fill(fill);
    return t;
}

// w comes before t and a, so both can use the world's clock and rng when constructed.
struct Fixture {
    TransportWorld w;
    Transport t;
    Announcer a{w.rng};
    explicit Fixture(TransportConfig config = transport_node()) : t(w.make(config)) {
        // Named "if<id>", which is how interfaces appear in captured event fields.
        for (InterfaceId id : {kNet, kOther, kThird})
            t.register_interface(id, fmt::format("if{}", id));
    }
    // A path request as another node sends it: with its transport id when given.
    Bytes request(const DestinationHash& dst, std::uint8_t tag,
                  std::optional<TransportId> requester = std::nullopt) {
        // The payload is 32 bytes without a requester (destination + tag) and 48 with one
        // (destination + transport id + tag).
        const Hash16 t16 = tag_of(tag);
        Bytes payload =
            requester ? concat({dst.view(), requester->view(), t16}) : concat({dst.view(), t16});
        return PacketSpec(t.path_request_destination)
            .dest_type(DestinationType::Plain)
            .payload(payload)
            .bytes();
    }
    // A destination this node knows: a path of `hops` through `next_hop` and its announce.
    void learn(const Announcer& who, InterfaceId id, std::uint8_t hops,
               std::optional<TransportId> next_hop = std::nullopt) {
        t.storage.insert_path(who.hash(), path_entry(id, hops, next_hop));
        // announce() is non-const and who is a const reference here, so it is called on a copy.
        // The cached announce carries the same hop count as the path.
        Announcer copy = who;
        t.storage.insert_cached_announce(who.hash(), copy.announce(w.rng, kWall, hops));
    }
};

// A transport node's request is 16 bytes longer (67 against 51) because it adds its identity hash
// before the tag. The hop byte, byte 1, starts at 0.
TEST(TransportPathRequest, WireForm) {
    for (bool transport : {false, true}) {
        SCOPED_TRACE(transport);
        TransportConfig config;
        config.transport_enabled = transport;
        Fixture f(config);
        auto bytes = *f.t.build_path_request(dest_hash(0x30), tag_of(0x31));
        ASSERT_EQ(bytes.size(), transport ? 67u : 51u);
        EXPECT_EQ(bytes[0], 0x08);
        EXPECT_EQ(bytes[1], 0);
        auto p = *Packet::unpack(bytes);
        EXPECT_EQ(p.destination_hash, f.t.path_request_destination);
        EXPECT_EQ(p.context, PacketContext::None);
        const ByteView payload = p.payload();
        EXPECT_TRUE(
            std::equal(payload.begin(), payload.begin() + 16, dest_hash(0x30).bytes.begin()));
        if (transport) {
            EXPECT_TRUE(std::equal(payload.begin() + 16, payload.begin() + 32,
                                   f.t.identity.hash().bytes.begin()));
        }
        EXPECT_TRUE(std::equal(payload.end() - 16, payload.end(), tag_of(0x31).begin()));
    }
    // The first 8 tag bytes are the time in big-endian order (0x0102030405060708 becomes 1..8).
    // The last 8 come from the destination hash.
    EXPECT_EQ(Transport::time_tag(0x0102030405060708, dest_hash(0x33)),
              (Hash16{1, 2, 3, 4, 5, 6, 7, 8, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33}));
}

TEST(TransportPathRequest, RequestPathOncePerTwentySeconds) {
    Fixture f;
    const DestinationHash dst = dest_hash(0x34);
    // At time 0 with no interface given, the request goes out as one broadcast.
    ASSERT_TRUE(f.t.request_path(dst, std::nullopt, tag_of(1)));
    f.w.time->set_monotonic_ms(19'999);
    // Only 19,999 ms after the first, this request returns true but sends nothing, so
    // take_transmit still holds the single broadcast.
    ASSERT_TRUE(f.t.request_path(dst, kNet, tag_of(2)));
    auto tx = f.t.take_transmit();
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<transmit::Broadcast>(tx[0]));
    EXPECT_EQ(f.t.path_requests_sent[kThird].times.size(), 1u) << "noted on every interface";

    f.w.time->set_monotonic_ms(20'000);
    // At exactly 20,000 the limit has passed. With an interface given, the request is sent on that
    // interface alone.
    ASSERT_TRUE(f.t.request_path(dst, kNet, tag_of(3)));
    tx = f.t.take_transmit();
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(std::get<transmit::SendOnInterface>(tx[0]).interface, kNet);
    EXPECT_EQ(f.t.counters.packets_sent, 2u);
    EXPECT_EQ(f.t.path_requests_sent[kNet].times.size(), 2u);

    // A path through an offline interface is marked for rediscovery.
    f.t.storage.insert_path(dest_hash(0x35), path_entry(kOther, 1));
    f.t.rediscovery_interfaces.insert(kOther);
    ASSERT_TRUE(f.t.request_path(dest_hash(0x35), std::nullopt, tag_of(4)));
    EXPECT_EQ(f.t.storage.get_path_state(dest_hash(0x35)),
              static_cast<std::uint8_t>(PathState::Unresponsive));

    // The first invalidation removes the path and emits one PathLost. The second finds nothing and
    // returns false.
    EXPECT_TRUE(f.t.invalidate_path(dest_hash(0x35)));
    EXPECT_FALSE(f.t.invalidate_path(dest_hash(0x35)));
    auto lost = events_of<transport_event::PathLost>(f.t.take_events());
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].destination, dest_hash(0x35));
}

TEST(TransportPathRequest, TruncatedAndDuplicateRequests) {
    Fixture f;
    f.t.local_destinations.insert(dest_hash(0x36));
    // 31 bytes is below the shortest valid payload (destination + tag = 32). The request is
    // dropped before even being noted in path_requests_received.
    Bytes shortreq = PacketSpec(f.t.path_request_destination)
                         .dest_type(DestinationType::Plain)
                         .payload(Bytes(31, 0x36))
                         .bytes();
    ASSERT_TRUE(receive(f.t, kNet, shortreq));
    EXPECT_TRUE(f.t.take_events().empty());
    EXPECT_TRUE(f.t.path_requests_received[kNet].times.empty());

    ASSERT_TRUE(receive(f.t, kNet, f.request(dest_hash(0x36), 1)));
    // The same tag again (passed on by another node, so not a duplicate packet) is ignored,
    // also on another interface; a new tag is answered.
    ASSERT_TRUE(receive(f.t, kOther, f.request(dest_hash(0x36), 1, transport_id(0x93))));
    ASSERT_TRUE(receive(f.t, kOther, f.request(dest_hash(0x36), 2)));
    auto received = events_of<transport_event::PathRequestReceived>(f.t.take_events());
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].interface, kNet);
    EXPECT_EQ(received[1].interface, kOther);
    EXPECT_EQ(f.t.path_requests_received[kOther].times.size(), 2u) << "noted before the tag test";
}

TEST(TransportPathRequest, LocalDestinationAnsweredWithoutTransport) {
    // TransportConfig{} leaves transport off, yet a request for a local destination is still
    // answered.
    Fixture f(TransportConfig{});
    f.t.local_destinations.insert(dest_hash(0x37));
    ASSERT_TRUE(receive(f.t, kNet, f.request(dest_hash(0x37), 1)));
    auto received = events_of<transport_event::PathRequestReceived>(f.t.take_events());
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].destination, dest_hash(0x37));
}

TEST(TransportPathRequest, NextHopIsTheRequestor) {
    Fixture f;
    // The path's next hop is transport id 0x90, the same id the request carries as requester.
    // Answering would send the announce back toward that node, and the code drops it instead.
    f.learn(f.a, kOther, 2, transport_id(0x90));
    ASSERT_TRUE(receive(f.t, kNet, f.request(f.a.hash(), 1, transport_id(0x90))));
    EXPECT_EQ(drop_count(f.t, DropReason::NextHopIsRequestor), 1u);
    auto dropped = events_of<transport_event::PacketDropped>(f.t.take_events());
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].destination, f.t.path_request_destination);
    EXPECT_EQ(f.t.storage.get_announce_entry(f.a.hash()), nullptr);

    // A 32-byte request carries no requester: answered.
    ASSERT_TRUE(receive(f.t, kNet, f.request(f.a.hash(), 2)));
    EXPECT_NE(f.t.storage.get_announce_entry(f.a.hash()), nullptr);
}

TEST(TransportPathRequest, KnownPathAnsweredFromTheCache) {
    // Each case sets the mode of kNet, the interface the request arrives on. Full answers after
    // 400 ms. Roaming answers after 1,900 ms when the path lies elsewhere, and not at all when the
    // path is on the asking interface.
    struct Case {
        const char* name;
        std::uint8_t mode;
        InterfaceId path_iface;
        std::optional<std::uint64_t> delay;
    };
    constexpr auto kRoaming = static_cast<std::uint8_t>(InterfaceMode::Roaming);
    const Case cases[] = {
        {"full", static_cast<std::uint8_t>(InterfaceMode::Full), kOther, 400},
        {"roaming, path elsewhere", kRoaming, kOther, 1'900},
        {"roaming, path on the same interface", kRoaming, kNet, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.t.set_interface_mode(kNet, c.mode);
        f.learn(f.a, c.path_iface, 3, transport_id(0x91));
        const Bytes cached = *f.t.storage.get_cached_announce(f.a.hash());
        f.w.time->set_monotonic_ms(1'000);
        ASSERT_TRUE(receive(f.t, kNet, f.request(f.a.hash(), 1)));
        const AnnounceEntry* entry = f.t.storage.get_announce_entry(f.a.hash());
        if (!c.delay) {
            EXPECT_EQ(entry, nullptr);
            continue;
        }
        ASSERT_NE(entry, nullptr);
        // The answer is an announce table entry due at 1,000 + delay. It is bound to the asking
        // interface, blocks rebroadcasts, and replays the cached announce at the path's 3 hops.
        EXPECT_EQ(entry->retransmit_timeout, 1'000 + *c.delay);
        EXPECT_EQ(entry->attached_interface, kNet);
        EXPECT_EQ(entry->receiving_interface, kNet);
        EXPECT_TRUE(entry->block_rebroadcasts);
        EXPECT_EQ(entry->hops, 3);
        EXPECT_EQ(entry->retries, 1);
        EXPECT_EQ(entry->packet, cached);
        EXPECT_TRUE(f.t.take_transmit().empty()) << "the scheduler sends it";
    }
}

// A pending rebroadcast is moved to displaced_announces when the first path response takes its
// slot. The second response, on kThird, replaces the first but does not displace it, so the kept
// entry is still the original rebroadcast.
TEST(TransportPathRequest, PathResponseKeepsTheDisplacedRebroadcast) {
    Fixture f;
    f.learn(f.a, kOther, 2);
    AnnounceEntry rebroadcast;
    rebroadcast.packet = Bytes(5, 1);
    rebroadcast.retransmit_timeout = 50;
    f.t.storage.insert_announce_entry(f.a.hash(), rebroadcast);
    ASSERT_TRUE(receive(f.t, kNet, f.request(f.a.hash(), 1)));
    ASSERT_TRUE(receive(f.t, kThird, f.request(f.a.hash(), 2)));
    const AnnounceEntry* displaced = f.t.displaced_announces.find(f.a.hash());
    ASSERT_NE(displaced, nullptr);
    EXPECT_FALSE(displaced->block_rebroadcasts);
    EXPECT_EQ(displaced->packet, rebroadcast.packet);
    EXPECT_EQ(f.t.storage.get_announce_entry(f.a.hash())->attached_interface, kThird);
}

TEST(TransportPathRequest, LocalClients) {
    Fixture f;
    f.t.local_client_interfaces = {kClient};
    f.t.register_interface(kClient, "client");
    // A local client asking for a known destination is answered at once with the path's hop
    // count: here one more than the cached announce arrived with over the network.
    f.learn(f.a, kOther, 253);
    f.t.storage.insert_path(f.a.hash(), path_entry(kOther, 254));
    ASSERT_TRUE(receive(f.t, kClient, f.request(f.a.hash(), 1)));
    auto tx = f.t.take_transmit();
    ASSERT_EQ(tx.size(), 1u);
    const auto& answer = std::get<transmit::SendOnInterface>(tx[0]);
    EXPECT_EQ(answer.interface, kClient);
    auto p = *Packet::unpack(answer.data);
    EXPECT_EQ(p.hops, 254);
    EXPECT_EQ(p.transport_id, f.t.identity.hash());
    EXPECT_EQ(f.t.announce_transmissions[kClient].times.size(), 1u);
    // Without the path's count (it went between the request's checks and the answer): one
    // more than the cached announce, where 255 stays 255.
    f.t.storage.insert_cached_announce(f.a.hash(), PacketSpec(f.a.hash())
                                                       .type(PacketType::Announce)
                                                       .hops(255)
                                                       .payload(to_bytes(p.payload()))
                                                       .bytes());
    // The path still exists, so its 254 is returned regardless of the 255 passed in.
    EXPECT_EQ(f.t.path_response_hops(f.a.hash(), 255), 254);
    // No path for 0x39: 255 + 1 stays at 255. On the next line, 3 + 1 gives 4.
    EXPECT_EQ(f.t.path_response_hops(dest_hash(0x39), 255), 255);
    EXPECT_EQ(f.t.path_response_hops(dest_hash(0x39), 3), 4);

    // Unknown to this node: passed on to every other interface.
    ASSERT_TRUE(receive(f.t, kClient, f.request(dest_hash(0x38), 3)));
    tx = f.t.take_transmit();
    ASSERT_EQ(tx.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(std::get<transmit::SendOnInterface>(tx[i]).interface, i + 1);

    // From the network, for a destination behind a local client: the client is asked too,
    // and the answer is awaited.
    Announcer b(f.w.rng, "b");
    f.learn(b, kClient, 1);
    // The wait deadline is 2,000 + 15,000 = 17,000. The network requester kNet is remembered for
    // when the client answers. The cached announce is also scheduled at once.
    f.w.time->set_monotonic_ms(2'000);
    ASSERT_TRUE(receive(f.t, kNet, f.request(b.hash(), 4)));
    ASSERT_TRUE(f.t.path_request_waits.contains(b.hash()));
    EXPECT_EQ(f.t.path_request_waits[b.hash()].interface, kNet);
    EXPECT_EQ(f.t.path_request_waits[b.hash()].deadline, 17'000u);
    tx = f.t.take_transmit();
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(std::get<transmit::SendOnInterface>(tx[0]).interface, kClient);
    EXPECT_NE(f.t.storage.get_announce_entry(b.hash()), nullptr);
}

// A shared instance tells its local clients one hop count for a destination, whichever road
// they learn it by: the relay of its announce and the answer to a path request agree with the
// path. Local clients count no hop between them (their packets keep their hop count), so a
// destination on another local client is 0 hops away, as its link proof shows when it arrives.
TEST(TransportPathRequest, LocalClientsLearnOneHopCountByEitherRoad) {
    // A second local client interface. On arrival from a local client the hop count stays 0. An
    // announce arriving from the network with 1 hop on the wire is stored at 2.
    constexpr InterfaceId kServer = 8;
    struct Case {
        const char* name;
        InterfaceId arrival;
        std::uint8_t wire_hops;
        std::uint8_t hops;
    };
    const Case cases[] = {
        {"on another local client", kServer, 0, 0},
        {"two hops out on the network", kNet, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(TransportConfig{});
        f.t.local_client_interfaces = {kClient, kServer};
        f.t.register_interface(kClient, "client");
        f.t.register_interface(kServer, "server");
        ASSERT_TRUE(receive(f.t, c.arrival, f.a.announce(f.w.rng, kWall, c.wire_hops)));
        ASSERT_NE(f.t.storage.get_path(f.a.hash()), nullptr);
        EXPECT_EQ(f.t.storage.get_path(f.a.hash())->hops, c.hops);
        std::optional<std::uint8_t> relayed;
        for (const auto& t : f.t.take_transmit())
            if (const auto* s = std::get_if<transmit::SendOnInterface>(&t);
                s && s->interface == kClient)
                relayed = s->data[1];
        EXPECT_EQ(relayed, std::optional<std::uint8_t>(c.hops));

        ASSERT_TRUE(receive(f.t, kClient, f.request(f.a.hash(), 1)));
        const auto tx = f.t.take_transmit();
        ASSERT_EQ(tx.size(), 1u);
        const auto& answer = std::get<transmit::SendOnInterface>(tx[0]);
        EXPECT_EQ(answer.interface, kClient);
        EXPECT_EQ(answer.data[1], c.hops);
    }
}

TEST(TransportPathRequest, DiscoveryOnAccessPoints) {
    Fixture f;
    f.t.set_interface_mode(kNet, static_cast<std::uint8_t>(InterfaceMode::AccessPoint));
    f.t.set_interface_mode(kOther, static_cast<std::uint8_t>(InterfaceMode::AccessPoint));
    const DestinationHash dst = dest_hash(0x39);
    f.w.time->set_monotonic_ms(1'000);
    // Both kNet and kOther are access points, and the destination is unknown. The request at 1,000
    // records a discovery request due at 31,000 (30 s later). It is then broadcast to every
    // interface except the requester, with this node's id added.
    ASSERT_TRUE(receive(f.t, kNet, f.request(dst, 1)));
    const DiscoveryPathRequest* pending = f.t.storage.get_discovery_path_request(dst);
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->requesting_interface, kNet);
    EXPECT_EQ(pending->deadline, 31'000u);
    auto tx = f.t.take_transmit();
    ASSERT_EQ(tx.size(), 1u);
    const auto& b = std::get<transmit::Broadcast>(tx[0]);
    EXPECT_EQ(b.except, kNet);
    auto forwarded = *Packet::unpack(b.data);
    EXPECT_EQ(forwarded.payload().size(), 48u) << "now carrying this node's id";
    EXPECT_TRUE(
        std::equal(forwarded.payload().end() - 16, forwarded.payload().end(), tag_of(1).begin()))
        << "the tag is kept";

    EventCaptureGuard capture;
    // While discovery is pending, each further request is counted and suppressed rather than
    // forwarded again. kOther joins the requesters once, which makes the count 2.
    ASSERT_TRUE(receive(f.t, kOther, f.request(dst, 2)));
    ASSERT_TRUE(receive(f.t, kNet, f.request(dst, 3)));
    ASSERT_TRUE(receive(f.t, kOther, f.request(dst, 4)));
    EXPECT_EQ(f.t.counters.path_request_pending_suppressed, 3u);
    auto suppressed = capture->of_kind("PR_PENDING_SUPPRESSED");
    ASSERT_EQ(suppressed.size(), 3u);
    EXPECT_EQ(suppressed[0].field("requesters"), "2");
    EXPECT_EQ(suppressed[1].field("requesters"), "2") << "the first interface is not added";
    EXPECT_EQ(suppressed[2].field("requesters"), "2");
    EXPECT_TRUE(f.t.take_transmit().empty());

    // The announce answers both requesters, in transport form, as a path response.
    f.t.set_interface_duty_hold(kOther, true);
    Announcer c(f.w.rng, "c");
    f.t.storage.insert_discovery_path_request(c.hash(), kNet, 60'000);
    f.t.discovery_requesters.emplace(c.hash(), kOther);
    f.t.discovery_requesters.emplace(c.hash(), kNet);
    ASSERT_TRUE(receive(f.t, kThird, c.announce(f.w.rng, kWall, 1)));
    tx = f.t.take_transmit();
    std::vector<InterfaceId> answered;
    for (const auto& action : tx)
        if (auto* s = std::get_if<transmit::SendOnInterface>(&action)) {
            answered.push_back(s->interface);
            auto p = *Packet::unpack(s->data);
            EXPECT_EQ(p.context, PacketContext::PathResponse);
            EXPECT_EQ(p.hops, 2);
        }
    EXPECT_EQ(answered, std::vector<InterfaceId>{kNet}) << "kOther is on duty hold";
    EXPECT_EQ(capture->of_kind("ANN_TX_SUPPRESSED").size(), 1u);
    EXPECT_EQ(f.t.storage.get_discovery_path_request(c.hash()), nullptr);
    EXPECT_FALSE(f.t.discovery_requesters.contains({c.hash(), kOther}));
}

TEST(TransportPathRequest, LateAnnounceOnlyCleansUp) {
    Fixture f;
    f.t.storage.insert_discovery_path_request(f.a.hash(), kNet, 500);
    f.t.reoriginated_discovery.insert(f.a.hash());
    // Now equals the deadline 500, so the announce is past its window. No path response goes to
    // the requester, but the discovery records are still cleared.
    f.w.time->set_monotonic_ms(500);
    ASSERT_TRUE(receive(f.t, kOther, f.a.announce(f.w.rng, kWall)));
    for (const auto& action : f.t.take_transmit())
        EXPECT_FALSE(std::holds_alternative<transmit::SendOnInterface>(action));
    EXPECT_EQ(f.t.storage.get_discovery_path_request(f.a.hash()), nullptr);
    EXPECT_TRUE(f.t.reoriginated_discovery.empty());
}

TEST(TransportPathRequest, IngressBurstStopsDiscovery) {
    Fixture f;
    f.t.set_interface_mode(kNet, static_cast<std::uint8_t>(InterfaceMode::AccessPoint));
    // With four requests already noted on kNet at 0 ms, a fifth at 100 ms starts no discovery and
    // sends nothing.
    for (int i = 0; i < 4; ++i)
        f.t.path_requests_received[kNet].push(0);
    f.w.time->set_monotonic_ms(100);
    ASSERT_TRUE(receive(f.t, kNet, f.request(dest_hash(0x3A), 1)));
    EXPECT_EQ(f.t.storage.get_discovery_path_request(dest_hash(0x3A)), nullptr);
    EXPECT_TRUE(f.t.take_transmit().empty());
}

TEST(TransportPathRequest, Reorigination) {
    Fixture f;
    constexpr InterfaceId kFourth = 4;
    constexpr InterfaceId kFifth = 5;
    for (InterfaceId id : {kFourth, kFifth, kClient})
        f.t.register_interface(id, fmt::format("if{}", id));
    f.t.local_client_interfaces = {kClient};
    // Each other interface is excluded for one reason. kNet is the requester, kOther has no peers,
    // kFourth awaits rediscovery, and kFifth is under egress control with six recent sends.
    // kClient is a local client. Only kThird, with 2 peers, receives the request.
    f.t.peer_counts = {{kNet, 1},    {kOther, 0}, {kThird, 2},
                       {kFourth, 1}, {kFifth, 1}, {kClient, 1}};
    f.t.rediscovery_interfaces.insert(kFourth);
    f.t.set_interface_egress_control(kFifth, true);
    for (int i = 0; i < 6; ++i)
        f.t.path_requests_sent[kFifth].push(static_cast<std::uint64_t>(i));
    f.w.time->set_monotonic_ms(1'000);
    EventCaptureGuard capture;
    ASSERT_TRUE(f.t.reoriginate_path_request(dest_hash(0x3B), kNet));
    auto tx = f.t.take_transmit();
    ASSERT_EQ(tx.size(), 1u) << "only kThird has peers and no reason to be left out";
    EXPECT_EQ(std::get<transmit::SendOnInterface>(tx[0]).interface, kThird);
    auto reorig = capture->of_kind("PR_REORIG");
    ASSERT_EQ(reorig.size(), 1u);
    EXPECT_EQ(reorig[0].field("peers"), "2");
    EXPECT_TRUE(f.t.reoriginated_discovery.contains(dest_hash(0x3B)));
    EXPECT_NE(f.t.storage.get_discovery_path_request(dest_hash(0x3B)), nullptr);
    auto request = *Packet::unpack(std::get<transmit::SendOnInterface>(tx[0]).data);
    // The re-originated request uses time_tag(now, destination) instead of a random tag.
    EXPECT_TRUE(std::equal(request.payload().end() - 16, request.payload().end(),
                           Transport::time_tag(1'000, dest_hash(0x3B)).begin()));
    // Pending: nothing more.
    f.w.time->set_monotonic_ms(25'000);
    ASSERT_TRUE(f.t.reoriginate_path_request(dest_hash(0x3B), kNet));
    EXPECT_TRUE(f.t.take_transmit().empty());
    // A usable path: nothing to do.
    f.t.storage.insert_path(dest_hash(0x3C), path_entry(kThird, 1));
    // A usable path already exists, so nothing is re-originated.
    ASSERT_TRUE(f.t.reoriginate_path_request(dest_hash(0x3C), kNet));
    EXPECT_TRUE(f.t.take_transmit().empty());
}

// Deadlines made near the end of the clock's range stay at its end instead of wrapping
// into the past.
TEST(TransportPathRequest, DeadlinesSaturateAtTheEndOfTheClock) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // 999 ms before the end of the range, so any offset of 1,000 or more would overflow. The 30 s
    // discovery deadlines and the 15 s client wait all clamp to the maximum instead.
    constexpr std::uint64_t kLate = kMax - 999;
    Fixture f;
    f.w.time->set_monotonic_ms(kLate);
    ASSERT_EQ(f.t.now_ms(), kLate);

    // A discovery request on an Access Point interface.
    f.t.set_interface_mode(kNet, static_cast<std::uint8_t>(InterfaceMode::AccessPoint));
    ASSERT_TRUE(receive(f.t, kNet, f.request(dest_hash(0x3D), 1)));
    ASSERT_NE(f.t.storage.get_discovery_path_request(dest_hash(0x3D)), nullptr);
    EXPECT_EQ(f.t.storage.get_discovery_path_request(dest_hash(0x3D))->deadline, kMax);

    // A re-originated one.
    f.t.peer_counts = {{kThird, 1}};
    ASSERT_TRUE(f.t.reoriginate_path_request(dest_hash(0x3E), kNet));
    ASSERT_NE(f.t.storage.get_discovery_path_request(dest_hash(0x3E)), nullptr);
    EXPECT_EQ(f.t.storage.get_discovery_path_request(dest_hash(0x3E))->deadline, kMax);

    // The wait for a local client's answer.
    f.t.local_client_interfaces = {kClient};
    f.learn(f.a, kClient, 1);
    ASSERT_TRUE(receive(f.t, kOther, f.request(f.a.hash(), 2)));
    ASSERT_TRUE(f.t.path_request_waits.contains(f.a.hash()));
    EXPECT_EQ(f.t.path_request_waits[f.a.hash()].deadline, kMax);
}

TEST(TransportPathRequest, ReofferAnnounces) {
    Fixture f;
    const TransportId peer = transport_id(0x92);
    Announcer b(f.w.rng, "b");
    Announcer c(f.w.rng, "c");
    f.learn(f.a, kOther, 2);
    f.learn(b, kOther, 3, peer);
    f.learn(c, kOther, 0);
    // Only a is re-offered. b's path runs through the peer itself, and c was learned at 0 hops.
    // The send names the peer in via_peer and emits an AnnounceTransmitted event for the reoffer
    // occasion.
    ASSERT_EQ(f.t.reoffer_announces(kNet, peer), 1u);
    auto tx = f.t.take_transmit();
    ASSERT_EQ(tx.size(), 1u);
    const auto& send = std::get<transmit::SendOnInterface>(tx[0]);
    EXPECT_EQ(send.via_peer, peer);
    auto p = *Packet::unpack(send.data);
    EXPECT_EQ(p.destination_hash, f.a.hash());
    EXPECT_EQ(p.hops, 2);
    auto tx_events = events_of<transport_event::AnnounceTransmitted>(f.t.take_events());
    ASSERT_EQ(tx_events.size(), 1u);
    EXPECT_EQ(tx_events[0].occasion, kOccasionReoffer);

    // A capped interface: the first goes out and spends the budget, the rest queue.
    Fixture g;
    g.learn(g.a, kOther, 2);
    g.learn(b, kOther, 3);
    g.t.set_interface_bitrate(kNet, 1'200);
    // The count covers sent plus queued: a goes out and fills the 1,200 bps interface's budget,
    // and b is queued with the peer.
    EXPECT_EQ(g.t.reoffer_announces(kNet, peer), 2u);
    EXPECT_EQ(g.t.take_transmit().size(), 1u);
    ASSERT_EQ(g.t.announce_airtime[kNet].queue.size(), 1u);
    EXPECT_EQ(g.t.announce_airtime[kNet].queue.front().via_peer, peer);
    // b is already queued and is skipped; only a is newly queued, so the queue holds 2.
    EXPECT_EQ(g.t.reoffer_announces(kNet, peer), 1u) << "the queued one is not queued twice";
    EXPECT_EQ(g.t.announce_airtime[kNet].queue.size(), 2u);
    // A bitrate too small to take a share never closes the gate.
    g.t.announce_airtime[kNet].bitrate = 49;
    g.t.announce_airtime[kNet].busy_until = 0;
    g.t.announce_airtime[kNet].queue.clear();
    // At 49 bps no share is taken, so with the queue and busy time reset, both announces go out at
    // once.
    EXPECT_EQ(g.t.reoffer_announces(kNet, peer), 2u);
    EXPECT_EQ(g.t.take_transmit().size(), 2u);

    // A busy interface whose queue is full: a destination queued already is refused for the
    // airtime cap, any other one because the queue is full; nothing is added.
    TransportConfig small = transport_node();
    small.announce_queue_max = 2;
    Fixture q(small);
    q.learn(q.a, kOther, 2);
    q.learn(b, kOther, 3);
    q.learn(c, kOther, 4);
    q.t.set_interface_bitrate(kNet, 1'200);
    q.t.announce_airtime[kNet].busy_until = 1'000'000;
    // Each push_back is asserted to succeed, so the queue starts at its limit of 2. The second
    // entry is for a destination this node never learned.
    ASSERT_TRUE(q.t.announce_airtime[kNet].queue.push_back({{}, q.a.hash(), 0, 0, {}, 2}));
    ASSERT_TRUE(q.t.announce_airtime[kNet].queue.push_back({{}, dest_hash(0x77), 0, 0, {}, 2}));
    EventCaptureGuard capture;
    EXPECT_EQ(q.t.reoffer_announces(kNet, peer), 0u);
    std::map<std::string, std::string> reasons;
    for (const auto& r : capture->of_kind("ANN_TX_SUPPRESSED"))
        reasons[r.field("dst")] = r.field("reason");
    EXPECT_EQ(reasons, (std::map<std::string, std::string>{{q.a.hash().hex(), "airtime_cap"},
                                                           {b.hash().hex(), "queue_full"},
                                                           {c.hash().hex(), "queue_full"}}));
    EXPECT_EQ(q.t.announce_airtime[kNet].queue.size(), 2u);

    TransportConfig off;
    // With the default config, where transport is off, nothing is reoffered.
    Fixture h(off);
    h.learn(h.a, kOther, 2);
    EXPECT_EQ(h.t.reoffer_announces(kNet, peer), 0u);
}

}  // namespace
