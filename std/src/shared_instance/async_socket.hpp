// The abstract sockets of a shared instance as the node's runtime uses them: connected streams
// and listeners registered with an Asio executor. Kept apart from abstract_socket.hpp so that
// code which only names or dials a socket does not pull in Asio.
#pragma once

#include <expected>
#include <string_view>
#include <system_error>
#include <tuple>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "std/src/platform_io_error.hpp"

namespace vorlane_std::shared_instance {

using LocalStream = asio::local::stream_protocol::socket;
using LocalAcceptor = asio::local::stream_protocol::acceptor;

// Connects to the abstract name and hands the stream, non-blocking, to `executor`. Every
// error comes as describe_connect_error puts it: its kind tells a missing shared instance
// (refused) from anything else. Nothing is retried, and nothing waits: a listener whose queue
// is full fails the call with EAGAIN instead of holding the runtime's thread.
std::expected<LocalStream, PlatformIoError> connect_abstract_unix_socket(
    const asio::any_io_executor& executor, std::string_view name);

// A listener on the abstract name, registered with `executor`. The errors are
// listen_abstract_unix_socket's (address in use when another process serves the name).
std::expected<LocalAcceptor, PlatformIoError> listen_abstract_acceptor(
    const asio::any_io_executor& executor, std::string_view name);

// The next connection on `acceptor`, registered with the acceptor's executor, or the error that
// ended the wait (operation_aborted when the acceptor is closed or the wait cancelled). The
// connection is close-on-exec from the moment it exists: a child process another thread forks
// meanwhile must not inherit a client's connection.
asio::awaitable<std::tuple<std::error_code, LocalStream>> async_accept_close_on_exec(
    LocalAcceptor& acceptor);

}  // namespace vorlane_std::shared_instance
