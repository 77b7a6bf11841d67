#include "core/src/ermo/timing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/src/ermo/radio.hpp"

using namespace vorlane_core::ermo;

namespace {

const std::string kArms =
    "expected one of 1 (as it stands: the host's draw plus the modem's), 2 (modem CSMA only), "
    "3 (the host's slot floored at the frame's airtime, over 2..15 frames), 4 (the same rule "
    "over 2..8 frames)";

TEST(JitterArm, ParsesTheVariable) {
    struct Ok {
        const char* value;
        std::uint8_t index;
    };
    const Ok oks[] = {
        {nullptr, 0},
        {"", 0},
        {" 3 ", 2},
        {"4", 3},
        {"1", 0},
        {"\t\n2\r", 1},
        {"\xC2\xA0"
         "3\xE3\x80\x80",
         2},  // no-break space and ideographic space trimmed
        {"   ", 0},
    };
    for (const auto& o : oks)
        EXPECT_EQ(JitterArm::parse(o.value), o.index) << (o.value ? o.value : "(unset)");

    struct Bad {
        const char* value;
        const char* shown;
    };
    const Bad bads[] = {
        {"0", "0"},
        {"5", "5"},
        {"12", "12"},
        {"two", "two"},
        {"  3 4 ", "3 4"},
        {"\xFF"
         "1",
         "\xEF\xBF\xBD"
         "1"},  // an invalid byte shown as U+FFFD
        {"\xE2\x82"
         "1",
         "\xEF\xBF\xBD"
         "1"},                             // a cut sequence is one replacement
        {"\xEF\xBC\x93", "\xEF\xBC\x93"},  // a full-width 3 is not the digit
    };
    for (const auto& b : bads) {
        auto r = JitterArm::parse(b.value);
        ASSERT_FALSE(r) << b.value;
        EXPECT_EQ(r.error(), std::string("VORLANE_JITTER_ARM=") + b.shown + ": " + kArms);
    }
    EXPECT_EQ(JitterArm::description(3), "the same rule over 2..8 frames");
    EXPECT_EQ(JitterArm::description(4), "");
}

TEST(SlotChoice, FromTransportHashAndName) {
    const std::array<std::uint8_t, 16> zero{};
    EXPECT_EQ(ermo_slot_choice(zero, "ermo_1"), (SlotChoice{0, 1}));
    EXPECT_EQ(ermo_slot_choice(zero, "ermo_0"), (SlotChoice{1, 2}));
    EXPECT_EQ(ermo_slot_choice(zero, ""), (SlotChoice{1, 2}));

    // The choice depends only on the low byte of the hash, which evolves by itself: b is
    // multiplied by the prime's low byte 179 after each XOR.
    std::array<std::uint8_t, 16> hash{};
    for (std::size_t i = 0; i < hash.size(); ++i)
        hash[i] = static_cast<std::uint8_t>(i * 37 + 11);
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (auto c : hash) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    for (const std::string name : {"a", "ermo_multi_7", "LoRa 868 \xFF\x80", "ermo_2"}) {
        std::uint8_t b = static_cast<std::uint8_t>(h);
        for (char c : name)
            b = static_cast<std::uint8_t>((static_cast<std::uint8_t>(c) ^ b) * 179);
        EXPECT_EQ(ermo_slot_choice(hash, name), (SlotChoice{static_cast<std::uint8_t>(b & 1),
                                                            static_cast<std::uint8_t>(b >> 1 & 3)}))
            << name;
    }
}

TEST(ErmoTiming, Figures) {
    const auto sf7 = ErmoTiming::compute(125000, 7, 5);
    EXPECT_EQ(sf7.bitrate, 5468u);
    EXPECT_EQ(sf7.slot_ms, 24u);
    EXPECT_EQ(sf7.jitter_max_ms, 360u);
    EXPECT_EQ(sf7.spread_ms, 96u);
    EXPECT_EQ(sf7.tx_jitter_max_ms(), 456u);
    EXPECT_EQ(sf7.preamble_symbols, 24);
    EXPECT_EQ(sf7.airtime_ms, 875u);
    EXPECT_EQ(sf7.difs_ms, 48u);
    EXPECT_EQ(sf7.cw_ms, 312u);
    EXPECT_EQ(sf7.tx_hold_ms, 875u + 48 + 312);
    EXPECT_EQ(sf7.tx_hold_bound_ms(), 875u + 48 + 312 + 96);
    EXPECT_EQ(sf7.effective_bitrate, 1'464'000u / 314);

    const auto sf12 = ErmoTiming::compute(125000, 12, 5);
    EXPECT_EQ(sf12.slot_ms, 100u) << "32768 us symbols: twelve of them capped at 100 ms";
    EXPECT_EQ(sf12.bitrate, 292u);

    const auto sf5 = ErmoTiming::compute(500000, 5, 5);
    EXPECT_EQ(sf5.bitrate, 62500u);
    EXPECT_EQ(sf5.slot_ms, 6u);

    for (std::uint8_t cr = 5; cr <= 8; ++cr) {
        const auto sf9 = ErmoTiming::compute(125000, 9, cr);
        EXPECT_EQ(sf9.slot_ms, 49u) << int{cr};
        EXPECT_EQ(sf9.difs_ms, 98u) << int{cr};
        EXPECT_EQ(sf9.cw_ms, 637u) << int{cr};
    }

    // Settings the radio will refuse still give figures: the task reports the refusal.
    for (const auto& t : {ErmoTiming::compute(125000, 0, 5), ErmoTiming::compute(125000, 7, 0)}) {
        EXPECT_EQ(t.slot_ms, 100u);
        EXPECT_EQ(t.bitrate, 0u);
    }
    const auto none = ErmoTiming::compute(0, 7, 5);
    EXPECT_EQ(none.airtime_ms, 0u);
    EXPECT_EQ(none.effective_bitrate, 0u);
    EXPECT_EQ(none.tx_hold_ms, 100u * 15) << "DIFS and cw of the fallback slot";
}

TEST(JitterPolicy, ByArm) {
    // One 508-byte LoRa frame at SF 7, 125 kHz, CR 4/5, 24 preamble symbols: 785 ms.
    ASSERT_EQ(lora_airtime_ms(508, 125000, 7, 5, 24), 785u);
    EXPECT_EQ(jitter_policy_for_arm(0, 7, 5, 125000),
              (JitterPolicy{false, std::nullopt, 360, 360}));
    EXPECT_EQ(jitter_policy_for_arm(1, 7, 5, 125000),
              (JitterPolicy{false, std::nullopt, 360, 360}));
    EXPECT_EQ(jitter_policy_for_arm(2, 7, 5, 125000), (JitterPolicy{true, 15, 360, 15 * 785}));
    EXPECT_EQ(jitter_policy_for_arm(3, 7, 5, 125000), (JitterPolicy{true, 8, 360, 8 * 785}));
    // A frame airtime of 0 (no bandwidth) leaves the upper bound at jitter_max.
    EXPECT_EQ(jitter_policy_for_arm(2, 7, 5, 0), (JitterPolicy{true, 15, 1500, 1500}));
}

TEST(AcquisitionJitter, DrawsAndArms) {
    // xorshift32 of 1 is 1 modulo 14: a draw of 3 slots.
    ErmoJitterState s{.slot_ms = 24, .rng = 1};
    EXPECT_EQ(ermo_acquisition_jitter_ms(0, s, 100, 125000, 7, 5, {}), 72u);
    EXPECT_TRUE(s.fresh);
    EXPECT_FALSE(s.redraw);
    EXPECT_EQ(s.rng, 0x42021u);
    // Within the burst the draw stands.
    EXPECT_EQ(ermo_acquisition_jitter_ms(0, s, 100, 125000, 7, 5, {}), 72u);
    EXPECT_FALSE(s.fresh);

    // Arm 2 sends at once and forgets the draw.
    ErmoJitterState m{.slot_ms = 24, .rng = 1};
    EXPECT_EQ(ermo_acquisition_jitter_ms(1, m, 100, 125000, 7, 5, {}), 0u);
    EXPECT_EQ(m.remaining_ms, 0u);
    EXPECT_TRUE(m.fresh);

    // Every draw lies between 2 and 15 slots.
    ErmoJitterState r{.slot_ms = 24, .rng = 0x9E3779B9};
    for (int i = 0; i < 1000; ++i) {
        r.redraw = true;
        const auto ms = ermo_acquisition_jitter_ms(0, r, 100, 125000, 7, 5, {});
        ASSERT_GE(ms, 48u);
        ASSERT_LE(ms, 360u);
        ASSERT_EQ(ms % 24, 0u);
    }
}

// Arms 3 and 4: the delay counts in frame airtimes (191 ms for 100 bytes at SF 7), the slot
// picked from the draw and the interface's class, pulled earlier by its position.
TEST(AcquisitionJitter, SlottedArms) {
    ASSERT_EQ(lora_airtime_ms(100, 125000, 7, 5, 24), 191u);
    struct Case {
        std::uint8_t arm;
        std::uint64_t len;
        std::uint64_t remaining;
        SlotChoice choice;
        std::uint64_t slot, want;
        const char* why;
    };
    const Case cases[] = {
        {2, 100, 72, {0, 0}, 24, 764, "m = 1 of t = 7: (0 + 2 + 2) x 191"},
        {2, 100, 72, {1, 3}, 24, 811, "class 1, pulled 3 x 48 earlier"},
        {3, 100, 72, {1, 3}, 24, 811, "arm 4 alike while m < t"},
        {2, 100, 360, {0, 0}, 24, 2674, "m = 13 mod 7 = 6: 14 frames"},
        {3, 100, 360, {0, 0}, 24, 764, "m = 13 mod 4 = 1 over 8 frames"},
        {3, 100, 360, {1, 0}, 24, 955, "class 1 over 8 frames: 13 mod 3 = 1"},
        {2, 100, 48, {0, 0}, 24, 382, "the first slot: two frames"},
        {2, 0, 200, {0, 3}, 100, 200, "a 43 ms frame counts as a slot, floored at two slots"},
        {2, 100, 0, {1, 3}, 0, 0, "no slot time: the draw as it is"},
    };
    for (const auto& c : cases) {
        ErmoJitterState s{
            .slot_ms = c.slot, .remaining_ms = c.remaining, .rng = 7, .redraw = false};
        EXPECT_EQ(ermo_acquisition_jitter_ms(c.arm, s, c.len, 125000, 7, 5, c.choice), c.want)
            << c.why;
        EXPECT_EQ(s.remaining_ms, c.remaining) << "the slotted arms keep the draw";
    }
}

}  // namespace
