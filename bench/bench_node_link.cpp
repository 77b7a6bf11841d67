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
// The node benchmarks run with both cores on the compact tables and on the default ones.
// Unproven receipts (all of them under ProveNone: the sender cannot know the peer's strategy)
// expire as the tick expires them, each with its LinkDeliveryFailed: the clock moves 1 s every
// 64 packets and the tick's expiry runs, so some 256 receipts are held at a time.
// NodeIdleLinkBytes: heap bytes an established, idle link costs, both ends together; run it
// alone (--benchmark_filter=NodeIdleLinkBytes) for a fresh process.
//
// Thousands of links: the cores hold that many established, idle links (every link's keepalive
// at 360 s, so none comes due while the benchmark runs), on the default tables.
//   NodeTickNothingDue/links: one tick of one core (the two in turn) at a time when nothing is
//   due: the cost of the links that have nothing to do, which should be none.
//   NodeLinkDataAmongIdle/links: NodeLinkData/ProveNone on one more link, the clock moving 1 s
//   every 64 packets and both cores ticked each time; compare links=4000 with links=0.
#include "bench/floors.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <map>
#include <memory>

#include "bench/bench_util.hpp"
#include "bench/link_baselines.hpp"
#include "bench/node_pair.hpp"
#include "core/src/node/node.hpp"

using namespace vorlane_core;
using vorlane_core::bench::LinkKey;
using vorlane_core::bench::Pair;
using vorlane_core::bench::PairClock;
using vorlane_core::bench::PairTables;

namespace {

PairTables tables_of(const benchmark::State& state, int arg) {
    return state.range(arg) == 0 ? PairTables::Compact : PairTables::Default;
}

void BM_NodeHandshake(benchmark::State& state) {
    Pair p(kProveNone, PairClock::Manual, tables_of(state, 0));
    for (auto _ : state) {
        const LinkId id = p.open();
        p.run(p.a.get(), p.a->close_link(id));
    }
    const auto both_ends = 2 * static_cast<std::uint64_t>(state.iterations());
    if (p.count(NodeEventKind::LinkEstablished) != both_ends ||
        p.count(NodeEventKind::LinkClosed) != both_ends)
        std::abort();
    state.SetLabel(bench::tables_name(tables_of(state, 0)));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodeHandshake)->ArgName("default_tables")->Arg(0)->Arg(1);

void BM_BareHandshakeCrypto(benchmark::State& state) {
    SeededRandom rng(11);
    const Identity identity = Identity::from_rng(rng);
    bench::bare_handshake(state, rng, identity, false);
}
BENCHMARK(BM_BareHandshakeCrypto);

constexpr std::int64_t kMessageBytes = 431;

// Sends on `id` as NodeLinkData does; with `tick` both cores tick when the clock moves, else
// only the sender's receipt expiry runs.
void send_link_data(benchmark::State& state, Pair& p, const LinkId& id, std::uint8_t strategy,
                    bool tick) {
    const Bytes message = bench::random_bytes(kMessageBytes, 5);
    std::uint64_t sent = 0;
    for (auto _ : state) {
        auto out = p.a->send_on_link(id, message);
        if (!out) std::abort();
        p.run(p.a.get(), std::move(out->output));
        if (++sent % 64 == 0) {
            p.time->advance_ms(1'000);
            if (tick) {
                p.run(p.a.get(), p.a->tick());
                p.run(p.b.get(), p.b->tick());
            } else {
                p.a->expire_channel_receipts(p.a->now_ms());
                p.run(p.a.get(), p.a->process_transport_actions());
            }
        }
    }
    if (p.count(NodeEventKind::LinkDataReceived) != sent) std::abort();
    if (strategy == kProveAll && p.count(NodeEventKind::LinkDeliveryConfirmed) != sent)
        std::abort();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kMessageBytes);
}

void node_link_data(benchmark::State& state, std::uint8_t strategy) {
    Pair p(strategy, PairClock::Manual, tables_of(state, 1));
    const LinkId id = p.open();
    send_link_data(state, p, id, strategy, false);
    state.SetLabel(bench::tables_name(tables_of(state, 1)));
}

void BM_NodeLinkData_ProveNone(benchmark::State& state) {
    node_link_data(state, kProveNone);
}
BENCHMARK(BM_NodeLinkData_ProveNone)
    ->ArgNames({"bytes", "default_tables"})
    ->Args({431, 0})
    ->Args({431, 1});

void BM_NodeLinkData_ProveAll(benchmark::State& state) {
    node_link_data(state, kProveAll);
}
BENCHMARK(BM_NodeLinkData_ProveAll)
    ->ArgNames({"bytes", "default_tables"})
    ->Args({431, 0})
    ->Args({431, 1});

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

// Both cores with `idle` established links, every keepalive at its longest. An initiator
// resends its RTT packet every 10 s until traffic from the far end confirms it, at most five
// times: the clock runs through those first (a minute, both cores ticked every 10 s), so that
// the links have nothing due until their keepalives, six minutes after they opened.
std::unique_ptr<Pair> crowded_pair(std::size_t idle) {
    NodeCoreConfig config;
    config.keepalive_interval = 360;
    auto p = std::make_unique<Pair>(kProveNone, PairClock::Manual, PairTables::Default, config);
    for (std::size_t i = 0; i < idle; ++i)
        p->open();
    if (p->a->links.size() != idle || p->b->links.size() != idle ||
        p->count(NodeEventKind::LinkEstablished) != 2 * idle)
        std::abort();
    for (int round = 0; round < 6; ++round) {
        p->time->advance_ms(10'000);
        p->run(p->a.get(), p->a->tick());
        p->run(p->b.get(), p->b->tick());
    }
    for (const auto& [id, link] : p->a->links)
        if (rtt_resend_due_ms(*link) || link->state != LinkState::Active) std::abort();
    return p;
}

void BM_NodeTickNothingDue(benchmark::State& state) {
    // Made once for each size: google benchmark calls the function several times while it
    // settles the iteration count, and the clock never moves here.
    static std::map<std::size_t, std::unique_ptr<Pair>> pairs;
    const auto idle = static_cast<std::size_t>(state.range(0));
    std::unique_ptr<Pair>& p = pairs[idle];
    if (!p) p = crowded_pair(idle);
    std::uint64_t turn = 0;
    for (auto _ : state) {
        NodeCore& core = ++turn % 2 ? *p->a : *p->b;
        NodeOutput out = core.tick();
        if (!out.actions.empty() || !out.events.empty()) std::abort();
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodeTickNothingDue)->ArgName("links")->Arg(10)->Arg(1000)->Arg(4000)->Arg(16000);

void BM_NodeLinkDataAmongIdle(benchmark::State& state) {
    std::unique_ptr<Pair> p = crowded_pair(static_cast<std::size_t>(state.range(0)));
    const LinkId id = p->open();
    send_link_data(state, *p, id, kProveNone, true);
}
// 16384 packets are 256 s of the clock: after the minute of RTT resends, still short of the
// idle links' keepalives.
BENCHMARK(BM_NodeLinkDataAmongIdle)->ArgName("links")->Arg(0)->Arg(4000)->Iterations(16384);

}  // namespace

BENCHMARK_MAIN();
