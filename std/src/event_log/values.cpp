#include "std/src/event_log/values.hpp"

#include <array>
#include <cstdlib>

namespace vorlane_std {

namespace {

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence that starts at `at`, or 0 when none does there
// (overlong forms, surrogates and values above U+10FFFF are not well formed).
std::size_t utf8_sequence_length(std::string_view s, std::size_t at) {
    auto byte = [&](std::size_t i) -> unsigned char {
        return at + i < s.size() ? static_cast<unsigned char>(s[at + i]) : 0;
    };
    const unsigned char c = byte(0);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return is_continuation(byte(1)) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        return byte(1) >= lo && byte(1) <= hi && is_continuation(byte(2)) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        return byte(1) >= lo && byte(1) <= hi && is_continuation(byte(2)) &&
                       is_continuation(byte(3))
                   ? 4
                   : 0;
    }
    return 0;
}

bool offends(unsigned char c) {
    return c < 33 || c > 126 || c == '=';
}

// The white space of Unicode beyond ASCII, as UTF-8.
constexpr std::array<std::string_view, 17> kWideSpace = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF"};
constexpr std::array<std::string_view, 2> kWideSpaceMore = {"\xE2\x81\x9F", "\xE3\x80\x80"};

bool is_ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Bytes of white space at the front (or, with `back`, at the end) of `s`.
std::size_t space_length(std::string_view s, bool back) {
    if (s.empty()) return 0;
    if (is_ascii_space(back ? s.back() : s.front())) return 1;
    auto matches = [&](std::string_view w) { return back ? s.ends_with(w) : s.starts_with(w); };
    for (std::string_view w : kWideSpace)
        if (matches(w)) return w.size();
    for (std::string_view w : kWideSpaceMore)
        if (matches(w)) return w.size();
    return 0;
}

}  // namespace

std::string_view problem_word(ValueProblem p) {
    switch (p) {
        case ValueProblem::Whitespace:
            return "whitespace";
        case ValueProblem::Equals:
            return "equals";
        case ValueProblem::NonPrintable:
            return "non_printable";
    }
    return "non_printable";
}

std::optional<ValueProblem> first_value_problem(std::string_view text) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!offends(c)) continue;
        if (c == '=') return ValueProblem::Equals;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r')
            return ValueProblem::Whitespace;
        return ValueProblem::NonPrintable;
    }
    return std::nullopt;
}

std::string sanitize_event_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (!offends(c)) {
            out.push_back(static_cast<char>(c));
            ++at;
            continue;
        }
        out.push_back('_');
        at += std::max<std::size_t>(1, utf8_sequence_length(text, at));
    }
    return out;
}

std::string render(const SanitizedValue& v) {
    return sanitize_event_value(v.text);
}

std::string_view display_form_text(std::string_view text) {
    while (std::size_t n = space_length(text, false))
        text.remove_prefix(n);
    while (std::size_t n = space_length(text, true))
        text.remove_suffix(n);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    return text;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t n = utf8_sequence_length(text, at);
        if (n == 0) return false;
        at += n;
    }
    return true;
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace vorlane_std
