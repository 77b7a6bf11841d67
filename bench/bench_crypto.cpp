// Packet hashing and the token cipher next to the floors of bench/floors.hpp on the same
// bytes. Compare the items/s of each pair:
//   BM_PacketHash/N          vs BM_FloorSha256/N          (low-level SHA-256)
//   BM_PacketHashMany/N      vs BM_FloorSha256/N          (a received batch of 32 frames;
//                                                          items are frames)
//   BM_TokenEncrypt          vs BM_FloorTokenEncrypt      (keyed once: one Token per key)
//   BM_TokenDecrypt          vs BM_FloorTokenDecrypt
//   BM_TokenEncryptRekeyed   vs BM_FloorTokenEncryptRekeyed   (the static forms, keyed per call)
//   BM_TokenDecryptRekeyed   vs BM_FloorTokenDecryptRekeyed
// Each floor's output is checked against the code's before timing starts.
// On a shared machine run the pairs interleaved and repeated
// (--benchmark_enable_random_interleaving=true --benchmark_repetitions=10) and compare the
// best of each: in a fixed order the member of a pair that runs later meets another machine
// state, and a ratio swings by ±15 % either way, above 1 included, on the same code.
#include "bench/floors.hpp"

#include <benchmark/benchmark.h>

#include <vector>

#include "bench/bench_util.hpp"
#include "core/src/crypto/token.hpp"
#include "core/src/packet.hpp"

using namespace vorlane_core;
using vorlane_core::bench::random_bytes;
namespace floors = vorlane_core::bench::floors;
using crypto::Token;
using crypto::token_length;

namespace {

Bytes packet_of(std::size_t total) {
    Bytes raw = random_bytes(total, 7);
    raw[0] = 0x00;  // header 1, data, single
    return raw;
}

void BM_PacketHash(benchmark::State& state) {
    Bytes raw = packet_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(packet_hash(raw));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PacketHash)->Arg(100)->Arg(500);

void BM_PacketHashMany(benchmark::State& state) {
    constexpr std::size_t kFrames = 32;
    std::vector<Bytes> frames;
    for (std::size_t i = 0; i < kFrames; ++i) {
        frames.push_back(random_bytes(static_cast<std::size_t>(state.range(0)), 7 + i));
        frames.back()[0] = 0x00;
    }
    const std::vector<ByteView> views(frames.begin(), frames.end());
    std::vector<crypto::Sha256Digest> out(kFrames);
    for (auto _ : state) {
        packet_hash_many(views, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFrames));
    state.SetBytesProcessed(state.iterations() * state.range(0) *
                            static_cast<std::int64_t>(kFrames));
}
BENCHMARK(BM_PacketHashMany)->Arg(100)->Arg(500);

// The packet hash covers one byte fewer than the packet (the hop count goes, the low flag
// bits stay), never a block fewer: the floor hashes the whole packet.
void BM_FloorSha256(benchmark::State& state) {
    Bytes raw = packet_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(floors::sha256(raw));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FloorSha256)->Arg(100)->Arg(500);

constexpr std::size_t kTokenPlain = 464;

struct TokenBytes {
    Bytes key = random_bytes(64, 1);
    Bytes iv = random_bytes(16, 2);
    Bytes plain = random_bytes(kTokenPlain, 3);
    Bytes token = Bytes(token_length(kTokenPlain));

    TokenBytes() { (void)Token::encrypt(key, iv, plain, token); }
};

void count(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTokenPlain));
}

void BM_TokenEncrypt(benchmark::State& state) {
    TokenBytes b;
    auto token = Token::create(b.key);
    Bytes out(b.token.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(token->encrypt(b.iv, b.plain, out));
    if (out != b.token) state.SkipWithError("wrong token");
    count(state);
}
BENCHMARK(BM_TokenEncrypt);

void BM_TokenDecrypt(benchmark::State& state) {
    TokenBytes b;
    auto token = Token::create(b.key);
    Bytes out(b.token.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(token->decrypt_into(b.token, out));
    if (!std::equal(b.plain.begin(), b.plain.end(), out.begin())) state.SkipWithError("wrong");
    count(state);
}
BENCHMARK(BM_TokenDecrypt);

void BM_TokenEncryptRekeyed(benchmark::State& state) {
    TokenBytes b;
    Bytes out(b.token.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(Token::encrypt(b.key, b.iv, b.plain, out));
    if (out != b.token) state.SkipWithError("wrong token");
    count(state);
}
BENCHMARK(BM_TokenEncryptRekeyed);

void BM_TokenDecryptRekeyed(benchmark::State& state) {
    TokenBytes b;
    Bytes out(b.token.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(Token::decrypt_into(b.key, b.token, out));
    if (!std::equal(b.plain.begin(), b.plain.end(), out.begin())) state.SkipWithError("wrong");
    count(state);
}
BENCHMARK(BM_TokenDecryptRekeyed);

void floor_encrypt(benchmark::State& state, bool rekey) {
    TokenBytes b;
    floors::TokenCipher cipher(b.key, rekey);
    Bytes out(b.token.size());
    if (cipher.encrypt(b.iv, b.plain, out.data()) != out.size() || out != b.token)
        state.SkipWithError("floor gives other bytes");
    for (auto _ : state) {
        benchmark::DoNotOptimize(cipher.encrypt(b.iv, b.plain, out.data()));
        benchmark::ClobberMemory();
    }
    count(state);
}

void floor_decrypt(benchmark::State& state, bool rekey) {
    TokenBytes b;
    floors::TokenCipher cipher(b.key, rekey);
    Bytes out(b.token.size());
    auto n = cipher.decrypt(b.token, out.data());
    if (!n || !std::equal(b.plain.begin(), b.plain.end(), out.begin()))
        state.SkipWithError("floor gives other bytes");
    for (auto _ : state) {
        benchmark::DoNotOptimize(cipher.decrypt(b.token, out.data()));
        benchmark::ClobberMemory();
    }
    count(state);
}

void BM_FloorTokenEncrypt(benchmark::State& state) {
    floor_encrypt(state, false);
}
BENCHMARK(BM_FloorTokenEncrypt);

void BM_FloorTokenDecrypt(benchmark::State& state) {
    floor_decrypt(state, false);
}
BENCHMARK(BM_FloorTokenDecrypt);

void BM_FloorTokenEncryptRekeyed(benchmark::State& state) {
    floor_encrypt(state, true);
}
BENCHMARK(BM_FloorTokenEncryptRekeyed);

void BM_FloorTokenDecryptRekeyed(benchmark::State& state) {
    floor_decrypt(state, true);
}
BENCHMARK(BM_FloorTokenDecryptRekeyed);

}  // namespace

BENCHMARK_MAIN();
