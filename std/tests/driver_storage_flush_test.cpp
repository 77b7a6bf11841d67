// The driver's storage flush: the copy under the node-core lock, the write off it, and the
// change-count test that keeps a table dirty when it changed while the write ran.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "core/src/random.hpp"
#include "std/src/driver/storage_flush.hpp"
#include "std/tests/node_core_fixture.hpp"
#include "std/tests/storage_test_util.hpp"

namespace vorlane_std::driver {
namespace {

using namespace vorlane_core;

// Fixture: a node core on a manual clock, a temporary storage directory, a seeded random source so
// each table change is reproducible, and a spawn function that queues jobs instead of running
// them. Because nothing runs until run_jobs, each test decides exactly when the write happens
// relative to later changes.
class StorageFlush : public ::testing::Test {
protected:
    test::TempDir dir;
    std::filesystem::path storage_dir = test::root(dir);
    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
    std::unique_ptr<sync_ext::TrackedMutex<NodeCore>> core = test::make_node_core(time);
    SeededRandom rng{12};
    // Jobs handed to the "blocking pool", run when the test says.
    std::vector<BlockingJob> jobs;
    // Every job that reaches the queue therefore shows that start_storage_flush had released the
    // node-core guard before handing off its write.
    SpawnBlocking spawn = [this](BlockingJob job) {
        // Taking the lock here would throw if the starter still held it.
        { auto held = sync_ext::lock_or_recover(*core); }
        jobs.push_back(std::move(job));
    };

    Storage& storage(sync_ext::TrackedGuard<NodeCore>& g) { return g->transport.storage; }

    // Each helper locks the core for itself and drops the guard on return, so none may be called
    // while the test already holds a guard.
    void change_packet_hashes() {
        auto g = sync_ext::lock_or_recover(*core);
        storage(g).add_packet_hash(rng.bytes<32>());
    }
    void change_known_destinations() {
        auto g = sync_ext::lock_or_recover(*core);
        storage(g).insert_known_identity(DestinationHash(rng.bytes<16>()), Identity::from_rng(rng));
    }
    // The pair is (known destinations dirty, packet hashes dirty), the order every expectation
    // below compares against.
    std::pair<bool, bool> dirty() {
        auto g = sync_ext::lock_or_recover(*core);
        return {storage(g).known_destinations_dirty(), storage(g).packet_hashes_dirty()};
    }
    // std::exchange empties the member vector before any job runs, so the loop walks a detached
    // vector and jobs is empty afterwards.
    void run_jobs() {
        for (auto& job : std::exchange(jobs, {}))
            job();
    }
};

// With neither table dirty, start returns an empty value, spawns nothing and logs the skip exactly
// once at Debug on the storage target.
TEST_F(StorageFlush, NothingDirtyStartsNoTask) {
    LogCapture capture("vorlane_std::storage", log::Level::Debug);
    EXPECT_FALSE(start_storage_flush(*core, storage_dir, spawn));
    EXPECT_TRUE(jobs.empty());
    EXPECT_EQ(capture.count("Flush skipped — nothing dirty"), 1u);
}

// Both tables are dirty when the copy is taken. The known-destination change after start, but
// before the job runs, stands for a change during the write. The write still saves both files, yet
// finishing leaves only known destinations dirty, giving (true, false).
TEST_F(StorageFlush, AChangeDuringTheWriteKeepsOnlyThatTableDirty) {
    change_known_destinations();
    change_packet_hashes();
    auto task = start_storage_flush(*core, storage_dir, spawn);
    ASSERT_TRUE(task);
    ASSERT_EQ(jobs.size(), 1u);
    // try_result stays empty until the queued job has actually run.
    EXPECT_FALSE(task->try_result()) << "the write has not run yet";

    change_known_destinations();  // while the write runs
    run_jobs();
    auto result = task->try_result();
    ASSERT_TRUE(result);
    // The outer value says the task has ended; the inner one holds the write's outcome, whose
    // fields are read through ->.
    ASSERT_TRUE(*result);
    EXPECT_TRUE((*result)->known_destinations_saved);
    EXPECT_TRUE((*result)->packet_hashes_saved);
    EXPECT_TRUE(std::filesystem::exists(storage_dir / "known_destinations"));
    EXPECT_TRUE(std::filesystem::exists(storage_dir / "packet_hashlist"));

    finish_storage_flush(*core, std::move(*result));
    EXPECT_EQ(dirty(), std::pair(true, false));

    // The next flush writes the known destinations again, and then everything is clean.
    auto again = start_storage_flush(*core, storage_dir, spawn);
    ASSERT_TRUE(again);
    run_jobs();
    auto second = again->wait();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->known_destinations_saved);
    // packet_hashes_saved is false because the second flush writes only tables that are still
    // dirty, and the packet hashes were cleared by the first finish.
    EXPECT_FALSE(second->packet_hashes_saved);
    finish_storage_flush(*core, std::move(second));
    EXPECT_EQ(dirty(), std::pair(false, false));
}

// The slot keeps at most one task: while running() is non-null, on_timer starts nothing, so two
// more ticks leave one job. The second packet-hash change came after the copy, so on_done leaves
// that table dirty, giving (false, true).
TEST_F(StorageFlush, AWriteSlowerThanTheIntervalIsNotJoinedByASecond) {
    StorageFlushSlot slot;
    change_packet_hashes();
    slot.on_timer(*core, storage_dir, spawn);
    ASSERT_NE(slot.running(), nullptr);
    change_packet_hashes();
    slot.on_timer(*core, storage_dir, spawn);
    slot.on_timer(*core, storage_dir, spawn);
    EXPECT_EQ(jobs.size(), 1u) << "no second write while the first runs";

    run_jobs();
    auto result = slot.running()->try_result();
    ASSERT_TRUE(result);
    slot.on_done(*core, std::move(*result));
    EXPECT_EQ(slot.running(), nullptr);
    EXPECT_EQ(dirty(), std::pair(false, true)) << "changed after the copy";

    slot.on_timer(*core, storage_dir, spawn);
    // run_jobs emptied the vector, so this single job is a new write for the packet hashes that
    // are still dirty.
    EXPECT_EQ(jobs.size(), 1u);
}

// A pool that discards the job still leaves a task whose try_result is ready at once. on_done logs
// that outcome at Error and clears no dirty flag, so the packet hashes stay dirty.
TEST_F(StorageFlush, ATaskThatEndsWithoutResultIsLoggedAndClearsNothing) {
    LogCapture capture("vorlane_std::driver", log::Level::Error);
    change_packet_hashes();
    StorageFlushSlot slot;
    slot.on_timer(*core, storage_dir, [](BlockingJob) {});  // the pool drops the job
    ASSERT_NE(slot.running(), nullptr);
    auto result = slot.running()->try_result();
    ASSERT_TRUE(result);
    slot.on_done(*core, std::move(*result));
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{
                  "Storage flush write task failed: the write task ended without a result"});
    EXPECT_EQ(dirty(), std::pair(false, true));
}

// The job runs on a real thread. wait_and_finish blocks until that write ends and then finishes
// it, so afterwards the slot is empty and both tables are clean. The threads are joined only after
// it returns.
TEST_F(StorageFlush, ShutdownWaitsForTheRunningWrite) {
    change_packet_hashes();
    StorageFlushSlot slot;
    std::vector<std::thread> threads;
    slot.on_timer(*core, storage_dir,
                  [&](BlockingJob job) { threads.emplace_back(std::move(job)); });
    slot.wait_and_finish(*core);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(slot.running(), nullptr);
    EXPECT_EQ(dirty(), std::pair(false, false));
}

}  // namespace
}  // namespace vorlane_std::driver
