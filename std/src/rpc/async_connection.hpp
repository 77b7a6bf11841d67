// The RPC channel over an Asio Unix stream socket, for the server's connection tasks: the same
// frames and handshake as `RpcConnection`, awaited on the socket's executor instead of blocking.
// Failures come back as values, never as exceptions. An operation that is cancelled, or whose
// socket is closed under it (how a connection's deadline ends it), ends with `Io`.
//
// Only the server's connection code includes this header: it brings in Asio's socket headers.
#pragma once

#include <cstdint>
#include <expected>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "core/src/bytes.hpp"
#include "core/src/random.hpp"
#include "std/src/rpc/error.hpp"
#include "std/src/rpc/frame.hpp"
#include "std/src/rpc/handshake.hpp"

namespace vorlane_std::rpc {

using RpcSocket = asio::local::stream_protocol::socket;

// One frame whose body is at most `ceiling` bytes; the body is allocated only after the check.
// The peer closing mid-frame is Io "early eof".
asio::awaitable<std::expected<vorlane_core::Bytes, RpcError>> async_read_message_with_ceiling(
    RpcSocket& socket, std::uint64_t ceiling);
// The same with `RPC_READ_CEILING`.
asio::awaitable<std::expected<vorlane_core::Bytes, RpcError>> async_read_message(RpcSocket& socket);
// The header and the body, sent whole in one gathered write straight from `body`; nothing is
// written for a body above `RPC_WRITE_CEILING`.
asio::awaitable<std::expected<void, RpcError>> async_write_message(RpcSocket& socket,
                                                                   ByteView body);

// Runs a handshake machine to its end: a "#FAILURE#" verdict it owes is written before the
// failure is returned.
asio::awaitable<std::expected<void, RpcError>> async_run_handshake(RpcSocket& socket,
                                                                   RpcHandshake& handshake);
// Deliver, then answer: the server's side of the handshake.
asio::awaitable<std::expected<void, RpcError>> async_server_handshake(
    RpcSocket& socket, const RpcAuthKey& key,
    vorlane_core::RandomSource& rng = vorlane_core::secure_random());

}  // namespace vorlane_std::rpc
