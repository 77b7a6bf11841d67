// The stamp worker thread: jobs in, results with their context out, and the thread's end once
// its handle is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "umbel/src/propagation_node/transfer.hpp"
#include "umbel/src/stamp/worker.hpp"

namespace {

using namespace vorlane_umbel;
using Clock = std::chrono::steady_clock;

struct Context {
    int upload = 0;
    std::string link;
};
using Worker = StampWorker<Context>;

// Waits for `done` to hold, for at most `bound`.
template <class F>
bool eventually(F done, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

Bytes random_upload(std::mt19937_64& rng) {
    Bytes umbel_data(150);
    for (auto& b : umbel_data)
        b = static_cast<std::uint8_t>(rng());
    PropagationStamp stamp;
    for (auto& b : stamp)
        b = static_cast<std::uint8_t>(rng());
    return encode_upload(umbel_data, stamp, 1700000000.0);
}

// `count` messages of 200 random bytes, each above what a batch entry needs for a verdict.
std::vector<Bytes> random_messages(std::mt19937_64& rng, int count) {
    std::vector<Bytes> messages;
    for (int i = 0; i < count; ++i) {
        Bytes m(200);
        for (auto& b : m)
            b = static_cast<std::uint8_t>(rng());
        messages.push_back(std::move(m));
    }
    return messages;
}

std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(task.path().filename().string());
    return ids;
}

TEST(StampWorker, ResultsComeBackInOrderWithTheirContext) {
    std::mt19937_64 rng(1);
    const Bytes first = random_upload(rng);
    const Bytes second = random_upload(rng);
    Worker worker = Worker::spawn();
    EXPECT_FALSE(worker.try_result());
    EXPECT_EQ(worker.pending(), 0u);
    ASSERT_TRUE(worker.submit({first, {1, "link one"}, true, 0}));
    ASSERT_TRUE(worker.submit({second, {2, "link two"}, false, 1}));
    EXPECT_EQ(worker.pending(), 2u);

    std::vector<Worker::Result> results;
    ASSERT_TRUE(eventually([&] {
        if (auto r = worker.try_result()) results.push_back(std::move(*r));
        return results.size() == 2;
    }));
    EXPECT_EQ(worker.pending(), 0u);
    EXPECT_EQ(results[0].data, first);
    EXPECT_EQ(results[0].context.upload, 1);
    EXPECT_EQ(results[0].context.link, "link one");
    EXPECT_EQ(results[0].verdicts, stamp_verdicts(first, 0, true));
    EXPECT_EQ(results[1].data, second);
    EXPECT_EQ(results[1].context.link, "link two");
    EXPECT_EQ(results[1].verdicts, stamp_verdicts(second, 1, false));
    // Nothing more to take, and the count stays at 0.
    EXPECT_FALSE(worker.try_result());
    EXPECT_EQ(worker.pending(), 0u);

    // Data that is no upload comes back with no verdict at all.
    ASSERT_TRUE(worker.submit({Bytes{0x01, 0x02}, {3, ""}, true, 8}));
    std::optional<Worker::Result> junk;
    ASSERT_TRUE(eventually([&] { return (junk = worker.try_result()).has_value(); }));
    EXPECT_TRUE(junk->verdicts.empty());
    EXPECT_EQ(junk->context.upload, 3);

    // A sync batch handed over in pieces is joined, and comes back read.
    const std::vector<Bytes> messages = random_messages(rng, 3);
    const Bytes batch = encode_sync_payload(1700000000.0, messages);
    const std::size_t cut = batch.size() / 3;
    std::vector<Bytes> parts = {Bytes(batch.begin(), batch.begin() + cut),
                                Bytes(batch.begin() + cut, batch.end() - 1),
                                Bytes(batch.end() - 1, batch.end())};
    ASSERT_TRUE(worker.submit({{}, {4, "in parts"}, false, 0, std::move(parts)}));
    std::optional<Worker::Result> joined;
    ASSERT_TRUE(eventually([&] { return (joined = worker.try_result()).has_value(); }));
    EXPECT_EQ(joined->data, batch);
    EXPECT_EQ(joined->verdicts, stamp_verdicts(batch, 0, false));
    ASSERT_TRUE(joined->batch.has_value());
    EXPECT_EQ(joined->batch->payload.messages, messages);
    EXPECT_EQ(joined->batch->ids.size(), messages.size());
}

TEST(StampWorker, TheThreadEndsOnceTheHandleIsDroppedAndItsJobIsDone) {
    std::mt19937_64 rng(2);
    // A batch of twenty messages at a cost keeps the thread busy for a while.
    const std::vector<Bytes> messages = random_messages(rng, 20);
    const Bytes batch = encode_sync_payload(1.0, messages);

    const auto before = thread_ids();
    auto worker = std::make_unique<Worker>(Worker::spawn());
    std::set<std::string> spawned;
    ASSERT_TRUE(eventually([&] {
        spawned.clear();
        for (const auto& id : thread_ids())
            if (!before.contains(id)) spawned.insert(id);
        return !spawned.empty();
    }));
    ASSERT_EQ(spawned.size(), 1u);
    const std::string task = "/proc/self/task/" + *spawned.begin();

    ASSERT_TRUE(worker->submit({batch, {1, ""}, false, 4}));
    ASSERT_TRUE(worker->submit({batch, {2, ""}, false, 4}));
    worker.reset();
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(task); }));
}

}  // namespace
