/*
 * Tests for connect_tcp, connect_address and lookup_host, each run to completion on the fixture's
 * io_context. Listener opens a real loopback listening socket and returns the peer port of each
 * queued connection, so a test can match an accepted connection to the client socket it got back.
 * A shared HookFn passed to connect_tcp inspects and changes the socket before it connects. fixed
 * stands in for the resolver, so a test chooses which addresses are tried. Failures are compared
 * against exact PlatformIoError values.
 */
#include "std/src/socket_hook.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace vorlane_std::socket_hook {
namespace {

using Connected = std::expected<asio::ip::tcp::socket, PlatformIoError>;

// A listening socket on an IPv4 loopback port of its own.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // a{} leaves sin_port at zero, so bind takes a free port, and getsockname writes the
        // chosen port back into a; a failure in any of the three calls throws.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("listen failed");
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { close(); }
    void close() {
        // std::exchange sets fd_ to -1 before closing, so an explicit close followed by the
        // destructor closes the descriptor only once.
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

    std::uint16_t port() const { return port_; }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
    asio::ip::tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }

    // The peer port of the next queued connection (the connect has completed, so it waits
    // in the backlog).
    int accept_peer_port() {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // The socket is blocking, so this waits if nothing is queued; a failure returns -1, which
        // never equals a real port.
        const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) return -1;
        ::close(fd);
        return ntohs(peer.sin_port);
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback port that nothing listens on.
std::uint16_t closed_port() {
    // The Listener is destroyed on return and its socket closed, so the port is left with nothing
    // listening and a connect to it is refused.
    Listener l;
    return l.port();
}

// The connected streams belong to the fixture's io_context, which outlives them.
class SocketHookTest : public ::testing::Test {
protected:
    // Runs `task` to its end, failing the test when that takes longer than a generous bound.
    template <class T>
    T run(asio::awaitable<T> task) {
        std::optional<T> out;
        asio::co_spawn(
            io_, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
            [](std::exception_ptr e) {
                // Rethrowing here sends an exception from the task out of io_.run_for, so the test
                // sees it instead of a silent empty result.
                if (e) std::rethrow_exception(e);
            });
        // A previous run leaves the io_context stopped, and without restart this run_for would
        // return at once.
        io_.restart();
        io_.run_for(std::chrono::seconds(20));
        if (!out) {
            ADD_FAILURE() << "task did not finish in time";
            // The spawned coroutine still refers to out and task in this frame, so returning would
            // leave them dangling; aborting ends the process instead.
            std::abort();
        }
        return std::move(*out);
    }

    asio::io_context io_;
};

// A resolver that answers with fixed addresses, or with no address at all.
Lookup fixed(Addresses addresses) {
    // The addresses are copied into the lambda, and the target string is ignored.
    return [addresses](std::string) -> asio::awaitable<std::expected<Addresses, PlatformIoError>> {
        co_return addresses;
    };
}

int int_option(int fd, int level, int name) {
    // -1 stays if getsockopt fails, so the 0 or 1 the tests expect can't match by accident.
    int value = -1;
    socklen_t len = sizeof value;
    ::getsockopt(fd, level, name, &value, &len);
    return value;
}

TEST_F(SocketHookTest, HookSeesTheSocketBeforeItConnects) {
    Listener listener;
    struct Seen {
        int calls = 0;
        int peer_errno = 0;
        std::optional<asio::ip::tcp::endpoint> address;
    } seen;
    auto hook =
        std::make_shared<const HookFn>([&seen](int fd, const sockaddr* address, socklen_t length) {
            ++seen.calls;
            int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
            sockaddr_storage peer{};
            socklen_t peer_len = sizeof peer;
            // On a socket that is not yet connected, getpeername fails with ENOTCONN, which is how
            // the test shows the hook ran before connect.
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
                seen.peer_errno = errno;
            asio::ip::tcp::endpoint e;
            std::memcpy(e.data(), address, length);
            seen.address = e;
        });

    // One listener serves both passes; each accept_peer_port takes that pass's connection off the
    // backlog.
    for (const bool with_hook : {true, false}) {
        SCOPED_TRACE(with_hook ? "with hook" : "without hook");
        seen = {};
        Connected s = run(connect_tcp(listener.target(), with_hook ? hook : nullptr));
        ASSERT_TRUE(s) << s.error().message;
        const int fd = s->native_handle();
        EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), with_hook ? 1 : 0);
        // Close-on-exec is checked in both passes, so connect_tcp sets it with or without a hook.
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(listener.accept_peer_port(), s->local_endpoint().port());
        EXPECT_EQ(seen.calls, with_hook ? 1 : 0);
        if (with_hook) {
            EXPECT_EQ(seen.peer_errno, ENOTCONN) << "the hook must run before the connect";
            EXPECT_EQ(seen.address, listener.endpoint());
        }
    }
}

TEST_F(SocketHookTest, RefusedConnectReturnsItsError) {
    Connected s = run(connect_tcp("127.0.0.1:" + std::to_string(closed_port()), nullptr));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), PlatformIoError::from_errno(ECONNREFUSED));
}

// Only the first address is tried: a failure there is the answer even when a later address
// would have worked.
TEST_F(SocketHookTest, OnlyTheFirstAddressIsTried) {
    Listener listener;
    // The closed IPv6 loopback port is listed first, so the attempt fails even though the second
    // address is the working listener.
    const asio::ip::tcp::endpoint v6(asio::ip::address_v6::loopback(), closed_port());
    int family = 0;
    auto hook = std::make_shared<const HookFn>(
        [&family](int, const sockaddr* address, socklen_t) { family = address->sa_family; });
    Connected first = run(connect_tcp("dual.test:1", hook, fixed({v6, listener.endpoint()})));
    EXPECT_FALSE(first);
    // family holds the last hook call, so AF_INET6 shows the IPv4 address never reached the hook.
    EXPECT_EQ(family, AF_INET6);

    // The listener's first queued connection is this one: the first attempt never reached it.
    Connected direct = run(connect_address(listener.endpoint(), nullptr));
    ASSERT_TRUE(direct) << direct.error().message;
    // The first queued connection belongs to this direct connect, so the failed call left nothing
    // in the backlog.
    EXPECT_EQ(listener.accept_peer_port(), direct->local_endpoint().port());
}

TEST_F(SocketHookTest, TargetsThatYieldNoAddress) {
    const auto lookup_failure = PlatformIoError::other("lookup failed");
    const Lookup failing =
        [&](std::string) -> asio::awaitable<std::expected<Addresses, PlatformIoError>> {
        co_return std::unexpected(lookup_failure);
    };
    const struct {
        std::string target;
        Lookup lookup;
        PlatformIoError error;
    } cases[] = {
        // The target text exactly as passed, however odd.
        {" odd host:name:80 ", fixed({}),
         PlatformIoError::invalid_input("no addresses for  odd host:name:80 ")},
        {"example.test:80", failing, lookup_failure},
        {"no-port", lookup_host, PlatformIoError::invalid_input("invalid socket address")},
        {":80", lookup_host, PlatformIoError::invalid_input("invalid socket address")},
        {"[]:80", lookup_host, PlatformIoError::invalid_input("invalid socket address")},
        {std::string("localhost\0.example:80", 21), lookup_host,
         PlatformIoError::invalid_input("invalid socket address")},
        {"127.0.0.1:65536", lookup_host, PlatformIoError::invalid_input("invalid port value")},
        {"127.0.0.1:", lookup_host, PlatformIoError::invalid_input("invalid port value")},
        {"127.0.0.1:8x", lookup_host, PlatformIoError::invalid_input("invalid port value")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Connected s = run(connect_tcp(c.target, nullptr, c.lookup));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), c.error);
    }
}

TEST_F(SocketHookTest, LookupHostReadsLiteralsAndNames) {
    using asio::ip::make_address;
    const struct {
        std::string target;
        std::optional<asio::ip::tcp::endpoint> first;  // nullopt: any address, port 7
    } cases[] = {
        {"127.0.0.1:7", asio::ip::tcp::endpoint(make_address("127.0.0.1"), 7)},
        {"[::1]:7", asio::ip::tcp::endpoint(make_address("::1"), 7)},
        {"::1:7", asio::ip::tcp::endpoint(make_address("::1"), 7)},
        {"localhost:7", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto addresses = run(lookup_host(c.target));
        ASSERT_TRUE(addresses) << addresses.error().message;
        ASSERT_FALSE(addresses->empty());
        if (c.first) {
            EXPECT_EQ(addresses->front(), *c.first);
        }
        // Every returned address is checked, including each one a name like localhost resolves to.
        for (const auto& a : *addresses) {
            EXPECT_EQ(a.port(), 7);
            EXPECT_TRUE(a.address().is_loopback()) << a.address().to_string();
        }
    }
}

}  // namespace
}  // namespace vorlane_std::socket_hook
