// First OpenSSL header of this file: it switches off the deprecation of the low-level calls.
#include "core/src/crypto/detail/hmac_pads.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include "core/src/crypto/token.hpp"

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

// Lays out IV and padded plaintext in `out` (checked to hold the token), runs `cbc` over the
// padded blocks in place and appends the tag `tag_of` gives over IV and ciphertext.
template <class Cbc, class TagOf>
std::expected<std::size_t, TokenError> seal(ByteView iv, ByteView plaintext, MutByteView out,
                                            Cbc&& cbc, TagOf&& tag_of) {
    if (iv.size() != kTokenIvLength) return std::unexpected(TokenError::InvalidData);
    if (out.size() < token_length(plaintext.size()))
        return std::unexpected(TokenError::BufferTooSmall);
    const std::size_t n = plaintext.size();
    const std::size_t p = 16 - n % 16;
    std::memcpy(out.data(), iv.data(), kTokenIvLength);
    std::uint8_t* body = out.data() + kTokenIvLength;
    if (n != 0 && body != plaintext.data()) std::memmove(body, plaintext.data(), n);
    std::memset(body + n, static_cast<int>(p), p);
    cbc(iv, ByteView(body, n + p), MutByteView(body, n + p));
    const Sha256Digest tag = tag_of(ByteView(out.data(), kTokenIvLength + n + p));
    std::memcpy(body + n + p, tag.data(), tag.size());
    return n + p + kTokenOverhead;
}

// Checks the tag `tag_of` gives before anything is decrypted, then runs `cbc` from the
// ciphertext into `out` and strips the padding. Only the last byte is examined: the tag has
// already vouched for the bytes.
template <class Cbc, class TagOf>
std::optional<std::size_t> open(ByteView token, MutByteView out, Cbc&& cbc, TagOf&& tag_of) {
    if (token.size() < kTokenMinLength) return std::nullopt;
    const std::size_t signed_len = token.size() - kTokenTagLength;
    const Sha256Digest tag = tag_of(token.first(signed_len));
    if (CRYPTO_memcmp(tag.data(), token.data() + signed_len, kTokenTagLength) != 0)
        return std::nullopt;
    const std::size_t n = signed_len - kTokenIvLength;
    if (n % 16 != 0 || out.size() < n) return std::nullopt;
    // The IV is read before anything is written, in case `out` overlaps the token.
    std::array<std::uint8_t, kTokenIvLength> iv;
    std::memcpy(iv.data(), token.data(), iv.size());
    // Decrypted straight into `out` unless the two overlap other than exactly: the cipher
    // takes the same bytes or separate ones, so a shifted overlap moves the ciphertext first.
    ByteView in = token.subspan(kTokenIvLength, n);
    if (out.data() != in.data() && out.data() < in.data() + n && in.data() < out.data() + n) {
        std::memmove(out.data(), in.data(), n);
        in = out.first(n);
    }
    cbc(ByteView(iv), in, out.first(n));
    const std::size_t p = out[n - 1];
    if (p > 16 || p > n) return std::nullopt;
    return n - p;
}

std::optional<Bytes> open_to_bytes(ByteView token, auto&& open_into) {
    if (token.size() < kTokenMinLength) return std::nullopt;
    Bytes out(token.size() - kTokenOverhead);
    auto n = open_into(token, MutByteView(out));
    if (!n) return std::nullopt;
    // Only ever shorter: the padding comes off.
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(*n), out.end());
    return out;
}

// The static forms: a per-thread cipher context keyed for the call, and the HMAC pads on the
// stack.
auto cbc_under(ByteView key, bool encrypt) {
    return [cipher_key = key.subspan(32, 32), encrypt](ByteView iv, ByteView in, MutByteView out) {
        aes256_cbc_run(encrypt, cipher_key, iv, in, out);
    };
}

auto tag_under(ByteView key, detail::HmacPads& pads) {
    detail::hmac_pads_init(pads, key.first(32));
    return [&pads](ByteView data) { return detail::hmac_pads_mac(pads, data); };
}

}  // namespace

Token::Token(ByteView key)
    : mac_(key.first(32)),
      encryptor_(key.subspan(32, 32), Aes256Cbc::Direction::Encrypt),
      decryptor_(key.subspan(32, 32), Aes256Cbc::Direction::Decrypt) {}

std::expected<Token, TokenError> Token::create(ByteView key) {
    if (key.size() != kTokenKeyLength) return std::unexpected(TokenError::InvalidKeyLength);
    return Token(key);
}

std::expected<std::size_t, TokenError> Token::encrypt(ByteView iv, ByteView plaintext,
                                                      MutByteView out) {
    return seal(
        iv, plaintext, out,
        [this](ByteView chain_iv, ByteView from, MutByteView to) {
            encryptor_.set_iv(chain_iv);
            encryptor_.process(from, to);
        },
        [this](ByteView data) { return mac_.mac({data}); });
}

std::optional<std::size_t> Token::decrypt_into(ByteView token, MutByteView out) {
    return open(
        token, out,
        [this](ByteView chain_iv, ByteView from, MutByteView to) {
            decryptor_.set_iv(chain_iv);
            decryptor_.process(from, to);
        },
        [this](ByteView data) { return mac_.mac({data}); });
}

bool Token::tag_valid(ByteView token) const {
    if (token.size() < kTokenMinLength) return false;
    const std::size_t signed_len = token.size() - kTokenTagLength;
    const Sha256Digest tag = mac_.mac({token.first(signed_len)});
    return CRYPTO_memcmp(tag.data(), token.data() + signed_len, kTokenTagLength) == 0;
}

std::optional<Bytes> Token::decrypt(ByteView token) {
    return open_to_bytes(token,
                         [this](ByteView t, MutByteView out) { return decrypt_into(t, out); });
}

std::expected<std::size_t, TokenError> Token::encrypt(ByteView key, ByteView iv, ByteView plaintext,
                                                      MutByteView out) {
    if (key.size() != kTokenKeyLength) return std::unexpected(TokenError::InvalidKeyLength);
    detail::HmacPads pads;
    return seal(iv, plaintext, out, cbc_under(key, true), tag_under(key, pads));
}

std::optional<std::size_t> Token::decrypt_into(ByteView key, ByteView token, MutByteView out) {
    if (key.size() != kTokenKeyLength || token.size() < kTokenMinLength) return std::nullopt;
    detail::HmacPads pads;
    return open(token, out, cbc_under(key, false), tag_under(key, pads));
}

std::optional<Bytes> Token::decrypt(ByteView key, ByteView token) {
    return open_to_bytes(token,
                         [key](ByteView t, MutByteView out) { return decrypt_into(key, t, out); });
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
