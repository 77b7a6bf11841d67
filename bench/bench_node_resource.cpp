// A 1 MiB resource between two node cores over the in-memory loopback (MTU 500), next to the
// primitives that bound it, on the same bytes:
// - random data, compression off, next to bare token encryption + decryption of the whole
//   MiB under the link key (one IV, buffers reused). Goal: transfer / bare ≥ 0.4.
// - text, compression on, next to bare bzip2 -9 of the MiB plus its decompression, buffers
//   allocated once. The ratio is reported.
// One iteration is one whole transfer: send_resource, every advertisement, part request,
// part and proof through both cores' inbound entries, until the sender's ResourceCompleted.
// 1 MiB is one byte over a segment, so the second segment's round trip is in the figure too.
// The cores run on the platform clock: the receiver's window grows with the rates it measures
// over the loopback, as it would on a fast link, instead of staying at its first size. The
// transfers run with both cores on the compact tables and on the default ones.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <bzlib.h>

#include "bench/bench_util.hpp"
#include "bench/link_baselines.hpp"
#include "bench/node_pair.hpp"

using namespace vorlane_core;
using namespace vorlane_core::bench;

namespace {

constexpr std::size_t kMiB = 1 << 20;

const Bytes& mib(bool text) {
    static const Bytes t = text_bytes(kMiB);
    static const Bytes r = random_bytes(kMiB, 17);
    return text ? t : r;
}

void BM_NodeResourceTransfer(benchmark::State& state) {
    const bool text = state.range(0) == 1;
    const Bytes& data = mib(text);
    const PairTables tables = state.range(1) == 0 ? PairTables::Compact : PairTables::Default;
    LinkKey link(PairClock::Real, tables);
    Pair& p = link.p;
    p.b->max_incoming_resource_size = 4 * kMiB;
    if (!p.b->set_resource_strategy(link.id, ResourceStrategy::AcceptAll)) std::abort();
    for (auto _ : state) {
        const std::uint64_t before = p.count(NodeEventKind::ResourceCompleted);
        auto sent = p.a->send_resource(link.id, data, std::nullopt, text);
        if (!sent) {
            state.SkipWithError("send_resource failed");
            return;
        }
        p.run(p.a.get(), std::move(sent->output));
        // Two segments at the receiver, one completion at the sender.
        if (p.count(NodeEventKind::ResourceCompleted) != before + 3) {
            state.SkipWithError("transfer did not complete");
            return;
        }
    }
    state.counters["progress_per_transfer"] =
        benchmark::Counter(static_cast<double>(p.count(NodeEventKind::ResourceProgress)) /
                           static_cast<double>(state.iterations()));
    state.SetLabel(std::string(text ? "text, bzip2" : "random, uncompressed") + ", " +
                   tables_name(tables));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_NodeResourceTransfer)
    ->ArgNames({"text", "default_tables"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The bound of an uncompressed transfer: the MiB encrypted and decrypted once as one token.
void BM_BareTokenRoundTrip(benchmark::State& state) {
    LinkKey link;
    SeededRandom rng(9);
    bare_token_round_trip(state, link.key(), mib(false), rng);
    state.SetLabel("random");
}
BENCHMARK(BM_BareTokenRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bound of a compressed transfer: bzip2 -9 of the MiB and its decompression.
void BM_BareBzip2RoundTrip(benchmark::State& state) {
    const Bytes& data = mib(true);
    Bytes packed(data.size() + data.size() / 100 + 601);
    Bytes unpacked(data.size());
    unsigned int packed_len = 0;
    for (auto _ : state) {
        packed_len = static_cast<unsigned int>(packed.size());
        int rc =
            BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(packed.data()), &packed_len,
                                     const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                     static_cast<unsigned int>(data.size()), 9, 0, 0);
        unsigned int unpacked_len = static_cast<unsigned int>(unpacked.size());
        if (rc == BZ_OK)
            rc = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(unpacked.data()), &unpacked_len,
                                            reinterpret_cast<char*>(packed.data()), packed_len, 0,
                                            0);
        if (rc != BZ_OK || unpacked_len != data.size()) state.SkipWithError("bzip2 failed");
        benchmark::DoNotOptimize(unpacked.data());
    }
    state.SetLabel("text");
    state.counters["ratio"] = static_cast<double>(packed_len) / static_cast<double>(data.size());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_BareBzip2RoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
