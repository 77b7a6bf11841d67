// An identity: an X25519 key for encryption and an Ed25519 key for signatures, named by the
// 16-byte hash of the two public keys.
//
// Key forms (identity files, the transport identity and announces carry these bytes):
//   public:  X25519 public (32) | Ed25519 public (32)
//   private: X25519 private (32) | Ed25519 seed (32)
// Identity ciphertext: ephemeral X25519 public key (32) | token keyed by
// HKDF-SHA256(shared secret, salt = recipient identity hash, 64 bytes).
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/src/bytes.hpp"
#include "core/src/crypto/crypto_error.hpp"
#include "core/src/crypto/sha256.hpp"
#include "core/src/random.hpp"
#include "core/src/ratchet.hpp"

namespace vorlane_core {

using crypto::CryptoError;

using Signature = std::array<std::uint8_t, 64>;
using PublicKeyBytes = std::array<std::uint8_t, 64>;
using ExplicitProof = std::array<std::uint8_t, 96>;

inline constexpr std::size_t kIdentityCiphertextMin = 96;

// Fixed-size secret bytes, wiped when destroyed or overwritten.
template <std::size_t N>
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(ByteView v) { std::copy_n(v.begin(), N, bytes_.begin()); }
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes& o) {
        bytes_ = o.bytes_;
        return *this;
    }
    ~SecretBytes() { secure_wipe(bytes_.data(), N); }

    ByteView view() const { return {bytes_.data(), N}; }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::uint8_t* data() { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }

private:
    std::array<std::uint8_t, N> bytes_{};
};

struct RatchetDecryption {
    Bytes plaintext;
    bool ratchet_used = false;
    std::optional<RatchetId> ratchet_id;
};

IdentityHash identity_hash_from_public_keys(ByteView x25519_public, ByteView ed25519_public);

// Whether 32 bytes are a usable Ed25519 public key: a canonical encoding of a point in the
// prime-order group.
bool ed25519_public_key_valid(const std::array<std::uint8_t, 32>& public_key);
// Ed25519 verification under a bare public key; false for a signature that is not 64 bytes.
// The library call itself refuses keys that do not decode or have small order, so callers need
// not check the key first.
bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, ByteView message,
                    ByteView signature);

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// An Ed25519 signing key made from a 32-byte seed, wiped when dropped or replaced.
class Ed25519SigningKey {
public:
    // `seed` is 32 bytes.
    static Ed25519SigningKey from_seed(ByteView seed);

    Ed25519PublicKey verifying_key() const;
    ByteView seed() const { return key_.view().first(32); }
    // Signing with a held key cannot fail.
    Signature sign(ByteView message) const;

private:
    Ed25519SigningKey() = default;
    // The library's form: the seed, then the public key.
    SecretBytes<64> key_;
};

class Identity {
public:
    // Any 64 bytes are accepted; InvalidKeyLength otherwise.
    static std::expected<Identity, CryptoError> from_private_key(ByteView key);
    // InvalidKeyLength, or InvalidKeyMaterial when the Ed25519 half is not a valid point.
    static std::expected<Identity, CryptoError> from_public_key(ByteView key);
    // Draws the X25519 private key, then the Ed25519 seed.
    static Identity from_rng(RandomSource& rng);
    // from_rng over the platform's secure random source.
    static Identity create();

    PublicKeyBytes public_key_bytes() const;
    std::expected<SecretBytes<64>, CryptoError> private_key_bytes() const;
    bool has_private_key() const { return private_.has_value(); }
    // Absent without private keys.
    const Ed25519SigningKey* signing_key() const { return private_ ? &private_->ed25519 : nullptr; }

    const IdentityHash& hash() const { return hash_; }
    const std::array<std::uint8_t, 32>& x25519_public() const { return x25519_public_; }
    const std::array<std::uint8_t, 32>& ed25519_public() const { return ed25519_public_; }

    std::expected<Signature, CryptoError> sign(ByteView message) const;
    // False for a signature that is not 64 bytes.
    bool verify(ByteView message, ByteView signature) const;

    // The packet hash followed by its signature.
    std::expected<ExplicitProof, CryptoError> create_proof(
        const crypto::Sha256Digest& packet_hash) const;
    bool validate_proof(ByteView proof, const crypto::Sha256Digest& packet_hash) const;

    std::expected<Bytes, CryptoError> encrypt(ByteView ephemeral_private, ByteView plaintext,
                                              ByteView iv) const;
    // Encrypts to `ratchet_public` when given, else to the identity key; the HKDF salt is the
    // identity hash either way.
    std::expected<Bytes, CryptoError> encrypt_with_ratchet(
        ByteView ephemeral_private, ByteView plaintext,
        std::optional<std::array<std::uint8_t, 32>> ratchet_public, ByteView iv) const;

    std::expected<Bytes, CryptoError> decrypt(ByteView ciphertext) const;
    // Opens `token` with the shared secret of `private_key` and `ephemeral_public`.
    std::expected<Bytes, CryptoError> decrypt_with_key(ByteView private_key,
                                                       ByteView ephemeral_public,
                                                       ByteView token) const;
    // Tries each ratchet in list order, then (when allowed) the identity's own key.
    std::expected<RatchetDecryption, CryptoError> decrypt_with_ratchets(
        ByteView ciphertext, std::span<const Ratchet> ratchets, bool allow_identity_key) const;

    // "Identity(<hash>)": the only printed form; private keys are never formatted.
    std::string debug_string() const;

private:
    struct PrivatePart {
        SecretBytes<32> x25519;
        Ed25519SigningKey ed25519;
    };

    Identity() = default;

    std::optional<PrivatePart> private_;
    std::array<std::uint8_t, 32> x25519_public_{};
    std::array<std::uint8_t, 32> ed25519_public_{};
    IdentityHash hash_;
};

// X25519 of a private scalar and a peer's public key; absent when the result is all zeros
// (a low-order peer key gives no secret).
std::optional<SecretBytes<32>> x25519_shared(ByteView private_key, ByteView peer_public);
std::array<std::uint8_t, 32> x25519_public_from_private(ByteView private_key);

}  // namespace vorlane_core
