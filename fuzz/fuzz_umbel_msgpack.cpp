// The Umbel layer's MessagePack readers at arbitrary positions: each keeps to its position
// contract on failure, never reads past the data, and agrees with the core's skipper on where a
// value ends. Input: a reader selector, a start position (two bytes, taken modulo the data
// length plus two so the end and one past it are reached), a depth budget, then the data.
#include <cstdint>
#include <cstring>

#include "core/src/msgpack.hpp"
#include "fuzz/fuzz_check.hpp"
#include "umbel/src/msgpack.hpp"

using namespace vorlane_umbel::msgpack;
using fuzz::check;
using vorlane_core::Bytes;
using vorlane_core::ByteView;

namespace {

// A failed reader leaves the position where it started or further on, never past the data
// (when it started within it).
void check_failed_position(std::uint64_t start, std::uint64_t pos, ByteView in) {
    if (start >= in.size()) {
        check(pos == start);
        return;
    }
    check(pos >= start && pos <= in.size());
}

void check_read(ByteView in, std::uint64_t start, std::uint8_t which, std::uint32_t depth) {
    std::uint64_t pos = start;
    const bool in_range = start < in.size();
    switch (which % 11) {
        case 0: {
            auto r = read_nil(in, pos);
            if (r)
                check(in[start] == 0xc0 && pos == start + 1);
            else if (in_range)
                check(r.error() == MsgpackReadError::WrongType && pos == start + 1);
            else
                check(r.error() == MsgpackReadError::Truncated && pos == start);
            break;
        }
        case 1: {
            auto r = read_bool(in, pos);
            if (r)
                check(pos == start + 1 && in[start] == (*r ? 0xc3 : 0xc2));
            else if (in_range)
                check(r.error() == MsgpackReadError::WrongType && pos == start + 1);
            else
                check(pos == start);
            break;
        }
        case 2: {
            auto r = read_uint(in, pos);
            if (!r) {
                check(pos == start);
                break;
            }
            check(pos > start && pos <= in.size());
            // The smallest form of the value is never longer than what was read.
            Bytes again;
            write_uint(again, *r);
            check(again.size() <= pos - start);
            std::uint64_t p2 = 0;
            check(read_uint(again, p2) == *r && p2 == again.size());
            // read_number agrees where the value fits a signed integer.
            std::uint64_t p3 = start;
            auto n = read_number(in, p3);
            if (*r <= static_cast<std::uint64_t>(INT64_MAX))
                check(n && !n->is_float() && n->int_value == static_cast<std::int64_t>(*r) &&
                      p3 == pos);
            else
                check(!n && n.error() == MsgpackReadError::OutOfRange && p3 == start);
            break;
        }
        case 3: {
            auto r = read_number(in, pos);
            if (!r) {
                const bool float32 = in_range && in[start] == 0xca;
                check(pos == (float32 ? start + 1 : start));
                break;
            }
            check(pos > start && pos <= in.size());
            Bytes again;
            if (r->is_float())
                write_f64(again, r->float_value);
            else
                write_int(again, r->int_value);
            std::uint64_t p2 = 0;
            auto back = read_number(again, p2);
            check(back.has_value() && p2 == again.size() && back->kind == r->kind);
            if (r->is_float())
                check(std::memcmp(&back->float_value, &r->float_value, sizeof(double)) == 0);
            else
                check(back->int_value == r->int_value);
            break;
        }
        case 4: {
            auto r = read_str(in, pos);
            if (r) {
                check(pos <= in.size() &&
                      reinterpret_cast<const std::uint8_t*>(r->data()) + r->size() ==
                          in.data() + pos);
            } else {
                check_failed_position(start, pos, in);
            }
            break;
        }
        case 5: {
            auto r = read_bin(in, pos);
            if (r) {
                check(pos <= in.size() && r->data() + r->size() == in.data() + pos);
                Bytes again;
                write_bin(again, *r);
                check(again.size() <= pos - start);
            } else {
                check_failed_position(start, pos, in);
                // Only a payload cut short moves the position: past the header.
                if (pos != start) check(r.error() == MsgpackReadError::Truncated);
            }
            break;
        }
        case 6:
        case 7: {
            auto r = which % 11 == 6 ? read_array_len(in, pos) : read_map_len(in, pos);
            if (r) {
                check(pos > start && pos <= start + 5 && pos <= in.size());
            } else {
                check(pos == start);
            }
            break;
        }
        case 8: {
            auto k = peek_kind(in, pos);
            check(pos == start);
            check(k.has_value() == in_range);
            break;
        }
        case 9: {
            auto r = skip_value(in, pos, depth);
            // The core's skipper takes the same values and ends them at the same place.
            std::size_t core_pos = static_cast<std::size_t>(start);
            auto core = start <= in.size() ? vorlane_core::msgpack::skip_value(in, core_pos, depth)
                                           : vorlane_core::msgpack::Result<void>(std::unexpected(
                                                 vorlane_core::msgpack::DecodeError::EndOfInput));
            check(r.has_value() == core.has_value());
            if (r) {
                check(pos == core_pos && pos > start && pos <= in.size());
            } else {
                check_failed_position(start, pos, in);
                if (r.error() == MsgpackReadError::TooDeep)
                    check(core.error() == vorlane_core::msgpack::DecodeError::TooDeep);
            }
            break;
        }
        case 10: {
            auto r = read_raw_value(in, pos);
            if (!r) {
                check_failed_position(start, pos, in);
                break;
            }
            check(r->data() == in.data() + start && r->size() == pos - start);
            // The raw bytes alone are exactly one value.
            std::uint64_t p2 = 0;
            check(skip_value(*r, p2, kMaxDepth).has_value() && p2 == r->size());
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint8_t which = data[0];
    const std::uint64_t raw_start = (static_cast<std::uint64_t>(data[1]) << 8) | data[2];
    const std::uint32_t depth = data[3] % 72;
    const ByteView in(data + 4, size - 4);
    const std::uint64_t start = raw_start % (in.size() + 2);
    check_read(in, start, which, depth);
    // Every reader from the same place, so a single input reaches them all.
    for (std::uint8_t r = 0; r < 11; ++r)
        check_read(in, start, r, depth);
    // The position no reader can move from.
    std::uint64_t far = UINT64_MAX;
    check(read_nil(in, far).error() == MsgpackReadError::OutOfRange && far == UINT64_MAX);
    check(skip_value(in, far, depth).error() == MsgpackReadError::OutOfRange);
    return 0;
}
