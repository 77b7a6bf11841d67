#include <gtest/gtest.h>

#include <random>

#include "core/src/bytes.hpp"

using namespace vorlane_core;

namespace {

struct TestTag {
    static constexpr std::string_view name = "Test";
};

// Equality and order must be those of the bytes, whichever word a difference falls in and
// whatever the length.
template <std::size_t N>
void check_bytewise(std::mt19937_64& rng) {
    using B = FixedBytes<N, TestTag>;
    for (int round = 0; round < 3000; ++round) {
        B a;
        for (auto& x : a.bytes)
            x = static_cast<std::uint8_t>(rng());
        B b = a;
        // Sometimes equal, else one byte changed (high and low values both), sometimes two.
        for (int changes = static_cast<int>(rng() % 3); changes > 0; --changes)
            b.bytes[rng() % N] = static_cast<std::uint8_t>(rng() % 2 ? rng() : 0xFF - rng() % 2);
        SCOPED_TRACE(a.hex() + " " + b.hex());
        ASSERT_EQ(a == b, a.bytes == b.bytes);
        ASSERT_EQ(a <=> b, a.bytes <=> b.bytes);
        ASSERT_EQ(b <=> a, b.bytes <=> a.bytes);
    }
}

TEST(FixedBytes, EqualityAndOrderAreThoseOfTheBytes) {
    std::mt19937_64 rng(7);
    check_bytewise<16>(rng);
    check_bytewise<32>(rng);
    check_bytewise<10>(rng);
    static_assert(DestinationHash{} == DestinationHash{});
    static_assert(DestinationHash{} <= DestinationHash{});
}

}  // namespace
