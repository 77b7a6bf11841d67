/*
 * Converts a 16-byte UUID to and from its 8-4-4-4-12 text; parsing checks the whole layout before
 * decoding any digit.
 */
#include "std/src/interfaces/ble/links/layout.hpp"

#include "core/src/bytes.hpp"

namespace vorlane_std::interfaces::ble {

namespace {
// Where the hyphens of the canonical form stand.
constexpr std::array<std::size_t, 4> kHyphens = {8, 13, 18, 23};
constexpr std::size_t kUuidTextLen = 36;

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
}  // namespace

std::string uuid_text(const BleUuid& uuid) {
    const std::string hex = vorlane_core::to_hex(uuid.bytes);
    std::string out;
    out.reserve(kUuidTextLen);
    std::size_t from = 0;
    // Cuts to_hex's 32 digits into groups of 8, 4, 4, 4 and 12, with a hyphen before every group
    // but the first.
    for (std::size_t len : {8u, 4u, 4u, 4u, 12u}) {
        if (from != 0) out.push_back('-');
        out.append(hex, from, len);
        from += len;
    }
    return out;
}

std::optional<BleUuid> parse_uuid(std::string_view text) {
    if (text.size() != kUuidTextLen) return std::nullopt;
    // h counts the hyphens passed. Positions 8, 13, 18 and 23 must hold hyphens, and every other
    // position must hold a hex digit of either case.
    for (std::size_t i = 0, h = 0; i < text.size(); ++i) {
        if (h < kHyphens.size() && i == kHyphens[h]) {
            if (text[i] != '-') return std::nullopt;
            ++h;
        } else if (!is_hex(text[i])) {
            return std::nullopt;
        }
    }
    // Reached only with text already checked, so uuid_literal sees exactly 32 hex digits and fills
    // all 16 bytes.
    return detail::uuid_literal(text);
}

}  // namespace vorlane_std::interfaces::ble
