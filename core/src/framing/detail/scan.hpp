// Finds (and copies) the next of two marker bytes in a run, sixteen bytes at a time where SSE2
// is there and eight at a time otherwise: the framers spend most of their time stepping over
// ordinary data between flags and escapes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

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

// The partial frame a decoder holds: raw storage with 16 bytes of slack past its capacity, so
// a run can be copied in whole 16-byte blocks while it is searched for its end. Only the
// first size() bytes mean anything.
class FrameBuffer {
public:
    static constexpr std::size_t kSlack = 16;

    explicit FrameBuffer(std::size_t capacity) { allocate(capacity); }

    std::size_t size() const { return len_; }
    std::size_t capacity() const { return cap_; }
    bool empty() const { return len_ == 0; }
    const std::uint8_t* data() const { return data_.get(); }
    void clear() { len_ = 0; }

    // The frame as a vector of its own.
    Bytes copy() const { return Bytes(data_.get(), data_.get() + len_); }

    // Requires size() < capacity().
    void push_back(std::uint8_t b) { data_[len_++] = b; }

    // Makes room for `need` bytes in all (`need` <= `max`), doubling as a vector would but
    // never past `max`: a buffer then never holds more than one maximum frame, also when it
    // regrows after being shrunk.
    void reserve_within(std::size_t need, std::size_t max) {
        if (need <= cap_) return;
        grow(std::min(max, std::max(need, 2 * cap_)));
    }

    // Empties the buffer and, when it grew beyond `cap`, trades it for fresh storage of `cap`.
    void reset_to(std::size_t cap) {
        len_ = 0;
        if (cap_ > cap) allocate(cap);
    }

    // Appends the run of ordinary bytes at in[i] (up to the next `a` or `b`), growing up to
    // `max`, and moves `i` past the run. False, with the buffer's contents unspecified, when
    // the run would take the buffer beyond `max`; `i` is then past the run all the same.
    bool take_run(std::size_t max, ByteView in, std::size_t& i, std::uint8_t a, std::uint8_t b);

    // Decodes frame content at in[i]: runs of ordinary bytes, and `esc` pairs whose second
    // byte `unescape` maps, up to the next `flag` (left for the caller) or the input's end.
    // `escape` carries an `esc` whose pair is not complete yet across calls. False on overflow,
    // with `i` past the byte or run that did not fit.
    template <class Unescape>
    bool take_content(std::size_t max, ByteView in, std::size_t& i, std::uint8_t flag,
                      std::uint8_t esc, bool& escape, Unescape unescape) {
        const std::uint8_t* p = in.data();
        const std::size_t n = in.size();
        for (;;) {
            if (escape) {
                if (i == n || p[i] == flag) return true;
                const std::uint8_t x = p[i++];
                escape = false;
                if (len_ >= max) return false;
                reserve_within(len_ + 1, max);
                data_[len_++] = unescape(x);
            }
            if (i == n || p[i] == flag) return true;
            // A pair right here needs no search: streams dense with escapes stay cheap.
            if (p[i] != esc) {
                if (!take_run(max, in, i, flag, esc)) return false;
                if (i == n || p[i] == flag) return true;
            }
            ++i;
            escape = true;
        }
    }

private:
    struct Copied {
        std::size_t run;  // bytes of the run copied
        bool whole;       // the run ended (at a marker or the input's end) within the room
    };
    static Copied copy_run(const std::uint8_t* src, std::size_t n, std::uint8_t a, std::uint8_t b,
                           std::uint8_t* dst, std::size_t room);

    void allocate(std::size_t cap) {
        data_ = std::make_unique_for_overwrite<std::uint8_t[]>(cap + kSlack);
        cap_ = cap;
    }
    void grow(std::size_t cap) {
        auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(cap + kSlack);
        if (len_ > 0) std::memcpy(fresh.get(), data_.get(), len_);
        data_ = std::move(fresh);
        cap_ = cap;
    }

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t len_ = 0;
    std::size_t cap_ = 0;
};

// Copies src[0, n) into dst until the first `a` or `b`, searching and copying in one pass.
// dst has room for `room` bytes plus the slack, which block stores may scribble on.
inline FrameBuffer::Copied FrameBuffer::copy_run(const std::uint8_t* src, std::size_t n,
                                                 std::uint8_t a, std::uint8_t b, std::uint8_t* dst,
                                                 std::size_t room) {
    std::size_t j = 0;
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(static_cast<char>(a));
    const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
    // Whole blocks of input only, and a block stored at j ends by room + kSlack while
    // j <= room.
    const std::size_t last = n < 16 ? 0 : std::min(n - 16, room);
    for (; n >= 16 && j <= last; j += 16) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + j));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j), w);
        const int hit =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(w, va), _mm_cmpeq_epi8(w, vb)));
        if (hit != 0) {
            const std::size_t k =
                j + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hit)));
            return k <= room ? Copied{k, true} : Copied{room, false};
        }
    }
    // No marker in [0, j): a run that long already overflows the room.
    if (j > room) return {room, false};
#endif
    for (; j < n; ++j) {
        const std::uint8_t c = src[j];
        if (c == a || c == b) break;
        if (j == room) return {room, false};
        dst[j] = c;
    }
    return {j, true};
}

inline bool FrameBuffer::take_run(std::size_t max, ByteView in, std::size_t& i, std::uint8_t a,
                                  std::uint8_t b) {
    const std::uint8_t* p = in.data() + i;
    const std::size_t n = in.size() - i;
    std::size_t done = 0;
    for (;;) {
        const Copied c = copy_run(p + done, n - done, a, b, data_.get() + len_, cap_ - len_);
        len_ += c.run;
        done += c.run;
        if (c.whole) {
            i += done;
            return true;
        }
        if (cap_ >= max) {
            i += done + find_either(p + done, n - done, a, b);
            return false;
        }
        reserve_within(len_ + 1, max);
    }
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
