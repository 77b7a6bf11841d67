/*
 * Out-of-line path for a stamp worker thread that cannot be spawned: logs the system error at
 * debug, logs an error, then aborts.
 */
#include "umbel/src/stamp/worker.hpp"

#include <cstdlib>

#include "core/src/log.hpp"

namespace vorlane_umbel::detail {

void stamp_worker_spawn_failed(const std::system_error& e) {
    VORLANE_LOG(kStampTarget, Debug, "stamp worker thread: {}", e.code().message());
    VORLANE_LOG(kStampTarget, Error, "failed to spawn thread");
    std::abort();
}

}  // namespace vorlane_umbel::detail
