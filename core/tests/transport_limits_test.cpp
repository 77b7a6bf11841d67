/*
 * Tests of Transport's limits: the per-destination announce rate check with its violations, grace
 * and blocking; blackholing identities, with the minute-spaced sweep of expired ones; and the path
 * request ingress burst detector, egress limiter and the capped rings recording sent requests.
 * Each test builds a Transport from a TransportWorld, passes times directly to the rate check, and
 * sets the harness's monotonic clock for the calls that read it.
 */
#include <gtest/gtest.h>

#include "core/tests/transport_harness.hpp"

using namespace vorlane_core;
using namespace vorlane_core::test;

namespace {

// Seven announces 10 s apart: each after the first is a violation, and the seventh raises the
// count to 6, past the grace of 5, so it alone is blocked. Target and penalty come to 3,600,000 ms
// here, added to last 50,000.
TEST(AnnounceRate, SeventhAnnounceOfABurstIsBlocked) {
    TransportWorld w;
    TransportConfig cfg;
    cfg.transport_enabled = true;
    Transport t = w.make(cfg);
    auto d = dest_hash(1);
    std::vector<bool> blocked;
    for (int i = 0; i < 7; ++i)
        blocked.push_back(t.check_announce_rate(1, d, 10'000 * i));
    EXPECT_EQ(blocked, (std::vector<bool>{false, false, false, false, false, false, true}));
    const AnnounceRateEntry entry = *t.storage.get_announce_rate(d);
    EXPECT_EQ(entry.rate_violations, 6);
    EXPECT_EQ(entry.last, 50'000u) << "the blocked announce does not move last";
    EXPECT_EQ(entry.blocked_until, 50'000u + 3'600'000u);

    // Blocked until and including blocked_until, without changing the entry.
    EXPECT_TRUE(t.check_announce_rate(1, d, 70'000));
    EXPECT_TRUE(t.check_announce_rate(1, d, entry.blocked_until));
    EXPECT_EQ(*t.storage.get_announce_rate(d), entry);
    // One ms later it is judged again: long after last, so one violation comes off and the
    // announce passes with 5 left.
    EXPECT_FALSE(t.check_announce_rate(1, d, entry.blocked_until + 1));
    // The 3,600,001 ms since last exceed the target, so the count drops by one instead of rising.
    EXPECT_EQ(t.storage.get_announce_rate(d)->rate_violations, 5);
    EXPECT_EQ(t.storage.get_announce_rate(d)->last, entry.blocked_until + 1);
}

// Two announces within the target leave 2 violations; each later announce 3,600,000 ms apart
// removes one, and the count stops at 0.
TEST(AnnounceRate, SlowAnnouncersLoseViolationsAndLocalClientsAreFree) {
    TransportWorld w;
    TransportConfig cfg;
    cfg.transport_enabled = true;
    Transport t = w.make(cfg);
    auto d = dest_hash(2);
    t.check_announce_rate(1, d, 0);
    t.check_announce_rate(1, d, 1000);
    t.check_announce_rate(1, d, 2000);
    EXPECT_EQ(t.storage.get_announce_rate(d)->rate_violations, 2);
    EXPECT_FALSE(t.check_announce_rate(1, d, 2000 + 3'600'000));
    EXPECT_EQ(t.storage.get_announce_rate(d)->rate_violations, 1);
    EXPECT_FALSE(t.check_announce_rate(1, d, 2000 + 7'200'000));
    EXPECT_FALSE(t.check_announce_rate(1, d, 2000 + 10'800'000));
    EXPECT_EQ(t.storage.get_announce_rate(d)->rate_violations, 0) << "not below 0";

    // On a local client interface announces are neither limited nor recorded: no rate entry is
    // created.
    t.local_client_interfaces.insert(9);
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(t.check_announce_rate(9, dest_hash(3), i));
    EXPECT_FALSE(t.storage.get_announce_rate(dest_hash(3)));
}

// Without transport and without per-interface settings no announce is limited and no entry is
// stored.
TEST(AnnounceRate, NothingLimitedWithoutTransportOrOwnSettings) {
    TransportWorld w;
    Transport t = w.make();
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(t.check_announce_rate(1, dest_hash(4), i));
    EXPECT_FALSE(t.storage.get_announce_rate(dest_hash(4)));
    // An interface with a target of its own is limited even then.
    t.announce_rate_settings[2] = AnnounceRateSettings{10, 5, 0};
    // With settings 10, 5 and 0 the second announce, 1 s after the first, is blocked at once, and
    // blocked_until becomes 0 + 10,000 + 5,000 ms.
    EXPECT_FALSE(t.check_announce_rate(2, dest_hash(4), 0));
    EXPECT_TRUE(t.check_announce_rate(2, dest_hash(4), 1000));
    EXPECT_EQ(t.storage.get_announce_rate(dest_hash(4))->blocked_until, 15'000u)
        << "last + target + penalty";
    // with_defaults keeps the given target and, with true, fills penalty 0 and grace 5; given
    // nothing and false it yields no target.
    auto filled = AnnounceRateSettings::with_defaults(AnnounceRateSettings{7, {}, {}}, true);
    EXPECT_EQ(filled.announce_rate_target, 7u);
    EXPECT_EQ(filled.announce_rate_penalty, 0u);
    EXPECT_EQ(filled.announce_rate_grace, 5u);
    EXPECT_FALSE(AnnounceRateSettings::with_defaults(std::nullopt, false).announce_rate_target);
}

// An identity, a destination made from it, and that destination's packed announce.
struct Announced {
    Identity identity;
    Destination destination;
    Bytes packet;
};

// A single inbound destination of app "app" with the given aspect; passing id reuses an identity,
// so two destinations can share one.
Announced announced(SeededRandom& rng, std::string_view aspect, const Identity* id = nullptr) {
    Identity identity = id ? *id : Identity::from_rng(rng);
    Destination d =
        *Destination::create(identity, Direction::In, DestinationType::Single, "app", {aspect});
    Bytes pkt = *d.announce(std::nullopt, rng, 0, 1'800'000'000)->pack();
    return {identity, d, pkt};
}

// Blackholing an identity removes the paths of destinations whose cached announce carries that
// identity; other identities' paths and paths with no cached announce remain.
TEST(Blackholes, ListingRemovesPathsOfCachedAnnounces) {
    TransportWorld w;
    Transport t = w.make();
    auto a1 = announced(w.rng, "one");
    auto a2 = announced(w.rng, "two", &a1.identity);  // same identity, second destination
    auto other = announced(w.rng, "three");
    PathEntry e;
    e.expires = 1'000'000;
    for (const auto* a : {&a1, &a2, &other}) {
        t.storage.insert_path(a->destination.hash, e);
        t.storage.insert_cached_announce(a->destination.hash, a->packet);
    }
    auto uncached = dest_hash(9);  // a path of the identity without a cached announce stays
    t.storage.insert_path(uncached, e);

    EXPECT_EQ(t.cached_announce_identity(a1.destination.hash), a1.identity.hash());
    EXPECT_FALSE(t.cached_announce_identity(uncached));

    EXPECT_TRUE(t.blackhole_identity(a1.identity.hash(), 100.0, "spam"));
    EXPECT_FALSE(t.storage.get_path(a1.destination.hash));
    EXPECT_FALSE(t.storage.get_path(a2.destination.hash));
    EXPECT_TRUE(t.storage.get_path(other.destination.hash));
    EXPECT_TRUE(t.storage.get_path(uncached));

    // A second blackhole of the same identity returns false and keeps the first record's reason
    // and until; the source is the transport's own identity.
    EXPECT_FALSE(t.blackhole_identity(a1.identity.hash(), std::nullopt, "again"));
    EXPECT_EQ(t.blackholes.at(a1.identity.hash()).reason, "spam");
    EXPECT_EQ(t.blackholes.at(a1.identity.hash()).until, 100.0);
    EXPECT_EQ(t.blackholes.at(a1.identity.hash()).source, t.identity.hash());

    EXPECT_TRUE(t.unblackhole_identity(a1.identity.hash()));
    EXPECT_FALSE(t.unblackhole_identity(a1.identity.hash()));
}

// expire_blackholes compares until against the time it is given, but sweeps only once the
// monotonic clock reaches 60,000 and then at most once per 60,000 ms; an entry without until never
// expires.
TEST(Blackholes, SweepOncePerMinuteAndOnlyPastUntil) {
    TransportWorld w;
    Transport t = w.make();
    IdentityHash timed, forever;
    timed.bytes.fill(1);
    forever.bytes.fill(2);
    t.blackhole_identity(timed, 100.0, std::nullopt);
    t.blackhole_identity(forever, std::nullopt, std::nullopt);
    w.time->set_monotonic_ms(59'999);
    EXPECT_EQ(t.expire_blackholes(1e9), 0u) << "no sweep before the first minute";
    w.time->set_monotonic_ms(60'000);
    EXPECT_EQ(t.expire_blackholes(100.0), 0u) << "until equal to now stays";
    w.time->set_monotonic_ms(100'000);
    EXPECT_EQ(t.expire_blackholes(1e9), 0u) << "within 60 s of the last sweep";
    w.time->set_monotonic_ms(120'000);
    // At 120,000, 60,000 ms after the last sweep, the entry whose until of 100.0 is below 100.5
    // goes.
    EXPECT_EQ(t.expire_blackholes(100.5), 1u);
    EXPECT_FALSE(t.blackholes.contains(timed));
    EXPECT_TRUE(t.blackholes.contains(forever));
}

// On a young interface four arrivals within 1 s, 4 per second above 3, activate the burst flag at
// the current time. The flag then holds for 15,000 ms regardless of traffic.
TEST(PathRequestLimits, IngressBurstDetector) {
    TransportWorld w;
    Transport t = w.make();
    t.register_interface(1, "young");
    // Two arrivals are never enough.
    t.path_requests_received[1].push(0);
    t.path_requests_received[1].push(0);
    w.time->set_monotonic_ms(1);
    EXPECT_FALSE(t.path_request_ingress_limited(1));
    // Four arrivals within 1 s on a young interface: 4 per second > 3.
    t.path_requests_received[1].push(500);
    t.path_requests_received[1].push(900);
    w.time->set_monotonic_ms(1000);
    EXPECT_TRUE(t.path_request_ingress_limited(1));
    EXPECT_EQ(t.ingress_records[1].pr_burst_activated, 1000u);
    // The flag holds for 15 s even with no traffic.
    t.path_requests_received[1].times.clear();
    w.time->set_monotonic_ms(15'999);
    EXPECT_TRUE(t.path_request_ingress_limited(1));
    EXPECT_TRUE(t.ingress_records[1].pr_burst_active);
    w.time->set_monotonic_ms(16'001);
    // At 16,001, more than 15,000 ms after activation, the call clears the flag but still reports
    // limited; only the next call returns false.
    EXPECT_TRUE(t.path_request_ingress_limited(1)) << "the clearing call still limits";
    EXPECT_FALSE(t.ingress_records[1].pr_burst_active);
    EXPECT_FALSE(t.path_request_ingress_limited(1));

    // An interface older than two hours tolerates up to 8 per second.
    w.time->set_monotonic_ms(10'000'000);
    t.register_interface(2, "old");
    t.ingress_records[2].registered_at = 0;
    // Six arrivals from 9,999,001 to 9,999,501, within the last second: fine when registered at 0,
    // limited once registered_at makes the interface less than two hours old.
    for (int i = 0; i < 6; ++i)
        t.path_requests_received[2].push(10'000'000 - 999 + i * 100);
    EXPECT_FALSE(t.path_request_ingress_limited(2)) << "6 per second is fine when old";
    t.ingress_records[2].registered_at = 9'000'000;
    EXPECT_TRUE(t.path_request_ingress_limited(2));
}

// Six requests sent by 500 ms are limited only once egress control is on.
// egress_limited_interfaces lists interface 1 when asked with 2 and nothing when asked with 1.
TEST(PathRequestLimits, EgressLimiter) {
    TransportWorld w;
    Transport t = w.make();
    t.register_interface(1, "a");
    for (int i = 0; i < 6; ++i)
        t.path_requests_sent[1].push(i * 100);
    w.time->set_monotonic_ms(500);
    EXPECT_FALSE(t.path_request_egress_limited(1)) << "egress control is off";
    t.set_interface_egress_control(1, true);
    EXPECT_TRUE(t.path_request_egress_limited(1));
    EXPECT_EQ(t.egress_limited_interfaces(2), std::vector<InterfaceId>{1});
    EXPECT_TRUE(t.egress_limited_interfaces(1).empty());

    // All six in the same millisecond as the check: now is not after the oldest.
    t.path_requests_sent[1].times.assign(6, 500);
    EXPECT_FALSE(t.path_request_egress_limited(1));

    // An oldest entry more than 10 s old goes, one per call.
    t.path_requests_sent[1].times = {0, 100, 20'000};
    w.time->set_monotonic_ms(20'001);
    t.path_request_egress_limited(1);
    EXPECT_EQ(t.path_requests_sent[1].times.size(), 2u);
    t.path_request_egress_limited(1);
    EXPECT_EQ(t.path_requests_sent[1].times.size(), 1u);
}

// Fifty notes leave 48 in the ring. A broadcast noted from interface 2 with 3 in the skip list
// records on interface 4 only: 2 and 3 get no ring at all, and 1 stays at its cap.
TEST(PathRequestLimits, RingsHold48AndBroadcastNotesSkipExcluded) {
    TransportWorld w;
    Transport t = w.make();
    for (InterfaceId id : {1, 2, 3, 4})
        t.register_interface(id, fmt::format("i{}", id));
    for (int i = 0; i < 50; ++i)
        t.note_path_request_sent(1);
    EXPECT_EQ(t.path_requests_sent[1].times.size(), 48u);
    const InterfaceId skip[] = {3};
    t.note_path_request_broadcast(2, skip);
    EXPECT_EQ(t.path_requests_sent[1].times.size(), 48u);
    EXPECT_FALSE(t.path_requests_sent.contains(2));
    EXPECT_FALSE(t.path_requests_sent.contains(3));
    EXPECT_EQ(t.path_requests_sent[4].times.size(), 1u);
    // Announces sent are recorded in their own ring, announce_transmissions.
    t.note_announce_sent(4);
    EXPECT_EQ(t.announce_transmissions[4].times.size(), 1u);
}

}  // namespace
