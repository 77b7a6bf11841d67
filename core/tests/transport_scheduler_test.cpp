/*
 * Drives Transport::process_announce_table over announce entries that are written straight into
 * storage. It covers retries and removal, pacing holds, retry windows and jitter, targeted path
 * responses, broadcasts, per-interface airtime caps with their queue, hop limits and unparseable
 * entries. SchedulerWorld gives each test three named interfaces and a clock at kNow. Each test
 * then reads the outcome from take_transmit, the announce table, captured log records and
 * AnnounceTransmitted events.
 */
#include <gtest/gtest.h>

#include "core/tests/transport_harness.hpp"

using namespace vorlane_core;
using namespace vorlane_core::test;

namespace {

// Every entry that put creates is stamped with this time and, by default, falls due at it.
constexpr std::uint64_t kNow = 100'000;

// A transport with three named interfaces and a clock at kNow.
struct SchedulerWorld {
    TransportWorld w;
    Transport t;
    // Interfaces 1 to 3 are named before the clock is set, so the names appear as if1 to if3 in
    // the captured records.
    explicit SchedulerWorld(TransportConfig config = {}) : t(w.make(config)) {
        name_interfaces(t, {1, 2, 3});
        w.time->set_monotonic_ms(kNow);
    }

    // An announce of a new destination and its raw bytes.
    std::pair<DestinationHash, Bytes> announce(std::uint64_t wall = kWall,
                                               std::size_t app_len = 0) {
        Destination d = announcing_destination(w.rng);
        return {d.hash, announce_bytes(d, w.rng, wall, app_len)};
    }

    // By default an entry is due at kNow, has no attached interface (so it is a broadcast), and
    // does not block rebroadcasts. Every entry claims to have arrived on interface 3.
    void put(const DestinationHash& d, const Bytes& raw, std::uint8_t hops, std::uint8_t retries,
             std::optional<std::uint64_t> retransmit = kNow,
             std::optional<InterfaceId> attached = std::nullopt, bool block = false) {
        AnnounceEntry e;
        e.retransmit_timeout = retransmit;
        e.attached_interface = attached;
        e.packet = raw;
        e.timestamp = kNow;
        e.receiving_interface = 3;
        e.block_rebroadcasts = block;
        e.hops = hops;
        e.retries = retries;
        t.storage.insert_announce_entry(d, e);
    }

    const AnnounceEntry* entry(const DestinationHash& d) const {
        return t.storage.get_announce_entry(d);
    }

    // Drains all pending events, keeping only announce transmissions. Every other event is lost to
    // later take_events calls.
    std::vector<transport_event::AnnounceTransmitted> transmitted() {
        std::vector<transport_event::AnnounceTransmitted> out;
        for (auto& e : t.take_events())
            if (auto* a = std::get_if<transport_event::AnnounceTransmitted>(&e)) out.push_back(*a);
        return out;
    }
};

std::size_t forward_max_hops_drops(const Transport& t) {
    return t.counters.drops[static_cast<std::size_t>(DropReason::ForwardMaxHops)];
}

// Covers five entries. Two tries used (done), two local rebroadcasts heard (echoed) and 2'000 ms
// of age with nothing pending (aged) each remove an entry without sending. At 1'999 ms, idle
// stays.
TEST(Scheduler, EntriesAreTriedTwiceThenDropped) {
    SchedulerWorld s;
    auto [once, raw1] = s.announce();
    auto [done, raw2] = s.announce();
    auto [echoed, raw3] = s.announce();
    auto [idle, raw4] = s.announce();
    auto [aged, raw5] = s.announce();
    s.put(once, raw1, 2, 1);
    s.put(done, raw2, 2, 2);
    s.put(echoed, raw3, 2, 0);
    s.t.storage.get_announce_entry_mut(echoed)->local_rebroadcasts = 2;
    s.put(idle, raw4, 2, 0, std::nullopt);
    s.put(aged, raw5, 2, 0, std::nullopt);
    s.t.storage.get_announce_entry_mut(aged)->timestamp = kNow - 2'000;
    s.t.storage.get_announce_entry_mut(idle)->timestamp = kNow - 1'999;

    s.t.process_announce_table(kNow);
    EXPECT_FALSE(s.entry(done));
    EXPECT_FALSE(s.entry(echoed));
    EXPECT_FALSE(s.entry(aged)) << "nothing pending and announce_entry_max_age_ms old";
    ASSERT_TRUE(s.entry(idle));
    ASSERT_TRUE(s.entry(once));
    // The one entry sent has its retries raised from 1 to 2, so the next due run removes it
    // without sending.
    EXPECT_EQ(s.entry(once)->retries, 2);
    auto actions = s.t.take_transmit();
    ASSERT_EQ(actions.size(), 1u) << "only the entry with one try left is sent";

    s.t.process_announce_table(*s.entry(once)->retransmit_timeout);
    EXPECT_FALSE(s.entry(once));
    EXPECT_TRUE(s.t.take_transmit().empty());
}

// Nothing is sent while every candidate interface is paced past now. Both entries move to the
// earliest pacing time they can use, and retries are unchanged.
TEST(Scheduler, PacingHoldsDueEntries) {
    SchedulerWorld s;
    auto [targeted, raw1] = s.announce();
    auto [broadcast, raw2] = s.announce();
    s.put(targeted, raw1, 1, 0, kNow, InterfaceId{2}, true);
    s.put(broadcast, raw2, 1, 0);
    s.t.pacing[2] = kNow + 700;
    s.t.pacing[1] = kNow + 900;
    // Interface 3 has no known MTU, so only interfaces 1 and 2 decide when the broadcast can go.
    s.t.hardware_mtu[1] = 500;
    s.t.hardware_mtu[2] = 500;

    s.t.process_announce_table(kNow);
    EXPECT_TRUE(s.t.take_transmit().empty());
    EXPECT_EQ(s.entry(targeted)->retransmit_timeout, kNow + 700);
    EXPECT_EQ(s.entry(broadcast)->retransmit_timeout, kNow + 700) << "the earliest pacing time";
    EXPECT_EQ(s.entry(broadcast)->retries, 0);

    // One interface with a known MTU that may send is enough for a broadcast.
    s.t.pacing[1] = kNow;
    s.t.pacing[2] = kNow + 800;
    // At kNow+700 interface 1 is free, so the broadcast goes. The targeted entry moves on to
    // interface 2's new pacing time of kNow+800.
    s.t.process_announce_table(kNow + 700);
    auto actions = s.t.take_transmit();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<transmit::Broadcast>(actions[0]));
    EXPECT_EQ(s.entry(targeted)->retransmit_timeout, kNow + 800);
}

TEST(Scheduler, RetryDelayAndJitter) {
    SchedulerWorld s;
    Destination d = announcing_destination(s.w.rng);
    Bytes raw;
    // Varies the announce's wall time until the jitter for salt 1 and a 500 ms window is exactly
    // 37, so the expected retransmit time is a known number.
    for (std::uint64_t wall = kWall;; ++wall) {
        raw = announce_bytes(d, s.w.rng, wall);
        if (s.t.rebroadcast_jitter(d.hash, raw, 1, 500) == 37) break;
    }
    s.put(d.hash, raw, 0, 0);
    s.t.process_announce_table(kNow);
    // The first try reschedules the entry 5'000 ms plus that 37 ms of jitter later, and counts the
    // try.
    EXPECT_EQ(s.entry(d.hash)->retransmit_timeout, kNow + 5037);
    EXPECT_EQ(s.entry(d.hash)->retries, 1);

    // The window doubles from 500 ms per retry and stays at 8'000 ms from retry 4 on.
    const std::uint64_t windows[] = {500, 1000, 2000, 4000, 8000, 8000, 8000};
    for (std::uint8_t r = 0; r < 7; ++r)
        EXPECT_EQ(s.t.announce_retry_window(r), windows[r]);
    // The value in announce_timing slot 4 widens the window: 400 gives 1'200 ms for retry 0, and
    // 100 leaves retry 1 at its plain 1'000 ms.
    s.t.announce_timing[4] = 400;
    EXPECT_EQ(s.t.announce_retry_window(0), 1200u);
    s.t.announce_timing[4] = 100;
    EXPECT_EQ(s.t.announce_retry_window(1), 1000u) << "never below 500 ms";

    // The jitter is reproducible per node and differs between nodes.
    Transport other = s.w.make();
    int differ = 0;
    for (std::uint8_t salt = 0; salt < 8; ++salt) {
        EXPECT_EQ(s.t.rebroadcast_jitter(d.hash, raw, salt, 1000),
                  s.t.rebroadcast_jitter(d.hash, raw, salt, 1000));
        EXPECT_LT(s.t.rebroadcast_jitter(d.hash, raw, salt, 1000), 1000u);
        differ += s.t.rebroadcast_jitter(d.hash, raw, salt, 1000) !=
                  other.rebroadcast_jitter(d.hash, raw, salt, 1000);
    }
    EXPECT_GT(differ, 0);
    EXPECT_EQ(s.t.rebroadcast_jitter(d.hash, raw, 1, 0), 0u);
}

TEST(Scheduler, TargetedPathResponse) {
    SchedulerWorld s;
    auto [remote, raw1] = s.announce();
    auto [local, raw2] = s.announce();
    s.t.local_destinations.insert(local);
    // Interface 2 is on duty hold. The remote entry, bound to that interface, is suppressed there,
    // while the local destination's path response is still sent.
    s.t.duty_hold.insert(2);
    s.put(remote, raw1, 4, 0, kNow, InterfaceId{2}, true);
    s.put(local, raw2, 4, 0, kNow, InterfaceId{2}, true);
    // A rebroadcast entry that the path response for `local` displaced.
    AnnounceEntry displaced = *s.entry(local);
    displaced.attached_interface.reset();
    displaced.block_rebroadcasts = false;
    displaced.retransmit_timeout = kNow + 40'000;
    // The stored copy differs from the path-response entry: it has no attached interface,
    // rebroadcasts are allowed and it falls due later. Sending the response must put it back
    // unchanged.
    s.t.displaced_announces.insert(local, displaced);

    EventCaptureGuard cap;
    s.t.process_announce_table(kNow);

    auto suppressed = cap->of_kind("ANN_TX_SUPPRESSED");
    ASSERT_EQ(suppressed.size(), 1u);
    EXPECT_EQ(suppressed[0].field("dst"), remote.hex());
    EXPECT_EQ(suppressed[0].field("iface"), "if2");
    EXPECT_EQ(suppressed[0].field("reason"), "duty_hold");
    EXPECT_EQ(suppressed[0].field("closed"), "duty_hold");
    EXPECT_EQ(s.entry(remote)->retries, 1) << "a suppressed try still counts";

    auto actions = s.t.take_transmit();
    ASSERT_EQ(actions.size(), 1u);
    const auto& send = std::get<transmit::SendOnInterface>(actions[0]);
    EXPECT_EQ(send.interface, 2u);
    // The response keeps the entry's 4 hops and carries this node's identity as the header 2
    // transport id.
    auto packet = Packet::unpack(send.data);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->hops, 4);
    EXPECT_EQ(packet->header_type, HeaderType::Header2);
    EXPECT_EQ(packet->transport_type, TransportType::Transport);
    EXPECT_EQ(packet->transport_id, s.t.identity.hash());
    EXPECT_EQ(packet->context, PacketContext::PathResponse);

    auto ann_tx = cap->of_kind("ANN_TX");
    ASSERT_EQ(ann_tx.size(), 1u);
    EXPECT_EQ(ann_tx[0].field("occasion"), "path-response");
    auto events = s.transmitted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].interface, 2u);
    EXPECT_EQ(events[0].occasion, kOccasionPathResponse);
    EXPECT_EQ(events[0].hops, 4);

    // Only the interface actually sent on gets a timestamp in its transmission ring.
    EXPECT_EQ(s.t.announce_transmissions[2].times.size(), 1u);
    EXPECT_FALSE(s.t.announce_transmissions.contains(1)) << "only the target's ring";
    EXPECT_EQ(*s.entry(local), displaced) << "the displaced entry resumes";
    EXPECT_TRUE(s.t.displaced_announces.empty());
}

TEST(Scheduler, UncappedBroadcast) {
    SchedulerWorld s;
    auto [relayed, raw1] = s.announce();
    auto [own, raw2] = s.announce();
    // Interface 1 in access point mode is left out of every broadcast, as the skip list below
    // shows.
    s.t.set_interface_mode(1, static_cast<std::uint8_t>(InterfaceMode::AccessPoint));
    s.put(relayed, raw1, 3, 0);
    s.put(own, raw2, 0, 0);

    EventCaptureGuard cap;
    s.t.process_announce_table(kNow);
    auto actions = s.t.take_transmit();
    ASSERT_EQ(actions.size(), 2u);
    // Keys run in ascending order; pick each broadcast by its destination.
    for (const auto& a : actions) {
        const auto& b = std::get<transmit::Broadcast>(a);
        auto packet = *Packet::unpack(b.data);
        EXPECT_FALSE(b.except);
        EXPECT_EQ(b.skip, std::vector<InterfaceId>{1});
        EXPECT_TRUE(s.t.storage.has_packet_hash(packet_hash(b.data)));
        if (packet.destination_hash == own) {
            // A relayed announce is rewritten into header 2 with its hop count kept. The local
            // one, with zero hops, goes out byte for byte.
            EXPECT_EQ(b.data, raw2) << "a local announce goes out as it was made";
        } else {
            EXPECT_EQ(packet.hops, 3);
            EXPECT_EQ(packet.header_type, HeaderType::Header2);
            EXPECT_EQ(packet.context, PacketContext::None);
        }
    }
    EXPECT_EQ(s.t.counters.packets_forwarded, 2u);
    for (const auto& rec : cap->of_kind("ANN_TX")) {
        EXPECT_EQ(rec.field("iface"), "all");
        EXPECT_EQ(rec.field("occasion"), rec.field("dst") == own.hex() ? "local" : "uncapped");
    }
    for (const auto& e : s.transmitted()) {
        EXPECT_FALSE(e.interface);
        EXPECT_EQ(e.occasion, e.destination == own ? kOccasionLocal : kOccasionUncapped);
    }
    // Every registered interface but the one the announce came in on is stamped, per send.
    EXPECT_EQ(s.t.announce_transmissions[1].times.size(), 2u);
    EXPECT_EQ(s.t.announce_transmissions[2].times.size(), 2u);
    EXPECT_FALSE(s.t.announce_transmissions.contains(3));
    // Each entry is rescheduled 5'000 ms out plus jitter below a 500 ms window.
    for (const auto& d : {relayed, own}) {
        const std::uint64_t rt = *s.entry(d)->retransmit_timeout;
        EXPECT_GE(rt, kNow + 5000);
        EXPECT_LT(rt, kNow + 5500);
    }
}

TEST(Scheduler, AirtimeCaps) {
    TransportConfig config;
    // A limit of two queued announces per interface lets the fourth announce below meet a full
    // queue.
    config.announce_queue_max = 2;
    SchedulerWorld s(config);
    // Interface 1 is now capped by its bitrate. Interface 2, with no bitrate, is sent to uncapped,
    // and interface 3 is suppressed for its access point mode.
    s.t.set_interface_bitrate(1, 1200);
    s.t.set_interface_mode(3, static_cast<std::uint8_t>(InterfaceMode::AccessPoint));
    Destination first = announcing_destination(s.w.rng);
    // 148 + 17 bytes of payload: 200 bytes with the transport header.
    Bytes raw = announce_bytes(first, s.w.rng, kWall, 17);
    s.put(first.hash, raw, 1, 0);

    EventCaptureGuard cap;
    s.t.process_announce_table(kNow);
    // 200 bytes take 1'333 ms at 1'200 bit/s, and the expected busy time is fifty times that.
    ASSERT_EQ(s.t.announce_airtime[1].busy_until, kNow + 66'666);
    auto actions = s.t.take_transmit();
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(std::get<transmit::SendOnInterface>(actions[0]).interface, 1u);
    EXPECT_EQ(std::get<transmit::SendOnInterface>(actions[0]).data.size(), 200u);
    EXPECT_EQ(std::get<transmit::SendOnInterface>(actions[1]).interface, 2u);
    auto events = s.transmitted();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].occasion, kOccasionTransit);
    EXPECT_EQ(events[1].occasion, kOccasionUncapped);
    auto suppressed = cap->of_kind("ANN_TX_SUPPRESSED");
    ASSERT_EQ(suppressed.size(), 1u);
    EXPECT_EQ(suppressed[0].field("iface"), "if3");
    EXPECT_EQ(suppressed[0].field("reason"), "interface_mode");
    // Two sends, one capped and one uncapped, count as a single forwarded packet.
    EXPECT_EQ(s.t.counters.packets_forwarded, 1u);

    // While interface 1 is busy, announces queue there.
    auto queue_reason = [&](const DestinationHash& d, const Bytes& bytes) {
        cap->records.clear();
        s.w.time->set_monotonic_ms(kNow + 10);
        s.put(d, bytes, 1, 0, kNow + 10);
        s.t.process_announce_table(kNow + 10);
        s.t.take_transmit();
        for (const auto& r : cap->of_kind("ANN_TX_SUPPRESSED"))
            if (r.field("iface") == "if1") return r.field("reason");
        return std::string("none");
    };
    auto [second, raw2] = s.announce(kWall);
    EXPECT_EQ(queue_reason(second, raw2), "airtime_cap");
    auto& queue = s.t.announce_airtime[1].queue;
    ASSERT_EQ(queue.size(), 1u);
    // A queued announce keeps the announce's own wall time for later comparisons, plus the
    // monotonic time it was queued.
    EXPECT_EQ(queue.front().emission_time, kWall);
    EXPECT_EQ(queue.front().queued_at, kNow + 10);
    EXPECT_FALSE(queue.front().via_peer);

    auto [third, raw3] = s.announce(kWall);
    EXPECT_EQ(queue_reason(third, raw3), "airtime_cap");
    ASSERT_EQ(queue.size(), 2u);
    auto [fourth, raw4] = s.announce(kWall);
    // With two queued, the configured maximum, a new destination is refused rather than evicting
    // one.
    EXPECT_EQ(queue_reason(fourth, raw4), "queue_full");
    EXPECT_EQ(queue.size(), 2u);
}

// The queue's index by destination must follow every change, also in a copy of the queue.
TEST(Scheduler, AnnounceQueueIndexFollowsItsEntries) {
    AnnounceQueue q;
    for (std::uint8_t d = 1; d <= 3; ++d)
        EXPECT_TRUE(q.push_back({Bytes(1, d), dest_hash(d), d, 0, {}, d}));
    EXPECT_FALSE(q.push_back({Bytes(1, 9), dest_hash(2), 9, 0, {}, 9})) << "one per destination";
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.find(dest_hash(2))->queued_at, 2u);

    AnnounceQueue copy = q;
    q.find(dest_hash(3))->hops = 7;
    EXPECT_EQ(copy.find(dest_hash(3))->hops, 3) << "the copy indexes its own entries";
    // take removes by iterator and returns the entry. The index then no longer finds that
    // destination, while the copy still does.
    const QueuedAnnounce middle = q.take(std::next(q.begin()));
    EXPECT_EQ(middle.destination, dest_hash(2));
    EXPECT_FALSE(q.contains(dest_hash(2)));
    EXPECT_EQ(q.find(dest_hash(3))->hops, 7);
    EXPECT_TRUE(copy.contains(dest_hash(2)));
    // After a take, the destination can be pushed again and goes to the back, giving arrival order
    // 1, 3, 4.
    EXPECT_TRUE(q.push_back({Bytes(1, 2), dest_hash(2), 4, 0, {}, 2}));
    std::vector<std::uint64_t> order;
    for (const auto& a : q)
        order.push_back(a.queued_at);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 3, 4})) << "arrival order";

    AnnounceQueue moved = std::move(q);
    EXPECT_EQ(moved.find(dest_hash(1))->queued_at, 1u);
    // clear empties the index as well, so a cleared queue accepts a destination it held before.
    moved.clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_FALSE(moved.contains(dest_hash(1)));
    EXPECT_TRUE(moved.push_back({Bytes(1, 1), dest_hash(1), 5, 0, {}, 1}));
}

TEST(Scheduler, QueuedAnnounceTakesOnlyNewerEmissions) {
    SchedulerWorld s;
    s.t.set_interface_bitrate(1, 1200);
    // Interface 1 is held busy far into the future, so each due announce for it lands in the
    // queue.
    s.t.announce_airtime[1].busy_until = kNow + 1'000'000;
    Destination d = announcing_destination(s.w.rng);
    const Bytes base = announce_bytes(d, s.w.rng, kWall);
    s.put(d.hash, base, 2, 0);
    s.t.process_announce_table(kNow);
    auto& queue = s.t.announce_airtime[1].queue;
    ASSERT_EQ(queue.size(), 1u);
    const Bytes queued = queue.front().packet;

    struct Case {
        std::uint64_t wall;
        bool replaces;
    };
    // A queued announce is replaced only when the new one's wall time is strictly later. An equal
    // or older one leaves the queued packet and its hops as they were.
    for (const Case c : {Case{kWall - 1, false}, Case{kWall, false}, Case{kWall + 1, true}}) {
        s.put(d.hash, announce_bytes(d, s.w.rng, c.wall), 5, 0);
        s.t.process_announce_table(kNow);
        ASSERT_EQ(queue.size(), 1u);
        EXPECT_EQ(queue.front().packet != queued, c.replaces) << c.wall;
        EXPECT_EQ(queue.front().emission_time, c.replaces ? kWall + 1 : kWall);
        EXPECT_EQ(queue.front().hops, c.replaces ? 5 : 2);
    }
    // A newer announce replacing a re-offer for one peer goes to every peer again.
    queue.find(d.hash)->via_peer = transport_id(0x31);
    // The via_peer set on the queued entry is cleared when a newer announce replaces it.
    s.put(d.hash, announce_bytes(d, s.w.rng, kWall + 2), 5, 0);
    s.t.process_announce_table(kNow);
    EXPECT_EQ(queue.front().emission_time, kWall + 2);
    EXPECT_FALSE(queue.front().via_peer);

    // Once queue_full is reached even a newer announce for a queued destination is refused.
    s.t.config.announce_queue_max = 1;
    EventCaptureGuard cap;
    s.put(d.hash, announce_bytes(d, s.w.rng, kWall + 9), 5, 0);
    s.t.process_announce_table(kNow);
    EXPECT_EQ(queue.front().emission_time, kWall + 2);
    ASSERT_FALSE(cap->of_kind("ANN_TX_SUPPRESSED").empty());
    EXPECT_EQ(cap->of_kind("ANN_TX_SUPPRESSED")[0].field("reason"), "queue_full");
}

TEST(Scheduler, HopLimit) {
    {
        TransportConfig config;
        config.max_forward_hops = 5;
        SchedulerWorld s(config);
        auto [d, raw] = s.announce();
        // With 6 hops against a limit of 5, the entry is dropped and counted on the first run.
        s.put(d, raw, 6, 0);
        s.t.process_announce_table(kNow);
        EXPECT_TRUE(s.t.take_transmit().empty());
        EXPECT_EQ(forward_max_hops_drops(s.t), 1u);
        EXPECT_EQ(s.t.counters.total_drops, 1u);
        EXPECT_FALSE(s.entry(d)) << "removed at once";
    }
    {
        // Above 127 the limit is clamped for sending but not for keeping the entry.
        TransportConfig config;
        config.max_forward_hops = 200;
        SchedulerWorld s(config);
        s.t.set_interface_bitrate(1, 9600);
        auto [d, raw] = s.announce();
        // 150 hops is within the configured 200, so the entry stays and uses all its tries.
        // Sending is refused each time because of the 127 clamp.
        s.put(d, raw, 150, 0);
        s.t.process_announce_table(kNow);
        ASSERT_TRUE(s.entry(d));
        s.t.process_announce_table(*s.entry(d)->retransmit_timeout);
        ASSERT_TRUE(s.entry(d));
        EXPECT_EQ(s.entry(d)->retries, 2);
        s.t.process_announce_table(*s.entry(d)->retransmit_timeout);
        // The third run finds two tries used and removes the entry without another drop, so the
        // count stays at two.
        EXPECT_FALSE(s.entry(d));
        EXPECT_TRUE(s.t.take_transmit().empty());
        EXPECT_EQ(forward_max_hops_drops(s.t), 2u) << "counted on every try";
    }
    {
        TransportConfig config;
        config.max_forward_hops = 3;
        SchedulerWorld s(config);
        auto [d, raw] = s.announce();
        // A targeted entry that blocks rebroadcasts is removed the same way once its hops exceed
        // the limit.
        s.put(d, raw, 4, 0, kNow, InterfaceId{1}, true);
        s.t.process_announce_table(kNow);
        EXPECT_TRUE(s.t.take_transmit().empty());
        EXPECT_EQ(forward_max_hops_drops(s.t), 1u);
        EXPECT_FALSE(s.entry(d));
    }
}

TEST(Scheduler, UnparseableEntryIsRescheduledUntilItsTriesAreUsed) {
    SchedulerWorld s;
    const DestinationHash d = dest_hash(0x42);
    // A single byte cannot be parsed as an announce. The entry is still counted and rescheduled on
    // each try, and is removed once its tries are used, without ever sending.
    s.put(d, Bytes{0x01}, 1, 0);
    s.t.process_announce_table(kNow);
    EXPECT_TRUE(s.t.take_transmit().empty());
    ASSERT_TRUE(s.entry(d));
    EXPECT_EQ(s.entry(d)->retries, 1);
    s.t.process_announce_table(*s.entry(d)->retransmit_timeout);
    s.t.process_announce_table(*s.entry(d)->retransmit_timeout);
    EXPECT_FALSE(s.entry(d));
}

}  // namespace
