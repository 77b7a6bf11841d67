// The builder of "PipeInterface" sections.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "std/src/driver/interface_build/interface_build.hpp"

namespace vorlane_std::driver {

inline constexpr std::string_view kPipeBuildTarget = "vorlane_std::driver::interface_build::pipe";

// The pause before a pipe's child is started again: `respawn_delay` seconds when it is a
// finite number of at least 0, else 5 s.
std::chrono::nanoseconds pipe_respawn_delay(std::optional<double> respawn_delay);

// Starts the pipe's supervisor; the child itself is started (and a bad command reported) in
// the background.
BuildResult pipe_builder(vorlane_core::InterfaceId interface_id, const InterfaceConfig& config,
                         const InterfaceBuildContext& context, BackgroundTasks& background_tasks);

}  // namespace vorlane_std::driver
