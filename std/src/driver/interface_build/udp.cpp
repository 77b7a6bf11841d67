/*
 * Builds a UDP interface that listens, forwards, or both. A device, when given, supplies its IPv4
 * broadcast address, which then serves as the default listen host and the default forward target.
 * The shared port field fills in whichever of listen_port and forward_port is missing. The forward
 * list is parsed first. A listening interface is spawned with that list by spawn_udp_listening;
 * otherwise spawn_udp_forward_only needs a non-empty list.
 */
#include "std/src/driver/interface_build/udp.hpp"

#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/src/log.hpp"
#include "std/src/driver/interface_build/device.hpp"
#include "std/src/driver/interface_build/tcp.hpp"
#include "std/src/interfaces/udp.hpp"
#include "std/src/utf8.hpp"

namespace vorlane_std::driver {

namespace {

// `port` as a 16-bit decimal number with at most one leading "+"; anything else counts as no
// port at all.
std::optional<std::uint16_t> port_key(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // White space is trimmed first, so " 4242 " gives 4242, while "++80", "-1" or "70000" give no
    // port.
    std::string_view t = trim_white_space(*text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return port;
}

}  // namespace

BuildResult udp_builder(vorlane_core::InterfaceId interface_id, const InterfaceConfig& config,
                        const InterfaceBuildContext& context, BackgroundTasks&) {
    std::optional<std::string> broadcast;
    if (config.device) {
        // An unknown device, or one without a broadcast address, fails the build before anything
        // else is parsed.
        auto found = device_broadcast_v4(*config.device);
        if (!found)
            return std::unexpected(DriverError::config(
                fmt::format("UDPInterface device \"{}\": {}", *config.device, found.error())));
        broadcast = found->to_string();
    }
    const auto port = port_key(config.port);
    // An explicit listen_port wins over port, and either one makes the interface listen.
    const auto listen_port = config.listen_port ? config.listen_port : port;
    const bool listening = listen_port.has_value();
    // Listen host precedence: listen_ip, then the device's broadcast address, then 0.0.0.0.
    const std::string listen_host = config.listen_ip.value_or(broadcast.value_or("0.0.0.0"));

    std::vector<interfaces::ForwardSpec> forwards;
    const std::optional<std::string> forward_text =
        config.forward_ip ? config.forward_ip : broadcast;
    if (forward_text) {
        // forward_port wins over port as the port handed to the list parser.
        auto parsed = interfaces::parse_forward_list(
            *forward_text, config.forward_port ? config.forward_port : port);
        if (parsed) {
            forwards = std::move(*parsed);
        } else if (parsed.error().kind == interfaces::ForwardParseError::Kind::NeedsPort) {
            if (!listening)
                return std::unexpected(
                    DriverError::config("UDPInterface requires forward_port or port"));
            VORLANE_LOG(kUdpBuildTarget, Warn,
                        "UDP interface {} has forward_ip \"{}\" but no forward_port or port; it "
                        "will receive only",
                        interface_id, *forward_text);
        } else {
            return std::unexpected(DriverError::config(
                fmt::format("UDPInterface invalid forward address: {}", parsed.error().message)));
        }
    }
    // The texts are taken before forwards is moved into the spawn call, so the log lines can still
    // name the targets.
    std::vector<std::string> texts;
    for (const auto& f : forwards)
        texts.push_back(interfaces::forward_item_text(f));
    const std::string joined = fmt::format("{}", fmt::join(texts, ", "));
    std::string name = fmt::format("udp_{}", interface_id);

    std::vector<interfaces::InterfaceHandle> handles;
    if (listening) {
        // The host as written: an IPv6 listen_ip needs its brackets.
        const std::string listen_text = fmt::format("{}:{}", listen_host, *listen_port);
        // The strict socket-address parser requires a literal listen host, so a host name such as
        // "localhost" is refused.
        const auto parsed = parse_socket_address(listen_text);
        if (!parsed)
            return std::unexpected(DriverError::config(
                fmt::format("UDPInterface invalid listen address: {}", parsed.error())));
        const interfaces::UdpEndpoint address(parsed->address(), parsed->port());
        auto spawned = interfaces::spawn_udp_listening(
            context.executor, interface_id, std::move(name), address, std::move(forwards));
        // A failure to bind or spawn is an I/O error, not a config error.
        if (!spawned) return std::unexpected(DriverError::io(std::move(spawned.error())));
        handles.push_back(std::move(*spawned));
        if (!texts.empty())
            VORLANE_LOG(kUdpBuildTarget, Info, "UDP interface listening on {}, forwarding to {}",
                        interfaces::udp_endpoint_text(address), joined);
        else
            VORLANE_LOG(kUdpBuildTarget, Info, "UDP interface listening on {}, not forwarding",
                        interfaces::udp_endpoint_text(address));
        return handles;
    }
    // No listening port and no usable forward target leaves the section with nothing to do.
    if (forwards.empty())
        return std::unexpected(DriverError::config(
            "UDPInterface requires listen_port or port to receive, or forward_ip and "
            "forward_port to send"));
    auto spawned = interfaces::spawn_udp_forward_only(context.executor, interface_id,
                                                      std::move(name), std::move(forwards));
    if (!spawned) return std::unexpected(DriverError::io(std::move(spawned.error())));
    handles.push_back(std::move(*spawned));
    VORLANE_LOG(kUdpBuildTarget, Info, "UDP interface forwarding to {}, not listening", joined);
    return handles;
}

}  // namespace vorlane_std::driver
