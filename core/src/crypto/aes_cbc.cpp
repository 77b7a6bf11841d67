/*
 * Wraps OpenSSL's AES-256-CBC in two forms. The free functions check key and IV lengths, add or
 * strip PKCS#7 padding themselves and run the cipher in place inside the caller's buffer. The
 * class holds one context, keyed once for one direction. Both forms share one fetched cipher, and
 * the free functions share a per-thread context that aes256_cbc_run rekeys on every call, so no
 * message allocates. Library padding is off everywhere, so each call is given whole 16-byte
 * blocks, and any failing library call aborts the process rather than returning an error.
 */
#include "core/src/crypto/aes_cbc.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace vorlane_core::crypto {

namespace {

// The cipher is fetched once and kept for the life of the process; a failed fetch aborts. By the
// language rules, initialisation of this static is thread-safe.
const EVP_CIPHER* aes256_cbc() {
    static EVP_CIPHER* cipher = [] {
        EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
        if (c == nullptr) std::abort();
        return c;
    }();
    return cipher;
}

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// One context per thread, freed by its unique_ptr when the thread ends and reused by every call on
// that thread.
EVP_CIPHER_CTX* thread_cipher_ctx() {
    thread_local CipherCtxPtr ctx{EVP_CIPHER_CTX_new()};
    return ctx.get();
}

// libcrypto calls return 1 on success; any other value ends the process.
void check(int ok) {
    if (ok != 1) std::abort();
}

}  // namespace

// Padding is ours, so the library's is off.
void aes256_cbc_run(bool encrypt, ByteView key, ByteView iv, ByteView in, MutByteView out) {
    EVP_CIPHER_CTX* c = thread_cipher_ctx();
    check(EVP_CipherInit_ex2(c, aes256_cbc(), key.data(), iv.data(), encrypt ? 1 : 0, nullptr));
    check(EVP_CIPHER_CTX_set_padding(c, 0));
    int outl = 0;
    // With padding off and whole blocks, Update writes all of `in`, so no final call is needed to
    // flush output.
    check(EVP_CipherUpdate(c, out.data(), &outl, in.data(), static_cast<int>(in.size())));
}

std::string_view debug_name(AesCbcError e) {
    switch (e) {
        case AesCbcError::InvalidKeyLength:
            return "InvalidKeyLength";
        case AesCbcError::InvalidIvLength:
            return "InvalidIvLength";
        case AesCbcError::OutputTooSmall:
            return "OutputTooSmall";
        case AesCbcError::InvalidCiphertext:
            return "InvalidCiphertext";
    }
    return "?";
}

std::expected<std::size_t, AesCbcError> aes256_cbc_encrypt(ByteView key, ByteView iv,
                                                           ByteView plaintext, MutByteView out) {
    if (key.size() != 32) return std::unexpected(AesCbcError::InvalidKeyLength);
    if (iv.size() != 16) return std::unexpected(AesCbcError::InvalidIvLength);
    std::size_t n = plaintext.size();
    // p is always from 1 to 16, so a full block of padding is added when n is already a multiple
    // of 16. For example, n = 20 gives p = 12 and 32 bytes out, and n = 32 gives p = 16 and 48
    // bytes out.
    std::size_t p = 16 - (n % 16);
    // This bound equals n + p, the ciphertext length.
    if (out.size() < (n / 16) * 16 + 16) return std::unexpected(AesCbcError::OutputTooSmall);
    // The plaintext is moved to the front of `out` and then encrypted in place. memmove allows
    // overlapping buffers, and the copy is skipped when both already start at the same byte.
    if (n != 0 && out.data() != plaintext.data()) std::memmove(out.data(), plaintext.data(), n);
    // Each padding byte holds the pad count, so decryption reads the count from the last byte
    // alone.
    std::memset(out.data() + n, static_cast<int>(p), p);
    aes256_cbc_run(true, key, iv, out.first(n + p), out.first(n + p));
    return n + p;
}

std::expected<std::size_t, AesCbcError> aes256_cbc_decrypt(ByteView key, ByteView iv,
                                                           ByteView ciphertext, MutByteView out) {
    if (key.size() != 32) return std::unexpected(AesCbcError::InvalidKeyLength);
    if (iv.size() != 16) return std::unexpected(AesCbcError::InvalidIvLength);
    std::size_t n = ciphertext.size();
    // Without library padding CBC needs whole blocks, and a padded message always has at least
    // one.
    if (n == 0 || n % 16 != 0) return std::unexpected(AesCbcError::InvalidCiphertext);
    if (out.size() < n) return std::unexpected(AesCbcError::OutputTooSmall);
    if (out.data() != ciphertext.data()) std::memmove(out.data(), ciphertext.data(), n);
    aes256_cbc_run(false, key, iv, out.first(n), out.first(n));
    // After decryption the last byte is the pad count. For example, p = 5 with n = 32 gives 27
    // plaintext bytes.
    std::size_t p = out[n - 1];
    if (p > 16 || p > n) return std::unexpected(AesCbcError::InvalidCiphertext);
    return n - p;
}

namespace {
EVP_CIPHER_CTX* new_ctx() {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    check(c != nullptr);
    return c;
}
}  // namespace

// No IV is given here; each message gets its starting IV from set_iv.
Aes256Cbc::Aes256Cbc(ByteView key, Direction direction) : ctx_(new_ctx()) {
    const int enc = direction == Direction::Encrypt ? 1 : 0;
    check(EVP_CipherInit_ex2(ctx_, aes256_cbc(), key.data(), nullptr, enc, nullptr));
    check(EVP_CIPHER_CTX_set_padding(ctx_, 0));
}

Aes256Cbc::~Aes256Cbc() {
    EVP_CIPHER_CTX_free(ctx_);
}

// The copy gets its own context carrying the key schedule, direction and current chain state, so
// the two objects go on independently.
Aes256Cbc::Aes256Cbc(const Aes256Cbc& other) : ctx_(new_ctx()) {
    check(EVP_CIPHER_CTX_copy(ctx_, other.ctx_));
}

Aes256Cbc& Aes256Cbc::operator=(const Aes256Cbc& other) {
    if (this != &other) {
        // A moved-from object holds no context, so one is made before copying into it.
        if (ctx_ == nullptr) ctx_ = new_ctx();
        check(EVP_CIPHER_CTX_copy(ctx_, other.ctx_));
    }
    return *this;
}

// Leaves `other` with a null context, which its destructor passes to EVP_CIPHER_CTX_free, a no-op
// on null.
Aes256Cbc::Aes256Cbc(Aes256Cbc&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Aes256Cbc& Aes256Cbc::operator=(Aes256Cbc&& other) noexcept {
    // Swapping hands this object's old context to `other`, whose destructor frees it.
    std::swap(ctx_, other.ctx_);
    return *this;
}

// The -1 keeps the direction set at construction.
void Aes256Cbc::set_iv(ByteView iv) {
    // Without a cipher or key only the IV is set; the key schedule stays as it is.
    check(EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv.data(), -1, nullptr));
}

// The IV is not reset here, so the chain continues from the last block of the previous call.
// Splitting a message over several calls therefore gives the same output as a single call.
void Aes256Cbc::process(ByteView in, MutByteView out) {
    int outl = 0;
    check(EVP_CipherUpdate(ctx_, out.data(), &outl, in.data(), static_cast<int>(in.size())));
}

}  // namespace vorlane_core::crypto
