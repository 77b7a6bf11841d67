// The typed readers on arbitrary bytes, tried one after another at the same place the way a
// caller probing for a form would. Whatever decodes into the value model is written again
// with the writers and must decode to the same model; the skipper must agree with the typed
// readers on where every value ends; every scalar must round-trip, byte for byte when the
// input already used the smallest form.
#include <bit>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "core/src/msgpack.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vorlane_core;
using namespace vorlane_core::msgpack;

using fuzz::check;

namespace {

struct Value {
    enum class Kind { Uint, F64, Bin, Str, Array, Nil, Other } kind;
    std::uint64_t number = 0;  // uint value or f64 bits
    ByteView bytes;            // bin/str contents, or the raw encoding of Other
    std::vector<Value> items;

    bool operator==(const Value& o) const {
        return kind == o.kind && number == o.number &&
               std::equal(bytes.begin(), bytes.end(), o.bytes.begin(), o.bytes.end()) &&
               items == o.items;
    }
};

// A failed read moved at least over the type byte and never past the end.
void check_failed_position(ByteView in, std::size_t start, std::size_t pos) {
    if (start >= in.size()) {
        check(pos == start);
    } else {
        check(pos > start && pos <= in.size());
    }
}

// Writing `written` must never take more bytes than the form that was read, and exactly the
// same bytes when it took as many.
void check_reencoding(ByteView original, const Bytes& written) {
    check(written.size() <= original.size());
    if (written.size() == original.size())
        check(std::memcmp(written.data(), original.data(), written.size()) == 0);
}

std::optional<Value> decode(ByteView in, std::size_t& pos, std::uint32_t depth) {
    const std::size_t start = pos;
    if (auto u = read_uint(in, pos)) {
        Bytes w;
        write_uint(w, *u);
        check_reencoding(in.subspan(start, pos - start), w);
        return Value{Value::Kind::Uint, *u, {}, {}};
    }
    check_failed_position(in, start, pos);
    if (start >= in.size()) return std::nullopt;

    pos = start;
    if (auto f = read_f64(in, pos)) {
        Bytes w;
        write_f64(w, *f);
        std::size_t at = 0;
        auto back = read_f64(w, at);
        check(back && std::bit_cast<std::uint64_t>(*back) == std::bit_cast<std::uint64_t>(*f));
        if (in[start] == 0xCB) check_reencoding(in.subspan(start, pos - start), w);
        return Value{Value::Kind::F64, std::bit_cast<std::uint64_t>(*f), {}, {}};
    }
    check_failed_position(in, start, pos);

    for (bool str : {false, true}) {
        pos = start;
        auto b = str ? read_str(in, pos) : read_bin(in, pos);
        if (b) {
            check(b->data() >= in.data() && b->data() + b->size() == in.data() + pos);
            Bytes w;
            if (str)
                write_str(w, std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
            else
                write_bin(w, *b);
            check_reencoding(in.subspan(start, pos - start), w);
            return Value{str ? Value::Kind::Str : Value::Kind::Bin, 0, *b, {}};
        }
        check_failed_position(in, start, pos);
    }

    pos = start;
    if (auto n = read_array_len(in, pos)) {
        Bytes w;
        write_array_len(w, *n);
        check_reencoding(in.subspan(start, pos - start), w);
        if (depth == 0) return std::nullopt;
        // The count is only a claim: grow with the elements that are really there.
        Value v{Value::Kind::Array, 0, {}, {}};
        for (std::uint32_t i = 0; i < *n; ++i) {
            auto item = decode(in, pos, depth - 1);
            if (!item) return std::nullopt;
            v.items.push_back(std::move(*item));
        }
        return v;
    }
    check_failed_position(in, start, pos);

    pos = start;
    if (in[start] == 0xC0) {
        ++pos;
        return Value{Value::Kind::Nil, 0, {}, {}};
    }
    // Everything the typed readers don't take (maps, booleans, signed integers, extensions,
    // 32-bit strings) is only skipped, with what is left of the budget.
    if (!skip_value(in, pos, depth)) return std::nullopt;
    return Value{Value::Kind::Other, 0, in.subspan(start, pos - start), {}};
}

void encode(const Value& v, Bytes& out) {
    switch (v.kind) {
        case Value::Kind::Uint:
            write_uint(out, v.number);
            break;
        case Value::Kind::F64:
            write_f64(out, std::bit_cast<double>(v.number));
            break;
        case Value::Kind::Bin:
            write_bin(out, v.bytes);
            break;
        case Value::Kind::Str:
            write_str(out, std::string_view(reinterpret_cast<const char*>(v.bytes.data()),
                                            v.bytes.size()));
            break;
        case Value::Kind::Nil:
            write_nil(out);
            break;
        case Value::Kind::Other:
            out.insert(out.end(), v.bytes.begin(), v.bytes.end());
            break;
        case Value::Kind::Array:
            write_array_len(out, static_cast<std::uint32_t>(v.items.size()));
            for (const auto& item : v.items)
                encode(item, out);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView in(data, size);

    // Every value in the input, one after another, as long as they decode.
    std::size_t pos = 0;
    while (pos < in.size()) {
        const std::size_t start = pos;
        auto v = decode(in, pos, kMaxDepth);

        std::size_t skip_pos = start;
        auto raw = read_raw_value(in, skip_pos);
        check(raw.has_value() == v.has_value());
        if (!v) break;
        check(skip_pos == pos && raw->data() == in.data() + start);

        Bytes once;
        encode(*v, once);
        std::size_t at = 0;
        auto again = decode(once, at, kMaxDepth);
        check(again && at == once.size() && *again == *v);
        Bytes twice;
        encode(*again, twice);
        check(twice == once);
    }

    // The writers' forms read back, from any 8 bytes of input.
    if (size >= 8) {
        std::uint64_t u = 0;
        std::memcpy(&u, data, 8);
        Bytes w;
        write_uint(w, u);
        write_uint(w, u >> (u & 63));
        write_array_len(w, static_cast<std::uint32_t>(u));
        std::size_t at = 0;
        check(read_uint(w, at) == u);
        check(read_uint(w, at) == (u >> (u & 63)));
        check(read_array_len(w, at) == static_cast<std::uint32_t>(u));
        check(at == w.size());
    }
    return 0;
}
