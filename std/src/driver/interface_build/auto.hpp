// The builder of "AutoInterface" sections.
#pragma once

#include <string_view>

#include "std/src/driver/interface_build/interface_build.hpp"

namespace vorlane_std::driver {

inline constexpr std::string_view kAutoBuildTarget = "vorlane_std::driver::interface_build::auto";

// Checks the section and starts its orchestrator, whose stop handle goes into
// `background_tasks`; the peers it finds reach the loop over the interface channel, so the
// build returns no handle.
BuildResult auto_builder(vorlane_core::InterfaceId interface_id, const InterfaceConfig& config,
                         const InterfaceBuildContext& context, BackgroundTasks& background_tasks);

}  // namespace vorlane_std::driver
