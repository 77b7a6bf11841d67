/*
 * Builds TCP client and server interfaces. The client builder resolves its target once during the
 * build and passes a fixed endpoint, with reconnect timings, to spawn_tcp_client. The server
 * builder takes its bind address either from a device or from listen_ip through
 * parse_socket_address. It then fills settings that share the context's registries, channel and id
 * counter, and spawns the listener.
 */
#include "std/src/driver/interface_build/tcp.hpp"

#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <asio/io_context.hpp>

#include "core/src/log.hpp"
#include "std/src/driver/interface_build/device.hpp"
#include "std/src/driver/settings.hpp"
#include "std/src/interfaces/tcp.hpp"

namespace vorlane_std::driver {

namespace {

using vorlane_core::InterfaceId;

// The system resolver on "host:port", once, blocking the start-up that asked for it.
std::expected<asio::ip::tcp::endpoint, std::string> resolve_target(const std::string& host,
                                                                   std::uint16_t port) {
    const std::string text = fmt::format("{}:{}", host, port);
    std::error_code ec;
    // The host as written, without the brackets of a "[v6]" literal.
    std::string_view name = host;
    // Stripping the brackets lets "[::1]" parse as a literal; an unbracketed IPv6 literal parses
    // as well.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    // A literal address skips the resolver entirely, so no lookup is done for it.
    if (auto literal = asio::ip::make_address(name, ec); !ec)
        return asio::ip::tcp::endpoint(literal, port);
    // A local io_context is enough, because the synchronous resolve overload runs on the calling
    // thread.
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    // numeric_service makes the port string a number, never a service name to look up.
    const auto results =
        resolver.resolve(name, std::to_string(port), asio::ip::tcp::resolver::numeric_service, ec);
    if (ec) return std::unexpected(fmt::format("cannot resolve {}: {}", text, ec.message()));
    if (results.empty()) return std::unexpected(fmt::format("no addresses for {}", text));
    return results.begin()->endpoint();
}

// Returns nothing when none of the three fields is set, so with_defaults receives no section
// values at all.
std::optional<vorlane_core::AnnounceRateSettings> announce_rate(const InterfaceConfig& c) {
    if (!c.announce_rate_target && !c.announce_rate_penalty && !c.announce_rate_grace)
        return std::nullopt;
    vorlane_core::AnnounceRateSettings r{c.announce_rate_target, c.announce_rate_penalty,
                                         c.announce_rate_grace};
    // With a nonzero target, a missing penalty or grace becomes an explicit 0, so target 3600
    // alone yields {3600, 0, 0}. With no target, or a zero target, the missing fields stay empty.
    if (c.announce_rate_target.value_or(0) != 0) {
        r.announce_rate_penalty = r.announce_rate_penalty.value_or(0);
        r.announce_rate_grace = r.announce_rate_grace.value_or(0);
    }
    return r;
}

}  // namespace

// The last colon splits host from port, so "[::1]:80" gives host "[::1]" and port 80. An
// unbracketed "::1:80" splits into "::1" and 80, and the IPv4 parser then refuses it.
std::expected<asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
    const auto invalid = [] {
        return std::unexpected(std::string("invalid socket address syntax"));
    };
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    std::uint16_t port = 0;
    // from_chars takes no sign or spaces and reports 70000 as out of range, so only plain decimals
    // from 0 to 65535 pass.
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty())
        return invalid();
    std::error_code bad;
    // Every host without brackets must be a dotted IPv4 address, so names such as "localhost" are
    // refused.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const auto v6 = asio::ip::make_address_v6(host.substr(1, host.size() - 2), bad);
        if (bad) return invalid();
        return asio::ip::tcp::endpoint(v6, port);
    }
    const auto v4 = asio::ip::make_address_v4(host, bad);
    if (bad) return invalid();
    return asio::ip::tcp::endpoint(v4, port);
}

BuildResult tcp_client_builder(InterfaceId interface_id, const InterfaceConfig& config,
                               const InterfaceBuildContext& context, BackgroundTasks&) {
    if (!config.target_host)
        return std::unexpected(DriverError::config("TCPClientInterface requires target_host"));
    if (!config.target_port)
        return std::unexpected(DriverError::config("TCPClientInterface requires target_port"));
    // A lookup failure becomes a config error, so spawn_tcp_client is never reached for an
    // unresolvable host.
    auto target = resolve_target(*config.target_host, *config.target_port);
    if (!target) return std::unexpected(DriverError::config(std::move(target.error())));

    interfaces::TcpClientSettings s;
    s.corrupt_one_in = context.corrupt_one_in;
    s.max_reconnect_tries = config.max_reconnect_tries;
    s.name = fmt::format("tcp_client_{}", interface_id);
    // Only the base interval is configurable; the 60 s backoff cap and the 5 s connect timeout are
    // fixed.
    s.reconnect_interval = std::chrono::seconds(config.reconnect_interval_secs.value_or(5));
    s.max_backoff = std::chrono::seconds(60);
    s.connect_timeout = std::chrono::seconds(5);
    s.target_addr = *target;
    s.interface_id = interface_id;
    s.channel_capacity = channel_capacity(config, interfaces::kTcpDefaultChannelCapacity);
    s.reconnected_notice = context.reconnected_notice;
    s.connected_notice = context.connected_notice;
    s.socket_hook = context.socket_hook;
    std::vector<interfaces::InterfaceHandle> handles;
    handles.push_back(interfaces::spawn_tcp_client(context.executor, std::move(s)));
    VORLANE_LOG(kTcpBuildTarget, Info, "TCP client interface for {}:{} (reconnect enabled)",
                interfaces::socket_ip_text(target->address()), target->port());
    return handles;
}

BuildResult tcp_server_builder(InterfaceId interface_id, const InterfaceConfig& config,
                               const InterfaceBuildContext& context, BackgroundTasks&) {
    if (!config.listen_port)
        return std::unexpected(DriverError::config("TCPServerInterface requires listen_port"));
    interfaces::TcpServerSettings s;
    // When a device is set, listen_ip is ignored.
    if (config.device) {
        auto bound = device_bind_address(*config.device, *config.listen_port,
                                         config.prefer_ipv6.value_or(false));
        if (!bound)
            return std::unexpected(DriverError::config(fmt::format(
                "TCPServerInterface device \"{}\": {}", *config.device, bound.error())));
        s.bind_address = *bound;
    } else {
        // The host as written: an IPv6 listen_ip needs its brackets.
        auto parsed = parse_socket_address(
            fmt::format("{}:{}", config.listen_ip.value_or("0.0.0.0"), *config.listen_port));
        if (!parsed)
            return std::unexpected(
                DriverError::config(fmt::format("invalid listen address: {}", parsed.error())));
        s.bind_address = *parsed;
    }
    s.corrupt_one_in = context.corrupt_one_in;
    s.ifac = derive_interface_ifac(config);
    // Unlike the client's generated "tcp_client_N", the server keeps the section's own name.
    s.name = config.name;
    s.announce_rate = vorlane_core::AnnounceRateSettings::with_defaults(
        announce_rate(config), context.announce_rate_defaults);
    s.next_interface_id = context.next_interface_id;
    s.interface_channel = context.interface_channel;
    s.interface_registry = context.interface_registry;
    s.channel_capacity = channel_capacity(config, interfaces::kTcpDefaultChannelCapacity);
    s.interface_id = interface_id;
    s.accepts_inbound = config.accepts_inbound();
    s.max_connections = config.max_connections.value_or(interfaces::kDefaultMaxAcceptedConnections);
    s.remote_connections = context.remote_connections;
    // A missing mode, or one that interface_mode_from_name maps to 0, falls back to mode 1.
    const std::uint8_t mode =
        config.mode ? vorlane_core::interface_mode_from_name(*config.mode) : 0;
    s.mode = mode == 0 ? 1 : mode;
    // Binding happens in spawn_tcp_server, so a busy port is reported as an I/O error rather than
    // a config error.
    if (auto spawned = interfaces::spawn_tcp_server(context.executor, std::move(s)); !spawned)
        return std::unexpected(DriverError::io(std::move(spawned.error())));
    return std::vector<interfaces::InterfaceHandle>{};
}

}  // namespace vorlane_std::driver
