// AES-256-CBC with PKCS#7 padding, working in the caller's buffer.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "core/src/bytes.hpp"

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

// Raw CBC encryption of whole blocks with the chaining carried between calls; the token
// stream pads on its own.
class Aes256CbcEncryptor {
public:
    // `key` 32 bytes, `iv` 16 bytes (checked by the caller).
    Aes256CbcEncryptor(ByteView key, ByteView iv);
    ~Aes256CbcEncryptor();
    Aes256CbcEncryptor(Aes256CbcEncryptor&&) noexcept;
    Aes256CbcEncryptor& operator=(Aes256CbcEncryptor&&) noexcept;

    // Encrypts `in` (a multiple of 16 bytes) into `out` (same length; may be the same bytes).
    void encrypt_blocks(ByteView in, MutByteView out);

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

}  // namespace vorlane_core::crypto
