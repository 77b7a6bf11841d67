// The shared radio status of an Ermo as the modem's reports fill it, and what the RPC shows.
#include <gtest/gtest.h>

#include "core/src/ermo/commands.hpp"
#include "std/src/interfaces/ermo/replies.hpp"
#include "std/src/rpc/stats.hpp"

namespace vorlane_std::interfaces::ermo {
namespace {

// The record does not exist until init_if_absent creates it, and the RX suffix stays empty until
// then.
TEST(ErmoRadioStatus, AbsentUntilCreated) {
    InterfaceStats stats;
    EXPECT_FALSE(ErmoRadioStatus::snapshot(stats.radio_status));
    EXPECT_EQ(rx_report_suffix(stats), "");
    ErmoRadioStatus::init_if_absent(stats.radio_status);
    EXPECT_EQ(ErmoRadioStatus::snapshot(stats.radio_status), ErmoRadioStatus{});
    ErmoRadioStatus::set_rssi(stats.radio_status, -80);
    ErmoRadioStatus::init_if_absent(stats.radio_status);  // an existing record stays
    EXPECT_EQ(ErmoRadioStatus::snapshot(stats.radio_status)->rssi, -80);
}

// Every step updates the same stats in order, so each check sees the record as all earlier steps
// left it.
TEST(ErmoRadioStatus, ReportsFillTheRecord) {
    struct Step {
        std::uint8_t command;
        Bytes payload;
        std::function<void(const ErmoRadioStatus&)> check;
    };
    // Big-endian pairs divided by 100: 0x012C = 300 gives 3.0, 0x0064 = 100 gives 1.0, 0x03E8 =
    // 1000 gives 10.0 and 0x000A = 10 gives 0.1.
    const Bytes chtm8 = {0x01, 0x2C, 0x00, 0x64, 0x03, 0xE8, 0x00, 0x0A};
    Bytes chtm11 = chtm8;
    chtm11.insert(chtm11.end(), {100, 67, 0xFF});
    Bytes chtm10 = chtm8;
    chtm10.insert(chtm10.end(), {100, 10});
    // Temperature is the byte minus 120 (150 gives 30, 90 gives -30, 210 gives 90); bytes outside
    // 90 to 210 clear it, and an empty payload leaves it as it was.
    const Step steps[] = {
        {0x23, {60}, [](auto& s) { EXPECT_EQ(s.rssi, -97); }},
        {0x24, {0xF6}, [](auto& s) { EXPECT_EQ(s.snr, -2.5); }},
        {0x25, chtm11,
         [](auto& s) {
             EXPECT_EQ(s.airtime_short, 3.0);
             EXPECT_EQ(s.airtime_long, 1.0);
             EXPECT_EQ(s.channel_load_short, 10.0);
             EXPECT_EQ(s.channel_load_long, 0.1);
             EXPECT_EQ(s.noise_floor, -90);
         }},
        // Too short for a noise floor: the earlier one stays.
        {0x25, chtm10, [](auto& s) { EXPECT_EQ(s.noise_floor, -90); }},
        {0x25, {1, 2, 3}, [](auto& s) { EXPECT_EQ(s.airtime_short, 3.0); }},
        {0x29, {150}, [](auto& s) { EXPECT_EQ(s.temperature, 30); }},
        {0x29, {89}, [](auto& s) { EXPECT_FALSE(s.temperature); }},
        {0x29, {90}, [](auto& s) { EXPECT_EQ(s.temperature, -30); }},
        {0x29, {211}, [](auto& s) { EXPECT_FALSE(s.temperature); }},
        {0x29, {210}, [](auto& s) { EXPECT_EQ(s.temperature, 90); }},
        {0x29, {}, [](auto& s) { EXPECT_EQ(s.temperature, 90); }},
        {0x27,
         {2, 81},
         [](auto& s) {
             EXPECT_EQ(s.battery_state, 2);
             EXPECT_EQ(s.battery_level, 81);
         }},
        {0x27,
         {7, 80},
         [](auto& s) {
             // State 7 is stored as 0, while the level byte is still taken as given.
             EXPECT_EQ(s.battery_state, 0);
             EXPECT_EQ(s.battery_level, 80);
         }},
        {0x27, {3}, [](auto& s) { EXPECT_EQ(s.battery_state, 0); }},
    };
    InterfaceStats stats;
    for (const Step& step : steps) {
        SCOPED_TRACE(::testing::Message() << std::hex << int(step.command));
        record_report("ermo0", stats, step.command, step.payload);
        const auto s = ErmoRadioStatus::snapshot(stats.radio_status);
        ASSERT_TRUE(s);
        step.check(*s);
    }
    // Only RSSI and SNR go into the RX suffix; the other fields are left out.
    EXPECT_EQ(rx_report_suffix(stats), " rssi=-97 snr=-2.5");

    // The RPC view reads the final record: 90 °C after the empty temperature report, and 80 %
    // because the one-byte battery report left the level alone.
    const rpc::RadioSnapshot shown =
        rpc::radio_snapshot(*ErmoRadioStatus::snapshot(stats.radio_status));
    EXPECT_EQ(shown.cpu_temp, 90);
    EXPECT_EQ(shown.battery_percent, 80);
    EXPECT_EQ(shown.last_rssi, -97);
    EXPECT_EQ(shown.last_snr, -2.5);
    EXPECT_EQ(shown.noise_floor, -90);
}

}  // namespace
}  // namespace vorlane_std::interfaces::ermo
