/*
 * Tests the Ermo radio helpers. They cover LoRa airtime, preamble, bitrate and carrier-sense slot
 * arithmetic, the radio parameter checks and their messages, default transmit power, EU 868 band
 * rules, and the verdict on frames waiting through a hold. Most tests are tables of inputs and
 * expected outputs with a reason in each row. Transmit-power logging is checked by installing a
 * collecting sink for the ermo target for one scope, so each case reads only its own lines.
 */
#include "core/src/ermo/radio.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/src/log.hpp"

using namespace vorlane_core;
using namespace vorlane_core::ermo;

namespace {

// Collects the lines of the ermo log target while it lives.
class ErmoLog : public log::TextSink {
public:
    // One logged message and its level. lines grows in arrival order for as long as the sink stays
    // installed.
    struct Line {
        log::Level level;
        std::string text;
    };
    std::vector<Line> lines;

    // The first argument, the target name, is ignored, so the sink keeps every message the log
    // layer hands it.
    void write(std::string_view, log::Level level, std::string_view message) override {
        lines.push_back({level, std::string(message)});
    }
};

// Members are initialised in declaration order, so saved reads the target's level before the
// constructor raises it to Trace. The destructor removes the sink before restoring that level.
struct CaptureErmoLog {
    std::shared_ptr<ErmoLog> sink = std::make_shared<ErmoLog>();
    log::Target& target = log::target(kErmoTarget);
    log::Level saved = target.level();
    CaptureErmoLog() {
        target.set_level(log::Level::Trace);
        log::set_text_sink(sink);
    }
    ~CaptureErmoLog() {
        log::set_text_sink(nullptr);
        target.set_level(saved);
    }
};

TEST(LoraAirtime, Table) {
    struct Case {
        std::uint32_t len, bw;
        std::uint8_t sf, cr;
        std::uint16_t preamble;
        std::uint64_t ms;
        const char* why;
    };
    // Results are whole milliseconds rounded up. At SF 7 and 125 kHz a symbol lasts 1024 us and
    // the 8-symbol preamble counts as 12.25 symbols (12544 us). With 4/8 coding there are 64
    // payload symbols, so 65536 + 12544 = 78080 us becomes 79 ms. No bandwidth, SF 0 and SF 64
    // give 0, not an error.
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

// When the exact figure would pass 2^64 - 1 the result is clamped to the u64 maximum. The last
// check shows that values just below that edge still keep their order.
TEST(LoraAirtime, SaturatesInsteadOfWrapping) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(lora_airtime_ms(UINT32_MAX, 1, 63, 255, UINT16_MAX), kMax);
    EXPECT_EQ(lora_airtime_ms(UINT32_MAX, 1, 40, 8, UINT16_MAX), kMax);
    // Still finite and growing just below the edge of u64.
    EXPECT_LT(lora_airtime_ms(0, 1, 30, 5, 8), lora_airtime_ms(0, 1, 31, 5, 8));
}

// The figures every Ermo and board interface prices its frames by, at 125 kHz and CR 4/5
// with the derived preamble, SF 7 to 12.
TEST(LoraAirtime, ProfileFigures) {
    struct Row {
        std::uint8_t sf;
        std::uint16_t preamble;
        std::uint64_t airtime_564, split_508, bitrate;
    };
    // The derived preamble at 125 kHz and CR 4/5 is 24 symbols at SF 7 and 18 from SF 8 up.
    // Bitrates are truncated: 12 x 125000 / 4096 x 4/5 is about 292.97 at SF 12 and gives 292.
    // airtime_564 prices one 564-byte frame, and split_508 prices 508 bytes split as the modem
    // sends them.
    const Row rows[] = {
        {7, 24, 867, 875, 5468},   {8, 18, 1517, 1529, 3125},   {9, 18, 2705, 2729, 1757},
        {10, 18, 4877, 5045, 976}, {11, 18, 10818, 10910, 537}, {12, 18, 19506, 19852, 292},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "SF " << int{r.sf});
        const std::uint16_t pre = lora_preamble_symbols(r.sf, 5, 125000);
        EXPECT_EQ(pre, r.preamble);
        EXPECT_EQ(lora_airtime_ms(564, 125000, r.sf, 5, pre), r.airtime_564);
        EXPECT_EQ(lora_airtime_split_ms(508, 125000, r.sf, 5, pre), r.split_508);
        EXPECT_EQ(lora_bitrate(125000, r.sf, 5), r.bitrate);
    }
}

TEST(LoraAirtime, SplitFramesAsTheModemSendsThem) {
    // Each frame on air carries one header byte and up to 254 data bytes. So 508 bytes fill two
    // frames and still end in a header-only frame, and 600 leaves 92 bytes for a third frame of
    // 93.
    auto one = [](std::uint32_t len) { return lora_airtime_ms(len, 125000, 9, 5, 18); };
    auto split = [](std::uint32_t len) { return lora_airtime_split_ms(len, 125000, 9, 5, 18); };
    EXPECT_EQ(split(0), one(1)) << "a header byte even for nothing";
    EXPECT_EQ(split(254), one(255)) << "the largest single frame";
    EXPECT_EQ(split(255), one(255) + one(2));
    EXPECT_EQ(split(508), 2 * one(255) + one(1)) << "an exact multiple ends in a 1-byte frame";
    EXPECT_EQ(split(600), 2 * one(255) + one(93));
    EXPECT_EQ(lora_airtime_split_ms(100, 0, 9, 5, 18), 0u);
    EXPECT_EQ(lora_airtime_split_ms(100, 125000, 64, 5, 18), 0u);
    EXPECT_EQ(lora_airtime_split_ms(UINT32_MAX, 1, 63, 8, UINT16_MAX),
              std::numeric_limits<std::uint64_t>::max());
}

TEST(LoraAirtime, PreambleBitrateAndSlot) {
    // Preamble: 6 ms targets above 30000 bit/s, never under 18 symbols, 18 for nonsense.
    EXPECT_EQ(lora_preamble_symbols(5, 5, 500000), 94);  // 62500 bit/s, 6 ms of 64 us
    EXPECT_EQ(lora_preamble_symbols(7, 5, 500000), 94);  // 21875 bit/s, 24 ms of 256 us
    EXPECT_EQ(lora_preamble_symbols(12, 8, 7800), 18);
    EXPECT_EQ(lora_preamble_symbols(7, 0, 125000), 18);
    EXPECT_EQ(lora_preamble_symbols(13, 5, 125000), 18);
    EXPECT_EQ(lora_preamble_symbols(7, 5, 0), 18);
    EXPECT_EQ(lora_preamble_symbols(1, 1, UINT32_MAX), 65535) << "capped, not wrapped";

    EXPECT_EQ(lora_bitrate(500000, 5, 5), 62500u);
    EXPECT_EQ(lora_bitrate(125000, 0, 5), 0u);
    EXPECT_EQ(lora_bitrate(125000, 7, 0), 0u);
    EXPECT_EQ(lora_bitrate(UINT32_MAX, 63, 255), 0u) << "no overflow at SF 63";
    // The result is exact: halving the odd UINT32_MAX first and then multiplying by 4 would come
    // out 2 short.
    EXPECT_EQ(lora_bitrate(UINT32_MAX, 1, 1), 2ull * UINT32_MAX);

    // 183 data bytes in one 184-byte frame at SF 7: 314 ms.
    EXPECT_EQ(lora_effective_bitrate(125000, 7, 5, 24), 1'464'000u / 314);
    EXPECT_EQ(lora_effective_bitrate(0, 7, 5, 24), 0u);
    EXPECT_EQ(lora_effective_bitrate(125000, 64, 5, 24), 0u);

    struct Slot {
        std::uint32_t bw;
        std::uint8_t sf, cr;
        std::uint64_t ms;
    };
    // Each unusable setting here falls back to 100 ms: SF 0, CR 0, no bandwidth, SF 32, or 1 Hz at
    // SF 31. SF 12 at 125 kHz also reaches 100. At SF 9 the slot is 49 ms for both CR 5 and CR 8.
    const Slot slots[] = {
        {125000, 7, 5, 24},   {500000, 5, 5, 6},   {125000, 9, 5, 49},  {125000, 9, 8, 49},
        {125000, 12, 5, 100}, {125000, 0, 5, 100}, {125000, 7, 0, 100}, {0, 7, 5, 100},
        {125000, 32, 5, 100}, {1, 31, 1, 100},
    };
    for (const auto& s : slots)
        EXPECT_EQ(csma_slot_ms(s.bw, s.sf, s.cr), s.ms)
            << s.bw << " Hz SF " << int{s.sf} << " CR " << int{s.cr};
}

TEST(RadioParams, CheckedInOrder) {
    struct Case {
        std::uint32_t f, bw;
        std::uint8_t tx, sf, cr;
        std::optional<RadioParamError> want;
    };
    using E = RadioParamError;
    // The checks run in a fixed order: frequency, bandwidth, TX power, SF 5 and 6, the SF range,
    // then coding rate. Only the first failure is returned, so the 1 Hz row, with every field
    // wrong, reports only FrequencyOutOfRange. The frequency bounds are inclusive, and 125001 Hz
    // is not an accepted bandwidth.
    const Case cases[] = {
        {137'000'000, 125000, 14, 7, 5, std::nullopt},
        {3'000'000'000, 500000, 37, 12, 8, std::nullopt},
        {136'999'999, 125000, 14, 7, 5, E::FrequencyOutOfRange},
        {3'000'000'001, 125000, 14, 7, 5, E::FrequencyOutOfRange},
        {868'100'000, 125001, 14, 7, 5, E::InvalidBandwidth},
        {868'100'000, 7800, 38, 7, 5, E::TxPowerOutOfRange},
        {868'100'000, 41700, 14, 5, 5, E::SpreadingFactorNoCad},
        {868'100'000, 41700, 14, 6, 5, E::SpreadingFactorNoCad},
        {868'100'000, 125000, 14, 4, 5, E::SpreadingFactorOutOfRange},
        {868'100'000, 125000, 14, 13, 5, E::SpreadingFactorOutOfRange},
        {868'100'000, 125000, 14, 7, 4, E::CodingRateOutOfRange},
        {868'100'000, 125000, 14, 7, 9, E::CodingRateOutOfRange},
        {1, 3, 200, 0, 0, E::FrequencyOutOfRange},
        {868'100'000, 3, 200, 0, 0, E::InvalidBandwidth},
        {868'100'000, 125000, 200, 0, 0, E::TxPowerOutOfRange},
        {868'100'000, 125000, 20, 5, 0, E::SpreadingFactorNoCad},
    };
    for (const auto& c : cases) {
        auto r = validate_radio_params(c.f, c.bw, c.tx, c.sf, c.cr);
        if (c.want)
            EXPECT_EQ(r, std::unexpected(*c.want)) << c.f << " " << c.bw << " " << int{c.tx};
        else
            EXPECT_TRUE(r.has_value()) << c.f << " " << c.bw;
    }
    // Each error formats through fmt as a readable message, and the {:?} spec gives the
    // enumerator's name instead.
    EXPECT_EQ(fmt::format("{}", E::FrequencyOutOfRange),
              "frequency out of range (137 MHz - 3 GHz)");
    EXPECT_EQ(fmt::format("{}", E::InvalidBandwidth), "invalid bandwidth");
    EXPECT_EQ(fmt::format("{}", E::TxPowerOutOfRange), "TX power out of range (0-37 dBm)");
    EXPECT_EQ(fmt::format("{}", E::SpreadingFactorOutOfRange),
              "spreading factor out of range (7-12)");
    EXPECT_EQ(fmt::format("{}", E::SpreadingFactorNoCad),
              "SF5 and SF6 have no published channel-activity-detection threshold, so the "
              "driver cannot carrier-sense at them (7-12)");
    EXPECT_EQ(fmt::format("{}", E::CodingRateOutOfRange), "coding rate out of range (5-8)");
    EXPECT_EQ(fmt::format("{:?}", E::SpreadingFactorNoCad), "SpreadingFactorNoCad");
}

TEST(RadioParams, TxPowerResolution) {
    struct Case {
        bool given;
        std::int8_t tx;
        std::uint64_t f;
        std::int8_t want;
        log::Level level;
        const char* line;  // empty: nothing logged
    };
    // With no configured value the power follows the frequency: 10 dBm at 433.5 MHz, 14 at 868.1
    // MHz and the 22 dBm board maximum at 869.525 MHz, each logged at Info. An unknown band such
    // as 915 MHz takes the maximum with a warning. In every row an explicit value, negative ones
    // included, is returned as given, and it logs only when it exceeds the derived limit.
    const Case cases[] = {
        {false, 0, 433'500'000, 10, log::Level::Info,
         "no txpower configured, using 10 dBm (board max 22 dBm, capped by ERC 70-03 for 433.5 "
         "MHz)"},
        {false, 0, 868'100'000, 14, log::Level::Info,
         "no txpower configured, using 14 dBm (board max 22 dBm, capped by ERC 70-03 for 868.1 "
         "MHz)"},
        {false, 0, 869'525'000, 22, log::Level::Info,
         "no txpower configured, using board maximum 22 dBm"},
        {false, 0, 915'000'000, 22, log::Level::Warn,
         "no ERP limit known for 915000000 Hz; using board maximum 22 dBm"},
        {true, 20, 868'100'000, 20, log::Level::Warn,
         "txpower 20 dBm exceeds the derived ERP limit 14 dBm for 868100000 Hz; honouring the "
         "explicit value"},
        {true, 14, 868'100'000, 14, log::Level::Info, ""},
        {true, 27, 869'500'000, 27, log::Level::Info, ""},
        {true, 30, 915'000'000, 30, log::Level::Info, ""},
        {true, -5, 868'100'000, -5, log::Level::Info, ""},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh capture, so its lines start empty and the previous case's sink is
        // already removed.
        CaptureErmoLog capture;
        EXPECT_EQ(resolve_tx_power(c.given, c.tx, c.f), c.want) << c.f;
        if (*c.line == 0) {
            EXPECT_TRUE(capture.sink->lines.empty()) << c.f;
            continue;
        }
        ASSERT_EQ(capture.sink->lines.size(), 1u) << c.f;
        EXPECT_EQ(capture.sink->lines[0].text, c.line);
        EXPECT_EQ(capture.sink->lines[0].level, c.level);
    }
}

TEST(RadioParams, EuBands) {
    // Band edges include the low end and exclude the high one: 864,999,999 Hz gives 10 but
    // 865,000,000 gives 100, and 869,999,999 gives 100 but 870,000,000 gives 0. Frequencies
    // outside the table give 0, and an explicit limit replaces the table value.
    EXPECT_EQ(eu868_duty_cycle_limit(868'650'000, std::nullopt), 0) << "inside a gap";
    EXPECT_EQ(eu868_duty_cycle_limit(869'525'000, std::nullopt), 1000);
    EXPECT_EQ(eu868_duty_cycle_limit(868'100'000, std::nullopt), 100);
    EXPECT_EQ(eu868_duty_cycle_limit(864'999'999, std::nullopt), 10);
    EXPECT_EQ(eu868_duty_cycle_limit(865'000'000, std::nullopt), 100);
    EXPECT_EQ(eu868_duty_cycle_limit(433'050'000, std::nullopt), 1000);
    EXPECT_EQ(eu868_duty_cycle_limit(869'999'999, std::nullopt), 100);
    EXPECT_EQ(eu868_duty_cycle_limit(870'000'000, std::nullopt), 0);
    EXPECT_EQ(eu868_duty_cycle_limit(915'000'000, std::nullopt), 0);
    EXPECT_EQ(eu868_duty_cycle_limit(868'100'000, 250), 250) << "an explicit limit wins";
    EXPECT_EQ(eu868_duty_cycle_limit(915'000'000, 0), 0);

    using G = std::optional<std::string_view>;
    // The channel spans the centre frequency plus or minus half the bandwidth, and an edge that
    // only touches a gap does not count. 868,537,500 + 62,500 lands exactly on 868.6 MHz, and one
    // hertz more overlaps. When several gaps are reached, the first listed is returned.
    EXPECT_EQ(eu868_gap_overlap(869'525'000, 125000), G{});
    EXPECT_EQ(eu868_gap_overlap(869'600'000, 125000), G{"869.65-869.7 MHz"});
    EXPECT_EQ(eu868_gap_overlap(868'537'500, 125000), G{}) << "touches 868.6 MHz only";
    EXPECT_EQ(eu868_gap_overlap(868'537'501, 125000), G{"868.6-868.7 MHz"});
    EXPECT_EQ(eu868_gap_overlap(869'275'000, 500000), G{"869.2-869.25 MHz"})
        << "the first of several gaps reached";
    EXPECT_EQ(eu868_gap_overlap(869'350'000, 20800), G{"869.3-869.4 MHz"});
    EXPECT_EQ(eu868_gap_overlap(868'100'000, 125000), G{});
    EXPECT_EQ(eu868_gap_overlap(915'000'000, 500000), G{});
    EXPECT_EQ(eu868_gap_overlap(0, UINT32_MAX), G{"868.6-868.7 MHz"}) << "the low edge stops at 0";
    EXPECT_EQ(eu868_gap_overlap(UINT64_MAX, UINT32_MAX), G{}) << "the high edge saturates";
}

TEST(HeldFrameVerdict, Table) {
    using V = HoldVerdict;
    // The expected result holds the verdict, the frame's age (now less enqueued) and the time the
    // frame spent under a hold. A hold counts only once it reaches threshold_ms. A current hold
    // shorter than that falls back to the recorded past window.
    struct Case {
        ErmoHoldWindow hold;
        std::uint32_t enqueued, now;
        HeldFrameVerdict want;
        const char* why;
    };
    const ErmoHoldWindow none{.threshold_ms = 5000};
    const ErmoHoldWindow long_now{.holding = true, .hold_start_ms = 1000, .threshold_ms = 5000};
    const ErmoHoldWindow recorded{
        .recorded = true, .recorded_start_ms = 1000, .recorded_end_ms = 9000, .threshold_ms = 5000};
    ErmoHoldWindow short_now_recorded = recorded;
    short_now_recorded.holding = true;
    short_now_recorded.hold_start_ms = 20000;
    const ErmoHoldWindow wrapped{
        .holding = true, .hold_start_ms = 0xFFFFF000, .threshold_ms = 5000};
    // Take a hold running since 1000 with a frame queued at 500, at now 10000: the age is 9500 and
    // the held time runs from the hold's start, 9000. A held frame older than 18000 ms is Stale.
    // In the wrapped row, 0x1000 - 0xFFFFF800 modulo 2^32 gives 0x1800.
    const Case cases[] = {
        {none, 0, 100'000, {V::NotHeld, 100'000, 0}, "no hold ever: never held, whatever the age"},
        {long_now, 2000, 10000, {V::Held, 8000, 8000}, "in a long hold since before the frame"},
        {long_now, 500, 10000, {V::Held, 9500, 9000}, "queued before the hold began"},
        {long_now, 0, 20000, {V::Stale, 20000, 19000}, "held and older than 18 s"},
        {long_now, 2000, 20000, {V::Held, 18000, 18000}, "18 s exactly is not stale"},
        {long_now, 1000, 5999, {V::NotHeld, 4999, 0}, "a hold under its threshold counts not"},
        {recorded, 2000, 10000, {V::Held, 8000, 7000}, "a past hold the frame sat through"},
        {recorded, 0, 30000, {V::Stale, 30000, 8000}, "a past hold and an old frame"},
        {recorded, 9500, 10000, {V::NotHeld, 500, 0}, "queued after the past hold ended"},
        {recorded, 9000, 10000, {V::NotHeld, 1000, 0}, "queued as the past hold ended"},
        {short_now_recorded,
         4000,
         21000,
         {V::Held, 17000, 5000},
         "a short hold now falls back to the past one"},
        {wrapped, 0xFFFFF800, 0x1000, {V::Held, 0x1800, 0x1800}, "the clock wrapped mid-hold"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(held_frame_verdict(c.hold, c.enqueued, c.now), c.want) << c.why;
}

}  // namespace
