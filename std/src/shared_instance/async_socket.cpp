#include "std/src/shared_instance/async_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "std/src/shared_instance/abstract_socket.hpp"

namespace vorlane_std::shared_instance {

std::expected<LocalStream, PlatformIoError> connect_abstract_unix_socket(
    const asio::any_io_executor& executor, std::string_view name) {
    auto fd = connect_abstract_unix_socket_nonblocking(name);
    if (!fd) return std::unexpected(describe_connect_error(name, fd.error()));
    LocalStream stream(executor);
    std::error_code ec;
    stream.assign(asio::local::stream_protocol(), fd->get(), ec);
    if (!ec) {
        fd->release();
        stream.non_blocking(true, ec);
    }
    // On a failure the descriptor goes with whichever of the two holds it.
    if (ec)
        return std::unexpected(describe_connect_error(name, PlatformIoError::from_error_code(ec)));
    return stream;
}

std::expected<LocalAcceptor, PlatformIoError> listen_abstract_acceptor(
    const asio::any_io_executor& executor, std::string_view name) {
    auto fd = listen_abstract_unix_socket(name);
    if (!fd) return std::unexpected(fd.error());
    LocalAcceptor acceptor(executor);
    std::error_code ec;
    acceptor.assign(asio::local::stream_protocol(), fd->get(), ec);
    if (ec) return std::unexpected(PlatformIoError::from_error_code(ec));
    fd->release();
    return acceptor;
}

asio::awaitable<std::tuple<std::error_code, LocalStream>> async_accept_close_on_exec(
    LocalAcceptor& acceptor) {
    const auto executor = acceptor.get_executor();
    for (;;) {
        // The library's own accept leaves the flag to a second call, and a fork on another
        // thread between the two would inherit the connection.
        const int fd =
            ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            LocalStream stream(executor);
            std::error_code ec;
            stream.assign(asio::local::stream_protocol(), fd, ec);
            if (!ec) co_return std::tuple{std::error_code{}, std::move(stream)};
            ::close(fd);
            co_return std::tuple{ec, LocalStream(executor)};
        }
        const int err = errno;
        // Nothing to take (yet, or any more: the client gave up first), or a signal came.
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED)
            // In the runtime's own category, as its accept would report it.
            co_return std::tuple{std::error_code(err, asio::error::get_system_category()),
                                 LocalStream(executor)};
        // Only now: the runtime reports readiness as it changes, so a wait started while a
        // connection is already queued would not end until the next one arrives.
        if (err == EAGAIN || err == EWOULDBLOCK) {
            auto [waited] = co_await acceptor.async_wait(
                LocalAcceptor::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
            if (waited) co_return std::tuple{waited, LocalStream(executor)};
        }
    }
}

}  // namespace vorlane_std::shared_instance
