// Links between two node cores over a simulated wire: establishment, data with its receipts
// and proofs, budgets, duplicates, closing, and hostile requests and proofs.
#include <gtest/gtest.h>

#include "core/tests/log_lines.hpp"
#include "core/tests/node_link_harness.hpp"

namespace vorlane_core::test {
namespace {

using namespace node_event;

// What the tick leaves after re-keying an establishment: a first id, all `fill` bytes, that
// leads to the record `current` and that events about it carry.
LinkId rekeyed_from(NodeCore& n, const LinkId& current, std::uint8_t fill) {
    LinkId first;
    first.bytes.fill(fill);
    n.link_aliases[first] = current;
    n.link_origins[current] = first;
    return first;
}

TEST(NodeLinks, EstablishOnBothEnds) {
    LinkPair p;
    const LinkId id = p.open();
    const Link& pending = p.link_at(p.a, id);
    EXPECT_EQ(pending.phase, LinkPhase(link_phase::PendingOutgoing{0}));
    EXPECT_EQ(p.a->link_retries.at(id), (LinkRetryState{2, 1}));
    EXPECT_TRUE(p.a->transport.local_destinations.contains(link_destination(id)));

    p.sim.settle();
    EXPECT_EQ(p.a.events_of<LinkEstablished>(),
              (std::vector<LinkEstablished>{{true, id, p.destination.hash}}));
    EXPECT_EQ(p.b.events_of<LinkEstablished>(),
              (std::vector<LinkEstablished>{{false, id, p.destination.hash}}));
    for (auto* n : {&p.a, &p.b}) {
        const Link& l = p.link_at(*n, id);
        EXPECT_EQ(l.state, LinkState::Active);
        EXPECT_EQ(l.phase, LinkPhase(link_phase::Established{}));
        EXPECT_EQ(l.attached_interface, std::optional<std::uint64_t>(1));
    }
    EXPECT_TRUE(p.a->link_retries.empty());
    EXPECT_FALSE(p.link_at(p.b, id).pending_proof_packet);
    EXPECT_EQ(p.link_at(p.a, id).rtt_sends, 1);
    // The responder's first data confirms the initiator's RTT and stops its re-sends.
    auto sent = p.b->send_on_link(id, as_bytes("hi"));
    ASSERT_TRUE(sent);
    p.sim.take(p.b, std::move(sent->output));
    p.sim.settle();
    EXPECT_TRUE(p.link_at(p.a, id).rtt_confirmed);
    EXPECT_FALSE(p.link_at(p.a, id).rtt_sent_at_ms);
}

TEST(NodeLinks, ProveAllDataIsConfirmedAndAnUnprovenReceiptFailsAtItsDeadline) {
    LinkPair p(kProveAll);
    const LinkId id = p.establish();

    const Bytes data(431, 0x42);
    auto sent = p.a->send_on_link(id, data);
    ASSERT_TRUE(sent);
    EXPECT_EQ(p.a->channel_receipts.size(), 1u);
    p.sim.take(p.a, std::move(sent->output));
    p.sim.settle();
    EXPECT_EQ(p.b.events_of<LinkDataReceived>(), (std::vector<LinkDataReceived>{{data, id}}));
    EXPECT_EQ(p.a.events_of<LinkDeliveryConfirmed>(),
              (std::vector<LinkDeliveryConfirmed>{{sent->receipt, id}}));
    EXPECT_TRUE(p.a->channel_receipts.empty());

    // Now the proof is lost: no RTT is held (the wire has no delay), so the receipt waits
    // 6 × 500 ms.
    p.sim.drop_if = [](const NodeSim::Frame& f) { return is_packet_proof(f); };
    const std::uint64_t t0 = p.sim.now_ms();
    auto again = p.a->send_on_link(id, data);
    ASSERT_TRUE(again);
    p.sim.take(p.a, std::move(again->output));
    EXPECT_EQ(again->output.next_deadline_ms, std::optional<std::uint64_t>(t0 + 3000));
    p.sim.advance(2999);
    EXPECT_TRUE(p.a.events_of<LinkDeliveryFailed>().empty());
    EXPECT_EQ(p.b.events_of<LinkDataReceived>().size(), 2u) << "the data itself arrived";
    p.sim.advance(1);
    EXPECT_EQ(p.a.events_of<LinkDeliveryFailed>(),
              (std::vector<LinkDeliveryFailed>{{again->receipt, id}}));
    EXPECT_TRUE(p.a->channel_receipts.empty());
}

TEST(NodeLinks, ProveAppAsksTheApplicationWhoseProofConfirms) {
    LinkPair p(kProveApp);
    const LinkId id = p.establish();
    auto sent = p.a->send_on_link(id, as_bytes("ask"));
    p.sim.take(p.a, std::move(sent->output));
    p.sim.settle();
    // The proof request comes before the data, and names the hash the sender holds.
    const auto& ev = p.b.events;
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(std::get<LinkProofRequested>(ev[ev.size() - 2]),
              (LinkProofRequested{sent->receipt, id}));
    EXPECT_TRUE(std::holds_alternative<LinkDataReceived>(ev.back()));
    EXPECT_TRUE(p.a.events_of<LinkDeliveryConfirmed>().empty());

    auto proved = p.b->prove_link_packet(id, sent->receipt);
    ASSERT_TRUE(proved);
    p.sim.take(p.b, std::move(*proved));
    p.sim.settle();
    EXPECT_EQ(p.a.events_of<LinkDeliveryConfirmed>(),
              (std::vector<LinkDeliveryConfirmed>{{sent->receipt, id}}));
}

TEST(NodeLinks, BudgetRefusalOnBothSides) {
    NodeCoreConfig one;
    one.max_links = 1;
    LinkPair p(kProveNone, one, one);
    const LinkId id = p.establish();

    // Opening side: nothing is made or sent, and the refusal is reported.
    const auto frames = p.sim.frames.size();
    auto refused = p.a->open_link(p.destination.hash, p.identity.ed25519_public());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), LinkError::table_full(1));
    EXPECT_EQ(p.a->links.size(), 1u);
    p.sim.take(p.a, p.a->process_transport_actions());
    EXPECT_EQ(p.a.events_of<LinkRefused>(), (std::vector<LinkRefused>{{p.destination.hash, 1, 1}}));
    EXPECT_EQ(p.sim.frames.size(), frames);

    // Accepting side: a request from a third node creates nothing at b.
    auto& c = p.sim.add_node("c");
    p.sim.connect(c, 1, p.b, 2);
    auto opened = c->open_link(p.destination.hash, p.identity.ed25519_public());
    ASSERT_TRUE(opened);
    p.sim.take(c, std::move(opened->output));
    p.sim.settle();
    EXPECT_EQ(p.b.events_of<LinkRefused>(), (std::vector<LinkRefused>{{p.destination.hash, 1, 1}}));
    EXPECT_EQ(p.b->links.size(), 1u);
    EXPECT_TRUE(p.b->links.contains(id));
    EXPECT_EQ(p.b->transport.local_destinations,
              (std::set{p.destination.hash, link_destination(id)}));
    EXPECT_TRUE(c.events_of<LinkEstablished>().empty());
}

TEST(NodeLinks, DuplicateRequestGetsTheSameProofBytes) {
    LinkPair p;
    // Hold the proofs back so the link stays waiting for its RTT packet.
    p.sim.drop_if = [](const NodeSim::Frame& f) { return is_link_proof(f); };
    const LinkId id = p.establish();
    const Link& waiting = p.link_at(p.b, id);
    const LinkPhase phase = waiting.phase;
    ASSERT_TRUE(std::holds_alternative<link_phase::PendingIncoming>(phase));

    const auto request = std::find_if(p.sim.frames.begin(), p.sim.frames.end(), is_link_request);
    ASSERT_NE(request, p.sim.frames.end());
    const Bytes request_bytes = request->bytes;
    p.sim.time().advance_ms(250);
    p.sim.inject(p.b, 1, request_bytes);

    std::vector<Bytes> proofs;
    for (const auto& f : p.sim.frames)
        if (is_link_proof(f)) proofs.push_back(f.bytes);
    ASSERT_EQ(proofs.size(), 2u);
    EXPECT_EQ(proofs[0], proofs[1]);
    EXPECT_EQ(p.b->links.size(), 1u);
    EXPECT_EQ(waiting.phase, phase) << "the repeat leaves the proof time alone";
    EXPECT_TRUE(p.b.events.empty());

    // Once established, a repeat is ignored.
    p.sim.drop_if = nullptr;
    p.sim.inject(p.b, 1, request_bytes);
    p.sim.settle();
    ASSERT_EQ(p.b.events_of<LinkEstablished>().size(), 1u);
    const auto before = p.sim.frames.size();
    p.sim.inject(p.b, 1, request_bytes);
    EXPECT_EQ(p.sim.frames.size(), before);
}

TEST(NodeLinks, CloseReachesThePeerAndLeavesNoTrace) {
    LinkPair p;
    const LinkId id = p.establish();
    auto sent = p.a->send_on_link(id, as_bytes("pending receipt"));
    p.sim.take(p.a, std::move(sent->output));
    p.sim.take(p.a, p.a->close_link(id));
    EXPECT_EQ(p.a.events_of<LinkClosed>(),
              (std::vector<LinkClosed>{{true, 0, id, p.destination.hash}}));
    p.sim.settle();
    EXPECT_EQ(p.b.events_of<LinkClosed>(),
              (std::vector<LinkClosed>{{false, 3, id, p.destination.hash}}));
    expect_no_link_trace(*p.a, {});
    expect_no_link_trace(*p.b, {p.destination.hash});

    // Closing again, or sending, finds nothing.
    const auto events = p.a.events.size();
    p.sim.take(p.a, p.a->close_link(id));
    EXPECT_EQ(p.a.events.size(), events);
    EXPECT_EQ(p.a->send_on_link(id, as_bytes("x")).error(), NodeSendErrorKind::NoLink);
}

TEST(NodeLinks, TransfersFailWithTheirLinkBeforeItCloses) {
    LinkPair p;
    const LinkId current = p.establish();
    const LinkId first = rekeyed_from(*p.a, current, 0xB2);
    Link& link = p.link_at(p.a, current);
    OutgoingResource out;
    out.hash.fill(0x0A);
    IncomingResource in;
    in.hash.fill(0x1B);
    link.set_incoming_resource(in);
    link.set_outgoing_resource(out);

    p.a.events.clear();
    p.sim.take(p.a, p.a->close_link(first));
    const std::uint8_t closed = ResourceError(ResourceErrorKind::LinkClosed).code();
    EXPECT_EQ(p.a.events, (std::vector<NodeEvent>{
                              ResourceFailed{true, closed, first, out.hash},
                              ResourceFailed{false, closed, first, in.hash},
                              LinkClosed{true, 0, first, p.destination.hash},
                          }));
    expect_no_link_trace(*p.a, {});
}

TEST(NodeLinks, ClosingAPendingLinkSendsNothing) {
    LinkPair p;
    p.sim.drop_if = [](const NodeSim::Frame&) { return true; };
    const LinkId id = p.establish();
    const auto frames = p.sim.frames.size();
    p.sim.take(p.a, p.a->close_link(id));
    EXPECT_EQ(p.sim.frames.size(), frames);
    EXPECT_EQ(p.a.events_of<LinkClosed>(),
              (std::vector<LinkClosed>{{true, 0, id, p.destination.hash}}));
    expect_no_link_trace(*p.a, {});
}

// A request whose X25519 key gives no shared secret cannot be proven; each used to leave an
// unprovable record behind for good, filling the link budget.
TEST(NodeLinks, UnusableKeyRequestsLeaveTheTablesAsTheyWere) {
    NodeCoreConfig b_config;
    b_config.max_links = 1;
    LinkPair p(kProveNone, {}, b_config);
    SeededRandom rng(99);
    const auto frames = p.sim.frames.size();
    for (int i = 0; i < 100; ++i) {
        Link forged = Link::new_outgoing(p.destination.hash, rng);
        Bytes request = forged.build_link_request(std::nullopt, 0, std::nullopt);
        std::fill_n(request.begin() + kHeader1Size, 32, 0);
        p.sim.inject(p.b, 1, request);
    }
    EXPECT_EQ(p.sim.frames.size(), frames) << "no proof was sent";
    expect_no_link_trace(*p.b, {p.destination.hash});
    EXPECT_TRUE(p.b.events_of<LinkRefused>().empty());

    const LinkId id = p.establish();
    EXPECT_EQ(p.b.events_of<LinkEstablished>().size(), 1u);
    EXPECT_TRUE(p.b->links.contains(id));
}

// Anyone can send link requests, and each costs the node a key exchange, a signature and a
// link record: only so many proven links may wait for their RTT packet, whatever max_links
// says. The one waiting longest goes first, and an established link never does.
TEST(NodeLinks, AFloodOfRequestsPushesOutOnlyTheLongestWaiting) {
    struct Case {
        std::optional<std::uint64_t> max_pending;
        std::uint64_t link_table;
        std::size_t waiting;
    };
    for (const Case c : {Case{std::nullopt, 3, 3}, Case{2, 8192, 2}}) {
        SCOPED_TRACE(c.waiting);
        NodeSim sim;
        TableCapacities caps = TableCapacities::compact_profile();
        caps.link_table = c.link_table;
        NodeCoreConfig b_config;
        b_config.max_pending_links = c.max_pending;
        auto& a = sim.add_node("a");
        auto& b = sim.add_node("b", b_config, caps);
        sim.connect(a, 1, b, 1);
        const Identity identity = Identity::from_rng(*b->rng);
        const Destination destination = link_destination_for(identity, kProveNone);
        b->register_destination(destination);
        auto opened = a->open_link(destination.hash, identity.ed25519_public());
        ASSERT_TRUE(opened);
        sim.take(a, std::move(opened->output));
        sim.settle();
        const LinkId established = opened->link_id;
        ASSERT_EQ(b.events_of<LinkEstablished>().size(), 1u);

        // Initiators that never answer the proof.
        SeededRandom rng(7);
        std::vector<LinkId> flood;
        for (int i = 0; i < 10; ++i) {
            Link forged = Link::new_outgoing(destination.hash, rng);
            sim.inject(b, 1, forged.build_link_request(std::nullopt, 0, std::nullopt));
            flood.push_back(forged.link_id);
        }
        EXPECT_EQ(b->links.size(), c.waiting + 1);
        EXPECT_EQ(b->pending_link_count(), c.waiting);
        EXPECT_TRUE(b->links.contains(established));
        for (std::size_t i = 0; i < flood.size(); ++i)
            EXPECT_EQ(b->links.contains(flood[i]), i >= flood.size() - c.waiting) << i;
        EXPECT_EQ(
            b->transport.counters.drops[static_cast<std::size_t>(DropReason::PendingLinkEvicted)],
            flood.size() - c.waiting);
        // A pushed-out link leaves nothing behind, and is reported like a timed-out one.
        EXPECT_FALSE(b->transport.local_destinations.contains(link_destination(flood[0])));
        EXPECT_EQ(b.events_of<LinkClosed>().front(),
                  (LinkClosed{false, 1, flood[0], destination.hash}));

        // The established link still carries data both ways.
        auto sent = a->send_on_link(established, as_bytes("still here"));
        ASSERT_TRUE(sent);
        sim.take(a, std::move(sent->output));
        sim.settle();
        ASSERT_EQ(b.events_of<LinkDataReceived>().size(), 1u);
        EXPECT_EQ(b.events_of<LinkDataReceived>()[0].data, to_bytes(as_bytes("still here")));
    }
}

// Anyone can send link requests the node must drop, and each used to log a warning. Over five
// minutes 30,000 of them write the line budget's worth, 20 a minute, and nothing else; the
// first line of each minute tells how many the minute before held back.
TEST(NodeLinks, DroppedRequestsWriteBoundedLines) {
    LinkPair p;
    SeededRandom rng(11);
    const Bytes valid = Link::new_outgoing(p.destination.hash, rng)
                            .build_link_request(std::nullopt, 0, std::nullopt);
    AllLogLines log;
    for (std::uint32_t i = 0; i < 30'000; ++i) {
        // Too short to hold the initiator's keys; a request (and link id) of its own each.
        Bytes request(valid.begin(), valid.begin() + kHeader1Size);
        for (int k = 0; k < 10; ++k)
            for (int shift = 24; shift >= 0; shift -= 8)
                request.push_back(static_cast<std::uint8_t>((i + k) >> shift));
        p.sim.inject(p.b, 1, request);
        if (i % 100 == 99) p.sim.advance(1'000);
    }
    EXPECT_TRUE(p.b->links.empty());
    const auto lines = log.lines();
    EXPECT_EQ(lines.size(), 100u) << (lines.empty() ? "" : lines.front());
    EXPECT_EQ(log.count("Dropped link request"), 100u);
    EXPECT_EQ(log.count("e=invalid link request data (5980 similar lines not shown)"), 4u);
}

// The link id is computable from the request on the wire, so anyone can send a proof for it.
TEST(NodeLinks, AForgedProofDoesNotKillTheLinkBeingOpened) {
    LinkPair p;
    p.sim.drop_if = [](const NodeSim::Frame& f) { return is_link_proof(f); };
    const LinkId id = p.establish();
    const auto real = std::find_if(p.sim.frames.begin(), p.sim.frames.end(), is_link_proof);
    ASSERT_NE(real, p.sim.frames.end());
    const Bytes real_proof = real->bytes;
    p.sim.drop_if = nullptr;

    SeededRandom rng(5);
    for (std::size_t len : {99u, 96u, 50u, 0u}) {
        Bytes garbage(len);
        rng.fill(garbage);
        p.sim.inject(p.a, 1, link_packet(id, PacketType::Proof, 0xFF, garbage));
    }
    const Link& waiting = p.link_at(p.a, id);
    EXPECT_EQ(waiting.state, LinkState::Pending);
    EXPECT_TRUE(waiting.has_own_x25519_private());
    EXPECT_FALSE(waiting.attached_interface) << "an unverified proof names no interface";
    EXPECT_TRUE(p.a.events_of<LinkClosed>().empty());

    p.sim.inject(p.a, 1, real_proof);
    p.sim.settle();
    EXPECT_EQ(p.a.events_of<LinkEstablished>().size(), 1u);
    EXPECT_EQ(p.b.events_of<LinkEstablished>().size(), 1u);

    // A second copy of the real proof after establishment changes nothing.
    const auto events = p.a.events.size();
    p.sim.inject(p.a, 1, real_proof);
    EXPECT_EQ(p.a.events.size(), events);
    EXPECT_EQ(p.link_at(p.a, id).state, LinkState::Active);
}

TEST(NodeLinks, AProofWithoutAPeerKeyClosesTheLink) {
    LinkPair p;
    // An all-zero Ed25519 key is not a usable point: the link opens without a peer key.
    ASSERT_FALSE(ed25519_public_key_valid(Ed25519PublicKey{}));
    auto opened = p.a->open_link(p.destination.hash, Ed25519PublicKey{});
    ASSERT_TRUE(opened);
    p.sim.take(p.a, std::move(opened->output));
    p.sim.settle();
    EXPECT_EQ(p.a.events_of<LinkClosed>(),
              (std::vector<LinkClosed>{{true, 2, opened->link_id, p.destination.hash}}));
    EXPECT_TRUE(p.a->links.empty());
}

TEST(NodeLinks, BadInputChangesNothing) {
    LinkPair p;
    const LinkId id = p.establish();
    const auto frames = p.sim.frames.size();
    auto drops = [&](NodeCore& n) { return n.transport.counters.drops; };
    const auto b_drops = drops(*p.b);
    const auto b_events = p.b.events.size();

    // A proof for a link nobody has only counts a drop.
    LinkId unknown;
    unknown.bytes.fill(0x77);
    p.sim.inject(p.b, 1, link_packet(unknown, PacketType::Proof, 0xFF, Bytes(99, 1)));
    auto expected = b_drops;
    expected[static_cast<std::size_t>(DropReason::LrproofNoLink)] += 1;
    EXPECT_EQ(drops(*p.b), expected);
    EXPECT_EQ(p.b->links.size(), 1u);

    // Data for an unknown link, and garbage on the link, change nothing either.
    p.sim.inject(p.b, 1, link_packet(unknown, PacketType::Data, 0x00, Bytes(64, 2)));
    for (std::uint8_t ctx : {0x00, 0xFC, 0xFE, 0x0E}) {
        Bytes garbage(80, ctx);
        p.sim.inject(p.b, 1, link_packet(id, PacketType::Data, ctx, garbage));
    }
    EXPECT_EQ(p.link_at(p.b, id).state, LinkState::Active);
    EXPECT_EQ(p.sim.frames.size(), frames);
    for (std::size_t i = b_events; i < p.b.events.size(); ++i)
        EXPECT_TRUE(std::holds_alternative<PacketDropped>(p.b.events[i]))
            << debug_string(kind_of(p.b.events[i]));
}

TEST(NodeLinks, RequestsToHashesThatTakeNoLinksCreateNothing) {
    LinkPair p;
    const LinkId id = p.establish();
    // Out: registered for sending only.
    Destination out =
        *Destination::create(p.identity, Direction::Out, DestinationType::Single, "test", {"out"});
    p.b->register_destination(out);
    SeededRandom rng(3);
    const auto frames = p.sim.frames.size();
    // A link id is delivered locally too, but is no destination.
    for (const DestinationHash& target : {out.hash, link_destination(id), DestinationHash{}}) {
        Link forged = Link::new_outgoing(target, rng);
        p.sim.inject(p.b, 1, forged.build_link_request(std::nullopt, 0, std::nullopt));
    }
    EXPECT_EQ(p.sim.frames.size(), frames);
    EXPECT_EQ(p.b->links.size(), 1u);
    EXPECT_EQ(p.b->transport.local_destinations,
              (std::set{p.destination.hash, link_destination(id)}));
}

TEST(NodeLinks, StaleLinkRecoversOnData) {
    LinkPair p;
    const LinkId id = p.establish();
    p.link_at(p.b, id).state = LinkState::Stale;
    auto sent = p.a->send_on_link(id, as_bytes("wake"));
    p.sim.take(p.a, std::move(sent->output));
    p.sim.settle();
    ASSERT_GE(p.b.events.size(), 2u);
    EXPECT_EQ(std::get<LinkRecovered>(p.b.events[p.b.events.size() - 2]), LinkRecovered{id});
    EXPECT_EQ(std::get<LinkDataReceived>(p.b.events.back()).data, to_bytes(as_bytes("wake")));
    EXPECT_EQ(p.link_at(p.b, id).state, LinkState::Active);
}

TEST(NodeLinks, KeepalivesAreAnsweredByTheResponderOnly) {
    LinkPair p;
    const LinkId id = p.establish();
    const Bytes from_a = *p.link_at(p.a, id).build_keepalive_packet();
    const Bytes from_b = *p.link_at(p.b, id).build_keepalive_packet();
    p.a->send_link_packet(id, from_a);
    p.sim.take(p.a, p.a->process_transport_actions());
    p.sim.settle();
    EXPECT_EQ(p.link_at(p.a, id).keepalives_acked, 1u);

    // Each end's own keepalive byte coming back is neither answered nor counted.
    const auto frames = p.sim.frames.size();
    p.sim.inject(p.a, 1, from_a);
    p.sim.inject(p.b, 1, from_b);
    EXPECT_EQ(p.sim.frames.size(), frames);
    EXPECT_EQ(p.link_at(p.a, id).keepalives_acked, 1u);
    EXPECT_TRUE(p.a.events_of<LinkRecovered>().empty());
}

TEST(NodeLinks, ARetriedLinkIsReachedAndReportedByItsFirstId) {
    LinkPair p;
    const LinkId current = p.establish();
    const LinkId first = rekeyed_from(*p.a, current, 0xA1);

    auto sent = p.a->send_on_link(first, as_bytes("via alias"));
    ASSERT_TRUE(sent);
    EXPECT_EQ(p.a->channel_receipts.back().link, current);
    p.sim.take(p.a, std::move(sent->output));
    EXPECT_EQ(p.a->get_link(first), p.a->get_link(current));
    // Events about the record carry the id the application was given.
    auto back = p.b->send_on_link(current, as_bytes("reply"));
    p.sim.take(p.b, std::move(back->output));
    p.sim.settle();
    EXPECT_EQ(p.a.events_of<LinkDataReceived>(),
              (std::vector<LinkDataReceived>{{to_bytes(as_bytes("reply")), first}}));

    p.sim.take(p.a, p.a->close_link(first));
    EXPECT_EQ(p.a.events_of<LinkClosed>(),
              (std::vector<LinkClosed>{{true, 0, first, p.destination.hash}}));
    expect_no_link_trace(*p.a, {});
}

// A lossy, duplicating, reordering wire: links still come up and data still gets through.
TEST(NodeLinks, LossyWireSoak) {
    WireFaults faults{
        .drop = 0.05, .duplicate = 0.1, .reorder = 0.2, .delay_ms = 20, .jitter_ms = 30};
    LinkPair p(kProveAll);
    p.sim.set_faults(p.a, 1, faults);
    int established = 0;
    int confirmed = 0;
    for (int round = 0; round < 20; ++round) {
        const LinkId id = p.open();
        p.sim.advance(500);
        if (!p.a->get_link(id) || p.a->get_link(id)->state != LinkState::Active) {
            p.sim.take(p.a, p.a->close_link(id));
            p.sim.advance(500);
            continue;
        }
        ++established;
        auto sent = p.a->send_on_link(id, as_bytes("soak"));
        ASSERT_TRUE(sent);
        p.sim.take(p.a, std::move(sent->output));
        p.sim.advance(3000);
        confirmed +=
            static_cast<int>(std::count(p.a.events.begin(), p.a.events.end(),
                                        NodeEvent(LinkDeliveryConfirmed{sent->receipt, id})));
        p.sim.take(p.a, p.a->close_link(id));
        p.sim.advance(500);
    }
    EXPECT_GE(established, 14);
    EXPECT_GE(confirmed, 10);
    // Every receipt was settled one way or the other, and nothing is left behind at a.
    EXPECT_EQ(
        p.a.events_of<LinkDeliveryConfirmed>().size() + p.a.events_of<LinkDeliveryFailed>().size(),
        static_cast<std::size_t>(established));
    expect_no_link_trace(*p.a, {});
}

}  // namespace
}  // namespace vorlane_core::test
