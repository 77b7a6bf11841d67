// The engine's tick on a manual clock: announces, store maintenance, the wake-up deadline and
// the round that follows a mined key.
#include <gtest/gtest.h>

#include "daemon/src/engine/peering.hpp"
#include "daemon/tests/engine_harness.hpp"

namespace pelmard::test {
namespace {

using vorlane_core::test::EventCaptureGuard;

// Counts the NodeAnnounceSent entries among what console_events returns; the announce test takes
// this count once after each tick and expects either 0 or 1.
std::size_t announces_sent(EngineSim& e) {
    std::size_t n = 0;
    for (const auto& c : e.console_events())
        n += std::holds_alternative<ConsoleEvent::NodeAnnounceSent>(c.kind);
    return n;
}

// Raw message bytes without the zeroed stamp appended, so the content written straight into the
// store is exactly the size asked for here.
Bytes stored_bytes(std::size_t size, std::uint8_t seed) {
    return umbel_data_of(size, seed);
}

// Tick times are in milliseconds from the simulation's start. The first announce is due at 20,000
// and the next one a full interval later: 20,000 + 3,600 × 1,000 = 3,620,000.
TEST(EngineTick, AnnouncesTwentySecondsAfterTheFirstTickThenEveryInterval) {
    EngineSim e([](EngineSettings& s) { s.announce_interval_secs = 3600; });
    // The simulation's constructor ran the first tick at 0.
    const std::uint64_t t0 = 0;
    struct Step {
        std::uint64_t at;
        std::size_t sent;
    };
    // Each due time is preceded by a step one millisecond short of it, which must send nothing, so
    // both boundaries are exact.
    for (const Step s : {Step{t0 + 19'999, 0}, Step{t0 + 20'000, 1}, Step{t0 + 3'619'999, 0},
                         Step{t0 + 3'620'000, 1}}) {
        SCOPED_TRACE(s.at);
        // Ticks are called directly rather than through the driver. The returned NodeOutput is
        // dropped, because only the console events are checked.
        e.engine->on_tick(*e.pn, s.at);
        EXPECT_EQ(announces_sent(e), s.sent);
    }
}

TEST(EngineTick, AnnounceAppDataCarriesTheNodeRecord) {
    EngineSim e([](EngineSettings& s) {
        s.node.node_name = std::string(300, 'n');
        s.node.transfer_limit_kb = 256;
        s.node.sync_limit_kb = 10240;
        s.node.stamp_cost = 16;
        s.node.stamp_cost_flexibility = 3;
        s.node.peering_cost = 18;
    });
    // The second argument arrives in the decoded announce as the timebase.
    const Bytes app = build_announce_app_data(e.state(), 1234);
    auto a = vorlane_umbel::decode_node_announce(app);
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->first_flag);
    EXPECT_EQ(a->timebase, 1234u);
    EXPECT_TRUE(a->node_enabled);
    EXPECT_EQ(a->transfer_limit_kb, 256u);
    EXPECT_EQ(a->sync_limit_kb, 10240u);
    EXPECT_EQ(a->stamp_cost, 16u);
    EXPECT_EQ(a->stamp_cost_flexibility, 3u);
    EXPECT_EQ(a->peering_cost, 18u);
    ASSERT_EQ(a->metadata.size(), 1u);
    EXPECT_EQ(a->metadata[0].key, vorlane_umbel::kAnnounceMetadataName);
    // 0xc5 is the msgpack bin 16 marker. A 300-byte name needs a two-byte length, so the value is
    // 1 + 2 + 300 bytes.
    EXPECT_EQ(a->metadata[0].value[0], 0xc5);
    EXPECT_EQ(a->metadata[0].value.size(), 3u + 300u);
}

// A message is taken only when one download answer can carry it: a per-message limit above
// that is announced, reported and used as what an answer carries, with a warning at start.
TEST(EngineTick, APerMessageLimitAboveWhatAnAnswerCarriesIsHeldToIt) {
    struct Case {
        std::uint64_t transfer_kb, sync_kb, announced_kb;
    };
    // With a sync limit of 10240 kB, an answer carries 1048 kB. So 4000 is held to 1048, while
    // 1048 and 256 stay as they are. With a sync limit of 256, a transfer limit of 300 is held to
    // 255. Only the first and last cases warn.
    for (const Case c : {Case{4000, 10240, 1048}, Case{1048, 10240, 1048}, Case{256, 10240, 256},
                         Case{300, 256, 255}}) {
        SCOPED_TRACE(c.transfer_kb);
        vorlane_core::test::LogCaptureGuard log({kEngineTarget});
        EngineSim e([&](EngineSettings& s) {
            s.node.transfer_limit_kb = c.transfer_kb;
            s.node.sync_limit_kb = c.sync_kb;
        });
        auto a = vorlane_umbel::decode_node_announce(build_announce_app_data(e.state(), 1));
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->transfer_limit_kb, c.announced_kb);
        EXPECT_EQ(collect_stats(e.state(), *e.pn, 1).propagation_limit, c.announced_kb);
        EXPECT_EQ(log->matching("is more than one download answer carries").size(),
                  c.transfer_kb > c.announced_kb ? 1u : 0u);
    }
}

// The constructor's tick at 0 already ran maintenance once. A tick at 479,999 ms adds nothing. The
// tick at 480,000 runs it again and moves the next run to 960,000.
TEST(EngineTick, MaintenanceRunsAtTheFirstTickThenEvery480Seconds) {
    EventCaptureGuard events;
    EngineSim e;
    ASSERT_EQ(events->of_kind("PN_STORE").size(), 1u);
    EXPECT_EQ(events->of_kind("PN_STORE")[0].field("limit"), "10000000");
    EXPECT_EQ(events->of_kind("PN_STORE")[0].field("count"), "0");
    e.engine->on_tick(*e.pn, 479'999);
    EXPECT_EQ(events->of_kind("PN_STORE").size(), 1u);
    e.engine->on_tick(*e.pn, 480'000);
    EXPECT_EQ(events->of_kind("PN_STORE").size(), 2u);
    EXPECT_EQ(e.engine->next_maintenance_ms(), 960'000u);
}

// Thirty days is 2,592,000 s. A message received exactly that long ago stays, and one second older
// is expired. A receive time ahead of the clock is never old enough to expire.
TEST(EngineTick, ExpiryAndSeenMessagesAtTheirBoundaries) {
    EventCaptureGuard events;
    EngineSim e;
    auto& store = e.state().node.message_store;
    struct Case {
        const char* what;
        std::uint64_t received;
        bool stays;
    };
    const Case cases[] = {
        {"exactly 30 days", kWall - 2'592'000, true},
        {"a second older", kWall - 2'592'001, false},
        {"from the future", kWall + 50, true},
    };
    std::vector<Hash32> ids;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Bytes data = stored_bytes(200, static_cast<std::uint8_t>(i + 1));
        ids.push_back(message_id_of(data));
        ASSERT_TRUE(store.write(ids.back(), cases[i].received, 0, data).has_value());
    }
    // These keys differ only in their first byte. They stand for no stored message and only test
    // the age limit of the seen map, which is 15,552,000 s.
    Hash32 young{}, old{};
    young[0] = 1;
    old[0] = 2;
    e.state().node.seen_messages[young] = kWall - 15'552'000;
    e.state().node.seen_messages[old] = kWall - 15'552'001;
    // A throttle that has run out is forgotten even when its peer never offers again.
    DestinationHash throttled, lapsed;
    throttled.bytes.fill(1);
    lapsed.bytes.fill(2);
    e.state().peering.throttled_until[throttled] = kWall + 1;
    e.state().peering.throttled_until[lapsed] = kWall;

    e.engine->on_tick(*e.pn, 480'000);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(store.contains(ids[i]), cases[i].stays);
    }
    const auto evicted = events->of_kind("PN_EVICT");
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_EQ(evicted[0].field("tid"), vorlane_core::to_hex(ids[1]));
    EXPECT_EQ(evicted[0].field("reason"), "expired");
    EXPECT_EQ(evicted[0].field("age_s"), "2592001");
    EXPECT_TRUE(e.state().node.seen_messages.contains(young));
    EXPECT_FALSE(e.state().node.seen_messages.contains(old));
    EXPECT_TRUE(e.state().peering.throttled_until.contains(throttled));
    EXPECT_FALSE(e.state().peering.throttled_until.contains(lapsed));
}

// At 1,000 ms with nothing pending, the deadline is 200 ms later. At 19,900 ms the announce at
// 20,000 is nearer than 20,100, so it wins.
TEST(EngineTick, DeadlineIsTheNearestTimerOrTheSoonTime) {
    EngineSim e([](EngineSettings& s) {
        s.node.stamp_cost = 16;
        s.node.stamp_cost_flexibility = 3;
    });
    // Idle: 200 ms, or the announce when it is nearer.
    EXPECT_EQ(e.engine->on_tick(*e.pn, 1'000).next_deadline_ms, 1'200u);
    EXPECT_EQ(e.engine->on_tick(*e.pn, 19'900).next_deadline_ms, 20'000u);

    // An upload handed to the stamp worker, its check held out: 20 ms while it is.
    const LinkId link = e.open_link(e.propagation());
    // Holding the worker keeps one stamp check in flight, and that is what shortens the deadline
    // to 20 ms.
    e.stamps.hold();
    e.send_packet(link, vorlane_umbel::encode_upload(umbel_data_of(180, 1), {}, 1.0));
    e.sim.settle();
    // What the driver would have been asked: to come back while the check is out.
    e.catch_up();
    ASSERT_EQ(e.engine->stamp_jobs_in_flight(), 1u);
    const std::uint64_t now = e.sim.now_ms() + 1;
    // This keeps the announce deadline further away than 20 ms, so the 20 ms rule is the one being
    // seen.
    ASSERT_LT(now + 20, 20'000u);
    EXPECT_EQ(e.engine->on_tick(*e.pn, now).next_deadline_ms, now + 20);
    // Releasing lets the held check finish before the simulation is torn down.
    e.stamps.release();
    EXPECT_TRUE(e.settle_stamps());
}

TEST(EngineTick, ARoundRunsAtTheTickThatTakesAMinedKey) {
    vorlane_core::SeededRandom rng(77);
    const Identity peer_identity = Identity::from_rng(rng);
    const DestinationHash peer = vorlane_core::destination_hash_from_name_and_identity(
        vorlane_core::name_hash("umbel", {"propagation"}), peer_identity.hash());
    // The record gives the peer a remote peering cost of 4 and a last-heard time of kWall. The
    // stored message written below gives a round something to offer.
    vorlane_std::StoredPeer record;
    record.destination_hash = peer;
    record.transfer_limit = 256;
    record.sync_limit = 10240;
    record.last_heard = kWall;
    record.identity_hash = peer_identity.hash();
    record.public_key = peer_identity.public_key_bytes();
    record.remote_peering_cost = 4;
    EngineSim e([](EngineSettings&) {}, {record});
    const Bytes data = stored_bytes(300, 9);
    ASSERT_TRUE(e.state().node.message_store.write(message_id_of(data), kWall, 0, data));

    // The first round due finds no key and starts mining one.
    std::uint64_t t = 24'000;
    // At 24,000 ms a peering round is due, but no key exists yet. The tick starts mining one and
    // prepares no sync.
    e.engine->on_tick(*e.pn, t);
    ASSERT_TRUE(e.state().peering.mining.has_value());
    EXPECT_FALSE(e.state().peering.pending_sync.has_value());
    // The tick that collects the key runs a round at once, though 24 s have not passed.
    ASSERT_TRUE(vorlane_std::test::wait_until(
        [&] {
            // Each poll advances the clock by only one millisecond. The round therefore starts
            // because the key was collected, not because another 24 s passed. Mining runs off the
            // tick, so the wait is bounded at 60 s of real time.
            e.engine->on_tick(*e.pn, ++t);
            return !e.state().peering.mining.has_value();
        },
        std::chrono::seconds(60)));
    // Collecting the key stores it on the peer's table entry. The round then prepares a sync to
    // that peer and marks it Connecting.
    ASSERT_TRUE(e.state().peering.table.get(peer)->peering_key.has_value());
    ASSERT_TRUE(e.state().peering.pending_sync.has_value());
    EXPECT_EQ(e.state().peering.pending_sync->peer, peer);
    EXPECT_EQ(e.state().peering.table.get(peer)->state, vorlane_umbel::PeerState::Connecting);
}

}  // namespace
}  // namespace pelmard::test
