// The line throttle lives with the protocol core, which needs it too; it keeps its name here.
#pragma once

#include "core/src/line_throttle.hpp"

namespace vorlane_std::shared_instance {

using vorlane_core::held_back_note;
using vorlane_core::LineThrottle;

}  // namespace vorlane_std::shared_instance
