/*
 * Tests for a MessagePack encoder and decoder. The writers are checked byte for byte against the
 * smallest wire forms. The readers are checked for values, error variants and where they leave the
 * position. Skipping is checked against a nesting budget, and the generic Value tree is checked
 * for round trips. The last part cross-checks against Python's msgpack: interop_cases builds one
 * list of values, the fixture pastes them into a generated script, and two tests exchange bytes
 * with it in each direction.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/src/msgpack.hpp"
#include "core/tests/system_python.hpp"
#include "core/tests/test_util.hpp"

using namespace vorlane_core;
using namespace vorlane_core::msgpack;
using vorlane_core::test::H;
using vorlane_core::test::require_python_msgpack;
using vorlane_core::test::run_python;
using vorlane_core::test::TempDir;
using vorlane_core::test::with_python_helpers;

namespace {

// Deterministic contents for long strings and binaries; the cross-check script builds the
// same ones with S(n) and B(n).
std::string seq_str(std::size_t n) {
    // Cycles through the lowercase alphabet, so index 27 holds 'b'. The script's S(n) uses chr(97
    // + i % 26), which yields the same characters.
    std::string s(n, 'a');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// Byte values run from 0 to 250 and then restart, so index 251 holds 0, as the script's B(n) does.
Bytes seq_bin(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i % 251);
    return b;
}

// Takes `a` by value and appends to that copy, so the caller's buffer is untouched and the joined
// result is returned.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Converts the text to owned bytes and delegates to the Bytes overload; used to build expected
// outputs as a header plus payload.
Bytes cat(Bytes a, std::string_view s) {
    return cat(std::move(a), to_bytes(as_bytes(s)));
}

// ---------------------------------------------------------------------------------------------
// Writers

TEST(MsgpackWrite, SmallestFormsByteForByte) {
    // One writer call, the exact bytes it must produce, and a name for failure messages.
    struct Case {
        std::string name;
        std::function<void(Bytes&)> write;
        Bytes expected;
    };
    // Each pair sits on a length-form boundary: 31/32 moves from the fix form to 0xD9, 255/256
    // from 0xD9 to 0xDA, and 65535/65536 from 0xDA to 0xDB.
    const std::string s31 = seq_str(31), s32 = seq_str(32), s255 = seq_str(255),
                      s256 = seq_str(256), s65535 = seq_str(65535), s65536 = seq_str(65536);
    const Bytes b255 = seq_bin(255), b256 = seq_bin(256), b65535 = seq_bin(65535),
                b65536 = seq_bin(65536);
    // The uint, str, bin and array rows each go up to the largest value of one length form and
    // then one past it, so every switch to a wider form is checked on both sides.
    const std::vector<Case> cases = {
        {"uint 0", [](Bytes& o) { write_uint(o, 0); }, H("00")},
        {"uint 127", [](Bytes& o) { write_uint(o, 127); }, H("7F")},
        {"uint 128", [](Bytes& o) { write_uint(o, 128); }, H("CC80")},
        {"uint 255", [](Bytes& o) { write_uint(o, 255); }, H("CCFF")},
        {"uint 256", [](Bytes& o) { write_uint(o, 256); }, H("CD0100")},
        {"uint 65535", [](Bytes& o) { write_uint(o, 65535); }, H("CDFFFF")},
        {"uint 65536", [](Bytes& o) { write_uint(o, 65536); }, H("CE00010000")},
        {"uint 2^32-1", [](Bytes& o) { write_uint(o, 0xFFFFFFFFu); }, H("CEFFFFFFFF")},
        {"uint 2^32", [](Bytes& o) { write_uint(o, 1ull << 32); }, H("CF0000000100000000")},
        {"uint max", [](Bytes& o) { write_uint(o, ~0ull); }, H("CFFFFFFFFFFFFFFFFF")},
        {"f64 1.5", [](Bytes& o) { write_f64(o, 1.5); }, H("CB3FF8000000000000")},
        {"f64 -0.0", [](Bytes& o) { write_f64(o, -0.0); }, H("CB8000000000000000")},
        {"str empty", [](Bytes& o) { write_str(o, ""); }, H("A0")},
        {"str 31", [&](Bytes& o) { write_str(o, s31); }, cat(H("BF"), s31)},
        {"str 32", [&](Bytes& o) { write_str(o, s32); }, cat(H("D920"), s32)},
        {"str 255", [&](Bytes& o) { write_str(o, s255); }, cat(H("D9FF"), s255)},
        {"str 256", [&](Bytes& o) { write_str(o, s256); }, cat(H("DA0100"), s256)},
        {"str 65535", [&](Bytes& o) { write_str(o, s65535); }, cat(H("DAFFFF"), s65535)},
        {"str 65536", [&](Bytes& o) { write_str(o, s65536); }, cat(H("DB00010000"), s65536)},
        {"bin empty", [](Bytes& o) { write_bin(o, {}); }, H("C400")},
        {"bin 255", [&](Bytes& o) { write_bin(o, b255); }, cat(H("C4FF"), b255)},
        {"bin 256", [&](Bytes& o) { write_bin(o, b256); }, cat(H("C50100"), b256)},
        {"bin 65535", [&](Bytes& o) { write_bin(o, b65535); }, cat(H("C5FFFF"), b65535)},
        {"bin 65536", [&](Bytes& o) { write_bin(o, b65536); }, cat(H("C600010000"), b65536)},
        {"array 0", [](Bytes& o) { write_array_len(o, 0); }, H("90")},
        {"array 3", [](Bytes& o) { write_array_len(o, 3); }, H("93")},
        {"array 15", [](Bytes& o) { write_array_len(o, 15); }, H("9F")},
        // 0x90 | 16 would read back as an empty array.
        {"array 16", [](Bytes& o) { write_array_len(o, 16); }, H("DC0010")},
        {"array 65535", [](Bytes& o) { write_array_len(o, 65535); }, H("DCFFFF")},
        {"array 65536", [](Bytes& o) { write_array_len(o, 65536); }, H("DD00010000")},
        {"nil", [](Bytes& o) { write_nil(o); }, H("C0")},
    };
    // Every case starts from a buffer already holding one marker byte, 0xEE.
    for (const auto& c : cases) {
        // Writers append: what is already in the buffer stays.
        Bytes out{0xEE};
        c.write(out);
        // The writer must have added exactly the expected number of bytes after the marker, no
        // more and no fewer.
        ASSERT_EQ(out.size(), c.expected.size() + 1) << c.name;
        EXPECT_EQ(out[0], 0xEE) << c.name;
        // On a mismatch the message shows at most the first 12 written bytes in hex, which is
        // enough to see the header chosen.
        EXPECT_TRUE(std::equal(c.expected.begin(), c.expected.end(), out.begin() + 1))
            << c.name << ": "
            << to_hex(ByteView(out).subspan(1, std::min<std::size_t>(12, out.size() - 1)));
    }
}

// ---------------------------------------------------------------------------------------------
// Readers

enum class Op { Uint, F64, Bin, Str, ArrayLen, Skip, Raw };

// The result of one read as text: the value (numbers in decimal, byte views in hex, "ok" for
// a skip) or the error's variant name.
std::string run_read(Op op, ByteView in, std::size_t& pos) {
    // Turns a result into text: its error's variant name, or the value passed through the given
    // formatter. One expected string then covers both success and failure.
    auto text = [](const auto& r, auto show) -> std::string {
        if (!r) return std::string(debug_string(r.error()));
        return show(*r);
    };
    // Integers are printed in decimal, so a 64-bit maximum shows as 18446744073709551615.
    auto dec = [](auto v) { return std::to_string(v); };
    auto hex = [](ByteView v) { return to_hex(v); };
    switch (op) {
        case Op::Uint:
            return text(read_uint(in, pos), dec);
        case Op::F64:
            // fmt's "{}" prints the shortest text that reads back as the same double, so 1.5
            // prints as "1.5".
            return text(read_f64(in, pos), [](double d) { return fmt::format("{}", d); });
        case Op::Bin:
            return text(read_bin(in, pos), hex);
        case Op::Str:
            return text(read_str(in, pos), hex);
        case Op::ArrayLen:
            return text(read_array_len(in, pos), dec);
        // skip_value returns no value, so success is reported as the fixed word "ok".
        case Op::Skip: {
            auto r = skip_value(in, pos, kMaxDepth);
            return r ? "ok" : std::string(debug_string(r.error()));
        }
        case Op::Raw:
            return text(read_raw_value(in, pos), hex);
    }
    // Only reached if `op` holds a value outside the enumerators.
    return "";
}

// Each row gives hex input, a start position, a reader, the expected text, and the position the
// reader must leave. Successful reads must end just past the value; failed reads show which check
// stopped them.
TEST(MsgpackRead, ValuesErrorsAndPositions) {
    struct Case {
        const char* hex;
        std::size_t start;
        Op op;
        std::string want;
        std::size_t pos;
    };
    // A fixext16 header (0xD8, extension type 7) followed by 32 hex digits, that is 16 data bytes.
    const std::string fixext16 = "D8 07" + std::string(32, '1');
    // Starting positions other than 0 check that readers use the offset they are given, e.g. "C0
    // CD 0100" from 1 reads 256 and ends at 4.
    const std::vector<Case> cases = {
        // At or past the end: fails without moving.
        {"", 0, Op::Uint, "EndOfInput", 0},
        {"01", 1, Op::Str, "EndOfInput", 1},
        {"01", 5, Op::Bin, "EndOfInput", 5},
        {"", 0, Op::Skip, "EndOfInput", 0},
        // Unsigned integers; every other type fails one byte on.
        {"7F", 0, Op::Uint, "127", 1},
        {"CC FF", 0, Op::Uint, "255", 2},
        {"C0 CD 0100", 1, Op::Uint, "256", 4},
        {"CE FFFFFFFF", 0, Op::Uint, "4294967295", 5},
        {"CF FFFFFFFFFFFFFFFF", 0, Op::Uint, "18446744073709551615", 9},
        {"D0 05", 0, Op::Uint, "WrongType", 1},
        {"E0", 0, Op::Uint, "WrongType", 1},
        {"C0", 0, Op::Uint, "WrongType", 1},
        {"CD 01", 0, Op::Uint, "EndOfInput", 1},
        // Floats: the 4-byte form widens.
        {"CB 3FF8000000000000", 0, Op::F64, "1.5", 9},
        {"CA 3FC00000", 0, Op::F64, "1.5", 5},
        {"CA 3DCCCCCD", 0, Op::F64, fmt::format("{}", static_cast<double>(0.1f)), 5},
        {"CB 0000", 0, Op::F64, "EndOfInput", 1},
        {"CC 01", 0, Op::F64, "WrongType", 1},
        // Binaries: a short length field stays after the type byte, short data after the
        // length field; a 4 GB claim on a few bytes fails the same way.
        {"C4 00", 0, Op::Bin, "", 2},
        {"C4 02 0102 FF", 0, Op::Bin, "0102", 4},
        {"C5 0001 AB", 0, Op::Bin, "ab", 4},
        {"C6 00000001 AB", 0, Op::Bin, "ab", 6},
        {"C4 05 0102", 0, Op::Bin, "EndOfInput", 2},
        {"C5 01", 0, Op::Bin, "EndOfInput", 1},
        {"C6 FFFFFFFF 0102030405", 0, Op::Bin, "EndOfInput", 5},
        {"A1 61", 0, Op::Bin, "WrongType", 1},
        // Strings: 0xDB is refused, bytes are not checked for UTF-8.
        {"A0", 0, Op::Str, "", 1},
        {"A3 616263 FF", 0, Op::Str, "616263", 4},
        {"A2 FFFE", 0, Op::Str, "fffe", 3},
        {"D9 02 6869", 0, Op::Str, "6869", 4},
        {"DA 0001 68", 0, Op::Str, "68", 4},
        {"DB 00000001 41", 0, Op::Str, "WrongType", 1},
        {"A3 6162", 0, Op::Str, "EndOfInput", 1},
        {"D9 03 6162", 0, Op::Str, "EndOfInput", 2},
        {"DA 00", 0, Op::Str, "EndOfInput", 1},
        {"C4 00", 0, Op::Str, "WrongType", 1},
        // Array headers: the count is only what the input claims.
        {"90", 0, Op::ArrayLen, "0", 1},
        {"9F", 0, Op::ArrayLen, "15", 1},
        {"DC 0003", 0, Op::ArrayLen, "3", 3},
        {"DD FFFFFFFF", 0, Op::ArrayLen, "4294967295", 5},
        {"DC 00", 0, Op::ArrayLen, "EndOfInput", 1},
        {"81 C0 C0", 0, Op::ArrayLen, "WrongType", 1},
        // Skipping and raw values.
        {"82 01 02 03", 0, Op::Skip, "EndOfInput", 4},  // map missing its last value
        {"92 01 A1 61 FF", 0, Op::Raw, "9201a161", 4},
        {"FF 00", 0, Op::Raw, "ff", 1},
        {"C2 C3", 1, Op::Raw, "c3", 2},
        {"D3 0102030405060708", 0, Op::Raw, "d30102030405060708", 9},
        {"D4 01 02", 0, Op::Raw, "d40102", 3},
        {fixext16.c_str(), 0, Op::Raw, "d807" + std::string(32, '1'), 18},
        {"D8 07 11", 0, Op::Raw, "EndOfInput", 1},
        {"C7 02 05 AABB", 0, Op::Raw, "c70205aabb", 5},
        {"C7 02 05 AA", 0, Op::Raw, "EndOfInput", 2},
        {"C9 FFFFFFFF 01", 0, Op::Raw, "EndOfInput", 5},
        {"DB 00000002 4142", 0, Op::Raw, "db000000024142", 7},
        {"DE 0001 A1 61 93 C0 C2 C3", 0, Op::Raw, "de0001a16193c0c2c3", 9},
        {"80 01", 0, Op::Raw, "80", 1},
        {"C1", 0, Op::Raw, "WrongType", 1},
        {"92 01 C1", 0, Op::Raw, "WrongType", 3},
        // Huge counts end at the first missing element, without work per claimed element.
        {"DD FFFFFFFF C0 C0", 0, Op::Skip, "EndOfInput", 7},
        {"DF FFFFFFFF C0", 0, Op::Skip, "EndOfInput", 6},
    };
    // The input strings group bytes with spaces for readability.
    for (const auto& c : cases) {
        const Bytes in = H(c.hex);
        std::size_t pos = c.start;
        // Both the text and the final position are checked, so a reader that returns the right
        // value but consumes the wrong number of bytes still fails.
        EXPECT_EQ(run_read(c.op, in, pos), c.want) << c.hex;
        EXPECT_EQ(pos, c.pos) << c.hex;
    }
}

// Readers return views into the caller's buffer, not copies. Bytes 0..2 are C0 C4 02, so bin data
// starts at 3. A2 sits at 5, so string data starts at 6. The array 92 01 02 starts at 8 and is 3
// bytes.
TEST(MsgpackRead, ViewsPointIntoTheInput) {
    const Bytes in = H("C0 C4 02 0102 A2 6869 92 01 02");
    // Starts at 1, past the leading nil, and chains three reads so each begins where the previous
    // one stopped.
    std::size_t pos = 1;
    auto bin = read_bin(in, pos);
    auto str = read_str(in, pos);
    auto raw = read_raw_value(in, pos);
    ASSERT_TRUE(bin && str && raw);
    EXPECT_EQ(bin->data(), in.data() + 3);
    EXPECT_EQ(str->data(), in.data() + 6);
    EXPECT_EQ(raw->data(), in.data() + 8);
    EXPECT_EQ(raw->size(), 3u);
    EXPECT_EQ(pos, in.size());
}

// Compared as raw bits because == would treat -0.0 as equal to 0.0 and any NaN as unequal to
// itself.
TEST(MsgpackRead, FloatRoundTripIsBitExact) {
    const double values[] = {0.0,
                             -0.0,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::max(),
                             std::bit_cast<double>(0x7FF0000000000123ull)};  // NaN payload
    for (double v : values) {
        Bytes out;
        write_f64(out, v);
        std::size_t pos = 0;
        auto r = read_f64(out, pos);
        ASSERT_TRUE(r);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*r), std::bit_cast<std::uint64_t>(v));
    }
}

// k nested containers around a nil, in one of the container forms.
Bytes nested(std::size_t k, const Bytes& header, bool map) {
    Bytes out;
    for (std::size_t i = 0; i < k; ++i) {
        out.insert(out.end(), header.begin(), header.end());
        if (map) out.push_back(0xC0);  // the key; the value is the next level
    }
    out.push_back(0xC0);
    return out;
}

// Covers the fix, 16-bit and 32-bit headers for both arrays and maps. read_raw_value must take 64
// levels whole and refuse 65 with TooDeep. skip_value with an explicit budget must succeed only
// when the container count k is at most the budget.
TEST(MsgpackSkip, DepthBudget) {
    struct Form {
        Bytes header;
        bool map;
    };
    const std::vector<Form> forms = {{H("91"), false},         {H("DC0001"), false},
                                     {H("DD00000001"), false}, {H("81"), true},
                                     {H("DE0001"), true},      {H("DF00000001"), true}};
    for (const auto& f : forms) {
        const std::string name = to_hex(f.header);
        Bytes deep64 = nested(64, f.header, f.map);
        std::size_t pos = 0;
        auto raw = read_raw_value(deep64, pos);
        ASSERT_TRUE(raw) << name;
        EXPECT_EQ(raw->size(), deep64.size()) << name;

        Bytes deep65 = nested(65, f.header, f.map);
        pos = 0;
        auto too_deep = read_raw_value(deep65, pos);
        ASSERT_FALSE(too_deep) << name;
        EXPECT_EQ(too_deep.error(), DecodeError::TooDeep) << name;

        for (std::uint32_t k = 0; k < 4; ++k) {
            Bytes v = nested(k, f.header, f.map);
            for (std::uint32_t depth = 0; depth < 4; ++depth) {
                pos = 0;
                auto r = skip_value(v, pos, depth);
                // For example, k=0 with budget 0 is a bare nil and passes, while k=1 with budget 0
                // fails because each container costs one unit.
                EXPECT_EQ(r.has_value(), k <= depth) << name << " k=" << k << " d=" << depth;
                if (r) {
                    // A successful skip must leave the position at the end of the nested value.
                    EXPECT_EQ(pos, v.size());
                }
            }
        }
    }
}

// Plain formatting gives a readable sentence, while the "{:?}" spec gives the bare variant name
// that run_read compares against.
TEST(MsgpackError, Texts) {
    EXPECT_EQ(fmt::format("{}", DecodeError::EndOfInput), "MessagePack data ends early");
    EXPECT_EQ(fmt::format("{}", DecodeError::WrongType), "unexpected MessagePack type");
    EXPECT_EQ(fmt::format("{}", DecodeError::TooDeep), "MessagePack nesting too deep");
    EXPECT_EQ(fmt::format("{:?}", DecodeError::TooDeep), "TooDeep");
}

// ---------------------------------------------------------------------------------------------
// Value tree

Value V(decltype(Value::v) v) {
    return Value{std::move(v)};
}

// Each row must read completely into the expected tree. write_value must then give the smallest
// encoding, which differs from the input when the input used a longer form.
TEST(MsgpackValue, ReadsEveryFormAndWritesTheSmallest) {
    struct Case {
        const char* in;   // wire bytes
        Value want;       // the tree
        const char* out;  // what write_value gives for it (nullptr: the input)
    };
    // Non-smallest inputs carry their shorter output, e.g. "cf0000000000000001" reads as uint 1
    // and is written back as "01".
    const std::vector<Case> cases = {
        {"00", V(std::uint64_t{0}), nullptr},
        {"7f", V(std::uint64_t{127}), nullptr},
        {"ccff", V(std::uint64_t{255}), nullptr},
        {"cd0100", V(std::uint64_t{256}), nullptr},
        {"cf0000000000000001", V(std::uint64_t{1}), "01"},
        {"cfffffffffffffffff", V(std::numeric_limits<std::uint64_t>::max()), nullptr},
        // Signed forms stay signed, even holding a non-negative number.
        {"d005", V(std::int64_t{5}), "05"},
        {"ff", V(std::int64_t{-1}), nullptr},
        {"e0", V(std::int64_t{-32}), nullptr},
        {"d0df", V(std::int64_t{-33}), nullptr},
        {"d080", V(std::int64_t{-128}), nullptr},
        {"d1ff7f", V(std::int64_t{-129}), nullptr},
        {"d18000", V(std::int64_t{-32768}), nullptr},
        {"d2ffff7fff", V(std::int64_t{-32769}), nullptr},
        {"d280000000", V(std::int64_t{INT32_MIN}), nullptr},
        {"d3ffffffff7fffffff", V(std::int64_t{std::int64_t{INT32_MIN} - 1}), nullptr},
        {"d38000000000000000", V(std::numeric_limits<std::int64_t>::min()), nullptr},
        {"ca3fc00000", V(1.5f), nullptr},
        {"cb3ff8000000000000", V(1.5), nullptr},
        {"c0", V(Nil{}), nullptr},
        {"c2", V(false), nullptr},
        {"c3", V(true), nullptr},
        {"a3616263", V(Str{"abc"}), nullptr},
        {"d903616263", V(Str{"abc"}), "a3616263"},
        {"db00000003616263", V(Str{"abc"}), "a3616263"},
        {"a2ff00", V(Str{std::string("\xff\x00", 2)}), nullptr},
        {"c4020102", V(Bytes{1, 2}), nullptr},
        {"c600000000", V(Bytes{}), "c400"},
        {"9201a178", V(Value::Array{V(std::uint64_t{1}), V(Str{"x"})}), nullptr},
        {"dc000101", V(Value::Array{V(std::uint64_t{1})}), "9101"},
        // Map entries keep their wire order, repeated keys included.
        {"82a16101a16102",
         V(Value::Map{{V(Str{"a"}), V(std::uint64_t{1})}, {V(Str{"a"}), V(std::uint64_t{2})}}),
         nullptr},
        {"df0000000190c0", V(Value::Map{{V(Value::Array{}), V(Nil{})}}), "8190c0"},
        {"d401ff", V(Ext{1, {0xff}}), nullptr},
        {"d8fe"
         "00112233445566778899aabbccddeeff",
         V(Ext{-2, H("00112233445566778899aabbccddeeff")}), nullptr},
        {"c70305616263", V(Ext{5, H("616263")}), nullptr},
        {"c9000000010541", V(Ext{5, H("41")}), "d40541"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const Bytes in = H(c.in);
        std::size_t pos = 0;
        // Reads with the full nesting budget. The rows are shallow, so no row fails for depth.
        auto v = read_value(in, pos, kMaxDepth);
        ASSERT_TRUE(v.has_value()) << debug_string(v.error());
        EXPECT_EQ(pos, in.size());
        EXPECT_TRUE(*v == c.want);
        Bytes out;
        write_value(out, *v);
        // With no output given, the expected text is the input's own hex, meaning it was already
        // in the smallest form.
        EXPECT_EQ(to_hex(out), c.out ? c.out : to_hex(in));
    }
}

// The first 15 bytes are 8f (map of 15), de0010 (16), df00010000 (65536), then c7 03 07 and three
// zero bytes, because a 3-byte extension has no fixext form. The 256-byte extension then starts
// with c8 0100 07.
TEST(MsgpackValue, LongFormsOfTheWriters) {
    Bytes out;
    write_map_len(out, 15);
    write_map_len(out, 16);
    write_map_len(out, 65536);
    write_value(out, V(Ext{7, Bytes(3)}));
    write_value(out, V(Ext{7, Bytes(256)}));
    EXPECT_EQ(to_hex(ByteView(out).first(15)), "8fde0010df00010000c70307000000");
    EXPECT_EQ(to_hex(ByteView(out).subspan(15, 4)), "c8010007");
}

// Every row must fail with the stated error. The count rows show that a huge claimed count stops
// at the first missing element rather than reserving space or looping over the claim.
TEST(MsgpackValue, RefusesBadInputWithoutTrustingCounts) {
    struct Case {
        const char* in;
        std::uint32_t depth;
        DecodeError want;
    };
    // "c70105" is an 8-bit extension claiming 1 byte with no data after the type. "8101" is a
    // one-entry map holding a key but no value.
    const std::vector<Case> cases = {
        {"", kMaxDepth, DecodeError::EndOfInput},
        {"c1", kMaxDepth, DecodeError::WrongType},
        {"cd01", kMaxDepth, DecodeError::EndOfInput},
        {"a361", kMaxDepth, DecodeError::EndOfInput},
        {"c7", kMaxDepth, DecodeError::EndOfInput},
        {"c70105", kMaxDepth, DecodeError::EndOfInput},
        {"d5", kMaxDepth, DecodeError::EndOfInput},
        // Claims of 4 billion elements or entries end at the first one missing.
        {"ddffffffff01", kMaxDepth, DecodeError::EndOfInput},
        {"dfffffffffa16101", kMaxDepth, DecodeError::EndOfInput},
        {"8101", kMaxDepth, DecodeError::EndOfInput},
        // Each container takes one unit of the budget.
        {"919190", 2, DecodeError::TooDeep},
        {"90", 0, DecodeError::TooDeep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const Bytes in = H(c.in);
        std::size_t pos = 0;
        auto v = read_value(in, pos, c.depth);
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error(), c.want);
    }
    // The same three nested arrays that fail with a budget of 2 pass with 3, pinning the limit
    // exactly.
    std::size_t pos = 0;
    EXPECT_TRUE(read_value(H("919190"), pos, 3).has_value());
}

// ---------------------------------------------------------------------------------------------
// Cross-check against the Debian python3-msgpack implementation.

using Check = std::function<testing::AssertionResult(ByteView, std::size_t&)>;

// One value known to both sides. `py` is pasted into the Python script, `write` may be empty when
// only Python produces the value, and `read` must consume exactly the bytes Python writes.
struct InteropCase {
    std::string py;                     // the value as a Python expression
    std::string kwargs;                 // extra packb arguments Python writes it with
    std::function<void(Bytes&)> write;  // our writer for it, when we have one
    Check read;                         // reads it with our readers and checks the value
    bool canonical = true;              // our bytes equal Python's packb bytes
    bool whole = true;                  // read_raw_value takes exactly Python's bytes
};

// Builds a failure naming the reader that failed and the error's variant name.
testing::AssertionResult err(const char* what, DecodeError e) {
    return testing::AssertionFailure() << what << " failed: " << debug_string(e);
}

// Returns a check that reads an unsigned integer at the position, advancing it, and requires
// exactly `v`.
Check expect_uint(std::uint64_t v) {
    return [v](ByteView in, std::size_t& pos) {
        auto r = read_uint(in, pos);
        if (!r) return err("read_uint", r.error());
        if (*r != v) return testing::AssertionFailure() << "read_uint gave " << *r;
        return testing::AssertionSuccess();
    };
}

// `str` selects read_str or read_bin, and the expected bytes are captured by value so the closure
// owns them.
Check expect_bytes(bool str, Bytes want) {
    return [str, want](ByteView in, std::size_t& pos) {
        auto r = str ? read_str(in, pos) : read_bin(in, pos);
        if (!r) return err(str ? "read_str" : "read_bin", r.error());
        if (!std::equal(r->begin(), r->end(), want.begin(), want.end()))
            return testing::AssertionFailure() << "content differs, got " << r->size() << " bytes";
        return testing::AssertionSuccess();
    };
}

// Compares bits so that -0.0 and specific NaN patterns must come back unchanged, not merely
// compare equal.
Check expect_f64(double v) {
    return [v](ByteView in, std::size_t& pos) {
        auto r = read_f64(in, pos);
        if (!r) return err("read_f64", r.error());
        if (std::bit_cast<std::uint64_t>(*r) != std::bit_cast<std::uint64_t>(v))
            return testing::AssertionFailure() << "read_f64 gave " << *r;
        return testing::AssertionSuccess();
    };
}

// A value our typed readers refuse and only the skipper takes.
Check expect_refused_then_skipped(std::function<bool(ByteView, std::size_t&)> refuse) {
    return [refuse](ByteView in, std::size_t& pos) {
        // Works on a copy of the position, so the refused read leaves the real position where the
        // skip must start.
        std::size_t at = pos;
        if (refuse(in, at)) return testing::AssertionFailure() << "typed reader accepted it";
        // A refusal must stop one byte on, just past the type byte, as the WrongType rows of the
        // reader table show.
        if (at != pos + 1) return testing::AssertionFailure() << "refusal left position " << at;
        auto r = skip_value(in, pos, kMaxDepth);
        if (!r) return err("skip_value", r.error());
        return testing::AssertionSuccess();
    };
}

// Used for values that have no typed reader in these checks, such as nil, booleans and extensions.
Check skipped() {
    return [](ByteView in, std::size_t& pos) {
        auto r = skip_value(in, pos, kMaxDepth);
        if (!r) return err("skip_value", r.error());
        return testing::AssertionSuccess();
    };
}

// A sequence of checks: an array header with the given count, then each element.
Check expect_array(std::vector<Check> elements) {
    return [elements](ByteView in, std::size_t& pos) {
        auto n = read_array_len(in, pos);
        if (!n) return err("read_array_len", n.error());
        if (*n != elements.size()) return testing::AssertionFailure() << "count " << *n;
        for (const auto& e : elements) {
            auto r = e(in, pos);
            if (!r) return r;
        }
        return testing::AssertionSuccess();
    };
}

// A map header of `n` entries (there is no map reader: the callers match the byte), then
// alternating key and value checks.
Check expect_map(std::size_t n, std::vector<Check> items) {
    return [n, items](ByteView in, std::size_t& pos) {
        if (pos >= in.size()) return testing::AssertionFailure() << "no map header";
        const std::uint8_t t = in[pos];
        std::size_t count = 0;
        // A high nibble of 8 marks a fix map, e.g. 0x82 holds 2 entries.
        if ((t & 0xF0) == 0x80) {
            count = t & 0x0F;
            pos += 1;
        } else if (t == 0xDE && in.size() - pos >= 3) {
            // Big-endian length: DE 00 10 gives 16.
            count = (std::size_t{in[pos + 1]} << 8) | in[pos + 2];
            pos += 3;
        } else {
            return testing::AssertionFailure() << "map header " << int{t};
        }
        if (count != n) return testing::AssertionFailure() << "map of " << count;
        for (const auto& e : items) {
            auto r = e(in, pos);
            if (!r) return r;
        }
        return testing::AssertionSuccess();
    };
}

// Writes a map header in the fix form below 16 and in the 0xDE form otherwise, e.g. 16 gives DE 00
// 10. Callers here pass at most 16.
void map_header(Bytes& out, std::size_t n) {
    if (n < 16) {
        out.push_back(static_cast<std::uint8_t>(0x80 | n));
    } else {
        out.push_back(0xDE);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
}

// The position of each case in the returned vector is its index in the script's VALUES list and in
// every line the script writes, so cases must keep their order.
std::vector<InteropCase> interop_cases() {
    std::vector<InteropCase> cases;
    auto add = [&](InteropCase c) { cases.push_back(std::move(c)); };

    // Unsigned values at each boundary of the fix, 8-, 16-, 32- and 64-bit forms.
    for (std::uint64_t v : {0ull, 127ull, 128ull, 255ull, 256ull, 65535ull, 65536ull, 0xFFFFFFFFull,
                            1ull << 32, (1ull << 63) - 1, ~0ull}) {
        add({std::to_string(v), "", [v](Bytes& o) { write_uint(o, v); }, expect_uint(v)});
    }
    // Reports whether read_uint accepted the value, which is what expect_refused_then_skipped
    // needs.
    auto refuse_uint = [](ByteView in, std::size_t& pos) { return read_uint(in, pos).has_value(); };
    // Python writes negative integers in signed forms, which read_uint refuses and skip_value
    // takes. There is no writer of ours for them.
    for (const char* v :
         {"-1", "-32", "-33", "-128", "-129", "-32768", "-32769", "-2**31", "-2**31-1", "-2**63"}) {
        add({v, "", nullptr, expect_refused_then_skipped(refuse_uint)});
    }

    // Lengths here stay in the string forms the reader accepts, up to the 16-bit form.
    for (std::size_t n : {0, 31, 32, 255, 256, 65535}) {
        add({fmt::format("S({})", n), "", [n](Bytes& o) { write_str(o, seq_str(n)); },
             expect_bytes(true, to_bytes(as_bytes(seq_str(n))))});
    }
    // Written as 0xDB, which the string reader refuses.
    auto refuse_str = [](ByteView in, std::size_t& pos) { return read_str(in, pos).has_value(); };
    // Our writer and Python both use the 32-bit string form for 65536 bytes, so the bytes still
    // match Python's, but only skipping can read the value.
    add({"S(65536)", "", [](Bytes& o) { write_str(o, seq_str(65536)); },
         expect_refused_then_skipped(refuse_str)});
    // UTF-8 bytes of the same text as the Python literal on the next line, which uses escapes for
    // the non-ASCII characters. The writer copies these bytes unchanged.
    const std::string utf8 = "gr\xc3\xbc\xc3\x9f\x65 \xe2\x86\x92 \xf0\x9f\x8c\x8d";
    add({"'gr\\u00fc\\u00dfe \\u2192 \\U0001F30D'", "", [utf8](Bytes& o) { write_str(o, utf8); },
         expect_bytes(true, to_bytes(as_bytes(utf8)))});

    // Binaries go up to 65536, the 32-bit form, which read_bin accepts unlike read_str.
    for (std::size_t n : {0, 1, 255, 256, 65535, 65536}) {
        add({fmt::format("B({})", n), "", [n](Bytes& o) { write_bin(o, seq_bin(n)); },
             expect_bytes(false, seq_bin(n))});
    }

    // Python rebuilds each double from its exact bit pattern, so no decimal rounding enters.
    // -2.5e-310 is subnormal.
    for (double v : {1.5, -0.0, 1e308, -2.5e-310, std::numeric_limits<double>::infinity()}) {
        add({fmt::format("struct.unpack('>d', bytes.fromhex('{:016x}'))[0]",
                         std::bit_cast<std::uint64_t>(v)),
             "", [v](Bytes& o) { write_f64(o, v); }, expect_f64(v)});
    }
    // Our written NaN must match Python's bytes, and Python's bytes must read back as the bit
    // pattern 0x7FF8000000000000.
    add({"float('nan')", "", [](Bytes& o) { write_f64(o, std::nan("")); },
         expect_f64(std::bit_cast<double>(0x7FF8000000000000ull))});
    // Single floats come only from the other side.
    for (float v : {0.1f, -3.25f, 1e38f}) {
        add({fmt::format("{:.9g}", v), "use_single_float=True", nullptr,
             expect_f64(static_cast<double>(v))});
    }

    // Only nil has a writer here. The booleans come only from Python and are skipped.
    add({"None", "", [](Bytes& o) { write_nil(o); }, skipped()});
    add({"True", "", nullptr, skipped()});
    add({"False", "", nullptr, skipped()});

    // Arrays in the fix, 16- and 32-bit forms.
    for (std::uint32_t n : {0u, 3u, 15u, 16u, 65535u, 65536u}) {
        std::vector<Check> items;
        for (std::uint32_t i = 0; i < n; ++i)
            items.push_back(expect_uint(i % 200));
        add({fmt::format("[i % 200 for i in range({})]", n), "",
             [n](Bytes& o) {
                 write_array_len(o, n);
                 for (std::uint32_t i = 0; i < n; ++i)
                     write_uint(o, i % 200);
             },
             expect_array(std::move(items))});
    }
    // Mixes every writer in one nested value. pk's use_bin_type makes Python's bytes object a bin,
    // matching write_bin, and the innermost item is an empty array inside a one-element array.
    add({"[1, 'ab', b'\\x00\\x01', None, [2.5, [[]]]]", "",
         [](Bytes& o) {
             write_array_len(o, 5);
             write_uint(o, 1);
             write_str(o, "ab");
             write_bin(o, H("0001"));
             write_nil(o);
             write_array_len(o, 2);
             write_f64(o, 2.5);
             write_array_len(o, 1);
             write_array_len(o, 0);
         },
         expect_array({expect_uint(1), expect_bytes(true, H("6162")),
                       expect_bytes(false, H("0001")), skipped(),
                       expect_array({expect_f64(2.5), expect_array({expect_array({})})})})});

    // Maps in the fix and 16-bit forms; keys of any type.
    for (std::size_t n : {0, 1, 15, 16}) {
        std::vector<Check> items;
        for (std::size_t i = 0; i < n; ++i) {
            items.push_back(expect_bytes(true, to_bytes(as_bytes(fmt::format("k{}", i)))));
            items.push_back(expect_uint(i));
        }
        // Doubled braces print as single braces, producing a Python dict comprehension.
        add({fmt::format("{{'k%d' % i: i for i in range({})}}", n), "",
             [n](Bytes& o) {
                 map_header(o, n);
                 for (std::size_t i = 0; i < n; ++i) {
                     write_str(o, fmt::format("k{}", i));
                     write_uint(o, i);
                 }
             },
             expect_map(n, std::move(items))});
    }
    // Keys of four types: string, integer, bin and None. The reading script passes
    // strict_map_key=False so non-string keys are allowed.
    add({"{'k': {7: [1, {b'y': 'z'}]}, None: True}", "",
         [](Bytes& o) {
             map_header(o, 2);
             write_str(o, "k");
             map_header(o, 1);
             write_uint(o, 7);
             write_array_len(o, 2);
             write_uint(o, 1);
             map_header(o, 1);
             write_bin(o, as_bytes("y"));
             write_str(o, "z");
             write_nil(o);
             // True is pushed as its raw byte 0xC3 because no boolean writer is used. On the
             // reading side, the None key and this value are only skipped.
             o.push_back(0xC3);
         },
         expect_map(2,
                    {expect_bytes(true, H("6b")),
                     expect_map(1, {expect_uint(7),
                                    expect_array({expect_uint(1),
                                                  expect_map(1, {expect_bytes(false, H("79")),
                                                                 expect_bytes(true, H("7a"))})})}),
                     skipped(), skipped()})});

    // The shape of a signed ratchet list: its packed list is kept in the 16-bit bin form
    // even when short, so Python (smallest form) writes other bytes for the same value.
    {
        // Three 32-byte bins behind an array header: 1 + 3 × (2 + 32) = 103 bytes.
        Bytes packed;
        write_array_len(packed, 3);
        for (std::uint8_t i = 0; i < 3; ++i)
            write_bin(packed, Bytes(32, i));
        // Bytes 0..63 in order, the same as bytes(range(64)) on the Python side.
        Bytes sig(64);
        for (std::size_t i = 0; i < 64; ++i)
            sig[i] = static_cast<std::uint8_t>(i);
        add({"{'signature': bytes(range(64)), 'ratchets': pk([bytes([i]) * 32 for i in range(3)])}",
             "",
             [packed, sig](Bytes& o) {
                 map_header(o, 2);
                 write_str(o, "signature");
                 write_bin(o, sig);
                 write_str(o, "ratchets");
                 // The packed list goes out with a 16-bit length (103 becomes 00 67) where the
                 // 8-bit form would fit. That is why this case is marked not canonical, and only
                 // the decoded value is compared.
                 o.push_back(0xC5);
                 o.push_back(static_cast<std::uint8_t>(packed.size() >> 8));
                 o.push_back(static_cast<std::uint8_t>(packed.size()));
                 o.insert(o.end(), packed.begin(), packed.end());
             },
             [packed, sig](ByteView in, std::size_t& pos) {
                 // Read the way the ratchet loader does: keys as strings, values as bins,
                 // then the list inside the "ratchets" value.
                 std::vector<Check> keys_values = {
                     expect_bytes(true, to_bytes(as_bytes("signature"))), expect_bytes(false, sig),
                     expect_bytes(true, to_bytes(as_bytes("ratchets"))),
                     expect_bytes(false, packed)};
                 // Reads the outer map first. The packed list is then parsed on its own from its
                 // own start, since the outer position has already passed it.
                 auto r = expect_map(2, keys_values)(in, pos);
                 if (!r) return r;
                 std::size_t at = 0;
                 return expect_array({expect_bytes(false, Bytes(32, 0)),
                                      expect_bytes(false, Bytes(32, 1)),
                                      expect_bytes(false, Bytes(32, 2))})(packed, at);
             },
             false});
    }

    // Nesting at the skipper's limit and one past it.
    add({"nest(64)", "",
         [](Bytes& o) {
             for (int i = 0; i < 64; ++i)
                 write_array_len(o, 1);
             write_nil(o);
         },
         skipped()});
    // Has no writer, and read_raw_value must refuse it with TooDeep. The position is then set to
    // the end so the whole-input position check still passes. `whole` is false because
    // read_raw_value cannot take this value.
    add({"nest(65)", "", nullptr,
         [](ByteView in, std::size_t& pos) {
             auto r = read_raw_value(in, pos);
             if (r) return testing::AssertionFailure() << "65 levels accepted";
             if (r.error() != DecodeError::TooDeep) return err("read_raw_value", r.error());
             pos = in.size();
             return testing::AssertionSuccess();
         },
         true, false});

    // Extensions in every fixext size and the 8-, 16- and 32-bit forms.
    for (std::size_t n : {1, 2, 4, 8, 16, 3, 255, 256, 65536}) {
        add({fmt::format("msgpack.ExtType(5, B({}))", n), "", nullptr, skipped()});
    }
    return cases;
}

// In write mode the script prints one "index hex" line per value. In read mode it unpacks the
// given stream in order and, for each listed index, prints whether the value equals VALUES[i] and
// whether the bytes equal pk's output. A final "end" line says whether the stream was fully
// consumed.
constexpr const char* kInteropScript = R"PY(
import struct, sys, msgpack

def pk(v, **kw):
    return msgpack.packb(v, use_bin_type=True, **kw)

def S(n):
    return ''.join(chr(97 + i % 26) for i in range(n))

def B(n):
    return bytes(i % 251 for i in range(n))

def nest(n):
    v = None
    for _ in range(n):
        v = [v]
    return v

@SAME@

VALUES = [@VALUES@]
KWARGS = [@KWARGS@]

mode = sys.argv[1]
if mode == 'write':
    with open(sys.argv[2], 'w') as f:
        for i, (v, kw) in enumerate(zip(VALUES, KWARGS)):
            f.write('%d %s\n' % (i, pk(v, **kw).hex()))
else:
    data = open(sys.argv[2], 'rb').read()
    u = msgpack.Unpacker(raw=False, strict_map_key=False, max_buffer_size=len(data) + 1)
    u.feed(data)
    with open(sys.argv[3], 'w') as f:
        for i in (int(x) for x in sys.argv[4].split(',')):
            start = u.tell()
            got = u.unpack()
            mine = data[start:u.tell()]
            f.write('%d %d %d\n' % (i, same(got, VALUES[i]), mine == pk(VALUES[i], **KWARGS[i])))
        f.write('end %d\n' % (u.tell() == len(data)))
)PY";

class MsgpackInterop : public testing::Test {
protected:
    // ASSERT_NO_FATAL_FAILURE ends SetUp when the Python msgpack requirement check fails. Each
    // case becomes a parenthesised list entry, and an empty kwargs string becomes dict().
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(require_python_msgpack());
        cases_ = interop_cases();
        std::string values, kwargs;
        for (const auto& c : cases_) {
            values += "(" + c.py + "),\n";
            kwargs += "dict(" + c.kwargs + "),\n";
        }
        std::string script = kInteropScript;
        // 8 is the length of both "@VALUES@" and "@KWARGS@".
        script.replace(script.find("@VALUES@"), 8, values);
        script.replace(script.find("@KWARGS@"), 8, kwargs);
        // The unnamed stream is closed at the end of this statement, so the script is fully
        // written before any test runs it.
        std::ofstream(tmp_.file("xcheck.py")) << with_python_helpers(script);
    }

    // Runs the script and gives its output file's lines.
    std::vector<std::string> run_script(const std::string& args) {
        run_python(tmp_.file("xcheck.py"), args);
        std::vector<std::string> lines;
        std::ifstream out(tmp_.file("out.txt"));
        for (std::string line; std::getline(out, line);)
            lines.push_back(line);
        return lines;
    }

    TempDir tmp_{"msgpack_xcheck"};
    std::vector<InteropCase> cases_;
};

// Writes every case that has a writer back to back into one stream, recording their case indexes.
// Python then unpacks the stream in order and reports on each value.
TEST_F(MsgpackInterop, OurWriterTheirReader) {
    Bytes stream;
    std::vector<std::size_t> index, starts;
    for (std::size_t i = 0; i < cases_.size(); ++i) {
        if (!cases_[i].write) continue;
        index.push_back(i);
        starts.push_back(stream.size());
        cases_[i].write(stream);
    }
    // Written in binary mode so bytes pass through unchanged.
    std::ofstream(tmp_.file("ours.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()),
               static_cast<std::streamsize>(stream.size()));
    // Comma-separated case indexes, telling the script which VALUES entry each unpacked value
    // belongs to.
    std::string list;
    for (auto i : index)
        list += (list.empty() ? "" : ",") + std::to_string(i);

    auto lines =
        run_script("read " + tmp_.file("ours.bin") + " " + tmp_.file("out.txt") + " " + list);
    // One line per written value plus the final "end" line.
    ASSERT_EQ(lines.size(), index.size() + 1);
    for (std::size_t k = 0; k < index.size(); ++k) {
        const auto& c = cases_[index[k]];
        std::istringstream line(lines[k]);
        std::size_t i = 0;
        int same = 0, same_bytes = 0;
        line >> i >> same >> same_bytes;
        EXPECT_EQ(i, index[k]);
        EXPECT_EQ(same, 1) << c.py << ": decodes to another value";
        // Only canonical cases must also be byte-identical to Python's packb output.
        if (c.canonical) {
            EXPECT_EQ(same_bytes, 1) << c.py << ": not the smallest form";
        }
    }
    EXPECT_EQ(lines.back(), "end 1") << "bytes left over after the last value";
}

// Python packs every case. Each case's check must read its bytes and end exactly at their end.
// When `whole` is set, read_raw_value must span all of them. When we have a canonical writer, our
// bytes must equal Python's exactly.
TEST_F(MsgpackInterop, TheirWriterOurReader) {
    auto lines = run_script("write " + tmp_.file("out.txt"));
    ASSERT_EQ(lines.size(), cases_.size());
    for (std::size_t k = 0; k < cases_.size(); ++k) {
        const auto& c = cases_[k];
        std::istringstream line(lines[k]);
        std::size_t i = 0;
        std::string hex;
        line >> i >> hex;
        ASSERT_EQ(i, k);
        // The hex comes from Python's bytes.hex(), so a failed parse means the line was malformed.
        auto bytes = from_hex(hex);
        ASSERT_TRUE(bytes) << c.py;
        std::size_t pos = 0;
        EXPECT_TRUE(c.read(*bytes, pos)) << c.py;
        EXPECT_EQ(pos, bytes->size()) << c.py;
        if (c.whole) {
            pos = 0;
            auto raw = read_raw_value(*bytes, pos);
            ASSERT_TRUE(raw) << c.py;
            EXPECT_EQ(raw->size(), bytes->size()) << c.py;
        }
        if (c.write && c.canonical) {
            Bytes ours;
            c.write(ours);
            EXPECT_EQ(ours, *bytes) << c.py;
        }
    }
}

}  // namespace
