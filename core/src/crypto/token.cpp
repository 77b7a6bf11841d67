#include "core/src/crypto/token.hpp"

#include <cstring>

namespace vorlane_core::crypto {

std::string_view debug_string(TokenError e) {
    switch (e) {
        case TokenError::InvalidKeyLength:
            return "InvalidKeyLength";
        case TokenError::InvalidData:
            return "InvalidData";
        case TokenError::BufferTooSmall:
            return "BufferTooSmall";
    }
    return "";
}

namespace {
TokenError from_aes(AesCbcError e) {
    switch (e) {
        case AesCbcError::InvalidKeyLength:
            return TokenError::InvalidKeyLength;
        case AesCbcError::OutputTooSmall:
            return TokenError::BufferTooSmall;
        case AesCbcError::InvalidIvLength:
        case AesCbcError::InvalidCiphertext:
            return TokenError::InvalidData;
    }
    return TokenError::InvalidData;
}
}  // namespace

std::expected<std::size_t, TokenError> Token::encrypt(ByteView key, ByteView iv, ByteView plaintext,
                                                      MutByteView out) {
    if (key.size() != kTokenKeyLength) return std::unexpected(TokenError::InvalidKeyLength);
    if (iv.size() != kTokenIvLength) return std::unexpected(TokenError::InvalidData);
    if (out.size() < token_length(plaintext.size()))
        return std::unexpected(TokenError::BufferTooSmall);
    std::memcpy(out.data(), iv.data(), kTokenIvLength);
    auto c = aes256_cbc_encrypt(key.subspan(32, 32), iv, plaintext, out.subspan(16));
    if (!c) return std::unexpected(from_aes(c.error()));
    auto tag = hmac_sha256(key.first(32), ByteView(out.data(), 16 + *c));
    std::memcpy(out.data() + 16 + *c, tag.data(), tag.size());
    return *c + kTokenOverhead;
}

std::optional<std::size_t> Token::decrypt_into(ByteView key, ByteView token, MutByteView out) {
    if (key.size() != kTokenKeyLength || token.size() < kTokenMinLength) return std::nullopt;
    std::size_t signed_len = token.size() - kTokenTagLength;
    if (!hmac_sha256_verify(key.first(32), token.first(signed_len), token.subspan(signed_len)))
        return std::nullopt;
    auto n = aes256_cbc_decrypt(key.subspan(32, 32), token.first(16),
                                token.subspan(16, signed_len - 16), out);
    if (!n) return std::nullopt;
    return *n;
}

std::optional<Bytes> Token::decrypt(ByteView key, ByteView token) {
    if (token.size() < kTokenMinLength) return std::nullopt;
    Bytes out(token.size() - kTokenOverhead);
    auto n = decrypt_into(key, token, out);
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
}

void ChunkedBuffer::append(ByteView data) {
    while (!data.empty()) {
        if (chunks_.empty() || chunks_.back().size() >= chunk_size_) {
            chunks_.emplace_back();
            chunks_.back().reserve(chunk_size_);
        }
        Bytes& last = chunks_.back();
        std::size_t n = std::min(chunk_size_ - last.size(), data.size());
        last.insert(last.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        data = data.subspan(n);
    }
}

std::size_t ChunkedBuffer::total_len() const {
    std::size_t n = 0;
    for (const auto& c : chunks_)
        n += c.size();
    return n;
}

Bytes ChunkedBuffer::concatenated() const {
    Bytes out;
    out.reserve(total_len());
    for (const auto& c : chunks_)
        out.insert(out.end(), c.begin(), c.end());
    return out;
}

ChunkedBuffer chunk_vec_for_length(std::size_t chunk_size, std::size_t total) {
    ChunkedBuffer buf(chunk_size);
    std::size_t count = (total + buf.chunk_size() - 1) / buf.chunk_size();
    buf.chunks_.reserve(count < 1 ? 1 : count);
    return buf;
}

std::expected<TokenStream, TokenError> TokenStream::create(ByteView key, ByteView iv,
                                                           ChunkedBuffer& sink) {
    if (key.size() != kTokenKeyLength) return std::unexpected(TokenError::InvalidKeyLength);
    if (iv.size() != kTokenIvLength) return std::unexpected(TokenError::InvalidData);
    return TokenStream(key, iv, sink);
}

TokenStream::TokenStream(ByteView key, ByteView iv, ChunkedBuffer& sink)
    : cipher_(key.subspan(32, 32), iv), mac_(key.first(32)), sink_(&sink) {
    mac_.update(iv);
    sink_->append(iv);
}

void TokenStream::update() {
    cipher_.encrypt_blocks(block_, block_);
    mac_.update(block_);
    sink_->append(block_);
    fill_ = 0;
}

void TokenStream::write(ByteView data) {
    // An empty view may carry a null pointer, which memcpy must not see even for 0 bytes.
    if (data.empty()) return;
    if (fill_ > 0) {
        std::size_t n = std::min(16 - fill_, data.size());
        std::memcpy(block_.data() + fill_, data.data(), n);
        fill_ += n;
        data = data.subspan(n);
        if (fill_ < 16) return;
        update();
    }
    // Whole blocks straight from the input, a batch at a time: the cipher chains across
    // calls, so this is the same as one update() per block.
    std::array<std::uint8_t, 1024> batch;
    while (data.size() >= 16) {
        std::size_t n = std::min(batch.size(), data.size() / 16 * 16);
        cipher_.encrypt_blocks(data.first(n), MutByteView(batch.data(), n));
        ByteView out(batch.data(), n);
        mac_.update(out);
        sink_->append(out);
        data = data.subspan(n);
    }
    std::memcpy(block_.data(), data.data(), data.size());
    fill_ = data.size();
}

void TokenStream::finish() {
    auto pad = static_cast<std::uint8_t>(16 - fill_);
    std::memset(block_.data() + fill_, pad, pad);
    update();
    auto tag = mac_.finish();
    sink_->append(tag);
}

}  // namespace vorlane_core::crypto
