// Offers and sync rounds: the offer's selection and size, every way an outbound sync ends, the
// receiving side's checks, and two engines that peer and sync with each other.
#include <gtest/gtest.h>

#include "core/src/link/link.hpp"
#include "daemon/src/engine/downloads.hpp"
#include "daemon/src/engine/peering.hpp"
#include "daemon/src/engine/sync.hpp"
#include "daemon/tests/engine_harness.hpp"

namespace pelmard::test {
namespace {

using vorlane_core::test::EventCaptureGuard;
using vorlane_umbel::PeerState;
using vorlane_umbel::PropagationPeer;
using vorlane_umbel::TransientId;

// The propagation destination hash of `id`, formed from the same name as the announces and
// registered destinations.
DestinationHash propagation_of(const Identity& id) {
    return vorlane_core::destination_hash_from_name_and_identity(
        vorlane_core::name_hash("umbel", {"propagation"}), id.hash());
}

// Writes messages of the given stored sizes; their ids in sequence order.
std::vector<Hash32> fill(vorlane_std::FilePropagationStore& store,
                         const std::vector<std::size_t>& sizes, std::uint8_t stamp_value = 0) {
    // Seeds start at 1 and rise by one per message, so each message's content, and hence its id,
    // differs from the others'.
    std::vector<Hash32> ids;
    std::uint8_t seed = 1;
    for (std::size_t size : sizes) {
        const Bytes content = umbel_data_of(size, seed++);
        // The id covers the content without its last 32 bytes, which is the stamp's place in the
        // stored form.
        ids.push_back(message_id_of(ByteView(content.data(), size - 32)));
        EXPECT_TRUE(store.write(ids.back(), kWall, stamp_value, content).has_value());
    }
    return ids;
}

// Both limits are in kB, as the peer announces them.
PropagationPeer peer_with(std::uint64_t transfer_kb, std::uint64_t sync_kb) {
    PropagationPeer p;
    p.transfer_limit = transfer_kb;
    p.sync_limit = sync_kb;
    return p;
}

// The predicted request size is checked against the real encoding for counts from 1 to 100.
// `offer_budget` gives 403 for the mdu of a 500-byte link, 0 for a budget of 20, and clamps large
// ones to kMaxOfferBudget. With 403 bytes, ten of twelve 100-byte messages fit, and the cursor
// stops after the tenth. The probe budget takes only the first id.
TEST(EngineOffer, FiguresOfTheOffer) {
    const vorlane_umbel::PropagationStamp key{};
    for (std::size_t n : {1u, 14u, 15u, 16u, 100u}) {
        SCOPED_TRACE(n);
        std::vector<TransientId> ids(n);
        EXPECT_EQ(offer_request_size(n), vorlane_umbel::encode_offer_request(key, ids).size());
    }
    EXPECT_EQ(offer_budget(vorlane_core::Link::mdu(500)), 403u);
    EXPECT_EQ(offer_budget(20), 0u);
    EXPECT_EQ(offer_budget(100'000), kMaxOfferBudget);

    vorlane_std::test::TempDir dir;
    auto store = vorlane_std::FilePropagationStore::open(dir / "s", 10'000'000);
    ASSERT_TRUE(store.has_value());
    const auto ids = fill(*store, {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100});
    auto sel = build_offer(peer_with(256, 10240), *store, 403);
    ASSERT_TRUE(sel.has_value());
    EXPECT_EQ(sel->ids.size(), 10u);
    EXPECT_EQ(sel->cursor, 10u);
    auto probe = build_offer(peer_with(256, 10240), *store, kProbeBudget);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->ids, std::vector<Hash32>{ids[0]});
}

// Each case writes its own store and builds one offer at the largest budget. The cursor always
// ends past every message looked at, taken or passed over, so skipped messages are not looked at
// again.
TEST(EngineOffer, SelectionPassesOverWhatCannotGo) {
    struct Case {
        const char* what;
        PropagationPeer peer;
        std::vector<std::size_t> sizes;
        std::vector<std::size_t> taken;  // indices into the written messages
        std::uint64_t cursor;
    };
    const Case cases[] = {
        // A sync limit below the transfer limit: the big message alone can never go within it;
        // the cursor passes it and the small ones after it are offered.
        {"sync limit below the transfer limit", peer_with(4, 1), {2000, 200, 200}, {1, 2}, 3},
        {"sync limit 0", peer_with(4, 0), {200, 200}, {}, 2},
        {"too large for the transfer limit", peer_with(1, 100), {2000, 2000, 300}, {2}, 3},
        // 24 + 6 × 5016 = 30120; a seventh reaches 32000.
        {"sync limit reached with ids taken",
         peer_with(256, 32),
         {5000, 5000, 5000, 5000, 5000, 5000, 5000, 5000},
         {0, 1, 2, 3, 4, 5},
         6},
    };
    // A fresh directory per case, so no message of one case is seen by another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vorlane_std::test::TempDir dir;
        auto store = vorlane_std::FilePropagationStore::open(dir / "s", 10'000'000);
        ASSERT_TRUE(store.has_value());
        const auto ids = fill(*store, c.sizes);
        auto sel = build_offer(c.peer, *store, kMaxOfferBudget);
        ASSERT_TRUE(sel.has_value());
        std::vector<Hash32> expected;
        for (std::size_t i : c.taken)
            expected.push_back(ids[i]);
        EXPECT_EQ(sel->ids, expected);
        EXPECT_EQ(sel->cursor, c.cursor);
    }

    // A stamp below the peer's floor is never offered, and the cursor passes it.
    vorlane_std::test::TempDir dir;
    auto store = vorlane_std::FilePropagationStore::open(dir / "s", 10'000'000);
    ASSERT_TRUE(store.has_value());
    // Both messages are written with stamp value 4. A peer with target 8 and flexibility 3 gets an
    // empty selection, yet the cursor still moves to 2. With the cursor already at 2, nothing is
    // left to look at, and `build_offer` returns no value at all.
    fill(*store, {300, 300}, 4);
    PropagationPeer strict = peer_with(256, 10240);
    strict.target_stamp_cost = 8;
    strict.stamp_cost_flexibility = 3;
    auto sel = build_offer(strict, *store, kMaxOfferBudget);
    ASSERT_TRUE(sel.has_value());
    EXPECT_TRUE(sel->ids.empty());
    EXPECT_EQ(sel->cursor, 2u);
    strict.sync_cursor = 2;
    EXPECT_FALSE(build_offer(strict, *store, kMaxOfferBudget).has_value());
}

// The engine with one peer that is the client node, reached over a real link the engine opened.
struct OutboundSim : EngineSim {
    // The seeded random source is declared first, so it is set up before the identity drawn from
    // it. Seed 99 gives the same peer on every run.
    vorlane_core::SeededRandom rng{99};
    Identity peer_identity = Identity::from_rng(rng);
    DestinationHash peer = propagation_of(peer_identity);
    std::vector<Hash32> ids;
    LinkId link;

    OutboundSim() {
        // The peer's propagation destination is registered on the client node, so the link the
        // engine opens to it can be established.
        auto d = vorlane_core::Destination::create(peer_identity, vorlane_core::Direction::In,
                                                   vorlane_core::DestinationType::Single, "umbel",
                                                   {"propagation"});
        client->register_destination(std::move(*d));
        ids = fill(state().node.message_store, {300, 300});
        // The peer already holds a key of value 20, and its offer is out (OfferSent). Its record
        // is saved, so every ending can be checked against the store too.
        PropagationPeer p = peer_with(256, 10240);
        p.destination_hash = peer;
        p.peering_key = vorlane_std::PeeringKey{{}, 20};
        p.state = PeerState::OfferSent;
        p.last_heard = kWall;
        state().peering.table.peers[peer] = p;
        save_peer_record(state().peering, p);
        auto opened = pn->open_link(peer, peer_identity.ed25519_public());
        EXPECT_TRUE(opened.has_value());
        link = opened->link_id;
        // The link's packets go to the sim and are pumped until the handshake is done, before any
        // sync step runs.
        sim.take(pn, std::move(opened->output));
        pump();
        // The peer node takes the sync resource whole.
        EXPECT_TRUE(client->set_resource_strategy(link, vorlane_core::ResourceStrategy::AcceptAll)
                        .has_value());
        // The pending sync is one whose offer of both ids is already sent, under a request id of
        // all 7s. Success moves the peer's cursor to `next_cursor` 2. Every failure must leave it
        // at 0.
        PendingSync ps;
        ps.offered = ids;
        ps.next_cursor = 2;
        ps.peer = peer;
        ps.link_id = link;
        ps.deadline_ms = sim.now_ms() + kSyncDeadlineMs;
        ps.request = vorlane_core::Hash16{};
        ps.request->fill(7);
        state().peering.pending_sync = ps;
    }
    PropagationPeer* the_peer() { return state().peering.table.get(peer); }
    // A link the node core no longer knows counts as gone, as does one still listed but Closed.
    bool link_gone() {
        const vorlane_core::Link* l = pn->get_link(link);
        return !l || l->state == vorlane_core::LinkState::Closed;
    }
    std::optional<vorlane_std::StoredPeer> record() {
        for (const auto& r : *peer_records)
            if (r.destination_hash == peer) return r;
        return std::nullopt;
    }
};

// Each case builds a fresh sim and drives one ending by calling the engine's handler for it. Every
// ending clears the pending sync and leaves the peer Idle with its cursor unmoved. They differ in
// the PN_SYNC result, the fate of the peer and key, and the next attempt: only throttled sets a
// time, kWall + 180. A refusal of access removes peer and record, writes no PN_SYNC line and
// writes one PN_PEER line.
TEST(EngineSyncOut, EveryEndClosesTheLinkAndLeavesThePeerAsItShould) {
    enum class Ending { Response, OfferTimeout, TransferFailed, IdentifyFailed, Deadline };
    struct Case {
        const char* what;
        Ending ending;
        Bytes response;
        const char* result;  // of PN_SYNC; null: none written
        bool peer_stays;
        bool key_stays;
        std::uint64_t next_attempt;
    };
    const Case cases[] = {
        {"throttled", Ending::Response, {0xcc, 0xf6}, "throttled", true, true, kWall + 180},
        {"no access", Ending::Response, {0xcc, 0xf1}, nullptr, false, false, 0},
        {"invalid key", Ending::Response, {0xcc, 0xf3}, "invalid_key", true, false, 0},
        {"invalid data", Ending::Response, {0xcc, 0xf4}, "retry", true, true, 0},
        {"unreadable", Ending::Response, {0xc1}, "bad_response", true, true, 0},
        {"offer timeout", Ending::OfferTimeout, {}, "offer_timeout", true, true, 0},
        {"transfer failed", Ending::TransferFailed, {}, "transfer_failed", true, true, 0},
        {"identify failed", Ending::IdentifyFailed, {}, "identify_failed", true, true, 0},
        {"deadline", Ending::Deadline, {}, "timeout", true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EventCaptureGuard events;
        OutboundSim o;
        EngineState& st = o.state();
        // Copied before the handler runs, as every ending clears the pending sync.
        const auto request = *st.peering.pending_sync->request;
        NodeOutput out;
        switch (c.ending) {
            case Ending::Response:
                on_offer_response(st, *o.pn, o.link, request, c.response, out);
                break;
            case Ending::OfferTimeout:
                on_request_timed_out(st, *o.pn, o.link, request, out);
                break;
            case Ending::TransferFailed:
                // The failure is given as if the transfer had begun, the phase at which a resource
                // concludes.
                st.peering.pending_sync->phase = PendingSync::Phase::Transferring;
                on_sync_resource_concluded(st, *o.pn, o.link, false, out);
                break;
            case Ending::IdentifyFailed: {
                // A link the node core does not know cannot be identified on.
                LinkId unknown;
                unknown.bytes.fill(0xee);
                st.peering.pending_sync->link_id = unknown;
                on_sync_link_established(st, *o.pn, unknown, out);
                break;
            }
            case Ending::Deadline:
                // One ms past the deadline is the earliest moment it counts as passed.
                check_sync_timeout(st, *o.pn, st.peering.pending_sync->deadline_ms + 1, out);
                break;
        }
        // The handler's output is sent and pumped, so a link close reaches both nodes before the
        // checks.
        o.sim.take(o.pn, std::move(out));
        o.pump();
        EXPECT_FALSE(st.peering.pending_sync.has_value());
        if (c.ending != Ending::IdentifyFailed) {
            EXPECT_TRUE(o.link_gone());
        }
        const auto syncs = events->of_kind("PN_SYNC");
        if (c.result) {
            ASSERT_EQ(syncs.size(), 1u);
            EXPECT_EQ(syncs[0].field("result"), c.result);
            EXPECT_EQ(syncs[0].field("dir"), "out");
        } else {
            EXPECT_TRUE(syncs.empty());
        }
        ASSERT_EQ(o.the_peer() != nullptr, c.peer_stays);
        EXPECT_EQ(o.record().has_value(), c.peer_stays);
        if (!c.peer_stays) {
            ASSERT_EQ(events->of_kind("PN_PEER").size(), 1u);
            EXPECT_EQ(events->of_kind("PN_PEER")[0].field("reason"), "no_access");
            continue;
        }
        EXPECT_EQ(o.the_peer()->state, PeerState::Idle);
        EXPECT_EQ(o.the_peer()->peering_key.has_value(), c.key_stays);
        EXPECT_EQ(o.record()->peering_key.has_value(), c.key_stays);
        EXPECT_EQ(o.the_peer()->next_sync_attempt, c.next_attempt);
        EXPECT_EQ(o.the_peer()->sync_cursor, 0u);
    }
}

// Every case answers the same offer of two ids and must end "ok", with the cursor moved to 2 in
// both table and record and the link closed. Only the count sent differs. Ids the offer did not
// hold, ids whose files are gone and "none" all send nothing, yet still count as a finished sync.
TEST(EngineSyncOut, WantedIdsAreSentAndTheCursorMoves) {
    struct Case {
        const char* what;
        std::function<Bytes(const std::vector<Hash32>&)> response;
        std::uint64_t transferred;
        // The message files went (still indexed) before they could be read.
        bool files_gone = false;
    };
    const Case cases[] = {
        {"all", [](const auto&) { return Bytes{0xc3}; }, 2},
        {"all, their files gone", [](const auto&) { return Bytes{0xc3}; }, 0, true},
        {"the second",
         [](const auto& ids) {
             return vorlane_umbel::encode_offer_response(
                 std::vector<TransientId>{TransientId(ids[1])});
         },
         1},
        {"an id not offered",
         [](const auto&) {
             return vorlane_umbel::encode_offer_response(std::vector<TransientId>{TransientId{}});
         },
         0},
        {"none", [](const auto&) { return Bytes{0xc2}; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EventCaptureGuard events;
        OutboundSim o;
        EngineState& st = o.state();
        // Only the files go; the store's index still lists both ids, so the offer response finds
        // them but cannot read them.
        if (c.files_gone)
            for (const auto& id : o.ids)
                std::filesystem::remove(
                    st.node.message_store.path_of(*st.node.message_store.find(id)));
        NodeOutput out;
        on_offer_response(st, *o.pn, o.link, *st.peering.pending_sync->request, c.response(o.ids),
                          out);
        o.sim.take(o.pn, std::move(out));
        // Two seconds of node time let the transfer finish and the link close.
        o.run(2'000);
        const auto syncs = events->of_kind("PN_SYNC");
        ASSERT_EQ(syncs.size(), 1u);
        EXPECT_EQ(syncs[0].field("result"), "ok");
        EXPECT_EQ(syncs[0].field("transferred"), std::to_string(c.transferred));
        EXPECT_EQ(o.the_peer()->sync_cursor, 2u);
        EXPECT_EQ(o.record()->sync_cursor, 2u);
        EXPECT_TRUE(o.link_gone());
        // The last resource the peer node completed must decode as a sync payload of just the
        // messages sent.
        if (c.transferred > 0) {
            // What the peer node received is the sync payload of the wanted messages.
            auto received = o.client.events_of<ev::ResourceCompleted>();
            ASSERT_FALSE(received.empty());
            auto payload = vorlane_umbel::decode_sync_payload(received.back().data);
            ASSERT_TRUE(payload.has_value());
            EXPECT_EQ(payload->messages.size(), c.transferred);
        }
    }
}

// The sync resource is read and built away from the node core, and sent from a later hook: a
// sync that ended meanwhile takes nothing, one whose link went ends with the link (whether or
// not the engine was shown the link's end before the transfer was taken in), and one whose
// link changed its key is refused by the node core and fails once, with the link closed; the
// peer is Idle again every time.
TEST(EngineSyncOut, WhatChangesWhileTheTransferIsBuiltIsHonoured) {
    // The offer is answered in full, so the sync enters Preparing. The build runs off the node
    // core; `wait_for_preparations` returns once it is built, but no hook has taken it in. Then
    // the case's change is made and the sim runs. No resource may be advertised, nothing stays
    // pending or in flight, the link is closed and the peer is Idle with its cursor at 0. Exactly
    // one console Sync outcome is written per case.
    enum class Meanwhile { SyncEndedWithTheLink, Deadline, LinkClosed, Rekeyed };
    struct Case {
        const char* what;
        Meanwhile meanwhile;
        const char* result;  // of PN_SYNC; null: none written
        const char* console;
    };
    const Case cases[] = {
        {"the sync ended with its link", Meanwhile::SyncEndedWithTheLink, nullptr, "link_closed"},
        {"the deadline passed", Meanwhile::Deadline, "timeout", "timeout"},
        {"the link closed", Meanwhile::LinkClosed, nullptr, "link_closed"},
        {"the link's key changed", Meanwhile::Rekeyed, "send_failed", "send_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EventCaptureGuard events;
        OutboundSim o;
        EngineState& st = o.state();
        (void)o.console_events();
        // Counts every resource advertisement the engine's node sends; all cases require zero.
        std::size_t advertised = 0;
        o.sim.drop_if = [&](const NodeSim::Frame& f) {
            advertised += f.from == "pn" && vorlane_core::test::has_context(
                                                f, vorlane_core::PacketContext::ResourceAdv);
            return false;
        };
        // A second link to the peer, under a key of its own, for the sync link to turn into.
        std::optional<LinkId> second;
        // Only the rekeyed case needs a second link, opened and established before the offer is
        // answered.
        if (c.meanwhile == Meanwhile::Rekeyed) {
            auto opened = o.pn->open_link(o.peer, o.peer_identity.ed25519_public());
            ASSERT_TRUE(opened.has_value());
            second = opened->link_id;
            o.sim.take(o.pn, std::move(opened->output));
            o.pump();
        }
        NodeOutput out;
        on_offer_response(st, *o.pn, o.link, *st.peering.pending_sync->request, Bytes{0xc3}, out);
        ASSERT_TRUE(st.peering.pending_sync.has_value());
        EXPECT_EQ(st.peering.pending_sync->phase, PendingSync::Phase::Preparing);
        o.sim.take(o.pn, std::move(out));
        // Built, but not yet taken in by a hook.
        ASSERT_TRUE(o.engine->wait_for_preparations(std::chrono::seconds(10)));
        // In SyncEndedWithTheLink the engine hears of the close before the node core closes the
        // link. In LinkClosed only the node core closes it, and the engine learns of it through
        // the driver.
        switch (c.meanwhile) {
            case Meanwhile::SyncEndedWithTheLink:
                on_link_closed(st, o.link);
                o.sim.take(o.pn, o.pn->close_link(o.link));
                break;
            case Meanwhile::Deadline: {
                NodeOutput timed_out;
                check_sync_timeout(st, *o.pn, st.peering.pending_sync->deadline_ms + 1, timed_out);
                o.sim.take(o.pn, std::move(timed_out));
                break;
            }
            case Meanwhile::LinkClosed:
                o.sim.take(o.pn, o.pn->close_link(o.link));
                break;
            case Meanwhile::Rekeyed:
                // The node core now finds a link of another key under the sync link's id.
                o.pn->link_aliases[o.link] = *second;
                break;
        }
        o.run(2'000);
        EXPECT_EQ(advertised, 0u);
        EXPECT_TRUE(o.client.events_of<ev::ResourceAdvertised>().empty());
        EXPECT_FALSE(st.peering.pending_sync.has_value());
        EXPECT_EQ(o.engine->preparations_in_flight(), 0u);
        // Closed: the link the sync found under its id.
        if (second)
            EXPECT_EQ(o.pn->get_link(*second), nullptr);
        else
            EXPECT_TRUE(o.link_gone());
        EXPECT_EQ(o.the_peer()->state, PeerState::Idle);
        EXPECT_EQ(o.the_peer()->sync_cursor, 0u);
        const auto syncs = events->of_kind("PN_SYNC");
        if (c.result) {
            ASSERT_EQ(syncs.size(), 1u);
            EXPECT_EQ(syncs[0].field("result"), c.result);
        } else {
            EXPECT_TRUE(syncs.empty());
        }
        // Gathers the outcome of every console Sync event; one must be written, and it must be the
        // case's.
        std::vector<std::string_view> outcomes;
        for (const auto& e : o.console_events())
            if (const auto* sync = std::get_if<ConsoleEvent::Sync>(&e.kind))
                outcomes.push_back(sync->outcome);
        EXPECT_EQ(outcomes, std::vector<std::string_view>{c.console});
    }
}

// A transfer that could not be built is a failed sync, not one with nothing to send: the peer's
// cursor stays where it was, so the messages are offered again.
TEST(EngineSyncOut, ATransferThatCouldNotBeBuiltLeavesTheCursor) {
    // A failed build is made directly, by passing `prepare_sync_transfer` a copy of the link's
    // snapshot marked inactive. It must carry neither a transfer nor the nothing-to-send mark. The
    // real offer response then puts the sync in Preparing. The failed result is given that sync's
    // ticket, so `on_sync_prepared` takes it as this sync's own. The sync ends send_failed, the
    // cursor stays at 0, the peer is Idle, and nothing is advertised.
    EventCaptureGuard events;
    OutboundSim o;
    EngineState& st = o.state();
    // The message files, each with its path and size, are what the transfer would be built from.
    std::vector<MessageFile> files;
    for (const auto& id : o.ids)
        files.push_back({st.node.message_store.path_of(*st.node.message_store.find(id)),
                         st.node.message_store.find(id)->size});
    vorlane_core::ResourceLinkSnapshot inactive = *o.pn->link_status(o.link);
    inactive.active = false;
    Prepared failed = prepare_sync_transfer(inactive, files, kWall);
    EXPECT_FALSE(failed.built.has_value());
    EXPECT_FALSE(failed.nothing_to_send);

    NodeOutput out;
    on_offer_response(st, *o.pn, o.link, *st.peering.pending_sync->request, Bytes{0xc3}, out);
    ASSERT_TRUE(st.peering.pending_sync.has_value());
    failed.ticket = st.peering.pending_sync->preparation;
    on_sync_prepared(st, *o.pn, std::move(failed), out);
    o.sim.take(o.pn, std::move(out));
    o.run(1'000);
    const auto syncs = events->of_kind("PN_SYNC");
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0].field("result"), "send_failed");
    EXPECT_EQ(o.the_peer()->sync_cursor, 0u);
    EXPECT_EQ(o.the_peer()->state, PeerState::Idle);
    EXPECT_TRUE(o.link_gone());
    EXPECT_TRUE(o.client.events_of<ev::ResourceAdvertised>().empty());
}

// A failed attempt holds the peer back by 720 s per attempt in a row; a sync asked for (the
// "/pn/peer/sync" control request, `pelmard --sync`) ends that wait at the next round.
TEST(EngineSyncOut, ASyncAskedForEndsTheBackOff) {
    // The peer has three failed attempts behind it, so its next attempt lies one backoff in the
    // future. A round is due at once, and 500 ms of running starts no sync but schedules the next
    // round. Once `request_sync` names the peer, the next run starts a sync with it despite the
    // backoff.
    EngineSim e;
    vorlane_core::SeededRandom rng{7};
    const Identity remote = Identity::from_rng(rng);
    const DestinationHash peer = propagation_of(remote);
    fill(e.state().node.message_store, {300});
    PropagationPeer p = peer_with(256, 10240);
    p.destination_hash = peer;
    p.peering_key = vorlane_std::PeeringKey{{}, 20};
    p.set_identity(remote);
    p.last_heard = kWall;
    // Three attempts failed in a row; the last a moment ago.
    p.sync_backoff = 3 * kSyncBackoffStepSecs;
    p.next_sync_attempt = kWall + p.sync_backoff;
    e.state().peering.table.peers[peer] = p;
    // Zero makes the first round due at the first step of the run.
    e.state().peering.next_sync_round_ms = 0;
    e.run(500);
    EXPECT_FALSE(e.state().peering.pending_sync.has_value());
    EXPECT_GT(e.state().peering.next_sync_round_ms, 0u);

    EXPECT_TRUE(request_sync(e.state().peering, peer));
    e.run(500);
    ASSERT_TRUE(e.state().peering.pending_sync.has_value());
    EXPECT_EQ(e.state().peering.pending_sync->peer, peer);
    // This attempt counts as the first again.
    EXPECT_EQ(e.state().peering.table.get(peer)->sync_backoff, kSyncBackoffStepSecs);
}

// A client node offering to the engine.
struct InboundSim : EngineSim {
    // Seed 123 gives the same offerer identity on every run.
    vorlane_core::SeededRandom rng{123};
    Identity offerer = Identity::from_rng(rng);

    // The tweak is handed straight to EngineSim, which applies it to the settings.
    template <class Tweak>
    explicit InboundSim(Tweak tweak) : EngineSim(tweak) {}

    // Each full id becomes a TransientId, and the list is encoded with `key`. The offer is sent as
    // a "/offer" request on `link`, and its answer bytes are returned, or no value if none came.
    std::optional<Bytes> offer(const LinkId& link, const std::vector<Hash32>& ids,
                               const vorlane_umbel::PropagationStamp& key = {}) {
        std::vector<TransientId> t;
        for (const auto& id : ids)
            t.emplace_back(id);
        const Bytes body = vorlane_umbel::encode_offer_request(key, t);
        return request(link, "/offer", ByteView(body));
    }
};

// Each case starts with peering cost 0, so the offered key passes unless the case raises the cost.
// A link is validated only when the answer is the all-wanted one.
TEST(EngineSyncIn, OfferAnswers) {
    Hash32 fresh{};
    fresh.fill(0x42);
    struct Case {
        const char* what;
        std::function<void(EngineSettings&)> tweak;
        bool identify;
        std::size_t busy_links;
        bool offer_stored;
        Bytes answer;
    };
    const Case cases[] = {
        {"no identity", [](EngineSettings&) {}, false, 0, false, {0xcc, 0xf0}},
        {"static peers only",
         [](EngineSettings& s) { s.peering.from_static_only = true; },
         true,
         0,
         false,
         {0xcc, 0xf1}},
        {"key below the cost",
         [](EngineSettings& s) { s.node.peering_cost = 16; },
         true,
         0,
         false,
         {0xcc, 0xf3}},
        // Throttled before the static-only rule is looked at.
        {"inbound syncs at their limit",
         [](EngineSettings& s) {
             s.peering.max_inbound_syncs = 1;
             s.peering.from_static_only = true;
         },
         true,
         1,
         false,
         {0xcc, 0xf6}},
        {"all wanted", [](EngineSettings&) {}, true, 0, false, {0xc3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InboundSim in([&](EngineSettings& s) {
            s.node.peering_cost = 0;
            c.tweak(s);
        });
        // Fills the inbound sync slots with link ids 0xa0 onward, so the offer finds the limit
        // already reached.
        for (std::size_t i = 0; i < c.busy_links; ++i) {
            LinkId busy;
            busy.bytes.fill(static_cast<std::uint8_t>(0xa0 + i));
            in.state().peering.inbound_syncs.insert(busy);
        }
        // Identified or not, each case offers the same id that the engine does not hold.
        const LinkId link = in.open_link(in.propagation());
        if (c.identify) in.identify(link, in.offerer);
        EXPECT_EQ(in.offer(link, {fresh}), c.answer);
        EXPECT_EQ(in.state().peering.validated_links.contains(link), c.answer == Bytes{0xc3});
    }

    // Held ids are not wanted: a list of the others, or false when all are held.
    InboundSim in([](EngineSettings& s) { s.node.peering_cost = 0; });
    // One 300-byte message is stored first. Offering it beside `fresh` returns just `fresh`;
    // offering it alone gets the all-held answer.
    const auto held = fill(in.state().node.message_store, {300});
    const LinkId link = in.open_link(in.propagation());
    in.identify(link, in.offerer);
    EXPECT_EQ(in.offer(link, {held[0], fresh}),
              vorlane_umbel::encode_offer_response(std::vector<TransientId>{TransientId(fresh)}));
    EXPECT_EQ(in.offer(link, {held[0]}), (Bytes{0xc2}));
}

// A sync entry: the message data with its stamp after it.
Bytes entry_of(const Bytes& umbel_data, const vorlane_umbel::PropagationStamp& stamp) {
    Bytes e = umbel_data;
    e.insert(e.end(), stamp.begin(), stamp.end());
    return e;
}

// No offer was made or answered on this link. A payload of one entry is taken as an upload and
// stored. One of two entries is refused: the new message is not stored, the link is closed, and no
// sync is reported.
TEST(EngineSyncIn, TransfersWithoutAValidatedOfferAreUploadsOrRefused) {
    EventCaptureGuard events;
    InboundSim in([](EngineSettings&) {});
    const Bytes one = umbel_data_of(200, 1), two = umbel_data_of(200, 2);
    const LinkId link = in.open_link(in.propagation());
    in.send_resource(
        link, vorlane_umbel::encode_sync_payload(1.0, std::vector<Bytes>{entry_of(one, {})}));
    in.run(300);
    EXPECT_TRUE(in.state().node.message_store.contains(message_id_of(one)));
    in.send_resource(link, vorlane_umbel::encode_sync_payload(
                               1.0, std::vector<Bytes>{entry_of(two, {}), entry_of(one, {})}));
    in.run(300);
    EXPECT_FALSE(in.state().node.message_store.contains(message_id_of(two)));
    EXPECT_FALSE(in.client.events_of<ev::LinkClosed>().empty());
    EXPECT_TRUE(events->of_kind("PN_SYNC").empty());
}

// The peer's transfer is its proof of delivery: it leaves only once every message of it is on
// disk, those already held counted as there.
TEST(EngineSyncIn, TheTransferIsProvenOnlyOnceEveryMessageIsStored) {
    // `held` is the full stored form that `fill` wrote first with seed 1, stamp bytes included, so
    // it goes into the batch as-is. Only one proof may leave, and only once both new messages are
    // stored. The held one is not counted, so two are reported transferred.
    EventCaptureGuard events;
    InboundSim in([](EngineSettings& s) { s.node.peering_cost = 0; });
    // Held already: the entry of 232 bytes that fill wrote first.
    fill(in.state().node.message_store, {232});
    const Bytes held = umbel_data_of(232, 1);
    const Bytes a = umbel_data_of(200, 8), b = umbel_data_of(300, 9);
    const LinkId link = in.open_link(in.propagation());
    in.identify(link, in.offerer);
    ASSERT_EQ(in.offer(link, {message_id_of(a), message_id_of(b)}), (Bytes{0xc3}));
    std::size_t proofs = 0;
    bool early = false;
    // Checks, as each proof leaves, whether either new message is still missing.
    in.sim.drop_if = [&](const NodeSim::Frame& f) {
        if (f.from == "pn" && is_resource_proof(f)) {
            ++proofs;
            early |= !in.state().node.message_store.contains(message_id_of(a)) ||
                     !in.state().node.message_store.contains(message_id_of(b));
        }
        return false;
    };
    in.send_resource(link, vorlane_umbel::encode_sync_payload(
                               1.0, std::vector<Bytes>{entry_of(a, {}), held, entry_of(b, {})}));
    in.run(300);
    EXPECT_EQ(proofs, 1u);
    EXPECT_FALSE(early);
    const auto syncs = events->of_kind("PN_SYNC");
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0].field("transferred"), "2");
    EXPECT_EQ(syncs[0].field("result"), "ok");
}

// Stamps must be worth 4 exactly, with no flexibility. `a` carries a stamp of value 4 and `c` one
// of 5. `b` gets a stamp raised one step at a time in its first byte until its value falls below
// 4. The two good messages are accepted via sync and the batch reports invalid_stamps. The sender
// is throttled until kWall + 180 and its link closed.
TEST(EngineSyncIn, BatchWithAnInvalidStampThrottlesTheSender) {
    EventCaptureGuard events;
    InboundSim in([](EngineSettings& s) {
        s.node.peering_cost = 0;
        s.node.stamp_cost = 4;
        s.node.stamp_cost_flexibility = 0;
    });
    const Bytes a = umbel_data_of(200, 1), b = umbel_data_of(200, 2), c = umbel_data_of(200, 3);
    const LinkId link = in.open_link(in.propagation());
    in.identify(link, in.offerer);
    ASSERT_EQ(in.offer(link, {message_id_of(a), message_id_of(b), message_id_of(c)}),
              (Bytes{0xc3}));
    vorlane_umbel::PropagationStamp bad{};
    while (vorlane_umbel::stamp_value_streamed(message_id_of(b),
                                               vorlane_umbel::kPropagationStampRounds,
                                               vorlane_umbel::kStampChunk, bad) >= 4)
        ++bad[0];
    in.send_resource(
        link, vorlane_umbel::encode_sync_payload(
                  1.0, std::vector<Bytes>{entry_of(a, stamp_of_value(a, 4)), entry_of(b, bad),
                                          entry_of(c, stamp_of_value(c, 5))}));
    in.run(300);
    // Waits for the stamp checks to finish off the node core; the pump then delivers what they
    // decided.
    ASSERT_TRUE(in.settle_stamps());
    in.pump();
    const auto syncs = events->of_kind("PN_SYNC");
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0].field("dir"), "in");
    EXPECT_EQ(syncs[0].field("transferred"), "2");
    EXPECT_EQ(syncs[0].field("result"), "invalid_stamps");
    EXPECT_EQ(syncs[0].field("peer"), propagation_of(in.offerer).hex());
    EXPECT_EQ(events->of_kind("PN_ACCEPT").size(), 2u);
    EXPECT_EQ(events->of_kind("PN_ACCEPT")[0].field("via"), "sync");
    EXPECT_EQ(in.state().peering.throttled_until.at(propagation_of(in.offerer)), kWall + 180);
    EXPECT_FALSE(in.client.events_of<ev::LinkClosed>().empty());
    EXPECT_EQ(in.state().peering.unpeered_incoming, 2u);
}

// A validated link holds its slot among the inbound syncs while its transfer comes in, not
// after: once the transfer is in, whatever it held, or has failed, the slot is another's.
TEST(EngineSyncIn, AnInboundSyncSlotIsHeldOnlyWhileItsTransferComesIn) {
    // With one inbound slot, the offer takes it. The transfer that follows either finishes,
    // holding an upload, or fails, because its parts are dropped. Either way the link stays open
    // but the slot is freed, so another offerer on a new link is accepted. Steps are 1 s of node
    // time, up to 600, enough for a failure to be declared.
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the transfer failed" : "the transfer held an upload");
        InboundSim in([](EngineSettings& s) {
            s.node.peering_cost = 0;
            s.peering.max_inbound_syncs = 1;
        });
        Hash32 fresh{};
        fresh.fill(0x42);
        const LinkId link = in.open_link(in.propagation());
        in.identify(link, in.offerer);
        ASSERT_EQ(in.offer(link, {fresh}), (Bytes{0xc3}));
        // Its parts stop coming once it is under way.
        in.sim.drop_if = [&](const NodeSim::Frame& f) {
            return fails && f.from == "client" &&
                   vorlane_core::test::has_context(f, vorlane_core::PacketContext::Resource);
        };
        in.send_resource(link, vorlane_umbel::encode_upload(umbel_data_of(2'000, 1), {}, 1.0));
        const auto ended = [&] {
            return fails ? !in.pn.events_of<ev::ResourceFailed>().empty()
                         : !in.pn.events_of<ev::ResourceCompleted>().empty();
        };
        for (int i = 0; i < 600 && !ended(); ++i) {
            in.sim.advance(1'000);
            in.pump();
        }
        ASSERT_TRUE(ended());
        EXPECT_NE(in.pn->get_link(link), nullptr);
        EXPECT_TRUE(in.state().peering.inbound_syncs.empty());
        const LinkId other = in.open_link(in.propagation());
        in.identify(other, Identity::from_rng(in.rng));
        EXPECT_EQ(in.offer(other, {fresh}), (Bytes{0xc3}));
    }
}

// ---------------------------------------------------------------------------------------------
// Links the engine closes itself. The driver shows the engine the end of such a link as it
// shows every other, so nothing of the link stays: no table entry, no inbound sync slot, no
// room held for a split transfer, and no answer built for it.

// A stamp for `umbel_data` worth less than `cost`.
vorlane_umbel::PropagationStamp stamp_below(ByteView umbel_data, unsigned cost) {
    // Starts from a stamp with every byte zero and raises its first byte until the stamp's value
    // is below `cost`.
    vorlane_umbel::PropagationStamp bad{};
    while (vorlane_umbel::stamp_value_streamed(message_id_of(umbel_data),
                                               vorlane_umbel::kPropagationStampRounds,
                                               vorlane_umbel::kStampChunk, bad) >= cost)
        ++bad[0];
    return bad;
}

// The split cap equals one split payload, so a single split transfer leaves no room free, and one
// slot allows one inbound sync. A "/get" fetch is queued behind a held preparer job, so two
// preparations are in flight. Each case makes the engine close the link, by an invalidly stamped
// sync batch or by a bad packet during a split transfer. After the close nothing of the link
// remains. Once the hold is released, only the held job is built, and another offerer gets both
// the slot and the room.
TEST(EngineLinkEnd, ALinkTheEngineClosesLeavesNothingBehind) {
    enum class Closing { InvalidStamp, PeerSyncForm, InvalidBatch };
    const struct {
        const char* what;
        Closing closing;
    } cases[] = {{"an upload with an invalid stamp", Closing::InvalidStamp},
                 {"an upload in the peer-sync form", Closing::PeerSyncForm},
                 {"a sync batch with an invalid stamp", Closing::InvalidBatch}};
    // Room for one split transfer at a time.
    std::vector<Bytes> entries;
    for (std::uint8_t i = 0; i < 6; ++i)
        entries.push_back(umbel_data_of(200'000, i));
    const Bytes split = vorlane_umbel::encode_sync_payload(1.0, entries);
    ASSERT_GT(split.size(), vorlane_core::kMaxSegmentSize);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vorlane_core::test::LogCaptureGuard log({kEngineTarget});
        EventCaptureGuard events;
        InboundSim in([&](EngineSettings& s) {
            s.node.peering_cost = 0;
            s.node.stamp_cost = 4;
            s.node.stamp_cost_flexibility = 0;
            s.node.sync_limit_kb = 10'240;
            s.peering.max_inbound_syncs = 1;
            s.split_bytes_cap = split.size();
        });
        Hash32 fresh{};
        fresh.fill(0x42);
        const LinkId link = in.open_link(in.propagation());
        in.identify(link, in.offerer);
        ASSERT_EQ(in.offer(link, {fresh}), (Bytes{0xc3}));

        // The link's fetch waits behind the preparer's job; pumping would wait for that job.
        Bytes held_message = umbel_data_of(3'000, 7, mailbox_hash_of(in.offerer.hash()));
        const Hash32 held = message_id_of(ByteView(held_message.data(), 3'000 - 32));
        ASSERT_TRUE(in.state().node.message_store.write(held, kWall, 0, held_message));
        PreparerHold hold(*in.state().preparer);
        const std::uint64_t built_before = in.engine->preparations_built();
        // Steps move 5 ms and catch up without pumping, so the held preparer job never blocks the
        // test.
        const auto step = [&] {
            in.sim.advance(5);
            in.catch_up();
        };
        const auto step_until = [&](auto done) {
            return vorlane_std::test::wait_until(
                [&] {
                    step();
                    return done();
                },
                std::chrono::seconds(30));
        };
        vorlane_umbel::GetRequest wanted;
        wanted.wants = std::vector<TransientId>{TransientId(held)};
        const Bytes get = vorlane_umbel::encode_get_request(wanted);
        auto fetch = in.client->send_request(link, "/get", ByteView(get));
        ASSERT_TRUE(fetch.has_value());
        in.sim.take(in.client, std::move(fetch->output));
        ASSERT_TRUE(step_until([&] { return in.engine->preparations_in_flight() == 2; }));

        // Small enough for two to go in one packet.
        const Bytes a = umbel_data_of(130, 1), b = umbel_data_of(130, 2);
        if (c.closing == Closing::InvalidBatch) {
            in.send_resource(link, vorlane_umbel::encode_sync_payload(
                                       1.0, std::vector<Bytes>{entry_of(a, stamp_below(a, 4))}));
        } else {
            // A split transfer under way holds the inbound sync slot and the room it needs.
            in.send_resource(link, split);
            ASSERT_TRUE(step_until([&] {
                return in.engine->split_transfers().bytes_free() == 0 &&
                       in.state().peering.inbound_syncs.contains(link);
            }));
            // Sent as one packet, not as a resource, while the split transfer is still under way.
            in.send_packet(link,
                           c.closing == Closing::PeerSyncForm
                               ? vorlane_umbel::encode_sync_payload(
                                     1.0, std::vector<Bytes>{entry_of(a, stamp_of_value(a, 4)),
                                                             entry_of(b, stamp_of_value(b, 4))})
                               : vorlane_umbel::encode_upload(a, stamp_below(a, 4), 1.0));
        }
        // Waits until the node core no longer knows the link; one more step lets the engine handle
        // the close.
        ASSERT_TRUE(step_until([&] { return in.pn->get_link(link) == nullptr; }));
        step();
        EXPECT_FALSE(in.engine->holds_link(link));
        EXPECT_TRUE(in.state().peering.inbound_syncs.empty());
        EXPECT_TRUE(in.state().peering.validated_links.empty());
        EXPECT_EQ(in.engine->split_transfers().bytes_reserved(), 0u);

        // The answer was never built, nor sent, nor reported.
        hold.release();
        in.run(500);
        // A count of 1 means the fetch behind the hold was dropped, never built.
        EXPECT_EQ(in.engine->preparations_built() - built_before, 1u) << "only the held job";
        EXPECT_EQ(in.engine->preparations_in_flight(), 0u);
        EXPECT_TRUE(events->of_kind("PN_GET").empty());
        EXPECT_TRUE(log->matching("response").empty());

        // Another offerer is let in: the slot is free, and so is the room for its transfer.
        const Identity next = Identity::from_rng(in.rng);
        const LinkId again = in.open_link(in.propagation());
        in.identify(again, next);
        EXPECT_EQ(in.offer(again, {fresh}), (Bytes{0xc3}));
        in.send_resource(again, split);
        EXPECT_TRUE(step_until([&] { return in.engine->split_transfers().holds(again); }));
    }
}

// A sync that times out while its transfer waits to be built: the link closes, and the
// transfer is never built; the peer is Idle again and the sync is reported once.
TEST(EngineLinkEnd, ASyncThatTimesOutWhileItsTransferWaitsLeavesNothingBehind) {
    // The preparer is held, so the sync's transfer stays waiting in Preparing while node time
    // passes its deadline in 1 s steps. The link closes, and the engine holds nothing of it. After
    // release only the held job is built, so the sync's transfer never is. The peer is Idle and
    // one timeout outcome is written.
    OutboundSim o;
    EngineState& st = o.state();
    (void)o.console_events();
    PreparerHold hold(*st.preparer);
    const std::uint64_t built_before = o.engine->preparations_built();
    NodeOutput out;
    on_offer_response(st, *o.pn, o.link, *st.peering.pending_sync->request, Bytes{0xc3}, out);
    ASSERT_EQ(st.peering.pending_sync->phase, PendingSync::Phase::Preparing);
    o.take_hooks(std::move(out));
    // Confirms the sync's job is queued on this link before time moves on.
    ASSERT_TRUE(o.state().preparer->busy(o.link));
    const std::uint64_t deadline = st.peering.pending_sync->deadline_ms;
    while (o.sim.now_ms() <= deadline + 10) {
        o.sim.advance(1'000);
        o.catch_up();
    }
    EXPECT_TRUE(o.link_gone());
    EXPECT_FALSE(o.engine->holds_link(o.link));
    hold.release();
    o.run(500);
    EXPECT_EQ(o.engine->preparations_built() - built_before, 1u) << "only the held job";
    EXPECT_EQ(o.the_peer()->state, PeerState::Idle);
    std::vector<std::string_view> outcomes;
    for (const auto& e : o.console_events())
        if (const auto* sync = std::get_if<ConsoleEvent::Sync>(&e.kind))
            outcomes.push_back(sync->outcome);
    EXPECT_EQ(outcomes, std::vector<std::string_view>{"timeout"});
}

}  // namespace
}  // namespace pelmard::test
