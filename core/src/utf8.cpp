/*
 * Decides whether bytes are well-formed UTF-8 and finds Unicode white space by matching raw byte
 * patterns, never by decoding to code points. utf8_sequence_length is the one validator:
 * valid_utf8_prefix walks it sequence by sequence, and is_valid_utf8 and utf8_lossy are built on
 * that prefix. leading_space recognises one white-space character at the front; trailing_space
 * reuses it on short suffixes, so both trims and white_space_length share one byte-level
 * definition.
 */
#include "core/src/utf8.hpp"

#include <cstdint>

namespace vorlane_core {

namespace {

// The length of the white-space character `s` starts with, or 0.
std::size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
    // The only two-byte white space is C2 85 and C2 A0 (U+0085, U+00A0); any other C2 pair is not
    // space.
    if (s.size() >= 2 && b0 == 0xC2) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;
    }
    if (s.size() < 3) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    const bool space = (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) ||                // U+1680
                       (b0 == 0xE2 && b1 == 0x80 && b2 >= 0x80 && b2 <= 0x8A) ||  // U+2000..200A
                       (b0 == 0xE2 && b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) ||
                       (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) ||  // U+205F
                       (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80);    // U+3000
    return space ? 3 : 0;
}

// The length of the white-space character `s` ends with, or 0.
std::size_t trailing_space(std::string_view s) {
    // A suffix of n bytes counts only if leading_space consumes exactly n of them. For " ab", the
    // 3-byte suffix starts with a 1-byte space, so leading_space returns 1, not 3, and it is
    // rejected.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (leading_space(s.substr(s.size() - n)) == n) return n;
    return 0;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s) {
    if (s.empty()) return 0;
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t b0 = byte(0);
    if (b0 < 0x80) return 1;
    std::size_t n;
    // Only the second byte gets a narrowed range; later bytes need only be continuation bytes
    // (10xxxxxx). So E0 80 80, an overlong form, fails at byte 1.
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, not partial.
    if (s.size() < n) return 0;
    if (byte(1) < lo || byte(1) > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if ((byte(i) & 0xC0) != 0x80) return 0;
    return n;
}

std::size_t valid_utf8_prefix(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t n = utf8_sequence_length(text.substr(pos));
        if (n == 0) break;
        pos += n;
    }
    return pos;
}

bool is_valid_utf8(std::string_view text) {
    return valid_utf8_prefix(text) == text.size();
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Each rejected byte becomes one U+FFFD and scanning restarts after it. So a truncated E2 80
    // yields two replacement characters, not one.
    while (!text.empty()) {
        std::size_t good = valid_utf8_prefix(text);
        out.append(text.substr(0, good));
        text.remove_prefix(good);
        if (!text.empty()) {
            out.append("\xEF\xBF\xBD");
            text.remove_prefix(1);
        }
    }
    return out;
}

std::size_t white_space_length(std::string_view text) {
    return leading_space(text);
}

std::string_view trim_white_space(std::string_view text) {
    // Repeats, because leading_space strips one character per call.
    while (std::size_t n = leading_space(text))
        text.remove_prefix(n);
    while (std::size_t n = trailing_space(text))
        text.remove_suffix(n);
    return text;
}

std::string_view trim_ascii_space(std::string_view text) {
    const auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

}  // namespace vorlane_core
