// Two engines on one simulated wire: each hears the other's announce, peers with it, mines a
// peering key and syncs what it holds, one message written per hook on the receiving side.
#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/src/engine/sync.hpp"
#include "daemon/tests/engine_harness.hpp"

namespace pelmard::test {
namespace {

using vorlane_core::test::EventCaptureGuard;

struct EngineNode {
    NodeSim::Node* node = nullptr;
    std::unique_ptr<PropagationEngine> engine;
    std::shared_ptr<std::vector<vorlane_std::StoredPeer>> records;
    std::optional<ConsoleReceiver> console;
    vorlane_std::test::DrivenNode driven;

    EngineState& state() { return *engine->state(); }
    std::optional<vorlane_std::StoredPeer> record_of(const DestinationHash& h) const {
        for (const auto& r : *records)
            if (r.destination_hash == h) return r;
        return std::nullopt;
    }
};

struct TwoEngines {
    vorlane_std::test::TempDir dir;
    NodeSim sim;
    EngineNode a, b;

    // `tweak_b` changes the second engine's settings (what it announces).
    template <class Tweak>
    explicit TwoEngines(Tweak tweak_b) {
        NodeSim::Node& na = sim.add_node("a", engine_node_config());
        NodeSim::Node& nb = sim.add_node("b", engine_node_config());
        sim.connect(na, 1, nb, 1);
        build(a, na, "a", [](EngineSettings&) {});
        build(b, nb, "b", tweak_b);
        sim.tick = [this](vorlane_core::NodeCore& core) {
            EngineNode& s = &core == a.node->core.get() ? a : b;
            return s.driven.tick(core, sim.now_ms());
        };
        for (EngineNode* s : {&a, &b})
            s->driven.take_hooks(sim, s->engine->on_tick(**s->node, sim.now_ms()));
    }

    template <class Tweak>
    void build(EngineNode& s, NodeSim::Node& n, const char* name, Tweak tweak) {
        s.node = &n;
        auto store = vorlane_std::FilePropagationStore::open(dir / name, 10'000'000);
        ASSERT_TRUE(store.has_value());
        EngineSettings settings{Identity::from_rng(*n->rng),
                                PropagationNode{.message_store = std::move(*store)}};
        settings.node.stamp_cost = 0;
        settings.node.stamp_cost_flexibility = 0;
        settings.node.peering_cost = 4;
        settings.peering.autopeer = true;
        settings.peering.autopeer_maxdepth = 4;
        settings.peering.remote_peering_cost_max = 26;
        settings.store_limit = 10'000'000;
        auto peers = std::make_unique<MemoryPeerStore>();
        s.records = peers->records;
        settings.peer_store = std::move(peers);
        tweak(settings);
        s.engine = std::make_unique<PropagationEngine>(std::move(settings));
        s.console = s.engine->take_console_receiver();
        s.driven = {&n, s.engine.get()};
    }

    void pump() {
        for (int round = 0; round < 10'000; ++round) {
            sim.settle();
            bool moved = false;
            for (EngineNode* s : {&a, &b}) {
                NodeOutput out = s->driven.feed();
                if (await_engine_threads(*s->engine))
                    out.merge(s->driven.follow(s->engine->on_tick(**s->node, sim.now_ms())));
                const bool idle = out.actions.empty() && out.events.empty();
                if (!idle || out.next_deadline_ms) sim.take(*s->node, std::move(out));
                s->driven.shown();
                moved |= !idle;
            }
            if (!moved) return;
        }
        ADD_FAILURE() << "the simulation did not settle";
    }
    // Runs the clock in 50 ms steps until `done`, within a bound of real time (key mining runs
    // on a thread of its own).
    template <class Done>
    bool run_until(Done done) {
        return vorlane_std::test::wait_until(
            [&] {
                sim.advance(50);
                pump();
                return done();
            },
            std::chrono::seconds(90));
    }
    DestinationHash hash_of(EngineNode& s) { return s.state().propagation_destination; }

    // What each side holds, for a failure's message.
    std::string describe() {
        std::string out;
        for (EngineNode* s : {&a, &b}) {
            auto& st = s->state();
            out += fmt::format("{}: stored={} peers={} mining={} pending={} ", s == &a ? "a" : "b",
                               st.node.message_store.size(), st.peering.table.peers.size(),
                               st.peering.mining.has_value(), st.peering.pending_sync.has_value());
            for (const auto& [h, p] : st.peering.table.peers)
                out += fmt::format("[{} state={} key={} cursor={} next={}] ", h.hex().substr(0, 8),
                                   static_cast<int>(p.state), p.peering_key.has_value(),
                                   p.sync_cursor, p.next_sync_attempt);
            out += fmt::format("t={} ", sim.now_ms());
        }
        return out;
    }
};

std::vector<Hash32> put(EngineNode& s, std::initializer_list<std::size_t> sizes) {
    std::vector<Hash32> ids;
    std::uint8_t seed = 10;
    for (std::size_t size : sizes) {
        const Bytes content = umbel_data_of(size, seed++);
        ids.push_back(message_id_of(ByteView(content.data(), size - 32)));
        EXPECT_TRUE(s.state().node.message_store.write(ids.back(), kWall, 0, content).has_value());
    }
    return ids;
}

TEST(EngineTwoNodes, PeerMineAndSyncThreeMessages) {
    EventCaptureGuard events;
    TwoEngines t([](EngineSettings&) {});
    const auto ids = put(t.a, {300, 400, 500});
    ASSERT_TRUE(t.run_until([&] {
        for (const auto& id : ids)
            if (!t.b.state().node.message_store.contains(id)) return false;
        return !t.a.state().peering.pending_sync.has_value();
    })) << t.describe()
        << " PN_PEER=" << events->of_kind("PN_PEER").size()
        << " PN_OFFER=" << events->of_kind("PN_OFFER").size()
        << " PN_SYNC=" << events->of_kind("PN_SYNC").size();
    // Each heard the other and keeps it, in memory and in its peer file.
    const DestinationHash ha = t.hash_of(t.a), hb = t.hash_of(t.b);
    ASSERT_NE(t.a.state().peering.table.get(hb), nullptr);
    ASSERT_NE(t.b.state().peering.table.get(ha), nullptr);
    ASSERT_TRUE(t.a.record_of(hb).has_value());
    EXPECT_TRUE(t.b.record_of(ha).has_value());
    // The key a mined for b meets b's cost, and the cursor is where the sync left it.
    ASSERT_TRUE(t.a.record_of(hb)->peering_key.has_value());
    EXPECT_GE(t.a.record_of(hb)->peering_key->value, 4);
    EXPECT_EQ(t.a.record_of(hb)->sync_cursor, 3u);
    EXPECT_EQ(t.a.state().peering.table.get(hb)->sync_cursor, 3u);
    EXPECT_EQ(t.a.state().peering.table.get(hb)->state, vorlane_umbel::PeerState::Idle);

    std::vector<std::string> sides;
    for (const auto& r : events->of_kind("PN_SYNC"))
        sides.push_back(r.field("dir") + ":" + r.field("transferred") + ":" + r.field("result"));
    // The sender hears of success when the resource is proven, which may come before the
    // receiver has stored the last message.
    std::sort(sides.begin(), sides.end());
    EXPECT_EQ(sides, (std::vector<std::string>{"in:3:ok", "out:3:ok"}));
    const auto offers = events->of_kind("PN_OFFER");
    ASSERT_EQ(offers.size(), 2u);
    EXPECT_EQ(offers[0].field("dir"), "in");
    EXPECT_EQ(offers[0].field("wanted"), "3");
    EXPECT_EQ(t.b.state().peering.counters[ha].incoming, 3u);
    EXPECT_EQ(t.a.state().peering.counters[hb].outgoing, 3u);
}

// Six messages of 200 kB go as one transfer of two resource segments: b takes them whole, and a
// hears of success only once b has them on disk.
TEST(EngineTwoNodes, ASyncOfMoreThanOneSegmentArrivesWhole) {
    EventCaptureGuard events;
    TwoEngines t([](EngineSettings&) {});
    const auto ids = put(t.a, {200'000, 200'000, 200'000, 200'000, 200'000, 200'000});
    const auto b_holds = [&] {
        std::size_t n = 0;
        for (const auto& id : ids)
            n += t.b.state().node.message_store.contains(id);
        return n;
    };
    // What b held as each resource proof left it: the last one answers for the transfer.
    std::vector<std::size_t> held_at_proof;
    t.sim.drop_if = [&](const NodeSim::Frame& f) {
        if (f.from == "b" && is_resource_proof(f)) held_at_proof.push_back(b_holds());
        return false;
    };
    ASSERT_TRUE(t.run_until([&] {
        return b_holds() == ids.size() && !t.a.state().peering.pending_sync.has_value();
    })) << t.describe();
    EXPECT_EQ(held_at_proof, (std::vector<std::size_t>{0, ids.size()}));
    std::vector<std::string> sides;
    for (const auto& r : events->of_kind("PN_SYNC"))
        sides.push_back(r.field("dir") + ":" + r.field("transferred") + ":" + r.field("result"));
    std::sort(sides.begin(), sides.end());
    EXPECT_EQ(sides, (std::vector<std::string>{"in:6:ok", "out:6:ok"}));
    EXPECT_TRUE(events->of_kind("PN_REJECT").empty());
    EXPECT_EQ(t.b.engine->split_transfers().transfers(), 0u);
}

TEST(EngineTwoNodes, AMessageBeyondThePeersSyncLimitDoesNotHoldTheCursor) {
    // b takes only 2 kB per sync, and so announces 1 kB per message (what one download answer
    // carries) although 4 kB were set: the 2 kB message can never go to it.
    TwoEngines t([](EngineSettings& s) {
        s.node.transfer_limit_kb = 4;
        s.node.sync_limit_kb = 2;
    });
    const auto ids = put(t.a, {2000, 200, 200, 200});
    ASSERT_TRUE(t.run_until([&] {
        for (std::size_t i = 1; i < ids.size(); ++i)
            if (!t.b.state().node.message_store.contains(ids[i])) return false;
        return !t.a.state().peering.pending_sync.has_value();
    })) << t.describe();
    EXPECT_FALSE(t.b.state().node.message_store.contains(ids[0]));
    EXPECT_EQ(t.a.state().peering.table.get(t.hash_of(t.b))->sync_cursor, 4u);
}

}  // namespace
}  // namespace pelmard::test
