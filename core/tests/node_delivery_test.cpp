// Inbound delivery between two node cores on one wire: "a" learns the paths and keys of
// destinations that "b" registered, sends to them, and b delivers, proves and answers.
#include <gtest/gtest.h>

#include "core/tests/node_link_harness.hpp"

namespace vorlane_core::test {
namespace {

using namespace node_event;

// The time of the first ratchet rotation: a ratchet destination announces a ratchet only
// once one rotation interval has passed on the node clock.
constexpr std::uint64_t kFirstRotationMs = kDefaultRatchetIntervalMs;

// Packs a bare Data packet addressed to `to` with the payload as given, so the caller chooses
// whether it is sealed or clear; the result of `pack()` is dereferenced, so the helper relies on
// packing succeeding.
Bytes data_packet(const DestinationHash& to, DestinationType type, ByteView payload) {
    Packet p;
    p.destination_type = type;
    p.packet_type = PacketType::Data;
    p.destination_hash = to;
    p.payload_data = PacketPayload(to_bytes(payload));
    return *p.pack();
}

// Reads one per-reason drop counter from the node's transport, indexing the counter array by the
// enum's numeric value; tests compare it with an exact count.
std::uint64_t drops(NodeSim::Node& n, DropReason reason) {
    return n->transport.counters.drops[static_cast<std::size_t>(reason)];
}

// Counts the recorded frames that the named node sent and that `is_packet_proof` classifies as a
// packet proof (type Proof, context 0x00); tests take this count before and after a send and
// compare the two.
std::size_t proofs_from(const NodeSim& sim, std::string_view from) {
    return static_cast<std::size_t>(std::ranges::count_if(
        sim.frames, [&](const auto& f) { return f.from == from && is_packet_proof(f); }));
}

// Each test gets nodes a and b joined on interface 1, plus the fixture's send helpers.
struct Delivery : ::testing::Test, DestinationPair {
    // What a can seal for one of b's Single destinations from what it learned.
    Bytes sealed(std::string_view aspect, ByteView plaintext, bool to_ratchet) {
        // Rebuilds b's destination on a's side from the identity a learned, using the same "test"
        // app name and aspect, so the Out destination hashes to the same `h` b registered.
        const DestinationHash h = single(aspect).hash;
        const Identity* known = a->transport.storage.get_known_identity(h);
        EXPECT_NE(known, nullptr);
        // On a missing identity the EXPECT above already failed; return an empty frame rather than
        // dereferencing null.
        if (!known) return {};
        const Destination out =
            *Destination::create(*known, Direction::Out, DestinationType::Single, "test", {aspect});
        std::optional<RatchetPublicKey> ratchet;
        if (to_ratchet) ratchet = a->transport.storage.get_known_ratchet(h);
        // Sealing to a ratchet requires that the path response delivered one; when `to_ratchet` is
        // false the optional stays empty and the payload is sealed to the identity key.
        EXPECT_EQ(ratchet.has_value(), to_ratchet);
        return data_packet(h, DestinationType::Single, *out.encrypt(plaintext, ratchet, *a->rng));
    }
    // For Single destinations: the send needs a learned path (ASSERT), then a's queued actions go
    // on the wire and `settle` runs until b has handled the frame and any reply has reached a.
    void routed(const DestinationHash& h, ByteView frame) {
        ASSERT_TRUE(a->transport.send_to_destination(h, frame));
        sim.take(a, a->process_transport_actions());
        sim.settle();
    }
    // Group and Plain destinations have no path to follow, so the frame is broadcast and the sim
    // is drained the same way as in `routed`.
    void broadcast(ByteView frame) {
        a->transport.broadcast(frame);
        sim.take(a, a->process_transport_actions());
        sim.settle();
    }
};

TEST_F(Delivery, SingleGroupAndPlainDataArriveAsPacketReceived) {
    // Without a full rotation interval on the clock the path response would carry no ratchet and
    // the ASSERT after `learn_path` would fail.
    sim.time().set_monotonic_ms(kFirstRotationMs);
    Destination ratcheted = single("ratcheted");
    ratcheted.ratchets_enabled = true;
    ratcheted.enforce_ratchets = true;
    const DestinationHash sh = registered(std::move(ratcheted));
    Destination group = *Destination::create(std::nullopt, Direction::In, DestinationType::Group,
                                             "test", {"group"});
    // The same key sits in b's registered copy and, through the copy made below, in a's Out copy,
    // so the group token b receives is one it can open.
    const Bytes key(64, 0x5A);
    group.group_key.emplace(key);
    const DestinationHash gh = registered(group);
    const DestinationHash ph = registered(
        *Destination::create(std::nullopt, Direction::In, DestinationType::Plain, "test", {"p"}));

    learn_path(sh);
    ASSERT_TRUE(a->transport.storage.get_known_ratchet(sh)) << "the path response carried it";

    const Bytes one = to_bytes(as_bytes("to the ratchet"));
    const Bytes two = to_bytes(as_bytes("to the group"));
    const Bytes three = to_bytes(as_bytes("in the clear"));
    routed(sh, sealed("ratcheted", one, true));
    Destination group_out = group;
    group_out.direction = Direction::Out;
    broadcast(data_packet(gh, DestinationType::Group, *group_out.encrypt(two, {}, *a->rng)));
    broadcast(data_packet(ph, DestinationType::Plain, three));
    // All three arrive in send order, each under the hash it was sent to.
    EXPECT_EQ(b.take<PacketReceived>(),
              (std::vector<PacketReceived>{{one, sh, 1}, {two, gh, 1}, {three, ph, 1}}));

    // Refused: the identity key under enforcement, and a group token under another key.
    routed(sh, sealed("ratcheted", one, false));
    // Only the key changes: b still holds the 0x5A key, so this token fails to decrypt.
    group_out.group_key.emplace(Bytes(64, 0x11));
    broadcast(data_packet(gh, DestinationType::Group, *group_out.encrypt(two, {}, *a->rng)));
    EXPECT_TRUE(b.take<PacketReceived>().empty());
    // Each refusal is counted once, under its own reason.
    EXPECT_EQ(drops(b, DropReason::SingleDecryptFail), 1u);
    EXPECT_EQ(drops(b, DropReason::GroupDecryptFail), 1u);
}

TEST_F(Delivery, ARestartedNodeReadsWhatWasSealedToItsPathResponsesRatchet) {
    sim.time().set_monotonic_ms(kFirstRotationMs);
    Destination d = single("ratcheted");
    d.ratchets_enabled = true;
    d.enforce_ratchets = true;
    const DestinationHash h = registered(d);

    // The path response is b's first announce: it rotates the ratchet and publishes it, and
    // the keys are stored before it leaves.
    learn_path(h);
    // The stored blob is what the restarted node is given below.
    const auto blob = b->transport.storage.get_dest_ratchet_keys(h);
    ASSERT_TRUE(blob);
    // The flag is already clear, which shows the rotated keys were written to storage before the
    // announce left.
    EXPECT_FALSE(b->destinations.at(h).ratchets_changed);
    const Bytes message = to_bytes(as_bytes("sealed to the published ratchet"));
    // Sealed once to the published ratchet and replayed unchanged to both restarted nodes.
    const Bytes frame = sealed("ratcheted", message, true);

    // b restarts: the start-up load puts the stored keys into the tables before the
    // application registers its destination again.
    for (bool restored : {true, false}) {
        SCOPED_TRACE(restored);
        auto& again = sim.add_node(restored ? "b again" : "b without its keys");
        // The qualified call runs the `MemoryStorage` version directly rather than any override,
        // and it happens before `register_destination`, in the order a start-up load would follow.
        if (restored) again->transport.storage.MemoryStorage::insert_dest_ratchet_keys(h, *blob);
        again->register_destination(d);
        // Injected straight onto interface 1 of the new node, so no path learning is needed on
        // this side.
        sim.inject(again, 1, frame);
        std::vector<PacketReceived> expected;
        // Without the keys the enforcing destination cannot open a ratchet-sealed payload, so
        // nothing is delivered.
        if (restored) expected.push_back({message, h, 1});
        EXPECT_EQ(again.take<PacketReceived>(), expected);
    }
}

TEST_F(Delivery, ProveAllConcludesTheSendersReceiptAndNeverProvesWhatItCouldNotRead) {
    const DestinationHash h = registered(single("all", kProveAll));
    learn_path(h);

    const Bytes frame = sealed("all", as_bytes("prove me"), false);
    // The receipt is registered before sending so that b's proof has a receipt on a's side to
    // conclude; the returned key is the one expected in `PacketDeliveryConfirmed`.
    const Hash16 key = a->transport.register_receipt(frame, h);
    routed(h, frame);
    EXPECT_EQ(b.take<PacketReceived>().size(), 1u);
    // Under prove-all the node proves on its own and does not ask the application.
    EXPECT_TRUE(b.events_of<PacketProofRequested>().empty());
    EXPECT_EQ(a.events_of<PacketDeliveryConfirmed>(),
              (std::vector<PacketDeliveryConfirmed>{{key}}));
    ASSERT_NE(a->transport.storage.get_receipt(key), nullptr);
    EXPECT_EQ(a->transport.storage.get_receipt(key)->concluded, 1);

    // A packet b cannot decrypt is not proven: a proof would report a delivery that did not
    // happen.
    const std::size_t proofs = proofs_from(sim, "b");
    Bytes garbled = sealed("all", as_bytes("prove me"), false);
    // Flipping one bit in the last byte breaks the sealed payload, so b's decryption fails.
    garbled.back() ^= 1;
    routed(h, garbled);
    EXPECT_TRUE(b.take<PacketReceived>().empty());
    EXPECT_EQ(proofs_from(sim, "b"), proofs);
}

TEST_F(Delivery, ProveAppAsksTheApplicationAndSendsNoProof) {
    const DestinationHash h = registered(single("app", kProveApp));
    learn_path(h);
    const Bytes frame = sealed("app", as_bytes("prove me?"), false);
    routed(h, frame);
    EXPECT_EQ(b.take<PacketReceived>().size(), 1u);
    // The request names the packet hash of the exact frame sent and its destination, leaving the
    // decision to the application.
    EXPECT_EQ(b.events_of<PacketProofRequested>(),
              (std::vector<PacketProofRequested>{{packet_hash(frame), h, 1, std::nullopt}}));
    // No proof goes on the wire, so a never sees its delivery confirmed.
    EXPECT_EQ(proofs_from(sim, "b"), 0u);
    EXPECT_TRUE(a.events_of<PacketDeliveryConfirmed>().empty());
}

TEST_F(Delivery, APreDecryptedPayloadServesOnlyItsOwnDestinationAndHonoursEnforcement) {
    Destination enforcing = single("enforcing");
    enforcing.ratchets_enabled = true;
    enforcing.enforce_ratchets = true;
    const DestinationHash h = registered(std::move(enforcing));
    const DestinationHash plain = registered(
        *Destination::create(std::nullopt, Direction::In, DestinationType::Plain, "test", {"p"}));
    // The payload itself is not readable: only the context can deliver it.
    const Bytes frame = data_packet(h, DestinationType::Single, Bytes(120, 0xEE));
    const Bytes plain_frame = data_packet(plain, DestinationType::Plain, as_bytes("clear"));
    const Bytes pre = to_bytes(as_bytes("decrypted before"));

    // `context_for` is the destination the pre-decrypted payload was prepared for, and
    // `ratchet_used` tells whether that decryption used a ratchet; `delivered` is the single event
    // expected, or none.
    struct Case {
        const char* name;
        DestinationHash context_for;
        std::uint64_t ratchet_used;
        ByteView frame;
        std::optional<PacketReceived> delivered;
    };
    // Case two: the plaintext is there but was obtained with the identity key, so enforcement
    // refuses it. Case three: the frame is addressed to the Plain destination, so the context is
    // ignored and the frame's own clear bytes are delivered.
    const Case cases[] = {
        {"ratchet used", h, 1, frame, PacketReceived{pre, h, 1}},
        {"identity key under enforcement", h, 0, frame, std::nullopt},
        {"context for another destination", h, 1, plain_frame,
         PacketReceived{to_bytes(as_bytes("clear")), plain, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InboundFrame record;
        record.inbound_context = InboundContext{pre, c.context_for, c.ratchet_used};
        // Called directly instead of through the sim, so the events are read from this one call's
        // output.
        auto out = b->handle_inbound(1, c.frame, std::move(record));
        std::vector<PacketReceived> got;
        for (auto& e : out.events)
            if (auto* r = std::get_if<PacketReceived>(&e)) got.push_back(*r);
        EXPECT_EQ(got, c.delivered ? std::vector{*c.delivered} : std::vector<PacketReceived>{});
        // Checked after each case, so a context left over from one case cannot reach the next.
        EXPECT_FALSE(b->inbound_context) << "the call empties it";
    }
}

TEST_F(Delivery, APathRequestForAnOwnDestinationYieldsOnePathRequestReceivedInEveryOutcome) {
    // Answered is the only setup in which y answers: the other three still see the request but
    // send no announce back.
    enum class Setup { Answered, ExplicitHash, AnnounceFails, LocalUnregistered };
    struct Case {
        const char* name;
        Setup setup;
        bool answered;
    };
    const Case cases[] = {
        {"answered", Setup::Answered, true},
        {"explicit hash", Setup::ExplicitHash, false},
        {"announce fails", Setup::AnnounceFails, false},
        {"local, not registered", Setup::LocalUnregistered, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sim for each case, so no path or event carries over between setups.
        NodeSim s;
        auto& x = s.add_node("x");
        auto& y = s.add_node("y");
        s.connect(x, 1, y, 1);
        Destination d = *Destination::create(Identity::from_rng(*y->rng), Direction::In,
                                             DestinationType::Single, "test", {"asked"});
        const DestinationHash h = d.hash;
        if (c.setup == Setup::ExplicitHash) d.explicit_hash = true;
        // App data of `kMtu` bytes leaves the announce no room to fit within one MTU.
        if (c.setup == Setup::AnnounceFails) d.default_app_data = Bytes(kMtu, 1);
        // The hash is marked local without any Destination behind it, so y has nothing to
        // announce.
        if (c.setup == Setup::LocalUnregistered)
            y->transport.local_destinations.insert(h);
        else
            y->register_destination(std::move(d));

        s.take(x, x->request_path(h));
        s.advance(2'000);
        // Exactly one `PathRequestReceived` in every setup, whether or not an answer follows.
        EXPECT_EQ(y.events_of<PathRequestReceived>(), (std::vector<PathRequestReceived>{{h}}));
        EXPECT_EQ(x.events_of<AnnounceReceived>().size(), c.answered ? 1u : 0u);
        // a holds a path only when an announce came back.
        EXPECT_EQ(x->transport.has_path(h), c.answered);
    }
}

TEST(NodeLinkDelivery, LinkDataGoesToLinkManagementEvenWhenADestinationHasTheLinkId) {
    LinkPair p;
    const LinkId id = p.establish();
    Destination squatter =
        *Destination::create(std::nullopt, Direction::In, DestinationType::Plain, "test", {"s"});
    // The squatter is registered under the link id's bytes; `explicit_hash` keeps that hash
    // instead of the one derived from the name.
    squatter.hash = DestinationHash(id.bytes);
    squatter.explicit_hash = true;
    p.b->register_destination(std::move(squatter));

    const Bytes data(100, 0x42);
    auto sent = p.a->send_on_link(id, data);
    ASSERT_TRUE(sent);
    p.sim.take(p.a, std::move(sent->output));
    p.sim.settle();
    // The data reaches link handling as `LinkDataReceived`, and no destination sees a
    // `PacketReceived`.
    EXPECT_EQ(p.b.events_of<LinkDataReceived>(), (std::vector<LinkDataReceived>{{data, id}}));
    EXPECT_TRUE(p.b.events_of<PacketReceived>().empty());

    // Link data for a link the node does not hold, and no destination under that id.
    const LinkId unknown(Hash16{7, 7, 7});
    p.sim.inject(p.b, 1, link_packet(unknown, PacketType::Data, 0, data));
    // The frame is dropped and counted under `LinkDataNoLink`, not handed to destination delivery.
    EXPECT_EQ(p.b->transport.counters.drops[static_cast<std::size_t>(DropReason::LinkDataNoLink)],
              1u);
    EXPECT_TRUE(p.b.events_of<PacketReceived>().empty());
}

}  // namespace
}  // namespace vorlane_core::test
