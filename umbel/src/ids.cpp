/*
 * Computes a propagated message's transient id: SHA-256 over its umbel_data bytes.
 */
#include "umbel/src/ids.hpp"

#include "core/src/crypto/sha256.hpp"

namespace vorlane_umbel {

TransientId transient_id(vorlane_core::ByteView umbel_data) {
    return TransientId(vorlane_core::crypto::sha256(umbel_data));
}

}  // namespace vorlane_umbel
