/*
 * Parses the process-wide jitter arm from an environment variable, derives each interface's slot
 * choice from a hash, and turns radio settings into the timing figures and acquisition delays of
 * the Ermo transmit path. Parsing decodes the raw value as lossy UTF-8 so an error can echo it,
 * trims Unicode white space and accepts a single digit. The acquisition delay keeps its draw in a
 * caller-owned ErmoJitterState: a redraw advances the xorshift state and sets a new draw, later
 * calls reuse it, and arms 2 and 3 reshape it into slots sized by frame airtime. Every airtime,
 * slot and preamble figure comes from the radio.hpp functions.
 */
#include "core/src/ermo/timing.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/src/ermo/radio.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_core::ermo {

namespace {

// Indexed by arm index 0-3 and shown, numbered from 1, in parse errors and by description.
constexpr std::array<std::string_view, JitterArm::kCount> kArmDescriptions = {
    "as it stands: the host's draw plus the modem's",
    "modem CSMA only",
    "the host's slot floored at the frame's airtime, over 2..15 frames",
    "the same rule over 2..8 frames",
};

// U+FFFD, the Unicode replacement character.
constexpr char32_t kReplacement = 0xFFFD;

// Code points of `s`, each maximal ill-formed subsequence replaced by U+FFFD: the environment
// holds bytes, and the value is echoed in the error text.
std::vector<char32_t> decode_lossy(std::string_view s) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto b = static_cast<std::uint8_t>(s[i++]);
        if (b < 0x80) {
            out.push_back(b);
            continue;
        }
        // Each lead byte sets how many continuation bytes follow and the range the first may take:
        // E0 needs A0-BF against overlong forms, ED needs 80-9F against surrogates, and F0 needs
        // 90-BF and F4 80-8F to stay within U+10FFFF.
        int need = 0;
        std::uint8_t lower = 0x80, upper = 0xBF;
        char32_t cp = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            if (b == 0xE0) lower = 0xA0;
            if (b == 0xED) upper = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            if (b == 0xF0) lower = 0x90;
            if (b == 0xF4) upper = 0x8F;
        } else {
            // Stray continuation bytes, C0, C1 and F5-FF start no sequence: one replacement each.
            out.push_back(kReplacement);
            continue;
        }
        bool ok = true;
        for (int k = 0; k < need; ++k) {
            // Reads 0 past the end only to keep c defined; the i >= n test rejects that case.
            const auto c = i < n ? static_cast<std::uint8_t>(s[i]) : 0;
            if (i >= n || c < lower || c > upper) {
                // The offending byte starts the next sequence.
                ok = false;
                break;
            }
            cp = cp << 6 | (c & 0x3F);
            ++i;
            // Only the first continuation byte has a narrowed range; the rest take 80-BF.
            lower = 0x80;
            upper = 0xBF;
        }
        // A broken sequence yields one replacement, and i is left on the byte that broke it so
        // that byte is decoded afresh.
        out.push_back(ok ? cp : kReplacement);
    }
    return out;
}

// Encodes one code point as UTF-8; its input comes from decode_lossy, so it never exceeds U+10FFFF
// or names a surrogate.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Numbers the arms from 1, as users type them, joined by commas.
std::string arm_list() {
    std::string out;
    for (std::size_t i = 0; i < kArmDescriptions.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("{} ({})", i + 1, kArmDescriptions[i]);
    }
    return out;
}

// Rounds up without forming a + b − 1, so it cannot overflow; b must be nonzero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

}  // namespace

// Example: "  3\n" trims to "3" and gives index 2; "0", "5" or "12" give an error echoing the
// trimmed value.
std::expected<std::uint8_t, std::string> JitterArm::parse(const char* value) {
    if (value == nullptr) return 0;
    const std::vector<char32_t> cps = decode_lossy(value);
    // Trimming runs on code points, so non-ASCII white space such as U+00A0 is stripped as well.
    auto first = std::find_if_not(cps.begin(), cps.end(), is_white_space);
    auto last =
        std::find_if_not(cps.rbegin(), std::make_reverse_iterator(first), is_white_space).base();
    if (first == last) return 0;
    // Only ASCII 1-4 is accepted; a full-width digit is an error.
    if (last - first == 1 && *first >= U'1' && *first <= U'4')
        return static_cast<std::uint8_t>(*first - U'1');
    // Re-encoded so the message holds valid UTF-8 even when the value did not.
    std::string trimmed;
    for (auto it = first; it != last; ++it)
        append_utf8(trimmed, *it);
    return std::unexpected(fmt::format("{}={}: expected one of {}", kEnvVar, trimmed, arm_list()));
}

std::expected<std::uint8_t, std::string> JitterArm::from_env() {
    // kEnvVar is a string_view and need not end in a NUL, so it is copied to a std::string for
    // getenv.
    return parse(std::getenv(std::string(kEnvVar).c_str()));
}

std::string_view JitterArm::description(std::uint8_t index) {
    return index < kArmDescriptions.size() ? kArmDescriptions[index] : std::string_view{};
}

// The same transport hash and name always give the same choice; bit 0 of the hash picks
// frame_class and bits 1-2 frame_position.
SlotChoice ermo_slot_choice(const std::array<std::uint8_t, 16>& transport_hash,
                            std::string_view name) {
    // FNV-1a 64 offset basis; each byte is xored in, then multiplied by the FNV prime.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    auto step = [&h](std::uint8_t b) {
        h ^= b;
        h *= 0x100000001b3ULL;
    };
    for (std::uint8_t b : transport_hash)
        step(b);
    for (char c : name)
        step(static_cast<std::uint8_t>(c));
    return SlotChoice{static_cast<std::uint8_t>(h & 1), static_cast<std::uint8_t>(h >> 1 & 3)};
}

// Arms 0 and 1 report only the 15-slot bound; arms 2 and above enable the floor and raise the
// upper bound to frames × one frame's airtime where that is longer.
JitterPolicy jitter_policy_for_arm(std::uint8_t jitter_arm, std::uint8_t spreading_factor,
                                   std::uint8_t coding_rate, std::uint32_t bandwidth) {
    JitterPolicy p;
    p.jitter_max_ms = 15 * csma_slot_ms(bandwidth, spreading_factor, coding_rate);
    p.upper_ms = p.jitter_max_ms;
    if (jitter_arm < 2) return p;
    // Arm 4's rule for any index past it, as the acquisition delay reads them.
    const std::uint64_t frames = jitter_arm == 2 ? 15 : 8;
    // Airtime of kErmoMtu bytes taken as a single frame, without the split into 254-byte frames.
    const std::uint64_t frame_airtime =
        lora_airtime_ms(kErmoMtu, bandwidth, spreading_factor, coding_rate,
                        lora_preamble_symbols(spreading_factor, coding_rate, bandwidth));
    p.floor_enabled = true;
    p.floor_frames = frames;
    p.upper_ms = std::max(p.jitter_max_ms, sat_mul(frames, frame_airtime));
    return p;
}

// Example, arm 2: slot 24 ms, a draw of 7 slots (168 ms), unit 60 ms, class 1, position 2: r = 13,
// t = 7, m = 5, d = (1 + 10 + 2) × 60 = 780, e = min(2 × 15, 59) = 30, result min(max(750, 48),
// 900) = 750 ms.
std::uint64_t ermo_acquisition_jitter_ms(std::uint8_t jitter_arm, ErmoJitterState& state,
                                         std::uint64_t raw_len, std::uint32_t bandwidth,
                                         std::uint8_t spreading_factor, std::uint8_t coding_rate,
                                         SlotChoice choice) {
    if (state.redraw) {
        state.redraw = false;
        state.rng = xorshift32(state.rng);
        // rng % 14 picks 0-13, so the draw spans 2 to 15 slots.
        state.remaining_ms = sat_mul(state.slot_ms, 2 + state.rng % 14);
        state.fresh = true;
    } else {
        state.fresh = false;
    }
    // Arm 0 returns the draw unchanged on each call until the next redraw.
    if (jitter_arm == 0) return state.remaining_ms;
    if (jitter_arm == 1) {
        // Arm 1 clears the draw, so remaining_ms also reads as no host delay.
        state.remaining_ms = 0;
        return 0;
    }

    const std::uint64_t slot = state.slot_ms;
    // With no slot time there is nothing to divide by, so the plain draw is returned.
    if (slot == 0) return state.remaining_ms;
    const std::uint64_t frames = jitter_arm == 2 ? 15 : 8;
    const auto len = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(raw_len, std::numeric_limits<std::uint32_t>::max()));
    // One frame's airtime, at least one slot: the unit the slotted delay counts in.
    const std::uint64_t unit = std::max(
        slot, lora_airtime_ms(len, bandwidth, spreading_factor, coding_rate,
                              lora_preamble_symbols(spreading_factor, coding_rate, bandwidth)));
    // Class 1 has one position fewer: r is 14 or 13 for arm 2, and 7 or 6 for arm 3.
    const std::uint64_t r = sat_sub(frames - 1, choice.frame_class);
    // Half of r, rounded up: the number of distinct offsets; at least 1 so that m % t is defined.
    const std::uint64_t t = std::max<std::uint64_t>(r - r / 2, 1);
    // The draw in slots less the 2-slot minimum: 0 to 13 for a fresh draw.
    const std::uint64_t m = sat_sub(state.remaining_ms / slot, 2);
    // Classes interleave: class 0 lands on even multiples of unit and class 1 on odd ones, both
    // from 2 units up.
    const std::uint64_t d = sat_mul(choice.frame_class + 2 * (m % t) + 2, unit);
    // Positions 0-3 pull the delay forward by quarter units, capped at unit − 1 so the shift stays
    // under one unit.
    const std::uint64_t e = std::min(sat_mul(choice.frame_position, ceil_div(unit, 4)), unit - 1);
    // Bounded below by 2 slots and above by frames units.
    return std::min(std::max(sat_sub(d, e), sat_mul(2, slot)), sat_mul(frames, unit));
}

// Example: SF 7, 125 kHz, CR 5 gives a 24 ms slot, hence DIFS 48, contention window 312, spread 96
// and jitter bound 360 ms.
ErmoTiming ErmoTiming::compute(std::uint32_t bandwidth, std::uint8_t spreading_factor,
                               std::uint8_t coding_rate) {
    ErmoTiming t;
    t.bitrate = lora_bitrate(bandwidth, spreading_factor, coding_rate);
    t.slot_ms = csma_slot_ms(bandwidth, spreading_factor, coding_rate);
    t.preamble_symbols = lora_preamble_symbols(spreading_factor, coding_rate, bandwidth);
    t.airtime_ms = lora_airtime_split_ms(kErmoMtu, bandwidth, spreading_factor, coding_rate,
                                         t.preamble_symbols);
    t.difs_ms = 2 * t.slot_ms;
    t.cw_ms = 13 * t.slot_ms;
    t.spread_ms = 4 * t.slot_ms;
    t.tx_hold_ms = std::max<std::uint64_t>(sat_add(sat_add(t.airtime_ms, t.difs_ms), t.cw_ms), 50);
    t.jitter_max_ms = 15 * t.slot_ms;
    t.effective_bitrate =
        lora_effective_bitrate(bandwidth, spreading_factor, coding_rate, t.preamble_symbols);
    return t;
}

// Full-frame hold plus the 4-slot spread, saturating at the u64 top.
std::uint64_t ErmoTiming::tx_hold_bound_ms() const {
    return sat_add(tx_hold_ms, spread_ms);
}

std::uint64_t ErmoTiming::tx_jitter_max_ms() const {
    return jitter_max_ms + spread_ms;
}

}  // namespace vorlane_core::ermo
