/*
 * Tests of Transport::run_jobs, the periodic pass that expires paths, reverse entries, receipts,
 * link entries, path request waits and blackholes' neighbours in storage, releases airtime-queued
 * and held announces, ages the ingress detectors, culls the announce cache and logs summaries.
 * Each test builds a JobsWorld, seeds the transport's storage, queues or records directly, then
 * calls at() with rising monotonic times. After each step it checks storage, the actions drained
 * with take_transmit, events drained with take_events, and log records captured by an
 * EventCaptureGuard. Because events are drained, a test reads each event kind at most once per
 * step.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/tests/transport_harness.hpp"

using namespace vorlane_core;
using namespace vorlane_core::test;

namespace {

// A harness world paired with one Transport made from it, with interfaces 1, 2 and 3 named before
// any step; the interface names appear in logged fields such as "if1" and "if2".
struct JobsWorld {
    TransportWorld w;
    Transport t;
    explicit JobsWorld(TransportConfig config = {}) : t(w.make(config)) {
        name_interfaces(t, {1, 2, 3});
    }
    // The clock is absolute, so each call names the moment of the step, not a delay; one call is
    // exactly one jobs pass.
    void at(std::uint64_t ms) {
        w.time->set_monotonic_ms(ms);
        t.run_jobs();
    }
    // Takes every pending event and keeps only those of type E; events of other kinds are
    // discarded by this call, not left for a later one.
    template <class E>
    std::vector<E> events_of() {
        std::vector<E> out;
        for (auto& e : t.take_events())
            if (auto* v = std::get_if<E>(&e)) out.push_back(*v);
        return out;
    }
};

// Path 1 expires at 1,000, so the pass at 2,000 loses it with one PathLost event, while path 2,
// expiring at 5,000, and the reverse entry survive; the reverse entry is gone only at 480,001.
TEST(RunJobs, ExpiresPathsReverseEntriesAndReceipts) {
    JobsWorld j;
    PathEntry p;
    p.expires = 1'000;
    j.t.storage.insert_path(dest_hash(1), p);
    p.expires = 5'000;
    j.t.storage.insert_path(dest_hash(2), p);
    Hash16 rev{};
    j.t.storage.insert_reverse_entry(rev, {0, 1, 2});

    j.at(2'000);
    auto lost = j.events_of<transport_event::PathLost>();
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].destination, dest_hash(1));
    EXPECT_TRUE(j.t.storage.get_path(dest_hash(2)));
    EXPECT_TRUE(j.t.storage.get_reverse_entry(rev));

    j.at(480'001);
    EXPECT_FALSE(j.t.storage.get_reverse_entry(rev)) << "reverse entries last 480,000 ms";
}

// The receipt made with 0 and 1,500 has not failed at 1,000; the pass at 2,000 reports it once as
// DeliveryFailed, identified by its truncated hash.
TEST(RunJobs, FailedReceiptsBecomeDeliveryFailed) {
    JobsWorld j;
    Hash32 h{};
    h[0] = 7;
    auto receipt = PacketReceipt::create(h, dest_hash(3), 0, 1'500);
    j.t.storage.insert_receipt(receipt.truncated_hash, receipt);
    j.at(1'000);
    EXPECT_TRUE(j.events_of<transport_event::DeliveryFailed>().empty());
    j.at(2'000);
    auto failed = j.events_of<transport_event::DeliveryFailed>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].truncated_hash, receipt.truncated_hash);
}

// Interface 1 holds three queued announces behind busy_until 1,000; interface 2 holds one but is
// in duty_hold. Spacing follows each frame's length at 1200 bit/s used at 2 %: 100 bytes are 800
// bits, 666.67 ms on air, so 33,333 ms before the next send; 200 bytes give 66,666 ms.
TEST(RunJobs, ReleasesAirtimeQueuesOneAtATime) {
    JobsWorld j;
    j.t.set_interface_bitrate(1, 1200);
    j.t.set_interface_bitrate(2, 1200);
    auto& q1 = j.t.announce_airtime[1];
    TransportId peer;
    peer.bytes.fill(0xEE);
    q1.queue.push_back({Bytes(200, 3), dest_hash(3), 10, 0, std::nullopt, 3});
    q1.queue.push_back({Bytes(100, 2), dest_hash(2), 20, 0, peer, 2});
    q1.queue.push_back({Bytes(100, 4), dest_hash(4), 5, 0, std::nullopt, 2});
    q1.busy_until = 1'000;
    j.t.announce_airtime[2].queue.push_back({Bytes(50, 9), dest_hash(9), 0, 0, std::nullopt, 0});
    j.t.duty_hold.insert(2);

    EventCaptureGuard cap;
    // One ms before busy_until nothing leaves interface 1.
    j.at(999);
    EXPECT_TRUE(j.t.take_transmit().empty());

    // Hops 2 before 3; among the two with 2 hops the one queued earlier.
    const struct {
        // The order checked below: dest_hash(4) and dest_hash(2) both have 2 hops, and
        // dest_hash(4), whose third queued field is 5 against 20, goes first; the entry carrying a
        // via_peer goes out as a reoffer, the others as transit.
        DestinationHash destination;
        std::uint64_t at;
        std::uint8_t occasion;
        std::optional<TransportId> via_peer;
    } expected[] = {{dest_hash(4), 1'000, kOccasionTransit, std::nullopt},
                    {dest_hash(2), 1'000 + 33'333, kOccasionReoffer, peer},
                    {dest_hash(3), 1'000 + 33'333 * 2, kOccasionTransit, std::nullopt}};
    // For each entry, one ms before its turn nothing is sent, and at its turn exactly one
    // SendOnInterface on interface 1 with one matching AnnounceTransmitted; take_events in between
    // drops what the earlier step left.
    for (const auto& e : expected) {
        j.at(e.at - 1);
        EXPECT_TRUE(j.t.take_transmit().empty());
        j.t.take_events();
        j.at(e.at);
        auto actions = j.t.take_transmit();
        ASSERT_EQ(actions.size(), 1u);
        const auto& send = std::get<transmit::SendOnInterface>(actions[0]);
        EXPECT_EQ(send.interface, 1u);
        EXPECT_EQ(send.via_peer, e.via_peer);
        auto tx = j.events_of<transport_event::AnnounceTransmitted>();
        ASSERT_EQ(tx.size(), 1u);
        EXPECT_EQ(tx[0].destination, e.destination);
        EXPECT_EQ(tx[0].occasion, e.occasion);
        EXPECT_EQ(tx[0].interface, 1u);
    }
    // After the last, 200-byte, send at 67,666, busy_until moves a further 66,666 ms.
    EXPECT_EQ(j.t.announce_airtime[1].busy_until, 1'000 + 33'333 * 2 + 66'666);
    EXPECT_EQ(j.t.announce_transmissions[1].times.size(), 3u);
    // The ANN_TX log records mirror the three sends; the second, the reoffer, is logged on if1.
    auto ann_tx = cap->of_kind("ANN_TX");
    ASSERT_EQ(ann_tx.size(), 3u);
    EXPECT_EQ(ann_tx[1].field("occasion"), "reoffer");
    EXPECT_EQ(ann_tx[1].field("iface"), "if1");

    EXPECT_EQ(j.t.announce_airtime[2].queue.size(), 1u) << "held for its duty cycle";
    // Only after leaving duty_hold does interface 2 release its entry, queued with 0 hops, which
    // goes out with the local occasion.
    j.t.duty_hold.erase(2);
    j.at(200'000);
    auto actions = j.t.take_transmit();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(std::get<transmit::SendOnInterface>(actions[0]).interface, 2u);
    EXPECT_EQ(j.events_of<transport_event::AnnounceTransmitted>().at(0).occasion, kOccasionLocal);
}

// With path_entries_dump set, PATH_TABLE and PKT_DROP_SUMMARY are logged on every 10,000 ms
// boundary: once by 10,000 and 19,999, twice at 20,000. The per-entry dump first appears at
// 300,000.
TEST(RunJobs, SummariesEveryTenSeconds) {
    TransportConfig config;
    config.path_entries_dump = true;
    JobsWorld j(config);
    PathEntry p;
    p.expires = 900'000;
    p.interface = 2;
    p.hops = 3;
    j.t.storage.insert_path(dest_hash(1), p);
    p.next_hop = TransportId{};
    p.next_hop->bytes.fill(0xAB);
    j.t.storage.insert_path(dest_hash(2), p);
    // Two counted drops and a counter outside the drop reasons, checked in the summary's fixed
    // field order below.
    j.t.count_drop(DropReason::NoPath);
    j.t.count_drop(DropReason::NextHopIsRequestor);
    j.t.counters.path_request_retry_withheld = 4;

    EventCaptureGuard cap;
    auto count = [&](std::string_view kind) { return cap->of_kind(kind).size(); };
    j.at(9'999);
    EXPECT_EQ(count("PATH_TABLE"), 0u);
    j.at(10'000);
    EXPECT_EQ(count("PATH_TABLE"), 1u);
    EXPECT_EQ(cap->of_kind("PATH_TABLE")[0].field("size"), "2");
    EXPECT_EQ(count("PATH_TABLE_ENTRY"), 0u) << "the dump waits for 300,000 ms";
    j.at(19'999);
    EXPECT_EQ(count("PKT_DROP_SUMMARY"), 1u);
    j.at(20'000);
    EXPECT_EQ(count("PKT_DROP_SUMMARY"), 2u);

    // Both paths expire at 900,000, so at 300,000 each shows 600,000 ms left; the path without a
    // next hop logs "None".
    j.at(300'000);
    auto entries = cap->of_kind("PATH_TABLE_ENTRY");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].field("dst"), dest_hash(1).hex());
    EXPECT_EQ(entries[0].field("next_hop"), "None");
    EXPECT_EQ(entries[0].field("iface"), "if2");
    EXPECT_EQ(entries[0].field("expires_in_ms"), "600000");
    EXPECT_EQ(entries[1].field("next_hop"), p.next_hop->hex());
    // The dump is not repeated ten seconds later, although the summaries go on.
    j.at(310'000);
    EXPECT_EQ(cap->of_kind("PATH_TABLE_ENTRY").size(), 2u);

    const auto summary = cap->of_kind("PKT_DROP_SUMMARY").back();
    // The summary has 27 fields in a fixed order: drop reasons first, "total" at position 23
    // summing only the two counted drops, then counters such as path_request_retry_withheld, whose
    // 4 is not part of the total.
    ASSERT_EQ(summary.fields.size(), 27u);
    EXPECT_EQ(summary.fields[0].first, "overheard_transport_id");
    EXPECT_EQ(summary.fields[3], (std::pair<std::string, std::string>{"no_path", "1"}));
    EXPECT_EQ(summary.fields[20],
              (std::pair<std::string, std::string>{"next_hop_is_requestor", "1"}));
    EXPECT_EQ(summary.fields[21], (std::pair<std::string, std::string>{"announce_too_large", "0"}));
    EXPECT_EQ(summary.fields[22],
              (std::pair<std::string, std::string>{"pending_link_evicted", "0"}));
    EXPECT_EQ(summary.fields[23], (std::pair<std::string, std::string>{"total", "2"}));
    EXPECT_EQ(summary.fields[26],
              (std::pair<std::string, std::string>{"path_request_retry_withheld", "4"}));

    // A default-configured world logs no entries even well past 300,000.
    JobsWorld quiet;
    EventCaptureGuard cap2;
    quiet.at(400'000);
    EXPECT_TRUE(cap2->of_kind("PATH_TABLE_ENTRY").empty()) << "only with path_entries_dump";
}

// The first pass removes a cached announce unless its destination is local or known to a local
// client; the protection is read from local_destinations at every pass, not remembered.
TEST(RunJobs, CullsTheAnnounceCacheButKeepsLocalDestinations) {
    JobsWorld j;
    j.t.storage.insert_cached_announce(dest_hash(1), Bytes{1});
    j.t.storage.insert_cached_announce(dest_hash(2), Bytes{2});
    j.t.storage.insert_cached_announce(dest_hash(3), Bytes{3});
    j.t.local_destinations.insert(dest_hash(2));
    j.t.storage.insert_local_client_known_dest(dest_hash(3), 0);
    j.at(1'000);
    EXPECT_FALSE(j.t.storage.get_cached_announce(dest_hash(1)));
    EXPECT_TRUE(j.t.storage.get_cached_announce(dest_hash(2)));
    EXPECT_TRUE(j.t.storage.get_cached_announce(dest_hash(3)));

    // Nothing in the storage changed since that pass: only the list did, and a destination
    // that left it loses its protection at the next run.
    j.at(2'000);
    EXPECT_TRUE(j.t.storage.get_cached_announce(dest_hash(2)));
    j.t.local_destinations.erase(dest_hash(2));
    j.at(3'000);
    EXPECT_FALSE(j.t.storage.get_cached_announce(dest_hash(2)));
    EXPECT_TRUE(j.t.storage.get_cached_announce(dest_hash(3)));
}

// A path request broadcast by run_jobs: the destination it asks for and its tag.
std::optional<std::pair<DestinationHash, Hash16>> requested_path(const Transport& t,
                                                                 const TransmitAction& action) {
    // Only a Broadcast to the transport's path request destination counts: the first 16 payload
    // bytes give the destination asked for and the last 16 the tag.
    const auto* b = std::get_if<transmit::Broadcast>(&action);
    if (!b) return std::nullopt;
    auto packet = Packet::unpack(b->data);
    if (!packet || packet->destination_hash != t.path_request_destination) return std::nullopt;
    ByteView payload = packet->payload();
    DestinationHash d;
    std::copy_n(payload.begin(), 16, d.bytes.begin());
    Hash16 tag;
    std::copy_n(payload.end() - 16, 16, tag.begin());
    return std::pair{d, tag};
}

// At 1,000,000 every link entry has expired: an unvalidated one at its proof_timeout of 2,000, a
// validated one at 901,000, its timestamp 1,000 plus 900,000. The cases then decide rediscovery: a
// direct request (0 link hops) rediscovers unless a path request for the destination went out less
// than 20,000 ms before; one hop on the link or the path also rediscovers and, with transport
// enabled, marks the path unresponsive; two link hops with a three-hop path do nothing.
TEST(RunJobs, UnprovenLinkEntriesRediscoverTheirDestination) {
    constexpr std::uint64_t kAt = 1'000'000;
    struct Case {
        const char* name;
        bool transport_enabled;
        bool validated;
        std::uint8_t link_hops;
        std::optional<std::uint8_t> path_hops;
        std::optional<std::uint64_t> requested_ago;
        bool rediscover;
        bool unresponsive;
    };
    const Case cases[] = {
        {"validated", true, true, 0, std::nullopt, std::nullopt, false, false},
        {"no path", true, false, 3, std::nullopt, std::nullopt, true, false},
        {"direct request", true, false, 0, 4, std::nullopt, true, false},
        {"direct request, asked 19,999 ms ago", true, false, 0, 4, 19'999, false, false},
        {"direct request, asked 20,000 ms ago", true, false, 0, 4, 20'000, true, false},
        {"path of one hop", true, false, 3, 1, std::nullopt, true, true},
        {"request of one hop", true, false, 1, 4, std::nullopt, true, true},
        {"request of one hop, no transport", false, false, 1, 4, std::nullopt, true, false},
        {"longer paths", true, false, 2, 3, std::nullopt, false, false},
        {"direct request, no transport", false, false, 0, 2, std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransportConfig config;
        config.transport_enabled = c.transport_enabled;
        JobsWorld j(config);
        const DestinationHash d = dest_hash(0x5D);
        if (c.path_hops) {
            PathEntry p;
            p.expires = 10'000'000;
            p.hops = *c.path_hops;
            j.t.storage.insert_path(d, p);
        }
        if (c.requested_ago) j.t.storage.insert_path_request(d, kAt - *c.requested_ago);
        LinkEntry link;
        link.destination_hash = d;
        link.timestamp = 1'000;
        link.proof_timeout = 2'000;
        link.hops = c.link_hops;
        link.validated = c.validated;
        LinkId id;
        id.bytes.fill(0x11);
        j.t.storage.insert_link_entry(id, link);

        EventCaptureGuard cap;
        // The expiry is logged with age 999,000 ms and the deadline that applied.
        j.at(kAt);
        ASSERT_FALSE(j.t.storage.get_link_entry(id)) << "a validated link lasts 900,000 ms";
        auto expired = cap->of_kind("LINK_ENTRY_EXPIRED");
        ASSERT_EQ(expired.size(), 1u);
        EXPECT_EQ(expired[0].field("link"), id.hex());
        EXPECT_EQ(expired[0].field("validated"), c.validated ? "1" : "0");
        EXPECT_EQ(expired[0].field("age_ms"), fmt::format("{}", kAt - 1'000));
        EXPECT_EQ(expired[0].field("deadline_ms"), c.validated ? "901000" : "2000");

        std::vector<std::pair<DestinationHash, Hash16>> requests;
        for (const auto& a : j.t.take_transmit())
            if (auto r = requested_path(j.t, a)) requests.push_back(*r);
        ASSERT_EQ(requests.size(), c.rediscover ? 1u : 0u);
        if (c.rediscover) {
            EXPECT_EQ(requests[0].first, d);
            // The request's tag is Transport::time_tag of the pass time and the destination.
            EXPECT_EQ(requests[0].second, Transport::time_tag(kAt, d));
        }
        // Without transport, a rediscovery also drops an existing path and reports it lost; with
        // transport the path stays.
        const bool path_removed = c.rediscover && !c.transport_enabled && c.path_hops;
        EXPECT_EQ(j.t.storage.get_path(d) == nullptr, !c.path_hops || path_removed);
        EXPECT_EQ(j.events_of<transport_event::PathLost>().size(), path_removed ? 1u : 0u);
        if (c.path_hops && !path_removed) {
            // Path state 1 appears exactly in the cases expected to be unresponsive.
            EXPECT_EQ(j.t.storage.get_path_state(d) == 1, c.unresponsive);
        }
    }
}

// A wait whose second field equals the pass time is removed; one ms later is kept.
TEST(RunJobs, ExpiresPathRequestWaits) {
    JobsWorld j;
    j.t.path_request_waits[dest_hash(1)] = PathRequestWait{1, 5'000};
    j.t.path_request_waits[dest_hash(2)] = PathRequestWait{1, 5'001};
    j.at(5'000);
    EXPECT_FALSE(j.t.path_request_waits.contains(dest_hash(1)));
    EXPECT_TRUE(j.t.path_request_waits.contains(dest_hash(2)));
}

// Both bursts began at 1,000; at 16,001, more than 15,000 ms later, the pass clears interface 1's
// flag but leaves interface 2's, whose ingress control is off.
TEST(RunJobs, AgesTheIngressDetectorsUnlessIngressControlIsOff) {
    JobsWorld j;
    for (InterfaceId id : {1, 2}) {
        auto& r = j.t.ingress_record(id);
        r.pr_burst_active = true;
        r.pr_burst_activated = 1'000;
    }
    j.t.set_interface_ingress_control(2, false);
    j.at(16'001);
    EXPECT_FALSE(j.t.ingress_records.at(1).pr_burst_active);
    EXPECT_TRUE(j.t.ingress_records.at(2).pr_burst_active);
}

// Held announces are released one per pass once hold_until has passed, fewest hops first, and each
// release pushes hold_until 5,000 ms ahead. An unparseable held announce is dropped at the first
// pass, while an announce held with 200 hops stays.
TEST(RunJobs, ReleasesHeldAnnouncesOneAtATime) {
    TransportConfig config;
    config.transport_enabled = true;
    JobsWorld j(config);
    std::vector<DestinationHash> held;
    for (std::uint8_t hops : {4, 2, 3}) {
        Destination d = announcing_destination(j.w.rng);
        Bytes raw = announce_bytes(d, j.w.rng, 1'800'000'000);
        // Hops 4, 2 and 3 are held on interface 1, so held[1] is released first and held[0] last.
        j.t.held_announces[1][d.hash] = HeldAnnounce{raw, hops};
        held.push_back(d.hash);
    }
    j.t.held_announces[2][dest_hash(9)] = HeldAnnounce{Bytes{1, 2}, 1};
    j.t.held_announces[3][dest_hash(8)] = HeldAnnounce{Bytes(40, 0), 200};
    j.t.ingress_record(1).hold_until = 1'000;

    j.at(1'000);
    EXPECT_EQ(j.t.held_announces[1].size(), 3u) << "until hold-until has passed";
    EXPECT_TRUE(j.t.held_announces[2].empty()) << "an unparseable one is dropped";

    j.at(1'001);
    ASSERT_EQ(j.t.held_announces[1].size(), 2u);
    EXPECT_FALSE(j.t.held_announces[1].contains(held[1])) << "the fewest hops first";
    const PathEntry* path = j.t.storage.get_path(held[1]);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->hops, 2) << "processed with the hops it was held with";
    // Released at 1,001, so the next release waits past 6,001.
    EXPECT_EQ(j.t.ingress_records.at(1).hold_until, 6'001u);

    j.at(6'001);
    EXPECT_EQ(j.t.held_announces[1].size(), 2u);
    j.at(6'002);
    EXPECT_EQ(j.t.held_announces[1].size(), 1u);
    EXPECT_TRUE(j.t.held_announces[1].contains(held[0]));

    // While announces still arrive faster than the threshold nothing is released. (Ingress
    // control off: the burst detector would otherwise start a 15 s hold of its own.)
    j.t.set_interface_ingress_control(1, false);
    j.t.announces_received[1].times.clear();
    for (std::uint64_t at : {11'003, 11'100, 11'200})
        j.t.announces_received[1].push(at);
    // At 11,500 the three arrivals span 497 ms, above 3 per second, so the last held announce
    // stays.
    j.at(11'500);
    EXPECT_EQ(j.t.held_announces[1].size(), 1u);
    j.at(12'100);
    EXPECT_TRUE(j.t.held_announces[1].empty()) << "3 in 1.097 s is below 3 per second";

    // Interface 3's announce remains long after every other has gone.
    j.at(100'000);
    EXPECT_EQ(j.t.held_announces[3].size(), 1u) << "200 hops is never released";
}

}  // namespace
