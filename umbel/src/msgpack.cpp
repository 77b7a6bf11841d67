/*
 * Decodes single MessagePack items at a caller-held 64-bit position, returning numbers, or views
 * into the input for text, bytes and raw values. The helpers available and be check bounds and
 * read big-endian length and number fields. field_width maps each sized marker to the width of its
 * length or count field, and peek_int decodes every integer form without moving the position, for
 * read_uint and read_number. skip_value walks one whole value, recursing into arrays and maps with
 * a shrinking depth budget, and read_raw_value uses it to return the bytes of a value it has
 * passed.
 */
#include "umbel/src/msgpack.hpp"

#include <bit>
#include <limits>

#include "std/src/utf8.hpp"

namespace vorlane_umbel::msgpack {

namespace {

// A position of 2^64 - 1 is refused as OutOfRange by read_nil, read_bool and skip_value before any
// size test.
constexpr std::uint64_t kMaxPos = std::numeric_limits<std::uint64_t>::max();

// Wraps a read error into the unexpected value of a ReadResult.
std::unexpected<MsgpackReadError> fail(MsgpackReadError e) {
    return std::unexpected(e);
}

// Whether `len` bytes are there from `at` on. Never overflows: `at` is at most the size here.
bool available(ByteView in, std::uint64_t at, std::uint64_t len) {
    // The first test makes `in.size() - at` safe to compute. Size 10, at 8, len 3: 3 <= 2 fails,
    // so 3 bytes are not there.
    return at <= in.size() && len <= in.size() - at;
}

// An n-byte big-endian field at `at`; the caller has checked it is there.
std::uint64_t be(ByteView in, std::uint64_t at, unsigned n) {
    // Shifts in one byte at a time, most significant first: bytes 0x01 0x02 give 0x0102 = 258.
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i)
        v = (v << 8) | in[at + i];
    return v;
}

// Width of the length or count field that follows a sized marker.
unsigned field_width(std::uint8_t m) {
    // 1 for the 8-bit forms of bin, ext and str; 2 for the 16-bit forms of bin, ext, str, array
    // and map; 4 for everything else, which callers pass only for the 32-bit forms.
    switch (m) {
        case 0xc4:
        case 0xc7:
        case 0xd9:
            return 1;
        case 0xc5:
        case 0xc8:
        case 0xda:
        case 0xdc:
        case 0xde:
            return 2;
        default:
            return 4;
    }
}

// The integer forms shared by read_uint and read_number: the value, as unsigned when the form
// is unsigned or the signed value is not negative, else as signed. `pos` is not moved.
struct RawInt {
    bool negative = false;
    std::uint64_t u = 0;
    std::int64_t s = 0;
    unsigned size = 0;  // bytes taken, marker included
};

// Absent with WrongType for a marker that is no integer; Truncated when the number is cut.
ReadResult<RawInt> peek_int(ByteView in, std::uint64_t p) {
    // The caller has already checked `p` is inside the input, so the marker read needs no test.
    const std::uint8_t m = in[p];
    RawInt r;
    // Positive fixint: the marker itself is the value, 0 to 127.
    if (m <= 0x7f) {
        r.u = m;
        r.size = 1;
        return r;
    }
    // Negative fixint: 0xe0 to 0xff read as int8 give -32 to -1.
    if (m >= 0xe0) {
        r.negative = true;
        r.s = static_cast<std::int8_t>(m);
        r.size = 1;
        return r;
    }
    unsigned width = 0;
    bool is_signed = false;
    switch (m) {
        case 0xcc:
            width = 1;
            break;
        case 0xcd:
            width = 2;
            break;
        case 0xce:
            width = 4;
            break;
        case 0xcf:
            width = 8;
            break;
        case 0xd0:
            width = 1;
            is_signed = true;
            break;
        case 0xd1:
            width = 2;
            is_signed = true;
            break;
        case 0xd2:
            width = 4;
            is_signed = true;
            break;
        case 0xd3:
            width = 8;
            is_signed = true;
            break;
        default:
            // Floats, strings and every other marker are not integers here; read_number handles
            // floats before calling this.
            return fail(MsgpackReadError::WrongType);
    }
    // The marker is at `p`, the value's bytes from `p + 1`; a short value fails without moving
    // anything.
    if (!available(in, p + 1, width)) return fail(MsgpackReadError::Truncated);
    const std::uint64_t raw = be(in, p + 1, width);
    r.size = 1 + width;
    if (!is_signed) {
        r.u = raw;
        return r;
    }
    // Sign-extend from the field's width.
    const unsigned shift = 64 - 8 * width;
    // Shifting the field to the top and arithmetically back copies its sign bit: width 1, raw
    // 0xff, shift 56 gives -1; width 8 has shift 0 and keeps the value.
    const std::int64_t v = static_cast<std::int64_t>(raw << shift) >> shift;
    // A signed form holding a non-negative value goes into `u`, so read_uint accepts 0xd0 0x05 as
    // 5.
    if (v < 0) {
        r.negative = true;
        r.s = v;
    } else {
        r.u = static_cast<std::uint64_t>(v);
    }
    return r;
}

}  // namespace

ReadResult<void> read_nil(ByteView in, std::uint64_t& pos) {
    // Position checks come before the marker is consumed, so these failures leave it unchanged.
    if (pos == kMaxPos) return fail(MsgpackReadError::OutOfRange);
    if (pos >= in.size()) return fail(MsgpackReadError::Truncated);
    if (in[pos++] != 0xc0) return fail(MsgpackReadError::WrongType);
    return {};
}

ReadResult<bool> read_bool(ByteView in, std::uint64_t& pos) {
    if (pos == kMaxPos) return fail(MsgpackReadError::OutOfRange);
    if (pos >= in.size()) return fail(MsgpackReadError::Truncated);
    const std::uint8_t m = in[pos++];
    if (m == 0xc2) return false;
    if (m == 0xc3) return true;
    return fail(MsgpackReadError::WrongType);
}

ReadResult<std::uint64_t> read_uint(ByteView in, std::uint64_t& pos) {
    // This bound check also meets peek_int's need for a marker inside the input.
    if (pos >= in.size()) return fail(MsgpackReadError::Truncated);
    auto r = peek_int(in, pos);
    if (!r) return fail(r.error());
    // The position moves only after the value is known to fit, so a negative number leaves it on
    // the marker.
    if (r->negative) return fail(MsgpackReadError::OutOfRange);
    pos += r->size;
    return r->u;
}

ReadResult<MsgpackNumber> read_number(ByteView in, std::uint64_t& pos) {
    if (pos >= in.size()) return fail(MsgpackReadError::Truncated);
    const std::uint8_t m = in[pos];
    if (m == 0xcb) {
        if (!available(in, pos + 1, 8)) return fail(MsgpackReadError::Truncated);
        // The 8 bytes are the IEEE-754 bits in big-endian order, reinterpreted as a double.
        const double v = std::bit_cast<double>(be(in, pos + 1, 8));
        pos += 9;
        return MsgpackNumber::real(v);
    }
    if (m == 0xca) {
        ++pos;
        if (!available(in, pos, 4)) return fail(MsgpackReadError::Truncated);
        const float v = std::bit_cast<float>(static_cast<std::uint32_t>(be(in, pos, 4)));
        pos += 4;
        // A 32-bit float widens to double exactly.
        return MsgpackNumber::real(static_cast<double>(v));
    }
    auto r = peek_int(in, pos);
    if (!r) return fail(r.error());
    if (r->negative) {
        pos += r->size;
        return MsgpackNumber::integer(r->s);
    }
    // Unsigned 64-bit values above 2^63 - 1 cannot become int64, so 0xcf with 2^63 is OutOfRange.
    if (r->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(MsgpackReadError::OutOfRange);
    pos += r->size;
    return MsgpackNumber::integer(static_cast<std::int64_t>(r->u));
}

namespace {

// The payload length of a str or bin header at `p` whose marker has been recognised, and the
// header's size; Truncated when the length field is cut short.
ReadResult<std::uint64_t> sized_header(ByteView in, std::uint64_t p, unsigned width,
                                       unsigned& header) {
    // Reads the length that follows the marker at `p` and reports how many header bytes it took
    // through `header`.
    if (!available(in, p + 1, width)) return fail(MsgpackReadError::Truncated);
    header = 1 + width;
    return be(in, p + 1, width);
}

}  // namespace

ReadResult<std::string_view> read_str(ByteView in, std::uint64_t& pos) {
    if (pos >= in.size()) return fail(MsgpackReadError::Truncated);
    const std::uint8_t m = in[pos];
    std::uint64_t len = 0;
    unsigned header = 1;
    if (m >= 0xa0 && m <= 0xbf) {
        // fixstr keeps its length in the low five bits: 0xa5 is a 5-byte string.
        len = m & 0x1f;
    } else if (m == 0xd9 || m == 0xda || m == 0xdb) {
        auto l = sized_header(in, pos, field_width(m), header);
        if (!l) return fail(l.error());
        len = *l;
    } else {
        return fail(MsgpackReadError::WrongType);
    }
    pos += header;
    // The length is checked against what follows the header, so a claimed length larger than the
    // input fails rather than reading past the end.
    if (!available(in, pos, len)) return fail(MsgpackReadError::Truncated);
    const std::string_view text(reinterpret_cast<const char*>(in.data() + pos),
                                static_cast<std::size_t>(len));
    pos += len;
    // The UTF-8 test runs on the whole string after the position has passed it.
    if (!vorlane_std::is_valid_utf8(text)) return fail(MsgpackReadError::WrongType);
    return text;
}

ReadResult<ByteView> read_bin(ByteView in, std::uint64_t& pos) {
    if (pos >= in.size()) return fail(MsgpackReadError::Truncated);
    const std::uint8_t m = in[pos];
    // Only bin markers; a str marker is WrongType even though its payload is bytes too.
    if (m != 0xc4 && m != 0xc5 && m != 0xc6) return fail(MsgpackReadError::WrongType);
    unsigned header = 0;
    auto len = sized_header(in, pos, field_width(m), header);
    if (!len) return fail(len.error());
    pos += header;
    if (!available(in, pos, *len)) return fail(MsgpackReadError::Truncated);
    // Both casts fit size_t because `available` has just placed the range inside the input.
    const ByteView data = in.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(*len));
    pos += *len;
    return data;
}

namespace {

// fixarray/fixmap (`fix` is 0x90 or 0x80), or the 16- and 32-bit forms `m16` and `m32`.
ReadResult<std::uint32_t> read_container_len(ByteView in, std::uint64_t& pos, std::uint8_t fix,
                                             std::uint8_t m16, std::uint8_t m32) {
    if (pos >= in.size()) return fail(MsgpackReadError::Truncated);
    const std::uint8_t m = in[pos];
    // The fix forms keep the count in the low nibble: 0x93 is an array of 3, 0x82 a map of 2
    // pairs.
    if ((m & 0xf0) == fix) {
        ++pos;
        return m & 0x0f;
    }
    if (m != m16 && m != m32) return fail(MsgpackReadError::WrongType);
    const unsigned width = m == m16 ? 2 : 4;
    if (!available(in, pos + 1, width)) return fail(MsgpackReadError::Truncated);
    // A width of at most 4 bytes always fits 32 bits, so the cast keeps the whole count.
    const auto n = static_cast<std::uint32_t>(be(in, pos + 1, width));
    pos += 1 + width;
    return n;
}

}  // namespace

ReadResult<std::uint32_t> read_array_len(ByteView in, std::uint64_t& pos) {
    return read_container_len(in, pos, 0x90, 0xdc, 0xdd);
}

ReadResult<std::uint32_t> read_map_len(ByteView in, std::uint64_t& pos) {
    return read_container_len(in, pos, 0x80, 0xde, 0xdf);
}

// Only the marker is looked at: positive and negative fixints and all integer, bin and ext forms
// fall through to Other.
ReadResult<ValueKind> peek_kind(ByteView in, std::uint64_t pos) {
    if (pos >= in.size()) return fail(MsgpackReadError::Truncated);
    const std::uint8_t m = in[pos];
    if (m == 0xc0) return ValueKind::Nil;
    if (m == 0xc2) return ValueKind::False;
    if (m == 0xc3) return ValueKind::True;
    if ((m & 0xf0) == 0x90 || m == 0xdc || m == 0xdd) return ValueKind::Array;
    if (m == 0xca || m == 0xcb) return ValueKind::Float;
    if ((m & 0xf0) == 0x80 || m == 0xde || m == 0xdf) return ValueKind::Map;
    if ((m >= 0xa0 && m <= 0xbf) || m == 0xd9 || m == 0xda || m == 0xdb) return ValueKind::Str;
    return ValueKind::Other;
}

ReadResult<void> skip_value(ByteView in, std::uint64_t& pos, std::uint32_t depth) {
    const std::uint64_t p = pos;
    // Both early checks return before the marker is consumed, so the position is unchanged for
    // them.
    if (p == kMaxPos) return fail(MsgpackReadError::OutOfRange);
    if (p >= in.size()) return fail(MsgpackReadError::Truncated);
    const std::uint8_t m = in[p];
    // From here on the marker counts as consumed, whatever failure follows.
    pos = p + 1;

    // Fixints, nil, false and true are complete in their single marker byte.
    if (m <= 0x7f || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3) return {};
    if (m == 0xc1) return fail(MsgpackReadError::WrongType);

    // Values whose whole size the marker tells, counted from the marker.
    unsigned fixed = 0;
    switch (m) {
        case 0xcc:
        case 0xd0:
            fixed = 2;
            break;
        case 0xcd:
        case 0xd1:
        case 0xd4:
            fixed = 3;
            break;
        case 0xd5:
            fixed = 4;
            break;
        case 0xca:
        case 0xce:
        case 0xd2:
            fixed = 5;
            break;
        case 0xd6:
            fixed = 6;
            break;
        case 0xcb:
        case 0xcf:
        case 0xd3:
            fixed = 9;
            break;
        case 0xd7:
            fixed = 10;
            break;
        case 0xd8:
            fixed = 18;
            break;
        default:
            break;
    }
    // fixstr: the marker plus its length, 0xa3 being 4 bytes in all.
    if (m >= 0xa0 && m <= 0xbf) fixed = 1 + (m & 0x1f);
    if (fixed != 0) {
        // The check counts from the marker at `p`, the same origin as `fixed`.
        if (!available(in, p, fixed)) return fail(MsgpackReadError::Truncated);
        pos = p + fixed;
        return {};
    }

    const bool is_array = (m & 0xf0) == 0x90 || m == 0xdc || m == 0xdd;
    const bool is_map = (m & 0xf0) == 0x80 || m == 0xde || m == 0xdf;
    if (is_array || is_map) {
        // The low nibble is the fix count; markers 0xdc and above are the 16- and 32-bit container
        // forms, whose count follows.
        std::uint64_t count = m & 0x0f;
        if (m >= 0xdc) {
            const unsigned width = field_width(m);
            if (!available(in, p + 1, width)) return fail(MsgpackReadError::Truncated);
            count = be(in, p + 1, width);
            pos = p + 1 + width;
        }
        // The budget is checked after the count is read, so an empty container with no budget left
        // is still TooDeep.
        if (depth == 0) return fail(MsgpackReadError::TooDeep);
        // A map holds two values per pair; a 32-bit count doubled still fits 64 bits.
        if (is_map) count *= 2;
        for (std::uint64_t i = 0; i < count; ++i) {
            // Every successful skip takes at least one byte, so a claimed count larger than the
            // input ends with Truncated once the bytes run out.
            auto r = skip_value(in, pos, depth - 1);
            if (!r) return r;
        }
        return {};
    }

    // bin, str8/16/32 and ext: a length field, an ext's type byte, then the payload.
    const bool is_ext = m == 0xc7 || m == 0xc8 || m == 0xc9;
    const unsigned width = field_width(m);
    if (!available(in, p + 1, width)) return fail(MsgpackReadError::Truncated);
    const std::uint64_t len = be(in, p + 1, width);
    // Header size: marker, length field and, for ext, the type byte; bin8 with length 10 gives
    // head 2 and end p + 12.
    const std::uint64_t head = 1 + width + (is_ext ? 1 : 0);
    std::uint64_t end = 0;
    // A length near 2^64 would wrap the end offset, so the sum is checked for overflow before
    // being compared with the size.
    if (__builtin_add_overflow(p, head, &end) || __builtin_add_overflow(end, len, &end))
        return fail(MsgpackReadError::OutOfRange);
    // A payload cut short leaves the position after the length field, as the header contract
    // states.
    pos = p + 1 + width;
    if (end > in.size()) return fail(MsgpackReadError::Truncated);
    pos = end;
    return {};
}

ReadResult<ByteView> read_raw_value(ByteView in, std::uint64_t& pos) {
    // The start is remembered so the value's bytes can be cut out after skipping.
    const std::uint64_t start = pos;
    auto r = skip_value(in, pos, kMaxDepth);
    if (!r) return fail(r.error());
    // The span from the start to where skip_value stopped is the value's complete encoding.
    return in.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(pos - start));
}

}  // namespace vorlane_umbel::msgpack
