// Helpers of the shared-instance tests: random instance names, an io_context on a thread of its
// own, and the far end of a local connection driven with plain blocking calls.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "core/src/framing/hdlc.hpp"
#include "std/src/shared_instance/abstract_socket.hpp"
#include "std/src/shared_instance/async_socket.hpp"

namespace vorlane_std::shared_instance::test {

using vorlane_core::Bytes;
using namespace std::chrono_literals;

// `n` bytes that differ from one position to the next and from one seed to the next.
inline Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// `frame` as a stream carries it: HDLC-framed.
inline Bytes encoded(const Bytes& frame) {
    Bytes out;
    vorlane_core::framing::hdlc_encode_into(frame, out);
    return out;
}

// An instance name no other run shares: 16 random hex digits.
inline std::string random_instance(std::string_view what = "si") {
    std::random_device rd;
    const std::uint64_t r = (std::uint64_t{rd()} << 32) | rd();
    return fmt::format("pelmard-test-{}-{:016x}", what, r);
}

// An io_context running on its own thread until the fixture goes.
class IoThread {
public:
    IoThread() : thread_([this] { io.run(); }) {}
    ~IoThread() {
        work_.reset();
        io.stop();
        thread_.join();
    }
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    asio::any_io_executor executor() { return io.get_executor(); }

    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> work_{io.get_executor()};
    std::thread thread_;
};

// The blocking far end of a connection, with every wait bounded.
class Peer {
public:
    Peer() = default;
    explicit Peer(OwnedFd fd) : fd_(std::move(fd)) {}

    explicit operator bool() const { return static_cast<bool>(fd_); }
    int get() const { return fd_.get(); }
    void close() { fd_ = OwnedFd(); }

    bool write_all(vorlane_core::ByteView bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            if (!wait_for(POLLOUT, 10s)) return false;
            const ssize_t n = ::send(fd_.get(), bytes.data() + at, bytes.size() - at,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool write_frame(vorlane_core::ByteView frame) {
        Bytes encoded;
        vorlane_core::framing::hdlc_encode_into(frame, encoded);
        return write_all(encoded);
    }
    // Exactly `n` bytes, or none when they do not come within 10 s.
    std::optional<Bytes> read_exact(std::size_t n) {
        Bytes out(n);
        std::size_t at = 0;
        while (at < n) {
            if (!wait_for(POLLIN, 10s)) return std::nullopt;
            const ssize_t r = ::recv(fd_.get(), out.data() + at, n - at, MSG_DONTWAIT);
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (r <= 0) return std::nullopt;
            at += static_cast<std::size_t>(r);
        }
        return out;
    }
    // The next whole frame, decoded; none within 10 s.
    std::optional<Bytes> read_frame() {
        for (;;) {
            if (!pending_.empty()) {
                Bytes f = std::move(pending_.front());
                pending_.erase(pending_.begin());
                return f;
            }
            auto chunk = read_some();
            if (!chunk) return std::nullopt;
            for (auto& e : decoder_.push(*chunk))
                if (e.kind == vorlane_core::framing::HdlcEvent::Kind::Frame)
                    pending_.push_back(std::move(e.frame));
        }
    }
    // True once the other side has closed (end of stream within 10 s).
    bool sees_end() {
        for (;;) {
            if (!wait_for(POLLIN, 10s)) return false;
            std::uint8_t b[512];
            const ssize_t r = ::recv(fd_.get(), b, sizeof b, MSG_DONTWAIT);
            if (r == 0) return true;
            if (r < 0 && errno != EAGAIN && errno != EINTR) return true;
        }
    }

private:
    bool wait_for(short events, std::chrono::milliseconds bound) {
        pollfd p{fd_.get(), events, 0};
        return ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
    }
    std::optional<Bytes> read_some() {
        if (!wait_for(POLLIN, 10s)) return std::nullopt;
        Bytes b(4096);
        const ssize_t r = ::recv(fd_.get(), b.data(), b.size(), MSG_DONTWAIT);
        if (r <= 0) return r < 0 && errno == EAGAIN ? Bytes{} : std::optional<Bytes>{};
        b.resize(static_cast<std::size_t>(r));
        return b;
    }

    OwnedFd fd_;
    vorlane_core::framing::HdlcDecoder decoder_{1 << 20};
    std::vector<Bytes> pending_;
};

// A listener of the test's own on an abstract name, accepted from with a bound.
class TestListener {
public:
    explicit TestListener(std::string name) : name_(std::move(name)) { listen(); }

    bool listen() {
        auto fd = listen_abstract_unix_socket(name_);
        fd_ = fd ? std::move(*fd) : OwnedFd();
        return static_cast<bool>(fd_);
    }
    void close() { fd_ = OwnedFd(); }
    // The next connection within 10 s, else an empty peer.
    Peer accept() {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 10'000) != 1) return Peer();
        return Peer(OwnedFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)));
    }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    OwnedFd fd_;
};

// For each connection of this process accepted on the abstract name `name` (a socket whose own
// address is the name and which is not listening), whether it is closed on exec.
inline std::vector<bool> accepted_close_on_exec(std::string_view name) {
    std::vector<bool> out;
    const auto address = abstract_address_bytes(name);
    if (!address) return out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_un own{};
        socklen_t len = sizeof own;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0 ||
            std::string(reinterpret_cast<const char*>(&own), len) != *address)
            continue;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening != 0)
            continue;
        out.push_back((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
    return out;
}

// A connected pair: the stream the task under test runs on, and the test's end.
inline std::pair<LocalStream, Peer> stream_pair(const asio::any_io_executor& executor) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
        return {LocalStream(executor), Peer()};
    return {LocalStream(executor, asio::local::stream_protocol(), fds[0]), Peer(OwnedFd(fds[1]))};
}

// The body of a forked child standing for another user of the host (nobody, uid 65534): it
// opens `count` connections to the abstract socket `name` and leaves each open and silent. It
// says "no uid" and ends when it cannot become that user, else "ready"; then it answers
// "closed" with how many of them the server has closed ("closed N"), and ends on "exit" or at
// the end of its input.
inline int hold_connections_as_another_user(const std::string& name, int count) {
    const auto say = [](std::string_view line) { (void)!::write(1, line.data(), line.size()); };
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
        say("no uid\n");
        return 0;
    }
    std::vector<OwnedFd> held;
    for (int i = 0; i < count; ++i)
        if (auto fd = connect_abstract_unix_socket_blocking(name)) held.push_back(std::move(*fd));
    say("ready\n");
    std::string input;
    for (;;) {
        char c;
        if (::read(0, &c, 1) != 1) return 0;
        if (c != '\n') {
            input.push_back(c);
            continue;
        }
        if (input == "exit") return 0;
        if (input == "closed") {
            int closed = 0;
            for (const OwnedFd& fd : held) {
                char b;
                if (::recv(fd.get(), &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0) ++closed;
            }
            say(fmt::format("closed {}\n", closed));
        }
        input.clear();
    }
}

}  // namespace vorlane_std::shared_instance::test
