// Tasks an interface builder starts that hand the driver no InterfaceHandle (a discovery
// orchestrator): the builder leaves a stop handle here, and the node fires every handle once
// when it stops, before its runtime goes.
#pragma once

#include <functional>
#include <vector>

#include "std/src/sync_ext.hpp"

namespace vorlane_std::driver {

using StopHandle = std::function<void()>;
using BackgroundTasks = sync_ext::TrackedMutex<std::vector<StopHandle>>;

// Takes the handles out under the lock and fires them outside it, in the order they came.
void stop_background_tasks(BackgroundTasks& tasks);

}  // namespace vorlane_std::driver
