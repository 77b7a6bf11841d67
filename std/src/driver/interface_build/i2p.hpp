// The builder of "I2PInterface" sections.
#pragma once

#include <string_view>

#include "std/src/driver/interface_build/interface_build.hpp"

namespace vorlane_std::driver {

inline constexpr std::string_view kI2pBuildTarget = "vorlane_std::driver::interface_build::i2p";

// Starts the section's endpoint when it is connectable and one client per peer, whose handles
// go to the driver over the context's interface channel; a peer for which the channel has no
// room is logged and skipped. Returns no handles and never fails.
BuildResult i2p_builder(vorlane_core::InterfaceId interface_id, const InterfaceConfig& config,
                        const InterfaceBuildContext& context, BackgroundTasks& background_tasks);

}  // namespace vorlane_std::driver
