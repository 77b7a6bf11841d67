// Three transports in a row, A - B - C, with B forwarding: announces, path requests, data,
// proofs and links crossing B.
#include <gtest/gtest.h>

#include "core/tests/sim_network.hpp"

using namespace vorlane_core;
using namespace vorlane_core::test;

namespace {

// A and C each reach B through their interface 1. B uses 1 toward A and 2 toward C, so kToB, kToA
// and kCToB share the value 1.
constexpr InterfaceId kToB = 1;
constexpr InterfaceId kToA = 1;
constexpr InterfaceId kToC = 2;
constexpr InterfaceId kCToB = 1;

struct Line {
    SimNetwork net;
    SimNetwork::Node& a = net.add_node("A");
    // Only B is built as a transport node, so only B rebroadcasts and forwards between the two
    // ends.
    SimNetwork::Node& b = net.add_node("B", transport_node());
    SimNetwork::Node& c = net.add_node("C");
    Announcer dest{net.rng(), "c"};

    Line() {
        net.connect(a, kToB, b, kToA);
        net.connect(b, kToC, c, kCToB);
        // Marking the destination local lets C recognise the announce it hears back from B as its
        // own.
        c->local_destinations.insert(dest.hash());
    }

    // C's node core announces its destination; B rebroadcasts it on its next run.
    void announce_c() {
        c->broadcast(dest.announce(net.rng(), kWall));
        net.settle();
        // Settling delivers C's announce to B. The 600 ms advance lets B's rescheduled rebroadcast
        // fire and reach A.
        net.advance(600);
    }
};

TEST(TransportSim, AnnounceCrossesTheTransportNode) {
    Line l;
    l.announce_c();
    const PathEntry* at_b = l.b->storage.get_path(l.dest.hash());
    ASSERT_NE(at_b, nullptr);
    // B heard C directly, so its path is one hop with no next hop. A's path is two hops through
    // B's identity.
    EXPECT_EQ(at_b->hops, 1);
    EXPECT_FALSE(at_b->next_hop.has_value());
    EXPECT_EQ(at_b->interface, kToC);
    const PathEntry* at_a = l.a->storage.get_path(l.dest.hash());
    ASSERT_NE(at_a, nullptr);
    EXPECT_EQ(at_a->hops, 2);
    EXPECT_EQ(at_a->next_hop, l.b->identity.hash());
    EXPECT_EQ(at_a->interface, kToB);
    auto found = l.a.take<transport_event::PathFound>();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].hops, 2);
    EXPECT_EQ(l.a.take<transport_event::AnnounceReceived>().size(), 1u);
    EXPECT_EQ(l.c->counters.announces_accepted, 0u) << "its own announce echoed back is ignored";

    // B's retry is dropped once heard through; nothing loops.
    l.net.advance(10'000);
    l.net.advance(10'000);
    EXPECT_EQ(l.a->counters.announces_accepted, 1u);
}

TEST(TransportSim, PathRequestAnsweredFromTheCache) {
    Line l;
    l.announce_c();
    ASSERT_TRUE(l.a->drop_path(l.dest.hash()));
    const std::size_t before = l.net.deliveries.size();
    ASSERT_TRUE(l.a->request_path(l.dest.hash(), std::nullopt, l.net.rng().bytes<16>()));
    l.net.settle();
    // Settling alone does not bring the answer. It comes only once 500 ms of simulated time has
    // passed.
    EXPECT_EQ(l.a->storage.get_path(l.dest.hash()), nullptr) << "answered after a delay";
    l.net.advance(500);
    const PathEntry* at_a = l.a->storage.get_path(l.dest.hash());
    ASSERT_NE(at_a, nullptr);
    EXPECT_EQ(at_a->hops, 2);
    EXPECT_EQ(at_a->next_hop, l.b->identity.hash());
    // Only deliveries after the request are checked, so C's earlier announce traffic is ignored.
    for (std::size_t i = before; i < l.net.deliveries.size(); ++i)
        EXPECT_NE(l.net.deliveries[i].to, "C") << "B answered; C was not asked";
    // The answer came as a path response, which A does not rebroadcast.
    auto answer = *Packet::unpack(l.net.deliveries.back().frame);
    EXPECT_EQ(answer.context, PacketContext::PathResponse);
    EXPECT_EQ(answer.transport_id, l.b->identity.hash());
}

TEST(TransportSim, DataAndProofAcrossTheTransportNode) {
    Line l;
    l.announce_c();
    const Bytes data = PacketSpec(l.dest.hash()).payload(Bytes(40, 0x44)).bytes();
    ASSERT_TRUE(l.a->send_to_destination(l.dest.hash(), data));
    const TruncatedHash receipt = l.a->register_receipt(data, l.dest.hash());
    // For a two-hop path the receipt timeout is 31'333 ms, the same value as the two-hop case in
    // the routing test.
    EXPECT_EQ(l.a->storage.get_receipt(receipt)->timeout, 19'333 + 12'000u);
    l.net.settle();

    auto received = l.c.take<transport_event::PacketReceived>();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].packet.hops, 2);
    EXPECT_EQ(to_bytes(received[0].packet.payload()), Bytes(40, 0x44));
    EXPECT_EQ(received[0].packet_hash, packet_hash(data));
    auto proof_wanted = l.c.take<transport_event::PacketProofRequested>();
    ASSERT_EQ(proof_wanted.size(), 1u);
    EXPECT_EQ(l.b->counters.packets_forwarded, 2u) << "the announce and the data";

    // C's node core proves the packet on the interface it came in on.
    ASSERT_TRUE(
        l.c->send_proof(proof_wanted[0].packet_hash, l.dest.hash(), *l.dest.destination.identity,
                        std::pair{proof_wanted[0].interface, std::optional<TransportId>{}}));
    l.net.settle();
    // B matches the proof to its reverse entry by the truncated hash that is also A's receipt key.
    // It sends the proof back toward A and removes the entry.
    EXPECT_EQ(l.b->storage.get_reverse_entry(receipt), nullptr) << "the reverse entry is used";
    auto proofs = l.a.take<transport_event::ProofReceived>();
    ASSERT_EQ(proofs.size(), 1u);
    EXPECT_EQ(proofs[0].receipt_key, receipt);
    EXPECT_EQ(proofs[0].destination, l.dest.hash());
    // A's node core checks it with C's identity and concludes the receipt.
    EXPECT_TRUE(
        l.dest.destination.identity->validate_proof(proofs[0].proof, proofs[0].packet_hash));
    PacketReceipt concluded = *l.a->storage.get_receipt(receipt);
    // The receipt is concluded by writing a modified copy back into storage, as the node core
    // would after validating the proof.
    concluded.concluded = 1;
    l.a->storage.insert_receipt(receipt, concluded);
    EXPECT_TRUE(l.a->storage.get_receipt(receipt)->concluded);
}

TEST(TransportSim, LinkRequestAndLinkProofWithHopRewrite) {
    Line l;
    l.announce_c();
    // B believes C is two hops away (a route that has since shortened).
    PathEntry stale = *l.b->storage.get_path(l.dest.hash());
    // The stale count makes B's link entry record 2 remaining hops, which the link proof must
    // later correct.
    stale.hops = 2;
    l.b->storage.insert_path(l.dest.hash(), stale);

    const Bytes request =
        PacketSpec(l.dest.hash()).type(PacketType::LinkRequest).payload(Bytes(64, 0x31)).bytes();
    const LinkId link = LinkId::from_link_request(request);
    ASSERT_TRUE(l.a->send_to_destination(l.dest.hash(), request));
    l.net.settle();

    const LinkEntry* entry = l.b->storage.get_link_entry(link);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->receiving_interface, kToA);
    EXPECT_EQ(entry->next_hop_interface, kToC);
    EXPECT_EQ(entry->hops, 1);
    EXPECT_EQ(entry->remaining_hops, 2);
    EXPECT_TRUE(entry->signing_key.has_value()) << "from C's cached announce";
    const ReverseEntry* reverse = l.b->storage.get_reverse_entry(packet_truncated_hash(request));
    ASSERT_NE(reverse, nullptr);
    EXPECT_EQ(reverse->receiving_interface, kToA);
    EXPECT_EQ(reverse->outbound_interface, kToC);
    auto at_c = l.c.take<transport_event::PacketReceived>();
    ASSERT_EQ(at_c.size(), 1u);
    EXPECT_EQ(LinkId::from_link_request(*at_c[0].packet.pack()), link);

    // C answers with a link proof signed by its destination's identity.
    const Identity& signer = *l.dest.destination.identity;
    const auto x25519 = Identity::from_rng(l.net.rng()).x25519_public();
    // The signature covers the link id, a fresh X25519 key and the signer's Ed25519 key. B checks
    // it against the signing key it cached from C's announce.
    const Bytes signed_data = concat({link.view(), x25519, signer.ed25519_public()});
    const Bytes proof = PacketSpec(DestinationHash(link.bytes))
                            .type(PacketType::Proof)
                            .dest_type(DestinationType::Link)
                            .context(PacketContext::Lrproof)
                            .payload(concat({*signer.sign(signed_data), x25519}))
                            .bytes();
    ASSERT_TRUE(l.c->send_raw_on_interface(kCToB, proof, std::nullopt, std::nullopt));
    l.net.settle();

    entry = l.b->storage.get_link_entry(link);
    EXPECT_TRUE(entry->validated);
    // Validating the proof resets the remaining hops and B's stored path to the proof's count of
    // 1.
    EXPECT_EQ(entry->remaining_hops, 1) << "rebalanced to the proof's hop count";
    EXPECT_EQ(l.b->storage.get_path(l.dest.hash())->hops, 1);
    auto at_a = l.a.take<transport_event::PacketReceived>();
    ASSERT_EQ(at_a.size(), 1u);
    EXPECT_EQ(at_a[0].packet.context, PacketContext::Lrproof);
    EXPECT_EQ(at_a[0].packet.hops, 3) << "forwarded with the frozen count 2, plus A's hop";
    EXPECT_EQ(at_a[0].destination, DestinationHash(link.bytes));

    // Link data then flows both ways through the entry.
    const Bytes to_c = PacketSpec(DestinationHash(link.bytes))
                           .dest_type(DestinationType::Link)
                           .payload(Bytes(20, 1))
                           .bytes();
    ASSERT_TRUE(l.a->send_raw_on_interface(kToB, to_c, std::nullopt, std::nullopt));
    const Bytes to_a = PacketSpec(DestinationHash(link.bytes))
                           .dest_type(DestinationType::Link)
                           .payload(Bytes(20, 2))
                           .bytes();
    ASSERT_TRUE(l.c->send_raw_on_interface(kCToB, to_a, std::nullopt, std::nullopt));
    l.net.settle();
    EXPECT_EQ(l.c.take<transport_event::PacketReceived>().size(), 1u);
    EXPECT_EQ(l.a.take<transport_event::PacketReceived>().size(), 1u);
    // The link proof and the two data packets make three link packets forwarded by B.
    EXPECT_EQ(l.b->counters.link_packets_forwarded, 3u);
}

}  // namespace
