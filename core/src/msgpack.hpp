// A handful of MessagePack readers and writers over plain byte buffers, for the small
// structures the core builds and parses by hand (signed ratchet lists, stamp work-block
// salts, link and request envelopes) without a value tree.
//
// Readers take the input and a position held by the caller and advance the position over
// what they read; they never copy or allocate, and what they give back for strings, binaries
// and raw values are views into the input. A length or count read off the wire is never
// trusted for sizing anything: lengths are checked against the bytes that are actually there,
// and the element count of `read_array_len` is only what the input claims (callers reading
// the elements must not reserve from it).
//
// Position after a failed read: unchanged when it was already at or past the end; otherwise
// the type byte has been consumed, and a length or number field that doesn't fit leaves the
// position just after the type byte. When a string's or binary's length field fits but its
// data runs past the end, the position is left just after the length field. Callers that want
// to try another form at the same place restore the position themselves.
//
// Writers append the smallest form to a growable buffer and do not fail.
//
// For data that takes numbers of any form and containers whose parts are looked at one by one
// (the storage files), `read_item` reads one value's head of any type (a scalar whole, a
// container's element count) and `read_value_head` one whole value, giving its head and
// skipping a container's elements. For messages whose shape is not fixed in advance (the
// shared-instance RPC channel), a value tree reads and writes any MessagePack value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/display.hpp"

namespace vorlane_core::msgpack {

enum class DecodeError {
    // The position is at the end, or a field or the data it announces runs past the end.
    EndOfInput,
    // The type byte is not one this reader accepts (or is the reserved 0xC1).
    WrongType,
    // Containers are nested deeper than the depth budget allows.
    TooDeep,
};

constexpr std::string_view to_string(DecodeError e) {
    switch (e) {
        case DecodeError::EndOfInput:
            return "MessagePack data ends early";
        case DecodeError::WrongType:
            return "unexpected MessagePack type";
        case DecodeError::TooDeep:
            return "MessagePack nesting too deep";
    }
    return "";
}

constexpr std::string_view debug_string(DecodeError e) {
    switch (e) {
        case DecodeError::EndOfInput:
            return "EndOfInput";
        case DecodeError::WrongType:
            return "WrongType";
        case DecodeError::TooDeep:
            return "TooDeep";
    }
    return "";
}

// The depth budget of `read_raw_value`: a top-level value may hold containers 64 levels deep
// counting itself as the first.
inline constexpr std::uint32_t kMaxDepth = 64;

template <class T>
using Result = std::expected<T, DecodeError>;

// Positive fixint, 0xCC, 0xCD, 0xCE or 0xCF; negative and signed forms are refused.
Result<std::uint64_t> read_uint(ByteView in, std::size_t& pos);
// 0xCA (widened to a double) or 0xCB.
Result<double> read_f64(ByteView in, std::size_t& pos);
// 0xC4, 0xC5 or 0xC6.
Result<ByteView> read_bin(ByteView in, std::size_t& pos);
// fixstr, 0xD9 or 0xDA (0xDB is refused); the bytes are not checked for UTF-8.
Result<ByteView> read_str(ByteView in, std::size_t& pos);
// fixarray, 0xDC or 0xDD: the element count as the input claims it.
Result<std::uint32_t> read_array_len(ByteView in, std::size_t& pos);

// Skips one complete value of any type. Each array or map level takes one unit of `depth`;
// a container met with a budget of 0 fails. The recursion is as deep as the budget.
Result<void> skip_value(ByteView in, std::size_t& pos, std::uint32_t depth);
// The encoded bytes of the next whole value, skipped with a budget of `kMaxDepth`.
Result<ByteView> read_raw_value(ByteView in, std::size_t& pos);

// The head of a value of any type. Integers keep the family they were written in: the
// positive fixint and unsigned forms are UInt, the negative fixint and signed forms Int.
enum class Kind : std::uint8_t {
    Nil,
    Bool,
    UInt,
    Int,
    Float32,
    Float64,
    Str,
    Bin,
    Ext,
    Array,
    Map
};

struct Item {
    Kind kind = Kind::Nil;
    bool boolean = false;
    // UInt.
    std::uint64_t uint = 0;
    // Int.
    std::int64_t sint = 0;
    // Float32 (widened, exactly) and Float64.
    double real = 0;
    // Ext.
    std::int8_t ext_type = 0;
    // Str, Bin and Ext (without its type byte): a view into the input.
    ByteView data;
    // Array: elements; Map: key-value pairs; as the input claims them.
    std::uint64_t count = 0;

    bool is_container() const { return kind == Kind::Array || kind == Kind::Map; }
    // Str or Bin: a byte string.
    bool is_bytes() const { return kind == Kind::Str || kind == Kind::Bin; }
    // Any integer or float, as a double; absent for other kinds.
    std::optional<double> number() const;
};

// One value's head. The position moves past a scalar whole, or past a container's head.
Result<Item> read_item(ByteView in, std::size_t& pos);
// Skips the elements of the container whose head `item` was just read; `depth` is the budget
// of the container itself (at least 1 for it to be read). Nothing for a scalar.
Result<void> skip_elements(ByteView in, std::size_t& pos, const Item& item, std::uint32_t depth);
// One whole value within the depth budget `depth`: its head, a container's elements skipped.
Result<Item> read_value_head(ByteView in, std::size_t& pos, std::uint32_t depth);

void write_uint(Bytes& out, std::uint64_t value);
// Always the 8-byte form 0xCB.
void write_f64(Bytes& out, double value);
// Lengths must stay below 2^32; a larger slice is a programming error and aborts rather
// than writing a length that doesn't match the data.
void write_bin(Bytes& out, ByteView data);
// The header `write_bin` writes for `len` bytes, alone: the caller appends the bytes.
void write_bin_header(Bytes& out, std::size_t len);
void write_str(Bytes& out, std::string_view text);
void write_array_len(Bytes& out, std::uint32_t count);
void write_nil(Bytes& out);
// Non-negative values as write_uint; negative ones as negative fixint or 0xD0-0xD3.
void write_int(Bytes& out, std::int64_t value);
void write_bool(Bytes& out, bool value);
void write_map_len(Bytes& out, std::uint32_t count);

// ---------------------------------------------------------------------------------------------
// The value tree.

struct Nil {
    friend bool operator==(Nil, Nil) = default;
};
// A str as it was on the wire: the bytes are not checked for UTF-8.
struct Str {
    std::string bytes;
    friend bool operator==(const Str&, const Str&) = default;
};
struct Ext {
    std::int8_t type = 0;
    Bytes data;
    friend bool operator==(const Ext&, const Ext&) = default;
};

// Any MessagePack value. Integers keep the family they were written in: the positive fixint
// and unsigned forms read as `std::uint64_t`, the negative fixint and signed forms as
// `std::int64_t`. Maps keep their entries in wire order, repeated keys included.
struct MapEntry;

struct Value {
    using Array = std::vector<Value>;
    // Entries are a plain struct defined after `Value`: a pair template here would be
    // instantiated while `Value` is still incomplete.
    using Map = std::vector<MapEntry>;

    std::variant<Nil, bool, std::int64_t, std::uint64_t, float, double, Str, Bytes, Array, Map, Ext>
        v;

    // Defined below: comparing the members needs `MapEntry` complete.
    friend bool operator==(const Value& a, const Value& b);
};

struct MapEntry {
    Value key;
    Value value;
    friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

inline bool operator==(const Value& a, const Value& b) {
    return a.v == b.v;
}

// One whole value at `pos`, every form accepted (0xDB strings included). Each array or map
// level takes one unit of `depth`, as with `skip_value`. Counts and lengths read off the wire
// never size an allocation beyond the bytes that are there. The position after a failure is
// unspecified.
Result<Value> read_value(ByteView in, std::size_t& pos, std::uint32_t depth);
// The smallest form of each part; a float stays a 0xCA float.
void write_value(Bytes& out, const Value& value);

}  // namespace vorlane_core::msgpack

VORLANE_DISPLAY_FORMATTER(vorlane_core::msgpack::DecodeError);
