// The formats both ends of a resource transfer share: the advertisement, map hashes and the
// hashmap's collision guard, bzip2 with its buffer ladder, and the error texts.
#include <gtest/gtest.h>

#include "core/src/msgpack.hpp"
#include "core/src/resource/hashmap_alongside.hpp"
#include "core/tests/resource_harness.hpp"
#include "core/tests/test_util.hpp"

using namespace vorlane_core;
using namespace vorlane_core::test;

namespace {

// Every integer fits a positive fixint, and request_id stays absent so it packs as nil. Only the
// encrypted flag is set, giving a flags byte of 1.
ResourceAdvertisement small_advertisement() {
    ResourceAdvertisement adv;
    adv.transfer_size = 100;
    adv.data_size = 90;
    adv.num_parts = 1;
    adv.hash.fill(0x11);
    adv.random_hash = {0xAA, 0xBB, 0xCC, 0xDD};
    adv.original_hash.fill(0x22);
    adv.segment_index = 1;
    adv.total_segments = 1;
    adv.flags.encrypted = true;
    adv.hashmap = {0xDE, 0xAD, 0xBE, 0xEF};
    return adv;
}

// 1 fixmap byte + 22 bytes of one-letter keys + 7 one-byte values (t, d, n, i, l, f, and nil for
// q) + 34 each for h and o (bin8 marker, length, 32 bytes) + 6 each for r and m = 110.
TEST(ResourceAdvertisement, PacksTheSmallFormInto110Bytes) {
    const Bytes expected =
        H("8b"
          "a174 64"
          "a164 5a"
          "a16e 01"
          "a168 c420 1111111111111111111111111111111111111111111111111111111111111111"
          "a172 c404 aabbccdd"
          "a16f c420 2222222222222222222222222222222222222222222222222222222222222222"
          "a169 01"
          "a16c 01"
          "a171 c0"
          "a166 01"
          "a16d c404 deadbeef");
    Bytes packed = small_advertisement().pack();
    EXPECT_EQ(packed.size(), 110u);
    EXPECT_EQ(packed, expected);
}

TEST(ResourceAdvertisement, RoundTripsEveryFieldAndIgnoresTrailingBytes) {
    ResourceAdvertisement adv = small_advertisement();
    // These values push fields into wider forms. 200 passes the fixint range, so it needs uint8.
    // 70,000 and 0xFFFF'FFFF need uint32. The 300-byte request id and 296-byte hashmap exceed 255,
    // so they need bin16.
    adv.transfer_size = 0x1'0000'0000ull;  // 0xCF form
    adv.data_size = 0xFFFF;                // 0xCD form
    adv.num_parts = 0xFFFF'FFFF;
    adv.segment_index = 200;
    adv.total_segments = 70'000;
    adv.request_id = Bytes(300, 0x5A);  // bin 16
    adv.flags = ResourceFlags::from_byte(0x3F);
    adv.hashmap = noise(296, 1);
    Bytes packed = adv.pack();
    auto back = ResourceAdvertisement::unpack(packed);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, adv);

    // 0xC1 is the one MessagePack type never assigned, so success shows unpack stops at the end of
    // the map without reading what follows.
    packed.insert(packed.end(), {0xC1, 0xFF, 0x00});
    EXPECT_EQ(ResourceAdvertisement::unpack(packed), adv);

    // Absent and empty request ids stay apart.
    adv.request_id.reset();
    EXPECT_EQ(ResourceAdvertisement::unpack(adv.pack())->request_id, std::nullopt);
    adv.request_id = Bytes{};
    EXPECT_EQ(ResourceAdvertisement::unpack(adv.pack())->request_id, Bytes{});
}

// Bits 6 and 7 are dropped on decode, so 0x40 or 0x80 alone gives all flags clear. The fifth flag
// in declaration order is bit 4.
TEST(ResourceAdvertisement, FlagsUseBitsZeroToFive) {
    EXPECT_EQ(ResourceFlags::from_byte(0x40), ResourceFlags{});
    EXPECT_EQ(ResourceFlags::from_byte(0x80), ResourceFlags{});
    EXPECT_EQ(ResourceFlags::from_byte(0x3F), (ResourceFlags{true, true, true, true, true, true}));
    EXPECT_EQ(ResourceFlags::from_byte(0x3F).to_byte(), 0x3F);
    EXPECT_EQ((ResourceFlags{false, false, false, false, true, false}.to_byte()), 0x10);
}

// A map written entry by entry, each value given as raw MessagePack.
Bytes map_of(const std::vector<std::pair<std::string, Bytes>>& entries) {
    // A fixmap header counts only 0 to 15 entries. The largest map built here, in
    // ToleratesUnknownKeysAndRepeats, has exactly 15.
    Bytes out{static_cast<std::uint8_t>(0x80 | entries.size())};
    for (const auto& [k, v] : entries) {
        msgpack::write_str(out, k);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

Bytes uint_value(std::uint64_t v) {
    Bytes out;
    msgpack::write_uint(out, v);
    return out;
}
Bytes bin_value(std::size_t n, std::uint8_t fill) {
    Bytes out;
    msgpack::write_bin(out, Bytes(n, fill));
    return out;
}

std::vector<std::pair<std::string, Bytes>> valid_entries() {
    return {{"t", uint_value(100)},     {"d", uint_value(90)},     {"n", uint_value(1)},
            {"h", bin_value(32, 0x11)}, {"r", bin_value(4, 0xAA)}, {"o", bin_value(32, 0x22)},
            {"i", uint_value(1)},       {"l", uint_value(1)},      {"q", Bytes{0xC0}},
            {"f", uint_value(1)},       {"m", bin_value(4, 0xDE)}};
}

// Replaces the value in place, so the entry order still matches valid_entries. A key not present
// leaves all eleven entries unchanged.
std::vector<std::pair<std::string, Bytes>> with(std::string key, Bytes value) {
    auto e = valid_entries();
    for (auto& [k, v] : e)
        if (k == key) v = value;
    return e;
}

TEST(ResourceAdvertisement, RefusesMalformedInput) {
    struct Case {
        std::string name;
        Bytes in;
    };
    // Each case breaks a valid map in one way. The map16 case carries the same eleven entries
    // under a 0xDE header (subspan(1) drops the fixmap byte), so only the header form is refused.
    // "negative t" is fixint -1, and "signed d" is an int8 holding 1, refused although its value
    // is positive. 2^32 is one past the uint32 range.
    std::vector<Case> cases = {
        {"empty", {}},
        {"empty map 0x80", {0x80}},
        {"map16 0xDE",
         concat({Bytes{0xDE, 0x00, 0x0B}, ByteView(map_of(valid_entries())).subspan(1)})},
        {"array instead of map", {0x9B}},
        {"h of 31 bytes", map_of(with("h", bin_value(31, 0x11)))},
        {"o of 33 bytes", map_of(with("o", bin_value(33, 0x11)))},
        {"r of 3 bytes", map_of(with("r", bin_value(3, 0xAA)))},
        {"n = 2^32", map_of(with("n", uint_value(1ull << 32)))},
        {"i = 2^32", map_of(with("i", uint_value(1ull << 32)))},
        {"negative t", map_of(with("t", {0xFF}))},
        {"signed d", map_of(with("d", {0xD0, 0x01}))},
        {"h as a string", map_of(with("h", Bytes{0xA1, 0x41}))},
        {"q as a string", map_of(with("q", Bytes{0xA1, 0x41}))},
        {"m as an array", map_of(with("m", Bytes{0x90}))},
        {"f as a float", map_of(with("f", Bytes{0xCA, 0, 0, 0, 0}))},
        {"str32 key", {0x81, 0xDB, 0, 0, 0, 1, 't', 0x01}},
        {"integer key", {0x81, 0x01, 0x01}},
        {"unskippable unknown value", concat({map_of(valid_entries()), Bytes{}})},
    };
    // Make the last case a twelfth entry whose value is the undefined type 0xC1.
    {
        auto e = valid_entries();
        e.emplace_back("xy", Bytes{0xC1});
        cases.back().in = map_of(e);
    }
    // Adds eleven cases, one per key removed, so each required key is shown to be mandatory.
    for (const auto& key : {"t", "d", "n", "h", "r", "o", "i", "l", "q", "f", "m"}) {
        auto e = valid_entries();
        std::erase_if(e, [&](const auto& kv) { return kv.first == key; });
        cases.push_back({std::string("missing ") + key, map_of(e)});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ResourceAdvertisement::unpack(c.in);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), ResourceErrorKind::InvalidAdvertisement);
    }

    // Every strict prefix of a valid advertisement is cut short somewhere.
    Bytes packed = small_advertisement().pack();
    // n runs 0 to 109, cutting inside the header, keys, bin lengths and bin payloads.
    for (std::size_t n = 0; n < packed.size(); ++n)
        EXPECT_FALSE(ResourceAdvertisement::unpack(ByteView(packed).first(n))) << n;
}

TEST(ResourceAdvertisement, ToleratesUnknownKeysAndRepeats) {
    const ResourceAdvertisement base = *ResourceAdvertisement::unpack(map_of(valid_entries()));
    EXPECT_EQ(base.transfer_size, 100u);

    auto twelve = valid_entries();
    // The unknown value nests a map {"k": true} and a float64 in an array. Skipping it must
    // descend into containers and step over the 8-byte float payload.
    twelve.emplace_back("xy", Bytes{0x92, 0x81, 0xA1, 'k', 0xC3, 0xCB, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(ResourceAdvertisement::unpack(map_of(twelve)), base);

    auto fifteen = valid_entries();
    fifteen.emplace_back("z", uint_value(7));
    fifteen.emplace_back("tt", bin_value(3, 1));
    fifteen.emplace_back("", Bytes{0xC0});
    // Keys longer than 31 bytes need str8, since fixstr stops there. The empty key beside it is
    // skipped too.
    fifteen.emplace_back(std::string(40, 'k'), Bytes{0xA3, 'a', 'b', 'c'});  // str8 key
    EXPECT_EQ(ResourceAdvertisement::unpack(map_of(fifteen)), base);

    auto repeated = valid_entries();
    // For a repeated key the later value wins, 5 over 1.
    repeated.emplace_back("n", uint_value(5));
    EXPECT_EQ(ResourceAdvertisement::unpack(map_of(repeated))->num_parts, 5u);

    // 0x1C0 leaves 0xC0, bits 6 and 7 only, so every flag decodes false.
    auto odd_flags = with("f", uint_value(0x1C0));  // only the low 8 bits count
    EXPECT_EQ(ResourceAdvertisement::unpack(map_of(odd_flags))->flags, ResourceFlags{});

    auto empty_m = with("m", bin_value(0, 0));
    EXPECT_TRUE(ResourceAdvertisement::unpack(map_of(empty_m))->hashmap.empty());
}

// Seeds 1000 and up make every part distinct, so the clean map has no collisions.
std::vector<Bytes> distinct_parts(std::size_t n) {
    std::vector<Bytes> parts;
    for (std::size_t i = 0; i < n; ++i)
        parts.push_back(noise(20, 1000 + i));
    return parts;
}

TEST(ResourceHashmap, MapHashIsSaltedSha256Prefix) {
    const RandomHash rh = {1, 2, 3, 4};
    const Bytes part = noise(464, 5);
    auto digest = crypto::sha256_concat({part, ByteView(rh)});
    EXPECT_EQ(resource_map_hash(part, rh), (MapHash{digest[0], digest[1], digest[2], digest[3]}));
    EXPECT_NE(resource_map_hash(part, rh), resource_map_hash(part, RandomHash{1, 2, 3, 5}));
}

// Empty data gives an empty map, not a refusal. Copying part 10 to distance 1, 100 or 224 refuses
// the map. Distance 225 is accepted with equal hashes at 235 and 10, so the guard looks back
// exactly 224 parts.
TEST(ResourceHashmap, CollisionGuardSpans224PartsBack) {
    const RandomHash rh = {9, 9, 9, 9};
    EXPECT_EQ(build_resource_hashmap(ByteView{}, 20, rh), std::vector<MapHash>{});

    auto parts = distinct_parts(300);
    auto clean = build_resource_hashmap(join(parts), 20, rh);
    ASSERT_TRUE(clean);
    ASSERT_EQ(clean->size(), 300u);
    for (std::size_t i = 0; i < parts.size(); ++i)
        EXPECT_EQ((*clean)[i], resource_map_hash(parts[i], rh));

    for (std::size_t distance : {1u, 100u, 224u}) {
        auto p = parts;
        p[10 + distance] = p[10];
        EXPECT_FALSE(build_resource_hashmap(join(p), 20, rh)) << distance;
    }
    auto p = parts;
    p[10 + 225] = p[10];
    auto far = build_resource_hashmap(join(p), 20, rh);
    ASSERT_TRUE(far);
    EXPECT_EQ((*far)[235], (*far)[10]);
}

TEST(ResourceHashmap, AlongsideMatchesSeparateHashes) {
    // Part sizes whose tails, with the 4-byte salt and the padding, take one block, exactly
    // fill one, spill into a second, or leave no bytes past whole blocks; data shorter and
    // longer than the map hashes' blocks.
    const RandomHash rh = {7, 1, 7, 1};
    // SHA-256 padding adds a 0x80 byte and an 8-byte length. With the 4-byte salt, 51 gives 55 + 9
    // = 64, exactly one block, and 52 spills into a second. 60 fills 64 bytes alone. The stream
    // leaves a short last part: 20 gives 193 bytes, nine full parts and one of 13.
    for (std::size_t part_size : {1u, 20u, 51u, 52u, 60u, 64u, 128u, 464u}) {
        const Bytes stream = noise(part_size * 9 + part_size / 2 + 3, part_size);
        for (std::size_t data_len : {0u, 63u, 64u, 700u, 5000u}) {
            const Bytes data = noise(data_len, data_len + 1);
            auto both = build_resource_hashmap_alongside(stream, part_size, rh, data);
            EXPECT_EQ(both.map_hashes, build_resource_hashmap(stream, part_size, rh))
                << part_size << " " << data_len;
            EXPECT_EQ(both.data_state.finish(), crypto::sha256(data))
                << part_size << " " << data_len;
        }
    }
    // A repeat inside the guard's span refuses the map hashes, not the data's state.
    auto parts = distinct_parts(30);
    // This repeat is 17 parts back, inside the 224-part span.
    parts[20] = parts[3];
    const Bytes data = noise(3000, 3);
    auto refused = build_resource_hashmap_alongside(join(parts), 20, rh, data);
    EXPECT_FALSE(refused.map_hashes);
    EXPECT_EQ(refused.data_state.finish(), crypto::sha256(data));
}

// The values fit about 110% of the advertised size, kept between 1,024 and 1,153,432. 930 gives
// 1,023 and is raised to the floor. 1,048,575 gives 1,153,432.5, rounded down, and reaches the
// ceiling.
TEST(ResourceBz2, FirstBufferFollowsTheAdvertisedSize) {
    EXPECT_EQ(bz2_first_buffer_len(0), 1024u);
    EXPECT_EQ(bz2_first_buffer_len(930), 1024u);
    EXPECT_EQ(bz2_first_buffer_len(1000), 1100u);
    EXPECT_EQ(bz2_first_buffer_len(1'048'575), 1'153'432u);
    EXPECT_EQ(bz2_first_buffer_len(10'000'000), 1'153'432u);
    EXPECT_EQ(bz2_first_buffer_len(UINT64_MAX), 1'153'432u);
}

TEST(ResourceBz2, RoundTripsAndRefusesDamage) {
    for (std::size_t n : {0u, 1u, 5000u, 300'000u}) {
        SCOPED_TRACE(n);
        Bytes data = text_data(n, n);
        auto packed = bz2_compress(data);
        ASSERT_TRUE(packed);
        ASSERT_GE(packed->size(), 4u);
        EXPECT_EQ((*packed)[0], 'B');
        EXPECT_EQ((*packed)[3], '9') << "900 kB blocks";
        auto back = bz2_decompress(*packed, n);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, data);
        // Bytes after the end of the stream are ignored.
        Bytes trailing = concat({*packed, Bytes{1, 2, 3}});
        EXPECT_EQ(bz2_decompress(trailing, n), data);
        // Cut short, or not bzip2 at all.
        EXPECT_EQ(bz2_decompress(ByteView(*packed).first(packed->size() - 1), n).error(),
                  ResourceErrorKind::DecompressionFailed);
        // The bit flip is checked only for nonempty data, and only for some refusal.
        Bytes flipped = *packed;
        flipped[flipped.size() / 2] ^= 0x40;
        if (n > 0) {
            EXPECT_FALSE(bz2_decompress(flipped, n));
        }
    }
    // An empty view without storage behind it compresses too.
    auto none = bz2_compress(ByteView{});
    ASSERT_TRUE(none);
    EXPECT_EQ(bz2_decompress(*none, 0), Bytes{});
    // Empty input and random bytes are both refused.
    EXPECT_FALSE(bz2_decompress({}, 0));
    EXPECT_FALSE(bz2_decompress(noise(1000, 3), 1000));
}

TEST(ResourceBz2, OutputStopsAtEightTimesTheFirstBuffer) {
    // A few hundred bytes that expand to 10 MB of zeros.
    auto bomb = bz2_compress(Bytes(10'000'000, 0));
    ASSERT_TRUE(bomb);
    EXPECT_LT(bomb->size(), 500u);
    EXPECT_EQ(bz2_decompress(*bomb, 10'000'000).error(), ResourceErrorKind::DecompressionFailed);
    // A small advertised size caps the output far lower.
    EXPECT_FALSE(bz2_decompress(*bomb, 0));

    constexpr std::size_t kCap = 8 * 1'153'432;
    static_assert(kCap == 9'227'456);
    auto at_cap = bz2_decompress(*bz2_compress(Bytes(kCap, 0)), 10'000'000);
    ASSERT_TRUE(at_cap);
    EXPECT_EQ(at_cap->size(), kCap);
    // The output vector reached the cap without ever allocating past it.
    EXPECT_LE(at_cap->capacity(), kCap) << "no output buffer beyond the cap";
    EXPECT_FALSE(bz2_decompress(*bz2_compress(Bytes(kCap + 1, 0)), 10'000'000));
    // Exactly eight times a first buffer of 1,024 bytes.
    EXPECT_TRUE(bz2_decompress(*bz2_compress(Bytes(8192, 7)), 0));
    // 8,193 is one byte past the 8,192 cap for advertised size 0.
    EXPECT_FALSE(bz2_decompress(*bz2_compress(Bytes(8193, 7)), 0));
}

// The third argument bounds the output alongside the eight-times cap.
TEST(ResourceBz2, OutputStopsAtTheCallersBound) {
    const Bytes zeros(5000, 0);
    const Bytes packed = *bz2_compress(zeros);
    EXPECT_EQ(bz2_decompress(packed, 5000, 5000), zeros);
    EXPECT_EQ(bz2_decompress(packed, 5000, 4999).error(), ResourceErrorKind::DecompressionFailed);
    EXPECT_FALSE(bz2_decompress(packed, 5000, 0));
    // The tighter of the two bounds holds, and no buffer is made past it.
    auto within = bz2_decompress(*bz2_compress(Bytes(100, 0)), 1'000'000, 200);
    ASSERT_TRUE(within);
    // Capacity may reach one byte past the bound of 200, no further.
    EXPECT_LE(within->capacity(), 201u);
    // The 8,192 cap from advertised 0 is tighter than 100,000, so 8,193 bytes fail.
    EXPECT_FALSE(bz2_decompress(*bz2_compress(Bytes(8193, 7)), 0, 100'000));
    EXPECT_EQ(bz2_decompress(*bz2_compress(Bytes{}), 0, 0), Bytes{});
}

// The two source_failed errors share code 21 and differ only in their reason, yet compare unequal.
TEST(ResourceError, TextsAndCodes) {
    struct Case {
        ResourceError e;
        const char* display;
        const char* debug;
        std::uint8_t code;
    };
    const Case cases[] = {
        {ResourceErrorKind::InvalidAdvertisement, "invalid resource advertisement",
         "InvalidAdvertisement", 0},
        {ResourceErrorKind::PartRequestTimeout,
         "the peer stopped requesting parts (sender part-request watchdog)", "PartRequestTimeout",
         4},
        {ResourceErrorKind::ProofTimeout,
         "all parts sent, no resource proof arrived (sender proof watchdog)", "ProofTimeout", 5},
        {ResourceErrorKind::CryptoError, "resource encryption/decryption failed", "CryptoError",
         14},
        {ResourceErrorKind::LinkStateChanged, "link state changed during off-lock resource build",
         "LinkStateChanged", 20},
        {ResourceError::source_failed(ResourceSourceError::LengthChanged),
         "resource source failed: resource source length changed", "SourceFailed(LengthChanged)",
         21},
        {ResourceError::source_failed(ResourceSourceError::Unavailable),
         "resource source failed: resource source unavailable", "SourceFailed(Unavailable)", 21},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt::format("{}", c.e), c.display);
        EXPECT_EQ(fmt::format("{:?}", c.e), c.debug);
        EXPECT_EQ(c.e.code(), c.code);
    }
    EXPECT_NE(ResourceError::source_failed(ResourceSourceError::LengthChanged),
              ResourceError::source_failed(ResourceSourceError::Unavailable));
    EXPECT_EQ(fmt::format("{:?}", ResourceState::AwaitingProof), "AwaitingProof");
    // Corrupt's underlying value is 8.
    EXPECT_EQ(static_cast<int>(ResourceState::Corrupt), 8);
}

}  // namespace
