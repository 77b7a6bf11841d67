/*
 * Builds X25519 ratchet key pairs from fresh random bytes or a stored private key, and derives a
 * ratchet's id by truncating SHA-256 of its public key.
 */
#include "core/src/ratchet.hpp"

#include "core/src/crypto/sha256.hpp"
#include "core/src/identity.hpp"

namespace vorlane_core {

Ratchet Ratchet::generate(RandomSource& rng, std::uint64_t now_ms) {
    std::array<std::uint8_t, 32> private_key;
    rng.fill(private_key);
    Ratchet r = RatchetKey::from_private(private_key, now_ms);
    // The private key lives on in the returned Ratchet; only this stack copy is wiped.
    secure_wipe(private_key.data(), private_key.size());
    return r;
}

Ratchet RatchetKey::from_private(const std::array<std::uint8_t, 32>& private_key,
                                 std::uint64_t created) {
    return Ratchet{private_key, x25519_public_from_private(private_key), created};
}

RatchetId ratchet_id(const std::array<std::uint8_t, 32>& public_key) {
    auto d = crypto::sha256(public_key);
    RatchetId id;
    std::copy_n(d.begin(), id.size(), id.begin());
    return id;
}

}  // namespace vorlane_core
