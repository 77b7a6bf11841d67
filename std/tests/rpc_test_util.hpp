// Helpers of the RPC tests: an in-memory stream, abstract Unix sockets and a Python child
// process (Debian's own interpreter, which the real-client cross-checks need).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/src/identity.hpp"
#include "core/tests/test_util.hpp"
#include "std/src/rpc/connection.hpp"

extern char** environ;

namespace vorlane_std::rpc {

// Failures print values in their debug form.
inline void PrintTo(const RpcValue& v, std::ostream* os) {
    *os << debug_string(v);
}

}  // namespace vorlane_std::rpc

namespace vorlane_std::rpc::test {

using vorlane_core::Bytes;
using vorlane_core::ByteView;
using vorlane_core::test::H;

// An error's display text, as the failure messages show it.
inline std::string display(const RpcError& e) {
    return fmt::format("{}", e);
}

// The RPC key of an identity drawn from `seed`.
inline RpcAuthKey test_key(std::uint64_t seed) {
    vorlane_core::SeededRandom rng(seed);
    return *derive_rpc_authkey(vorlane_core::Identity::from_rng(rng));
}

inline Bytes text_bytes(std::string_view s) {
    return vorlane_core::to_bytes(vorlane_core::as_bytes(s));
}

inline Bytes cat(ByteView a, ByteView b) {
    // Sized up front: growing a short vector in place draws a spurious array-bounds warning
    // at -O2.
    Bytes out;
    out.reserve(a.size() + b.size());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Short names for building values in tables of cases.
inline RpcValue S(std::string s) {
    return RpcValue::str(std::move(s));
}
inline RpcValue I(std::int64_t i) {
    return RpcValue::integer(i);
}
inline RpcValue F(double f) {
    return RpcValue::floating(f);
}
inline RpcValue B(Bytes b) {
    return RpcValue::bytes(std::move(b));
}
inline RpcValue L(RpcValue::Items items) {
    return RpcValue::list(std::move(items));
}
inline RpcValue T(RpcValue::Items items) {
    return RpcValue::tuple(std::move(items));
}
inline RpcValue D(RpcValue::Entries e) {
    return RpcValue::dict(std::move(e));
}

// Reads from a fixed input, at most `chunk` bytes a call; keeps what is written. A read past
// the input gives end of stream, or `read_error` when set.
class MemoryStream final : public RpcStream {
public:
    explicit MemoryStream(Bytes input = {}, std::size_t chunk = SIZE_MAX)
        : input_(std::move(input)), chunk_(chunk) {}

    std::expected<std::size_t, std::error_code> read_some(vorlane_core::MutByteView buf) override {
        if (pos_ >= input_.size()) {
            if (read_error) return std::unexpected(*read_error);
            return 0;
        }
        const std::size_t n = std::min({buf.size(), input_.size() - pos_, chunk_});
        std::memcpy(buf.data(), input_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    std::expected<std::size_t, std::error_code> write_some(ByteView data) override {
        ++write_calls;
        if (write_error) return std::unexpected(*write_error);
        if (accept_zero) return 0;
        const std::size_t n = std::min(data.size(), chunk_);
        written_bytes += n;
        if (keep_output) output.insert(output.end(), data.begin(), data.begin() + n);
        return n;
    }

    std::size_t consumed() const { return pos_; }

    Bytes output;
    bool keep_output = true;
    bool accept_zero = false;
    std::size_t written_bytes = 0;
    std::size_t write_calls = 0;
    std::optional<std::error_code> read_error;
    std::optional<std::error_code> write_error;

private:
    Bytes input_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
};

// One frame as it travels: big-endian length, then the body.
inline Bytes frame(ByteView body) {
    Bytes out{static_cast<std::uint8_t>(body.size() >> 24),
              static_cast<std::uint8_t>(body.size() >> 16),
              static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A file descriptor closed when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd_ = std::exchange(o.fd_, -1);
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Blocking calls on the descriptor give up after `seconds`, so a peer that stops answering
// fails the test instead of hanging it.
inline void bound_blocking(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connected pair of Unix stream sockets.
struct SocketPair {
    Fd a, b;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            a = Fd(fds[0]);
            b = Fd(fds[1]);
            bound_blocking(a.get(), 10);
            bound_blocking(b.get(), 10);
        }
    }
};

// A name in the abstract namespace no other test run uses.
inline std::string unique_abstract_name(const char* what) {
    static std::atomic<int> counter{0};
    return std::string("pelmard-test/") + what + "/" + std::to_string(::getpid()) + "/" +
           std::to_string(counter++);
}

inline sockaddr_un abstract_address(const std::string& name, socklen_t& len) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return addr;
}

inline Fd listen_abstract(const std::string& name) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t len = 0;
    auto addr = abstract_address(name, len);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd.get(), 16) != 0)
        return Fd();
    return fd;
}

inline Fd connect_abstract(const std::string& name) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t len = 0;
    auto addr = abstract_address(name, len);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return Fd();
    bound_blocking(fd.get(), 10);
    return fd;
}

// Accepts one connection, waiting at most `seconds`.
inline Fd accept_within(int listener, int seconds) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, seconds * 1000) != 1) return Fd();
    Fd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (fd) bound_blocking(fd.get(), 10);
    return fd;
}

inline constexpr const char* kSystemPython = "/usr/bin/python3";

// Why the Python cross-checks cannot run on this machine (no interpreter at that path, or,
// when `with_msgpack`, no msgpack module for it); empty when they can. Tests skip on a reason:
// these cross-checks add confidence, but the build machine need not carry Python.
inline std::string python_missing(bool with_msgpack = false) {
    static const bool interpreter = ::access(kSystemPython, X_OK) == 0;
    if (!interpreter) return std::string(kSystemPython) + " is missing";
    if (!with_msgpack) return {};
    static const bool msgpack =
        std::system((std::string(kSystemPython) + " -I -c 'import msgpack' 2>/dev/null").c_str()) ==
        0;
    if (!msgpack) return std::string(kSystemPython) + " has no msgpack module (python3-msgpack)";
    return {};
}

// Skips the running test when the cross-check cannot run; use in a test body or SetUp.
#define SKIP_WITHOUT_PYTHON(...)                                                           \
    do {                                                                                   \
        if (const std::string why = ::vorlane_std::rpc::test::python_missing(__VA_ARGS__); \
            !why.empty())                                                                  \
            GTEST_SKIP() << why;                                                           \
    } while (false)

// `python3 -I -c script args...` with its standard output and error on one pipe.
class PythonProcess {
public:
    PythonProcess(const std::string& script, const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        out_ = Fd(fds[0]);
        Fd write_end(fds[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
        std::vector<std::string> argv_s = {kSystemPython, "-I", "-c", script};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, kSystemPython, &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~PythonProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }

    // The next line of output, waiting at most `seconds`; absent at the end of output or when
    // the time is up.
    std::optional<std::string> read_line(int seconds = 20) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }

    // Waits for the exit, at most `seconds`; gives the exit status (-1 when killed for taking
    // too long) and keeps the rest of the output in `output()`.
    int wait(int seconds = 20) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (fill(deadline)) {
        }
        int status = 0;
        if (std::chrono::steady_clock::now() >= deadline) ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& output() const { return buffer_; }

private:
    // Appends what arrives before the deadline; false at the end of output or the deadline.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{out_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
        char buf[4096];
        const ssize_t n = ::read(out_.get(), buf, sizeof buf);
        if (n <= 0) return false;
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    Fd out_;
    std::string buffer_;
};

}  // namespace vorlane_std::rpc::test
