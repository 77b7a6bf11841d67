// The builder of "KISSInterface" and "AX25KISSInterface" sections.
#pragma once

#include <string_view>

#include "std/src/driver/interface_build/interface_build.hpp"

namespace vorlane_std::driver {

// The log target name for KISS builds, in the same namespace-path form as the pipe, serial, TCP
// and UDP targets.
inline constexpr std::string_view kKissBuildTarget = "vorlane_std::driver::interface_build::kiss";

// Returns either the built handles or a DriverError, which is the BuildResult contract that every
// builder here shares.
BuildResult kiss_builder(vorlane_core::InterfaceId interface_id, const InterfaceConfig& config,
                         const InterfaceBuildContext& context, BackgroundTasks& background_tasks);

}  // namespace vorlane_std::driver
