#include "core/src/crypto/hmac_impl.hpp"

// First OpenSSL header of this file: it switches off the deprecation of the low-level calls.
#include "core/src/crypto/detail/hmac_pads.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/src/crypto/detail/evp.hpp"

namespace vorlane_core::crypto {

namespace {

constexpr std::size_t kBlock = 64;

// The key as one 64-byte block: hashed when longer than a block, zero-padded otherwise.
std::array<std::uint8_t, kBlock> key_block(ByteView key) {
    std::array<std::uint8_t, kBlock> k{};
    if (key.size() > kBlock) {
        auto d = sha256(key);
        std::copy(d.begin(), d.end(), k.begin());
    } else {
        std::copy(key.begin(), key.end(), k.begin());
    }
    return k;
}

std::array<std::uint8_t, kBlock> padded(const std::array<std::uint8_t, kBlock>& k,
                                        std::uint8_t pad) {
    std::array<std::uint8_t, kBlock> out;
    for (std::size_t i = 0; i < kBlock; ++i)
        out[i] = k[i] ^ pad;
    return out;
}

}  // namespace

namespace detail {

void hmac_pads_init(HmacPads& pads, ByteView key) {
    auto k = key_block(key);
    auto ipad = padded(k, 0x36);
    auto opad = padded(k, 0x5C);
    check(SHA256_Init(&pads.inner));
    check(SHA256_Update(&pads.inner, ipad.data(), ipad.size()));
    check(SHA256_Init(&pads.outer));
    check(SHA256_Update(&pads.outer, opad.data(), opad.size()));
}

Sha256Digest hmac_pads_mac(const HmacPads& pads, std::span<const ByteView> parts) {
    Sha256Digest digest;
    SHA256_CTX c = pads.inner;
    for (ByteView p : parts)
        check(SHA256_Update(&c, p.data(), p.size()));
    check(SHA256_Final(digest.data(), &c));
    c = pads.outer;
    check(SHA256_Update(&c, digest.data(), digest.size()));
    check(SHA256_Final(digest.data(), &c));
    return digest;
}

}  // namespace detail

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
    detail::HmacPads pads;
    detail::hmac_pads_init(pads, key);
    return detail::hmac_pads_mac(pads, std::span<const ByteView>(&data, 1));
}

bool hmac_sha256_verify(ByteView key, ByteView data, ByteView tag) {
    if (tag.size() != 32) return false;
    auto expected = hmac_sha256(key, data);
    return CRYPTO_memcmp(expected.data(), tag.data(), 32) == 0;
}

HmacSha256::HmacSha256(ByteView key) {
    auto k = key_block(key);
    auto ipad = padded(k, 0x36);
    auto opad = padded(k, 0x5C);
    inner_start_.update(ipad);
    outer_start_.update(opad);
    running_ = inner_start_;
}

void HmacSha256::update(ByteView data) {
    running_.update(data);
}

Sha256Digest HmacSha256::finish() {
    using detail::check;
    auto digest = running_.finish();
    EVP_MD_CTX* c = detail::thread_md_ctx(1);
    check(EVP_MD_CTX_copy_ex(c, static_cast<EVP_MD_CTX*>(outer_start_.native_handle())));
    check(EVP_DigestUpdate(c, digest.data(), digest.size()));
    check(EVP_DigestFinal_ex(c, digest.data(), nullptr));
    running_ = inner_start_;
    return digest;
}

Sha256Digest HmacSha256::mac(std::span<const ByteView> parts) const {
    // Works in the thread's scratch contexts so a tag costs no allocation.
    using detail::check;
    EVP_MD_CTX* c = detail::thread_md_ctx(1);
    Sha256Digest digest;
    check(EVP_MD_CTX_copy_ex(c, static_cast<EVP_MD_CTX*>(inner_start_.native_handle())));
    for (ByteView p : parts)
        check(EVP_DigestUpdate(c, p.data(), p.size()));
    check(EVP_DigestFinal_ex(c, digest.data(), nullptr));
    check(EVP_MD_CTX_copy_ex(c, static_cast<EVP_MD_CTX*>(outer_start_.native_handle())));
    check(EVP_DigestUpdate(c, digest.data(), digest.size()));
    check(EVP_DigestFinal_ex(c, digest.data(), nullptr));
    return digest;
}

HmacSha256 hmac_sha256_init(const std::array<std::uint8_t, 32>& key) {
    return HmacSha256(ByteView(key.data(), key.size()));
}

}  // namespace vorlane_core::crypto
