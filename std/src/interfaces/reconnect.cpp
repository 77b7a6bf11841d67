/*
 * Implements the shared reconnect helpers: a real clock backed by std::chrono::steady_clock and an
 * Asio timer on the sleeping coroutine's executor, the rule that thins repeated failure warnings,
 * and the one-decimal duration formatter used when an outage ends.
 */
#include "std/src/interfaces/reconnect.hpp"

#include <algorithm>
#include <bit>
#include <string_view>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vorlane_std::interfaces {

namespace {

class SteadyClock final : public ReconnectClock {
public:
    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::now();
    }
    asio::awaitable<void> sleep(std::chrono::nanoseconds delay) override {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(delay);
        // as_tuple turns a cancelled or failed wait into a value instead of an exception, so
        // cancellation just ends the sleep early.
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
};

}  // namespace

std::shared_ptr<ReconnectClock> steady_reconnect_clock() {
    return std::make_shared<SteadyClock>();
}

bool reconnect_failure_warns(std::uint64_t attempt) {
    // Attempts 1, 2, 3, 4, 8, 16 and 32 warn; 5, 6, 7 and 9 through 15 do not. Attempt 0 warns,
    // because it is at most 3.
    return attempt <= 3 || std::has_single_bit(attempt);
}

std::string format_elapsed(std::chrono::nanoseconds d) {
    // A negative duration is clamped to zero and prints as 0.0ns.
    const std::uint64_t ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
    std::uint64_t unit = 1;
    std::string_view suffix = "ns";
    if (ns >= 1'000'000'000) {
        unit = 1'000'000'000;
        suffix = "s";
    } else if (ns >= 1'000'000) {
        unit = 1'000'000;
        suffix = "ms";
    } else if (ns >= 1'000) {
        unit = 1'000;
        suffix = "µs";
    }
    // One decimal, rounded half up; a carry goes into the whole part (9.96s shows as 10.0s).
    std::uint64_t whole = ns / unit;
    // Example: 2 500 000 000 ns uses unit s, whole 2, tenth (5e9 + 5e8) / 1e9 = 5, giving 2.5s.
    // The unit is chosen before rounding, so 999 999 ns carries to 1000.0µs, not 1.0ms.
    std::uint64_t tenth = ((ns % unit) * 10 + unit / 2) / unit;
    if (tenth == 10) {
        ++whole;
        tenth = 0;
    }
    return fmt::format("{}.{}{}", whole, tenth, suffix);
}

}  // namespace vorlane_std::interfaces
