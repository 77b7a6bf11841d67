/*
 * Turns the platform's monotonic and real-time clocks into the node's time readings. `Clock`
 * stores a start instant and a shared `TimeSource`. `now_ms` measures elapsed time against that
 * start, and the wall readers pass the source's Unix time through with checks. Every default
 * `Clock` shares one `SystemTime` source.
 */
#include "core/src/transport/clock.hpp"

#include <time.h>

namespace vorlane_core {

MonotonicInstant SystemTime::monotonic() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return {static_cast<std::uint64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

std::optional<std::pair<std::uint64_t, std::uint32_t>> SystemTime::wall() const {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // A time before 1970 gives no wall reading, since negative seconds cannot be cast to the
    // unsigned result.
    if (ts.tv_sec < 0) return std::nullopt;
    return std::pair<std::uint64_t, std::uint32_t>{static_cast<std::uint64_t>(ts.tv_sec),
                                                   static_cast<std::uint32_t>(ts.tv_nsec)};
}

namespace {
std::shared_ptr<const TimeSource> system_time() {
    // Built once, on first use, and shared by every default-constructed `Clock`.
    static const auto source = std::make_shared<const SystemTime>();
    return source;
}
}  // namespace

// The start is the platform's monotonic time at construction, so `now_ms` counts up from zero from
// here.
Clock::Clock() : start_(system_time()->monotonic()), source_(system_time()) {}

Clock::Clock(MonotonicInstant start, std::shared_ptr<const TimeSource> source)
    : start_(start), source_(std::move(source)) {}

std::uint64_t Clock::now_ms() const {
    MonotonicInstant now = source_->monotonic();
    // A source reading earlier than the start gives 0 instead of wrapping the unsigned
    // subtraction.
    if (now.secs < start_.secs || (now.secs == start_.secs && now.nanos < start_.nanos)) return 0;
    std::uint64_t secs = now.secs - start_.secs;
    std::uint32_t nanos;
    if (now.nanos >= start_.nanos) {
        nanos = now.nanos - start_.nanos;
    } else {
        // Borrows one second when the nanoseconds wrap. For example, start 5.9 s and now 7.1 s
        // give secs 1 and nanos 200,000,000, so 1,200 ms.
        secs -= 1;
        nanos = 1'000'000'000 + now.nanos - start_.nanos;
    }
    return secs * 1000 + nanos / 1'000'000;
}

std::optional<std::uint64_t> Clock::wall_secs() const {
    auto w = source_->wall();
    if (!w) return std::nullopt;
    return w->first;
}

std::optional<std::uint64_t> Clock::wall_micros() const {
    auto w = source_->wall();
    if (!w) return std::nullopt;
    std::uint64_t micros;
    // A seconds value too large for 64-bit microseconds gives no reading rather than a wrapped
    // one.
    if (__builtin_mul_overflow(w->first, std::uint64_t{1'000'000}, &micros)) return std::nullopt;
    if (__builtin_add_overflow(micros, std::uint64_t{w->second / 1000}, &micros))
        return std::nullopt;
    return micros;
}

}  // namespace vorlane_core
