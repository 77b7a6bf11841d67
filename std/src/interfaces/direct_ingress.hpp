// A test filter of radio and serial interfaces (`test_drop_direct_ingress`): when armed, the
// interface task discards every frame that arrives with hop count 0, i.e. straight from its
// sender, so a test set-up can force traffic over relayed paths only.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "core/src/bytes.hpp"

namespace vorlane_std::interfaces {

// Logs that the filter is armed on `name`, when it is; called once as the task starts.
void log_direct_ingress_filter_armed(bool enabled, std::string_view name);

// True (counted in `drops` and logged) when the filter is armed and `frame` came straight from
// its sender; the task then discards the frame.
bool should_drop_direct_ingress(bool enabled, std::string_view name, vorlane_core::ByteView frame,
                                std::atomic<std::uint64_t>& drops);

}  // namespace vorlane_std::interfaces
