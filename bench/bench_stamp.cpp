// Stamp validation next to the bare library calls it needs. A validation of a stamp on new
// material builds the workblock (per round: one SHA-256 for the salt and one 256-byte
// HKDF-SHA256) and hashes workblock and stamp once; the bare form makes those same calls
// straight through OpenSSL (EVP digest with a reused context, EVP_KDF HKDF with a reused
// context). Checking a candidate against a prebuilt workblock is one SHA-256 of
// workblock + stamp, compared with that hash done bare.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "bench/bench_util.hpp"
#include "core/src/stamp.hpp"

using namespace vorlane_core;
using vorlane_core::bench::random_bytes;

namespace {

const Bytes kMaterial = random_bytes(32, 1);  // a message id
const Bytes kStamp = random_bytes(32, 2);

void BM_StampValidate(benchmark::State& state) {
    auto rounds = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        Bytes wb = stamp_workblock(kMaterial, rounds);
        benchmark::DoNotOptimize(stamp_valid(kStamp, 8, wb));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StampValidate)->Arg(20)->Arg(1000);

struct BareOpenSsl {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    ~BareOpenSsl() {
        EVP_KDF_CTX_free(kctx);
        EVP_KDF_free(kdf);
        EVP_MD_CTX_free(mctx);
        EVP_MD_free(md);
    }
    void sha256(std::initializer_list<ByteView> parts, std::uint8_t* out) {
        EVP_DigestInit_ex2(mctx, md, nullptr);
        for (auto p : parts)
            EVP_DigestUpdate(mctx, p.data(), p.size());
        EVP_DigestFinal_ex(mctx, out, nullptr);
    }
    void hkdf(ByteView ikm, ByteView salt, std::uint8_t* out, std::size_t len) {
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                              const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                              const_cast<std::uint8_t*>(salt.data()), salt.size()),
            OSSL_PARAM_construct_end()};
        EVP_KDF_derive(kctx, out, len, params);
    }
};

void BM_BareValidate(benchmark::State& state) {
    auto rounds = static_cast<std::size_t>(state.range(0));
    BareOpenSsl b;
    for (auto _ : state) {
        Bytes wb(rounds * 256);
        for (std::size_t r = 0; r < rounds; ++r) {
            // r as the smallest MessagePack unsigned integer (these counts stay below 2^16).
            std::uint8_t index[3];
            std::size_t index_len;
            if (r <= 0x7F) {
                index[0] = static_cast<std::uint8_t>(r);
                index_len = 1;
            } else if (r <= 0xFF) {
                index[0] = 0xCC;
                index[1] = static_cast<std::uint8_t>(r);
                index_len = 2;
            } else {
                index[0] = 0xCD;
                index[1] = static_cast<std::uint8_t>(r >> 8);
                index[2] = static_cast<std::uint8_t>(r);
                index_len = 3;
            }
            std::uint8_t salt[32];
            b.sha256({kMaterial, ByteView(index, index_len)}, salt);
            b.hkdf(kMaterial, ByteView(salt, 32), wb.data() + r * 256, 256);
        }
        std::uint8_t h[32];
        b.sha256({wb, kStamp}, h);
        benchmark::DoNotOptimize(h);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareValidate)->Arg(20)->Arg(1000);

void BM_StampValidPrebuilt(benchmark::State& state) {
    Bytes wb = stamp_workblock(kMaterial, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(stamp_valid(kStamp, 8, wb));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StampValidPrebuilt)->Arg(20)->Arg(1000);

void BM_BareSha256Prebuilt(benchmark::State& state) {
    Bytes wb = stamp_workblock(kMaterial, static_cast<std::size_t>(state.range(0)));
    BareOpenSsl b;
    std::uint8_t h[32];
    for (auto _ : state) {
        b.sha256({wb, kStamp}, h);
        benchmark::DoNotOptimize(h);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSha256Prebuilt)->Arg(20)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
