/*
 * Validates LoRa radio settings against fixed tables, looks up EU 863-870 MHz band limits and band
 * gaps, and computes bit rates, frame airtimes, preamble lengths and CSMA slot times from
 * bandwidth, spreading factor and coding rate. The band table drives both the ERP limit that
 * resolve_tx_power applies and the default duty-cycle limit. lora_airtime_ms is the base that the
 * split-packet airtime and the effective bit rate build on, while preamble and slot sizing choose
 * their 24 or 6 ms by lora_bitrate. held_frame_verdict compares a queued frame's age with a
 * transmit-gate hold window in wrapping 32-bit ms, and nothing here keeps state between calls.
 */
#include "core/src/ermo/radio.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "core/src/log.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_core::ermo {

namespace {

// Spreading factors up to 63 make symbol times of 2^63 µs and more: the sums are taken in
// 128 bits, where nothing a u32 payload and a u16 preamble can reach overflows.
__extension__ using U128 = unsigned __int128;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Saturates rather than truncates: a 128-bit airtime of, say, 2^70 µs comes back as the largest
// u64, not as its low 64 bits.
std::uint64_t clamp_u64(U128 v) {
    return v > kU64Max ? kU64Max : static_cast<std::uint64_t>(v);
}

// The only bandwidths validate_radio_params accepts, in Hz; the match is exact, so 125 kHz must be
// given as 125000, and 125001 is refused.
constexpr std::array<std::uint32_t, 10> kBandwidths = {
    7800, 10400, 15600, 20800, 31250, 41700, 62500, 125000, 250000, 500000,
};

// One EU sub-band: an inclusive frequency range, its ERP limit in dBm and its duty-cycle limit in
// hundredths of a percent (1000 is 10 %, 10 is 0.1 %).
struct Band {
    std::uint64_t low;
    std::uint64_t high;
    std::int8_t erp_dbm;
    std::uint16_t duty_cycle;
};

// The ranges do not overlap, so band_of finds at most one; frequencies between them, such as those
// in kGaps or between 434.79 and 863 MHz, match none and get no ERP or duty-cycle limit.
constexpr std::array<Band, 6> kBands = {{
    {433'050'000, 434'789'999, 10, 1000},
    {863'000'000, 864'999'999, 14, 10},
    {865'000'000, 868'599'999, 14, 100},
    {868'700'000, 869'199'999, 14, 10},
    {869'400'000, 869'649'999, 27, 1000},
    {869'700'000, 869'999'999, 14, 100},
}};

// Linear scan of six entries; returns a pointer into the static table, valid for the whole
// program, or null when no band holds f.
const Band* band_of(std::uint64_t f) {
    for (const auto& b : kBands)
        if (f >= b.low && f <= b.high) return &b;
    return nullptr;
}

// A frequency range between EU bands that a channel must not reach into; both edges are compared
// strictly, so a channel edge landing exactly on either only touches the gap.
struct Gap {
    std::uint64_t start;
    std::uint64_t end;
    std::string_view name;
};

// Sorted by start and non-overlapping, which eu868_gap_overlap relies on to stop early; adjacent
// gaps share edges, so a wide channel may reach several and only the first is named.
constexpr std::array<Gap, 5> kGaps = {{
    {868'600'000, 868'700'000, "868.6-868.7 MHz"},
    {869'200'000, 869'250'000, "869.2-869.25 MHz"},
    {869'250'000, 869'300'000, "869.25-869.3 MHz"},
    {869'300'000, 869'400'000, "869.3-869.4 MHz"},
    {869'650'000, 869'700'000, "869.65-869.7 MHz"},
}};

}  // namespace

// User-facing text; the TX-power message is formatted so its bound follows kMaxTxPowerDbm.
std::string to_string(RadioParamError e) {
    switch (e) {
        case RadioParamError::FrequencyOutOfRange:
            return "frequency out of range (137 MHz - 3 GHz)";
        case RadioParamError::InvalidBandwidth:
            return "invalid bandwidth";
        case RadioParamError::TxPowerOutOfRange:
            return fmt::format("TX power out of range (0-{} dBm)", kMaxTxPowerDbm);
        case RadioParamError::SpreadingFactorOutOfRange:
            return "spreading factor out of range (7-12)";
        case RadioParamError::SpreadingFactorNoCad:
            return "SF5 and SF6 have no published channel-activity-detection threshold, so the "
                   "driver cannot carrier-sense at them (7-12)";
        case RadioParamError::CodingRateOutOfRange:
            return "coding rate out of range (5-8)";
    }
    // Reached only for a value outside the enumerators, such as one cast from a stray byte.
    return "unknown radio parameter error";
}

// Enumerator names for logs; unlike to_string it builds no string.
std::string_view debug_string(RadioParamError e) {
    switch (e) {
        case RadioParamError::FrequencyOutOfRange:
            return "FrequencyOutOfRange";
        case RadioParamError::InvalidBandwidth:
            return "InvalidBandwidth";
        case RadioParamError::TxPowerOutOfRange:
            return "TxPowerOutOfRange";
        case RadioParamError::SpreadingFactorOutOfRange:
            return "SpreadingFactorOutOfRange";
        case RadioParamError::SpreadingFactorNoCad:
            return "SpreadingFactorNoCad";
        case RadioParamError::CodingRateOutOfRange:
            return "CodingRateOutOfRange";
    }
    return "Unknown";
}

// Each check returns on its first failure, so a configuration wrong in several ways reports only
// the earliest one.
std::expected<void, RadioParamError> validate_radio_params(std::uint32_t frequency,
                                                           std::uint32_t bandwidth,
                                                           std::uint8_t tx_power,
                                                           std::uint8_t spreading_factor,
                                                           std::uint8_t coding_rate) {
    if (frequency < kMinFrequencyHz || frequency > kMaxFrequencyHz)
        return std::unexpected(RadioParamError::FrequencyOutOfRange);
    if (std::find(kBandwidths.begin(), kBandwidths.end(), bandwidth) == kBandwidths.end())
        return std::unexpected(RadioParamError::InvalidBandwidth);
    if (tx_power > kMaxTxPowerDbm) return std::unexpected(RadioParamError::TxPowerOutOfRange);
    // Tested before the 7-12 range so that SF 5 and 6 get their own reason; SF 4 or 13 falls
    // through to SpreadingFactorOutOfRange.
    if (spreading_factor == 5 || spreading_factor == 6)
        return std::unexpected(RadioParamError::SpreadingFactorNoCad);
    if (spreading_factor < 7 || spreading_factor > 12)
        return std::unexpected(RadioParamError::SpreadingFactorOutOfRange);
    // The coding rate is the denominator of 4/CR, so 5-8 covers 4/5 to 4/8.
    if (coding_rate < 5 || coding_rate > 8)
        return std::unexpected(RadioParamError::CodingRateOutOfRange);
    return {};
}

std::optional<std::int8_t> eu868_erp_limit(std::uint64_t frequency) {
    const Band* b = band_of(frequency);
    if (b == nullptr) return std::nullopt;
    return b->erp_dbm;
}

// Example: with no explicit value, 868.1 MHz gives the band limit of 14 dBm; at 869.5 MHz the band
// allows 27, above the board's 22, so 22 is used; 915 MHz matches no band and gives 22 with a
// warning.
std::int8_t resolve_tx_power(bool explicit_given, std::int8_t tx_power, std::uint64_t frequency) {
    const std::optional<std::int8_t> limit = eu868_erp_limit(frequency);
    if (explicit_given) {
        // An explicit value is never lowered; the warning is the only effect of exceeding the
        // limit.
        if (limit && tx_power > *limit)
            VORLANE_LOG(kErmoTarget, Warn,
                        "txpower {} dBm exceeds the derived ERP limit {} dBm for {} Hz; honouring "
                        "the explicit value",
                        tx_power, *limit, frequency);
        return tx_power;
    }
    if (!limit) {
        VORLANE_LOG(kErmoTarget, Warn, "no ERP limit known for {} Hz; using board maximum {} dBm",
                    frequency, kBoardMaxTxPowerDbm);
        return kBoardMaxTxPowerDbm;
    }
    if (*limit < kBoardMaxTxPowerDbm) {
        VORLANE_LOG(kErmoTarget, Info,
                    "no txpower configured, using {} dBm (board max {} dBm, capped by ERC 70-03 "
                    "for {} MHz)",
                    *limit, kBoardMaxTxPowerDbm, static_cast<double>(frequency) / 1e6);
        return *limit;
    }
    VORLANE_LOG(kErmoTarget, Info, "no txpower configured, using board maximum {} dBm",
                kBoardMaxTxPowerDbm);
    return kBoardMaxTxPowerDbm;
}

std::uint16_t eu868_duty_cycle_limit(std::uint64_t frequency,
                                     std::optional<std::uint16_t> explicit_limit) {
    // Used as given, even 0, and never checked against the band.
    if (explicit_limit) return *explicit_limit;
    const Band* b = band_of(frequency);
    // Example: 868.1 MHz lies in 865-868.6 MHz and gives 100 (1 %); 915 MHz gives 0.
    return b == nullptr ? 0 : b->duty_cycle;
}

std::optional<std::string_view> eu868_gap_overlap(std::uint64_t frequency,
                                                  std::uint32_t bandwidth) {
    // Channel edges are the centre ± half the bandwidth, halved rounding down; example: 868.55 MHz
    // at 125 kHz spans 868.4875-868.6125 MHz and so reaches into 868.6-868.7 MHz.
    const std::uint64_t half = bandwidth / 2;
    const std::uint64_t low = sat_sub(frequency, half);
    const std::uint64_t high = sat_add(frequency, half);
    for (const auto& g : kGaps) {
        // Strict comparisons: a channel whose upper edge is exactly 868.6 MHz touches the first
        // gap without reaching into it.
        if (low < g.end && high > g.start) return g.name;
        // The gaps ascend: once one ends above the channel's low edge without the channel
        // reaching its start, no later gap can be reached either.
        if (g.end > low) return std::nullopt;
    }
    // The channel lies above every gap.
    return std::nullopt;
}

// Example: SF 7, 125 kHz, CR 5 gives 7 × 125000 × 4 / (5 × 128) = 5468 bit/s.
std::uint64_t lora_bitrate(std::uint32_t bandwidth, std::uint8_t spreading_factor,
                           std::uint8_t coding_rate) {
    const std::uint32_t sf = spreading_factor;
    if (sf < 1 || sf > 63 || coding_rate == 0 || bandwidth == 0) return 0;
    // SF × BW × 4 stays below 2^41; CR × 2^SF needs up to 71 bits.
    const std::uint64_t num = std::uint64_t{sf} * bandwidth * 4;
    const U128 den = U128{coding_rate} << sf;
    // The quotient is at most num, so it fits in a u64 even though the divisor needed 128 bits.
    return static_cast<std::uint64_t>(num / den);
}

// Example: 10 bytes at SF 7, 125 kHz, CR 5 with 8 preamble symbols: symbol time 1024 µs, payload
// symbols 8 + ceil(96 / 28) × 5 = 28, preamble 1024 × 49 / 4 = 12544 µs, total 41216 µs, rounded
// up to 42 ms.
std::uint64_t lora_airtime_ms(std::uint32_t payload_bytes, std::uint32_t bandwidth_hz,
                              std::uint8_t spreading_factor, std::uint8_t coding_rate,
                              std::uint16_t preamble_symbols) {
    const std::uint32_t sf = spreading_factor;
    // Refusing SF 0 keeps the payload divisor positive: it is 4 × (SF − 2) above SF 10 and 4 × SF
    // otherwise.
    if (bandwidth_hz == 0 || sf < 1 || sf > 63) return 0;

    // Symbol time in whole µs.
    const U128 ts = (U128{1'000'000} << sf) / bandwidth_hz;
    // Low data rate optimisation by spreading factor alone, whatever the bandwidth.
    const std::int64_t de = sf > 10 ? 1 : 0;
    // Rates 0-4 are raised to 5, so a block is never charged fewer symbols than 4/5 gives.
    const std::uint64_t cr = coding_rate < 5 ? 5 : coding_rate;

    // Signed, because 8 × payload − 4 × SF + 44 goes negative for short payloads at high SF (0
    // bytes at SF 12 gives −4); then only the 8 base symbols count.
    const std::int64_t num = 8 * std::int64_t{payload_bytes} - 4 * std::int64_t{sf} + 44;
    std::uint64_t payload_symbols = 8;
    if (num > 0) {
        const std::int64_t den = 4 * (std::int64_t{sf} - 2 * de);
        // Rounds the bit count up to whole blocks of 4 × (SF − 2 × DE) bits, each block costing CR
        // symbols.
        payload_symbols += static_cast<std::uint64_t>((num + den - 1) / den) * cr;
    }

    // n preamble symbols plus 4.25 symbols of sync, written as (4n + 17) / 4 to stay in integers.
    const U128 preamble_us = ts * (4 * U128{preamble_symbols} + 17) / 4;
    const U128 total_us = preamble_us + U128{payload_symbols} * ts;
    // Rounds up to whole ms, then saturates.
    return clamp_u64((total_us + 999) / 1000);
}

std::uint64_t lora_airtime_split_ms(std::uint32_t packet_bytes, std::uint32_t bandwidth_hz,
                                    std::uint8_t spreading_factor, std::uint8_t coding_rate,
                                    std::uint16_t preamble_symbols) {
    // Data bytes per frame, its header byte excluded.
    constexpr std::uint32_t kFrameData = 254;
    auto frame = [&](std::uint32_t len) {
        return lora_airtime_ms(len, bandwidth_hz, spreading_factor, coding_rate, preamble_symbols);
    };
    // A packet that fits in one frame pays one header byte.
    if (packet_bytes <= kFrameData) return frame(packet_bytes + 1);
    // The last frame carries the rest and its header byte, even when the rest is nothing.
    const std::uint64_t full = packet_bytes / kFrameData;
    // Example: 300 bytes go as one 255-byte frame (254 data plus header) and one 47-byte frame;
    // 508 bytes go as two 255-byte frames and a 1-byte frame.
    return sat_add(sat_mul(full, frame(kFrameData + 1)), frame(packet_bytes % kFrameData + 1));
}

// Example: SF 9, 125 kHz, CR 5 has bit rate 1757, so the target is 24 ms; ceil(24 × 125000 /
// 512000) = 6 symbols, raised to the minimum of 18.
std::uint16_t lora_preamble_symbols(std::uint8_t spreading_factor, std::uint8_t coding_rate,
                                    std::uint32_t bandwidth) {
    constexpr std::uint16_t kMin = 18;
    const std::uint32_t sf = spreading_factor;
    if (coding_rate == 0 || sf < 1 || sf > 12 || bandwidth == 0) return kMin;
    const std::uint64_t target_ms =
        lora_bitrate(bandwidth, spreading_factor, coding_rate) <= 30000 ? 24 : 6;
    const std::uint64_t den = std::uint64_t{1000} << sf;
    // Target time divided by the symbol time 2^SF / BW, rounded up so that the preamble is never
    // shorter than the target.
    const std::uint64_t symbols = (target_ms * bandwidth + den - 1) / den;
    // Clamped before narrowing, so the cast to u16 cannot truncate.
    return static_cast<std::uint16_t>(std::clamp<std::uint64_t>(symbols, kMin, 65535));
}

std::uint64_t lora_effective_bitrate(std::uint32_t bandwidth, std::uint8_t spreading_factor,
                                     std::uint8_t coding_rate, std::uint16_t preamble_symbols) {
    const std::uint64_t ms =
        lora_airtime_ms(184, bandwidth, spreading_factor, coding_rate, preamble_symbols);
    // 1464000 is 183 × 8 bits × 1000 ms/s; an airtime of 0, which only invalid settings give,
    // yields 0 instead of a division by zero.
    return ms == 0 ? 0 : 1'464'000 / ms;
}

// Example: SF 7 at 125 kHz has a 1024 µs symbol and bit rate 5468, so 24 ms; SF 9 has 4096 µs,
// giving 3 × 4096 / 250 = 49 ms; SF 12 has 32768 µs, capped at 100 ms.
std::uint64_t csma_slot_ms(std::uint32_t bandwidth, std::uint8_t spreading_factor,
                           std::uint8_t coding_rate) {
    const std::uint32_t sf = spreading_factor;
    // SF is capped at 31 so that 10^6 << SF stays within 64 bits.
    if (coding_rate == 0 || bandwidth == 0 || sf < 1 || sf > 31) return 100;
    const std::uint64_t ts_us = (std::uint64_t{1'000'000} << sf) / bandwidth;
    if (ts_us < 2000)
        return lora_bitrate(bandwidth, spreading_factor, coding_rate) <= 30000 ? 24 : 6;
    // 3 × ts / 250 is 12 symbol times converted from µs to ms.
    return std::min<std::uint64_t>(3 * ts_us / 250, 100);
}

// Example: a recorded hold from 1000 to 6000, a frame queued at 3000, now 8000: age 5000, span
// 7000, overlap min(7000, 5000) − 2000 = 3000 ms held, and Held because 5000 ≤ 18000.
HeldFrameVerdict held_frame_verdict(const ErmoHoldWindow& hold, std::uint32_t enqueued_ms,
                                    std::uint32_t now_ms) {
    HeldFrameVerdict out;
    // Unsigned subtraction wraps, so the age stays right across the 32-bit clock rollover.
    out.age_ms = now_ms - enqueued_ms;
    std::uint32_t span = 0;
    std::uint32_t end = 0;
    // A current hold counts only once it has lasted threshold_ms; a shorter one falls back to the
    // last recorded hold.
    if (hold.holding && now_ms - hold.hold_start_ms >= hold.threshold_ms) {
        span = now_ms - hold.hold_start_ms;
        end = now_ms;
    } else if (hold.recorded) {
        // The span runs from the recorded hold's start to now; the part after the hold's end is
        // taken off below.
        span = now_ms - hold.recorded_start_ms;
        end = hold.recorded_end_ms;
    } else {
        // No hold known: NotHeld, with only the age filled in.
        return out;
    }
    // min(span, age) reaches back from now to the later of hold start and queue time; taking off
    // the time since the hold ended leaves their overlap, signed so that a frame queued after the
    // hold ended comes out zero or negative.
    const std::int64_t overlap =
        std::int64_t{std::min(span, out.age_ms)} - std::int64_t{std::uint32_t(now_ms - end)};
    if (overlap <= 0) return out;
    out.held_ms = static_cast<std::uint32_t>(overlap);
    // Stale needs both an overlap and an age above 18 s; an old frame that missed every hold stays
    // NotHeld.
    out.verdict = out.age_ms > kStaleAgeMs ? HoldVerdict::Stale : HoldVerdict::Held;
    return out;
}

}  // namespace vorlane_core::ermo
