// A private D-Bus daemon for one test: started from a configuration of our own that lets
// every client own any name and call anyone, on a socket in a temporary directory, and
// stopped with the fixture. Plus a runner for a test body written as a coroutine.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "std/tests/temp_dir.hpp"

extern char** environ;

namespace vorlane_std::test {

class PrivateBus {
public:
    // Where dbus-daemon is; empty when it is not installed (the tests then skip).
    static std::string daemon_path() {
        for (const char* p : {"/usr/bin/dbus-daemon", "/bin/dbus-daemon"})
            if (::access(p, X_OK) == 0) return p;
        return {};
    }

    PrivateBus() {
        const std::string daemon = daemon_path();
        if (daemon.empty()) return;
        const std::string config = dir_ / "bus.conf";
        std::ofstream(config)
            << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>test</type>
  <listen>unix:path=)"
            << (dir_ / "bus") << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
        const std::string config_arg = "--config-file=" + config;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // The daemon goes with the test process, however that ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            ::dup2(out[1], 1);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, 2);
            ::close(out[0]);
            ::execl(daemon.c_str(), daemon.c_str(), config_arg.c_str(), "--print-address",
                    "--nofork", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The daemon prints its address once it listens.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line.push_back(c);
        ::close(out[0]);
        if (line.empty()) throw std::runtime_error("dbus-daemon printed no address");
        address_ = line;
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool running() const { return !address_.empty(); }
    const std::string& address() const { return address_; }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string address_;
};

// Runs `body` on `io` until it finishes, at most `limit`; rethrows what it threw. False when
// the limit ran out.
template <class F>
bool run_coro(asio::io_context& io, F body,
              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        io.run_for(std::chrono::milliseconds(50));
        if (io.stopped()) io.restart();
    }
    if (failure) std::rethrow_exception(failure);
    return done;
}

}  // namespace vorlane_std::test

#define SKIP_WITHOUT_DBUS_DAEMON()                                                       \
    do {                                                                                 \
        if (::vorlane_std::test::PrivateBus::daemon_path().empty())                      \
            GTEST_SKIP() << "dbus-daemon is not installed (Debian package dbus-daemon)"; \
    } while (0)
