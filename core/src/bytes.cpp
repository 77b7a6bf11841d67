/*
 * Hex encoding and decoding, removal of non-ASCII bytes, and the out-of-line parts of the salted
 * key hash. Those parts are the once-per-process salt draw and the general word loop that
 * salted_mix falls back to for any length other than 16.
 */
#include "core/src/bytes.hpp"

#include <random>

namespace vorlane_core {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

// Accepts both cases, so from_hex reads upper-case text even though fmt_hex writes lower case. It
// gives -1 for any non-hex character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

void fmt_hex(ByteView bytes, std::string& sink) {
    std::size_t at = sink.size();
    // Grows the string once and then fills it by index, keeping whatever `sink` already held. For
    // example, the byte 0xA7 appends "a7".
    sink.resize(at + bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        sink[at++] = kHexDigits[b >> 4];
        sink[at++] = kHexDigits[b & 0x0F];
    }
}

std::string to_hex(ByteView bytes) {
    std::string out;
    fmt_hex(bytes, out);
    return out;
}

std::optional<Bytes> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hex_value(text[2 * i]);
        int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string retain_ascii(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Every byte of a multibyte UTF-8 character is 0x80 or above, so such a character is
        // dropped whole.
        if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
    }
    return out;
}

namespace detail {
std::uint64_t draw_process_salt() {
    std::random_device rd;
    // The first draw is shifted into the upper 32 bits and the second is XORed into the low bits.
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

std::uint64_t salted_mix_words(std::uint64_t x, const std::uint8_t* p, std::size_t n) {
    // The `at == 0` condition makes an empty key still pass through one mix.
    for (std::size_t at = 0; at < n || at == 0; at += 8) {
        std::uint64_t w = 0;
        // A short last word is zero-filled. For n = 20, words start at 0, 8 and 16, and the last
        // holds 4 bytes. The length already folded into x keeps such keys apart from longer keys
        // ending in zeros.
        if (at < n) std::memcpy(&w, p + at, std::min<std::size_t>(n - at, 8));
        x = mix64(x ^ w);
    }
    return x;
}
}  // namespace detail

}  // namespace vorlane_core
