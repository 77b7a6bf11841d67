/*
 * Decodes MessagePack one header at a time: read_item reads a type byte and the fixed fields after
 * it, advances `pos`, and returns an Item whose `data` views the input rather than copying it, so
 * the input must outlive the Item. For a map or array only the element count is read. read_value
 * then skips the elements through vorlane_core::msgpack::skip_value, bounded by `depth`, leaving
 * `pos` after the whole value. write_map_len and write_int append the shortest encoding of a map
 * header or an integer.
 */
#include "std/src/storage/msgpack_items.hpp"

#include <bit>

namespace vorlane_std::msgpack_items {

using vorlane_core::Bytes;
using vorlane_core::ByteView;

namespace {

std::unexpected<DecodeError> fail(DecodeError e) {
    return std::unexpected(e);
}

// Reads an n-byte big-endian number; for example, 0x01 0x02 with n 2 gives 258. `pos` must not
// exceed the input's size, so the subtraction cannot wrap. On failure `pos` and `value` are left
// unchanged.
bool take_be(ByteView in, std::size_t& pos, std::size_t n, std::uint64_t& value) {
    if (n > in.size() - pos) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v = (v << 8) | in[pos + i];
    pos += n;
    value = v;
    return true;
}

// `n` data bytes at the position.
Result<ByteView> take(ByteView in, std::size_t& pos, std::uint64_t n) {
    // The 64-bit length is compared before narrowing, so a length too large for size_t fails
    // instead of being cut.
    if (n > in.size() - pos) return fail(DecodeError::EndOfInput);
    ByteView data = in.subspan(pos, static_cast<std::size_t>(n));
    pos += static_cast<std::size_t>(n);
    return data;
}

// A `width`-byte length, then that many data bytes.
Result<ByteView> take_sized(ByteView in, std::size_t& pos, std::size_t width) {
    std::uint64_t len = 0;
    if (!take_be(in, pos, width, len)) return fail(DecodeError::EndOfInput);
    return take(in, pos, len);
}

Item of_kind(Kind kind) {
    Item item;
    item.kind = kind;
    return item;
}

// Non-negative values become UInt whatever their encoding, so 0xD0 0x05 and 0x05 decode alike.
Item signed_item(std::int64_t v) {
    Item item;
    if (v >= 0) {
        item.kind = Kind::UInt;
        item.uint = static_cast<std::uint64_t>(v);
    } else {
        item.kind = Kind::NegInt;
        item.sint = v;
    }
    return item;
}

}  // namespace

// Any numeric kind as a double; other kinds give no value.
std::optional<double> Item::number() const {
    switch (kind) {
        case Kind::UInt:
            return static_cast<double>(uint);
        case Kind::NegInt:
            return static_cast<double>(sint);
        case Kind::Float:
            return real;
        default:
            return std::nullopt;
    }
}

Result<Item> read_item(ByteView in, std::size_t& pos) {
    if (pos >= in.size()) return fail(DecodeError::EndOfInput);
    const std::uint8_t t = in[pos++];
    Item item;
    if (t <= 0x7F) {
        item.kind = Kind::UInt;
        item.uint = t;
        return item;
    }
    // Negative fixint: the byte is read as int8, so 0xFF gives -1 and 0xE0 gives -32.
    if (t >= 0xE0) return signed_item(static_cast<std::int8_t>(t));
    // 0x80–0x8F are fixmaps and 0x90–0x9F fixarrays. The low four bits are the count, whose
    // elements are not read here.
    if (t <= 0x8F || (t >= 0x90 && t <= 0x9F)) {
        item.kind = t <= 0x8F ? Kind::Map : Kind::Array;
        item.count = t & 0x0F;
        return item;
    }
    // 0xA0–0xBF are fixstr, with the length in the low five bits; for example, 0xA3 takes three
    // bytes.
    if (t <= 0xBF) {
        auto data = take(in, pos, t & 0x1F);
        if (!data) return fail(data.error());
        item.kind = Kind::Str;
        item.data = *data;
        return item;
    }
    std::uint64_t v = 0;
    switch (t) {
        case 0xC0:
            return of_kind(Kind::Nil);
        case 0xC2:
        case 0xC3:
            item.kind = Kind::Bool;
            item.boolean = t == 0xC3;
            return item;
        case 0xC4:
        case 0xC5:
        case 0xC6:
        case 0xD9:
        case 0xDA:
        case 0xDB: {
            const bool bin = t <= 0xC6;
            // Widths of 1, 2 or 4 bytes: 0xC4, 0xC5 and 0xC6 for bin, and 0xD9, 0xDA and 0xDB for
            // str.
            const std::size_t width = std::size_t{1} << (bin ? t - 0xC4 : t - 0xD9);
            auto data = take_sized(in, pos, width);
            if (!data) return fail(data.error());
            item.kind = bin ? Kind::Bin : Kind::Str;
            item.data = *data;
            return item;
        }
        case 0xC7:
        case 0xC8:
        case 0xC9: {
            const std::size_t width = std::size_t{1} << (t - 0xC7);
            if (!take_be(in, pos, width, v)) return fail(DecodeError::EndOfInput);
            // The length counts only the data, so one more byte is taken for the type byte, which
            // subspan(1) then drops.
            auto data = take(in, pos, v + 1);
            if (!data) return fail(data.error());
            item.kind = Kind::Ext;
            item.data = data->subspan(1);
            return item;
        }
        case 0xCA:
        case 0xCB:
            // 0xCA holds a 32-bit float, widened to double; 0xCB holds a 64-bit double.
            if (!take_be(in, pos, t == 0xCA ? 4 : 8, v)) return fail(DecodeError::EndOfInput);
            item.kind = Kind::Float;
            item.real =
                t == 0xCA ? static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(v)))
                          : std::bit_cast<double>(v);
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
            const std::size_t width = std::size_t{1} << (t - 0xD0);
            if (!take_be(in, pos, width, v)) return fail(DecodeError::EndOfInput);
            // Sign-extend from the field's width.
            const unsigned shift = static_cast<unsigned>(64 - 8 * width);
            // For example, 0xD0 0xFE gives width 1 and shift 56; shifting 0xFE up and
            // arithmetically back down gives -2.
            return signed_item(static_cast<std::int64_t>(v << shift) >> shift);
        }
        case 0xD4:
        case 0xD5:
        case 0xD6:
        case 0xD7:
        case 0xD8: {
            // Fixext 0xD4–0xD8 carry 1, 2, 4, 8 or 16 data bytes after the type byte.
            auto data = take(in, pos, 1 + (std::uint64_t{1} << (t - 0xD4)));
            if (!data) return fail(data.error());
            item.kind = Kind::Ext;
            item.data = data->subspan(1);
            return item;
        }
        case 0xDC:
        case 0xDD:
        case 0xDE:
        case 0xDF:
            // 0xDC and 0xDE have 16-bit counts and 0xDD and 0xDF 32-bit ones, told apart by the
            // lowest bit.
            if (!take_be(in, pos, (t & 1) ? 4 : 2, v)) return fail(DecodeError::EndOfInput);
            item.kind = t <= 0xDD ? Kind::Array : Kind::Map;
            item.count = v;
            return item;
        default:
            // 0xC1 is never used.
            return fail(DecodeError::WrongType);
    }
}

// Scalars need no skipping. A container with no depth left fails with TooDeep, even when it is
// empty.
Result<void> skip_elements(ByteView in, std::size_t& pos, const Item& item, std::uint32_t depth) {
    if (!item.is_container()) return {};
    if (depth == 0) return fail(DecodeError::TooDeep);
    // A map holds count keys and count values, so twice its count are skipped.
    const std::uint64_t n = item.kind == Kind::Map ? 2 * item.count : item.count;
    // Each element takes at least one byte, so a count beyond the input stops at its end.
    for (std::uint64_t i = 0; i < n; ++i)
        if (auto r = vorlane_core::msgpack::skip_value(in, pos, depth - 1); !r) return r;
    return {};
}

// Reads the header and, for a container, skips past its elements, so `pos` ends after the whole
// value while the returned Item keeps only the count.
Result<Item> read_value(ByteView in, std::size_t& pos, std::uint32_t depth) {
    auto item = read_item(in, pos);
    if (!item) return item;
    if (auto r = skip_elements(in, pos, *item, depth); !r) return fail(r.error());
    return item;
}

// For example, 5 gives 0x85, 300 gives 0xDE 0x01 0x2C, and 70000 gives 0xDF followed by four
// big-endian bytes.
void write_map_len(Bytes& out, std::uint32_t count) {
    if (count < 16) {
        out.push_back(static_cast<std::uint8_t>(0x80 | count));
    } else if (count <= 0xFFFF) {
        out.push_back(0xDE);
        out.push_back(static_cast<std::uint8_t>(count >> 8));
        out.push_back(static_cast<std::uint8_t>(count));
    } else {
        out.push_back(0xDF);
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(count >> shift));
    }
}

void write_int(Bytes& out, std::int64_t value) {
    if (value >= 0) {
        vorlane_core::msgpack::write_uint(out, static_cast<std::uint64_t>(value));
        return;
    }
    // From -32 to -1 a single negative fixint byte is written; for example, -5 gives 0xFB.
    if (value >= -32) {
        out.push_back(static_cast<std::uint8_t>(value));
        return;
    }
    std::size_t width = 8;
    std::uint8_t type = 0xD3;
    // Otherwise the narrowest signed width that holds the value is used: -200 is below INT8_MIN
    // but fits in 16 bits, giving 0xD1 0xFF 0x38.
    if (value >= INT8_MIN) {
        width = 1;
        type = 0xD0;
    } else if (value >= INT16_MIN) {
        width = 2;
        type = 0xD1;
    } else if (value >= INT32_MIN) {
        width = 4;
        type = 0xD2;
    }
    out.push_back(type);
    const auto bits = static_cast<std::uint64_t>(value);
    // Writes the low `width` bytes of the two's-complement value, most significant first.
    for (std::size_t i = width; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

}  // namespace vorlane_std::msgpack_items
