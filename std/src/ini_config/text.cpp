#include "std/src/ini_config/text.hpp"

#include <locale.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace vorlane_std {

namespace {

// The C locale, so that the decimal point is "." whatever locale the process runs in; null
// when there was no memory for it, and the process's own is then the best there is.
locale_t c_locale() {
    static const locale_t loc = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    return loc;
}

}  // namespace

bool is_decimal_notation(std::string_view s) {
    std::size_t i = 0, digits = 0;
    while (i < s.size() && is_digit(s[i]))
        ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i]))
            ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const std::size_t exponent_start = i;
        while (i < s.size() && is_digit(s[i]))
            ++i;
        if (i == exponent_start) return false;
    }
    return i == s.size();
}

double read_c_double(std::string_view text) {
    const std::string copy(text);  // the parser wants a terminated text
    const locale_t loc = c_locale();
    return loc ? ::strtod_l(copy.c_str(), nullptr, loc) : std::strtod(copy.c_str(), nullptr);
}

float read_c_float(std::string_view text) {
    const std::string copy(text);
    const locale_t loc = c_locale();
    return loc ? ::strtof_l(copy.c_str(), nullptr, loc) : std::strtof(copy.c_str(), nullptr);
}

std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string s = fmt::format("{}", value);
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

}  // namespace vorlane_std
