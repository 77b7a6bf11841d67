// How long the event loop holds the node-core lock, per tick and per inbound frame, on a node
// whose tables are all full at their default capacities, under a steady stream of inbound
// frames (announces of new destinations and packets for an own destination, each prepared
// outside the lock as the loop prepares it) and with an on_tick hook that does real work.
// Every 100 ms of node time ten frames arrive, then the node ticks. The figures are the hold
// times' p50, p99 and max in µs; the baseline is a bare NodeCore::tick on the same state
// after the same frames, timed the same way.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "bench/bench_util.hpp"
#include "bench/full_tables.hpp"
#include "core/src/random.hpp"
#include "std/src/driver/inbound_records.hpp"
#include "std/src/driver/loop_state.hpp"

using namespace vorlane_core;
using namespace vorlane_std;
using namespace vorlane_std::driver;

namespace {

constexpr std::uint64_t kStart = 1'000'000'000;
constexpr std::uint64_t kFar = 2'000'000'000'000;
constexpr std::size_t kFramesPerTick = 10;
constexpr std::int64_t kTicks = 2000;
constexpr std::size_t kDistinctFrames = kFramesPerTick * kTicks;

// Looks up a few dozen paths each tick, as a processor checking its peers would.
class WorkingHook final : public CoreProcessor {
public:
    NodeOutput on_event(StdNodeCore&, const driver::NodeEvent&) override { return {}; }
    NodeOutput on_tick(StdNodeCore& core, std::uint64_t) override {
        std::uint64_t hops = 0;
        for (int i = 0; i < 32; ++i)
            if (const PathEntry* p = core.transport.storage.get_path(
                    bench::key_from<DestinationHash>(next_++ % 32768)))
                hops += p->hops;
        benchmark::DoNotOptimize(hops);
        return {};
    }

private:
    std::uint64_t next_ = 0;
};

struct LoadedNode {
    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
    std::unique_ptr<sync_ext::TrackedMutex<StdNodeCore>> core;
    ProcessorSlot hook = std::make_unique<WorkingHook>();
    DecryptionKeyCache keys;
    std::vector<Bytes> frames;
    std::size_t next_frame = 0;

    LoadedNode() {
        time->set_monotonic_ms(kStart);
        time->set_wall_secs(1'900'000'000);
        const TableCapacities caps = TableCapacities::default_profile();
        auto rng = std::make_unique<SeededRandom>(21);
        Storage storage(caps, caps.packet_hashes, *rng);
        NodeCoreConfig config;
        config.transport.transport_enabled = true;
        core = std::make_unique<sync_ext::TrackedMutex<StdNodeCore>>(
            std::in_place, std::move(config), Clock(MonotonicInstant{}, time), std::move(storage),
            std::move(rng));
        auto g = sync_ext::lock_or_recover(*core);
        bench::fill_tables(g->transport.storage, caps, kFar);
        for (std::uint64_t i = 0; i < caps.packet_hashes; ++i)
            g->transport.storage.add_packet_hash(bench::key_from<Hash32>(i + 5'000'000));
        for (InterfaceId id = 1; id <= 8; ++id)
            g->transport.register_interface(id, "if");

        SeededRandom frame_rng(22);
        const Identity own = Identity::from_rng(frame_rng);
        const Destination inbox =
            *Destination::create(own, Direction::In, DestinationType::Single, "bench", {"inbox"});
        g->register_destination(inbox);
        const Identity sender_view = *Identity::from_public_key(own.public_key_bytes());
        const Bytes body = bench::random_bytes(120, 4);
        for (std::size_t i = 0; i < kDistinctFrames; ++i) {
            Packet p;
            if (i % 2 == 0) {
                Destination far = *Destination::create(Identity::from_rng(frame_rng), Direction::In,
                                                       DestinationType::Single, "bench", {"peer"});
                p = *far.announce(as_bytes("app"), frame_rng, 0, 1'900'000'000);
            } else {
                p.packet_type = PacketType::Data;
                p.destination_type = DestinationType::Single;
                p.destination_hash = inbox.hash;
                p.payload_data = PacketPayload(*sender_view.encrypt_with_ratchet(
                    frame_rng.bytes<32>(), body, std::nullopt, frame_rng.bytes<16>()));
            }
            frames.push_back(*p.pack());
        }
    }

    InboundRecord next_record() {
        const InterfaceId iface = 1 + next_frame % 8;
        Bytes frame = frames[next_frame++ % frames.size()];
        return build_inbound_record(iface, std::move(frame), false, keys, *core);
    }
};

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

void report(benchmark::State& state, std::string_view what, std::vector<double> samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
    };
    state.counters[std::string(what) + "_p50_us"] = at(0.50);
    state.counters[std::string(what) + "_p99_us"] = at(0.99);
    state.counters[std::string(what) + "_max_us"] = samples.back();
}

// The loop's two lock sections, as the loop runs them.
void BM_LoopLockHold(benchmark::State& state) {
    LoadedNode n;
    std::vector<double> ticks;
    std::vector<double> frames;
    for (auto _ : state) {
        n.time->advance_ms(100);
        for (std::size_t i = 0; i < kFramesPerTick; ++i) {
            InboundRecord record = n.next_record();
            auto g = sync_ext::lock_or_recover(*n.core);
            const auto t0 = Clock::now();
            auto out = loop::inbound_locked(*g, record, std::nullopt);
            const auto t1 = Clock::now();
            benchmark::DoNotOptimize(out);
            frames.push_back(micros(t1 - t0));
        }
        auto g = sync_ext::lock_or_recover(*n.core);
        const auto t0 = Clock::now();
        auto out = loop::tick_locked(*g, n.hook, *n.time);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(out);
        ticks.push_back(micros(t1 - t0));
    }
    report(state, "tick", std::move(ticks));
    report(state, "frame", std::move(frames));
}

// The same node and stream, with only NodeCore::tick timed.
void BM_BareNodeTick(benchmark::State& state) {
    LoadedNode n;
    std::vector<double> ticks;
    for (auto _ : state) {
        n.time->advance_ms(100);
        for (std::size_t i = 0; i < kFramesPerTick; ++i) {
            InboundRecord record = n.next_record();
            auto g = sync_ext::lock_or_recover(*n.core);
            benchmark::DoNotOptimize(loop::inbound_locked(*g, record, std::nullopt));
        }
        auto g = sync_ext::lock_or_recover(*n.core);
        const auto t0 = Clock::now();
        auto out = g->tick();
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(out);
        ticks.push_back(micros(t1 - t0));
    }
    report(state, "tick", std::move(ticks));
}

}  // namespace

BENCHMARK(BM_BareNodeTick)->Iterations(kTicks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoopLockHold)->Iterations(kTicks)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
