// The core watchdog: a plain thread, "vorlane-corewd", that measures from outside how long it
// takes to obtain the node-core lock, so that a holder stalling the node shows up in the log
// (CORE_STALL) even when the stalled thread cannot report it.
//
// Every 50 ms it takes the lock and releases it at once, timing the acquisition; one that took
// 250 ms or more is reported with the time waited. A long hold therefore gives one report,
// from the watchdog, when the lock comes free. The thread holds only a weak reference to the
// node core, never keeps it alive, and ends at the first check after the node core is released
// or the stop flag is set.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/src/transport/clock.hpp"
#include "std/src/driver/processor.hpp"

namespace vorlane_std::driver {

inline constexpr std::string_view kWatchdogThreadName = "vorlane-corewd";
inline constexpr std::chrono::milliseconds kWatchdogPeriod{50};
// An acquisition that took this long or longer is a stall.
inline constexpr std::uint64_t kCoreStallMs = 250;

// Shared by the loop and the thread.
struct WatchdogState {
    std::atomic<bool> stop{false};
};
using CoreWatchdog = std::shared_ptr<WatchdogState>;

// What the watchdog times with and how it waits between checks; tests drive both. A part left
// unset is the system's.
struct WatchdogClock {
    std::shared_ptr<const vorlane_core::TimeSource> time;
    std::function<void(std::chrono::milliseconds)> sleep;

    // The platform's monotonic clock and a plain sleep.
    static WatchdogClock system();
};

// Starts the watchdog thread (detached) on the node core behind `core`. Never fails: when the
// thread cannot start it logs a warning and returns the state all the same.
CoreWatchdog start_core_watchdog(const SharedNodeCore& core,
                                 WatchdogClock clock = WatchdogClock::system());

}  // namespace vorlane_std::driver
