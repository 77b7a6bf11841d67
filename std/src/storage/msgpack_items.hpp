// A MessagePack reader for the storage files, which take numbers of any form and containers
// whose parts they look at one by one. `read_item` reads one value's head (a scalar whole, a
// container's element count); `read_value` reads one whole value and gives its head, skipping
// a container's elements. Views point into the input; nothing is copied.
//
// Depth: a file is decoded as one value whose containers nest at most kStorageMaxDepth deep.
// A caller that has read a container's head passes its elements the depth left below it.
#pragma once

#include <cstdint>
#include <optional>

#include "core/src/bytes.hpp"
#include "core/src/msgpack.hpp"

namespace vorlane_std::msgpack_items {

using vorlane_core::msgpack::DecodeError;
template <class T>
using Result = vorlane_core::msgpack::Result<T>;

inline constexpr std::uint32_t kStorageMaxDepth = 1024;

enum class Kind : std::uint8_t { Nil, Bool, UInt, NegInt, Float, Str, Bin, Ext, Array, Map };

struct Item {
    Kind kind = Kind::Nil;
    bool boolean = false;
    // UInt.
    std::uint64_t uint = 0;
    // NegInt (always below zero).
    std::int64_t sint = 0;
    // Float (a float 32 widened).
    double real = 0;
    // Str, Bin and Ext (without its type byte).
    vorlane_core::ByteView data;
    // Array: elements; Map: key-value pairs.
    std::uint64_t count = 0;

    bool is_container() const { return kind == Kind::Array || kind == Kind::Map; }
    // Str or Bin: a byte string.
    bool is_bytes() const { return kind == Kind::Str || kind == Kind::Bin; }
    // Any integer or float, as a double; absent for other kinds.
    std::optional<double> number() const;
};

// One value's head. The position moves past a scalar whole, or past a container's head.
Result<Item> read_item(vorlane_core::ByteView in, std::size_t& pos);

// Skips the elements of the container whose head `item` was just read; `depth` is the
// budget of the container itself (at least 1 for it to be read).
Result<void> skip_elements(vorlane_core::ByteView in, std::size_t& pos, const Item& item,
                           std::uint32_t depth);

// One whole value within the depth budget `depth`: its head, with a container's elements
// skipped.
Result<Item> read_value(vorlane_core::ByteView in, std::size_t& pos, std::uint32_t depth);

void write_map_len(vorlane_core::Bytes& out, std::uint32_t count);
// The shortest form of a signed integer.
void write_int(vorlane_core::Bytes& out, std::int64_t value);

}  // namespace vorlane_std::msgpack_items
