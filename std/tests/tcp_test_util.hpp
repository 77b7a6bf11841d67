// Helpers of the TCP interface tests: a plain loopback listener whose connections are driven
// with blocking calls (a scripted peer or proxy), connected pairs, and a reconnect clock that
// runs in virtual time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "std/src/interfaces/reconnect.hpp"
#include "std/src/interfaces/tcp.hpp"
#include "std/tests/shared_instance_test_util.hpp"

namespace vorlane_std::test {

using shared_instance::OwnedFd;
using shared_instance::test::encoded;
using shared_instance::test::IoThread;
using shared_instance::test::pattern;
using shared_instance::test::Peer;
using namespace std::chrono_literals;

// Binds `fd` to 127.0.0.1 (or ::1) on a port of the kernel's choice; returns that port.
inline std::uint16_t bind_loopback(int fd, bool v6) {
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
    return ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
}

// A listening socket on 127.0.0.1 (or ::1) with a port of the kernel's choice.
class PlainListener {
public:
    explicit PlainListener(bool v6 = false, int backlog = 16) : v6_(v6) {
        fd_ = OwnedFd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int one = 1;
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        port_ = bind_loopback(fd_.get(), v6);
        ::listen(fd_.get(), backlog);
    }

    std::uint16_t port() const { return port_; }
    asio::ip::tcp::endpoint endpoint() const {
        return {v6_ ? asio::ip::address(asio::ip::address_v6::loopback())
                    : asio::ip::address(asio::ip::address_v4::loopback()),
                port_};
    }
    int fd() const { return fd_.get(); }
    void close() { fd_ = OwnedFd(); }

    // The next connection within `bound`, as a scripted peer.
    Peer accept(std::chrono::milliseconds bound = 10s) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return Peer();
        const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        return fd < 0 ? Peer() : Peer(OwnedFd(fd));
    }

private:
    bool v6_;
    OwnedFd fd_;
    std::uint16_t port_ = 0;
};

// A blocking connect to `endpoint`, handed over non-blocking.
inline OwnedFd connect_blocking(const asio::ip::tcp::endpoint& endpoint) {
    OwnedFd fd(::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0)
        return OwnedFd();
    return fd;
}

// A connected loopback pair: our end for the executor, the far end as a scripted peer.
inline std::pair<interfaces::TcpStream, Peer> tcp_pair(const asio::any_io_executor& executor) {
    PlainListener listener;
    OwnedFd ours = connect_blocking(listener.endpoint());
    Peer far = listener.accept();
    interfaces::TcpStream stream(executor);
    std::error_code ec;
    stream.assign(asio::ip::tcp::v4(), ours.release(), ec);
    return {std::move(stream), std::move(far)};
}

// Virtual time: every pause returns at once (after a turn of the executor) and moves the clock
// on by its length; each pause is recorded and may run a hook first.
class VirtualClock final : public interfaces::ReconnectClock {
public:
    std::chrono::steady_clock::time_point now() override {
        std::lock_guard lock(mu_);
        return now_;
    }
    asio::awaitable<void> sleep(std::chrono::nanoseconds delay) override {
        std::function<void(std::size_t)> hook;
        std::size_t n = 0;
        {
            std::lock_guard lock(mu_);
            now_ += delay;
            sleeps_.push_back(delay);
            n = sleeps_.size();
            hook = hook_;
        }
        if (hook) hook(n);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    // Called with the number of the pause (1, 2, …) as it begins.
    void on_sleep(std::function<void(std::size_t)> hook) {
        std::lock_guard lock(mu_);
        hook_ = std::move(hook);
    }
    std::vector<std::chrono::nanoseconds> sleeps() const {
        std::lock_guard lock(mu_);
        return sleeps_;
    }

private:
    mutable std::mutex mu_;
    std::chrono::steady_clock::time_point now_{};
    std::vector<std::chrono::nanoseconds> sleeps_;
    std::function<void(std::size_t)> hook_;
};

}  // namespace vorlane_std::test
