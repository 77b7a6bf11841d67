// Peers coming and going through propagation announces, their records in the peer store, and
// peering keys mined on a thread of their own.
#include <gtest/gtest.h>

#include "daemon/src/engine/peering.hpp"
#include "daemon/tests/engine_harness.hpp"

namespace pelmard::test {
namespace {

using vorlane_core::test::EventCaptureGuard;

// An EngineSim set to autopeer within a depth of 4 hops, to refuse remote peering costs above
// `cost_max`, and to keep one static peer. The `stored` records are passed to the harness, so a
// sim built from another sim's records starts with those peers.
struct PeeringSim : EngineSim {
    explicit PeeringSim(std::vector<vorlane_std::StoredPeer> stored = {},
                        std::uint8_t cost_max = 26, bool autopeer = true)
        : EngineSim(
              [&](EngineSettings& s) {
                  s.peering.autopeer = autopeer;
                  s.peering.autopeer_maxdepth = 4;
                  s.peering.remote_peering_cost_max = cost_max;
                  s.peering.static_peers = {static_peer()};
              },
              std::move(stored)) {}

    // The static peer's hash is every byte 0x5a. The settings list it and the tests announce it,
    // so both name the same node.
    static DestinationHash static_peer() {
        DestinationHash h;
        h.bytes.fill(0x5a);
        return h;
    }
    // A propagation announce of `hash` heard `hops` away.
    void announce(const DestinationHash& hash, std::uint8_t hops, std::uint64_t timebase,
                  std::uint8_t peering_cost = 18, const Identity* identity = nullptr) {
        // The path is inserted before the announce is handled, so the engine finds the hop count
        // it judges depth by. Its expiry is the largest value, so it never lapses while a test
        // runs. An identity is stored only when one is given, as key mining needs it.
        vorlane_core::PathEntry path;
        path.hops = hops;
        path.expires = std::numeric_limits<std::uint64_t>::max();
        pn->transport.storage.insert_path(hash, path);
        if (identity) pn->transport.storage.insert_known_identity(hash, *identity);
        vorlane_umbel::NodeAnnounceData a;
        a.timebase = timebase;
        a.transfer_limit_kb = 256;
        a.sync_limit_kb = 10240;
        a.peering_cost = peering_cost;
        Bytes name;
        // The node name goes in the metadata as a msgpack bin of the bytes "Peer".
        vorlane_core::msgpack::write_bin(name, Bytes{'P', 'e', 'e', 'r'});
        a.metadata.push_back({vorlane_umbel::kAnnounceMetadataName, name});
        ev::AnnounceReceived e;
        e.destination_hash = hash;
        // This name hash marks the announce as one of a propagation node, the kind the engine
        // handles here.
        e.name_hash = vorlane_core::name_hash("umbel", {"propagation"});
        e.app_data = *vorlane_umbel::encode_node_announce(a);
        // Whatever hooks the engine returns for the event go to the harness to be run.
        take_hooks(engine->on_event(*pn, e));
    }
    // Scans the harness's copy of the peer records, which is what the peer store holds.
    bool stored(const DestinationHash& h) const {
        for (const auto& r : *peer_records)
            if (r.destination_hash == h) return true;
        return false;
    }
};

// A hash with every byte `b`, so each test node is told apart by one byte.
DestinationHash hash_of(std::uint8_t b) {
    DestinationHash h;
    h.bytes.fill(b);
    return h;
}

// Every step runs on the same sim and in order, so each sees what the step before it left. With
// depth 4 and cost_max 26: near at 3 hops is added; the same timebase refreshes it; 5 hops drops
// it as out_of_depth. Far at 5 hops is never added and writes no line. The static peer is added at
// 9 hops despite the depth. A peering cost of 27 is above 26, so it is dropped as cost_raised.
TEST(EnginePeering, AnnouncesAddRefreshAndDropPeers) {
    EventCaptureGuard events;
    PeeringSim p;
    const DestinationHash near = hash_of(0x01), far = hash_of(0x02), fixed = p.static_peer();
    struct Step {
        const char* what;
        DestinationHash hash;
        std::uint8_t hops;
        std::uint64_t timebase;
        std::uint8_t cost;
        const char* action;  // null: no PN_PEER line
        const char* reason;
        bool in_table;
    };
    const Step steps[] = {
        {"inside the depth", near, 3, 100, 18, "add", "announce", true},
        {"same timebase", near, 3, 100, 18, "refresh", "announce", true},
        {"moved away", near, 5, 101, 18, "drop", "out_of_depth", false},
        {"new beyond the depth", far, 5, 100, 18, nullptr, nullptr, false},
        {"static beyond the depth", fixed, 9, 100, 18, "add", "announce", true},
        {"cost raised", fixed, 9, 101, 27, "drop", "cost_raised", false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // The count is taken before each announce, so a step checks only the line it wrote.
        const std::size_t lines = events->of_kind("PN_PEER").size();
        p.announce(s.hash, s.hops, s.timebase, s.cost);
        const auto peer_lines = events->of_kind("PN_PEER");
        if (!s.action) {
            EXPECT_EQ(peer_lines.size(), lines);
        } else {
            ASSERT_EQ(peer_lines.size(), lines + 1);
            EXPECT_EQ(peer_lines.back().field("peer"), s.hash.hex());
            EXPECT_EQ(peer_lines.back().field("action"), s.action);
            EXPECT_EQ(peer_lines.back().field("reason"), s.reason);
        }
        // The table, the stored records and the kept names must all agree on membership after
        // every step.
        EXPECT_EQ(p.state().peering.table.get(s.hash) != nullptr, s.in_table);
        EXPECT_EQ(p.stored(s.hash), s.in_table);
        // Names are kept only while the node is a peer.
        EXPECT_EQ(p.state().peering.peer_names.contains(s.hash), s.in_table);
    }
}

// The first sim lives only in this block. It leaves two records, copied out before it is
// destroyed. A second sim built from them must have both peers back. Asking to unpeer a hash that
// was never a peer (0x07) fails. Unpeering 0x03 removes its record, clears its pending sync
// request and writes reason "control".
TEST(EnginePeering, StoredPeersComeBackAndCanBeUnpeered) {
    EventCaptureGuard events;
    std::vector<vorlane_std::StoredPeer> kept;
    {
        PeeringSim p;
        p.announce(hash_of(0x01), 2, 100);
        p.announce(hash_of(0x03), 1, 100);
        // Copied here, because `p` and its records go at the end of the block.
        kept = *p.peer_records;
    }
    PeeringSim p(kept);
    EXPECT_EQ(p.state().peering.table.peers.size(), 2u);
    EXPECT_TRUE(request_sync(p.state().peering, hash_of(0x03)));
    EXPECT_EQ(p.state().peering.sync_requested, hash_of(0x03));
    EXPECT_FALSE(unpeer_request(p.state().peering, hash_of(0x07)));
    EXPECT_TRUE(unpeer_request(p.state().peering, hash_of(0x03)));
    EXPECT_FALSE(p.stored(hash_of(0x03)));
    EXPECT_FALSE(p.state().peering.sync_requested.has_value());
    EXPECT_EQ(events->of_kind("PN_PEER").back().field("reason"), "control");
}

// With autopeer off, 10,000 distinct hashes are announced: the counter fills the first bytes and
// the last byte is 0xee. None can equal the all-0x5a static peer. Neither names nor table entries
// may be left behind for any of them.
TEST(EnginePeering, AnnouncesFromNonPeersLeaveNothingBehind) {
    PeeringSim p({}, 26, /*autopeer=*/false);
    for (std::uint32_t i = 0; i < 10'000; ++i) {
        DestinationHash h;
        std::memcpy(h.bytes.data(), &i, sizeof i);
        h.bytes[15] = 0xee;
        p.announce(h, 1, 100);
    }
    EXPECT_TRUE(p.state().peering.peer_names.empty());
    EXPECT_TRUE(p.state().peering.table.peers.empty());
}

// The remote is announced at peering cost 4 with its identity, so the key material can be formed.
// `next_sync_round_ms` is set to 99 so the test can see that finding the key resets it to 0. The
// test then polls for up to 20 s of real time, because the search runs on its own thread.
TEST(EnginePeering, KeyMinedAtCostFour) {
    PeeringSim p;
    const Identity remote = Identity::from_rng(*p.client->rng);
    const DestinationHash h = hash_of(0x04);
    p.announce(h, 1, 100, 4, &remote);
    auto& ctx = p.state().peering;
    ASSERT_TRUE(start_key_mining(ctx, h, 0));
    EXPECT_EQ(ctx.table.get(h)->state, vorlane_umbel::PeerState::MiningKey);
    ctx.next_sync_round_ms = 99;
    ASSERT_TRUE(vorlane_std::test::wait_until(
        [&] {
            poll_peering_key(ctx, 1, 1'800'000'000);
            return !ctx.mining;
        },
        std::chrono::seconds(20)));
    const auto* peer = ctx.table.get(h);
    ASSERT_TRUE(peer->peering_key.has_value());
    // The key must be worth at least the peer's cost of 4.
    EXPECT_GE(peer->peering_key->value, 4);
    EXPECT_EQ(peer->state, vorlane_umbel::PeerState::Idle);
    EXPECT_EQ(ctx.next_sync_round_ms, 0u);
    ASSERT_TRUE(p.stored(h));
    for (const auto& r : *p.peer_records)
        if (r.destination_hash == h) {
            EXPECT_EQ(r.peering_key, peer->peering_key);
        }
    // The stamp is checked from scratch: material from the remote's hash and this node's identity
    // hash must give back the stored value.
    const auto material =
        vorlane_umbel::peering_key_material(remote.hash(), p.node_identity.hash());
    EXPECT_EQ(
        vorlane_umbel::stamp_value_streamed(material, vorlane_umbel::kPeeringKeyRounds,
                                            vorlane_umbel::kStampChunk, peer->peering_key->stamp),
        peer->peering_key->value);
}

// With cost_max 60, a peer at cost 40 is still accepted, so mining starts. One ms before the time
// limit it still runs. At the limit it ends: the peer is Idle, its backoff is the give-up value,
// and its next attempt is the wall time given plus that backoff. A second search must then end
// within 5 s when the peer is unpeered.
TEST(EnginePeering, MiningEndsWhenThePeerGoesOrTimeRunsOut) {
    PeeringSim p({}, 60);
    const Identity remote = Identity::from_rng(*p.client->rng);
    const DestinationHash h = hash_of(0x06);
    // At cost 40 the search would run for days.
    p.announce(h, 1, 100, 40, &remote);
    auto& ctx = p.state().peering;

    ASSERT_TRUE(start_key_mining(ctx, h, 1'000));
    poll_peering_key(ctx, 1'000 + kMiningTimeLimitMs - 1, 1'800'000'000);
    ASSERT_TRUE(ctx.mining.has_value());
    poll_peering_key(ctx, 1'000 + kMiningTimeLimitMs, 1'800'000'000);
    EXPECT_FALSE(ctx.mining.has_value());
    EXPECT_EQ(ctx.table.get(h)->state, vorlane_umbel::PeerState::Idle);
    EXPECT_EQ(ctx.table.get(h)->sync_backoff, kMiningGiveUpBackoffSecs);
    EXPECT_EQ(ctx.table.get(h)->next_sync_attempt, 1'800'000'000 + kMiningGiveUpBackoffSecs);

    ASSERT_TRUE(start_key_mining(ctx, h, 2'000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(unpeer_request(ctx, h));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(ctx.mining.has_value());
}

}  // namespace
}  // namespace pelmard::test
