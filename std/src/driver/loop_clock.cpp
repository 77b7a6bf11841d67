/*
 * Converts between monotonic instants and milliseconds with saturating arithmetic, and implements
 * the virtual clock. That clock keeps one pending wake-up instant and callback under mu_, and each
 * wake_at replaces both. advance_ms fires the callback once the clock reaches its instant.
 */
#include "std/src/driver/loop_clock.hpp"

#include <utility>

#include "core/src/saturating.hpp"

namespace vorlane_std::driver {

std::uint64_t instant_ms(vorlane_core::MonotonicInstant at) {
    return vorlane_core::sat_add(vorlane_core::sat_mul(at.secs, 1000), at.nanos / 1'000'000);
}

vorlane_core::MonotonicInstant instant_after(vorlane_core::MonotonicInstant at, std::uint64_t ms) {
    // Adding 1250 ms to 5 s and 900,000,000 ns gives 1,150,000,000 ns, so the carry makes the
    // result 7 s and 150,000,000 ns.
    const std::uint64_t nanos = at.nanos + ms % 1000 * 1'000'000;
    return {vorlane_core::sat_add(at.secs, ms / 1000 + nanos / 1'000'000'000),
            static_cast<std::uint32_t>(nanos % 1'000'000'000)};
}

void ManualLoopClock::wake_at(vorlane_core::MonotonicInstant at, std::function<void()> wake) {
    std::lock_guard lock(mu_);
    wake_ms_ = instant_ms(at);
    wake_ = std::move(wake);
}

void ManualLoopClock::cancel_wake() {
    std::lock_guard lock(mu_);
    wake_ms_.reset();
    wake_ = nullptr;
}

std::uint64_t ManualLoopClock::now_ms() const {
    return instant_ms(time_->monotonic());
}

std::optional<std::uint64_t> ManualLoopClock::next_wake_ms() const {
    std::lock_guard lock(mu_);
    return wake_ms_;
}

void ManualLoopClock::advance_ms(std::uint64_t ms) {
    std::function<void()> due;
    {
        std::lock_guard lock(mu_);
        time_->advance_ms(ms);
        // The callback is taken and cleared under the lock, so each request fires at most once.
        if (wake_ms_ && *wake_ms_ <= now_ms()) {
            due = std::exchange(wake_, nullptr);
            wake_ms_.reset();
        }
    }
    // The callback runs outside the lock, so it may call wake_at again without deadlocking.
    if (due) due();
}

bool ManualLoopClock::advance_to_next_wake() {
    std::uint64_t step = 0;
    {
        std::lock_guard lock(mu_);
        if (!wake_ms_) return false;
        const std::uint64_t now = now_ms();
        // A wake-up already in the past gives a step of 0, and advance_ms(0) still fires it.
        step = *wake_ms_ > now ? *wake_ms_ - now : 0;
    }
    advance_ms(step);
    return true;
}

}  // namespace vorlane_std::driver
