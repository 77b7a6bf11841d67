// Radio rules of the LoRa modems: which settings a radio may be given, which TX power and
// duty-cycle limit apply in the European 863-870 MHz range, and how long a frame stays on the
// air. Pure functions of the radio settings, shared by the radio interfaces, their builders
// and the driver's airtime limiter.
//
// Frequencies and bandwidths in Hz, times in ms, TX power in dBm, the coding rate as its
// denominator (5 for 4/5 … 8 for 4/8), airtime and duty-cycle limits in hundredths of a
// percent. Settings far outside what a radio can do never overflow: spreading factors up to 63
// are taken in 128-bit arithmetic and results saturate.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/display.hpp"

namespace vorlane_core::ermo {

inline constexpr std::string_view kErmoTarget = "vorlane_core::ermo";

inline constexpr std::uint32_t kMinFrequencyHz = 137'000'000;
inline constexpr std::uint32_t kMaxFrequencyHz = 3'000'000'000;
// The highest TX power a radio may be asked for at all.
inline constexpr std::uint8_t kMaxTxPowerDbm = 37;
// What the board's amplifier gives at most; the default where no ERP limit says less.
inline constexpr std::int8_t kBoardMaxTxPowerDbm = 22;

// Why a radio configuration is refused, in the order the checks run.
enum class RadioParamError : std::uint8_t {
    FrequencyOutOfRange,
    InvalidBandwidth,
    TxPowerOutOfRange,
    SpreadingFactorOutOfRange,
    SpreadingFactorNoCad,
    CodingRateOutOfRange,
};

std::string to_string(RadioParamError e);
std::string_view debug_string(RadioParamError e);

// Checks frequency, bandwidth, TX power, spreading factor and coding rate in that order and
// reports the first that is out of bounds. SF 5 and 6 are refused with a reason of their own:
// the modem cannot carrier-sense at them.
std::expected<void, RadioParamError> validate_radio_params(std::uint32_t frequency,
                                                           std::uint32_t bandwidth,
                                                           std::uint8_t tx_power,
                                                           std::uint8_t spreading_factor,
                                                           std::uint8_t coding_rate);

// The TX power to configure. An explicit value is honoured, with a warning when it exceeds
// the ERP limit of the frequency's EU band; without one, the band's limit capped at the
// board maximum, or the board maximum where no limit is known. May be negative when the
// explicit value is: builders refuse that before the value goes to a radio as a byte.
std::int8_t resolve_tx_power(bool explicit_given, std::int8_t tx_power, std::uint64_t frequency);

// The ERP limit of the EU band holding `frequency`, none outside every band.
std::optional<std::int8_t> eu868_erp_limit(std::uint64_t frequency);

// The duty-cycle limit in hundredths of a percent: `explicit_limit` when given, else the one
// of the frequency's EU band, 0 (no limit) outside every band.
std::uint16_t eu868_duty_cycle_limit(std::uint64_t frequency,
                                     std::optional<std::uint16_t> explicit_limit);

// The name of the first EU868 band gap ("868.6-868.7 MHz", …) that a channel of `bandwidth`
// centred on `frequency` reaches into; none when it reaches into none. Touching a gap's edge
// is not reaching into it.
std::optional<std::string_view> eu868_gap_overlap(std::uint64_t frequency, std::uint32_t bandwidth);

// Raw LoRa bit rate SF × BW × 4 / (CR × 2^SF), integer; 0 for SF outside 1-63, CR 0 or BW 0.
std::uint64_t lora_bitrate(std::uint32_t bandwidth, std::uint8_t spreading_factor,
                           std::uint8_t coding_rate);

// Time on air of one LoRa frame carrying `payload_bytes` (explicit header, CRC on, low data
// rate optimisation above SF 10), in whole ms rounded up; 0 for a bandwidth of 0 or a
// spreading factor outside 1 to 63. A coding rate below 5 counts as 5. Settings far outside
// what a radio can do saturate at the largest u64 instead of wrapping.
std::uint64_t lora_airtime_ms(std::uint32_t payload_bytes, std::uint32_t bandwidth_hz,
                              std::uint8_t spreading_factor, std::uint8_t coding_rate,
                              std::uint16_t preamble_symbols);

// Time on air of a packet as the modem sends it: frames of at most 254 data bytes, each with
// one header byte, each frame's time rounded up on its own. 0 for invalid settings.
std::uint64_t lora_airtime_split_ms(std::uint32_t packet_bytes, std::uint32_t bandwidth_hz,
                                    std::uint8_t spreading_factor, std::uint8_t coding_rate,
                                    std::uint16_t preamble_symbols);

// Preamble length in symbols for a preamble of 24 ms (6 ms above 30000 bit/s), between 18
// and 65535; 18 for invalid settings.
std::uint16_t lora_preamble_symbols(std::uint8_t spreading_factor, std::uint8_t coding_rate,
                                    std::uint32_t bandwidth);

// Payload bits per second over the air: 183 data bytes in the time of one 184-byte frame.
// 0 for invalid settings.
std::uint64_t lora_effective_bitrate(std::uint32_t bandwidth, std::uint8_t spreading_factor,
                                     std::uint8_t coding_rate, std::uint16_t preamble_symbols);

// The CSMA slot time: 24 ms (6 ms above 30000 bit/s) for symbols under 2 ms, else twelve
// symbol times, at most 100 ms; 100 ms for invalid settings.
std::uint64_t csma_slot_ms(std::uint32_t bandwidth, std::uint8_t spreading_factor,
                           std::uint8_t coding_rate);

// How long the transmit gate has held the queue: the hold going on now and the last long one,
// in ms of a session clock that wraps at 32 bits.
struct ErmoHoldWindow {
    bool holding = false;
    std::uint32_t hold_start_ms = 0;
    bool recorded = false;
    std::uint32_t recorded_start_ms = 0;
    std::uint32_t recorded_end_ms = 0;
    // A hold counts once it has lasted this long.
    std::uint32_t threshold_ms = 0;

    friend bool operator==(const ErmoHoldWindow&, const ErmoHoldWindow&) = default;
};

enum class HoldVerdict : std::uint8_t { NotHeld = 0, Held = 1, Stale = 2 };

struct HeldFrameVerdict {
    HoldVerdict verdict = HoldVerdict::NotHeld;
    // now − the frame's queue time.
    std::uint32_t age_ms = 0;
    // The part of the frame's time in the queue that lay inside the hold.
    std::uint32_t held_ms = 0;

    friend bool operator==(const HeldFrameVerdict&, const HeldFrameVerdict&) = default;
};

// Whether a queued frame sat through a long hold, and whether it is too old to send now
// (held and older than 18 s). All differences wrap in 32 bits, as the session clock does.
HeldFrameVerdict held_frame_verdict(const ErmoHoldWindow& hold, std::uint32_t enqueued_ms,
                                    std::uint32_t now_ms);

// Frames older than this that sat through a hold are stale.
inline constexpr std::uint32_t kStaleAgeMs = 18'000;

}  // namespace vorlane_core::ermo

VORLANE_DISPLAY_FORMATTER(vorlane_core::ermo::RadioParamError);
