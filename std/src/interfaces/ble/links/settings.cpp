/*
 * Turns the configured initiate_only and accept_only strings into peer entries, and formats the
 * error and count text used with them. parse_ble_peer_entries trims each string, skips blank ones
 * and hands the rest to parse_entry. parse_entry tries three readings in turn: an identity prefix,
 * then a bare 12-digit address, then an address split by separators. The first entry that no
 * reading accepts stops the whole list with an error that names the key and the raw string.
 */
#include "std/src/interfaces/ble/links/settings.hpp"

#include <fmt/format.h>

#include "core/src/utf8.hpp"

namespace vorlane_std::interfaces::ble {

namespace {

std::optional<std::uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

// One address group as the usual unsigned parser reads it in base 16: an optional "+", then
// one or more digits whose value fits a byte (leading zeros allowed).
std::optional<std::uint8_t> parse_group(std::string_view g) {
    // The "+" is removed before the empty check, so "+" alone fails while "+F" reads as 0x0F.
    if (!g.empty() && g.front() == '+') g.remove_prefix(1);
    if (g.empty()) return std::nullopt;
    unsigned v = 0;
    for (char c : g) {
        auto d = hex_digit(c);
        if (!d) return std::nullopt;
        v = v * 16 + *d;
        // The range is checked after each digit, so "0FF" passes with its leading zero while "100"
        // fails at its third digit. v never goes beyond 0xFFF before this check, so it cannot
        // wrap.
        if (v > 0xFF) return std::nullopt;
    }
    return static_cast<std::uint8_t>(v);
}

bool has_separator(std::string_view s) {
    return s.find_first_of(":-") != std::string_view::npos;
}

std::optional<BlePeerEntry> parse_entry(std::string_view e) {
    // Only 8 or 32 digits reach this branch, and 12 never does, so the identity test cannot shadow
    // the bare address form. Every character is checked as hex, but only the leading 2 *
    // hint.size() digits are decoded. For example, "A1B2C3D4" gives the hint A1 B2 C3 D4.
    if ((e.size() == 8 || e.size() == 32) && !has_separator(e)) {
        bool all_hex = true;
        for (char c : e)
            all_hex = all_hex && hex_digit(c).has_value();
        if (all_hex) {
            IdentityHint hint{};
            for (std::size_t i = 0; i < hint.size(); ++i)
                hint[i] =
                    static_cast<std::uint8_t>(*hex_digit(e[2 * i]) << 4 | *hex_digit(e[2 * i + 1]));
            return BlePeerEntry::identity_prefix(hint);
        }
    }
    BleAddress a;
    // The string is read as six consecutive pairs: "AABBCCDDEEFF" gives AA, BB, CC, DD, EE, FF.
    if (e.size() == 12 && !has_separator(e)) {
        for (std::size_t i = 0; i < 6; ++i) {
            auto b = parse_group(e.substr(2 * i, 2));
            if (!b) return std::nullopt;
            a.bytes[i] = *b;
        }
        return BlePeerEntry::address(a);
    }
    // Reached without a separator, the entry has a length other than 8, 12 or 32, or holds a
    // non-hex character, so it fails.
    if (!has_separator(e)) return std::nullopt;
    std::size_t n = 0;
    // Groups are split at any ':' or '-', and the two may be mixed. An empty group from a doubled
    // or trailing separator fails in parse_group. The count is tested before a group is parsed, so
    // a seventh group fails. "AA:B:CC-DD:EE:0FF" is accepted, with one-digit and leading-zero
    // groups.
    for (;;) {
        const std::size_t cut = e.find_first_of(":-");
        if (n == 6) return std::nullopt;
        auto b = parse_group(e.substr(0, cut));
        if (!b) return std::nullopt;
        a.bytes[n++] = *b;
        if (cut == std::string_view::npos) break;
        e.remove_prefix(cut + 1);
    }
    if (n != 6) return std::nullopt;
    return BlePeerEntry::address(a);
}

}  // namespace

std::string to_string(const BlePeerEntryError& e) {
    return fmt::format(
        "BLEInterface {} entry '{}' is neither a BLE address (AA:BB:CC:DD:EE:FF or 12 hex "
        "digits) nor a peer identity (8 or 32 hex digits)",
        e.key, e.entry);
}

std::expected<std::vector<BlePeerEntry>, BlePeerEntryError> parse_ble_peer_entries(
    std::string_view key, std::span<const std::string> entries) {
    std::vector<BlePeerEntry> out;
    out.reserve(entries.size());
    // Entries keep their configured order, and duplicates are kept.
    for (const std::string& raw : entries) {
        const std::string_view e = vorlane_core::trim_ascii_space(raw);
        if (e.empty()) continue;
        auto entry = parse_entry(e);
        // The error carries the untrimmed string as written.
        if (!entry) return std::unexpected(BlePeerEntryError{std::string(key), raw});
        out.push_back(*entry);
    }
    return out;
}

std::string peer_count_text(std::size_t n) {
    return n > 0 ? fmt::format("{} peer(s)", n) : std::string("any");
}

}  // namespace vorlane_std::interfaces::ble
