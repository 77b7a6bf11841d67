// The pickle reader and writer: byte fixtures, the data-only opcode set, the bounds on what a
// pickle may build, and cross-checks with Debian's python3 pickle module both ways.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "std/src/rpc/pickle.hpp"
#include "std/src/rpc/request.hpp"
#include "std/tests/process_util.hpp"
#include "std/tests/rpc_test_util.hpp"

namespace vorlane_std::rpc {
namespace {

using namespace test;

// A pickle from parts: hex texts, and raw text where a part starts with '='.
Bytes P(std::initializer_list<std::string_view> parts) {
    // Parts are joined in order: text after a leading '=' goes in as raw bytes, and any other part
    // is decoded as hex, where spaces are allowed.
    Bytes out;
    for (auto p : parts) {
        if (!p.empty() && p[0] == '=') {
            auto b = vorlane_core::as_bytes(p.substr(1));
            out.insert(out.end(), b.begin(), b.end());
        } else {
            auto b = H(p);
            out.insert(out.end(), b.begin(), b.end());
        }
    }
    return out;
}

// When a pickle is accepted, the return value shows what it decoded to, so a wrongly accepted case
// shows its value in the failure instead of an empty error.
std::string error_of(ByteView pickle) {
    auto r = read_pickle(pickle);
    if (r) return "accepted: " + debug_string(*r);
    return r.error().text;
}

// ---------------------------------------------------------------------------------------------
// Writer

TEST(PickleWrite, ProtocolThreeBytes) {
    // Each expected stream starts with 8003 for protocol 3 and ends with 2e, STOP. Integers take
    // the narrowest form that fits: one byte up to 255, two bytes up to 65535, then four signed
    // bytes, then a length-prefixed little-endian form with a sign byte where needed.
    struct Case {
        RpcValue v;
        const char* hex;
    };
    // The container cases show the writer's choices. An empty list is a single opcode and one item
    // uses a single APPEND; two or more items go after a MARK. Tuples of up to three items have
    // their own opcodes. Sets are written as a GLOBAL (63) called by REDUCE (52) on a list.
    const std::vector<Case> cases = {
        {RpcValue::boolean(true), "8003 88 2e"},
        {RpcValue::boolean(false), "8003 89 2e"},
        {RpcValue::none(), "8003 4e 2e"},
        {I(0), "8003 4b00 2e"},
        {I(255), "8003 4bff 2e"},
        {I(256), "8003 4d0001 2e"},
        {I(65536), "8003 4a00000100 2e"},
        {I(-1), "8003 4affffffff 2e"},
        {I(2147483648), "8003 8a050000008000 2e"},
        {I(-2147483649), "8003 8a05ffffff7fff 2e"},
        {I(std::numeric_limits<std::int64_t>::min()), "8003 8a080000000000000080 2e"},
        {RpcValue::big_int(false, H("0000000000000080")), "8003 8a09000000000000008000 2e"},
        {RpcValue::big_int(true, H("0100000000000080")), "8003 8a09ffffffffffffff7fff 2e"},
        {F(1.5), "8003 473ff8000000000000 2e"},
        {RpcValue::bytes(H("0102")), "8003 43020102 2e"},
        {S("get"), "8003 5803000000676574 2e"},
        {L({}), "8003 5d 2e"},
        {L({I(1)}), "8003 5d 4b01 61 2e"},
        {L({I(1), I(2)}), "8003 5d 28 4b01 4b02 65 2e"},
        {T({}), "8003 29 2e"},
        {T({I(1), I(2), I(3)}), "8003 4b01 4b02 4b03 87 2e"},
        {T({I(1), I(2), I(3), I(4)}), "8003 28 4b01 4b02 4b03 4b04 74 2e"},
        {D({{S("a"), I(1)}}), "8003 7d 5801000000 61 4b01 73 2e"},
        {D({{S("b"), I(2)}, {S("a"), I(1)}}),
         "8003 7d 28 5801000000 61 4b01 5801000000 62 4b02 75 2e"},
        {RpcValue::set({I(1)}), "8003 63 6275696c74696e730a7365740a 5d 4b01 61 85 52 2e"},
        {RpcValue::frozen_set({}), "8003 63 6275696c74696e730a66726f7a656e7365740a 5d 85 52 2e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(debug_string(c.v));
        auto out = write_pickle(c.v);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(vorlane_core::to_hex(*out), vorlane_core::to_hex(H(c.hex)));
    }
}

// Each wrap moves the tree into a new outer list instead of copying it, so building 1024 levels
// stays linear.
TEST(PickleWrite, NestingBound) {
    // Wrapped by moving, as an initializer list would copy the whole tree at every level.
    auto wrap = [](RpcValue inner) {
        RpcValue::Items items;
        items.push_back(std::move(inner));
        return RpcValue::list(std::move(items));
    };
    RpcValue v = L({});
    // One empty list plus 1023 wraps gives exactly 1024 levels, which is accepted; the next wrap
    // makes 1025, which is refused.
    for (int i = 1; i < 1024; ++i)
        v = wrap(std::move(v));
    EXPECT_TRUE(write_pickle(v).has_value());
    v = wrap(std::move(v));
    EXPECT_EQ(write_pickle(v).error().text, "nesting deeper than 1024");
}

// ---------------------------------------------------------------------------------------------
// Reader

TEST(PickleRead, DataOpcodes) {
    // The cases cover protocols 2 through 5. They include the frame (95) and memo forms, marks
    // feeding DICT, LIST, sets and frozensets, and protocol 2's encoding of bytes as a call to
    // encode with latin1.
    struct Case {
        const char* name;
        Bytes pickle;
        RpcValue want;
    };
    // In "memo sees later appends", the memo holds the list itself, so items appended after
    // MEMOIZE are seen by every later GET of that list.
    const std::vector<Case> cases = {
        {"protocol-2 request",
         P({"80027d710058030000006765747101580f000000", "=interface_stats", "7102732e"}),
         D({{S("get"), S("interface_stats")}})},
        {"frame and short forms", P({"8004 95 0b00000000000000 8c03", "=abc", "94 88 89 86 86 2e"}),
         T({S("abc"), T({RpcValue::boolean(true), RpcValue::boolean(false)})})},
        {"ints", P({"8002 28 4b05 4d3412 4afeffffff 8a00 8a0100 8a01ff 8a02ff7f 6c 2e"}),
         L({I(5), I(0x1234), I(-2), I(0), I(0), I(-1), I(32767)})},
        {"LONG4 beyond 64 bits", P({"8004 8b09000000 000000000000000001 2e"}),
         RpcValue::big_int(false, H("000000000000000001"))},
        {"LONG1 negative beyond 64 bits", P({"8004 8a09 0000000000000000ff 2e"}),
         RpcValue::big_int(true, H("000000000000000001"))},
        {"floats", P({"8004 28 47 3ff8000000000000 47 fff0000000000000 6c 2e"}),
         L({F(1.5), F(-std::numeric_limits<double>::infinity())})},
        {"bytes forms",
         P({"8005 28 4302 0102 42 02000000 0304 8e 0100000000000000 05 96 "
            "0100000000000000 06 29 74 2e"}),
         T({B(H("0102")), B(H("0304")), B(H("05")), B(H("06")), T({})})},
        {"text forms",
         P({"8004 28 58 02000000 c3a9 8d 0100000000000000", "=x", "55 02", "=ab", "54 01000000",
            "=c", "74 2e"}),
         T({S("\xc3\xa9"), S("x"), S("ab"), S("c")})},
        {"dict, list and set from marks",
         P({"8004 28 28 4b01 4b02 64 28 4e 6c 8f 28 4b03 4b03 90 28", "=\x8c\x01z", "91 74 2e"}),
         T({D({{I(1), I(2)}}), L({RpcValue::none()}), RpcValue::set({I(3)}),
            RpcValue::frozen_set({S("z")})})},
        {"later key wins", P({"8004 7d 28 4b01 4b02 4b01 4b03 75 2e"}), D({{I(1), I(3)}})},
        {"memo sees later appends", P({"8004 5d 94 28 5d 94 4b01 61 68 01 68 01 65 2e"}),
         L({L({I(1)}), L({I(1)}), L({I(1)})})},
        {"long memo keys and DUP", P({"8004 5d 72 ffffffff 6a ffffffff 32 4b07 61 86 2e"}),
         T({L({I(7)}), L({I(7)})})},
        {"POP, POP_MARK and a mark popped by POP", P({"8004 4b01 4b02 30 28 4b09 31 28 30 2e"}),
         I(1)},
        {"protocol-2 bytes",
         P({"8002 63", "=_codecs\nencode\n", "71 00 58 04000000 00c3bf41", "58 06000000", "=latin1",
            "86 52 2e"}),
         B(H("00ff41"))},
        {"bytes after STOP are ignored", P({"8004 4e 2e ff ff"}), RpcValue::none()},
    };
    // Each case is named in the trace, and a refused pickle prints the reader's error text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = read_pickle(c.pickle);
        ASSERT_TRUE(v.has_value()) << v.error().text;
        EXPECT_EQ(*v, c.want);
    }
}

// Error offsets count from the start of the stream, header included. The PUT and GET text forms
// are refused too, even though they carry only data.
TEST(PickleRead, RefusesEveryOpcodeThatIsNotData) {
    struct Case {
        Bytes pickle;
        std::string error;
    };
    // The call to encode is accepted only with a one-text tuple plus "latin1", and only when every
    // character fits in Latin-1. Any other encoding, any other argument count, or a GLOBAL with no
    // REDUCE is an error.
    const std::vector<Case> cases = {
        {P({"8002 63", "=os\nsystem\n", "58 02000000", "=ls", "85 52 2e"}),
         "unsupported opcode GLOBAL (0x63) at byte 2"},
        {P({"8004 8c02", "=os", "8c06", "=system", "93 2e"}),
         "unsupported opcode STACK_GLOBAL (0x93) at byte 14"},
        {P({"8002 4e 29 52 2e"}), "unsupported opcode REDUCE (0x52) at byte 4"},
        {P({"8002 7d 7d 62 2e"}), "unsupported opcode BUILD (0x62) at byte 4"},
        {P({"8002 28 69", "=os\nsystem\n", "2e"}), "unsupported opcode INST (0x69) at byte 3"},
        {P({"8002 28 4e 6f 2e"}), "unsupported opcode OBJ (0x6f) at byte 4"},
        {P({"8002 4e 29 81 2e"}), "unsupported opcode NEWOBJ (0x81) at byte 4"},
        {P({"8004 4e 29 7d 92 2e"}), "unsupported opcode NEWOBJ_EX (0x92) at byte 5"},
        {P({"8002 82 01 2e"}), "unsupported opcode EXT1 (0x82) at byte 2"},
        {P({"8002 83 0100 2e"}), "unsupported opcode EXT2 (0x83) at byte 2"},
        {P({"8002 84 01000000 2e"}), "unsupported opcode EXT4 (0x84) at byte 2"},
        {P({"8002 50", "=1\n", "2e"}), "unsupported opcode PERSID (0x50) at byte 2"},
        {P({"8002 4e 51 2e"}), "unsupported opcode BINPERSID (0x51) at byte 3"},
        {P({"8005 97 2e"}), "unsupported opcode NEXT_BUFFER (0x97) at byte 2"},
        {P({"8005 4e 98 2e"}), "unsupported opcode READONLY_BUFFER (0x98) at byte 3"},
        {P({"8002 49", "=1\n", "2e"}), "unsupported opcode INT (0x49) at byte 2"},
        {P({"8002 4c", "=1L\n", "2e"}), "unsupported opcode LONG (0x4c) at byte 2"},
        {P({"8002 46", "=1.0\n", "2e"}), "unsupported opcode FLOAT (0x46) at byte 2"},
        {P({"8002 53", "='a'\n", "2e"}), "unsupported opcode STRING (0x53) at byte 2"},
        {P({"8002 56", "=a\n", "2e"}), "unsupported opcode UNICODE (0x56) at byte 2"},
        {P({"8002 4e 70", "=0\n", "2e"}), "unsupported opcode PUT (0x70) at byte 3"},
        {P({"8002 67", "=0\n", "2e"}), "unsupported opcode GET (0x67) at byte 2"},
        {P({"8002 ff 2e"}), "unsupported opcode 0xff at byte 2"},
        // Protocol 2's byte-string call is taken only in its exact form.
        {P({"8002 63", "=_codecs\nencode\n", "58 01000000", "=a", "58 05000000", "=utf-8",
            "86 52 2e"}),
         "unsupported encoding for _codecs.encode at byte 35"},
        {P({"8002 63", "=_codecs\nencode\n", "58 02000000 c480", "58 06000000", "=latin1",
            "86 52 2e"}),
         "text beyond Latin-1 at byte 37"},
        {P({"8002 63", "=_codecs\nencode\n", "58 01000000", "=a", "85 52 2e"}),
         "unsupported arguments to _codecs.encode at byte 25"},
        {P({"8002 63", "=_codecs\nencode\n", "2e"}), "_codecs.encode left without its call"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(error_of(c.pickle), c.error);
    }
}

// If the reader ran GLOBAL and REDUCE, the pickle built here would create the marker file. The
// test checks both that decoding fails at the GLOBAL and that no file appears.
TEST(PickleRead, GlobalAndReduceRunNothing) {
    vorlane_std::test::TempDir dir;
    const std::string marker = dir / "ran";
    const std::string command = "touch " + marker;
    Bytes pickle = P({"8002 63", "=os\nsystem\n", "58"});
    // A BINUNICODE length is four little-endian bytes, taken from the command's size.
    for (int i = 0; i < 4; ++i)
        pickle.push_back(static_cast<std::uint8_t>(command.size() >> (8 * i)));
    pickle.insert(pickle.end(), command.begin(), command.end());
    // TUPLE1 wraps the command as the only argument, REDUCE would make the call, and STOP ends the
    // stream.
    pickle.insert(pickle.end(), {0x85, 'R', '.'});

    auto r = RpcRequest::decode(pickle);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt::format("{}", r.error()),
              "pickle error: deserialize: unsupported opcode GLOBAL (0x63) at byte 2");
    // Checked after the failed decode; if the call had run, the file would exist by now.
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(PickleRead, MalformedStreams) {
    struct Case {
        Bytes pickle;
        std::string error;
    };
    // Each case breaks exactly one rule: a header, a protocol from 2 to 5, stack depth, a mark,
    // the container type, an even key count, a memo key, UTF-8 or ASCII text, a non-negative
    // length, a frame that fits in the data, or hashable keys and set elements.
    const std::vector<Case> cases = {
        {{}, "missing protocol header"},
        {P({"4e 2e"}), "missing protocol header"},
        {P({"8001 4e 2e"}), "unsupported protocol 1"},
        {P({"8006 4e 2e"}), "unsupported protocol 6"},
        {P({"8004 4e"}), "unexpected end of data"},
        {P({"8004 2e"}), "stack underflow at byte 2"},
        {P({"8004 4e 28 2e"}), "stack underflow at byte 4"},
        {P({"8004 61 2e"}), "stack underflow at byte 2"},
        {P({"8004 5d 28 4b01 61 2e"}), "stack underflow at byte 6"},
        {P({"8004 4e 65 2e"}), "mark not found at byte 3"},
        {P({"8004 4e 28 4b01 65 2e"}), "APPENDS to a non-list at byte 6"},
        {P({"8004 29 4b01 61 2e"}), "APPEND to a non-list at byte 5"},
        {P({"8004 5d 4b01 4b02 73 2e"}), "SETITEM to a non-dict at byte 7"},
        {P({"8004 7d 28 4b01 75 2e"}), "odd number of items for SETITEMS at byte 6"},
        {P({"8004 28 4b01 64 2e"}), "odd number of items for DICT at byte 5"},
        {P({"8004 5d 28 4b01 90 2e"}), "ADDITEMS to a non-set at byte 6"},
        {P({"8004 68 05 2e"}), "memo key 5 not found"},
        {P({"8004 8c02 c328 2e"}), "invalid UTF-8 in text at byte 2"},
        {P({"8004 8c03 eda080 2e"}), "invalid UTF-8 in text at byte 2"},
        {P({"8004 55 01 80 2e"}), "non-ASCII BINSTRING at byte 2"},
        {P({"8004 54 ffffffff 2e"}), "negative length at byte 2"},
        {P({"8004 8b ffffffff 2e"}), "negative length at byte 2"},
        {P({"8004 95 ff00000000000000 4e 2e"}), "unexpected end of data"},
        {P({"8004 7d 5d 4b01 73 2e"}), "unhashable dict key"},
        {P({"8004 8f 28 7d 90 2e"}), "unhashable set element"},
        {P({"8004 7d 28 5d 85 4e 75 2e"}), "unhashable dict key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(error_of(c.pickle), c.error);
    }
}

// The stream uses a frame, memo entries, a dict, a list, long and float values, bytes and a GET,
// so each cut lands in a different kind of opcode.
TEST(PickleRead, EveryTruncationFails) {
    const Bytes whole = P({"8004 95 1e00000000000000 7d 94 28 8c03", "=key",
                           "94 5d 94 28 4b01 8a0101 "
                           "47 3ff0000000000000 43 02 0102 68 01 65 75 2e"});
    ASSERT_TRUE(read_pickle(whole).has_value());
    // Prefixes of length 0 up to size − 2 are each refused, from the empty stream onward.
    for (std::size_t n = 0; n + 1 < whole.size(); ++n)
        EXPECT_FALSE(read_pickle(ByteView(whole).first(n)).has_value()) << n;
}

// ---------------------------------------------------------------------------------------------
// Bounds

Bytes deep_list(std::size_t depth) {
    // The stream opens with depth empty lists, then depth − 1 APPENDs put each one into the list
    // before it. The result is depth levels of nesting.
    Bytes p = H("8004");
    p.insert(p.end(), depth, ']');
    p.insert(p.end(), depth - 1, 'a');
    p.push_back('.');
    return p;
}

TEST(PickleBounds, Nesting) {
    // 1024 levels are accepted, so the reader's limit matches the writer's.
    EXPECT_TRUE(read_pickle(deep_list(1024)).has_value());
    EXPECT_EQ(error_of(deep_list(1025)), "nesting deeper than 1024");
    EXPECT_EQ(error_of(deep_list(2000)), "nesting deeper than 1024");
    // A list that holds itself.
    EXPECT_EQ(error_of(P({"8004 5d 94 68 00 61 2e"})), "nesting deeper than 1024");
}

// Each level memoizes a new list, puts a mark, makes ten GETs of the level below and closes with
// APPENDS, so 10^6 values come from about 150 bytes.
TEST(PickleBounds, MemoCopiesCount) {
    // Six levels of lists holding ten references to the level below: a million values from a
    // pickle of 150 bytes.
    Bytes bomb = H("8004 5d 94");
    for (int level = 1; level <= 6; ++level) {
        bomb.insert(bomb.end(), {']', 0x94, '('});
        for (int i = 0; i < 10; ++i)
            bomb.insert(bomb.end(), {'h', static_cast<std::uint8_t>(level - 1)});
        bomb.push_back('e');
    }
    bomb.push_back('.');
    EXPECT_LT(bomb.size(), 200u);
    EXPECT_EQ(error_of(bomb), "more than 65536 values");

    // A 60,000-byte text referenced twenty times is 1.2 MB of data.
    Bytes data = H("8004 58 60ea0000");
    data.insert(data.end(), 60000, 'x');
    data.insert(data.end(), {0x94, '('});
    for (int i = 0; i < 20; ++i)
        data.insert(data.end(), {'h', 0});
    data.insert(data.end(), {'l', '.'});
    EXPECT_EQ(error_of(data), "more than 1048576 bytes of data");

    // Right at the bound of values: a list of 65,535 Nones built through DUP.
    Bytes full = H("8004 5d 28 4e");
    full.insert(full.end(), 65534, '2');
    full.insert(full.end(), {'e', '.'});
    auto v = read_pickle(full);
    ASSERT_TRUE(v.has_value()) << v.error().text;
    EXPECT_EQ(v->items()->size(), 65535u);
    // One more DUP goes in before APPENDS and STOP, which takes the count one past the bound.
    full.insert(full.end() - 2, '2');
    EXPECT_EQ(error_of(full), "more than 65536 values");
}

// ---------------------------------------------------------------------------------------------
// Cross-checks with Python's own pickle module

struct InteropCase {
    const char* py;
    RpcValue value;
    int min_protocol;  // below it the module writes a GLOBAL call, which the reader refuses
    // What our writer's pickle of `value` loads as, when that is not `py`.
    const char* written_py = nullptr;
};

// Each case pairs a Python expression with the value the reader must build from it, plus the
// lowest protocol at which the pickle carries only data.
std::vector<InteropCase> interop_cases() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Bytes all_bytes(256);
    for (int i = 0; i < 256; ++i)
        all_bytes[i] = static_cast<std::uint8_t>(i);
    RpcValue::Items range1500;
    RpcValue::Entries dict1500;
    for (int i = 0; i < 1500; ++i) {
        range1500.push_back(I(i));
        dict1500.emplace_back(I(i), S(std::to_string(i)));
    }
    // 376 zero bytes with the last set to 1 is 2^(8 × 375) = 2^3000 in little-endian; with the
    // sign flag it stands for -(2**3000).
    Bytes big3000(376, 0);
    big3000.back() = 0x01;
    // Used four times to match the expression, which puts one list object in four places; Python's
    // memo turns these into GETs.
    const RpcValue shared = L({I(1), I(2)});
    return {
        {"None", RpcValue::none(), 2},
        {"[True, False]", L({RpcValue::boolean(true), RpcValue::boolean(false)}), 2},
        {"[0, 255, 256, 65535, 65536, -1, -256, 2**31-1, -2**31, 2**31, -2**31-1, 2**63-1, "
         "-2**63]",
         L({I(0), I(255), I(256), I(65535), I(65536), I(-1), I(-256), I(2147483647),
            I(-2147483648LL), I(2147483648LL), I(-2147483649LL),
            I(std::numeric_limits<std::int64_t>::max()),
            I(std::numeric_limits<std::int64_t>::min())}),
         2},
        {"[2**63, -2**63-1, 2**64, -(2**3000)]",
         L({RpcValue::big_int(false, H("0000000000000080")),
            RpcValue::big_int(true, H("0100000000000080")),
            RpcValue::big_int(false, H("000000000000000001")), RpcValue::big_int(true, big3000)}),
         2},
        {"[1.5, -0.0, float('inf'), float('nan'), 5e-324]",
         L({F(1.5), F(-0.0), F(std::numeric_limits<double>::infinity()), F(nan),
            F(std::numeric_limits<double>::denorm_min())}),
         2},
        {"['', 'get', 'h\\u00e9llo \\u2603 \\U0001d11e', 'x' * 300]",
         L({S(""), S("get"), S("h\xc3\xa9llo \xe2\x98\x83 \xf0\x9d\x84\x9e"),
            S(std::string(300, 'x'))}),
         2},
        {"b''", B({}), 3},
        {"[b'\\x00\\xff abc', bytes(range(256)), b'x' * 70000]",
         L({B(H("00ff20616263")), B(all_bytes), B(Bytes(70000, 'x'))}), 2},
        {"bytearray(b'xyz')", B(text_bytes("xyz")), 5, "b'xyz'"},
        {"[[], (), (1,), (1, 2), (1, 2, 3), (1, 2, 3, 4), [[[[]]]]]",
         L({L({}), T({}), T({I(1)}), T({I(1), I(2)}), T({I(1), I(2), I(3)}),
            T({I(1), I(2), I(3), I(4)}), L({L({L({L({})})})})}),
         2},
        {"{'get': 'interface_stats'}", D({{S("get"), S("interface_stats")}}), 2},
        {"{b'k': 1, 'k': 2, 3: 4, (1, 'x'): [5], None: 0.5, True: 'b'}",
         D({{B(text_bytes("k")), I(1)},
            {S("k"), I(2)},
            {I(3), I(4)},
            {T({I(1), S("x")}), L({I(5)})},
            {RpcValue::none(), F(0.5)},
            {RpcValue::boolean(true), S("b")}}),
         2},
        {"[{1, 2, 3}, frozenset({'a', b'b'}), set(), {frozenset({1}): 0}]",
         L({RpcValue::set({I(1), I(2), I(3)}), RpcValue::frozen_set({S("a"), B(text_bytes("b"))}),
            RpcValue::set({}), D({{RpcValue::frozen_set({I(1)}), I(0)}})}),
         4},
        {"(lambda x: [x, x, {'k': x}, (x,)])([1, 2])",
         L({shared, shared, D({{S("k"), shared}}), T({shared})}), 2},
        {"list(range(1500))", L(range1500), 2},
        {"{i: str(i) for i in range(1500)}", D(dict1500), 2},
    };
}

// For each expression on the command line, the script prints its index, the protocol and the hex
// pickle, for protocols 2 to 5. It prints "end" last so the reader knows the output is complete.
constexpr const char* kDumpScript = R"PY(
import pickle, sys
for i, expr in enumerate(sys.argv[1:]):
    v = eval(expr)
    for p in (2, 3, 4, 5):
        print(i, p, pickle.dumps(v, protocol=p).hex())
print('end')
)PY";

// The script reads "index hex" lines from the file named first, loads each one and compares it
// with the expression at that index. Types must match exactly, floats are compared by repr so NaN
// and -0.0 match, and dicts and sets are compared by sorted reprs.
constexpr const char* kLoadScript = R"PY(
import pickle, sys

def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return repr(a) == repr(b)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return (sorted(map(repr, a)) == sorted(map(repr, b)) and
                all(same(v, b[k]) for k, v in a.items()))
    if isinstance(a, (set, frozenset)):
        return sorted(map(repr, a)) == sorted(map(repr, b))
    return a == b

exprs = sys.argv[2:]
with open(sys.argv[1]) as f:
    for line in f:
        i, data = line.split()
        i = int(i)
        got = pickle.loads(bytes.fromhex(data))
        print('ok' if same(got, eval(exprs[i])) else 'bad %d %r' % (i, got))
print('end')
)PY";

// Tests are skipped when no Python is available. The expressions are collected once from the cases
// and passed to the scripts as arguments.
class PickleInterop : public testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PYTHON();
        cases_ = interop_cases();
        for (const auto& c : cases_)
            exprs_.push_back(c.py);
    }
    std::vector<InteropCase> cases_;
    std::vector<std::string> exprs_;
};

// Each of the four protocols is checked for every case. Below a case's min_protocol, the pickle
// must be refused at a GLOBAL or STACK_GLOBAL; from that protocol up, it must decode to the case's
// value.
TEST_F(PickleInterop, TheirWriterOurReader) {
    PythonProcess py(kDumpScript, exprs_);
    ASSERT_TRUE(py.started());
    std::size_t checked = 0;
    for (;;) {
        auto line = py.read_line();
        ASSERT_TRUE(line.has_value()) << "python stopped early:\n" << py.output();
        if (*line == "end") break;
        std::istringstream in(*line);
        std::size_t index = 0;
        int protocol = 0;
        std::string hex;
        in >> index >> protocol >> hex;
        ASSERT_LT(index, cases_.size()) << *line;
        const auto& c = cases_[index];
        SCOPED_TRACE(fmt::format("{} at protocol {}", c.py, protocol));
        auto v = read_pickle(H(hex));
        if (protocol < c.min_protocol) {
            ASSERT_FALSE(v.has_value());
            EXPECT_TRUE(v.error().text.starts_with("unsupported opcode GLOBAL") ||
                        v.error().text.starts_with("unsupported opcode STACK_GLOBAL"))
                << v.error().text;
        } else {
            ASSERT_TRUE(v.has_value()) << v.error().text;
            EXPECT_EQ(*v, c.value);
        }
        ++checked;
    }
    // Four lines per case, one for each protocol, so a missing line fails here.
    EXPECT_EQ(checked, cases_.size() * 4);
    EXPECT_EQ(py.wait(), 0) << py.output();
}

// Our pickles are written to a file, one line per case. For bytearray the expected expression is
// written_py, since our writer's pickle loads back as bytes.
TEST_F(PickleInterop, OurWriterTheirReader) {
    vorlane_std::test::TempDir dir;
    const std::string path = dir / "pickles.txt";
    {
        std::ofstream out(path);
        for (std::size_t i = 0; i < cases_.size(); ++i) {
            auto bytes = write_pickle(cases_[i].value);
            ASSERT_TRUE(bytes.has_value());
            out << i << ' ' << vorlane_core::to_hex(*bytes) << '\n';
        }
    }
    std::vector<std::string> args{path};
    for (const auto& c : cases_)
        args.push_back(c.written_py != nullptr ? c.written_py : c.py);
    PythonProcess py(kLoadScript, args);
    ASSERT_TRUE(py.started());
    std::size_t ok = 0;
    for (;;) {
        auto line = py.read_line();
        ASSERT_TRUE(line.has_value()) << "python stopped early:\n" << py.output();
        if (*line == "end") break;
        // Any other line is a "bad" report from the script, which holds the index and what Python
        // loaded.
        EXPECT_EQ(*line, "ok");
        ++ok;
    }
    // One "ok" is expected per case, so Python must have loaded and matched every pickle we wrote.
    EXPECT_EQ(ok, cases_.size());
    EXPECT_EQ(py.wait(), 0) << py.output();
}

}  // namespace
}  // namespace vorlane_std::rpc
