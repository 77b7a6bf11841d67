// The peer table's decisions as tables: announces, inbound peers, removal, the round robin,
// and the records that go to and come from the peer store.
#include <gtest/gtest.h>

#include <functional>

#include "core/src/identity.hpp"
#include "core/src/random.hpp"
#include "umbel/src/propagation_node/peer_table.hpp"
#include "umbel/src/propagation_node/peering_context.hpp"
#include "umbel/src/stamp/stamp.hpp"

namespace {

using namespace vorlane_umbel;
using Kind = PeerDecision::Kind;

// Hashes with every byte equal to b; the round-robin and removal tests rely on their order
// following b (0x05 S < 0x10 P1 < 0x20 P2 < 0x30 P3).
DestinationHash hash_of(std::uint8_t b) {
    DestinationHash h;
    h.bytes.fill(b);
    return h;
}

const DestinationHash P1 = hash_of(0x10);
const DestinationHash P2 = hash_of(0x20);
const DestinationHash P3 = hash_of(0x30);
const DestinationHash S = hash_of(0x05);  // configured static

// A fixed clock in seconds; the unreachable test subtracts 1'209'600, which is 14 days.
constexpr std::uint64_t kNow = 1'700'000'000;

// The default peering cost of 10 is below the table's maximum of 26, so only the cost rows hit
// that limit.
NodeAnnounceData announce(std::uint64_t timebase, bool enabled = true,
                          std::uint64_t peering_cost = 10) {
    NodeAnnounceData a;
    a.timebase = timebase;
    a.node_enabled = enabled;
    a.transfer_limit_kb = 256;
    a.sync_limit_kb = 10240;
    a.stamp_cost = 16;
    a.stamp_cost_flexibility = 3;
    a.peering_cost = peering_cost;
    return a;
}

// S is static, at most 2 peers are held, autopeering is on, hops up to 4 are accepted, and remote
// peering costs above 26 are refused; the decision rows probe each of these limits.
PeerTable table() {
    PeerTable t;
    t.static_peers = {S};
    t.max_peers = 2;
    t.autopeer = true;
    t.autopeer_maxdepth = 4;
    t.remote_peering_cost_max = 26;
    return t;
}

// A peer already in the table: heard at kNow - 100 from an announce of timebase 1000.
void hold(PeerTable& t, const DestinationHash& h, bool is_static = false) {
    // Inserts directly, bypassing the decision rules. ASSERT stops only this helper, and holding
    // the same hash twice fails because the second upsert is not Inserted.
    ASSERT_EQ(t.upsert_from_announce(h, announce(1000), is_static, kNow - 100),
              UpsertResult::Inserted);
}

// Decisions are compared as strings so a failing row prints a readable decision.
std::string show(const PeerDecision& d) {
    return d.debug_string();
}

TEST(PeerTable, AnnounceDecisions) {
    // held_after records whether the hash is in the table after the call, which tells dropped
    // peers from ignored ones.
    struct Case {
        const char* name;
        std::function<void(PeerTable&)> setup;
        DestinationHash hash;
        NodeAnnounceData a;
        bool has_path;
        std::uint8_t hops;
        bool path_response;
        PeerDecision want;
        bool held_after;
    };
    auto none = [](PeerTable&) {};
    // Returns a setup that holds the given hash.
    auto held = [](const DestinationHash& h) { return [h](PeerTable& t) { hold(t, h); }; };
    // Fills the table to its cap of 2.
    auto full = [](PeerTable& t) {
        hold(t, P1);
        hold(t, P2);
    };
    // Hops of 4 pass and 5 do not, and a missing path counts as TooFar. A held peer is dropped for
    // depth or for not accepting only when the announce timebase is not older than its own (1000
    // against 1000), and 999 leaves it in place. Static peers pass the cap, depth, path and
    // accepting checks but not the cost. Path responses are ignored except for a static peer never
    // heard.
    const std::vector<Case> cases = {
        {"a new node within depth", none, P1, announce(2000), true, 4, false, PeerDecision::added(),
         true},
        {"a known node", held(P1), P1, announce(2000), true, 1, false, PeerDecision::refreshed(),
         true},
        {"a new node beyond depth", none, P1, announce(2000), true, 5, false,
         PeerDecision::ignored(IgnoreReason::TooFar), false},
        {"a new node without a path", none, P1, announce(2000), false, 0, false,
         PeerDecision::ignored(IgnoreReason::TooFar), false},
        {"a known node moved beyond depth", held(P1), P1, announce(1000), true, 5, false,
         PeerDecision::dropped(DropReason::OutOfDepth), false},
        {"beyond depth, but an announce older than the peer's", held(P1), P1, announce(999), true,
         5, false, PeerDecision::ignored(IgnoreReason::TooFar), true},
        {"autopeering off", [](PeerTable& t) { t.autopeer = false; }, P1, announce(2000), true, 1,
         false, PeerDecision::ignored(IgnoreReason::AutopeerOff), false},
        {"peering cost 27 over a maximum of 26, new", none, P1, announce(2000, true, 27), true, 1,
         false, PeerDecision::ignored(IgnoreReason::CostAboveMax), false},
        {"peering cost 27 over a maximum of 26, known", held(P1), P1, announce(2000, true, 27),
         true, 1, false, PeerDecision::dropped(DropReason::CostRaised), false},
        {"peering cost 26 at the maximum", none, P1, announce(2000, true, 26), true, 1, false,
         PeerDecision::added(), true},
        {"not accepting, new", none, P1, announce(2000, false), true, 1, false,
         PeerDecision::ignored(IgnoreReason::NotAccepting), false},
        {"not accepting, known", held(P1), P1, announce(1000, false), true, 1, false,
         PeerDecision::dropped(DropReason::Disabled), false},
        {"not accepting, older than the peer's", held(P1), P1, announce(999, false), true, 1, false,
         PeerDecision::ignored(IgnoreReason::NotAccepting), true},
        {"table full", full, P3, announce(2000), true, 1, false,
         PeerDecision::ignored(IgnoreReason::TableFull), false},
        {"table full, a known node", full, P2, announce(2000), true, 1, false,
         PeerDecision::refreshed(), true},
        {"table full, a static peer", full, S, announce(2000), true, 1, false,
         PeerDecision::added(), true},
        {"a static peer beyond depth and not accepting", none, S, announce(2000, false), false, 0,
         false, PeerDecision::added(), true},
        {"a static peer over the cost", none, S, announce(2000, true, 27), true, 1, false,
         PeerDecision::ignored(IgnoreReason::CostAboveMax), false},
        {"a path response from a non-static node", none, P1, announce(2000), true, 1, true,
         PeerDecision::ignored(IgnoreReason::PathResponse), false},
        {"a path response for a static peer never heard", none, S, announce(2000), true, 1, true,
         PeerDecision::added(), true},
        {"a path response for a static peer loaded but never heard",
         [](PeerTable& t) {
             // A stored record with only its hash set, so the table holds S without ever having
             // heard it.
             StoredPeer s;
             s.destination_hash = S;
             t.load(std::vector<StoredPeer>{s});
         },
         S, announce(2000), true, 1, true, PeerDecision::refreshed(), true},
        {"a path response for a static peer heard before", [](PeerTable& t) { hold(t, S, true); },
         S, announce(2000), true, 1, true, PeerDecision::ignored(IgnoreReason::PathResponse), true},
    };
    for (const Case& c : cases) {
        // A fresh table for each row so setups do not leak into later rows.
        PeerTable t = table();
        c.setup(t);
        EXPECT_EQ(show(t.consider_announce(c.hash, c.a, c.has_path, c.hops, kNow, c.path_response)),
                  show(c.want))
            << c.name;
        // get returns nullptr for a hash the table does not hold.
        EXPECT_EQ(t.get(c.hash) != nullptr, c.held_after) << c.name;
    }
}

TEST(PeerTable, WhatAnAnnounceChangesInTheRecord) {
    PeerTable t = table();
    NodeAnnounceData a = announce(1000);
    // Costs above 255 are clamped in the record, as the checks below show.
    a.stamp_cost = 300;
    a.stamp_cost_flexibility = 255;
    a.peering_cost = 26;
    // Heard at kNow - 50 with 2 hops; last_heard takes this time, not the announce timebase.
    ASSERT_EQ(t.consider_announce(P1, a, true, 2, kNow - 50, false), PeerDecision::added());
    PropagationPeer& p = *t.get(P1);
    EXPECT_EQ(p.destination_hash, P1);
    EXPECT_EQ(p.transfer_limit, 256u);
    EXPECT_EQ(p.sync_limit, 10240u);
    EXPECT_EQ(p.peering_timebase, 1000u);
    EXPECT_EQ(p.last_heard, kNow - 50);
    EXPECT_EQ(p.target_stamp_cost, 255);  // 300 clamped
    EXPECT_EQ(p.stamp_cost_flexibility, 255);
    EXPECT_EQ(p.remote_peering_cost, 26);
    EXPECT_FALSE(p.is_static);
    // A newly added peer starts Idle.
    EXPECT_EQ(p.state, PeerState::Idle);

    // An older announce only says the peer is alive.
    p.next_sync_attempt = kNow + 500;
    // A schedule and a backoff are set so the next steps can show which announces clear them.
    p.sync_backoff = 720;
    // Timebase 999 is older than the held 1000, and its transfer limit of 1 must not be taken.
    NodeAnnounceData older = announce(999);
    older.transfer_limit_kb = 1;
    ASSERT_EQ(t.consider_announce(P1, older, true, 2, kNow, false), PeerDecision::refreshed());
    EXPECT_EQ(p.last_heard, kNow);
    EXPECT_EQ(p.transfer_limit, 256u);
    EXPECT_EQ(p.peering_timebase, 1000u);
    // Only last_heard moved; limits, timebase and schedule stay as they were.
    EXPECT_EQ(p.next_sync_attempt, kNow + 500);
    // So does one of the same time.
    ASSERT_EQ(t.consider_announce(P1, announce(1000), true, 2, kNow + 1, false),
              PeerDecision::refreshed());
    // An announce with an equal timebase also refreshes only last_heard, so the clamped
    // flexibility of 255 remains.
    EXPECT_EQ(p.last_heard, kNow + 1);
    EXPECT_EQ(p.stamp_cost_flexibility, 255);
    // A newer one is taken whole and clears the sync schedule; the static flag stays.
    older.timebase = 1001;
    ASSERT_EQ(t.consider_announce(P1, older, true, 2, kNow + 2, false), PeerDecision::refreshed());
    EXPECT_EQ(p.transfer_limit, 1u);
    EXPECT_EQ(p.peering_timebase, 1001u);
    EXPECT_EQ(p.stamp_cost_flexibility, 3);
    EXPECT_EQ(p.next_sync_attempt, 0u);
    EXPECT_EQ(p.sync_backoff, 0u);
    // Upserting with is_static true on a held peer refreshes it but does not make it static.
    EXPECT_EQ(t.upsert_from_announce(P1, announce(1002), true, kNow), UpsertResult::Refreshed);
    EXPECT_FALSE(p.is_static);
}

TEST(PeerTable, InboundPeerDecisions) {
    // Dereferences the encoder's result, so each announce built here must encode.
    auto app_data = [](const NodeAnnounceData& a) { return *encode_node_announce(a); };
    struct Case {
        const char* name;
        std::function<void(PeerTable&)> setup;
        DestinationHash hash;
        // nullopt stands for no cached announce; bytes that fail to decode are a separate row.
        std::optional<Bytes> data;
        bool has_path;
        std::uint8_t hops;
        PeerDecision want;
    };
    auto none = [](PeerTable&) {};
    // 0x93 0x01 declares a three-element array but holds one element, so it does not decode.
    // Unlike the announce path, a peer already held is ignored here instead of refreshed. A static
    // peer is added even when it is not accepting and has no path.
    const std::vector<Case> cases = {
        {"no cached announce", none, P1, std::nullopt, true, 1,
         PeerDecision::ignored(IgnoreReason::NoUsableAnnounce)},
        {"an announce that does not read", none, P1, Bytes{0x93, 0x01}, true, 1,
         PeerDecision::ignored(IgnoreReason::NoUsableAnnounce)},
        {"already a peer", [](PeerTable& t) { hold(t, P1); }, P1, app_data(announce(2000)), true, 1,
         PeerDecision::ignored(IgnoreReason::AlreadyPeer)},
        {"peering cost over the maximum", none, P1, app_data(announce(2000, true, 27)), true, 1,
         PeerDecision::ignored(IgnoreReason::CostAboveMax)},
        {"a static peer, not accepting and without a path", none, S,
         app_data(announce(2000, false)), false, 0, PeerDecision::added()},
        {"not accepting", none, P1, app_data(announce(2000, false)), true, 1,
         PeerDecision::ignored(IgnoreReason::NotAccepting)},
        {"autopeering off", [](PeerTable& t) { t.autopeer = false; }, P1, app_data(announce(2000)),
         true, 1, PeerDecision::ignored(IgnoreReason::AutopeerOff)},
        {"beyond depth", none, P1, app_data(announce(2000)), true, 5,
         PeerDecision::ignored(IgnoreReason::TooFar)},
        {"no path", none, P1, app_data(announce(2000)), false, 1,
         PeerDecision::ignored(IgnoreReason::TooFar)},
        {"within depth", none, P1, app_data(announce(2000)), true, 4, PeerDecision::added()},
        {"table full",
         [](PeerTable& t) {
             // P2 and P3 fill the cap of 2 so P1 meets a full table.
             hold(t, P2);
             hold(t, P3);
         },
         P1, app_data(announce(2000)), true, 1, PeerDecision::ignored(IgnoreReason::TableFull)},
    };
    for (const Case& c : cases) {
        PeerTable t = table();
        c.setup(t);
        // Views the case's own bytes, which live as long as the case table.
        const auto data = c.data ? std::optional<ByteView>(*c.data) : std::nullopt;
        EXPECT_EQ(show(t.consider_inbound_peer(c.hash, data, c.has_path, c.hops, kNow)),
                  show(c.want))
            << c.name;
    }
}

TEST(PeerTable, RemovalRules) {
    PeerTable t = table();
    hold(t, P1);
    // hold set the timebase to 1000: a given timebase of 999 keeps the peer (false), 1000 removes
    // it (true), and a repeat finds nothing (false).
    EXPECT_FALSE(t.remove_unless_stale(P1, 999));
    EXPECT_TRUE(t.remove_unless_stale(P1, 1000));
    EXPECT_FALSE(t.remove_unless_stale(P1, 1000));
    hold(t, P1);
    // remove reports whether a peer was held.
    EXPECT_TRUE(t.remove(P1));
    EXPECT_FALSE(t.remove(P1));

    // Unreachable: heard more than 14 days ago, and not static.
    struct Heard {
        DestinationHash hash;
        std::uint64_t last_heard;
        bool is_static;
    };
    // 1'209'600 seconds is 14 days, so kNow - 1'209'601 is one second past the limit.
    const Heard peers[] = {
        {P3, kNow - 1'209'601, false},  // one second too long
        {P1, kNow - 1'209'601, false},
        {P2, kNow - 1'209'600, false},           // exactly 14 days: stays
        {S, 0, true},                            // static: never
        {hash_of(0x40), UINT64_MAX - 5, false},  // the sum saturates
    };
    // Raised so all five records fit; the default cap of 2 would refuse them.
    t.max_peers = 10;
    for (const Heard& h : peers) {
        // The announce timebase of 1 plays no part here; only last_heard and the static flag
        // matter.
        ASSERT_EQ(t.upsert_from_announce(h.hash, announce(1), h.is_static, h.last_heard),
                  UpsertResult::Inserted);
    }
    // Removed hashes come back in hash order (P1 before P3), not in insertion order.
    EXPECT_EQ(t.remove_unreachable(kNow), (std::vector<DestinationHash>{P1, P3}));
    // P2, S and the 0x40 peer remain.
    EXPECT_EQ(t.peers.size(), 3u);
    EXPECT_TRUE(t.remove_unreachable(kNow).empty());
    // At the largest time only P2 is past 14 days. S is static, and the 0x40 peer's saturated sum
    // equals the time instead of exceeding it.
    EXPECT_TRUE(t.remove_unreachable(UINT64_MAX).size() == 1);  // P2 at last
}

TEST(PeerTable, RequiredStampValue) {
    PeerTable t = table();
    // An empty table requires no stamp value.
    EXPECT_EQ(t.required_stamp_value(), 0);
    // Builds announces that differ only in stamp cost and flexibility.
    auto with_costs = [](std::uint64_t cost, std::uint64_t flexibility) {
        NodeAnnounceData a = announce(1);
        a.stamp_cost = cost;
        a.stamp_cost_flexibility = flexibility;
        return a;
    };
    // The expected 5 equals P1's cost 8 less its flexibility 3; P2's 2 less 5 would fall below
    // zero.
    t.upsert_from_announce(P1, with_costs(8, 3), false, kNow);
    t.upsert_from_announce(P2, with_costs(2, 5), false, kNow);
    EXPECT_EQ(t.required_stamp_value(), 5);
    // S's cost of 300 is clamped to 255, and with flexibility 0 it raises the requirement to 255.
    t.upsert_from_announce(S, with_costs(300, 0), true, kNow);
    EXPECT_EQ(t.required_stamp_value(), 255);
}

TEST(PeerTable, SelectNextGoesRoundRobin) {
    PeerTable t = table();
    t.max_peers = 10;
    // Inserted out of order, yet selection follows hash order.
    for (const auto& h : {P3, P1, P2})
        t.upsert_from_announce(h, announce(1), false, kNow);
    // Makes every peer eligible: Idle, due at once, and with stored messages still ahead of its
    // cursor.
    auto ready = [&] {
        for (auto& [h, p] : t.peers) {
            p.state = PeerState::Idle;
            p.next_sync_attempt = 0;
            p.sync_cursor = 0;
        }
    };
    // The newest stored position; a peer whose sync_cursor has reached it has nothing to sync.
    const std::uint64_t top = 7;
    ready();
    // After P2: P3, then P1, then P2 itself.
    EXPECT_EQ(t.select_next(kNow, top, P2), P3);
    // A peer that is Connecting is skipped.
    t.get(P3)->state = PeerState::Connecting;
    EXPECT_EQ(t.select_next(kNow, top, P2), P1);
    // A peer whose next attempt lies in the future is skipped.
    t.get(P1)->next_sync_attempt = kNow + 1;
    EXPECT_EQ(t.select_next(kNow, top, P2), P2);
    t.get(P2)->sync_cursor = top;  // nothing stored it has not dealt with
    // With no eligible peer the result is nullopt.
    EXPECT_EQ(t.select_next(kNow, top, P2), std::nullopt);

    ready();
    // Without a cursor, selection starts from the first peer in hash order.
    EXPECT_EQ(t.select_next(kNow, top, std::nullopt), P1);
    // A cursor after every peer, or one on a peer that has gone: the order is not rotated.
    EXPECT_EQ(t.select_next(kNow, top, hash_of(0xF0)), P1);
    // 0x15 lies between P1 and P2, so selection takes the first hash after the cursor; after P3 or
    // 0xF0 it wraps to P1.
    EXPECT_EQ(t.select_next(kNow, top, hash_of(0x15)), P2);
    EXPECT_EQ(t.select_next(kNow, top, P3), P1);
    // Due exactly now is due.
    t.get(P1)->next_sync_attempt = kNow;
    // next_sync_attempt equal to now counts as due.
    EXPECT_EQ(t.select_next(kNow, top, P3), P1);
    // With top 0 every cursor of 0 has reached it, so no peer has work.
    EXPECT_EQ(t.select_next(kNow, 0, P3), std::nullopt);
    // An empty table never selects.
    EXPECT_EQ(PeerTable{}.select_next(kNow, top, P1), std::nullopt);
}

TEST(PeerTable, StoredRecordsLoadAndComeBack) {
    vorlane_core::SeededRandom random(1);
    auto identity = vorlane_core::Identity::from_rng(random);
    PeerTable t = table();
    // A cap of 1 here, and another of 1 in u below, shows that load ignores the cap.
    t.max_peers = 1;
    ASSERT_EQ(t.upsert_from_announce(P1, announce(5), false, kNow), UpsertResult::Inserted);
    PropagationPeer& p = *t.get(P1);
    p.sync_cursor = 9;
    // The key's stamp is filled with 3 afterwards so the round trip compares non-default bytes.
    p.peering_key = PeeringKey{{}, 17};
    p.peering_key->stamp.fill(3);
    // set_identity returns true when it changes the record and false when given the same identity
    // again.
    EXPECT_TRUE(p.set_identity(identity));
    EXPECT_FALSE(p.set_identity(identity));
    EXPECT_EQ(p.identity_hash, identity.hash());
    EXPECT_EQ(p.public_key, identity.public_key_bytes());
    // Runtime fields are set to non-idle values so the load below can show they are reset.
    p.state = PeerState::Transferring;
    p.next_sync_attempt = 5;
    p.sync_backoff = 720;

    // The stored record carries the cursor, the peering key and the public key.
    const StoredPeer stored = to_stored_peer(p);
    EXPECT_EQ(stored.destination_hash, P1);
    EXPECT_EQ(stored.sync_cursor, 9u);
    EXPECT_EQ(stored.peering_key, p.peering_key);
    EXPECT_EQ(stored.public_key, p.public_key);

    // Loaded back into another table: the same peer, Idle, with no sync schedule. The table cap
    // does not apply to what was stored, and a configured hash makes a peer static.
    StoredPeer configured;
    configured.destination_hash = S;
    // The same hash as `stored` but with last_heard 1; coming later in the list, it replaces the
    // earlier record.
    StoredPeer replaced = stored;
    replaced.last_heard = 1;
    PeerTable u = table();
    u.max_peers = 1;
    // load counts all three records, while the table ends with two because P1 appears twice.
    EXPECT_EQ(u.load(std::vector<StoredPeer>{stored, configured, replaced}), 3u);
    ASSERT_EQ(u.peers.size(), 2u);
    // The expected peer is p with Idle state, an empty schedule and the replacing record's
    // last_heard.
    PropagationPeer want = p;
    want.state = PeerState::Idle;
    want.next_sync_attempt = 0;
    want.sync_backoff = 0;
    want.last_heard = 1;
    EXPECT_EQ(*u.get(P1), want);
    EXPECT_TRUE(u.get(S)->is_static);
    EXPECT_EQ(u.count_static(), 1u);
    // Storing the loaded peer again gives back exactly the record that replaced the first.
    EXPECT_EQ(to_stored_peer(*u.get(P1)), replaced);

    // A new identity, or a key held without its hash, counts as a change.
    auto other = vorlane_core::Identity::from_rng(random);
    // A different identity is a change.
    EXPECT_TRUE(p.set_identity(other));
    // With the hash cleared while the key stays, setting the same identity again still reports a
    // change.
    p.identity_hash.reset();
    EXPECT_TRUE(p.set_identity(other));
}

TEST(PeeringKey, MaterialIsTheReceiverThenTheOfferer) {
    // Fills of 1 and 2 make the order of the two halves visible.
    vorlane_core::IdentityHash receiver, offerer;
    receiver.bytes.fill(1);
    offerer.bytes.fill(2);
    const auto m = peering_key_material(receiver, offerer);
    // The material is the receiver's hash followed by the offerer's, with nothing between them.
    EXPECT_EQ(Bytes(m.begin(), m.end()), vorlane_core::concat({receiver.view(), offerer.view()}));
}

TEST(PeerDecision, RenderingsAndEventWords) {
    // A decision renders as its kind, with any reason in parentheses.
    EXPECT_EQ(PeerDecision::added().debug_string(), "Added");
    EXPECT_EQ(PeerDecision::dropped(DropReason::CostRaised).debug_string(), "Dropped(CostRaised)");
    EXPECT_EQ(PeerDecision::ignored(IgnoreReason::PathResponse).debug_string(),
              "Ignored(PathResponse)");
    // Each drop reason maps to its snake_case event word.
    const std::pair<DropReason, const char*> words[] = {{DropReason::Disabled, "disabled"},
                                                        {DropReason::OutOfDepth, "out_of_depth"},
                                                        {DropReason::CostRaised, "cost_raised"},
                                                        {DropReason::Unreachable, "unreachable"},
                                                        {DropReason::NoAccess, "no_access"}};
    for (const auto& [r, w] : words)
        EXPECT_EQ(event_word(r), w);
}

// The context as the engine instantiates it, with its own console sender and pending-sync
// record: dropping its mining job stops the miner (the drop joins the thread, so it returns
// only because the search ended).
TEST(PeeringContext, DroppingTheMiningJobStopsTheMiner) {
    struct Console {};
    struct PendingSync {};
    vorlane_core::SeededRandom random(3);
    // Designated initializers set only the identity and the table; the other fields keep their
    // defaults.
    PeeringContext<Console, PendingSync> context{
        .identity = vorlane_core::Identity::from_rng(random), .table = table()};
    // The sync round timer starts at 0.
    EXPECT_EQ(context.next_sync_round_ms, 0u);
    std::array<std::uint8_t, 32> material{};
    // The sender moves into the mining thread, and the receiver stays in the MiningJob.
    auto [tx, rx] = vorlane_std::channel::oneshot<PeeringKey>();
    context.mining.emplace(
        MiningJob{std::jthread(generate_peering_key, material, std::uint8_t{40}, std::move(tx)), P1,
                  std::move(rx)});
    // Destroying the job destroys its std::jthread, which requests stop and joins, so this line
    // returns only after the thread has ended.
    context.mining.reset();
    EXPECT_FALSE(context.mining);
}

}  // namespace
