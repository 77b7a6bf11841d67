// The statistics map: the bytes the node writes, and how tolerantly a reply is read back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/src/msgpack.hpp"
#include "umbel/src/propagation_node/stats.hpp"

namespace vorlane_umbel {
namespace {

namespace mp = vorlane_core::msgpack;

// Reads two hex digits at a time, so a trailing odd digit is dropped. std::stoi throws on a pair
// that is not hex, so the constants below must hold only hex digits.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Builds a hash type whose bytes count up from first, wrapping past 255 through the uint8 cast.
// sample starts the identity hash at 0 and the destination hash at 16 so the two are not equal.
template <class H>
H filled(std::uint8_t first) {
    H h;
    for (std::size_t i = 0; i < h.bytes.size(); ++i)
        h.bytes[i] = static_cast<std::uint8_t>(first + i);
    return h;
}

// The record the expected bytes were written from. With with_peer false it returns before any peer
// is added, which matches the head followed by the empty map 80.
NodeStats sample(bool with_peer) {
    NodeStats s;
    s.identity_hash = filled<vorlane_core::IdentityHash>(0);
    s.destination_hash = filled<vorlane_core::DestinationHash>(16);
    s.uptime = 90;
    s.delivery_limit = 1000;
    s.propagation_limit = 256;
    s.sync_limit = 10240;
    s.target_stamp_cost = 16;
    s.stamp_cost_flexibility = 3;
    s.peering_cost = 18;
    s.max_peering_cost = 26;
    s.autopeer_maxdepth = 4;
    s.store_count = 2;
    s.store_bytes = 65536;
    s.client_received = 7;
    s.client_served = 300;
    s.static_peers = 1;
    s.total_peers = 1;
    if (!with_peer) return s;
    PeerStats p;
    p.destination_hash.bytes.fill(0xaa);
    p.is_static = true;
    p.state = 3;
    p.alive = true;
    // A non-ASCII character, so the name's multi-byte encoding must come through intact.
    p.name = "Node \u03a9";
    p.last_heard = 1'800'000'000;
    p.last_sync_attempt = 1'799'999'000;
    p.sync_backoff = 720;
    p.peering_timebase = 1'799'990'000;
    p.transfer_limit = 256;
    p.sync_limit = 10240;
    p.target_stamp_cost = 16;
    p.stamp_cost_flexibility = 3;
    p.peering_cost = 18;
    p.rx_bytes = 70000;
    p.tx_bytes = 5;
    p.acceptance_rate = 0.25;
    p.offered = 4;
    p.outgoing = 1;
    p.incoming = 300;
    p.unhandled = 2;
    s.peers.push_back(p);
    return s;
}

// Written independently by Python's msgpack from the same values, keys in the same order.
constexpr std::string_view kHead =
    "de0015ad6964656e746974795f68617368c410000102030405060708090a0b0c0d0e0fb064657374696e6174696f"
    "6e5f68617368c410101112131415161718191a1b1c1d1e1fa6757074696d65cb4056800000000000ae64656c6976"
    "6572795f6c696d6974cd03e8b170726f7061676174696f6e5f6c696d6974cd0100aa73796e635f6c696d6974cd28"
    "00b17461726765745f7374616d705f636f737410b67374616d705f636f73745f666c65786962696c69747903ac70"
    "656572696e675f636f737412b06d61785f70656572696e675f636f73741ab16175746f706565725f6d6178646570"
    "746804b066726f6d5f7374617469635f6f6e6c79c2ac6d65737361676573746f726583a5636f756e7402a5627974"
    "6573ce00010000a56c696d6974c0a7636c69656e747382d924636c69656e745f70726f7061676174696f6e5f6d65"
    "7373616765735f726563656976656407d922636c69656e745f70726f7061676174696f6e5f6d657373616765735f"
    "736572766564cd012cbd756e7065657265645f70726f7061676174696f6e5f696e636f6d696e6700bd756e706565"
    "7265645f70726f7061676174696f6e5f72785f627974657300ac7374617469635f706565727301b0646973636f76"
    "657265645f706565727300ab746f74616c5f706565727301a96d61785f7065657273c0a5706565727"
    "3";
// The encoding of sample(true)'s one peer, appended after kHead in place of the empty map used
// when there is no peer.
constexpr std::string_view kPeer =
    "81c410aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaade0016a474797065a6737461746963a5737461746503a5616c6976"
    "65c3a46e616d65a74e6f646520cea9aa6c6173745f6865617264ce6b49d200b16e6578745f73796e635f61747465"
    "6d707400b16c6173745f73796e635f617474656d7074ce6b49ce18ac73796e635f6261636b6f6666cd02d0b07065"
    "6572696e675f74696d6562617365ce6b49aaf0a36c657200a373747200ae7472616e736665725f6c696d6974cd01"
    "00aa73796e635f6c696d6974cd2800b17461726765745f7374616d705f636f737410b67374616d705f636f73745f"
    "666c65786962696c69747903ac70656572696e675f636f737412ab70656572696e675f6b6579c0b06e6574776f72"
    "6b5f64697374616e6365cc80a872785f6279746573ce00011170a874785f627974657305af616363657074616e63"
    "655f72617465cb3fd0000000000000a86d6573736167657384a76f66666572656404a86f7574676f696e6701a869"
    "6e636f6d696e67cd012ca9756e68616e646c656402";

// Each pass checks the exact bytes written, then that decoding them gives back an equal record.
// The two passes cover an empty peers map and a one-entry one.
TEST(StatsMap, WrittenByteExactAndReadBack) {
    for (bool with_peer : {false, true}) {
        SCOPED_TRACE(with_peer);
        const NodeStats s = sample(with_peer);
        const Bytes expected =
            from_hex(std::string(kHead) + (with_peer ? std::string(kPeer) : std::string("80")));
        const Bytes written = encode_stats_response(s);
        // Comparing hex strings instead of byte vectors makes a mismatch print both encodings
        // readably.
        EXPECT_EQ(vorlane_core::to_hex(written), vorlane_core::to_hex(expected));
        StatsReply r = decode_stats_response(written);
        auto* stats = std::get_if<StatsReply::Stats>(&r.value);
        ASSERT_NE(stats, nullptr);
        EXPECT_EQ(*stats->stats, s);
    }
}

// A map of the given entries, each a key and its encoded value.
Bytes map_of(std::initializer_list<std::pair<std::string_view, Bytes>> entries) {
    Bytes out;
    mp::write_map_len(out, static_cast<std::uint32_t>(entries.size()));
    for (const auto& [k, v] : entries) {
        mp::write_str(out, k);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}
// Each of these helpers wraps one msgpack write so a reply can be built inline. f64_ always writes
// a double, which lets the tests send integer fields fractional, negative or out-of-range numbers.
Bytes uint_(std::uint64_t v) {
    Bytes o;
    mp::write_uint(o, v);
    return o;
}
Bytes int_(std::int64_t v) {
    Bytes o;
    mp::write_int(o, v);
    return o;
}
Bytes f64_(double v) {
    Bytes o;
    mp::write_f64(o, v);
    return o;
}
Bytes str_(std::string_view v) {
    Bytes o;
    mp::write_str(o, v);
    return o;
}
Bytes bin_(Bytes v) {
    Bytes o;
    mp::write_bin(o, v);
    return o;
}
// A one-entry map keyed by a binary key, so the key's length can be varied, 16 or 15 bytes, to
// test the reader's check on it.
Bytes peers_(Bytes key, Bytes value) {
    Bytes o;
    mp::write_map_len(o, 1);
    mp::write_bin(o, key);
    o.insert(o.end(), value.begin(), value.end());
    return o;
}

// A reply with a different field set is still read: numbers of the wrong kind are coerced, unknown
// keys are skipped and absent fields keep their defaults.
TEST(StatsMap, TolerantRead) {
    const Bytes peer_key(16, 0x42);
    const Bytes reply = map_of({
        {"uptime", uint_(90)},
        {"total_peers", f64_(2.9)},
        {"static_peers", int_(-1)},
        {"something_new", map_of({{"x", str_("anything")}})},
        {"peers",
         peers_(peer_key,
                map_of({{"type", str_("Static")},
                        {"name", bin_({0xff, 0xfe})},
                        {"messages", map_of({{"offered", uint_(3)}, {"other", uint_(9)}})}}))},
    });
    StatsReply r = decode_stats_response(reply);
    auto* stats = std::get_if<StatsReply::Stats>(&r.value);
    ASSERT_NE(stats, nullptr);
    const NodeStats& s = *stats->stats;
    EXPECT_EQ(s.uptime, 90.0);
    // total_peers sent as 2.9 is cut to 2, and static_peers sent as -1 is clamped to 0.
    EXPECT_EQ(s.total_peers, 2u);
    EXPECT_EQ(s.static_peers, 0u);
    // delivery_limit was not sent, so the optional stays empty rather than becoming 0.
    EXPECT_FALSE(s.delivery_limit.has_value());
    ASSERT_EQ(s.peers.size(), 1u);
    // type "Static" with a capital letter does not set is_static.
    EXPECT_FALSE(s.peers[0].is_static);
    // network_distance was not sent and reads as 128.
    EXPECT_EQ(s.peers[0].network_distance, 128u);
    // A name sent as the binary bytes ff fe leaves name empty instead of failing the whole reply.
    EXPECT_FALSE(s.peers[0].name.has_value());
    // Inside messages, the known key offered is read and the unknown numeric key other is skipped.
    EXPECT_EQ(s.peers[0].offered, 3u);
}

// A number past what an unsigned field can be read back as comes out as the largest one the
// reader itself takes (2^63 - 1): a record read from a reply survives being written and read
// again. A remote node's answer is outside input.
TEST(StatsMap, NumbersPastTheReadableRangeSaturate) {
    constexpr std::uint64_t kLargest = std::numeric_limits<std::int64_t>::max();
    struct Case {
        double sent;
        std::uint64_t read;
    };
    // Finite values at or above 2^63 read as kLargest. Negative, infinite, NaN and denormal values
    // read as 0, and 2.9 is cut to 2. 9223372036854774784.0 is exact and below 2^63, so it comes
    // back unchanged.
    const Case cases[] = {
        {1.4e108, kLargest},
        {9223372036854775808.0, kLargest},              // 2^63
        {18446744073709551616.0, kLargest},             // 2^64
        {9223372036854774784.0, 9223372036854774784u},  // the last double below 2^63
        {2.9, 2},
        {-1, 0},
        {std::numeric_limits<double>::infinity(), 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::denorm_min(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        // The same number goes into an optional node field, a plain node field and a peer field,
        // so three read paths are checked at once.
        const Bytes reply =
            map_of({{"propagation_limit", f64_(c.sent)},
                    {"total_peers", f64_(c.sent)},
                    {"peers", peers_(Bytes(16, 7), map_of({{"rx_bytes", f64_(c.sent)}}))}});
        StatsReply r = decode_stats_response(reply);
        auto* read = std::get_if<StatsReply::Stats>(&r.value);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->stats->propagation_limit, std::optional<std::uint64_t>(c.read));
        EXPECT_EQ(read->stats->total_peers, c.read);
        ASSERT_EQ(read->stats->peers.size(), 1u);
        EXPECT_EQ(read->stats->peers[0].rx_bytes, c.read);
        StatsReply again = decode_stats_response(encode_stats_response(*read->stats));
        auto* back = std::get_if<StatsReply::Stats>(&again.value);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(*back->stats, *read->stats);
    }
}

TEST(StatsMap, ReplyKinds) {
    struct Case {
        Bytes reply;
        std::size_t kind;  // index into StatsReply's variant
        int detail;        // the code, or the error kind
    };
    // The variant indexes named in the Case comment. A full record is checked apart, after the
    // loop.
    const std::size_t kAccepted = 1, kCode = 2, kEmpty = 3, kInvalid = 4;
    // Inside a peer's messages map, an unknown key must still hold a number. A string there makes
    // the whole reply Invalid, while TolerantRead's numeric other is skipped.
    const Bytes peer_map_bad_messages = map_of(
        {{"peers", peers_(Bytes(16, 1), map_of({{"messages", map_of({{"other", str_("x")}})}}))}});
    const Bytes short_peer_key = map_of({{"peers", peers_(Bytes(15, 1), map_of({}))}});
    // Both booleans count as accepted and nil as empty. Codes f1 and fd are taken in uint8 or
    // uint16 form, but f2 and 5 are not. Inputs that end early give kind 0, wrong types and values
    // not taken give kind 1, and 0xff gives kind 2. An integer total_peers of 2^63 is refused as
    // kind 2, while the previous test shows that the same magnitude sent as a double saturates.
    const Case cases[] = {
        {{0xc2}, kAccepted, 0},
        {{0xc3}, kAccepted, 0},
        {{0xc0}, kEmpty, 0},
        {{0xcc, 0xf1}, kCode, 0xf1},
        {{0xcd, 0x00, 0xfd}, kCode, 0xfd},
        {{0xcc, 0xf2}, kInvalid, 1},
        {{0x05}, kInvalid, 1},
        {{0xff}, kInvalid, 2},
        {{0xcf, 0xff, 0, 0, 0, 0, 0, 0, 0}, kInvalid, 1},
        {{0xcc}, kInvalid, 0},
        {{}, kInvalid, 0},
        {{0x90}, kInvalid, 1},
        {{0xa1, 'x'}, kInvalid, 1},
        {{0xc4, 0x00}, kInvalid, 1},
        {{0xcb, 0, 0, 0, 0, 0, 0, 0, 0}, kInvalid, 1},
        {peer_map_bad_messages, kInvalid, 1},
        {short_peer_key, kInvalid, 1},
        {map_of({{"uptime", str_("x")}}), kInvalid, 1},
        {map_of({{"total_peers", uint_(std::uint64_t{1} << 63)}}), kInvalid, 2},
        {map_of({{"from_static_only", uint_(1)}}), kInvalid, 1},
        {{0x81, 0xa5, 'p', 'e'}, kInvalid, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(vorlane_core::to_hex(c.reply));
        StatsReply r = decode_stats_response(c.reply);
        ASSERT_EQ(r.value.index(), c.kind);
        if (auto* code = std::get_if<StatsReply::Code>(&r.value)) {
            EXPECT_EQ(static_cast<int>(code->code), c.detail);
        }
        if (auto* bad = std::get_if<StatsReply::Invalid>(&r.value)) {
            EXPECT_EQ(static_cast<int>(bad->kind), c.detail);
        }
    }
    // An empty map is the default record.
    StatsReply r = decode_stats_response(Bytes{0x80});
    ASSERT_TRUE(std::holds_alternative<StatsReply::Stats>(r.value));
    EXPECT_EQ(*std::get<StatsReply::Stats>(r.value).stats, NodeStats{});
}

}  // namespace
}  // namespace vorlane_umbel
