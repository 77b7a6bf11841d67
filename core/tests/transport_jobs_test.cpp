#include <gtest/gtest.h>

#include "core/tests/transport_harness.hpp"

using namespace vorlane_core;
using namespace vorlane_core::test;

namespace {

struct JobsWorld {
    TransportWorld w;
    Transport t;
    explicit JobsWorld(TransportConfig config = {}) : t(w.make(config)) {
        name_interfaces(t, {1, 2, 3});
    }
    void at(std::uint64_t ms) {
        w.time->set_monotonic_ms(ms);
        t.run_jobs();
    }
    template <class E>
    std::vector<E> events_of() {
        std::vector<E> out;
        for (auto& e : t.take_events())
            if (auto* v = std::get_if<E>(&e)) out.push_back(*v);
        return out;
    }
};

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
    j.at(999);
    EXPECT_TRUE(j.t.take_transmit().empty());

    // Hops 2 before 3; among the two with 2 hops the one queued earlier.
    const struct {
        DestinationHash destination;
        std::uint64_t at;
        std::uint8_t occasion;
        std::optional<TransportId> via_peer;
    } expected[] = {{dest_hash(4), 1'000, kOccasionTransit, std::nullopt},
                    {dest_hash(2), 1'000 + 33'333, kOccasionReoffer, peer},
                    {dest_hash(3), 1'000 + 33'333 * 2, kOccasionTransit, std::nullopt}};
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
    EXPECT_EQ(j.t.announce_airtime[1].busy_until, 1'000 + 33'333 * 2 + 66'666);
    EXPECT_EQ(j.t.announce_transmissions[1].times.size(), 3u);
    auto ann_tx = cap->of_kind("ANN_TX");
    ASSERT_EQ(ann_tx.size(), 3u);
    EXPECT_EQ(ann_tx[1].field("occasion"), "reoffer");
    EXPECT_EQ(ann_tx[1].field("iface"), "if1");

    EXPECT_EQ(j.t.announce_airtime[2].queue.size(), 1u) << "held for its duty cycle";
    j.t.duty_hold.erase(2);
    j.at(200'000);
    auto actions = j.t.take_transmit();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(std::get<transmit::SendOnInterface>(actions[0]).interface, 2u);
    EXPECT_EQ(j.events_of<transport_event::AnnounceTransmitted>().at(0).occasion, kOccasionLocal);
}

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

    j.at(300'000);
    auto entries = cap->of_kind("PATH_TABLE_ENTRY");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].field("dst"), dest_hash(1).hex());
    EXPECT_EQ(entries[0].field("next_hop"), "None");
    EXPECT_EQ(entries[0].field("iface"), "if2");
    EXPECT_EQ(entries[0].field("expires_in_ms"), "600000");
    EXPECT_EQ(entries[1].field("next_hop"), p.next_hop->hex());
    j.at(310'000);
    EXPECT_EQ(cap->of_kind("PATH_TABLE_ENTRY").size(), 2u);

    const auto summary = cap->of_kind("PKT_DROP_SUMMARY").back();
    ASSERT_EQ(summary.fields.size(), 25u);
    EXPECT_EQ(summary.fields[0].first, "overheard_transport_id");
    EXPECT_EQ(summary.fields[3], (std::pair<std::string, std::string>{"no_path", "1"}));
    EXPECT_EQ(summary.fields[20],
              (std::pair<std::string, std::string>{"next_hop_is_requestor", "1"}));
    EXPECT_EQ(summary.fields[21], (std::pair<std::string, std::string>{"total", "2"}));
    EXPECT_EQ(summary.fields[24],
              (std::pair<std::string, std::string>{"path_request_retry_withheld", "4"}));

    JobsWorld quiet;
    EventCaptureGuard cap2;
    quiet.at(400'000);
    EXPECT_TRUE(cap2->of_kind("PATH_TABLE_ENTRY").empty()) << "only with path_entries_dump";
}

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
}

}  // namespace
