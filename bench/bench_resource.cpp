// Resource transfers next to the primitives that bound them.
//
// - Building a maximum segment: `prepare` of 1,048,575 bytes with compression on (bzip2 -9,
//   encryption, hashing, map hashes, advertisement) next to bare bzip2 -9 of the same bytes
//   into a buffer allocated once. Goal for text: bare / prepare ≥ 0.9. The milliseconds are
//   the figure to hold against the driver's 250 ms lock budget: `prepare` runs off the lock.
// - Receiving a part: `IncomingResource::receive_part` of 464-byte parts (map hash, window
//   search, copy, round bookkeeping) next to bare SHA-256 of the same 464 bytes through the
//   low-level calls, and next to the map hash through the core's SHA-256 wrapper, which
//   bounds it from below. Goal: parts/s ≥ 0.7 of bare hashes/s.
#include "bench/floors.hpp"

#include <benchmark/benchmark.h>
#include <bzlib.h>

#include <random>

#include "bench/bench_util.hpp"
#include "core/src/random.hpp"
#include "core/src/resource/resource.hpp"

using namespace vorlane_core;
using vorlane_core::bench::random_bytes;
using vorlane_core::bench::text_bytes;

namespace {

constexpr std::size_t kMaxSegment = 1'048'575;

const Bytes& segment_bytes(bool text) {
    static const Bytes t = text_bytes(kMaxSegment);
    static const Bytes r = random_bytes(kMaxSegment, 7);
    return text ? t : r;
}

ResourceLinkParams link_params() {
    SeededRandom rng(3);
    ResourceLinkParams link;
    link.mtu = 500;
    link.link_key = ResourceLinkKey(rng.bytes<64>());
    link.active = true;
    return link;
}

void BM_PrepareMaxSegment(benchmark::State& state) {
    const Bytes& data = segment_bytes(state.range(0) == 1);
    const ResourceLinkParams link = link_params();
    SeededRandom rng(4);
    LinkId id;
    bool compressed = false;
    for (auto _ : state) {
        auto p = OutgoingResource::prepare(id, 0, link, data, std::nullopt, true, rng);
        if (!p) state.SkipWithError("prepare failed");
        compressed = p->resource.flags.compressed;
        benchmark::DoNotOptimize(p);
    }
    state.SetLabel(state.range(0) == 1 ? "text" : "random");
    state.counters["compressed"] = compressed;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_PrepareMaxSegment)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bare primitive: one-shot bzip2 with 900 kB blocks into a buffer allocated once.
void BM_BareBzip2(benchmark::State& state) {
    const Bytes& data = segment_bytes(state.range(0) == 1);
    Bytes out(data.size() + data.size() / 100 + 601);
    unsigned int out_len = 0;
    for (auto _ : state) {
        out_len = static_cast<unsigned int>(out.size());
        int rc =
            BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &out_len,
                                     const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                     static_cast<unsigned int>(data.size()), 9, 0, 0);
        if (rc != BZ_OK) state.SkipWithError("bzip2 failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(state.range(0) == 1 ? "text" : "random");
    state.counters["ratio"] = static_cast<double>(out_len) / static_cast<double>(data.size());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_BareBzip2)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// A receiver that knows every map hash up front, so parts fed in order never wait for a
// hashmap update, and the parts of its sender.
struct ReceiveSetup {
    OutgoingResource sender;
    IncomingResource fresh;
    ReceiveSetup() {
        const ResourceLinkParams link = link_params();
        SeededRandom rng(5);
        Bytes data = random_bytes(kMaxSegment, 8);
        sender = *OutgoingResource::create(data, std::nullopt, std::nullopt, link, false, 0, false,
                                           std::nullopt, {}, rng);
        auto adv = *ResourceAdvertisement::unpack(sender.advertisement);
        adv.hashmap.clear();
        for (const auto& mh : sender.map_hashes)
            adv.hashmap.insert(adv.hashmap.end(), mh.begin(), mh.end());
        fresh = IncomingResource::accept(adv, 431, 464, 0, 1ull << 30, 1)->resource;
    }
};

void BM_ReceivePart(benchmark::State& state) {
    static const ReceiveSetup setup;
    IncomingResource r = setup.fresh;
    std::size_t next = 0;
    std::uint64_t now = 1;
    const std::size_t full_parts = setup.sender.num_parts - 1;  // all 464 bytes
    for (auto _ : state) {
        if (next == full_parts) {
            state.PauseTiming();
            r = setup.fresh;
            next = 0;
            state.ResumeTiming();
        }
        auto out = r.receive_part(setup.sender.part(static_cast<std::uint32_t>(next++)), ++now);
        if (out.kind == PartOutcome::Kind::Rejected) state.SkipWithError("part rejected");
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 464);
}
BENCHMARK(BM_ReceivePart);

// The bare primitive: SHA-256 of the same 464 bytes through the low-level calls.
void BM_BareSha256Part(benchmark::State& state) {
    static const ReceiveSetup setup;
    const ByteView part = setup.sender.part(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(bench::floors::sha256(part));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 464);
}
BENCHMARK(BM_BareSha256Part);

// The core's SHA-256 wrapper, as the map hash calls it: part then random hash. The gap to the
// bare calls above is the wrapper's, not the receiver's.
void BM_CoreMapHash(benchmark::State& state) {
    static const ReceiveSetup setup;
    const ByteView part = setup.sender.part(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(resource_map_hash(part, setup.sender.random_hash));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 464);
}
BENCHMARK(BM_CoreMapHash);

}  // namespace

BENCHMARK_MAIN();
