#include "core/src/ermo.hpp"

#include <limits>

namespace vorlane_core::ermo {

namespace {

// Spreading factors up to 63 make symbol times of 2^63 µs and more: the sums are taken in
// 128 bits, where nothing a u32 payload and a u16 preamble can reach overflows.
__extension__ using U128 = unsigned __int128;

}  // namespace

std::uint64_t lora_airtime_ms(std::uint32_t payload_bytes, std::uint32_t bandwidth_hz,
                              std::uint8_t spreading_factor, std::uint8_t coding_rate,
                              std::uint16_t preamble_symbols) {
    const std::uint32_t sf = spreading_factor;
    if (bandwidth_hz == 0 || sf < 1 || sf > 63) return 0;

    // Symbol time in whole µs.
    const U128 ts = (U128{1'000'000} << sf) / bandwidth_hz;
    // Low data rate optimisation by spreading factor alone, whatever the bandwidth.
    const std::int64_t de = sf > 10 ? 1 : 0;
    const std::uint64_t cr = coding_rate < 5 ? 5 : coding_rate;

    const std::int64_t num = 8 * std::int64_t{payload_bytes} - 4 * std::int64_t{sf} + 44;
    std::uint64_t payload_symbols = 8;
    if (num > 0) {
        const std::int64_t den = 4 * (std::int64_t{sf} - 2 * de);
        payload_symbols += static_cast<std::uint64_t>((num + den - 1) / den) * cr;
    }

    const U128 preamble_us = ts * (4 * U128{preamble_symbols} + 17) / 4;
    const U128 total_us = preamble_us + U128{payload_symbols} * ts;
    const U128 ms = (total_us + 999) / 1000;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return ms > kMax ? kMax : static_cast<std::uint64_t>(ms);
}

}  // namespace vorlane_core::ermo
