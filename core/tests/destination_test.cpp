/*
 * Exercises destination naming and hashing, the order of checks in Destination::create, error text
 * and the mapping from crypto errors, and decryption and encryption for SINGLE and GROUP
 * destinations. The DestinationDecrypt fixture builds one inbound SINGLE destination with a full
 * identity, plus a copy of that identity rebuilt from its public key (sender_view) that acts as
 * the sender, so each packet it seals can be opened only by the destination's private key or one
 * of its ratchets. LogCapture swaps in a recording text sink for as long as it lives.
 * CountingRandom tallies the random bytes drawn, so tests can show that key checks fail before any
 * randomness is used.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/src/crypto/token.hpp"
#include "core/src/destination.hpp"
#include "core/src/log.hpp"
#include "core/tests/test_util.hpp"

using namespace vorlane_core;
using vorlane_core::test::H;

namespace {

// Pins name_hash and both destination-hash forms to fixed hex vectors, so any change to the
// hashing inputs or truncation shows up here. name_hash yields 20 hex digits (10 bytes) and
// destination hashes yield 32 (16 bytes).
TEST(DestinationHash, NameHashAndHashVectors) {
    // "umbel.propagation" -> SHA-256 prefix, independently computed.
    NameHash nh = name_hash("umbel", {"propagation"});
    EXPECT_EQ(to_hex(nh), "d63cad328f7f37573cae");
    std::vector<std::string> aspects{"propagation"};
    // The vector overload must agree with the braced-list overload for the same aspects.
    EXPECT_EQ(name_hash("umbel", aspects), nh);
    // With no aspects the app name alone is hashed; this is not an error.
    EXPECT_EQ(to_hex(name_hash("umbel", {})), "223074e63e66f6d20de1");
    EXPECT_EQ(to_hex(name_hash("vozurerezozu", {"path", "request"})), "7a0718b34a05bf0425ed");

    // A 16-byte identity hash built from raw bytes; the dereference relies on from_slice accepting
    // that length.
    auto ih = *IdentityHash::from_slice(H("000102030405060708090a0b0c0d0e0f"));
    EXPECT_EQ(destination_hash_from_name_and_identity(nh, ih).hex(),
              "83a095805eca0b23ee491deeaa1b333f");
    // The same hex is expected from an inbound SINGLE created without an identity in
    // DestinationCreate, which ties the two paths together.
    EXPECT_EQ(destination_hash_from_name(nh).hex(), "f9b034b0724c05919c21c166c0c753d4");
}

TEST(DestinationCreate, DerivesNameAndHash) {
    SeededRandom rng(1);
    Identity id = Identity::from_rng(rng);
    // full_name joins the app and aspects with dots, and the hash combines the name hash with the
    // identity's hash.
    auto d = Destination::create(id, Direction::In, DestinationType::Single, "umbel",
                                 {"propagation", "x"});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->full_name, "umbel.propagation.x");
    EXPECT_EQ(d->name_hash, name_hash("umbel", {"propagation", "x"}));
    EXPECT_EQ(d->hash, destination_hash_from_name_and_identity(d->name_hash, id.hash()));
    // Defaults on a fresh destination: 1,800,000 ms is 30 minutes between ratchets and
    // ratchet_count starts at 512; the proof strategy value is only pinned here.
    EXPECT_EQ(d->ratchet_interval_ms, 1'800'000u);
    EXPECT_EQ(d->ratchet_count, 512u);
    EXPECT_EQ(d->proof_strategy, 0x21);
    // Ratchets stay off and no flag is set until a caller opts in.
    EXPECT_FALSE(d->ratchets_enabled || d->enforce_ratchets || d->ratchets_changed ||
                 d->explicit_hash);

    // A PLAIN destination takes no identity, so its hash comes from the name alone.
    auto plain = Destination::create(std::nullopt, Direction::Out, DestinationType::Plain,
                                     "vozurerezozu", {"path", "request"});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->hash.hex(), "b0fccc2d8e98d827a9bfc86488d0271c");
    // An inbound SINGLE without identity hashes like one without identity.
    auto bare = Destination::create(std::nullopt, Direction::In, DestinationType::Single, "umbel",
                                    {"propagation"});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->hash.hex(), "f9b034b0724c05919c21c166c0c753d4");
}

// Each case could trigger more than one error, so the test pins which check runs first: a dot in
// the app name, then a dot in any aspect, then a PLAIN with an identity, then an outbound SINGLE
// or GROUP without one. Inbound SINGLE and GROUP may lack an identity.
TEST(DestinationCreate, ChecksInOrder) {
    SeededRandom rng(2);
    Identity id = Identity::from_rng(rng);
    struct Case {
        const char* name;
        bool with_identity;
        Direction dir;
        DestinationType type;
        std::string app;
        std::vector<std::string> aspects;
        std::optional<DestinationError> expect;
    };
    using enum DestinationType;
    const Case cases[] = {
        {"dot in app beats dot in aspect",
         true,
         Direction::In,
         Plain,
         "a.b",
         {"c.d"},
         DestinationError::DotInAppName},
        {"second aspect dotted",
         false,
         Direction::In,
         Single,
         "app",
         {"ok", "x.y"},
         DestinationError::DotInAspect},
        {"dot beats plain identity",
         true,
         Direction::In,
         Plain,
         "app",
         {"x.y"},
         DestinationError::DotInAspect},
        {"plain with identity, in",
         true,
         Direction::In,
         Plain,
         "app",
         {},
         DestinationError::PlainCannotHaveIdentity},
        {"plain with identity, out",
         true,
         Direction::Out,
         Plain,
         "app",
         {},
         DestinationError::PlainCannotHaveIdentity},
        {"out single without identity",
         false,
         Direction::Out,
         Single,
         "app",
         {},
         DestinationError::OutboundRequiresIdentity},
        {"out group without identity",
         false,
         Direction::Out,
         Group,
         "app",
         {},
         DestinationError::OutboundRequiresIdentity},
        {"in single without identity", false, Direction::In, Single, "app", {}, std::nullopt},
        {"in group without identity", false, Direction::In, Group, "app", {}, std::nullopt},
        {"plain out", false, Direction::Out, Plain, "app", {"a"}, std::nullopt},
        {"out single", true, Direction::Out, Single, "app", {"a"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // std::optional(id) deduces optional<Identity>, so both branches of the conditional share
        // one type.
        auto d = Destination::create(c.with_identity ? std::optional(id) : std::nullopt, c.dir,
                                     c.type, c.app, c.aspects);
        if (c.expect)
            EXPECT_EQ(d.error(), *c.expect) << c.name;
        else
            EXPECT_TRUE(d) << c.name;
    }
}

// The plain {} format gives a readable sentence, while {:?} gives the enumerator's name.
TEST(DestinationError, FormatsAndCryptoMapping) {
    EXPECT_EQ(fmt::format("{}", DestinationError::OutboundRequiresIdentity),
              "Outbound SINGLE/GROUP destinations require an identity");
    EXPECT_EQ(fmt::format("{:?}", DestinationError::InvalidRatchetData), "InvalidRatchetData");
    EXPECT_EQ(fmt::format("{}", DestinationError::InvalidSignature),
              "Ed25519 signature verification failed");
    EXPECT_EQ(fmt::format("{}", DestinationError::DotInAppName), "Dots can't be used in app names");

    // Key, signature and decryption faults from the crypto layer all become DecryptionFailed, a
    // missing private key becomes NoIdentity, and of the six listed only EncryptionFailed keeps
    // its own kind.
    const std::pair<CryptoError, DestinationError> mapping[] = {
        {CryptoError::InvalidKeyLength, DestinationError::DecryptionFailed},
        {CryptoError::InvalidKeyMaterial, DestinationError::DecryptionFailed},
        {CryptoError::InvalidSignature, DestinationError::DecryptionFailed},
        {CryptoError::DecryptionFailed, DestinationError::DecryptionFailed},
        {CryptoError::NoPrivateKey, DestinationError::NoIdentity},
        {CryptoError::EncryptionFailed, DestinationError::EncryptionFailed},
    };
    for (auto [from, to] : mapping)
        EXPECT_EQ(destination_error_from(from), to) << fmt::format("{:?}", from);
}

// RAII guard. The constructor clears the shared lines, installs a recording sink and raises the
// destination target to Debug. The destructor turns the target off and removes the sink, so
// captured logging does not reach later tests. lines is static because the sink is made by
// make_shared and has no link back to the guard.
struct LogCapture {
    struct Sink : log::TextSink {
        void write(std::string_view target, log::Level level, std::string_view message) override {
            // Each record is stored as the numeric level, the target and the message, joined by
            // spaces; the enforcement test compares against this form.
            lines.push_back(fmt::format("{} {} {}", static_cast<int>(level), target, message));
        }
    };
    static inline std::vector<std::string> lines;
    LogCapture() {
        lines.clear();
        log::set_text_sink(std::make_shared<Sink>());
        log::target(kDestinationLogTarget).set_level(log::Level::Debug);
    }
    ~LogCapture() {
        log::target(kDestinationLogTarget).set_level(log::Level::Off);
        log::set_text_sink(nullptr);
    }
};

// Members initialise in declaration order. rng must precede id, and id must precede sender_view
// and dest, which both derive from it.
class DestinationDecrypt : public ::testing::Test {
protected:
    SeededRandom rng{21};
    Identity id = Identity::from_rng(rng);
    // Rebuilt from the public key bytes only, so it can encrypt to the destination but holds no
    // private key.
    Identity sender_view = *Identity::from_public_key(id.public_key_bytes());
    Destination dest =
        *Destination::create(id, Direction::In, DestinationType::Single, "app", {"inbox"});

    // Encrypts as an outside sender would, drawing 32 bytes and then 16 bytes from the fixture
    // rng. Given a ratchet public key, the packet targets that ratchet instead of the identity
    // key.
    Bytes encrypt(ByteView plain, std::optional<std::array<std::uint8_t, 32>> ratchet = {}) {
        auto c = sender_view.encrypt_with_ratchet(rng.bytes<32>(), plain, ratchet, rng.bytes<16>());
        EXPECT_TRUE(c);
        return *c;
    }
    // Each new ratchet is inserted at the front, so after n calls front() is the newest and back()
    // the oldest; the 1000 + i argument differs for each ratchet.
    void add_ratchets(Destination& d, int n) {
        for (int i = 0; i < n; ++i)
            d.ratchets.insert(d.ratchets.begin(), Ratchet::generate(rng, 1000 + i));
    }
};

// Decrypts first with no ratchets, then with ratchets at both ends of the list. It compares
// decrypt with try_decrypt over a decryption_keys snapshot, whose ratchet_used flag tells which
// kind of key opened the packet.
TEST_F(DestinationDecrypt, IdentityKeyAndRatchets) {
    Bytes plain = to_bytes(as_bytes("hello inbox"));
    EXPECT_EQ(*dest.decrypt(encrypt(plain)), plain);

    add_ratchets(dest, 3);
    // The oldest kept ratchet still opens; the newest too.
    for (const Ratchet& r : {dest.ratchets.back(), dest.ratchets.front()}) {
        EXPECT_EQ(*dest.decrypt(encrypt(plain, r.public_key)), plain);
        auto keys = dest.decryption_keys();
        ASSERT_TRUE(keys);
        auto t = Destination::try_decrypt(*keys, encrypt(plain, r.public_key));
        ASSERT_TRUE(t);
        EXPECT_TRUE(t->ratchet_used);
        EXPECT_EQ(t->plaintext, plain);
    }
    // A packet sealed to the identity key still opens once ratchets exist, but ratchet_used stays
    // false.
    auto t = Destination::try_decrypt(*dest.decryption_keys(), encrypt(plain));
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->ratchet_used);

    // A ratchet dropped from the list: the identity key is tried and fails.
    Ratchet dropped = dest.ratchets.back();
    Bytes old = encrypt(plain, dropped.public_key);
    // Removing the ratchet after sealing leaves only keys that cannot open the packet.
    dest.ratchets.pop_back();
    EXPECT_EQ(dest.decrypt(old).error(), DestinationError::DecryptionFailed);

    // Short and empty input both fail as DecryptionFailed; no separate length error exists.
    EXPECT_EQ(dest.decrypt(Bytes(95)).error(), DestinationError::DecryptionFailed);
    EXPECT_EQ(dest.decrypt({}).error(), DestinationError::DecryptionFailed);
}

// With enforce_ratchets set, a ratchet-sealed packet opens with nothing logged, while an
// identity-sealed one is refused with RatchetRequired and exactly one log line.
TEST_F(DestinationDecrypt, EnforcementRejectsIdentityKeyAndLogs) {
    add_ratchets(dest, 2);
    dest.enforce_ratchets = true;
    Bytes plain(40, 9);
    // Installed after setup, so only the decrypt calls below can be recorded.
    LogCapture capture;
    EXPECT_EQ(*dest.decrypt(encrypt(plain, dest.ratchets[1].public_key)), plain);
    EXPECT_TRUE(LogCapture::lines.empty());

    Bytes direct = encrypt(plain);
    EXPECT_EQ(dest.decrypt(direct).error(), DestinationError::RatchetRequired);
    ASSERT_EQ(LogCapture::lines.size(), 1u);
    EXPECT_EQ(LogCapture::lines[0],
              "1 vorlane_core::destination Packet rejected: ratchet enforcement active, packet "
              "encrypted without ratchet key");
    // try_decrypt leaves enforcement to its caller.
    auto t = Destination::try_decrypt(*dest.decryption_keys(), direct);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->ratchet_used);
    // A packet nothing opens is a decryption failure, not an enforcement one, and isn't logged.
    direct[60] ^= 1;
    EXPECT_EQ(dest.decrypt(direct).error(), DestinationError::DecryptionFailed);
    EXPECT_EQ(LogCapture::lines.size(), 1u);
}

// decrypt reports NoIdentity when the destination has no identity at all, PLAIN included, and
// decryption_keys is empty in both cases.
TEST_F(DestinationDecrypt, MissingKeys) {
    auto no_id = *Destination::create(std::nullopt, Direction::In, DestinationType::Single, "app",
                                      {"inbox"});
    EXPECT_EQ(no_id.decrypt(encrypt(Bytes(5))).error(), DestinationError::NoIdentity);
    EXPECT_FALSE(no_id.decryption_keys());

    auto plain_dest =
        *Destination::create(std::nullopt, Direction::In, DestinationType::Plain, "app", {"x"});
    EXPECT_EQ(plain_dest.decrypt(Bytes(100)).error(), DestinationError::NoIdentity);
    EXPECT_FALSE(plain_dest.decryption_keys());

    // Public keys only: nothing but a ratchet can open a packet.
    auto pub =
        *Destination::create(sender_view, Direction::In, DestinationType::Single, "app", {"inbox"});
    Bytes plain(17, 3);
    // An identity is present, so this fails as DecryptionFailed rather than NoIdentity.
    EXPECT_EQ(pub.decrypt(encrypt(plain)).error(), DestinationError::DecryptionFailed);
    add_ratchets(pub, 1);
    EXPECT_EQ(*pub.decrypt(encrypt(plain, pub.ratchets[0].public_key)), plain);
}

// A GROUP destination does not use its identity here: decryption_keys is empty, and until
// group_key is set decrypt answers NoGroupKey whatever the input.
TEST_F(DestinationDecrypt, GroupUsesItsKey) {
    auto group = *Destination::create(id, Direction::In, DestinationType::Group, "app", {"g"});
    EXPECT_FALSE(group.decryption_keys());
    EXPECT_EQ(group.decrypt(Bytes(80)).error(), DestinationError::NoGroupKey);

    std::mt19937_64 gen(4);
    Bytes key = test::random_bytes(gen, 64);
    group.group_key.emplace(key);
    Bytes plain = to_bytes(as_bytes("to the group"));
    // token_length sizes the output buffer for Token::encrypt from the plaintext length.
    Bytes token(crypto::token_length(plain.size()));
    ASSERT_TRUE(crypto::Token::encrypt(key, rng.bytes<16>(), plain, token));
    EXPECT_EQ(*group.decrypt(token), plain);

    token.back() ^= 1;
    EXPECT_EQ(group.decrypt(token).error(), DestinationError::DecryptionFailed);
    EXPECT_EQ(group.decrypt({}).error(), DestinationError::DecryptionFailed);
    // 63 bytes is one less than the 64-byte token an empty plaintext produces in the size test
    // below.
    EXPECT_EQ(group.decrypt(Bytes(63)).error(), DestinationError::DecryptionFailed);
    // An identity ciphertext is not a group token.
    EXPECT_EQ(group.decrypt(encrypt(plain)).error(), DestinationError::DecryptionFailed);
}

// decryption_keys returns a snapshot. A ratchet added afterwards opens the packet through the
// destination but not through the earlier copy.
TEST_F(DestinationDecrypt, KeysCopyDoesNotFollowTheDestination) {
    add_ratchets(dest, 1);
    auto keys = *dest.decryption_keys();
    EXPECT_EQ(keys.ratchets, dest.ratchets);
    add_ratchets(dest, 1);
    Bytes c = encrypt(Bytes(8, 1), dest.ratchets[0].public_key);
    EXPECT_TRUE(dest.decrypt(c));
    EXPECT_EQ(Destination::try_decrypt(keys, c).error(), DestinationError::DecryptionFailed);
}

// Counts the bytes drawn through it.
struct CountingRandom final : RandomSource {
    SeededRandom inner{8};
    std::size_t drawn = 0;
    // Counts before delegating, so the total includes every request.
    void fill(MutByteView out) override {
        drawn += out.size();
        inner.fill(out);
    }
};

TEST_F(DestinationDecrypt, EncryptGroupTokenSizesAndRoundTrip) {
    auto group = *Destination::create(id, Direction::In, DestinationType::Group, "app", {"g"});
    std::mt19937_64 gen(5);
    group.group_key.emplace(test::random_bytes(gen, 64));
    // Sizes fit 48 + 16 × (plain / 16 + 1). 0 and 15 give 64, 16 gives 80, and 100 gives 48 + 16 ×
    // 7 = 160, so padding always adds at least one byte.
    for (auto [plain, sealed] : {std::pair{0u, 64u}, {15u, 64u}, {16u, 80u}, {100u, 160u}}) {
        const Bytes message(plain, 0x33);
        auto c = group.encrypt(message, std::nullopt, rng);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->size(), sealed) << plain;
        EXPECT_EQ(*group.decrypt(*c), message);
    }
    EXPECT_NE(*group.encrypt(Bytes(5), std::nullopt, rng),
              *group.encrypt(Bytes(5), std::nullopt, rng))
        << "a fresh IV each time";
}

// An outbound destination built from the public-only view encrypts to the inbound fixture
// destination. Passing a ratchet public key targets that ratchet, and once enforcement is on the
// earlier identity-sealed packet is refused.
TEST_F(DestinationDecrypt, EncryptToIdentityOrRatchet) {
    auto out = *Destination::create(sender_view, Direction::Out, DestinationType::Single, "app",
                                    {"inbox"});
    const Bytes plain = to_bytes(as_bytes("sealed for the inbox"));
    auto first = out.encrypt(plain, std::nullopt, rng);
    ASSERT_TRUE(first);
    EXPECT_NE(*first, *out.encrypt(plain, std::nullopt, rng)) << "fresh ephemeral key and IV";
    EXPECT_EQ(*dest.decrypt(*first), plain);

    add_ratchets(dest, 2);
    dest.enforce_ratchets = true;
    auto to_ratchet = out.encrypt(plain, dest.ratchets[1].public_key, rng);
    ASSERT_TRUE(to_ratchet);
    EXPECT_EQ(*dest.decrypt(*to_ratchet), plain);
    EXPECT_EQ(dest.decrypt(*first).error(), DestinationError::RatchetRequired);
}

// Missing-key checks run before any random draw: a GROUP without a group key and a PLAIN without
// an identity both fail with nothing counted.
TEST(DestinationEncrypt, MissingKeysFailBeforeDrawingAnything) {
    CountingRandom counting;
    auto group =
        *Destination::create(std::nullopt, Direction::In, DestinationType::Group, "app", {"g"});
    EXPECT_EQ(group.encrypt(Bytes(5), std::nullopt, counting).error(),
              DestinationError::NoGroupKey);
    auto plain =
        *Destination::create(std::nullopt, Direction::Out, DestinationType::Plain, "app", {"p"});
    EXPECT_EQ(plain.encrypt(Bytes(5), std::nullopt, counting).error(),
              DestinationError::NoIdentity);
    EXPECT_EQ(counting.drawn, 0u);
    auto single = *Destination::create(Identity::from_rng(counting), Direction::Out,
                                       DestinationType::Single, "app", {"s"});
    // Reset after Identity::from_rng used the counter, so only the encryption's draws are counted:
    // 32 + 16 = 48.
    counting.drawn = 0;
    ASSERT_TRUE(single.encrypt(Bytes(5), std::nullopt, counting));
    EXPECT_EQ(counting.drawn, 48u) << "the ephemeral key, then the IV";
}

}  // namespace
