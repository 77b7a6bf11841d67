// The server's asynchronous frames and handshake over a socket pair: what they read, what they
// leave unread, and how a closed socket ends a wait. Both handshake sides against each other
// are in rpc_connection_test.cpp (our client against a served connection).
#include <gtest/gtest.h>

#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "std/src/rpc/async_connection.hpp"
#include "std/tests/rpc_test_util.hpp"

namespace vorlane_std::rpc {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Runs `task` on `ctx` to its end, at most 10 s.
template <class T>
std::optional<T> run(asio::io_context& ctx, asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
        if (e)
            ADD_FAILURE() << "the task threw";
        else
            out = std::move(v);
    });
    ctx.restart();
    ctx.run_for(10s);
    return out;
}

void send_all(int fd, ByteView bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// What is waiting on `fd` now, without blocking.
Bytes pending(int fd) {
    Bytes out(1024);
    const ssize_t n = ::recv(fd, out.data(), out.size(), MSG_DONTWAIT);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

TEST(RpcAsync, ReadsFramesInOrder) {
    SocketPair pair;
    asio::io_context ctx;
    RpcSocket socket(ctx, asio::local::stream_protocol(), pair.a.release());
    Bytes wire = frame({});
    const Bytes body = text_bytes("hello");
    const Bytes second = frame(body);
    wire.insert(wire.end(), second.begin(), second.end());
    wire.push_back(0xAA);
    send_all(pair.b.get(), wire);

    auto empty = run(ctx, async_read_message(socket));
    ASSERT_TRUE(empty && empty->has_value());
    EXPECT_TRUE((*empty)->empty());
    auto hello = run(ctx, async_read_message(socket));
    ASSERT_TRUE(hello && hello->has_value());
    EXPECT_EQ(**hello, body);
    EXPECT_EQ(pending(socket.native_handle()), H("aa")) << "bytes after a frame stay unread";
}

TEST(RpcAsync, RefusedHeadersAndEarlyEnds) {
    struct Case {
        const char* wire;
        bool close_after;  // the peer hangs up after sending `wire`
        const char* error;
        const char* left;  // what stays unread
    };
    const std::vector<Case> cases = {
        {"00010001 aabb", false,
         "invalid message format: message length 65537 exceeds ceiling 65536", "aabb"},
        {"ffffffff 0000000000000010", false,
         "invalid message format: large message format not supported", "0000000000000010"},
        {"80000000", false, "invalid message format: large message format not supported", ""},
        {"0000", true, "I/O error: early eof", ""},
        {"00000005 6162", true, "I/O error: early eof", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        SocketPair pair;
        asio::io_context ctx;
        RpcSocket socket(ctx, asio::local::stream_protocol(), pair.a.release());
        send_all(pair.b.get(), H(c.wire));
        if (c.close_after) pair.b.reset();
        auto r = run(ctx, async_read_message(socket));
        ASSERT_TRUE(r.has_value());
        ASSERT_FALSE(r->has_value());
        EXPECT_EQ(display(r->error()), c.error);
        EXPECT_EQ(pending(socket.native_handle()), H(c.left));
    }
}

TEST(RpcAsync, WritesHeaderAndBody) {
    SocketPair pair;
    asio::io_context ctx;
    RpcSocket socket(ctx, asio::local::stream_protocol(), pair.a.release());
    ASSERT_TRUE(run(ctx, async_write_message(socket, text_bytes("hello"))).value().has_value());
    ASSERT_TRUE(run(ctx, async_write_message(socket, {})).value().has_value());
    Bytes want = frame(text_bytes("hello"));
    want.insert(want.end(), {0, 0, 0, 0});
    EXPECT_EQ(pending(pair.b.get()), want);

    // A peer that is gone is an I/O error, not a signal.
    pair.b.reset();
    auto r = run(ctx, async_write_message(socket, text_bytes("x")));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().kind, RpcErrorKind::Io);
    EXPECT_EQ(r->error().io_code, std::errc::broken_pipe);
}

TEST(RpcAsync, ClosingTheSocketEndsTheHandshake) {
    // A client that connects and says nothing: the server's challenge goes out, then the wait
    // for the answer ends when the socket is closed, as a connection's deadline closes it.
    SocketPair pair;
    asio::io_context ctx;
    RpcSocket socket(ctx, asio::local::stream_protocol(), pair.a.release());
    const RpcAuthKey key(Bytes(32, 7));
    asio::steady_timer deadline(ctx, 10ms);
    deadline.async_wait([&](std::error_code) { socket.close(); });
    auto r = run(ctx, async_server_handshake(socket, key));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().kind, RpcErrorKind::Io);
    const Bytes challenge = pending(pair.b.get());
    ASSERT_EQ(challenge.size(), 4u + 59u);
    EXPECT_EQ(Bytes(challenge.begin(), challenge.begin() + 23),
              cat(H("0000003b"), text_bytes("#CHALLENGE#{sha256}")));
}

}  // namespace
}  // namespace vorlane_std::rpc
