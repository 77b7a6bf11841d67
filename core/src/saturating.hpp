// Unsigned 64-bit arithmetic that clamps instead of wrapping. Node-clock times and deadlines
// are u64 milliseconds; an age taken against a time that lies in the future is 0, and a
// deadline past the end of the clock stays at its end.
#pragma once

#include <cstdint>
#include <limits>

namespace vorlane_core {

// a − b, or 0 when b > a.
constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

// a + b, or the largest u64 when the sum does not fit.
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// a × b, or the largest u64 when the product does not fit.
constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// A floating-point figure (a timeout, a scaled RTT) truncated to a whole u64: NaN and anything
// below 1 give 0, anything past the end of u64 gives the largest u64. A plain cast of such
// values is undefined.
constexpr std::uint64_t sat_from_double(double v) {
    if (!(v >= 1.0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

}  // namespace vorlane_core
