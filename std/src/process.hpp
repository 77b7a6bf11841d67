// Supervised child processes: programs an interface runs and talks to over their standard
// streams, which must never outlive this process.
//
// The kernel sends a child its parent-death signal when the *thread* that forked it ends, not
// the process. So every supervised child is forked by one plain thread that lives as long as
// the process ("pdeathsig-spawner", started on the first spawn), with SIGKILL as the child's
// parent-death signal. The caller names the Asio executor the child belongs to: the child's
// pipes and its exit are waited on there, and the executor reaps it if nobody waits.
//
// This header brings in Asio; include it only where children are spawned.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/readable_pipe.hpp>
#include <asio/writable_pipe.hpp>

#include "std/src/platform_io_error.hpp"

namespace vorlane_std::process {

// What one of the child's standard streams is connected to.
enum class Stdio : std::uint8_t {
    Inherit,  // the same file as this process's stream
    Null,     // /dev/null
    Piped,    // a pipe whose other end the child handle holds
};

// The program to run and how. A program name without a "/" is searched for in the PATH of
// the child's environment.
struct Command {
    std::string program{};
    std::vector<std::string> args{};  // after the program name, which is argv[0]
    // The child's environment: this process's, emptied first when `env_clear`, then with
    // `env` set over it.
    bool env_clear = false;
    std::vector<std::pair<std::string, std::string>> env{};
    std::optional<std::string> current_dir{};
    Stdio stdin_mode = Stdio::Inherit;
    Stdio stdout_mode = Stdio::Inherit;
    Stdio stderr_mode = Stdio::Inherit;
    // Dropping the child's handle kills the child (SIGKILL) when it still runs.
    bool kill_on_drop = false;
};

// How a child ended: the raw wait status.
struct ExitStatus {
    int wait_status = 0;

    // The exit code when the child exited, nullopt when a signal ended it.
    std::optional<int> code() const;
    // The signal that ended the child, nullopt when it exited.
    std::optional<int> signal() const;
    bool success() const { return code() == 0; }
};

// A running supervised child. Dropping the handle leaves the child running (unless the command
// asked for kill_on_drop); the executor reaps it when it ends, or, when the executor's context
// has shut down by then, the spawner does at its next request. Like every Asio I/O object the
// handle must go before its executor's io_context is destroyed.
class SupervisedChild {
public:
    SupervisedChild(SupervisedChild&&) noexcept = default;
    SupervisedChild& operator=(SupervisedChild&&) noexcept;
    ~SupervisedChild();

    pid_t id() const { return pid_; }

    // Waits for the child to end and reaps it. Once it has returned a status it returns the
    // same status again.
    asio::awaitable<std::expected<ExitStatus, PlatformIoError>> wait();

    // Sends the child SIGKILL; nothing to do once it has been reaped.
    std::expected<void, PlatformIoError> kill();

    // The parent's ends of the streams set to Stdio::Piped.
    std::optional<asio::writable_pipe> stdin_pipe;
    std::optional<asio::readable_pipe> stdout_pipe;
    std::optional<asio::readable_pipe> stderr_pipe;

private:
    friend class Spawner;
    SupervisedChild(pid_t pid, asio::posix::stream_descriptor pidfd, bool kill_on_drop);
    void hand_reaping_to_executor();

    pid_t pid_ = -1;
    bool kill_on_drop_ = false;
    // A pidfd of the child, readable once it has ended; closed once the child is reaped.
    std::optional<asio::posix::stream_descriptor> pidfd_;
    std::optional<ExitStatus> status_;
};

// Starts `command` as a supervised child of this process, belonging to `executor`. The
// program is executed directly, never through a shell. Blocks the calling thread until the
// spawner thread has forked it. Fails with an I/O error when `executor` is empty or its
// io_context is stopped (and starts nothing), when the spawner thread cannot be started or is
// gone, or with the fork's or the program's own error.
std::expected<SupervisedChild, PlatformIoError> spawn_supervised(
    Command command, const asio::any_io_executor& executor);

// The spawner thread's name; the kernel keeps its first 15 bytes.
inline constexpr std::string_view kSpawnerThreadName = "pdeathsig-spawner";

// The exit status of a child that found this process gone before it could ask for its
// parent-death signal.
inline constexpr int kOrphanedExitStatus = 190;

}  // namespace vorlane_std::process
