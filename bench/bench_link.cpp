// Links next to the primitives that bound them. Compare the items/s of each pair:
//   LinkHandshake (request, proof, validation, RTT packet, both records Active) vs
//   BareHandshakeCrypto: the libsodium calls a handshake cannot avoid — two X25519 and two
//   Ed25519 key pairs, two X25519 shared secrets, one Ed25519 signature and one verification —
//   on keys drawn from the same source (and the same loop with the two Ed25519 public-key
//   checks the records make);
//   LinkEncryptDecrypt/431 (build_encrypted_packet, then decrypt at the other end) vs
//   BareTokenEncryptDecrypt/431 (the token floor of bench/floors.hpp, keyed once, encrypting
//   and decrypting the same bytes under the same key, buffers reused).
#include "bench/floors.hpp"

#include <benchmark/benchmark.h>

#include "bench/bench_util.hpp"
#include "bench/link_baselines.hpp"
#include "core/src/crypto/token.hpp"
#include "core/src/link/link.hpp"

using namespace vorlane_core;

namespace {

struct Destination {
    SeededRandom rng{11};
    Identity identity = Identity::from_rng(rng);
    DestinationHash hash{rng.bytes<16>()};
};

void BM_LinkHandshake(benchmark::State& state) {
    Destination d;
    for (auto _ : state) {
        Link initiator = Link::new_outgoing(d.hash, d.rng);
        Bytes request = initiator.build_link_request(std::nullopt, 1, std::nullopt);
        if (!initiator.set_peer_signing_key(d.identity.ed25519_public())) std::abort();
        auto responder =
            Link::new_incoming(ByteView(request).subspan(kHeader1Size),
                               LinkId::from_link_request(request), d.hash, d.rng, std::nullopt);
        auto proof = responder->build_link_proof(d.identity, responder->mtu, kLinkModeAes256Cbc);
        if (!initiator.validate_link_proof(ByteView(*proof).subspan(kHeader1Size))) std::abort();
        auto rtt = initiator.build_rtt_packet(d.rng, 0.05);
        if (!responder->handle_rtt_packet(ByteView(*rtt).subspan(kHeader1Size))) std::abort();
        benchmark::DoNotOptimize(responder->state);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["link_bytes"] = sizeof(Link);
}
BENCHMARK(BM_LinkHandshake);

void BM_BareHandshakeCrypto(benchmark::State& state) {
    Destination d;
    bench::bare_handshake(state, d.rng, d.identity, false);
}
BENCHMARK(BM_BareHandshakeCrypto);

void BM_BareHandshakeCryptoWithKeyChecks(benchmark::State& state) {
    Destination d;
    bench::bare_handshake(state, d.rng, d.identity, true);
}
BENCHMARK(BM_BareHandshakeCryptoWithKeyChecks);

struct Established {
    Destination d;
    Link initiator = Link::new_outgoing(d.hash, d.rng);
    std::optional<Link> responder;
    Established() {
        Bytes request = initiator.build_link_request(std::nullopt, 1, std::nullopt);
        (void)initiator.set_peer_signing_key(d.identity.ed25519_public());
        responder.emplace(*Link::new_incoming(ByteView(request).subspan(kHeader1Size),
                                              LinkId::from_link_request(request), d.hash, d.rng,
                                              std::nullopt));
        auto proof = responder->build_link_proof(d.identity, responder->mtu, kLinkModeAes256Cbc);
        if (!initiator.validate_link_proof(ByteView(*proof).subspan(kHeader1Size))) std::abort();
    }
};

void BM_LinkEncryptDecrypt(benchmark::State& state) {
    Established e;
    const Bytes m = bench::random_bytes(static_cast<std::size_t>(state.range(0)), 5);
    Bytes out(crypto::token_length(m.size()));
    for (auto _ : state) {
        auto packet = e.initiator.build_encrypted_packet(m, PacketContext::None, e.d.rng);
        auto n = e.initiator.decrypt(ByteView(*packet).subspan(kHeader1Size), out);
        if (!n || *n != m.size()) std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LinkEncryptDecrypt)->Arg(431);

void BM_BareTokenEncryptDecrypt(benchmark::State& state) {
    Established e;
    const Bytes m = bench::random_bytes(static_cast<std::size_t>(state.range(0)), 5);
    bench::bare_token_round_trip(state, e.initiator.link_key()->view(), m, e.d.rng);
}
BENCHMARK(BM_BareTokenEncryptDecrypt)->Arg(431);

}  // namespace

BENCHMARK_MAIN();
