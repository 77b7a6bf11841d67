#include "std/src/rpc/utf8.hpp"

#include <string_view>

#include "std/src/utf8.hpp"

namespace vorlane_std::rpc {

bool valid_utf8(vorlane_core::ByteView text) {
    return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

std::optional<vorlane_core::Bytes> latin1_from_utf8(vorlane_core::ByteView text) {
    if (!valid_utf8(text)) return std::nullopt;
    // In well-formed UTF-8 the code points up to U+00FF are single bytes below 0x80 and the
    // two-byte sequences led by 0xC2 or 0xC3; any other lead byte starts a larger one.
    vorlane_core::Bytes out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::uint8_t b = text[i];
        if (b < 0x80) {
            out.push_back(b);
        } else if (b == 0xC2 || b == 0xC3) {
            out.push_back(static_cast<std::uint8_t>((b & 0x03) << 6 | (text[++i] & 0x3F)));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace vorlane_std::rpc
