/*
 * Tests the transport's periodic work. next_deadline returns the earliest pending time across
 * paths, receipts, announces, links, airtime queues and discovery requests. maintain retries
 * pending discovery path requests from AccessPoint, Roaming and Gateway interfaces, and withholds
 * and counts those from other modes. retry_own_announces schedules one retransmission, which
 * process_announce_table sends. Each test builds a Transport from a TransportWorld and sets the
 * mocked clock with set_monotonic_ms before calling in. Results are read back through
 * take_transmit, the storage tables, counters and captured event records.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/tests/transport_harness.hpp"

using namespace vorlane_core;
using namespace vorlane_core::test;

namespace {

// The clock for the NextDeadline cases. Deadlines are absolute monotonic milliseconds, so enabling
// transport expects kNow + 60,000 = 110,000.
constexpr std::uint64_t kNow = 50'000;

// Each case starts with a fresh world at kNow, applies one setup, and expects the earliest pending
// time, or nullopt when nothing is pending. Receipt: created at 40,000 with a 15,000 timeout, so
// due at 55,000. Validated link: stamped at 1,000, so due at 901,000. Unvalidated link: due at its
// proof_timeout of 2,000. Discovery request: due at last_maintenance 30,000 + 5,000 = 35,000, not
// at its own 90,000 deadline.
TEST(NextDeadline, EachTable) {
    struct Case {
        const char* name;
        std::function<void(Transport&)> setup;
        std::optional<std::uint64_t> expect;
    };
    // Order matters. The combined check after the loop replays every case from index 2 on,
    // skipping "idle" and "transport enabled".
    const Case cases[] = {
        {"idle", [](Transport&) {}, std::nullopt},
        {"transport enabled", [](Transport& t) { t.config.transport_enabled = true; },
         kNow + 60'000},
        {"path expiry",
         [](Transport& t) {
             PathEntry p;
             p.expires = 70'000;
             t.storage.insert_path(dest_hash(1), p);
         },
         70'000},
        {"receipt deadline",
         [](Transport& t) {
             Hash32 h{};
             // The first byte is set so this receipt and the concluded one, which the combined run
             // inserts together, are not created from the same hash.
             h[0] = 1;
             auto r = PacketReceipt::create(h, dest_hash(1), 40'000, 15'000);
             t.storage.insert_receipt(r.truncated_hash, r);
         },
         55'000},
        {"concluded receipt",
         [](Transport& t) {
             Hash32 h{};
             auto r = PacketReceipt::create(h, dest_hash(1), 40'000, 15'000);
             // Once concluded, a receipt contributes no deadline even though its timeout is still
             // ahead.
             r.concluded = 1;
             t.storage.insert_receipt(r.truncated_hash, r);
         },
         std::nullopt},
        {"announce retransmission",
         [](Transport& t) {
             AnnounceEntry e;
             e.retransmit_timeout = 51'000;
             t.storage.insert_announce_entry(dest_hash(1), e);
             // The second entry has no retransmit_timeout set and adds nothing, so 51,000 is the
             // answer.
             t.storage.insert_announce_entry(dest_hash(2), AnnounceEntry{});
         },
         51'000},
        {"validated link",
         [](Transport& t) {
             LinkEntry l;
             l.timestamp = 1'000;
             l.proof_timeout = 2'000;
             // Once validated, proof_timeout no longer counts; the deadline is timestamp +
             // 900,000.
             l.validated = true;
             t.storage.insert_link_entry(LinkId{}, l);
         },
         901'000},
        {"unvalidated link",
         [](Transport& t) {
             LinkEntry l;
             l.timestamp = 1'000;
             l.proof_timeout = 2'000;
             t.storage.insert_link_entry(LinkId{}, l);
         },
         2'000},
        {"airtime queue",
         [](Transport& t) {
             t.set_interface_bitrate(1, 1200);
             t.set_interface_bitrate(2, 1200);
             t.announce_airtime[1].busy_until = 80'000;
             t.announce_airtime[1].queue.push_back({});
             // Interface 2 has the earlier busy_until (60,000), but an empty queue is ignored, so
             // interface 1 gives 80,000.
             t.announce_airtime[2].busy_until = 60'000;  // nothing queued
         },
         80'000},
        {"airtime queue on duty hold",
         [](Transport& t) {
             t.set_interface_bitrate(1, 1200);
             t.announce_airtime[1].busy_until = 10'000;
             t.announce_airtime[1].queue.push_back({});
             // Duty hold removes interface 1's queue from consideration, even though its
             // busy_until of 10,000 has already passed.
             t.set_interface_duty_hold(1, true);
         },
         std::nullopt},
        {"discovery request",
         [](Transport& t) {
             // Pending discovery requests make the next maintenance pass due 5 s after the last
             // one.
             t.last_maintenance = 30'000;
             t.storage.insert_discovery_path_request(dest_hash(1), 1, 90'000);
         },
         35'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransportWorld w;
        Transport t = w.make();
        w.time->set_monotonic_ms(kNow);
        c.setup(t);
        EXPECT_EQ(t.next_deadline(), c.expect);
    }

    // The earliest of several.
    TransportWorld w;
    Transport t = w.make();
    w.time->set_monotonic_ms(kNow);
    t.config.transport_enabled = true;
    // Together with transport enabled (110,000), the earliest of all is the unvalidated link's
    // 2,000.
    for (std::size_t i = 2; i < std::size(cases); ++i)
        cases[i].setup(t);
    EXPECT_EQ(t.next_deadline(), 2'000u);
}

// Holds a world and a transport on interfaces named 1 to 3, so event records show "if1" and so on.
// w is declared before t, so w is already built when t's initializer calls make.
struct MaintenanceWorld {
    TransportWorld w;
    Transport t;
    explicit MaintenanceWorld(bool transport_enabled = true) : t(make(transport_enabled)) {
        name_interfaces(t, {1, 2, 3});
    }
    Transport make(bool transport_enabled) {
        TransportConfig c;
        c.transport_enabled = transport_enabled;
        return w.make(c);
    }
    // std::get throws on any action that is not a Broadcast. A test that calls this therefore also
    // asserts that maintenance emitted only broadcasts.
    std::vector<transmit::Broadcast> broadcasts() {
        std::vector<transmit::Broadcast> out;
        for (auto& a : t.take_transmit())
            out.push_back(std::get<transmit::Broadcast>(std::move(a)));
        return out;
    }
};

TEST(Maintain, RetriesDiscoveryRequestsFromAccessPointRoamingAndGateway) {
    // Checks each mode with transport on and off. When transport is on, the retried request
    // carries this node's identity hash between the destination hash and the tag, which gives 48
    // payload bytes instead of 32.
    for (bool transport_enabled : {true, false}) {
        for (auto mode :
             {InterfaceMode::AccessPoint, InterfaceMode::Roaming, InterfaceMode::Gateway}) {
            SCOPED_TRACE(static_cast<int>(mode));
            MaintenanceWorld m(transport_enabled);
            m.t.set_interface_mode(2, static_cast<std::uint8_t>(mode));
            m.t.storage.insert_discovery_path_request(dest_hash(7), 2, 30'000);
            // 5,000 ms is the first time maintenance acts at all (see
            // NothingPendingLeavesTheMaintenanceTime).
            m.w.time->set_monotonic_ms(5'000);
            m.t.maintain(m.w.rng);
            auto sent = m.broadcasts();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].except, 2u);
            EXPECT_TRUE(sent[0].skip.empty());
            auto packet = Packet::unpack(sent[0].data);
            ASSERT_TRUE(packet);
            EXPECT_EQ(packet->destination_hash, m.t.path_request_destination);
            EXPECT_EQ(packet->destination_type, DestinationType::Plain);
            EXPECT_EQ(packet->hops, 0);
            ByteView payload = packet->payload();
            ASSERT_EQ(payload.size(), transport_enabled ? 48u : 32u);
            EXPECT_TRUE(
                std::equal(payload.begin(), payload.begin() + 16, dest_hash(7).bytes.begin()));
            if (transport_enabled) {
                EXPECT_TRUE(std::equal(payload.begin() + 16, payload.begin() + 32,
                                       m.t.identity.hash().bytes.begin()));
            }
            // The retry's own packet hash is stored, just as for any packet this node handles.
            EXPECT_TRUE(m.t.storage.has_packet_hash(packet_hash(sent[0].data)));
            // The broadcast is noted on every interface but the requester's.
            EXPECT_EQ(m.t.path_requests_sent[1].times.size(), 1u);
            EXPECT_FALSE(m.t.path_requests_sent.contains(2));
            EXPECT_EQ(m.t.last_maintenance, 5'000u);

            // Not again within 5 s; a fresh tag each time after that.
            m.w.time->set_monotonic_ms(9'999);
            m.t.maintain(m.w.rng);
            EXPECT_TRUE(m.broadcasts().empty());
            m.w.time->set_monotonic_ms(10'000);
            m.t.maintain(m.w.rng);
            auto again = m.broadcasts();
            ASSERT_EQ(again.size(), 1u);
            EXPECT_NE(again[0].data, sent[0].data);

            // A deadline equal to now is not retried.
            m.w.time->set_monotonic_ms(30'000);
            m.t.maintain(m.w.rng);
            EXPECT_TRUE(m.broadcasts().empty());
        }
    }
}

// Requests from interface 1 (Full) and interface 2 (PointToPoint) are withheld on each of the two
// passes, giving 4 counts and records, dst1 before dst2 in each pass. The AccessPoint request for
// 3 is skipped because it was re-originated.
TEST(Maintain, WithholdsOtherModesAndSkipsReoriginated) {
    MaintenanceWorld m;
    m.t.set_interface_mode(2, static_cast<std::uint8_t>(InterfaceMode::PointToPoint));
    m.t.set_interface_mode(3, static_cast<std::uint8_t>(InterfaceMode::AccessPoint));
    m.t.storage.insert_discovery_path_request(dest_hash(1), 1, 100'000);  // Full
    m.t.storage.insert_discovery_path_request(dest_hash(2), 2, 100'000);
    m.t.storage.insert_discovery_path_request(dest_hash(3), 3, 100'000);
    m.t.reoriginated_discovery.insert(dest_hash(3));
    // Discovery state of a destination with no request left is pruned.
    m.t.reoriginated_discovery.insert(dest_hash(9));
    m.t.discovery_requesters.insert({dest_hash(9), 1});
    m.t.discovery_requesters.insert({dest_hash(2), 3});

    EventCaptureGuard cap;
    // The passes are 5 s apart, so both run.
    for (std::uint64_t now : {5'000, 10'000}) {
        m.w.time->set_monotonic_ms(now);
        m.t.maintain(m.w.rng);
    }
    EXPECT_TRUE(m.broadcasts().empty());
    EXPECT_EQ(m.t.counters.path_request_retry_withheld, 4u);
    auto withheld = cap->of_kind("PR_RETRY_WITHHELD");
    ASSERT_EQ(withheld.size(), 4u);
    EXPECT_EQ(withheld[0].field("dst"), dest_hash(1).hex());
    EXPECT_EQ(withheld[0].field("iface_req"), "if1");
    EXPECT_EQ(withheld[1].field("iface_req"), "if2");
    EXPECT_EQ(m.t.reoriginated_discovery, std::set<DestinationHash>{dest_hash(3)});
    // Only the requester entry {dest 2, interface 3} survives, since destination 2 still has a
    // pending request.
    EXPECT_EQ(m.t.discovery_requesters.size(), 1u);
}

// Withheld requests are only counted when nobody reads the records, and counted without a
// pass when no requester retries; neither shortcut may change the count, nor which tags the
// retries draw or the order they go out in.
TEST(Maintain, SameRetriesAndCountWithOrWithoutEventRecords) {
    struct Case {
        bool roaming;  // interface 2 retries
        bool lapsed;   // the request for 4 is at its deadline
        std::uint64_t withheld;
        std::size_t retried;
    };
    const Case cases[] = {
        {true, true, 4, 3},    // 1, 2, 7, 8 withheld; 3, 6, 9 retried; 4 lapsed; 5 re-originated
        {false, false, 8, 0},  // every request but 5
        {false, true, 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.roaming << c.lapsed);
        auto run = [&](bool capture) {
            MaintenanceWorld m;
            if (c.roaming)
                m.t.set_interface_mode(2, static_cast<std::uint8_t>(InterfaceMode::Roaming));
            for (std::uint8_t d : {9, 3, 7, 1, 8, 2, 6, 4, 5})
                m.t.storage.insert_discovery_path_request(dest_hash(d), d % 3 == 0 ? 2 : 1,
                                                          d == 4 && c.lapsed ? 5'000 : 100'000);
            m.t.reoriginated_discovery.insert(dest_hash(5));
            std::optional<EventCaptureGuard> cap;
            // Capture runs only in the second run, and the guard ends when run returns.
            if (capture) cap.emplace();
            m.w.time->set_monotonic_ms(5'000);
            m.t.maintain(m.w.rng);
            // Both runs use fresh worlds with the same rng. Byte-identical broadcasts therefore
            // show that recording events draws no extra random tags.
            return std::pair(m.t.counters.path_request_retry_withheld, m.broadcasts());
        };
        auto [quiet_count, quiet] = run(false);
        auto [recorded_count, recorded] = run(true);
        EXPECT_EQ(quiet_count, c.withheld);
        EXPECT_EQ(recorded_count, quiet_count);
        ASSERT_EQ(quiet.size(), c.retried);
        ASSERT_EQ(recorded.size(), quiet.size());
        for (std::size_t i = 0; i < quiet.size(); ++i) {
            EXPECT_EQ(quiet[i].data, recorded[i].data);
            auto packet = Packet::unpack(quiet[i].data);
            ASSERT_TRUE(packet);
            EXPECT_EQ(packet->payload()[0], std::uint8_t{3} * (i + 1));  // 3, 6, 9: key order
        }
    }
}

// Before 5,000 ms maintain does nothing. At 5,000, with no discovery request pending, it prunes
// reoriginated_discovery, sends nothing, and leaves last_maintenance at 0.
TEST(Maintain, NothingPendingLeavesTheMaintenanceTime) {
    MaintenanceWorld m;
    m.w.time->set_monotonic_ms(4'999);
    m.t.reoriginated_discovery.insert(dest_hash(1));
    m.t.maintain(m.w.rng);
    EXPECT_EQ(m.t.reoriginated_discovery.size(), 1u) << "nothing happens in the first 5 s";
    m.w.time->set_monotonic_ms(5'000);
    m.t.maintain(m.w.rng);
    EXPECT_TRUE(m.t.reoriginated_discovery.empty());
    EXPECT_EQ(m.t.last_maintenance, 0u);
}

// For a local destination, retry_own_announces stores an entry with hops 0, one retry, no attached
// interface, and the maximum uint64 as receiving interface. The timeout is now + 5,000 + jitter.
// process_announce_table sends at the timeout, not before, and drops the entry at the next timeout
// without sending again.
TEST(RetryOwnAnnounces, OneRetransmission) {
    MaintenanceWorld m;
    m.w.time->set_monotonic_ms(kNow);
    Destination d = announcing_destination(m.w.rng);
    m.t.local_destinations.insert(d.hash);
    const Bytes raw = announce_bytes(d, m.w.rng, 1'800'000'000);
    m.t.retry_own_announces(d.hash, raw);

    const AnnounceEntry* e = m.t.storage.get_announce_entry(d.hash);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->retries, 1);
    EXPECT_EQ(e->hops, 0);
    EXPECT_EQ(e->packet, raw);
    EXPECT_EQ(e->timestamp, kNow);
    EXPECT_EQ(e->receiving_interface, std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(e->attached_interface);
    EXPECT_EQ(*e->retransmit_timeout, kNow + 5'000 + m.t.rebroadcast_jitter(d.hash, raw, 0, 500));
    // With an announce_timing entry of 1,000 for interface 1, the jitter bound widens from 500 to
    // 3,000.
    m.t.announce_timing[1] = 1'000;
    m.t.retry_own_announces(d.hash, raw);
    e = m.t.storage.get_announce_entry(d.hash);
    EXPECT_EQ(*e->retransmit_timeout, kNow + 5'000 + m.t.rebroadcast_jitter(d.hash, raw, 0, 3'000));
    // Clearing the timing brings the bound back to 500 for the entry used below.
    m.t.announce_timing.clear();
    m.t.retry_own_announces(d.hash, raw);

    const std::uint64_t due = *m.t.storage.get_announce_entry(d.hash)->retransmit_timeout;
    // One millisecond early sends nothing.
    m.t.process_announce_table(due - 1);
    EXPECT_TRUE(m.t.take_transmit().empty());
    m.t.process_announce_table(due);
    EXPECT_EQ(m.t.take_transmit().size(), 1u);
    // The retry count is spent, so reaching the rescheduled timeout removes the entry instead of
    // sending.
    m.t.process_announce_table(*m.t.storage.get_announce_entry(d.hash)->retransmit_timeout);
    EXPECT_FALSE(m.t.storage.get_announce_entry(d.hash)) << "one retransmission only";
    EXPECT_TRUE(m.t.take_transmit().empty());
}

}  // namespace
