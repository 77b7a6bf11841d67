// Internal to the crypto wrappers: HMAC-SHA256 on the library's plain SHA-256 state. Copying
// that state is a struct copy, where copying an EVP context allocates (OpenSSL 3.0 duplicates
// the provider context), so key derivation loops run without touching the heap. The low-level
// calls are deprecated in 3.0 but kept through the 3.x series; include this header before any
// other OpenSSL header of a translation unit so the suppression takes effect.
#pragma once

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/sha.h>

#include <span>

#include "core/src/crypto/sha256.hpp"

namespace vorlane_core::crypto::detail {

// The hash states after the inner (0x36) and outer (0x5C) pads of one key.
struct HmacPads {
    SHA256_CTX inner;
    SHA256_CTX outer;
};

// Keys over 64 bytes are hashed first, as HMAC requires.
void hmac_pads_init(HmacPads& pads, ByteView key);
// The tag over the concatenation of `parts`; `pads` is left unchanged for the next tag.
Sha256Digest hmac_pads_mac(const HmacPads& pads, std::span<const ByteView> parts);

}  // namespace vorlane_core::crypto::detail
