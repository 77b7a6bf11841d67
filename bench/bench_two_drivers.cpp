// Data packets through two real drivers, next to the node core's own inbound entry on the same
// frames. Compare the items/s of
//   TwoDriversPath (B's hook puts the frames on B's dispatch, which sends them over the
//   shared-instance socket; A's loop reads them and hands them to its core, which delivers
//   each to a Plain or a Single destination, counted by A's hook) vs
//   BareHandleInbound (NodeCore::handle_inbound of a core built like A's, under one lock
//   acquisition, on the same frames).
// Half the frames go to the Plain destination, half are sealed to the Single one's identity
// key (300 bytes each). Every frame is distinct and each run takes each frame once, so no
// duplicate filter sees one twice. The path keeps at most kWindow frames in flight.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "bench/driver_pair_frames.hpp"
#include "core/src/random.hpp"
#include "std/tests/two_drivers.hpp"

using namespace vorlane_core;
using namespace std::chrono_literals;
using vorlane_std::test::HookFns;
using vorlane_std::test::Side;
using vorlane_std::test::TwoDrivers;
using vorlane_std::test::TwoDriversOptions;

namespace {

using bench::pair_frames;
using bench::pair_receiver;

constexpr std::size_t kBatch = bench::kPairBatch;
constexpr std::int64_t kBatches = bench::kPairBatches;
constexpr std::uint64_t kWindow = 1024;
constexpr auto kBatchBound = 60s;

TwoDriversOptions with_receiver_identity() {
    TwoDriversOptions options;
    options.a_identity = pair_receiver().identity;
    return options;
}

// What B's hook sends: every frame, in order, once the benchmark opens the feed, and no more
// than kWindow ahead of what A counted. A's hook wakes the benchmark at the end of each batch.
struct Feed {
    std::mutex mutex;
    std::condition_variable batch_done;
    std::deque<const Bytes*> queued;
    std::uint64_t sent = 0;
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<bool> open{false};
    std::atomic<bool> running{true};
};

void BM_TwoDriversPath(benchmark::State& state) {
    const std::vector<Bytes>& all = pair_frames();
    auto feed = std::make_shared<Feed>();
    for (const Bytes& frame : all)
        feed->queued.push_back(&frame);
    TwoDrivers pair(with_receiver_identity());
    const bench::PairReceiver& r = pair_receiver();
    pair.set_processor(
        Side::A, std::make_unique<HookFns>([feed, plain = r.plain.hash, single = r.single.hash](
                                               auto&, const vorlane_std::driver::NodeEvent& e) {
            if (const auto* p = std::get_if<node_event::PacketReceived>(&e)) {
                if (p->destination_hash != plain && p->destination_hash != single)
                    return NodeOutput{};
                const std::uint64_t n = feed->delivered.fetch_add(1) + 1;
                if (n % kBatch == 0) {
                    std::lock_guard lock(feed->mutex);
                    feed->batch_done.notify_all();
                }
            }
            return NodeOutput{};
        }));
    pair.set_processor(
        Side::B,
        std::make_unique<HookFns>(HookFns::OnEvent{}, [feed](auto& core, std::uint64_t now_ms) {
            NodeOutput out;
            // The next tick as soon as the loop allows while the benchmark runs.
            if (feed->running.load()) out.next_deadline_ms = now_ms;
            const auto iface = core.transport.shared_instance_interface;
            if (!iface || !feed->open.load()) return out;
            std::lock_guard lock(feed->mutex);
            const std::uint64_t in_flight = feed->sent - feed->delivered.load();
            while (!feed->queued.empty() && in_flight + out.actions.size() < kWindow) {
                out.actions.emplace_back(
                    transmit::SendOnInterface{*iface, *feed->queued.front(), std::nullopt});
                feed->queued.pop_front();
            }
            feed->sent += out.actions.size();
            return out;
        }));
    pair.with_core(Side::A, [&](auto& core) { r.register_with(core); });
    if (!pair.start()) std::abort();

    // The stream runs on without a pause between batches: an iteration ends when A has
    // counted its batch.
    std::uint64_t target = 0;
    for (auto _ : state) {
        feed->open = true;
        target += kBatch;
        std::unique_lock lock(feed->mutex);
        if (!feed->batch_done.wait_for(lock, kBatchBound,
                                       [&] { return feed->delivered.load() >= target; })) {
            state.SkipWithError("frames lost on the path");
            break;
        }
    }
    feed->running = false;
    state.SetItemsProcessed(static_cast<std::int64_t>(target));
    if (!pair.stop()) std::abort();
}
BENCHMARK(BM_TwoDriversPath)->Iterations(kBatches)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareHandleInbound(benchmark::State& state) {
    const std::vector<Bytes>& all = pair_frames();
    TwoDrivers built(with_receiver_identity());
    constexpr InterfaceId kLocalClient = 1;
    auto core = vorlane_std::sync_ext::lock_or_recover(*built.a().node_core);
    pair_receiver().register_with(*core);
    core->transport.register_interface(kLocalClient, "Local client");
    core->transport.local_client_interfaces.insert(kLocalClient);

    std::size_t next = 0;
    std::uint64_t delivered = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            NodeOutput out = core->handle_inbound(kLocalClient, all[next++]);
            for (const auto& e : out.events)
                if (std::holds_alternative<node_event::PacketReceived>(e)) ++delivered;
        }
    }
    if (delivered != next) std::abort();
    state.SetItemsProcessed(static_cast<std::int64_t>(next));
}
BENCHMARK(BM_BareHandleInbound)->Iterations(kBatches)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
