// The builders of "TCPClientInterface" and "TCPServerInterface" sections.
#pragma once

#include <expected>
#include <string_view>

#include <asio/ip/tcp.hpp>

#include "std/src/driver/interface_build/interface_build.hpp"

namespace vorlane_std::driver {

inline constexpr std::string_view kTcpBuildTarget = "vorlane_std::driver::interface_build::tcp";

// Resolves target_host:target_port once (the first address is kept for good) and starts the
// client; it connects in the background.
BuildResult tcp_client_builder(vorlane_core::InterfaceId interface_id,
                               const InterfaceConfig& config, const InterfaceBuildContext& context,
                               BackgroundTasks& background_tasks);

// Binds the listener; its connections reach the loop over the interface channel, so the build
// returns no handle.
BuildResult tcp_server_builder(vorlane_core::InterfaceId interface_id,
                               const InterfaceConfig& config, const InterfaceBuildContext& context,
                               BackgroundTasks& background_tasks);

// A socket address written "a.b.c.d:port" or "[v6]:port"; anything else is refused with the
// parser's message.
std::expected<asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text);

}  // namespace vorlane_std::driver
