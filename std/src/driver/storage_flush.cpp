/*
 * Carries one storage flush from snapshot to commit. `start_storage_flush` copies the dirty parts
 * under the node-core lock and spawns the write, whose result comes back through a oneshot
 * channel. `try_result`, `wait` and `result_of` turn a channel that closed without a value into
 * the failure text. `finish_storage_flush` commits a successful result under the lock.
 * `StorageFlushSlot` holds at most one task, started by `on_timer` and settled by `on_done` or
 * `wait_and_finish`.
 */
#include "std/src/driver/storage_flush.hpp"

#include <exception>
#include <utility>

#include "core/src/log.hpp"
#include "std/src/driver/log_targets.hpp"

namespace vorlane_std::driver {

namespace {

constexpr std::string_view kEndedWithoutResult = "the write task ended without a result";

}  // namespace

std::optional<StorageFlushResult> StorageFlushTask::try_result() {
    // `Empty` means the write still runs; any other receive error means the sender is gone without
    // sending, which counts as a failure.
    auto r = rx_.try_receive();
    if (r) return std::move(*r);
    if (r.error() == channel::ReceiveError::Empty) return std::nullopt;
    return result_of(std::nullopt);
}

StorageFlushResult StorageFlushTask::wait() {
    return result_of(rx_.receive());
}

StorageFlushResult StorageFlushTask::result_of(std::optional<StorageFlushResult> received) {
    if (received) return std::move(*received);
    return std::unexpected(std::string(kEndedWithoutResult));
}

std::optional<StorageFlushTask> start_storage_flush(sync_ext::TrackedMutex<StdNodeCore>& core,
                                                    const std::filesystem::path& storage_dir,
                                                    const SpawnBlocking& spawn) {
    std::optional<StorageSnapshot> snapshot;
    {
        // The lock is scoped to the snapshot, so it is released before the spawn.
        auto node = sync_ext::lock_or_recover(core);
        snapshot = FileStorage::take_snapshot(node->transport.storage, storage_dir);
    }
    if (!snapshot) return std::nullopt;
    auto [sender, receiver] = channel::oneshot<StorageFlushResult>();
    try {
        spawn([tx = std::move(sender), snapshot = std::move(*snapshot)]() mutable {
            StorageFlushResult result;
            // Both catch clauses turn any throw into a failure text, so `tx.send` runs on every
            // path.
            try {
                result = FileStorage::write_snapshot(std::move(snapshot));
            } catch (const std::exception& e) {
                result = std::unexpected(std::string(e.what()));
            } catch (...) {
                result = std::unexpected(std::string("unknown failure"));
            }
            tx.send(std::move(result));
        });
    } catch (...) {
        // The job was dropped unstarted: the task reports that it ended without a result.
    }
    return StorageFlushTask(std::move(receiver));
}

void finish_storage_flush(sync_ext::TrackedMutex<StdNodeCore>& core, StorageFlushResult result) {
    // A failed write clears no marks, so its parts stay dirty for the next flush.
    if (!result) {
        VORLANE_LOG(kDriverTarget, Error, "Storage flush write task failed: {}", result.error());
        return;
    }
    {
        auto node = sync_ext::lock_or_recover(core);
        FileStorage::finish_flush(node->transport.storage, *result);
    }
    // What the flush put out of use goes here, off the lock.
    result = {};
}

void StorageFlushSlot::on_timer(sync_ext::TrackedMutex<StdNodeCore>& core,
                                const std::filesystem::path& storage_dir,
                                const SpawnBlocking& spawn) {
    // A timer that fires while a task exists does nothing. A start that finds nothing dirty leaves
    // the slot empty.
    if (task_) return;
    task_ = start_storage_flush(core, storage_dir, spawn);
}

void StorageFlushSlot::on_done(sync_ext::TrackedMutex<StdNodeCore>& core,
                               StorageFlushResult result) {
    // The slot is emptied first, so the next timer can start a new write.
    task_.reset();
    finish_storage_flush(core, std::move(result));
}

void StorageFlushSlot::wait_and_finish(sync_ext::TrackedMutex<StdNodeCore>& core) {
    if (!task_) return;
    // Blocks the calling thread until the write ends or its sender is gone.
    StorageFlushResult result = task_->wait();
    on_done(core, std::move(result));
}

}  // namespace vorlane_std::driver
