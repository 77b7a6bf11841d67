// Text helpers of the configuration readers and their messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlane_std {

// The length of the longest prefix of `text` that is well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
std::size_t valid_utf8_prefix(std::string_view text);

// `text` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// `text` without the Unicode white space (the White_Space characters, U+0009 to U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000)
// at either end. Bytes that are not well-formed UTF-8 are never white space.
std::string_view trim_white_space(std::string_view text);

// A float as it appears in messages: the shortest text that reads back as the same value,
// always with a fraction or an exponent ("1.0", "0.25", "1e+20"), or "NaN", "inf", "-inf".
std::string float_text(double value);

}  // namespace vorlane_std
