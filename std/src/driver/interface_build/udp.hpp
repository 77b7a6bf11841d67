// The builder of "UDPInterface" sections.
#pragma once

#include <string_view>

#include "std/src/driver/interface_build/interface_build.hpp"

namespace vorlane_std::driver {

inline constexpr std::string_view kUdpBuildTarget = "vorlane_std::driver::interface_build::udp";

// Listens when the section names a port to receive on, forwards to its forward list (or the
// device's broadcast address); everything is checked before the socket is bound.
BuildResult udp_builder(vorlane_core::InterfaceId interface_id, const InterfaceConfig& config,
                        const InterfaceBuildContext& context, BackgroundTasks& background_tasks);

}  // namespace vorlane_std::driver
