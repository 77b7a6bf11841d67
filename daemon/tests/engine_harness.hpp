// The engine on a node core in the in-memory simulation, with the driver's part played by the
// test as the driver plays it (vorlane_std::test::DrivenNode): every event of the node core goes
// to on_event, of the hooks' own output only the link ends, every tick of the node is followed
// by on_tick, and what the hooks return goes back into the simulation. A second node core is
// the client that links to the engine's destinations and uploads.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/src/destination.hpp"
#include "core/src/node/node.hpp"
#include "core/tests/node_link_harness.hpp"
#include "core/tests/node_sim.hpp"
#include "core/tests/transport_harness.hpp"
#include "daemon/src/engine/engine.hpp"
#include "std/tests/driven_node.hpp"
#include "std/tests/temp_dir.hpp"
#include "umbel/src/propagation_node/transfer.hpp"
#include "umbel/src/stamp/stamp.hpp"

namespace pelmard::test {

using vorlane_core::Identity;
using vorlane_core::test::kWall;
using vorlane_core::test::NodeSim;
namespace ev = vorlane_core::node_event;

// A peer store in memory, shared with the test so it can look at what was saved.
struct MemoryPeerStore final : vorlane_std::PeerStore {
    std::shared_ptr<std::vector<vorlane_std::StoredPeer>> records =
        std::make_shared<std::vector<vorlane_std::StoredPeer>>();
    std::expected<void, vorlane_std::StorageError> upsert(
        const vorlane_std::StoredPeer& p) override {
        for (auto& r : *records)
            if (r.destination_hash == p.destination_hash) {
                r = p;
                return {};
            }
        records->push_back(p);
        return {};
    }
    std::expected<void, vorlane_std::StorageError> remove(const DestinationHash& h) override {
        std::erase_if(*records, [&](const auto& r) { return r.destination_hash == h; });
        return {};
    }
    std::expected<std::vector<vorlane_std::StoredPeer>, vorlane_std::StorageError> peers()
        const override {
        return *records;
    }
};

// Holds the stamp worker's checks back while a test says so: a worker slower than anything the
// test does meanwhile, without a race against it. Its state is shared with the worker's thread,
// which may outlive the engine.
class StampGate {
public:
    StampGate() = default;
    StampGate(const StampGate&) = delete;
    StampGate& operator=(const StampGate&) = delete;
    ~StampGate() { release(); }

    // For EngineSettings::read_stamps: reads as the engine does once the gate is not held.
    vorlane_umbel::UploadStampReader reader() const {
        return [state = state_](ByteView data, std::uint8_t cost, bool want_value) {
            {
                std::unique_lock lock(state->mutex);
                state->released.wait(lock, [&] { return !state->held; });
            }
            return vorlane_umbel::read_upload_stamps(data, cost, want_value);
        };
    }
    // Checks that start from now on wait for release().
    void hold() {
        std::lock_guard lock(state_->mutex);
        state_->held = true;
    }
    void release() {
        {
            std::lock_guard lock(state_->mutex);
            state_->held = false;
        }
        state_->released.notify_all();
    }
    bool held() const {
        std::lock_guard lock(state_->mutex);
        return state_->held;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable released;
        bool held = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Keeps the engine's preparer busy with a job of its own, under a link no client has, until
// release(): the answers and sync transfers handed over meanwhile wait behind it. Its state is
// shared with the preparer's thread, which may outlive it.
class PreparerHold {
public:
    explicit PreparerHold(Preparer& preparer) {
        LinkId own;
        own.bytes.fill(0xee);
        const bool submitted =
            preparer
                .submit(own,
                        [state = state_] {
                            std::unique_lock lock(state->mutex);
                            state->holding = true;
                            state->changed.notify_all();
                            state->changed.wait(lock, [&] { return state->released; });
                            return Prepared{};
                        })
                .has_value();
        EXPECT_TRUE(submitted);
        std::unique_lock lock(state_->mutex);
        EXPECT_TRUE(state_->changed.wait_for(lock, std::chrono::seconds(10),
                                             [&] { return state_->holding; }));
    }
    PreparerHold(const PreparerHold&) = delete;
    PreparerHold& operator=(const PreparerHold&) = delete;
    ~PreparerHold() { release(); }
    void release() {
        {
            std::lock_guard lock(state_->mutex);
            state_->released = true;
        }
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Waits, within a bound, for each thread of the engine's own that holds work to finish a piece
// of it: a file the store writer wrote, an answer or sync transfer the preparer built, or an
// upload whose stamps the stamp worker read (unless the test holds the worker's checks back).
// True when one is there for a hook to take in. Nothing wakes the engine for them in a
// simulation: the test does, and its clock stands still meanwhile, as a loop's would for work
// that quick.
inline bool await_engine_threads(PropagationEngine& engine, bool stamps_held = false) {
    bool ready = false;
    if (engine.writes_in_flight() > 0) ready |= engine.wait_for_writes(std::chrono::seconds(10));
    if (engine.preparations_in_flight() > 0)
        ready |= engine.wait_for_preparations(std::chrono::seconds(10));
    if (!stamps_held && engine.stamp_jobs_in_flight() > 0)
        ready |= engine.wait_for_stamps(std::chrono::seconds(10));
    return ready;
}

inline vorlane_core::NodeCoreConfig engine_node_config() {
    vorlane_core::NodeCoreConfig c;
    c.max_incoming_resource_size = vorlane_std::driver::kDefaultMaxIncomingResourceSize;
    return c;
}

// A message of `size` bytes of `umbel_data` for `destination`, filled from `seed`.
inline Bytes umbel_data_of(std::size_t size, std::uint8_t seed,
                           const DestinationHash& destination = DestinationHash{}) {
    Bytes d(size);
    for (std::size_t i = 0; i < size; ++i)
        d[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    std::copy(destination.bytes.begin(), destination.bytes.end(), d.begin());
    return d;
}

inline Hash32 message_id_of(ByteView umbel_data) {
    return vorlane_umbel::transient_id(umbel_data).bytes;
}

struct EngineSim {
    vorlane_std::test::TempDir dir;
    // Open unless a test holds the engine's stamp checks back; it outlives the engine.
    StampGate stamps;
    NodeSim sim;
    NodeSim::Node& client = sim.add_node("client", engine_node_config());
    NodeSim::Node& pn = sim.add_node("pn", engine_node_config());
    Identity node_identity = Identity::from_rng(*pn->rng);
    std::shared_ptr<std::vector<vorlane_std::StoredPeer>> peer_records;
    std::unique_ptr<PropagationEngine> engine;
    std::optional<ConsoleReceiver> console;
    vorlane_std::test::DrivenNode driven{&pn};

    // `tweak` changes the settings before the engine is built.
    template <class Tweak>
    explicit EngineSim(Tweak tweak, std::vector<vorlane_std::StoredPeer> stored = {}) {
        sim.connect(client, 1, pn, 1);
        auto store = vorlane_std::FilePropagationStore::open(dir / "messagestore", 10'000'000);
        EXPECT_TRUE(store.has_value());
        EngineSettings s{node_identity, PropagationNode{.message_store = std::move(*store)}};
        s.node.stamp_cost = 0;
        s.node.stamp_cost_flexibility = 0;
        s.store_limit = 10'000'000;
        s.read_stamps = stamps.reader();
        auto peers = std::make_unique<MemoryPeerStore>();
        *peers->records = std::move(stored);
        peer_records = peers->records;
        s.peer_store = std::move(peers);
        tweak(s);
        engine = std::make_unique<PropagationEngine>(std::move(s));
        console = engine->take_console_receiver();
        driven.processor = engine.get();
        sim.tick = [this](vorlane_core::NodeCore& core) {
            if (&core != pn.core.get() || !engine) return core.tick();
            return driven.tick(core, sim.now_ms());
        };
        // The first hook builds the running state.
        take_hooks(engine->on_tick(*pn, sim.now_ms()));
    }
    EngineSim() : EngineSim([](EngineSettings&) {}) {}

    EngineState& state() { return *engine->state(); }
    DestinationHash propagation() { return state().propagation_destination; }
    DestinationHash control() { return state().control_destination; }

    // What a hook the test ran gave, taken as the loop takes it.
    void take_hooks(NodeOutput out) { driven.take_hooks(sim, std::move(out)); }
    // Shows the engine the events it has not seen and takes what it gave.
    void catch_up() { take_hooks({}); }
    // Carries frames and hook outputs until nothing moves.
    void pump() {
        for (int round = 0; round < 10'000; ++round) {
            sim.settle();
            NodeOutput out = driven.feed();
            // Let go of at once, as the driver does after the lock: the store writer's wake is
            // among it, and the wait below would otherwise sit out its bound for a writer that
            // was never woken.
            out.released.clear();
            if (engine && await_engine_threads(*engine, stamps.held()))
                out.merge(driven.follow(engine->on_tick(*pn, sim.now_ms())));
            const bool idle = out.actions.empty() && out.events.empty();
            if (!idle || out.next_deadline_ms) sim.take(pn, std::move(out));
            driven.shown();
            if (idle && (!pn.reported_deadline || *pn.reported_deadline > sim.now_ms())) return;
            if (idle) sim.advance(1);
        }
        ADD_FAILURE() << "the simulation did not settle";
    }
    // Moves the clock on in small steps, pumping on the way.
    void run(std::uint64_t ms) {
        for (std::uint64_t t = 0; t < ms; t += 5) {
            sim.advance(5);
            pump();
        }
    }

    // Until every upload handed to the stamp worker is back and processed, within a bound.
    bool settle_stamps() {
        return vorlane_std::test::wait_until(
            [&] {
                sim.advance(10);
                pump();
                return engine->stamp_jobs_in_flight() == 0 && engine->queued_work() == 0;
            },
            std::chrono::seconds(60));
    }

    LinkId open_link(const DestinationHash& to) {
        auto r = client->open_link(to, node_identity.ed25519_public());
        EXPECT_TRUE(r.has_value());
        sim.take(client, std::move(r->output));
        pump();
        return r->link_id;
    }
    void identify(const LinkId& link, const Identity& who) {
        auto out = client->identify_on_link(link, who);
        ASSERT_TRUE(out.has_value());
        sim.take(client, std::move(*out));
        pump();
    }
    // Sends a data packet on the link; its packet hash.
    Hash32 send_packet(const LinkId& link, ByteView data) {
        auto sent = client->send_on_link(link, data);
        EXPECT_TRUE(sent.has_value());
        if (!sent) return {};
        sim.take(client, std::move(sent->output));
        return sent->receipt;
    }
    void send_resource(const LinkId& link, ByteView data) {
        auto sent = client->send_resource(link, data, std::nullopt, false);
        ASSERT_TRUE(sent.has_value());
        sim.take(client, std::move(sent->output));
    }
    // The response to a request, or none.
    std::optional<Bytes> request(const LinkId& link, std::string_view path,
                                 std::optional<ByteView> data = std::nullopt) {
        auto sent = client->send_request(link, path, data);
        EXPECT_TRUE(sent.has_value());
        if (!sent) return std::nullopt;
        sim.take(client, std::move(sent->output));
        for (int i = 0; i < 400; ++i) {
            pump();
            for (const auto& r : client.events_of<ev::ResponseReceived>())
                if (r.request_id == sent->request_id) return r.data;
            sim.advance(5);
        }
        return std::nullopt;
    }
    bool proven(const Hash32& packet_hash) const {
        for (const auto& c : client.events_of<ev::LinkDeliveryConfirmed>())
            if (c.packet_hash == packet_hash) return true;
        return false;
    }
    std::vector<ConsoleEvent> console_events() {
        std::vector<ConsoleEvent> out;
        while (auto e = console->try_receive())
            out.push_back(std::move(*e));
        return out;
    }
};

// A resource proof on the simulated wire.
inline bool is_resource_proof(const NodeSim::Frame& f) {
    return vorlane_core::test::frame_type(f.bytes) == vorlane_core::PacketType::Proof &&
           vorlane_core::test::has_context(f, vorlane_core::PacketContext::ResourcePrf);
}

// A stamp for `umbel_data` whose value is exactly `value`.
inline vorlane_umbel::PropagationStamp stamp_of_value(ByteView umbel_data, unsigned value) {
    const Hash32 id = message_id_of(umbel_data);
    vorlane_core::SeededRandom rng(value * 7919 + umbel_data.size());
    const std::atomic<bool> cancel{false};
    for (;;) {
        auto s =
            vorlane_umbel::generate_stamp_streamed(id, vorlane_umbel::kPropagationStampRounds,
                                                   vorlane_umbel::kStampChunk, value, cancel, rng);
        if (!s) continue;
        if (vorlane_umbel::stamp_value_streamed(id, vorlane_umbel::kPropagationStampRounds,
                                                vorlane_umbel::kStampChunk, *s) == value)
            return *s;
    }
}

}  // namespace pelmard::test
