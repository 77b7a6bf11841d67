// The propagation engine's intake: stamp-free messages of 400 stored bytes uploaded as link
// packets by a client core to the engine's core over a wire in memory, with 1, 8 or 64
// uploads in flight, from the upload until its proof is back at the client (the proof leaves
// only once the message is on disk). The driver's part is played here: events go to the
// hooks, and the store writer's wake calls on_tick.
//
// Floors, on the same bytes in the same directory:
//  (a) SHA-256 of the message and one durable write of it, one message at a time;
//  (b) the same bytes written as batches of 64 new files that share their syncs.
// Goals at 64 in flight: at least 10x (a) and 0.5 of (b); at 1 in flight, a latency from upload
// to proof within (a)'s time per message + 1 ms. Counters: the time of each hook call, p50 and
// p99 (the node-core lock is held that long; goal p99 <= 0.5 ms), and the latency per upload.
#include "bench/floors.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "bench/engine_fixture.hpp"
#include "bench/node_pair.hpp"
#include "daemon/src/engine/engine.hpp"
#include "std/tests/temp_dir.hpp"
#include "umbel/src/propagation_node/transfer.hpp"

using namespace vorlane_core;
namespace files = vorlane_core::bench::floors::files;
namespace floors = vorlane_core::bench::floors;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kUmbelData = 368;  // 400 bytes stored with the stamp
constexpr std::size_t kLinks = 8;

double micros(SteadyClock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

vorlane_std::driver::NodeEvent driver_event(const NodeEvent& e) {
    return std::visit([](const auto& x) -> vorlane_std::driver::NodeEvent { return x; }, e);
}

// A client core and the engine's core on one wire, the hooks driven as the driver does.
struct Intake {
    vorlane_std::test::TempDir dir;
    std::unique_ptr<NodeCore> client = bench::make_node(Clock(), 1);
    std::unique_ptr<NodeCore> pn = bench::make_node(Clock(), 2);
    Identity identity = Identity::from_rng(*pn->rng);
    std::unique_ptr<pelmard::PropagationEngine> engine;
    std::vector<LinkId> links;
    std::deque<std::pair<NodeCore*, Bytes>> wire;
    // Packet receipts of uploads waiting for their proof: when each was sent.
    std::map<Hash32, SteadyClock::time_point> waiting;
    std::vector<double> hook_us;
    std::vector<double> latency_us;
    std::size_t proven = 0;
    std::mutex mutex;
    std::condition_variable woken_cv;
    bool woken = false;

    Intake() {
        auto store = vorlane_std::FilePropagationStore::open(dir.path(), UINT64_MAX);
        if (!store) std::abort();
        engine = pelmard::bench::stamp_free_engine(identity, std::move(*store));
        engine->on_attach([this] {
            std::lock_guard lock(mutex);
            woken = true;
            woken_cv.notify_one();
        });
        carry(pn.get(), engine->on_tick(*pn, pn->now_ms()));
        const DestinationHash to = engine->state()->propagation_destination;
        for (std::size_t i = 0; i < kLinks; ++i) {
            auto opened = client->open_link(to, identity.ed25519_public());
            if (!opened) std::abort();
            links.push_back(opened->link_id);
            carry(client.get(), std::move(opened->output));
        }
    }

    NodeCore* other(const NodeCore* n) const { return n == client.get() ? pn.get() : client.get(); }

    // Runs one hook on the engine's core, timed.
    template <class Hook>
    NodeOutput timed(Hook&& hook) {
        const auto t0 = SteadyClock::now();
        NodeOutput out = hook();
        hook_us.push_back(micros(SteadyClock::now() - t0));
        return out;
    }

    // Carries `out` and all it causes until the wire is quiet.
    void carry(NodeCore* from, NodeOutput out) {
        std::deque<std::pair<NodeCore*, NodeOutput>> outputs;
        outputs.emplace_back(from, std::move(out));
        while (!outputs.empty()) {
            auto [at, o] = std::move(outputs.front());
            outputs.pop_front();
            if (at == pn.get() && !o.events.empty()) {
                // One batch of events under one lock, as the driver calls them.
                NodeOutput hooks = timed([&] {
                    NodeOutput merged;
                    for (const auto& e : o.events)
                        merged.merge(engine->on_event(*pn, driver_event(e)));
                    return merged;
                });
                if (!hooks.actions.empty() || !hooks.events.empty())
                    outputs.emplace_back(pn.get(), std::move(hooks));
                if (hooks.next_deadline_ms && *hooks.next_deadline_ms <= pn->now_ms())
                    outputs.emplace_back(pn.get(),
                                         timed([&] { return engine->on_tick(*pn, pn->now_ms()); }));
            }
            if (at == client.get()) {
                for (const auto& e : o.events)
                    if (const auto* c = std::get_if<node_event::LinkDeliveryConfirmed>(&e))
                        if (auto it = waiting.find(c->packet_hash); it != waiting.end()) {
                            latency_us.push_back(micros(SteadyClock::now() - it->second));
                            waiting.erase(it);
                            ++proven;
                        }
            }
            for (auto& action : o.actions)
                std::visit([&](auto& x) { wire.emplace_back(other(at), std::move(x.data)); },
                           action);
            while (!wire.empty()) {
                auto [to, frame] = std::move(wire.front());
                wire.pop_front();
                outputs.emplace_back(to, to->handle_inbound(bench::Pair::kWire, frame));
            }
        }
    }

    void send(std::size_t n, const Bytes& body) {
        auto sent = client->send_on_link(links[n % kLinks], body);
        if (!sent) std::abort();
        waiting.emplace(sent->receipt, SteadyClock::now());
        carry(client.get(), std::move(sent->output));
    }

    // Waits for the store writer's wake, then lets on_tick take its outcomes.
    void collect() {
        {
            std::unique_lock lock(mutex);
            woken_cv.wait_for(lock, std::chrono::seconds(5), [&] { return woken; });
            woken = false;
        }
        carry(pn.get(), timed([&] { return engine->on_tick(*pn, pn->now_ms()); }));
    }
};

// Distinct upload bodies: no message of a run is a duplicate of another.
Bytes body_of(std::uint64_t n) {
    Bytes d = vorlane_core::bench::random_bytes(kUmbelData, static_cast<unsigned>(n));
    std::memcpy(d.data() + 16, &n, sizeof n);
    return vorlane_umbel::encode_upload(d, vorlane_umbel::PropagationStamp{}, 1.0);
}

void BM_Intake(benchmark::State& state) {
    const auto in_flight = static_cast<std::size_t>(state.range(0));
    const std::size_t per_round = std::max<std::size_t>(512, in_flight * 8);
    std::vector<Bytes> bodies;
    for (std::size_t i = 0; i < per_round * 4; ++i)
        bodies.push_back(body_of(i + 1'000'000 * static_cast<std::uint64_t>(in_flight)));
    Intake intake;
    std::size_t next = 0;
    std::size_t total = 0;
    for (auto _ : state) {
        const std::size_t goal = intake.proven + per_round;
        while (intake.proven < goal) {
            for (; intake.waiting.size() < in_flight && next < goal + in_flight; ++next)
                intake.send(next, bodies[next % bodies.size()]);
            intake.collect();
        }
        total += per_round;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(total));
    state.counters["hook_p50_us"] = percentile(intake.hook_us, 0.50);
    state.counters["hook_p99_us"] = percentile(intake.hook_us, 0.99);
    state.counters["latency_p50_us"] = percentile(intake.latency_us, 0.50);
    state.counters["latency_p99_us"] = percentile(intake.latency_us, 0.99);
}
BENCHMARK(BM_Intake)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->ArgName("in_flight")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

const std::vector<Bytes>& messages() {
    static const std::vector<Bytes> all = [] {
        std::vector<Bytes> out;
        for (std::size_t i = 0; i < 4096; ++i) {
            Bytes d = vorlane_core::bench::random_bytes(kUmbelData, static_cast<unsigned>(i));
            d.resize(d.size() + 32);
            out.push_back(std::move(d));
        }
        return out;
    }();
    return all;
}

// Floor (a): SHA-256 and one durable write per message, one at a time.
void BM_FloorOneDurableWrite(benchmark::State& state) {
    vorlane_std::test::TempDir dir;
    const std::string tmp = dir / "message.tmp";
    std::size_t i = 0;
    for (auto _ : state) {
        const Bytes& content = messages()[i % messages().size()];
        const floors::Digest id = floors::sha256(ByteView(content.data(), content.size() - 32));
        const std::string name = dir / (vorlane_core::to_hex(id) + std::to_string(i));
        if (!files::durable_write(dir.path().c_str(), tmp.c_str(), name.c_str(), content))
            state.SkipWithError("write failed");
        ++i;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FloorOneDurableWrite)->Iterations(512)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Floor (b): the same bytes as batches of 64 new files sharing their syncs.
void BM_FloorBatchedWrites(benchmark::State& state) {
    constexpr std::size_t kBatch = 64;
    vorlane_std::test::TempDir dir;
    std::size_t i = 0;
    std::vector<floors::files::BatchFile> batch;
    for (auto _ : state) {
        batch.clear();
        for (std::size_t k = 0; k < kBatch; ++k, ++i) {
            const Bytes& content = messages()[i % messages().size()];
            const floors::Digest id = floors::sha256(ByteView(content.data(), content.size() - 32));
            const std::string name = dir / (vorlane_core::to_hex(id) + std::to_string(i));
            batch.push_back({name + ".tmp", name, content});
        }
        if (!files::durable_batch_write(dir.path().c_str(), batch))
            state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_FloorBatchedWrites)->Iterations(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
