// The message store against a process killed (SIGKILL) at random points while it writes,
// rewrites, removes and reopens: after every kill the store opens without a warning, holds
// every message the child reported written with its exact bytes and none it reported removed,
// indexes no partial file and leaves none behind, counts exactly the bytes of the message files
// on disk, and never gives one sequence number to two messages, across all the restarts.
//
// 200 kills by default; PELMARD_STORE_CRASH_ROUNDS sets another number.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "std/src/file_propagation_store.hpp"
#include "std/src/storage/batch_writer.hpp"
#include "std/tests/storage_test_util.hpp"

using namespace vorlane_core;
using namespace vorlane_std;
namespace fs = std::filesystem;
using vorlane_std::test::Child;
using vorlane_std::test::TempDir;

namespace {

Hash32 message_id_of(std::uint32_t n) {
    Hash32 id{};
    for (std::size_t i = 0; i < id.size(); i += 8) {
        const std::uint64_t w = detail::mix64(n * 4 + i / 8 + 1);
        std::memcpy(id.data() + i, &w, 8);
    }
    return id;
}

// The one content a message ever has, of a size from 48 to 4143 bytes.
Bytes content_of(std::uint32_t n) {
    const std::uint64_t seed = detail::mix64(n + 99);
    Bytes out(48 + seed % 4096);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(detail::mix64(seed + i));
    return out;
}

// With `writer`, the store works as the engine has it: new files are written by a
// BatchFileWriter, a step that writes reported once the file is durable and committed, and a
// removal reported as soon as the index has dropped the message, its file deleted later by the
// writer. A kill may then bring back a message reported removed, but never loses one.

// The steps, by their number k: a cycle of eight.
struct Step {
    enum Kind { Write, Remove, Reopen } kind;
    // The message the step writes or removes.
    std::uint32_t message = 0;
};
Step step_at(std::uint32_t k) {
    switch (k % 8) {
        case 2:
            return {Step::Remove, k - 1};
        case 4:
            // Again, under a new name, as a second upload of one message would.
            return {Step::Write, k - 4};
        case 6:
            return {Step::Remove, k - 6};
        case 7:
            return {Step::Reopen, 0};
        default:
            return {Step::Write, k};
    }
}

// The child: takes steps from `first` on, printing "step k" after each, until killed.
int run_steps(const fs::path& dir, std::uint32_t first, bool with_writer) {
    std::shared_ptr<BatchFileWriter> writer;
    if (with_writer) writer = std::make_shared<BatchFileWriter>("crash-writer", 0600);
    auto open = [&] {
        auto store = FilePropagationStore::open(dir, UINT64_MAX);
        if (store && writer) store->hand_removals_to(writer);
        return store;
    };
    // A new file through the writer, committed once durable.
    auto write_through = [&](FilePropagationStore& store, std::uint32_t k, std::uint32_t n) {
        const Hash32 id = message_id_of(n);
        // Back after a kill cut its removal short: held, as the engine would find it.
        if (store.contains(id)) return true;
        const Bytes content = content_of(n);
        auto pending = store.reserve(id, k, static_cast<std::uint8_t>(k), content);
        if (!pending) return false;
        writer->submit({k, pending->path, content});
        for (;;) {
            writer->wait_outcomes(std::chrono::seconds(10));
            for (auto& outcome : writer->take_outcomes()) {
                if (!outcome.written) return false;
                store.commit(*pending);
                return true;
            }
        }
    };
    auto store = open();
    for (std::uint32_t k = first;; ++k) {
        if (!store) {
            std::printf("failed to open\n");
            return 1;
        }
        const Step s = step_at(k);
        bool ok = true;
        switch (s.kind) {
            case Step::Write:
                ok = writer ? write_through(*store, k, s.message)
                            : store
                                  ->write(message_id_of(s.message), k, static_cast<std::uint8_t>(k),
                                          content_of(s.message))
                                  .has_value();
                break;
            case Step::Remove:
                ok = store->remove(message_id_of(s.message)).has_value();
                break;
            case Step::Reopen:
                // The engine never reopens its store: the writer's work is done first here.
                if (writer) writer->wait_idle(std::chrono::seconds(10));
                store = open();
                break;
        }
        std::printf(ok ? "step %u\n" : "failed %u\n", k);
        std::fflush(stdout);
        if (!ok) return 1;
    }
}

int rounds() {
    const char* v = std::getenv("PELMARD_STORE_CRASH_ROUNDS");
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 200;
}

// What the steps reported so far leave in the store; the step in flight may have happened.
struct PresenceModel {
    std::map<std::uint32_t, bool> present;
    void apply(std::uint32_t k) {
        const Step s = step_at(k);
        if (s.kind != Step::Reopen) present[s.message] = s.kind == Step::Write;
    }
};

// The sum of the sizes of every message file in `dir`, as the opening counts them.
std::uint64_t bytes_on_disk(const fs::path& dir) {
    std::uint64_t sum = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (parse_message_file_name(e.path().filename().string())) sum += e.file_size();
    return sum;
}

// `removals_linger`: a message reported removed may still be there (its deletion left to a
// writer that was killed first).
void check(const fs::path& dir, const PresenceModel& model, std::uint32_t in_flight,
           std::map<std::uint64_t, Hash32>& numbers, int round, bool removals_linger) {
    SCOPED_TRACE("round " + std::to_string(round) + ", step in flight " +
                 std::to_string(in_flight));
    LogCapture log(std::vector<std::string>{std::string(kStorageTarget),
                                            std::string(kPropagationStoreTarget)});
    auto store = FilePropagationStore::open(dir, UINT64_MAX);
    ASSERT_TRUE(store);
    EXPECT_TRUE(log.messages().empty()) << log.messages().front();
    // Every temporary file here is the store's own; one a kill left behind is gone.
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();

    const Step flying = step_at(in_flight);
    std::map<Hash32, std::uint32_t> written;
    for (const auto& [n, present] : model.present)
        written[message_id_of(n)] = n;
    if (flying.kind != Step::Reopen) written[message_id_of(flying.message)] = flying.message;
    for (const auto& [n, present] : model.present) {
        const bool either =
            (flying.kind != Step::Reopen && flying.message == n) || (removals_linger && !present);
        if (either) continue;
        EXPECT_EQ(store->contains(message_id_of(n)), present) << "message " << n;
    }
    // A number seen in an earlier round was handed out: the store never goes back below it.
    if (!numbers.empty()) {
        EXPECT_GE(store->last_sequence_number(), numbers.rbegin()->first);
    }
    std::set<std::uint64_t> seen;
    std::uint64_t indexed_bytes = 0;
    store->for_each([&](const StoredMessage& m) {
        auto it = written.find(m.message_id);
        ASSERT_NE(it, written.end()) << "a message never written is indexed";
        EXPECT_EQ(store->read(m.message_id), content_of(it->second)) << "message " << it->second;
        EXPECT_EQ(m.size, content_of(it->second).size());
        EXPECT_TRUE(seen.insert(m.sequence_number).second) << "number " << m.sequence_number;
        auto [number, fresh] = numbers.emplace(m.sequence_number, m.message_id);
        EXPECT_TRUE(fresh || number->second == m.message_id)
            << "number " << m.sequence_number << " given to a second message";
        indexed_bytes += m.size;
    });
    EXPECT_EQ(store->bytes_used(), bytes_on_disk(dir));
    EXPECT_LE(indexed_bytes, store->bytes_used());
}

void run_crash_rounds(bool with_writer, std::uint64_t seed) {
    TempDir tmp;
    const test::CrashTestBase crash_base(tmp, "vorlane-store-crash-");
    const fs::path& base = crash_base.path();
    std::mt19937_64 random(seed);
    const int kRounds = rounds();
    // Each check reads every file, so the rounds move to a fresh directory now and then.
    constexpr std::uint32_t kStepsPerDirectory = 200;
    fs::path dir;
    std::uint32_t reported = 0;
    std::uint32_t total = 0;
    PresenceModel model;
    std::map<std::uint64_t, Hash32> numbers;
    std::chrono::nanoseconds step_time = std::chrono::microseconds(200);
    for (int round = 0; round < kRounds; ++round) {
        if (round == 0 || reported >= kStepsPerDirectory) {
            dir = base / ("store" + std::to_string(round));
            total += reported;
            reported = 0;
            model = {};
            numbers.clear();
        }
        {
            const std::uint32_t first = reported;
            // Let it finish 1 to 3 steps, then kill it at a random moment of the next one.
            test::run_and_kill([&] { return run_steps(dir, first, with_writer); },
                               test::root(tmp) / "child.stderr", 3, random, step_time, reported,
                               [&](std::uint32_t step) { model.apply(step); });
            if (testing::Test::HasFatalFailure()) return;
        }
        check(dir, model, reported, numbers, round, with_writer);
        if (testing::Test::HasFailure()) return;
    }
    EXPECT_GT(total + reported, static_cast<std::uint32_t>(kRounds));
}

TEST(PropagationStoreCrash, KilledAnywhereTheStoreReopensWithEveryReportedStep) {
    run_crash_rounds(false, 20240923);
}

// Removals left to the writer: whatever a kill cuts short, no message reported written and
// not removed is lost, and no number is given to a second message.
TEST(PropagationStoreCrash, RemovalsLeftToTheWriterNeverLoseAMessage) {
    run_crash_rounds(true, 20261216);
}

}  // namespace
