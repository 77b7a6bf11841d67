#include "std/src/file_propagation_store.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "std/src/storage/file_routines.hpp"

namespace vorlane_std {

using vorlane_core::Bytes;
using vorlane_core::ByteView;

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Digits only after at most one leading "+", fitting in 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::size_t skip_digits(std::string_view text, std::size_t at) {
    while (at < text.size() && is_digit(text[at]))
        ++at;
    return at;
}

// A decimal floating-point text: optional sign, digits with an optional fraction (at least one
// digit in all), optional exponent.
bool is_decimal_float(std::string_view text) {
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::size_t int_start = at;
    at = skip_digits(text, at);
    std::size_t digits = at - int_start;
    if (at < text.size() && text[at] == '.') {
        const std::size_t frac_start = ++at;
        at = skip_digits(text, at);
        digits += at - frac_start;
    }
    if (digits == 0) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        const std::size_t exp_start = at;
        at = skip_digits(text, at);
        if (at == exp_start) return false;
    }
    return at == text.size();
}

// An integer, or else a finite fraction from 0 (a negative zero counts) up to below 2^64,
// cut to its whole part.
std::optional<std::uint64_t> parse_received(std::string_view text) {
    if (auto whole = parse_decimal(text)) return whole;
    if (!is_decimal_float(text)) return std::nullopt;
    const std::string copy(text);
    const double v = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(v) || v < 0 || v >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

}  // namespace

std::optional<MessageFileName> parse_message_file_name(std::string_view name) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t sep = name.find('_', start);
        fields.push_back(name.substr(start, sep - start));
        if (sep == std::string_view::npos) break;
        start = sep + 1;
        if (fields.size() == 4) return std::nullopt;
    }
    if (fields.size() < 3) return std::nullopt;

    MessageFileName out;
    auto id = fields[0].size() == 64 ? hex_decode(fields[0]) : std::nullopt;
    if (!id) return std::nullopt;
    std::copy(id->begin(), id->end(), out.message_id.begin());

    auto received = parse_received(fields[1]);
    if (!received) return std::nullopt;
    out.received = *received;

    auto stamp = parse_decimal(fields[2]);
    if (!stamp || *stamp > 255) return std::nullopt;
    out.stamp_value = static_cast<std::uint8_t>(*stamp);

    if (fields.size() == 4) {
        auto tail = parse_decimal(fields[3]);
        if (!tail || *tail == 0) return std::nullopt;
        out.tail_value = tail;
    }
    return out;
}

}  // namespace vorlane_std
