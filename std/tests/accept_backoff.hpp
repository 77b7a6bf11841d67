// What the accept back-off tests of the servers share. A forked child serves, uses up its
// descriptors and says "ready"; the test puts a client in the backlog, so that every accept
// fails at once; the child then reports on the first four failed accepts, on how free its
// thread stayed, and on the accept once descriptors are free again, and the test checks that
// report.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "std/tests/log_capture.hpp"
#include "std/tests/process_util.hpp"

namespace vorlane_std::test {

// Other work on the loop's thread: a tick every 10 ms, counted.
class Ticker {
public:
    explicit Ticker(asio::io_context& io) : timer_(io) { arm(); }
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

    std::uint64_t count() const { return ticks_; }

private:
    void arm() {
        timer_.expires_after(std::chrono::milliseconds(10));
        timer_.async_wait([this](std::error_code ec) {
            if (ec) return;
            ++ticks_;
            arm();
        });
    }

    asio::steady_timer timer_;
    std::uint64_t ticks_ = 0;
};

// Lowers the descriptor limit to a few above those open now and takes every descriptor it
// allows; none when the limit cannot be set.
inline std::optional<std::vector<int>> use_up_descriptors() {
    // The sanitizer's dynamic type check needs a descriptor of its own when its cache misses, and
    // reports a false type error when none is left: an error message read now fills that cache
    // for the error category the failed accepts use.
    (void)std::system_category().message(EMFILE);
    const int probe = ::dup(0);
    ::close(probe);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(probe + 8);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    std::vector<int> taken;
    for (int fd; (fd = ::dup(0)) >= 0;)
        taken.push_back(fd);
    return taken;
}

// The child's side once it has said "ready": runs the loop through the first four accept
// failures (log lines starting with `error_prefix`), frees the `taken` descriptors, runs until
// `rx` yields the waiting client, and prints the report `expect_accept_backoff` reads.
template <class Receiver>
int report_accept_backoff(asio::io_context& io, const LogCapture& log,
                          std::string_view error_prefix, const Ticker& ticks,
                          const std::vector<int>& taken, Receiver& rx) {
    using Steady = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    const auto deadline = Steady::now() + std::chrono::seconds(20);
    const auto errors = [&] { return log.count(error_prefix); };
    // The time before the poll that saw the first failure: taken after it, a preemption between
    // the failure and the clock read would shorten the episode measured below.
    auto first_error = Steady::now();
    while (errors() < 1 && Steady::now() < deadline) {
        first_error = Steady::now();
        io.run_one_for(milliseconds(10));
    }
    const std::uint64_t ticks_before = ticks.count();
    while (errors() < 4 && Steady::now() < deadline)
        io.run_one_for(milliseconds(10));
    const auto episode = Steady::now() - first_error;
    std::size_t warnings = 0;
    for (const auto& l : log.records())
        if (l.level == vorlane_core::log::Level::Warn && l.message.starts_with(error_prefix))
            ++warnings;
    const std::size_t failures = errors();
    const std::uint64_t episode_ticks = ticks.count() - ticks_before;

    for (int fd : taken)
        ::close(fd);
    bool accepted = false;
    while (!accepted && Steady::now() < deadline) {
        io.run_one_for(milliseconds(10));
        accepted = rx.try_receive().has_value();
    }
    std::printf("failures=%zu warnings=%zu episode_ms=%lld ticks=%llu accepted=%d\n", failures,
                warnings,
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(episode).count()),
                static_cast<unsigned long long>(episode_ticks), accepted ? 1 : 0);
    std::fflush(stdout);
    return 0;
}

// The test's side once its client waits: reads the child's report and checks it, then the
// child's exit.
inline void expect_accept_backoff(Child& child) {
    auto report = child.read_line(std::chrono::seconds(30));
    ASSERT_TRUE(report.has_value()) << child.stderr_text();
    unsigned failures = 0, warnings = 0, accepted = 0;
    long long episode_ms = 0;
    unsigned long long ticks = 0;
    ASSERT_EQ(std::sscanf(report->c_str(),
                          "failures=%u warnings=%u episode_ms=%lld ticks=%llu accepted=%u",
                          &failures, &warnings, &episode_ms, &ticks, &accepted),
              5)
        << *report;
    EXPECT_GE(failures, 4u);
    // One warning for the run; the pauses between the first four (100, 200, 400 ms) held.
    EXPECT_EQ(warnings, 1u);
    EXPECT_GE(episode_ms, 700);
    EXPECT_GT(ticks, 10u);
    EXPECT_EQ(accepted, 1u);
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(20)), 0);
}

}  // namespace vorlane_std::test
