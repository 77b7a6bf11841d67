// Transmit timing of an Ermo interface: the figures derived once from its radio settings, the
// jitter arm that the process runs, the per-interface slot choice and the acquisition delay
// drawn before each burst. Randomness enters only as the xorshift state the caller seeds.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorlane_core::ermo {

// Which transmit jitter rule the Ermo interfaces of this process use, by index 0 to 3
// (arms 1 to 4):
//   0  the host draws a delay before each burst and the modem adds its own channel access;
//   1  no host delay: channel access is left to the modem;
//   2  the host's delay floored at the frame's airtime, slotted over 2..15 frames;
//   3  the same over 2..8 frames.
struct JitterArm {
    static constexpr std::string_view kEnvVar = "VORLANE_JITTER_ARM";
    static constexpr std::uint8_t kCount = 4;

    // The index selected by the variable's raw value (`nullptr` when it is unset): unset,
    // empty or blank gives 0; one digit 1 to 4 gives 0 to 3; anything else is an error whose
    // text names the value and lists the arms.
    static std::expected<std::uint8_t, std::string> parse(const char* value);
    // The same, on the process environment.
    static std::expected<std::uint8_t, std::string> from_env();
    // "as it stands: the host's draw plus the modem's", …; empty for an index past the last.
    static std::string_view description(std::uint8_t index);
};

// Which of the slotted delays one interface takes, so that interfaces of different nodes
// sharing a channel spread out instead of colliding in the same slot.
struct SlotChoice {
    std::uint8_t frame_class = 0;     // 0 or 1
    std::uint8_t frame_position = 0;  // 0 to 3

    friend bool operator==(const SlotChoice&, const SlotChoice&) = default;
};

// FNV-1a 64 over the node's transport hash followed by the interface name.
SlotChoice ermo_slot_choice(const std::array<std::uint8_t, 16>& transport_hash,
                            std::string_view name);

// The jitter bounds an Ermo interface announces to the driver, in ms.
struct JitterPolicy {
    bool floor_enabled = false;
    // With the floor: how many frame airtimes the delay spans.
    std::optional<std::uint64_t> floor_frames;
    // 15 slot times: DIFS plus the contention window.
    std::uint64_t jitter_max_ms = 0;
    std::uint64_t upper_ms = 0;

    friend bool operator==(const JitterPolicy&, const JitterPolicy&) = default;
};

JitterPolicy jitter_policy_for_arm(std::uint8_t jitter_arm, std::uint8_t spreading_factor,
                                   std::uint8_t coding_rate, std::uint32_t bandwidth);

// The acquisition draw of one Ermo session.
struct ErmoJitterState {
    std::uint64_t slot_ms = 0;
    // What is left of the current burst's draw.
    std::uint64_t remaining_ms = 0;
    // xorshift32 state; never 0, or it stays 0.
    std::uint32_t rng = 0;
    // The next burst draws a new delay.
    bool redraw = true;
    // The last call drew a new delay.
    bool fresh = false;

    friend bool operator==(const ErmoJitterState&, const ErmoJitterState&) = default;
};

// One step of xorshift32 (13, 17, 5).
constexpr std::uint32_t xorshift32(std::uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// The delay before the frame of `raw_len` bytes may go, 0 to send at once; draws a fresh
// delay of 2 to 15 slots when the state asks for one.
std::uint64_t ermo_acquisition_jitter_ms(std::uint8_t jitter_arm, ErmoJitterState& state,
                                         std::uint64_t raw_len, std::uint32_t bandwidth,
                                         std::uint8_t spreading_factor, std::uint8_t coding_rate,
                                         SlotChoice choice);

// Largest packet an Ermo carries.
inline constexpr std::uint32_t kErmoMtu = 508;

// The timing figures of one Ermo radio, computed once from its bandwidth, SF and CR.
struct ErmoTiming {
    std::uint64_t bitrate = 0;
    std::uint64_t slot_ms = 0;
    std::uint16_t preamble_symbols = 0;
    // Time on air of a full 508-byte packet as the modem sends it.
    std::uint64_t airtime_ms = 0;
    std::uint64_t difs_ms = 0;    // 2 slots
    std::uint64_t cw_ms = 0;      // 13 slots
    std::uint64_t spread_ms = 0;  // 4 slots
    // airtime + DIFS + cw, never below 50.
    std::uint64_t tx_hold_ms = 0;
    std::uint64_t jitter_max_ms = 0;  // 15 slots
    std::uint64_t effective_bitrate = 0;

    static ErmoTiming compute(std::uint32_t bandwidth, std::uint8_t spreading_factor,
                              std::uint8_t coding_rate);

    // The longest hold after one full-size frame ("tx_hold(mtu)").
    std::uint64_t tx_hold_bound_ms() const;
    // The longest acquisition delay plus the spread: 19 slots.
    std::uint64_t tx_jitter_max_ms() const;

    friend bool operator==(const ErmoTiming&, const ErmoTiming&) = default;
};

}  // namespace vorlane_core::ermo
