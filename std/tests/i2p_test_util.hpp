// Helpers of the I2P tests: private key blobs and their I2P Base64 text, a file's permission bits,
// and a coroutine run to completion on a test's I/O thread.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "core/src/bytes.hpp"
#include "std/src/interfaces/reconnect.hpp"

namespace vorlane_std::test {

// I2P Base64 with "=" padding ("-" and "~" for 62 and 63).
// The permission bits of the file at `p` (the key file's are checked).
inline mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

inline std::string i2p_base64(vorlane_core::ByteView bytes) {
    static constexpr char kSymbols[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out.push_back(kSymbols[(v >> s) & 63]);
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = bytes[i] << 16;
        if (rest == 2) v |= bytes[i + 1] << 8;
        out.push_back(kSymbols[(v >> 18) & 63]);
        out.push_back(kSymbols[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kSymbols[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// A public destination with a certificate of `cert_len` bytes (type 5), its bytes numbered
// from `seed`.
inline vorlane_core::Bytes i2p_destination(std::uint16_t cert_len, std::uint8_t seed = 0) {
    vorlane_core::Bytes d(387 + cert_len);
    for (std::size_t i = 0; i < 384; ++i)
        d[i] = static_cast<std::uint8_t>(seed + i);
    d[384] = 5;
    d[385] = static_cast<std::uint8_t>(cert_len >> 8);
    d[386] = static_cast<std::uint8_t>(cert_len);
    return d;
}

// A private key blob: the destination, then `extra` bytes of private keys.
inline vorlane_core::Bytes i2p_blob(const vorlane_core::Bytes& destination, std::size_t extra) {
    vorlane_core::Bytes b = destination;
    for (std::size_t i = 0; i < extra; ++i)
        b.push_back(static_cast<std::uint8_t>(0xA0 + i));
    return b;
}

// Runs `coroutine` on `executor` and waits for its result at most `bound`.
template <class Executor, class Coroutine>
auto run_on(const Executor& executor, Coroutine coroutine,
            std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    auto future = asio::co_spawn(executor, std::move(coroutine), asio::use_future);
    if (future.wait_for(bound) != std::future_status::ready) {
        std::fprintf(stderr, "coroutine did not finish in time\n");
        std::abort();
    }
    return future.get();
}

// Time that moves only when the test advances it, from its own thread; a sleep ends once the
// time has moved far enough. The timers live on `executor`, which runs on another thread.
class ManualClock final : public interfaces::ReconnectClock {
public:
    using Clock = std::chrono::steady_clock;
    explicit ManualClock(asio::any_io_executor executor) : executor_(std::move(executor)) {}

    Clock::time_point now() override {
        std::lock_guard lock(mu_);
        return now_;
    }
    asio::awaitable<void> sleep(std::chrono::nanoseconds delay) override {
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
        Clock::time_point deadline;
        {
            std::lock_guard lock(mu_);
            deadline = now_ + std::chrono::duration_cast<Clock::duration>(delay);
        }
        for (;;) {
            {
                std::lock_guard lock(mu_);
                if (now_ >= deadline) break;
                sleepers_.push_back({&timer, deadline});
            }
            co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            {
                std::lock_guard lock(mu_);
                std::erase_if(sleepers_, [&](const Sleeper& s) { return s.timer == &timer; });
            }
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none)
                throw std::system_error(asio::error::operation_aborted);
        }
    }
    // Moves the time on and wakes every sleeper, on the executor's thread.
    void advance(std::chrono::nanoseconds by) {
        std::promise<void> done;
        asio::post(executor_, [&] {
            std::vector<asio::steady_timer*> timers;
            {
                std::lock_guard lock(mu_);
                now_ += std::chrono::duration_cast<Clock::duration>(by);
                for (const auto& s : sleepers_)
                    timers.push_back(s.timer);
            }
            for (auto* t : timers)
                t->cancel();
            done.set_value();
        });
        done.get_future().wait();
    }
    // How many sleepers wait for a time still ahead, once none waits for one already reached.
    std::optional<std::size_t> settled() {
        std::lock_guard lock(mu_);
        for (const auto& s : sleepers_)
            if (s.deadline <= now_) return std::nullopt;
        return sleepers_.size();
    }
    std::chrono::nanoseconds elapsed() {
        std::lock_guard lock(mu_);
        return now_ - Clock::time_point{};
    }

private:
    struct Sleeper {
        asio::steady_timer* timer;
        Clock::time_point deadline;
    };
    asio::any_io_executor executor_;
    std::mutex mu_;
    Clock::time_point now_{};
    std::vector<Sleeper> sleepers_;
};

}  // namespace vorlane_std::test
