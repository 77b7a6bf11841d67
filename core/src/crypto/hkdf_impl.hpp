// HKDF-SHA256 (RFC 5869) over our HMAC, with a one-byte block counter.
#pragma once

#include <optional>

#include "core/src/bytes.hpp"

namespace vorlane_core::crypto {

// Fills all of `out`. An absent salt is 32 zero bytes (the same as an empty salt); an absent
// info is empty. The counter is one byte and wraps past block 255 rather than failing: every
// caller stays far below that for packets within the MTU.
void hkdf_sha256(ByteView ikm, std::optional<ByteView> salt, std::optional<ByteView> info,
                 MutByteView out);

}  // namespace vorlane_core::crypto
