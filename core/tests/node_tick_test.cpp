// The node tick: establishment retries and time-outs, RTT resends, keepalives, stale links,
// channel retransmits, request time-outs and management announces, each at its exact edge and
// under a driver that ticks only at the deadlines the node reports.
#include <gtest/gtest.h>

#include "core/tests/channel_sender.hpp"
#include "core/tests/node_link_harness.hpp"
#include "core/tests/recording_persistence.hpp"

namespace vorlane_core::test {
namespace {

using namespace node_event;

// An Active link that never completed a handshake, so nothing can be encrypted on it: the
// RTT and close packets fail to build.
Link& keyless_link(NodeCore& n, std::uint8_t id_fill, bool initiator) {
    auto link = std::make_unique<Link>(Link::new_outgoing(DestinationHash(Hash16{9}), *n.rng));
    link->link_id.bytes.fill(id_fill);
    link->initiator = initiator;
    link->state = LinkState::Active;
    link->phase = link_phase::Established{};
    Link& held = *link;
    n.links.emplace(held.link_id, std::move(link));
    n.link_changed(held.link_id);
    return held;
}

template <class E>
std::vector<E> events_of(const std::vector<NodeEvent>& events) {
    std::vector<E> out;
    for (const auto& e : events)
        if (const E* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
}

// Records each node's tick times as the simulation ticks it.
struct TickLog {
    std::map<const NodeCore*, std::vector<std::uint64_t>> times;
    explicit TickLog(NodeSim& sim) {
        sim.tick = [this](NodeCore& core) {
            times[&core].push_back(core.now_ms());
            return core.tick();
        };
    }
    // The longest run of ticks each 1 ms after the one before.
    std::size_t longest_1ms_run(const NodeCore& n) const {
        std::size_t longest = 0;
        std::size_t run = 0;
        const auto& t = times.at(&n);
        for (std::size_t i = 1; i < t.size(); ++i) {
            run = t[i] - t[i - 1] == 1 ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        return longest;
    }
};

std::size_t frames_where(const NodeSim& sim, std::size_t from,
                         const std::function<bool(const NodeSim::Frame&)>& pred) {
    std::size_t n = 0;
    for (std::size_t i = from; i < sim.frames.size(); ++i)
        if (pred(sim.frames[i])) ++n;
    return n;
}

// ---- edges ----------------------------------------------------------------------------------

TEST(NodeTick, EachTimerActsOneUnitPastItsThreshold) {
    // Establishment: not at the time-out, 1 ms later.
    LinkPair p;
    p.sim.drop_if = [](const NodeSim::Frame&) { return true; };
    const LinkId id = p.open();
    const std::uint64_t timeout = p.link_at(p.a, id).establishment_timeout_ms();
    p.sim.time().set_monotonic_ms(timeout);
    p.sim.take(p.a, p.a->tick());
    EXPECT_TRUE(p.a->links.contains(id));
    p.sim.time().set_monotonic_ms(timeout + 1);
    p.sim.take(p.a, p.a->tick());
    EXPECT_FALSE(p.a->links.contains(id)) << "re-keyed under a new id";
    EXPECT_EQ(p.a->link_aliases.size(), 1u);

    // Request time-out: not at sent + time-out, 1 ms later.
    Solo n({}, 1, 1'000);
    const Hash16 request{7};
    n->pending_requests.emplace(request, PendingRequest{1'000, LinkId(Hash16{1}), request, 250});
    EXPECT_EQ(n->next_deadline(), std::optional<std::uint64_t>(1'251));
    EXPECT_TRUE(events_of<RequestTimedOut>(n.tick_at(1'250).events).empty());
    EXPECT_EQ(events_of<RequestTimedOut>(n.tick_at(1'251).events),
              (std::vector<RequestTimedOut>{{LinkId(Hash16{1}), request}}));
    EXPECT_TRUE(n->pending_requests.empty());

    // Stale marking: not at the stale time, a whole second later.
    Link& link = keyless_link(*n.core, 0x20, false);
    link.inbound_seen = true;
    link.last_inbound_s = 2;
    const std::uint64_t stale_at = (2 + link.stale_s + 1) * 1000;
    EXPECT_TRUE(events_of<LinkStale>(n.tick_at(stale_at - 1).events).empty());
    EXPECT_EQ(link.state, LinkState::Active);
    EXPECT_EQ(events_of<LinkStale>(n.tick_at(stale_at).events),
              (std::vector<LinkStale>{{link.link_id}}));
    EXPECT_EQ(link.state, LinkState::Stale);
}

TEST(NodeTick, AFailedRttBuildWaitsAResendIntervalInsteadOfSpinning) {
    LogCaptureGuard logs({kLinkMgmtLogTarget});
    Solo n;
    Link& link = keyless_link(*n.core, 0x30, true);
    link.rtt_sends = 1;
    link.rtt_sent_at_ms = 0;

    // The driver's loop: tick at each reported deadline, never sooner than 1 ms after the last.
    std::vector<std::uint64_t> ticks;
    std::uint64_t last = 0;
    for (int i = 0; i < 200; ++i) {
        auto deadline = n->next_deadline();
        ASSERT_TRUE(deadline);
        const std::uint64_t at = std::max(*deadline, last + 1);
        if (at > 60'000) break;
        ticks.push_back(at);
        last = at;
        n.tick_at(at);
    }
    EXPECT_EQ(logs->matching("RTT retry build failed").size(), 6u);
    EXPECT_EQ(link.rtt_sends, 1) << "a failed build is not counted as a send";
    EXPECT_EQ(link.rtt_sent_at_ms, std::optional<std::uint64_t>(60'000));
    EXPECT_LT(ticks.size(), 30u);
    for (std::size_t i = 1; i < ticks.size(); ++i)
        EXPECT_GT(ticks[i] - ticks[i - 1], 1u) << "at " << ticks[i];
}

// ---- establishment ------------------------------------------------------------------------

TEST(NodeTick, AnOpenedLinkIsRetriedUnderNewIdsThenClosedUnderItsOpeningId) {
    for (std::uint8_t retries : {0, 1, 3}) {
        SCOPED_TRACE(int{retries});
        LogCaptureGuard logs({kLinkLogTarget, kLinkMgmtLogTarget});
        LinkPair p;
        TickLog ticks(p.sim);
        p.sim.drop_if = [](const NodeSim::Frame& f) { return is_link_request(f); };
        const LinkId opened = p.open();
        p.a->link_retries.at(opened).retries_left = retries;

        std::vector<LinkId> ids{opened};
        while (!p.a->links.empty() && p.sim.now_ms() < 300'000) {
            p.sim.advance(1'000);
            const LinkId now_id = p.a->links.empty() ? ids.back() : p.a->links.begin()->first;
            if (now_id != ids.back()) {
                ids.push_back(now_id);
                // Every former id leads to the one record.
                for (const LinkId& former : ids)
                    EXPECT_EQ(p.a->get_link(former), p.a->links.begin()->second.get());
                EXPECT_EQ(p.a->link_origins.at(now_id), opened);
                EXPECT_EQ(p.a->link_retries.at(now_id).attempt, ids.size());
            }
        }
        EXPECT_EQ(ids.size(), retries + 1u);
        EXPECT_EQ(frames_where(p.sim, 0, is_link_request), retries + 1u);
        EXPECT_EQ(p.a.events_of<LinkClosed>(),
                  (std::vector<LinkClosed>{{true, 1, opened, p.destination.hash}}));
        const auto died = logs->matching("LINK_DIED");
        ASSERT_EQ(died.size(), 1u);
        EXPECT_NE(died[0].find(fmt::format("attempts={} ", retries + 1)), std::string::npos)
            << died[0];
        EXPECT_NE(died[0].find("elapsed_since_activity_ms=none"), std::string::npos);
        EXPECT_EQ(logs->matching("LINK_REQUEST_RETX").size(), retries);
        expect_no_link_trace(*p.a, {});
        EXPECT_LE(ticks.longest_1ms_run(*p.a), 1u);
    }
}

TEST(NodeTick, AResponderLinkIsNeverRetried) {
    LinkPair p;
    p.sim.drop_if = [](const NodeSim::Frame& f) { return is_link_proof(f); };
    const LinkId id = p.open();
    p.sim.settle();
    ASSERT_TRUE(p.b->links.contains(id));
    p.b->link_retries[id] = LinkRetryState{3, 1};
    const std::size_t before = p.sim.frames.size();
    p.sim.advance(p.link_at(p.b, id).establishment_timeout_ms() + 1);
    EXPECT_EQ(p.b.events_of<LinkClosed>(),
              (std::vector<LinkClosed>{{false, 1, id, p.destination.hash}}));
    EXPECT_EQ(
        frames_where(p.sim, before,
                     [](const NodeSim::Frame& f) { return f.from == "b" && is_link_request(f); }),
        0u);
    EXPECT_FALSE(p.b->links.contains(id));
}

// ---- established links --------------------------------------------------------------------

TEST(NodeTick, RttResendsStopAtTheSixthSendOrOnConfirmation) {
    for (bool confirm : {false, true}) {
        SCOPED_TRACE(confirm);
        LogCaptureGuard logs({kLinkMgmtLogTarget});
        LinkPair p;
        // An RTT of 1.8 s keeps the link's keepalive and stale times at their longest.
        p.sim.set_faults(p.a, 1, WireFaults{.delay_ms = 900});
        const LinkId id = p.open();
        p.sim.advance(2'000);
        ASSERT_EQ(p.link_at(p.a, id).state, LinkState::Active);
        // Nothing from b reaches a, so the RTT stays unconfirmed.
        p.sim.drop_if = [](const NodeSim::Frame& f) { return f.from == "b"; };
        auto is_rtt = [](const NodeSim::Frame& f) {
            return f.from == "a" && has_context(f, PacketContext::Lrrtt);
        };
        p.sim.advance(10'000);
        EXPECT_EQ(frames_where(p.sim, 0, is_rtt), 2u);
        if (confirm) {
            p.sim.drop_if = nullptr;
            auto sent = p.b->send_on_link(id, as_bytes("here"));
            ASSERT_TRUE(sent);
            p.sim.take(p.b, std::move(sent->output));
            p.sim.advance(1'000);
            EXPECT_TRUE(p.link_at(p.a, id).rtt_confirmed);
        }
        p.sim.advance(100'000);
        EXPECT_EQ(frames_where(p.sim, 0, is_rtt), confirm ? 2u : 6u);
        EXPECT_EQ(logs->matching("(attempt 6/6)").size(), confirm ? 0u : 1u);
    }
}

TEST(NodeTick, KeepalivesFromTheInitiatorOnly) {
    NodeCoreConfig fast;
    fast.keepalive_interval = 5;
    LinkPair p(kProveNone, fast, fast);
    const LinkId id = p.establish();
    auto keepalive_from = [](std::string who) {
        return [who](const NodeSim::Frame& f) {
            return f.from == who && has_context(f, PacketContext::Keepalive);
        };
    };
    const std::size_t before = p.sim.frames.size();
    p.sim.advance(4'999);
    EXPECT_EQ(frames_where(p.sim, before, keepalive_from("a")), 0u);
    p.sim.advance(1);
    EXPECT_EQ(frames_where(p.sim, before, keepalive_from("a")), 1u);
    EXPECT_EQ(p.link_at(p.a, id).keepalives_sent, 1u);
    p.sim.advance(10'000);
    EXPECT_EQ(frames_where(p.sim, before, keepalive_from("a")), 3u);
    // b only answers; both stay Active while they hear each other.
    EXPECT_EQ(frames_where(p.sim, before, keepalive_from("b")), 3u);
    EXPECT_EQ(p.link_at(p.a, id).state, LinkState::Active);
    EXPECT_EQ(p.link_at(p.b, id).state, LinkState::Active);

    // An initiator with neither an activation time nor a keepalive sent sends none.
    Solo n;
    Link& bare = keyless_link(*n.core, 0x40, true);
    n.tick_at(1'000'000);
    EXPECT_EQ(bare.keepalives_sent, 0u);
}

TEST(NodeTick, StaleLinksCloseAfterTheGraceWithTheirReason) {
    struct Case {
        bool initiator;
        std::uint64_t sent;
        std::uint64_t acked;
        std::optional<std::uint64_t> rtt_us;
        std::uint64_t closes_at_s;
        std::string_view reason;
    };
    // Stale time 10 s from a last inbound at 0: marked at 11 s; the grace is 5 s, plus the
    // RTT × 4 in whole seconds.
    const Case cases[] = {
        {true, 2, 1, std::nullopt, 16, "keepalive_timeout"},
        {true, 2, 2, std::nullopt, 16, "stale"},
        {false, 3, 0, std::nullopt, 16, "stale"},
        {false, 0, 0, 1'500'000, 22, "stale"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        LogCaptureGuard logs({kLinkLogTarget});
        Solo n;
        Link& link = keyless_link(*n.core, 0x50, c.initiator);
        const LinkId id = link.link_id;
        link.stale_s = 10;
        link.established_at_s = 0;
        link.inbound_seen = true;
        link.keepalives_sent = c.sent;
        link.keepalives_acked = c.acked;
        link.rtt_us = c.rtt_us;

        EXPECT_EQ(events_of<LinkStale>(n.tick_at(11'000).events), (std::vector<LinkStale>{{id}}));
        const auto before = n.tick_at(c.closes_at_s * 1000 - 1);
        EXPECT_TRUE(events_of<LinkClosed>(before.events).empty());
        EXPECT_EQ(link.state, LinkState::Stale);
        const auto closed = n.tick_at(c.closes_at_s * 1000);
        EXPECT_EQ(events_of<LinkClosed>(closed.events),
                  (std::vector<LinkClosed>{{c.initiator, 4, id, DestinationHash(Hash16{9})}}));
        EXPECT_TRUE(n->links.empty()) << "closed although no LINKCLOSE could be built";
        const auto died = logs->matching("LINK_DIED");
        ASSERT_EQ(died.size(), 1u);
        EXPECT_NE(died[0].find(fmt::format("reason={} ", c.reason)), std::string::npos) << died[0];
        EXPECT_NE(died[0].find(fmt::format("threshold_ms={}", (c.closes_at_s - 1) * 1000)),
                  std::string::npos)
            << died[0];
    }
}

TEST(NodeTick, ASilentPeerIsFoundStaleAndClosedOnBothEnds) {
    NodeCoreConfig fast;
    fast.keepalive_interval = 5;
    LinkPair p(kProveNone, fast, fast);
    TickLog ticks(p.sim);
    const LinkId id = p.establish();
    p.sim.drop_if = [](const NodeSim::Frame&) { return true; };
    p.sim.advance(30'000);
    EXPECT_EQ(p.a.events_of<LinkStale>(), (std::vector<LinkStale>{{id}}));
    EXPECT_EQ(p.a.events_of<LinkClosed>(),
              (std::vector<LinkClosed>{{true, 4, id, p.destination.hash}}));
    EXPECT_EQ(p.b.events_of<LinkClosed>(),
              (std::vector<LinkClosed>{{false, 4, id, p.destination.hash}}));
    expect_no_link_trace(*p.a, {});
    expect_no_link_trace(*p.b, {p.destination.hash});
    for (auto* n : {&p.a, &p.b})
        EXPECT_LE(ticks.longest_1ms_run(**n), 1u);
}

// ---- channel retransmits --------------------------------------------------------------------

// The sender's channel is fed through Channel::send and every channel packet is lost: the
// tick resends the envelope until its eighth try has gone unproven, then closes the link.
TEST(NodeTick, ChannelRetransmitsKeepOneReceiptAndTearDownOnce) {
    LinkPair p;
    const LinkId id = p.establish();
    // The peer never sees channel packets: every envelope goes unproven.
    p.sim.drop_if = [](const NodeSim::Frame& f) { return has_context(f, PacketContext::Channel); };
    const std::size_t before = p.sim.frames.size();
    auto out = send_channel_message(*p.a, id, 7, as_bytes("lost"));
    ASSERT_TRUE(out);
    p.sim.take(p.a, std::move(*out));
    const std::uint16_t sequence = p.link_at(p.a, id).channel->tx_ring.front().envelope.sequence;

    std::size_t retransmits = 0;
    while (p.a->links.contains(id) && p.sim.now_ms() < 600'000) {
        p.sim.advance(1'000);
        const auto events = p.a.take<ChannelRetransmit>();
        for (const auto& e : events) {
            EXPECT_EQ(e.link_id, id);
            EXPECT_EQ(e.sequence, sequence);
            EXPECT_EQ(e.tries, retransmits + 2);
            ++retransmits;
        }
        std::size_t for_sequence = 0;
        for (const auto& r : p.a->channel_receipts)
            if (r.link == id && r.channel_seq == sequence) ++for_sequence;
        EXPECT_LE(for_sequence, 1u);
    }
    EXPECT_EQ(retransmits, Channel::kMaxTries - 1u);
    EXPECT_EQ(frames_where(p.sim, before,
                           [](const NodeSim::Frame& f) {
                               return f.from == "a" && has_context(f, PacketContext::Channel);
                           }),
              std::size_t{Channel::kMaxTries});
    EXPECT_EQ(p.a.events_of<LinkClosed>(),
              (std::vector<LinkClosed>{{true, 5, id, p.destination.hash}}));
    EXPECT_TRUE(p.a.events_of<LinkDeliveryFailed>().empty())
        << "a channel envelope's receipt expires silently";
    EXPECT_TRUE(p.a->channel_receipts.empty());
    // The peer heard the close.
    EXPECT_EQ(p.b.events_of<LinkClosed>(),
              (std::vector<LinkClosed>{{false, 3, id, p.destination.hash}}));
}

TEST(NodeTick, AChannelRetransmitThatCannotBeBuiltSpendsItsTry) {
    LogCaptureGuard logs({kLinkMgmtLogTarget});
    LinkPair p;
    const LinkId id = p.establish();
    Link& link = p.link_at(p.a, id);
    Channel& channel = link.channel_mut(link.rtt_ms());
    ASSERT_TRUE(channel.send(1, as_bytes("x"), p.sim.now_ms(), Link::mdu(link.mtu)));
    link.state = LinkState::Handshake;
    p.a->link_changed(id);
    const std::size_t before = p.sim.frames.size();
    p.sim.time().advance_ms(60'000);
    p.sim.take(p.a, p.a->tick());
    const auto warned = logs->matching("built nothing");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0], fmt::format("link_mgr: channel retransmit seq=0 on link <{}> built "
                                     "nothing (InvalidState, state Handshake); try 2 is spent "
                                     "unsent",
                                     id));
    EXPECT_TRUE(p.a->channel_receipts.empty());
    EXPECT_TRUE(p.a.events_of<ChannelRetransmit>().empty());
    EXPECT_EQ(p.sim.frames.size(), before);
    EXPECT_EQ(channel.tx_ring.front().tries, 2);
}

// ---- management announces -----------------------------------------------------------------

struct Mgmt {
    Solo n;
    DestinationHash probe;

    Mgmt() : n(config()) {
        n->transport.register_interface(1, "wire");
        probe = *n->probe_destination;
    }
    static NodeCoreConfig config() {
        NodeCoreConfig c;
        c.respond_to_probes = true;
        c.transport.mgmt_announce_interval_ms = 60'000;
        return c;
    }
    // Whether the tick at `ms` broadcast the probe's announce.
    bool announced_at(std::uint64_t ms) {
        const auto cached_before = n->transport.storage.get_cached_announce(probe);
        const Bytes before = cached_before ? *cached_before : Bytes{};
        n.tick_at(ms);
        const auto cached = n->transport.storage.get_cached_announce(probe);
        return cached && *cached != before;
    }
};

TEST(NodeTickMgmt, CycleStartsOnTimeAndIsRescheduledFromWhenItRan) {
    LogCaptureGuard logs({kNodeLogTarget});
    Mgmt m;
    const std::uint64_t first = *m.n->next_mgmt_announce_ms;
    EXPECT_FALSE(m.announced_at(first - 1));
    const NodeOutput out = [&] {
        m.n.time->set_monotonic_ms(first);
        return m.n->tick();
    }();
    ASSERT_TRUE(m.n->transport.storage.get_cached_announce(m.probe));
    EXPECT_TRUE(std::any_of(out.actions.begin(), out.actions.end(), [](const auto& a) {
        return std::holds_alternative<transmit::Broadcast>(a);
    }));
    EXPECT_EQ(m.n->next_mgmt_announce_ms, std::optional<std::uint64_t>(first + 60'000));
    // Late by 7 s: the next cycle counts from when this one ran.
    EXPECT_TRUE(m.announced_at(first + 67'000));
    EXPECT_EQ(m.n->next_mgmt_announce_ms, std::optional<std::uint64_t>(first + 127'000));
    EXPECT_TRUE(logs->matching("Management announce failed").empty());

    // An explicit-hash destination is skipped without a word; the cycle still reschedules.
    Mgmt quiet;
    quiet.n->destinations.at(quiet.probe).explicit_hash = true;
    EXPECT_FALSE(quiet.announced_at(*quiet.n->next_mgmt_announce_ms));
    EXPECT_TRUE(logs->matching("Management announce").empty());
    EXPECT_TRUE(quiet.n->next_mgmt_announce_ms);
}

TEST(NodeTickMgmt, RotatedRatchetKeysAreStoredOncePerRotation) {
    Mgmt m;
    Destination& probe = m.n->destinations.at(m.probe);
    probe.ratchets_enabled = true;
    probe.ratchet_interval_ms = 100'000;
    auto stored = [&] { return m.n->transport.storage.get_dest_ratchet_keys(m.probe); };
    const Bytes sentinel{1, 2, 3};

    // The first cycle rotates: the keys are stored and the mark cleared.
    ASSERT_TRUE(m.announced_at(120'000));
    ASSERT_TRUE(stored());
    EXPECT_EQ(*stored(), *probe.serialize_ratchets());
    EXPECT_FALSE(probe.ratchets_changed);
    EXPECT_EQ(m.n->transport.storage.get_known_ratchet(m.probe), probe.ratchets.front().public_key);
    // The next, before the ratchet interval, stores nothing.
    m.n->transport.storage.MemoryStorage::insert_dest_ratchet_keys(m.probe, sentinel);
    ASSERT_TRUE(m.announced_at(180'000));
    EXPECT_EQ(*stored(), sentinel);
    // The one after rotates again.
    ASSERT_TRUE(m.announced_at(240'000));
    EXPECT_EQ(probe.ratchets.size(), 2u);
    EXPECT_EQ(*stored(), *probe.serialize_ratchets());
}

// A store whose writes fail: the rotation stays marked and each cycle tries it again; once
// writing works the keys are written, and after that once per rotation only.
TEST(NodeTickMgmt, AFailedKeyWriteStaysMarkedUntilTheStoreTakesIt) {
    Mgmt m;
    auto written = std::make_shared<RecordingPersistence::Log>();
    m.n->transport.storage.set_ratchet_persistence(std::make_unique<RecordingPersistence>(written));
    Destination& probe = m.n->destinations.at(m.probe);
    probe.ratchets_enabled = true;
    probe.ratchet_interval_ms = 100'000;

    struct Cycle {
        std::uint64_t at_ms;
        bool store_fails;
        std::size_t ratchets;  // after the cycle
        std::size_t writes;    // tried so far
        bool still_marked;
    };
    const Cycle cycles[] = {
        {120'000, true, 1, 1, true},    // rotates; the write fails
        {180'000, true, 1, 2, true},    // no rotation; tried again, fails again
        {240'000, false, 2, 3, false},  // rotates; both rotations' keys in one write
        {300'000, false, 2, 3, false},  // nothing new: nothing written
        {360'000, false, 3, 4, false},  // rotates: written once
        {420'000, false, 3, 4, false},
    };
    for (const Cycle& c : cycles) {
        SCOPED_TRACE(c.at_ms);
        written->fail = c.store_fails;
        ASSERT_TRUE(m.announced_at(c.at_ms));
        EXPECT_EQ(probe.ratchets.size(), c.ratchets);
        ASSERT_EQ(written->keys.size(), c.writes);
        EXPECT_EQ(probe.ratchets_changed, c.still_marked);
        EXPECT_EQ(written->keys.back(), std::make_pair(m.probe, *probe.serialize_ratchets()));
    }
}

// ---- the simulated driver ---------------------------------------------------------------------

// A processor on the node asks for a tick every 200 ms while the core itself is idle; frames
// arriving between those ticks must not take the wake-up away, or the node would never be
// ticked again (the driver only lowers its wake-up between ticks).
TEST(NodeSimDriver, FramesBetweenTicksKeepTheWakeUpATickAskedFor) {
    NodeSim sim;
    auto& a = sim.add_node("a");
    auto& b = sim.add_node("b");
    sim.connect(a, 1, b, 1);
    std::vector<std::uint64_t> ticks;
    sim.tick = [&](NodeCore& core) {
        NodeOutput out = core.tick();
        if (&core != a.core.get()) return out;
        ticks.push_back(core.now_ms());
        NodeOutput hook;
        hook.next_deadline_ms = core.now_ms() + 200;
        out.merge(std::move(hook));
        return out;
    };
    NodeOutput start;
    start.next_deadline_ms = 0;
    sim.take(a, std::move(start));
    sim.advance(100);
    const Bytes junk(40, 0xa5);
    for (std::uint64_t at : {100, 250, 399}) {
        sim.advance(at - sim.now_ms());
        sim.inject(a, 1, junk);
    }
    sim.advance(1000 - sim.now_ms());
    EXPECT_EQ(ticks, (std::vector<std::uint64_t>{0, 200, 400, 600, 800, 1000}));
}

}  // namespace
}  // namespace vorlane_core::test
