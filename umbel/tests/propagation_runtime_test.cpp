// The propagation client end to end on the simulated wire: a sender and a
// recipient, each an UmbelClient on its own node core, and a scripted
// propagation node between them.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/tests/node_link_harness.hpp"
#include "umbel/tests/hooked_sim.hpp"
#include "umbel/tests/scripted_node.hpp"
#include "umbel/tests/umbel_client.hpp"

namespace vorlane_umbel::test {
namespace {

using vorlane_core::Identity;
using vorlane_core::test::NodeSim;
namespace ss = sync_state;

vorlane_core::NodeCoreConfig sim_config() {
    vorlane_core::NodeCoreConfig c;
    c.max_incoming_resource_size = 10'000'000;
    return c;
}

// Deterministic body: byte i is seed * 17 + i cut to 8 bits, so seed 1 gives 17, 18, 19, … and
// wraps past 255. Because 17 is odd, two seeds below 256 never give the same body at one size.
Bytes content_of(std::size_t size, std::uint8_t seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<std::uint8_t>(seed * 17 + i);
    return b;
}

// Members are initialised in declaration order: hs first, then the three nodes, then identities
// drawn from each node's rng. The clients and pn therefore have to stay declared after the node
// references they read.
struct ClientSim {
    HookedSim hs;
    NodeSim::Node& sender_node = hs.add("sender", sim_config());
    NodeSim::Node& pn_node = hs.add("pn", sim_config());
    NodeSim::Node& recipient_node = hs.add("recipient", sim_config());
    UmbelClient sender{Identity::from_rng(*sender_node->rng)};
    UmbelClient recipient{Identity::from_rng(*recipient_node->rng)};
    ScriptedNode pn{Identity::from_rng(*pn_node->rng)};

    // A stamp_cost of 0 leaves pn asking for no stamp. With announce_node false, pn never
    // announces, so the sender and recipient know no propagation node at all.
    explicit ClientSim(std::uint64_t stamp_cost = 0, vorlane_core::test::WireFaults faults = {},
                       bool announce_node = true) {
        hs.sim.wire({{&sender_node, 1}, {&pn_node, 1}, {&recipient_node, 1}}, faults);
        pn.stamp_cost = stamp_cost;
        pn.install(*pn_node);
        hs.attach(sender_node, sender);
        hs.attach(pn_node, pn);
        hs.attach(recipient_node, recipient);
        // The predicate is true while the sender has stamps in flight, which in the cost-8 tests
        // covers the time their stamps are being produced.
        hs.hold_clock_while(sender_node, [this] { return sender.stamps_in_flight() > 0; });
        if (announce_node) hs.take(pn_node, pn.announce(*pn_node));
        hs.take(recipient_node, recipient.announce(*recipient_node));
        hs.take(sender_node, sender.announce(*sender_node));
        // Lets the announces cross the wire before the sender picks pn as its propagation node;
        // select_node comes last so pn is already known.
        hs.run(100);
        hs.take(sender_node, sender.select_node(*sender_node, pn.hash()));
    }

    // Each message is addressed to the recipient's delivery hash, and the output is handed to hs
    // so it leaves from the sender's node.
    MessageId send(std::size_t size, std::uint8_t seed) {
        auto [id, out] =
            sender.send(*sender_node, recipient.delivery_hash(), content_of(size, seed));
        hs.take(sender_node, std::move(out));
        return id;
    }
    // True only when every id's latest state is AwaitingCollection, meaning the node holds it; an
    // empty list counts as collected.
    bool all_collected(const std::vector<MessageId>& ids) {
        return std::all_of(ids.begin(), ids.end(), [&](const MessageId& id) {
            return sender.last_state(id) == MessageState::AwaitingCollection;
        });
    }
    void sync(const SyncOptions& options = {}) {
        hs.take(recipient_node, recipient.sync(*recipient_node, pn.hash(), options));
    }
    std::optional<std::uint8_t> state() { return recipient.sync_state(*recipient_node); }
    // sync_results accumulates over the whole test, so after the second sync this is called with
    // 2.
    bool sync_done(std::size_t syncs) { return recipient.sync_results().size() >= syncs; }
};

// The distinct states in the order they were reported.
SyncOptions wants(std::uint64_t limit) {
    // Caps how many messages one sync takes. For example, wants(2) over five stored messages
    // yields 2, 4, then 5 received across three syncs.
    SyncOptions o;
    o.wants_limit = limit;
    return o;
}
// With report_haves, the request names the ids already delivered so the node can let them go.
SyncOptions haves() {
    SyncOptions o;
    o.report_haves = true;
    return o;
}
// The time a sync waits for a path. The no-path case uses 5'000 and expects the clock to have
// reached at least that when kNoPath is reported.
SyncOptions path_wait(std::uint64_t ms) {
    SyncOptions o;
    o.path_wait_ms = ms;
    return o;
}
// Every frame on the wire is held back by this many milliseconds.
vorlane_core::test::WireFaults delayed(std::uint64_t ms) {
    vorlane_core::test::WireFaults f;
    f.delay_ms = ms;
    return f;
}
// Drop and duplicate share one probability. For example, lossy(0.05) loses about one frame in
// twenty and repeats about one in twenty.
vorlane_core::test::WireFaults lossy(double p) {
    vorlane_core::test::WireFaults f;
    f.drop = p;
    f.duplicate = p;
    return f;
}

// Only adjacent repeats collapse: [A, A, B, A] becomes [A, B, A], so a state revisited later still
// shows.
std::vector<std::uint8_t> state_path(const std::vector<PropagationSyncStatus>& states) {
    std::vector<std::uint8_t> path;
    for (const auto& s : states)
        if (path.empty() || path.back() != s.state) path.push_back(s.state);
    return path;
}

TEST(PropagationRuntime, UploadsReachTheNodeOnceAsPacketsAndResourcesWithMinedStamps) {
    // Stamp cost 8. Odd i sends 1500 bytes and even i sends 40, giving three messages of each
    // size: the large ones go as resources and the small ones as packets.
    ClientSim s(8);
    std::vector<MessageId> ids;
    for (std::uint8_t i = 0; i < 6; ++i)
        ids.push_back(s.send(i % 2 ? 1500 : 40, i));
    ASSERT_TRUE(s.hs.run_until([&] { return s.all_collected(ids); }, 300'000));
    for (const auto& id : ids)
        EXPECT_EQ(s.sender.states_of(id),
                  (std::vector<MessageState>{MessageState::Outbound, MessageState::Sending,
                                             MessageState::AwaitingCollection}));
    EXPECT_EQ(s.pn.store.size(), ids.size());
    // Each upload reached the node exactly once, with no repeat from a retry.
    for (const auto& [tid, n] : s.pn.uploads)
        EXPECT_EQ(n, 1);
    EXPECT_EQ(s.pn.refused, 0u);
    EXPECT_TRUE(s.sender.errors().empty());
    // Once everything is collected, nothing is left queued in the router.
    EXPECT_TRUE(s.sender.router()->outbound.empty());
}

TEST(PropagationRuntime, RefusedStampRejectsTheMessageAndClosesTheLink) {
    ClientSim s(8);
    // pn answers each upload with an invalid-stamp reply instead of storing it.
    s.pn.reject_stamps = true;
    const MessageId id = s.send(40, 1);
    ASSERT_TRUE(
        s.hs.run_until([&] { return s.sender.last_state(id) == MessageState::Rejected; }, 300'000));
    // One more second lets the link close after the rejection, which the check on
    // sender_node->links relies on.
    s.hs.run(1'000);
    EXPECT_TRUE(s.pn.store.empty());
    EXPECT_TRUE(s.sender_node->links.empty());
    EXPECT_TRUE(s.sender.router()->outbound.empty());
}

TEST(PropagationRuntime, UploadToANodeThatNeverAnnouncesFailsAfterFiveAttempts) {
    // No node is known at all, so there is none to fall back on either.
    ClientSim s(0, {}, false);
    // A destination that no node registers, so no path or announce for it ever arrives.
    DestinationHash silent;
    silent.bytes.fill(0x42);
    s.hs.take(s.sender_node, s.sender.select_node(*s.sender_node, silent));
    const MessageId id = s.send(40, 1);
    ASSERT_TRUE(s.hs.run_until([&] { return s.sender.last_state(id) == MessageState::Failed; },
                               120'000, std::chrono::seconds(60), 100));
    EXPECT_TRUE(s.sender.router()->outbound.empty());
}

TEST(PropagationRuntime, SyncDownloadsAcknowledgesAndASecondSyncFindsNothing) {
    ClientSim s;
    std::vector<MessageId> ids;
    // Three 60-byte messages and one 3000-byte message, so the fetch carries both small and large
    // bodies.
    for (std::uint8_t i = 0; i < 4; ++i)
        ids.push_back(s.send(i == 3 ? 3000 : 60, i));
    ASSERT_TRUE(s.hs.run_until([&] { return s.all_collected(ids); }, 120'000));

    s.sync();
    ASSERT_TRUE(s.hs.run_until([&] { return s.sync_done(1); }, 60'000));
    const auto path = state_path(s.recipient.sync_states());
    // At least the four opening states shown below plus a final kComplete, so a minimum of five.
    ASSERT_GE(path.size(), 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(path.begin(), path.begin() + 4),
              (std::vector<std::uint8_t>{ss::kPathRequested, ss::kLinkEstablishing,
                                         ss::kLinkEstablished, ss::kRequestSent}));
    EXPECT_EQ(path.back(), ss::kComplete);
    EXPECT_EQ(s.recipient.sync_results()[0], (PropagationSyncResult{4, 0}));
    auto got = s.recipient.received();
    ASSERT_EQ(got.size(), 4u);
    std::vector<MessageId> got_ids;
    for (const auto& m : got) {
        got_ids.push_back(m.message_id);
        EXPECT_EQ(m.verification, VerificationState::Valid);
        EXPECT_EQ(m.method, DeliveryMethod::Propagated);
    }
    std::sort(got_ids.begin(), got_ids.end());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(got_ids, ids);
    // The acknowledgement purged them.
    s.hs.run(500);
    // Half a second lets the acknowledgement reach pn, which then holds nothing more for the
    // recipient.
    EXPECT_EQ(s.pn.held_for(s.recipient.delivery_hash()), 0u);

    s.sync();
    ASSERT_TRUE(s.hs.run_until([&] { return s.sync_done(2); }, 60'000));
    // The second sync returns nothing, and received stays at 4, so nothing was handed over twice.
    EXPECT_EQ(s.recipient.sync_results()[1], (PropagationSyncResult{0, 0}));
    EXPECT_EQ(s.recipient.received().size(), 4u);
    EXPECT_TRUE(s.recipient.errors().empty());
}

TEST(PropagationRuntime, WantsLimitTakesThatManyPerSyncAndHavesNameWhatWasDelivered) {
    ClientSim s;
    // pn keeps delivered messages after the acknowledgement, so later syncs still see all five,
    // and only the wants limit bounds each delivery.
    s.pn.purge = false;
    std::vector<MessageId> ids;
    for (std::uint8_t i = 0; i < 5; ++i)
        ids.push_back(s.send(60, i));
    ASSERT_TRUE(s.hs.run_until([&] { return s.all_collected(ids); }, 120'000));

    const SyncOptions two = wants(2);
    for (std::size_t sync = 1; sync <= 3; ++sync) {
        s.sync(two);
        ASSERT_TRUE(s.hs.run_until([&] { return s.sync_done(sync); }, 60'000));
        // For syncs 1 to 3 this gives 2, 4 and 5: the third sync finds only one left.
        EXPECT_EQ(s.recipient.received().size(), std::min<std::size_t>(5, sync * 2));
        // Without report_haves, delivered ids are skipped, not named.
        EXPECT_TRUE(s.pn.gets.at(s.pn.gets.size() - 2).haves->empty());
    }
    s.sync(haves());
    ASSERT_TRUE(s.hs.run_until([&] { return s.sync_done(4); }, 60'000));
    const GetRequest& fetch = s.pn.gets.at(s.pn.gets.size() - 1);
    // Nothing new is left to want, so the last request names no wants and lists all five delivered
    // ids as had.
    EXPECT_TRUE(fetch.wants->empty());
    EXPECT_EQ(fetch.haves->size(), 5u);
    EXPECT_EQ(s.recipient.received().size(), 5u);
}

TEST(PropagationRuntime, FailedSyncsEndInTheirStates) {
    {
        SCOPED_TRACE("no path until the deadline");
        // The node is silent and no other is known to fall back on.
        ClientSim s(0, {}, false);
        // Everything pn sends is dropped, so no path answer reaches the recipient before the wait
        // runs out.
        s.hs.sim.drop_if = [](const NodeSim::Frame& f) { return f.from == "pn"; };
        s.hs.take(s.recipient_node,
                  s.recipient.sync(*s.recipient_node, s.pn.hash(), path_wait(5'000)));
        ASSERT_TRUE(s.hs.run_until([&] { return s.state() == ss::kNoPath; }, 10'000));
        // The sync gave up no sooner than its 5'000 ms path wait.
        EXPECT_GE(s.hs.sim.now_ms(), 5'000u);
    }
    {
        SCOPED_TRACE("a link that never establishes");
        ClientSim s;
        // Only link requests are dropped, so the path is learned but the link never comes up.
        s.hs.sim.drop_if = [](const NodeSim::Frame& f) {
            return vorlane_core::test::is_link_request(f);
        };
        s.sync();
        ASSERT_TRUE(s.hs.run_until([&] { return s.state() == ss::kLinkFailed; }, 120'000,
                                   std::chrono::seconds(60), 50));
    }
    {
        SCOPED_TRACE("no access");
        ClientSim s;
        // pn refuses the recipient's requests, which ends the sync in kNoAccess.
        s.pn.deny = true;
        s.sync();
        ASSERT_TRUE(s.hs.run_until([&] { return s.state() == ss::kNoAccess; }, 60'000));
    }
    {
        SCOPED_TRACE("a transfer cut mid-way");
        // Frames take time, so the reply's resource is still under way when the
        // wire goes.
        ClientSim s(0, delayed(5));
        // Three 20'000-byte messages make the fetch reply a resource of many parts, and the 5 ms
        // delay per frame keeps it in transit long enough to cut.
        std::vector<MessageId> ids;
        for (std::uint8_t i = 0; i < 3; ++i)
            ids.push_back(s.send(20'000, i));
        ASSERT_TRUE(s.hs.run_until([&] { return s.all_collected(ids); }, 300'000));
        s.sync();
        // pn has seen two get requests, the second being the fetch, so its reply has started.
        ASSERT_TRUE(s.hs.run_until([&] { return s.pn.gets.size() >= 2; }, 60'000));
        // The fetch reply is on its way as a resource: nothing gets through any
        // more.
        s.hs.sim.drop_if = [](const NodeSim::Frame&) { return true; };
        ASSERT_TRUE(s.hs.run_until([&] { return s.state() == ss::kTransferFailed; }, 600'000,
                                   std::chrono::seconds(60), 100));
        // A transfer that was cut delivers nothing partial.
        EXPECT_TRUE(s.recipient.received().empty());
    }
}

// The node's answer can overtake its proof of the fetch request it answers: the link then still
// sends that request, and the acknowledgement cannot go out. What the answer brought is the
// recipient's all the same, once; the node keeps it until a later sync names it as had.
TEST(PropagationRuntime, AnAcknowledgementThatCannotGoOutKeepsWhatTheFetchBrought) {
    ClientSim s;
    std::vector<MessageId> ids;
    for (std::uint8_t i = 0; i < 16; ++i)
        ids.push_back(s.send(60, i));
    ASSERT_TRUE(s.hs.run_until([&] { return s.all_collected(ids); }, 120'000));
    // Naming 16 ids, the fetch request goes as a resource; the node's proof of it is lost.
    s.hs.sim.drop_if = [](const NodeSim::Frame& f) {
        return f.from == "pn" &&
               vorlane_core::test::has_context(f, vorlane_core::PacketContext::ResourcePrf);
    };
    s.sync();
    ASSERT_TRUE(s.hs.run_until([&] { return s.sync_done(1); }, 60'000));
    EXPECT_EQ(s.recipient.sync_results()[0], (PropagationSyncResult{16, 0}));
    EXPECT_EQ(s.recipient.received().size(), 16u);
    EXPECT_TRUE(s.recipient.errors().empty()) << debug_string(s.recipient.errors().front());
    // No acknowledgement reached pn, so it still holds all 16 messages.
    EXPECT_EQ(s.pn.held_for(s.recipient.delivery_hash()), 16u);

    // With the wire restored, a minute of running lets the stalled request end before the next
    // sync.
    s.hs.sim.drop_if = nullptr;
    s.hs.run(60'000);
    // This sync names the 16 ids as had, so pn drops them and sends none again: {0, 0}, and pn
    // holds zero.
    s.sync(haves());
    ASSERT_TRUE(s.hs.run_until([&] { return s.sync_done(2); }, 60'000));
    EXPECT_EQ(s.recipient.sync_results()[1], (PropagationSyncResult{0, 0}));
    EXPECT_EQ(s.recipient.received().size(), 16u);
    EXPECT_EQ(s.pn.held_for(s.recipient.delivery_hash()), 0u);
}

TEST(PropagationRuntime, LossyWireStillDeliversEveryMessageExactlyOnce) {
    ClientSim s(0, lossy(0.05));
    std::vector<MessageId> ids;
    for (std::uint8_t i = 0; i < 20; ++i)
        ids.push_back(s.send(i % 4 == 0 ? 2000 : 80, i));
    ASSERT_TRUE(s.hs.run_until([&] { return s.all_collected(ids); }, 900'000,
                               std::chrono::seconds(120), 50));
    // A lost proof sends an upload again; the node keeps one copy.
    EXPECT_EQ(s.pn.store.size(), 20u);
    // A sync can fail on a lossy wire; the next one takes what is left.
    for (int attempt = 0; attempt < 10 && s.recipient.received().size() < 20; ++attempt) {
        // The state count before this sync lets the wait accept only a state reported after it,
        // not one left over from an earlier attempt.
        const std::size_t before = s.recipient.sync_states().size();
        s.sync();
        // The result is ignored on purpose: a timeout simply moves on to the next attempt.
        s.hs.run_until(
            [&] {
                const auto st = s.state();
                return s.recipient.sync_states().size() > before && st &&
                       (*st == ss::kComplete || ss::is_failure(*st));
            },
            300'000, std::chrono::seconds(60), 50);
    }
    auto got = s.recipient.received();
    ASSERT_EQ(got.size(), 20u);
    // The set catches any message delivered twice, since 20 received with fewer than 20 distinct
    // ids would fail.
    std::set<MessageId> distinct;
    for (const auto& m : got)
        distinct.insert(m.message_id);
    EXPECT_EQ(distinct.size(), 20u);
}

}  // namespace
}  // namespace vorlane_umbel::test
