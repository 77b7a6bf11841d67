// Packet hashing and token cipher next to the bare primitives that bound them. Compare the
// items/s of each pair: packet_hash vs bare SHA-256 of the same bytes; token encrypt/decrypt
// vs bare AES-256-CBC + HMAC-SHA256 on the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "bench/bench_util.hpp"
#include "core/src/crypto/token.hpp"
#include "core/src/packet.hpp"

using namespace vorlane_core;
using vorlane_core::bench::random_bytes;
using namespace vorlane_core::crypto;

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

// The bare primitive: one-shot EVP SHA-256 with a fetched digest and a reused context over
// the same bytes.
void BM_BareSha256(benchmark::State& state) {
    Bytes raw = packet_of(static_cast<std::size_t>(state.range(0)));
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[32];
    for (auto _ : state) {
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, raw.data(), raw.size());
        EVP_DigestFinal_ex(ctx, out, nullptr);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareSha256)->Arg(100)->Arg(500);

constexpr std::size_t kTokenPlain = 464;

void BM_TokenEncrypt(benchmark::State& state) {
    Bytes key = random_bytes(64, 1), iv = random_bytes(16, 2), plain = random_bytes(kTokenPlain, 3);
    Bytes out(token_length(plain.size()));
    for (auto _ : state)
        benchmark::DoNotOptimize(Token::encrypt(key, iv, plain, out));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTokenPlain));
}
BENCHMARK(BM_TokenEncrypt);

void BM_TokenDecrypt(benchmark::State& state) {
    Bytes key = random_bytes(64, 1), iv = random_bytes(16, 2), plain = random_bytes(kTokenPlain, 3);
    Bytes token(token_length(plain.size()));
    (void)Token::encrypt(key, iv, plain, token);
    Bytes out(token.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(Token::decrypt_into(key, token, out));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTokenPlain));
}
BENCHMARK(BM_TokenDecrypt);

// Bare AES-256-CBC (library padding) plus a one-shot HMAC-SHA256 over the same bytes, with
// the cipher and MAC contexts reused: the floor the token's framing adds to.
struct BareCipher {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* mctx = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[2] = {
        OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_end()};
    ~BareCipher() {
        EVP_MAC_CTX_free(mctx);
        EVP_MAC_free(mac);
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
    }
    void hmac(const Bytes& key, const std::uint8_t* data, std::size_t n, std::uint8_t* tag) {
        std::size_t len = 0;
        EVP_MAC_init(mctx, key.data(), 32, params);
        EVP_MAC_update(mctx, data, n);
        EVP_MAC_final(mctx, tag, &len, 32);
    }
};

void BM_BareAesCbcHmacEncrypt(benchmark::State& state) {
    Bytes key = random_bytes(64, 1), iv = random_bytes(16, 2), plain = random_bytes(kTokenPlain, 3);
    Bytes out(kTokenPlain + 16 + 32);
    BareCipher b;
    for (auto _ : state) {
        int l1 = 0, l2 = 0;
        EVP_EncryptInit_ex2(b.ctx, b.cipher, key.data() + 32, iv.data(), nullptr);
        EVP_EncryptUpdate(b.ctx, out.data(), &l1, plain.data(), static_cast<int>(plain.size()));
        EVP_EncryptFinal_ex(b.ctx, out.data() + l1, &l2);
        b.hmac(key, out.data(), static_cast<std::size_t>(l1 + l2), out.data() + l1 + l2);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTokenPlain));
}
BENCHMARK(BM_BareAesCbcHmacEncrypt);

void BM_BareAesCbcHmacDecrypt(benchmark::State& state) {
    Bytes key = random_bytes(64, 1), iv = random_bytes(16, 2), plain = random_bytes(kTokenPlain, 3);
    BareCipher b;
    Bytes ct(kTokenPlain + 16);
    int l1 = 0, l2 = 0;
    EVP_EncryptInit_ex2(b.ctx, b.cipher, key.data() + 32, iv.data(), nullptr);
    EVP_EncryptUpdate(b.ctx, ct.data(), &l1, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(b.ctx, ct.data() + l1, &l2);
    Bytes out(ct.size() + 16);
    std::uint8_t tag[32];
    for (auto _ : state) {
        b.hmac(key, ct.data(), ct.size(), tag);
        int o1 = 0, o2 = 0;
        EVP_DecryptInit_ex2(b.ctx, b.cipher, key.data() + 32, iv.data(), nullptr);
        EVP_DecryptUpdate(b.ctx, out.data(), &o1, ct.data(), static_cast<int>(ct.size()));
        EVP_DecryptFinal_ex(b.ctx, out.data() + o1, &o2);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(tag);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTokenPlain));
}
BENCHMARK(BM_BareAesCbcHmacDecrypt);

}  // namespace

BENCHMARK_MAIN();
