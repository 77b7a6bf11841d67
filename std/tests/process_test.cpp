#include "std/src/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "std/tests/process_util.hpp"

namespace vorlane_std::process {
namespace {

using test::Clock;
using test::remaining_ms;
using namespace std::chrono_literals;

constexpr auto kBound = 20s;

// Waits, within the test's bound, until `done()` holds.
template <class Done>
bool eventually(Done done) {
    return test::wait_until(std::move(done), kBound);
}

bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// Every child of this process, whichever thread forked it.
std::set<pid_t> children() {
    std::set<pid_t> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (pid_t pid; in >> pid;)
            out.insert(pid);
    }
    return out;
}

// An io_context run by a thread of its own for the whole test.
class ProcessTest : public ::testing::Test {
protected:
    ProcessTest() : work_(asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {}
    ~ProcessTest() override {
        work_.reset();
        io_.stop();
        runner_.join();
    }

    // Runs `task` on the io_context and returns its result, failing the test after kBound.
    template <class T>
    T run(asio::awaitable<T> task) {
        auto f = asio::co_spawn(io_, std::move(task), asio::use_future);
        if (f.wait_for(kBound) != std::future_status::ready) {
            ADD_FAILURE() << "task did not finish in time";
            std::abort();
        }
        return f.get();
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread runner_;
};

// The parent-death signal is tied to the thread that forks: a child asked for by a thread
// that then ends must live on, and its pipes work from the executor.
TEST_F(ProcessTest, ChildOutlivesTheThreadThatAskedForIt) {
    std::optional<std::expected<SupervisedChild, PlatformIoError>> spawned;
    pid_t asker = 0;
    std::thread([&] {
        asker = static_cast<pid_t>(::gettid());
        spawned = spawn_supervised(
            {.program = "cat", .stdin_mode = Stdio::Piped, .stdout_mode = Stdio::Piped},
            io_.get_executor());
    }).join();
    // The kernel has finished with the asking thread, parent-death signals included.
    ASSERT_TRUE(eventually([&] { return !exists("/proc/self/task/" + std::to_string(asker)); }));
    ASSERT_TRUE(spawned && *spawned) << (spawned && !*spawned ? spawned->error().message : "");
    SupervisedChild child = std::move(**spawned);
    ASSERT_TRUE(child.stdin_pipe && child.stdout_pipe);
    EXPECT_FALSE(child.stderr_pipe);

    auto [echo, status] = run([&]() -> asio::awaitable<std::pair<std::string, ExitStatus>> {
        co_await asio::async_write(*child.stdin_pipe, asio::buffer(std::string("ping\n")),
                                   asio::use_awaitable);
        std::string line;
        co_await asio::async_read_until(*child.stdout_pipe, asio::dynamic_buffer(line), '\n',
                                        asio::use_awaitable);
        child.stdin_pipe.reset();  // end of input ends cat
        auto exit = co_await child.wait();
        co_return std::pair{line, exit.value()};
    }());
    EXPECT_EQ(echo, "ping\n");
    EXPECT_EQ(status.code(), 0);
    // A second wait answers with the same status.
    EXPECT_EQ(run(child.wait())->wait_status, status.wait_status);
}

TEST_F(ProcessTest, DroppedHandleKillsOnlyWhenAskedAndExecutorReaps) {
    for (const bool kill_on_drop : {false, true}) {
        SCOPED_TRACE(kill_on_drop ? "kill on drop" : "left running");
        auto child =
            spawn_supervised({.program = "sleep", .args = {"600"}, .kill_on_drop = kill_on_drop},
                             io_.get_executor());
        ASSERT_TRUE(child) << child.error().message;
        const pid_t pid = child->id();
        child = std::unexpected(PlatformIoError::other("dropped"));
        if (!kill_on_drop) {
            EXPECT_EQ(::kill(pid, 0), 0) << "the child must live on without its handle";
            ASSERT_EQ(::kill(pid, SIGKILL), 0);
        }
        // Ended and reaped, not left a zombie.
        EXPECT_TRUE(eventually([&] { return !exists("/proc/" + std::to_string(pid)); }));
    }
}

// The scheduler state letter ('R', 'S', 'Z', ...) of a process; '?' once it is gone.
char process_state(pid_t pid) {
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// A handle dropped with its executor's context gone before the child ended: the spawner
// reaps the child at its next request, so stopping a node leaves no zombies behind.
TEST_F(ProcessTest, ChildOfAShutDownExecutorIsReapedByTheSpawner) {
    pid_t pid = -1;
    {
        asio::io_context never_run;
        auto child =
            spawn_supervised({.program = "sleep", .args = {"600"}}, never_run.get_executor());
        ASSERT_TRUE(child) << child.error().message;
        pid = child->id();
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return process_state(pid) == 'Z'; })) << process_state(pid);
    auto next = spawn_supervised({.program = "true"}, io_.get_executor());
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(process_state(pid), '?');
    EXPECT_TRUE(run(next->wait()).value().success());
}

TEST_F(ProcessTest, WaitReportsExitCodesAndSignals) {
    auto exited = spawn_supervised({.program = "sh", .args = {"-c", "exit 7"}}, io_.get_executor());
    auto killed = spawn_supervised({.program = "sleep", .args = {"600"}}, io_.get_executor());
    ASSERT_TRUE(exited && killed);
    ASSERT_TRUE(killed->kill());
    auto a = run(exited->wait()).value();
    auto b = run(killed->wait()).value();
    EXPECT_EQ(a.code(), 7);
    EXPECT_FALSE(a.signal());
    EXPECT_EQ(b.signal(), SIGKILL);
    EXPECT_FALSE(b.code());
    EXPECT_FALSE(b.success());
    // Reaped: nothing left to signal.
    EXPECT_TRUE(killed->kill());
}

TEST_F(ProcessTest, WithoutARunningExecutorNothingIsSpawned) {
    asio::io_context stopped;
    stopped.stop();
    const std::pair<const char*, asio::any_io_executor> cases[] = {
        {"no executor was given", asio::any_io_executor()},
        {"the executor's io_context is stopped", stopped.get_executor()},
        {"the executor's io_context is stopped", asio::make_strand(stopped)},
    };
    for (const auto& [reason, executor] : cases) {
        SCOPED_TRACE(reason);
        const auto before = children();
        auto child = spawn_supervised({.program = "true"}, executor);
        ASSERT_FALSE(child);
        EXPECT_EQ(
            child.error(),
            PlatformIoError::other(
                std::string("a supervised spawn needs a running asynchronous runtime: ") + reason));
        EXPECT_EQ(children(), before);
    }
}

TEST_F(ProcessTest, SpawnErrorsAreReturnedAndTheSpawnerGoesOn) {
    test::TempDir dir;
    const std::string not_executable = dir / "data";
    std::ofstream(not_executable) << "not a program\n";
    const std::pair<Command, int> cases[] = {
        {{.program = "/nonexistent/vorlane-test-program"}, ENOENT},
        {{.program = "vorlane-test-no-such-program"}, ENOENT},  // searched in PATH
        {{.program = not_executable}, EACCES},
        {{.program = "true", .current_dir = dir / "missing"}, ENOENT},
    };
    for (const auto& [command, code] : cases) {
        SCOPED_TRACE(command.program);
        auto child = spawn_supervised(command, io_.get_executor());
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error(), PlatformIoError::from_errno(code));
    }
    auto after = spawn_supervised({.program = "true"}, io_.get_executor());
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_TRUE(run(after->wait()).value().success());
}

TEST_F(ProcessTest, CommandSetsEnvironmentDirectoryAndStreams) {
    test::TempDir dir;
    const std::string cwd = std::filesystem::canonical(dir.path());
    auto child = spawn_supervised(
        {.program = "sh",
         .args = {"-c", "printf '%s|%s|' \"$VORLANE_TEST_VAR\" \"$HOME\"; pwd -P; echo x >&2"},
         .env = {{"VORLANE_TEST_VAR", "set"}, {"HOME", "/replaced"}},
         .current_dir = cwd,
         .stdin_mode = Stdio::Null,
         .stdout_mode = Stdio::Piped,
         .stderr_mode = Stdio::Null},
        io_.get_executor());
    ASSERT_TRUE(child) << child.error().message;
    auto out = run([&]() -> asio::awaitable<std::string> {
        std::string text;
        co_await asio::async_read_until(*child->stdout_pipe, asio::dynamic_buffer(text), '\n',
                                        asio::use_awaitable);
        co_return text;
    }());
    EXPECT_EQ(out, "set|/replaced|" + cwd + "\n");
    EXPECT_TRUE(run(child->wait()).value().success());

    // A cleared environment has no PATH: the program is searched in the default one.
    auto bare =
        spawn_supervised({.program = "sh", .args = {"-c", "test -z \"$HOME\""}, .env_clear = true},
                         io_.get_executor());
    ASSERT_TRUE(bare) << bare.error().message;
    EXPECT_TRUE(run(bare->wait()).value().success());
}

// Reads a pipe to its end.
asio::awaitable<std::string> read_all(asio::readable_pipe& pipe) {
    std::string text;
    std::error_code ec;
    co_await asio::async_read(pipe, asio::dynamic_buffer(text),
                              asio::redirect_error(asio::use_awaitable, ec));
    co_return text;
}

// The value of a signal-set line ("SigBlk:", "SigIgn:") of a /proc status text.
std::uint64_t signal_set(const std::string& status, const std::string& name) {
    const auto at = status.find(name);
    if (at == std::string::npos) return ~std::uint64_t{0};
    return std::stoull(status.substr(at + name.size()), nullptr, 16);
}

// The spawner thread blocks every signal and this process may ignore SIGPIPE; the program
// starts with nothing blocked and SIGPIPE at its default.
TEST_F(ProcessTest, ProgramStartsWithSignalsUnblockedAndSigpipeDefault) {
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    auto child = spawn_supervised(
        {.program = "cat", .args = {"/proc/self/status"}, .stdout_mode = Stdio::Piped},
        io_.get_executor());
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(child) << child.error().message;
    const std::string status = run(read_all(*child->stdout_pipe));
    EXPECT_EQ(signal_set(status, "SigBlk:"), 0u) << status;
    EXPECT_EQ(signal_set(status, "SigIgn:") & (std::uint64_t{1} << (SIGPIPE - 1)), 0u) << status;
    EXPECT_TRUE(run(child->wait()).value().success());
}

// Every descriptor the spawn makes is close-on-exec: a later child does not hold an earlier
// child's pipes (which would keep them from ever reporting the end) nor our pidfds.
TEST_F(ProcessTest, ChildHoldsNoDescriptorOfOurs) {
    auto first = spawn_supervised(
        {.program = "cat", .stdin_mode = Stdio::Piped, .stdout_mode = Stdio::Piped},
        io_.get_executor());
    ASSERT_TRUE(first) << first.error().message;
    const auto link = [](int fd) {
        return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
    };
    const std::string ours[] = {link(first->stdin_pipe->native_handle()),
                                link(first->stdout_pipe->native_handle()), "pidfd"};

    auto second =
        spawn_supervised({.program = "sh",
                          .args = {"-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done; true"},
                          .stdout_mode = Stdio::Piped},
                         io_.get_executor());
    ASSERT_TRUE(second) << second.error().message;
    const std::string held = run(read_all(*second->stdout_pipe));
    EXPECT_NE(held.find("pipe:["), std::string::npos) << held;  // its own standard output
    for (const auto& name : ours)
        EXPECT_EQ(held.find(name), std::string::npos) << name << " in\n" << held;
    EXPECT_TRUE(run(second->wait()).value().success());
    ASSERT_TRUE(first->kill());
    run(first->wait());
}

TEST_F(ProcessTest, ConcurrentSpawnsBothSucceed) {
    std::barrier start(2);
    std::expected<SupervisedChild, PlatformIoError> results[2] = {
        std::unexpected(PlatformIoError::other("not run")),
        std::unexpected(PlatformIoError::other("not run"))};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = std::thread([&, i] {
            start.arrive_and_wait();
            results[i] = spawn_supervised({.program = "true"}, io_.get_executor());
        });
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(results[0] && results[1]);
    EXPECT_NE(results[0]->id(), results[1]->id());
    for (auto& r : results)
        EXPECT_TRUE(run(r->wait()).value().success());
}

struct Helper {
    pid_t pid = -1;
    int input = -1;   // kept open: the helper waits for its end
    int output = -1;  // the helper's standard output
};

// Starts the helper program with its standard streams on pipes.
Helper start_helper() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = SUPERVISED_SPAWN_CHILD;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    return {pid, in[1], out[0]};
}

std::string read_line(int fd, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    std::string line;
    char c = 0;
    while (line.empty() || line.back() != '\n') {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) <= 0 || ::read(fd, &c, 1) != 1) break;
        line += c;
    }
    return line;
}

// The whole point: a supervised child dies with SIGKILL when its parent is killed outright.
TEST(SupervisedSpawn, ChildIsKilledWhenItsParentIsKilled) {
    // Orphans come to this process, so that the sleeper's status can be read.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const auto [helper, input, output] = start_helper();
    ASSERT_GT(helper, 0);
    const std::string line = read_line(output, kBound);
    ::close(output);
    const pid_t sleeper = static_cast<pid_t>(std::atoi(line.c_str()));
    ASSERT_GT(sleeper, 0) << line;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, sleeper, 0));
    ASSERT_GE(pidfd, 0);
    pollfd alive{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&alive, 1, 0), 0) << "the sleeper ended before its parent";
    const auto names = test::thread_names(helper);
    EXPECT_EQ(std::count(names.begin(), names.end(), "pdeathsig-spawn"), 1);

    ASSERT_EQ(::kill(helper, SIGKILL), 0);
    ::waitpid(helper, nullptr, 0);
    ::close(input);
    pollfd gone{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&gone, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())), 1);
    ::close(pidfd);
    int status = 0;
    ASSERT_EQ(::waitpid(sleeper, &status, 0), sleeper);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace vorlane_std::process
