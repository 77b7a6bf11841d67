/*
 * Tests the discovery announce path. An interface description is encoded as a MessagePack map with
 * integer keys, names are cleaned and sanitised, and a discovery hash is computed. App data (flags
 * byte, map, 32-byte stamp, optionally encrypted to a network identity) is built and decoded back
 * with a proof-of-work stamp check. The helpers below build inputs: tcp_server gives a valid TCP
 * server description, MapBuilder writes arbitrary maps entry by entry, and plain_app_data wraps a
 * map for decoding at cost 0. stamped_map computes real stamps of exact values once and caches
 * them for the boundary tests.
 */
#include "core/src/discovery.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/src/crypto/sha256.hpp"
#include "core/src/msgpack.hpp"
#include "core/tests/system_python.hpp"

using namespace vorlane_core;
using namespace vorlane_core::discovery;
namespace mp = vorlane_core::msgpack;

namespace {

// Transport id with every byte set to fill.
TransportId tid_of(std::uint8_t fill) {
    TransportId t;
    t.bytes.fill(fill);
    return t;
}

// Every encode and decode here uses this id, so decoded records are checked against it and the
// hash tests hex it.
const TransportId kTid = tid_of(0xab);
const IdentityHash kNetworkId = [] {
    IdentityHash h;
    h.bytes.fill(0x11);
    return h;
}();

// A TCP server with both an address and a port, which encoding needs for that type.
AdvertisedInterface tcp_server() {
    AdvertisedInterface a;
    a.type = "TCPServerInterface";
    a.name = "Uplink";
    a.reachable_on = "10.0.0.1";
    a.port = 4242;
    return a;
}

// The keys of a packed map, in wire order; the values are skipped.
std::vector<std::uint64_t> keys_of(ByteView packed) {
    // Handles only a one-byte fixmap header. The count is its low four bits, so 0x8b reads as 11
    // entries, and maps of more than 15 entries can't be read here.
    std::size_t pos = 1;
    const std::size_t count = packed[0] & 0x0f;
    std::vector<std::uint64_t> keys;
    for (std::size_t i = 0; i < count; ++i) {
        // Each key must be an unsigned integer; its value is skipped with a nesting limit of 64.
        keys.push_back(*mp::read_uint(packed, pos));
        EXPECT_TRUE(mp::skip_value(packed, pos, 64));
    }
    // Fails the test if any byte follows the last entry.
    EXPECT_EQ(pos, packed.size());
    return keys;
}

// Map ‖ stamp with a flags byte in front, for decodes at cost 0 (any stamp passes).
Bytes plain_app_data(const Bytes& packed, std::uint8_t flags = 0x00) {
    // A flags byte of 0x00 has bit 1 clear, so the map is read unencrypted; 32 bytes of 0x5a fill
    // the stamp slot.
    Bytes out{flags};
    out.insert(out.end(), packed.begin(), packed.end());
    out.insert(out.end(), 32, 0x5a);
    return out;
}

// A map built entry by entry; `base` gives the seven entries every announce has.
struct MapBuilder {
    Bytes body;
    std::uint32_t count = 0;
    // Writes the key as an unsigned integer and lets the callback write any value bytes, malformed
    // ones included, counting entries for the header.
    MapBuilder& key(std::uint64_t k, const std::function<void(Bytes&)>& value) {
        mp::write_uint(body, k);
        value(body);
        ++count;
        return *this;
    }
    // Writes the seven entries in the encoder's order; tid_len lets tests pass a transport id of
    // the wrong length.
    MapBuilder& base(std::string_view type = "TCPServerInterface", std::size_t tid_len = 16) {
        key(0, [&](Bytes& b) { mp::write_str(b, type); });
        key(1, [](Bytes& b) { mp::write_bool(b, true); });
        key(254, [&](Bytes& b) { mp::write_bin(b, Bytes(tid_len, 0xab)); });
        key(255, [](Bytes& b) { mp::write_str(b, "Node"); });
        for (std::uint64_t k : {3, 4, 5})
            key(k, [](Bytes& b) { mp::write_nil(b); });
        return *this;
    }
    // The header is written from count only here, so callers who append raw bytes to body must
    // bump count themselves.
    Bytes packed() const {
        Bytes out;
        mp::write_map_len(out, count);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
};

// Stamps found once for one fixed map: the first of value exactly 13 and 14, and one of 15
// or more.
struct StampedMap {
    Bytes packed;
    Stamp v13{}, v14{}, v15{};
};

// Built on first call and kept in a function-local static, because finding stamps of chosen values
// is slow. The map's SHA-256 is the stamp material, expanded into a workblock with kStampRounds,
// and a SHA-256 state is primed with that workblock for search_stamp.
const StampedMap& stamped_map() {
    static const StampedMap m = [] {
        StampedMap s;
        s.packed = *encode_discovery_announce(tcp_server(), kTid, true);
        const auto material = crypto::sha256(s.packed);
        const Bytes wb = stamp_workblock(material, kStampRounds);
        crypto::Sha256 state;
        state.update(wb);
        SeededRandom rng(59);
        bool have13 = false, have14 = false;
        // A search at cost 13 returns stamps worth 13 or more. Looping until one worth exactly 13
        // and one worth exactly 14 have appeared gives both sides of the cost-14 boundary, and the
        // fixed seed keeps them the same on every run.
        while (!have13 || !have14) {
            auto found = search_stamp(state, 13, rng);
            if (found->value == 13 && !have13) s.v13 = found->stamp, have13 = true;
            if (found->value == 14 && !have14) s.v14 = found->stamp, have14 = true;
        }
        // A search at cost 15 yields a stamp worth 15 or more.
        s.v15 = search_stamp(state, 15, rng)->stamp;
        return s;
    }();
    return m;
}

// App data in the plain form: flags 0x00, the map, then the stamp.
Bytes with_stamp(const Bytes& packed, const Stamp& stamp) {
    Bytes out{0x00};
    out.insert(out.end(), packed.begin(), packed.end());
    out.insert(out.end(), stamp.begin(), stamp.end());
    return out;
}

}  // namespace

// With publish_ifac the encoder adds keys 7 and 8 after address 2 and port 6, giving eleven
// entries; 0x8b is a fixmap holding 11.
TEST(DiscoveryEncode, TcpServerWithIfacHasElevenEntriesInOrder) {
    AdvertisedInterface a = tcp_server();
    a.publish_ifac = true;
    a.ifac_netname = "mesh";
    a.ifac_netkey = "secret";
    const Bytes packed = *encode_discovery_announce(a, kTid, true);
    EXPECT_EQ(packed[0], 0x8b);
    EXPECT_EQ(keys_of(packed), (std::vector<std::uint64_t>{0, 1, 254, 255, 3, 4, 5, 2, 6, 7, 8}));
    // Keys 254 and 255 in their one-byte unsigned form, the id as bin8, nil coordinates.
    const Bytes tid_entry = [] {
        Bytes b{0xcc, 0xfe, 0xc4, 0x10};
        b.insert(b.end(), 16, 0xab);
        b.insert(b.end(), {0xcc, 0xff});
        return b;
    }();
    // Searching for the exact byte run pins the wire form of the id and name keys, not just their
    // presence.
    EXPECT_NE(std::search(packed.begin(), packed.end(), tid_entry.begin(), tid_entry.end()),
              packed.end());
    const Bytes coords{0x03, 0xc0, 0x04, 0xc0, 0x05, 0xc0};
    EXPECT_NE(std::search(packed.begin(), packed.end(), coords.begin(), coords.end()),
              packed.end());
}

// Each case edits a TCP server description and gives the expected keys, or nullopt when encoding
// must fail. TCP server and backbone need address and port. The Ermo type needs frequency,
// bandwidth, sf and cr as keys 9 to 12. I2P writes an address only when one is set, and other
// types write just the seven base keys.
TEST(DiscoveryEncode, RequiredFieldsPerType) {
    struct Case {
        const char* what;
        std::function<void(AdvertisedInterface&)> change;
        std::optional<std::vector<std::uint64_t>> keys;
    };
    const std::vector<std::uint64_t> base{0, 1, 254, 255, 3, 4, 5};
    auto with = [&](std::initializer_list<std::uint64_t> extra) {
        auto k = base;
        k.insert(k.end(), extra);
        return k;
    };
    // Starts from an empty description, so the Ermo cases carry no address or port.
    auto ermo = [](AdvertisedInterface& a) {
        a = AdvertisedInterface{};
        a.type = "ErmoInterface";
        a.frequency = 868000000;
        a.bandwidth = 125000;
        a.sf = 8;
        a.cr = 5;
    };
    const Case cases[] = {
        {"tcp server", [](AdvertisedInterface&) {}, with({2, 6})},
        {"backbone", [](AdvertisedInterface& a) { a.type = "BackboneInterface"; }, with({2, 6})},
        {"tcp server without port", [](AdvertisedInterface& a) { a.port.reset(); }, std::nullopt},
        {"tcp server without address", [](AdvertisedInterface& a) { a.reachable_on.reset(); },
         std::nullopt},
        {"ermo", ermo, with({9, 10, 11, 12})},
        {"ermo without cr",
         [&](AdvertisedInterface& a) {
             ermo(a);
             a.cr.reset();
         },
         std::nullopt},
        {"i2p with address", [](AdvertisedInterface& a) { a.type = "I2PInterface"; }, with({2})},
        {"i2p without address",
         [](AdvertisedInterface& a) {
             a.type = "I2PInterface";
             a.reachable_on.reset();
         },
         base},
        {"other type", [](AdvertisedInterface& a) { a.type = "KISSInterface"; }, base},
        {"publish without material", [](AdvertisedInterface& a) { a.publish_ifac = true; },
         with({2, 6, 7, 8})},
    };
    for (const auto& c : cases) {
        AdvertisedInterface a = tcp_server();
        c.change(a);
        // The third argument is the transport flag written under key 1.
        auto packed = encode_discovery_announce(a, kTid, false);
        ASSERT_EQ(packed.has_value(), c.keys.has_value()) << c.what;
        if (packed) {
            EXPECT_EQ(keys_of(*packed), *c.keys) << c.what;
        }
    }
}

// clean_announce_text trims outer whitespace, including a leading multi-byte UTF-8 sequence, and
// removes carriage returns and line feeds anywhere. sanitize_discovered_name strips leading and
// trailing punctuation but keeps a final closing parenthesis, and it drops non-ASCII bytes. It
// shrinks runs of spaces without always reaching one (nine become two) and returns nullopt when
// nothing is left.
TEST(DiscoveryText, CleanAndSanitize) {
    EXPECT_EQ(clean_announce_text("  a\r\nb \n"), "ab");
    EXPECT_EQ(clean_announce_text("\xE2\x80\x83x y\t"), "x y");
    struct Case {
        std::string_view in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"  ~~My Node (EU)!!  ", "My Node (EU)"},
        {"!!!", std::nullopt},
        {"", std::nullopt},
        {"Caf\xC3\xA9 Ost", "Caf Ost"},
        {"Caf\xC3\xA9", "Caf"},
        {"a    b", "a b"},        // four spaces
        {"a         b", "a  b"},  // nine spaces
        {"a  b   c", "a b c"},
        {"(x)", "x)"},
        {"x\n\ty", "x\n\ty"},  // interior control characters stay: the store guards its output
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitize_discovered_name(c.in), c.out) << c.in;
}

TEST(DiscoveryHash, HexOfTheTransportIdThenTheName) {
    // Replacing all 32 characters leaves exactly the hex of the 16-byte id; the hashed text is
    // that hex followed by the name, with no separator.
    const std::string text = std::string(32, 'a').replace(0, 32, to_hex(kTid.view())) + "Uplink";
    EXPECT_EQ(
        compute_discovery_hash(kTid, "Uplink"),
        crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

// Builds app data plain and encrypted to a network identity, then decodes both. The plain form
// carries flags 0x00 and decodes with or without a key. The sealed form carries 0x02 and opens
// only through decode_with_key with the same identity.
TEST(DiscoveryRoundTrip, PlainAndEncrypted) {
    SeededRandom rng(7);
    const Identity network = Identity::from_rng(rng);
    const Identity other = Identity::from_rng(rng);
    AdvertisedInterface a = tcp_server();
    // The raw name is sanitised on decode, and the discovery hash is taken over the sanitised
    // name.
    a.name = "  ~~My Node (EU)!!  ";
    a.latitude = 52.5;
    a.publish_ifac = true;
    a.ifac_netname = "mesh";

    // The third argument becomes the transport flag, which is why opened->transport is false for
    // the sealed build.
    const Bytes plain = *build_discovery_app_data(a, kTid, true, nullptr, rng);
    ASSERT_EQ(plain[0], 0x00);
    const Bytes sealed = *build_discovery_app_data(a, kTid, false, &network, rng);
    ASSERT_EQ(sealed[0], 0x02);

    for (const auto* key : {static_cast<const Identity*>(nullptr), &network}) {
        auto r = decode_record(plain, kNetworkId, kRequiredStampCost, key);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->type, "TCPServerInterface");
        EXPECT_TRUE(r->transport);
        EXPECT_EQ(r->name, "My Node (EU)");
        EXPECT_EQ(r->transport_id, kTid);
        EXPECT_EQ(r->network_id, kNetworkId);
        EXPECT_EQ(r->latitude, 52.5);
        EXPECT_FALSE(r->longitude);
        EXPECT_EQ(r->reachable_on, "10.0.0.1");
        EXPECT_EQ(r->port, 4242u);
        EXPECT_EQ(r->ifac_netname, "mesh");
        // The netkey was never set, so it decodes as absent, while the netname survives.
        EXPECT_FALSE(r->ifac_netkey);
        // build_discovery_app_data attaches a stamp worth at least kAnnounceStampCost.
        EXPECT_GE(r->value, kAnnounceStampCost);
        EXPECT_EQ(r->discovery_hash, compute_discovery_hash(kTid, "My Node (EU)"));
    }
    auto opened = decode_with_key(sealed, kNetworkId, kRequiredStampCost, network);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->transport);
    EXPECT_EQ(opened->name, "My Node (EU)");
    EXPECT_FALSE(decode(sealed, kNetworkId, kRequiredStampCost));
    EXPECT_FALSE(decode_with_key(sealed, kNetworkId, kRequiredStampCost, other));
    // Only bit 1 of the flags is read.
    Bytes odd_flags = plain;
    odd_flags[0] = 0xfd;
    EXPECT_TRUE(decode(odd_flags, kNetworkId, kRequiredStampCost));
}

// At required cost 14, a stamp worth exactly 13 is refused and one worth exactly 14 passes, so the
// check is value >= cost.
TEST(DiscoveryDecode, StampValueAtTheBoundary) {
    const StampedMap& m = stamped_map();
    EXPECT_FALSE(decode(with_stamp(m.packed, m.v13), kNetworkId, 14));
    auto v14 = decode(with_stamp(m.packed, m.v14), kNetworkId, 14);
    ASSERT_TRUE(v14);
    EXPECT_EQ(v14->value, 14u);
    auto v15 = decode(with_stamp(m.packed, m.v15), kNetworkId, 14);
    ASSERT_TRUE(v15);
    EXPECT_GE(v15->value, 15u);
    EXPECT_EQ(v15->stamp, m.v15);
    // The stamp covers every byte of the map.
    Bytes changed = m.packed;
    changed.back() ^= 1;
    EXPECT_FALSE(decode(with_stamp(changed, m.v15), kNetworkId, 14));
}

// Length and header checks on input that is otherwise decodable. In the final loop, each map16 or
// map32 header is followed directly by the 32 stamp bytes, which must not be taken as its missing
// count bytes.
TEST(DiscoveryDecode, LengthsAndEmptyMap) {
    const StampedMap& m = stamped_map();
    const Bytes good = with_stamp(m.packed, m.v15);
    // 33 bytes is one short of flags, a one-byte map header and a 32-byte stamp, and it is refused
    // even at cost 0.
    EXPECT_FALSE(decode(ByteView(good).first(33), kNetworkId, 0));
    // 34 bytes: an empty map with a stamp that meets cost 14 is still refused for its count.
    const Bytes empty{0x80};
    // A real stamp is found for the empty map, so the only reason left for refusal is the entry
    // count.
    const auto wb = stamp_workblock(crypto::sha256(empty), kStampRounds);
    crypto::Sha256 state;
    state.update(wb);
    SeededRandom rng(3);
    const Stamp s = search_stamp(state, 14, rng)->stamp;
    const Bytes app = with_stamp(empty, s);
    ASSERT_EQ(app.size(), 34u);
    EXPECT_FALSE(decode(app, kNetworkId, 14));
    // The map16 and map32 headers need their count bytes.
    for (const Bytes& head : {Bytes{0xde, 0x00}, Bytes{0xdf, 0x00, 0x00, 0x00}})
        EXPECT_FALSE(decode(plain_app_data(head), kNetworkId, 0));
}

// Decodes maps from MapBuilder at cost 0, so only the map's shape decides acceptance.
TEST(DiscoveryDecode, MapShapes) {
    auto decoded = [](const Bytes& packed) {
        return decode(plain_app_data(packed), kNetworkId, 0);
    };
    auto ok = [&](MapBuilder b) { return decoded(b.packed()).has_value(); };

    EXPECT_TRUE(ok(MapBuilder{}.base()));
    for (const char* t : {"TCPClientInterface", "KISSInterface", "WeaveInterface", "I2PInterface",
                          "BackboneInterface", "ErmoInterface"})
        EXPECT_TRUE(ok(MapBuilder{}.base(t))) << t;
    // The type must match a listed name exactly, so different case and the empty string count as
    // unknown.
    for (const char* t : {"UDPInterface", "AutoInterface", "tcpserverinterface", ""})
        EXPECT_FALSE(ok(MapBuilder{}.base(t))) << t;
    // The transport id must be exactly 16 bytes; 15 and 17 both fail.
    EXPECT_FALSE(ok(MapBuilder{}.base("TCPServerInterface", 15)));
    EXPECT_FALSE(ok(MapBuilder{}.base("TCPServerInterface", 17)));

    // Unknown keys are skipped, nested values too; a value that cannot be skipped is not.
    auto extra = MapBuilder{}.base();
    // Keys 13, 14 and 200 are not among those the decoder reads; their values, nested ones
    // included, are skipped, and the record must equal the base map's.
    extra.key(13, [](Bytes& b) { mp::write_uint(b, 1); })
        .key(14, [](Bytes& b) { mp::write_str(b, "x"); })
        .key(200, [](Bytes& b) {
            mp::write_array_len(b, 2);
            mp::write_array_len(b, 1);
            mp::write_nil(b);
            mp::write_map_len(b, 0);
        });
    auto r = decoded(extra.packed());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *decoded(MapBuilder{}.base().packed()));
    auto deep = MapBuilder{}.base();
    // Seventy nested one-element arrays go deeper than the decoder will skip, so the whole map is
    // refused.
    deep.key(200, [](Bytes& b) {
        for (int i = 0; i < 70; ++i)
            mp::write_array_len(b, 1);
        mp::write_nil(b);
    });
    EXPECT_FALSE(ok(deep));

    // Bytes between the last entry and the stamp are ignored.
    Bytes trailing = MapBuilder{}.base().packed();
    // Three stray bytes sit between the map and the 32-byte stamp that plain_app_data appends.
    trailing.insert(trailing.end(), {0x01, 0x02, 0x03});
    EXPECT_TRUE(decoded(trailing));

    // A float32 latitude is widened; a repeated key keeps its last value.
    auto f32 = MapBuilder{}.base();
    // Key 3 holds the latitude; these raw bytes are a MessagePack float32 that the test expects to
    // read as 1.5.
    f32.key(3,
            [](Bytes& b) {
                b.insert(b.end(), {0xca, 0x3f, 0xc0, 0x00, 0x00});
            })
        .key(6, [](Bytes& b) { mp::write_uint(b, 1); })
        .key(6, [](Bytes& b) { mp::write_uint(b, 70000); });
    // The second key 6 entry replaces the first, and 70000 is accepted as the port.
    r = decoded(f32.packed());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->latitude, 1.5);
    EXPECT_EQ(r->port, 70000u);

    // Each required key missing.
    for (std::uint64_t missing : {0, 1, 254, 255, 3, 4, 5}) {
        MapBuilder b;
        if (missing != 0) b.key(0, [](Bytes& o) { mp::write_str(o, "TCPServerInterface"); });
        if (missing != 1) b.key(1, [](Bytes& o) { mp::write_bool(o, false); });
        if (missing != 254) b.key(254, [](Bytes& o) { mp::write_bin(o, Bytes(16, 1)); });
        if (missing != 255) b.key(255, [](Bytes& o) { mp::write_nil(o); });
        for (std::uint64_t k : {3, 4, 5})
            if (missing != k) b.key(k, [](Bytes& o) { mp::write_nil(o); });
        EXPECT_FALSE(ok(b)) << "missing " << missing;
    }

    // Wrong value forms.
    struct Bad {
        std::uint64_t key;
        Bytes value;
    };
    const Bad bad[] = {
        {0, {0xc0}},                               // nil type
        {1, {0x01}},                               // transport as an integer
        {2, {0xa2, 0xc3, 0x28}},                   // invalid UTF-8
        {2, {0xdb, 0x00, 0x00, 0x00, 0x01, 'a'}},  // str32
        {3, {0xa1, 'x'}},                          // latitude as text
        {6, {0xff}},                               // negative port
        {254, {0xa2, 'a', 'b'}},                   // id as str
        {255, {0x01}},                             // name as an integer
        {7, {0xc4, 0x01, 'a'}},                    // netname as bin
        {9, {0xcb, 0, 0, 0, 0, 0, 0, 0, 0}},       // frequency as a float
        {13, {0xc1}},                              // unknown key, unskippable value
    };
    // Each bad value is appended to an otherwise valid base map; one bad entry fails the whole
    // decode.
    for (const auto& c : bad) {
        auto b = MapBuilder{}.base();
        b.key(c.key, [&](Bytes& o) { o.insert(o.end(), c.value.begin(), c.value.end()); });
        EXPECT_FALSE(ok(b)) << "key " << c.key;
    }
    // A non-integer key, and an entry that runs into the stamp.
    auto strkey = MapBuilder{}.base();
    // Raw bytes bypass MapBuilder::key, so count is bumped by hand to keep the header correct.
    strkey.body.insert(strkey.body.end(), {0xa1, 'k', 0x01});
    ++strkey.count;
    EXPECT_FALSE(ok(strkey));
    Bytes cut = MapBuilder{}.base().packed();
    // Raising the fixmap count by one makes the decoder look for an extra entry inside the stamp
    // bytes, and this must fail.
    cut[0] = static_cast<std::uint8_t>(cut[0] + 1);
    EXPECT_FALSE(decoded(cut));
}

// Names that sanitise to nothing (only punctuation, only spaces, only non-ASCII bytes) fall back
// to "Discovered " plus the type, and the discovery hash uses that fallback name.
TEST(DiscoveryDecode, NameFallsBackToTheType) {
    for (const char* raw : {"!!!", "   ", "\xC3\xA9\xC3\xA9"}) {
        auto b = MapBuilder{};
        b.key(0, [](Bytes& o) { mp::write_str(o, "ErmoInterface"); })
            .key(1, [](Bytes& o) { mp::write_bool(o, true); })
            .key(254, [](Bytes& o) { mp::write_bin(o, Bytes(16, 0xab)); })
            .key(255, [&](Bytes& o) { mp::write_str(o, raw); });
        for (std::uint64_t k : {3, 4, 5})
            b.key(k, [](Bytes& o) { mp::write_nil(o); });
        auto r = decode(plain_app_data(b.packed()), kNetworkId, 0);
        ASSERT_TRUE(r) << raw;
        EXPECT_EQ(r->name, "Discovered ErmoInterface");
        EXPECT_EQ(r->discovery_hash, compute_discovery_hash(kTid, "Discovered ErmoInterface"));
    }
}

// The map read by an independent MessagePack implementation.
TEST(DiscoveryEncode, PythonMsgpackReadsTheMap) {
    // Stops the test here if the helper raised a fatal failure.
    ASSERT_NO_FATAL_FAILURE(test::require_python_msgpack());
    test::TempDir tmp("discovery_xcheck");
    AdvertisedInterface a = tcp_server();
    // A non-ASCII name and a negative latitude cover UTF-8 strings and floats. With publish_ifac
    // set but only a netkey given, key 7 is written as nil.
    a.name = "Uplink \xC3\xA9";
    a.latitude = -12.25;
    a.publish_ifac = true;
    a.ifac_netkey = "pass phrase";
    const Bytes packed = *encode_discovery_announce(a, kTid, true);
    std::ofstream(tmp.file("map.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(packed.data()),
               static_cast<std::streamsize>(packed.size()));
    // The script checks key order and every value, then checks that msgpack re-packs the dict to
    // identical bytes, so the encoder must pick the same forms (bin for the id, smallest integer
    // and string headers) that msgpack picks.
    std::ofstream(tmp.file("check.py")) << R"PY(
import msgpack, sys
d = msgpack.unpackb(open(sys.argv[1], 'rb').read(), raw=False, strict_map_key=False)
want = {0: 'TCPServerInterface', 1: True, 254: bytes([0xab] * 16), 255: 'Uplink \u00e9',
        3: -12.25, 4: None, 5: None, 2: '10.0.0.1', 6: 4242, 7: None, 8: 'pass phrase'}
assert list(d.keys()) == [0, 1, 254, 255, 3, 4, 5, 2, 6, 7, 8], list(d.keys())
assert d == want, d
assert msgpack.packb(d, use_bin_type=True) == open(sys.argv[1], 'rb').read()
print('ok')
)PY";
    EXPECT_EQ(test::run_python(tmp.file("check.py"), tmp.file("map.bin")), "ok\n");
}

// generate_stamp searches for a stamp meeting the cost over the workblock of the material.
// stamp_value recomputes the value from a separately built workblock and must agree, and
// stamp_valid must accept it at cost 10. A cost of 257 yields no stamp.
TEST(StampGenerate, FindsAStampThatMeetsTheCost) {
    SeededRandom rng(1);
    const auto digest = crypto::sha256(Bytes{1, 2, 3});
    const Bytes material(digest.begin(), digest.end());
    auto found = generate_stamp(material, 10, kStampRounds, rng);
    ASSERT_TRUE(found);
    const Bytes wb = stamp_workblock(material, kStampRounds);
    EXPECT_EQ(stamp_value(wb, found->stamp), found->value);
    EXPECT_GE(found->value, 10u);
    EXPECT_TRUE(stamp_valid(found->stamp, 10, wb));
    EXPECT_FALSE(generate_stamp(material, 257, kStampRounds, rng));
}
