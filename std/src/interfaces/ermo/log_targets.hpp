// The log targets the Ermo's files write to, and the one they hand to their tasks' failure logs.
#pragma once

#include <string_view>

#include "core/src/log.hpp"

namespace vorlane_std::interfaces::ermo {

inline constexpr std::string_view kErmoTarget = "vorlane_std::interfaces::ermo";
inline constexpr std::string_view kErmoTxTrace = "vorlane_std::interfaces::ermo::tx_trace";

inline const vorlane_core::log::Target& ermo_log() {
    static const vorlane_core::log::Target& t = vorlane_core::log::target(kErmoTarget);
    return t;
}

}  // namespace vorlane_std::interfaces::ermo
