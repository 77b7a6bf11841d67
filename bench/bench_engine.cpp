// The propagation engine's intake, its part under the node-core lock.
//  - A stamp-free upload through PropagationNode::ingest_upload: decoding, the message id, the
//    duplicate checks and the room taken in the store (the file is written later, off the
//    lock: bench_intake), next to SHA-256 of the same message, which the id costs. The time of
//    each call is reported as p50/p99: it runs inside the node's hook.
//  - Memory per seen_messages entry: 100,000 ids inserted in a fresh process, its heap before
//    and after.
#include "bench/floors.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "daemon/src/engine/engine.hpp"
#include "std/tests/temp_dir.hpp"
#include "umbel/src/propagation_node/transfer.hpp"

using namespace vorlane_core;
namespace floors = vorlane_core::bench::floors;

namespace {

constexpr std::size_t kMessages = 400;
constexpr std::size_t kUmbelData = 400;

struct Upload {
    Bytes umbel_data;
    Bytes body;
};

// Distinct messages and their upload bodies, made once.
const std::vector<Upload>& uploads() {
    static const std::vector<Upload> all = [] {
        std::vector<Upload> out;
        for (std::size_t i = 0; i < kMessages; ++i) {
            Bytes d = vorlane_core::bench::random_bytes(kUmbelData, 100 + i);
            Bytes body = vorlane_umbel::encode_upload(d, vorlane_umbel::PropagationStamp{}, 1.0);
            out.push_back({std::move(d), std::move(body)});
        }
        return out;
    }();
    return all;
}

void report_percentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["hook_p50_us"] = us[us.size() / 2];
    state.counters["hook_p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_IngestUpload(benchmark::State& state) {
    vorlane_std::test::TempDir dir;
    auto store = vorlane_std::FilePropagationStore::open(dir.path(), UINT64_MAX);
    if (!store) {
        state.SkipWithError("open failed");
        return;
    }
    pelmard::PropagationNode node{.message_store = std::move(*store)};
    node.stamp_cost = 0;
    node.stamp_cost_flexibility = 0;
    const auto& all = uploads();
    std::vector<double> us;
    std::size_t i = 0;
    for (auto _ : state) {
        // The engine hands the upload's own memory over, as it arrived.
        Bytes body = all[i % kMessages].body;
        const auto t0 = std::chrono::steady_clock::now();
        auto r = node.ingest_upload(std::move(body), 1'800'000'000, {});
        const auto t1 = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        auto* a = std::get_if<pelmard::AcceptResult::Accepted>(&r.value);
        if (!a || !a->pending) state.SkipWithError("not taken");
        ++i;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    report_percentiles(state, us);
}
BENCHMARK(BM_IngestUpload)->Iterations(kMessages)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor: SHA-256 of each message, as the id of an upload costs.
void BM_BareId(benchmark::State& state) {
    const auto& all = uploads();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(floors::sha256(all[i % kMessages].umbel_data));
        ++i;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BareId)->Iterations(kMessages)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SeenMessagesMemory(benchmark::State& state) {
    constexpr std::size_t kEntries = 100'000;
    double per_entry = 0;
    for (auto _ : state) {
        auto measured = vorlane_core::bench::in_fresh_process<double>([] {
            std::vector<Hash32> ids(kEntries);
            for (std::size_t k = 0; k < kEntries; ++k)
                ids[k] = vorlane_core::bench::key_from<Hash32>(k);
            const std::uint64_t before = vorlane_core::bench::heap_in_use();
            decltype(pelmard::PropagationNode::seen_messages) seen;
            for (std::size_t k = 0; k < kEntries; ++k)
                seen[ids[k]] = 1'800'000'000 + k;
            return static_cast<double>(vorlane_core::bench::heap_in_use() - before) /
                   static_cast<double>(kEntries);
        });
        if (!measured) state.SkipWithError("child failed");
        per_entry = measured.value_or(0);
    }
    state.counters["bytes_per_entry"] = per_entry;
}
BENCHMARK(BM_SeenMessagesMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
