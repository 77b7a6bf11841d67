// The node's monotonic clock in milliseconds since the node was built, and the wall-clock
// readers that go with it. Time enters only through a TimeSource so simulations can drive it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace vorlane_core {

struct MonotonicInstant {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
};

class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual MonotonicInstant monotonic() const = 0;
    // Unix time as (seconds, nanoseconds); absent when the system time lies before 1970.
    virtual std::optional<std::pair<std::uint64_t, std::uint32_t>> wall() const = 0;
};

// The platform's monotonic and real-time clocks.
class SystemTime final : public TimeSource {
public:
    MonotonicInstant monotonic() const override;
    std::optional<std::pair<std::uint64_t, std::uint32_t>> wall() const override;
};

// A clock that moves only when told to, for tests and simulations.
class ManualTime final : public TimeSource {
public:
    MonotonicInstant monotonic() const override { return now_; }
    std::optional<std::pair<std::uint64_t, std::uint32_t>> wall() const override { return wall_; }

    void set_monotonic_ms(std::uint64_t ms) {
        now_ = {ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
    }
    void advance_ms(std::uint64_t ms) {
        set_monotonic_ms(now_.secs * 1000 + now_.nanos / 1'000'000 + ms);
    }
    void set_wall_secs(std::optional<std::uint64_t> secs) {
        if (secs)
            wall_ = std::pair<std::uint64_t, std::uint32_t>{*secs, 0};
        else
            wall_.reset();
    }

private:
    MonotonicInstant now_{};
    std::optional<std::pair<std::uint64_t, std::uint32_t>> wall_;
};

class Clock {
public:
    // The platform's clocks, started now.
    Clock();
    Clock(MonotonicInstant start, std::shared_ptr<const TimeSource> source);

    // Milliseconds elapsed since the start instant.
    std::uint64_t now_ms() const;
    MonotonicInstant start() const { return start_; }

    // Whole Unix seconds; absent before 1970.
    std::optional<std::uint64_t> wall_secs() const;
    // Unix microseconds; absent before 1970 or when it overflows 64 bits.
    std::optional<std::uint64_t> wall_micros() const;

private:
    MonotonicInstant start_;
    std::shared_ptr<const TimeSource> source_;
};

}  // namespace vorlane_core
