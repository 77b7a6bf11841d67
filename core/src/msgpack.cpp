#include "core/src/msgpack.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>

namespace vorlane_core::msgpack {

namespace {

std::unexpected<DecodeError> fail(DecodeError e) {
    return std::unexpected(e);
}

// Reads an n-byte big-endian number at `pos` and moves past it; false (position unchanged)
// when it doesn't fit.
bool take_be(ByteView in, std::size_t& pos, std::size_t n, std::uint64_t& value) {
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
    return in[pos++];
}

// A length field of `width` bytes, then that many data bytes; gives the data. A length field
// that doesn't fit leaves the position where it was, data that runs past the end leaves it
// after the length field.
Result<ByteView> take_sized(ByteView in, std::size_t& pos, std::size_t width) {
    std::uint64_t len = 0;
    if (!take_be(in, pos, width, len)) return fail(DecodeError::EndOfInput);
    if (len > in.size() - pos) return fail(DecodeError::EndOfInput);
    ByteView data = in.subspan(pos, static_cast<std::size_t>(len));
    pos += static_cast<std::size_t>(len);
    return data;
}

Result<ByteView> take_fixed(ByteView in, std::size_t& pos, std::size_t n) {
    if (n > in.size() - pos) return fail(DecodeError::EndOfInput);
    ByteView data = in.subspan(pos, n);
    pos += n;
    return data;
}

// How to skip the types 0xC0-0xDF after their type byte: `data` fixed bytes (an extension's
// type byte counts here), or a `len_width`-byte length and that many data bytes, or a
// container with a `len_width`-byte count. The single-byte values never get here.
struct Shape {
    std::uint8_t data;
    std::uint8_t len_width;
    bool container;
    bool invalid;
};

// clang-format off
constexpr Shape kShapes[32] = {
    {0, 0, false, true},   // C0 nil (single byte)
    {0, 0, false, true},   // C1 never used
    {0, 0, false, true},   // C2 false (single byte)
    {0, 0, false, true},   // C3 true (single byte)
    {0, 1, false, false},  // C4 bin 8
    {0, 2, false, false},  // C5 bin 16
    {0, 4, false, false},  // C6 bin 32
    {1, 1, false, false},  // C7 ext 8
    {1, 2, false, false},  // C8 ext 16
    {1, 4, false, false},  // C9 ext 32
    {4, 0, false, false},  // CA float 32
    {8, 0, false, false},  // CB float 64
    {1, 0, false, false},  // CC uint 8
    {2, 0, false, false},  // CD uint 16
    {4, 0, false, false},  // CE uint 32
    {8, 0, false, false},  // CF uint 64
    {1, 0, false, false},  // D0 int 8
    {2, 0, false, false},  // D1 int 16
    {4, 0, false, false},  // D2 int 32
    {8, 0, false, false},  // D3 int 64
    {2, 0, false, false},  // D4 fixext 1
    {3, 0, false, false},  // D5 fixext 2
    {5, 0, false, false},  // D6 fixext 4
    {9, 0, false, false},  // D7 fixext 8
    {17, 0, false, false}, // D8 fixext 16
    {0, 1, false, false},  // D9 str 8
    {0, 2, false, false},  // DA str 16
    {0, 4, false, false},  // DB str 32
    {0, 2, true, false},   // DC array 16
    {0, 4, true, false},   // DD array 32
    {0, 2, true, false},   // DE map 16
    {0, 4, true, false},   // DF map 32
};
// clang-format on

void put_be(Bytes& out, std::uint64_t value, std::size_t n) {
    for (std::size_t i = n; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Type byte and big-endian length for the str/bin families: `forms` holds the type bytes of
// the 1-, 2- and 4-byte length forms.
void put_sized_header(Bytes& out, std::size_t len, const std::uint8_t (&forms)[3]) {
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
    if (t < 0xCC || t > 0xCF) return fail(DecodeError::WrongType);
    std::uint64_t v = 0;
    if (!take_be(in, pos, std::size_t{1} << (t - 0xCC), v)) return fail(DecodeError::EndOfInput);
    return v;
}

Result<double> read_f64(ByteView in, std::size_t& pos) {
    auto type = take_type(in, pos);
    if (!type) return fail(type.error());
    std::uint64_t bits = 0;
    if (*type == 0xCA) {
        if (!take_be(in, pos, 4, bits)) return fail(DecodeError::EndOfInput);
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
    if ((t & 0xE0) == 0xA0) return take_fixed(in, pos, t & 0x1F);
    if (t == 0xD9) return take_sized(in, pos, 1);
    if (t == 0xDA) return take_sized(in, pos, 2);
    return fail(DecodeError::WrongType);
}

Result<std::uint32_t> read_array_len(ByteView in, std::size_t& pos) {
    auto type = take_type(in, pos);
    if (!type) return fail(type.error());
    const std::uint8_t t = *type;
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
    return static_cast<std::uint32_t>(n);
}

Result<void> skip_value(ByteView in, std::size_t& pos, std::uint32_t depth) {
    auto type = take_type(in, pos);
    if (!type) return fail(type.error());
    const std::uint8_t t = *type;

    // Single-byte values: positive fixint, negative fixint, nil, false, true.
    if (t <= 0x7F || t >= 0xE0 || t == 0xC0 || t == 0xC2 || t == 0xC3) return {};

    std::size_t data = 0;       // fixed payload bytes
    std::size_t len_width = 0;  // width of a length field that announces the payload
    std::uint64_t elements = 0;
    bool container = false;

    if ((t & 0xE0) == 0xA0) {
        data = t & 0x1F;
    } else if ((t & 0xF0) == 0x90) {
        elements = t & 0x0F;
        container = true;
    } else if ((t & 0xF0) == 0x80) {
        elements = 2u * (t & 0x0F);
        container = true;
    } else {
        const Shape s = kShapes[t - 0xC0];
        if (s.invalid) return fail(DecodeError::WrongType);
        data = s.data;
        len_width = s.len_width;
        container = s.container;
    }

    if (!container) {
        std::uint64_t len = 0;
        if (!take_be(in, pos, len_width, len)) return fail(DecodeError::EndOfInput);
        // Adding in 64 bits can't wrap: len is below 2^32 and the rest is tiny.
        const std::uint64_t total = len + data;
        if (total > in.size() - pos) return fail(DecodeError::EndOfInput);
        pos += static_cast<std::size_t>(total);
        return {};
    }

    if (depth == 0) return fail(DecodeError::TooDeep);
    if (len_width != 0) {
        if (!take_be(in, pos, len_width, elements)) return fail(DecodeError::EndOfInput);
        if (t == 0xDE || t == 0xDF) elements *= 2;
    }
    // Each element takes at least one byte, so a claimed count beyond the input ends at the
    // first missing element; the work stays bounded by the input's length.
    for (std::uint64_t i = 0; i < elements; ++i) {
        auto r = skip_value(in, pos, depth - 1);
        if (!r) return r;
    }
    return {};
}

Result<ByteView> read_raw_value(ByteView in, std::size_t& pos) {
    const std::size_t start = pos;
    auto r = skip_value(in, pos, kMaxDepth);
    if (!r) return fail(r.error());
    return in.subspan(start, pos - start);
}

void write_uint(Bytes& out, std::uint64_t value) {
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
    out.push_back(0xCB);
    put_be(out, std::bit_cast<std::uint64_t>(value), 8);
}

void write_bin(Bytes& out, ByteView data) {
    static constexpr std::uint8_t kForms[3] = {0xC4, 0xC5, 0xC6};
    put_sized_header(out, data.size(), kForms);
    append(out, data.data(), data.size());
}

void write_str(Bytes& out, std::string_view text) {
    if (text.size() < 32) {
        out.push_back(static_cast<std::uint8_t>(0xA0 | text.size()));
    } else {
        static constexpr std::uint8_t kForms[3] = {0xD9, 0xDA, 0xDB};
        put_sized_header(out, text.size(), kForms);
    }
    append(out, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void write_array_len(Bytes& out, std::uint32_t count) {
    // 0x90 | n is only an array header below 16 (0x90 | 16 would read as an empty array), so
    // larger counts take the 16- or 32-bit form.
    if (count < 16) {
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
    const auto bits = static_cast<std::uint64_t>(value);
    if (value >= -32) {
        out.push_back(static_cast<std::uint8_t>(bits));
    } else if (value >= INT8_MIN) {
        out.push_back(0xD0);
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

// The signed value of an n-byte big-endian two's complement field.
std::int64_t sign_extend(std::uint64_t v, std::size_t n) {
    const unsigned shift = static_cast<unsigned>(64 - 8 * n);
    return static_cast<std::int64_t>(v << shift) >> shift;
}

// Elements of a container whose count the input claims: room is made only as they arrive,
// with a first reservation no larger than the bytes left (each element takes at least one).
template <class Container>
void reserve_claimed(Container& c, std::uint64_t claimed, std::size_t bytes_left) {
    constexpr std::uint64_t kFirstReservation = 1024;
    c.reserve(static_cast<std::size_t>(
        std::min({claimed, kFirstReservation, std::uint64_t{bytes_left}})));
}

Result<Value> read_elements(ByteView in, std::size_t& pos, std::uint64_t count, bool map,
                            std::uint32_t depth) {
    if (depth == 0) return fail(DecodeError::TooDeep);
    if (map) {
        Value::Map entries;
        reserve_claimed(entries, count, in.size() - pos);
        for (std::uint64_t i = 0; i < count; ++i) {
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

Result<Value> read_ext(ByteView in, std::size_t& pos, std::size_t len_width, std::size_t fixed) {
    std::uint64_t len = fixed;
    if (len_width != 0 && !take_be(in, pos, len_width, len)) return fail(DecodeError::EndOfInput);
    std::uint64_t type = 0;
    if (!take_be(in, pos, 1, type)) return fail(DecodeError::EndOfInput);
    auto data = take_fixed(in, pos, static_cast<std::size_t>(len));
    if (!data) return fail(data.error());
    return Value{Ext{static_cast<std::int8_t>(type), to_bytes(*data)}};
}

Value str_value(ByteView data) {
    return Value{Str{std::string(reinterpret_cast<const char*>(data.data()), data.size())}};
}

}  // namespace

Result<Value> read_value(ByteView in, std::size_t& pos, std::uint32_t depth) {
    auto type = take_type(in, pos);
    if (!type) return fail(type.error());
    const std::uint8_t t = *type;

    if (t <= 0x7F) return Value{std::uint64_t{t}};
    if (t >= 0xE0) return Value{static_cast<std::int64_t>(static_cast<std::int8_t>(t))};
    if ((t & 0xF0) == 0x80) return read_elements(in, pos, t & 0x0F, true, depth);
    if ((t & 0xF0) == 0x90) return read_elements(in, pos, t & 0x0F, false, depth);
    if ((t & 0xE0) == 0xA0) {
        auto data = take_fixed(in, pos, t & 0x1F);
        if (!data) return fail(data.error());
        return str_value(*data);
    }

    std::uint64_t v = 0;
    switch (t) {
        case 0xC0:
            return Value{Nil{}};
        case 0xC2:
            return Value{false};
        case 0xC3:
            return Value{true};
        case 0xC4:
        case 0xC5:
        case 0xC6: {
            auto data = take_sized(in, pos, std::size_t{1} << (t - 0xC4));
            if (!data) return fail(data.error());
            return Value{to_bytes(*data)};
        }
        case 0xC7:
        case 0xC8:
        case 0xC9:
            return read_ext(in, pos, std::size_t{1} << (t - 0xC7), 0);
        case 0xCA:
            if (!take_be(in, pos, 4, v)) return fail(DecodeError::EndOfInput);
            return Value{std::bit_cast<float>(static_cast<std::uint32_t>(v))};
        case 0xCB:
            if (!take_be(in, pos, 8, v)) return fail(DecodeError::EndOfInput);
            return Value{std::bit_cast<double>(v)};
        case 0xCC:
        case 0xCD:
        case 0xCE:
        case 0xCF:
            if (!take_be(in, pos, std::size_t{1} << (t - 0xCC), v))
                return fail(DecodeError::EndOfInput);
            return Value{v};
        case 0xD0:
        case 0xD1:
        case 0xD2:
        case 0xD3: {
            const std::size_t n = std::size_t{1} << (t - 0xD0);
            if (!take_be(in, pos, n, v)) return fail(DecodeError::EndOfInput);
            return Value{sign_extend(v, n)};
        }
        case 0xD4:
        case 0xD5:
        case 0xD6:
        case 0xD7:
        case 0xD8:
            return read_ext(in, pos, 0, std::size_t{1} << (t - 0xD4));
        case 0xD9:
        case 0xDA:
        case 0xDB: {
            auto data = take_sized(in, pos, std::size_t{1} << (t - 0xD9));
            if (!data) return fail(data.error());
            return str_value(*data);
        }
        case 0xDC:
        case 0xDD:
        case 0xDE:
        case 0xDF: {
            const bool map = t >= 0xDE;
            if (!take_be(in, pos, map ? std::size_t{2} << (t - 0xDE) : std::size_t{2} << (t - 0xDC),
                         v))
                return fail(DecodeError::EndOfInput);
            return read_elements(in, pos, v, map, depth);
        }
        default:
            return fail(DecodeError::WrongType);
    }
}

void write_value(Bytes& out, const Value& value) {
    struct Writer {
        Bytes& out;
        void operator()(Nil) const { write_nil(out); }
        void operator()(bool b) const { write_bool(out, b); }
        void operator()(std::int64_t i) const { write_int(out, i); }
        void operator()(std::uint64_t u) const { write_uint(out, u); }
        void operator()(float f) const {
            out.push_back(0xCA);
            put_be(out, std::bit_cast<std::uint32_t>(f), 4);
        }
        void operator()(double d) const { write_f64(out, d); }
        void operator()(const Str& s) const { write_str(out, s.bytes); }
        void operator()(const Bytes& b) const { write_bin(out, b); }
        void operator()(const Value::Array& a) const {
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
            const bool fixed = n == 1 || n == 2 || n == 4 || n == 8 || n == 16;
            if (fixed) {
                out.push_back(static_cast<std::uint8_t>(0xD4 + std::countr_zero(n)));
            } else {
                static constexpr std::uint8_t kForms[3] = {0xC7, 0xC8, 0xC9};
                put_sized_header(out, n, kForms);
            }
            out.push_back(static_cast<std::uint8_t>(e.type));
            append(out, e.data.data(), n);
        }
        // No form carries a count of 2^32 or more; a cut count would corrupt the output.
        static std::uint32_t checked_count(std::size_t n) {
            if (n > 0xFFFFFFFFu) std::abort();
            return static_cast<std::uint32_t>(n);
        }
    };
    std::visit(Writer{out}, value.v);
}

}  // namespace vorlane_core::msgpack
