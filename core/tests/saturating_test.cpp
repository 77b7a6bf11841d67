/*
 * Checks saturating unsigned 64-bit arithmetic and conversion: subtraction stops at 0, addition
 * and multiplication stop at UINT64_MAX, and a double is truncated toward zero, with NaN and
 * negatives giving 0 and anything from 2^64 up giving the maximum.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/src/saturating.hpp"

using namespace vorlane_core;

namespace {

constexpr std::uint64_t kMax = UINT64_MAX;

// Checked at compile time too: the helpers are used in constant expressions.
static_assert(sat_sub(3, 5) == 0);
static_assert(sat_add(kMax, 1) == kMax);

TEST(Saturating, Edges) {
    struct Case {
        std::uint64_t a, b, sub, add, mul;
    };
    // The last two rows sit at the multiply edge: 2^32 × 2^32 = 2^64 saturates, while 2^31 × 2^32
    // = 2^63 still fits.
    const Case cases[] = {
        {0, 0, 0, 0, 0},
        {5, 3, 2, 8, 15},
        {3, 5, 0, 8, 15},
        {kMax, 1, kMax - 1, kMax, kMax},
        {kMax - 1, 1, kMax - 2, kMax, kMax - 1},
        {1, kMax, 0, kMax, kMax},
        {std::uint64_t{1} << 32, std::uint64_t{1} << 32, 0, std::uint64_t{1} << 33, kMax},
        {std::uint64_t{1} << 31, std::uint64_t{1} << 32, 0, (std::uint64_t{3} << 31),
         std::uint64_t{1} << 63},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sat_sub(c.a, c.b), c.sub) << c.a << " - " << c.b;
        EXPECT_EQ(sat_add(c.a, c.b), c.add) << c.a << " + " << c.b;
        EXPECT_EQ(sat_mul(c.a, c.b), c.mul) << c.a << " * " << c.b;
    }
}

TEST(Saturating, FromDoubleTruncatesAndClamps) {
    struct Case {
        double v;
        std::uint64_t want;
    };
    // 9007199254740992.0 is 2^53, up to which every integer is exact in a double, and
    // 18446744073709551616.0 is 2^64, the first value out of range.
    const Case cases[] = {
        {std::nan(""), 0},
        {-1.0, 0},
        {-std::numeric_limits<double>::infinity(), 0},
        {0.999, 0},
        {2812.5, 2812},
        {9007199254740992.0, 9007199254740992ULL},
        {18446744073709551616.0, kMax},
        {1e300, kMax},
        {std::numeric_limits<double>::infinity(), kMax},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sat_from_double(c.v), c.want) << c.v;
}

}  // namespace
