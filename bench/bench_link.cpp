// Links next to the primitives that bound them. Compare the items/s of each pair:
//   LinkHandshake (request, proof, validation, RTT packet, both records Active) vs
//   BareHandshakeCrypto: the libsodium calls a handshake cannot avoid — two X25519 and two
//   Ed25519 key pairs, two X25519 shared secrets, one Ed25519 signature and one verification —
//   on keys drawn from the same source (and the same loop with the two Ed25519 public-key
//   checks the records make);
//   LinkEncryptDecrypt/431 (build_encrypted_packet, then decrypt at the other end) vs
//   FloorTokenEncryptDecrypt/431 (the token floor of bench/floors.hpp, keyed once, encrypting
//   and decrypting the same bytes under the same key, buffers reused).
#include "bench/floors.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "bench/bench_util.hpp"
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

// `key_checks` adds the two public-key checks the records make (the initiator's ephemeral
// Ed25519 key at the responder, the destination's key at the initiator), to show what the
// rest of the record-level handshake costs on top of its cryptography.
void bare_handshake(benchmark::State& state, bool key_checks) {
    Destination d;
    if (sodium_init() < 0) std::abort();
    auto identity_seed = *d.identity.private_key_bytes();
    std::array<std::uint8_t, 64> identity_sk;
    std::array<std::uint8_t, 32> identity_pk;
    crypto_sign_seed_keypair(identity_pk.data(), identity_sk.data(), identity_seed.data() + 32);
    std::array<std::uint8_t, 83> signed_data{};
    for (auto _ : state) {
        std::array<std::uint8_t, 32> x_sk_a, x_pk_a, x_sk_b, x_pk_b, seed, shared_a, shared_b;
        std::array<std::uint8_t, 32> ed_pk_a, ed_pk_b;
        std::array<std::uint8_t, 64> ed_sk_a, ed_sk_b, sig;
        d.rng.fill(x_sk_a);
        crypto_scalarmult_curve25519_base(x_pk_a.data(), x_sk_a.data());
        d.rng.fill(seed);
        crypto_sign_seed_keypair(ed_pk_a.data(), ed_sk_a.data(), seed.data());
        if (key_checks && crypto_core_ed25519_is_valid_point(ed_pk_a.data()) != 1) std::abort();
        d.rng.fill(x_sk_b);
        crypto_scalarmult_curve25519_base(x_pk_b.data(), x_sk_b.data());
        d.rng.fill(seed);
        crypto_sign_seed_keypair(ed_pk_b.data(), ed_sk_b.data(), seed.data());
        if (crypto_scalarmult_curve25519(shared_b.data(), x_sk_b.data(), x_pk_a.data()) != 0)
            std::abort();
        if (key_checks && crypto_core_ed25519_is_valid_point(identity_pk.data()) != 1) std::abort();
        std::copy(x_pk_b.begin(), x_pk_b.end(), signed_data.begin() + 16);
        crypto_sign_ed25519_detached(sig.data(), nullptr, signed_data.data(), signed_data.size(),
                                     identity_sk.data());
        if (crypto_sign_ed25519_verify_detached(sig.data(), signed_data.data(), signed_data.size(),
                                                identity_pk.data()) != 0)
            std::abort();
        if (crypto_scalarmult_curve25519(shared_a.data(), x_sk_a.data(), x_pk_b.data()) != 0)
            std::abort();
        benchmark::DoNotOptimize(shared_a);
        benchmark::DoNotOptimize(shared_b);
        benchmark::DoNotOptimize(ed_sk_b);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareHandshakeCrypto(benchmark::State& state) {
    bare_handshake(state, false);
}
BENCHMARK(BM_BareHandshakeCrypto);

void BM_BareHandshakeCryptoWithKeyChecks(benchmark::State& state) {
    bare_handshake(state, true);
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

void BM_FloorTokenEncryptDecrypt(benchmark::State& state) {
    Established e;
    const ByteView key = e.initiator.link_key()->view();
    bench::floors::TokenCipher floor(key, false);
    const Bytes m = bench::random_bytes(static_cast<std::size_t>(state.range(0)), 5);
    Bytes token(crypto::token_length(m.size()));
    Bytes out(token.size());
    {
        // The floor writes the token the link's own cipher writes.
        const auto iv = e.d.rng.bytes<16>();
        Bytes expected(token.size());
        (void)crypto::Token::encrypt(key, iv, m, expected);
        floor.encrypt(iv, m, token.data());
        if (token != expected) state.SkipWithError("wrong token");
    }
    for (auto _ : state) {
        const auto iv = e.d.rng.bytes<16>();
        const std::size_t t = floor.encrypt(iv, m, token.data());
        auto n = floor.decrypt(ByteView(token.data(), t), out.data());
        if (!n || *n != m.size()) std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FloorTokenEncryptDecrypt)->Arg(431);

}  // namespace

BENCHMARK_MAIN();
