// The stack's one symmetric cipher: AES-256-CBC framed by its IV and authenticated with
// HMAC-SHA256 over IV and ciphertext (encrypt-then-MAC).
//
//   IV (16) | AES-256-CBC ciphertext with PKCS#7 padding (n + p) | HMAC-SHA256 (32)
//
// Key bytes 0-31 key the HMAC, bytes 32-63 the cipher.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "core/src/bytes.hpp"
#include "core/src/crypto/aes_cbc.hpp"
#include "core/src/crypto/hmac_impl.hpp"

namespace vorlane_core::crypto {

inline constexpr std::size_t kTokenKeyLength = 64;
inline constexpr std::size_t kTokenIvLength = 16;
inline constexpr std::size_t kTokenTagLength = 32;
inline constexpr std::size_t kTokenOverhead = kTokenIvLength + kTokenTagLength;
inline constexpr std::size_t kTokenMinLength = kTokenOverhead + 16;

enum class TokenError {
    InvalidKeyLength,
    InvalidData,
    BufferTooSmall,
};

std::string_view debug_string(TokenError e);

// Length of the token of an n-byte plaintext; also the buffer a caller must provide.
constexpr std::size_t token_length(std::size_t n) {
    return (n / 16) * 16 + 64;
}

// The token cipher. A `Token` is bound to one 64-byte key: the HMAC pads and both AES key
// schedules are computed once, when it is made, so each message costs only its own cipher and
// hash blocks and allocates nothing beyond what the caller asks for. The fastest use is one
// token per key (a link, a group destination) made once and reused for every message under
// that key. The static forms take the key on every call and key afresh each time: they suit
// a key used once, such as an ephemeral one. One token is not for use from two threads at
// once; copies are independent.
class Token {
public:
    // InvalidKeyLength unless `key` is 64 bytes.
    static std::expected<Token, TokenError> create(ByteView key);

    // Writes the token to the front of `out` and gives its length (n + p + 48).
    std::expected<std::size_t, TokenError> encrypt(ByteView iv, ByteView plaintext,
                                                   MutByteView out);
    // Verifies the tag before decrypting. Absent on any failure: a token shorter than 64
    // bytes, a tag mismatch, or bad ciphertext and padding.
    std::optional<Bytes> decrypt(ByteView token);
    // As decrypt, into `out` (at least token length − 48 bytes); gives the plaintext length.
    std::optional<std::size_t> decrypt_into(ByteView token, MutByteView out);
    // Whether the token is at least 64 bytes and its tag is right (compared in constant
    // time), without decrypting: what tells a forged token from one that does not decrypt.
    bool tag_valid(ByteView token) const;

    // The same under a key given with each call; absent (or InvalidKeyLength) for a key that
    // is not 64 bytes.
    static std::expected<std::size_t, TokenError> encrypt(ByteView key, ByteView iv,
                                                          ByteView plaintext, MutByteView out);
    static std::optional<Bytes> decrypt(ByteView key, ByteView token);
    static std::optional<std::size_t> decrypt_into(ByteView key, ByteView token, MutByteView out);

private:
    explicit Token(ByteView key);

    HmacSha256 mac_;
    Aes256Cbc encryptor_;
    Aes256Cbc decryptor_;
};

// The sink of a token stream: output arrives cut into chunks of exactly `chunk_size` bytes,
// the last one possibly shorter, so each chunk can become one resource part.
class ChunkedBuffer {
public:
    explicit ChunkedBuffer(std::size_t chunk_size) : chunk_size_(chunk_size < 1 ? 1 : chunk_size) {}

    void append(ByteView data);

    std::size_t chunk_size() const { return chunk_size_; }
    const std::vector<Bytes>& chunks() const { return chunks_; }
    std::vector<Bytes> take_chunks() { return std::move(chunks_); }
    std::size_t total_len() const;
    Bytes concatenated() const;

private:
    friend ChunkedBuffer chunk_vec_for_length(std::size_t chunk_size, std::size_t total);
    std::vector<Bytes> chunks_;
    std::size_t chunk_size_;
};

// An empty buffer with room in its list for ceil(total / chunk_size) chunks (at least one);
// a chunk size of 0 counts as 1.
ChunkedBuffer chunk_vec_for_length(std::size_t chunk_size, std::size_t total);

// Produces exactly the bytes of Token::encrypt while taking the plaintext in pieces, holding
// one block of plaintext at a time.
class TokenStream {
public:
    // Appends the IV to `sink` at once. `sink` must outlive the stream.
    static std::expected<TokenStream, TokenError> create(ByteView key, ByteView iv,
                                                         ChunkedBuffer& sink);

    // Absorbs any number of bytes, in any pieces.
    void write(ByteView data);
    // Encrypts the full block buffer.
    void update();
    // Pads, encrypts the last block and appends the tag. The stream is then spent.
    void finish();

private:
    TokenStream(ByteView key, ByteView iv, ChunkedBuffer& sink);

    Aes256CbcEncryptor cipher_;
    HmacSha256 mac_;
    std::array<std::uint8_t, 16> block_{};
    std::size_t fill_ = 0;
    ChunkedBuffer* sink_;
};

}  // namespace vorlane_core::crypto
