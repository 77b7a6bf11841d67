// The builders of "ErmoInterface" and "ErmoMultiInterface" sections: the radio parameters
// checked against the radio rules, the EU868 channel placement warned about, the airtime
// limits turned into the modem's units, then one task started per device.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "std/src/driver/interface_build/interface_build.hpp"

namespace vorlane_std::driver {

inline constexpr std::string_view kErmoBuildTarget = "vorlane_std::driver::interface_build::ermo";
inline constexpr std::string_view kErmoMultiBuildTarget =
    "vorlane_std::driver::interface_build::ermo_multi";

// A percent limit in the modem's hundredths of a percent: truncated, negative (or not a
// number) as 0, at most 65535.
std::uint16_t ermo_airtime_limit(double percent);

BuildResult ermo_builder(vorlane_core::InterfaceId interface_id, const InterfaceConfig& config,
                         const InterfaceBuildContext& context, BackgroundTasks& background_tasks);

BuildResult ermo_multi_builder(vorlane_core::InterfaceId interface_id,
                               const InterfaceConfig& config, const InterfaceBuildContext& context,
                               BackgroundTasks& background_tasks);

}  // namespace vorlane_std::driver
