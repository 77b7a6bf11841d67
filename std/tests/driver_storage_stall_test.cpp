// A storage flush whose write is held back: the known-destination file it must read first is a
// FIFO that no one writes until the test says. Meanwhile the driver loop goes on with its
// frames and ticks, and what changes meanwhile stays dirty and reaches the next flush.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "core/src/destination.hpp"
#include "std/src/storage/table_files.hpp"
#include "std/tests/loop_fixture.hpp"
#include "std/tests/storage_test_util.hpp"

namespace vorlane_std::driver {
namespace {

using namespace vorlane_core;

struct HeldWrite : ::testing::Test {
    test::LoopHarness h;
    test::TempDir dir;
    std::filesystem::path storage_dir = test::root(dir);
    std::filesystem::path fifo = storage_dir / "known_destinations";
    std::vector<std::thread> writers;
    bool released = false;

    void SetUp() override { ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); }
    // Opens the FIFO's other end and writes a file of no entries: the held read returns.
    void release() {
        if (released) return;
        released = true;
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const Bytes empty = encode_known_destinations(KnownDestinationMap{});
        ASSERT_EQ(::write(fd, empty.data(), empty.size()), static_cast<ssize_t>(empty.size()));
        ::close(fd);
    }
    void TearDown() override {
        release();
        for (auto& t : writers)
            t.join();
    }
    Storage& storage(sync_ext::TrackedGuard<NodeCore>& g) { return g->transport.storage; }
    bool dirty() {
        auto g = sync_ext::lock_or_recover(*h.node);
        return storage(g).known_destinations_dirty();
    }
};

TEST_F(HeldWrite, FramesAndTicksGoOnAndWhatChangedMeanwhileReachesTheNextFlush) {
    SeededRandom rng(9);
    auto& iface = h.add_iface(1);
    auto in = h.inputs();
    in.flush_interval_secs = 30;
    in.storage_dir = storage_dir;
    in.spawn_blocking = [this](BlockingJob job) { writers.emplace_back(std::move(job)); };
    {
        auto g = sync_ext::lock_or_recover(*h.node);
        storage(g).insert_known_identity(DestinationHash(rng.bytes<16>()), Identity::from_rng(rng));
    }
    h.start(std::move(in));
    h.run_until(30'000);
    ASSERT_EQ(writers.size(), 1u) << "the flush has started its write";

    // While the write waits: an announce comes in and is learned, and the ticks go on.
    Destination heard = *Destination::create(Identity::from_rng(rng), Direction::In,
                                             DestinationType::Single, "held", {"write"});
    const Bytes announce = *heard.announce(std::nullopt, rng, 0, 1'700'000'000)->pack();
    const std::size_t ticks_before = h.ticks.size();
    ASSERT_EQ(iface.task_inbound.try_send(Bytes(announce)), channel::SendResult::Sent);
    h.run_until(40'000);
    EXPECT_GE(h.ticks.size(), ticks_before + 10) << "a tick every second while the write waits";
    {
        auto g = sync_ext::lock_or_recover(*h.node);
        EXPECT_NE(storage(g).get_known_identity(heard.hash), nullptr) << "the frame was handled";
    }
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the write has not got past the held read";

    release();
    writers[0].join();
    writers.clear();
    h.advance(1);
    EXPECT_TRUE(dirty()) << "the destination learned meanwhile is not in the written file";
    const auto first = FileStorage::load_known_destinations(fifo);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 1u);
    EXPECT_FALSE(first->contains(heard.hash));

    // The next flush writes it.
    h.run_until(60'000);
    ASSERT_EQ(writers.size(), 1u);
    writers[0].join();
    writers.clear();
    h.advance(1);
    EXPECT_FALSE(dirty());
    const auto second = FileStorage::load_known_destinations(fifo);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), 2u);
    EXPECT_TRUE(second->contains(heard.hash));
    h.stop();
}

}  // namespace
}  // namespace vorlane_std::driver
