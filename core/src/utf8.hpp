// The UTF-8 and Unicode white-space rules shared by the configuration readers, the event log,
// the RPC values and the discovery records: one notion of well-formed text and of white space
// for all of them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlane_core {

// The length of the well-formed UTF-8 sequence at the start of `text` (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when none starts there or `text` is empty.
std::size_t utf8_sequence_length(std::string_view text);

// The length of the longest prefix of `text` that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view text);

bool is_valid_utf8(std::string_view text);

// `text` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// The length in bytes of the white-space character (see trim_white_space) that `text` starts
// with, or 0 when it starts with none.
std::size_t white_space_length(std::string_view text);

// `text` without the Unicode white space (the White_Space characters, U+0009 to U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000)
// at either end. Bytes that are not well-formed UTF-8 are never white space.
std::string_view trim_white_space(std::string_view text);

// `text` without the ASCII white space (space, \t, \n, \v, \f, \r) at either end: for
// formats whose grammar knows no other.
std::string_view trim_ascii_space(std::string_view text);

}  // namespace vorlane_core
