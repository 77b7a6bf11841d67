// UTF-8 checks for texts that arrive in RPC messages.
#pragma once

#include <optional>

#include "core/src/bytes.hpp"

namespace vorlane_std::rpc {

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(vorlane_core::ByteView text);

// The code points of a UTF-8 text as bytes, when the text is well formed and every code point
// is at most U+00FF (the text a Latin-1 byte string decodes to); absent otherwise.
std::optional<vorlane_core::Bytes> latin1_from_utf8(vorlane_core::ByteView text);

}  // namespace vorlane_std::rpc
