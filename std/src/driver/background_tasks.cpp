/*
 * Empties the shared list under its lock, then calls each non-empty handle after the lock is
 * released.
 */
#include "std/src/driver/background_tasks.hpp"

#include <utility>

namespace vorlane_std::driver {

void stop_background_tasks(BackgroundTasks& tasks) {
    std::vector<StopHandle> handles = std::move(*sync_ext::lock_or_recover(tasks));
    for (StopHandle& stop : handles)
        if (stop) stop();
}

}  // namespace vorlane_std::driver
