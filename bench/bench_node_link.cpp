// Links between two node cores, frames carried straight from one's output to the other's
// inbound entry, next to the primitives that bound them. Compare the items/s of each pair:
//   NodeHandshake (open_link to LinkEstablished at both ends, then close_link to LinkClosed at
//   the peer) vs BareHandshakeCrypto (the key pairs, shared secrets, signature and check a
//   handshake cannot avoid);
//   NodeLinkData/ProveNone (send_on_link, the wire, LinkDataReceived; 431 bytes, the MDU) vs
//   BareTokenRoundTrip/431 (token encrypt and decrypt of the same bytes under the link key,
//   keyed once);
//   NodeLinkData/ProveAll (the same, then the proof back to LinkDeliveryConfirmed) vs
//   BareTokenSignVerify/431 (that plus one Ed25519 signature and its check).
// Unproven receipts (all of them under ProveNone: the sender cannot know the peer's strategy)
// expire as the tick expires them, each with its LinkDeliveryFailed: the clock moves 1 s every
// 64 packets and the tick's expiry runs, so some 256 receipts are held at a time.
// NodeIdleLinkBytes: heap bytes an established, idle link costs, both ends together; run it
// alone (--benchmark_filter=NodeIdleLinkBytes) for a fresh process.
#include "bench/floors.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include "bench/bench_util.hpp"
#include "bench/link_baselines.hpp"
#include "bench/node_pair.hpp"
#include "core/src/node/node.hpp"

using namespace vorlane_core;
using vorlane_core::bench::LinkKey;
using vorlane_core::bench::Pair;

namespace {

void BM_NodeHandshake(benchmark::State& state) {
    Pair p(kProveNone);
    for (auto _ : state) {
        const LinkId id = p.open();
        p.run(p.a.get(), p.a->close_link(id));
    }
    const auto both_ends = 2 * static_cast<std::uint64_t>(state.iterations());
    if (p.count(NodeEventKind::LinkEstablished) != both_ends ||
        p.count(NodeEventKind::LinkClosed) != both_ends)
        std::abort();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodeHandshake);

void BM_BareHandshakeCrypto(benchmark::State& state) {
    SeededRandom rng(11);
    const Identity identity = Identity::from_rng(rng);
    bench::bare_handshake(state, rng, identity, false);
}
BENCHMARK(BM_BareHandshakeCrypto);

void node_link_data(benchmark::State& state, std::uint8_t strategy) {
    Pair p(strategy);
    const LinkId id = p.open();
    const Bytes message = bench::random_bytes(static_cast<std::size_t>(state.range(0)), 5);
    std::uint64_t sent = 0;
    for (auto _ : state) {
        auto out = p.a->send_on_link(id, message);
        if (!out) std::abort();
        p.run(p.a.get(), std::move(out->output));
        if (++sent % 64 == 0) {
            p.time->advance_ms(1'000);
            p.a->expire_channel_receipts(p.a->now_ms());
            p.run(p.a.get(), p.a->process_transport_actions());
        }
    }
    if (p.count(NodeEventKind::LinkDataReceived) != sent) std::abort();
    if (strategy == kProveAll && p.count(NodeEventKind::LinkDeliveryConfirmed) != sent)
        std::abort();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_NodeLinkData_ProveNone(benchmark::State& state) {
    node_link_data(state, kProveNone);
}
BENCHMARK(BM_NodeLinkData_ProveNone)->Arg(431);

void BM_NodeLinkData_ProveAll(benchmark::State& state) {
    node_link_data(state, kProveAll);
}
BENCHMARK(BM_NodeLinkData_ProveAll)->Arg(431);

void BM_BareTokenRoundTrip(benchmark::State& state) {
    LinkKey k;
    const Bytes message = bench::random_bytes(static_cast<std::size_t>(state.range(0)), 5);
    bench::bare_token_round_trip(state, k.key(), message, *k.p.a->rng);
}
BENCHMARK(BM_BareTokenRoundTrip)->Arg(431);

void BM_BareTokenSignVerify(benchmark::State& state) {
    LinkKey k;
    const Bytes message = bench::random_bytes(static_cast<std::size_t>(state.range(0)), 5);
    bench::bare_token_round_trip(state, k.key(), message, *k.p.a->rng, k.p.identity.signing_key());
}
BENCHMARK(BM_BareTokenSignVerify)->Arg(431);

std::uint64_t heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

void BM_NodeIdleLinkBytes(benchmark::State& state) {
    const auto links = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Pair p(kProveNone);
        p.open();  // the first link's handshake sizes the queues and buffers it reuses
        const std::uint64_t before = heap_in_use();
        state.ResumeTiming();
        for (std::uint64_t i = 0; i < links; ++i)
            p.open();
        state.PauseTiming();
        const std::uint64_t after = heap_in_use();
        if (p.a->links.size() != links + 1 || p.b->links.size() != links + 1) std::abort();
        state.counters["heap_bytes_per_link"] =
            static_cast<double>(after - before) / static_cast<double>(links);
        state.counters["sizeof_link"] = sizeof(Link);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NodeIdleLinkBytes)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
