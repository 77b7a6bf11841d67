/*
 * Times, from a detached thread, how long it takes to obtain the node-core lock, and logs
 * CORE_STALL when that reaches the threshold. start_core_watchdog fills any unset clock part with
 * the system's and hands the thread the shared stop state and a weak core reference. watch then
 * sleeps, upgrades the reference, locks and unlocks, and measures the wait on the injected time
 * source. run names the thread and turns any exception into an error log.
 */
#include "std/src/driver/watchdog.hpp"

#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/src/log.hpp"
#include "std/src/driver/log_targets.hpp"

namespace vorlane_std::driver {

namespace {

using vorlane_core::log::kv;
using WeakNodeCore = std::weak_ptr<sync_ext::TrackedMutex<StdNodeCore>>;

void watch(const CoreWatchdog& state, const WeakNodeCore& weak, const WatchdogClock& clock) {
    while (!state->stop.load(std::memory_order_relaxed)) {
        clock.sleep(kWatchdogPeriod);
        // The strong reference lives for one round only, so the watchdog never extends the core's
        // life; an expired core ends the thread.
        SharedNodeCore core = weak.lock();
        if (!core) return;
        const vorlane_core::MonotonicInstant t0 = clock.time->monotonic();
        { auto held = sync_ext::lock_or_recover(*core); }
        // Whole milliseconds since t0, as the node clock counts them.
        const std::uint64_t elapsed = vorlane_core::Clock(t0, clock.time).now_ms();
        if (elapsed >= kCoreStallMs)
            VORLANE_EVENT_AT(kDriverTarget, Debug, "CORE_STALL", kv("ms", elapsed));
    }
}

void run(CoreWatchdog state, WeakNodeCore weak, WatchdogClock clock) {
    const std::string name(kWatchdogThreadName);
    pthread_setname_np(pthread_self(), name.c_str());
    try {
        watch(state, weak, clock);
    } catch (const std::exception& e) {
        VORLANE_LOG(kDriverTarget, Error, "core-stall watchdog failed: {}", e.what());
    } catch (...) {
        VORLANE_LOG(kDriverTarget, Error, "core-stall watchdog failed");
    }
}

}  // namespace

WatchdogClock WatchdogClock::system() {
    return {std::make_shared<vorlane_core::SystemTime>(),
            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

CoreWatchdog start_core_watchdog(const SharedNodeCore& core, WatchdogClock clock) {
    // A part left unset is the system's: the thread reads the time and sleeps on every round.
    WatchdogClock system = WatchdogClock::system();
    // Each part is replaced on its own, so a test may inject only a time source and still sleep
    // for real.
    if (!clock.time) clock.time = std::move(system.time);
    if (!clock.sleep) clock.sleep = std::move(system.sleep);
    auto state = std::make_shared<WatchdogState>();
    try {
        std::thread(run, state, WeakNodeCore(core), std::move(clock)).detach();
    } catch (const std::system_error& e) {
        VORLANE_LOG(kDriverTarget, Warn, "core-stall watchdog thread could not start: {}",
                    e.code().message());
    }
    return state;
}

}  // namespace vorlane_std::driver
