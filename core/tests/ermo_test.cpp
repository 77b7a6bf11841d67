/*
 * Checks lora_airtime_ms, reached through the core/src/ermo.hpp header, against a table of
 * lengths, bandwidths, spreading factors, coding rates and preamble lengths. Each row gives the
 * expected whole milliseconds and its reason. A second test checks the saturation edges of the
 * 64-bit result.
 */
#include "core/src/ermo.hpp"

#include <gtest/gtest.h>

#include <limits>

using vorlane_core::ermo::lora_airtime_ms;

namespace {

TEST(LoraAirtime, Table) {
    struct Case {
        std::uint32_t len, bw;
        std::uint8_t sf, cr;
        std::uint16_t preamble;
        std::uint64_t ms;
        const char* why;
    };
    // In the 7800 Hz row a symbol of 128/7800 s is 16410.25 us, cut to 16410. The 12.25 + 43
    // symbols then give 906652.5 us, reported as 907 ms.
    const Case cases[] = {
        {20, 125000, 7, 5, 8, 57, "43 symbols of 1024 us after a 12544 us preamble"},
        {20, 125000, 7, 0, 8, 57, "a coding rate below 5 counts as 5"},
        {20, 125000, 7, 8, 8, 79, "4/8 coding: 8 + 7 x 8 symbols"},
        {0, 125000, 12, 5, 8, 664, "0 bytes at SF 12: exactly the 8 payload symbols"},
        {1, 125000, 12, 5, 8, 828, "1 byte at SF 12: 8 + 1 x 5 symbols"},
        {0, 125000, 7, 5, 8, 26, "0 bytes at SF 7: 8 + 1 x 5 symbols, never fewer than 8"},
        {50, 500000, 11, 5, 8, 329, "SF 11 optimises for low data rate even at 500 kHz"},
        {50, 500000, 12, 5, 8, 576, "SF 12 likewise"},
        {50, 125000, 10, 5, 8, 617, "SF 10 does not"},
        {20, 7800, 7, 5, 8, 907, "symbol time truncated to whole us: 16410"},
        {255, 125000, 7, 5, 18, 410, "a full frame with a long preamble"},
        {20, 0, 7, 5, 8, 0, "no bandwidth"},
        {20, 125000, 0, 5, 8, 0, "SF 0"},
        {20, 125000, 64, 5, 8, 0, "SF 64"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lora_airtime_ms(c.len, c.bw, c.sf, c.cr, c.preamble), c.ms) << c.why;
}

// Both extreme calls would overflow and clamp to the maximum, while SF 30 and SF 31 stay below it
// and keep their order.
TEST(LoraAirtime, SaturatesInsteadOfWrapping) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(lora_airtime_ms(UINT32_MAX, 1, 63, 255, UINT16_MAX), kMax);
    EXPECT_EQ(lora_airtime_ms(UINT32_MAX, 1, 40, 8, UINT16_MAX), kMax);
    // Still finite and growing just below the edge of u64.
    EXPECT_LT(lora_airtime_ms(0, 1, 30, 5, 8), lora_airtime_ms(0, 1, 31, 5, 8));
}

}  // namespace
