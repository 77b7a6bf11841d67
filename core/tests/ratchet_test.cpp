/*
 * Tests the ratchet keys of a Destination: deriving a ratchet from a private key, writing and
 * loading the signed ratchet blob, and rotating the list over time. The blob is a two-entry
 * MessagePack map. Its "signature" entry holds the identity's signature over the packed key list,
 * and its "ratchets" entry holds that packed list as a bin. The helpers build such blobs by hand
 * in each accepted and refused encoding. Load tests check the returned count, the list and the
 * ratchets_changed and ratchets_enabled flags. Rotation tests drive rotate_ratchets with explicit
 * millisecond clocks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/src/destination.hpp"
#include "core/tests/test_util.hpp"

using namespace vorlane_core;
using vorlane_core::test::H;

namespace {

// Returns 32 consecutive bytes starting at `first`, wrapping modulo 256, so key_of gives the same
// key for values of first that differ by 256.
std::array<std::uint8_t, 32> key_of(std::uint8_t first) {
    std::array<std::uint8_t, 32> k;
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<std::uint8_t>(first + i);
    return k;
}

TEST(Ratchet, GenerateAndFromPrivate) {
    // X25519 public key of the private key 00 01 .. 1f, independently computed.
    Ratchet r = RatchetKey::from_private(key_of(0), 77);
    EXPECT_EQ(to_hex(r.public_key),
              "8f40c5adb68f25624ae5b214ea767a6ec94d829d3d7b5e1ad1ba6f3e2138285f");
    EXPECT_EQ(r.created, 77u);

    SeededRandom a(3), b(3);
    Ratchet g = Ratchet::generate(a, 1234);
    // Two generators with the same seed give the same stream. Equality therefore shows that
    // generate takes the first 32 random bytes as its private key and keeps the given creation
    // time.
    EXPECT_EQ(g, RatchetKey::from_private(b.bytes<32>(), 1234));
}

// An identity with X25519 key 01..01 and Ed25519 seed 02..02, the fixtures' signer.
Identity fixture_identity() {
    Bytes key(32, 0x01);
    key.insert(key.end(), 32, 0x02);
    // The result is dereferenced without a check, so this fixed 64-byte key must be accepted.
    return *Identity::from_private_key(key);
}

Destination inbound(const Identity& id) {
    return *Destination::create(id, Direction::In, DestinationType::Single, "app", {"inbox"});
}

// Packs `keys` as an array of bins the way a writer may: `header` forces an array header,
// `bin` the element tag.
Bytes pack_list(const std::vector<Bytes>& keys, std::optional<Bytes> header = {},
                std::uint8_t bin = 0xC4) {
    // The default header is a fixarray, which holds counts only up to 15, so larger lists need an
    // explicit header. Each element length is written as its low byte only, so elements must be
    // shorter than 256 bytes.
    Bytes out = header ? *header : Bytes{static_cast<std::uint8_t>(0x90 | keys.size())};
    for (const Bytes& k : keys) {
        out.push_back(bin);
        // bin16 and bin32 lengths are big-endian, so the zero high bytes come before the one
        // length byte.
        if (bin == 0xC5) out.push_back(0);
        if (bin == 0xC6) out.insert(out.end(), 3, 0);
        out.push_back(static_cast<std::uint8_t>(k.size()));
        out.insert(out.end(), k.begin(), k.end());
    }
    return out;
}

// Writes the key in the MessagePack string form named by `form` (fixstr, str8, str16 or str32),
// each with a length that fits in one byte. Any other form writes the characters with no header.
Bytes str_entry(std::string_view key, std::uint8_t form) {
    Bytes out;
    if (form == 0xA0) out.push_back(static_cast<std::uint8_t>(0xA0 | key.size()));
    if (form == 0xD9) out.insert(out.end(), {0xD9, static_cast<std::uint8_t>(key.size())});
    if (form == 0xDA) out.insert(out.end(), {0xDA, 0, static_cast<std::uint8_t>(key.size())});
    if (form == 0xDB) out.insert(out.end(), {0xDB, 0, 0, 0, static_cast<std::uint8_t>(key.size())});
    out.insert(out.end(), key.begin(), key.end());
    return out;
}

// Any form other than bin8 or bin16 gets a four-byte length. The loop writes the length
// big-endian; for example, 300 bytes as bin16 gives 01 2C.
Bytes bin_entry(ByteView value, std::uint8_t form) {
    Bytes out{form};
    std::size_t width = form == 0xC4 ? 1 : form == 0xC5 ? 2 : 4;
    for (std::size_t i = width; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(value.size() >> (8 * i)));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// The defaults match what serialize_ratchets writes: signature first, fixstr keys and the list as
// bin16.
struct BlobShape {
    bool ratchets_first = false;
    std::uint8_t str_form = 0xA0;
    std::uint8_t list_bin = 0xC5;
};

// The signature is always written as bin8, whatever the shape.
Bytes assemble(ByteView signature, ByteView packed, BlobShape shape = {}) {
    Bytes sig = concat({str_entry("signature", shape.str_form), bin_entry(signature, 0xC4)});
    Bytes list = concat({str_entry("ratchets", shape.str_form), bin_entry(packed, shape.list_bin)});
    Bytes out{0x82};
    // Swapping the entries puts "ratchets" first while the map header stays 0x82.
    if (shape.ratchets_first) std::swap(sig, list);
    return concat({out, sig, list});
}

// Signs only the packed list bytes, not the map around them.
Bytes signed_blob(const Identity& id, ByteView packed, BlobShape shape = {}) {
    return assemble(*id.sign(packed), packed, shape);
}

TEST(RatchetBlob, ByteExactFixtures) {
    Identity id = fixture_identity();
    Destination d = inbound(id);
    // Independently computed: the empty list, then one ratchet with private key 00..1f.
    EXPECT_EQ(to_hex(*d.serialize_ratchets()),
              "82a97369676e6174757265c440f4469ee812df6dcea99b1389c337724237ba7ef62c704b0190d546"
              "49308271cbae90b7b364813bfd36d5f5859a5e72071b0b694c35c866e26173579b2a66b809a87261"
              "746368657473c5000190");
    d.ratchets.push_back(RatchetKey::from_private(key_of(0), 5));
    Bytes one =
        H("82a97369676e6174757265c440f930fb00e7a9e3506e1954744bb006ca080173d04f8cb8ce5f23a3452c04"
          "1371f0531cda10c82d63d41497b3f6bb28b21840ae2c763cc4a3e40ab7b2d35f860da87261746368657473"
          "c5002391c420000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    EXPECT_EQ(*d.serialize_ratchets(), one);

    // Loading it back gives the same key with its derived public key and no creation time.
    Destination e = inbound(id);
    // load returns the number of keys. The creation time comes back as 0 because the elements hold
    // only private keys.
    EXPECT_EQ(*e.load_ratchets(one), 1u);
    ASSERT_EQ(e.ratchets.size(), 1u);
    EXPECT_EQ(e.ratchets[0], RatchetKey::from_private(key_of(0), 0));
}

TEST(RatchetBlob, NoSignerNoBlob) {
    Identity id = fixture_identity();
    auto no_id = *Destination::create(std::nullopt, Direction::In, DestinationType::Single, "app",
                                      {"inbox"});
    // Without an identity there is nothing to sign with, and loading is refused with NoIdentity.
    EXPECT_FALSE(no_id.serialize_ratchets());
    EXPECT_EQ(no_id.load_ratchets(*inbound(id).serialize_ratchets()).error(),
              DestinationError::NoIdentity);
    // A destination built from the public key alone cannot sign either.
    auto pub = inbound(*Identity::from_public_key(id.public_key_bytes()));
    EXPECT_FALSE(pub.serialize_ratchets());
    // Verifying needs only the public key: a public-only copy loads the signed list.
    Destination d = inbound(id);
    d.ratchets.push_back(RatchetKey::from_private(key_of(9), 0));
    EXPECT_EQ(*pub.load_ratchets(*d.serialize_ratchets()), 1u);
}

TEST(RatchetBlob, ArrayHeadersAndRoundTrip) {
    Identity id = fixture_identity();
    struct Case {
        std::size_t n;
        Bytes header;
    };
    // 15 is the largest fixarray count. 16 and 512 need the array16 header with a big-endian
    // count.
    const Case cases[] = {{15, {0x9F}}, {16, {0xDC, 0x00, 0x10}}, {512, {0xDC, 0x02, 0x00}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        Destination d = inbound(id);
        for (std::size_t i = 0; i < c.n; ++i)
            d.ratchets.push_back(RatchetKey::from_private(key_of(static_cast<std::uint8_t>(i)), i));
        Bytes blob = *d.serialize_ratchets();
        // Each element is a two-byte bin8 header plus 32 key bytes. For 16 keys this gives 3 + 16
        // * 34 = 547 bytes.
        const std::size_t packed_len = c.header.size() + 34 * c.n;
        // The map header takes 1 byte, the "signature" key 10, the bin8 signature 2 + 64 = 66, the
        // "ratchets" key 9 and the bin16 header 3, followed by the packed list.
        ASSERT_EQ(blob.size(), 1 + 10 + 66 + 9 + 3 + packed_len);
        // bin16 with the packed length, then the array header.
        EXPECT_EQ(blob[86], 0xC5);
        EXPECT_EQ(blob[87] << 8 | blob[88], static_cast<int>(packed_len));
        EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), blob.begin() + 89));

        Destination e = inbound(id);
        // Only private keys are compared, because loaded creation times are 0.
        EXPECT_EQ(*e.load_ratchets(blob), c.n);
        ASSERT_EQ(e.ratchets.size(), c.n);
        for (std::size_t i = 0; i < c.n; ++i)
            EXPECT_EQ(e.ratchets[i].private_key, d.ratchets[i].private_key);
    }
}

TEST(RatchetBlob, AcceptedForms) {
    Identity id = fixture_identity();
    std::vector<Bytes> keys{to_bytes(key_of(1)), to_bytes(key_of(2))};
    struct Case {
        const char* name;
        Bytes blob;
    };
    // Most cases share one packed list, so only the encoding around it changes.
    Bytes packed = pack_list(keys);
    // Each case keeps a valid signature over its exact packed bytes, so only the reader's
    // tolerance of other encodings is tested. Extra bytes after the last element lie inside the
    // signed list, while extra bytes after the map lie outside it.
    const Case cases[] = {
        {"ratchets key first", signed_blob(id, packed, {.ratchets_first = true})},
        {"list as bin8", signed_blob(id, packed, {.list_bin = 0xC4})},
        {"list as bin32", signed_blob(id, packed, {.list_bin = 0xC6})},
        {"keys as str8", signed_blob(id, packed, {.str_form = 0xD9})},
        {"keys as str16", signed_blob(id, packed, {.str_form = 0xDA, .list_bin = 0xC4})},
        {"array16 header", signed_blob(id, pack_list(keys, Bytes{0xDC, 0, 2}))},
        {"array32 header", signed_blob(id, pack_list(keys, Bytes{0xDD, 0, 0, 0, 2}))},
        {"elements as bin16", signed_blob(id, pack_list(keys, {}, 0xC5))},
        {"elements as bin32", signed_blob(id, pack_list(keys, {}, 0xC6))},
        {"bytes after the last element", signed_blob(id, concat({packed, Bytes{0xC4, 0x01}}))},
        {"bytes after the map", concat({signed_blob(id, packed), Bytes{0xFF, 0x00}})},
    };
    for (const auto& c : cases) {
        Destination d = inbound(id);
        auto n = d.load_ratchets(c.blob);
        ASSERT_TRUE(n) << c.name << ": " << fmt::format("{:?}", n.error());
        EXPECT_EQ(*n, 2u) << c.name;
        EXPECT_EQ(d.ratchets[0].private_key, key_of(1)) << c.name;
        EXPECT_EQ(d.ratchets[1].private_key, key_of(2)) << c.name;
    }
}

TEST(RatchetBlob, DamagedBlobsLeaveTheListUnchanged) {
    Identity id = fixture_identity();
    SeededRandom rng(8);
    Identity other = Identity::from_rng(rng);
    std::vector<Bytes> keys{to_bytes(key_of(1)), to_bytes(key_of(2))};
    Bytes packed = pack_list(keys);
    Bytes good = signed_blob(id, packed);

    // Resizes the second key to `len` bytes, padding with 0xEE or cutting, and signs the result,
    // so only the element length is wrong.
    auto with_element = [&](std::size_t len) {
        auto k = keys;
        k[1].resize(len, 0xEE);
        return signed_blob(id, pack_list(k));
    };
    Signature sig = *id.sign(packed);
    // Two "ratchets" entries and no signature, which fill both of the map's declared slots.
    Bytes dup_key = concat({Bytes{0x82}, str_entry("ratchets", 0xA0), bin_entry(packed, 0xC5),
                            str_entry("ratchets", 0xA0), bin_entry(packed, 0xC5)});
    Bytes unknown_key = good;
    // Byte 2 is the first character of the first key, so "signature" becomes an unknown key.
    unknown_key[2] = 'S';
    Bytes wrong_map = good;
    // 0x83 declares three map entries where only two follow.
    wrong_map[0] = 0x83;
    Bytes str_value = good;
    str_value[11] = 0xD9;  // the signature value as str8 instead of bin8
    Bytes long_bin = good;
    long_bin[88] += 1;  // the list's length runs one byte past the blob
    Bytes flipped_sig = good;
    // Byte 20 lies inside the 64 signature bytes, which start at offset 13.
    flipped_sig[20] ^= 1;
    Bytes tampered_list = good;
    // The last byte belongs to the last key, inside the signed list.
    tampered_list.back() ^= 1;

    struct Case {
        const char* name;
        Bytes blob;
        DestinationError expect;
    };
    using enum DestinationError;
    // Structural faults give InvalidRatchetData. Only a well-formed blob whose signature fails to
    // verify gives InvalidSignature, and that includes a 63-byte signature. str32 keys are refused
    // even though str8 and str16 keys are accepted.
    const Case cases[] = {
        {"empty", {}, InvalidRatchetData},
        {"map header only", {0x82}, InvalidRatchetData},
        {"not a two-entry map", wrong_map, InvalidRatchetData},
        {"truncated", Bytes(good.begin(), good.end() - 1), InvalidRatchetData},
        {"bin length past the end", long_bin, InvalidRatchetData},
        {"unknown key", unknown_key, InvalidRatchetData},
        {"same key twice", dup_key, InvalidRatchetData},
        {"str32 key", signed_blob(id, packed, {.str_form = 0xDB}), InvalidRatchetData},
        {"value not a bin", str_value, InvalidRatchetData},
        {"31-byte element", with_element(31), InvalidRatchetData},
        {"33-byte element", with_element(33), InvalidRatchetData},
        {"element not a bin", signed_blob(id, concat({Bytes{0x91, 0xA1, 0x41}})),
         InvalidRatchetData},
        {"list not an array", signed_blob(id, Bytes{0x80}), InvalidRatchetData},
        {"count past the elements", signed_blob(id, pack_list(keys, Bytes{0x93})),
         InvalidRatchetData},
        {"array32 count far past the elements",
         signed_blob(id, pack_list(keys, Bytes{0xDD, 0xFF, 0xFF, 0xFF, 0xFF})), InvalidRatchetData},
        {"empty packed list", signed_blob(id, Bytes{}), InvalidRatchetData},
        {"signed by another identity", signed_blob(other, packed), InvalidSignature},
        {"damaged signature", flipped_sig, InvalidSignature},
        {"signature over other bytes", tampered_list, InvalidSignature},
        {"63-byte signature", assemble(ByteView(sig).first(63), packed), InvalidSignature},
    };
    for (const auto& c : cases) {
        Destination d = inbound(id);
        // Each destination starts with one known key and ratchets_changed set, so any partial
        // update by a refused load would show.
        d.ratchets.push_back(RatchetKey::from_private(key_of(50), 9));
        d.ratchets_changed = true;
        auto before = d.ratchets;
        EXPECT_EQ(d.load_ratchets(c.blob).error(), c.expect) << c.name;
        EXPECT_EQ(d.ratchets, before) << c.name;
        EXPECT_TRUE(d.ratchets_changed) << c.name;
        EXPECT_FALSE(d.ratchets_enabled) << c.name;
    }
}

TEST(RatchetBlob, LoadReplacesListAndFlags) {
    Identity id = fixture_identity();
    Destination d = inbound(id);
    d.ratchets.push_back(RatchetKey::from_private(key_of(7), 3));
    d.last_ratchet_ms = 4444;
    d.ratchets_changed = true;

    // The empty list empties, clears the changed flag and leaves the enabled flag alone.
    Bytes empty = signed_blob(id, Bytes{0x90});
    // An empty signed list is valid. It clears the list and ratchets_changed but leaves
    // ratchets_enabled as it was.
    EXPECT_EQ(*d.load_ratchets(empty), 0u);
    EXPECT_TRUE(d.ratchets.empty());
    EXPECT_FALSE(d.ratchets_changed);
    EXPECT_FALSE(d.ratchets_enabled);
    d.ratchets_enabled = true;
    EXPECT_EQ(*d.load_ratchets(empty), 0u);
    EXPECT_TRUE(d.ratchets_enabled);

    d.ratchets_enabled = false;
    d.ratchets.push_back(RatchetKey::from_private(key_of(7), 3));
    // A non-empty load replaces the previous key rather than appending to it, turns
    // ratchets_enabled on and leaves last_ratchet_ms alone.
    EXPECT_EQ(*d.load_ratchets(signed_blob(id, pack_list({to_bytes(key_of(1))}))), 1u);
    EXPECT_EQ(d.ratchets, std::vector{RatchetKey::from_private(key_of(1), 0)});
    EXPECT_TRUE(d.ratchets_enabled);
    EXPECT_EQ(d.last_ratchet_ms, 4444u);
}

TEST(RatchetRotation, IntervalAndCount) {
    SeededRandom rng(31);
    Destination d = inbound(fixture_identity());
    // Nothing happens while ratchets_enabled is false, however late the clock.
    EXPECT_FALSE(d.rotate_ratchets(rng, 10'000'000)) << "ratchets off";
    EXPECT_TRUE(d.ratchets.empty());

    d.ratchets_enabled = true;
    // With last_ratchet_ms at 0, the first rotation needs the clock at 1'800'000 ms or later, so
    // 1'799'999 is one short.
    EXPECT_FALSE(d.rotate_ratchets(rng, 1'799'999)) << "node clock below the first interval";
    EXPECT_TRUE(d.rotate_ratchets(rng, 1'800'000));
    ASSERT_EQ(d.ratchets.size(), 1u);
    EXPECT_EQ(d.ratchets[0].created, 1'800'000u);
    EXPECT_EQ(d.last_ratchet_ms, 1'800'000u);
    EXPECT_TRUE(d.ratchets_changed);

    // Within the interval, and with a clock that went back: the newest stays.
    d.ratchets_changed = false;
    auto newest = d.ratchets[0];
    // 3'599'999 is one short of 1'800'000 past the last rotation. A clock earlier than the last
    // rotation rotates nothing either.
    EXPECT_FALSE(d.rotate_ratchets(rng, 3'599'999));
    EXPECT_FALSE(d.rotate_ratchets(rng, 5));
    EXPECT_EQ(d.ratchets, std::vector{newest});
    EXPECT_FALSE(d.ratchets_changed);

    // The new key goes in at index 0, so the list runs newest first.
    EXPECT_TRUE(d.rotate_ratchets(rng, 3'600'000));
    ASSERT_EQ(d.ratchets.size(), 2u);
    EXPECT_EQ(d.ratchets[1], newest);
    EXPECT_NE(d.ratchets[0].private_key, newest.private_key);
}

TEST(RatchetRotation, FullListDropsTheOldest) {
    SeededRandom rng(32);
    Destination d = inbound(fixture_identity());
    d.ratchets_enabled = true;
    // Creation times fall with the index, so the list is newest first, as rotation keeps it.
    for (std::uint64_t i = 0; i < d.ratchet_count; ++i)
        d.ratchets.push_back(Ratchet::generate(rng, 1000 - i));
    auto before = d.ratchets;
    // With the list full, the new key enters at the front and the oldest falls off the end,
    // keeping the size at ratchet_count, which is 512 here.
    ASSERT_TRUE(d.rotate_ratchets(rng, 5'000'000));
    ASSERT_EQ(d.ratchets.size(), 512u);
    EXPECT_EQ(d.ratchets[0].created, 5'000'000u);
    EXPECT_TRUE(std::equal(before.begin(), before.end() - 1, d.ratchets.begin() + 1));

    // A list longer than the count (loaded from storage) is cut to the count too.
    d.ratchet_count = 3;
    // The clock is 2'000'000 ms past the last rotation, so a key is added. The list is then cut to
    // three: the new key, the previous newest and the one after it.
    ASSERT_TRUE(d.rotate_ratchets(rng, 7'000'000));
    ASSERT_EQ(d.ratchets.size(), 3u);
    EXPECT_EQ(d.ratchets[1].created, 5'000'000u);
}

}  // namespace
