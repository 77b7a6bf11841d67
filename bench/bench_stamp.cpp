// Stamp validation next to the bare library calls it needs. A validation of a stamp on new
// material builds the workblock (per round: one SHA-256 for the salt and one 256-byte
// HKDF-SHA256) and hashes workblock and stamp once; the bare form makes those same calls on
// the floors of bench/floors.hpp (low-level SHA-256, HKDF on pre-keyed HMAC states). Checking
// a candidate against a prebuilt workblock is one SHA-256 of workblock + stamp, compared with
// that hash done bare.
//
// Generation: the Umbel layer's searches (streamed, and over the whole workblock) against a
// bare loop that feeds the same workblock to a SHA-256 state and hashes candidates from copies
// of it, on the same material and the same seeded candidates, so that both try the same number.
// The streamed check at 1000 rounds compares with BM_BareValidate/1000; its peak heap, by the
// counting allocator below, shows that the workblock is never held.
#include "bench/floors.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "bench/bench_util.hpp"
#include "core/src/random.hpp"
#include "core/src/stamp.hpp"
#include "umbel/src/stamp/stamp.hpp"

// Bytes held through operator new, now and at their highest (aligned forms keep the library's
// own; nothing here uses them).
std::atomic<std::int64_t> g_heap_now{0};
std::atomic<std::int64_t> g_heap_peak{0};

namespace {
void* counted_malloc(std::size_t n) noexcept {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) return nullptr;
    const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
    const auto now = g_heap_now.fetch_add(size) + size;
    auto peak = g_heap_peak.load();
    while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
    }
    return p;
}
}  // namespace

void* operator new(std::size_t n) {
    void* p = counted_malloc(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
// The non-throwing form too, so that whatever it gives back meets the delete below.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return counted_malloc(n);
}
// Replacing both halves pairs them again; the compiler, seeing free() inlined where the
// library's operator new was called, cannot tell.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    g_heap_now.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    operator delete(p);
}
#pragma GCC diagnostic pop

using namespace vorlane_core;
using vorlane_core::bench::random_bytes;
namespace floors = vorlane_core::bench::floors;

namespace {

const Bytes kMaterial = random_bytes(32, 1);  // a message id
const Bytes kStamp = random_bytes(32, 2);

void BM_StampValidate(benchmark::State& state) {
    auto rounds = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        Bytes wb = stamp_workblock(kMaterial, rounds);
        benchmark::DoNotOptimize(stamp_valid(kStamp, 8, wb));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StampValidate)->Arg(20)->Arg(1000);

void BM_BareValidate(benchmark::State& state) {
    auto rounds = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        Bytes wb(rounds * 256);
        for (std::size_t r = 0; r < rounds; ++r) {
            // r as the smallest MessagePack unsigned integer (these counts stay below 2^16).
            std::uint8_t index[3];
            std::size_t index_len;
            if (r <= 0x7F) {
                index[0] = static_cast<std::uint8_t>(r);
                index_len = 1;
            } else if (r <= 0xFF) {
                index[0] = 0xCC;
                index[1] = static_cast<std::uint8_t>(r);
                index_len = 2;
            } else {
                index[0] = 0xCD;
                index[1] = static_cast<std::uint8_t>(r >> 8);
                index[2] = static_cast<std::uint8_t>(r);
                index_len = 3;
            }
            const floors::Digest salt = floors::sha256({kMaterial, ByteView(index, index_len)});
            floors::hkdf_sha256(kMaterial, salt, wb.data() + r * 256, 256);
        }
        benchmark::DoNotOptimize(floors::sha256({wb, kStamp}));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareValidate)->Arg(20)->Arg(1000);

void BM_StampValidPrebuilt(benchmark::State& state) {
    Bytes wb = stamp_workblock(kMaterial, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(stamp_valid(kStamp, 8, wb));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StampValidPrebuilt)->Arg(20)->Arg(1000);

void BM_BareSha256Prebuilt(benchmark::State& state) {
    Bytes wb = stamp_workblock(kMaterial, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(floors::sha256({wb, kStamp}));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSha256Prebuilt)->Arg(20)->Arg(1000);

// ---------------------------------------------------------------------------------------------
// Generation.

constexpr unsigned kGenerationCost = 12;
constexpr std::size_t kGenerationRounds = 1000;
constexpr std::uint64_t kCandidateSeed = 21;

// r as the smallest MessagePack unsigned integer (these counts stay below 2^16).
std::size_t round_index(std::size_t r, std::uint8_t* index) {
    if (r <= 0x7F) {
        index[0] = static_cast<std::uint8_t>(r);
        return 1;
    }
    if (r <= 0xFF) {
        index[0] = 0xCC;
        index[1] = static_cast<std::uint8_t>(r);
        return 2;
    }
    index[0] = 0xCD;
    index[1] = static_cast<std::uint8_t>(r >> 8);
    index[2] = static_cast<std::uint8_t>(r);
    return 3;
}

void BM_GenerateStampStreamed(benchmark::State& state) {
    const std::atomic<bool> cancel{false};
    for (auto _ : state) {
        SeededRandom candidates(kCandidateSeed);
        auto stamp = vorlane_umbel::generate_stamp_streamed(kMaterial, kGenerationRounds,
                                                            vorlane_umbel::kStampChunk,
                                                            kGenerationCost, cancel, candidates);
        benchmark::DoNotOptimize(stamp);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenerateStampStreamed);

void BM_GenerateStamp(benchmark::State& state) {
    for (auto _ : state) {
        SeededRandom candidates(kCandidateSeed);
        auto stamp = vorlane_umbel::generate_stamp(kMaterial, kGenerationCost, kGenerationRounds,
                                                   candidates);
        benchmark::DoNotOptimize(stamp);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenerateStamp);

void BM_BareGenerate(benchmark::State& state) {
    // 2^(256 - 12) as 32 big-endian bytes.
    floors::Digest target{};
    target[(kGenerationCost - 1) / 8] =
        static_cast<std::uint8_t>(0x80 >> ((kGenerationCost - 1) % 8));
    std::uint64_t candidates_tried = 0;
    for (auto _ : state) {
        SHA256_CTX workblock;
        SHA256_Init(&workblock);
        std::uint8_t round[256];
        for (std::size_t r = 0; r < kGenerationRounds; ++r) {
            std::uint8_t index[3];
            const std::size_t index_len = round_index(r, index);
            const floors::Digest salt = floors::sha256({kMaterial, ByteView(index, index_len)});
            floors::hkdf_sha256(kMaterial, salt, round, sizeof round);
            SHA256_Update(&workblock, round, sizeof round);
        }
        SeededRandom candidates(kCandidateSeed);
        std::uint8_t batch[64 * 32];
        bool found = false;
        while (!found) {
            candidates.fill(batch);
            for (std::size_t i = 0; i < 64 && !found; ++i) {
                SHA256_CTX c = workblock;
                SHA256_Update(&c, batch + 32 * i, 32);
                floors::Digest d;
                SHA256_Final(d.data(), &c);
                ++candidates_tried;
                found = std::memcmp(d.data(), target.data(), 32) <= 0;
            }
        }
        benchmark::DoNotOptimize(batch);
    }
    state.counters["candidates"] =
        static_cast<double>(candidates_tried) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareGenerate);

// ---------------------------------------------------------------------------------------------
// The streamed check.

void BM_StampValidStreamed(benchmark::State& state) {
    const auto rounds = static_cast<std::size_t>(state.range(0));
    vorlane_core::Stamp stamp;
    std::copy(kStamp.begin(), kStamp.end(), stamp.begin());
    for (auto _ : state)
        benchmark::DoNotOptimize(vorlane_umbel::stamp_valid_streamed(
            kMaterial, rounds, vorlane_umbel::kStampChunk, 8, stamp));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StampValidStreamed)->Arg(20)->Arg(1000);

// The heap a streamed 1000-round check holds at its highest, beyond what was held before it.
void BM_StampValidStreamedPeakHeap(benchmark::State& state) {
    vorlane_core::Stamp stamp;
    std::copy(kStamp.begin(), kStamp.end(), stamp.begin());
    std::int64_t peak = 0;
    for (auto _ : state) {
        const auto before = g_heap_now.load();
        g_heap_peak.store(before);
        benchmark::DoNotOptimize(vorlane_umbel::stamp_valid_streamed(
            kMaterial, 1000, vorlane_umbel::kStampChunk, 8, stamp));
        peak = std::max(peak, g_heap_peak.load() - before);
    }
    state.counters["peak_heap_bytes"] = static_cast<double>(peak);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StampValidStreamedPeakHeap)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
