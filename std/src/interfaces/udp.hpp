// The UDP interface: one Galden packet per datagram, no framing, sent to a list of forward
// addresses and, on a listening interface, received on a local address.
//
// Forward addresses are literal socket addresses or host names. A host name is resolved off
// the runtime's thread when the interface starts and again while frames flow to it (at most
// every 5 s until it first resolves, then every 30 s), so a peer whose address changes is
// followed; a failed or empty answer keeps the last address that worked.
//
// A datagram longer than the largest frame (kUdpReceiveLen) is dropped whole and counted,
// never passed on cut short.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "std/src/interfaces/interfaces.hpp"
#include "std/src/interfaces/reconnect.hpp"
#include "std/src/platform_io_error.hpp"

namespace vorlane_std::interfaces {

inline constexpr std::string_view kUdpTarget = "vorlane_std::interfaces::udp";
// The largest datagram passed on.
inline constexpr std::size_t kUdpReceiveLen = 1064;
// Frames each way.
inline constexpr std::size_t kUdpChannelCapacity = 256;

using UdpEndpoint = asio::ip::udp::endpoint;

// A forward address given by name, resolved later.
struct ForwardHost {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const ForwardHost&, const ForwardHost&) = default;
};

// One item of a forward list: a literal socket address or a host name with its port.
using ForwardSpec = std::variant<UdpEndpoint, ForwardHost>;

// "10.0.0.1:4242", "[fe80::1]:4242" or "relay.example:4242".
std::string forward_item_text(const ForwardSpec& item);
// A socket address as the log lines show it, IPv6 in brackets.
std::string udp_endpoint_text(const UdpEndpoint& endpoint);

struct ForwardParseError {
    enum class Kind : std::uint8_t {
        // An item has no port and no default port was given.
        NeedsPort,
        // An item is neither an address nor a host name; `message` says which.
        Invalid,
    };
    Kind kind = Kind::Invalid;
    std::string message;
    friend bool operator==(const ForwardParseError&, const ForwardParseError&) = default;
};

// The comma-separated forward list, in order; the first bad item fails the whole list.
std::expected<std::vector<ForwardSpec>, ForwardParseError> parse_forward_list(
    std::string_view text, std::optional<std::uint16_t> default_port);

// Where a forward-only interface binds: "[::]:0" when a literal forward is IPv6, else
// "0.0.0.0:0" (host names do not count).
UdpEndpoint forward_only_bind_address(const std::vector<ForwardSpec>& forwards);

// Resolves a host name and port to its addresses, in the resolver's order.
using UdpResolve =
    std::function<asio::awaitable<std::expected<std::vector<UdpEndpoint>, PlatformIoError>>(
        std::string host, std::uint16_t port)>;

struct ResolverSettings {
    UdpResolve resolve;
    // A name that resolved is looked up again at most this often.
    std::chrono::nanoseconds refresh_interval = std::chrono::seconds(30);
    // A name that has not resolved yet is tried again at most this often.
    std::chrono::nanoseconds retry_interval = std::chrono::seconds(5);
};

// The system resolver, run off the runtime's thread.
ResolverSettings system_resolver();

// What tests put in place of the real time and socket errors.
struct UdpTaskHooks {
    // Times resolution attempts and the pauses after receive errors; null: the steady clock.
    std::shared_ptr<ReconnectClock> clock;
    // Asked before each receive once the socket is readable; an error it returns stands for
    // that receive's error.
    std::function<std::optional<std::error_code>()> receive_fault;
};

// Binds a socket to `listen` and starts a listening interface.
std::expected<InterfaceHandle, PlatformIoError> spawn_udp_listening(
    const asio::any_io_executor& executor, InterfaceId interface_id, std::string name,
    const UdpEndpoint& listen, std::vector<ForwardSpec> forwards);

// Binds a socket to forward_only_bind_address and starts an interface that only sends.
std::expected<InterfaceHandle, PlatformIoError> spawn_udp_forward_only(
    const asio::any_io_executor& executor, InterfaceId interface_id, std::string name,
    std::vector<ForwardSpec> forwards);

// A close-on-exec UDP socket bound to `local`, belonging to `executor`.
std::expected<asio::ip::udp::socket, PlatformIoError> bind_udp_socket(
    const asio::any_io_executor& executor, const UdpEndpoint& local);

// Starts the interface task on the socket's executor and returns its handle (kind UDP, Full,
// online and ready from the start); on failure the socket is closed and nothing runs.
std::expected<InterfaceHandle, PlatformIoError> spawn_udp(InterfaceId interface_id,
                                                          std::string name,
                                                          asio::ip::udp::socket socket,
                                                          std::vector<ForwardSpec> forwards,
                                                          bool listening, ResolverSettings resolver,
                                                          UdpTaskHooks hooks = {});

}  // namespace vorlane_std::interfaces
