// A flood of link requests at one node core, next to the primitives each request costs it.
// Compare the items/s of:
//   LinkRequestFlood (one LINKREQUEST from a sender that never answers the proof, through the
//   node's inbound entry: its link record, key exchange and signed proof, and the eviction of
//   the request waiting longest once the pending links fill the link table's capacity) vs
//   BareResponderCrypto (the X25519 key pair, the shared secret and the Ed25519 signature of
//   the proof, on libsodium straight).
// Every 100 requests an established link from a second node carries one message through the
// flood. The counters show that nothing grows with the flood: the link table and the pending
// links at their end, the heap in use after the first and the last quarter of the requests,
// and the messages delivered on the established link (all of them, or the run aborts). Run it
// alone (--benchmark_filter=LinkRequestFlood) so the heap figures are the flood's.
#include "bench/floors.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "bench/bench_util.hpp"
#include "bench/node_pair.hpp"
#include "core/src/node/node.hpp"

using namespace vorlane_core;

namespace {

constexpr std::int64_t kFlood = 100'000;
constexpr std::uint64_t kDataEvery = 100;

std::uint64_t heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

void BM_LinkRequestFlood(benchmark::State& state) {
    bench::Pair p(kProveNone);
    // The flooded node with the default tables, as a daemon runs it.
    {
        auto rng = std::make_unique<SeededRandom>(2);
        TableCapacities caps = TableCapacities::default_profile();
        Storage storage(caps, caps.packet_hashes, *rng);
        p.b = std::make_unique<NodeCore>(NodeCoreConfig{}, Clock(MonotonicInstant{}, p.time),
                                         std::move(storage), std::move(rng));
        p.b->register_destination(p.destination);
    }
    const LinkId established = p.open();
    if (!p.b->get_link(established)) std::abort();

    // The requests, made before the clock starts: the sender's key pairs are its own cost.
    SeededRandom sender(9);
    std::vector<Bytes> requests;
    requests.reserve(kFlood);
    for (std::int64_t i = 0; i < kFlood; ++i)
        requests.push_back(Link::new_outgoing(p.destination.hash, sender)
                               .build_link_request(std::nullopt, 0, std::nullopt));
    const Bytes message = bench::random_bytes(200, 4);

    const std::uint64_t heap_before = heap_in_use();
    std::uint64_t heap_quarter = 0;
    std::size_t most_links = 0;
    std::uint64_t sent = 0;
    std::size_t at = 0;
    for (auto _ : state) {
        // Nothing goes back to the senders: their proofs are dropped with the output.
        benchmark::DoNotOptimize(p.b->handle_inbound(bench::Pair::kWire, requests[at]));
        if (++at % kDataEvery == 0) {
            auto out = p.a->send_on_link(established, message);
            if (!out) std::abort();
            p.run(p.a.get(), std::move(out->output));
            ++sent;
            most_links = std::max(most_links, p.b->links.size());
        }
        if (at == requests.size() / 4) heap_quarter = heap_in_use();
    }
    const std::uint64_t heap_after = heap_in_use();
    if (p.count(NodeEventKind::LinkDataReceived) != sent || !p.b->get_link(established))
        std::abort();
    state.SetItemsProcessed(state.iterations());
    state.counters["links_max"] = static_cast<double>(most_links);
    state.counters["pending_end"] = static_cast<double>(p.b->pending_link_count());
    state.counters["evicted"] = static_cast<double>(
        p.b->transport.counters.drops[static_cast<std::size_t>(DropReason::PendingLinkEvicted)]);
    state.counters["heap_MB_q1"] = static_cast<double>(heap_quarter - heap_before) / 1e6;
    state.counters["heap_MB_end"] = static_cast<double>(heap_after - heap_before) / 1e6;
    state.counters["data_delivered"] = static_cast<double>(sent);
}
BENCHMARK(BM_LinkRequestFlood)->Iterations(kFlood)->Unit(benchmark::kMicrosecond);

void BM_BareResponderCrypto(benchmark::State& state) {
    if (sodium_init() < 0) std::abort();
    SeededRandom rng(11);
    std::array<std::uint8_t, 32> identity_pk, seed, peer_sk, peer_pk;
    std::array<std::uint8_t, 64> identity_sk;
    rng.fill(seed);
    crypto_sign_seed_keypair(identity_pk.data(), identity_sk.data(), seed.data());
    rng.fill(peer_sk);
    crypto_scalarmult_curve25519_base(peer_pk.data(), peer_sk.data());
    // What the proof signs: the link id, the responder's X25519 key, the signing key and the
    // signalling bytes.
    std::array<std::uint8_t, 83> signed_data{};
    for (auto _ : state) {
        std::array<std::uint8_t, 32> x_sk, x_pk, shared;
        std::array<std::uint8_t, 64> sig;
        rng.fill(x_sk);
        crypto_scalarmult_curve25519_base(x_pk.data(), x_sk.data());
        if (crypto_scalarmult_curve25519(shared.data(), x_sk.data(), peer_pk.data()) != 0)
            std::abort();
        std::copy(x_pk.begin(), x_pk.end(), signed_data.begin() + 16);
        crypto_sign_ed25519_detached(sig.data(), nullptr, signed_data.data(), signed_data.size(),
                                     identity_sk.data());
        benchmark::DoNotOptimize(shared);
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareResponderCrypto)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
