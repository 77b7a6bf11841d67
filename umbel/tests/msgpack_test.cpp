/*
 * Tests the MessagePack writers and readers through tables of cases. Each writer case appends to a
 * buffer that already holds a byte and must produce the shortest encoding on either side of a size
 * boundary. Each reader case is adapted by `printing` into one string-returning shape, so a single
 * table can check the result or error name together with the position left behind. The remaining
 * tests cover the 64-level nesting budget of `read_raw_value`, huge declared counts and lengths
 * that must fail as Truncated, float32 widening, and how errors are formatted.
 */
#include "umbel/src/msgpack.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/tests/test_util.hpp"

namespace {

using namespace vorlane_umbel::msgpack;
using vorlane_core::Bytes;
using vorlane_core::ByteView;
using vorlane_core::test::H;

// Used as a start position so that one step past it cannot fit in 64 bits; nil, bool and skip
// report OutOfRange there, while read_uint reports Truncated.
constexpr std::uint64_t kMaxPos = std::numeric_limits<std::uint64_t>::max();

// ---------------------------------------------------------------------------------------------
// Writers: the smallest form at each boundary.

struct WriteCase {
    // Printed with each failing expectation so the table row can be found.
    const char* name;
    // Appends one encoding to the buffer it is given; the loop checks that earlier bytes survive.
    std::function<void(Bytes&)> write;
    // Expected hex of the appended bytes, or only its prefix when the payload is long (see the
    // loop).
    std::string hex;
};

// Hex for n bytes of 'a' (0x61 each), so "bf" + hex_a(31) is a fixstr marker followed by 31
// letters.
std::string hex_a(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += "61";
    return s;
}

TEST(UmbelMsgpackWrite, SmallestFormAtEachBoundary) {
    // 31 and 32 sit on either side of the fixstr limit, 255 and 256 on either side of the bin8
    // limit.
    const std::string s31(31, 'a'), s32(32, 'a');
    const Bytes b255(255, 7), b256(256, 7);
    // Rows pair each value with the smallest form that holds it: 127 is the last positive fixint
    // and 128 needs cc; -32 is the last negative fixint and -33 needs d0. A non-negative
    // write_int, as in 200, takes the unsigned form ccc8. write_f64 always writes the 9-byte cb
    // form, even for 0.5, which float32 holds exactly.
    const std::vector<WriteCase> cases = {
        {"uint 0", [](Bytes& o) { write_uint(o, 0); }, "00"},
        {"uint 127", [](Bytes& o) { write_uint(o, 127); }, "7f"},
        {"uint 128", [](Bytes& o) { write_uint(o, 128); }, "cc80"},
        {"uint 255", [](Bytes& o) { write_uint(o, 255); }, "ccff"},
        {"uint 256", [](Bytes& o) { write_uint(o, 256); }, "cd0100"},
        {"uint 65535", [](Bytes& o) { write_uint(o, 65535); }, "cdffff"},
        {"uint 65536", [](Bytes& o) { write_uint(o, 65536); }, "ce00010000"},
        {"uint 2^32-1", [](Bytes& o) { write_uint(o, 0xffffffffu); }, "ceffffffff"},
        {"uint 2^32", [](Bytes& o) { write_uint(o, 1ULL << 32); }, "cf0000000100000000"},
        {"uint max", [](Bytes& o) { write_uint(o, ~0ULL); }, "cfffffffffffffffff"},
        {"int 5", [](Bytes& o) { write_int(o, 5); }, "05"},
        {"int -1", [](Bytes& o) { write_int(o, -1); }, "ff"},
        {"int -32", [](Bytes& o) { write_int(o, -32); }, "e0"},
        {"int -33", [](Bytes& o) { write_int(o, -33); }, "d0df"},
        {"int -128", [](Bytes& o) { write_int(o, -128); }, "d080"},
        {"int -129", [](Bytes& o) { write_int(o, -129); }, "d1ff7f"},
        {"int -32768", [](Bytes& o) { write_int(o, -32768); }, "d18000"},
        {"int -32769", [](Bytes& o) { write_int(o, -32769); }, "d2ffff7fff"},
        {"int -2^31", [](Bytes& o) { write_int(o, -2147483648LL); }, "d280000000"},
        {"int -2^31-1", [](Bytes& o) { write_int(o, -2147483649LL); }, "d3ffffffff7fffffff"},
        {"int 200", [](Bytes& o) { write_int(o, 200); }, "ccc8"},
        {"f64 1.0", [](Bytes& o) { write_f64(o, 1.0); }, "cb3ff0000000000000"},
        {"f64 0.5 never 4-byte", [](Bytes& o) { write_f64(o, 0.5); }, "cb3fe0000000000000"},
        {"nil", [](Bytes& o) { write_nil(o); }, "c0"},
        {"false", [](Bytes& o) { write_bool(o, false); }, "c2"},
        {"true", [](Bytes& o) { write_bool(o, true); }, "c3"},
        {"str 0", [](Bytes& o) { write_str(o, ""); }, "a0"},
        {"str 31", [&](Bytes& o) { write_str(o, s31); }, "bf" + hex_a(31)},
        {"str 32", [&](Bytes& o) { write_str(o, s32); }, "d920" + hex_a(32)},
        {"bin 0", [](Bytes& o) { write_bin(o, {}); }, "c400"},
        {"bin 255", [&](Bytes& o) { write_bin(o, b255); }, "c4ff"},
        {"bin 256", [&](Bytes& o) { write_bin(o, b256); }, "c50100"},
        {"bin header 65536", [](Bytes& o) { write_bin_header(o, 65536); }, "c600010000"},
        {"array 0", [](Bytes& o) { write_array_len(o, 0); }, "90"},
        {"array 15", [](Bytes& o) { write_array_len(o, 15); }, "9f"},
        {"array 16", [](Bytes& o) { write_array_len(o, 16); }, "dc0010"},
        {"array 65536", [](Bytes& o) { write_array_len(o, 65536); }, "dd00010000"},
        {"map 15", [](Bytes& o) { write_map_len(o, 15); }, "8f"},
        {"map 16", [](Bytes& o) { write_map_len(o, 16); }, "de0010"},
        {"map 65536", [](Bytes& o) { write_map_len(o, 65536); }, "df00010000"},
    };
    // Every row starts from a fresh one-byte buffer, so rows cannot affect each other.
    for (const auto& c : cases) {
        Bytes out = {0xee};  // writers append
        c.write(out);
        ASSERT_FALSE(out.empty());
        // The 0xee sentinel must still be first, proving the writer appended instead of
        // overwriting.
        EXPECT_EQ(out[0], 0xee) << c.name;
        // Only the bytes after the sentinel are turned into hex and compared.
        const std::string got = vorlane_core::to_hex(ByteView(out).subspan(1));
        // Only the bin 255 and bin 256 rows take this branch, because their expected text stops at
        // the header. An output shorter than the expected text falls through to the full compare
        // and fails.
        if (c.hex.size() < got.size()) {
            // Headers of long payloads: compare the header, the payload follows.
            EXPECT_EQ(got.substr(0, c.hex.size()), c.hex) << c.name;
        } else {
            // Rows whose expected text includes the payload, such as str 31, must match exactly.
            EXPECT_EQ(got, c.hex) << c.name;
        }
    }
    // The prefix compare above never sees the bin payload, so its length is checked here: a 3-byte
    // c5 header plus 256 data bytes.
    Bytes big;
    write_bin(big, b256);
    EXPECT_EQ(big.size(), 3u + 256u);
    // A fixstr of 31 bytes is 1 marker byte plus 31 letters, 32 bytes in all, ending in the last
    // 'a'.
    Bytes text;
    write_str(text, s31);
    EXPECT_EQ(text.size(), 32u);
    EXPECT_EQ(text.back(), 'a');
}

// ---------------------------------------------------------------------------------------------
// Readers: result and position after success and after each failure.

// What a reader gave: its value printed, or the error's name.
using Reader = std::function<std::string(ByteView, std::uint64_t&)>;

// Turns a reader that returns an expected-like result into a Reader. An error becomes its
// debug_string name, and a value is printed according to its type.
template <class F>
Reader printing(F f) {
    return [f](ByteView in, std::uint64_t& pos) -> std::string {
        auto r = f(in, pos);
        if (!r) return std::string(debug_string(r.error()));
        // Readers whose value type is void (nil, skip) print "ok" on success.
        if constexpr (std::is_void_v<typename decltype(r)::value_type>) {
            return "ok";
        } else {
            using V = typename decltype(r)::value_type;
            // The Int/Float prefix keeps a float 1.0 ("Float 1") apart from an integer 1.
            if constexpr (std::is_same_v<V, MsgpackNumber>) {
                return r->is_float() ? fmt::format("Float {}", r->float_value)
                                     : fmt::format("Int {}", r->int_value);
            } else if constexpr (std::is_same_v<V, ByteView>) {
                // An empty view prints as "bytes " with nothing after it, as the "bin empty" row
                // expects.
                return "bytes " + vorlane_core::to_hex(*r);
            } else if constexpr (std::is_same_v<V, std::string_view>) {
                return "str " + std::string(*r);
            } else if constexpr (std::is_same_v<V, ValueKind>) {
                // Indexed by the enum's underlying value, so this array must list the names in
                // ValueKind's declared order.
                static const char* names[] = {"Nil",   "False", "True", "Array",
                                              "Float", "Map",   "Str",  "Other"};
                return names[static_cast<int>(*r)];
            } else {
                // Covers bools and counts; fmt prints bools as true and false, which the bool rows
                // match.
                return fmt::format("{}", *r);
            }
        }
    };
}

// Each reader is wrapped once at namespace scope because ReadCase holds only a reference to a
// Reader.
const Reader kNil = printing(read_nil);
const Reader kBool = printing(read_bool);
const Reader kUint = printing(read_uint);
const Reader kNumber = printing(read_number);
const Reader kStr = printing(read_str);
const Reader kBin = printing(read_bin);
const Reader kArray = printing(read_array_len);
const Reader kMap = printing(read_map_len);
const Reader kRaw = printing(read_raw_value);
// peek_kind goes through a lambda so that printing receives a callable of the (ByteView, pos&)
// shape.
const Reader kPeek = printing([](ByteView in, std::uint64_t& pos) { return peek_kind(in, pos); });
// Binds the nesting budget for skip_value. The rows show that a budget of 0 rejects any container,
// even an empty one.
Reader skip_with(std::uint32_t depth) {
    return printing(
        [depth](ByteView in, std::uint64_t& pos) { return skip_value(in, pos, depth); });
}

// One reader call: its input hex, start position, the printed result it should give, and the
// position it must leave.
struct ReadCase {
    const char* name;
    // A reference, so the Reader it names must outlive the case table.
    const Reader& read;
    std::string hex;
    std::uint64_t start;
    std::string result;
    std::uint64_t end;
};

TEST(UmbelMsgpackRead, ResultsAndPositions) {
    // Budgets 0 and 1 are enough to show where depth checks happen relative to reading the header.
    static const Reader kSkip0 = skip_with(0);
    static const Reader kSkip1 = skip_with(1);
    // Failure positions differ by reader. read_uint, the container readers and most read_number
    // errors leave pos at the start. Str and bin readers stop after the header when the payload is
    // cut ("d90568" ends at 2), and after the payload when it is not UTF-8. skip_value consumes
    // the marker first, so "skip map" (82 01 02 a1 78 0c, the map {1:2,"x":12}) ends at 6. The
    // same map with its last value missing ends at 5. fixext 16 is a marker, a type byte and 16
    // data bytes, 18 in all.
    const std::vector<ReadCase> cases = {
        // nil and bool consume the byte whatever it is.
        {"nil", kNil, "c0", 0, "ok", 1},
        {"nil of false", kNil, "c2", 0, "WrongType", 1},
        {"nil at end", kNil, "c0", 1, "Truncated", 1},
        {"nil past end", kNil, "c0", 5, "Truncated", 5},
        {"nil at 2^64-1", kNil, "c0", kMaxPos, "OutOfRange", kMaxPos},
        {"bool true", kBool, "c3", 0, "true", 1},
        {"bool false", kBool, "c2", 0, "false", 1},
        {"bool of nil", kBool, "c0", 0, "WrongType", 1},
        {"bool at 2^64-1", kBool, "c3", kMaxPos, "OutOfRange", kMaxPos},
        {"bool empty", kBool, "", 0, "Truncated", 0},
        // uint
        {"uint fixint", kUint, "7f", 0, "127", 1},
        {"uint cc", kUint, "cc80", 0, "128", 2},
        {"uint cf max", kUint, "cfffffffffffffffff", 0, "18446744073709551615", 9},
        {"uint d0 positive", kUint, "d005", 0, "5", 2},
        {"uint d3 positive", kUint, "d3000000000000002a", 0, "42", 9},
        {"uint d0 negative", kUint, "d0ff", 0, "OutOfRange", 0},
        {"uint neg fixint", kUint, "e0", 0, "OutOfRange", 0},
        {"uint d3 negative", kUint, "d3ffffffffffffffff", 0, "OutOfRange", 0},
        {"uint of str", kUint, "a178", 0, "WrongType", 0},
        {"uint cd cut", kUint, "cd01", 0, "Truncated", 0},
        {"uint after other bytes", kUint, "c0cc80", 1, "128", 3},
        {"uint at end", kUint, "05", 1, "Truncated", 1},
        {"uint at 2^64-1", kUint, "05", kMaxPos, "Truncated", kMaxPos},
        // number
        {"number fixint", kNumber, "05", 0, "Int 5", 1},
        {"number neg fixint", kNumber, "ff", 0, "Int -1", 1},
        {"number d1", kNumber, "d1ff7f", 0, "Int -129", 3},
        {"number cf 2^63-1", kNumber, "cf7fffffffffffffff", 0, "Int 9223372036854775807", 9},
        {"number cf top bit", kNumber, "cf8000000000000000", 0, "OutOfRange", 0},
        {"number ca 1.0", kNumber, "ca3f800000", 0, "Float 1", 5},
        {"number cb 1.5", kNumber, "cb3ff8000000000000", 0, "Float 1.5", 9},
        {"number cb cut", kNumber, "cb3ff80000", 0, "Truncated", 0},
        {"number ca cut", kNumber, "ca3f80", 0, "Truncated", 1},
        {"number of nil", kNumber, "c0", 0, "WrongType", 0},
        {"number int cut", kNumber, "d2ffff", 0, "Truncated", 0},
        // str
        {"str fix", kStr, "a26869", 0, "str hi", 3},
        {"str d9", kStr, "d9026869", 0, "str hi", 4},
        {"str db", kStr, "db000000026869", 0, "str hi", 7},
        {"str not utf-8", kStr, "a2fffe", 0, "WrongType", 3},
        {"str of bin", kStr, "c4026869", 0, "WrongType", 0},
        {"str length cut", kStr, "da00", 0, "Truncated", 0},
        {"str payload cut", kStr, "d90568", 0, "Truncated", 2},
        {"str fix payload cut", kStr, "a368", 0, "Truncated", 1},
        // bin
        {"bin c4", kBin, "c4020102", 0, "bytes 0102", 4},
        {"bin c5", kBin, "c500020102", 0, "bytes 0102", 5},
        {"bin c6", kBin, "c6000000020102", 0, "bytes 0102", 7},
        {"bin empty", kBin, "c400", 0, "bytes ", 2},
        {"bin of str", kBin, "a26869", 0, "WrongType", 0},
        {"bin payload cut", kBin, "c405010203", 0, "Truncated", 2},
        {"bin length cut", kBin, "c600", 0, "Truncated", 0},
        // containers
        {"array fix", kArray, "93", 0, "3", 1},
        {"array dc", kArray, "dc0010", 0, "16", 3},
        {"array dd", kArray, "ddffffffff", 0, "4294967295", 5},
        {"array of map", kArray, "81", 0, "WrongType", 0},
        {"array count cut", kArray, "dc00", 0, "Truncated", 0},
        {"map fix", kMap, "8f", 0, "15", 1},
        {"map de", kMap, "de0100", 0, "256", 3},
        {"map of array", kMap, "90", 0, "WrongType", 0},
        {"map count cut", kMap, "df000000", 0, "Truncated", 0},
        // peek_kind never moves
        {"peek nil", kPeek, "c0", 0, "Nil", 0},
        {"peek false", kPeek, "c2", 0, "False", 0},
        {"peek true", kPeek, "c3", 0, "True", 0},
        {"peek array", kPeek, "dd", 0, "Array", 0},
        {"peek float", kPeek, "ca", 0, "Float", 0},
        {"peek map", kPeek, "de", 0, "Map", 0},
        {"peek str", kPeek, "db", 0, "Str", 0},
        {"peek bin", kPeek, "c4", 0, "Other", 0},
        {"peek uint", kPeek, "cc", 0, "Other", 0},
        {"peek c1", kPeek, "c1", 0, "Other", 0},
        {"peek at end", kPeek, "c0", 1, "Truncated", 1},
        // skip_value: marker consumed first
        {"skip fixint", kSkip0, "05", 0, "ok", 1},
        {"skip c1", kSkip0, "c1", 0, "WrongType", 1},
        {"skip at 2^64-1", kSkip0, "c0", kMaxPos, "OutOfRange", kMaxPos},
        {"skip at end", kSkip0, "c0", 1, "Truncated", 1},
        {"skip fixed cut", kSkip0, "cd01", 0, "Truncated", 1},
        {"skip fixext 16", kSkip0, "d8" + std::string(34, '0'), 0, "ok", 18},
        {"skip fixstr", kSkip0, "a3616263", 0, "ok", 4},
        {"skip fixstr cut", kSkip0, "a36162", 0, "Truncated", 1},
        {"skip bin length cut", kSkip0, "c500", 0, "Truncated", 1},
        {"skip bin payload cut", kSkip0, "c5000301", 0, "Truncated", 3},
        {"skip ext", kSkip0, "c70201aabb", 0, "ok", 5},
        {"skip ext cut", kSkip0, "c70201aa", 0, "Truncated", 2},
        {"skip ext32", kSkip0, "c90000000101aa", 0, "ok", 7},
        {"skip empty array budget 0", kSkip0, "90", 0, "TooDeep", 1},
        {"skip array16 budget 0", kSkip0, "dc0000", 0, "TooDeep", 3},
        {"skip array count cut", kSkip1, "dc00", 0, "Truncated", 1},
        {"skip map", kSkip1, "820102a1780c", 0, "ok", 6},
        {"skip map value missing", kSkip1, "820102a178", 0, "Truncated", 5},
        {"skip nested over budget", kSkip1, "9190", 0, "TooDeep", 2},
        // read_raw_value gives the bytes between the positions
        {"raw map", kRaw, "81a178c3ff", 0, "bytes 81a178c3", 4},
        {"raw c1", kRaw, "c1", 0, "WrongType", 1},
        {"raw str8 cut", kRaw, "d91000010203", 0, "Truncated", 2},
    };
    // H decodes the hex, and both the printed result and the final position are checked for each
    // row.
    for (const auto& c : cases) {
        const Bytes in = H(c.hex);
        std::uint64_t pos = c.start;
        EXPECT_EQ(c.read(in, pos), c.result) << c.name;
        EXPECT_EQ(pos, c.end) << c.name;
    }
}

// Builds `levels` one-element fixarrays (0x91) around a fixint 1; for example, 2 levels give 91 91
// 01.
Bytes nested_arrays(std::size_t levels) {
    Bytes out(levels, 0x91);
    out.push_back(0x01);
    return out;
}

// read_raw_value accepts 64 nested containers and rejects the 65th with TooDeep.
TEST(UmbelMsgpackRead, RawValueNestingBudget) {
    const Bytes ok = nested_arrays(64);
    std::uint64_t pos = 0;
    auto raw = read_raw_value(ok, pos);
    ASSERT_TRUE(raw);
    // On success the raw view spans the whole input, and pos ends just past it.
    EXPECT_EQ(raw->size(), ok.size());
    EXPECT_EQ(pos, ok.size());

    const Bytes deep = nested_arrays(65);
    pos = 0;
    EXPECT_EQ(read_raw_value(deep, pos).error(), MsgpackReadError::TooDeep);
    // The same through maps: 64 levels of {0: …} pass, 65 do not.
    for (std::size_t levels : {64, 65}) {
        // 0x81 is a one-pair fixmap, 0x00 is its key, and the next map is its value; the final c0
        // nil is the innermost value, so 64 levels take 129 bytes.
        Bytes maps;
        for (std::size_t i = 0; i < levels; ++i) {
            maps.push_back(0x81);
            maps.push_back(0x00);
        }
        maps.push_back(0xc0);
        pos = 0;
        EXPECT_EQ(read_raw_value(maps, pos).has_value(), levels == 64) << levels;
    }
}

TEST(UmbelMsgpackRead, HostileCountsFailAtTheEndOfTheData) {
    // A count of 2^32 - 1 with nothing behind it ends at once, never iterating the count.
    for (const char* hex : {"ddffffffff", "dfffffffff", "ddffffffff01"}) {
        // dd and df are array32 and map32 with count 2^32-1; the third input has one element and
        // then nothing.
        const Bytes in = H(hex);
        std::uint64_t pos = 0;
        // The budget is kMaxDepth, so only the lack of data can stop these inputs.
        EXPECT_EQ(skip_value(in, pos, kMaxDepth).error(), MsgpackReadError::Truncated) << hex;
    }
    // A 4-byte bin length near 2^32 is Truncated, not an overflow.
    const Bytes bin = H("c6ffffffff00");
    // c6 ffffffff 00 declares 2^32-1 bytes but carries one. The read fails after the 5-byte
    // header, leaving pos at 5.
    std::uint64_t pos = 0;
    EXPECT_EQ(read_bin(bin, pos).error(), MsgpackReadError::Truncated);
    EXPECT_EQ(pos, 5u);
}

TEST(UmbelMsgpackRead, FloatWidening) {
    // A float32 read by read_number keeps its float flag, and the NaN survives the widening to
    // double.
    const Bytes in = H("ca7fc00000");  // a float32 NaN
    std::uint64_t pos = 0;
    auto n = read_number(in, pos);
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->is_float());
    EXPECT_TRUE(std::isnan(n->float_value));
    // as_f64 also converts the integer form, so callers can read either kind as a double.
    EXPECT_EQ(MsgpackNumber::integer(3).as_f64(), 3.0);
}

TEST(UmbelMsgpackRead, ErrorsRenderByVariantName) {
    // The "{:?}" format spec renders the enumerator's name.
    EXPECT_EQ(fmt::format("{:?}", MsgpackReadError::TooDeep), "TooDeep");
    EXPECT_EQ(fmt::format("{:?}", MsgpackReadError::OutOfRange), "OutOfRange");
}

}  // namespace
