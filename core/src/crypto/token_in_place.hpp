// Opening a token where it lies while hashing its plaintext: for a resource's whole stream,
// whose tag check and data hash are both full passes over a megabyte, run side by side.
#pragma once

#include <cstddef>
#include <optional>

#include "core/src/bytes.hpp"
#include "core/src/crypto/sha256.hpp"

namespace vorlane_core::crypto {

// As Token::decrypt_into under `key` with the output the token's own bytes from the IV's end
// on, and the plaintext from byte `hash_from` on hashed into `hash` (which it replaces) on the
// way: the tag's hash and that one run side by side, a slice of the token at a time, each
// slice checked into the tag before it is decrypted where it lies. The plaintext and `hash`
// mean nothing unless a length comes back: the tag is compared, and the padding read, only
// at the end.
std::optional<std::size_t> open_token_in_place_hashing(ByteView key, MutByteView token,
                                                       std::size_t hash_from, Sha256& hash);

}  // namespace vorlane_core::crypto
