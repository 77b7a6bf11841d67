// Helpers for tests that run the event-log child program: a temporary directory, the child
// driven over pipes, and a reader for a FIFO that stands in for the event-log file.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "std/tests/temp_dir.hpp"

extern char** environ;

namespace vorlane_std::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        out.emplace_back(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    return out;
}

inline std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The names of a process's threads, as the system shows them.
inline std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> names;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string comm = read_file(entry.path().string() + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        names.push_back(comm);
    }
    return names;
}

inline int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// A child program driven over pipes: by default the event-log child program
// (std/tests/programs/event_log_child.cpp), else `argv` (the program's path first). It starts
// with the test's environment less every logging variable, plus `env`. Its standard error goes
// to a file so that nothing it prints can block it.
class Child {
public:
    Child(const std::vector<std::pair<std::string, std::string>>& env,
          const std::string& stderr_path)
        : Child({EVENT_LOG_CHILD}, env, stderr_path) {}

    struct Fork {};
    // A fork of this process that runs `body` with the pipes as its standard input and output
    // and ends with its result, without returning into the test.
    Child(Fork, const std::function<int()>& body, const std::string& stderr_path)
        : stderr_path_(stderr_path) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        // Nothing the test has buffered may come out of the child's copy of the buffers.
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || err < 0 || ::dup2(err, 2) < 0)
                ::_exit(127);
            ::_exit(body());
        }
        ::close(in[0]);
        ::close(out[1]);
        to_child_ = in[1];
        from_child_ = out[0];
    }

    Child(std::vector<std::string> argv,
          const std::vector<std::pair<std::string, std::string>>& env,
          const std::string& stderr_path)
        : stderr_path_(stderr_path) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        std::vector<std::string> vars;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view v(*e);
            std::string_view name = v.substr(0, v.find('='));
            if (name == "VORLANE_EVENT_LOG" || name == "VORLANE_EVENT_LOG_SYNC" ||
                name == "VORLANE_EVENT_NODE" || name == "SPDLOG_LEVEL" || name == "NO_COLOR")
                continue;
            vars.emplace_back(v);
        }
        for (const auto& [name, value] : env)
            vars.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& v : vars)
            envp.push_back(v.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_child_ = in[1];
        from_child_ = out[0];
        if (rc != 0) throw std::runtime_error("posix_spawn failed");
    }

    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (to_child_ >= 0) ::close(to_child_);
        if (from_child_ >= 0) ::close(from_child_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Sends one command line without waiting for its answer.
    void send(const std::string& command) {
        std::string line = command + "\n";
        if (::write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("write to child failed");
    }

    // Sends one command and waits, within `bound`, for its "ok".
    bool run(const std::string& command, std::chrono::milliseconds bound = 60s) {
        send(command);
        auto answer = read_line(bound);
        return answer && *answer == "ok";
    }

    // The child's next line of output, waiting at most `bound`; nullopt on time-out or when
    // its output ends.
    std::optional<std::string> read_line(std::chrono::milliseconds bound = 60s) {
        const auto deadline = Clock::now() + bound;
        for (;;) {
            if (auto nl = answers_.find('\n'); nl != std::string::npos) {
                std::string answer = answers_.substr(0, nl);
                answers_.erase(0, nl + 1);
                return answer;
            }
            pollfd p{from_child_, POLLIN, 0};
            if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return std::nullopt;
            char buf[256];
            ssize_t n = ::read(from_child_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            answers_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Ends the child at once (SIGKILL) and reaps it.
    void kill() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = status;
        }
    }

    // Closes the child's standard input.
    void close_input() {
        if (to_child_ >= 0) ::close(std::exchange(to_child_, -1));
    }

    // The exit status once the child has ended, waiting at most `bound`; nullopt on time-out
    // or when it was killed by a signal.
    std::optional<int> wait_exit(std::chrono::milliseconds bound) {
        if (!status_) {
            int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
            if (pidfd < 0) throw std::runtime_error("pidfd_open failed");
            pollfd p{pidfd, POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(bound.count()));
            ::close(pidfd);
            if (ready <= 0) return std::nullopt;
            int status = 0;
            if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
            status_ = status;
        }
        if (!WIFEXITED(*status_)) return std::nullopt;
        return WEXITSTATUS(*status_);
    }

    // Sends "exit" and waits for the child to end.
    std::optional<int> exit(std::chrono::milliseconds bound = 30s) {
        send("exit");
        return wait_exit(bound);
    }

    // The names of the child's threads, as the system shows them.
    std::vector<std::string> thread_names() const { return test::thread_names(pid_); }

    std::string stderr_text() const { return read_file(stderr_path_); }

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string answers_;
    std::string stderr_path_;
    std::optional<int> status_;
};

// The read end of a FIFO, opened before any writer so that the writer's open does not wait,
// and read only when the test chooses: a disk as slow as the test makes it.
class FifoReader {
public:
    explicit FifoReader(const std::string& path) {
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("open fifo failed");
    }
    ~FifoReader() { ::close(fd_); }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    // Reads whole lines until `done(lines)` holds, the writer has closed, or `bound` passes.
    // Call only once a writer has opened the FIFO.
    template <class Done>
    bool read_until(Done done, std::chrono::milliseconds bound = 60s) {
        const auto deadline = Clock::now() + bound;
        while (!done(lines_)) {
            if (eof_) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
            fill();
        }
        return true;
    }

    // Reads until every writer has closed.
    bool read_to_end(std::chrono::milliseconds bound = 60s) {
        return read_until([this](const auto&) { return eof_; }, bound);
    }

    const std::vector<std::string>& lines() const { return lines_; }

private:
    void fill() {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n == 0) {
                eof_ = true;
                return;
            }
            if (n < 0) return;  // nothing more for now
            partial_.append(buf, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (auto nl = partial_.find('\n'); nl != std::string::npos;
                 nl = partial_.find('\n', start)) {
                lines_.push_back(partial_.substr(start, nl - start));
                start = nl + 1;
            }
            partial_.erase(0, start);
        }
    }

    int fd_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
    bool eof_ = false;
};

}  // namespace vorlane_std::test
