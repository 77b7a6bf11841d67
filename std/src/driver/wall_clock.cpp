/*
 * Converts a system-clock time into fractional Unix seconds by splitting whole seconds from the
 * sub-second remainder.
 */
#include "std/src/driver/wall_clock.hpp"

namespace vorlane_std::driver {

double wall_clock_secs(std::chrono::system_clock::time_point now) {
    const auto since_epoch = now.time_since_epoch();
    if (since_epoch.count() < 0) return 0.0;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    // The nanoseconds left after the whole seconds: 1.25 s becomes 1 plus 250000000 / 1e9.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
    return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

double wall_clock_secs() {
    return wall_clock_secs(std::chrono::system_clock::now());
}

}  // namespace vorlane_std::driver
