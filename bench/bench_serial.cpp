// The receive paths of the serial line interfaces next to the floor of any decoder: the board's
// (HDLC decode of 500-byte frames with the board-notice classifier and the direct-ingress check
// each frame passes before delivery) and the AX.25 KISS one (KISS decode and header strip of
// 500-byte packets), each beside a memchr-style scan that stops at every marker byte of the
// same stream and does nothing else. Ratio = scan time / path time (1 would be the floor).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench/bench_util.hpp"
#include "bench/floors.hpp"
#include "core/src/framing/ax25.hpp"
#include "core/src/framing/hdlc.hpp"
#include "core/src/framing/kiss.hpp"
#include "std/src/interfaces/direct_ingress.hpp"
#include "std/src/interfaces/kiss/kiss.hpp"
#include "std/src/interfaces/serial/reports.hpp"
#include "std/src/interfaces/serial/serial.hpp"

using namespace vorlane_core;
using namespace vorlane_core::framing;
using vorlane_core::bench::random_bytes;
using vorlane_core::bench::floors::count_markers;

namespace {

constexpr int kFramesPerStream = 64;
constexpr std::size_t kPacket = 500;

void set_rate(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kFramesPerStream);
    state.SetBytesProcessed(state.iterations() * kFramesPerStream * kPacket);
}

Bytes board_stream() {
    Bytes stream, framed;
    for (int i = 0; i < kFramesPerStream; ++i) {
        hdlc_encode_into(random_bytes(kPacket, 3 + i), framed);
        stream.insert(stream.end(), framed.begin(), framed.end());
    }
    return stream;
}

Bytes ax25_kiss_stream() {
    const auto framer = *ax25_header(Bytes{'N', '0', 'C', 'A', 'L', 'L'}, 1);
    Bytes stream, framed;
    for (int i = 0; i < kFramesPerStream; ++i) {
        kiss_encode_into(0x00, framer.encapsulate(random_bytes(kPacket, 3 + i)), framed);
        stream.insert(stream.end(), framed.begin(), framed.end());
    }
    return stream;
}

void BM_BoardScan(benchmark::State& state) {
    const Bytes stream = board_stream();
    for (auto _ : state) {
        std::size_t n = count_markers(stream, kHdlcFlag, kHdlcEscape);
        benchmark::DoNotOptimize(n);
    }
    set_rate(state);
}
BENCHMARK(BM_BoardScan);

void BM_BoardReceive(benchmark::State& state) {
    const Bytes stream = board_stream();
    HdlcDecoder decoder(vorlane_std::interfaces::serial::kSerialHwMtu);
    vorlane_std::interfaces::InterfaceStats stats;
    std::vector<HdlcEvent> events;
    for (auto _ : state) {
        events.clear();
        decoder.push_into(stream, events);
        std::size_t galden = 0;
        for (const auto& e : events) {
            if (vorlane_std::interfaces::serial::classify_board_frame("serial_0", stats, e.frame))
                continue;
            if (vorlane_std::interfaces::should_drop_direct_ingress(false, "serial_0", e.frame,
                                                                    stats.direct_ingress_drops))
                continue;
            ++galden;
        }
        if (galden != kFramesPerStream) state.SkipWithError("lost frames");
        benchmark::DoNotOptimize(events.data());
    }
    set_rate(state);
}
BENCHMARK(BM_BoardReceive);

void BM_KissScan(benchmark::State& state) {
    const Bytes stream = ax25_kiss_stream();
    for (auto _ : state) {
        std::size_t n = count_markers(stream, kKissFend, kKissFesc);
        benchmark::DoNotOptimize(n);
    }
    set_rate(state);
}
BENCHMARK(BM_KissScan);

void BM_KissReceive(benchmark::State& state) {
    const Bytes stream = ax25_kiss_stream();
    KissDecoder decoder(vorlane_std::interfaces::kiss::kiss_max_frame(true));
    std::vector<vorlane_std::interfaces::kiss::KissItem> items;
    for (auto _ : state) {
        items.clear();
        vorlane_std::interfaces::kiss::kiss_receive(decoder, stream, true, items);
        if (items.size() != kFramesPerStream) state.SkipWithError("lost frames");
        benchmark::DoNotOptimize(items.data());
    }
    set_rate(state);
}
BENCHMARK(BM_KissReceive);

}  // namespace

BENCHMARK_MAIN();
