// The builder of "BLEInterface" sections.
#pragma once

#include <string_view>

#include "std/src/driver/interface_build/interface_build.hpp"

namespace vorlane_std::driver {

// The log target for the build line that ble_builder writes.
inline constexpr std::string_view kBleBuildTarget = "vorlane_std::driver::interface_build::ble";

// Checks the section and returns a single BLE handle; background_tasks is not used.
BuildResult ble_builder(vorlane_core::InterfaceId interface_id, const InterfaceConfig& config,
                        const InterfaceBuildContext& context, BackgroundTasks& background_tasks);

}  // namespace vorlane_std::driver
