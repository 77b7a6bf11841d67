/*
 * Checks Identity against fixed signature and key-agreement vectors, and checks its key forms,
 * hash, proofs and encryption. The private form is 64 bytes: the X25519 private key, then the
 * Ed25519 seed. The public form is the X25519 public key, then the Ed25519 public key. A
 * public-only copy made from the public form verifies and encrypts, but every operation that needs
 * a private half fails with NoPrivateKey. The IdentityEncryption fixture draws every ephemeral
 * key, IV and ratchet from one seeded generator, so each ciphertext is reproducible.
 */
#include <gtest/gtest.h>

#include "core/src/crypto/token.hpp"
#include "core/src/identity.hpp"
#include "core/tests/test_util.hpp"

using namespace vorlane_core;
using vorlane_core::test::H;

namespace {

// An identity whose Ed25519 seed is `seed` (the X25519 half is arbitrary).
Identity with_seed(const Bytes& seed) {
    // The 0x11 filler is the X25519 half, so only the Ed25519 results below depend on the case
    // data; the key is 64 bytes only when `seed` is 32 bytes, the one length from_private_key
    // accepts.
    Bytes key(32, 0x11);
    key.insert(key.end(), seed.begin(), seed.end());
    return *Identity::from_private_key(key);
}

// Every field is hex text that H turns into bytes; `name` only labels failures.
struct Rfc8032Case {
    const char* name;
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
};

TEST(Identity, Rfc8032Section71Tests1To3) {
    const Rfc8032Case cases[] = {
        {"1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
         "39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f"
         "3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67"
         "f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Identity id = with_seed(H(c.seed));
        // The Ed25519 public key comes from the seed alone, so the filler X25519 half cannot
        // change it.
        EXPECT_EQ(to_hex(id.ed25519_public()), c.public_key);
        Bytes msg = H(c.message);
        auto sig = id.sign(msg);
        ASSERT_TRUE(sig);
        // Signing is deterministic, so the signature must equal the expected bytes exactly, not
        // merely verify.
        EXPECT_EQ(to_hex(*sig), c.signature);
        EXPECT_TRUE(id.verify(msg, *sig));
        // A public-only copy verifies the same signature and rejects a damaged one.
        auto pub = *Identity::from_public_key(id.public_key_bytes());
        EXPECT_TRUE(pub.verify(msg, *sig));
        Signature bad = *sig;
        // Flipping one bit in the signature's first half must break verification.
        bad[10] ^= 0x40;
        EXPECT_FALSE(pub.verify(msg, bad));
        // A 63-byte prefix of a good signature must be rejected by its length.
        EXPECT_FALSE(pub.verify(msg, ByteView(*sig).first(63)));
    }
}

TEST(Identity, Rfc7748Section61X25519) {
    Bytes alice = H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    Bytes bob = H("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(to_hex(x25519_public_from_private(alice)),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    auto bob_pub = x25519_public_from_private(bob);
    EXPECT_EQ(to_hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    auto shared = x25519_shared(alice, bob_pub);
    ASSERT_TRUE(shared);
    EXPECT_EQ(to_hex(shared->view()),
              "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // Through an identity: its X25519 half is the key as given, its public key derived.
    Bytes key = alice;
    // The appended 32 bytes fill the Ed25519 half, which this check does not read.
    key.insert(key.end(), 32, 0x00);
    auto id = *Identity::from_private_key(key);
    EXPECT_EQ(to_hex(id.x25519_public()),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(Identity, KeyFormsAndHash) {
    // The private form must be exactly 64 bytes; one byte short or over is InvalidKeyLength.
    EXPECT_EQ(Identity::from_private_key(Bytes(63)).error(), CryptoError::InvalidKeyLength);
    EXPECT_EQ(Identity::from_private_key(Bytes(65)).error(), CryptoError::InvalidKeyLength);
    EXPECT_EQ(Identity::from_public_key(Bytes(63)).error(), CryptoError::InvalidKeyLength);
    auto zero = Identity::from_private_key(Bytes(64, 0));
    ASSERT_TRUE(zero);

    SeededRandom rng(5);
    Identity id = Identity::from_rng(rng);
    auto pub = id.public_key_bytes();
    auto copy = *Identity::from_public_key(pub);
    // The hash depends only on the public key bytes, so the public-only copy has the same hash as
    // its source.
    EXPECT_EQ(copy.hash(), id.hash());
    auto expect = crypto::sha256(pub);
    // The hash is the first 16 bytes of SHA-256 over the 64-byte public form.
    EXPECT_TRUE(std::equal(expect.begin(), expect.begin() + 16, id.hash().bytes.begin()));
    // Passing the two public halves in the order X25519, then Ed25519, reproduces the same hash.
    EXPECT_EQ(identity_hash_from_public_keys(id.x25519_public(), id.ed25519_public()), id.hash());

    // The private form round-trips and is X25519 private then Ed25519 seed.
    auto priv = id.private_key_bytes();
    ASSERT_TRUE(priv);
    auto again = *Identity::from_private_key(priv->view());
    EXPECT_EQ(again.public_key_bytes(), pub);

    // from_rng draws the X25519 key first, then the seed.
    SeededRandom r1(9), r2(9);
    auto a = Identity::from_rng(r1);
    // r2 has the same seed as r1, so its first 64 bytes are exactly what from_rng consumed.
    auto drawn = r2.bytes<64>();
    EXPECT_EQ(to_hex(a.private_key_bytes()->view()), to_hex(drawn));

    EXPECT_EQ(copy.private_key_bytes().error(), CryptoError::NoPrivateKey);
    EXPECT_EQ(copy.sign(Bytes{1}).error(), CryptoError::NoPrivateKey);
    EXPECT_EQ(copy.create_proof(crypto::Sha256Digest{}).error(), CryptoError::NoPrivateKey);
    // 100 bytes is above the 96-byte minimum ciphertext, so this failure comes from the missing
    // private key, not from the length.
    EXPECT_EQ(copy.decrypt(Bytes(100)).error(), CryptoError::NoPrivateKey);
    EXPECT_EQ(id.debug_string(), "Identity(" + id.hash().hex() + ")");
}

TEST(Identity, InvalidEd25519PointIsInvalidKeyMaterial) {
    SeededRandom rng(6);
    auto pub = Identity::from_rng(rng).public_key_bytes();
    struct Case {
        const char* name;
        Bytes ed_half;
    };
    const Case cases[] = {
        // y = 2 has no x on the curve
        {"not on curve", H("0200000000000000000000000000000000000000000000000000000000000000")},
        // the neutral element: small order, verifies nothing
        {"small order", H("0100000000000000000000000000000000000000000000000000000000000000")},
        // y = p (non-canonical encoding)
        {"non-canonical", H("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
    };
    for (const auto& c : cases) {
        // Each case keeps a valid X25519 half from a real identity, so only the Ed25519 half can
        // cause the error, and the error is InvalidKeyMaterial rather than InvalidKeyLength.
        Bytes key(pub.begin(), pub.begin() + 32);
        key.insert(key.end(), c.ed_half.begin(), c.ed_half.end());
        EXPECT_EQ(Identity::from_public_key(key).error(), CryptoError::InvalidKeyMaterial)
            << c.name;
    }
    // Any X25519 half is taken as it is.
    EXPECT_TRUE(Identity::from_public_key(concat({Bytes(32, 0xFF), ByteView(pub).subspan(32)})));
}

TEST(Identity, Proofs) {
    SeededRandom rng(7);
    Identity id = Identity::from_rng(rng);
    auto pub = *Identity::from_public_key(id.public_key_bytes());
    auto hash = crypto::sha256(as_bytes("packet"));
    auto proof = *id.create_proof(hash);
    // A proof begins with the 32-byte hash it covers; the 64-byte signature follows, for 96 bytes
    // in all.
    EXPECT_TRUE(std::equal(hash.begin(), hash.end(), proof.begin()));
    EXPECT_TRUE(pub.validate_proof(proof, hash));
    // Proof length must be exactly 96; 95 bytes here and 97 bytes below both fail.
    EXPECT_FALSE(pub.validate_proof(ByteView(proof).first(95), hash));
    Bytes longer(proof.begin(), proof.end());
    longer.push_back(0);
    EXPECT_FALSE(pub.validate_proof(longer, hash));
    // A valid signature over another hash, presented for this one.
    auto other = crypto::sha256(as_bytes("other"));
    // That proof carries the other hash in its first 32 bytes, so it fails against `hash` even
    // though its signature is genuine.
    EXPECT_FALSE(pub.validate_proof(*id.create_proof(other), hash));
}

class IdentityEncryption : public ::testing::Test {
protected:
    // Members initialise in declaration order, so `rng` must come first; `recipient` draws from
    // it, and `sender_view` is built from the recipient's public form.
    SeededRandom rng{11};
    Identity recipient = Identity::from_rng(rng);
    Identity sender_view = *Identity::from_public_key(recipient.public_key_bytes());

    // Each call draws a 32-byte ephemeral key and then a 16-byte IV from the shared generator;
    // with a ratchet public key, the ciphertext is sealed to that key rather than to the
    // identity's X25519 key.
    Bytes encrypt(ByteView plain, std::optional<std::array<std::uint8_t, 32>> ratchet = {}) {
        auto eph = rng.bytes<32>();
        auto iv = rng.bytes<16>();
        auto c = sender_view.encrypt_with_ratchet(eph, plain, ratchet, iv);
        EXPECT_TRUE(c);
        return *c;
    }
    Ratchet make_ratchet() {
        Ratchet r;
        r.private_key = rng.bytes<32>();
        r.public_key = x25519_public_from_private(r.private_key);
        return r;
    }
};

TEST_F(IdentityEncryption, RoundTripAndSizes) {
    for (std::size_t n : {0, 1, 15, 16, 100, 300}) {
        Bytes plain(n, 0x5A);
        Bytes c = encrypt(plain);
        // The layout is 32 ephemeral bytes, a 16-byte IV, the padded body and a 32-byte trailer;
        // padding always adds at least one byte, so n = 15 gives 32+16+16+32 = 96 and n = 16 gives
        // 112.
        EXPECT_EQ(c.size(), 32 + 16 + (n / 16) * 16 + 16 + 32) << n;
        EXPECT_EQ(*recipient.decrypt(c), plain);
    }
    EXPECT_EQ(encrypt({}).size(), 96u);
    // 95 bytes is one short of the smallest ciphertext, which is 96 bytes for an empty plaintext.
    EXPECT_EQ(recipient.decrypt(Bytes(95)).error(), CryptoError::DecryptionFailed);
    Bytes c = encrypt(Bytes(40, 1));
    // Byte 50 lies in the body, past the 48-byte ephemeral key and IV, so the tamper must be
    // caught on decryption.
    c[50] ^= 1;
    EXPECT_EQ(recipient.decrypt(c).error(), CryptoError::DecryptionFailed);
    // The ephemeral private key must be 32 bytes and the IV 16 bytes; a byte short in either makes
    // encryption fail.
    EXPECT_EQ(sender_view.encrypt(Bytes(31), Bytes(4), Bytes(16)).error(),
              CryptoError::EncryptionFailed);
    EXPECT_EQ(sender_view.encrypt(Bytes(32, 3), Bytes(4), Bytes(15)).error(),
              CryptoError::EncryptionFailed);
}

TEST_F(IdentityEncryption, LowOrderEphemeralKeyFailsCleanly) {
    // A ciphertext whose ephemeral key is a low-order point yields no shared secret.
    Bytes c = encrypt(Bytes(20, 7));
    std::fill(c.begin(), c.begin() + 32, 0);
    // x25519_shared can return no value, and decrypt must turn that into DecryptionFailed.
    EXPECT_EQ(recipient.decrypt(c).error(), CryptoError::DecryptionFailed);
}

TEST_F(IdentityEncryption, RatchetsReportWhichOneOpened) {
    std::vector<Ratchet> ratchets;
    for (int i = 0; i < 4; ++i)
        ratchets.push_back(make_ratchet());
    Bytes plain = to_bytes(as_bytes("through a ratchet"));
    Bytes c = encrypt(plain, ratchets[2].public_key);

    EXPECT_EQ(recipient.decrypt(c).error(), CryptoError::DecryptionFailed)
        << "the identity key alone can't open a ratchet ciphertext";
    // The final argument allows falling back to the identity key; the result reports which
    // ratchet, if any, opened the ciphertext.
    auto r = recipient.decrypt_with_ratchets(c, ratchets, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->plaintext, plain);
    EXPECT_TRUE(r->ratchet_used);
    // The reported id is derived from the ratchet's public key, not from its index in the list.
    EXPECT_EQ(r->ratchet_id, ratchet_id(ratchets[2].public_key));

    // Identity-key ciphertexts fall back only when allowed.
    Bytes direct = encrypt(plain);
    auto f = recipient.decrypt_with_ratchets(direct, ratchets, true);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->ratchet_used);
    // No ratchet id is reported when the identity key opened the ciphertext.
    EXPECT_FALSE(f->ratchet_id);
    EXPECT_EQ(recipient.decrypt_with_ratchets(direct, ratchets, false).error(),
              CryptoError::DecryptionFailed);

    // Two entries with one key pair: the first is reported.
    std::vector<Ratchet> dup = {ratchets[0], ratchets[2], ratchets[2]};
    // The copies differ only in `created`, and ratchet_id depends on the public key alone, so both
    // copies would give the same id.
    dup[1].created = 1;
    dup[2].created = 2;
    auto d = recipient.decrypt_with_ratchets(c, dup, false);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ratchet_id, ratchet_id(ratchets[2].public_key));
    // A too-short ciphertext fails even when fallback is allowed.
    EXPECT_EQ(recipient.decrypt_with_ratchets(Bytes(95), dup, true).error(),
              CryptoError::DecryptionFailed);
}

TEST(SecretBytes, WipedOnDestruction) {
    // The object is built in raw storage and destroyed by hand, so its bytes can still be read
    // after the destructor runs; every byte of its footprint, not just the 32 of key, must be
    // zero.
    alignas(SecretBytes<32>) unsigned char storage[sizeof(SecretBytes<32>)];
    auto* s = new (storage) SecretBytes<32>(Bytes(32, 0xAB));
    s->~SecretBytes<32>();
    for (unsigned char b : storage)
        EXPECT_EQ(b, 0);
}

}  // namespace
