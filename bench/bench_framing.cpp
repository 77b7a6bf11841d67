// HDLC and KISS framing throughput next to a plain memcpy of the same bytes, the floor any
// framer that copies its input is measured against. Payload is random (as ciphertext is), so
// about one byte in 128 needs escaping.
#include <benchmark/benchmark.h>

#include <cstring>
#include "bench/bench_util.hpp"
#include "core/src/framing/hdlc.hpp"
#include "core/src/framing/kiss.hpp"

using namespace vorlane_core;
using vorlane_core::bench::random_bytes;
using namespace vorlane_core::framing;

namespace {

constexpr int kFramesPerStream = 64;

void set_rate(benchmark::State& state, std::int64_t items_per_iter) {
    state.SetItemsProcessed(state.iterations() * items_per_iter);
    state.SetBytesProcessed(state.iterations() * items_per_iter * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
    Bytes src = random_bytes(static_cast<std::size_t>(state.range(0)), 1);
    Bytes dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    set_rate(state, 1);
}
BENCHMARK(BM_Memcpy)->Arg(500)->Arg(16384);

// memcpy into a fresh vector per packet: the copy plus allocation each decoded frame costs.
void BM_MemcpyAlloc(benchmark::State& state) {
    Bytes src = random_bytes(static_cast<std::size_t>(state.range(0)), 1);
    for (auto _ : state) {
        Bytes dst(src.begin(), src.end());
        benchmark::DoNotOptimize(dst.data());
    }
    set_rate(state, 1);
}
BENCHMARK(BM_MemcpyAlloc)->Arg(500)->Arg(16384);

void BM_HdlcEncode(benchmark::State& state) {
    Bytes packet = random_bytes(static_cast<std::size_t>(state.range(0)), 2);
    Bytes out;
    for (auto _ : state) {
        hdlc_encode_into(packet, out);
        benchmark::DoNotOptimize(out.data());
    }
    set_rate(state, 1);
}
BENCHMARK(BM_HdlcEncode)->Arg(500)->Arg(16384);

void BM_HdlcDecode(benchmark::State& state) {
    auto len = static_cast<std::size_t>(state.range(0));
    Bytes stream, framed;
    for (int i = 0; i < kFramesPerStream; ++i) {
        hdlc_encode_into(random_bytes(len, 3 + i), framed);
        stream.insert(stream.end(), framed.begin(), framed.end());
    }
    HdlcDecoder d(len);
    for (auto _ : state) {
        auto events = d.push(stream);
        if (events.size() != kFramesPerStream) state.SkipWithError("lost frames");
        benchmark::DoNotOptimize(events.data());
    }
    set_rate(state, kFramesPerStream);
}
BENCHMARK(BM_HdlcDecode)->Arg(500)->Arg(16384);

void BM_KissEncode(benchmark::State& state) {
    Bytes packet = random_bytes(static_cast<std::size_t>(state.range(0)), 2);
    Bytes out;
    for (auto _ : state) {
        kiss_encode_into(0x00, packet, out);
        benchmark::DoNotOptimize(out.data());
    }
    set_rate(state, 1);
}
BENCHMARK(BM_KissEncode)->Arg(500)->Arg(16384);

void BM_KissDecode(benchmark::State& state) {
    auto len = static_cast<std::size_t>(state.range(0));
    Bytes stream, framed;
    for (int i = 0; i < kFramesPerStream; ++i) {
        kiss_encode_into(0x00, random_bytes(len, 3 + i), framed);
        stream.insert(stream.end(), framed.begin(), framed.end());
    }
    KissDecoder d(len);
    for (auto _ : state) {
        auto frames = d.push(stream);
        if (frames.size() != kFramesPerStream) state.SkipWithError("lost frames");
        benchmark::DoNotOptimize(frames.data());
    }
    set_rate(state, kFramesPerStream);
}
BENCHMARK(BM_KissDecode)->Arg(500)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
