// What the propagation engine does under the node-core lock when messages leave the store.
//  - An answered offer of 10 MB: ten stored messages of 1 MB that do not shrink (stored
//    messages are encrypted). BM_SyncAnswerBuild is the work the answer hook once did under the
//    lock and the preparer now does away from it: reading the ten files, encoding the sync
//    payload and building the resource's first segment (compression tried, as for every sync
//    transfer). BM_SyncAnswerHook times the hook as it is: the index looked up, the link's
//    snapshot taken and the job handed over; its counters give the commit hook (the built
//    resource installed and advertised) and the preparer's time per transfer.
//  - Purges: 100 messages removed from the store, as one "/get" naming what its client has
//    does, while the store writer is busy putting new files of 1 MB on disk in the same
//    directory. Arg 0: each file deleted there and then (as the hook once did); arg 1: the
//    deletions handed to the writer (as the hook does now). Time per purge of 100, and the
//    largest.
// The goal for every hook: p99 within 0.5 ms, none above 2 ms. Beside each wall time the
// largest processor time of the calling thread: on a busy host the difference is time spent
// waiting for a processor, not work done under the lock.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_util.hpp"
#include "bench/engine_fixture.hpp"
#include "bench/node_pair.hpp"
#include "daemon/src/engine/sync.hpp"
#include "std/src/storage/batch_writer.hpp"
#include "std/tests/temp_dir.hpp"

using namespace vorlane_core;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kSyncMessages = 10;
constexpr std::size_t kSyncMessageSize = 1'000'000;
constexpr std::size_t kPurged = 100;

double micros(SteadyClock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// The calling thread's processor time: on a busy host the wall time of a call also holds the
// time the thread waited for a processor, which the lock's other takers would not see spent.
double thread_cpu_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

Hash32 id_of(std::size_t n) {
    Hash32 id{};
    const Bytes b = vorlane_core::bench::random_bytes(32, static_cast<unsigned>(n + 1));
    std::copy(b.begin(), b.end(), id.begin());
    return id;
}

// The engine on node a of a pair, over a store of ten messages of 1 MB, with a link to b.
struct SyncBench {
    vorlane_std::test::TempDir dir;
    vorlane_core::bench::Pair pair{kProveNone};
    std::unique_ptr<pelmard::PropagationEngine> engine;
    std::vector<Hash32> ids;

    SyncBench() {
        auto store = vorlane_std::FilePropagationStore::open(dir.path(), UINT64_MAX);
        if (!store) std::abort();
        for (std::size_t i = 0; i < kSyncMessages; ++i) {
            ids.push_back(id_of(i));
            const Bytes content =
                vorlane_core::bench::random_bytes(kSyncMessageSize, static_cast<unsigned>(i + 7));
            if (!store->write(ids.back(), 1'800'000'000, 0, content)) std::abort();
        }
        engine =
            pelmard::bench::stamp_free_engine(Identity::from_rng(*pair.a->rng), std::move(*store));
        (void)engine->on_tick(*pair.a, pair.a->now_ms());
    }
    pelmard::EngineState& state() { return *engine->state(); }

    // A sync to b, its offer answered "all wanted" next, on a fresh link.
    LinkId offer() {
        const LinkId link = pair.open();
        pelmard::PendingSync ps;
        ps.offered = ids;
        ps.next_cursor = kSyncMessages;
        ps.peer = pair.destination.hash;
        ps.link_id = link;
        ps.deadline_ms = pair.a->now_ms() + pelmard::kSyncDeadlineMs;
        ps.request = Hash16{};
        state().peering.pending_sync = ps;
        return link;
    }
};

SyncBench& sync_bench() {
    static SyncBench b;
    return b;
}

void BM_SyncAnswerBuild(benchmark::State& state) {
    SyncBench& b = sync_bench();
    const LinkId link = b.pair.open();
    std::vector<pelmard::MessageFile> files;
    const auto& store = b.state().node.message_store;
    for (const auto& id : b.ids)
        files.push_back({store.path_of(*store.find(id)), kSyncMessageSize});
    const auto snapshot = *b.pair.a->link_status(link);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        pelmard::Prepared p = pelmard::prepare_sync_transfer(snapshot, files, 1'800'000'000);
        if (!p.built || p.messages != kSyncMessages) state.SkipWithError("not built");
        bytes = p.bytes;
        benchmark::DoNotOptimize(p);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SyncAnswerBuild)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SyncAnswerHook(benchmark::State& state) {
    SyncBench& b = sync_bench();
    std::vector<double> hook_us, hook_cpu_us, commit_us, commit_cpu_us, built_ms;
    for (auto _ : state) {
        state.PauseTiming();
        const LinkId link = b.offer();
        state.ResumeTiming();
        NodeOutput out;
        const auto start = SteadyClock::now();
        const double cpu = thread_cpu_us();
        pelmard::on_offer_response(b.state(), *b.pair.a, link, Hash16{}, Bytes{0xc3}, out);
        hook_cpu_us.push_back(thread_cpu_us() - cpu);
        const auto handed = SteadyClock::now();
        hook_us.push_back(micros(handed - start));
        state.PauseTiming();
        if (!b.engine->wait_for_preparations(std::chrono::seconds(30))) std::abort();
        built_ms.push_back(micros(SteadyClock::now() - handed) / 1000);
        const auto commit = SteadyClock::now();
        const double commit_cpu = thread_cpu_us();
        NodeOutput sent = b.engine->on_tick(*b.pair.a, b.pair.a->now_ms());
        commit_cpu_us.push_back(thread_cpu_us() - commit_cpu);
        commit_us.push_back(micros(SteadyClock::now() - commit));
        const auto& ps = b.state().peering.pending_sync;
        if (!ps || ps->phase != pelmard::PendingSync::Phase::Transferring)
            state.SkipWithError("not sent");
        b.state().peering.pending_sync.reset();
        benchmark::DoNotOptimize(sent);
        state.ResumeTiming();
    }
    state.counters["hook_p50_us"] = percentile(hook_us, 0.5);
    state.counters["hook_max_us"] = percentile(hook_us, 1.0);
    state.counters["hook_cpu_max_us"] = percentile(hook_cpu_us, 1.0);
    state.counters["commit_p50_us"] = percentile(commit_us, 0.5);
    state.counters["commit_max_us"] = percentile(commit_us, 1.0);
    state.counters["commit_cpu_max_us"] = percentile(commit_cpu_us, 1.0);
    state.counters["built_ms"] = percentile(built_ms, 0.5);
}
BENCHMARK(BM_SyncAnswerHook)->Unit(benchmark::kMicrosecond)->Iterations(20);

// Keeps a writer busy putting files of 1 MB on disk, a few always waiting, until stopped.
struct BusyWriter {
    std::shared_ptr<vorlane_std::BatchFileWriter> writer;
    std::atomic<bool> stop{false};
    std::thread feeder;

    explicit BusyWriter(const std::filesystem::path& dir)
        : writer(std::make_shared<vorlane_std::BatchFileWriter>("bench-busy", 0600)) {
        feeder = std::thread([this, dir] {
            const Bytes content = vorlane_core::bench::random_bytes(1'000'000, 99);
            std::uint64_t n = 0;
            while (!stop.load()) {
                while (writer->in_flight() < 8)
                    writer->submit({n, dir / ("busy_" + std::to_string(n++ % 64)), content});
                writer->wait_outcomes(std::chrono::milliseconds(100));
                (void)writer->take_outcomes();
            }
        });
    }
    ~BusyWriter() {
        stop = true;
        feeder.join();
    }
};

void BM_PurgeWhileTheWriterIsBusy(benchmark::State& state) {
    const bool deferred = state.range(0) == 1;
    vorlane_std::test::TempDir dir;
    auto store = vorlane_std::FilePropagationStore::open(dir.path(), UINT64_MAX);
    if (!store) std::abort();
    BusyWriter busy(dir.path());
    if (deferred) store->hand_removals_to(busy.writer);
    const Bytes content = vorlane_core::bench::random_bytes(2'000, 5);
    std::vector<double> purge_us, purge_cpu_us;
    std::size_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Hash32> batch;
        // Put in place without a sync each: only their removal is measured.
        for (std::size_t i = 0; i < kPurged; ++i) {
            batch.push_back(id_of(round * kPurged + i + 1000));
            auto pending = store->reserve(batch.back(), 1'800'000'000, 0, content);
            if (!pending) std::abort();
            std::ofstream(pending->path, std::ios::binary)
                .write(reinterpret_cast<const char*>(content.data()),
                       static_cast<std::streamsize>(content.size()));
            store->commit(*pending);
        }
        ++round;
        state.ResumeTiming();
        const auto start = SteadyClock::now();
        const double cpu = thread_cpu_us();
        for (const auto& id : batch)
            if (!store->remove(id)) state.SkipWithError("not removed");
        purge_cpu_us.push_back(thread_cpu_us() - cpu);
        purge_us.push_back(micros(SteadyClock::now() - start));
    }
    state.counters["purge_p50_us"] = percentile(purge_us, 0.5);
    state.counters["purge_max_us"] = percentile(purge_us, 1.0);
    state.counters["purge_cpu_max_us"] = percentile(purge_cpu_us, 1.0);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPurged));
}
BENCHMARK(BM_PurgeWhileTheWriterIsBusy)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("deferred")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
