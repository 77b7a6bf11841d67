/*
 * Each setter locks the shared cell, creates an empty record when none exists yet, and overwrites
 * only its own fields, so reports of different kinds build up in one record. snapshot copies the
 * whole optional under the same lock.
 */
#include "std/src/interfaces/ermo/radio_status.hpp"

namespace vorlane_std::interfaces::ermo {

namespace {

// Runs `change` on the record under the lock, creating it first when absent.
template <class F>
void update(ErmoRadioStatus::Cell& cell, F&& change) {
    auto guard = sync_ext::lock_or_recover(cell);
    // A new record has zero percentages and battery fields, and every optional field is absent.
    if (!guard->has_value()) guard->emplace();
    change(**guard);
}

}  // namespace

void ErmoRadioStatus::init_if_absent(Cell& cell) {
    // The change does nothing, so an existing record stays as it is and a missing one is created.
    update(cell, [](ErmoRadioStatus&) {});
}

void ErmoRadioStatus::set_rssi(Cell& cell, std::int16_t rssi) {
    update(cell, [&](ErmoRadioStatus& s) { s.rssi = rssi; });
}

void ErmoRadioStatus::set_channel_stats(Cell& cell, double airtime_short, double airtime_long,
                                        double channel_load_short, double channel_load_long,
                                        std::optional<std::int16_t> noise_floor) {
    update(cell, [&](ErmoRadioStatus& s) {
        s.airtime_short = airtime_short;
        s.airtime_long = airtime_long;
        s.channel_load_short = channel_load_short;
        s.channel_load_long = channel_load_long;
        if (noise_floor) s.noise_floor = noise_floor;
    });
}

void ErmoRadioStatus::set_battery(Cell& cell, std::uint8_t state, std::uint8_t level) {
    update(cell, [&](ErmoRadioStatus& s) {
        s.battery_state = state;
        s.battery_level = level;
    });
}

void ErmoRadioStatus::set_temperature(Cell& cell, std::optional<std::int16_t> temperature) {
    update(cell, [&](ErmoRadioStatus& s) { s.temperature = temperature; });
}

void ErmoRadioStatus::set_snr(Cell& cell, std::int8_t quarter_db) {
    // The byte is signed, so 0xF6 reads as -10 and is stored as -2.5 dB.
    update(cell, [&](ErmoRadioStatus& s) { s.snr = static_cast<double>(quarter_db) * 0.25; });
}

std::optional<ErmoRadioStatus> ErmoRadioStatus::snapshot(Cell& cell) {
    auto guard = sync_ext::lock_or_recover(cell);
    // Empty when no report or init has created the record yet.
    return *guard;
}

}  // namespace vorlane_std::interfaces::ermo
