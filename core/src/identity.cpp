/*
 * Implements identities over libsodium: X25519 for key agreement, Ed25519 for signatures, and the
 * hash that names an identity. An Identity always holds both public keys and the hash, and holds
 * the private part only when built from private key bytes; sign, decrypt and private_key_bytes
 * return NoPrivateKey without it. Encryption derives a 64-byte token key from an X25519 shared
 * secret by HKDF salted with the recipient's identity hash, and decryption repeats that derivation
 * from the matching private key.
 */
#include "core/src/identity.hpp"

#include <sodium.h>

#include <cstdlib>

#include "core/src/crypto/hkdf_impl.hpp"
#include "core/src/crypto/token.hpp"

namespace vorlane_core {

namespace {

void ensure_sodium() {
    // A function-local static runs the lambda once, on first use; a failed sodium_init aborts
    // instead of carrying on with an uninitialised library.
    static const bool ready = [] {
        if (sodium_init() < 0) std::abort();
        return true;
    }();
    (void)ready;
}

SecretBytes<64> token_key(const SecretBytes<32>& shared, const IdentityHash& salt) {
    SecretBytes<64> key;
    // No info string; the whole 64-byte output becomes the token key.
    crypto::hkdf_sha256(shared.view(), salt.view(), std::nullopt, MutByteView(key.data(), 64));
    return key;
}

}  // namespace

std::array<std::uint8_t, 32> x25519_public_from_private(ByteView private_key) {
    ensure_sodium();
    std::array<std::uint8_t, 32> pub{};
    crypto_scalarmult_curve25519_base(pub.data(), private_key.data());
    return pub;
}

std::optional<SecretBytes<32>> x25519_shared(ByteView private_key, ByteView peer_public) {
    ensure_sodium();
    // Sizes are checked first because libsodium reads exactly 32 bytes through each pointer.
    if (private_key.size() != 32 || peer_public.size() != 32) return std::nullopt;
    SecretBytes<32> out;
    if (crypto_scalarmult_curve25519(out.data(), private_key.data(), peer_public.data()) != 0)
        return std::nullopt;
    return out;
}

IdentityHash identity_hash_from_public_keys(ByteView x25519_public, ByteView ed25519_public) {
    auto d = crypto::sha256_concat({x25519_public, ed25519_public});
    // The hash is the leading bytes of SHA-256 over the X25519 public key followed by the Ed25519
    // public key.
    return *IdentityHash::from_prefix(d);
}

bool ed25519_public_key_valid(const std::array<std::uint8_t, 32>& public_key) {
    ensure_sodium();
    // Rejects encodings that are not canonical curve points and points of small order or
    // outside the prime-order group: no honest key is one.
    return crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, ByteView message,
                    ByteView signature) {
    if (signature.size() != 64) return false;
    ensure_sodium();
    return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                               public_key.data()) == 0;
}

Ed25519SigningKey Ed25519SigningKey::from_seed(ByteView seed) {
    ensure_sodium();
    Ed25519SigningKey k;
    std::array<std::uint8_t, 32> pk;
    // libsodium writes the seed then the public key into key_; the separate public key output is
    // not kept, since key_ already holds it at bytes 32 to 63.
    crypto_sign_seed_keypair(pk.data(), k.key_.data(), seed.data());
    return k;
}

Ed25519PublicKey Ed25519SigningKey::verifying_key() const {
    Ed25519PublicKey pk;
    std::copy_n(key_.data() + 32, 32, pk.begin());
    return pk;
}

Signature Ed25519SigningKey::sign(ByteView message) const {
    Signature sig;
    crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), key_.data());
    return sig;
}

std::expected<Identity, CryptoError> Identity::from_private_key(ByteView key) {
    ensure_sodium();
    if (key.size() != 64) return std::unexpected(CryptoError::InvalidKeyLength);
    Identity id;
    // The first 32 bytes are the X25519 private scalar and the last 32 the Ed25519 seed; both
    // public keys are derived from them.
    id.private_ = PrivatePart{SecretBytes<32>(key.first(32)),
                              Ed25519SigningKey::from_seed(key.subspan(32, 32))};
    id.x25519_public_ = x25519_public_from_private(key.first(32));
    id.ed25519_public_ = id.private_->ed25519.verifying_key();
    id.hash_ = identity_hash_from_public_keys(id.x25519_public_, id.ed25519_public_);
    return id;
}

std::expected<Identity, CryptoError> Identity::from_public_key(ByteView key) {
    ensure_sodium();
    if (key.size() != 64) return std::unexpected(CryptoError::InvalidKeyLength);
    Identity id;
    std::copy_n(key.begin() + 32, 32, id.ed25519_public_.begin());
    // The Ed25519 half is checked before anything else is copied, so an invalid point yields
    // InvalidKeyMaterial and no Identity.
    if (!ed25519_public_key_valid(id.ed25519_public_))
        return std::unexpected(CryptoError::InvalidKeyMaterial);
    std::copy_n(key.begin(), 32, id.x25519_public_.begin());
    // The 64 input bytes are the two public keys in the order identity_hash_from_public_keys
    // hashes them, so hashing them whole gives the same hash.
    id.hash_ = *IdentityHash::from_prefix(crypto::sha256(key));
    return id;
}

Identity Identity::from_rng(RandomSource& rng) {
    SecretBytes<64> key;
    rng.fill(MutByteView(key.data(), 32));
    rng.fill(MutByteView(key.data() + 32, 32));
    // The key is always 64 bytes, and length is all from_private_key checks, so the result is
    // dereferenced directly.
    return *from_private_key(key.view());
}

Identity Identity::create() {
    SecureRandom rng;
    return from_rng(rng);
}

PublicKeyBytes Identity::public_key_bytes() const {
    PublicKeyBytes out;
    std::copy(x25519_public_.begin(), x25519_public_.end(), out.begin());
    std::copy(ed25519_public_.begin(), ed25519_public_.end(), out.begin() + 32);
    return out;
}

std::expected<SecretBytes<64>, CryptoError> Identity::private_key_bytes() const {
    if (!private_) return std::unexpected(CryptoError::NoPrivateKey);
    SecretBytes<64> out;
    std::copy_n(private_->x25519.data(), 32, out.data());
    // The Ed25519 half is exported as its seed, giving the form from_private_key accepts, so the
    // output rebuilds the same identity.
    std::copy_n(private_->ed25519.seed().data(), 32, out.data() + 32);
    return out;
}

std::expected<Signature, CryptoError> Identity::sign(ByteView message) const {
    if (!private_) return std::unexpected(CryptoError::NoPrivateKey);
    return private_->ed25519.sign(message);
}

bool Identity::verify(ByteView message, ByteView signature) const {
    return ed25519_verify(ed25519_public_, message, signature);
}

std::expected<ExplicitProof, CryptoError> Identity::create_proof(
    const crypto::Sha256Digest& packet_hash) const {
    auto sig = sign(packet_hash);
    if (!sig) return std::unexpected(sig.error());
    ExplicitProof proof;
    std::copy(packet_hash.begin(), packet_hash.end(), proof.begin());
    std::copy(sig->begin(), sig->end(), proof.begin() + 32);
    return proof;
}

bool Identity::validate_proof(ByteView proof, const crypto::Sha256Digest& packet_hash) const {
    if (proof.size() != 96) return false;
    if (!std::equal(packet_hash.begin(), packet_hash.end(), proof.begin())) return false;
    // The signature is checked over the proof's first 32 bytes, which the previous line has just
    // shown equal packet_hash.
    return verify(proof.first(32), proof.subspan(32));
}

std::expected<Bytes, CryptoError> Identity::encrypt(ByteView ephemeral_private, ByteView plaintext,
                                                    ByteView iv) const {
    return encrypt_with_ratchet(ephemeral_private, plaintext, std::nullopt, iv);
}

std::expected<Bytes, CryptoError> Identity::encrypt_with_ratchet(
    ByteView ephemeral_private, ByteView plaintext,
    std::optional<std::array<std::uint8_t, 32>> ratchet_public, ByteView iv) const {
    if (ephemeral_private.size() != 32) return std::unexpected(CryptoError::EncryptionFailed);
    auto ephemeral_public = x25519_public_from_private(ephemeral_private);
    // A ratchet key only changes the X25519 peer; the ephemeral public key written in front is the
    // same either way.
    ByteView target = ratchet_public ? ByteView(*ratchet_public) : ByteView(x25519_public_);
    auto shared = x25519_shared(ephemeral_private, target);
    if (!shared) return std::unexpected(CryptoError::EncryptionFailed);
    auto key = token_key(*shared, hash_);
    // Room for the ephemeral key plus the token_length bound; Token::encrypt reports the bytes it
    // wrote, and the resize trims to 32 plus that.
    Bytes out(32 + crypto::token_length(plaintext.size()));
    std::copy(ephemeral_public.begin(), ephemeral_public.end(), out.begin());
    auto n = crypto::Token::encrypt(key.view(), iv, plaintext, MutByteView(out).subspan(32));
    if (!n) return std::unexpected(CryptoError::EncryptionFailed);
    out.resize(32 + *n);
    return out;
}

std::expected<Bytes, CryptoError> Identity::decrypt_with_key(ByteView private_key,
                                                             ByteView ephemeral_public,
                                                             ByteView token) const {
    auto shared = x25519_shared(private_key, ephemeral_public);
    if (!shared) return std::unexpected(CryptoError::DecryptionFailed);
    // hash_ is the salt, so this must be called on the recipient's identity: the same private key
    // used through another identity derives a different token key and fails.
    auto key = token_key(*shared, hash_);
    auto plain = crypto::Token::decrypt(key.view(), token);
    if (!plain) return std::unexpected(CryptoError::DecryptionFailed);
    return std::move(*plain);
}

std::expected<Bytes, CryptoError> Identity::decrypt(ByteView ciphertext) const {
    if (!private_) return std::unexpected(CryptoError::NoPrivateKey);
    // Anything shorter than kIdentityCiphertextMin is refused before key agreement; the first 32
    // bytes are the sender's ephemeral key, the rest the token.
    if (ciphertext.size() < kIdentityCiphertextMin)
        return std::unexpected(CryptoError::DecryptionFailed);
    return decrypt_with_key(private_->x25519.view(), ciphertext.first(32), ciphertext.subspan(32));
}

std::expected<RatchetDecryption, CryptoError> Identity::decrypt_with_ratchets(
    ByteView ciphertext, std::span<const Ratchet> ratchets, bool allow_identity_key) const {
    if (ciphertext.size() < kIdentityCiphertextMin)
        return std::unexpected(CryptoError::DecryptionFailed);
    ByteView ephemeral = ciphertext.first(32);
    ByteView token = ciphertext.subspan(32);
    // The first ratchet whose key opens the token wins; a failure with one ratchet only moves the
    // loop on to the next. The reported ratchet_id comes from that ratchet's public key.
    for (const Ratchet& r : ratchets) {
        auto plain = decrypt_with_key(r.private_key, ephemeral, token);
        if (plain) return RatchetDecryption{std::move(*plain), true, ratchet_id(r.public_key)};
    }
    // The identity key is tried last, and only when the caller allows it and this identity holds a
    // private part; otherwise running out of ratchets is DecryptionFailed.
    if (allow_identity_key && private_) {
        auto plain = decrypt_with_key(private_->x25519.view(), ephemeral, token);
        if (plain) return RatchetDecryption{std::move(*plain), false, std::nullopt};
    }
    return std::unexpected(CryptoError::DecryptionFailed);
}

std::string Identity::debug_string() const {
    return "Identity(" + hash_.hex() + ")";
}

}  // namespace vorlane_core
