// The MessagePack cursor readers and writers of the Umbel layer. Every record the layer
// exchanges or stores (message payloads, propagation uploads, `/get` and `/offer` records,
// announce data, peer records) is written and read field by field with these; there is no
// value tree.
//
// Writers append the smallest form of one item to a growable buffer and never fail. They are
// the core's writers: the bytes are the same, so there is one set.
//
// Readers take the input and a position (an unsigned 64-bit offset the caller holds), read one
// item and leave the position just past it. Text, bytes and raw values come back as views into
// the input; nothing is allocated. Where the position stands after a failure is part of the
// contract, and differs between readers:
//   - at or past the end (a reader that needs a byte): Truncated, position unchanged;
//   - read_nil, read_bool: the byte is consumed even when it is the wrong one (WrongType leaves
//     the position one past it);
//   - read_uint, read_number's integer forms, read_bin, read_array_len, read_map_len: a wrong
//     marker, an out-of-range number or a length or number field cut short leave the position
//     where it was; read_bin whose payload runs past the end leaves it after the header;
//   - read_number's 0xca moves past the marker before it needs its 4 bytes, 0xcb does not;
//   - read_str: a payload cut short leaves the position after the header; invalid UTF-8 is
//     found after the whole string has been passed, and leaves the position after it;
//   - skip_value: the marker is consumed first; a length or count field cut short leaves the
//     position after the marker, a payload cut short after the length field.
// Callers abandon a record on its first error, so none of them reads on from these positions;
// the fuzz target holds the readers to them.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "core/src/bytes.hpp"
#include "core/src/display.hpp"
#include "core/src/msgpack.hpp"

namespace vorlane_umbel::msgpack {

using vorlane_core::Bytes;
using vorlane_core::ByteView;

enum class MsgpackReadError : std::uint8_t {
    // The data ends before the item (marker, length field or payload) is complete, or the
    // position is at or beyond the end.
    Truncated,
    // A marker this reader does not accept; also invalid UTF-8 in a string and the reserved
    // marker 0xc1 met while skipping.
    WrongType,
    // A number outside the target's range, or a position plus length past 2^64 - 1.
    OutOfRange,
    // An array or map met by the skipper with its nesting budget spent.
    TooDeep,
};

constexpr std::string_view to_string(MsgpackReadError e) {
    switch (e) {
        case MsgpackReadError::Truncated:
            return "truncated msgpack data";
        case MsgpackReadError::WrongType:
            return "unexpected msgpack type";
        case MsgpackReadError::OutOfRange:
            return "msgpack value out of range";
        case MsgpackReadError::TooDeep:
            return "msgpack nesting too deep";
    }
    return "";
}

constexpr std::string_view debug_string(MsgpackReadError e) {
    switch (e) {
        case MsgpackReadError::Truncated:
            return "Truncated";
        case MsgpackReadError::WrongType:
            return "WrongType";
        case MsgpackReadError::OutOfRange:
            return "OutOfRange";
        case MsgpackReadError::TooDeep:
            return "TooDeep";
    }
    return "";
}

template <class T>
using ReadResult = std::expected<T, MsgpackReadError>;

// What kind of value starts at a position, by its marker alone. Integers of every form, bin,
// ext and the reserved 0xc1 are Other.
enum class ValueKind : std::uint8_t { Nil, False, True, Array, Float, Map, Str, Other };

// A number as `read_number` found it: an integer of any form, or a float of either width.
struct MsgpackNumber {
    enum class Kind : std::uint8_t { Int, Float };
    Kind kind = Kind::Int;
    std::int64_t int_value = 0;
    double float_value = 0;

    static constexpr MsgpackNumber integer(std::int64_t v) { return {Kind::Int, v, 0}; }
    static constexpr MsgpackNumber real(double v) { return {Kind::Float, 0, v}; }

    constexpr bool is_float() const { return kind == Kind::Float; }
    // The float, or the integer converted.
    constexpr double as_f64() const {
        return kind == Kind::Float ? float_value : static_cast<double>(int_value);
    }

    friend constexpr bool operator==(const MsgpackNumber&, const MsgpackNumber&) = default;
};

// The nesting budget of `read_raw_value`: 64 levels of arrays or maps, the outermost counted.
inline constexpr std::uint32_t kMaxDepth = 64;

// ---------------------------------------------------------------------------------------------
// Writers.

using vorlane_core::msgpack::write_array_len;
using vorlane_core::msgpack::write_bin;
using vorlane_core::msgpack::write_bin_header;
using vorlane_core::msgpack::write_bool;
using vorlane_core::msgpack::write_f64;
using vorlane_core::msgpack::write_int;
using vorlane_core::msgpack::write_map_len;
using vorlane_core::msgpack::write_nil;
using vorlane_core::msgpack::write_str;
using vorlane_core::msgpack::write_uint;

// ---------------------------------------------------------------------------------------------
// Readers.

ReadResult<void> read_nil(ByteView in, std::uint64_t& pos);
ReadResult<bool> read_bool(ByteView in, std::uint64_t& pos);
// Positive fixint, 0xcc-0xcf, and the signed forms 0xd0-0xd3 holding a value that is not
// negative; a negative value of any form is OutOfRange.
ReadResult<std::uint64_t> read_uint(ByteView in, std::uint64_t& pos);
// 0xca (widened), 0xcb, and every integer form; an 0xcf value above 2^63 - 1 is OutOfRange.
ReadResult<MsgpackNumber> read_number(ByteView in, std::uint64_t& pos);
// fixstr, 0xd9, 0xda, 0xdb; the text must be valid UTF-8.
ReadResult<std::string_view> read_str(ByteView in, std::uint64_t& pos);
// 0xc4, 0xc5, 0xc6 only (strings are refused).
ReadResult<ByteView> read_bin(ByteView in, std::uint64_t& pos);
// fixarray, 0xdc, 0xdd: the count as the input claims it.
ReadResult<std::uint32_t> read_array_len(ByteView in, std::uint64_t& pos);
// fixmap, 0xde, 0xdf: the pair count as the input claims it.
ReadResult<std::uint32_t> read_map_len(ByteView in, std::uint64_t& pos);

// The kind of the value at `pos`; the position does not move.
ReadResult<ValueKind> peek_kind(ByteView in, std::uint64_t pos);

// Moves past one whole value. Each array or map level spends one unit of `depth`; a container
// met with a budget of 0 is TooDeep, even an empty one. Recursion is as deep as the budget.
ReadResult<void> skip_value(ByteView in, std::uint64_t& pos, std::uint32_t depth);
// The encoded bytes of the next whole value, skipped with a budget of `kMaxDepth`.
ReadResult<ByteView> read_raw_value(ByteView in, std::uint64_t& pos);

}  // namespace vorlane_umbel::msgpack

VORLANE_DISPLAY_FORMATTER(vorlane_umbel::msgpack::MsgpackReadError);
