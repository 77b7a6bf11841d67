// Identity signatures and encryption next to the bare libsodium primitives that bound them.
// Compare the items/s of each pair: Identity::sign / verify vs crypto_sign_ed25519_detached /
// _verify_detached on the same message and key; identity encrypt+decrypt of 300 bytes vs one
// bare X25519 (the round trip costs three: the ephemeral public key, the sender's and the
// recipient's shared secret); and a decryption that tries all 512 ratchets and the identity
// key and fails, in ms.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "core/src/destination.hpp"

using namespace vorlane_core;

namespace {

struct Keys {
    SeededRandom rng{42};
    Identity id = Identity::from_rng(rng);
    std::array<std::uint8_t, 64> sk{};
    std::array<std::uint8_t, 32> pk{};
    Keys() {
        if (sodium_init() < 0) std::abort();
        auto priv = *id.private_key_bytes();
        crypto_sign_seed_keypair(pk.data(), sk.data(), priv.data() + 32);
    }
};

Bytes message(std::size_t n) {
    Bytes m(n);
    for (std::size_t i = 0; i < n; ++i)
        m[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return m;
}

void BM_IdentitySign(benchmark::State& state) {
    Keys k;
    Bytes m = message(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(k.id.sign(m));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdentitySign)->Arg(32)->Arg(300);

void BM_BareEd25519Sign(benchmark::State& state) {
    Keys k;
    Bytes m = message(static_cast<std::size_t>(state.range(0)));
    std::array<std::uint8_t, 64> sig;
    for (auto _ : state) {
        crypto_sign_ed25519_detached(sig.data(), nullptr, m.data(), m.size(), k.sk.data());
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareEd25519Sign)->Arg(32)->Arg(300);

void BM_IdentityVerify(benchmark::State& state) {
    Keys k;
    Bytes m = message(static_cast<std::size_t>(state.range(0)));
    auto sig = *k.id.sign(m);
    auto pub = *Identity::from_public_key(k.id.public_key_bytes());
    for (auto _ : state)
        benchmark::DoNotOptimize(pub.verify(m, sig));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdentityVerify)->Arg(32)->Arg(300);

void BM_BareEd25519Verify(benchmark::State& state) {
    Keys k;
    Bytes m = message(static_cast<std::size_t>(state.range(0)));
    auto sig = *k.id.sign(m);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            crypto_sign_ed25519_verify_detached(sig.data(), m.data(), m.size(), k.pk.data()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareEd25519Verify)->Arg(32)->Arg(300);

void BM_IdentityEncryptDecrypt300(benchmark::State& state) {
    Keys k;
    Identity sender_view = *Identity::from_public_key(k.id.public_key_bytes());
    Bytes m = message(300);
    auto eph = k.rng.bytes<32>();
    auto iv = k.rng.bytes<16>();
    for (auto _ : state) {
        auto c = sender_view.encrypt(eph, m, iv);
        benchmark::DoNotOptimize(k.id.decrypt(*c));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 300);
}
BENCHMARK(BM_IdentityEncryptDecrypt300);

void BM_BareX25519(benchmark::State& state) {
    Keys k;
    auto scalar = k.rng.bytes<32>();
    std::array<std::uint8_t, 32> out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            crypto_scalarmult(out.data(), scalar.data(), k.id.x25519_public().data()));
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareX25519);

void BM_DecryptAll512RatchetsFail(benchmark::State& state) {
    Keys k;
    auto d =
        *Destination::create(k.id, Direction::In, DestinationType::Single, "bench", {"ratchets"});
    for (int i = 0; i < 512; ++i)
        d.ratchets.push_back(Ratchet::generate(k.rng, 0));
    // Encrypted to a ratchet the destination no longer holds: every key is tried, none opens.
    Ratchet gone = Ratchet::generate(k.rng, 0);
    auto c = *k.id.encrypt_with_ratchet(k.rng.bytes<32>(), message(300), gone.public_key,
                                        k.rng.bytes<16>());
    for (auto _ : state) {
        auto r = d.decrypt(c);
        if (r) state.SkipWithError("decrypted with a dropped ratchet");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecryptAll512RatchetsFail)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
