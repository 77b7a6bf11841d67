// Stamp validation next to the bare library calls it needs. A validation of a stamp on new
// material builds the workblock (per round: one SHA-256 for the salt and one 256-byte
// HKDF-SHA256) and hashes workblock and stamp once; the bare form makes those same calls on
// the floors of bench/floors.hpp (low-level SHA-256, HKDF on pre-keyed HMAC states). Checking
// a candidate against a prebuilt workblock is one SHA-256 of workblock + stamp, compared with
// that hash done bare.
#include "bench/floors.hpp"

#include <benchmark/benchmark.h>

#include "bench/bench_util.hpp"
#include "core/src/stamp.hpp"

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

}  // namespace

BENCHMARK_MAIN();
