// What the interfaces that reconnect share: the clock they pause on (a virtual one in tests),
// the thinning of their repeated failure warnings and the way they print how long an outage
// lasted.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

namespace vorlane_std::interfaces {

// Where a reconnecting task reads the time and takes its pauses between attempts. Tests
// substitute one that runs in virtual time.
class ReconnectClock {
public:
    virtual ~ReconnectClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Completes once `delay` has passed.
    virtual asio::awaitable<void> sleep(std::chrono::nanoseconds delay) = 0;
};

// The steady clock and Asio timers on the sleeping coroutine's own executor.
std::shared_ptr<ReconnectClock> steady_reconnect_clock();

// Whether a failed attempt is worth a warning: the first three and every power of two; the
// others are logged at debug level (or not at all).
bool reconnect_failure_warns(std::uint64_t attempt);

// A duration with one decimal in the largest unit that leaves a whole part (2.5s, 250.0ms,
// 1.5µs, 0.0ns).
std::string format_elapsed(std::chrono::nanoseconds d);

}  // namespace vorlane_std::interfaces
