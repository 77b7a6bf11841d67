// HDLC and KISS framing throughput next to a plain memcpy of the same bytes, the floor any
// framer that copies its input is measured against, and decoding next to a bare scan of the
// same stream for its two marker bytes, the floor of any decoder that must find each.
// Payload is random (as ciphertext is), so about one byte in 128 needs escaping; the
// all-escape streams (fill 1) are the worst case, every payload byte a marker.
//
// Also the LoRa airtime of a packet as an Ermo modem splits it, per call, next to the
// one-frame formula it is built on.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench/bench_util.hpp"
#include "bench/floors.hpp"
#include "core/src/ermo/radio.hpp"
#include "core/src/framing/hdlc.hpp"
#include "core/src/framing/kiss.hpp"

using namespace vorlane_core;
using vorlane_core::bench::random_bytes;
using vorlane_core::bench::floors::count_markers;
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

// Random bytes, or (fill 1) nothing but the two marker bytes, alternating.
Bytes payload(std::size_t len, std::int64_t fill, std::uint8_t a, std::uint8_t b, unsigned seed) {
    if (fill == 0) return random_bytes(len, seed);
    Bytes p(len);
    for (std::size_t i = 0; i < len; ++i)
        p[i] = i % 2 == 0 ? a : b;
    return p;
}

Bytes hdlc_stream(const benchmark::State& state) {
    auto len = static_cast<std::size_t>(state.range(0));
    Bytes stream, framed;
    for (int i = 0; i < kFramesPerStream; ++i) {
        hdlc_encode_into(payload(len, state.range(1), kHdlcFlag, kHdlcEscape, 3 + i), framed);
        stream.insert(stream.end(), framed.begin(), framed.end());
    }
    return stream;
}

Bytes kiss_stream(const benchmark::State& state) {
    auto len = static_cast<std::size_t>(state.range(0));
    Bytes stream, framed;
    for (int i = 0; i < kFramesPerStream; ++i) {
        kiss_encode_into(0x00, payload(len, state.range(1), kKissFend, kKissFesc, 3 + i), framed);
        stream.insert(stream.end(), framed.begin(), framed.end());
    }
    return stream;
}

void BM_HdlcScan(benchmark::State& state) {
    const Bytes stream = hdlc_stream(state);
    for (auto _ : state) {
        std::size_t n = count_markers(stream, kHdlcFlag, kHdlcEscape);
        benchmark::DoNotOptimize(n);
    }
    set_rate(state, kFramesPerStream);
}
BENCHMARK(BM_HdlcScan)->Args({500, 0})->Args({16384, 0})->Args({500, 1});

void BM_HdlcDecode(benchmark::State& state) {
    const Bytes stream = hdlc_stream(state);
    HdlcDecoder d(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto events = d.push(stream);
        if (events.size() != kFramesPerStream) state.SkipWithError("lost frames");
        benchmark::DoNotOptimize(events.data());
    }
    set_rate(state, kFramesPerStream);
}
BENCHMARK(BM_HdlcDecode)->Args({500, 0})->Args({16384, 0})->Args({500, 1});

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

void BM_KissScan(benchmark::State& state) {
    const Bytes stream = kiss_stream(state);
    for (auto _ : state) {
        std::size_t n = count_markers(stream, kKissFend, kKissFesc);
        benchmark::DoNotOptimize(n);
    }
    set_rate(state, kFramesPerStream);
}
BENCHMARK(BM_KissScan)->Args({500, 0})->Args({16384, 0})->Args({500, 1});

void BM_KissDecode(benchmark::State& state) {
    const Bytes stream = kiss_stream(state);
    KissDecoder d(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto frames = d.push(stream);
        if (frames.size() != kFramesPerStream) state.SkipWithError("lost frames");
        benchmark::DoNotOptimize(frames.data());
    }
    set_rate(state, kFramesPerStream);
}
BENCHMARK(BM_KissDecode)->Args({500, 0})->Args({16384, 0})->Args({500, 1});

// Packet lengths and spreading factors vary call to call, as they do across a queue.
struct AirtimeCase {
    std::uint32_t len;
    std::uint8_t sf;
    std::uint16_t preamble;
};

std::vector<AirtimeCase> airtime_cases() {
    std::vector<AirtimeCase> out;
    for (std::uint32_t len : {20u, 83u, 254u, 255u, 400u, 508u})
        for (std::uint8_t sf = 7; sf <= 12; ++sf)
            out.push_back({len, sf, ermo::lora_preamble_symbols(sf, 5, 125000)});
    return out;
}

void BM_LoraAirtime(benchmark::State& state) {
    const auto cases = airtime_cases();
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& c = cases[i];
        i = i + 1 == cases.size() ? 0 : i + 1;
        benchmark::DoNotOptimize(ermo::lora_airtime_ms(c.len, 125000, c.sf, 5, c.preamble));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoraAirtime);

void BM_LoraAirtimeSplit(benchmark::State& state) {
    const auto cases = airtime_cases();
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& c = cases[i];
        i = i + 1 == cases.size() ? 0 : i + 1;
        benchmark::DoNotOptimize(ermo::lora_airtime_split_ms(c.len, 125000, c.sf, 5, c.preamble));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoraAirtimeSplit);

}  // namespace

BENCHMARK_MAIN();
