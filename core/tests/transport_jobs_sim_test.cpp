// Several transports ticking together with their periodic jobs: announces crossing capped
// links are paced and retried, and a tunnel brings its paths back when its connection does.
#include <gtest/gtest.h>

#include "core/tests/sim_network.hpp"

using namespace vorlane_core;
using namespace vorlane_core::test;

namespace {

TransportConfig transport_node() {
    TransportConfig c;
    c.transport_enabled = true;
    return c;
}

// The node tick as the node core runs it.
void use_node_ticks(SimNetwork& net) {
    net.tick = [&net](Transport& t, std::uint64_t) {
        t.run_jobs();
        t.maintain(net.rng());
    };
}

// C announces three destinations at once. B and D relay them; B's link to D is capped at 2 %
// of 1200 bit/s, so B can put one announce on it every ~60 s and queues the others.
//
//   C --1/1-- B --2/1-- D --2/1-- A
TEST(TransportJobsSim, AnnouncesArePacedOverCappedLinksAndRetried) {
    SimNetwork net;
    use_node_ticks(net);
    auto& c = net.add_node("C");
    auto& b = net.add_node("B", transport_node());
    auto& d = net.add_node("D", transport_node());
    auto& a = net.add_node("A");
    net.connect(c, 1, b, 1);
    net.connect(b, 2, d, 1);
    net.connect(d, 2, a, 1);
    b->set_interface_bitrate(2, 1200);

    std::vector<Announcer> dests;
    for (const char* aspect : {"one", "two", "three"}) {
        dests.emplace_back(net.rng(), aspect);
        c->local_destinations.insert(dests.back().hash());
    }
    for (auto& dest : dests)
        c->broadcast(dest.announce(net.rng(), kWall));
    net.settle();

    std::map<DestinationHash, std::uint64_t> learned_at;
    std::vector<std::pair<std::uint64_t, std::size_t>> capped_crossings;  // time, frame length
    std::size_t back_to_c = 0;
    for (int second = 0; second < 240; ++second) {
        const std::size_t before = net.deliveries.size();
        net.advance(1000);
        for (const auto& found : a.take<transport_event::PathFound>())
            learned_at.try_emplace(found.destination, net.now_ms());
        for (std::size_t i = before; i < net.deliveries.size(); ++i) {
            const auto& delivery = net.deliveries[i];
            if (delivery.from == "B" && delivery.to == "D")
                capped_crossings.emplace_back(net.now_ms(), delivery.frame.size());
            if (delivery.from == "B" && delivery.to == "C") ++back_to_c;
        }
    }

    ASSERT_EQ(learned_at.size(), 3u) << "every announce reaches A, three hops away";
    for (const auto& dest : dests) {
        const PathEntry* path = a->storage.get_path(dest.hash());
        ASSERT_TRUE(path);
        EXPECT_EQ(path->hops, 3);
        EXPECT_EQ(path->next_hop, d->identity.hash());
    }
    // The capped link carries one announce per budget period: the three announces, then the
    // retry of the first, which found the budget spent and queued behind the others.
    ASSERT_EQ(capped_crossings.size(), 4u);
    for (std::size_t i = 1; i < capped_crossings.size(); ++i) {
        const auto [previous_at, previous_len] = capped_crossings[i - 1];
        EXPECT_GE(capped_crossings[i].first - previous_at,
                  b->announce_airtime[2].airtime_ms(previous_len));
    }
    EXPECT_TRUE(b->announce_airtime[2].queue.empty());
    // On its uncapped side B sends each announce twice (C ignores its own announces).
    EXPECT_EQ(back_to_c, 6u);
    EXPECT_EQ(b->storage.announce_table_keys().size(), 0u) << "tries used up";
}

// A opens a connection to B and synthesizes a tunnel on it; B learns A's destination over the
// connection and keeps the path in the tunnel. The connection drops and comes back as another
// interface of B: the synthesis on it restores the path without a new announce.
TEST(TransportJobsSim, TunnelRestoresItsPathsWhenItsInterfaceComesBack) {
    SimNetwork net;
    use_node_ticks(net);
    auto& a = net.add_node("A", transport_node());
    auto& b = net.add_node("B", transport_node());
    auto& e = net.add_node("E");
    net.connect(a, 1, b, 1);
    net.connect(b, 2, e, 1);
    a->interface_hashes[1] = Hash32{1};
    Announcer dest(net.rng(), "behind");
    a->local_destinations.insert(dest.hash());

    ASSERT_TRUE(a->synthesize_tunnel(1, net.rng().bytes<16>()));
    net.settle();
    a->broadcast(dest.announce(net.rng(), kWall));
    net.settle();
    net.advance(1000);
    ASSERT_TRUE(b->storage.get_path(dest.hash()));
    const PathEntry learned = *b->storage.get_path(dest.hash());
    EXPECT_EQ(learned.interface, 1u);
    const TunnelId tunnel = a->synthesized_tunnels.at(1);
    ASSERT_TRUE(b->tunnels.contains(tunnel));
    EXPECT_TRUE(b->tunnels.find(tunnel)->paths.contains(dest.hash()));

    // The connection goes down: B's node core drops what it learned there.
    net.disconnect(b, 1);
    b->storage.remove_paths_via_interface(1);
    b->void_tunnels_on_interface(1);
    b->purge_interface_tables(1);
    EXPECT_FALSE(b->storage.get_path(dest.hash()));
    EXPECT_FALSE(b->tunnels.find(tunnel)->interface);
    net.advance(60'000);

    // It comes back as B's interface 3; A synthesizes again.
    net.connect(a, 1, b, 3);
    ASSERT_TRUE(a->synthesize_tunnel(1, net.rng().bytes<16>()));
    net.settle();
    const PathEntry* restored = b->storage.get_path(dest.hash());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->interface, 3u);
    EXPECT_EQ(restored->hops, learned.hops);
    EXPECT_EQ(restored->random_blobs, learned.random_blobs);
    EXPECT_EQ(b->tunnels.find(tunnel)->interface, 3u);

    // B answers for the destination again: E, asking now, learns it through B.
    ASSERT_TRUE(e->request_path(dest.hash(), std::nullopt, net.rng().bytes<16>()));
    net.settle();
    net.advance(2000);
    const PathEntry* at_e = e->storage.get_path(dest.hash());
    ASSERT_TRUE(at_e);
    EXPECT_EQ(at_e->hops, 2);
    EXPECT_EQ(at_e->next_hop, b->identity.hash());
}

}  // namespace
