// Outgoing TCP connections of the interfaces: resolved without blocking the runtime's thread,
// and shown to the socket hook between the socket's creation and its connect.
//
// This header brings in Asio; the records that only carry the hook include
// socket_hook_type.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "std/src/platform_io_error.hpp"
#include "std/src/socket_hook_type.hpp"

namespace vorlane_std::socket_hook {

using Addresses = std::vector<asio::ip::tcp::endpoint>;

// A target text ("host:port") split at its last colon: the host, without the brackets of a
// "[v6 literal]", and the port. A text without a colon or a host is an invalid socket address,
// a port that is not a number from 0 to 65535 an invalid port value.
struct Target {
    std::string_view host;
    std::uint16_t port = 0;
};
std::expected<Target, PlatformIoError> split_target(std::string_view target);

// Turns a target text into its addresses, in the order they should be tried.
using Lookup =
    std::function<asio::awaitable<std::expected<Addresses, PlatformIoError>>(std::string target)>;

// The system resolver on "host:port" ("[v6 literal]:port" too), run off the runtime's
// threads; an address literal is taken as it stands. The resolver's error is returned as it
// comes, a text split_target refuses as its error.
asio::awaitable<std::expected<Addresses, PlatformIoError>> lookup_host(std::string target);

// Resolves `target` ("host:port") and connects to its first address only, calling `hook`
// (when set) on the new socket before the connect. The stream belongs to the calling
// coroutine's executor. No retry and no time limit of its own: a caller that needs a bound
// wraps the call. `lookup` stands in for the system resolver.
asio::awaitable<std::expected<asio::ip::tcp::socket, PlatformIoError>> connect_tcp(
    std::string target, SocketHook hook);
asio::awaitable<std::expected<asio::ip::tcp::socket, PlatformIoError>> connect_tcp(
    std::string target, SocketHook hook, Lookup lookup);

// The same steps for an address already resolved.
asio::awaitable<std::expected<asio::ip::tcp::socket, PlatformIoError>> connect_address(
    asio::ip::tcp::endpoint address, SocketHook hook);

}  // namespace vorlane_std::socket_hook
