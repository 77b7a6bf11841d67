// Finds the next of two marker bytes in a run, sixteen bytes at a time where SSE2 is there
// and eight at a time otherwise: the framers spend most of their time stepping over ordinary
// data between flags and escapes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/src/bytes.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorlane_core::framing::detail {

// Index of the first byte in [p, p + n) equal to `a` or `b`, or n when there is none.
inline std::size_t find_either(const std::uint8_t* p, std::size_t n, std::uint8_t a,
                               std::uint8_t b) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(static_cast<char>(a));
    const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
    for (; i + 16 <= n; i += 16) {
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        int hit = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(w, va), _mm_cmpeq_epi8(w, vb)));
        if (hit != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hit)));
    }
#else
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const std::uint64_t wa = kOnes * a;
    const std::uint64_t wb = kOnes * b;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        std::uint64_t xa = w ^ wa;
        std::uint64_t xb = w ^ wb;
        // Non-zero exactly when some byte of xa or xb is zero.
        std::uint64_t hit = ((xa - kOnes) & ~xa & kHigh) | ((xb - kOnes) & ~xb & kHigh);
        if (hit != 0) break;
    }
#endif
    for (; i < n; ++i)
        if (p[i] == a || p[i] == b) return i;
    return n;
}

// Makes room in `buf` for `need` bytes in all (`need` <= `max`), doubling as a vector would
// but never past `max`: a receive buffer then never holds more memory than one maximum frame,
// also when it regrows after being shrunk.
inline void reserve_within(Bytes& buf, std::size_t need, std::size_t max) {
    if (need <= buf.capacity()) return;
    buf.reserve(std::min(max, std::max(need, 2 * buf.capacity())));
}

// Appends the run of ordinary bytes at in[i] (up to the next `a` or `b`) to `buf` and moves
// `i` past it. False, with nothing appended, when the run would take `buf` beyond `max`.
inline bool take_run(Bytes& buf, std::size_t max, ByteView in, std::size_t& i, std::uint8_t a,
                     std::uint8_t b) {
    const std::uint8_t* p = in.data() + i;
    std::size_t run = find_either(p, in.size() - i, a, b);
    i += run;
    if (run > max - buf.size()) return false;
    reserve_within(buf, buf.size() + run, max);
    buf.insert(buf.end(), p, p + run);
    return true;
}

// Appends `data` to `out` with each byte equal to `a` or `b` written as `esc` followed by
// `escaped(byte)`; ordinary runs are copied in one piece.
template <class Escaped>
void append_escaped(ByteView data, Bytes& out, std::uint8_t a, std::uint8_t b, std::uint8_t esc,
                    Escaped escaped) {
    const std::uint8_t* p = data.data();
    const std::size_t n = data.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = find_either(p + i, n - i, a, b);
        out.insert(out.end(), p + i, p + i + run);
        i += run;
        if (i < n) {
            out.push_back(esc);
            out.push_back(escaped(p[i]));
            ++i;
        }
    }
}

}  // namespace vorlane_core::framing::detail
