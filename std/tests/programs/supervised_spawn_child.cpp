// A child process for the supervised-spawn tests: it spawns a supervised `sleep 600`, prints
// the sleeper's process id on a line of its own, and then waits for the end of its standard
// input (or for the SIGKILL the test sends it). It prints "error: TEXT" when the spawn fails.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "std/src/process.hpp"

int main() {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    auto child = vorlane_std::process::spawn_supervised({.program = "sleep", .args = {"600"}},
                                                        io.get_executor());
    if (child)
        std::printf("%d\n", static_cast<int>(child->id()));
    else
        std::printf("error: %s\n", child.error().message.c_str());
    std::fflush(stdout);

    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    work.reset();
    io.stop();
    runner.join();
    return child ? 0 : 1;
}
