// Finds the next of two marker bytes in a run, eight bytes at a time: the framers spend most
// of their time stepping over ordinary data between flags and escapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorlane_core::framing::detail {

// Index of the first byte in [p, p + n) equal to `a` or `b`, or n when there is none.
inline std::size_t find_either(const std::uint8_t* p, std::size_t n, std::uint8_t a,
                               std::uint8_t b) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const std::uint64_t wa = kOnes * a;
    const std::uint64_t wb = kOnes * b;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        std::uint64_t xa = w ^ wa;
        std::uint64_t xb = w ^ wb;
        // Non-zero exactly when some byte of xa or xb is zero.
        std::uint64_t hit = ((xa - kOnes) & ~xa & kHigh) | ((xb - kOnes) & ~xb & kHigh);
        if (hit != 0) break;
    }
    for (; i < n; ++i)
        if (p[i] == a || p[i] == b) return i;
    return n;
}

}  // namespace vorlane_core::framing::detail
