// The periodic save of the node's storage files, in two halves around a write that runs
// neither on the node thread nor under the node-core lock.
//
// start_storage_flush takes the lock only to take what changed (FileStorage::take_snapshot) and
// hands it to a blocking thread, which folds the known destinations' refresh straight into the
// file's bytes and writes them; finish_storage_flush takes the lock again to keep the folded
// known destinations and clear the dirty marks the write covered, and lets go of what they
// replace once the lock is released. A table that changed while the write ran has moved past
// the change count the copy was taken at, so its mark stays and the next flush writes it
// again: a write never clears the mark of a change it did not contain.
//
// StorageFlushSlot is the loop's side: at most one write runs at a time, and a flush timer
// that fires while one still runs starts nothing.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "std/src/channel/oneshot.hpp"
#include "std/src/driver/processor.hpp"
#include "std/src/storage/storage.hpp"

namespace vorlane_std::driver {

// A job for a thread that may block (the node runtime's blocking pool). A spawner that cannot
// run the job drops it; the task then ends without a result, which counts as a failure.
using BlockingJob = std::move_only_function<void()>;
using SpawnBlocking = std::function<void(BlockingJob)>;

// What a write task gives back: the parts it wrote with their change counts, or the text of
// the failure that ended it.
using StorageFlushResult = std::expected<SnapshotOutcome, std::string>;

// The running write, as its starter holds it.
class StorageFlushTask {
public:
    explicit StorageFlushTask(channel::OneShotReceiver<StorageFlushResult> rx)
        : rx_(std::move(rx)) {}

    // The result once the task has ended; none while it runs.
    std::optional<StorageFlushResult> try_result();
    // Blocks the calling thread until the task ends.
    StorageFlushResult wait();
    // For a coroutine that awaits the task (channel::async_receive); what it receives goes
    // through result_of.
    channel::OneShotReceiver<StorageFlushResult>& receiver() { return rx_; }
    // A receive that found the task gone without an answer is a failure.
    static StorageFlushResult result_of(std::optional<StorageFlushResult> received);

private:
    channel::OneShotReceiver<StorageFlushResult> rx_;
};

// Copies the dirty parts of the node's storage under the node-core lock and, when there is
// something to write, starts the write with `spawn`, after the lock is released. None when
// nothing is dirty.
std::optional<StorageFlushTask> start_storage_flush(sync_ext::TrackedMutex<StdNodeCore>& core,
                                                    const std::filesystem::path& storage_dir,
                                                    const SpawnBlocking& spawn);

// Clears, under the node-core lock, the dirty mark of each part written whose table has not
// changed since its copy; a failed task is logged and clears nothing.
void finish_storage_flush(sync_ext::TrackedMutex<StdNodeCore>& core, StorageFlushResult result);

// The loop's storage flush: the running write, if any.
class StorageFlushSlot {
public:
    // The flush timer fired: starts a write unless one still runs.
    void on_timer(sync_ext::TrackedMutex<StdNodeCore>& core,
                  const std::filesystem::path& storage_dir, const SpawnBlocking& spawn);
    // The running write, while it runs.
    StorageFlushTask* running() { return task_ ? &*task_ : nullptr; }
    // The running write ended with `result`: the slot is empty again and the marks are settled.
    void on_done(sync_ext::TrackedMutex<StdNodeCore>& core, StorageFlushResult result);
    // At shutdown: waits for a running write and settles its marks.
    void wait_and_finish(sync_ext::TrackedMutex<StdNodeCore>& core);

private:
    std::optional<StorageFlushTask> task_;
};

}  // namespace vorlane_std::driver
