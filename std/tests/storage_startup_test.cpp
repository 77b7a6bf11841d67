// The storage directory end to end: the start-up, its failures, the lock, file modes, and the
// flush with its counter-checked clearing and the known-destination bound.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/src/destination.hpp"
#include "core/src/node/node.hpp"
#include "core/tests/known_model.hpp"
#include "std/src/storage/storage.hpp"
#include "std/src/storage/table_files.hpp"
#include "std/tests/storage_test_util.hpp"

using namespace vorlane_core;
using namespace vorlane_std;
namespace fs = std::filesystem;
using vorlane_std::LogCapture;
using vorlane_std::test::mode_of;
using vorlane_std::test::read_bytes;
using vorlane_std::test::TempDir;
using vorlane_std::test::write_bytes;

namespace {

// Builds a destination hash from n in big-endian order in the first four bytes, with the other
// bytes left at their default. For example, n = 0x01020304 gives bytes 01 02 03 04, so distinct
// 32-bit numbers give distinct hashes.
DestinationHash dest(std::uint32_t n) {
    DestinationHash d;
    for (int i = 0; i < 4; ++i)
        d.bytes[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return d;
}

// Makes a full identity from a seeded generator and keeps only its public key, so the result has
// no private half. The same seed always gives the same key.
Identity public_identity(std::uint64_t seed) {
    SeededRandom rng(seed);
    return *Identity::from_public_key(Identity::from_rng(rng).public_key_bytes());
}

// A record shaped like one read back from an earlier run's file. The packet hash is 32 bytes of
// 0xEE and the extra is number 7, so it differs from an entry the flush creates, which has a zero
// hash and a default extra.
KnownDestination disk_entry(std::uint64_t seed, double time) {
    KnownDestination e;
    e.time = time;
    e.packet_hash = Bytes(32, 0xEE);
    e.public_key = public_identity(seed).public_key_bytes();
    e.extra = KnownDestinationExtra::number(7);
    return e;
}

// Each test gets a fresh temporary root, with the storage directory two levels below it, so
// opening must create the missing parents. The fixed seed makes generated identities repeat from
// run to run, and the capture records only the storage and builder log targets.
class StorageStartupTest : public testing::Test {
protected:
    StorageStartupTest() : dir_(vorlane_std::test::root(tmp_) / "node" / "storage") {}

    std::expected<OpenedStorage, DriverError> open(
        std::optional<Identity> identity = std::nullopt,
        TableCapacities caps = TableCapacities::default_profile()) {
        // Each call opens the directory afresh, so a second call while an earlier storage still
        // lives meets the lock.
        return FileStorage::open({dir_, caps, std::move(identity), {}}, rng_);
    }
    fs::path path(std::string_view name) const { return dir_ / name; }

    TempDir tmp_;
    fs::path dir_;
    SeededRandom rng_{42};
    LogCapture log_{
        std::vector<std::string>{std::string(kStorageTarget), std::string(kBuilderTarget)}};
};

// The first start writes a new identity and the second start reads it back. The scoped block
// destroys the first storage before reopening, because a live storage holds the directory's lock.
TEST_F(StorageStartupTest, EmptyDirectoryGetsANewIdentityThatTheNextStartLoads) {
    IdentityHash first;
    {
        auto opened = open();
        ASSERT_TRUE(opened) << opened.error();
        first = opened->identity.hash();
        // The identity file must be exactly 64 bytes; the identity failures test shows a 63-byte
        // file refused.
        EXPECT_EQ(read_bytes(path("transport_identity")).size(), 64u);
        EXPECT_EQ(log_.messages(log::Level::Info),
                  (std::vector<std::string>{
                      "Generated new transport identity: " + first.hex().substr(0, 16),
                      "IDENTITY node=" + first.hex()}));
        // Besides the log lines, the identity is published as one structured event carrying a
        // single node field.
        auto events = log_.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, "IDENTITY");
        EXPECT_EQ(events[0].fields,
                  (std::vector<std::pair<std::string, std::string>>{{"node", first.hex()}}));
        EXPECT_TRUE(opened->storage.known_destinations().empty());
        EXPECT_NE(opened->storage.ratchet_persistence(), nullptr);
    }
    // Clearing the log lets the second start be checked alone: it logs "Loaded" where the first
    // logged "Generated".
    log_.clear();
    auto again = open();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->identity.hash(), first);
    EXPECT_EQ(log_.messages(log::Level::Info),
              (std::vector<std::string>{"Loaded transport identity: " + first.hex().substr(0, 16),
                                        "IDENTITY node=" + first.hex()}));
}

// Tables and ratchet files written before the start are all loaded. Loading leaves both dirty
// flags clear, so a later flush does not rewrite what came from disk.
TEST_F(StorageStartupTest, SavedTablesAndRatchetsFillTheStorageWithoutMarkingItDirty) {
    ASSERT_TRUE(create_private_dirs(dir_));
    KnownDestinationMap saved{{dest(1), disk_entry(1, 100)}, {dest(2), disk_entry(2, 200)}};
    // The entry stays in the loaded map, as the whole-map comparison shows, but get_known_identity
    // returns null for it.
    saved[dest(2)].public_key.fill(0);  // no identity can be made of it
    saved[dest(1)].app_data = Bytes{'a'};
    write_bytes(path("known_destinations"), encode_known_destinations(saved));
    PacketHash h{};
    h.fill(4);
    // The same hash is written twice, yet the log reports 1 hash, so repeated hashes collapse into
    // one on load.
    write_bytes(path("packet_hashlist"), encode_packet_hashlist(std::vector{h, h}));
    FileRatchetStore files = FileRatchetStore::in(dir_);
    RatchetPublicKey ratchet{};
    ratchet.fill(9);
    ASSERT_TRUE(files.write_known_ratchet(dest(3), ratchet, 1.5));
    ASSERT_TRUE(files.write_ratchet_keys(dest(4), Bytes{1, 2, 3}));

    auto opened = open();
    ASSERT_TRUE(opened) << opened.error();
    Storage& s = opened->storage;
    // The count includes the entry whose key makes no identity.
    EXPECT_EQ(log_.count("Loaded 2 known destinations from storage"), 1u);
    EXPECT_EQ(log_.count("Loaded 1 packet hashes from storage"), 1u);
    EXPECT_EQ(s.known_destinations(), saved);
    ASSERT_NE(s.get_known_identity(dest(1)), nullptr);
    EXPECT_EQ(s.get_known_identity(dest(2)), nullptr);
    EXPECT_EQ(to_bytes(*s.get_app_data(dest(1))), Bytes{'a'});
    EXPECT_TRUE(s.has_packet_hash(h));
    EXPECT_EQ(s.get_known_ratchet(dest(3)), ratchet);
    EXPECT_EQ(s.get_dest_ratchet_keys(dest(4)), (Bytes{1, 2, 3}));
    EXPECT_FALSE(s.known_destinations_dirty());
    EXPECT_FALSE(s.packet_hashes_dirty());
    // A ratchet saved 1.5 s after 1970 is older than the node: it counts from node time 0.
    EXPECT_EQ(s.remove_expired_ratchets(0, 1), 0u);
    // Removing the expired ratchet also deletes its file from the ratchets directory, as the next
    // check shows.
    EXPECT_EQ(s.remove_expired_ratchets(1, 1), 1u);
    EXPECT_FALSE(fs::exists(files.ratchets_dir() / dest(3).hex()));
}

// Each unreadable table gives exactly one warning and the start still succeeds. A file that does
// not decode and a directory in the file's place take different error paths.
TEST_F(StorageStartupTest, DamagedTableFilesGiveOneWarningEachAndStay) {
    ASSERT_TRUE(create_private_dirs(dir_));
    write_bytes(path("known_destinations"), Bytes{0x90});
    fs::create_directory(path("packet_hashlist"));
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(log_.messages(log::Level::Warn),
              (std::vector<std::string>{
                  "Failed to load known_destinations: serialization error: known_destinations: "
                  "expected map",
                  "Failed to load packet_hashlist: storage error: " +
                      PlatformIoError::from_errno(EISDIR).message}));
    // The start neither replaces nor deletes a file it could not read.
    EXPECT_EQ(read_bytes(path("known_destinations")), Bytes{0x90});
}

// A table file larger than the machine's memory (sparse here) can never be loaded: it is
// refused by its size, like any other unreadable file, instead of ending the process.
TEST_F(StorageStartupTest, ATableFileLargerThanMemoryIsUnreadable) {
    // 1 << 41 is 2 TiB. The file is made sparse by resizing, so it takes no disk blocks.
    const std::uintmax_t huge = std::uintmax_t{1} << 41;
    const auto memory = static_cast<std::uintmax_t>(::sysconf(_SC_PHYS_PAGES)) *
                        static_cast<std::uintmax_t>(::sysconf(_SC_PAGESIZE));
    // The test can only show refusal by size where the file exceeds physical memory, so larger
    // machines skip it.
    if (memory >= huge) GTEST_SKIP() << "this machine's memory would hold the file";
    ASSERT_TRUE(create_private_dirs(dir_));
    write_bytes(path("known_destinations"), Bytes{});
    fs::resize_file(path("known_destinations"), huge);
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error();
    // The size check fails with the EFBIG message before any read, and the file keeps its full
    // size.
    EXPECT_EQ(log_.messages(log::Level::Warn),
              (std::vector<std::string>{"Failed to load known_destinations: storage error: " +
                                        PlatformIoError::from_errno(EFBIG).message}));
    EXPECT_EQ(fs::file_size(path("known_destinations")), huge);
}

// A short identity file, a directory in its place, and an unwritable temporary path each fail the
// start. The short file is left as it was, and no IDENTITY event is logged.
TEST_F(StorageStartupTest, IdentityFailuresStopTheStartAndNeverReplaceTheFile) {
    ASSERT_TRUE(create_private_dirs(dir_));
    // 63 bytes is one short of the 64 the loader requires.
    write_bytes(path("transport_identity"), Bytes(63, 1));
    auto short_file = open();
    ASSERT_FALSE(short_file);
    EXPECT_EQ(
        short_file.error(),
        DriverError::storage("failed to load identity: " + path("transport_identity").string() +
                             " has wrong size: 63 (expected 64); refusing to replace it, "
                             "restore a backup or move the file aside"));
    // The refusal keeps the damaged bytes, so the operator can restore or move them as the message
    // asks.
    EXPECT_EQ(read_bytes(path("transport_identity")), Bytes(63, 1));
    EXPECT_TRUE(log_.events().empty());

    // A directory at the identity path fails the read with the EISDIR message.
    fs::remove(path("transport_identity"));
    fs::create_directory(path("transport_identity"));
    auto directory = open();
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().text(),
              "failed to load identity: " + PlatformIoError::from_errno(EISDIR).message);

    // With no identity file a new identity is generated, but a non-empty directory at the
    // temporary path makes its save fail, and that failure ends the start.
    fs::remove(path("transport_identity"));
    fs::create_directories(path("transport_identity.tmp") / "inner");
    auto unwritable = open();
    ASSERT_FALSE(unwritable);
    EXPECT_TRUE(unwritable.error().text().starts_with("failed to save identity: "))
        << unwritable.error();
}

// A given identity is written over the stored file as its private key bytes. Unlike a generated
// one, it is kept even when that write fails.
TEST_F(StorageStartupTest, AnExplicitIdentityReplacesTheStoredOne) {
    SeededRandom rng(9);
    const Identity given = Identity::from_rng(rng);
    auto opened = open(given);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->identity.hash(), given.hash());
    EXPECT_EQ(read_bytes(path("transport_identity")), to_bytes(given.private_key_bytes()->view()));
    // Replacing the expected value with an error destroys the storage and frees the lock for the
    // next open.
    opened = std::unexpected(DriverError::not_running());

    // Not writable: a warning, and the given identity all the same.
    fs::remove(path("transport_identity"));
    // A non-empty directory at the identity path makes the write fail. The open still succeeds,
    // with one warning.
    fs::create_directories(path("transport_identity") / "inner");
    auto kept = open(given);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->identity.hash(), given.hash());
    EXPECT_EQ(log_.count("failed to persist explicit identity: "), 1u);
}

// A regular file at the storage path, or at one of its parents, fails the start. Files standing
// where the ratchet directories belong do not fail it; only the later writes into them fail.
TEST_F(StorageStartupTest, DirectoryFailures) {
    // A file where the storage directory belongs, and where one of its parents belongs.
    fs::create_directories(vorlane_std::test::root(tmp_) / "node");
    // This writes a one-byte file at the storage directory's own path.
    write_bytes(dir_, Bytes{1});
    auto file = open();
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), DriverError::storage("Failed to create storage dir: " +
                                                 PlatformIoError::from_errno(ENOTDIR).message));
    // The directory now lies below a regular file, so creating it cannot succeed.
    dir_ = dir_ / "below";
    ASSERT_FALSE(open());

    // A file where the ratchet directories belong: the start goes on without ratchets.
    dir_ = vorlane_std::test::root(tmp_) / "other";
    ASSERT_TRUE(create_private_dirs(dir_));
    write_bytes(path("ratchets"), Bytes{1});
    write_bytes(path("ratchetkeys"), Bytes{1});
    fs::permissions(path("ratchetkeys"), fs::perms(0600));
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error();
    // Ratchet paths that are not directories draw no warning at start.
    EXPECT_TRUE(log_.messages(log::Level::Warn).empty());
    // The write-through then fails with a warning, and the keys are reported unsaved.
    EXPECT_FALSE(opened->storage.insert_dest_ratchet_keys(dest(1), Bytes{1}));
    EXPECT_EQ(
        log_.count("Failed to persist ratchet keys: storage error: Failed to write temp file: "),
        1u);
    RatchetPublicKey ratchet{};
    // A known ratchet whose write fails is still kept in memory, as the lookup after the warning
    // confirms.
    opened->storage.insert_known_ratchet(dest(2), ratchet, 5);
    EXPECT_EQ(log_.count("Failed to persist known ratchet: storage error: "), 1u);
    EXPECT_EQ(opened->storage.get_known_ratchet(dest(2)), ratchet);
}

// The directory lock belongs to the Storage object. A second open fails while it lives, the lock
// follows a move, and it is released only when the last owner is destroyed.
TEST_F(StorageStartupTest, ASecondOpeningFailsWhileTheStorageLives) {
    auto first = open();
    ASSERT_TRUE(first) << first.error();
    auto second = open();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), DriverError::storage("storage directory " + dir_.string() +
                                                   " is in use by another process"));
    // The lock goes with the storage, wherever it was moved.
    Storage moved = std::move(first->storage);
    // The OpenedStorage now holds nothing, so the open that still fails proves the lock went with
    // the moved storage.
    first = std::unexpected(DriverError::not_running());
    ASSERT_FALSE(open());
    { Storage gone = std::move(moved); }
    EXPECT_TRUE(open());
}

// An announce writes the destination's own ratchet keys to ratchetkeys. ratchets_changed is
// cleared only after the write succeeds, so a failed write is retried by the next announce.
TEST_F(StorageStartupTest, OwnRatchetKeysReachTheDiskBeforeTheAnnounceCountsThemSafe) {
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error();
    auto time = std::make_shared<ManualTime>();
    // The manual clock is set once and never advanced, and both announces together leave exactly
    // one ratchet.
    time->set_monotonic_ms(kDefaultRatchetIntervalMs);
    // The storage moves into the node; the test then reaches it through node.transport.storage.
    NodeCore node({}, Clock({}, time), std::move(opened->storage),
                  std::make_unique<SeededRandom>(7));
    Destination d = *Destination::create(Identity::from_rng(rng_), Direction::In,
                                         DestinationType::Single, "test", {"ratcheted"});
    d.ratchets_enabled = true;
    node.register_destination(d);
    // The flag lives on the node's registered copy, so the test watches that copy and not the
    // local d.
    const Destination& held = node.destinations.at(d.hash);
    const fs::path file = path("ratchetkeys") / d.hash.hex();

    // A file where the directory belongs fails the write: the keys stay marked as changed
    // and the next announce writes them again, once the way is clear.
    fs::remove_all(path("ratchetkeys"));
    // A regular file now stands where the key directory belongs, so the first announce's write
    // fails.
    write_bytes(path("ratchetkeys"), Bytes{1});
    ASSERT_TRUE(node.announce(d.hash, std::nullopt));
    EXPECT_TRUE(held.ratchets_changed);
    fs::remove(path("ratchetkeys"));
    ASSERT_TRUE(node.announce(d.hash, std::nullopt));
    EXPECT_FALSE(held.ratchets_changed);

    ASSERT_EQ(held.ratchets.size(), 1u);
    // The file on disk and the storage's copy must both equal the serialized ratchets.
    const auto blob = held.serialize_ratchets();
    ASSERT_TRUE(blob);
    EXPECT_EQ(read_bytes(file), *blob);
    ASSERT_TRUE(node.transport.storage.get_dest_ratchet_keys(d.hash));
    EXPECT_EQ(*node.transport.storage.get_dest_ratchet_keys(d.hash), *blob);
}

TEST_F(StorageStartupTest, FilesAndDirectoriesAreOwnerOnlyAndLooserOnesAreReported) {
    // A zero mask leaves only the modes the code sets itself, so 0700 and 0600 prove them. The old
    // mask is restored before any check.
    const mode_t old_mask = ::umask(0);
    {
        auto opened = open();
        ASSERT_TRUE(opened) << opened.error();
        Storage& s = opened->storage;
        s.insert_known_identity(dest(1), public_identity(1));
        s.add_packet_hash(PacketHash{});
        ASSERT_TRUE(s.insert_dest_ratchet_keys(dest(1), Bytes{1}));
        s.insert_known_ratchet(dest(1), RatchetPublicKey{}, 0);
        // Taking and writing the snapshot creates both table files and the ratchet files, so their
        // modes can be checked.
        auto snapshot = FileStorage::flush_if_dirty(s, dir_);
        ASSERT_TRUE(snapshot);
        FileStorage::write_snapshot(std::move(*snapshot));
    }
    ::umask(old_mask);
    // The empty name stands for the storage directory itself.
    for (const char* d : {"", "ratchets", "ratchetkeys"})
        EXPECT_EQ(mode_of(path(d)), 0700u) << d;
    // A parent made on the way is no key store: the process mask decides.
    EXPECT_EQ(mode_of(dir_.parent_path()), 0777u);
    for (const std::string& f : std::vector<std::string>{
             "lock", "transport_identity", "known_destinations", "packet_hashlist",
             "ratchets/" + dest(1).hex(), "ratchetkeys/" + dest(1).hex()})
        EXPECT_EQ(mode_of(path(f)), 0600u) << f;
    EXPECT_TRUE(log_.messages(log::Level::Warn).empty());

    // Loosening the directory, the identity file and one ratchet key file must give three
    // warnings, in that order, on the next start. The ratchets file keeps 0600 and draws no
    // warning.
    fs::permissions(dir_, fs::perms(0755));
    fs::permissions(path("transport_identity"), fs::perms(0640));
    fs::permissions(path("ratchetkeys") / dest(1).hex(), fs::perms(0604));
    // This reopen succeeds because the block above destroyed the first storage and its lock.
    ASSERT_TRUE(open());
    const auto warnings = log_.messages(log::Level::Warn);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_TRUE(warnings[0].starts_with("storage directory " + dir_.string() +
                                        " is open to group or others (mode 0755)"))
        << warnings[0];
    EXPECT_TRUE(
        warnings[1].starts_with("key file " + (path("ratchetkeys") / dest(1).hex()).string()))
        << warnings[1];
    EXPECT_TRUE(warnings[2].starts_with("key file " + path("transport_identity").string() +
                                        " is open to group or others (mode 0640)"))
        << warnings[2];
}

// Opens the storage in SetUp with caps_ and clears the log, so each test sees only its own
// messages. Subclasses set caps_ in their constructors, which run before SetUp.
class StorageFlushTest : public StorageStartupTest {
protected:
    void SetUp() override {
        auto opened = open(std::nullopt, caps_);
        ASSERT_TRUE(opened) << opened.error();
        opened_.emplace(std::move(*opened));
        log_.clear();
    }
    Storage& storage() { return opened_->storage; }
    // Both halves, as the driver runs them.
    SnapshotOutcome flush() {
        auto snapshot = FileStorage::flush_if_dirty(storage(), dir_);
        if (!snapshot) return {};
        SnapshotOutcome outcome = FileStorage::write_snapshot(std::move(*snapshot));
        FileStorage::finish_flush(storage(), outcome);
        return outcome;
    }
    // A missing or unreadable file reads as an empty map.
    KnownDestinationMap file_map() {
        auto map = FileStorage::load_known_destinations(path("known_destinations"));
        return map ? *map : KnownDestinationMap{};
    }

    TableCapacities caps_ = TableCapacities::default_profile();
    std::optional<OpenedStorage> opened_;
};

// With nothing dirty, no snapshot is taken and no file is touched: the hash list is not created
// and the placeholder byte stays.
TEST_F(StorageFlushTest, NothingDirtyWritesNothing) {
    write_bytes(path("known_destinations"), Bytes{0xC1});
    EXPECT_EQ(FileStorage::flush_if_dirty(storage(), dir_), std::nullopt);
    EXPECT_EQ(log_.messages(), std::vector<std::string>{"Flush skipped — nothing dirty"});
    EXPECT_FALSE(fs::exists(path("packet_hashlist")));
    EXPECT_EQ(read_bytes(path("known_destinations")), Bytes{0xC1});
}

// Only the hash list is dirty, so the known-destination file keeps its modification time. The
// outcome carries no known-destination part and a count of 1 hash.
TEST_F(StorageFlushTest, OnePacketWritesOnlyTheHashList) {
    write_bytes(path("known_destinations"), encode_known_destinations(KnownDestinationMap{}));
    const auto before = fs::last_write_time(path("known_destinations"));
    PacketHash h{};
    h.fill(1);
    storage().add_packet_hash(h);
    const SnapshotOutcome outcome = flush();
    EXPECT_EQ(outcome, (SnapshotOutcome{std::nullopt, 1}));
    EXPECT_EQ(log_.messages(), std::vector<std::string>{"Saved 1 packet hashes to storage"});
    EXPECT_EQ(FileStorage::load_packet_hashlist(path("packet_hashlist")).value(),
              std::vector<PacketHash>{h});
    EXPECT_EQ(fs::last_write_time(path("known_destinations")), before);
    EXPECT_FALSE(storage().packet_hashes_dirty());
}

// The flush merges memory into the file. An entry only on disk stays byte-equal, and a new one
// gets a zero packet hash, no app data, a default extra, and a wall-clock time.
TEST_F(StorageFlushTest, NewDestinationsJoinTheFileAndEntriesNeverHeardStay) {
    KnownDestinationMap disk{{dest(1), disk_entry(1, 100)}};
    write_bytes(path("known_destinations"), encode_known_destinations(disk));
    storage().insert_known_identity(dest(2), public_identity(2));
    const SnapshotOutcome outcome = flush();
    // The outcome field reports 1 while the log and the file count the 2 merged entries.
    EXPECT_EQ(outcome.known_destinations_saved, 1u);
    EXPECT_EQ(log_.messages(), std::vector<std::string>{"Saved 2 known destinations to storage"});
    const KnownDestinationMap map = file_map();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(dest(1)), disk.at(dest(1)));
    const KnownDestination& fresh = map.at(dest(2));
    EXPECT_EQ(fresh.packet_hash, Bytes(32, 0));
    EXPECT_EQ(fresh.app_data, std::nullopt);
    EXPECT_EQ(fresh.extra, KnownDestinationExtra{});
    // 1.6e9 seconds after 1970 separates a wall-clock stamp from a small node time.
    EXPECT_GT(fresh.time, 1.6e9);
    EXPECT_FALSE(storage().known_destinations_dirty());
}

// The snapshot is taken before the second insert. finish_flush sees the change counter moved, so
// it keeps the flag set, and the next flush writes both entries.
TEST_F(StorageFlushTest, AChangeDuringTheWriteKeepsThePartDirty) {
    storage().insert_known_identity(dest(1), public_identity(1));
    auto snapshot = FileStorage::flush_if_dirty(storage(), dir_);
    ASSERT_TRUE(snapshot);
    storage().insert_known_identity(dest(2), public_identity(2));
    FileStorage::finish_flush(storage(), FileStorage::write_snapshot(std::move(*snapshot)));
    EXPECT_TRUE(storage().known_destinations_dirty());
    EXPECT_EQ(file_map().size(), 1u);
    flush();
    EXPECT_FALSE(storage().known_destinations_dirty());
    EXPECT_EQ(file_map().size(), 2u);
}

// A non-empty directory at the temporary path makes the write fail. The outcome is empty, one
// error is logged, and the flag stays set so a later flush retries.
TEST_F(StorageFlushTest, AFailedWriteIsLoggedAndTheFlagStays) {
    fs::create_directories(path("known_destinations.tmp") / "inner");
    storage().insert_known_identity(dest(1), public_identity(1));
    EXPECT_EQ(flush(), SnapshotOutcome{});
    const auto errors = log_.messages(log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(
        "Failed to save known_destinations: storage error: Failed to write temp file: "))
        << errors[0];
    EXPECT_TRUE(storage().known_destinations_dirty());
}

class StorageBoundTest : public StorageFlushTest {
protected:
    // The constructor runs before SetUp, so the storage opens with the 30-identity bound.
    StorageBoundTest() { caps_.known_identities = 30; }
};

TEST_F(StorageBoundTest, MemoryFileAndSnapshotStayAtTheKnownIdentityCapacity) {
    // An old file larger than the bound, as an earlier unbounded run could leave it.
    opened_.reset();
    KnownDestinationMap disk;
    for (std::uint32_t i = 0; i < 40; ++i)
        disk[dest(1000 + i)] = disk_entry(i, 10 + i);
    write_bytes(path("known_destinations"), encode_known_destinations(disk));
    auto reopened = open(std::nullopt, caps_);
    ASSERT_TRUE(reopened) << reopened.error();
    opened_.emplace(std::move(*reopened));
    // Loading trims the 40 file entries to the 30-entry bound.
    EXPECT_EQ(storage().known_destinations().size(), 30u);

    for (std::uint32_t round = 0; round < 12; ++round) {
        for (std::uint32_t i = 0; i < 9; ++i)
            storage().insert_known_identity(dest(round * 9 + i), public_identity(round * 9 + i));
        auto snapshot = FileStorage::flush_if_dirty(storage(), dir_);
        ASSERT_TRUE(snapshot);
        EXPECT_LE(snapshot->known_destinations->map->size(), 30u);
        FileStorage::finish_flush(storage(), FileStorage::write_snapshot(std::move(*snapshot)));
        EXPECT_LE(storage().known_destinations().size(), 30u);
        // After the merge with the old file and the trim, the file holds exactly the bound.
        EXPECT_EQ(file_map().size(), 30u);
    }
    // What stays is what the node knows now.
    for (const auto& [d, e] : file_map())
        EXPECT_NE(storage().get_known_identity(d), nullptr) << d.hex();
}

// The file each flush writes, through the driver's halves (taken, written, kept), against the
// file a refresh by a pass over every known identity, merged with the file before, would give:
// byte for byte, for a table of change patterns on a storage at its bounds (30 known
// identities, 20 cached announces, a file from an earlier run larger than the bound).
class StorageFlushPatternTest : public StorageFlushTest {
protected:
    // The constructor runs before SetUp, so the storage opens at these bounds.
    StorageFlushPatternTest() {
        caps_.known_identities = 30;
        caps_.destinations = 20;
    }
};

// Each pattern replays 25 rounds of random changes on a fresh directory. After every flush it
// compares the file with the model: the refreshed plain table merged with the file before it and
// trimmed.
TEST_F(StorageFlushPatternTest, TheFileIsWhatAPassOverEveryIdentityWouldWrite) {
    struct Announcer {
        Destination destination;
        std::vector<Bytes> announces;
    };
    SeededRandom keys(21);
    std::vector<Announcer> pool;
    // 60 announcers exceed the 30-identity bound. Each has three announces: app data 'a' and i,
    // 'b' and i, and empty.
    for (int i = 0; i < 60; ++i) {
        Announcer a{*Destination::create(Identity::from_rng(keys), Direction::In,
                                         DestinationType::Single, "pattern", {std::to_string(i)}),
                    {}};
        for (const Bytes& app : {Bytes{'a', static_cast<std::uint8_t>(i)},
                                 Bytes{'b', static_cast<std::uint8_t>(i)}, Bytes{}})
            a.announces.push_back(*a.destination.announce(app, keys, 0, 1'700'000'000)->pack());
        pool.push_back(std::move(a));
    }
    // Again and Fresh both re-hear the first announce; they differ only in the heard range their
    // patterns use. NewData hears one of the other two. OtherKey stores the next announcer's
    // identity, and Cull drops cached announces.
    enum Op { Again, NewData, Fresh, OtherKey, Cull };
    struct Pattern {
        const char* name;
        std::vector<Op> ops;
        // How many destinations of the pool are heard (the rest are never heard).
        std::size_t heard;
        bool during_write;
    };
    const Pattern patterns[] = {
        {"heard again, same data", {Again}, 25, false},
        {"heard again, new app data", {NewData}, 25, false},
        {"churn past the bound", {Fresh, Again}, 60, false},
        {"keys replaced", {OtherKey, Again}, 25, false},
        {"announces dropped", {Cull, NewData, Again}, 40, false},
        {"everything, with changes while writing",
         {Again, NewData, Fresh, OtherKey, Cull},
         60,
         true},
    };
    for (const Pattern& p : patterns) {
        SCOPED_TRACE(p.name);
        // Destroying the storage first frees its lock and files before the directory is wiped.
        opened_.reset();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // An earlier run's file: 35 entries, 5 of them destinations of the pool.
        KnownDestinationMap disk;
        for (std::uint32_t i = 0; i < 30; ++i)
            disk[dest(2000 + i)] = disk_entry(i, 1000 + i);
        // These five carry the pool's real keys but old times 900 to 904, packet hash 0xDD, app
        // data 'o' and a negative extra, so hearing them again must replace their fields.
        for (std::size_t i = 0; i < 5; ++i)
            disk[pool[i].destination.hash] = {900.0 + static_cast<double>(i), Bytes(32, 0xDD),
                                              pool[i].destination.identity->public_key_bytes(),
                                              Bytes{'o'}, KnownDestinationExtra::negative()};
        write_bytes(path("known_destinations"), encode_known_destinations(disk));
        auto reopened = open(std::nullopt, caps_);
        ASSERT_TRUE(reopened) << reopened.error();
        opened_.emplace(std::move(*reopened));
        Storage& s = storage();
        // plain models the in-memory table. It starts as the disk file trimmed to the bound, as
        // opening trims it.
        KnownDestinationMap plain = disk;
        trim_known_destinations(plain, s.known_destination_cap());
        // file models the previous file on disk, which each expected file is merged with.
        KnownDestinationMap file = disk;

        // A fixed seed makes each pattern replay the same draws every run.
        std::mt19937 pick(5);
        auto step = [&] {
            // Only the first `heard` announcers are ever chosen; the rest are never heard.
            const std::size_t at = pick() % p.heard;
            const Announcer& a = pool[at];
            switch (p.ops[pick() % p.ops.size()]) {
                case Again:
                case Fresh:
                    s.insert_cached_announce(a.destination.hash, a.announces[0]);
                    s.insert_known_identity(a.destination.hash, *a.destination.identity);
                    break;
                case NewData:
                    s.insert_cached_announce(a.destination.hash,
                                             a.announces[1 + pick() % (a.announces.size() - 1)]);
                    s.insert_known_identity(a.destination.hash, *a.destination.identity);
                    break;
                case OtherKey:
                    // With heard = 25, at = 24 wraps to announcer 0.
                    s.insert_known_identity(a.destination.hash,
                                            *pool[(at + 1) % p.heard].destination.identity);
                    break;
                case Cull:
                    // Culling changes no known identity, so a round of culls alone leaves no
                    // snapshot.
                    s.cull_announce_cache({}, 0);
                    break;
            }
        };
        // The model's refresh at the moment a snapshot is taken, at the time the folded map
        // stamps every known destination with; then the file it gives with the one before.
        auto refresh_model = [&](const StorageSnapshot& snapshot) {
            // Takes the stamp of a still-known entry in the snapshot, since the folded map gives
            // every known destination the same time. It stays 0 if none is known.
            double now = 0;
            for (const auto& [d, e] : *snapshot.known_destinations->map)
                if (s.get_known_identity(d)) now = e.time;
            vorlane_core::test::plain_refresh(plain, s, now);
        };
        auto expect_file = [&](int round) {
            // The model file is the refreshed table merged with the previous file and trimmed to
            // the bound. It then becomes the previous file for the next comparison.
            KnownDestinationRefs refs = merge_known_destinations(plain, file);
            trim_known_destinations(refs, s.known_destination_cap());
            file.clear();
            for (const auto* ref : refs)
                file.insert(*ref);
            // Comparing encoded bytes checks order and every field. On failure both maps are
            // printed.
            ASSERT_EQ(read_bytes(path("known_destinations")), encode_known_destinations(file))
                << "round " << round << "\n"
                << vorlane_core::test::describe(file_map()) << "want:\n"
                << vorlane_core::test::describe(file);
        };
        for (int round = 0; round < 25; ++round) {
            for (int i = 0; i < 8; ++i)
                step();
            // take_snapshot is the first half, as in flush_if_dirty. A nullopt means nothing was
            // dirty.
            auto snapshot = FileStorage::take_snapshot(s, dir_);
            // Dropped announces alone change no known identity: nothing to save.
            if (!snapshot) continue;
            ASSERT_TRUE(snapshot->known_destinations);
            refresh_model(*snapshot);
            // The change counter at snapshot time is what finish_flush compares against to decide
            // whether to clear the flag.
            const std::uint64_t taken_at = snapshot->known_destinations->changes;
            // On odd rounds two changes land between taking and finishing, as if made during the
            // write.
            if (p.during_write && round % 2 == 1) {
                step();
                step();
            }
            FileStorage::finish_flush(s, FileStorage::write_snapshot(std::move(*snapshot)));
            expect_file(round);
            // A change made while writing keeps the part dirty and reaches the next flush.
            const bool changed_meanwhile = s.known_destination_changes() != taken_at;
            // The flag must stay set exactly when the counter moved while the snapshot was being
            // written.
            ASSERT_EQ(s.known_destinations_dirty(), changed_meanwhile) << round;
            if (!changed_meanwhile) continue;
            // A second flush in the same round must carry the changes made meanwhile, so the model
            // is refreshed and compared again.
            auto next = FileStorage::take_snapshot(s, dir_);
            ASSERT_TRUE(next && next->known_destinations);
            refresh_model(*next);
            FileStorage::finish_flush(s, FileStorage::write_snapshot(std::move(*next)));
            expect_file(round);
            EXPECT_FALSE(s.known_destinations_dirty());
        }
    }
}

}  // namespace
