// Text helpers of the configuration readers and their messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlane_std {

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Decimal digits, an optional point with more digits (at least one digit in all), and an
// optional exponent with digits of its own: a fraction's notation without its sign.
bool is_decimal_notation(std::string_view text);

// `text` read as a decimal fraction (or a word for infinity or not-a-number) with "." as the
// point whatever locale the process runs in, rounded to the nearest value; beyond the range it
// is an infinity, below it 0. The caller checks the notation first.
double read_c_double(std::string_view text);
float read_c_float(std::string_view text);

// A float as it appears in messages: the shortest text that reads back as the same value,
// always with a fraction or an exponent ("1.0", "0.25", "1e+20"), or "NaN", "inf", "-inf".
std::string float_text(double value);

}  // namespace vorlane_std
