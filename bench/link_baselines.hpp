// The bare primitives that bound link traffic, as loops over the same bytes and keys the link
// benchmarks use, shared by the programs that compare against them.
#pragma once

#include "bench/floors.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>

#include "core/src/crypto/token.hpp"
#include "core/src/identity.hpp"
#include "core/src/random.hpp"

namespace vorlane_core::bench {

// The libsodium calls a handshake cannot avoid — two X25519 and two Ed25519 key pairs, two
// X25519 shared secrets, one Ed25519 signature by the destination's identity and one
// verification — on keys drawn from `rng`. `key_checks` adds the two public-key checks the
// link records make (the initiator's ephemeral Ed25519 key at the responder, the
// destination's key at the initiator).
inline void bare_handshake(benchmark::State& state, RandomSource& rng, const Identity& identity,
                           bool key_checks) {
    if (sodium_init() < 0) std::abort();
    auto identity_seed = *identity.private_key_bytes();
    std::array<std::uint8_t, 64> identity_sk;
    std::array<std::uint8_t, 32> identity_pk;
    crypto_sign_seed_keypair(identity_pk.data(), identity_sk.data(), identity_seed.data() + 32);
    std::array<std::uint8_t, 83> signed_data{};
    for (auto _ : state) {
        std::array<std::uint8_t, 32> x_sk_a, x_pk_a, x_sk_b, x_pk_b, seed, shared_a, shared_b;
        std::array<std::uint8_t, 32> ed_pk_a, ed_pk_b;
        std::array<std::uint8_t, 64> ed_sk_a, ed_sk_b, sig;
        rng.fill(x_sk_a);
        crypto_scalarmult_curve25519_base(x_pk_a.data(), x_sk_a.data());
        rng.fill(seed);
        crypto_sign_seed_keypair(ed_pk_a.data(), ed_sk_a.data(), seed.data());
        if (key_checks && crypto_core_ed25519_is_valid_point(ed_pk_a.data()) != 1) std::abort();
        rng.fill(x_sk_b);
        crypto_scalarmult_curve25519_base(x_pk_b.data(), x_sk_b.data());
        rng.fill(seed);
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

// Token encryption under a fresh IV from `rng`, then decryption, of each of `messages` in
// turn under the 64-byte `key`, buffers reused, on the token floor of bench/floors.hpp (keyed
// once, as a link keys its cipher once); one item is one pass over all of them. With
// `signer`, the 32-byte digest of each token is also signed with it and the signature
// verified: what proving a packet adds.
inline void bare_token_round_trips(benchmark::State& state, ByteView key,
                                   std::span<const ByteView> messages, RandomSource& rng,
                                   const Ed25519SigningKey* signer = nullptr) {
    if (sodium_init() < 0) std::abort();
    floors::TokenCipher cipher(key, false);
    std::size_t largest = 0, total = 0;
    for (ByteView m : messages) {
        largest = std::max(largest, m.size());
        total += m.size();
    }
    Bytes token(crypto::token_length(largest));
    Bytes out(token.size());
    for (ByteView message : messages) {
        // The floor writes the token the stack's own cipher writes.
        const auto iv = rng.bytes<16>();
        Bytes expected(crypto::token_length(message.size()));
        (void)crypto::Token::encrypt(key, iv, message, expected);
        const std::size_t t = cipher.encrypt(iv, message, token.data());
        if (!std::equal(expected.begin(), expected.end(), token.begin(), token.begin() + t))
            state.SkipWithError("wrong token");
    }
    std::array<std::uint8_t, 64> sk;
    std::array<std::uint8_t, 32> pk;
    if (signer) {
        const auto seed = signer->seed();
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    }
    std::array<std::uint8_t, 64> sig;
    for (auto _ : state) {
        for (ByteView message : messages) {
            const auto iv = rng.bytes<16>();
            const std::size_t t = cipher.encrypt(iv, message, token.data());
            auto n = cipher.decrypt(ByteView(token.data(), t), out.data());
            if (!n || *n != message.size()) std::abort();
            if (signer) {
                // The token's tail stands in for the packet hash a proof signs.
                const std::uint8_t* digest = token.data() + t - 32;
                crypto_sign_ed25519_detached(sig.data(), nullptr, digest, 32, sk.data());
                if (crypto_sign_ed25519_verify_detached(sig.data(), digest, 32, pk.data()) != 0)
                    std::abort();
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(total));
}

inline void bare_token_round_trip(benchmark::State& state, ByteView key, ByteView message,
                                  RandomSource& rng, const Ed25519SigningKey* signer = nullptr) {
    const ByteView one[] = {message};
    bare_token_round_trips(state, key, one, rng, signer);
}

}  // namespace vorlane_core::bench
