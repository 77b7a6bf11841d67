/*
 * Computes HMAC-SHA256 by hashing the key block XORed with the inner and outer pads once, then
 * tagging each message from copies of those two states. The inner copy absorbs the data and is
 * finished, and its digest then runs through the outer copy. The one-shot hmac_sha256 and the
 * HmacSha256 class share hmac_pads_init and hmac_pads_mac. The class also keeps a running inner
 * state, which update extends and finish closes and resets. HMAC-MD5 goes through the library's
 * single HMAC call instead.
 */
#include "core/src/crypto/hmac_impl.hpp"

// First OpenSSL header of this file: it switches off the deprecation of the low-level calls.
#include "core/src/crypto/detail/hmac_pads.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include "core/src/random.hpp"

namespace vorlane_core::crypto {

namespace {

constexpr std::size_t kBlock = 64;

// The key as one 64-byte block: hashed when longer than a block, zero-padded otherwise.
std::array<std::uint8_t, kBlock> key_block(ByteView key) {
    // Zero-initialised, so a short key is padded with zeros: a 20-byte key leaves bytes 20 to 63
    // zero. A longer key becomes its 32-byte digest followed by 32 zeros.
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
    // The two pads differ only in the constant XORed into every byte of the same key block.
    auto ipad = padded(k, 0x36);
    auto opad = padded(k, 0x5C);
    // Each context absorbs exactly one 64-byte block, so later updates continue from a block
    // boundary with nothing buffered.
    sha_check(SHA256_Init(&pads.inner));
    sha_check(SHA256_Update(&pads.inner, ipad.data(), ipad.size()));
    sha_check(SHA256_Init(&pads.outer));
    sha_check(SHA256_Update(&pads.outer, opad.data(), opad.size()));
    // Copies of the key on the stack; the pads themselves are the caller's to wipe.
    secure_wipe(k.data(), k.size());
    secure_wipe(ipad.data(), ipad.size());
    secure_wipe(opad.data(), opad.size());
}

Sha256Digest hmac_pads_mac(const HmacPads& pads, std::span<const ByteView> parts) {
    Sha256Digest digest;
    // Works on a copy, so `pads` stays as it was and one HmacPads serves any number of tags.
    SHA256_CTX c = pads.inner;
    for (ByteView p : parts)
        sha_check(SHA256_Update(&c, p.data(), p.size()));
    sha_check(SHA256_Final(digest.data(), &c));
    // The digest buffer is reused: Update reads the inner digest before Final overwrites it with
    // the outer result.
    c = pads.outer;
    sha_check(SHA256_Update(&c, digest.data(), digest.size()));
    sha_check(SHA256_Final(digest.data(), &c));
    return digest;
}

}  // namespace detail

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
    detail::HmacPads pads;
    detail::hmac_pads_init(pads, key);
    return detail::hmac_pads_mac(pads, std::span<const ByteView>(&data, 1));
}

bool hmac_sha256_verify(ByteView key, ByteView data, ByteView tag) {
    // Tags of any other length are rejected before hashing, so a truncated tag never matches.
    if (tag.size() != 32) return false;
    auto expected = hmac_sha256(key, data);
    return CRYPTO_memcmp(expected.data(), tag.data(), 32) == 0;
}

Md5HmacTag hmac_md5(ByteView key, ByteView data) {
    Md5HmacTag tag{};
    unsigned int len = 0;
    // Empty views may carry null pointers, which the library call does not take.
    static const std::uint8_t kNothing = 0;
    const std::uint8_t* k = key.empty() ? &kNothing : key.data();
    const std::uint8_t* d = data.empty() ? &kNothing : data.data();
    // Fails only on allocation failure; a key of any length is valid for HMAC.
    detail::sha_check(HMAC(EVP_md5(), k, static_cast<int>(key.size()), d, data.size(), tag.data(),
                           &len) != nullptr &&
                      len == tag.size());
    return tag;
}

// A length mismatch returns at once, so only the contents are compared in constant time.
bool constant_time_equal(ByteView a, ByteView b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct HmacSha256::State {
    detail::HmacPads pads;
    SHA256_CTX running;
};

// Both pads and the running context are wiped before the memory is freed.
void HmacSha256::Wipe::operator()(State* state) const {
    secure_wipe(state, sizeof(State));
    delete state;
}

HmacSha256::HmacSha256(ByteView key) : state_(new State) {
    detail::hmac_pads_init(state_->pads, key);
    // The running state starts from the inner pad state, ready for update().
    state_->running = state_->pads.inner;
}

HmacSha256::~HmacSha256() = default;

// Each object owns its own State, and the copy carries over any data already absorbed into the
// running state.
HmacSha256::HmacSha256(const HmacSha256& other) : state_(new State(*other.state_)) {}

HmacSha256& HmacSha256::operator=(const HmacSha256& other) {
    if (this == &other) return *this;
    // `state_` is null after a move, so a fresh State is allocated in that case.
    if (state_)
        *state_ = *other.state_;
    else
        state_.reset(new State(*other.state_));
    return *this;
}
// Moves hand over the pointer and leave the source's `state_` null.
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;

void HmacSha256::update(ByteView data) {
    detail::sha_check(SHA256_Update(&state_->running, data.data(), data.size()));
}

Sha256Digest HmacSha256::finish() {
    Sha256Digest digest;
    detail::sha_check(SHA256_Final(digest.data(), &state_->running));
    SHA256_CTX outer = state_->pads.outer;
    detail::sha_check(SHA256_Update(&outer, digest.data(), digest.size()));
    detail::sha_check(SHA256_Final(digest.data(), &outer));
    // Resetting to the inner state starts a new message under the same key.
    state_->running = state_->pads.inner;
    return digest;
}

// Reads only the pads, so a message in progress through update() is unaffected.
Sha256Digest HmacSha256::mac(std::span<const ByteView> parts) const {
    return detail::hmac_pads_mac(state_->pads, parts);
}

HmacSha256 hmac_sha256_init(const std::array<std::uint8_t, 32>& key) {
    return HmacSha256(ByteView(key.data(), key.size()));
}

}  // namespace vorlane_core::crypto
