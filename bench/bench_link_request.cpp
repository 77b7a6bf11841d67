// Requests and responses between two node cores, frames carried straight from one's output to
// the other's inbound entry, next to the primitive that bounds them. Compare the items/s of:
//   NodeRequestResponse/N (send_request with 34 bytes of data, the wire, RequestReceived,
//   send_response with N bytes, the wire, ResponseReceived) vs
//   BareTokenRoundTrips/N (token encrypt and decrypt of the same request body, then of the
//   same response body, under the link key).
// The ratio of the two is the share of a round trip spent outside the token cipher.
#include <benchmark/benchmark.h>

#include "bench/bench_util.hpp"
#include "bench/link_baselines.hpp"
#include "bench/node_pair.hpp"
#include "core/src/crypto/sha256.hpp"
#include "core/src/node/request_body.hpp"

using namespace vorlane_core;
using vorlane_core::bench::LinkKey;
using vorlane_core::bench::Pair;

namespace {

constexpr std::string_view kPath = "/get";

// A bin of 32 bytes: a request naming one message id.
Bytes request_data() {
    Bytes d = {0xC4, 32};
    const Bytes id = bench::random_bytes(32, 3);
    d.insert(d.end(), id.begin(), id.end());
    return d;
}

// A bin filling `n` bytes in all.
Bytes response_data(std::size_t n) {
    Bytes d = n > 257 ? Bytes{0xC5, static_cast<std::uint8_t>((n - 3) >> 8),
                              static_cast<std::uint8_t>(n - 3)}
                      : Bytes{0xC4, static_cast<std::uint8_t>(n - 2)};
    const Bytes body = bench::random_bytes(n - d.size(), 4);
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

void BM_NodeRequestResponse(benchmark::State& state) {
    Pair p(kProveNone);
    const LinkId id = p.open();
    p.b->register_request_handler(p.destination.hash, kPath,
                                  RequestPolicy{RequestPolicy::Kind::AllowAll, {}});
    const Bytes request = request_data();
    const Bytes response = response_data(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto sent = p.a->send_request(id, kPath, request);
        if (!sent) std::abort();
        p.run(p.a.get(), std::move(sent->output));
        auto answered = p.b->send_response(id, sent->request_id, response);
        if (!answered) std::abort();
        p.run(p.b.get(), std::move(*answered));
    }
    const auto n = static_cast<std::uint64_t>(state.iterations());
    if (p.count(NodeEventKind::RequestReceived) != n ||
        p.count(NodeEventKind::ResponseReceived) != n || !p.a->pending_requests.empty())
        std::abort();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodeRequestResponse)->Arg(16)->Arg(412);

void BM_BareTokenRoundTrips(benchmark::State& state) {
    LinkKey k;
    Bytes request;
    write_request_body(request, 1'800'000'000.0, crypto::truncated_hash(as_bytes(kPath)),
                       request_data());
    Bytes response;
    write_response_body(response, Hash16{},
                        response_data(static_cast<std::size_t>(state.range(0))));
    const ByteView bodies[] = {request, response};
    bench::bare_token_round_trips(state, k.key(), bodies, *k.p.a->rng);
}
BENCHMARK(BM_BareTokenRoundTrips)->Arg(16)->Arg(412);

}  // namespace

BENCHMARK_MAIN();
