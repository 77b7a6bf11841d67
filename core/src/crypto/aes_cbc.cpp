#include "core/src/crypto/aes_cbc.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

namespace vorlane_core::crypto {

namespace {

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

EVP_CIPHER_CTX* thread_cipher_ctx() {
    thread_local CipherCtxPtr ctx{EVP_CIPHER_CTX_new()};
    return ctx.get();
}

void check(int ok) {
    if (ok != 1) std::abort();
}

// In-place CBC over whole blocks; padding is ours, so the library's is off.
void run_cbc(bool encrypt, ByteView key, ByteView iv, std::uint8_t* buf, std::size_t len) {
    EVP_CIPHER_CTX* c = thread_cipher_ctx();
    check(EVP_CipherInit_ex2(c, aes256_cbc(), key.data(), iv.data(), encrypt ? 1 : 0, nullptr));
    check(EVP_CIPHER_CTX_set_padding(c, 0));
    int outl = 0;
    check(EVP_CipherUpdate(c, buf, &outl, buf, static_cast<int>(len)));
}

}  // namespace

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
    std::size_t p = 16 - (n % 16);
    if (out.size() < (n / 16) * 16 + 16) return std::unexpected(AesCbcError::OutputTooSmall);
    if (n != 0 && out.data() != plaintext.data()) std::memmove(out.data(), plaintext.data(), n);
    std::memset(out.data() + n, static_cast<int>(p), p);
    run_cbc(true, key, iv, out.data(), n + p);
    return n + p;
}

std::expected<std::size_t, AesCbcError> aes256_cbc_decrypt(ByteView key, ByteView iv,
                                                           ByteView ciphertext, MutByteView out) {
    if (key.size() != 32) return std::unexpected(AesCbcError::InvalidKeyLength);
    if (iv.size() != 16) return std::unexpected(AesCbcError::InvalidIvLength);
    std::size_t n = ciphertext.size();
    if (n == 0 || n % 16 != 0) return std::unexpected(AesCbcError::InvalidCiphertext);
    if (out.size() < n) return std::unexpected(AesCbcError::OutputTooSmall);
    if (out.data() != ciphertext.data()) std::memmove(out.data(), ciphertext.data(), n);
    run_cbc(false, key, iv, out.data(), n);
    std::size_t p = out[n - 1];
    if (p > 16 || p > n) return std::unexpected(AesCbcError::InvalidCiphertext);
    return n - p;
}

struct Aes256CbcEncryptor::Ctx {
    CipherCtxPtr cipher{EVP_CIPHER_CTX_new()};
};

Aes256CbcEncryptor::Aes256CbcEncryptor(ByteView key, ByteView iv) : ctx_(std::make_unique<Ctx>()) {
    check(ctx_->cipher != nullptr);
    check(EVP_EncryptInit_ex2(ctx_->cipher.get(), aes256_cbc(), key.data(), iv.data(), nullptr));
    check(EVP_CIPHER_CTX_set_padding(ctx_->cipher.get(), 0));
}

Aes256CbcEncryptor::~Aes256CbcEncryptor() = default;
Aes256CbcEncryptor::Aes256CbcEncryptor(Aes256CbcEncryptor&&) noexcept = default;
Aes256CbcEncryptor& Aes256CbcEncryptor::operator=(Aes256CbcEncryptor&&) noexcept = default;

void Aes256CbcEncryptor::encrypt_blocks(ByteView in, MutByteView out) {
    int outl = 0;
    check(EVP_EncryptUpdate(ctx_->cipher.get(), out.data(), &outl, in.data(),
                            static_cast<int>(in.size())));
}

}  // namespace vorlane_core::crypto
