/*
 * Tests building, parsing and validating announces. They use seeded identities and random sources,
 * so every packet is reproducible. Builds go through Destination::announce with a chosen clock and
 * wall time. Checks against the wire layout recompute offsets, signed data and emission-time bytes
 * inside the test, independently of the code under test. Hand-made packets from announce_packet
 * stand in for announces received from a peer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/src/announce.hpp"
#include "core/tests/test_util.hpp"

using namespace vorlane_core;
using vorlane_core::test::H;
using vorlane_core::test::repeat;

namespace {

// The wall time passed to every build unless a case overrides it; it lies below the emission-time
// clamp, so it reads back unchanged.
constexpr std::uint64_t kWall = 1'800'000'000;

// The same seed always yields the same identity, so the destination hash is stable across runs.
Destination inbound(std::uint64_t seed, bool ratchets = false) {
    SeededRandom rng(seed);
    auto d = *Destination::create(Identity::from_rng(rng), Direction::In, DestinationType::Single,
                                  "umbel", {"delivery"});
    d.ratchets_enabled = ratchets;
    return d;
}

// On a failed announce this records a test failure and returns an empty Packet, so the caller
// keeps running.
Packet build(Destination& d, std::optional<ByteView> app_data, std::uint64_t seed = 9,
             std::uint64_t now_ms = 0, std::uint64_t wall = kWall) {
    SeededRandom rng(seed);
    auto p = d.announce(app_data, rng, now_ms, wall);
    EXPECT_TRUE(p) << fmt::format("{}", p.error());
    return p ? std::move(*p) : Packet{};
}

// A packet around a payload, the way a peer's announce arrives.
Packet announce_packet(Bytes payload, bool context_flag, PacketType type = PacketType::Announce) {
    Packet p;
    p.packet_type = type;
    p.context_flag = context_flag;
    p.payload_data = PacketPayload(std::move(payload));
    return p;
}

TEST(Announce, BuildsTheWireLayoutAndSignsTheDocumentedFields) {
    for (bool with_ratchet : {false, true}) {
        SCOPED_TRACE(with_ratchet ? "ratchet" : "no ratchet");
        Destination d = inbound(1, with_ratchet);
        const Bytes app = H("cafe0102");
        // At the interval the first rotation is due.
        Packet p = build(d, app, 9, kDefaultRatchetIntervalMs);

        EXPECT_EQ(p.packet_type, PacketType::Announce);
        EXPECT_EQ(p.header_type, HeaderType::Header1);
        EXPECT_EQ(p.transport_type, TransportType::Broadcast);
        EXPECT_EQ(p.destination_type, DestinationType::Single);
        EXPECT_EQ(p.context, PacketContext::None);
        EXPECT_EQ(p.hops, 0);
        EXPECT_FALSE(p.ifac_flag);
        EXPECT_EQ(p.context_flag, with_ratchet);
        EXPECT_EQ(p.destination_hash, d.hash);
        // 148 = 64 public key + 10 name hash + 10 random hash + 64 signature; a ratchet adds 32
        // bytes before the signature, giving 180.
        ASSERT_EQ(p.payload().size(), (with_ratchet ? 180u : 148u) + app.size());
        // The packed packet is 19 header bytes plus the payload.
        EXPECT_EQ(p.pack()->size(), 19 + p.payload().size());

        const ByteView pl = p.payload();
        const auto pub = d.identity->public_key_bytes();
        EXPECT_TRUE(std::ranges::equal(pl.first(64), pub));
        EXPECT_TRUE(std::ranges::equal(pl.subspan(64, 10), d.name_hash));
        const std::size_t sig_at = with_ratchet ? 116 : 84;
        if (with_ratchet) {
            ASSERT_EQ(d.ratchets.size(), 1u);
            EXPECT_TRUE(std::ranges::equal(pl.subspan(84, 32), d.ratchets[0].public_key));
        }
        EXPECT_TRUE(std::ranges::equal(pl.subspan(sig_at + 64), app));

        // The signed data assembled here from the layout, not by the code under test.
        Bytes signed_data = concat({d.hash.view(), pub, d.name_hash, pl.subspan(74, 10)});
        if (with_ratchet) signed_data = concat({signed_data, pl.subspan(84, 32)});
        signed_data = concat({signed_data, app});
        EXPECT_TRUE(d.identity->verify(signed_data, pl.subspan(sig_at, 64)));

        auto a = Announce::parse(p);
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->validate());
        EXPECT_TRUE(announce_record_from_packet(p));
        EXPECT_EQ(a->destination_hash, d.hash);
        EXPECT_EQ(a->public_key, pub);
        EXPECT_EQ(a->name_hash, d.name_hash);
        EXPECT_EQ(a->ratchet.has_value(), with_ratchet);
        EXPECT_EQ(a->app_data, app);
        EXPECT_EQ(a->emission_time(), kWall);
        EXPECT_EQ(a->identity_hash(), d.identity->hash());
        EXPECT_FALSE(a->path_response);
    }
}

TEST(Announce, RandomHashIsHashedRandomnessThenClampedEmissionTime) {
    Destination d = inbound(2);
    {
        // The 16 bytes the build draws, hashed: the first five bytes of the random hash.
        SeededRandom rng(77);
        // A generator with the build's seed yields the same 16 bytes, on the premise that these
        // are the first bytes the build draws.
        auto seed = rng.bytes<16>();
        Packet p = build(d, std::nullopt, 77);
        auto digest = crypto::sha256(seed);
        EXPECT_TRUE(std::ranges::equal(p.payload().subspan(74, 5), ByteView(digest).first(5)));
    }
    struct Case {
        std::uint64_t wall;
        const char* bytes;
    };
    // Bytes 79..84 hold the wall time as five big-endian bytes: 1'791'397'216 is 0x6AC68D60,
    // written 00 6a c6 8d 60. Every time from kMaxEmissionTime up saturates to ff ff ff ff ff.
    const Case cases[] = {
        {0, "0000000000"},
        {1'791'397'216, "006ac68d60"},
        {kMaxEmissionTime, "ffffffffff"},
        {std::uint64_t{1} << 40, "ffffffffff"},
        {std::uint64_t{1} << 41, "ffffffffff"},
        {UINT64_MAX, "ffffffffff"},
    };
    for (const auto& c : cases) {
        Packet p = build(d, std::nullopt, 9, 0, c.wall);
        EXPECT_EQ(to_hex(p.payload().subspan(79, 5)), c.bytes) << c.wall;
        auto a = Announce::parse(p);
        EXPECT_EQ(announce_emission_time(a->random_hash), std::min(c.wall, kMaxEmissionTime));
        EXPECT_TRUE(a->validate());
    }
}

// The packed size must stay below the 500 B MTU. Without a ratchet, 19 + 148 + 332 = 499 fits and
// 333 reaches 500; with one, 19 + 180 + 300 = 499; 400 B of app data gives 19 + 148 + 400 = 567,
// 68 B over.
TEST(Announce, AppDataBudgetKeepsTheAnnounceBelowTheMtu) {
    struct Case {
        bool ratchet;
        std::size_t app;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {false, 332, std::nullopt},
        {false, 333,
         "Announce is 500 B against a 500 B MTU: app_data is 333 B of a 332 B budget (1 B over)"},
        {true, 300, std::nullopt},
        {true, 301,
         "Announce is 500 B against a 500 B MTU: app_data is 301 B of a 300 B budget (1 B over)"},
        {false, 400,
         "Announce is 567 B against a 500 B MTU: app_data is 400 B of a 332 B budget (68 B "
         "over)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.app);
        Destination d = inbound(3, c.ratchet);
        SeededRandom rng(4);
        // Building at the ratchet interval makes a rotation due, so the expectation below can show
        // it happens before the size check fails.
        auto p = d.announce(repeat(0xAB, c.app), rng, kDefaultRatchetIntervalMs, kWall);
        // The rotation of a failed announce stands.
        EXPECT_EQ(d.ratchets.size(), c.ratchet ? 1u : 0u);
        if (!c.error) {
            ASSERT_TRUE(p);
            // Both accepted cases hit 499 B exactly, one byte under the MTU.
            EXPECT_EQ(p->pack()->size(), 499u);
            EXPECT_TRUE(announce_record_from_packet(*p));
            continue;
        }
        ASSERT_FALSE(p);
        EXPECT_EQ(fmt::format("{}", p.error()), *c.error);
        EXPECT_EQ(p.error().kind, AnnounceErrorKind::PacketTooLarge);
        EXPECT_EQ(p.error().mtu, 500u);
        EXPECT_EQ(p.error().budget, c.ratchet ? 300u : 332u);
    }
    // Made by hand, an error whose app data is within budget reports nothing over.
    EXPECT_EQ(fmt::format("{}", AnnounceError::packet_too_large(510, 500, 10, 332)),
              "Announce is 510 B against a 500 B MTU: app_data is 10 B of a 332 B budget (0 B "
              "over)");
    // The debug form lists the four figures in constructor order: packed, mtu, app_data, budget.
    EXPECT_EQ(fmt::format("{:?}", AnnounceError::packet_too_large(500, 500, 333, 332)),
              "PacketTooLarge { packed: 500, mtu: 500, app_data: 333, budget: 332 }");
}

TEST(Announce, GivenAppDataBecomesTheDefault) {
    Destination d = inbound(5);
    const Bytes a = H("aa"), b = H("bbbb");
    auto app_of = [](const Packet& p) { return Announce::parse(p)->app_data; };

    // With no app data given and no default yet, the announce carries empty app data and no
    // default is recorded.
    EXPECT_EQ(app_of(build(d, std::nullopt)), Bytes{});
    EXPECT_FALSE(d.default_app_data);
    EXPECT_EQ(app_of(build(d, a)), a);
    EXPECT_EQ(app_of(build(d, std::nullopt)), a);
    EXPECT_EQ(app_of(build(d, b)), b);
    EXPECT_EQ(d.default_app_data, b);
    EXPECT_EQ(app_of(build(d, std::nullopt)), b);
    // Given but empty is given: it replaces the default.
    EXPECT_EQ(app_of(build(d, Bytes{})), Bytes{});
    EXPECT_EQ(d.default_app_data, Bytes{});

    // Too-large app data still becomes the default, so later announces without any fail too.
    SeededRandom rng(1);
    // The 333 B are stored as the default even though this build fails, so the next build without
    // app data fails with the same size.
    EXPECT_FALSE(d.announce(repeat(1, 333), rng, 0, kWall));
    auto again = d.announce(std::nullopt, rng, 0, kWall);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().app_data, 333u);
}

TEST(Announce, RefusesDestinationsThatCannotAnnounceInOrder) {
    SeededRandom rng(6);
    Identity id = Identity::from_rng(rng);
    Identity public_only = *Identity::from_public_key(id.public_key_bytes());
    auto make = [&](std::optional<Identity> ident, Direction dir, DestinationType type) {
        return *Destination::create(std::move(ident), dir, type, "umbel", {"x"});
    };
    // This destination is also Group and Out, so getting ExplicitHashCannotAnnounce shows the
    // explicit-hash check runs before the type and direction checks.
    auto explicit_hash = make(id, Direction::Out, DestinationType::Group);
    explicit_hash.explicit_hash = true;
    // Made from public key bytes alone, this identity has nothing to sign with, so the build
    // reaches signing and fails there.
    auto unsigned_in = make(public_only, Direction::In, DestinationType::Single);

    struct Case {
        const char* name;
        Destination d;
        AnnounceErrorKind expect;
        const char* text;
    };
    using enum AnnounceErrorKind;
    Case cases[] = {
        {"explicit hash first", explicit_hash, ExplicitHashCannotAnnounce,
         "Explicit-hash destinations cannot be announced"},
        {"group out", make(id, Direction::Out, DestinationType::Group), OnlySingleCanAnnounce,
         "Only SINGLE destinations can announce"},
        {"group in", make(id, Direction::In, DestinationType::Group), OnlySingleCanAnnounce,
         "Only SINGLE destinations can announce"},
        {"plain", make(std::nullopt, Direction::In, DestinationType::Plain), OnlySingleCanAnnounce,
         "Only SINGLE destinations can announce"},
        {"single out", make(id, Direction::Out, DestinationType::Single), WrongDirection,
         "OUT destinations cannot announce"},
        {"no identity", make(std::nullopt, Direction::In, DestinationType::Single), NoIdentity,
         "Destination has no identity"},
        {"public keys only", unsigned_in, SigningFailed, "Failed to sign announce"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case trips only its first failing check, so one error kind comes back per
        // destination.
        auto p = c.d.announce(H("01"), rng, 0, kWall);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error(), c.expect);
        EXPECT_EQ(fmt::format("{}", p.error()), c.text);
    }
}

TEST(Announce, ParseChecksTypeThenLength) {
    struct Case {
        std::size_t payload;
        bool context_flag;
        PacketType type;
        std::optional<AnnounceErrorKind> error;
    };
    using enum AnnounceErrorKind;
    // A 0-byte Data packet reports NotAnnounce, not PayloadTooShort, so the type is checked first.
    // The minimum is 148 B without the context flag and 180 B with it.
    const Case cases[] = {
        {148, false, PacketType::Announce, std::nullopt},
        {147, false, PacketType::Announce, PayloadTooShort},
        {180, true, PacketType::Announce, std::nullopt},
        {179, true, PacketType::Announce, PayloadTooShort},
        {0, false, PacketType::Announce, PayloadTooShort},
        {0, false, PacketType::Data, NotAnnounce},
        {3, false, PacketType::Proof, NotAnnounce},
        {200, false, PacketType::LinkRequest, NotAnnounce},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // Each byte equals its own index, so each field's first byte shows its offset, e.g. the
        // name hash starts with 64.
        Bytes payload(c.payload);
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<std::uint8_t>(i);
        Packet p = announce_packet(payload, c.context_flag, c.type);
        auto a = Announce::parse(p);
        EXPECT_EQ(a.has_value(), !c.error);
        if (c.error) {
            EXPECT_EQ(a.error(), *c.error);
            EXPECT_FALSE(announce_record_from_packet(p));
            continue;
        }
        // Split at the documented offsets.
        const std::size_t sig_at = c.context_flag ? 116 : 84;
        EXPECT_EQ(a->public_key[0], 0);
        EXPECT_EQ(a->name_hash[0], 64);
        EXPECT_EQ(a->random_hash[0], 74);
        if (c.context_flag) {
            EXPECT_EQ((*a->ratchet)[0], 84);
        }
        EXPECT_EQ(a->signature[0], sig_at);
        // The minimum-length payloads end at the signature, so they carry no app data.
        EXPECT_TRUE(a->app_data.empty());
    }

    Destination d = inbound(7);
    Packet p = build(d, H("0102"));
    // Only the context makes path_response true; changing context and hops still leaves validate
    // passing.
    p.context = PacketContext::PathResponse;
    p.hops = 3;
    auto a = Announce::parse(p);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->path_response);
    EXPECT_TRUE(a->validate());
}

TEST(Announce, ValidationNamesTheFirstFault) {
    Destination d = inbound(8, true);
    Packet p = build(d, H("00112233"), 9, kDefaultRatchetIntervalMs);
    const Announce good = *Announce::parse(p);
    ASSERT_TRUE(good.validate());

    using enum AnnounceErrorKind;
    struct Case {
        const char* name;
        void (*tamper)(Announce&);
        std::optional<AnnounceErrorKind> error;
    };
    const Case cases[] = {
        {"other name hash", [](Announce& a) { a.name_hash[0] ^= 1; }, HashMismatch},
        {"other destination hash", [](Announce& a) { a.destination_hash.bytes[15] ^= 1; },
         HashMismatch},
        // The hash is checked first: a broken signature does not change the answer.
        {"other name hash and signature",
         [](Announce& a) {
             a.name_hash[0] ^= 1;
             a.signature[0] ^= 1;
         },
         HashMismatch},
        {"app data changed after signing", [](Announce& a) { a.app_data.push_back(0); },
         InvalidSignature},
        {"random hash changed", [](Announce& a) { a.random_hash[9] ^= 1; }, InvalidSignature},
        {"ratchet changed", [](Announce& a) { (*a.ratchet)[0] ^= 1; }, InvalidSignature},
        {"ratchet dropped", [](Announce& a) { a.ratchet.reset(); }, InvalidSignature},
        {"signature changed", [](Announce& a) { a.signature[63] ^= 0x01; }, InvalidSignature},
        {"path response flag is not signed", [](Announce& a) { a.path_response = true; },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case alters a fresh copy of the valid announce, so faults never stack across cases.
        Announce a = good;
        c.tamper(a);
        auto r = a.validate();
        EXPECT_EQ(r.has_value(), !c.error);
        if (c.error) {
            EXPECT_EQ(r.error(), *c.error);
        }
    }

    // A key whose Ed25519 half is no usable point, under a destination hash that matches it.
    Announce bad_key = good;
    const Bytes identity_point =
        H("0100000000000000000000000000000000000000000000000000000000000000");
    std::ranges::copy(identity_point, bad_key.public_key.begin() + 32);
    // The destination hash is recomputed so the hash check passes and the failure surfaces at the
    // key.
    bad_key.destination_hash =
        destination_hash_from_name_and_identity(bad_key.name_hash, bad_key.identity_hash());
    EXPECT_TRUE(bad_key.check_destination_hash());
    EXPECT_EQ(bad_key.verify_signature().error(), InvalidPublicKey);
    EXPECT_EQ(bad_key.validate().error(), InvalidPublicKey);
    // The X25519 half is not looked at beyond the hashes.
    Announce other_x = good;
    // The first 32 bytes, the X25519 half, feed the identity hash, so flipping one gives
    // HashMismatch; the signature check alone also rejects it, since the key is part of the signed
    // data.
    other_x.public_key[0] ^= 1;
    EXPECT_EQ(other_x.validate().error(), HashMismatch);
    EXPECT_EQ(other_x.verify_signature(), false);
}

TEST(Announce, AppDataFromStoredBytesSkipsTheChecks) {
    Destination d = inbound(10);
    Bytes raw = *build(d, H("a1a2a3")).pack();
    EXPECT_EQ(announce_app_data_from_bytes(raw), H("a1a2a3"));
    // 19 + 84 is the signature's first byte in the packed form; the app-data reader still returns
    // the data, while the record builder rejects the packet.
    raw[19 + 84] ^= 1;  // the signature
    EXPECT_EQ(announce_app_data_from_bytes(raw), H("a1a2a3"));
    EXPECT_FALSE(announce_record_from_packet(*Packet::unpack(raw)));

    // 19 + 147 bytes leave the payload one byte short of the 148 B minimum.
    EXPECT_EQ(announce_app_data_from_bytes(Bytes(raw.begin(), raw.begin() + 19 + 147)),
              std::nullopt);
    EXPECT_EQ(announce_app_data_from_bytes(H("0100")), std::nullopt);
    raw[0] &= 0xFC;  // a DATA packet
    EXPECT_EQ(announce_app_data_from_bytes(raw), std::nullopt);
}

TEST(AnnounceError, TextsAndDebugForms) {
    struct Case {
        AnnounceError e;
        std::uint8_t code;
        const char* text;
        const char* debug;
    };
    using enum AnnounceErrorKind;
    const Case cases[] = {
        {PayloadTooShort, 0, "Announce payload too short", "PayloadTooShort"},
        {NotAnnounce, 1, "Not an announce packet", "NotAnnounce"},
        {InvalidPublicKey, 2, "Invalid public key in announce", "InvalidPublicKey"},
        {InvalidSignature, 3, "Signature verification failed", "InvalidSignature"},
        {HashMismatch, 4, "Destination hash mismatch", "HashMismatch"},
        {SigningFailed, 5, "Failed to sign announce", "SigningFailed"},
        {NoIdentity, 6, "Destination has no identity", "NoIdentity"},
        {WrongDirection, 7, "OUT destinations cannot announce", "WrongDirection"},
        {OnlySingleCanAnnounce, 8, "Only SINGLE destinations can announce",
         "OnlySingleCanAnnounce"},
        {AnnounceError::packet_too_large(1, 2, 3, 4), 9,
         "Announce is 1 B against a 2 B MTU: app_data is 3 B of a 4 B budget (0 B over)",
         "PacketTooLarge { packed: 1, mtu: 2, app_data: 3, budget: 4 }"},
        {AnnounceError::pack(PacketError::TooShort), 10,
         "Failed to pack announce packet: packet too short", "Pack(TooShort)"},
        {DestinationNotFound, 11, "Destination not registered on this node", "DestinationNotFound"},
        {ExplicitHashCannotAnnounce, 12, "Explicit-hash destinations cannot be announced",
         "ExplicitHashCannotAnnounce"},
    };
    // Codes run 0 to 12 in the order listed; the debug form of PacketTooLarge and Pack also shows
    // their fields.
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.code(), c.code);
        EXPECT_EQ(fmt::format("{}", c.e), c.text);
        EXPECT_EQ(fmt::format("{:?}", c.e), c.debug);
    }
}

}  // namespace
