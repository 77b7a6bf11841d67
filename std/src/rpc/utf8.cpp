#include "std/src/rpc/utf8.hpp"

namespace vorlane_std::rpc {

namespace {

// Decodes the code point at `i` and moves past it; -1 on a malformed sequence.
long next_code_point(vorlane_core::ByteView s, std::size_t& i) {
    const std::uint8_t b0 = s[i];
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    long cp = 0;
    long min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return -1;
    }
    if (len > s.size() - i) return -1;
    for (std::size_t k = 1; k < len; ++k) {
        const std::uint8_t b = s[i + k];
        if ((b & 0xC0) != 0x80) return -1;
        cp = cp << 6 | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    i += len;
    return cp;
}

}  // namespace

bool valid_utf8(vorlane_core::ByteView text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Plain ASCII runs dominate the texts seen here.
        if (text[i] < 0x80) {
            ++i;
            continue;
        }
        if (next_code_point(text, i) < 0) return false;
    }
    return true;
}

std::optional<vorlane_core::Bytes> latin1_from_utf8(vorlane_core::ByteView text) {
    vorlane_core::Bytes out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const long cp = next_code_point(text, i);
        if (cp < 0 || cp > 0xFF) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(cp));
    }
    return out;
}

}  // namespace vorlane_std::rpc
