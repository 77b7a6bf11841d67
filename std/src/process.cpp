#include "std/src/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "std/src/channel/oneshot.hpp"
#include "std/src/channel/queue.hpp"

extern char** environ;

namespace vorlane_std::process {

namespace {

constexpr const char* kSpawnerGone = "the pdeathsig forking thread is gone";
constexpr const char* kDefaultPath = "/bin:/usr/bin";

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        reset(o.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Waits for a child that has ended or is about to, and returns its wait status.
std::expected<int, PlatformIoError> reap(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return std::unexpected(PlatformIoError::from_errno(errno));
    }
}

// Children whose reaping was handed to an executor that shut down before they ended. The
// spawner reaps those that have ended whenever it serves a request, so that a node that is
// stopped and started again does not gather zombies.
class Orphans {
public:
    static Orphans& instance() {
        // Never destroyed: children may be handed over while the process ends.
        static auto* orphans = new Orphans;
        return *orphans;
    }

    void add(pid_t pid) noexcept {
        std::lock_guard lock(mutex_);
        try {
            pids_.push_back(pid);
        } catch (...) {
            // Out of memory: this one stays a zombie until the process ends.
        }
    }

    void reap_ended() {
        std::lock_guard lock(mutex_);
        std::erase_if(pids_, [](pid_t pid) {
            int status = 0;
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            return r == pid || (r < 0 && errno == ECHILD);
        });
    }

private:
    std::mutex mutex_;
    std::vector<pid_t> pids_;
};

// A child's pidfd waited on by its executor, for a child whose handle has gone. It reaps the
// child when the pidfd reports its end; if the wait never completes (the executor's context
// shut down first), the child becomes an orphan for the spawner to reap.
struct Reaper {
    asio::posix::stream_descriptor pidfd;
    pid_t pid = -1;
    bool reaped = false;

    Reaper(asio::posix::stream_descriptor fd, pid_t p) : pidfd(std::move(fd)), pid(p) {}
    ~Reaper() {
        if (!reaped) Orphans::instance().add(pid);
    }
};

bool has_nul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

// Everything the child needs between fork and exec, built beforehand: after the fork it may
// only make async-signal-safe calls, so it must not allocate.
class ExecPlan {
public:
    static std::expected<ExecPlan, PlatformIoError> make(const Command& c) {
        bool bad = has_nul(c.program) || (c.current_dir && has_nul(*c.current_dir));
        for (const auto& a : c.args)
            bad = bad || has_nul(a);
        for (const auto& [name, value] : c.env)
            bad = bad || has_nul(name) || has_nul(value) || name.empty() ||
                  name.find('=') != std::string::npos;
        if (bad)
            return std::unexpected(PlatformIoError::invalid_input(
                "a program, argument, directory or environment variable that cannot be "
                "passed to a program"));

        ExecPlan plan;
        plan.args_.push_back(c.program);
        plan.args_.insert(plan.args_.end(), c.args.begin(), c.args.end());
        if (!c.env_clear) {
            for (char** e = environ; *e != nullptr; ++e)
                plan.env_.emplace_back(*e);
        }
        for (const auto& [name, value] : c.env) {
            std::erase_if(plan.env_, [&](const std::string& v) {
                return v.size() > name.size() && v.starts_with(name) && v[name.size()] == '=';
            });
            plan.env_.push_back(name + "=" + value);
        }

        if (c.program.find('/') != std::string::npos) {
            plan.candidates_.push_back(c.program);
        } else if (!c.program.empty()) {
            // The child's own PATH decides, as it would for the program if it ran `execvp`.
            std::string_view path = kDefaultPath;
            for (const auto& v : plan.env_)
                if (v.starts_with("PATH=")) path = std::string_view(v).substr(5);
            for (;;) {
                const auto colon = path.find(':');
                const auto dir = path.substr(0, colon);
                plan.candidates_.push_back(dir.empty() ? c.program
                                                       : std::string(dir) + "/" + c.program);
                if (colon == std::string_view::npos) break;
                path.remove_prefix(colon + 1);
            }
        }
        plan.current_dir_ = c.current_dir;

        for (auto& a : plan.args_)
            plan.argv_.push_back(a.data());
        plan.argv_.push_back(nullptr);
        for (auto& v : plan.env_)
            plan.envp_.push_back(v.data());
        plan.envp_.push_back(nullptr);
        return plan;
    }

    // Runs in the forked child: sets the child up and executes the program. Reports a failure
    // as its errno on `error_fd` and leaves the child. Only async-signal-safe calls: the child
    // of a threaded process may find any lock held by a thread that did not come along.
    [[noreturn]] void exec_in_child(const int (&stdio)[3], int error_fd, pid_t parent) const {
        // First of all, so that the child cannot outlive this process by much.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(error_fd, errno);
        // Adopted already: this process died before the request above took hold, so no
        // signal will ever come.
        if (::getppid() != parent) ::_exit(kOrphanedExitStatus);

        // The spawner thread blocks every signal, so none of this process's handlers can run
        // here. They are reset before the mask is lifted, so that a signal arriving before the
        // exec cannot run one in the child either; SIGPIPE goes back to its default whatever
        // this process does with it.
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction current {};
            if (::sigaction(sig, nullptr, &current) != 0) continue;
            const bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                                 (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
            if (handled || sig == SIGPIPE) {
                struct sigaction dfl {};
                dfl.sa_handler = SIG_DFL;
                ::sigaction(sig, &dfl, nullptr);
            }
        }

        for (int target = 0; target < 3; ++target)
            if (stdio[target] >= 0 && ::dup2(stdio[target], target) < 0) fail(error_fd, errno);
        if (current_dir_ && ::chdir(current_dir_->c_str()) != 0) fail(error_fd, errno);

        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);

        // The search `execvp` makes, with the candidates prepared by the parent, but never
        // falling back to a shell for a file that is not a program.
        int err = ENOENT;
        bool denied = false;
        for (const auto& candidate : candidates_) {
            ::execve(candidate.c_str(), argv_.data(), envp_.data());
            err = errno;
            if (err == EACCES) {
                denied = true;
            } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV &&
                       err != ETIMEDOUT) {
                break;
            }
        }
        fail(error_fd, denied && (err == ENOENT || err == ENOTDIR) ? EACCES : err);
    }

private:
    [[noreturn]] static void fail(int error_fd, int code) {
        const char* p = reinterpret_cast<const char*>(&code);
        std::size_t left = sizeof code;
        while (left > 0) {
            const ssize_t n = ::write(error_fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(127);
    }

    std::vector<std::string> args_;
    std::vector<std::string> env_;
    std::vector<std::string> candidates_;
    std::optional<std::string> current_dir_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

// A descriptor for the child's side moved above 2, so that setting up one standard stream
// cannot overwrite the source of another.
std::expected<UniqueFd, PlatformIoError> above_stdio(UniqueFd fd) {
    if (fd.get() > 2) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(PlatformIoError::from_errno(errno));
    return UniqueFd(moved);
}

// The io_context behind an executor of one (with or without work tracking, or a strand of
// either); null for any other kind of executor.
const asio::io_context* io_context_of(const asio::any_io_executor& executor) {
    using Plain = asio::io_context::executor_type;
    using Tracked = std::decay_t<decltype(asio::prefer(std::declval<Plain>(),
                                                       asio::execution::outstanding_work.tracked))>;
    if (const auto* e = executor.target<Plain>()) return &e->context();
    if (const auto* e = executor.target<Tracked>()) return &e->context();
    if (const auto* e = executor.target<asio::strand<Plain>>())
        return &e->get_inner_executor().context();
    if (const auto* e = executor.target<asio::strand<Tracked>>())
        return &e->get_inner_executor().context();
    return nullptr;
}

// Why `executor` cannot take a child, or nothing when it can.
std::optional<std::string_view> unusable(const asio::any_io_executor& executor) {
    if (!executor) return "no executor was given";
    if (const auto* io = io_context_of(executor); io != nullptr && io->stopped())
        return "the executor's io_context is stopped";
    return std::nullopt;
}

// A child as the spawner hands it over: its id, a pidfd and the parent's ends of its pipes,
// as plain descriptors. The requester makes the Asio objects on its own thread: an object of
// its executor's context must not be destroyed on the spawner's thread, which would race with
// the context's own end.
struct Forked {
    pid_t pid = -1;
    UniqueFd pidfd;
    UniqueFd pipes[3];

    Forked() = default;
    Forked(Forked&& o) noexcept
        : pid(std::exchange(o.pid, -1)),
          pidfd(std::move(o.pidfd)),
          pipes{std::move(o.pipes[0]), std::move(o.pipes[1]), std::move(o.pipes[2])} {}
    Forked& operator=(Forked&&) = delete;
    // Never claimed: the child runs on, and the spawner reaps it once it has ended.
    ~Forked() {
        if (pid > 0) Orphans::instance().add(pid);
    }
};

struct Request {
    Command command;
    pid_t parent = 0;
    channel::OneShotSender<std::expected<Forked, PlatformIoError>> reply;
};

}  // namespace

std::optional<int> ExitStatus::code() const {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
    if (WIFSIGNALED(wait_status)) return WTERMSIG(wait_status);
    return std::nullopt;
}

// The process-wide spawner: a queue of requests served one at a time, in arrival order, by a
// thread of its own.
class Spawner {
public:
    // The sending side of the spawner's queue, starting the spawner on the first call. A
    // failed start is returned and tried again by the next call.
    static std::expected<channel::Sender<Request>*, PlatformIoError> requests() {
        static std::mutex start;
        // Never destroyed: it keeps the spawner's thread waiting for requests until the
        // process ends.
        static channel::Sender<Request>* sender = nullptr;
        std::lock_guard lock(start);
        if (sender != nullptr) return sender;
        auto [tx, rx] = channel::bounded<Request>(std::numeric_limits<std::size_t>::max());
        try {
            std::thread(run, std::move(rx)).detach();
        } catch (const std::system_error& e) {
            return std::unexpected(PlatformIoError::other(
                fmt::format("spawn the pdeathsig forking thread: {}", e.code().message())));
        }
        sender = new channel::Sender<Request>(std::move(tx));
        return sender;
    }

private:
    [[noreturn]] static void run(channel::Receiver<Request> requests) {
        const std::string name(kSpawnerThreadName.substr(0, 15));
        pthread_setname_np(pthread_self(), name.c_str());
        // Signals for the process are handled by its other threads, and none may run in a
        // child between its fork and its exec.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        while (auto request = requests.receive()) {
            try {
                Orphans::instance().reap_ended();
                request->reply.send(spawn(*request));
            } catch (...) {
                // Out of memory while spawning: the reply goes unanswered, and the requester
                // sees the spawner as gone.
            }
        }
        // Every sender is gone (the process is ending): the thread never exits.
        for (;;)
            ::pause();
    }

    friend std::expected<SupervisedChild, PlatformIoError> process::spawn_supervised(
        Command command, const asio::any_io_executor& executor);

    static std::expected<Forked, PlatformIoError> spawn(const Request& request);
    // Makes the child's Asio objects on `executor`; on the requester's thread.
    static std::expected<SupervisedChild, PlatformIoError> adopt(
        Forked forked, const asio::any_io_executor& executor, bool kill_on_drop);
};

std::expected<Forked, PlatformIoError> Spawner::spawn(const Request& request) {
    const Command& command = request.command;
    auto plan = ExecPlan::make(command);
    if (!plan) return std::unexpected(plan.error());
    const auto os_error = [] { return std::unexpected(PlatformIoError::from_errno(errno)); };

    // The child's ends of its standard streams (-1: inherited) and the parent's ends of the
    // pipes.
    UniqueFd child_end[3];
    UniqueFd parent_end[3];
    const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::Null) {
            const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (fd < 0) return os_error();
            child_end[i].reset(fd);
        } else if (modes[i] == Stdio::Piped) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return os_error();
            // The child reads its standard input and writes the other two.
            child_end[i].reset(i == 0 ? fds[0] : fds[1]);
            parent_end[i].reset(i == 0 ? fds[1] : fds[0]);
        }
        if (child_end[i].get() >= 0) {
            auto moved = above_stdio(std::move(child_end[i]));
            if (!moved) return std::unexpected(moved.error());
            child_end[i] = std::move(*moved);
        }
    }
    // Closed by a successful exec; carries the errno of a failed one.
    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) return os_error();
    UniqueFd error_read(error_pipe[0]);
    UniqueFd error_write(error_pipe[1]);

    const int stdio[3] = {child_end[0].get(), child_end[1].get(), child_end[2].get()};
    const pid_t pid = ::fork();
    if (pid < 0) return os_error();
    if (pid == 0) plan->exec_in_child(stdio, error_write.get(), request.parent);

    error_write.reset();
    for (auto& fd : child_end)
        fd.reset();
    int code = 0;
    std::size_t got = 0;
    while (got < sizeof code) {
        const ssize_t n =
            ::read(error_read.get(), reinterpret_cast<char*>(&code) + got, sizeof code - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == sizeof code) {
        (void)reap(pid);
        return std::unexpected(PlatformIoError::from_errno(code));
    }

    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.get() < 0) {
        const int err = errno;
        ::kill(pid, SIGKILL);
        (void)reap(pid);
        return std::unexpected(PlatformIoError::from_errno(err));
    }
    Forked forked;
    forked.pid = pid;
    forked.pidfd = std::move(pidfd);
    for (int i = 0; i < 3; ++i)
        forked.pipes[i] = std::move(parent_end[i]);
    return forked;
}

std::expected<SupervisedChild, PlatformIoError> Spawner::adopt(
    Forked forked, const asio::any_io_executor& executor, bool kill_on_drop) {
    // The program runs (or the child has already left with the orphan status): a failure
    // here must not leave it running unheld.
    const auto abandon = [&forked](int err) {
        ::kill(forked.pid, SIGKILL);
        (void)reap(std::exchange(forked.pid, -1));
        return std::unexpected(PlatformIoError::from_errno(err));
    };
    try {
        std::error_code ec;
        asio::posix::stream_descriptor pidfd(executor);
        pidfd.assign(forked.pidfd.get(), ec);
        if (ec) return abandon(ec.value());
        forked.pidfd.release();
        SupervisedChild child(std::exchange(forked.pid, -1), std::move(pidfd), kill_on_drop);
        const auto attach = [&](auto& slot, UniqueFd& fd) {
            if (fd.get() < 0 || ec) return;
            slot.emplace(executor);
            slot->assign(fd.get(), ec);
            if (!ec) fd.release();
        };
        attach(child.stdin_pipe, forked.pipes[0]);
        attach(child.stdout_pipe, forked.pipes[1]);
        attach(child.stderr_pipe, forked.pipes[2]);
        if (ec) {
            forked.pid = std::exchange(child.pid_, -1);
            child.pidfd_.reset();
            return abandon(ec.value());
        }
        return child;
    } catch (const std::bad_alloc&) {
        return abandon(ENOMEM);
    }
}

SupervisedChild::SupervisedChild(pid_t pid, asio::posix::stream_descriptor pidfd, bool kill_on_drop)
    : pid_(pid), kill_on_drop_(kill_on_drop), pidfd_(std::move(pidfd)) {}

SupervisedChild& SupervisedChild::operator=(SupervisedChild&& other) noexcept {
    if (this != &other) {
        hand_reaping_to_executor();
        stdin_pipe = std::move(other.stdin_pipe);
        stdout_pipe = std::move(other.stdout_pipe);
        stderr_pipe = std::move(other.stderr_pipe);
        pid_ = other.pid_;
        kill_on_drop_ = other.kill_on_drop_;
        pidfd_ = std::move(other.pidfd_);
        other.pidfd_.reset();
        status_ = other.status_;
    }
    return *this;
}

SupervisedChild::~SupervisedChild() {
    hand_reaping_to_executor();
}

void SupervisedChild::hand_reaping_to_executor() {
    // Moved from, or reaped already.
    if (!pidfd_ || !pidfd_->is_open()) return;
    if (kill_on_drop_) ::kill(pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pidfd_.reset();
        return;
    }
    try {
        auto reaper = std::make_shared<Reaper>(std::move(*pidfd_), pid_);
        reaper->pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                                 [reaper](const std::error_code& ec) {
                                     if (!ec) reaper->reaped = reap(reaper->pid).has_value();
                                 });
    } catch (...) {
        // Out of memory: the spawner reaps the child once it has ended.
        Orphans::instance().add(pid_);
    }
    pidfd_.reset();
}

asio::awaitable<std::expected<ExitStatus, PlatformIoError>> SupervisedChild::wait() {
    if (status_) co_return *status_;
    if (!pidfd_ || !pidfd_->is_open())
        co_return std::unexpected(PlatformIoError::other("this handle no longer holds a child"));
    std::error_code ec;
    co_await pidfd_->async_wait(asio::posix::stream_descriptor::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(PlatformIoError::from_error_code(ec));
    // Readable: the child has ended, so this does not block.
    auto status = reap(pid_);
    pidfd_.reset();
    if (!status) co_return std::unexpected(status.error());
    status_ = ExitStatus{*status};
    co_return *status_;
}

std::expected<void, PlatformIoError> SupervisedChild::kill() {
    // Until it is reaped the process id cannot be reused, so the signal reaches this child.
    if (status_ || !pidfd_ || !pidfd_->is_open()) return {};
    if (::kill(pid_, SIGKILL) != 0) return std::unexpected(PlatformIoError::from_errno(errno));
    return {};
}

std::expected<SupervisedChild, PlatformIoError> spawn_supervised(
    Command command, const asio::any_io_executor& executor) {
    const pid_t parent = ::getpid();
    if (const auto reason = unusable(executor))
        return std::unexpected(PlatformIoError::other(
            fmt::format("a supervised spawn needs a running asynchronous runtime: {}", *reason)));

    const auto gone = [] { return std::unexpected(PlatformIoError::other(kSpawnerGone)); };
    auto requests = Spawner::requests();
    if (!requests) return std::unexpected(requests.error());
    const bool kill_on_drop = command.kill_on_drop;
    auto [reply_tx, reply_rx] = channel::oneshot<std::expected<Forked, PlatformIoError>>();
    const auto sent =
        (*requests)->try_send(Request{std::move(command), parent, std::move(reply_tx)});
    if (sent != channel::SendResult::Sent) return gone();
    auto reply = reply_rx.receive();
    if (!reply) return gone();
    if (!*reply) return std::unexpected(std::move(reply->error()));
    return Spawner::adopt(std::move(**reply), executor, kill_on_drop);
}

}  // namespace vorlane_std::process
