// The latest radio figures one Ermo modem has reported, shared by its session, the multi-port
// device task and the statistics the RPC service serves.
//
// The record lives in InterfaceStats::radio_status behind a tracked mutex, absent until a
// report (or the interface's spawn) creates it. Every operation takes the lock for one copy or
// one field group and never across a wait, so a reader never sees a half-written record.
#pragma once

#include <cstdint>
#include <optional>

#include "std/src/sync_ext.hpp"

namespace vorlane_std::interfaces::ermo {

struct ErmoRadioStatus {
    std::optional<double> snr;  // dB
    // Percent.
    double airtime_short = 0;
    double airtime_long = 0;
    double channel_load_short = 0;
    double channel_load_long = 0;
    std::optional<std::int16_t> noise_floor;  // dBm
    std::optional<std::int16_t> temperature;  // degrees Celsius
    std::optional<std::int16_t> rssi;         // dBm
    std::uint8_t battery_state = 0;
    std::uint8_t battery_level = 0;

    friend bool operator==(const ErmoRadioStatus&, const ErmoRadioStatus&) = default;

    using Cell = sync_ext::TrackedMutex<std::optional<ErmoRadioStatus>>;

    static void init_if_absent(Cell& cell);
    static void set_rssi(Cell& cell, std::int16_t rssi);
    // An absent noise floor keeps the one recorded before.
    static void set_channel_stats(Cell& cell, double airtime_short, double airtime_long,
                                  double channel_load_short, double channel_load_long,
                                  std::optional<std::int16_t> noise_floor);
    static void set_battery(Cell& cell, std::uint8_t state, std::uint8_t level);
    // Replaces the temperature, an absent one included.
    static void set_temperature(Cell& cell, std::optional<std::int16_t> temperature);
    // The report byte read as signed quarters of a dB.
    static void set_snr(Cell& cell, std::int8_t quarter_db);
    static std::optional<ErmoRadioStatus> snapshot(Cell& cell);
};

}  // namespace vorlane_std::interfaces::ermo
