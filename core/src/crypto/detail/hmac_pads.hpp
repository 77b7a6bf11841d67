// Internal to the crypto wrappers: HMAC-SHA256 on the library's plain SHA-256 state, so a
// keyed state is copied per tag without touching the heap. Include it before any other
// OpenSSL header of a translation unit (see sha256_low.hpp).
#pragma once

#include "core/src/crypto/detail/sha256_low.hpp"

#include <span>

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
inline Sha256Digest hmac_pads_mac(const HmacPads& pads, ByteView data) {
    return hmac_pads_mac(pads, std::span<const ByteView>(&data, 1));
}

}  // namespace vorlane_core::crypto::detail
