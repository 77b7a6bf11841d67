// The Umbel client against the propagation engine: a sender and a recipient,
// each an UmbelClient on a node core of its own, and the engine's node between
// them, in the simulation; then the client on a real driver against an engine
// on the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "daemon/tests/engine_harness.hpp"
#include "daemon/tests/engine_on_driver.hpp"
#include "std/tests/two_drivers.hpp"
#include "umbel/tests/hooked_sim.hpp"
#include "umbel/tests/umbel_client.hpp"

namespace pelmard::test {
namespace {

using vorlane_umbel::MessageId;
using vorlane_umbel::MessageState;
using vorlane_umbel::test::HookedSim;
using vorlane_umbel::test::UmbelClient;
namespace ss = vorlane_umbel::sync_state;

Bytes content_of(std::size_t size, std::uint8_t seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<std::uint8_t>(seed * 29 + i * 3);
    return b;
}

Bytes node_app_data(std::uint8_t stamp_cost) {
    vorlane_umbel::NodeAnnounceData d;
    d.timebase = 1'800'000'000;
    d.transfer_limit_kb = 256;
    d.sync_limit_kb = 10'240;
    d.stamp_cost = stamp_cost;
    return *vorlane_umbel::encode_node_announce(d);
}

struct EngineClients {
    vorlane_std::test::TempDir dir;
    HookedSim hs;
    NodeSim::Node& sender_node = hs.add("sender", engine_node_config());
    NodeSim::Node& pn = hs.add("pn", engine_node_config());
    NodeSim::Node& recipient_node = hs.add("recipient", engine_node_config());
    Identity node_identity = Identity::from_rng(*pn->rng);
    std::unique_ptr<PropagationEngine> engine;
    std::optional<ConsoleReceiver> console;
    UmbelClient sender;
    UmbelClient recipient{Identity::from_rng(*recipient_node->rng)};

    // `allowed`: the engine serves `/get` to these identities only (none: to every one).
    explicit EngineClients(std::uint8_t stamp_cost, UmbelClient::Options sender_options = {},
                           vorlane_core::test::WireFaults faults = {},
                           std::optional<std::vector<IdentityHash>> allowed = std::nullopt)
        : sender(Identity::from_rng(*sender_node->rng), sender_options) {
        hs.sim.wire({{&sender_node, 1}, {&pn, 1}, {&recipient_node, 1}}, faults);
        auto store = vorlane_std::FilePropagationStore::open(dir / "messagestore", 10'000'000);
        EXPECT_TRUE(store.has_value());
        EngineSettings s{node_identity, PropagationNode{.message_store = std::move(*store)}};
        s.node.stamp_cost = stamp_cost;
        s.node.stamp_cost_flexibility = 0;
        s.store_limit = 10'000'000;
        s.peer_store = std::make_unique<MemoryPeerStore>();
        s.allowed = std::move(allowed);
        engine = std::make_unique<PropagationEngine>(std::move(s));
        console = engine->take_console_receiver();
        hs.attach(pn, *engine);
        hs.attach(sender_node, sender);
        hs.attach(recipient_node, recipient);
        // Stamp checks, message-file writes and the answers to downloads all end on threads
        // of the engine's own, and what they hold waits for them.
        hs.hold_clock_while(pn, [this] {
            return engine->stamp_jobs_in_flight() > 0 || engine->writes_in_flight() > 0 ||
                   engine->preparations_in_flight() > 0;
        });
        // The sender's stamps are mined on a thread of its own too: a clock that ran on
        // meanwhile could spend a test's whole simulated time before an upload began.
        hs.hold_clock_while(sender_node, [this] { return sender.stamps_in_flight() > 0; });
        // The first hook builds the engine's running state and registers its
        // destinations.
        hs.take_hooks(pn, engine->on_tick(*pn, hs.sim.now_ms()));
        auto announced = pn->announce(propagation(), node_app_data(stamp_cost));
        EXPECT_TRUE(announced.has_value());
        hs.take(pn, std::move(*announced));
        hs.take(recipient_node, recipient.announce(*recipient_node));
        hs.take(sender_node, sender.announce(*sender_node));
        hs.run(100);
        hs.take(sender_node, sender.select_node(*sender_node, propagation()));
    }

    DestinationHash propagation() { return engine->state()->propagation_destination; }
    MessageId send(std::size_t size, std::uint8_t seed) {
        auto [id, out] =
            sender.send(*sender_node, recipient.delivery_hash(), content_of(size, seed));
        hs.take(sender_node, std::move(out));
        return id;
    }
    bool settled(const std::vector<MessageId>& ids, MessageState state) {
        return std::all_of(ids.begin(), ids.end(),
                           [&](const MessageId& id) { return sender.last_state(id) == state; }) &&
               engine->stamp_jobs_in_flight() == 0 && engine->queued_work() == 0;
    }
    // Sends `count` messages for the recipient (every fourth one larger than a packet) and
    // waits until the engine has taken them all.
    std::vector<MessageId> upload(std::size_t count) {
        std::vector<MessageId> ids;
        for (std::size_t i = 0; i < count; ++i)
            ids.push_back(send(i % 4 == 0 ? 2'500 : 80, static_cast<std::uint8_t>(i)));
        EXPECT_TRUE(hs.run_until([&] { return settled(ids, MessageState::AwaitingCollection); },
                                 900'000, std::chrono::seconds(120), 50));
        return ids;
    }
    // Starts a sync of the recipient's mailbox and runs until it has ended, well or not.
    bool sync(const vorlane_umbel::SyncOptions& options = {}) {
        const std::size_t before = recipient.sync_states().size();
        hs.take(recipient_node, recipient.sync(*recipient_node, propagation(), options));
        return hs.run_until(
            [&] {
                const auto states = recipient.sync_states();
                for (std::size_t i = before; i < states.size(); ++i)
                    if (states[i].state == ss::kComplete || ss::is_failure(states[i].state))
                        return true;
                return false;
            },
            300'000, std::chrono::seconds(60), 20);
    }
    std::optional<std::uint8_t> sync_state() { return recipient.sync_state(*recipient_node); }
    // The transient ids the engine holds for the recipient.
    std::vector<Hash32> held() {
        std::vector<Hash32> ids;
        engine->state()->node.message_store.for_each_for_destination(
            recipient.delivery_hash(), [&](const vorlane_std::StoredMessage& m) {
                ids.push_back(m.message_id);
                return true;
            });
        return ids;
    }
    std::set<MessageId> received_ids() {
        std::set<MessageId> ids;
        for (const auto& m : recipient.received())
            ids.insert(m.message_id);
        return ids;
    }
    std::pair<std::size_t, std::size_t> stored() {
        std::size_t fresh = 0;
        std::size_t duplicate = 0;
        while (auto e = console->try_receive())
            if (const auto* s = std::get_if<ConsoleEvent::Stored>(&e->kind))
                ++(s->duplicate ? duplicate : fresh);
        return {fresh, duplicate};
    }
};

TEST(UmbelClientEngine, TwentyUploadsAsPacketsAndResourcesWithStampsAreStoredOnce) {
    EngineClients s(8);
    std::vector<MessageId> ids;
    for (std::uint8_t i = 0; i < 20; ++i)
        ids.push_back(s.send(i % 3 == 0 ? 1'200 : 60, i));
    ASSERT_TRUE(s.hs.run_until([&] { return s.settled(ids, MessageState::AwaitingCollection); },
                               600'000, std::chrono::seconds(120)));
    for (const auto& id : ids)
        EXPECT_EQ(s.sender.states_of(id),
                  (std::vector<MessageState>{MessageState::Outbound, MessageState::Sending,
                                             MessageState::AwaitingCollection}));
    EXPECT_EQ(s.engine->state()->node.message_store.size(), 20u);
    // The client's record of each proof names the node and the key the node stored it under.
    for (const auto& id : ids) {
        const auto p = s.sender.proven_upload(id);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->node, s.engine->state()->propagation_destination);
        EXPECT_TRUE(s.engine->state()->node.message_store.contains(p->transient_id.bytes));
    }
    EXPECT_EQ(s.stored(), (std::pair<std::size_t, std::size_t>{20, 0}));
    EXPECT_TRUE(s.sender.errors().empty());
}

TEST(UmbelClientEngine, StampBelowTheCostIsRefusedAndNothingIsStored) {
    UmbelClient::Options cheat;
    cheat.undercut_stamps = true;
    EngineClients s(8, cheat);
    const MessageId id = s.send(60, 1);
    ASSERT_TRUE(s.hs.run_until([&] { return s.settled({id}, MessageState::Rejected); }, 120'000));
    s.hs.run(500);
    EXPECT_EQ(s.engine->state()->node.message_store.size(), 0u);
    EXPECT_TRUE(s.sender_node->links.empty());
}

// The distinct states in the order they were reported.
std::vector<std::uint8_t> state_path(const std::vector<vorlane_umbel::PropagationSyncStatus>& all) {
    std::vector<std::uint8_t> path;
    for (const auto& s : all)
        if (path.empty() || path.back() != s.state) path.push_back(s.state);
    return path;
}

vorlane_umbel::SyncOptions wants(std::uint64_t limit) {
    vorlane_umbel::SyncOptions o;
    o.wants_limit = limit;
    return o;
}

TEST(UmbelClientEngine, RecipientSyncFetchesEveryMessageOnceAndTheEngineForgetsThem) {
    EngineClients s(0);
    const auto ids = s.upload(20);
    ASSERT_EQ(s.held().size(), 20u);

    ASSERT_TRUE(s.sync());
    const auto path = state_path(s.recipient.sync_states());
    ASSERT_GE(path.size(), 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(path.begin(), path.begin() + 4),
              (std::vector<std::uint8_t>{ss::kPathRequested, ss::kLinkEstablishing,
                                         ss::kLinkEstablished, ss::kRequestSent}));
    // The fetch reply is larger than a packet: it arrives as a resource.
    EXPECT_NE(std::find(path.begin(), path.end(), ss::kReceiving), path.end());
    EXPECT_EQ(path.back(), ss::kComplete);
    ASSERT_EQ(s.recipient.sync_results().size(), 1u);
    EXPECT_EQ(s.recipient.sync_results()[0], (vorlane_umbel::PropagationSyncResult{20, 0}));
    const auto got = s.recipient.received();
    ASSERT_EQ(got.size(), 20u);
    for (const auto& m : got) {
        EXPECT_EQ(m.verification, vorlane_umbel::VerificationState::Valid);
        EXPECT_EQ(m.method, vorlane_umbel::DeliveryMethod::Propagated);
    }
    EXPECT_EQ(s.received_ids(), std::set<MessageId>(ids.begin(), ids.end()));
    // The acknowledgement has the engine delete what was fetched.
    ASSERT_TRUE(s.hs.run_until([&] { return s.held().empty(); }, 10'000));
    EXPECT_EQ(s.engine->state()->node.message_store.size(), 0u);

    ASSERT_TRUE(s.sync());
    EXPECT_EQ(s.sync_state(), ss::kComplete);
    EXPECT_EQ(s.recipient.sync_results().back(), (vorlane_umbel::PropagationSyncResult{0, 0}));
    EXPECT_EQ(s.recipient.received().size(), 20u);
    EXPECT_EQ(s.recipient.duplicates(), 0u);
    EXPECT_TRUE(s.recipient.errors().empty());
}

TEST(UmbelClientEngine, WantsLimitTakesFivePerSyncAndHavesPurgeWhatArrivedElsewhere) {
    EngineClients s(0);
    s.upload(12);
    for (std::size_t sync = 1; sync <= 2; ++sync) {
        ASSERT_TRUE(s.sync(wants(5)));
        EXPECT_EQ(s.recipient.sync_results().back(), (vorlane_umbel::PropagationSyncResult{5, 0}));
        EXPECT_EQ(s.received_ids().size(), sync * 5);
        ASSERT_TRUE(s.hs.run_until([&] { return s.held().size() == 12 - sync * 5; }, 10'000));
    }
    // The last two reached the recipient some other way: a sync that names them back has the
    // engine delete them without sending them again.
    const auto rest = s.held();
    ASSERT_EQ(rest.size(), 2u);
    for (const auto& id : rest)
        s.recipient.router()->remember_id(id, vorlane_umbel::UmbelRouter::IdRegistry::Delivered,
                                          1'800'000'000.0);
    vorlane_umbel::SyncOptions haves;
    haves.report_haves = true;
    ASSERT_TRUE(s.sync(haves));
    EXPECT_EQ(s.recipient.sync_results().back(), (vorlane_umbel::PropagationSyncResult{0, 0}));
    EXPECT_TRUE(s.held().empty());
    EXPECT_EQ(s.recipient.received().size(), 10u);
    EXPECT_EQ(s.received_ids().size(), 10u);
}

TEST(UmbelClientEngine, RecipientSyncOnALossyWireStillTakesEachMessageOnce) {
    vorlane_core::test::WireFaults lossy;
    lossy.drop = 0.05;
    lossy.duplicate = 0.05;
    EngineClients s(0, {}, lossy);
    const auto ids = s.upload(20);
    // The engine keeps one copy of an upload sent again after a lost proof.
    EXPECT_EQ(s.held().size(), 20u);
    // A sync can fail on such a wire; the next one takes what is left.
    for (int attempt = 0; attempt < 10 && s.recipient.received().size() < 20; ++attempt)
        s.sync();
    EXPECT_EQ(s.recipient.received().size(), 20u);
    EXPECT_EQ(s.received_ids(), std::set<MessageId>(ids.begin(), ids.end()));
}

// A mailbox larger than one download answer carries: an answer is one resource segment, so
// the engine fills each with what fits and the rest comes with the next request, byte for byte.
TEST(UmbelClientEngine, AMailboxOverOneAnswerIsCollectedWholeOverSeveralRequests) {
    EngineClients s(0);
    std::map<MessageId, Bytes> sent;
    std::vector<MessageId> ids;
    for (std::uint8_t i = 0; i < 3; ++i) {
        ids.push_back(s.send(400'000, i));
        sent[ids.back()] = content_of(400'000, i);
    }
    ASSERT_TRUE(s.hs.run_until([&] { return s.settled(ids, MessageState::AwaitingCollection); },
                               600'000, std::chrono::seconds(120)));
    ASSERT_EQ(s.held().size(), 3u);
    // The client would take all 1.2 MB at once; two of the messages fit one answer.
    vorlane_umbel::SyncOptions everything;
    everything.fetch_limit_kb = 10'240;
    std::vector<std::uint64_t> per_request;
    for (int request = 0; request < 4 && s.received_ids().size() < 3; ++request) {
        const std::size_t results = s.recipient.sync_results().size();
        ASSERT_TRUE(s.sync(everything));
        // A sync that got no answer has no result.
        const auto all = s.recipient.sync_results();
        per_request.push_back(all.size() > results ? all.back().received : 0);
    }
    EXPECT_EQ(per_request, (std::vector<std::uint64_t>{2, 1}));
    EXPECT_EQ(s.received_ids(), std::set<MessageId>(ids.begin(), ids.end()));
    for (const auto& m : s.recipient.received())
        EXPECT_EQ(m.content, sent[m.message_id]);
    ASSERT_TRUE(s.hs.run_until([&] { return s.held().empty(); }, 10'000));
}

TEST(UmbelClientEngine, AnEngineThatAllowsNobodyAnswersNoAccess) {
    EngineClients s(0, {}, {}, std::vector<IdentityHash>{});
    s.upload(1);
    ASSERT_TRUE(s.sync());
    EXPECT_EQ(s.sync_state(), ss::kNoAccess);
    EXPECT_TRUE(s.recipient.received().empty());
    EXPECT_EQ(s.held().size(), 1u);
}

TEST(UmbelClientEngine, ClientOnARealDriverUploadsToAnEngineOnTheOther) {
    vorlane_std::test::TwoDrivers pair;
    vorlane_std::test::TempDir dir;
    PropagationEngine* seen = install_engine(pair, dir, 4);
    ASSERT_NE(seen, nullptr);
    auto owned = std::make_unique<UmbelClient>(vorlane_core::Identity::create());
    UmbelClient* client = owned.get();
    pair.set_processor(vorlane_std::test::Side::B, std::move(owned));
    ASSERT_TRUE(pair.start());
    using vorlane_std::test::Side;
    using vorlane_std::test::wait_until;
    const auto bound = vorlane_std::test::kTwoDriversBound;

    const auto propagation = vorlane_core::destination_hash_from_name_and_identity(
        vorlane_core::name_hash("umbel", {"propagation"}), pair.a_identity.hash());
    ASSERT_TRUE(wait_until(
        [&] {
            return pair.with_core(
                Side::A, [&](auto& core) { return core.destinations.contains(propagation); });
        },
        bound));
    // The recipient is known to B by its key only.
    const Identity recipient = Identity::create();
    const auto mailbox = vorlane_core::destination_hash_from_name_and_identity(
        vorlane_core::name_hash("umbel", {"delivery"}), recipient.hash());
    pair.with_core(Side::B, [&](auto& core) {
        core.transport.storage.insert_known_identity(mailbox, recipient);
        EXPECT_TRUE(pair.send(Side::B, client->select_node(core, propagation)));
    });
    ASSERT_TRUE(pair.send(Side::A, pair.with_core(Side::A, [&](auto& core) {
        return *core.announce(propagation, node_app_data(4));
    })));
    ASSERT_TRUE(wait_until([&] { return pair.b().has_path(propagation); }, bound));

    const MessageId id = pair.with_core(Side::B, [&](auto& core) {
        auto [sent, out] = client->send(core, mailbox, content_of(900, 3));
        EXPECT_TRUE(pair.send(Side::B, std::move(out)));
        return sent;
    });
    // A stamp to mine and a link to open first: allow for a loaded machine.
    ASSERT_TRUE(wait_until(
        [&] { return client->last_state(id) == MessageState::AwaitingCollection; }, 3 * bound));
    EXPECT_TRUE(wait_until(
        [&] {
            return pair.with_core(Side::A, [&](auto&) {
                return seen->state() && seen->state()->node.message_store.size() == 1;
            });
        },
        bound));
    EXPECT_TRUE(pair.stop());
}

}  // namespace
}  // namespace pelmard::test
