/*
 * Encodes and decodes MessagePack over a byte view and a position the caller holds. Every reader
 * starts with take_type for the type byte, then reads big-endian fields with take_be and bounds
 * any data slice against the bytes left with take_sized or take_fixed. read_item decodes the head
 * of any value; skip_value, read_value_head and read_raw_value recurse through containers on top
 * of it, spending one unit of a depth budget per level, and read_value builds an owning tree from
 * the same heads. Writers choose a form from the value's range and emit fields with put_be, and
 * write_value visits the tree's variant recursively.
 */
#include "core/src/msgpack.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>

namespace vorlane_core::msgpack {

namespace {

// Every reader returns its error through this; std::unexpected converts into a failed Result of
// whatever value type the caller returns.
std::unexpected<DecodeError> fail(DecodeError e) {
    return std::unexpected(e);
}

// Reads an n-byte big-endian number at `pos` and moves past it; false (position unchanged)
// when it doesn't fit.
bool take_be(ByteView in, std::size_t& pos, std::size_t n, std::uint64_t& value) {
    // Written as n > size - pos rather than pos + n > size, so a large n cannot wrap the sum. With
    // size 10, pos 8 and n 4, the test is 4 > 2, so it fails and pos is left alone.
    if (n > in.size() - pos) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v = (v << 8) | in[pos + i];
    pos += n;
    value = v;
    return true;
}

// The type byte at `pos`, consumed; EndOfInput (position unchanged) at or past the end.
Result<std::uint8_t> take_type(ByteView in, std::size_t& pos) {
    if (pos >= in.size()) return fail(DecodeError::EndOfInput);
    // Post-increment consumes the type byte, so a later failure in the caller leaves the position
    // just after it.
    return in[pos++];
}

// A length field of `width` bytes, then that many data bytes; gives the data. A length field
// that doesn't fit leaves the position where it was, data that runs past the end leaves it
// after the length field.
Result<ByteView> take_sized(ByteView in, std::size_t& pos, std::size_t width) {
    std::uint64_t len = 0;
    if (!take_be(in, pos, width, len)) return fail(DecodeError::EndOfInput);
    // The claimed length is compared with what is left after the length field. A short input
    // claiming 0xFFFFFFFF bytes fails here rather than yielding a view past the end.
    if (len > in.size() - pos) return fail(DecodeError::EndOfInput);
    // The cast cannot cut len, because the check above keeps it within size - pos, which is a
    // size_t.
    ByteView data = in.subspan(pos, static_cast<std::size_t>(len));
    pos += static_cast<std::size_t>(len);
    return data;
}

// Like take_sized, but n comes from the type byte itself (fixstr, fixext), so there is no length
// field to read first.
Result<ByteView> take_fixed(ByteView in, std::size_t& pos, std::size_t n) {
    if (n > in.size() - pos) return fail(DecodeError::EndOfInput);
    ByteView data = in.subspan(pos, n);
    pos += n;
    return data;
}

void put_be(Bytes& out, std::uint64_t value, std::size_t n) {
    // i counts down from n - 1 to 0, so the most significant byte goes first: 0x0102 with n 2
    // writes 0x01 then 0x02. Bits above 8n are dropped, so callers choose n from the value's
    // range.
    for (std::size_t i = n; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Type byte and big-endian length for the str/bin families: `forms` holds the type bytes of
// the 1-, 2- and 4-byte length forms.
void put_sized_header(Bytes& out, std::size_t len, const std::uint8_t (&forms)[3]) {
    // Thresholds follow the field widths. A length of 300 fails the first test, takes forms[1] and
    // is written as 0x01 0x2C.
    if (len < 0x100) {
        out.push_back(forms[0]);
        put_be(out, len, 1);
    } else if (len <= 0xFFFF) {
        out.push_back(forms[1]);
        put_be(out, len, 2);
    } else if (len <= 0xFFFFFFFFu) {
        out.push_back(forms[2]);
        put_be(out, len, 4);
    } else {
        // No form can carry the length; writing a cut length would corrupt the output.
        std::abort();
    }
}

void append(Bytes& out, const std::uint8_t* data, std::size_t n) {
    out.insert(out.end(), data, data + n);
}

}  // namespace

Result<std::uint64_t> read_uint(ByteView in, std::size_t& pos) {
    auto type = take_type(in, pos);
    if (!type) return fail(type.error());
    const std::uint8_t t = *type;
    if (t <= 0x7F) return t;
    // Negative fixints (0xE0 and up) and the signed forms 0xD0-0xD3 fall outside 0xCC-0xCF and are
    // refused, even when their value is non-negative.
    if (t < 0xCC || t > 0xCF) return fail(DecodeError::WrongType);
    std::uint64_t v = 0;
    // Shifting 1 left by t - 0xCC maps 0xCC-0xCF to widths 1, 2, 4 and 8; 0xCE gives 1 << 2 = 4
    // bytes.
    if (!take_be(in, pos, std::size_t{1} << (t - 0xCC), v)) return fail(DecodeError::EndOfInput);
    return v;
}

Result<double> read_f64(ByteView in, std::size_t& pos) {
    auto type = take_type(in, pos);
    if (!type) return fail(type.error());
    std::uint64_t bits = 0;
    if (*type == 0xCA) {
        if (!take_be(in, pos, 4, bits)) return fail(DecodeError::EndOfInput);
        // The low 32 bits are reinterpreted as an IEEE single, then widened; every float value is
        // representable as a double.
        return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
    }
    if (*type == 0xCB) {
        if (!take_be(in, pos, 8, bits)) return fail(DecodeError::EndOfInput);
        return std::bit_cast<double>(bits);
    }
    return fail(DecodeError::WrongType);
}

Result<ByteView> read_bin(ByteView in, std::size_t& pos) {
    auto type = take_type(in, pos);
    if (!type) return fail(type.error());
    // The three bin forms differ only in the width of their length field: 1, 2 or 4 bytes.
    switch (*type) {
        case 0xC4:
            return take_sized(in, pos, 1);
        case 0xC5:
            return take_sized(in, pos, 2);
        case 0xC6:
            return take_sized(in, pos, 4);
        default:
            return fail(DecodeError::WrongType);
    }
}

Result<ByteView> read_str(ByteView in, std::size_t& pos) {
    auto type = take_type(in, pos);
    if (!type) return fail(type.error());
    const std::uint8_t t = *type;
    // fixstr is 101xxxxx. The 0xE0 mask tests the top three bits and the low five give a length of
    // 0 to 31, so 0xA5 reads 5 data bytes.
    if ((t & 0xE0) == 0xA0) return take_fixed(in, pos, t & 0x1F);
    if (t == 0xD9) return take_sized(in, pos, 1);
    if (t == 0xDA) return take_sized(in, pos, 2);
    return fail(DecodeError::WrongType);
}

Result<std::uint32_t> read_array_len(ByteView in, std::size_t& pos) {
    auto type = take_type(in, pos);
    if (!type) return fail(type.error());
    const std::uint8_t t = *type;
    // fixarray is 1001xxxx, carrying a count of 0 to 15 in the low nibble.
    if ((t & 0xF0) == 0x90) return t & 0x0F;
    std::size_t width = 0;
    if (t == 0xDC)
        width = 2;
    else if (t == 0xDD)
        width = 4;
    else
        return fail(DecodeError::WrongType);
    std::uint64_t n = 0;
    if (!take_be(in, pos, width, n)) return fail(DecodeError::EndOfInput);
    // A 4-byte field always fits a uint32, so the cast keeps the value; the count is not compared
    // with the bytes left.
    return static_cast<std::uint32_t>(n);
}

// Integers beyond 2^53 in magnitude become the nearest double, so distinct large integers can
// compare equal here.
std::optional<double> Item::number() const {
    switch (kind) {
        case Kind::UInt:
            return static_cast<double>(uint);
        case Kind::Int:
            return static_cast<double>(sint);
        case Kind::Float32:
        case Kind::Float64:
            return real;
        default:
            return std::nullopt;
    }
}

Result<Item> read_item(ByteView in, std::size_t& pos) {
    auto type = take_type(in, pos);
    if (!type) return fail(type.error());
    const std::uint8_t t = *type;
    Item item;
    // Sets kind and data on the shared item and returns a copy. On a failed slice the error passes
    // through and item is left untouched.
    auto with_data = [&](Kind kind, Result<ByteView> data) -> Result<Item> {
        if (!data) return fail(data.error());
        item.kind = kind;
        item.data = *data;
        return item;
    };
    // len_width is 0 for the fixext forms, whose size is passed as fixed; otherwise the length is
    // read from a field of that width.
    auto ext = [&](std::size_t len_width, std::size_t fixed) -> Result<Item> {
        std::uint64_t len = fixed;
        if (len_width != 0 && !take_be(in, pos, len_width, len))
            return fail(DecodeError::EndOfInput);
        // The type byte counts with the data: when either is missing the position stays just
        // after the length field, as for a str or bin.
        if (len >= in.size() - pos) return fail(DecodeError::EndOfInput);
        // The ext type is a signed byte, so 0xFF reads as -1. The >= test above kept one byte for
        // it plus len data bytes, so take_fixed below always has room.
        item.ext_type = static_cast<std::int8_t>(in[pos++]);
        return with_data(Kind::Ext, take_fixed(in, pos, static_cast<std::size_t>(len)));
    };
    // Only the head is read: the count is stored and the elements stay in the input for the caller
    // to read or skip.
    auto container = [&](Kind kind, std::uint64_t count) -> Result<Item> {
        item.kind = kind;
        item.count = count;
        return item;
    };

    if (t <= 0x7F) {
        item.kind = Kind::UInt;
        item.uint = t;
        return item;
    }
    // Negative fixint is 111xxxxx; read as int8 it gives -32 to -1, so 0xE0 is -32 and 0xFF is -1.
    if (t >= 0xE0) {
        item.kind = Kind::Int;
        item.sint = static_cast<std::int8_t>(t);
        return item;
    }
    // For a map the count is the number of key-value pairs, not the number of values that follow.
    if ((t & 0xF0) == 0x80) return container(Kind::Map, t & 0x0F);
    if ((t & 0xF0) == 0x90) return container(Kind::Array, t & 0x0F);
    if ((t & 0xE0) == 0xA0) return with_data(Kind::Str, take_fixed(in, pos, t & 0x1F));

    // Scratch for the fixed-width number forms below.
    std::uint64_t v = 0;
    switch (t) {
        case 0xC0:
            // An Item is Nil by default, so nil needs nothing set.
            return item;
        case 0xC2:
        case 0xC3:
            item.kind = Kind::Bool;
            item.boolean = t == 0xC3;
            return item;
        case 0xC4:
        case 0xC5:
        case 0xC6:
            // 0xC4, 0xC5 and 0xC6 give length widths 1 << 0, 1 << 1 and 1 << 2, that is 1, 2 and 4
            // bytes.
            return with_data(Kind::Bin, take_sized(in, pos, std::size_t{1} << (t - 0xC4)));
        case 0xC7:
        case 0xC8:
        case 0xC9:
            // ext 8/16/32: 0xC7, 0xC8 and 0xC9 give length widths of 1, 2 and 4 bytes.
            return ext(std::size_t{1} << (t - 0xC7), 0);
        case 0xCA:
            if (!take_be(in, pos, 4, v)) return fail(DecodeError::EndOfInput);
            item.kind = Kind::Float32;
            item.real = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(v)));
            return item;
        case 0xCB:
            if (!take_be(in, pos, 8, v)) return fail(DecodeError::EndOfInput);
            item.kind = Kind::Float64;
            item.real = std::bit_cast<double>(v);
            return item;
        case 0xCC:
        case 0xCD:
        case 0xCE:
        case 0xCF:
            if (!take_be(in, pos, std::size_t{1} << (t - 0xCC), v))
                return fail(DecodeError::EndOfInput);
            item.kind = Kind::UInt;
            item.uint = v;
            return item;
        case 0xD0:
        case 0xD1:
        case 0xD2:
        case 0xD3: {
            // 0xD0-0xD3 give field widths of 1, 2, 4 and 8 bytes.
            const std::size_t n = std::size_t{1} << (t - 0xD0);
            if (!take_be(in, pos, n, v)) return fail(DecodeError::EndOfInput);
            // Sign-extended from the field's width.
            const unsigned shift = static_cast<unsigned>(64 - 8 * n);
            item.kind = Kind::Int;
            // The left shift puts the field's top bit in bit 63, and the arithmetic right shift
            // copies it back down. For 0xD0 0xFF, n is 1 and shift 56: 0xFF << 56 is negative as
            // int64, and >> 56 gives -1. With n 8 the shift is 0 and v is kept.
            item.sint = static_cast<std::int64_t>(v << shift) >> shift;
            return item;
        }
        case 0xD4:
        case 0xD5:
        case 0xD6:
        case 0xD7:
        case 0xD8:
            // fixext: 0xD4-0xD8 carry 1, 2, 4, 8 or 16 data bytes, and no length field.
            return ext(0, std::size_t{1} << (t - 0xD4));
        case 0xD9:
        case 0xDA:
        case 0xDB:
            // str 8/16/32 with widths 1, 2 and 4; unlike read_str, this accepts 0xDB.
            return with_data(Kind::Str, take_sized(in, pos, std::size_t{1} << (t - 0xD9)));
        case 0xDC:
        case 0xDD:
        case 0xDE:
        case 0xDF: {
            const bool map = t >= 0xDE;
            // 2 << 0 and 2 << 1 give the 2- and 4-byte count fields: 0xDC and 0xDE use 2 bytes,
            // 0xDD and 0xDF use 4.
            if (!take_be(in, pos, std::size_t{2} << (t - (map ? 0xDE : 0xDC)), v))
                return fail(DecodeError::EndOfInput);
            return container(map ? Kind::Map : Kind::Array, v);
        }
        default:
            // 0xC1 is never used.
            return fail(DecodeError::WrongType);
    }
}

Result<void> skip_elements(ByteView in, std::size_t& pos, const Item& item, std::uint32_t depth) {
    // A scalar has nothing to skip, so it succeeds even with a budget of 0.
    if (!item.is_container()) return {};
    // The container itself needs one unit, and its elements are skipped with one fewer.
    if (depth == 0) return fail(DecodeError::TooDeep);
    // A map holds two values per entry. The count is at most 2^32 - 1, so doubling it cannot
    // overflow 64 bits.
    const std::uint64_t n = item.kind == Kind::Map ? 2 * item.count : item.count;
    // Each element takes at least one byte, so a count beyond the input stops at its end.
    for (std::uint64_t i = 0; i < n; ++i)
        if (auto r = skip_value(in, pos, depth - 1); !r) return r;
    return {};
}

Result<Item> read_value_head(ByteView in, std::size_t& pos, std::uint32_t depth) {
    auto item = read_item(in, pos);
    if (!item) return item;
    // On success the position is past the whole value, while the returned head still carries the
    // container's count.
    if (auto r = skip_elements(in, pos, *item, depth); !r) return fail(r.error());
    return item;
}

Result<void> skip_value(ByteView in, std::size_t& pos, std::uint32_t depth) {
    auto item = read_item(in, pos);
    if (!item) return fail(item.error());
    // skip_elements recurses back into skip_value, so each nesting level costs a stack frame and a
    // unit of depth.
    return skip_elements(in, pos, *item, depth);
}

Result<ByteView> read_raw_value(ByteView in, std::size_t& pos) {
    // The returned view runs from the type byte to the end of the last nested element: 0x92 0x01
    // 0x02 gives all three bytes.
    const std::size_t start = pos;
    auto r = skip_value(in, pos, kMaxDepth);
    if (!r) return fail(r.error());
    return in.subspan(start, pos - start);
}

void write_uint(Bytes& out, std::uint64_t value) {
    // 200 is written as 0xCC 0xC8, and 70000 as 0xCE followed by four bytes.
    if (value <= 0x7F) {
        out.push_back(static_cast<std::uint8_t>(value));
    } else if (value <= 0xFF) {
        out.push_back(0xCC);
        put_be(out, value, 1);
    } else if (value <= 0xFFFF) {
        out.push_back(0xCD);
        put_be(out, value, 2);
    } else if (value <= 0xFFFFFFFFu) {
        out.push_back(0xCE);
        put_be(out, value, 4);
    } else {
        out.push_back(0xCF);
        put_be(out, value, 8);
    }
}

void write_f64(Bytes& out, double value) {
    // Always nine bytes, even for values a float could hold exactly.
    out.push_back(0xCB);
    put_be(out, std::bit_cast<std::uint64_t>(value), 8);
}

void write_bin_header(Bytes& out, std::size_t len) {
    static constexpr std::uint8_t kForms[3] = {0xC4, 0xC5, 0xC6};
    put_sized_header(out, len, kForms);
}

void write_bin(Bytes& out, ByteView data) {
    write_bin_header(out, data.size());
    append(out, data.data(), data.size());
}

void write_str(Bytes& out, std::string_view text) {
    // fixstr has five length bits, so 31 bytes is written as 0xBF and 32 takes the 0xD9 form.
    if (text.size() < 32) {
        out.push_back(static_cast<std::uint8_t>(0xA0 | text.size()));
    } else {
        static constexpr std::uint8_t kForms[3] = {0xD9, 0xDA, 0xDB};
        // Texts of 65536 bytes or more get 0xDB, which read_str refuses but read_item and
        // read_value accept.
        put_sized_header(out, text.size(), kForms);
    }
    // The bytes are copied as they are, with no UTF-8 check.
    append(out, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void write_array_len(Bytes& out, std::uint32_t count) {
    // 0x90 | n is only an array header below 16 (0x90 | 16 would read as an empty array), so
    // larger counts take the 16- or 32-bit form.
    if (count < 16) {
        // The low nibble holds the count, so 15 is written as 0x9F.
        out.push_back(static_cast<std::uint8_t>(0x90 | count));
    } else if (count <= 0xFFFF) {
        out.push_back(0xDC);
        put_be(out, count, 2);
    } else {
        out.push_back(0xDD);
        put_be(out, count, 4);
    }
}

void write_nil(Bytes& out) {
    out.push_back(0xC0);
}

void write_int(Bytes& out, std::int64_t value) {
    if (value >= 0) {
        write_uint(out, static_cast<std::uint64_t>(value));
        return;
    }
    // Two's complement bits: put_be's low bytes are exactly the signed field, so -1 gives 0xFF in
    // any width.
    const auto bits = static_cast<std::uint64_t>(value);
    if (value >= -32) {
        // -32 to -1 have a low byte of 0xE0 to 0xFF, which is the negative fixint range: -5 is
        // written as 0xFB.
        out.push_back(static_cast<std::uint8_t>(bits));
    } else if (value >= INT8_MIN) {
        out.push_back(0xD0);
        // -100 is written as 0xD0 0x9C.
        put_be(out, bits, 1);
    } else if (value >= INT16_MIN) {
        out.push_back(0xD1);
        put_be(out, bits, 2);
    } else if (value >= INT32_MIN) {
        out.push_back(0xD2);
        put_be(out, bits, 4);
    } else {
        out.push_back(0xD3);
        put_be(out, bits, 8);
    }
}

void write_bool(Bytes& out, bool value) {
    out.push_back(value ? 0xC3 : 0xC2);
}

void write_map_len(Bytes& out, std::uint32_t count) {
    if (count < 16) {
        // fixmap is 1000xxxx with the pair count in the low nibble.
        out.push_back(static_cast<std::uint8_t>(0x80 | count));
    } else if (count <= 0xFFFF) {
        out.push_back(0xDE);
        put_be(out, count, 2);
    } else {
        out.push_back(0xDF);
        put_be(out, count, 4);
    }
}

namespace {

// Elements of a container whose count the input claims: room is made only as they arrive,
// with a first reservation no larger than the bytes left (each element takes at least one).
template <class Container>
void reserve_claimed(Container& c, std::uint64_t claimed, std::size_t bytes_left) {
    // A claimed count cannot make the first reservation larger than this; the vector grows past it
    // as elements actually arrive.
    constexpr std::uint64_t kFirstReservation = 1024;
    // A claim of a million elements with 50 bytes left reserves 50; a claim of 3 reserves 3.
    c.reserve(static_cast<std::size_t>(
        std::min({claimed, kFirstReservation, std::uint64_t{bytes_left}})));
}

Result<Value> read_elements(ByteView in, std::size_t& pos, std::uint64_t count, bool map,
                            std::uint32_t depth) {
    // Checked before reserving, so a container too deep allocates nothing.
    if (depth == 0) return fail(DecodeError::TooDeep);
    if (map) {
        Value::Map entries;
        reserve_claimed(entries, count, in.size() - pos);
        for (std::uint64_t i = 0; i < count; ++i) {
            // Key before value, as on the wire; repeated keys are all kept.
            auto key = read_value(in, pos, depth - 1);
            if (!key) return fail(key.error());
            auto val = read_value(in, pos, depth - 1);
            if (!val) return fail(val.error());
            entries.emplace_back(std::move(*key), std::move(*val));
        }
        return Value{std::move(entries)};
    }
    Value::Array items;
    reserve_claimed(items, count, in.size() - pos);
    for (std::uint64_t i = 0; i < count; ++i) {
        auto item = read_value(in, pos, depth - 1);
        if (!item) return fail(item.error());
        items.push_back(std::move(*item));
    }
    return Value{std::move(items)};
}

Value str_value(ByteView data) {
    // Copies the bytes out of the input, so the Str outlives the buffer being read.
    return Value{Str{std::string(reinterpret_cast<const char*>(data.data()), data.size())}};
}

}  // namespace

Result<Value> read_value(ByteView in, std::size_t& pos, std::uint32_t depth) {
    auto item = read_item(in, pos);
    if (!item) return fail(item.error());
    switch (item->kind) {
        case Kind::Nil:
            return Value{Nil{}};
        case Kind::Bool:
            return Value{item->boolean};
        case Kind::UInt:
            return Value{item->uint};
        case Kind::Int:
            return Value{item->sint};
        case Kind::Float32:
            // Narrowing back to float is exact, since the value was widened from a float; writing
            // it again gives 0xCA as it was read.
            return Value{static_cast<float>(item->real)};
        case Kind::Float64:
            return Value{item->real};
        case Kind::Str:
            return str_value(item->data);
        case Kind::Bin:
            return Value{to_bytes(item->data)};
        case Kind::Ext:
            return Value{Ext{item->ext_type, to_bytes(item->data)}};
        case Kind::Array:
        case Kind::Map:
            // The elements are read here, so a container's value includes all of them and the
            // position ends after the last one.
            return read_elements(in, pos, item->count, item->kind == Kind::Map, depth);
    }
    // Reached only if kind holds a value outside the enumerators handled above.
    return fail(DecodeError::WrongType);
}

void write_value(Bytes& out, const Value& value) {
    struct Writer {
        Bytes& out;
        void operator()(Nil) const { write_nil(out); }
        void operator()(bool b) const { write_bool(out, b); }
        void operator()(std::int64_t i) const { write_int(out, i); }
        void operator()(std::uint64_t u) const { write_uint(out, u); }
        // Kept as 0xCA, so a Float32 that was read stays four bytes when written back.
        void operator()(float f) const {
            out.push_back(0xCA);
            put_be(out, std::bit_cast<std::uint32_t>(f), 4);
        }
        void operator()(double d) const { write_f64(out, d); }
        void operator()(const Str& s) const { write_str(out, s.bytes); }
        void operator()(const Bytes& b) const { write_bin(out, b); }
        void operator()(const Value::Array& a) const {
            // Each element is written after the header by recursion, so a tree nested n levels
            // uses n stack frames.
            write_array_len(out, checked_count(a.size()));
            for (const auto& item : a)
                write_value(out, item);
        }
        void operator()(const Value::Map& m) const {
            write_map_len(out, checked_count(m.size()));
            for (const auto& [k, v] : m) {
                write_value(out, k);
                write_value(out, v);
            }
        }
        void operator()(const Ext& e) const {
            const std::size_t n = e.data.size();
            // These are exactly the fixext sizes; any other size, 0 included, takes an ext 8/16/32
            // header.
            const bool fixed = n == 1 || n == 2 || n == 4 || n == 8 || n == 16;
            if (fixed) {
                // For a power of two, countr_zero is its log2: 1 gives 0xD4, 2 gives 0xD5, 4 gives
                // 0xD6, 8 gives 0xD7 and 16 gives 0xD8.
                out.push_back(static_cast<std::uint8_t>(0xD4 + std::countr_zero(n)));
            } else {
                static constexpr std::uint8_t kForms[3] = {0xC7, 0xC8, 0xC9};
                put_sized_header(out, n, kForms);
            }
            // The type byte follows the header in both forms, then the data.
            out.push_back(static_cast<std::uint8_t>(e.type));
            append(out, e.data.data(), n);
        }
        // No form carries a count of 2^32 or more; a cut count would corrupt the output.
        static std::uint32_t checked_count(std::size_t n) {
            if (n > 0xFFFFFFFFu) std::abort();
            return static_cast<std::uint32_t>(n);
        }
    };
    // Dispatches on the variant's active type to the matching Writer overload.
    std::visit(Writer{out}, value.v);
}

}  // namespace vorlane_core::msgpack
