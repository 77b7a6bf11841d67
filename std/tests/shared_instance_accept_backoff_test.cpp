// The shared-instance server out of descriptors, in a child process whose descriptor limit is
// used up: a waiting client makes every accept fail at once. The accept task must pause between
// attempts (100 ms doubling) and warn once, the thread must stay free for other work, and
// accepting must resume as soon as descriptors are free again.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "std/src/driver/interface_list.hpp"
#include "std/src/shared_instance/local_interface.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/process_util.hpp"
#include "std/tests/shared_instance_test_util.hpp"

namespace vorlane_std::shared_instance {
namespace {

using vorlane_core::log::Level;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The child: serves `socket_name`, uses up its descriptors, says "ready", and reports on the
// first four failed accepts and on the accept once descriptors are free.
int serve_without_descriptors(const std::string& socket_name) {
    LogCapture log(std::string(kLocalTarget), Level::Debug);
    asio::io_context io;
    auto listener = listen_abstract_acceptor(io.get_executor(), socket_name);
    if (!listener) return 2;
    auto [tx, rx] = channel::bounded<interfaces::InterfaceHandle>(4);
    spawn_local_server(
        std::move(*listener),
        LocalServerSettings{socket_name, 0, std::make_shared<std::atomic<std::uint64_t>>(1),
                            std::make_shared<std::atomic<std::uint64_t>>(0), std::move(tx),
                            std::make_shared<driver::InterfaceRegistry>(), 4});
    // Other work on the same thread: a tick every 10 ms.
    std::uint64_t ticks = 0;
    asio::steady_timer tick(io);
    std::function<void()> arm = [&] {
        tick.expires_after(10ms);
        tick.async_wait([&](std::error_code ec) {
            if (ec) return;
            ++ticks;
            arm();
        });
    };
    arm();

    // One connection accepted while descriptors are plenty. Besides checking the way in, this
    // makes the sanitizer see each dynamic type of the run first: its check of a type it has
    // not seen yet needs descriptors of its own, which the shortage below would deny it.
    {
        auto warm_up = connect_abstract_unix_socket_blocking(socket_name);
        if (!warm_up) return 4;
        const auto deadline = Steady::now() + 20s;
        bool accepted = false;
        while (!accepted && Steady::now() < deadline) {
            io.run_one_for(10ms);
            accepted = rx.try_receive().has_value();
        }
        if (!accepted) return 5;
        // The handle is gone: run until its task has closed the connection's descriptor (the
        // task logs its end before the close).
        while (!test::accepted_close_on_exec(socket_name).empty() && Steady::now() < deadline)
            io.run_one_for(10ms);
    }

    // Every descriptor the limit allows, a few above those open now, taken.
    const int probe = ::dup(0);
    ::close(probe);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(probe + 8);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
    std::vector<int> taken;
    for (int fd; (fd = ::dup(0)) >= 0;)
        taken.push_back(fd);
    std::printf("ready\n");
    std::fflush(stdout);

    const auto deadline = Steady::now() + 20s;
    const auto errors = [&] { return log.count("Local accept error: "); };
    // The time before the poll that saw the first failure: taken after it, a preemption between
    // the failure and the clock read would shorten the episode measured below.
    auto first_error = Steady::now();
    while (errors() < 1 && Steady::now() < deadline) {
        first_error = Steady::now();
        io.run_one_for(10ms);
    }
    const std::uint64_t ticks_before = ticks;
    while (errors() < 4 && Steady::now() < deadline)
        io.run_one_for(10ms);
    const auto episode = Steady::now() - first_error;
    std::size_t warnings = 0;
    for (const auto& l : log.records())
        if (l.level == Level::Warn && l.message.starts_with("Local accept error: ")) ++warnings;
    const std::size_t failures = errors();
    const std::uint64_t episode_ticks = ticks - ticks_before;

    for (int fd : taken)
        ::close(fd);
    bool accepted = false;
    while (!accepted && Steady::now() < deadline) {
        io.run_one_for(10ms);
        accepted = rx.try_receive().has_value();
    }
    std::printf("failures=%zu warnings=%zu episode_ms=%lld ticks=%llu accepted=%d\n", failures,
                warnings,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(episode).count()),
                static_cast<unsigned long long>(episode_ticks), accepted ? 1 : 0);
    std::fflush(stdout);
    return 0;
}

TEST(LocalServerAcceptBackoff, OutOfDescriptors) {
    vorlane_std::test::TempDir tmp;
    const std::string socket_name = packet_socket_name(test::random_instance("emfile"));
    vorlane_std::test::Child child(
        vorlane_std::test::Child::Fork{}, [&] { return serve_without_descriptors(socket_name); },
        tmp / "child.stderr");
    auto ready = child.read_line(20s);
    ASSERT_EQ(ready, "ready") << child.stderr_text();
    // A client waits in the backlog; each accept of it fails for want of a descriptor.
    auto client = connect_abstract_unix_socket_blocking(socket_name);
    ASSERT_TRUE(client.has_value());
    auto report = child.read_line(30s);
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
    EXPECT_EQ(child.wait_exit(20s), 0);
}

}  // namespace
}  // namespace vorlane_std::shared_instance
