// The node core on its own: construction and the built-in responders, registration, announces,
// and the timers behind the next deadline.
#include <gtest/gtest.h>

#include "core/src/crypto/sha256.hpp"
#include "core/tests/node_link_harness.hpp"

namespace vorlane_core::test {
namespace {

Destination inbox(const Identity& identity, std::string_view aspect = "inbox",
                  Direction direction = Direction::In) {
    return *Destination::create(identity, direction, DestinationType::Single, "test", {aspect});
}

// Runs 40 seeds, each starting the clock at 1'000 times the seed, so the random first management
// announce is drawn many times: it must fall at or after now + 15'000 and before now + 20'000. The
// probe destination must come before the remote management one in mgmt_destinations.
TEST(NodeCoreResponders, BothSetUpInOrderWithTheFirstManagementAnnounceFifteenToTwentySecondsOut) {
    const IdentityHash allowed(Hash16{1, 2, 3});
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        NodeCoreConfig config;
        config.respond_to_probes = true;
        config.remote_management_enabled = true;
        config.remote_management_allowed = {allowed};
        Solo n(std::move(config), seed, 1'000 * seed);
        ASSERT_TRUE(n->probe_destination && n->remote_management_destination);
        EXPECT_EQ(n->mgmt_destinations,
                  (std::vector{*n->probe_destination, *n->remote_management_destination}));
        ASSERT_TRUE(n->next_mgmt_announce_ms);
        EXPECT_GE(*n->next_mgmt_announce_ms, n->now_ms() + 15'000);
        EXPECT_LT(*n->next_mgmt_announce_ms, n->now_ms() + 20'000);
        // The destination details don't depend on the seed, so only seed 1 checks them.
        if (seed > 1) continue;

        const Destination& probe = n->destinations.at(*n->probe_destination);
        EXPECT_EQ(probe.proof_strategy, kProveAll);
        EXPECT_EQ(probe.full_name, "vozurerezozu.probe");
        EXPECT_EQ(probe.identity->hash(), n->transport.identity.hash());
        const Destination& remote = n->destinations.at(*n->remote_management_destination);
        EXPECT_EQ(remote.proof_strategy, kProveNone);
        EXPECT_EQ(remote.full_name, "vozurerezozu.remote.management");
        // Handlers are keyed by the destination hash paired with the truncated hash of the path's
        // bytes, so the lookup rebuilds that key from "/status".
        const auto& handler = n->request_handlers.at(
            {remote.hash, crypto::truncated_hash(as_bytes(std::string_view("/status")))});
        EXPECT_EQ(handler.path, "/status");
        EXPECT_EQ(handler.policy,
                  (RequestPolicy{RequestPolicy::Kind::AllowList, std::vector{allowed}}));
        EXPECT_TRUE(n->transport.local_destinations.contains(probe.hash));
    }
}

// Two ways to get no responders. An allow list with both settings left off creates nothing. An
// identity holding only a public key cannot create either destination, and each failure is logged
// exactly once.
TEST(NodeCoreResponders, NoneWithoutTheSettingsOrWithoutPrivateKeys) {
    NodeCoreConfig off;
    off.remote_management_allowed = {IdentityHash(Hash16{9})};
    Solo quiet(std::move(off));
    EXPECT_TRUE(quiet->destinations.empty());
    EXPECT_TRUE(quiet->mgmt_destinations.empty());
    EXPECT_FALSE(quiet->next_mgmt_announce_ms);
    EXPECT_TRUE(quiet->request_handlers.empty());

    LogCaptureGuard log({kNodeLogTarget});
    SeededRandom rng(3);
    NodeCoreConfig public_only;
    // A public-key-only identity is built from a generated identity's public key bytes.
    public_only.identity = *Identity::from_public_key(Identity::from_rng(rng).public_key_bytes());
    public_only.respond_to_probes = true;
    public_only.remote_management_enabled = true;
    Solo n(std::move(public_only));
    EXPECT_TRUE(n->destinations.empty());
    EXPECT_FALSE(n->probe_destination || n->remote_management_destination);
    EXPECT_FALSE(n->next_mgmt_announce_ms);
    EXPECT_EQ(log->matching("Cannot create probe destination: ").size(), 1u);
    EXPECT_EQ(log->matching("Cannot create remote management destination: ").size(), 1u);
}

// An Out destination never enters local_destinations. Registering the same destination twice is
// silent. A different destination forced onto the same hash replaces the first and logs a warning
// naming that hash. A second handler for the same destination and path replaces the first, so only
// AllowAll remains.
TEST(NodeCoreRegistration, LocalHashesReplacementAndHandlers) {
    Solo n;
    SeededRandom rng(4);
    const Identity id = Identity::from_rng(rng);
    LogCaptureGuard log({kNodeLogTarget});

    n->register_destination(inbox(id, "out", Direction::Out));
    EXPECT_TRUE(n->transport.local_destinations.empty());
    const Destination in = inbox(id);
    n->register_destination(in);
    n->register_destination(in);
    EXPECT_EQ(n->transport.local_destinations.size(), 1u);
    EXPECT_TRUE(log->matching("register_destination replaces").empty());

    Destination other = inbox(Identity::from_rng(rng), "elsewhere");
    // Assigning the hash directly produces a clash between two destinations.
    other.hash = in.hash;
    n->register_destination(other);
    EXPECT_EQ(log->matching("register_destination replaces a different destination under <" +
                            in.hash.hex() + ">")
                  .size(),
              1u);
    EXPECT_EQ(n->destinations.at(in.hash).full_name, "test.elsewhere");

    n->register_request_handler(in.hash, "/x", {RequestPolicy::Kind::AllowNone, {}});
    n->register_request_handler(in.hash, "/x", {RequestPolicy::Kind::AllowAll, {}});
    ASSERT_EQ(n->request_handlers.size(), 1u);
    EXPECT_EQ(n->request_handlers.begin()->second.policy.kind, RequestPolicy::Kind::AllowAll);
}

// Ratchet keys stored under the destination hash are loaded at registration. A valid blob gives
// one ratchet matching the saved key and a last rotation of 0. A blob with a flipped last bit
// loads nothing and logs one warning, yet the table still expects a last rotation of 0. With
// nothing stored, the preset 777 stays.
TEST(NodeCoreRegistration, PersistedRatchetKeysLoadOrWarn) {
    SeededRandom rng(5);
    const Identity id = Identity::from_rng(rng);
    Destination saved = inbox(id);
    saved.ratchets_enabled = true;
    saved.rotate_ratchets(rng, kDefaultRatchetIntervalMs);
    const Bytes blob = *saved.serialize_ratchets();

    struct Case {
        const char* name;
        std::optional<Bytes> stored;
        bool loaded;
        std::uint64_t last_rotation;
    };
    Bytes forged = blob;
    forged[forged.size() - 1] ^= 1;
    const Case cases[] = {
        {"valid blob", blob, true, 0},
        {"forged blob", forged, false, 0},
        {"nothing stored", std::nullopt, false, 777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Solo n;
        LogCaptureGuard log({kNodeLogTarget});
        // The call is qualified to reach MemoryStorage's insert directly.
        if (c.stored)
            n->transport.storage.MemoryStorage::insert_dest_ratchet_keys(saved.hash, *c.stored);
        Destination fresh = inbox(id);
        fresh.ratchets_enabled = true;
        fresh.last_ratchet_ms = 777;
        n->register_destination(std::move(fresh));
        const Destination& got = n->destinations.at(saved.hash);
        ASSERT_EQ(got.ratchets.size(), c.loaded ? 1u : 0u);
        if (c.loaded) {
            EXPECT_EQ(got.ratchets[0].public_key, saved.ratchets[0].public_key);
        }
        EXPECT_EQ(got.last_ratchet_ms, c.last_rotation);
        EXPECT_EQ(log->matching("Failed to load persisted ratchet keys for <").size(),
                  c.stored && !c.loaded ? 1u : 0u);
    }
}

// With no interface, announce yields one Broadcast and caches the announce. With interface 2 it
// yields one SendOnInterface on that interface. An unknown hash, app data of kMtu bytes and an
// explicit-hash destination each fail with their own error kind.
TEST(NodeCoreAnnounce, OnAllInterfacesOrOneAndErrors) {
    Solo n;
    n->transport.register_interface(1, "one");
    n->transport.register_interface(2, "two");
    SeededRandom rng(6);
    const Destination d = inbox(Identity::from_rng(rng));
    EXPECT_EQ(n->announce(d.hash, std::nullopt).error(), AnnounceErrorKind::DestinationNotFound);
    n->register_destination(d);

    auto everywhere = n->announce(d.hash, std::nullopt);
    ASSERT_TRUE(everywhere);
    ASSERT_EQ(everywhere->actions.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<transmit::Broadcast>(everywhere->actions[0]));
    ASSERT_NE(n->transport.storage.get_cached_announce(d.hash), nullptr);

    const Bytes empty;
    // The second argument is the app data and the third the interface; the sent packet's hash is
    // stored so its echo counts as a duplicate.
    auto one = n->announce(d.hash, ByteView(empty), 2);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->actions.size(), 1u);
    const auto& sent = std::get<transmit::SendOnInterface>(one->actions[0]);
    EXPECT_EQ(sent.interface, 2u);
    EXPECT_TRUE(n->transport.storage.has_packet_hash(packet_hash(sent.data)))
        << "its echo is a duplicate";
    EXPECT_EQ(*n->transport.storage.get_cached_announce(d.hash), sent.data);

    Destination big = inbox(Identity::from_rng(rng), "big");
    n->register_destination(big);
    EXPECT_EQ(n->announce(big.hash, Bytes(kMtu, 1)).error().kind,
              AnnounceErrorKind::PacketTooLarge);
    Destination explicit_hash = inbox(Identity::from_rng(rng), "explicit");
    explicit_hash.explicit_hash = true;
    n->register_destination(explicit_hash);
    EXPECT_EQ(n->announce(explicit_hash.hash, std::nullopt).error(),
              AnnounceErrorKind::ExplicitHashCannotAnnounce);
}

// Each case pushes one resource event and runs process_transport_actions. The event is always
// passed through. A failed body or failed response also yields RequestTimedOut and clears the
// request and both resource maps. A completed body starts the response timer unless a response
// resource is already underway. A completed response starts it as well. Events on another link or
// for another resource change nothing.
TEST(NodeCoreRequests, ResourceEventsSettleTheRequestsTheyCarry) {
    const LinkId link(Hash16{4});
    const Hash16 request_id{1};
    const Hash32 body{1};
    const Hash32 response{2};
    using node_event::ResourceCompleted;
    using node_event::ResourceFailed;
    // `sent_at`: absent when the request is gone; `started`: its response timer runs from now.
    struct Case {
        const char* name;
        NodeEvent event;
        bool response_underway;
        bool gone;
        bool started;
    };
    const Case cases[] = {
        {"request body failed", ResourceFailed{true, 7, link, body}, false, true, false},
        {"response failed", ResourceFailed{false, 7, link, response}, true, true, false},
        {"request body sent", ResourceCompleted{{}, {}, link, body, 0, 1, true}, false, false,
         true},
        {"request body sent, response underway", ResourceCompleted{{}, {}, link, body, 0, 1, true},
         true, false, false},
        {"response arrived", ResourceCompleted{{}, {}, link, response, 0, 1, false}, true, false,
         true},
        {"on another link", ResourceFailed{true, 7, LinkId(Hash16{5}), body}, false, false, false},
        {"another resource", ResourceCompleted{{}, {}, link, Hash32{9}, 0, 1, true}, false, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock starts at 5'000, so a started timer shows sent_at_ms == 5'000.
        Solo n(NodeCoreConfig{}, 1, 5'000);
        n->pending_requests.emplace(request_id,
                                    PendingRequest{std::nullopt, link, request_id, 1'000});
        n->request_resources.emplace(body, request_id);
        if (c.response_underway) n->response_resources.emplace(response, request_id);
        n->pending_events.push_back(c.event);

        // The expected events are the input event, followed by RequestTimedOut only when the
        // request is dropped.
        const NodeOutput out = n->process_transport_actions();
        std::vector<NodeEvent> expected{c.event};
        if (c.gone) expected.push_back(node_event::RequestTimedOut{link, request_id});
        EXPECT_EQ(out.events, expected);
        if (c.gone) {
            EXPECT_TRUE(n->pending_requests.empty());
            EXPECT_TRUE(n->request_resources.empty() && n->response_resources.empty());
            continue;
        }
        ASSERT_EQ(n->pending_requests.size(), 1u);
        EXPECT_EQ(n->pending_requests.at(request_id).sent_at_ms,
                  c.started ? std::optional<std::uint64_t>(5'000) : std::nullopt);
    }
}

// ---- the next deadline ------------------------------------------------------------------

struct Timers : ::testing::Test {
    // An outgoing link one hop away; active() switches it to the Active state with an Established
    // phase.
    SeededRandom rng{7};
    Link link = Link::new_outgoing(DestinationHash(Hash16{1}), rng);

    Timers() {
        link.initiator = true;
        link.hops = 1;
    }
    void active() {
        link.state = LinkState::Active;
        link.phase = link_phase::Established{};
    }
};

// Each timer is checked against the first millisecond at which the tick's strict test passes.
// Establishment is due at 5'000 + timeout + 1. Stale works in whole seconds: with last_inbound_s
// 40 it is due at (41 + stale_s) * 1000. At that millisecond now / 1000 - 40 is stale_s + 1, but
// one millisecond earlier it is only stale_s.
TEST_F(Timers, EachTimerIsTheFirstInstantItsTickTestHolds) {
    // Establishment: due once more than the time-out has passed since the phase time.
    link.phase = link_phase::PendingOutgoing{5'000};
    const std::uint64_t timeout = link.establishment_timeout_ms();
    const std::uint64_t establishment = *link_timer(link, 5'000);
    EXPECT_EQ(establishment, 5'000 + timeout + 1);
    // This mirrors the tick's test, so the expected instant passes it and the millisecond before
    // fails.
    auto expired = [&](std::uint64_t now) { return now - 5'000 > timeout; };
    EXPECT_TRUE(expired(establishment));
    EXPECT_FALSE(expired(establishment - 1));
    link.initiator = false;
    link.phase = link_phase::PendingIncoming{9'000};
    EXPECT_EQ(*link_timer(link, 9'000), 9'000 + link.establishment_timeout_ms() + 1);

    // Stale marking: more than the stale time in whole seconds since the last inbound.
    active();
    link.inbound_seen = true;
    link.last_inbound_s = 40;
    const std::uint64_t stale = *link_timer(link, 40'000);
    EXPECT_EQ(stale, (40 + link.stale_s + 1) * 1000) << "a responder has only this timer";
    auto marked = [&](std::uint64_t now) { return now / 1000 - 40 > link.stale_s; };
    EXPECT_TRUE(marked(stale));
    EXPECT_FALSE(marked(stale - 1));

    // Keepalives and RTT resends are due once their interval has passed ("at least").
    link.initiator = true;
    link.inbound_seen = false;
    link.established_at_s = 10;
    EXPECT_EQ(*link_timer(link, 10'000), (10 + link.keepalive_s) * 1000);
    link.last_keepalive_sent_s = 30;
    EXPECT_EQ(*link_timer(link, 30'000), (30 + link.keepalive_s) * 1000);
    link.rtt_sent_at_ms = 31'000;
    // An RTT send count of 1 or 5 schedules a resend interval after rtt_sent_at_ms. Counts of 0 or
    // 6 fall back to the keepalive time.
    for (std::uint8_t sends : {1, 5}) {
        link.rtt_sends = sends;
        EXPECT_EQ(*link_timer(link, 31'000), 31'000 + link.rtt_resend_interval_ms()) << int{sends};
    }
    for (std::uint8_t sends : {0, 6}) {
        link.rtt_sends = sends;
        EXPECT_EQ(*link_timer(link, 31'000), (30 + link.keepalive_s) * 1000) << int{sends};
    }
}

// With neither established_at_s nor last_keepalive_sent_s set, the keepalive runs from now
// truncated to seconds. For example, 12'345 becomes 12, giving (12 + keepalive_s) * 1000.
TEST_F(Timers, TimersThatRunFromThePresent) {
    active();
    // An initiator without a reference time counts its keepalive from now.
    EXPECT_EQ(*link_timer(link, 12'345), (12 + link.keepalive_s) * 1000);
    // A Stale link, and an Active link holding a channel, each get a timer one second after now:
    // 12'345 gives 13'345.
    link.state = LinkState::Stale;
    EXPECT_EQ(*link_timer(link, 12'345), 13'345);
    link.state = LinkState::Active;
    link.channel.emplace(500);
    EXPECT_EQ(*link_timer(link, 12'345), 13'345);
    // A Closed link without a channel has no timer at all.
    link.state = LinkState::Closed;
    link.channel.reset();
    EXPECT_FALSE(link_timer(link, 12'345));
}

// next_deadline is the earliest of the transport's deadline, request timeouts, the management
// announce and the link timers.
TEST(NodeCoreDeadline, GathersTransportLinksRequestsAndManagementAnnounces) {
    Solo n(NodeCoreConfig{}, 1, 1'000);
    const auto transport = n->transport.next_deadline();
    EXPECT_EQ(n->next_deadline(), transport);
    // The earlier of the transport's deadline and `t`.
    auto with = [&](std::uint64_t t) {
        return std::optional(transport ? std::min(*transport, t) : t);
    };

    const std::uint64_t now = n->now_ms();
    // A request whose sent_at is empty has no timer. A request sent at now with a last field of 10
    // is due at now + 11, the first instant past its limit.
    PendingRequest travelling{std::nullopt, LinkId(Hash16{1}), Hash16{1}, 10};
    n->pending_requests.emplace(travelling.request_id, travelling);
    EXPECT_EQ(n->next_deadline(), transport) << "a body still in transfer has no timer";
    PendingRequest waiting{now, LinkId(Hash16{1}), Hash16{2}, 10};
    n->pending_requests.emplace(waiting.request_id, waiting);
    EXPECT_EQ(n->next_deadline(), with(now + 11));

    n->pending_requests.clear();
    n->next_mgmt_announce_ms = now + 3;
    EXPECT_EQ(n->next_deadline(), with(now + 3));
    n->next_mgmt_announce_ms.reset();

    // A link added, changed in place and removed is followed through the index.
    SeededRandom rng(8);
    auto link = std::make_unique<Link>(Link::new_outgoing(DestinationHash(Hash16{2}), rng));
    link->link_id = LinkId(Hash16{3});
    link->state = LinkState::Stale;
    Link& held = *link;
    n->links.emplace(held.link_id, std::move(link));
    // link_changed must follow every change to a link, or the deadline index keeps the old timer.
    n->link_changed(held.link_id);
    EXPECT_EQ(n->next_deadline(), with(now + 1000));
    // Once the Stale timer at now + 1000 has passed, advancing 2'500 re-arms it one second after
    // the new now: now + 2'500 + 1'000 = now + 3'500.
    n.time->advance_ms(2'500);
    EXPECT_EQ(n->next_deadline(), with(now + 3'500)) << "moves on once due";
    held.state = LinkState::Closed;
    n->link_changed(held.link_id);
    EXPECT_EQ(n->next_deadline(), transport);
    // The state is set back to Stale before removal, so removal is shown to drop the link's timer
    // whatever its state.
    held.state = LinkState::Stale;
    n->remove_link(LinkId(Hash16{3}));
    EXPECT_EQ(n->next_deadline(), transport);
}

}  // namespace
}  // namespace vorlane_core::test
