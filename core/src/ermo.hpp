// Radio arithmetic of the LoRa modems: pure functions of the radio settings, shared by the
// radio interfaces and by the driver's airtime limiter. Frequencies and bandwidths in Hz,
// times in ms, the coding rate as its denominator (5 for 4/5 … 8 for 4/8).
#pragma once

#include <cstdint>

namespace vorlane_core::ermo {

// Time on air of one LoRa frame carrying `payload_bytes` (explicit header, CRC on, low data
// rate optimisation above SF 10), in whole ms rounded up; 0 for a bandwidth of 0 or a
// spreading factor outside 1 to 63. A coding rate below 5 counts as 5. Settings far outside
// what a radio can do saturate at the largest u64 instead of wrapping.
std::uint64_t lora_airtime_ms(std::uint32_t payload_bytes, std::uint32_t bandwidth_hz,
                              std::uint8_t spreading_factor, std::uint8_t coding_rate,
                              std::uint16_t preamble_symbols);

}  // namespace vorlane_core::ermo
