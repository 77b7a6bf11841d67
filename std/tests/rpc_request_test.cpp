// The value model, its MessagePack form, request decoding and reply encoding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "std/src/rpc/rpc.hpp"
#include "std/tests/rpc_test_util.hpp"

namespace vorlane_std::rpc {
namespace {

using namespace test;
namespace mp = vorlane_core::msgpack;

// ---------------------------------------------------------------------------------------------
// Values

TEST(RpcValue, KeysSortByKindThenValueAndNeverMatchAcrossKinds) {
    // NaN is a legal key here. It still gets a fixed place in the order, after every other float,
    // even though NaN compares unequal to itself.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto d = D({{S("b"), I(1)},
                {B(text_bytes("a")), I(2)},
                {F(nan), I(3)},
                {I(1), I(4)},
                {RpcValue::boolean(true), I(5)},
                {F(1.0), I(6)},
                {RpcValue::none(), I(7)},
                {F(-0.0), I(8)},
                {S("a"), I(9)},
                {RpcValue::tuple({I(1), S("x")}), I(10)},
                {RpcValue::big_int(true, Bytes(9, 0xFF)), I(11)},
                {F(-std::numeric_limits<double>::infinity()), I(12)},
                {F(0.0), I(13)}});
    // Each value is the insertion index of its key, so the sequence of values read in iteration
    // order reveals where each key was sorted. All 13 keys are distinct, including 0.0 and -0.0,
    // so all 13 entries survive.
    std::vector<std::int64_t> order;
    for (const auto& [k, v] : *d.entries())
        order.push_back(*v.as_int());
    // None, Bool, Int, BigInt, Float (-inf, -0.0, 0.0, 1.0, NaN), Bytes, Str ("a", "b"), Tuple.
    EXPECT_EQ(order, (std::vector<std::int64_t>{7, 5, 4, 11, 12, 8, 13, 6, 3, 2, 9, 1, 10}));

    // Lookup by text matches only Str keys, so the Bytes key "a" at index 2 is not returned.
    // Calling find on a non-dict value yields nullptr instead of failing.
    EXPECT_EQ(*d.find("a"), I(9)) << "the Str key, not the Bytes key b\"a\"";
    EXPECT_EQ(d.find("c"), nullptr);
    EXPECT_EQ(S("x").find("x"), nullptr);
}

// Four pairs collapse to two entries, and for "k" the last pair (3) wins. The set drops its
// duplicates from five items to three, and a Set never equals a FrozenSet even when both hold the
// same items.
TEST(RpcValue, LaterPairWinsAndSetsDropDuplicates) {
    auto d = D({{S("k"), I(1)}, {S("j"), I(0)}, {S("k"), I(2)}, {S("k"), I(3)}});
    ASSERT_EQ(d.entries()->size(), 2u);
    EXPECT_EQ(*d.find("k"), I(3));
    auto s = RpcValue::set({I(3), I(1), I(3), S("a"), I(1)});
    EXPECT_EQ(s.items()->size(), 3u);
    EXPECT_EQ(s, RpcValue::set({S("a"), I(1), I(3)}));
    EXPECT_NE(s, RpcValue::frozen_set({S("a"), I(1), I(3)}));
}

// The magnitude is read little-endian, and trailing zero bytes do not count. An empty magnitude is
// 0 whichever sign is given. Both ends of the int64 range fall back to Int, but unsigned 2^63 does
// not fit, so it stays a BigInt with its trailing zero byte removed.
TEST(RpcValue, BigIntFallsBackToIntWhenItFits) {
    EXPECT_EQ(RpcValue::big_int(false, {}), I(0));
    EXPECT_EQ(RpcValue::big_int(true, {}), I(0));
    EXPECT_EQ(RpcValue::big_int(false, H("ffffffffffffff7f 0000")),
              I(std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(RpcValue::big_int(true, H("0000000000000080")),
              I(std::numeric_limits<std::int64_t>::min()));
    auto over = RpcValue::big_int(false, H("0000000000000080 00"));
    ASSERT_EQ(over.kind(), RpcValueKind::BigInt);
    EXPECT_EQ(over.as_big_int()->magnitude, H("0000000000000080"));
    // The magnitude is 2^63 + 1. That is one past int64's minimum once negated, so it stays a
    // BigInt and prints in hex.
    EXPECT_EQ(fmt::format("{}", RpcValue::big_int(true, H("0100000000000080"))),
              "BigInt(-0x8000000000000001)");
    // Negative big integers order by falling magnitude, below every positive one.
    const RpcValue minus_2_64 = RpcValue::big_int(true, H("000000000000000001"));
    const RpcValue minus_2_65 = RpcValue::big_int(true, H("000000000000000002"));
    EXPECT_LT(minus_2_65, minus_2_64);
    EXPECT_LT(minus_2_64, over);
    EXPECT_LT(over, RpcValue::big_int(false, H("000000000000000001")));
}

// Dict entries print in key order: Int, then Bytes, then Str. Bytes print as hex, and a quote
// inside a string is escaped.
TEST(RpcValue, DebugForm) {
    auto v = D({{S("a\"b"), RpcValue::list({RpcValue::none(), RpcValue::boolean(false), F(1.5)})},
                {B(text_bytes("\x01\xff")), RpcValue::tuple({})},
                {I(-3), RpcValue::frozen_set({I(2)})}});
    EXPECT_EQ(fmt::format("{}", v),
              "Dict({Int(-3): FrozenSet({Int(2)}), Bytes(01ff): Tuple([]), Str(\"a\\\"b\"): "
              "List([None, Bool(false), Float(1.5)])})");
}

// ---------------------------------------------------------------------------------------------
// MessagePack

TEST(RpcMsgpack, DecodesTreesAndRefusesWhatHasNoValue) {
    // A Case whose want is empty expects decoding to fail with exactly the text in error.
    struct Case {
        const char* in;
        std::optional<RpcValue> want;
        std::string error;
    };
    // Map keys may be Str, Bytes, Bool or Int. Float, nil and array keys are refused, and an
    // unsigned key above int64's maximum is refused instead of wrapping the way a value does.
    // Duplicate keys keep the later value.
    const std::vector<Case> cases = {
        {"c0", RpcValue::none(), ""},
        {"93c3ff a3616263", RpcValue::list({RpcValue::boolean(true), I(-1), S("abc")}), ""},
        {"cb3ff8000000000000", F(1.5), ""},
        {"ca3fc00000", F(1.5), ""},
        {"c403010203", RpcValue::bytes(H("010203")), ""},
        // An unsigned 2^63 as a value wraps to the negative number.
        {"cf8000000000000000", I(std::numeric_limits<std::int64_t>::min()), ""},
        {"84 a161 01 c40161 02 c3 03 d0ff 04",
         D({{S("a"), I(1)},
            {B(text_bytes("a")), I(2)},
            {RpcValue::boolean(true), I(3)},
            {I(-1), I(4)}}),
         ""},
        {"82 a16b 01 a16b 02", D({{S("k"), I(2)}}), ""},
        {"c0 ff", RpcValue::none(), ""},  // what follows the value is ignored
        {"", std::nullopt, "invalid message format: msgpack decode: MessagePack data ends early"},
        {"c1", std::nullopt, "invalid message format: msgpack decode: unexpected MessagePack type"},
        {"92 01", std::nullopt,
         "invalid message format: msgpack decode: MessagePack data ends early"},
        {"a2 c3 28", std::nullopt, "invalid message format: non-utf8 msgpack string"},
        {"81 a2c328 01", std::nullopt, "invalid message format: non-utf8 msgpack key"},
        {"81 cb3ff8000000000000 01", std::nullopt,
         "invalid message format: unsupported msgpack map key"},
        {"81 c0 01", std::nullopt, "invalid message format: unsupported msgpack map key"},
        {"81 90 01", std::nullopt, "invalid message format: unsupported msgpack map key"},
        {"81 cf8000000000000000 01", std::nullopt,
         "invalid message format: msgpack integer key out of range"},
        {"81 cf7fffffffffffffff 01", D({{I(std::numeric_limits<std::int64_t>::max()), I(1)}}), ""},
        {"91 d40100", std::nullopt, "invalid message format: unexpected msgpack ext type"},
        // The first failure in tree order decides.
        {"92 a1ff d40100", std::nullopt, "invalid message format: non-utf8 msgpack string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // The hex helper skips spaces, so the cases can group their bytes for reading.
        auto v = decode_msgpack_value(H(c.in));
        if (c.want) {
            ASSERT_TRUE(v.has_value()) << display(v.error());
            EXPECT_EQ(*v, *c.want) << fmt::format("{}", *v);
        } else {
            ASSERT_FALSE(v.has_value());
            EXPECT_EQ(display(v.error()), c.error);
        }
    }
}

TEST(RpcMsgpack, NestingUpTo1024) {
    // Each 0x91 opens a one-element MessagePack array, and 0x90 is the empty innermost one, so
    // `depth` arrays are nested. 1024 levels pass and 1025 are refused.
    auto nested = [](std::size_t depth) {
        Bytes b(depth - 1, 0x91);
        b.push_back(0x90);
        return b;
    };
    EXPECT_TRUE(decode_msgpack_value(nested(1024)).has_value());
    EXPECT_EQ(display(decode_msgpack_value(nested(1025)).error()),
              "invalid message format: msgpack decode: MessagePack nesting too deep");
}

// Map entries are written in key order, with the Int key 7 first, then the Bytes key, then "a" and
// "b" (the order the first test checks). Each integer uses its shortest MessagePack form.
TEST(RpcMsgpack, EncodesInKeyOrderWithShortestIntegers) {
    auto v = D({{S("b"), RpcValue::list({I(-1), I(300), F(0.5), RpcValue::none()})},
                {S("a"), RpcValue::tuple({B(text_bytes("x")), RpcValue::boolean(false)})},
                {I(7), I(-200)},
                {B(text_bytes("k")), RpcValue::dict({})}});
    auto bytes = v.to_msgpack_bytes();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(vorlane_core::to_hex(*bytes),
              "84"
              "07"
              "d1ff38"
              "c4016b"
              "80"
              "a161"
              "92c40178c2"
              "a162"
              "94ffcd012ccb3fe0000000000000c0");
}

// Set, FrozenSet and integers beyond 64 bits have no MessagePack form, and neither do Float or
// None map keys. The error names the offending inner value even when it sits inside a list.
TEST(RpcMsgpack, ValuesWithoutAForm) {
    struct Case {
        RpcValue v;
        std::string error;
    };
    const std::vector<Case> cases = {
        {RpcValue::set({I(1)}),
         "invalid message format: cannot msgpack-encode response value: Set({Int(1)})"},
        {RpcValue::list({RpcValue::frozen_set({})}),
         "invalid message format: cannot msgpack-encode response value: FrozenSet({})"},
        {RpcValue::big_int(false, Bytes(9, 1)),
         "invalid message format: cannot msgpack-encode response value: "
         "BigInt(0x010101010101010101)"},
        {D({{F(1.5), I(1)}}), "invalid message format: unsupported msgpack map key: Float(1.5)"},
        {D({{RpcValue::none(), I(1)}}),
         "invalid message format: unsupported msgpack map key: None"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(display(c.v.to_msgpack_bytes().error()), c.error);
    }
}

// ---------------------------------------------------------------------------------------------
// Requests

Bytes msgpack(const RpcValue& v) {
    // Dereferences without checking, so it must only be given values that have a MessagePack form.
    return *v.to_msgpack_bytes();
}

const Bytes kHash = H("00112233445566778899aabbccddeeff");

RpcValue hash_value() {
    return RpcValue::bytes(kHash);
}

// A fixed protocol-2 pickle of {'get': 'interface_stats'}. Decoding also reports the format the
// request arrived in, and encode_reply answers in that same format.
TEST(RpcRequest, ProtocolTwoPickleFixture) {
    const Bytes fixture =
        vorlane_core::concat({H("80027d710058030000006765747101580f000000"),
                              vorlane_core::as_bytes("interface_stats"), H("7102732e")});
    auto r = RpcRequest::decode(fixture);
    ASSERT_TRUE(r.has_value()) << display(r.error());
    EXPECT_EQ(r->first.kind, RpcRequestKind::GetInterfaceStats);
    EXPECT_EQ(r->second, RpcFormat::Pickle);
    EXPECT_EQ(fmt::format("{}", r->second), "Pickle");

    EXPECT_EQ(encode_reply(RpcValue::boolean(true), r->second), H("8003882e"));
    EXPECT_EQ(encode_reply(RpcValue::none(), r->second), H("80034e2e"));
    EXPECT_EQ(encode_reply(RpcValue::boolean(true), RpcFormat::Msgpack), H("c3"));
}

TEST(RpcRequest, DecodesEveryKind) {
    struct Case {
        RpcValue request;
        RpcRequestKind kind;
    };
    // Builds a one-entry request dict, adding the named hash field set to kHash only when hash_key
    // is non-empty.
    auto with = [](std::string key, std::string value, std::string hash_key = "") {
        RpcValue::Entries e{{S(std::move(key)), S(std::move(value))}};
        if (!hash_key.empty()) e.emplace_back(S(std::move(hash_key)), hash_value());
        return D(std::move(e));
    };
    using K = RpcRequestKind;
    const std::vector<Case> cases = {
        {with("get", "interface_stats"), K::GetInterfaceStats},
        {with("get", "link_count"), K::GetLinkCount},
        {with("get", "link_table"), K::GetLinkTable},
        {with("get", "path_table"), K::GetPathTable},
        {with("get", "transport_tables"), K::GetTransportTables},
        {with("get", "identities"), K::GetIdentityTable},
        {with("get", "discovered_interfaces"), K::GetDiscoveredInterfaces},
        {with("get", "rate_table"), K::GetRateTable},
        {with("get", "next_hop", "destination_hash"), K::GetNextHop},
        {with("get", "next_hop_if_name", "destination_hash"), K::GetNextHopIfName},
        {with("get", "first_hop_timeout", "destination_hash"), K::GetFirstHopTimeout},
        {with("get", "packet_rssi", "packet_hash"), K::GetPacketRssi},
        {with("get", "packet_snr", "packet_hash"), K::GetPacketSnr},
        {with("get", "packet_q", "packet_hash"), K::GetPacketQ},
        {with("get", "lowest_interface_bitrate"), K::GetLowestInterfaceBitrate},
        {with("get", "medium_path_timeout"), K::GetMediumPathTimeout},
        {with("get", "active_link_count"), K::GetActiveLinkCount},
        {with("get", "blackholed_identities"), K::GetBlackholedIdentities},
        {with("get", "is_blackholed", "identity_hash"), K::IsBlackholed},
        {with("drop", "path", "destination_hash"), K::DropPath},
        {with("drop", "all_via", "destination_hash"), K::DropAllVia},
        {with("drop", "announce_queues"), K::DropAnnounceQueues},
        {D({{S("blackhole_identity"), hash_value()}}), K::BlackholeIdentity},
        {D({{S("unblackhole_identity"), hash_value()}}), K::UnblackholeIdentity},
        {with("destination_data", "used", "destination_hash"), K::DestinationDataUsed},
        {with("destination_data", "retain", "destination_hash"), K::DestinationDataRetain},
        {with("destination_data", "unretain", "destination_hash"), K::DestinationDataUnretain},
        {with("identity_data", "retain", "identity_hash"), K::IdentityDataRetain},
        {with("identity_data", "unretain", "identity_hash"), K::IdentityDataUnretain},
    };
    // Guards the table so that adding or dropping a kind shows up as a count mismatch.
    ASSERT_EQ(cases.size(), 29u);
    for (const auto& c : cases) {
        SCOPED_TRACE(request_kind_name(c.kind));
        auto r = RpcRequest::decode(msgpack(c.request));
        ASSERT_TRUE(r.has_value()) << display(r.error());
        EXPECT_EQ(r->first.kind, c.kind);
        EXPECT_EQ(r->second, RpcFormat::Msgpack);
        // Kinds without a hash field must leave hash empty. All other kinds must carry kHash from
        // the field their kind names.
        EXPECT_EQ(r->first.hash, hash_field_of(c.kind) == RpcHashField::None ? Bytes{} : kHash);
    }
}

TEST(RpcRequest, FieldsAndPrecedence) {
    // A "get" whose value is not text counts as absent.
    auto drop = RpcRequest::from_value(
        D({{S("get"), I(5)}, {S("drop"), S("path")}, {S("destination_hash"), hash_value()}}));
    EXPECT_EQ(drop->kind, RpcRequestKind::DropPath);

    auto path = RpcRequest::from_value(D({{S("get"), S("path_table")}, {S("max_hops"), I(3)}}));
    EXPECT_EQ(path->max_hops, 3);
    auto no_hops =
        RpcRequest::from_value(D({{S("get"), S("path_table")}, {S("max_hops"), F(3.0)}}));
    EXPECT_EQ(no_hops->max_hops, std::nullopt);

    auto rows = [](RpcValue v) {
        return RpcRequest::from_value(D({{S("get"), S("transport_tables")}, {S("rows"), v}}));
    };
    // Duplicate row names are dropped while first-seen order is kept. A bare string or a tuple
    // counts as no rows at all.
    auto tables = rows(RpcValue::list({S("path_table"), S("path_table"), S("tunnels")}));
    EXPECT_EQ(tables->rows,
              (std::vector<TransportTable>{TransportTable::PathTable, TransportTable::Tunnels}));
    EXPECT_TRUE(rows(S("path_table"))->rows.empty());
    EXPECT_TRUE(rows(RpcValue::tuple({S("path_table")}))->rows.empty());

    // until is taken only from a Float, so the integer 10 leaves it empty.
    auto until_int =
        RpcRequest::from_value(D({{S("blackhole_identity"), hash_value()}, {S("until"), I(10)}}));
    EXPECT_EQ(until_int->until, std::nullopt);
    auto until_float = RpcRequest::from_value(D({{S("blackhole_identity"), hash_value()},
                                                 {S("until"), F(10.5)},
                                                 {S("reason"), S("spam")}}));
    EXPECT_EQ(until_float->until, 10.5);
    EXPECT_EQ(until_float->reason, "spam");
    EXPECT_EQ(fmt::format("{}", *until_float),
              "BlackholeIdentity { identity_hash: 00112233445566778899aabbccddeeff, until: "
              "Some(10.5), reason: Some(\"spam\") }");
    EXPECT_EQ(fmt::format("{}", *path), "GetPathTable { max_hops: Some(3) }");
    EXPECT_EQ(fmt::format("{}", *no_hops), "GetPathTable { max_hops: None }");
    EXPECT_EQ(fmt::format("{}", *tables),
              "GetTransportTables { rows: [\"path_table\", \"tunnels\"] }");
    EXPECT_EQ(fmt::format("{}", *drop),
              "DropPath { destination_hash: 00112233445566778899aabbccddeeff }");
    // A default-constructed request is GetInterfaceStats, which has no fields to print.
    EXPECT_EQ(fmt::format("{}", RpcRequest{}), "GetInterfaceStats");
}

TEST(RpcRequest, Refusals) {
    struct Case {
        Bytes message;
        std::string error;
    };
    auto m = [](RpcValue v) { return msgpack(v); };
    // An empty MessagePack dict is reported with a pickle error, while a list is reported as
    // "expected dict". Command names are case-sensitive, and a Bytes "get" key is not recognized.
    // A hash field that is not Bytes counts as missing. For destination_data and identity_data the
    // hash is checked before the operation name.
    const std::vector<Case> cases = {
        {H("80"), "pickle error: deserialize: unexpected end of data"},
        {{}, "invalid message format: msgpack decode: MessagePack data ends early"},
        {m(RpcValue::list({})), "invalid message format: expected dict"},
        {m(D({})), "pickle error: deserialize: unexpected end of data"},
        {m(D({{S("other"), I(1)}})), "invalid message format: unrecognized request"},
        {m(D({{B(text_bytes("get")), S("link_count")}})),
         "invalid message format: unrecognized request"},
        {m(D({{S("get"), S("next_hop")}})), "invalid message format: missing destination_hash"},
        {m(D({{S("get"), S("next_hop")}, {S("destination_hash"), S("abc")}})),
         "invalid message format: missing destination_hash"},
        {m(D({{S("get"), S("packet_q")}})), "invalid message format: missing packet_hash"},
        {m(D({{S("get"), S("is_blackholed")}})), "invalid message format: missing identity_hash"},
        {m(D({{S("get"), S("Interface_Stats")}})),
         "invalid message format: unknown get command: Interface_Stats"},
        {m(D({{S("drop"), S("everything")}})),
         "invalid message format: unknown drop command: everything"},
        {m(D({{S("get"), S("transport_tables")},
              {S("rows"), RpcValue::list({S("path_table"), I(7)})}})),
         "invalid message format: transport_tables rows must be strings"},
        {m(D({{S("get"), S("transport_tables")}, {S("rows"), RpcValue::list({S("paths"), I(7)})}})),
         "invalid message format: unknown transport table: paths"},
        {m(D({{S("destination_data"), S("forget")}})),
         "invalid message format: missing destination_hash"},
        {m(D({{S("destination_data"), S("forget")}, {S("destination_hash"), hash_value()}})),
         "invalid message format: unknown destination_data operation: forget"},
        {m(D({{S("identity_data"), S("used")}})), "invalid message format: missing identity_hash"},
        {m(D({{S("identity_data"), S("used")}, {S("identity_hash"), hash_value()}})),
         "invalid message format: unknown identity_data operation: used"},
        {m(D({{S("blackhole_identity"), S("not bytes")}})),
         "invalid message format: unrecognized request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = RpcRequest::decode(c.message);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(display(r.error()), c.error);
    }
}

// The same value that cannot be MessagePack-encoded because of its Set is accepted when the reply
// format is Pickle. Only the leading header bytes of that pickle are checked.
TEST(RpcRequest, ReplyEncodingFollowsTheFormat) {
    const RpcValue with_set = D({{S("s"), RpcValue::set({I(1)})}});
    EXPECT_EQ(display(encode_reply(with_set, RpcFormat::Msgpack).error()),
              "invalid message format: cannot msgpack-encode response value: Set({Int(1)})");
    auto pickled = encode_reply(with_set, RpcFormat::Pickle);
    ASSERT_TRUE(pickled.has_value());
    EXPECT_EQ(Bytes(pickled->begin(), pickled->begin() + 2), H("8003"));
}

}  // namespace
}  // namespace vorlane_std::rpc
