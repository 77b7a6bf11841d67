// The engine's walks over a store of 100,000 messages: 90 for each of 1,000 destinations plus
// 10,000 for one more.
//  - "/get" listing for a small and for the big mailbox (plan_get, request decoding and the
//    ordering by size included). The small mailbox's floor walks the same per-destination
//    order the store keeps (a binary search into a flat array of the index entries sorted by
//    destination and id, the mailbox's entries copied out and ordered by size and id); the
//    big mailbox, a tenth of the store, is compared with the bare scan of the whole index
//    comparing destination hashes and collecting the matches (the goal is at least 0.3 of
//    its rate).
//  - A sync round's candidate selection (build_offer) with every message above the peer's
//    cursor: the ordinary case (ten ids at a 403-byte budget), whose floor walks the same
//    per-sequence order (a binary search for the cursor into a flat array sorted by sequence
//    number, then as many entries as the selection takes, summing their costs); and the
//    worst, a peer to which nothing can go, so the walk passes every message, next to the
//    bare scan.
//  - The engine's tick hook over that store: p50/p99/max of each call's time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "bench/engine_fixture.hpp"
#include "core/tests/node_sim.hpp"
#include "daemon/src/engine/downloads.hpp"
#include "daemon/src/engine/sync.hpp"
#include "std/tests/temp_dir.hpp"

using namespace vorlane_core;
using vorlane_core::bench::key_from;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDestinations = 1000;
constexpr std::size_t kPerDestination = 90;
constexpr std::size_t kBig = 10000;
constexpr std::size_t kMessages = kDestinations * kPerDestination + kBig;
constexpr std::uint64_t kWall = 1'800'000'000;

DestinationHash destination_of(std::size_t d) {
    return DestinationHash(key_from<std::array<std::uint8_t, 16>>(d + 1));
}
const DestinationHash& big_destination() {
    static const DestinationHash d = destination_of(kDestinations);
    return d;
}

// The store's directory, written once: file names carry the index data, the content starts
// with the destination hash. Messages are young, so no tick expires any.
const std::string& store_dir() {
    static vorlane_std::test::TempDir dir;
    static const bool made = [] {
        Bytes content = vorlane_core::bench::random_bytes(100, 3);
        for (std::size_t i = 0; i < kMessages; ++i) {
            const std::size_t d =
                i < kDestinations * kPerDestination ? i % kDestinations : kDestinations;
            const DestinationHash dest = destination_of(d);
            std::copy(dest.bytes.begin(), dest.bytes.end(), content.begin());
            const auto id = key_from<std::array<std::uint8_t, 32>>(i);
            std::ofstream out(fs::path(dir.path()) /
                                  vorlane_std::format_message_file_name(
                                      id, kWall - i % 5000, static_cast<std::uint8_t>(i), i + 1),
                              std::ios::binary);
            out.write(reinterpret_cast<const char*>(content.data()),
                      static_cast<std::streamsize>(content.size()));
        }
        ::sync();
        return true;
    }();
    (void)made;
    return dir.path();
}

// An engine over that store on a node of its own, its running state built.
struct Bench {
    vorlane_core::test::Solo solo{vorlane_core::NodeCoreConfig{}, 1, 0};
    std::unique_ptr<pelmard::PropagationEngine> engine;

    Bench() {
        solo.time->set_wall_secs(kWall);
        auto store = vorlane_std::FilePropagationStore::open(store_dir(), UINT64_MAX);
        if (!store || store->size() != kMessages) std::abort();
        SeededRandom rng(5);
        engine = pelmard::bench::stamp_free_engine(Identity::from_rng(rng), std::move(*store));
        engine->on_tick(*solo.core, 0);
    }
    pelmard::EngineState& state() { return *engine->state(); }
};

Bench& bench() {
    static Bench b;
    return b;
}

const DestinationHash& target(benchmark::State& state) {
    static const DestinationHash small = destination_of(17);
    return state.range(0) == 0 ? small : big_destination();
}

void BM_GetList(benchmark::State& state) {
    auto& st = bench().state();
    const DestinationHash& d = target(state);
    const Bytes request = vorlane_umbel::encode_get_request({});
    std::size_t found = 0;
    for (auto _ : state) {
        auto plan = pelmard::plan_get(st, request, d, kWall);
        found = std::get<pelmard::GetPlan::List>(plan.value).ids.size();
        benchmark::DoNotOptimize(plan);
    }
    state.counters["ids"] = static_cast<double>(found);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetList)->Arg(0)->Arg(1)->ArgName("big")->Unit(benchmark::kMicrosecond);

// The floor: one pass over the index, comparing each entry's destination.
void BM_BareScan(benchmark::State& state) {
    const auto& store = bench().state().node.message_store;
    const DestinationHash& d = target(state);
    std::vector<std::pair<std::uint32_t, Hash32>> out;
    for (auto _ : state) {
        out.clear();
        store.for_each([&](const vorlane_std::StoredMessage& m) {
            if (m.destination_hash == d) out.emplace_back(m.size, m.message_id);
        });
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ids"] = static_cast<double>(out.size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareScan)->Arg(0)->Arg(1)->ArgName("big")->Unit(benchmark::kMicrosecond);

// The index entries as flat arrays in the orders the store keeps, for the floors.
struct FlatIndex {
    struct Entry {
        DestinationHash destination;
        std::uint64_t sequence = 0;
        std::uint32_t size = 0;
        Hash32 id{};
    };
    std::vector<Entry> by_destination;
    std::vector<Entry> by_sequence;

    FlatIndex() {
        bench().state().node.message_store.for_each([&](const vorlane_std::StoredMessage& m) {
            by_destination.push_back({m.destination_hash, m.sequence_number, m.size, m.message_id});
        });
        by_sequence = by_destination;
        std::sort(by_destination.begin(), by_destination.end(), [](const Entry& a, const Entry& b) {
            return a.destination != b.destination ? a.destination < b.destination : a.id < b.id;
        });
        std::sort(by_sequence.begin(), by_sequence.end(),
                  [](const Entry& a, const Entry& b) { return a.sequence < b.sequence; });
    }
};
const FlatIndex& flat_index() {
    static const FlatIndex f;
    return f;
}

// The floor of the small mailbox's listing.
void BM_BareMailboxList(benchmark::State& state) {
    const auto& index = flat_index().by_destination;
    const DestinationHash& d = target(state);
    std::vector<std::pair<std::uint32_t, Hash32>> held;
    std::vector<Hash32> ids;
    for (auto _ : state) {
        auto first =
            std::partition_point(index.begin(), index.end(),
                                 [&](const FlatIndex::Entry& e) { return e.destination < d; });
        held.clear();
        for (auto e = first; e != index.end() && e->destination == d; ++e)
            held.emplace_back(e->size, e->id);
        std::sort(held.begin(), held.end());
        ids.clear();
        for (const auto& h : held)
            ids.push_back(h.second);
        benchmark::DoNotOptimize(ids.data());
    }
    state.counters["ids"] = static_cast<double>(ids.size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareMailboxList)->Arg(0)->ArgName("big")->Unit(benchmark::kMicrosecond);

void BM_OfferSelection(benchmark::State& state) {
    const auto& store = bench().state().node.message_store;
    vorlane_umbel::PropagationPeer peer;
    peer.transfer_limit = 256;
    // Arg 1: a peer to which no message can go (a sync limit of 0).
    peer.sync_limit = state.range(0) == 0 ? 10240 : 0;
    std::uint64_t cursor = 0;
    for (auto _ : state) {
        auto sel = pelmard::build_offer(peer, store, 403);
        cursor = sel ? sel->cursor : 0;
        benchmark::DoNotOptimize(sel);
    }
    state.counters["cursor"] = static_cast<double>(cursor);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OfferSelection)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("nothing_fits")
    ->Unit(benchmark::kMicrosecond);

// The floor of the ordinary selection: from the first entry above the cursor, as many entries
// in sequence order as build_offer selects, their costs summed against the budget.
void BM_BareOfferWalk(benchmark::State& state) {
    const auto& index = flat_index().by_sequence;
    vorlane_umbel::PropagationPeer peer;
    peer.transfer_limit = 256;
    peer.sync_limit = 10240;
    const auto selected = pelmard::build_offer(peer, bench().state().node.message_store, 403);
    if (!selected) std::abort();
    const std::size_t take = selected->ids.size();
    std::vector<Hash32> ids;
    ids.reserve(take);
    std::uint64_t total = 0;
    for (auto _ : state) {
        auto e = std::partition_point(index.begin(), index.end(), [&](const FlatIndex::Entry& x) {
            return x.sequence <= peer.sync_cursor;
        });
        ids.clear();
        total = 24;
        for (; e != index.end() && ids.size() < take; ++e) {
            total += std::uint64_t{e->size} + 16;
            if (total >= 10240 * 1000) break;
            ids.push_back(e->id);
        }
        benchmark::DoNotOptimize(ids.data());
    }
    state.counters["ids"] = static_cast<double>(ids.size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareOfferWalk)->Unit(benchmark::kMicrosecond);

void BM_TickHook(benchmark::State& state) {
    Bench& b = bench();
    std::uint64_t now = 1'000;
    std::vector<double> us;
    us.reserve(1 << 16);
    for (auto _ : state) {
        now += 200;
        b.solo.time->set_monotonic_ms(now);
        const auto start = std::chrono::steady_clock::now();
        auto out = b.engine->on_tick(*b.solo.core, now);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(out);
        us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        state.counters["hook_p50_us"] = us[us.size() / 2];
        state.counters["hook_p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
        state.counters["hook_max_us"] = us.back();
        state.counters["maintenance_runs"] = static_cast<double>(now / 480'000);
    }
}
// 2,000 s of ticks every 200 ms: store maintenance runs four times.
BENCHMARK(BM_TickHook)->Iterations(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
