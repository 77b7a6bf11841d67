// Output dispatch of a one-frame batch (a broadcast of one 100-byte packet) to 1, 10 and 100
// interfaces, next to the bare framing call it makes for the same action over the same
// interface views. Both drain the interfaces' outbound channels each round, as the interface
// tasks would, so the difference is what the dispatch adds around the framing: the clock read,
// the retry flush, the views, the retry bookkeeping and publishing the interface state.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/bench_util.hpp"
#include "core/src/node/node.hpp"
#include "core/src/random.hpp"
#include "core/src/transport/framing.hpp"
#include "std/src/driver/dispatch.hpp"

using namespace vorlane_std;
using namespace vorlane_std::driver;

namespace {

constexpr std::size_t kFrameLen = 100;

struct World {
    std::shared_ptr<vorlane_core::ManualTime> time = std::make_shared<vorlane_core::ManualTime>();
    std::unique_ptr<sync_ext::TrackedMutex<StdNodeCore>> core;
    InterfaceList list;
    std::vector<channel::Receiver<interfaces::OutboundFrame>> tasks;
    RetryState retry;
    std::map<vorlane_core::InterfaceId, vorlane_core::IfacSettings> ifac;
    Completions completions;
    vorlane_core::Bytes frame = vorlane_core::bench::random_bytes(kFrameLen, 3);

    explicit World(std::size_t interfaces) {
        time->set_monotonic_ms(10'000);
        auto caps = vorlane_core::TableCapacities::compact_profile();
        auto rng = std::make_unique<vorlane_core::SeededRandom>(1);
        vorlane_core::Storage storage(caps, caps.packet_hashes, *rng);
        core = std::make_unique<sync_ext::TrackedMutex<StdNodeCore>>(
            std::in_place, vorlane_core::NodeCoreConfig{},
            vorlane_core::Clock(vorlane_core::MonotonicInstant{}, time), std::move(storage),
            std::move(rng));
        for (std::size_t i = 0; i < interfaces; ++i) {
            auto [h, in_tx, out_rx] = interfaces::make_interface_handle(
                {.interface_id = i + 1, .capacity = 64, .ready = true});
            push_interface_handle(list, std::move(h));
            tasks.push_back(std::move(out_rx));
        }
    }

    std::vector<vorlane_core::OutboundAction> batch() const {
        std::vector<vorlane_core::OutboundAction> actions;
        actions.push_back(vorlane_core::transmit::Broadcast{std::nullopt, frame, {}, std::nullopt});
        return actions;
    }

    void drain() {
        for (auto& t : tasks)
            benchmark::DoNotOptimize(t.try_receive());
    }
};

void BM_FrameForInterfaceBare(benchmark::State& state) {
    World w(static_cast<std::size_t>(state.range(0)));
    std::vector<InterfaceView> views;
    for (auto& h : w.list.handles)
        views.emplace_back(h, *w.time);
    std::vector<vorlane_core::InterfaceHandle*> ptrs;
    for (auto& v : views)
        ptrs.push_back(&v);
    for (auto _ : state) {
        auto result = vorlane_core::frame_for_interface(ptrs, w.batch(), w.ifac);
        benchmark::DoNotOptimize(result);
        w.drain();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameForInterfaceBare)->Arg(1)->Arg(10)->Arg(100);

void BM_DispatchOutput(benchmark::State& state) {
    World w(static_cast<std::size_t>(state.range(0)));
    DispatchContext ctx{w.list,  *w.core, w.retry,        w.ifac,
                        *w.time, nullptr, &w.completions, nullptr};
    for (auto _ : state) {
        vorlane_core::NodeOutput out;
        out.actions = w.batch();
        benchmark::DoNotOptimize(dispatch_output(std::move(out), ctx));
        w.drain();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchOutput)->Arg(1)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
