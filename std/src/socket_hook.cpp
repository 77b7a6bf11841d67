#include "std/src/socket_hook.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vorlane_std::socket_hook {

namespace {

using Connected = std::expected<asio::ip::tcp::socket, PlatformIoError>;

}  // namespace

std::expected<Target, PlatformIoError> split_target(std::string_view target) {
    const auto colon = target.rfind(':');
    std::string_view host = target.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // An empty host would make the resolver answer with this machine's own addresses, and a
    // zero byte would cut the name it looks up short.
    if (colon == std::string_view::npos || host.empty() ||
        host.find('\0') != std::string_view::npos)
        return std::unexpected(PlatformIoError::invalid_input("invalid socket address"));
    const std::string_view port_text = target.substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size())
        return std::unexpected(PlatformIoError::invalid_input("invalid port value"));
    return Target{host, port};
}

asio::awaitable<std::expected<Addresses, PlatformIoError>> lookup_host(std::string target) {
    const auto split = split_target(target);
    if (!split) co_return std::unexpected(split.error());
    const std::string host(split->host);
    const std::uint16_t port = split->port;

    // An address literal needs no resolver.
    std::error_code error;
    const auto literal = asio::ip::make_address(host, error);
    if (!error) co_return Addresses{asio::ip::tcp::endpoint(literal, port)};

    // Asio runs the system resolver on a thread of its own, never on the runtime's.
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    const auto results = co_await resolver.async_resolve(
        host, std::to_string(port), asio::ip::tcp::resolver::numeric_service,
        asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return std::unexpected(PlatformIoError::from_error_code(error));
    Addresses addresses;
    for (const auto& entry : results)
        addresses.push_back(entry.endpoint());
    co_return addresses;
}

asio::awaitable<Connected> connect_tcp(std::string target, SocketHook hook) {
    co_return co_await connect_tcp(std::move(target), std::move(hook), Lookup(lookup_host));
}

asio::awaitable<Connected> connect_tcp(std::string target, SocketHook hook, Lookup lookup) {
    auto addresses = co_await lookup(target);
    if (!addresses) co_return std::unexpected(std::move(addresses.error()));
    // Only the first address is tried: the caller decides whether and when to try again.
    if (addresses->empty())
        co_return std::unexpected(
            PlatformIoError::invalid_input(fmt::format("no addresses for {}", target)));
    co_return co_await connect_address(addresses->front(), std::move(hook));
}

asio::awaitable<Connected> connect_address(asio::ip::tcp::endpoint address, SocketHook hook) {
    const auto protocol = address.protocol();
    // Close-on-exec: a supervised child must not hold our connections open.
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) co_return std::unexpected(PlatformIoError::from_errno(errno));
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    std::error_code error;
    socket.assign(protocol, fd, error);
    if (error) {
        ::close(fd);
        co_return std::unexpected(PlatformIoError::from_error_code(error));
    }

    if (hook && *hook) {
        try {
            (*hook)(fd, address.data(), static_cast<::socklen_t>(address.size()));
        } catch (...) {
            // The hook can neither refuse nor fail a connection.
        }
    }

    // Non-blocking: Asio waits for the socket to become writable and reads its pending error.
    co_await socket.async_connect(address, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return std::unexpected(PlatformIoError::from_error_code(error));
    co_return std::move(socket);
}

}  // namespace vorlane_std::socket_hook
