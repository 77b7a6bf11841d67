// Channel messages between two node cores, frames carried straight from one's output to the
// other's inbound entry, next to the crypto that bounds them. Compare the items/s of:
//   NodeChannelMessage (Channel::send on a's link, the packet to b, MessageReceived, b's proof
//   back to a, Channel::mark_delivered; 425 bytes of data, an envelope of the full MDU) vs
//   BareChannelCrypto (token encrypt and decrypt of the same envelope under the link key, one
//   Ed25519 signature and its check). The node benchmark runs with both cores on the compact
//   tables and on the default ones.
#include <benchmark/benchmark.h>

#include "bench/bench_util.hpp"
#include "bench/link_baselines.hpp"
#include "bench/node_pair.hpp"
#include "core/tests/channel_sender.hpp"

using namespace vorlane_core;
using vorlane_core::bench::LinkKey;
using vorlane_core::bench::Pair;

namespace {

Bytes envelope_data(const benchmark::State& state) {
    return bench::random_bytes(static_cast<std::size_t>(state.range(0)), 7);
}

void BM_NodeChannelMessage(benchmark::State& state) {
    const auto tables =
        state.range(1) == 0 ? bench::PairTables::Compact : bench::PairTables::Default;
    Pair p(kProveNone, bench::PairClock::Manual, tables);
    const LinkId id = p.open();
    const Bytes data = envelope_data(state);
    std::uint64_t sent = 0;
    for (auto _ : state) {
        auto out = test::send_channel_message(*p.a, id, 1, data);
        if (!out) std::abort();
        p.run(p.a.get(), std::move(*out));
        ++sent;
    }
    const Channel& tx = *p.a->get_link(id)->channel;
    if (p.count(NodeEventKind::MessageReceived) != sent || !tx.tx_ring.empty() ||
        tx.delivered_bytes != sent * (data.size() + Envelope::kHeaderSize))
        std::abort();
    state.SetLabel(bench::tables_name(tables));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NodeChannelMessage)
    ->ArgNames({"bytes", "default_tables"})
    ->Args({425, 0})
    ->Args({425, 1});

void BM_BareChannelCrypto(benchmark::State& state) {
    LinkKey k;
    const Bytes envelope = Envelope{1, 0, envelope_data(state)}.pack().value();
    bench::bare_token_round_trip(state, k.key(), envelope, *k.p.a->rng, k.p.identity.signing_key());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareChannelCrypto)->Arg(425);

}  // namespace

BENCHMARK_MAIN();
