/*
 * Checks interface access codes. IfacSettings::derive turns an optional network name, an optional
 * passphrase and a size n of 1 to 64 into a 64-byte key and the identity made from that key.
 * ifac_apply signs a packed packet with that identity, inserts n code bytes after the packet's
 * first two bytes and sets the 0x80 flag in its first byte. ifac_verify checks the length, then
 * the flag, then the code, and returns the original packet with the flag cleared.
 */
#include <gtest/gtest.h>

#include "core/src/crypto/hkdf_impl.hpp"
#include "core/src/ifac.hpp"
#include "core/src/packet.hpp"
#include "core/tests/test_util.hpp"

using namespace vorlane_core;

namespace {

// The packet is packed from a 16-byte destination hash, a hop count of 3 and a payload of the
// given length, so only the payload length varies between frames.
Bytes sample_packet(std::size_t payload) {
    Packet p;
    p.destination_hash = *DestinationHash::from_slice(Bytes(16, 0x42));
    p.hops = 3;
    p.payload_data = PacketPayload(Bytes(payload, 0x17));
    return *p.pack();
}

IfacSettings settings(std::optional<std::string_view> name, std::optional<std::string_view> pass,
                      std::size_t n = 16) {
    // The code size defaults to 16 bytes, the size whose layout ApplyThenVerifyRoundTrips checks
    // byte by byte.
    auto s = IfacSettings::derive(name, pass, n);
    EXPECT_TRUE(s);
    return *s;
}

TEST(Ifac, SaltConstant) {
    // The salt is fixed, so its bytes are pinned here as they stand.
    EXPECT_EQ(to_hex(kIfacSalt),
              "c24eae23eda6dd022b470abeed03cc6492d9b0379dde6fd99cff7564a3bd52d9");
}

TEST(Ifac, DerivationFollowsNameAndPassphrase) {
    auto a = settings("net", "secret");
    auto b = settings("net", "secret");
    EXPECT_EQ(to_hex(a.ifac_key.view()), to_hex(b.ifac_key.view()));
    EXPECT_NE(to_hex(a.ifac_key.view()), to_hex(settings("net", "other").ifac_key.view()));
    EXPECT_NE(to_hex(a.ifac_key.view()), to_hex(settings("net2", "secret").ifac_key.view()));
    // One text as name alone or passphrase alone derives the same key; as both, another.
    auto name_only = settings("same", std::nullopt);
    auto pass_only = settings(std::nullopt, "same");
    EXPECT_EQ(to_hex(name_only.ifac_key.view()), to_hex(pass_only.ifac_key.view()));
    EXPECT_NE(to_hex(name_only.ifac_key.view()), to_hex(settings("same", "same").ifac_key.view()));

    // The key is HKDF(SHA-256(SHA-256(name) | SHA-256(pass)), salt) and signs as an identity.
    Bytes origin;
    for (auto t : {"net", "secret"}) {
        auto h = crypto::sha256(as_bytes(t));
        origin.insert(origin.end(), h.begin(), h.end());
    }
    // The 64-byte output matches the identity private form, so it can be fed straight to
    // Identity::from_private_key.
    Bytes key(64);
    crypto::hkdf_sha256(crypto::sha256(origin), ByteView(kIfacSalt), std::nullopt, key);
    EXPECT_EQ(to_hex(a.ifac_key.view()), to_hex(key));
    EXPECT_EQ(a.identity.hash(), Identity::from_private_key(key)->hash());
}

TEST(Ifac, SizeLimits) {
    // The valid sizes run from 1 to 64 inclusive.
    EXPECT_EQ(IfacSettings::derive("n", std::nullopt, 0).error(), IfacError::SizeTooSmall);
    EXPECT_EQ(IfacSettings::derive("n", std::nullopt, 65).error(), IfacError::SizeTooLarge);
    for (std::size_t n : {1, 8, 64}) {
        auto s = settings("n", "p", n);
        Bytes packet = sample_packet(20);
        auto frame = ifac_apply(s, packet);
        ASSERT_TRUE(frame);
        // The frame is exactly n bytes longer than the packet, for both ends of the range and a
        // size in between.
        EXPECT_EQ(frame->size(), packet.size() + n);
        EXPECT_EQ(*ifac_verify(s, *frame), packet) << n;
    }
}

TEST(Ifac, ApplyThenVerifyRoundTrips) {
    auto s = settings("network", "pass", 16);
    for (std::size_t payload : {0, 1, 100, 464}) {
        Bytes packet = sample_packet(payload);
        auto frame = ifac_apply(s, packet);
        ASSERT_TRUE(frame);
        EXPECT_EQ((*frame)[0] & 0x80, 0x80);
        auto sig = s.identity.sign(packet);
        // With n = 16, the code occupies frame bytes 2 to 17, directly after the two header bytes.
        EXPECT_EQ(Bytes(frame->begin() + 2, frame->begin() + 18),
                  Bytes(sig->end() - 16, sig->end()))
            << "the code is the signature's tail, unmasked";
        auto back = ifac_verify(s, *frame);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, packet);
        EXPECT_EQ((*back)[0] & 0x80, 0);
    }
    // A one-byte packet has no room for the two header bytes that come before the code.
    EXPECT_EQ(ifac_apply(s, Bytes{0x00}).error(), IfacError::PacketTooShort);
}

TEST(Ifac, EveryFlippedBitButTheFlagFailsVerification) {
    auto s = settings("network", "pass", 8);
    Bytes frame = *ifac_apply(s, sample_packet(30));
    // Every bit of the frame is flipped in turn, header, code and payload alike, and only the flag
    // bit is exempt.
    for (std::size_t bit = 0; bit < frame.size() * 8; ++bit) {
        if (bit == 7) continue;  // bit 7 of the first byte is the flag itself
        Bytes bad = frame;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        ASSERT_EQ(ifac_verify(s, bad).error(), IfacError::VerificationFailed) << bit;
    }
    // Another network's settings reject the frame.
    EXPECT_EQ(ifac_verify(settings("other", "pass", 8), frame).error(),
              IfacError::VerificationFailed);
}

TEST(Ifac, ShortFramesAndMissingFlag) {
    auto s = settings("network", std::nullopt, 8);
    Bytes frame = *ifac_apply(s, sample_packet(10));
    Bytes cleared = frame;
    cleared[0] &= 0x7F;
    EXPECT_EQ(ifac_verify(s, cleared).error(), IfacError::MissingIfacFlag);
    Bytes short_frame(9, 0x80);  // n + 1 bytes, flag set: too short before the flag matters
    EXPECT_EQ(ifac_verify(s, short_frame).error(), IfacError::PacketTooShort);
    // The frame is still too short with the flag clear, so the length check runs before the flag
    // check.
    Bytes short_clear(9, 0x00);
    EXPECT_EQ(ifac_verify(s, short_clear).error(), IfacError::PacketTooShort);
    // The debug format prints the enumerator's name.
    EXPECT_EQ(fmt::format("{:?}", IfacError::MissingIfacFlag), "MissingIfacFlag");
}

}  // namespace
