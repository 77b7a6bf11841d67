// AES-256-CBC with PKCS#7 padding, working in the caller's buffer.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "core/src/bytes.hpp"

// The library's cipher context, declared here so its header stays out of this one.
struct evp_cipher_ctx_st;

namespace vorlane_core::crypto {

enum class AesCbcError {
    InvalidKeyLength,
    InvalidIvLength,
    OutputTooSmall,
    InvalidCiphertext,
};

std::string_view debug_name(AesCbcError e);

// Pads `plaintext` (1 to 16 bytes of value p) and encrypts it into `out`, which must hold
// (n rounded down to 16) + 16 bytes. Gives the number of ciphertext bytes written.
std::expected<std::size_t, AesCbcError> aes256_cbc_encrypt(ByteView key, ByteView iv,
                                                           ByteView plaintext, MutByteView out);

// Decrypts `ciphertext` into `out` (at least as long) and gives the plaintext length after
// the padding is removed. Only the last byte is examined: every caller authenticates the
// ciphertext before it decrypts.
std::expected<std::size_t, AesCbcError> aes256_cbc_decrypt(ByteView key, ByteView iv,
                                                           ByteView ciphertext, MutByteView out);

// Runs CBC over `in` (a multiple of 16 bytes) into `out` (as long; the same bytes or bytes
// that do not overlap them) under `key` (32 bytes) from `iv` (16 bytes), both checked by the
// caller; keys a per-thread context afresh on each call.
void aes256_cbc_run(bool encrypt, ByteView key, ByteView iv, ByteView in, MutByteView out);

// AES-256-CBC over whole blocks, keyed once for one direction: the key schedule is computed
// when it is made, and each message only sets its IV. Padding is the caller's. Not for use
// from two threads at once.
class Aes256Cbc {
public:
    enum class Direction { Encrypt, Decrypt };

    // `key` 32 bytes (checked by the caller).
    Aes256Cbc(ByteView key, Direction direction);
    ~Aes256Cbc();
    Aes256Cbc(const Aes256Cbc& other);
    Aes256Cbc& operator=(const Aes256Cbc& other);
    Aes256Cbc(Aes256Cbc&& other) noexcept;
    Aes256Cbc& operator=(Aes256Cbc&& other) noexcept;

    // Starts a new chain from `iv` (16 bytes).
    void set_iv(ByteView iv);
    // Runs the chain on over `in` (a multiple of 16 bytes) into `out` (as long; the same bytes
    // or bytes that do not overlap them). The chaining carries on into the next call.
    void process(ByteView in, MutByteView out);

private:
    evp_cipher_ctx_st* ctx_;
};

// Raw CBC encryption of whole blocks with the chaining carried between calls; the token
// stream pads on its own.
class Aes256CbcEncryptor {
public:
    // `key` 32 bytes, `iv` 16 bytes (checked by the caller).
    Aes256CbcEncryptor(ByteView key, ByteView iv) : cbc_(key, Aes256Cbc::Direction::Encrypt) {
        cbc_.set_iv(iv);
    }

    // Encrypts `in` (a multiple of 16 bytes) into `out` (same length; may be the same bytes).
    void encrypt_blocks(ByteView in, MutByteView out) { cbc_.process(in, out); }

private:
    Aes256Cbc cbc_;
};

}  // namespace vorlane_core::crypto
