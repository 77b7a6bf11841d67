// The message store over temporary directories: what an opening indexes, numbers, reports and
// leaves alone; writes and removals with their failures; and the orders the engine walks,
// checked against a plain sort of the same entries.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "std/src/file_propagation_store.hpp"
#include "std/src/storage/batch_writer.hpp"
#include "std/tests/storage_test_util.hpp"

using namespace vorlane_core;
using namespace vorlane_std;
namespace fs = std::filesystem;
using vorlane_std::test::read_bytes;
using vorlane_std::test::TempDir;
using vorlane_std::test::write_bytes;

namespace {

Hash32 id_of(std::uint8_t fill, std::uint8_t last = 0) {
    Hash32 id;
    id.fill(fill);
    id[31] = last;
    return id;
}

DestinationHash destination_of(std::uint8_t fill) {
    DestinationHash d;
    d.bytes.fill(fill);
    return d;
}

// A message of `size` bytes for `destination`: its hash, then bytes that tell messages apart.
Bytes message(std::size_t size, const DestinationHash& destination, std::uint8_t salt = 0) {
    Bytes out(destination.bytes.begin(), destination.bytes.end());
    for (std::size_t i = out.size(); i < size; ++i)
        out.push_back(static_cast<std::uint8_t>(i * 7 + salt));
    return out;
}

std::string name_of(const Hash32& id, std::string_view fields) {
    return to_hex(id) + "_" + std::string(fields);
}

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

std::vector<StoredMessage> entries(const FilePropagationStore& store) {
    std::vector<StoredMessage> out;
    store.for_each([&](const StoredMessage& m) { out.push_back(m); });
    return out;
}

FilePropagationStore open_ok(const fs::path& dir, std::uint64_t limit = 1'000'000) {
    auto store = FilePropagationStore::open(dir, limit);
    if (!store) throw std::runtime_error("open failed");
    return std::move(*store);
}

std::string report_line(const fs::path& dir, std::string_view name) {
    return "Skipping unreadable storage entry: " + (dir / name).string();
}

TEST(PropagationStoreOpen, NewDirectoryIsEmptyAndPrivate) {
    TempDir tmp;
    const fs::path dir = test::root(tmp) / "data" / "messagestore";
    auto store = open_ok(dir);
    EXPECT_TRUE(store.empty());
    EXPECT_EQ(store.bytes_used(), 0u);
    EXPECT_EQ(store.last_sequence_number(), 0u);
    EXPECT_EQ(store.highest_sequence_number(), 0u);
    EXPECT_EQ(test::mode_of(dir), 0700u);
    EXPECT_EQ(store.byte_limit(), 1'000'000u);
}

TEST(PropagationStoreOpen, NumbersUnnumberedFilesOldestFirstAfterTheNumberedOnes) {
    TempDir tmp;
    const fs::path dir = test::root(tmp);
    const Hash32 a = id_of(0xAA), b = id_of(0x55), c = id_of(0x11), n3 = id_of(0x33),
                 n7 = id_of(0x77);
    write_bytes(dir / name_of(n3, "5_1_3"), message(100, destination_of(1)));
    write_bytes(dir / name_of(n7, "6_2_7"), message(60, destination_of(2)));
    write_bytes(dir / name_of(c, "20_4"), message(50, destination_of(3)));
    write_bytes(dir / name_of(a, "10_5"), message(48, destination_of(4)));
    write_bytes(dir / name_of(b, "10_6"), message(70, destination_of(5)));

    LogCapture log(kStorageTarget);
    auto store = open_ok(dir);
    EXPECT_TRUE(log.messages().empty()) << log.messages().front();
    EXPECT_EQ(store.size(), 5u);
    EXPECT_EQ(store.bytes_used(), 100u + 60 + 50 + 48 + 70);
    EXPECT_EQ(store.last_sequence_number(), 10u);
    EXPECT_EQ(store.highest_sequence_number(), 10u);
    EXPECT_EQ(store.find(b)->sequence_number, 8u);
    EXPECT_EQ(store.find(a)->sequence_number, 9u);
    EXPECT_EQ(store.find(c)->sequence_number, 10u);
    EXPECT_EQ(store.find(a)->stamp_value, 5u);
    EXPECT_EQ(store.find(a)->received_time, 10u);
    EXPECT_EQ(store.find(a)->destination_hash, destination_of(4));
    EXPECT_EQ(store.find(a)->size, 48u);
    EXPECT_EQ(listing(dir), (std::set<std::string>{name_of(n3, "5_1_3"), name_of(n7, "6_2_7"),
                                                   name_of(b, "10_6_8"), name_of(a, "10_5_9"),
                                                   name_of(c, "20_4_10")}));
    EXPECT_EQ(store.path_of(*store.find(c)), dir / name_of(c, "20_4_10"));
    EXPECT_EQ(store.read(c), message(50, destination_of(3)));

    // Reopened, the numbers are the names'.
    auto again = open_ok(dir);
    EXPECT_EQ(entries(again), entries(store));
    EXPECT_EQ(again.last_sequence_number(), 10u);
}

TEST(PropagationStoreOpen, UnusableEntriesAreReportedOnceAndLeftAlone) {
    TempDir tmp;
    const fs::path dir = test::root(tmp);
    const Hash32 good = id_of(0x42);
    write_bytes(dir / name_of(good, "7_1_1"), message(48, destination_of(9)));
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
    };
    auto file_of = [](std::size_t size) {
        return [size](const fs::path& p) { write_bytes(p, message(size, destination_of(1))); };
    };
    const std::vector<Case> cases = {
        {name_of(id_of(0x01), "7_1_2"), file_of(47)},
        {"not-a-message", file_of(100)},
        {name_of(id_of(0x02), "7_1_0"), file_of(100)},
        {name_of(id_of(0x03), "7_1_2_3"), file_of(100)},
        {name_of(id_of(0x04), "7_1_4"), [](const fs::path& p) { fs::create_directory(p); }},
        {name_of(id_of(0x05), "7_1_5"), [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
        {name_of(id_of(0x06), "7_1_6"),
         [](const fs::path& p) { fs::create_symlink("/nonexistent/target", p); }},
        {std::string("bad\xff") + "name", file_of(100)},
    };
    for (const Case& c : cases)
        c.make(dir / c.name);
    const auto before = listing(dir);

    LogCapture log(kStorageTarget);
    for (int round = 0; round < 2; ++round) {
        auto store = open_ok(dir);
        EXPECT_EQ(store.size(), 1u);
        EXPECT_TRUE(store.contains(good));
        EXPECT_EQ(store.bytes_used(), 48u);
        EXPECT_EQ(store.last_sequence_number(), 1u);
    }
    for (const Case& c : cases)
        EXPECT_EQ(log.count(report_line(dir, c.name)), 1u) << c.name;
    EXPECT_EQ(log.messages().size(), cases.size());
    EXPECT_EQ(listing(dir), before);
}

// A batch cut short by a crash after its temporary files were written, before their renames,
// and the sequence mark's replacement with it: the restart deletes those files, silently, and
// nothing else that merely looks like them.
TEST(PropagationStoreOpen, TheTemporaryFilesOfACrashedBatchAreDeletedAndNothingElse) {
    TempDir tmp;
    const fs::path dir = test::root(tmp) / "store";
    const fs::path outside = test::root(tmp) / "outside";
    write_bytes(outside, message(90, destination_of(7)));
    // The temporary names of a batch as the store's writer makes them, the sequence mark's,
    // and one of a single write.
    const std::string own = name_of(id_of(0x20), "30_1_12.tmp");
    std::set<std::string> gone = {"sequence.tmp", own};
    {
        auto store = open_ok(dir);
        ASSERT_TRUE(store.write(id_of(0x01), 5, 1, message(60, destination_of(1))));
        for (std::uint8_t i = 0; i < 3; ++i) {
            auto pending = store.reserve(id_of(0x10 + i), 30, 7, message(200, destination_of(2)));
            ASSERT_TRUE(pending);
            gone.insert(temp_path_for(pending->path).filename().string());
        }
    }
    ASSERT_EQ(gone.size(), 5u);
    for (const std::string& name : gone)
        write_bytes(dir / name, message(200, destination_of(2)));
    write_bytes(dir / "sequence.tmp", Bytes{'9', '\n'});
    const std::vector<std::string> look_alikes = {
        name_of(id_of(0x21), "30_1.tmp"),
        name_of(id_of(0x22), "030_1_12.tmp"),
        name_of(id_of(0x23), "+30_1_12.tmp"),
        name_of(id_of(0x24), "30.5_1_12.tmp"),
        name_of(id_of(0x25), "30_1_0.tmp"),
        name_of(id_of(0x26), "30_1_12.tmp.tmp"),
        "Sequence.tmp",
        "sequence.tmp.tmp",
        "notes.tmp",
        ".tmp",
    };
    std::string upper = name_of(id_of(0xAB), "30_1_12.tmp");
    std::transform(upper.begin(), upper.begin() + 64, upper.begin(), ::toupper);
    write_bytes(dir / upper, message(80, destination_of(3)));
    for (const std::string& name : look_alikes)
        write_bytes(dir / name, message(80, destination_of(3)));
    // Own names on what is not a regular file, and one a folder down.
    const std::string linked = name_of(id_of(0x30), "30_1_13.tmp");
    const std::string folder = name_of(id_of(0x31), "30_1_14.tmp");
    const std::string fifo = name_of(id_of(0x32), "30_1_15.tmp");
    fs::create_symlink(outside, dir / linked);
    fs::create_directory(dir / folder);
    write_bytes(dir / folder / own, message(80, destination_of(3)));
    ASSERT_EQ(::mkfifo((dir / fifo).c_str(), 0600), 0);
    std::set<std::string> kept;
    std::ranges::set_difference(listing(dir), gone, std::inserter(kept, kept.end()));

    LogCapture log(std::vector<std::string>{std::string(kStorageTarget),
                                            std::string(kPropagationStoreTarget)});
    auto store = open_ok(dir);
    EXPECT_TRUE(log.messages().empty()) << log.messages().front();
    EXPECT_EQ(listing(dir), kept);
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(store.bytes_used(), 60u);
    EXPECT_EQ(read_bytes(dir / folder / own), message(80, destination_of(3)));
    EXPECT_EQ(read_bytes(outside), message(90, destination_of(7)));
    EXPECT_TRUE(fs::is_symlink(dir / linked));
    // A replacement of the mark cut short is not the mark.
    EXPECT_EQ(store.last_sequence_number(), 1u);
}

TEST(PropagationStoreOpen, ReportsNameNoMoreThan32UnreadableEntriesAProcess) {
    TempDir tmp;
    const fs::path dir = test::root(tmp) / "store";
    fs::create_directories(dir);
    for (int i = 0; i < 40; ++i)
        write_bytes(dir / ("junk" + std::to_string(i)), message(60, destination_of(1)));
    // The bound is the process's: a process of its own starts from none named.
    test::Child child({STORAGE_CHILD, "store", dir.string()}, {}, test::root(tmp) / "child.stderr");
    std::vector<std::string> lines;
    for (auto line = child.read_line(); line; line = child.read_line()) {
        if (line->starts_with("end ")) {
            EXPECT_EQ(*line, "end 0");
            break;
        }
        lines.push_back(*line);
    }
    ASSERT_EQ(lines.size(), 33u) << child.stderr_text();
    for (int i = 0; i < 32; ++i)
        EXPECT_TRUE(lines[i].starts_with("Skipping unreadable storage entry: " + dir.string()))
            << lines[i];
    EXPECT_EQ(lines.back(),
              "32 unreadable storage entries named; further ones are skipped silently");
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(30)), 0);
}

TEST(PropagationStoreOpen, OfTwoFilesWithOneIdTheNewerStaysAndTheOlderGoes) {
    TempDir tmp;
    const fs::path dir = test::root(tmp);
    const Hash32 x = id_of(0x10), y = id_of(0x20);
    // A rewrite cut short between its rename and its deletion of the older file.
    write_bytes(dir / name_of(x, "9_3_4"), message(100, destination_of(1), 1));
    write_bytes(dir / name_of(x, "5_3_2"), message(90, destination_of(1), 2));
    // A numbered file wins over an unnumbered one, which is then not numbered.
    write_bytes(dir / name_of(y, "1_0"), message(80, destination_of(2), 3));
    write_bytes(dir / name_of(y, "2_0_3"), message(70, destination_of(2), 4));
    {
        auto store = open_ok(dir);
        EXPECT_EQ(store.size(), 2u);
        EXPECT_EQ(store.bytes_used(), 100u + 70);
        EXPECT_EQ(store.find(x)->sequence_number, 4u);
        EXPECT_EQ(store.read(x), message(100, destination_of(1), 1));
        EXPECT_EQ(store.find(y)->sequence_number, 3u);
        EXPECT_EQ(store.read(y), message(70, destination_of(2), 4));
        EXPECT_EQ(store.last_sequence_number(), 4u);
        EXPECT_EQ(listing(dir), (std::set<std::string>{name_of(x, "9_3_4"), name_of(y, "2_0_3")}));
        // So that a removed message stays removed.
        EXPECT_EQ(store.remove(x), RemoveOutcome::Removed);
    }
    EXPECT_FALSE(open_ok(dir).contains(x));
}

TEST(PropagationStoreOpen, NamesInAnotherFormAreServedUnderTheirOwnPath) {
    TempDir tmp;
    const fs::path dir = test::root(tmp);
    const Hash32 x = id_of(0x10);
    std::string upper = to_hex(x);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const std::string name = upper + "_+12.5_+3_+6";
    write_bytes(dir / name, message(64, destination_of(1)));
    auto store = open_ok(dir);
    ASSERT_TRUE(store.contains(x));
    EXPECT_EQ(store.find(x)->received_time, 12u);
    EXPECT_EQ(store.find(x)->sequence_number, 6u);
    EXPECT_EQ(store.path_of(*store.find(x)), dir / name);
    EXPECT_EQ(store.read(x), message(64, destination_of(1)));
    EXPECT_EQ(store.remove(x), RemoveOutcome::Removed);
    EXPECT_FALSE(fs::exists(dir / name));
}

TEST(PropagationStoreOpen, AFileInTheWayOfANumberKeepsItsNameUntilTheNextOpening) {
    TempDir tmp;
    const fs::path dir = test::root(tmp);
    const Hash32 x = id_of(0x10);
    write_bytes(dir / name_of(x, "5_1"), message(64, destination_of(1)));
    // A damaged file already holds the name the numbering would give: it is not destroyed.
    write_bytes(dir / name_of(x, "5_1_1"), message(20, destination_of(1)));
    LogCapture log(kStorageTarget);
    auto store = open_ok(dir);
    ASSERT_TRUE(store.contains(x));
    EXPECT_EQ(store.find(x)->sequence_number, 1u);
    EXPECT_EQ(store.path_of(*store.find(x)), dir / name_of(x, "5_1"));
    EXPECT_EQ(read_bytes(dir / name_of(x, "5_1_1")).size(), 20u);
    EXPECT_EQ(store.read(x), message(64, destination_of(1)));
    // The number it was given is not handed out again after a restart.
    fs::remove(dir / name_of(x, "5_1_1"));
    auto again = open_ok(dir);
    EXPECT_EQ(again.find(x)->sequence_number, 2u);
}

TEST(PropagationStoreOpen, FailsOnlyWhenTheDirectoryCannotBeMadeOrListed) {
    TempDir tmp;
    const fs::path file = test::root(tmp) / "file";
    write_bytes(file, message(48, destination_of(1)));
    EXPECT_EQ(FilePropagationStore::open(file, 10).error(), StorageError::Io);
    EXPECT_EQ(FilePropagationStore::open(file / "below", 10).error(), StorageError::Io);
    EXPECT_EQ(to_string(StorageError::Io), "storage I/O failed");
}

TEST(PropagationStoreWrite, WritesNamesAndReplacesWithinTheLimit) {
    TempDir tmp;
    const fs::path dir = test::root(tmp);
    auto store = open_ok(dir, 300);
    const Hash32 x = id_of(0x10), y = id_of(0x20);
    const Bytes first = message(100, destination_of(1), 1);
    ASSERT_TRUE(store.write(x, 1700000000, 14, first));
    EXPECT_EQ(listing(dir), std::set<std::string>{name_of(x, "1700000000_14_1")});
    EXPECT_EQ(test::mode_of(dir / name_of(x, "1700000000_14_1")), 0600u);
    EXPECT_EQ(store.read(x), first);
    EXPECT_EQ(*store.find(x), (StoredMessage{x, destination_of(1), 1700000000, 1, 100, 14}));

    struct Case {
        const char* what;
        Hash32 id;
        std::size_t size;
        std::optional<StorageError> error;
    };
    const std::vector<Case> cases = {
        {"too short", y, 47, StorageError::Corrupt},
        {"past the limit", y, 201, StorageError::Full},
        {"exactly to the limit", y, 200, std::nullopt},
        {"any more", id_of(0x30), 48, StorageError::Full},
        // A replacement counts only the difference.
        {"replacing", x, 100, std::nullopt},
        {"replacing, larger", x, 101, StorageError::Full},
    };
    for (const Case& c : cases) {
        auto written = store.write(c.id, 1700000001, 3, message(c.size, destination_of(2), 9));
        if (c.error)
            EXPECT_EQ(written.error(), *c.error) << c.what;
        else
            EXPECT_TRUE(written) << c.what;
    }
    EXPECT_EQ(store.bytes_used(), 300u);
    EXPECT_EQ(store.size(), 2u);
    // The replacement took the next number and a name of its own; the older file is gone.
    EXPECT_EQ(store.find(x)->sequence_number, 3u);
    EXPECT_EQ(store.find(x)->destination_hash, destination_of(2));
    EXPECT_EQ(listing(dir),
              (std::set<std::string>{name_of(y, "1700000001_3_2"), name_of(x, "1700000001_3_3")}));
    EXPECT_EQ(entries(open_ok(dir, 300)), entries(store));
}

TEST(PropagationStoreWrite, ALimitBelowWhatIsHeldOpensAndRefusesUntilRoomIsMade) {
    TempDir tmp;
    const fs::path dir = test::root(tmp);
    {
        auto store = open_ok(dir, 1000);
        ASSERT_TRUE(store.write(id_of(1), 1, 0, message(400, destination_of(1))));
        ASSERT_TRUE(store.write(id_of(2), 2, 0, message(400, destination_of(1))));
    }
    auto store = open_ok(dir, 500);
    EXPECT_EQ(store.size(), 2u);
    EXPECT_EQ(store.bytes_used(), 800u);
    EXPECT_EQ(store.write(id_of(3), 3, 0, message(150, destination_of(1))).error(),
              StorageError::Full);
    EXPECT_EQ(store.remove(id_of(1)), RemoveOutcome::Removed);
    EXPECT_EQ(store.write(id_of(3), 3, 0, message(150, destination_of(1))).error(),
              StorageError::Full);
    EXPECT_EQ(store.remove(id_of(2)), RemoveOutcome::Removed);
    EXPECT_TRUE(store.write(id_of(3), 3, 0, message(150, destination_of(1))));
    EXPECT_EQ(store.bytes_used(), 150u);
}

TEST(PropagationStoreWrite, AFailedWriteChangesNothing) {
    TempDir tmp;
    const fs::path dir = test::root(tmp);
    auto store = open_ok(dir);
    const Hash32 x = id_of(0x10), y = id_of(0x20);
    ASSERT_TRUE(store.write(x, 5, 1, message(60, destination_of(1))));
    // A directory where the next write's temporary file goes, for a new id and for a
    // replacement.
    fs::create_directory(dir / (name_of(y, "6_1_2") + ".tmp"));
    fs::create_directory(dir / (name_of(x, "6_1_3") + ".tmp"));
    const auto files = listing(dir);
    const auto before = entries(store);
    EXPECT_EQ(store.write(y, 6, 1, message(70, destination_of(2))).error(), StorageError::Io);
    EXPECT_EQ(store.write(x, 6, 1, message(70, destination_of(2))).error(), StorageError::Io);
    EXPECT_EQ(entries(store), before);
    EXPECT_EQ(store.bytes_used(), 60u);
    EXPECT_EQ(listing(dir), files);
    EXPECT_EQ(store.read(x), message(60, destination_of(1)));
    // The numbers the failures took are not reused.
    ASSERT_TRUE(store.write(y, 7, 1, message(70, destination_of(2))));
    EXPECT_EQ(store.find(y)->sequence_number, 4u);
}

// Messages taken in hand count against the limit at once, are written by the batch writer off
// the caller's thread, and enter the index only when committed; a file that could not be
// written is released, leaves nothing on disk and does not hold up the rest of its batch.
TEST(PropagationStoreWrite, ReservedMessagesAreIndexedOnlyOnceWrittenAndCommitted) {
    TempDir tmp;
    const fs::path dir = test::root(tmp);
    auto store = open_ok(dir, 250);
    const Hash32 x = id_of(0x10), y = id_of(0x20), z = id_of(0x30), w = id_of(0x40);
    const Bytes mx = message(60, destination_of(1)), my = message(70, destination_of(2)),
                mz = message(80, destination_of(3));
    auto px = store.reserve(x, 5, 1, mx);
    auto py = store.reserve(y, 6, 2, my);
    auto pz = store.reserve(z, 7, 3, mz);
    ASSERT_TRUE(px && py && pz);
    EXPECT_EQ(store.bytes_reserved(), 210u);
    EXPECT_EQ(store.bytes_used(), 0u);
    // In hand is taken: 210 + 60 passes the limit of 250.
    EXPECT_EQ(store.reserve(w, 8, 0, message(60, destination_of(4))).error(), StorageError::Full);
    EXPECT_EQ(store.reserve(w, 8, 0, message(40, destination_of(4))).error(),
              StorageError::Corrupt);
    EXPECT_FALSE(store.contains(x));
    EXPECT_EQ(px->entry.sequence_number, 1u);
    EXPECT_EQ(pz->entry.sequence_number, 3u);
    EXPECT_EQ(py->path, dir / name_of(y, "6_2_2"));
    // y's temporary file cannot be made.
    fs::create_directory(dir / (name_of(y, "6_2_2") + ".tmp"));

    BatchFileWriter writer("store-test", 0600);
    std::atomic<int> woken{0};
    writer.on_outcomes([&] { ++woken; });
    // Handed over without waking the writer, as a hook under the node-core lock does: they go
    // once it is woken.
    for (const auto* p : {&*px, &*py, &*pz})
        writer.submit({p->entry.sequence_number, p->path,
                       p == &*px   ? mx
                       : p == &*py ? my
                                   : mz},
                      BatchFileWriter::Wake::Later);
    writer.wake();
    std::vector<BatchFileWriter::Outcome> outcomes;
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto more = writer.take_outcomes();
            outcomes.insert(outcomes.end(), std::make_move_iterator(more.begin()),
                            std::make_move_iterator(more.end()));
            return outcomes.size() == 3;
        },
        std::chrono::seconds(10)));
    // The writer wakes its owner after it has queued the outcomes, so the call may still come.
    EXPECT_TRUE(test::wait_until([&] { return woken.load() >= 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(writer.in_flight(), 0u);
    ASSERT_EQ(outcomes[0].ticket, 1u);
    ASSERT_EQ(outcomes[2].ticket, 3u);
    EXPECT_TRUE(outcomes[0].written);
    ASSERT_FALSE(outcomes[1].written);
    EXPECT_EQ(outcomes[1].written.error().step, ReplaceStep::Write);
    EXPECT_TRUE(outcomes[2].written);

    store.commit(*px);
    store.release(*py);
    EXPECT_EQ(store.read(x), mx);
    EXPECT_FALSE(store.contains(y));
    EXPECT_FALSE(store.contains(z));
    EXPECT_EQ(store.bytes_used(), 60u);
    EXPECT_EQ(store.bytes_reserved(), 80u);
    store.commit(*pz);
    EXPECT_EQ(store.bytes_reserved(), 0u);
    EXPECT_EQ(store.bytes_used(), 140u);
    EXPECT_EQ(store.highest_sequence_number(), 3u);
    EXPECT_EQ(listing(dir),
              (std::set<std::string>{name_of(x, "5_1_1"), name_of(y, "6_2_2") + ".tmp",
                                     name_of(z, "7_3_3")}));
    // What a restart finds is what was committed.
    fs::remove(dir / (name_of(y, "6_2_2") + ".tmp"));
    auto reopened = open_ok(dir, 250);
    EXPECT_EQ(entries(reopened), entries(store));
    // The number y took is not handed out again.
    ASSERT_TRUE(store.write(w, 9, 0, message(60, destination_of(4))));
    EXPECT_EQ(store.find(w)->sequence_number, 4u);
}

TEST(PropagationStoreRemove, AFailedDeletionKeepsTheEntry) {
    TempDir tmp;
    const fs::path dir = test::root(tmp);
    auto store = open_ok(dir);
    const Hash32 x = id_of(0x10);
    ASSERT_TRUE(store.write(x, 5, 1, message(60, destination_of(1))));
    ASSERT_TRUE(store.write(id_of(0x20), 5, 1, message(50, destination_of(1))));
    const fs::path path = store.path_of(*store.find(x));
    // Something the deletion cannot take away stands at the file's name.
    fs::remove(path);
    fs::create_directory(path);
    write_bytes(path / "inside", message(48, destination_of(1)));
    EXPECT_EQ(store.remove(x).error(), StorageError::Io);
    EXPECT_TRUE(store.contains(x));
    EXPECT_EQ(store.bytes_used(), 110u);
    // Gone already counts as removed.
    fs::remove_all(path);
    EXPECT_EQ(store.remove(x), RemoveOutcome::Removed);
    EXPECT_EQ(store.remove(x), RemoveOutcome::NotPresent);
    EXPECT_EQ(store.bytes_used(), 50u);
    EXPECT_EQ(store.read(x).error(), StorageError::NotFound);
}

// With a writer, a removal changes the index at once and leaves the disk to the writer, in
// order with what it was handed before: the sequence mark first when the newest number leaves,
// then the file. A mark that cannot be written keeps the file, which the next opening finds
// again (served again, its number kept); a file that cannot be deleted is reported.
TEST(PropagationStoreRemove, AWriterDoesTheDiskWorkAfterTheIndexChanged) {
    TempDir tmp;
    const fs::path dir = test::root(tmp);
    LogCapture log(kPropagationStoreTarget);
    auto store = open_ok(dir);
    const Hash32 x = id_of(0x10), y = id_of(0x20), z = id_of(0x30), w = id_of(0x40);
    ASSERT_TRUE(store.write(x, 5, 1, message(60, destination_of(1))));
    ASSERT_TRUE(store.write(y, 5, 1, message(70, destination_of(1))));
    auto writer = std::make_shared<BatchFileWriter>("store-test", 0600);
    store.hand_removals_to(writer);
    const fs::path y_path = store.path_of(*store.find(y));

    // A message in hand whose file the writer has yet to write, and the newest stored one
    // removed behind it: the mark covers the number in hand too.
    const Bytes mz = message(80, destination_of(2));
    auto pz = store.reserve(z, 6, 0, mz);
    ASSERT_TRUE(pz);
    writer->submit({1, pz->path, mz});
    EXPECT_EQ(store.remove(y), RemoveOutcome::Removed);
    EXPECT_FALSE(store.contains(y));
    EXPECT_EQ(store.bytes_used(), 60u);
    EXPECT_EQ(store.remove(y), RemoveOutcome::NotPresent);
    ASSERT_TRUE(writer->wait_idle(std::chrono::seconds(10)));
    ASSERT_EQ(writer->take_outcomes().size(), 1u);
    store.commit(*pz);
    EXPECT_FALSE(fs::exists(y_path));
    EXPECT_EQ(read_bytes(dir / "sequence"), (Bytes{'3', '\n'}));
    EXPECT_EQ(store.remove(x), RemoveOutcome::Removed);
    ASSERT_TRUE(writer->wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(listing(dir), (std::set<std::string>{"sequence", name_of(z, "6_0_3")}));

    // The mark cannot be replaced: the newest file stays for the next opening to find.
    ASSERT_TRUE(store.write(w, 7, 0, message(90, destination_of(3))));
    fs::create_directories(dir / "sequence.tmp" / "inner");
    EXPECT_EQ(store.remove(w), RemoveOutcome::Removed);
    ASSERT_TRUE(writer->wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(log.count("cannot write " + (dir / "sequence").string()), 1u);
    EXPECT_TRUE(fs::exists(dir / name_of(w, "7_0_4")));
    fs::remove_all(dir / "sequence.tmp");

    // A file the writer cannot delete is reported.
    const fs::path z_path = store.path_of(*store.find(z));
    fs::remove(z_path);
    fs::create_directory(z_path);
    write_bytes(z_path / "inside", message(48, destination_of(2)));
    EXPECT_EQ(store.remove(z), RemoveOutcome::Removed);
    ASSERT_TRUE(writer->wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(log.count("cannot delete message file " + z_path.string()), 1u);
    fs::remove_all(z_path);

    auto reopened = open_ok(dir);
    ASSERT_EQ(entries(reopened).size(), 1u);
    EXPECT_EQ(reopened.find(w)->sequence_number, 4u);
    EXPECT_EQ(reopened.last_sequence_number(), 4u);
}

// Opened again while its removals still wait for the writer, as after a kill between the index
// change and the disk work: every message not removed is there, the removed ones are back
// (served again), and no number handed out is handed out again. Once the writer has caught up
// the removals hold, and the mark keeps the newest number.
TEST(PropagationStoreRemove, ReopenedBeforeTheWriterCaughtUpLosesNothing) {
    TempDir tmp;
    const fs::path dir = test::root(tmp) / "store";
    auto store = open_ok(dir);
    const Hash32 a = id_of(0x11), b = id_of(0x22), c = id_of(0x33);
    for (const Hash32& id : {a, b, c})
        ASSERT_TRUE(store.write(id, 5, 1, message(60, destination_of(id[0]))));
    const std::set<std::string> before = listing(dir);

    // The writer is held in its outcome callback after one file, so what comes next waits.
    std::mutex m;
    std::condition_variable changed;
    bool held = false, released = false;
    auto writer = std::make_shared<BatchFileWriter>("store-test", 0600);
    writer->on_outcomes([&] {
        std::unique_lock lock(m);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    });
    writer->submit({1, test::root(tmp) / "elsewhere", Bytes{1}});
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
    }
    const auto release = [&] {
        std::lock_guard lock(m);
        released = true;
        changed.notify_all();
    };
    // Whatever fails below, the writer is let go before it is waited for.
    struct ReleaseAtEnd {
        std::function<void()> release;
        ~ReleaseAtEnd() { release(); }
    } release_at_end{release};
    store.hand_removals_to(writer);
    EXPECT_EQ(store.remove(c), RemoveOutcome::Removed);  // the newest: the mark goes first
    EXPECT_EQ(store.remove(a), RemoveOutcome::Removed);
    EXPECT_EQ(listing(dir), before);
    {
        auto reopened = open_ok(dir);
        EXPECT_EQ(entries(reopened).size(), 3u);
        EXPECT_EQ(reopened.last_sequence_number(), 3u);
        const Bytes next = message(60, destination_of(4));
        auto pending = reopened.reserve(id_of(0x44), 6, 0, next);
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->entry.sequence_number, 4u);
    }
    release();
    ASSERT_TRUE(writer->wait_idle(std::chrono::seconds(10)));
    auto after = open_ok(dir);
    ASSERT_EQ(entries(after).size(), 1u);
    EXPECT_TRUE(after.contains(b));
    EXPECT_EQ(after.last_sequence_number(), 3u);
}

// A mark that could not be written is not taken for written: the next removal of the newest
// file writes it first, or keeps its file. Messages 1-3 are stored and 4 is in hand; 3 goes
// while the mark cannot be replaced (its file stays), then 4 is stored, offered to peers under
// its number, and removed. Opened again, the store hands out no number up to 4 a second time,
// whether the disk took the mark at the second try or refused it again.
TEST(PropagationStoreRemove, AMarkThatFailedIsWrittenBeforeTheNextNewestFileGoes) {
    struct Case {
        const char* what;
        bool fails_again;
        std::set<std::uint8_t> found_again;
    };
    const Case cases[] = {
        {"the mark fails once", false, {0x11, 0x22, 0x33}},
        {"the mark keeps failing", true, {0x11, 0x22, 0x33, 0x44}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path dir = test::root(tmp);
        LogCapture log(kPropagationStoreTarget);
        auto store = open_ok(dir);
        for (std::uint8_t fill : {0x11, 0x22, 0x33})
            ASSERT_TRUE(store.write(id_of(fill), 5, 0, message(60, destination_of(fill))));
        auto writer = std::make_shared<BatchFileWriter>("store-test", 0600);
        store.hand_removals_to(writer);
        const Bytes m4 = message(60, destination_of(0x44));
        auto p4 = store.reserve(id_of(0x44), 6, 0, m4);
        ASSERT_TRUE(p4);
        ASSERT_EQ(p4->entry.sequence_number, 4u);

        fs::create_directories(dir / "sequence.tmp" / "inner");
        EXPECT_EQ(store.remove(id_of(0x33)), RemoveOutcome::Removed);
        ASSERT_TRUE(writer->wait_idle(std::chrono::seconds(10)));
        EXPECT_EQ(log.count("cannot write " + (dir / "sequence").string()), 1u);
        if (!c.fails_again) fs::remove_all(dir / "sequence.tmp");

        writer->submit({1, p4->path, m4});
        ASSERT_TRUE(writer->wait_idle(std::chrono::seconds(10)));
        ASSERT_EQ(writer->take_outcomes().size(), 1u);
        store.commit(*p4);
        EXPECT_EQ(store.remove(id_of(0x44)), RemoveOutcome::Removed);
        ASSERT_TRUE(writer->wait_idle(std::chrono::seconds(10)));
        fs::remove_all(dir / "sequence.tmp");

        auto reopened = open_ok(dir);
        std::set<std::uint8_t> found;
        for (const StoredMessage& m : entries(reopened))
            found.insert(m.message_id[0]);
        EXPECT_EQ(found, c.found_again);
        const Bytes next = message(60, destination_of(0x55));
        auto pending = reopened.reserve(id_of(0x55), 7, 0, next);
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->entry.sequence_number, 5u);
    }
}

// Without a writer the same holds at once: a removal whose mark cannot be written fails and
// keeps its message, and succeeds once the mark can be written.
TEST(PropagationStoreRemove, WithoutAWriterAMarkThatFailsKeepsTheNewestMessage) {
    TempDir tmp;
    const fs::path dir = test::root(tmp);
    LogCapture log(kPropagationStoreTarget);
    auto store = open_ok(dir);
    for (std::uint8_t fill : {0x11, 0x22})
        ASSERT_TRUE(store.write(id_of(fill), 5, 0, message(60, destination_of(fill))));
    fs::create_directories(dir / "sequence.tmp" / "inner");
    EXPECT_EQ(store.remove(id_of(0x22)).error(), StorageError::Io);
    EXPECT_TRUE(store.contains(id_of(0x22)));
    EXPECT_EQ(store.bytes_used(), 120u);
    fs::remove_all(dir / "sequence.tmp");
    EXPECT_EQ(store.remove(id_of(0x22)), RemoveOutcome::Removed);
    EXPECT_EQ(read_bytes(dir / "sequence"), (Bytes{'2', '\n'}));
    EXPECT_EQ(open_ok(dir).last_sequence_number(), 2u);
}

// The writer keeps the order of everything it is handed, whatever its kind; a replacement
// that waits gives way to a later one of the same file; and what is handed over before the
// writer goes is done, apart from new files still waiting.
TEST(BatchWriter, WorkIsDoneInTheOrderItCame) {
    TempDir tmp;
    const fs::path dir = test::root(tmp);
    const Bytes a = message(50, destination_of(1)), b = message(60, destination_of(2));
    {
        BatchFileWriter writer("writer-test", 0600);
        writer.submit({1, dir / "first", a});
        writer.remove({dir / "first", std::nullopt, {}});
        writer.remove({dir / "second", std::nullopt, {}});
        writer.submit({2, dir / "second", b});
        for (std::uint8_t i = 0; i < 20; ++i)
            writer.replace({dir / "replaced", Bytes{i}, 0600, {}});
        ASSERT_TRUE(writer.wait_idle(std::chrono::seconds(10)));
        EXPECT_EQ(writer.take_outcomes().size(), 2u);
        EXPECT_FALSE(fs::exists(dir / "first"));
        EXPECT_EQ(read_bytes(dir / "second"), b);
        EXPECT_EQ(read_bytes(dir / "replaced"), Bytes{19});
        writer.remove({dir / "second", std::nullopt, {}});
        writer.replace({dir / "replaced", Bytes{42}, 0600, {}});
    }
    EXPECT_FALSE(fs::exists(dir / "second"));
    EXPECT_EQ(read_bytes(dir / "replaced"), Bytes{42});
}

TEST(PropagationStoreRead, AFileThatCannotBeReadIsIo) {
    TempDir tmp;
    const fs::path dir = test::root(tmp);
    auto store = open_ok(dir);
    const Hash32 x = id_of(0x10);
    ASSERT_TRUE(store.write(x, 5, 1, message(60, destination_of(1))));
    fs::remove(store.path_of(*store.find(x)));
    EXPECT_EQ(store.read(x).error(), StorageError::Io);
}

TEST(PropagationStoreSequence, NumbersOfRemovedMessagesAreNotHandedOutAgain) {
    TempDir tmp;
    const fs::path dir = test::root(tmp);
    {
        auto store = open_ok(dir);
        for (std::uint8_t i = 1; i <= 3; ++i)
            ASSERT_TRUE(store.write(id_of(i), i, 0, message(50, destination_of(1))));
        // A peer that has seen up to 3 is past the newest message, which the recipient has
        // now taken away.
        EXPECT_EQ(store.remove(id_of(3)), RemoveOutcome::Removed);
        EXPECT_EQ(store.remove(id_of(1)), RemoveOutcome::Removed);
        EXPECT_EQ(store.highest_sequence_number(), 2u);
    }
    auto store = open_ok(dir);
    EXPECT_EQ(store.last_sequence_number(), 3u);
    ASSERT_TRUE(store.write(id_of(4), 4, 0, message(50, destination_of(1))));
    EXPECT_EQ(store.find(id_of(4))->sequence_number, 4u);
    EXPECT_EQ(store.count_after_sequence(3), 1u);

    // A mark that does not read leaves the numbering to the files, with a warning.
    write_bytes(dir / "sequence", Bytes{'x', '\n'});
    LogCapture log(kPropagationStoreTarget);
    auto reopened = open_ok(dir);
    EXPECT_EQ(reopened.last_sequence_number(), 4u);
    EXPECT_EQ(log.count((dir / "sequence").string() + " does not hold a sequence number"), 1u);
}

// A model of the store's orders: the same entries sorted plainly.
struct OrderModel {
    std::map<Hash32, StoredMessage> by_id;

    std::vector<Hash32> ids(auto&& keep, auto&& less) const {
        std::vector<StoredMessage> v;
        for (const auto& [id, m] : by_id)
            if (keep(m)) v.push_back(m);
        std::stable_sort(v.begin(), v.end(), less);
        std::vector<Hash32> out;
        for (const auto& m : v)
            out.push_back(m.message_id);
        return out;
    }
};

template <class Walk>
std::vector<Hash32> walked(Walk&& walk) {
    std::vector<Hash32> out;
    walk([&](const StoredMessage& m) { out.push_back(m.message_id); });
    return out;
}

void expect_orders(const FilePropagationStore& store, const OrderModel& model, std::uint64_t now,
                   std::uint64_t cursor, const DestinationHash& d) {
    const auto all = [](const StoredMessage&) { return true; };
    const auto by_id = [](const StoredMessage& a, const StoredMessage& b) {
        return a.message_id < b.message_id;
    };
    EXPECT_EQ(walked([&](auto v) { store.for_each(v); }), model.ids(all, by_id));
    EXPECT_EQ(walked([&](auto v) { store.for_each_after_sequence(cursor, v); }),
              model.ids([&](const StoredMessage& m) { return m.sequence_number > cursor; },
                        [](const StoredMessage& a, const StoredMessage& b) {
                            return a.sequence_number < b.sequence_number;
                        }));
    EXPECT_EQ(store.count_after_sequence(cursor),
              model.ids([&](const StoredMessage& m) { return m.sequence_number > cursor; }, by_id)
                  .size());
    EXPECT_EQ(walked([&](auto v) { store.for_each_for_destination(d, v); }),
              model.ids([&](const StoredMessage& m) { return m.destination_hash == d; }, by_id));
    EXPECT_EQ(walked([&](auto v) { store.for_each_by_eviction_score(now, v); }),
              model.ids(all, [&](const StoredMessage& a, const StoredMessage& b) {
                  const double x = message_eviction_score(a.size, a.received_time, now);
                  const double y = message_eviction_score(b.size, b.received_time, now);
                  if (x != y) return x > y;
                  return a.message_id < b.message_id;
              }));
}

TEST(PropagationStoreOrders, EvictionPutsTheOldAndLargeFirstAndTiesByIdOrder) {
    TempDir tmp;
    auto store = open_ok(test::root(tmp), 1'000'000);
    const std::uint64_t now = 100 * 86400;
    const std::uint64_t day = 86400;
    // Scores 20 000 (10 000 bytes, eight days), 15 000 (15 000 bytes, one day), then two of
    // 5 000 (young, by size alone), the smaller id first.
    ASSERT_TRUE(store.write(id_of(0x01), now - day, 0, message(15000, destination_of(1))));
    ASSERT_TRUE(store.write(id_of(0x02), now - 8 * day, 0, message(10000, destination_of(1))));
    ASSERT_TRUE(store.write(id_of(0x04), now, 0, message(5000, destination_of(1))));
    ASSERT_TRUE(store.write(id_of(0x03), now + 50, 0, message(5000, destination_of(1))));
    EXPECT_EQ(walked([&](auto v) { store.for_each_by_eviction_score(now, v); }),
              (std::vector<Hash32>{id_of(0x02), id_of(0x01), id_of(0x03), id_of(0x04)}));
    // A visitor that returns false ends the walk.
    std::vector<Hash32> first_two;
    store.for_each_by_eviction_score(now, [&](const StoredMessage& m) {
        first_two.push_back(m.message_id);
        return first_two.size() < 2;
    });
    EXPECT_EQ(first_two, (std::vector<Hash32>{id_of(0x02), id_of(0x01)}));
}

// Writes, replacements and removals at random, over entries with many equal sizes, times and
// destinations; after each step every order matches the model.
TEST(PropagationStoreOrders, EveryWalkMatchesAPlainSortThroughWritesAndRemovals) {
    TempDir tmp;
    const fs::path dir = test::root(tmp);
    std::mt19937_64 random(7);
    // Files written directly, then opened: the orders as an opening builds them.
    OrderModel model;
    for (int i = 0; i < 150; ++i) {
        StoredMessage m;
        m.message_id = id_of(static_cast<std::uint8_t>(random() % 4), static_cast<std::uint8_t>(i));
        m.message_id[5] = static_cast<std::uint8_t>(random());
        m.destination_hash = destination_of(static_cast<std::uint8_t>(random() % 5));
        m.received_time = 1'000'000 + (random() % 8) * 100'000;
        m.size = static_cast<std::uint32_t>(48 + (random() % 6) * 40);
        m.stamp_value = static_cast<std::uint8_t>(random());
        m.sequence_number = 1 + random() % 1000;
        if (std::any_of(model.by_id.begin(), model.by_id.end(), [&](const auto& e) {
                return e.second.sequence_number == m.sequence_number;
            }))
            continue;
        write_bytes(dir / format_message_file_name(m.message_id, m.received_time, m.stamp_value,
                                                   m.sequence_number),
                    message(m.size, m.destination_hash));
        model.by_id[m.message_id] = m;
    }
    auto store = open_ok(dir, 1'000'000'000);
    for (const auto& [id, m] : model.by_id)
        ASSERT_EQ(*store.find(id), m);
    const std::uint64_t nows[] = {0, 1'200'000, 2'000'000, 5'000'000};
    for (int step = 0; step < 60; ++step) {
        const std::uint64_t now = nows[step % 4];
        expect_orders(store, model, now, random() % 1000, destination_of(step % 5));
        if (testing::Test::HasFailure()) return;
        auto pick = model.by_id.begin();
        std::advance(pick, static_cast<long>(random() % model.by_id.size()));
        if (step % 3 == 0) {
            ASSERT_EQ(store.remove(pick->first), RemoveOutcome::Removed);
            model.by_id.erase(pick);
            continue;
        }
        // A new message, or a replacement of one held.
        StoredMessage m;
        m.message_id = step % 3 == 1 ? id_of(0x80, static_cast<std::uint8_t>(step)) : pick->first;
        m.destination_hash = destination_of(static_cast<std::uint8_t>(random() % 5));
        m.received_time = 1'000'000 + (random() % 8) * 100'000;
        m.size = static_cast<std::uint32_t>(48 + (random() % 6) * 40);
        m.stamp_value = 1;
        ASSERT_TRUE(
            store.write(m.message_id, m.received_time, 1, message(m.size, m.destination_hash)));
        m.sequence_number = store.last_sequence_number();
        model.by_id[m.message_id] = m;
    }
    EXPECT_EQ(entries(open_ok(dir, 1)), entries(store));
}

TEST(MessageFileNames, FormatWritesWhatTheParserReads) {
    const Hash32 id = id_of(0xAB, 0x01);
    const std::string name = format_message_file_name(id, 1700000000, 14, 37);
    EXPECT_EQ(name, to_hex(id) + "_1700000000_14_37");
    auto parsed = parse_message_file_name(name);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (MessageFileName{id, 1700000000, 14, 37}));
}

}  // namespace
