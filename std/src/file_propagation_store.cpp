#include "std/src/file_propagation_store.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "std/src/ini_config/text.hpp"
#include "std/src/storage/file_routines.hpp"

namespace vorlane_std {

using vorlane_core::Bytes;
using vorlane_core::ByteView;

namespace {

// Digits only after at most one leading "+", fitting in 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// An integer, or else a finite fraction from 0 (a negative zero counts) up to below 2^64,
// cut to its whole part.
std::optional<std::uint64_t> parse_received(std::string_view text) {
    if (auto whole = parse_decimal(text)) return whole;
    std::string_view body = text;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
    if (!is_decimal_notation(body)) return std::nullopt;
    const double v = read_c_double(text);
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
