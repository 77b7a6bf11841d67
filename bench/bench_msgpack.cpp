// Writing and reading a list of 512 32-byte binaries (the largest signed ratchet list) next
// to a bare copy of the same bytes, the primitive that bounds both.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/src/msgpack.hpp"

using namespace vorlane_core;

namespace {

constexpr std::uint32_t kEntries = 512;

// Packs an array header for 512 entries, then 512 bins of 32 bytes each, filled with the entry
// index cut to one byte (entry 300 holds 44). The read and skip benchmarks parse this list.
Bytes packed_list() {
    Bytes out;
    msgpack::write_array_len(out, kEntries);
    for (std::uint32_t i = 0; i < kEntries; ++i)
        msgpack::write_bin(out, Bytes(32, static_cast<std::uint8_t>(i)));
    return out;
}

void BM_MsgpackWriteList(benchmark::State& state) {
    // Every entry is this same key, so only the framing work changes from entry to entry; the
    // buffer is cleared and refilled each iteration.
    Bytes key(32, 0xAB);
    Bytes out;
    for (auto _ : state) {
        out.clear();
        msgpack::write_array_len(out, kEntries);
        for (std::uint32_t i = 0; i < kEntries; ++i)
            msgpack::write_bin(out, key);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    // After the loop, out holds exactly one packed list, so its size is the number of bytes
    // written per iteration.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_MsgpackWriteList);

void BM_MsgpackReadList(benchmark::State& state) {
    const Bytes list = packed_list();
    for (auto _ : state) {
        std::size_t pos = 0;
        auto n = msgpack::read_array_len(list, pos);
        std::size_t sum = 0;
        // Each bin adds 32, so sum ends at 16384. Passing it to DoNotOptimize keeps the reads from
        // being optimised away.
        for (std::uint32_t i = 0; i < *n; ++i)
            sum += msgpack::read_bin(list, pos)->size();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
}
BENCHMARK(BM_MsgpackReadList);

void BM_MsgpackSkipList(benchmark::State& state) {
    const Bytes list = packed_list();
    for (auto _ : state) {
        std::size_t pos = 0;
        // Starting at position 0, the single value read is the outer array, so the whole list is
        // stepped over in one call.
        benchmark::DoNotOptimize(msgpack::read_raw_value(list, pos));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
}
BENCHMARK(BM_MsgpackSkipList);

// The bare primitive: one copy of the packed list's bytes.
void BM_BareCopyList(benchmark::State& state) {
    const Bytes list = packed_list();
    Bytes out(list.size());
    for (auto _ : state) {
        std::memcpy(out.data(), list.data(), list.size());
        // ClobberMemory makes the copied bytes count as observed, so the memcpy cannot be dropped.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
}
BENCHMARK(BM_BareCopyList);

}  // namespace

BENCHMARK_MAIN();
