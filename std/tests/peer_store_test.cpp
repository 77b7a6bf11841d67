// The peer store: the record's file form, opening over every kind of file, and the save that
// replaces the file whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/src/msgpack.hpp"
#include "std/src/file_peer_store.hpp"
#include "std/src/storage/batch_writer.hpp"
#include "std/tests/storage_test_util.hpp"

using namespace vorlane_core;
using namespace vorlane_std;
namespace mp = vorlane_core::msgpack;
namespace fs = std::filesystem;
using vorlane_std::LogCapture;
using vorlane_std::test::read_bytes;
using vorlane_std::test::TempDir;
using vorlane_std::test::write_bytes;

namespace {

// Builds a record with every optional field set and bytes derived from n, so records built from
// different n differ. sync_limit is above 32 bits, so its encoding needs the 64-bit integer form.
StoredPeer full_peer(std::uint8_t n) {
    StoredPeer p;
    p.destination_hash.bytes.fill(n);
    p.identity_hash = IdentityHash{};
    p.identity_hash->bytes.fill(static_cast<std::uint8_t>(n + 1));
    p.peering_key = PeeringKey{{}, 300};
    p.peering_key->stamp.fill(7);
    p.transfer_limit = 256;
    p.sync_limit = 0x1'0000'0000;
    p.target_stamp_cost = 16;
    p.stamp_cost_flexibility = 3;
    p.remote_peering_cost = 18;
    p.peering_timebase = 1700000000;
    p.last_heard = 1700000100;
    p.sync_cursor = 42;
    p.is_static = true;
    p.public_key.emplace();
    p.public_key->fill(9);
    return p;
}

// One record element by element, so tests can bend any of them.
struct RecordParts {
    // Each function appends one MessagePack value. bytes() writes the array header for their count
    // and then the values in order, so replacing one entry bends one field of an otherwise valid
    // record.
    std::vector<std::function<void(Bytes&)>> elements;
    Bytes bytes() const {
        Bytes out;
        mp::write_array_len(out, static_cast<std::uint32_t>(elements.size()));
        for (const auto& e : elements)
            e(out);
        return out;
    }
};

// Element 0 is a 16-byte bin, and elements 1 and 2 are nil. Elements 3 to 10 are the integers 0 to
// 7, with element k holding k-3, so element 10, the sync cursor, holds 7. Element 11 is
// MessagePack false. With n of 13, element 12 is nil; any other n leaves twelve elements.
RecordParts minimal_record(std::size_t n = 13) {
    RecordParts r;
    r.elements = {[](Bytes& o) { mp::write_bin(o, Bytes(16, 1)); },
                  [](Bytes& o) { mp::write_nil(o); }, [](Bytes& o) { mp::write_nil(o); }};
    for (int i = 0; i < 8; ++i)
        r.elements.push_back([i](Bytes& o) { mp::write_uint(o, static_cast<std::uint64_t>(i)); });
    r.elements.push_back([](Bytes& o) { o.push_back(0xC2); });
    if (n == 13) r.elements.push_back([](Bytes& o) { mp::write_nil(o); });
    return r;
}

// Builds a whole file: an array header for the number of records, followed by the records' bytes
// as given.
Bytes file_of(std::initializer_list<Bytes> records) {
    Bytes out;
    mp::write_array_len(out, static_cast<std::uint32_t>(records.size()));
    for (const Bytes& r : records)
        out.insert(out.end(), r.begin(), r.end());
    return out;
}

TEST(PeerFile, RecordsRoundTripWithThirteenElements) {
    // A fully set peer and a default one must both decode back equal.
    const std::vector<StoredPeer> peers = {full_peer(1), StoredPeer{}};
    const Bytes bytes = FilePeerStore::encode_peers(peers);
    EXPECT_EQ(FilePeerStore::decode_peers(bytes), peers);
    // The bare record: 13 elements, nil where optional, integers in their shortest form.
    const Bytes bare = FilePeerStore::encode_peers(std::vector<StoredPeer>{StoredPeer{}});
    // 0x91 is an array of one record, 0x9D a record of thirteen elements, and 0xC4 0x10 a bin of
    // 16 bytes for the zero destination hash. After these come two nils, eight zero fixints,
    // false, and a nil public key.
    Bytes want = {0x91, 0x9D, 0xC4, 0x10};
    want.insert(want.end(), 16, 0);
    for (std::uint8_t b : {0xC0, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC2, 0xC0})
        want.push_back(b);
    EXPECT_EQ(bare, want);
    // An empty list is encoded as just an empty array header.
    EXPECT_EQ(FilePeerStore::encode_peers({}), Bytes{0x90});
}

TEST(PeerFile, DecodeAcceptsOnlyTheRecordShapes) {
    auto twelve = minimal_record(12);
    auto big_key = minimal_record();
    // The peering key's value 70000 does not fit in 16 bits; decoding saturates it to 65535 rather
    // than refusing the record.
    big_key.elements[2] = [](Bytes& o) {
        mp::write_array_len(o, 2);
        mp::write_bin(o, Bytes(32, 5));
        mp::write_uint(o, 70000);
    };
    auto wide_costs = minimal_record();
    // Element 5 is the target stamp cost; the value 0x1FF is read as 0xFF rather than refused.
    wide_costs.elements[5] = [](Bytes& o) { mp::write_uint(o, 0x1FF); };
    auto bin16 = minimal_record();  // bin of a 16-bit length form
    // 0xC5 with length 0x0010 is the bin-16 form of the same 16 bytes, and decoding accepts it
    // like the shortest form.
    bin16.elements[0] = [](Bytes& o) {
        Bytes b = {0xC5, 0x00, 0x10};
        b.insert(b.end(), 16, 3);
        o.insert(o.end(), b.begin(), b.end());
    };

    auto d12 = FilePeerStore::decode_peers(file_of({twelve.bytes()}));
    ASSERT_TRUE(d12);
    // A twelve-element record without the public key is accepted: it decodes with no key, the
    // cursor from element 10, and a false flag.
    EXPECT_EQ(d12->at(0).public_key, std::nullopt);
    EXPECT_EQ(d12->at(0).sync_cursor, 7u);
    EXPECT_FALSE(d12->at(0).is_static);
    // Written back with thirteen, the last nil.
    EXPECT_EQ(FilePeerStore::encode_peers(*d12), file_of({minimal_record().bytes()}));
    EXPECT_EQ(FilePeerStore::decode_peers(file_of({big_key.bytes()}))->at(0).peering_key->value,
              65535);
    EXPECT_EQ(FilePeerStore::decode_peers(file_of({wide_costs.bytes()}))->at(0).target_stamp_cost,
              0xFF);
    EXPECT_EQ(
        FilePeerStore::decode_peers(file_of({bin16.bytes()}))->at(0).destination_hash.bytes[0], 3);
    EXPECT_EQ(FilePeerStore::decode_peers(Bytes{0x90}), std::vector<StoredPeer>{});
    // A trailing byte after the records the header declares makes the whole file refused.
    EXPECT_TRUE(FilePeerStore::decode_peers(file_of({minimal_record().bytes(), Bytes{0xC0}})) ==
                std::nullopt);

    std::vector<std::pair<const char*, Bytes>> refused;
    // Each bent record replaces one element of an otherwise valid record, so its refusal comes
    // from that element alone.
    auto bend = [&](const char* what, std::size_t at, std::function<void(Bytes&)> e) {
        auto r = minimal_record();
        r.elements[at] = std::move(e);
        refused.emplace_back(what, file_of({r.bytes()}));
    };
    bend("15-byte extra hash", 1, [](Bytes& o) { mp::write_bin(o, Bytes(15, 1)); });
    bend("str destination", 0, [](Bytes& o) { mp::write_str(o, std::string(16, 'a')); });
    bend("key of one element", 2, [](Bytes& o) {
        mp::write_array_len(o, 1);
        mp::write_bin(o, Bytes(32, 5));
    });
    bend("nil limit", 3, [](Bytes& o) { mp::write_nil(o); });
    // 0xD0 0x01 is a signed 8-bit integer; it is refused even though its value is positive.
    bend("signed cursor", 10, [](Bytes& o) { o.insert(o.end(), {0xD0, 0x01}); });
    bend("integer flag", 11, [](Bytes& o) { mp::write_uint(o, 1); });
    bend("63-byte public key", 12, [](Bytes& o) { mp::write_bin(o, Bytes(63, 1)); });
    auto eleven = minimal_record(12);
    eleven.elements.pop_back();
    refused.emplace_back("eleven elements", file_of({eleven.bytes()}));
    refused.emplace_back("empty file", Bytes{});
    // 0xDC 0x00 0x05 claims five records, but only one empty array follows.
    refused.emplace_back("more records claimed than bytes", Bytes{0xDC, 0x00, 0x05, 0x90});
    Bytes truncated = file_of({minimal_record().bytes()});
    truncated.resize(truncated.size() - 3);
    refused.emplace_back("truncated", truncated);
    for (const auto& [what, bytes] : refused)
        EXPECT_EQ(FilePeerStore::decode_peers(bytes), std::nullopt) << what;
}

// Each test gets its own temporary root. path() lies in a "data" directory that does not exist
// until open makes it, and log_ captures everything the peer store logs at trace and above.
class PeerStoreTest : public testing::Test {
protected:
    fs::path path() const { return test::root(tmp_) / "data" / "peers"; }

    TempDir tmp_;
    LogCapture log_{kPeerStoreTarget, log::Level::Trace};
};

TEST_F(PeerStoreTest, OpeningEveryKindOfFile) {
    // Missing: empty, no message, the directory made.
    auto missing = FilePeerStore::open(path());
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->records().empty());
    EXPECT_TRUE(fs::is_directory(path().parent_path()));

    // An empty array on disk opens to an empty store without any message, as the missing file did
    // before it.
    write_bytes(path(), Bytes{0x90});
    EXPECT_TRUE(FilePeerStore::open(path())->records().empty());
    EXPECT_TRUE(log_.messages().empty());

    // Undecodable: a warning, an empty store, the file untouched until a save.
    write_bytes(path(), Bytes{});
    auto empty_file = FilePeerStore::open(path());
    ASSERT_TRUE(empty_file);
    EXPECT_EQ(log_.messages(), std::vector<std::string>{"peer store at " + path().string() +
                                                        " did not parse; starting with an empty "
                                                        "table"});
    EXPECT_TRUE(fs::exists(path()));

    // Unreadable for another reason: the open fails and the file is left alone.
    fs::remove(path());
    fs::create_directory(path());
    // A directory at the path cannot be read as a file. The open fails with Io instead of treating
    // it as undecodable, and leaves the directory in place.
    EXPECT_EQ(FilePeerStore::open(path()).error(), StorageError::Io);
    EXPECT_TRUE(fs::is_directory(path()));

    // The directory cannot be made: a file stands where it belongs.
    write_bytes(test::root(tmp_) / "file", Bytes{1});
    // Creating the parent directory fails because a regular file stands at "file".
    EXPECT_EQ(FilePeerStore::open(test::root(tmp_) / "file" / "peers").error(), StorageError::Io);
}

TEST_F(PeerStoreTest, ChangesRewriteTheFileWhole) {
    auto store = *FilePeerStore::open(path());
    // With no writer attached, upsert saves at once; the later open reads what those saves wrote.
    ASSERT_TRUE(store.upsert(full_peer(1)));
    ASSERT_TRUE(store.upsert(full_peer(2)));
    StoredPeer changed = full_peer(1);
    changed.peering_key.reset();
    changed.last_heard = 5;
    // Upserting the same destination hash replaces the record in place, so changed stays ahead of
    // full_peer(2).
    ASSERT_TRUE(store.upsert(changed));
    EXPECT_EQ(store.records(), (std::vector<StoredPeer>{changed, full_peer(2)}));
    EXPECT_EQ(FilePeerStore::open(path())->records(), store.records());
    // A save goes through peers.tmp beside the file, and no such file is left after a success.
    EXPECT_FALSE(fs::exists(test::root(tmp_) / "data" / "peers.tmp"));

    const auto before = fs::last_write_time(path());
    DestinationHash absent;
    absent.bytes.fill(9);
    // Removing a hash that is not held succeeds without writing, so the modification time is
    // unchanged.
    ASSERT_TRUE(store.remove(absent));
    EXPECT_EQ(fs::last_write_time(path()), before);
    ASSERT_TRUE(store.remove(full_peer(1).destination_hash));
    EXPECT_EQ(FilePeerStore::open(path())->records(), std::vector<StoredPeer>{full_peer(2)});

    // A save that cannot replace the file fails with Io and leaves the last whole file.
    fs::create_directories(test::root(tmp_) / "data" / "peers.tmp" / "inner");
    // A non-empty directory named peers.tmp stands where the temporary file goes, so the save
    // fails.
    EXPECT_EQ(store.upsert(full_peer(3)).error(), StorageError::Io);
    EXPECT_EQ(to_string(StorageError::Io), "storage I/O failed");
    // The failed upsert still changed the list in memory, which now holds full_peer(2) and
    // full_peer(3), while the file keeps only full_peer(2).
    EXPECT_EQ(store.records().size(), 2u);
    EXPECT_EQ(FilePeerStore::open(path())->records(), std::vector<StoredPeer>{full_peer(2)});
}

// Handed to a writer, a change only queues the whole new file: the caller never waits on the
// disk, a burst of changes ends as the latest list on disk, and a save that fails is logged by
// the writer while the list in memory stays ahead of the last whole file.
TEST_F(PeerStoreTest, SavesHandedToAWriter) {
    auto store = *FilePeerStore::open(path());
    ASSERT_TRUE(store.upsert(full_peer(1)));
    auto writer = std::make_shared<BatchFileWriter>("peers-test", 0600);
    // From here on, saves are handed to the writer instead of being written by the store itself.
    store.save_through(writer);
    StoredPeer changed = full_peer(2);
    // Fifty upserts of the same hash and then a removal are queued without waiting; only the last
    // list must reach the disk.
    for (std::uint64_t cursor = 0; cursor < 50; ++cursor) {
        changed.sync_cursor = cursor;
        ASSERT_TRUE(store.upsert(changed));
    }
    ASSERT_TRUE(store.remove(full_peer(1).destination_hash));
    // The file is checked only after the writer reports idle within ten seconds.
    ASSERT_TRUE(writer->wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(FilePeerStore::open(path())->records(), std::vector<StoredPeer>{changed});
    EXPECT_FALSE(fs::exists(test::root(tmp_) / "data" / "peers.tmp"));
    EXPECT_TRUE(log_.messages(log::Level::Warn).empty());

    // The same blocking directory makes every later save fail.
    fs::create_directories(test::root(tmp_) / "data" / "peers.tmp" / "inner");
    // Waiting after each upsert makes five separate failed saves rather than one batched save.
    for (std::uint8_t n = 3; n < 8; ++n) {
        ASSERT_TRUE(store.upsert(full_peer(n)));
        ASSERT_TRUE(writer->wait_idle(std::chrono::seconds(10)));
    }
    // Memory holds six records, changed plus full_peer(3) through full_peer(7), while the file
    // keeps the last list that was saved.
    EXPECT_EQ(store.records().size(), 6u);
    EXPECT_EQ(FilePeerStore::open(path())->records(), std::vector<StoredPeer>{changed});
    // Held back after the first two of the minute.
    EXPECT_EQ(log_.count("cannot save the peer store " + path().string()), 2u);
}

TEST_F(PeerStoreTest, ALeftoverTemporaryFileGoesAtOpen) {
    const fs::path tmp = test::root(tmp_) / "data" / "peers.tmp";
    fs::create_directories(tmp.parent_path());
    // A valid file holding full_peer(1) sits next to a leftover temporary file holding an empty
    // list.
    write_bytes(path(), FilePeerStore::encode_peers(std::vector<StoredPeer>{full_peer(1)}));
    write_bytes(tmp, Bytes{0x90});
    auto store = FilePeerStore::open(path());
    ASSERT_TRUE(store);
    // The leftover file is deleted at open, and the records come from the real file, not from the
    // leftover.
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(store->records(), std::vector<StoredPeer>{full_peer(1)});
    // Something else by that name is left alone; only the next save meets it.
    fs::create_directories(tmp / "inner");
    ASSERT_TRUE(FilePeerStore::open(path()));
    // The directory survives the open, and the open still succeeds.
    EXPECT_TRUE(fs::is_directory(tmp / "inner"));
}

TEST_F(PeerStoreTest, TheHandleTheEngineOwns) {
    // The store is used through the PeerStore interface, copied from an opened FilePeerStore.
    std::unique_ptr<PeerStore> store =
        std::make_unique<FilePeerStore>(*FilePeerStore::open(path()));
    // After every save the file decodes to the list, in order.
    auto file_holds = [&](const std::vector<StoredPeer>& want) {
        // Each check decodes the bytes on disk directly, and both they and peers() must equal the
        // expected list in order.
        EXPECT_EQ(FilePeerStore::decode_peers(read_bytes(path())), want);
        EXPECT_EQ(store->peers(), want);
    };
    ASSERT_TRUE(store->upsert(full_peer(1)));
    file_holds({full_peer(1)});
    ASSERT_TRUE(store->upsert(full_peer(2)));
    ASSERT_TRUE(store->upsert(full_peer(3)));
    file_holds({full_peer(1), full_peer(2), full_peer(3)});
    // In place, the key and the public key dropped with the rest.
    StoredPeer bare;
    bare.destination_hash = full_peer(2).destination_hash;
    // A record holding only the hash replaces full_peer(2) in its position; fields it leaves unset
    // are not kept from the old record.
    ASSERT_TRUE(store->upsert(bare));
    file_holds({full_peer(1), bare, full_peer(3)});

    // Removing what is not held writes nothing: same inode, same time.
    struct stat before {};
    // Both the inode and the nanosecond modification time must match, so neither a replacement of
    // the file nor a rewrite in place would pass.
    ASSERT_EQ(::stat(path().c_str(), &before), 0);
    DestinationHash absent;
    absent.bytes.fill(0xEE);
    ASSERT_TRUE(store->remove(absent));
    struct stat after {};
    ASSERT_EQ(::stat(path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    ASSERT_TRUE(store->remove(full_peer(1).destination_hash));
    file_holds({bare, full_peer(3)});
    ASSERT_TRUE(store->remove(bare.destination_hash));
    ASSERT_TRUE(store->remove(full_peer(3).destination_hash));
    file_holds({});
    // Emptying the store leaves a file holding the empty array, not a removed file.
    EXPECT_EQ(read_bytes(path()), Bytes{0x90});
}

}  // namespace
