// The traffic counter: a plain thread that once a second turns every interface's received and
// transmitted byte counters into bit rates. It holds the statistics registry only weakly and
// ends within a second of the registry's last owner letting it go.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "std/src/driver/interface_list.hpp"

namespace vorlane_std::driver {

inline constexpr std::string_view kTrafficCounterThreadName = "galden-traffic-counter";

// One sample: for each record whose last sample is older than `now`, the rates over the time
// since (a counter that went backwards counts as no traffic), and `now` as its last sample.
void sample_traffic_rates(StatisticsRegistry& registry, std::chrono::steady_clock::time_point now);

// Starts the thread, not joined; the system's text when it cannot be started.
std::expected<void, std::string> spawn_traffic_counter(std::weak_ptr<StatisticsRegistry> registry);

}  // namespace vorlane_std::driver
