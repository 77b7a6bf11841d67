/*
 * Reads and writes length-prefixed RPC frames over an Asio socket inside coroutines, and drives
 * the handshake state machine over them. Each read takes a fixed header, parses its length against
 * a ceiling, then reads exactly that many body bytes. Each write sends the header and the body
 * together as one gathered write. Every operation redirects its error code, so failures come back
 * as RpcError values rather than as exceptions.
 */
#include "std/src/rpc/async_connection.hpp"

#include <array>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace vorlane_std::rpc {

namespace {

// Asio reports the system's errors in a category of its own; the channel carries them in the
// standard one, as the blocking connection does, so callers compare both alike.
RpcError io_error(const std::error_code& ec) {
    if (ec.category() == asio::error::get_system_category())
        return RpcError::io(std::error_code(ec.value(), std::system_category()));
    return RpcError::io(ec);
}

// The socket's own error, or the early end of the stream the channel names as such.
RpcError read_error(const std::error_code& ec) {
    return ec == asio::error::eof ? RpcError::early_eof() : io_error(ec);
}

}  // namespace

asio::awaitable<std::expected<vorlane_core::Bytes, RpcError>> async_read_message_with_ceiling(
    RpcSocket& socket, std::uint64_t ceiling) {
    std::error_code ec;
    FrameHeader header{};
    co_await asio::async_read(socket, asio::buffer(header),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(read_error(ec));
    // The body is sized from the parsed length only after the parse, with the ceiling, has
    // succeeded.
    auto len = parse_frame_header(header, ceiling);
    if (!len) co_return std::unexpected(len.error());
    vorlane_core::Bytes body(*len);
    // An empty body skips the second read, so a zero-length frame returns an empty buffer without
    // touching the socket again.
    if (!body.empty()) {
        co_await asio::async_read(socket, asio::buffer(body),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected(read_error(ec));
    }
    co_return body;
}

asio::awaitable<std::expected<vorlane_core::Bytes, RpcError>> async_read_message(
    RpcSocket& socket) {
    co_return co_await async_read_message_with_ceiling(socket, RPC_READ_CEILING);
}

asio::awaitable<std::expected<void, RpcError>> async_write_message(RpcSocket& socket,
                                                                   ByteView body) {
    auto header = frame_header(body.size());
    if (!header) co_return std::unexpected(header.error());
    // Header and body go out as one gathered write, so the body is never copied into a frame
    // buffer.
    const std::array<asio::const_buffer, 2> parts = {asio::buffer(*header),
                                                     asio::buffer(body.data(), body.size())};
    std::error_code ec;
    co_await asio::async_write(socket, parts, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error(ec));
    co_return std::expected<void, RpcError>{};
}

asio::awaitable<std::expected<void, RpcError>> async_run_handshake(RpcSocket& socket,
                                                                   RpcHandshake& handshake) {
    // Each turn first flushes every frame the handshake has queued, then checks for an outcome,
    // and only then reads one frame to feed it; checking after the flush lets a final frame reach
    // the peer before success or failure is returned.
    for (;;) {
        while (auto frame = handshake.next_output())
            if (auto r = co_await async_write_message(socket, *frame); !r) co_return r;
        if (handshake.failure()) co_return std::unexpected(*handshake.failure());
        if (handshake.succeeded()) co_return std::expected<void, RpcError>{};
        auto frame = co_await async_read_message(socket);
        if (!frame) co_return std::unexpected(frame.error());
        handshake.on_frame(*frame);
    }
}

asio::awaitable<std::expected<void, RpcError>> async_server_handshake(
    RpcSocket& socket, const RpcAuthKey& key, vorlane_core::RandomSource& rng) {
    auto handshake = RpcHandshake::server(key, rng);
    co_return co_await async_run_handshake(socket, handshake);
}

}  // namespace vorlane_std::rpc
