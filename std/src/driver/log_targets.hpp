// The log targets of the driver's modules.
#pragma once

#include <string_view>

namespace vorlane_std::driver {

inline constexpr std::string_view kDriverTarget = "vorlane_std::driver";
inline constexpr std::string_view kProcessorTarget = "vorlane_std::driver::processor";
inline constexpr std::string_view kCompletionsTarget = "vorlane_std::driver::completions";
inline constexpr std::string_view kRemoteMgmtTarget = "vorlane_std::driver::remote_mgmt";

}  // namespace vorlane_std::driver
