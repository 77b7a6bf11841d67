// The figures of the node's link handling, case by case: first-hop terms and retries when
// opening, RTTs from proofs, receipt deadlines and order, MDU limits, the numbers in the link
// lines, and output merging.
#include <gtest/gtest.h>

#include "core/tests/node_link_harness.hpp"

namespace vorlane_core::test {
namespace {

using namespace node_event;

// Gives every byte the same value, so multi-hop paths in these tests always name one fixed next
// hop.
TransportId next_hop_id() {
    TransportId t;
    t.bytes.fill(0x3C);
    return t;
}

// One node core and the destination it opens links to, with no wire: outputs are read
// directly.
struct Opener {
    NodeSim sim;
    // Initialised from `sim`, so `sim` must stay declared above this member; members are built in
    // declaration order.
    NodeSim::Node& a = sim.add_node("a");
    // A fixed seed makes the identity, and therefore the destination hash, the same on every run.
    SeededRandom rng{21};
    Identity identity = Identity::from_rng(rng);
    Destination destination = link_destination_for(identity, kProveNone);

    // A one-hop path leaves `next_hop` unset and counts as direct. Any larger hop count names the
    // fixed next hop, which the opening test expects to produce the larger request header.
    void add_path(std::uint8_t hops, InterfaceId interface = 1) {
        PathEntry path;
        path.expires = 1'000'000'000;
        path.interface = interface;
        path.hops = hops;
        if (hops > 1) path.next_hop = next_hop_id();
        a->transport.storage.insert_path(destination.hash, path);
    }
    // Dereferences the result, so every caller must expect the open to succeed.
    OpenedLink open(std::optional<std::uint64_t> first_hop_timeout = std::nullopt) {
        return *a->open_link(destination.hash, identity.ed25519_public(), first_hop_timeout);
    }
    // The request bytes an output carries.
    static Bytes request_of(const NodeOutput& out) {
        // Reads `data` from whichever action alternative is held and returns the first frame typed
        // as a link request. If none is found, it records a failure and returns empty bytes, so
        // the size checks that follow fail too instead of crashing.
        for (const auto& action : out.actions) {
            const Bytes& data =
                std::visit([](const auto& x) -> const Bytes& { return x.data; }, action);
            if (frame_type(data) == PacketType::LinkRequest) return data;
        }
        ADD_FAILURE() << "no link request in the output";
        return {};
    }
};

TEST(NodeLinkTables, OpeningTermsRetriesAndRouting) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> timeout;
        std::optional<std::uint8_t> path_hops;
        std::optional<std::uint32_t> bitrate;
        std::uint64_t first_hop_ms;
        std::uint8_t hops;
        std::uint8_t retries_left;
        bool routed;
        bool assumed_rate_line;
    };
    // Worked figures from the table: a 20,000 ms caller timeout over 5 hops gives a 14,000 ms
    // first-hop term, while 5,000 ms gives 0. A known 1,200 bitrate gives 3,333. With no bitrate,
    // 3 hops give 13,333 and a direct hop gives 0. Retries left are 2 for one hop or no path, 3
    // for 3 hops and 5 for 5.
    const Case cases[] = {
        {"caller timeout below the allowance", 5'000, 1, std::nullopt, 0, 1, 2, true, false},
        {"caller timeout", 20'000, 5, std::nullopt, 14'000, 5, 5, true, false},
        {"next-hop bitrate", std::nullopt, 1, 1'200, 3'333, 1, 2, true, false},
        {"bitrate unknown, relayed", std::nullopt, 3, std::nullopt, 13'333, 3, 3, true, true},
        {"bitrate unknown, direct", std::nullopt, 1, std::nullopt, 0, 1, 2, true, false},
        {"no path", std::nullopt, std::nullopt, std::nullopt, 0, 1, 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Captured per case, so each case's line counts start from zero.
        LogCaptureGuard log({kLinkMgmtLogTarget, kLinkLogTarget});
        // A fresh opener per case keeps paths and bitrates from carrying over between cases.
        Opener o;
        if (c.path_hops) o.add_path(*c.path_hops);
        // Sets the rate on interface 1, the interface `add_path` uses by default.
        if (c.bitrate) o.a->transport.interface_bitrates[1] = *c.bitrate;
        const OpenedLink opened = o.open(c.timeout);
        const Link& link = *o.a->links.at(opened.link_id);
        EXPECT_EQ(link.first_hop_ms, c.first_hop_ms);
        EXPECT_EQ(link.hops, c.hops);
        // The second field, 1, is the same attempt number the log line below reports as
        // `attempt=1`.
        EXPECT_EQ(o.a->link_retries.at(opened.link_id), (LinkRetryState{c.retries_left, 1}));
        EXPECT_EQ(opened.routed, c.routed);
        const Bytes request = Opener::request_of(opened.output);
        // Comparing an empty optional with 1 is false, so the no-path case expects the one-header
        // request size.
        EXPECT_EQ(request.size(),
                  c.path_hops > 1 ? kLinkRequestHeader2Size : kLinkRequestHeader1Size);
        // Only the relayed case with no known bitrate logs the fallback line.
        EXPECT_EQ(log->matching("first hop term falls back").size(), c.assumed_rate_line ? 1u : 0u);
        EXPECT_EQ(log->matching("LINK_REQUEST_TX").size(), 1u);
        EXPECT_EQ(log->matching(fmt::format("routed={} attempt=1 retries_left={}", c.routed,
                                            c.retries_left))
                      .size(),
                  1u);
    }
}

// A responder record standing in for the far end, answering a's request by hand.
struct BareResponder {
    SeededRandom rng{77};
    std::optional<Link> link;

    // Builds the far end's incoming link from the request body after its header. It derives the
    // link id from the whole request and signs the proof with the opener's identity.
    Bytes prove(const Opener& o, const Bytes& request, std::uint8_t hops) {
        link.emplace(*Link::new_incoming(ByteView(request).subspan(kHeader1Size),
                                         LinkId::from_link_request(request), o.destination.hash,
                                         rng, std::nullopt));
        Bytes proof = *link->build_link_proof(o.identity, link->mtu, kLinkModeAes256Cbc);
        // Overwrites the proof's hop byte so each case controls the hop count a's node sees, one
        // more than written.
        proof[1] = hops;
        return proof;
    }
    // The RTT in seconds a's RTT packet in `out` carries.
    double rtt_of(const NodeOutput& out) {
        for (const auto& action : out.actions) {
            // Assumes every action in the output sends on an interface; any other alternative
            // makes `std::get` throw.
            const Bytes& data = std::get<transmit::SendOnInterface>(action).data;
            // Hands the RTT packet to the responder's link, which decodes the value a reported.
            if (frame_context(data) == static_cast<std::uint8_t>(PacketContext::Lrrtt))
                return *link->handle_rtt_packet(ByteView(data).subspan(kHeader1Size));
        }
        ADD_FAILURE() << "no RTT packet";
        return -1;
    }
};

TEST(NodeLinkTables, RttFromTheProof) {
    struct Case {
        std::uint64_t after_ms;
        std::uint8_t proof_hops;  // as sent; one more on arrival
        std::optional<std::uint64_t> rtt_us;
        double reported_s;
        bool asymmetry;
    };
    // 1,234 ms is reported as 1.234 s, but 200 ms and 50 ms are reported as 0.5 s. Zero elapsed
    // time leaves `rtt_us` unset and also reports 0.5 s.
    const Case cases[] = {
        {1'234, 0, 1'234'000, 1.234, false},
        {200, 0, 200'000, 0.5, false},
        {0, 0, std::nullopt, 0.5, false},
        {50, 2, 50'000, 0.5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after_ms);
        LogCaptureGuard log({kLinkMgmtLogTarget});
        Opener o;
        BareResponder r;
        const OpenedLink opened = o.open();
        const Bytes proof = r.prove(o, Opener::request_of(opened.output), c.proof_hops);
        // The time between the request and the proof is what a measures as the RTT.
        o.sim.time().advance_ms(c.after_ms);
        const NodeOutput out = o.a->handle_inbound(1, proof);
        const Link& link = *o.a->links.at(opened.link_id);
        EXPECT_EQ(link.state, LinkState::Active);
        EXPECT_EQ(link.rtt_us, c.rtt_us);
        EXPECT_EQ(link.hops, c.proof_hops + 1);
        // With integer division: 1,234 ms gives 444,240 / 1750 = 253 s, 200 ms gives 41 s and 50
        // ms gives 10 s. With no RTT the value is 5 s.
        EXPECT_EQ(link.keepalive_s, c.rtt_us ? 360 * c.after_ms / 1750 : 5);
        EXPECT_DOUBLE_EQ(r.rtt_of(out), c.reported_s);
        EXPECT_EQ(
            out.events,
            (std::vector<NodeEvent>{LinkEstablished{true, opened.link_id, o.destination.hash}}));
        // The line is logged even in the zero-time case, where no RTT is stored.
        EXPECT_EQ(log->matching(fmt::format("established with RTT {}ms", c.after_ms)).size(), 1u);
        // The opener has no path, so the link starts at one hop. A proof arriving with 1 hop
        // matches it; one arriving with 3 logs the asymmetry.
        EXPECT_EQ(log->matching("LRPROOF hop asymmetry").size(), c.asymmetry ? 1u : 0u);
    }
}

TEST(NodeLinkTables, ReceiptDeadlinesAndTheMdu) {
    struct Case {
        std::optional<std::uint64_t> rtt_us;
        std::uint64_t wait_ms;
    };
    // A 400 ms RTT gives a 2,400 ms wait, six times the RTT. A 100 ms RTT still gives 1,000 ms,
    // and no RTT gives 3,000 ms.
    for (const Case c : {Case{100'000, 1'000}, Case{400'000, 2'400}, Case{std::nullopt, 3'000}}) {
        LinkPair p;
        const LinkId id = p.establish();
        p.link_at(p.a, id).rtt_us = c.rtt_us;
        p.sim.time().advance_ms(777);
        // 431 bytes is accepted and 432 is refused as too large, so 431 is the largest payload on
        // this link.
        auto sent = p.a->send_on_link(id, Bytes(431, 1));
        ASSERT_TRUE(sent);
        // The expectation takes the send time to be 777, the advance alone.
        EXPECT_EQ(p.a->channel_receipts.back().deadline_ms, 777 + c.wait_ms);
        EXPECT_EQ(p.a->channel_receipts.back().hash, sent->receipt);
        EXPECT_EQ(p.a->send_on_link(id, Bytes(432, 1)).error(), NodeSendErrorKind::TooLarge);
    }
    // Twice the same data: two packets, two receipts.
    LinkPair p;
    const LinkId id = p.establish();
    // Identical payloads still get distinct receipts, so receipts are not keyed on the data alone.
    auto one = p.a->send_on_link(id, as_bytes("same"));
    auto two = p.a->send_on_link(id, as_bytes("same"));
    EXPECT_NE(one->receipt, two->receipt);
    EXPECT_EQ(p.a->channel_receipts.size(), 2u);
}

TEST(NodeLinkTables, SendAndProveRefusals) {
    LinkPair p;
    // With proofs dropped, the link stays pending. A pending link refuses sends as failed and
    // proofs as an invalid state, whereas an unknown id is reported as missing.
    p.sim.drop_if = [](const NodeSim::Frame& f) { return is_link_proof(f); };
    const LinkId id = p.establish();
    LinkId unknown;
    unknown.bytes.fill(9);
    EXPECT_EQ(p.a->send_on_link(unknown, as_bytes("x")).error(), NodeSendErrorKind::NoLink);
    EXPECT_EQ(p.a->send_on_link(id, as_bytes("x")).error(), NodeSendErrorKind::LinkFailed);
    EXPECT_EQ(p.a->prove_link_packet(unknown, Hash32{}).error(), LinkErrorKind::NotFound);
    EXPECT_EQ(p.a->prove_link_packet(id, Hash32{}).error(), LinkErrorKind::InvalidState);
    // None of the refused calls leaves a receipt behind.
    EXPECT_TRUE(p.a->channel_receipts.empty());
}

TEST(NodeLinkTables, KeepaliveAnswerLineShowsWholeSeconds) {
    LinkPair p;
    const LinkId id = p.establish();
    LogCaptureGuard log({kLinkLogTarget});
    // 12,345 ms is logged as `t_ms=12000`: whole seconds, with the remainder dropped.
    p.sim.time().set_monotonic_ms(12'345);
    p.a->send_link_packet(id, *p.link_at(p.a, id).build_keepalive_packet());
    p.sim.take(p.a, p.a->process_transport_actions());
    p.sim.settle();
    EXPECT_EQ(log->matching("LINK_ACTIVITY"),
              std::vector<std::string>{fmt::format(
                  "LINK_ACTIVITY link={} kind=keepalive_resp t_ms=12000 keepalives_sent=0 "
                  "keepalives_acked=1",
                  id)});
}

// The responder's establishment line after the initiator's RTT packet, with a bare initiator
// that can report any RTT.
TEST(NodeLinkTables, ResponderInactivityTimeoutFromTheRtt) {
    // A 0.3 s RTT adds one second to the responder's inactivity timeout and 0.24 s adds none. Each
    // sum is then multiplied by 1000 in the expected line.
    for (auto [rtt_s, rtt_term] : {std::pair{0.3, 1u}, std::pair{0.24, 0u}}) {
        LogCaptureGuard log({kLinkLogTarget});
        LinkPair p;
        // A bare initiator built outside node a lets the test choose the RTT it reports.
        Link initiator = Link::new_outgoing(p.destination.hash, *p.a->rng);
        const Bytes request = initiator.build_link_request(std::nullopt, 0, std::nullopt);
        ASSERT_TRUE(initiator.set_peer_signing_key(p.identity.ed25519_public()));
        p.sim.inject(p.b, 1, request);
        const Link& link = p.link_at(p.b, initiator.link_id);
        ASSERT_TRUE(link.pending_proof_packet);
        // The initiator must accept the proof b holds before it can build the RTT packet that
        // completes b's side.
        ASSERT_TRUE(
            initiator.validate_link_proof(ByteView(*link.pending_proof_packet).subspan(19)));
        p.sim.inject(p.b, 1, *initiator.build_rtt_packet(*p.a->rng, rtt_s));
        ASSERT_EQ(link.state, LinkState::Active);
        EXPECT_EQ(log->matching("LINK_ESTAB"),
                  std::vector<std::string>{
                      fmt::format("LINK_ESTAB link={} rtt_ms={} keepalive_s={} stale_s={} "
                                  "inactivity_timeout_ms={} hops=1 initiator=false",
                                  initiator.link_id, link.rtt_ms(), link.keepalive_s, link.stale_s,
                                  (link.stale_s + rtt_term + 5) * 1000)});
    }
}

TEST(NodeLinkTables, UnknownContextByte) {
    LinkPair p;
    const LinkId id = p.establish();
    // Context byte 0xF0, logged as 240, is not one the node interprets.
    const Bytes raw = link_packet(id, PacketType::Data, 0xF0, Bytes(32, 1));
    const Packet packet = *Packet::unpack(raw);
    {
        LogCaptureGuard log({kLinkMgmtLogTarget, kLinkLogTarget});
        const auto events = p.b->pending_events.size();
        // Called directly, the packet reaches link handling: it logs activity and then the
        // unrecognised-context line, and queues no event.
        p.b->handle_link_packet(packet, raw, std::nullopt, 5'000, 1);
        EXPECT_EQ(log->lines, (std::vector<std::string>{
                                  fmt::format("LINK_ACTIVITY link={} kind=data t_ms=5000 "
                                              "ctx=Unknown(240)",
                                              id),
                                  fmt::format("Link packet with unrecognised context byte, not "
                                              "interpreted link={} ctx=240",
                                              id)}));
        EXPECT_EQ(p.b->pending_events.size(), events);
    }
    // Arriving from the wire, the drain drops it before link handling and counts the drop.
    const auto before =
        p.b->transport.counters.drops[static_cast<std::size_t>(DropReason::UnknownContext)];
    // Arriving through the wire, the packet is dropped and counted before it reaches link
    // handling.
    p.sim.inject(p.b, 1, raw);
    EXPECT_EQ(p.b->transport.counters.drops[static_cast<std::size_t>(DropReason::UnknownContext)],
              before + 1);
}

TEST(NodeLinkTables, ReceiptListOrderAndExpiry) {
    NodeSim sim;
    NodeCore& n = *sim.add_node("n").core;
    LinkId l1, l2;
    l1.bytes.fill(1);
    l2.bytes.fill(2);
    auto packet = [](std::uint8_t tag) { return Bytes(40, tag); };

    // [R1 expired, R2 live, R3 expired] gives R1 then R3 and keeps R2.
    n.register_data_receipt(packet(1), l1, 100);
    n.register_data_receipt(packet(2), l1, 500);
    n.register_data_receipt(packet(3), l2, 90);
    // The next deadline is the smallest one held (90), not the first or the last registered.
    EXPECT_EQ(n.next_channel_receipt_deadline(), std::optional<std::uint64_t>(90));
    // A deadline equal to the current time counts as expired. Expired receipts come back in
    // registration order (1, then 3), not deadline order.
    auto expired = n.take_expired_channel_receipts(100);
    ASSERT_EQ(expired.size(), 2u);
    EXPECT_EQ(expired[0].hash, packet_hash(packet(1)));
    EXPECT_EQ(expired[1].hash, packet_hash(packet(3)));
    ASSERT_EQ(n.channel_receipts.size(), 1u);
    EXPECT_EQ(n.channel_receipts[0].hash, packet_hash(packet(2)));
    // [R1 expired, R2 expired] gives R1 then R2.
    n.register_data_receipt(packet(4), l1, 200);
    expired = n.take_expired_channel_receipts(1'000);
    ASSERT_EQ(expired.size(), 2u);
    EXPECT_EQ(expired[0].hash, packet_hash(packet(2)));
    EXPECT_EQ(expired[1].hash, packet_hash(packet(4)));
    EXPECT_EQ(n.next_channel_receipt_deadline(), std::nullopt);

    // Replacement: the same packet twice, the same link and sequence twice.
    n.register_data_receipt(packet(5), l1, 10);
    // Registering the same packet again replaces its entry, and the later deadline of 20 wins.
    n.register_data_receipt(packet(5), l1, 20);
    n.register_channel_receipt(packet(6), l2, 7, 1'000);
    // The same link and sequence replaces packet 6 with packet 7. Sequence 7 on the other link
    // stays a separate entry. The stored deadline for the 2,000 passed here reads 32,000.
    n.register_channel_receipt(packet(7), l2, 7, 2'000);
    n.register_channel_receipt(packet(8), l1, 7, 2'000);
    ASSERT_EQ(n.channel_receipts.size(), 3u);
    EXPECT_EQ(n.channel_receipts[0].deadline_ms, 20u);
    EXPECT_EQ(n.channel_receipts[1].hash, packet_hash(packet(7)));
    EXPECT_EQ(n.channel_receipts[1].deadline_ms, 32'000u);
    EXPECT_EQ(n.channel_receipts[1].channel_seq, std::optional<std::uint16_t>(7));

    // Lookup keeps the receipt, taking removes it; the tick's expiry reports only plain data.
    Hash16 t7;
    // Lookups use the first 16 bytes of the packet hash.
    std::copy_n(packet_hash(packet(7)).begin(), 16, t7.begin());
    EXPECT_EQ(n.find_channel_receipt(t7), (std::pair{l2, packet_hash(packet(7))}));
    // The outer optional says a receipt was found; the inner one is its channel sequence.
    EXPECT_EQ(n.take_channel_receipt(t7), std::optional(std::optional<std::uint16_t>(7)));
    EXPECT_EQ(n.take_channel_receipt(t7), std::nullopt);
    // Both remaining entries expire, but only packet 5, registered as plain data, yields a failure
    // event; the channel receipt for packet 8 goes silently.
    n.expire_channel_receipts(100'000);
    EXPECT_EQ(n.pending_events,
              (std::vector<NodeEvent>{LinkDeliveryFailed{packet_hash(packet(5)), l1}}));
    EXPECT_TRUE(n.channel_receipts.empty());
}

TEST(NodeLinkTables, OutputMergeKeepsOrderAndTheEarlierDeadline) {
    using D = std::optional<std::uint64_t>;
    // The merged deadline is the earlier of the two, and an empty deadline counts as none rather
    // than as the earliest.
    const std::tuple<D, D, D> cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, 500, 500},
        {700, 500, 500},
        {500, 700, 500},
        {500, std::nullopt, 500},
    };
    for (auto [first, second, merged] : cases) {
        const auto kept = std::make_shared<const Bytes>(Bytes{1});
        NodeOutput a{first, {transmit::SendOnInterface{1, {1}, {}}}, {PathLost{}}, {}};
        NodeOutput b{second, {transmit::SendOnInterface{2, {2}, {}}}, {InterfaceDown{4}}, {kept}};
        // a keeps its own actions and events first and appends b's, and b's released buffers move
        // into a.
        a.merge(std::move(b));
        EXPECT_EQ(a.released, (std::vector<std::shared_ptr<const void>>{kept}));
        EXPECT_EQ(a.next_deadline_ms, merged);
        ASSERT_EQ(a.actions.size(), 2u);
        EXPECT_EQ(std::get<transmit::SendOnInterface>(a.actions[1]).interface, 2u);
        EXPECT_EQ(a.events, (std::vector<NodeEvent>{PathLost{}, InterfaceDown{4}}));
    }
}

TEST(NodeLinkTables, EventKindsAndCloseReasons) {
    EXPECT_EQ(kind_of(NodeEvent{LinkClosed{}}), NodeEventKind::LinkClosed);
    EXPECT_EQ(debug_string(NodeEventKind::InterfaceDown), "InterfaceDown");
    NodeEvent refused = LinkRefused{};
    // A refusal carries no link id, so the lookup gives null; a data event has one.
    EXPECT_EQ(event_link_id(refused), nullptr);
    NodeEvent data = LinkDataReceived{};
    EXPECT_NE(event_link_id(data), nullptr);
    for (auto [reason, code, name] :
         {std::tuple{LinkCloseReason::LocalClose, 0, "LocalClose"},
          std::tuple{LinkCloseReason::ProofInvalid, 2, "ProofInvalid"},
          std::tuple{LinkCloseReason::IdentifyRejected, 6, "IdentifyRejected"}}) {
        // Pins the numeric value and debug name of each close reason.
        EXPECT_EQ(static_cast<int>(reason), code);
        EXPECT_EQ(debug_string(reason), name);
    }
}

}  // namespace
}  // namespace vorlane_core::test
