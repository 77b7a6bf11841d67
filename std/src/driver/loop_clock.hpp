// The time the driver's event loop runs on: readings of the monotonic and wall clocks, and one
// wake-up at an instant. The loop never reads the platform's clocks or arms a platform timer
// itself, so a test can run it on virtual time (ManualLoopClock) and step through a minute of
// ticks without waiting for one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/src/transport/clock.hpp"

namespace vorlane_std::driver {

class LoopClock {
public:
    virtual ~LoopClock() = default;

    virtual const vorlane_core::TimeSource& time() const = 0;
    // Calls `wake` once the clock reads `at` or later, replacing any earlier request. `wake`
    // may run on any thread, but never inside this call.
    virtual void wake_at(vorlane_core::MonotonicInstant at, std::function<void()> wake) = 0;
    // Withdraws the request; a wake already under way may still arrive.
    virtual void cancel_wake() = 0;
};

// Virtual time: the clock moves only when advanced, and a wake-up whose instant the clock
// reaches is called by the advance, on the advancing thread.
class ManualLoopClock final : public LoopClock {
public:
    ManualLoopClock() : time_(std::make_shared<vorlane_core::ManualTime>()) {}

    const vorlane_core::TimeSource& time() const override { return *time_; }
    // The same clock as a shared time source, for the node core.
    std::shared_ptr<vorlane_core::ManualTime> manual() const { return time_; }

    void wake_at(vorlane_core::MonotonicInstant at, std::function<void()> wake) override;
    void cancel_wake() override;

    std::uint64_t now_ms() const;
    // The instant of the pending wake-up in ms, if one is requested.
    std::optional<std::uint64_t> next_wake_ms() const;
    // Moves the clock forward and calls the wake-up when its instant is reached.
    void advance_ms(std::uint64_t ms);
    // Moves the clock to the pending wake-up and calls it; false when none is requested.
    bool advance_to_next_wake();

private:
    std::shared_ptr<vorlane_core::ManualTime> time_;
    mutable std::mutex mu_;
    std::optional<std::uint64_t> wake_ms_;
    std::function<void()> wake_;
};

// Milliseconds of a monotonic instant, and the instant `ms` after another (saturating).
std::uint64_t instant_ms(vorlane_core::MonotonicInstant at);
vorlane_core::MonotonicInstant instant_after(vorlane_core::MonotonicInstant at, std::uint64_t ms);
inline bool before(vorlane_core::MonotonicInstant a, vorlane_core::MonotonicInstant b) {
    return a.secs < b.secs || (a.secs == b.secs && a.nanos < b.nanos);
}

}  // namespace vorlane_std::driver
