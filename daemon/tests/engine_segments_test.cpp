// Transfers split into resource segments on the propagation destination: gathered per link and
// judged once whole, the last segment's proof held until the messages are on disk, and nothing
// kept of a transfer that does not come whole.
#include <gtest/gtest.h>

#include <functional>

#include "daemon/src/engine/downloads.hpp"
#include "daemon/src/engine/segments.hpp"
#include "daemon/tests/engine_harness.hpp"

namespace pelmard::test {
namespace {

using Kind = SegmentCollector::Outcome::Kind;

LinkId segment_link(std::uint8_t n) {
    LinkId id;
    id.bytes.fill(n);
    return id;
}
Hash32 first_segment_hash(std::uint8_t n) {
    Hash32 h{};
    h.fill(n);
    return h;
}

TEST(SegmentCollector, SegmentsInOrderMakeTheWhole) {
    SegmentCollector c(1000);
    const LinkId link = segment_link(1);
    const Hash32 first = first_segment_hash(1);
    Bytes expected;
    for (std::uint32_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(c.advertised(link, {first, i, 3}, 30));
        EXPECT_EQ(c.bytes_reserved(), 30u);
        const Bytes part(10, static_cast<std::uint8_t>(i));
        expected.insert(expected.end(), part.begin(), part.end());
        auto outcome = c.completed(link, i, 3, part);
        EXPECT_EQ(outcome.kind, i < 3 ? Kind::Gathering : Kind::Whole);
        if (i == 3) {
            EXPECT_EQ(outcome.parts.size(), 3u);
            EXPECT_EQ(vorlane_core::concat(outcome.parts), expected);
        }
    }
    EXPECT_EQ(c.transfers(), 0u);
    EXPECT_EQ(c.bytes_reserved(), 0u);
}

// After the first of three segments has come, whatever does not continue the transfer ends it
// and frees what it held.
TEST(SegmentCollector, WhatBreaksTheSequenceEndsTheTransfer) {
    const LinkId link = segment_link(2);
    const Hash32 first = first_segment_hash(2);
    struct Case {
        const char* name;
        // Applies the fault; whether the collector went along with it.
        std::function<bool(SegmentCollector&)> fault;
    };
    const Case cases[] = {
        {"gap",
         [&](SegmentCollector& c) {
             return c.advertised(link, {first, 3, 3}, 30);
         }},
        {"changed count",
         [&](SegmentCollector& c) {
             return c.advertised(link, {first, 2, 4}, 30);
         }},
        {"another transfer's segment",
         [&](SegmentCollector& c) {
             return c.advertised(link, {first_segment_hash(9), 2, 3}, 30);
         }},
        {"repeated segment",
         [&](SegmentCollector& c) {
             return c.completed(link, 1, 3, Bytes(10, 1)).kind != Kind::Discarded;
         }},
        {"completion out of sequence",
         [&](SegmentCollector& c) {
             return c.completed(link, 3, 3, Bytes(10, 3)).kind != Kind::Discarded;
         }},
        {"more than advertised",
         [&](SegmentCollector& c) {
             return c.completed(link, 2, 3, Bytes(21, 2)).kind != Kind::Discarded;
         }},
        {"a transfer in one segment",
         [&](SegmentCollector& c) {
             return !c.advertised(link, {first_segment_hash(8), 1, 1}, 30);
         }},
        {"failed or closed",
         [&](SegmentCollector& c) {
             c.discard(link);
             return false;
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SegmentCollector c(1000);
        ASSERT_TRUE(c.advertised(link, {first, 1, 3}, 30));
        ASSERT_EQ(c.completed(link, 1, 3, Bytes(10, 1)).kind, Kind::Gathering);
        EXPECT_FALSE(k.fault(c));
        EXPECT_EQ(c.transfers(), 0u);
        EXPECT_EQ(c.bytes_reserved(), 0u);
        // Nothing of it can be continued.
        EXPECT_FALSE(c.advertised(link, {first, 2, 3}, 30));
    }
    // A new first segment starts the transfer over.
    SegmentCollector c(1000);
    ASSERT_TRUE(c.advertised(link, {first, 1, 3}, 30));
    ASSERT_EQ(c.completed(link, 1, 3, Bytes(10, 1)).kind, Kind::Gathering);
    ASSERT_TRUE(c.advertised(link, {first, 1, 2}, 20));
    EXPECT_EQ(c.bytes_reserved(), 20u);
    EXPECT_EQ(c.completed(link, 1, 2, Bytes(10, 1)).kind, Kind::Gathering);
}

TEST(SegmentCollector, TheCapAdmitsWholeTransfersAndLinksStayApart) {
    SegmentCollector c(100);
    const LinkId a = segment_link(1), b = segment_link(2);
    ASSERT_TRUE(c.advertised(a, {first_segment_hash(1), 1, 2}, 60));
    EXPECT_FALSE(c.advertised(b, {first_segment_hash(2), 1, 2}, 41));
    EXPECT_TRUE(c.advertised(b, {first_segment_hash(2), 1, 2}, 40));
    // A transfer in one segment is never gathered and counts nothing.
    EXPECT_TRUE(c.advertised(segment_link(3), {first_segment_hash(3), 1, 1}, 1000));
    EXPECT_EQ(c.bytes_reserved(), 100u);
    // One link's fault leaves the other's transfer as it was.
    EXPECT_EQ(c.completed(a, 2, 2, Bytes(5)).kind, Kind::Discarded);
    EXPECT_EQ(c.completed(b, 1, 2, Bytes(5)).kind, Kind::Gathering);
    EXPECT_EQ(c.bytes_reserved(), 40u);
    EXPECT_TRUE(c.advertised(a, {first_segment_hash(1), 1, 2}, 60));
}

// ---------------------------------------------------------------------------------------------

Bytes sync_entry(std::size_t stored, std::uint8_t seed) {
    Bytes e = umbel_data_of(stored - 32, seed);
    e.resize(stored, seed);
    return e;
}

struct SplitSim : EngineSim {
    // `tweak` changes the settings further.
    explicit SplitSim(std::function<void(EngineSettings&)> tweak = [](EngineSettings&) {})
        : EngineSim([&](EngineSettings& s) {
              s.node.sync_limit_kb = 10'240;
              s.node.transfer_limit_kb = 256;
              tweak(s);
          }) {}

    // A link on which the peer whose hash is all `peer_byte` offered and had its offer
    // answered.
    LinkId validated_link(std::uint8_t peer_byte) {
        DestinationHash peer;
        peer.bytes.fill(peer_byte);
        const LinkId link = open_link(propagation());
        state().peering.validated_links[link] = peer;
        return link;
    }
    // Six messages of 200 kB: a sync transfer of two segments.
    static std::vector<Bytes> six_entries() {
        std::vector<Bytes> entries;
        for (std::uint8_t i = 0; i < 6; ++i)
            entries.push_back(sync_entry(200'000, i));
        return entries;
    }
    std::size_t stored_of(const std::vector<Bytes>& entries) {
        std::size_t n = 0;
        for (const auto& e : entries)
            n += state().node.message_store.contains(
                message_id_of(ByteView(e.data(), e.size() - 32)));
        return n;
    }
    // Runs the clock in 20 ms steps until `done`, within `ms` of node time.
    template <class Done>
    bool run_until(Done done, std::uint64_t ms) {
        for (std::uint64_t t = 0; t < ms; t += 20) {
            if (done()) return true;
            sim.advance(20);
            pump();
        }
        return done();
    }
    bool split_nothing_held() {
        return engine->split_transfers().transfers() == 0 &&
               engine->split_transfers().bytes_reserved() == 0;
    }
};

TEST(EngineSplitTransfer, ASyncInSegmentsIsStoredWholeAndItsLastProofWaitsForTheDisk) {
    vorlane_core::test::EventCaptureGuard events;
    SplitSim e;
    const LinkId link = e.validated_link(0x42);
    const std::vector<Bytes> entries = SplitSim::six_entries();
    const Bytes payload = vorlane_umbel::encode_sync_payload(1'800'000'000.0, entries);
    ASSERT_GT(payload.size(), vorlane_core::kMaxSegmentSize);
    // How many of the messages were on disk as each resource proof left the node.
    std::vector<std::size_t> stored_at_proof;
    e.sim.drop_if = [&](const NodeSim::Frame& f) {
        if (f.from == "pn" && is_resource_proof(f)) stored_at_proof.push_back(e.stored_of(entries));
        return false;
    };
    e.send_resource(link, payload);
    ASSERT_TRUE(e.run_until(
        [&] {
            for (const auto& d : e.client.events_of<ev::ResourceCompleted>())
                if (d.outgoing && d.segment_index == d.segment_count) return true;
            return false;
        },
        120'000));
    EXPECT_EQ(e.stored_of(entries), 6u);
    // The first segment was proven as it came, with nothing judged yet; the last only once
    // every message of the transfer was on disk.
    EXPECT_EQ(stored_at_proof, (std::vector<std::size_t>{0, 6}));
    EXPECT_TRUE(e.split_nothing_held());
    const auto syncs = events->of_kind("PN_SYNC");
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0].field("transferred"), "6");
    EXPECT_EQ(syncs[0].field("result"), "ok");
    EXPECT_TRUE(events->of_kind("PN_REJECT").empty());
}

TEST(EngineSplitTransfer, AClientUploadInSegmentsIsRefusedAtItsAdvertisement) {
    SplitSim e;
    const LinkId link = e.open_link(e.propagation());
    const Bytes data = umbel_data_of(1'500'000, 3);
    e.send_resource(link, vorlane_umbel::encode_upload(data, {}, 1'800'000'000.0));
    ASSERT_TRUE(
        e.run_until([&] { return !e.client.events_of<ev::ResourceFailed>().empty(); }, 10'000));
    EXPECT_TRUE(e.pn.events_of<ev::ResourceCompleted>().empty());
    EXPECT_TRUE(e.state().node.message_store.empty());
    EXPECT_TRUE(e.split_nothing_held());
}

// A sync transfer whose second segment never comes whole: the link closes, or the segment's
// parts stop coming and it fails. Nothing is stored, nothing stays gathered, and the sender
// never hears of success.
TEST(EngineSplitTransfer, ATransferCutShortStoresNothingAndHoldsNothing) {
    for (const bool close : {true, false}) {
        SCOPED_TRACE(close ? "link closed" : "segment failed");
        SplitSim e;
        const LinkId link = e.validated_link(0x43);
        const std::vector<Bytes> entries = SplitSim::six_entries();
        const auto first_done = [&] { return !e.pn.events_of<ev::ResourceCompleted>().empty(); };
        // Once the first segment is in: the second is never advertised (and the link is then
        // closed), or its parts never arrive.
        const auto cut = close ? vorlane_core::PacketContext::ResourceAdv
                               : vorlane_core::PacketContext::Resource;
        e.sim.drop_if = [&](const NodeSim::Frame& f) {
            return f.from == "client" && first_done() && vorlane_core::test::has_context(f, cut);
        };
        e.send_resource(link, vorlane_umbel::encode_sync_payload(1'800'000'000.0, entries));
        ASSERT_TRUE(e.run_until(first_done, 60'000));
        EXPECT_EQ(e.engine->split_transfers().transfers(), 1u);
        if (close) e.sim.take(e.client, e.client->close_link(link));
        ASSERT_TRUE(e.run_until(
            [&] {
                return close ? !e.pn.events_of<ev::LinkClosed>().empty()
                             : !e.pn.events_of<ev::ResourceFailed>().empty();
            },
            600'000));
        e.pump();
        EXPECT_TRUE(e.split_nothing_held());
        EXPECT_EQ(e.stored_of(entries), 0u);
        for (const auto& d : e.client.events_of<ev::ResourceCompleted>())
            EXPECT_NE(d.segment_index, d.segment_count);
    }
}

// A split transfer that finds too little room beside those being gathered is refused at its
// advertisement, and the operator is told so.
TEST(EngineSplitTransfer, OneWithoutRoomIsRefusedWithALine) {
    vorlane_core::test::LogCaptureGuard log({kEngineTarget});
    const Bytes payload = vorlane_umbel::encode_sync_payload(1.0, SplitSim::six_entries());
    SplitSim e([&](EngineSettings& s) { s.split_bytes_cap = payload.size() + 10; });
    const LinkId first = e.validated_link(0x42), second = e.validated_link(0x43);
    // The second advertisement comes while the first transfer is gathered.
    e.send_resource(first, payload);
    e.send_resource(second, payload);
    ASSERT_TRUE(e.run_until(
        [&] {
            for (const auto& f : e.client.events_of<ev::ResourceFailed>())
                if (f.link_id == second) return true;
            return false;
        },
        10'000));
    EXPECT_FALSE(e.engine->split_transfers().holds(second));
    const auto refused = log->matching("refused at its advertisement");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find(second.hex()), std::string::npos) << refused[0];
    EXPECT_NE(refused[0].find("split transfers being gathered leave room for only 10 bytes"),
              std::string::npos)
        << refused[0];
}

}  // namespace
}  // namespace pelmard::test
