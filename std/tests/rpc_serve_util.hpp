// One connection served the way the server's connection task serves it, for the tests of our
// own and Python's clients: the asynchronous handshake, one request, a reply, close.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "std/src/rpc/async_connection.hpp"
#include "std/src/rpc/request.hpp"
#include "std/tests/rpc_test_util.hpp"

namespace vorlane_std::rpc::test {

// What the served connection saw: the request and its format when one was decoded, the error
// that ended the connection otherwise.
struct Served {
    std::optional<RpcRequest> request;
    std::optional<RpcFormat> format;
    std::optional<RpcError> error;
};

// Serves the connection `fd` (taken over) with the reply `answer(request)` gives, on an
// io_context of its own, for at most 20 s.
template <class Answer>
Served serve_connection(Fd fd, const RpcAuthKey& key, Answer answer) {
    Served s;
    asio::io_context ctx;
    RpcSocket socket(ctx, asio::local::stream_protocol(), fd.release());
    bool done = false;
    auto connection = [&]() -> asio::awaitable<void> {
        if (auto r = co_await async_server_handshake(socket, key); !r) {
            s.error = r.error();
            co_return;
        }
        auto body = co_await async_read_message(socket);
        if (!body) {
            s.error = body.error();
            co_return;
        }
        auto decoded = RpcRequest::decode(*body);
        if (!decoded) {
            s.error = decoded.error();
            co_return;
        }
        s.request = decoded->first;
        s.format = decoded->second;
        auto reply = encode_reply(answer(decoded->first), decoded->second);
        if (!reply) {
            s.error = reply.error();
            co_return;
        }
        if (auto r = co_await async_write_message(socket, *reply); !r) s.error = r.error();
    };
    asio::co_spawn(ctx, connection, [&](std::exception_ptr e) {
        done = true;
        if (e) ADD_FAILURE() << "the connection task threw";
    });
    ctx.run_for(std::chrono::seconds(20));
    if (!done) s.error = RpcError::io(std::make_error_code(std::errc::timed_out));
    return s;
}

}  // namespace vorlane_std::rpc::test
