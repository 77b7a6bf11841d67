// The shared-instance server out of descriptors, in a child process whose descriptor limit is
// used up: a waiting client makes every accept fail at once. The accept task must pause between
// attempts (100 ms doubling) and warn once, the thread must stay free for other work, and
// accepting must resume as soon as descriptors are free again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include <asio/io_context.hpp>

#include "std/src/driver/interface_list.hpp"
#include "std/src/shared_instance/local_interface.hpp"
#include "std/tests/accept_backoff.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/process_util.hpp"
#include "std/tests/shared_instance_test_util.hpp"

namespace vorlane_std::shared_instance {
namespace {

using vorlane_core::log::Level;
using vorlane_std::test::Ticker;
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
    Ticker ticks(io);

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
    auto taken = vorlane_std::test::use_up_descriptors();
    if (!taken) return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    return vorlane_std::test::report_accept_backoff(io, log, "Local accept error: ", ticks, *taken,
                                                    rx);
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
    vorlane_std::test::expect_accept_backoff(child);
}

}  // namespace
}  // namespace vorlane_std::shared_instance
