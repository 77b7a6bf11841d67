// The wall clock as the driver loop reads it, in Unix seconds.
#pragma once

#include <chrono>

namespace vorlane_std::driver {

// Whole seconds since the Unix epoch plus the nanoseconds / 1e9; 0.0 for a clock that reads
// earlier than the epoch.
double wall_clock_secs(std::chrono::system_clock::time_point now);
double wall_clock_secs();

}  // namespace vorlane_std::driver
