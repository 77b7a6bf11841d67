// The Ermo transmit scheduling's cost per frame at a steady queue depth (the frames queued once
// the new one is in, 64 at most): one frame enqueued
// (KISS-encoded once, checked against every queued frame for a duplicate, priority placement,
// the acquisition draw), the hold timer's end, the end of a pass that pops the head frame, and
// its post-transmit hold. Next to it, the bare container work of a transmit queue: a
// std::priority_queue push of a copy of the same frame and a pop, at the same depth.
//
// The scheduler is not built on a priority queue, so a ratio above 1 is the price of what it
// does besides queueing (encoding, the duplicate search, the hold), not a wrong floor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <queue>
#include <random>
#include <vector>

#include "std/src/interfaces/ermo/scheduler.hpp"

namespace {

using vorlane_core::Bytes;
using vorlane_std::interfaces::InterfaceStats;
using vorlane_std::interfaces::OutboundFrame;
using namespace vorlane_std::interfaces::ermo;

constexpr std::size_t kFrames = 4096;  // distinct frames, cycled: no duplicate within 64
constexpr std::size_t kFrameLen = 120;

const std::vector<OutboundFrame>& frames() {
    static const std::vector<OutboundFrame> all = [] {
        std::mt19937 rng(42);
        std::vector<OutboundFrame> out(kFrames);
        for (auto& f : out) {
            f.data.resize(kFrameLen);
            for (auto& b : f.data)
                b = static_cast<std::uint8_t>(rng());
            f.priority = (rng() % 8 == 0) ? 1 : 0;
        }
        return out;
    }();
    return all;
}

void BM_SchedulerPerFrame(benchmark::State& state) {
    const auto depth = static_cast<std::size_t>(state.range(0));
    const auto& all = frames();
    InterfaceStats stats;
    // Arm 2: no acquisition delay, so each pass sends at once; no flow control.
    TxScheduler sched({.name = "ermo0",
                       .bandwidth = 125000,
                       .spreading_factor = 7,
                       .coding_rate = 5,
                       .st_lock = 0,
                       .lt_lock = 0,
                       .ready_flow_control = false,
                       .jitter_arm = 1,
                       .slot_choice = {}},
                      stats, {}, [] { return 7u; });
    std::size_t next = 0;
    std::uint64_t now = 0;
    for (std::size_t i = 1; i < depth; ++i)
        sched.enqueue_outbound(all[next++ % kFrames], now);
    for (auto _ : state) {
        sched.enqueue_outbound(all[next++ % kFrames], now);
        sched.on_tx_timer(now);
        sched.end_of_pass(now);
        sched.write_done(now, now);
        benchmark::DoNotOptimize(sched.tx_deadline());
        ++now;
    }
    if (sched.queue().size() != depth - 1) state.SkipWithError("depth drifted");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SchedulerPerFrame)->Arg(1)->Arg(16)->Arg(64);

struct PqEntry {
    std::uint8_t priority;
    std::uint64_t seq;
    Bytes bytes;
};
struct PqOrder {
    bool operator()(const PqEntry& a, const PqEntry& b) const {
        return a.priority != b.priority ? a.priority < b.priority : a.seq > b.seq;
    }
};

void BM_PriorityQueueFloor(benchmark::State& state) {
    const auto depth = static_cast<std::size_t>(state.range(0));
    const auto& all = frames();
    std::priority_queue<PqEntry, std::vector<PqEntry>, PqOrder> pq;
    std::uint64_t seq = 0;
    for (std::size_t i = 1; i < depth; ++i) {
        const auto& f = all[seq % kFrames];
        pq.push({f.priority, seq++, f.data});
    }
    for (auto _ : state) {
        const auto& f = all[seq % kFrames];
        pq.push({f.priority, seq++, f.data});
        benchmark::DoNotOptimize(pq.top().bytes.data());
        pq.pop();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PriorityQueueFloor)->Arg(1)->Arg(16)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
