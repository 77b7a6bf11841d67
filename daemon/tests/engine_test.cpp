// The propagation engine on a simulated node: uploads in both forms, duplicates, proofs,
// stamps, the resource limit, eviction, control requests and the drain.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/tests/node_link_harness.hpp"
#include "daemon/src/engine/downloads.hpp"
#include "daemon/tests/engine_harness.hpp"
#include "umbel/src/propagation_node/stats.hpp"

namespace pelmard::test {
namespace {

using vorlane_core::test::EventCaptureGuard;

Bytes upload_of(ByteView umbel_data, const vorlane_umbel::PropagationStamp& stamp = {}) {
    return vorlane_umbel::encode_upload(umbel_data, stamp, 1'800'000'000.0);
}

// The message as the store keeps it: `umbel_data`, then a stamp of zeros.
Bytes stored_of(const Bytes& umbel_data) {
    Bytes out = umbel_data;
    out.resize(umbel_data.size() + vorlane_umbel::kPropagationStampSize);
    return out;
}

std::size_t files_in(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().size() > 64) ++n;
    return n;
}

TEST(EngineUpload, PacketIsStoredThenProven) {
    EventCaptureGuard events;
    EngineSim e;
    const LinkId link = e.open_link(e.propagation());
    const Bytes data = umbel_data_of(200, 1);
    const Hash32 id = message_id_of(data);
    // The proof must not leave the node before the message is on disk.
    bool proof_before_write = false;
    e.sim.drop_if = [&](const NodeSim::Frame& f) {
        if (f.from == "pn" && vorlane_core::test::is_packet_proof(f))
            proof_before_write |= !e.state().node.message_store.contains(id);
        return false;
    };
    const Hash32 packet = e.send_packet(link, upload_of(data));
    e.pump();
    EXPECT_TRUE(e.proven(packet));
    EXPECT_FALSE(proof_before_write);
    ASSERT_TRUE(e.state().node.message_store.contains(id));
    EXPECT_EQ(*e.state().node.message_store.read(id), [&] {
        Bytes b = data;
        b.resize(b.size() + 32, 0);
        return b;
    }());
    const auto accepts = events->of_kind("PN_ACCEPT");
    ASSERT_EQ(accepts.size(), 1u);
    EXPECT_EQ(accepts[0].field("tid"), vorlane_core::to_hex(id));
    EXPECT_EQ(accepts[0].field("bytes"), "232");
    EXPECT_EQ(accepts[0].field("dup"), "false");
    EXPECT_EQ(accepts[0].field("via"), "packet");
    bool stored_line = false;
    for (const auto& c : e.console_events())
        if (auto* s = std::get_if<ConsoleEvent::Stored>(&c.kind))
            stored_line |= s->message_id == id && !s->duplicate;
    EXPECT_TRUE(stored_line);
    EXPECT_EQ(e.state().client_received, 1u);
    // The link stays, and with its packet proven nothing of it is kept.
    EXPECT_NE(e.pn->get_link(link), nullptr);
    EXPECT_FALSE(e.engine->holds_link(link));
}

TEST(EngineUpload, ResourceThenDuplicate) {
    EventCaptureGuard events;
    EngineSim e;
    const LinkId link = e.open_link(e.propagation());
    const Bytes data = umbel_data_of(3000, 2);
    e.send_resource(link, upload_of(data));
    e.run(200);
    e.send_resource(link, upload_of(data));
    e.run(200);
    const auto accepts = events->of_kind("PN_ACCEPT");
    ASSERT_EQ(accepts.size(), 2u);
    EXPECT_EQ(accepts[0].field("via"), "resource");
    EXPECT_EQ(accepts[0].field("dup"), "false");
    EXPECT_EQ(accepts[1].field("dup"), "true");
    EXPECT_EQ(files_in(e.dir / "messagestore"), 1u);
    EXPECT_EQ(e.state().client_received, 1u);
}

// The sender of a resource upload counts it delivered once the proof comes: the node keeps the
// proof back until the message is on disk.
TEST(EngineUpload, AResourceIsProvenOnlyOnceItsMessageIsStored) {
    EngineSim e;
    const LinkId link = e.open_link(e.propagation());
    const Bytes data = umbel_data_of(3000, 4);
    const Hash32 id = message_id_of(data);
    std::size_t proofs = 0;
    bool proof_before_write = false;
    e.sim.drop_if = [&](const NodeSim::Frame& f) {
        if (f.from == "pn" && is_resource_proof(f)) {
            ++proofs;
            proof_before_write |= !e.state().node.message_store.contains(id);
        }
        return false;
    };
    e.send_resource(link, upload_of(data));
    e.run(300);
    EXPECT_EQ(proofs, 1u);
    EXPECT_FALSE(proof_before_write);
    EXPECT_TRUE(e.state().node.message_store.contains(id));
    ASSERT_EQ(e.client.events_of<ev::ResourceCompleted>().size(), 1u);
    EXPECT_TRUE(e.client.events_of<ev::ResourceCompleted>()[0].outgoing);
}

// A store that cannot write: the sender gets no proof, nothing is indexed, the reason is said
// once, and the node takes the next upload as soon as the disk works again.
TEST(EngineUpload, AFailedWriteProvesNothingAndIndexesNothing) {
    EventCaptureGuard events;
    EngineSim e;
    const LinkId link = e.open_link(e.propagation());
    const auto store_dir = e.dir / "messagestore";
    const Bytes packet_data = umbel_data_of(200, 5), resource_data = umbel_data_of(3000, 6);
    // The store's directory gone (a mode would not stop the tests' root): every write fails.
    std::filesystem::remove(store_dir);
    const Hash32 packet = e.send_packet(link, upload_of(packet_data));
    e.send_resource(link, upload_of(resource_data));
    e.run(300);
    EXPECT_FALSE(e.proven(packet));
    EXPECT_TRUE(e.client.events_of<ev::ResourceCompleted>().empty());
    EXPECT_FALSE(e.state().node.message_store.contains(message_id_of(packet_data)));
    EXPECT_FALSE(e.state().node.message_store.contains(message_id_of(resource_data)));
    EXPECT_EQ(e.state().node.message_store.bytes_reserved(), 0u);
    EXPECT_TRUE(events->of_kind("PN_ACCEPT").empty());
    const auto rejects = events->of_kind("PN_REJECT");
    ASSERT_EQ(rejects.size(), 2u);
    EXPECT_EQ(rejects[0].field("reason"), "store_failed");
    EXPECT_EQ(rejects[0].field("via"), "packet");
    EXPECT_EQ(rejects[1].field("via"), "resource");
    EXPECT_EQ(e.state().client_received, 0u);

    // The disk is back: the sender's retry is stored and proven.
    std::filesystem::create_directory(store_dir);
    const Hash32 again = e.send_packet(link, upload_of(packet_data));
    e.pump();
    EXPECT_TRUE(e.proven(again));
    EXPECT_TRUE(e.state().node.message_store.contains(message_id_of(packet_data)));
}

TEST(EngineUpload, ProofRequestsPairWithPacketsInOrder) {
    EngineSim e;
    const LinkId link = e.open_link(e.propagation());
    // The first packet is no upload: only the second, stored, may be proven.
    const Hash32 first = e.send_packet(link, Bytes{0x92, 0x01, 0x90});
    const Hash32 second = e.send_packet(link, upload_of(umbel_data_of(150, 3)));
    e.sim.settle();
    // Both proof requests before both packets.
    std::stable_partition(
        e.pn.events.begin() + static_cast<std::ptrdiff_t>(e.driven.fed), e.pn.events.end(),
        [](const auto& ev) { return std::holds_alternative<ev::LinkProofRequested>(ev); });
    e.pump();
    EXPECT_TRUE(e.proven(second));
    EXPECT_FALSE(e.proven(first));
}

TEST(EngineUpload, FilesWrittenAtOnceAreTakenUpAShareAHook) {
    EngineSim e;
    const LinkId link = e.open_link(e.propagation());
    constexpr std::size_t kPackets = 40;
    std::vector<Hash32> packets;
    for (std::size_t i = 0; i < kPackets; ++i)
        packets.push_back(
            e.send_packet(link, upload_of(umbel_data_of(150, static_cast<std::uint8_t>(i)))));
    e.sim.settle();
    // Judged as they come, their files are written while the next are judged, and mostly come
    // back together.
    e.catch_up();
    const auto proofs = [&] {
        return static_cast<std::size_t>(
            std::count_if(e.sim.frames.begin(), e.sim.frames.end(), [](const auto& f) {
                return f.from == "pn" && vorlane_core::test::is_packet_proof(f);
            }));
    };
    // Each proof is a signature under the node-core lock: a hook proves at most 16, and one
    // that leaves files untaken asks for the next hook at once.
    for (int hook = 0; hook < 200 && proofs() < kPackets; ++hook) {
        ASSERT_TRUE(e.engine->wait_for_disk(std::chrono::seconds(10)));
        const std::size_t before = proofs();
        NodeOutput out = e.engine->on_tick(*e.pn, e.sim.now_ms());
        const bool again = out.next_deadline_ms && *out.next_deadline_ms <= e.sim.now_ms();
        e.take_hooks(std::move(out));
        e.sim.settle();
        const std::size_t proven = proofs() - before;
        EXPECT_LE(proven, 16u);
        if (proven == 16 && proofs() < kPackets) {
            EXPECT_TRUE(again);
        }
    }
    for (const Hash32& p : packets)
        EXPECT_TRUE(e.proven(p));
}

TEST(EngineUpload, StampAtTheFlexibleFloor) {
    EventCaptureGuard events;
    EngineSim e([](EngineSettings& s) {
        s.node.stamp_cost = 16;
        s.node.stamp_cost_flexibility = 3;
    });
    struct Case {
        unsigned value;
        bool stored;
    };
    for (const Case c : {Case{13, true}, Case{12, false}}) {
        SCOPED_TRACE(c.value);
        const LinkId link = e.open_link(e.propagation());
        const Bytes data = umbel_data_of(180, static_cast<std::uint8_t>(c.value));
        e.send_packet(link, upload_of(data, stamp_of_value(data, c.value)));
        ASSERT_TRUE(e.settle_stamps());
        e.pump();
        const Hash32 id = message_id_of(data);
        EXPECT_EQ(e.state().node.message_store.contains(id), c.stored);
        if (c.stored) {
            EXPECT_EQ(e.state().node.message_store.find(id)->stamp_value, 13);
            continue;
        }
        bool replied = false, closed = false;
        for (const auto& d : e.client.events_of<ev::LinkDataReceived>())
            replied |= d.link_id == link && d.data == Bytes{0x91, 0xcc, 0xf5};
        for (const auto& cl : e.client.events_of<ev::LinkClosed>())
            closed |= cl.link_id == link;
        EXPECT_TRUE(replied);
        EXPECT_TRUE(closed);
        ASSERT_EQ(events->of_kind("PN_REJECT").size(), 1u);
        EXPECT_EQ(events->of_kind("PN_REJECT")[0].field("reason"), "invalid_stamp");
    }
}

// A client's upload is taken only when one download answer can carry its message: with a sync
// limit of 2 kB an answer carries 2000 bytes as the planning counts them (24, and 16 beside the
// message), so a message of 1960 stored bytes. One a little larger is judged and refused; one
// whose upload is plainly larger is refused at its advertisement, with a line for the operator.
TEST(EngineUpload, AnUploadIsTakenOnlyWhenADownloadAnswerCarriesIt) {
    vorlane_core::test::LogCaptureGuard log({kEngineTarget});
    // Lines below info are not the operator's.
    vorlane_core::log::target(kEngineTarget).set_level(vorlane_core::log::Level::Info);
    EngineSim e([](EngineSettings& s) { s.node.sync_limit_kb = 2; });
    ASSERT_EQ(max_collectable_size(2), 1960u);
    struct Case {
        std::size_t stored;
        bool taken;
    };
    for (const Case c : {Case{1960, true}, Case{1961, false}, Case{1990, false}}) {
        SCOPED_TRACE(c.stored);
        // A link each: a sender whose upload is not proven waits for the proof on its link.
        const LinkId link = e.open_link(e.propagation());
        const Bytes data = umbel_data_of(c.stored - 32, static_cast<std::uint8_t>(c.stored));
        e.send_resource(link, upload_of(data));
        e.run(300);
        EXPECT_EQ(e.state().node.message_store.contains(message_id_of(data)), c.taken);
    }
    // Only the message taken was proven; the one refused at its advertisement failed at once.
    std::size_t proven = 0;
    for (const auto& done : e.client.events_of<ev::ResourceCompleted>())
        proven += done.outgoing;
    EXPECT_EQ(proven, 1u);
    EXPECT_GE(e.client.events_of<ev::ResourceFailed>().size(), 1u);
    EXPECT_EQ(e.pn.events_of<ev::ResourceCompleted>().size(), 2u);
    const auto refused = log->matching("refused at its advertisement");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("upload of 2004 bytes"), std::string::npos) << refused[0];
}

TEST(EngineUpload, ControlLinkKeepsItsResourceStrategy) {
    EngineSim e;
    const LinkId link = e.open_link(e.control());
    ASSERT_TRUE(e.pn->get_link(link));
    EXPECT_EQ(e.pn->get_link(link)->resource_strategy, vorlane_core::ResourceStrategy::AcceptNone);
    const Bytes data = umbel_data_of(1000, 5);
    e.send_resource(link, upload_of(data));
    e.run(200);
    EXPECT_TRUE(e.state().node.message_store.empty());
    EXPECT_TRUE(e.pn.events_of<ev::ResourceCompleted>().empty());
}

// ---------------------------------------------------------------------------------------------

TEST(EngineEviction, HeaviestScoreGoesFirstAndOnlyUntilThereIsRoom) {
    vorlane_std::test::TempDir dir;
    auto store = vorlane_std::FilePropagationStore::open(dir / "store", 30'000);
    ASSERT_TRUE(store);
    PropagationNode node{.message_store = std::move(*store)};
    node.stamp_cost = 0;
    node.stamp_cost_flexibility = 0;
    const std::uint64_t now = 1'800'000'000;
    const Bytes old_small = umbel_data_of(10'000 - 32, 1);
    const Bytes young_large = umbel_data_of(15'000 - 32, 2);
    auto put = [&](const Bytes& d, std::uint64_t received) {
        Bytes content = d;
        content.resize(d.size() + 32);
        ASSERT_TRUE(node.message_store.write(message_id_of(d), received, 0, content));
    };
    put(old_small, now - 8 * 86'400);
    put(young_large, now - 86'400);
    const Bytes incoming = umbel_data_of(10'000 - 32, 3);
    AcceptResult r =
        node.accept_message(stored_of(incoming), message_id_of(incoming), now, StampCheck{});
    auto* accepted = std::get_if<AcceptResult::Accepted>(&r.value);
    ASSERT_NE(accepted, nullptr);
    ASSERT_EQ(accepted->evicted.size(), 1u);
    EXPECT_EQ(accepted->evicted[0].message_id, message_id_of(old_small));
    EXPECT_EQ(accepted->evicted[0].age_secs, 8u * 86'400);
    EXPECT_TRUE(node.message_store.contains(message_id_of(young_large)));
    // Taken in hand with its room; indexed (and seen) once the engine has its file written.
    ASSERT_TRUE(accepted->pending.has_value());
    EXPECT_EQ(accepted->content.size(), 10'000u);
    EXPECT_FALSE(node.message_store.contains(message_id_of(incoming)));
    EXPECT_EQ(node.message_store.bytes_reserved(), 10'000u);
    node.message_store.commit(*accepted->pending);

    // A message larger than the whole store empties nothing.
    const Bytes huge = umbel_data_of(40'000, 4);
    r = node.accept_message(stored_of(huge), message_id_of(huge), now, StampCheck{});
    ASSERT_TRUE(std::holds_alternative<AcceptResult::StoreFailed>(r.value));
    EXPECT_EQ(node.message_store.size(), 2u);
}

TEST(EngineEviction, SeenButPurgedIsADuplicate) {
    vorlane_std::test::TempDir dir;
    PropagationNode node{.message_store = *vorlane_std::FilePropagationStore::open(dir / "s", 1e6)};
    const Bytes d = umbel_data_of(200, 9);
    node.seen_messages[message_id_of(d)] = 1;
    AcceptResult r = node.accept_message(stored_of(d), message_id_of(d), 5, StampCheck{});
    ASSERT_TRUE(std::holds_alternative<AcceptResult::Accepted>(r.value));
    EXPECT_TRUE(std::get<AcceptResult::Accepted>(r.value).duplicate);
    EXPECT_TRUE(node.message_store.empty());
}

// ---------------------------------------------------------------------------------------------

TEST(EngineControl, AccessAndReplies) {
    const Identity allowed = Identity::from_rng(*std::make_unique<vorlane_core::SeededRandom>(7));
    const Identity stranger = Identity::from_rng(*std::make_unique<vorlane_core::SeededRandom>(8));
    EngineSim e([&](EngineSettings& s) { s.control_allowed = {allowed.hash()}; });
    Bytes hash16, as_string, short_hash;
    vorlane_core::msgpack::write_bin(hash16, Bytes(16, 0x33));
    vorlane_core::msgpack::write_str(as_string, std::string(16, 'x'));
    vorlane_core::msgpack::write_bin(short_hash, Bytes(15, 0x33));
    struct Case {
        const char* what;
        const Identity* who;
        std::string path;
        Bytes data;
        Bytes reply;  // empty: a statistics map
    };
    const Case cases[] = {
        {"anonymous", nullptr, "/pn/get/stats", {}, {0xcc, 0xf0}},
        {"not listed", &stranger, "/pn/get/stats", {}, {0xcc, 0xf1}},
        {"string hash", &allowed, "/pn/peer/sync", as_string, {0xcc, 0xf4}},
        {"15 bytes", &allowed, "/pn/peer/unpeer", short_hash, {0xcc, 0xf4}},
        {"unknown peer", &allowed, "/pn/peer/sync", hash16, {0xcc, 0xfd}},
        {"unknown peer", &allowed, "/pn/peer/unpeer", hash16, {0xcc, 0xfd}},
        {"listed", &allowed, "/pn/get/stats", {}, {}},
        {"own identity", &e.node_identity, "/pn/get/stats", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const LinkId link = e.open_link(e.control());
        if (c.who) e.identify(link, *c.who);
        auto reply = e.request(link, c.path,
                               c.data.empty() ? std::nullopt : std::optional<ByteView>(c.data));
        ASSERT_TRUE(reply.has_value());
        if (!c.reply.empty()) {
            EXPECT_EQ(*reply, c.reply);
            continue;
        }
        // Larger than a packet: it came as a response resource.
        EXPECT_FALSE(e.pn->response_fits_packet(link, reply->size()));
        auto stats = vorlane_umbel::decode_stats_response(*reply);
        auto* s = std::get_if<vorlane_umbel::StatsReply::Stats>(&stats.value);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->stats->identity_hash, e.node_identity.hash());
        EXPECT_EQ(s->stats->destination_hash, e.propagation());
    }
}

// ---------------------------------------------------------------------------------------------

TEST(EngineDrain, QueuedUploadIsStoredBeforeDoneAndNewOnesAreRefused) {
    EngineSim e;
    const LinkId link = e.open_link(e.propagation());
    const Bytes first = umbel_data_of(2000, 1);
    e.send_resource(link, upload_of(first));
    auto drain = e.engine->drain_handle();
    // Until the completed resource waits in the queue, proven to its sender but not stored.
    for (int i = 0; i < 1000 && e.engine->queued_work() == 0; ++i) {
        e.sim.settle();
        NodeOutput out;
        auto& d = e.driven;
        d.fed = std::max(d.fed, d.fed_through);
        while (d.fed < e.pn.events.size() && e.engine->queued_work() == 0)
            out.merge(d.answer({&e.pn.events[d.fed++], 1}));
        const std::size_t before = e.pn.events.size();
        e.sim.take(e.pn, std::move(out));
        if (d.fed == before) d.shown();
        if (e.engine->queued_work() == 0) e.sim.advance(1);
    }
    ASSERT_EQ(e.engine->queued_work(), 1u);
    EXPECT_FALSE(e.state().node.message_store.contains(message_id_of(first)));
    drain->request();
    EXPECT_FALSE(drain->done());
    e.pump();
    EXPECT_TRUE(drain->wait_for(std::chrono::milliseconds(0)));
    EXPECT_TRUE(e.state().node.message_store.contains(message_id_of(first)));

    const Bytes second = umbel_data_of(2000, 2);
    e.send_resource(link, upload_of(second));
    e.run(300);
    EXPECT_FALSE(e.state().node.message_store.contains(message_id_of(second)));
    EXPECT_EQ(e.client.events_of<ev::ResourceFailed>().size(), 1u);
}

// A transfer still coming in when the drain starts would be proven by the node core on
// completion, after a drain already done had let the node stop: the drain waits for it.
TEST(EngineDrain, TransferComingInHoldsTheDrainUntilItEnds) {
    EngineSim e;
    e.pump();
    auto drain = e.engine->drain_handle();
    // What an accepted advertisement claims until its transfer ends.
    auto transfer = e.pn->incoming_resource_budget.claim(2000);
    ASSERT_TRUE(transfer.has_value());
    drain->request();
    e.run(500);
    EXPECT_FALSE(drain->done());
    transfer.reset();
    e.run(200);
    EXPECT_TRUE(drain->wait_for(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace pelmard::test

namespace pelmard::test {
namespace {

TEST(EngineBackpressure, StampBacklogAtItsCapRefusesNewUploads) {
    auto log = vorlane_core::test::LogCapture::install({kEngineTarget});
    struct Restore {
        ~Restore() { vorlane_core::log::set_text_sink(nullptr); }
    } restore;
    EngineSim e([](EngineSettings& s) {
        s.node.stamp_cost = 1;
        s.stamp_bytes_in_flight_cap = 1;
    });
    const LinkId batch_link = e.open_link(e.propagation());
    const LinkId link = e.open_link(e.propagation());
    // A batch of 8 messages whose check the worker holds while the uploads below come.
    e.stamps.hold();
    std::vector<Bytes> entries;
    for (int i = 0; i < 8; ++i) {
        Bytes entry = umbel_data_of(113, static_cast<std::uint8_t>(i));
        entry.resize(145);
        entries.push_back(entry);
    }
    Bytes batch;
    vorlane_core::msgpack::write_array_len(batch, 2);
    vorlane_core::msgpack::write_f64(batch, 1.0);
    vorlane_core::msgpack::write_array_len(batch, 8);
    for (const auto& entry : entries)
        vorlane_core::msgpack::write_bin(batch, entry);
    e.send_resource(batch_link, batch);
    for (int i = 0; i < 200 && e.engine->stamp_bytes_in_flight() == 0; ++i)
        e.run(5);
    ASSERT_GT(e.engine->stamp_bytes_in_flight(), 0u);

    const Bytes data = umbel_data_of(150, 1);
    const Bytes upload = upload_of(data, stamp_of_value(data, 1));
    const Hash32 refused = e.send_packet(link, upload);
    e.pump();
    e.send_resource(link, upload_of(umbel_data_of(1000, 2)));
    e.run(100);
    EXPECT_FALSE(e.proven(refused));
    EXPECT_EQ(e.client.events_of<ev::ResourceFailed>().size(), 1u);
    EXPECT_EQ(log->matching("wait for their stamp check").size(), 1u);

    // Once the worker caught up, the sender's retry goes through.
    e.stamps.release();
    ASSERT_TRUE(e.settle_stamps());
    const Hash32 retried = e.send_packet(link, upload);
    ASSERT_TRUE(e.settle_stamps());
    e.pump();
    EXPECT_TRUE(e.proven(retried));
    EXPECT_TRUE(e.state().node.message_store.contains(message_id_of(data)));
}

}  // namespace
}  // namespace pelmard::test
