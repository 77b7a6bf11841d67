#include "std/src/shared_instance/async_socket.hpp"

#include "std/src/shared_instance/abstract_socket.hpp"

namespace vorlane_std::shared_instance {

std::expected<LocalStream, PlatformIoError> connect_abstract_unix_socket(
    const asio::any_io_executor& executor, std::string_view name) {
    auto fd = connect_abstract_unix_socket_blocking(name);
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

}  // namespace vorlane_std::shared_instance
