// Re-offering the stored announces to a peer that came up on a capped interface whose budget is
// spent and whose queue is full: the default 32,768 paths, half of them queued already, so each
// is refused (for the airtime cap or for the full queue) and a run changes nothing. Paths per
// second, next to the floor of any re-offer: the same path table walked in key order with each
// destination's cached announce looked up.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/bench_util.hpp"
#include "core/src/destination.hpp"
#include "core/src/random.hpp"
#include "core/src/transport/transport.hpp"

using namespace vorlane_core;
using vorlane_core::bench::key_from;

namespace {

constexpr std::uint64_t kStart = 1'000'000;
constexpr std::uint64_t kFar = 2'000'000'000'000;
constexpr InterfaceId kCapped = 1;
constexpr InterfaceId kLearned = 2;

struct ReofferWorld {
    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
    SeededRandom rng{13};
    TableCapacities caps = TableCapacities::default_profile();
    std::unique_ptr<Transport> t;
    TransportId peer = key_from<TransportId>(999'999);

    ReofferWorld() {
        time->set_monotonic_ms(kStart);
        TransportConfig config;
        config.transport_enabled = true;
        t = std::make_unique<Transport>(config, Clock(MonotonicInstant{}, time),
                                        Storage(caps, caps.packet_hashes, rng),
                                        Identity::from_rng(rng));
        t->register_interface(kCapped, "radio");
        t->register_interface(kLearned, "lan");
        t->set_interface_bitrate(kCapped, 9600);
        t->announce_airtime[kCapped].busy_until = kFar;

        // One real announce serves as every destination's cached announce: re-offering reads
        // only its header and emission time.
        auto d = *Destination::create(Identity::from_rng(rng), Direction::In,
                                      DestinationType::Single, "bench", {"reoffer"});
        const Bytes announce = *d.announce(std::nullopt, rng, 0, 1'800'000'000)->pack();
        Storage& s = t->storage;
        for (std::uint64_t i = 0; i < caps.path_table; ++i) {
            const auto dest = key_from<DestinationHash>(i);
            PathEntry p;
            p.random_blobs = {key_from<RandomBlob>(i)};
            p.expires = kFar;
            p.interface = kLearned;
            p.next_hop = key_from<TransportId>(i + 500'000);
            p.hops = 2;
            s.insert_path(dest, p);
            s.insert_cached_announce(dest, announce);
        }
        auto& queue = t->announce_airtime[kCapped].queue;
        for (std::uint64_t i = 0; queue.size() < t->config.announce_queue_max; i += 2)
            queue.push_back(
                QueuedAnnounce{announce, key_from<DestinationHash>(i), kStart, 0, peer, 2});
    }
};

ReofferWorld& world() {
    static ReofferWorld w;
    return w;
}

void BM_ReofferOntoFullQueue(benchmark::State& state) {
    ReofferWorld& w = world();
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.t->reoffer_announces(kCapped, w.peer));
        w.t->take_events();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * w.caps.path_table));
}
BENCHMARK(BM_ReofferOntoFullQueue)->Unit(benchmark::kMillisecond);

void BM_BarePathWalk(benchmark::State& state) {
    ReofferWorld& w = world();
    for (auto _ : state) {
        std::size_t found = 0;
        for (const auto& [destination, path] : w.t->storage.path_table_keys())
            found += w.t->storage.get_cached_announce(destination) != nullptr;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * w.caps.path_table));
}
BENCHMARK(BM_BarePathWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
