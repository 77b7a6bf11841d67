// The storage directory against other processes: a child killed (SIGKILL) at random points
// while it flushes and writes ratchet keys leaves files that all load, without a warning, with
// every step it reported; and a child holding the directory keeps a second opening out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include <unistd.h>

#include "std/src/storage/storage.hpp"
#include "std/tests/storage_steps.hpp"
#include "std/tests/storage_test_util.hpp"

using namespace vorlane_core;
using namespace vorlane_std;
namespace fs = std::filesystem;
using vorlane_std::LogCapture;
using vorlane_std::test::Child;
using vorlane_std::test::read_bytes;
using vorlane_std::test::TempDir;
using vorlane_std::test::write_bytes;

namespace {

std::expected<OpenedStorage, DriverError> open_at(const fs::path& dir) {
    SeededRandom rng(1);
    return FileStorage::open({dir, TableCapacities::default_profile(), std::nullopt, {}}, rng);
}

// What a restart reads of the directory, loaded the way the start-up loads it: without a
// warning, and holding every step below `reported`.
void expect_files(const fs::path& dir, std::uint32_t reported, const IdentityHash& identity) {
    static std::vector<PublicKeyBytes> keys;
    LogCapture log(
        std::vector<std::string>{std::string(kStorageTarget), std::string(kBuilderTarget)});
    auto stored = load_identity_file(dir / "transport_identity");
    ASSERT_TRUE(stored && *stored) << (stored ? "no identity" : to_string(stored.error()));
    EXPECT_EQ((*stored)->hash(), identity);
    auto known = FileStorage::load_known_destinations(dir / "known_destinations");
    ASSERT_TRUE(known) << known.error();
    auto hashes = FileStorage::load_packet_hashlist(dir / "packet_hashlist");
    ASSERT_TRUE(hashes) << hashes.error();
    auto ratchets = FileStorage::load_ratchets(dir / "ratchets");
    ASSERT_TRUE(ratchets) << ratchets.error();
    auto blobs = FileStorage::load_ratchet_keys(dir / "ratchetkeys");
    ASSERT_TRUE(blobs) << blobs.error();
    EXPECT_TRUE(log.messages().empty()) << log.messages().front();

    std::map<DestinationHash, RatchetPublicKey> ratchet_of;
    for (const LoadedRatchet& r : *ratchets)
        ratchet_of[r.destination_hash] = r.ratchet;
    std::map<DestinationHash, Bytes> keys_of;
    for (LoadedRatchetKeys& k : *blobs)
        keys_of[k.destination_hash] = std::move(k.blob);
    for (std::uint32_t step = 0; step < reported; ++step) {
        if (keys.size() <= step) keys.push_back(test::step_identity(step).public_key_bytes());
        const DestinationHash d = test::step_destination(step);
        auto entry = known->find(d);
        ASSERT_NE(entry, known->end()) << "step " << step;
        EXPECT_EQ(entry->second.public_key, keys[step]) << "step " << step;
        EXPECT_TRUE(
            std::binary_search(hashes->begin(), hashes->end(), test::step_packet_hash(step)))
            << "step " << step;
        EXPECT_EQ(keys_of[d], test::step_keys(step)) << "step " << step;
        EXPECT_EQ(ratchet_of[d], test::step_ratchet(step)) << "step " << step;
    }
}

TEST(StorageCrash, KilledMidWriteEveryFileStillLoadsWithEveryReportedStep) {
    TempDir tmp;
    const test::CrashTestBase crash_base(tmp, "vorlane-crash-");
    const fs::path& base = crash_base.path();
    std::mt19937_64 random(20240611);
    // 100 rounds in the suite; PELMARD_CRASH_ROUNDS sets another number for a longer hunt.
    const int kRounds = [] {
        const char* v = std::getenv("PELMARD_CRASH_ROUNDS");
        return v != nullptr && *v != '\0' ? std::atoi(v) : 100;
    }();
    // Each opening reads every file, so the rounds move to a fresh directory now and then.
    constexpr std::uint32_t kStepsPerDirectory = 24;
    fs::path dir;
    std::uint32_t reported = 0;
    std::uint32_t total = 0;
    std::optional<IdentityHash> identity;
    // How long a step takes, as last seen.
    std::chrono::nanoseconds step_time = std::chrono::milliseconds(10);
    for (int round = 0; round < kRounds; ++round) {
        if (round == 0 || reported >= kStepsPerDirectory) {
            dir = base / ("storage" + std::to_string(round));
            total += reported;
            reported = 0;
            identity.reset();
        }
        {
            const std::uint32_t first = reported;
            // Let it finish 1 or 2 steps, then kill it at a random moment of the next one.
            test::run_and_kill([&] { return test::run_steps(dir, first); },
                               test::root(tmp) / "child.stderr", 2, random, step_time, reported);
            if (testing::Test::HasFatalFailure()) return;
        }
        // The identity is the one the first child of this directory wrote, or, when it was
        // killed before, the one the first check writes.
        if (!identity) {
            auto opened = open_at(dir);
            ASSERT_TRUE(opened) << "round " << round << ": " << opened.error();
            identity = opened->identity.hash();
        }
        expect_files(dir, reported, *identity);
        if (testing::Test::HasFailure()) return;
    }
    EXPECT_GT(total + reported, static_cast<std::uint32_t>(kRounds));
    // The whole start-up over the last directory, too.
    LogCapture log(
        std::vector<std::string>{std::string(kStorageTarget), std::string(kBuilderTarget)});
    auto opened = open_at(dir);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->identity.hash(), *identity);
    EXPECT_TRUE(log.messages(log::Level::Warn).empty());
    EXPECT_EQ(opened->storage.get_dest_ratchet_keys(test::step_destination(0)), test::step_keys(0));
    for (const auto& entry : fs::recursive_directory_iterator(base))
        EXPECT_NE(entry.path().extension(), ".bad") << entry.path();
}

TEST(StorageLockAcrossProcesses, AChildHoldingTheDirectoryKeepsASecondOpeningOut) {
    TempDir tmp;
    const fs::path dir = fs::path(tmp.path()) / "storage";
    {
        Child holder({STORAGE_CHILD, "hold", dir.string()}, {}, test::root(tmp) / "holder.stderr");
        ASSERT_EQ(holder.read_line(), "open") << holder.stderr_text();
        auto second = open_at(dir);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), DriverError::storage("storage directory " + dir.string() +
                                                       " is in use by another process"));
        // And the other way round.
        Child refused({STORAGE_CHILD, "hold", dir.string()}, {},
                      test::root(tmp) / "refused.stderr");
        EXPECT_EQ(refused.read_line(), "failed: storage error: storage directory " + dir.string() +
                                           " is in use by another process");
        holder.close_input();
        EXPECT_EQ(holder.wait_exit(std::chrono::seconds(30)), 0);
    }
    EXPECT_TRUE(open_at(dir));
}

}  // namespace
