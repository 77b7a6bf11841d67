/*
 * Drives received announces through Transport and checks what it learns, stores, schedules, drops
 * and logs. Each case builds an AnnounceFixture: a TransportWorld, a Transport made from it with
 * two interfaces (kNet and kOther), and an Announcer drawing on the world's rng. Frames enter
 * through hear/receive; results are read back from storage, counters, take_events, take_transmit
 * and log records captured by EventCaptureGuard. The world's monotonic clock is set before a frame
 * arrives because expiry, rebroadcast timing, rate limits and burst detection read it. Hop counts
 * stored by the transport are one more than the frame's wire hops.
 */
#include <gtest/gtest.h>

#include "core/tests/transport_harness.hpp"

using namespace vorlane_core;
using namespace vorlane_core::test;

namespace {

// w must come before t and a: t is built from w, and a draws on w.rng.
struct AnnounceFixture {
    TransportWorld w;
    Transport t;
    Announcer a{w.rng};
    explicit AnnounceFixture(TransportConfig config = transport_node()) : t(w.make(config)) {
        t.register_interface(kNet, "net");
        t.register_interface(kOther, "other");
    }
    // hear returns success for dropped announces too; drops show in counters and events, not in
    // the result.
    TransportSendResult hear(const Bytes& frame, InterfaceId id = kNet) {
        return receive(t, id, frame);
    }
};

// A validly signed announce of `size` bytes in the plain header form: over the app-data
// budget whenever it passes 499 bytes, which only a hostile node builds.
Bytes signed_announce_of_size(Destination& d, std::size_t size, std::uint64_t wall) {
    // The app data fills the rest so the packed frame is exactly size bytes.
    const Bytes app(size - kHeader1Size - kAnnounceMinPayload, 0x61);
    // The random blob carries wall as its emission time. The signature covers hash, key, name
    // hash, random blob and app data in that order, while the payload places the signature before
    // the app data.
    const RandomBlob random = blob_emitted(wall, 1);
    const PublicKeyBytes key = d.identity->public_key_bytes();
    const Signature signature =
        *d.identity->sign(concat({d.hash.view(), key, d.name_hash, random, app}));
    Packet p;
    p.packet_type = PacketType::Announce;
    p.destination_hash = d.hash;
    p.payload_data = PacketPayload(concat({key, d.name_hash, random, signature, app}));
    return *p.pack();
}

// Announces are stored and relayed whole, so one past the MTU is dropped before anything is
// spent on it; the transport id a relay adds does not count against it.
TEST(TransportAnnounce, AnnounceBeyondTheMtuIsDropped) {
    // Five rows: at the MTU and one byte over, each plain and relayed, plus a 16,384-byte frame.
    struct Case {
        const char* name;
        std::size_t size;
        bool relayed;
        bool accepted;
    };
    const Case cases[] = {
        {"at the MTU", 500, false, true},
        {"at the MTU, relayed", 500, true, true},
        {"one byte over", 501, false, false},
        {"one byte over, relayed", 501, true, false},
        {"a whole TCP frame", 16'384, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnnounceFixture f;
        Bytes frame = signed_announce_of_size(f.a.destination, c.size, kWall);
        // The relayed form re-packs the frame as Header2 with transport id 0x70.
        if (c.relayed) {
            Packet p = *Packet::unpack(frame);
            p.header_type = HeaderType::Header2;
            p.transport_type = TransportType::Transport;
            p.transport_id = transport_id(0x70);
            frame = *p.pack();
        }
        // The guard is set before the frame arrives so its records are caught.
        EventCaptureGuard capture;
        ASSERT_TRUE(f.hear(frame));
        auto drops = events_of<transport_event::PacketDropped>(f.t.take_events());
        EXPECT_EQ(f.t.storage.get_path(f.a.hash()) != nullptr, c.accepted);
        EXPECT_EQ(f.t.storage.get_cached_announce(f.a.hash()) != nullptr, c.accepted);
        EXPECT_EQ(f.t.storage.get_announce_entry(f.a.hash()) != nullptr, c.accepted);
        if (c.accepted) {
            EXPECT_TRUE(drops.empty());
            continue;
        }
        // Ten seconds of jobs later nothing has gone out, so the dropped announce was never
        // scheduled for rebroadcast.
        f.w.time->advance_ms(10'000);
        f.t.run_jobs();
        EXPECT_TRUE(f.t.take_transmit().empty());
        EXPECT_EQ(drop_count(f.t, DropReason::AnnounceTooLarge), 1u);
        EXPECT_EQ(f.t.counters.total_drops, 1u);
        ASSERT_EQ(drops.size(), 1u);
        EXPECT_EQ(drops[0].reason, DropReason::AnnounceTooLarge);
        // The drop event identifies the frame by frame_ph of the received bytes.
        EXPECT_EQ(drops[0].ph, frame_ph(frame));
        auto records = capture->of_kind("PKT_DROP");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].field("reason"), "announce-too-large");
        EXPECT_TRUE(capture->of_kind("ANN_RX").empty());
        auto summary = capture->of_kind("PKT_DROP_SUMMARY");
        ASSERT_EQ(summary.size(), 1u);
        // The summary record counts the single oversize drop.
        EXPECT_EQ(summary[0].field("announce_too_large"), "1");
    }
}

TEST(TransportAnnounce, AcceptedAnnounceLearnsEverything) {
    AnnounceFixture f;
    // Ratchets are enabled so the announce carries a ratchet the transport must keep.
    f.a.destination.ratchets_enabled = true;
    f.w.time->set_monotonic_ms(1'000);
    // Two wire hops via relay 0x70; stored hops become 3.
    const Bytes frame = f.a.announce(f.w.rng, kWall, 2, transport_id(0x70));
    EventCaptureGuard capture;
    ASSERT_TRUE(f.hear(frame));

    const PathEntry* path = f.t.storage.get_path(f.a.hash());
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->hops, 3);
    EXPECT_EQ(path->interface, kNet);
    EXPECT_EQ(path->next_hop, transport_id(0x70));
    // A path expires 604,800,000 ms, one week, after the monotonic time it was learned.
    EXPECT_EQ(path->expires, 1'000 + 604'800'000u);
    ASSERT_EQ(path->random_blobs.size(), 1u);
    EXPECT_EQ(announce_emission_time(path->random_blobs[0]), kWall);
    ASSERT_NE(f.t.storage.get_cached_announce(f.a.hash()), nullptr);
    EXPECT_EQ(*f.t.storage.get_cached_announce(f.a.hash()), frame);
    EXPECT_TRUE(f.t.storage.get_known_ratchet(f.a.hash()).has_value());

    const AnnounceEntry* entry = f.t.storage.get_announce_entry(f.a.hash());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->hops, 3);
    EXPECT_EQ(entry->retries, 0);
    EXPECT_EQ(entry->packet, frame);
    // The rebroadcast is due at now plus rebroadcast_jitter(hash, frame, 0, 500), so it falls in
    // [1,000, 1,500).
    ASSERT_TRUE(entry->retransmit_timeout.has_value());
    EXPECT_GE(*entry->retransmit_timeout, 1'000u);
    EXPECT_LT(*entry->retransmit_timeout, 1'500u);
    EXPECT_EQ(*entry->retransmit_timeout,
              1'000 + f.t.rebroadcast_jitter(f.a.hash(), frame, 0, 500));

    auto events = f.t.take_events();
    // Exactly two events, PathFound first and AnnounceReceived second.
    ASSERT_EQ(events.size(), 2u);
    auto found = std::get<transport_event::PathFound>(events[0]);
    EXPECT_EQ(found.destination, f.a.hash());
    EXPECT_EQ(found.hops, 3);
    EXPECT_EQ(std::get<transport_event::AnnounceReceived>(events[1]).announce.destination_hash,
              f.a.hash());
    EXPECT_EQ(f.t.counters.announces_accepted, 1u);

    auto added = capture->of_kind("PATH_ADD");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].field("reason"), "new_destination");
    EXPECT_EQ(added[0].field("next_hop"), transport_id(0x70).hex());
    EXPECT_EQ(added[0].field("ok"), "true");
    EXPECT_EQ(added[0].field("table_len"), "1");
    EXPECT_EQ(capture->of_kind("ANN_RX").size(), 1u);
}

TEST(TransportAnnounce, ValidationErrors) {
    AnnounceFixture f;
    // Both bad packets derive from one good announce.
    Packet p = f.a.announce_packet(f.w.rng, kWall);
    Packet wrong_dest = p;
    wrong_dest.destination_hash = dest_hash(0x01);
    Packet bad_sig = p;
    Bytes payload = to_bytes(bad_sig.payload());
    // A payload byte is flipped so the signature no longer verifies.
    payload[100] ^= 1;
    bad_sig.payload_data = PacketPayload(payload);
    struct Case {
        const char* name;
        Packet packet;
        bool verified;
        std::optional<AnnounceErrorKind> error;
    };
    // A pre-verified announce still has its destination hash checked, but its signature is not
    // re-checked, so the bad signature is accepted when trusted.
    const Case cases[] = {
        {"pre-verified, wrong destination hash", wrong_dest, true, AnnounceErrorKind::HashMismatch},
        {"wrong destination hash", wrong_dest, false, AnnounceErrorKind::HashMismatch},
        {"bad signature", bad_sig, false, AnnounceErrorKind::InvalidSignature},
        {"bad signature, trusted as pre-verified", bad_sig, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnnounceFixture g;
        auto r = receive(g.t, kNet, *c.packet.pack(), c.verified);
        if (c.error) {
            ASSERT_FALSE(r);
            // Validation failures come back as a TransportSendError and do not count as drops.
            EXPECT_EQ(r.error(), TransportSendError(AnnounceError(*c.error)));
            EXPECT_EQ(g.t.storage.get_path(c.packet.destination_hash), nullptr);
            EXPECT_EQ(g.t.counters.total_drops, 0u);
        } else {
            EXPECT_TRUE(r);
            EXPECT_EQ(g.t.counters.announces_accepted, 1u);
        }
    }
}

TEST(TransportAnnounce, OwnAnnounceEchoIsSilent) {
    AnnounceFixture f;
    // With the destination marked local, its own echo is accepted silently: no drop, path or
    // event.
    f.t.local_destinations.insert(f.a.hash());
    ASSERT_TRUE(f.hear(f.a.announce(f.w.rng, kWall)));
    EXPECT_EQ(f.t.counters.total_drops, 0u);
    EXPECT_EQ(f.t.storage.get_path(f.a.hash()), nullptr);
    EXPECT_TRUE(f.t.take_events().empty());
}

TEST(TransportAnnounce, HopLimitAndReplays) {
    {
        AnnounceFixture f;
        // Wire hops 4 arrive as 5, equal to the limit and accepted; wire hops 5 arrive as 6 and
        // are dropped.
        f.t.config.max_forward_hops = 5;
        ASSERT_TRUE(f.hear(f.a.announce(f.w.rng, kWall, 4)));
        EXPECT_EQ(f.t.counters.announces_accepted, 1u) << "hops equal to the limit pass";
        Announcer b(f.w.rng, "b");
        ASSERT_TRUE(f.hear(b.announce(f.w.rng, kWall, 5)));
        EXPECT_EQ(drop_count(f.t, DropReason::AnnounceOverMaxHops), 1u);
        EXPECT_EQ(f.t.storage.get_path(b.hash()), nullptr);
    }
    // A random hash seen before is a replay unless it brings something.
    struct Case {
        const char* name;
        std::uint8_t second_wire_hops;
        bool unresponsive;
        bool replay;
    };
    const Case cases[] = {
        {"same hops", 2, false, true},
        {"more hops", 3, false, true},
        {"fewer hops", 1, false, false},
        {"unresponsive path", 2, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnnounceFixture f;
        // The first hearing uses wire hops 2 via relay 0x71; the second resends the same packet,
        // with the same random hash, on kOther with changed hops.
        Packet p = f.a.announce_packet(f.w.rng, kWall, 2, transport_id(0x71));
        ASSERT_TRUE(f.hear(*p.pack()));
        if (c.unresponsive)
            f.t.storage.insert_path_state(f.a.hash(),
                                          static_cast<std::uint8_t>(PathState::Unresponsive));
        p.hops = c.second_wire_hops;
        ASSERT_TRUE(f.hear(*p.pack(), kOther));
        // Same or more hops is a replay; fewer hops, or a path marked Unresponsive, lets the
        // second copy through.
        EXPECT_EQ(drop_count(f.t, DropReason::AnnounceReplay), c.replay ? 1u : 0u);
    }
}

// Each row of the path decision: an announce of emission E_a and hops h meets a stored path
// of 3 hops whose newest blob was emitted at E_p = kWall.
TEST(TransportAnnounce, PathDecisionTable) {
    // Each row sends wire hops hops - 1, so stored hops equal hops. The emission is 10 s after,
    // equal to or 10 s before the stored newest blob.
    struct Case {
        const char* name;
        std::uint8_t hops;
        std::int64_t emission_delta;
        bool expired = false;
        bool unresponsive = false;
        std::optional<std::string> reason;  // absent: not updated
        bool resets_state = false;
    };
    const Case cases[] = {
        {"fewer hops, newer", 2, 10, false, true, "newer_emission", true},
        {"equal hops, newer", 3, 10, false, true, "newer_emission", true},
        {"fewer hops, same emission", 2, 0, false, true, "same_emission_fewer_hops", true},
        {"equal hops, same emission", 3, 0, false, false, std::nullopt},
        {"fewer hops, older", 2, -10, false, false, std::nullopt},
        {"more hops over an expired path, older", 4, -10, true, true, "expired_path", true},
        {"more hops, newer", 4, 10, false, true, "newer_emission_worse_hops", true},
        {"more hops, same emission, unresponsive", 4, 0, false, true, "unresponsive_same_emission",
         false},
        {"more hops, same emission", 4, 0, false, false, std::nullopt},
        {"more hops, older", 4, -10, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnnounceFixture f;
        // Now is 50,000, so a stored expiry of 40,000 is already past and 90,000 is not.
        f.w.time->set_monotonic_ms(50'000);
        PathEntry stored = path_entry(kOther, 3, transport_id(0x72), c.expired ? 40'000 : 90'000);
        stored.random_blobs = {blob_emitted(kWall - 100), blob_emitted(kWall)};
        f.t.storage.insert_path(f.a.hash(), stored);
        if (c.unresponsive)
            f.t.storage.insert_path_state(f.a.hash(),
                                          static_cast<std::uint8_t>(PathState::Unresponsive));
        Packet p = f.a.announce_packet(f.w.rng, kWall + c.emission_delta,
                                       static_cast<std::uint8_t>(c.hops - 1), transport_id(0x73));
        EventCaptureGuard capture;
        ASSERT_TRUE(f.hear(*p.pack()));
        const PathEntry* path = f.t.storage.get_path(f.a.hash());
        ASSERT_NE(path, nullptr);
        // Two stored blobs plus the new one make 3, whether or not the path changes.
        ASSERT_EQ(path->random_blobs.size(), 3u) << "the new blob is kept either way";
        EXPECT_EQ(path->random_blobs.back(), Announce::parse(p)->random_hash);
        auto added = capture->of_kind("PATH_ADD");
        if (c.reason) {
            ASSERT_EQ(added.size(), 1u);
            EXPECT_EQ(added[0].field("reason"), *c.reason);
            EXPECT_EQ(path->hops, c.hops);
            EXPECT_EQ(path->next_hop, transport_id(0x73));
            EXPECT_EQ(path->interface, kNet);
            const std::uint8_t state = f.t.storage.get_path_state(f.a.hash());
            // An update resets the state to Undetermined, except for the unresponsive
            // same-emission row, which keeps Unresponsive.
            if (c.resets_state)
                EXPECT_EQ(state, static_cast<std::uint8_t>(PathState::Undetermined));
            else
                EXPECT_EQ(state, static_cast<std::uint8_t>(PathState::Unresponsive));
            EXPECT_EQ(f.t.counters.announces_accepted, 1u);
        } else {
            // Without an update the stored path on kOther is left as it was, and no rebroadcast
            // entry is made.
            EXPECT_TRUE(added.empty());
            EXPECT_EQ(path->hops, 3);
            EXPECT_EQ(path->interface, kOther);
            EXPECT_EQ(path->expires, stored.expires);
            EXPECT_EQ(f.t.counters.announces_accepted, 0u);
            EXPECT_EQ(f.t.storage.get_announce_entry(f.a.hash()), nullptr);
        }
    }
}

TEST(TransportAnnounce, LossAwarePathChoice) {
    // HopsAndLoss makes the announce-quality table part of the path choice.
    TransportConfig config = transport_node();
    config.path_choice = PathChoice::HopsAndLoss;
    // A direct 1-hop path that lost most of its announces loses to 2 hops via a relay.
    AnnounceFixture f(config);
    f.t.storage.insert_path(f.a.hash(), [] {
        PathEntry p = path_entry(kOther, 1);
        p.random_blobs = {blob_emitted(kWall)};
        return p;
    }());
    // A quality entry with a single bit in its history over 10 samples marks the stored 1-hop path
    // as lossy.
    f.t.announce_quality[f.a.hash()] = AnnounceQuality{kWall, 0b1, 10, false};
    EXPECT_TRUE(f.t.lower_path_cost(f.a.hash(), false, 1, 2, false));
    EXPECT_FALSE(f.t.lower_path_cost(f.a.hash(), true, 1, 2, false)) << "old via a relay: hops";
    EventCaptureGuard capture;
    // Wire hops 1 via relay 0x74 arrives as 2 hops at the same emission, worse hops than the
    // stored path but at lower cost.
    ASSERT_TRUE(f.hear(f.a.announce(f.w.rng, kWall, 1, transport_id(0x74))));
    auto added = capture->of_kind("PATH_ADD");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].field("reason"), "same_emission_lower_cost_worse_hops");

    // The plain "hops" choice never consults the table.
    AnnounceFixture g;
    // An all-zero history does not make the plain hops choice prefer 2 hops over 1.
    g.t.announce_quality[g.a.hash()] = AnnounceQuality{kWall, 0, 10, false};
    EXPECT_FALSE(g.t.lower_path_cost(g.a.hash(), false, 1, 2, false));

    // Quality bookkeeping: newer emissions shift the history, at most 16 samples, 64 entries.
    AnnounceFixture h(config);
    const DestinationHash d = dest_hash(0x10);
    // After these four calls the entry has one sample with bit 0 set and heard_direct on; the
    // repeated and the older emission add no sample.
    h.t.record_announce_quality(d, 100, true);
    h.t.record_announce_quality(d, 101, false);
    h.t.record_announce_quality(d, 101, true);
    h.t.record_announce_quality(d, 99, false);
    EXPECT_EQ(h.t.announce_quality[d].history, 0b1);
    EXPECT_EQ(h.t.announce_quality[d].samples, 1);
    EXPECT_TRUE(h.t.announce_quality[d].heard_direct);
    // Twenty-eight more emissions leave samples capped at 16.
    for (std::uint64_t e = 102; e < 130; ++e)
        h.t.record_announce_quality(d, e, true);
    EXPECT_EQ(h.t.announce_quality[d].samples, 16);
    // 64 new destinations from 0x20 push the table to 65 entries; it is cut back to 64 by evicting
    // d, whose 0x10 is the smallest.
    for (std::uint8_t i = 0x20; i < 0x20 + 64; ++i)
        h.t.record_announce_quality(dest_hash(i), 1, false);
    EXPECT_EQ(h.t.announce_quality.size(), 64u);
    EXPECT_FALSE(h.t.announce_quality.contains(d)) << "the smallest hash goes first";
}

TEST(TransportAnnounce, RecentEntryMakesNoImprovementARateLimitDrop) {
    AnnounceFixture f;
    f.w.time->set_monotonic_ms(10'000);
    // First hearing at 10,000 ms with wire hops 1 via relay 0x75.
    Packet first = f.a.announce_packet(f.w.rng, kWall, 1, transport_id(0x75));
    ASSERT_TRUE(f.hear(*first.pack()));
    // Heard again through another relay, same emission, same hops: no improvement while
    // the first one's rebroadcast entry is still fresh.
    f.w.time->advance_ms(500);
    Packet again = f.a.announce_packet(f.w.rng, kWall, 1, transport_id(0x76));
    ASSERT_TRUE(f.hear(*again.pack(), kOther));
    EXPECT_EQ(drop_count(f.t, DropReason::AnnounceRateLimited), 1u);
    EXPECT_EQ(f.t.storage.get_path(f.a.hash())->random_blobs.size(), 1u)
        << "dropped before the blob is kept";
    // Once the entry is old, the same is merely "not updated".
    f.w.time->advance_ms(2'000);
    Packet third = f.a.announce_packet(f.w.rng, kWall, 1, transport_id(0x77));
    ASSERT_TRUE(f.hear(*third.pack(), kOther));
    EXPECT_EQ(drop_count(f.t, DropReason::AnnounceRateLimited), 1u);
    EXPECT_EQ(f.t.storage.get_path(f.a.hash())->random_blobs.size(), 2u);
}

TEST(TransportAnnounce, SeventhAnnounceOfABurstIsBlocked) {
    AnnounceFixture f;
    // One announce every 10 s, each with an emission 10 s newer.
    for (int i = 1; i <= 8; ++i) {
        SCOPED_TRACE(i);
        f.w.time->set_monotonic_ms(static_cast<std::uint64_t>(i) * 10'000);
        ASSERT_TRUE(f.hear(f.a.announce(f.w.rng, kWall + static_cast<std::uint64_t>(i) * 10)));
        const bool blocked = i >= 7;
        // The seventh and eighth are blocked, so the count is i - 6 from i = 7 on.
        EXPECT_EQ(drop_count(f.t, DropReason::AnnounceRateLimited), blocked ? i - 6u : 0u);
        EXPECT_EQ(f.t.storage.get_path(f.a.hash())->random_blobs.size(),
                  static_cast<std::size_t>(i))
            << "the path is refreshed all the same";
        const AnnounceEntry* entry = f.t.storage.get_announce_entry(f.a.hash());
        ASSERT_NE(entry, nullptr);
        // A blocked announce makes no entry; the last one that passed stays.
        EXPECT_EQ(entry->timestamp, blocked ? 60'000u : static_cast<std::uint64_t>(i) * 10'000);
        auto not_relayed = events_of<transport_event::AnnounceLearnedNotRelayed>(f.t.take_events());
        ASSERT_EQ(not_relayed.size(), blocked ? 1u : 0u);
        if (blocked) {
            EXPECT_EQ(not_relayed[0].closed_code, 1);
        }
    }
    const AnnounceRateEntry* rate = f.t.storage.get_announce_rate(f.a.hash());
    ASSERT_NE(rate, nullptr);
    // The block lasts 3,600,000 ms, one hour, counted from 60,000.
    EXPECT_EQ(rate->blocked_until, 60'000 + 3'600'000u);
}

TEST(TransportAnnounce, PathResponsesAreNotRebroadcast) {
    AnnounceFixture f;
    // A path-response announce teaches the path but makes no rebroadcast entry.
    ASSERT_TRUE(
        f.hear(f.a.announce(f.w.rng, kWall, 1, transport_id(0x78), PacketContext::PathResponse)));
    EXPECT_NE(f.t.storage.get_path(f.a.hash()), nullptr);
    EXPECT_EQ(f.t.storage.get_announce_entry(f.a.hash()), nullptr);
    EXPECT_EQ(f.t.storage.get_announce_rate(f.a.hash()), nullptr) << "never rate checked";
    auto not_relayed = events_of<transport_event::AnnounceLearnedNotRelayed>(f.t.take_events());
    ASSERT_EQ(not_relayed.size(), 1u);
    // Both codes are 0 here, unlike the rate-limit block, which reports closed_code 1.
    EXPECT_EQ(not_relayed[0].closed_code, 0);
    EXPECT_EQ(not_relayed[0].discovery_code, 0);
}

TEST(TransportAnnounce, WithoutTransportTheEntryWaitsForNothing) {
    // TransportConfig{} is not a transport node: the entry is made but never scheduled, and no
    // not-relayed record or event is raised.
    AnnounceFixture f(TransportConfig{});
    EventCaptureGuard capture;
    ASSERT_TRUE(f.hear(f.a.announce(f.w.rng, kWall)));
    EXPECT_NE(f.t.storage.get_path(f.a.hash()), nullptr);
    const AnnounceEntry* entry = f.t.storage.get_announce_entry(f.a.hash());
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(entry->retransmit_timeout.has_value());
    EXPECT_TRUE(capture->of_kind("ANNOUNCE_LEARNED_NOT_RELAYED").empty());
    EXPECT_TRUE(events_of<transport_event::AnnounceLearnedNotRelayed>(f.t.take_events()).empty());
}

TEST(TransportAnnounce, LocalClientAnnouncesAndAnsweredRequests) {
    AnnounceFixture f;
    // kClient is listed as a local-client interface before it is registered.
    f.t.local_client_interfaces = {kClient};
    f.t.register_interface(kClient, "client");
    f.w.time->set_monotonic_ms(3'000);
    // A path request from kNet is waiting until 18,000 ms.
    f.t.path_request_waits[f.a.hash()] = PathRequestWait{kNet, 18'000};
    // A path response from a local client with wire hops 0 answers that wait and removes it.
    ASSERT_TRUE(f.hear(f.a.announce(f.w.rng, kWall, 0, std::nullopt, PacketContext::PathResponse),
                       kClient));
    EXPECT_FALSE(f.t.path_request_waits.contains(f.a.hash()));
    const AnnounceEntry* entry = f.t.storage.get_announce_entry(f.a.hash());
    ASSERT_NE(entry, nullptr);
    // The entry is due at the current time, 3,000, with retries already at 1.
    EXPECT_EQ(entry->retransmit_timeout, 3'000u) << "sent on the next run";
    EXPECT_EQ(entry->retries, 1);
    EXPECT_EQ(entry->hops, 0) << "a local client's announce keeps its hops";
    EXPECT_TRUE(f.t.storage.get_local_client_known_dest(f.a.hash()));

    // A plain announce from a local client goes out at once, once.
    Announcer b(f.w.rng, "b");
    ASSERT_TRUE(f.hear(b.announce(f.w.rng, kWall), kClient));
    entry = f.t.storage.get_announce_entry(b.hash());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->retransmit_timeout, 3'000u);
    EXPECT_EQ(entry->retries, 1);

    // An announce from the network is relayed to the local clients in transport form.
    Announcer c(f.w.rng, "c");
    // Clears earlier output so only the relay of c's announce is seen.
    f.t.take_transmit();
    ASSERT_TRUE(f.hear(c.announce(f.w.rng, kWall, 2)));
    auto tx = f.t.take_transmit();
    ASSERT_EQ(tx.size(), 1u);
    const auto& send = std::get<transmit::SendOnInterface>(tx[0]);
    EXPECT_EQ(send.interface, kClient);
    auto relayed = *Packet::unpack(send.data);
    // Wire hops 2 become 3, and the relayed copy names this node's identity hash as transport id.
    EXPECT_EQ(relayed.hops, 3);
    EXPECT_EQ(relayed.transport_id, f.t.identity.hash());

    // Not newer than what a local client already announced: a replay.
    Packet stale = b.announce_packet(f.w.rng, kWall - 5, 1);
    f.t.storage.remove_path(b.hash());
    ASSERT_TRUE(f.hear(*stale.pack()));
    EXPECT_EQ(drop_count(f.t, DropReason::AnnounceReplay), 1u);
    EXPECT_EQ(f.t.storage.get_path(b.hash()), nullptr);
}

TEST(TransportAnnounce, JitterDependsOnTheNode) {
    AnnounceFixture f;
    // A second world seeded 8 gives a different node to compare with.
    TransportWorld other_world(8);
    Transport other = other_world.make(transport_node());
    bool differs = false;
    for (int i = 0; i < 8; ++i) {
        const Bytes frame = f.a.announce(f.w.rng, kWall + static_cast<std::uint64_t>(i));
        const std::uint64_t mine = f.t.rebroadcast_jitter(f.a.hash(), frame, 0, 500);
        EXPECT_LT(mine, 500u);
        EXPECT_EQ(mine, f.t.rebroadcast_jitter(f.a.hash(), frame, 0, 500)) << "reproducible";
        // At least one of the eight frames must get a different jitter on the other node.
        differs = differs || mine != other.rebroadcast_jitter(f.a.hash(), frame, 0, 500);
    }
    EXPECT_TRUE(differs);
    // A range from 0 to 0 gives 0.
    EXPECT_EQ(f.t.rebroadcast_jitter(f.a.hash(), Bytes(20, 1), 0, 0), 0u);
    // With kNet's announce timing at 400, the window base is 1,200.
    f.t.announce_timing[kNet] = 400;
    EXPECT_EQ(f.t.announce_window_base(), 1'200u);
}

// Ingress control holds announces for unknown destinations while an interface floods.
TEST(TransportAnnounce, IngressBurstHoldsUnknownDestinations) {
    // Six separate announcers; each frame below uses wire hops 1, stored as 2.
    AnnounceFixture f;
    std::vector<Announcer> sources;
    for (int i = 0; i < 6; ++i)
        sources.emplace_back(f.w.rng, fmt::format("s{}", i));
    EventCaptureGuard capture;
    for (int i = 0; i < 3; ++i) {
        f.w.time->set_monotonic_ms(static_cast<std::uint64_t>(i) * 100);
        // Arrivals at 0, 100 and 200 ms; the third is held instead of accepted.
        ASSERT_TRUE(f.hear(sources[static_cast<std::size_t>(i)].announce(f.w.rng, kWall, 1)));
    }
    // Three arrivals within 200 ms on an interface registered at 0: 15 per second.
    EXPECT_EQ(f.t.counters.announces_accepted, 2u);
    ASSERT_EQ(f.t.held_announces[kNet].size(), 1u);
    EXPECT_EQ(f.t.held_announces[kNet].begin()->second.hops, 2);
    EXPECT_EQ(capture->of_kind("ANN_HELD").size(), 1u);
    EXPECT_TRUE(f.t.ingress_records[kNet].burst_active);
    // The hold runs until 15,000 ms past the third arrival.
    EXPECT_EQ(f.t.ingress_records[kNet].hold_until, 200 + 15'000u);

    // The same destination held again keeps the copy with fewer hops.
    f.w.time->set_monotonic_ms(300);
    // The same destination at wire hops 4 (5 hops) leaves the held 2-hop copy; wire hops 0 (1 hop)
    // replaces it.
    ASSERT_TRUE(f.hear(sources[2].announce(f.w.rng, kWall, 4)));
    EXPECT_EQ(f.t.held_announces[kNet].begin()->second.hops, 2);
    ASSERT_TRUE(f.hear(sources[2].announce(f.w.rng, kWall, 0)));
    EXPECT_EQ(f.t.held_announces[kNet].begin()->second.hops, 1);

    // A known destination is not held; the burst lasts at least 15 s.
    ASSERT_TRUE(f.hear(sources[0].announce(f.w.rng, kWall + 1, 1)));
    f.w.time->set_monotonic_ms(14'000);
    ASSERT_TRUE(f.hear(sources[3].announce(f.w.rng, kWall, 1)));
    EXPECT_EQ(f.t.held_announces[kNet].size(), 2u);
    EXPECT_EQ(f.t.counters.announces_accepted, 3u);

    // Ingress control off, or a discovery request pending: not held.
    f.t.storage.insert_discovery_path_request(sources[4].hash(), kOther, 60'000);
    ASSERT_TRUE(f.hear(sources[4].announce(f.w.rng, kWall, 1)));
    f.t.set_interface_ingress_control(kNet, false);
    ASSERT_TRUE(f.hear(sources[5].announce(f.w.rng, kWall, 1)));
    EXPECT_EQ(f.t.held_announces[kNet].size(), 2u);
    EXPECT_EQ(f.t.counters.announces_accepted, 5u);
}

TEST(TransportAnnounce, HeldAnnouncesAreBounded) {
    AnnounceFixture f;
    // 256 distinct destinations fill kNet's hold.
    for (int i = 0; i < 256; ++i) {
        DestinationHash d;
        d.bytes[0] = static_cast<std::uint8_t>(i);
        d.bytes[1] = 0xAA;
        ASSERT_TRUE(f.t.hold_announce(kNet, d, Bytes(3, 1), 1));
    }
    // A 257th is refused on kNet, while kOther keeps its own limit.
    EXPECT_FALSE(f.t.hold_announce(kNet, dest_hash(0xFE), Bytes(3, 1), 1));
    EXPECT_TRUE(f.t.hold_announce(kOther, dest_hash(0xFE), Bytes(3, 1), 1));

    // A 257th destination arriving in a burst is counted.
    for (int i = 0; i < 3; ++i)
        f.t.announces_received[kNet].push(0);
    f.w.time->set_monotonic_ms(100);
    ASSERT_TRUE(f.hear(f.a.announce(f.w.rng, kWall, 1)));
    // The unknown destination cannot be held and is dropped as IngressBurstAnnounce, leaving 256
    // held.
    EXPECT_EQ(drop_count(f.t, DropReason::IngressBurstAnnounce), 1u);
    EXPECT_EQ(f.t.held_announces[kNet].size(), 256u);
}

// A held announce is released only below 128 hops and within the hop limit; one that could
// never be released must not take a hold slot.
TEST(TransportAnnounce, UnreleasableAnnouncesAreNotHeld) {
    // Stored hops are wire hops + 1. With limit 128: 200 and 128 are not held, 127 is. With limit
    // 255, 151 is not held. With limit 10: 11 is over the limit and 10 is held.
    struct Case {
        std::uint8_t max_forward_hops;
        std::uint8_t wire_hops;
        bool held;
    };
    const Case cases[] = {
        {128, 199, false}, {128, 127, false}, {128, 126, true},
        {255, 150, false}, {10, 10, false},   {10, 9, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("max {} hops {}", c.max_forward_hops, c.wire_hops + 1));
        AnnounceFixture f;
        f.t.config.max_forward_hops = c.max_forward_hops;
        for (int i = 0; i < 3; ++i)
            f.t.announces_received[kNet].push(0);
        f.w.time->set_monotonic_ms(100);
        ASSERT_TRUE(f.hear(f.a.announce(f.w.rng, kWall, c.wire_hops)));
        EXPECT_TRUE(f.t.ingress_records[kNet].burst_active);
        EXPECT_EQ(f.t.held_announces[kNet].size(), c.held ? 1u : 0u);
        // Each announce not held is counted as over max hops, and none is accepted.
        EXPECT_EQ(drop_count(f.t, DropReason::AnnounceOverMaxHops), c.held ? 0u : 1u);
        EXPECT_EQ(f.t.counters.announces_accepted, 0u);
    }
}

TEST(TransportAnnounce, IngressDetectorRates) {
    AnnounceFixture f;
    // Arrival times all equal to now: rate 0.
    for (int i = 0; i < 10; ++i)
        f.t.announces_received[kNet].push(500);
    f.w.time->set_monotonic_ms(500);
    EXPECT_FALSE(f.t.ingress_burst_active(kNet));
    // Past the newcomer period the threshold is 10 per second.
    f.t.announces_received[kOther].times = {7'200'000, 7'200'200, 7'200'400, 7'200'600};
    f.w.time->set_monotonic_ms(7'200'700);
    EXPECT_FALSE(f.t.ingress_burst_active(kOther)) << "4 / 0.7 s is below 10";
    f.t.announces_received[kOther].times = {7'200'600, 7'200'650, 7'200'680, 7'200'690};
    EXPECT_TRUE(f.t.ingress_burst_active(kOther)) << "4 / 0.1 s is above 10";
}

// Neighbours passing on the announce this node is about to rebroadcast end its tries, although
// their copies are replays of the one accepted.
TEST(TransportAnnounce, RebroadcastsHeardFromNeighbours) {
    // The entry holds hops 2. Wire hops 2 arrive as 3, a neighbour's rebroadcast; wire hops 3
    // arrive as 4, passed on once more.
    struct Case {
        const char* name;
        std::uint8_t retries;
        std::vector<std::uint8_t> heard_wire_hops;
        std::uint8_t local_rebroadcasts;
        bool still_due;
    };
    // The entry holds hops 2; a neighbour's rebroadcast arrives with 3, one further with 4.
    const Case cases[] = {
        {"one neighbour", 1, {2}, 1, true},
        {"two neighbours", 1, {2, 2}, 2, false},
        {"two neighbours before the first try", 0, {2, 2}, 2, true},
        {"passed on two hops further", 1, {3}, 0, false},
        {"two hops further before the first try", 0, {3}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnnounceFixture f;
        Packet p = f.a.announce_packet(f.w.rng, kWall, 1, transport_id(0x79));
        f.w.time->set_monotonic_ms(1'000);
        ASSERT_TRUE(f.hear(*p.pack()));
        // retries is set directly to model whether the first try has already gone out.
        f.t.storage.get_announce_entry_mut(f.a.hash())->retries = c.retries;
        f.w.time->advance_ms(300);
        for (std::uint8_t wire : c.heard_wire_hops) {
            p.transport_id = transport_id(0x7A);
            p.hops = wire;
            ASSERT_TRUE(f.hear(*p.pack(), kOther));
        }
        // Every neighbour copy is counted as a replay, whatever it does to the entry.
        EXPECT_EQ(drop_count(f.t, DropReason::AnnounceReplay), c.heard_wire_hops.size());
        const AnnounceEntry* entry = f.t.storage.get_announce_entry(f.a.hash());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->local_rebroadcasts, c.local_rebroadcasts);
        // With a try already made, two neighbour rebroadcasts, or one copy two hops further, end
        // the tries; before the first try they leave it due.
        EXPECT_EQ(entry->retransmit_timeout.has_value(), c.still_due);
    }
}

TEST(TransportAnnounce, BlackholedIdentities) {
    AnnounceFixture f;
    ASSERT_TRUE(f.hear(f.a.announce(f.w.rng, kWall)));
    ASSERT_NE(f.t.storage.get_path(f.a.hash()), nullptr);
    const IdentityHash id = f.a.destination.identity->hash();
    // Blackholing the identity returns true and removes the paths it had.
    EXPECT_TRUE(f.t.blackhole_identity(id, 100.0, "spam"));
    EXPECT_EQ(f.t.storage.get_path(f.a.hash()), nullptr) << "its paths go";

    // Dropped before the signature is looked at.
    Packet bad = f.a.announce_packet(f.w.rng, kWall + 1);
    Bytes payload = to_bytes(bad.payload());
    payload[100] ^= 1;
    bad.payload_data = PacketPayload(payload);
    // The bad-signature announce is counted as blackholed rather than rejected, so the blackhole
    // check runs before the signature check.
    ASSERT_TRUE(f.hear(*bad.pack()));
    EXPECT_EQ(drop_count(f.t, DropReason::BlackholedAnnounce), 1u);
    EXPECT_EQ(f.t.storage.get_path(f.a.hash()), nullptr);

    // The entry lapses with the first sweep after its time; then announces count again.
    f.w.time->set_monotonic_ms(60'000);
    // The sweep at 100.5 removes the one entry.
    EXPECT_EQ(f.t.expire_blackholes(100.5), 1u);
    ASSERT_TRUE(f.hear(f.a.announce(f.w.rng, kWall + 2)));
    EXPECT_NE(f.t.storage.get_path(f.a.hash()), nullptr);
}

TEST(TransportAnnounce, WallClockAnchorFromAnnounces) {
    AnnounceFixture f;
    // With no wall clock, the transport takes its anchor from announce emission times.
    f.w.time->set_wall_secs(std::nullopt);
    f.w.time->set_monotonic_ms(5'000);
    ASSERT_TRUE(f.hear(f.a.announce(f.w.rng, 1'800'000'000)));
    ASSERT_TRUE(f.t.wall_clock_anchor.has_value());
    EXPECT_EQ(f.t.wall_clock_anchor->unix_secs, 1'800'000'000u);
    EXPECT_EQ(f.t.wall_clock_anchor_state, 3);
    // The anchor was set at 5,000 ms, so at 7,000 ms it reads 2 s later: 1,800,000,002.
    EXPECT_EQ(f.t.check_wall_clock(7'000), 1'800'000'002u);
    // Later anchors move at most a day ahead of the estimate.
    Announcer b(f.w.rng, "b");
    ASSERT_TRUE(f.hear(b.announce(f.w.rng, 1'900'000'000)));
    // The 1,900,000,000 emission is capped at 1,800,000,000 + 86,400.
    EXPECT_EQ(f.t.wall_clock_anchor->unix_secs, 1'800'086'400u);
    // Emission times outside the plausible window are ignored.
    Announcer c(f.w.rng, "c");
    ASSERT_TRUE(f.hear(c.announce(f.w.rng, 1'000'000'000)));
    // An emission of 1,000,000,000 leaves the anchor unchanged.
    EXPECT_EQ(f.t.wall_clock_anchor->unix_secs, 1'800'086'400u);
}

}  // namespace
