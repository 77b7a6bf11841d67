/*
 * Exercises how the transport relays and answers traffic: forwarding by the path table, the hop
 * limit, which nodes forward, path solicitation, plain broadcasts, link routing, and proofs
 * handled through link entries, receipts and the reverse table. Each case builds a fresh Transport
 * through the harness, feeds frames in through `receive` (the inbound dispatch) or calls a method
 * directly, then reads `take_transmit`, `take_events`, counters and storage. The manual clock on
 * `w.time` must be set before a frame arrives, because the entries that frame creates or refreshes
 * are stamped with that time. An `EventCaptureGuard` must exist before the call whose log records
 * a case inspects.
 */
#include <gtest/gtest.h>

#include "core/tests/transport_harness.hpp"

using namespace vorlane_core;
using namespace vorlane_core::test;

namespace {

// One world and one transport per case, so no table or counter state leaks between cases;
// interfaces 1 to 3 are registered as "if1" to "if3", while `kClient` is left unregistered.
struct ForwardFixture {
    TransportWorld w;
    Transport t;
    // `w` is declared before `t`, so it is built first and `w.make` can use its clock and rng;
    // swapping the two fields would build `t` from an unconstructed world. The default config
    // turns transport on; pass `TransportConfig{}` for a plain node.
    explicit ForwardFixture(TransportConfig config = transport_node()) : t(w.make(config)) {
        for (InterfaceId id : {kNet, kOther, kThird})
            t.register_interface(id, fmt::format("if{}", id));
    }
};

// Keeps only the per-interface sends from the taken transmit actions and discards every other
// kind, such as `transmit::Broadcast`, so cases that expect a broadcast read `take_transmit`
// themselves.
std::vector<transmit::SendOnInterface> sends(Transport& t) {
    std::vector<transmit::SendOnInterface> out;
    for (auto& a : t.take_transmit())
        if (auto* s = std::get_if<transmit::SendOnInterface>(&a)) out.push_back(std::move(*s));
    return out;
}

// A frame addressed here (Header2 via this node's hash) with 4 hops goes out on the path's
// interface with 5 hops. A path of more than one hop with a next hop keeps Header2 and swaps in
// that next hop's id; a 1-hop path, or one with no next hop, goes out as Header1 with no transport
// id.
TEST(TransportForward, ForwardByPathRewritesTheHeader) {
    struct Case {
        std::uint8_t path_hops;
        std::optional<TransportId> next_hop;
        HeaderType header;
    };
    const Case cases[] = {
        {1, transport_id(0x61), HeaderType::Header1},
        {2, transport_id(0x61), HeaderType::Header2},
        {2, std::nullopt, HeaderType::Header1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path_hops);
        ForwardFixture f;
        const DestinationHash dst = dest_hash(0x20);
        // The path's next hop is what the rewritten header will carry when it stays Header2.
        f.t.storage.insert_path(dst, path_entry(kOther, c.path_hops, c.next_hop));
        const Bytes frame = PacketSpec(dst).hops(4).via(f.t.identity.hash()).bytes();
        // The reverse entry checked below must carry this time, 3'000.
        f.w.time->set_monotonic_ms(3'000);
        ASSERT_TRUE(receive(f.t, kNet, frame));
        auto out = sends(f.t);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].interface, kOther);
        auto p = *Packet::unpack(out[0].data);
        EXPECT_EQ(p.header_type, c.header);
        EXPECT_EQ(p.hops, 5) << "the hop count is the adjusted one";
        if (c.header == HeaderType::Header2) {
            EXPECT_EQ(p.transport_id, c.next_hop);
            // Also pins the high nibble of the first wire byte for the Header2 form.
            EXPECT_EQ(out[0].data[0] & 0xF0, 0x50);
        } else {
            EXPECT_FALSE(p.transport_id.has_value());
        }
        EXPECT_EQ(f.t.counters.packets_forwarded, 1u);
        EXPECT_EQ(f.t.counters.packets_sent, 1u);
        // The reverse entry is keyed by the truncated hash of the inbound frame and stores the
        // time, the arrival interface and the outbound interface, so a later proof can be sent
        // back the way the packet came.
        const ReverseEntry* reverse = f.t.storage.get_reverse_entry(packet_truncated_hash(frame));
        ASSERT_NE(reverse, nullptr);
        EXPECT_EQ(*reverse, (ReverseEntry{3'000, kNet, kOther}));
        auto relay = events_of<transport_event::RelayDecided>(f.t.take_events());
        ASSERT_EQ(relay.size(), 1u);
        EXPECT_EQ(relay[0].outbound, kOther);
        EXPECT_EQ(relay[0].decision, transport_event::kRelayForwarded);
        // The event's ph is taken from the frame as received, not from the rewritten copy.
        EXPECT_EQ(relay[0].ph, frame_ph(frame));
    }
}

// Forwarding resets the path's expiry to the current time plus a lifetime chosen by the outbound
// interface's mode; for Roaming at time 1'000 that is 1'000 + 21'600'000 = 21'601'000.
TEST(TransportForward, ForwardingRefreshesThePathByInterfaceMode) {
    struct Case {
        std::uint8_t mode;
        std::uint64_t lifetime;
    };
    const Case cases[] = {
        {static_cast<std::uint8_t>(InterfaceMode::AccessPoint), 86'400'000},
        {static_cast<std::uint8_t>(InterfaceMode::Roaming), 21'600'000},
        {static_cast<std::uint8_t>(InterfaceMode::Gateway), 604'800'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ForwardFixture f;
        // The mode is set on `kOther`, the interface the path points at, so it is the outbound
        // interface's mode that decides.
        f.t.set_interface_mode(kOther, c.mode);
        const DestinationHash dst = dest_hash(0x21);
        // The entry starts with expiry 10, so the expected value can only come from the refresh.
        f.t.storage.insert_path(dst, path_entry(kOther, 1, std::nullopt, 10));
        f.w.time->set_monotonic_ms(1'000);
        ASSERT_TRUE(receive(f.t, kNet, PacketSpec(dst).via(f.t.identity.hash()).bytes()));
        EXPECT_EQ(f.t.storage.get_path(dst)->expires, 1'000 + c.lifetime);
    }
}

// Calls `forward_checked` directly with a packet of `hops`. The table shows that raising
// `max_forward_hops` to 255 still refuses 128 hops, while a max of 10 admits exactly 10 and
// refuses 11.
TEST(TransportForward, HopLimit) {
    struct Case {
        std::uint8_t max;
        std::uint8_t hops;
        bool forwarded;
    };
    const Case cases[] = {
        {128, 127, true},  {128, 128, false}, {255, 127, true},
        {255, 128, false}, {10, 10, true},    {10, 11, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("max {} hops {}", c.max, c.hops));
        ForwardFixture f;
        f.t.config.max_forward_hops = c.max;
        Packet p = PacketSpec(dest_hash(0x22)).hops(c.hops).packet();
        // The call succeeds in the refused cases too; a refusal shows only in the RelayDecided
        // event, the missing send and the ForwardMaxHops drop counter.
        ASSERT_TRUE(f.t.forward_checked(kOther, kNet, p, 99, std::nullopt));
        auto relay = events_of<transport_event::RelayDecided>(f.t.take_events());
        ASSERT_EQ(relay.size(), 1u);
        EXPECT_EQ(relay[0].decision,
                  c.forwarded ? transport_event::kRelayForwarded : transport_event::kRelayHopLimit);
        EXPECT_EQ(sends(f.t).size(), c.forwarded ? 1u : 0u);
        EXPECT_EQ(drop_count(f.t, DropReason::ForwardMaxHops), c.forwarded ? 0u : 1u);
    }
}

// Frames without a transport header. A 0-hop path lets even a plain node send the frame on. A
// transport node that overhears one meant for a 1-hop path drops it as OverheardTransportId. A
// plain node ignores it without counting a drop. A frame addressed via this node's hash is
// forwarded.
TEST(TransportForward, WhoForwards) {
    const DestinationHash dst = dest_hash(0x23);
    struct Case {
        const char* name;
        bool transport;
        std::uint8_t path_hops;
        bool addressed;
        bool forwarded;
        std::optional<DropReason> drop;
    };
    const Case cases[] = {
        {"0-hop path without transport header", false, 0, false, true, std::nullopt},
        {"1-hop path without transport header on a transport node", true, 1, false, false,
         DropReason::OverheardTransportId},
        {"1-hop path without transport header, no transport: ignored", false, 1, false, false,
         std::nullopt},
        {"addressed here on a transport node", true, 1, true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A default config with only `transport_enabled` varied per case.
        TransportConfig config;
        config.transport_enabled = c.transport;
        ForwardFixture f(config);
        f.t.storage.insert_path(dst, path_entry(kOther, c.path_hops));
        PacketSpec shape(dst);
        if (c.addressed) shape.via(f.t.identity.hash());
        ASSERT_TRUE(receive(f.t, kNet, shape.bytes()));
        EXPECT_EQ(sends(f.t).size(), c.forwarded ? 1u : 0u);
        if (c.drop) {
            EXPECT_EQ(drop_count(f.t, *c.drop), 1u);
        } else {
            EXPECT_EQ(f.t.counters.total_drops, 0u);
        }
    }
}

// A frame addressed here for a destination with no path is dropped as NoPath. The transport then
// logs one PATH_SOLICIT record and broadcasts one request to `path_request_destination`.
TEST(TransportForward, NoPathSolicitsOne) {
    ForwardFixture f;
    const DestinationHash dst = dest_hash(0x24);
    EventCaptureGuard capture;
    ASSERT_TRUE(receive(f.t, kNet, PacketSpec(dst).via(f.t.identity.hash()).bytes()));
    auto relay = events_of<transport_event::RelayDecided>(f.t.take_events());
    ASSERT_EQ(relay.size(), 1u);
    EXPECT_EQ(relay[0].decision, transport_event::kRelayNoPath);
    EXPECT_EQ(drop_count(f.t, DropReason::NoPath), 1u);
    ASSERT_EQ(capture->of_kind("PATH_SOLICIT").size(), 1u);
    auto tx = f.t.take_transmit();
    ASSERT_EQ(tx.size(), 1u);
    // `std::get` throws if the single action is not a broadcast, which fails the case.
    auto request = *Packet::unpack(std::get<transmit::Broadcast>(tx[0]).data);
    EXPECT_EQ(request.destination_hash, f.t.path_request_destination);
    // The transport's own tag: the time, then the destination's first 8 bytes.
    ASSERT_EQ(request.payload().size(), 48u);
    EXPECT_TRUE(
        std::equal(dst.bytes.begin(), dst.bytes.begin() + 8, request.payload().begin() + 40));
}

// The first block shows a plain packet from a local client rebroadcast to every interface except
// that client, with an empty skip list, and counted as forwarded. The second shows one from the
// network for a local destination: it is sent to each local client interface in order, delivered
// locally and followed by a proof request.
TEST(TransportForward, PlainBroadcasts) {
    const DestinationHash dst = dest_hash(0x25);
    const Bytes frame = PacketSpec(dst).dest_type(DestinationType::Plain).bytes();
    {
        ForwardFixture f;
        // The client interface set is assigned directly; the fixture never registered `kClient`.
        f.t.local_client_interfaces = {kClient};
        ASSERT_TRUE(receive(f.t, kClient, frame));
        auto tx = f.t.take_transmit();
        ASSERT_EQ(tx.size(), 1u);
        const auto& b = std::get<transmit::Broadcast>(tx[0]);
        EXPECT_EQ(b.except, kClient);
        EXPECT_TRUE(b.skip.empty());
        EXPECT_EQ(f.t.counters.packets_forwarded, 1u);
    }
    {
        ForwardFixture f;
        f.t.local_client_interfaces = {kClient, kClient + 1};
        f.t.local_destinations.insert(dst);
        ASSERT_TRUE(receive(f.t, kNet, frame));
        auto out = sends(f.t);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].interface, kClient);
        EXPECT_EQ(out[1].interface, kClient + 1);
        auto events = f.t.take_events();
        EXPECT_EQ(events_of<transport_event::PacketReceived>(events).size(), 1u);
        EXPECT_EQ(events_of<transport_event::PacketProofRequested>(events).size(), 1u);
    }
}

// Link entries carry traffic both ways; the frozen hop counts only decide on a shared medium.
TEST(TransportForward, LinkRouting) {
    // `next_hop` and `received` fill the link entry, `arrives` is where the frame comes in, and
    // `out` is the expected outbound interface, or none.
    struct Case {
        const char* name;
        InterfaceId next_hop;
        InterfaceId received;
        InterfaceId arrives;
        std::uint8_t wire_hops;
        std::optional<InterfaceId> out;
    };
    // remaining_hops 2, hops 3; the dispatch adds one hop.
    const Case cases[] = {
        {"from the destination side", kOther, kNet, kOther, 1, kNet},
        {"from the destination side, hops off", kOther, kNet, kOther, 5, kNet},
        {"from the initiator side", kOther, kNet, kNet, 2, kOther},
        {"from the initiator side, hops off", kOther, kNet, kNet, 0, kOther},
        {"neither side", kOther, kNet, kThird, 1, std::nullopt},
        {"shared medium, remaining hops", kNet, kNet, kNet, 1, kNet},
        {"shared medium, taken hops", kNet, kNet, kNet, 2, kNet},
        {"shared medium, neither count", kNet, kNet, kNet, 4, std::nullopt},
    };
    // Worked through the shared-medium rows: wire hops 1 become 2 and match `remaining_hops`, 2
    // become 3 and match `hops`, so both are forwarded; 4 become 5, matching neither, so nothing
    // is sent. When the frame arrives on one of two distinct interfaces, the hop count does not
    // matter.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForwardFixture f;
        const DestinationHash link = dest_hash(0x26);
        LinkEntry entry;
        entry.destination_hash = dest_hash(0x27);
        entry.next_hop_interface = c.next_hop;
        entry.receiving_interface = c.received;
        entry.remaining_hops = 2;
        entry.hops = 3;
        f.t.storage.insert_link_entry(LinkId(link.bytes), entry);
        f.w.time->set_monotonic_ms(7'000);
        const Bytes frame =
            PacketSpec(link).dest_type(DestinationType::Link).hops(c.wire_hops).bytes();
        ASSERT_TRUE(receive(f.t, c.arrives, frame));
        auto out = sends(f.t);
        ASSERT_EQ(out.size(), c.out ? 1u : 0u);
        // Declining a link frame, as in the "neither" rows, is not counted as a drop.
        EXPECT_EQ(f.t.counters.total_drops, 0u);
        if (!c.out) continue;
        EXPECT_EQ(out[0].interface, *c.out);
        EXPECT_EQ(Packet::unpack(out[0].data)->hops, c.wire_hops + 1);
        EXPECT_EQ(f.t.counters.link_packets_forwarded, 1u);
        // Forwarding restamps the link entry with the current time (7'000).
        EXPECT_EQ(f.t.storage.get_link_entry(LinkId(link.bytes))->timestamp, 7'000u);
        // A forwarded link frame also leaves a reverse entry and a recorded packet hash, like path
        // forwarding does.
        EXPECT_NE(f.t.storage.get_reverse_entry(packet_truncated_hash(frame)), nullptr);
        EXPECT_TRUE(f.t.storage.has_packet_hash(packet_hash(frame)));
    }
}

// On a plain node, a link-type frame with no link entry is handed up as received without a proof
// request, unlike the plain packet for a local destination above.
TEST(TransportForward, LinkPacketsWithoutEntryGoToTheNodesLinks) {
    ForwardFixture f(TransportConfig{});
    const Bytes frame = PacketSpec(dest_hash(0x28)).dest_type(DestinationType::Link).bytes();
    ASSERT_TRUE(receive(f.t, kNet, frame));
    auto events = f.t.take_events();
    ASSERT_EQ(events_of<transport_event::PacketReceived>(events).size(), 1u);
    EXPECT_TRUE(events_of<transport_event::PacketProofRequested>(events).empty());
}

// ---- proofs ----

struct LinkProofFixture : ForwardFixture {
    // The destination's identity signs the proofs; `link` is the link id and `destination` is
    // where the link entry leads.
    Identity destination_identity = Identity::from_rng(w.rng);
    DestinationHash link = dest_hash(0x40);
    DestinationHash destination = dest_hash(0x41);

    // The base fixture is built first, so `t` exists. The link entry runs from kNet (the initiator
    // side) to kOther with `remaining_hops` 2 and `hops` 3. `with_key` decides whether proofs can
    // be checked, and `rewrite` sets `lrproof_hop_rewrite`.
    explicit LinkProofFixture(bool with_key = true, bool rewrite = true) {
        t.config.lrproof_hop_rewrite = rewrite;
        t.storage.insert_path(destination, path_entry(kOther, 2, transport_id(0x62)));
        LinkEntry e;
        e.destination_hash = destination;
        e.next_hop_interface = kOther;
        e.receiving_interface = kNet;
        e.remaining_hops = 2;
        e.hops = 3;
        if (with_key) e.signing_key = destination_identity.ed25519_public();
        t.storage.insert_link_entry(LinkId(link.bytes), e);
    }

    // The signature covers the link id, a fresh x25519 key, the destination's ed25519 key and any
    // signalling bytes; the payload is that signature, the x25519 key and the signalling bytes.
    // Each call draws a new key, so successive proofs differ in their bytes.
    Bytes proof_payload(std::size_t signalling = 0) {
        const auto x25519 = Identity::from_rng(w.rng).x25519_public();
        Bytes extra(signalling, 0x21);
        Bytes signed_data =
            concat({link.view(), x25519, destination_identity.ed25519_public(), extra});
        auto sig = *destination_identity.sign(signed_data);
        return concat({sig, x25519, extra});
    }
    // An LRPROOF packet to the link id with the given hops on the wire.
    Bytes proof(std::uint8_t wire_hops, Bytes payload) {
        return PacketSpec(link)
            .type(PacketType::Proof)
            .dest_type(DestinationType::Link)
            .context(PacketContext::Lrproof)
            .hops(wire_hops)
            .payload(std::move(payload))
            .bytes();
    }
    // Reads the entry back from storage each time, so cases see the transport's updates to it.
    const LinkEntry& entry() { return *t.storage.get_link_entry(LinkId(link.bytes)); }
};

// Arriving on kOther with 1 wire hop, the proof counts 2 hops, equal to `remaining_hops`. It goes
// back out on kNet unchanged and marks the entry validated at time 2'000, with or without 3
// signalling bytes.
TEST(TransportProof, LinkProofValidatedAndForwarded) {
    for (std::size_t signalling : {0u, 3u}) {
        SCOPED_TRACE(signalling);
        LinkProofFixture f;
        f.w.time->set_monotonic_ms(2'000);
        ASSERT_TRUE(receive(f.t, kOther, f.proof(1, f.proof_payload(signalling))));
        auto out = sends(f.t);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].interface, kNet);
        EXPECT_EQ(out[0].data[1], 2) << "hop byte unchanged";
        EXPECT_TRUE(f.entry().validated);
        EXPECT_EQ(f.entry().timestamp, 2'000u);
        EXPECT_EQ(f.t.counters.total_drops, 0u);
    }
}

// Each refusal drops the proof as LrproofInvalid with one PKT_DROP log record but no transport
// event, sends nothing and leaves the entry unvalidated. Without rewrite, 0 wire hops (counted 1,
// not 2) are refused.
TEST(TransportProof, LinkProofRefused) {
    struct Case {
        const char* name;
        bool rewrite;
        std::uint8_t wire_hops;
        std::function<Bytes(LinkProofFixture&)> payload;
    };
    const Case cases[] = {
        {"hop asymmetry without rewrite", false, 0,
         [](LinkProofFixture& f) { return f.proof_payload(); }},
        {"97 bytes", true, 1,
         [](LinkProofFixture& f) {
             Bytes p = f.proof_payload();
             p.push_back(0);
             return p;
         }},
        {"bad signature", true, 1,
         [](LinkProofFixture& f) {
             Bytes p = f.proof_payload();
             // Flips one bit inside the leading signature bytes.
             p[3] ^= 1;
             return p;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkProofFixture f(true, c.rewrite);
        EventCaptureGuard capture;
        ASSERT_TRUE(receive(f.t, kOther, f.proof(c.wire_hops, c.payload(f))));
        EXPECT_TRUE(sends(f.t).empty());
        EXPECT_EQ(drop_count(f.t, DropReason::LrproofInvalid), 1u);
        EXPECT_TRUE(f.t.take_events().empty()) << "no PacketDropped for lrproof-invalid";
        EXPECT_EQ(capture->of_kind("PKT_DROP").size(), 1u);
        EXPECT_FALSE(f.entry().validated);
    }
}

// The first part receives a proof at 0 wire hops: with rewrite it is still forwarded with hop byte
// 2 and validates the entry, `remaining_hops` drops to 1, and the path through next hop 0x62 keeps
// its 2 hops. The second part shows a path with no next hop taking the new count, and a later
// proof at 4 wire hops changing neither value once the entry is validated.
TEST(TransportProof, HopAsymmetryRewritesAndRebalancesOnce) {
    LinkProofFixture f;
    // One hop fewer than the link entry expects: the path was one hop too long.
    ASSERT_TRUE(receive(f.t, kOther, f.proof(0, f.proof_payload())));
    auto out = sends(f.t);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data[1], 2) << "forwarded with the old remaining hops";
    EXPECT_TRUE(f.entry().validated);
    EXPECT_EQ(f.entry().remaining_hops, 1);
    EXPECT_EQ(f.t.storage.get_path(f.destination)->hops, 2)
        << "a path through a next hop is held at its hops";

    // With a path heard direct the rebalance is adopted; a validated entry is not rebalanced.
    LinkProofFixture g;
    // Replaces the fixture's next-hop path with a 3-hop path that has no next hop.
    g.t.storage.insert_path(g.destination, path_entry(kOther, 3));
    ASSERT_TRUE(receive(g.t, kOther, g.proof(0, g.proof_payload())));
    EXPECT_EQ(g.t.storage.get_path(g.destination)->hops, 1);
    EXPECT_EQ(g.entry().remaining_hops, 1);
    ASSERT_TRUE(receive(g.t, kOther, g.proof(4, g.proof_payload())));
    EXPECT_EQ(g.t.storage.get_path(g.destination)->hops, 1);
    EXPECT_EQ(g.entry().remaining_hops, 1);
}

// With no signing key on the entry, a corrupted signature is not checked: the proof is forwarded
// and the entry validated.
TEST(TransportProof, LinkProofWithoutKeyIsForwardedUnchecked) {
    LinkProofFixture f(false);
    Bytes payload = f.proof_payload();
    payload[0] ^= 0xFF;
    ASSERT_TRUE(receive(f.t, kOther, f.proof(1, payload)));
    EXPECT_EQ(sends(f.t).size(), 1u);
    EXPECT_TRUE(f.entry().validated);
}

// With both of the entry's interfaces set to kNet, a proof arriving on kOther is dropped as
// LinkRepeatEcho, with a PacketDropped event that carries a ph. The same kind of proof arriving on
// kNet is sent back out on kNet.
TEST(TransportProof, SameInterfaceEcho) {
    LinkProofFixture f;
    LinkEntry e = f.entry();
    e.next_hop_interface = kNet;
    e.receiving_interface = kNet;
    f.t.storage.insert_link_entry(LinkId(f.link.bytes), e);
    ASSERT_TRUE(receive(f.t, kOther, f.proof(1, f.proof_payload())));
    EXPECT_EQ(drop_count(f.t, DropReason::LinkRepeatEcho), 1u);
    auto dropped = events_of<transport_event::PacketDropped>(f.t.take_events());
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].reason, DropReason::LinkRepeatEcho);
    EXPECT_TRUE(dropped[0].ph.has_value());

    ASSERT_TRUE(receive(f.t, kNet, f.proof(1, f.proof_payload())));
    auto out = sends(f.t);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].interface, kNet);
}

// The proof is addressed to the first 16 bytes of the sent packet's hash, and the receipt is keyed
// by the truncated hash. A 96-byte explicit proof (hash first) and a 64-byte implicit one both
// match; 95 and 97 bytes do not. A matched proof stops at the receipt even though a reverse entry
// exists.
TEST(TransportProof, ReceiptsAndLocalDestinations) {
    const Hash32 sent_hash = packet_hash(PacketSpec(dest_hash(0x50)).bytes());
    DestinationHash proven;
    std::copy_n(sent_hash.begin(), 16, proven.bytes.begin());
    struct Case {
        const char* name;
        std::size_t len;
        bool matched;
    };
    const Case cases[] = {
        {"explicit", 96, true},
        {"implicit", 64, true},
        {"95 bytes", 95, false},
        {"97 bytes", 97, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForwardFixture f;
        f.t.storage.insert_receipt(flow::truncated(sent_hash),
                                   PacketReceipt::create(sent_hash, dest_hash(0x50), 0, 5'000));
        // A reverse entry would carry the proof on; the receipt wins.
        f.t.storage.insert_reverse_entry(flow::truncated(sent_hash), ReverseEntry{0, kOther, kNet});
        Bytes payload(c.len, 0x77);
        // Only the explicit case carries the hash; the implicit payload is all 0x77.
        if (c.len == 96) std::copy(sent_hash.begin(), sent_hash.end(), payload.begin());
        ASSERT_TRUE(receive(f.t, kNet,
                            PacketSpec(proven).type(PacketType::Proof).payload(payload).bytes()));
        auto proofs = events_of<transport_event::ProofReceived>(f.t.take_events());
        ASSERT_EQ(proofs.size(), c.matched ? 1u : 0u);
        if (c.matched) {
            EXPECT_TRUE(sends(f.t).empty());
            EXPECT_EQ(proofs[0].packet_hash, sent_hash);
            EXPECT_EQ(proofs[0].destination, dest_hash(0x50));
            EXPECT_EQ(proofs[0].receipt_key, flow::truncated(sent_hash));
            // In the implicit case too, the event's proof starts with the packet hash, which the
            // payload never held, so the transport supplies it; offset 40 still reads payload
            // filler.
            EXPECT_TRUE(std::equal(sent_hash.begin(), sent_hash.end(), proofs[0].proof.begin()));
            EXPECT_EQ(proofs[0].proof[40], 0x77);
        }
    }

    // A proof addressed to a local destination is delivered locally and its packet hash recorded.
    ForwardFixture f;
    f.t.local_destinations.insert(dest_hash(0x51));
    const Bytes frame = PacketSpec(dest_hash(0x51)).type(PacketType::Proof).bytes();
    ASSERT_TRUE(receive(f.t, kNet, frame));
    EXPECT_EQ(events_of<transport_event::PacketReceived>(f.t.take_events()).size(), 1u);
    EXPECT_TRUE(f.t.storage.has_packet_hash(packet_hash(frame)));
}

// The reverse entry leads from kNet to kOther. A proof arriving on kOther returns on kNet; one
// arriving on kThird is not sent, and the entry is removed in both cases.
TEST(TransportProof, ReverseTable) {
    const DestinationHash proven = dest_hash(0x52);
    const TruncatedHash key = proven.bytes;
    for (InterfaceId arrives : {kOther, kThird}) {
        SCOPED_TRACE(arrives);
        ForwardFixture f;
        f.t.storage.insert_reverse_entry(key, ReverseEntry{0, kNet, kOther});
        ASSERT_TRUE(
            receive(f.t, arrives,
                    PacketSpec(proven).type(PacketType::Proof).payload(Bytes(96, 1)).bytes()));
        auto out = sends(f.t);
        ASSERT_EQ(out.size(), arrives == kOther ? 1u : 0u);
        if (!out.empty()) {
            EXPECT_EQ(out[0].interface, kNet);
        }
        EXPECT_EQ(f.t.storage.get_reverse_entry(key), nullptr) << "used up either way";
    }
}

// On a plain node, an LRPROOF for an unknown link is delivered locally, recorded, and counts no
// drop.
TEST(TransportProof, OwnLinkProofWithoutTransport) {
    ForwardFixture f(TransportConfig{});
    EventCaptureGuard capture;
    const Bytes frame = PacketSpec(dest_hash(0x53))
                            .type(PacketType::Proof)
                            .dest_type(DestinationType::Link)
                            .context(PacketContext::Lrproof)
                            .payload(Bytes(96, 2))
                            .bytes();
    ASSERT_TRUE(receive(f.t, kNet, frame));
    EXPECT_EQ(events_of<transport_event::PacketReceived>(f.t.take_events()).size(), 1u);
    EXPECT_TRUE(f.t.storage.has_packet_hash(packet_hash(frame)));
    EXPECT_EQ(f.t.counters.total_drops, 0u);
}

// `rebalance_path_hops` results: NoEntry for an unknown destination and Unchanged for equal hops.
// On the next-hop path, 3 to 1 is HeldForNextHop{3, 1} while 3 to 2 is adopted. The direct path
// adopts 1 and storage holds it.
TEST(TransportProof, RebalancePathHops) {
    ForwardFixture f;
    const DestinationHash via = dest_hash(0x54);
    const DestinationHash direct = dest_hash(0x55);
    f.t.storage.insert_path(via, path_entry(kOther, 3, transport_id(0x63)));
    f.t.storage.insert_path(direct, path_entry(kOther, 3));
    EXPECT_EQ(f.t.rebalance_path_hops(dest_hash(0x56), 1), PathUpdate(path_update::NoEntry{}));
    EXPECT_EQ(f.t.rebalance_path_hops(via, 3), PathUpdate(path_update::Unchanged{3}));
    EXPECT_EQ(f.t.rebalance_path_hops(via, 1), PathUpdate(path_update::HeldForNextHop{3, 1}));
    EXPECT_EQ(f.t.rebalance_path_hops(via, 2), PathUpdate(path_update::Adopted{3, 2}));
    EXPECT_EQ(f.t.rebalance_path_hops(direct, 1), PathUpdate(path_update::Adopted{3, 1}));
    EXPECT_EQ(f.t.storage.get_path(direct)->hops, 1);
    EXPECT_EQ(debug_string(PathUpdate(path_update::HeldForNextHop{3, 1})),
              "HeldForNextHop { hops: 3, refused: 1 }");

    // With no path, each diagnostic field reads "none".
    const auto none = f.t.path_diagnostics(dest_hash(0x56), 0);
    EXPECT_EQ(none.path_hops_now + none.path_age_ms + none.path_next_hop + none.path_iface,
              "nonenonenonenone");
    // At time 25'000 with expiry 604'810'000 the age comes out as 15000, which equals 25'000 minus
    // (604'810'000 minus 604'800'000). The interface field is kOther's registered name, "if2".
    f.t.storage.insert_path(via, path_entry(kOther, 2, transport_id(0x63), 604'810'000));
    const auto d = f.t.path_diagnostics(via, 25'000);
    EXPECT_EQ(d.path_hops_now, "2");
    EXPECT_EQ(d.path_age_ms, "15000");
    EXPECT_EQ(d.path_next_hop, transport_id(0x63).hex());
    EXPECT_EQ(d.path_iface, "if2");
}

// `send_proof` fails with no_path until a path exists, then sends on the path's interface. An
// explicit (interface, peer) pair is used instead of the path and sets `via_peer`. The proof is
// addressed by the leading bytes of the proven hash and its payload validates against the signer.
// A public-only identity gets the same no_path error though the path exists.
TEST(TransportProof, SendProof) {
    ForwardFixture f;
    const Identity signer = Identity::from_rng(f.w.rng);
    const Hash32 proven = packet_hash(PacketSpec(dest_hash(0x57)).bytes());
    EXPECT_EQ(f.t.send_proof(proven, dest_hash(0x57), signer, std::nullopt).error(),
              TransportSendError::no_path());
    f.t.storage.insert_path(dest_hash(0x57), path_entry(kThird, 1));
    ASSERT_TRUE(f.t.send_proof(proven, dest_hash(0x57), signer, std::nullopt));
    ASSERT_TRUE(f.t.send_proof(proven, dest_hash(0x57), signer,
                               std::pair{kOther, std::optional(transport_id(0x64))}));
    auto out = sends(f.t);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].interface, kThird);
    EXPECT_EQ(out[1].interface, kOther);
    EXPECT_EQ(out[1].via_peer, transport_id(0x64));
    auto p = *Packet::unpack(out[0].data);
    EXPECT_EQ(p.packet_type, PacketType::Proof);
    EXPECT_TRUE(std::equal(p.destination_hash.bytes.begin(), p.destination_hash.bytes.end(),
                           proven.begin()));
    EXPECT_TRUE(signer.validate_proof(p.payload(), proven));
    EXPECT_EQ(f.t.counters.packets_sent, 2u);

    // PROOF_SEND names the peer only when there is one.
    EventCaptureGuard cap;
    ASSERT_TRUE(f.t.send_proof(proven, dest_hash(0x57), signer, std::nullopt));
    ASSERT_TRUE(f.t.send_proof(proven, dest_hash(0x57), signer,
                               std::pair{kOther, std::optional(transport_id(0x64))}));
    auto records = cap->of_kind("PROOF_SEND");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].field("peer"), "<absent>");
    EXPECT_EQ(records[1].field("peer"), transport_id(0x64).hex());

    auto public_only = *Identity::from_public_key(signer.public_key_bytes());
    EXPECT_EQ(f.t.send_proof(proven, dest_hash(0x57), public_only, std::nullopt).error(),
              TransportSendError::no_path());
}

TEST(TransportForward, LocalDeliveryOutlastsTheFilterTurnItCauses) {
    // A filter of 4 hashes turns over when its current set passes 2. The dispatch's entry of
    // the third packet turns it; local delivery enters the hash again into the fresh set, so
    // the hash survives the next turn and a late copy is still a duplicate.
    TransportWorld w;
    // The capacity of 4 also sets the packet-hash filter size, since the harness builds Storage
    // with `caps.packet_hashes`.
    TableCapacities caps = TableCapacities::compact_profile();
    caps.packet_hashes = 4;
    Transport t = w.make(transport_node(), caps);
    t.register_interface(kNet, "net");
    t.local_destinations.insert(dest_hash(0x61));
    std::vector<Bytes> frames;
    // Each frame's payload differs by its fill byte, so the six frames have distinct hashes.
    for (std::uint8_t i = 0; i < 6; ++i)
        frames.push_back(PacketSpec(dest_hash(0x61)).payload(Bytes(8, i)).bytes());
    for (const Bytes& f : frames)
        ASSERT_TRUE(receive(t, kNet, f));
    EXPECT_EQ(events_of<transport_event::PacketReceived>(t.take_events()).size(), 6u);
    ASSERT_TRUE(receive(t, kNet, frames[2]));
    EXPECT_TRUE(events_of<transport_event::PacketReceived>(t.take_events()).empty());
    // The late copy of frame 2 is refused as a duplicate exactly once and not delivered.
    EXPECT_EQ(drop_count(t, DropReason::Duplicate), 1u);
}

}  // namespace
