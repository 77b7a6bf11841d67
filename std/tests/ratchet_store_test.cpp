// The ratchet files: their bytes, the two loaders' handling of every kind of entry, and the
// write-through's directory creation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/src/msgpack.hpp"
#include "std/src/file_ratchet_store.hpp"
#include "std/src/storage/storage.hpp"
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

// Tests for the ratchet file format and the storage loaders that read ratchet and ratchet-key
// directories. The helpers build MessagePack maps by hand, so a test can write files the real
// encoder never would: duplicate keys, wrong types, extra keys. The decode tests run as a table of
// cases. The loader fixture gives each test a temporary root, a capture of storage-target logging
// at trace level, and a FileRatchetStore over the same two directories. Each loader test then
// checks three things: what the loaders return, which files are deleted, kept or moved aside, and
// which warnings are logged.
DestinationHash dest(std::uint8_t n) {
    DestinationHash d;
    d.bytes.fill(n);
    return d;
}

// A ratchet-file-like map from (key, value writer) pairs.
Bytes ratchet_map(const std::vector<std::pair<std::string, std::function<void(Bytes&)>>>& kv) {
    Bytes out;
    // The map length is the number of pairs passed in, so repeating a key writes two real entries;
    // the duplicate-key decode cases depend on this.
    mp::write_map_len(out, static_cast<std::uint32_t>(kv.size()));
    for (const auto& [k, v] : kv) {
        mp::write_str(out, k);
        v(out);
    }
    return out;
}

// Every byte is 0x42, the same fill the tests give the expected RatchetPublicKey, so a 32-byte
// bin_of decodes to exactly that key.
auto bin_of(std::size_t n) {
    return [n](Bytes& o) { mp::write_bin(o, Bytes(n, 0x42)); };
}
auto int_of(std::int64_t v) {
    return [v](Bytes& o) { mp::write_int(o, v); };
}

// A ratchet file whose "ratchet" key is written as a bin instead of a str.
Bytes key_as_bin() {
    // The length says two entries, and the second is a valid "received", so the only fault in this
    // file is the first key's type.
    Bytes out;
    mp::write_map_len(out, 2);
    mp::write_bin(out, Bytes{'r', 'a', 't', 'c', 'h', 'e', 't'});
    bin_of(32)(out);
    mp::write_str(out, "received");
    int_of(1)(out);
    return out;
}

TEST(RatchetFile, BytesAreTheTwoEntryMapInOrder) {
    RatchetPublicKey r;
    r.fill(0x42);
    const Bytes b = encode_ratchet_file(r, 1.5);
    // 0x82 is a two-entry map, 0xA7 a 7-byte str, and 0xC4 0x20 a bin8 of 32 bytes; the key
    // "ratchet" comes first.
    Bytes want = {0x82, 0xA7, 'r', 'a', 't', 'c', 'h', 'e', 't', 0xC4, 0x20};
    want.insert(want.end(), r.begin(), r.end());
    // 0xA8 is an 8-byte str; 0xCB is a big-endian float64, and 1.5 is 0x3FF8 followed by six zero
    // bytes.
    Bytes tail = {0xA8, 'r', 'e', 'c', 'e', 'i', 'v', 'e', 'd', 0xCB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0};
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(b, want);
    // Decoding the exact bytes gives back the same key and time.
    EXPECT_EQ(decode_ratchet_file(b), (std::pair{r, 1.5}));
}

TEST(RatchetFile, ValidOnlyWithExactlyTheTwoKeys) {
    RatchetPublicKey r;
    r.fill(0x42);
    struct Case {
        const char* what;
        Bytes bytes;
        std::optional<double> received;
    };
    // The cases show the decoder's rules. Integer times are accepted as doubles, and key order
    // does not matter. With a repeated key the last value is the one checked, so a 32-byte str can
    // replace a short bin, but a 31-byte bin replacing a good one fails. Any third key, a missing
    // key, or a non-map fails.
    const std::vector<Case> cases = {
        {"integer time", ratchet_map({{"ratchet", bin_of(32)}, {"received", int_of(5)}}), 5.0},
        {"negative time", ratchet_map({{"received", int_of(-5)}, {"ratchet", bin_of(32)}}), -5.0},
        {"a 32-byte str after a short bin: the later value is the key's",
         ratchet_map({{"ratchet", bin_of(1)},
                      {"ratchet", [](Bytes& o) { mp::write_str(o, std::string(32, '\x42')); }},
                      {"received", int_of(1)}}),
         1.0},
        {"a short bin after a good one",
         ratchet_map({{"ratchet", bin_of(32)}, {"ratchet", bin_of(31)}, {"received", int_of(1)}}),
         std::nullopt},
        {"a key that is not a str", key_as_bin(), std::nullopt},
        {"later value wins",
         ratchet_map({{"received", int_of(1)}, {"ratchet", bin_of(32)}, {"received", int_of(2)}}),
         2.0},
        {"third key",
         ratchet_map({{"ratchet", bin_of(32)}, {"received", int_of(1)}, {"note", int_of(1)}}),
         std::nullopt},
        {"31-byte ratchet", ratchet_map({{"ratchet", bin_of(31)}, {"received", int_of(1)}}),
         std::nullopt},
        {"time missing", ratchet_map({{"ratchet", bin_of(32)}}), std::nullopt},
        {"empty map", ratchet_map({}), std::nullopt},
        {"empty file", {}, std::nullopt},
        {"array", {0x92, 0xC0, 0xC0}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = decode_ratchet_file(c.bytes);
        // A case with no expected time must decode to nothing; otherwise both the key and the time
        // are compared.
        if (!c.received) {
            EXPECT_EQ(got, std::nullopt) << c.what;
            continue;
        }
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(got->first, r) << c.what;
        EXPECT_EQ(got->second, *c.received) << c.what;
    }
}

class RatchetLoaderTest : public testing::Test {
protected:
    // Both paths hang off the TempDir root; neither directory exists until something creates it.
    fs::path ratchets() const { return test::root(tmp_) / "ratchets"; }
    fs::path keys() const { return test::root(tmp_) / "ratchetkeys"; }

    TempDir tmp_;
    LogCapture log_{kStorageTarget, log::Level::Trace};
    // Declared after tmp_ because members initialise in declaration order, and ratchets() and
    // keys() read tmp_.
    FileRatchetStore store_{ratchets(), keys()};
};

TEST_F(RatchetLoaderTest, MissingDirectoriesAreEmptyAndTheFirstWriteCreatesThem) {
    // A missing directory loads as an empty list, not an error.
    EXPECT_EQ(FileStorage::load_ratchets(ratchets()).value(), std::vector<LoadedRatchet>{});
    EXPECT_EQ(FileStorage::load_ratchet_keys(keys()).value(), std::vector<LoadedRatchetKeys>{});
    RatchetPublicKey r{};
    r.fill(1);
    // The store's writes create the directories they write into.
    ASSERT_TRUE(store_.write_known_ratchet(dest(1), r, 2.25));
    ASSERT_TRUE(store_.write_ratchet_keys(dest(1), Bytes{9}));
    EXPECT_EQ(FileStorage::load_ratchets(ratchets()).value(),
              (std::vector<LoadedRatchet>{{dest(1), r, 2.25}}));
    EXPECT_EQ(FileStorage::load_ratchet_keys(keys()).value(),
              (std::vector<LoadedRatchetKeys>{{dest(1), Bytes{9}}}));
    store_.delete_known_ratchet(dest(1));
    // dest(2) was never written, so this deletes a name that does not exist; the load that follows
    // must still be empty.
    store_.delete_known_ratchet(dest(2));
    EXPECT_TRUE(FileStorage::load_ratchets(ratchets())->empty());
}

TEST_F(RatchetLoaderTest, EntriesOfEveryKindInBothDirectories) {
    fs::create_directories(ratchets());
    fs::create_directories(keys());
    const std::string hex = dest(7).hex();
    // A name made of the first 30 hex characters followed by two bytes that are not valid UTF-8.
    const std::string invalid_utf8 = std::string(hex.substr(0, 30)) + "\xff\xfe";
    // Both directories get the same junk: suffixed names, a short name, the non-UTF-8 name, an
    // empty file named by a hash, and a subdirectory named by a hash.
    for (const fs::path& d : {ratchets(), keys()}) {
        write_bytes(d / (hex + ".tmp"), Bytes{1});
        write_bytes(d / (hex + ".out"), Bytes{1});
        write_bytes(d / (hex + ".bad"), Bytes{});
        write_bytes(d / "abcd", Bytes{1});
        write_bytes(d / invalid_utf8, Bytes{1});
        write_bytes(d / dest(8).hex(), Bytes{});
        fs::create_directory(d / dest(9).hex());
    }
    // A third key makes this ratchet file invalid.
    write_bytes(
        ratchets() / dest(10).hex(),
        ratchet_map({{"ratchet", bin_of(32)}, {"received", int_of(1)}, {"note", int_of(1)}}));
    write_bytes(ratchets() / dest(11).hex(),
                ratchet_map({{"ratchet", bin_of(32)}, {"received", int_of(5)}}));
    write_bytes(keys() / dest(11).hex(), Bytes{5, 5});

    auto loaded = FileStorage::load_ratchets(ratchets());
    ASSERT_TRUE(loaded);
    RatchetPublicKey r;
    r.fill(0x42);
    // Only dest(11) survives; its key is the 0x42 fill written by bin_of(32).
    EXPECT_EQ(*loaded, (std::vector<LoadedRatchet>{{dest(11), r, 5.0}}));
    // Invalid ratchet files go, the empty one too; names that are skipped stay.
    EXPECT_FALSE(fs::exists(ratchets() / dest(10).hex()));
    EXPECT_FALSE(fs::exists(ratchets() / dest(8).hex()));
    for (const char* suffix : {".tmp", ".out", ".bad"})
        EXPECT_TRUE(fs::exists(ratchets() / (hex + suffix))) << suffix;
    EXPECT_TRUE(fs::exists(ratchets() / "abcd"));

    auto keys_loaded = FileStorage::load_ratchet_keys(keys());
    ASSERT_TRUE(keys_loaded);
    EXPECT_EQ(*keys_loaded, (std::vector<LoadedRatchetKeys>{{dest(11), Bytes{5, 5}}}));
    // An empty keys file is moved aside, never deleted, and the moved file is not read again.
    EXPECT_FALSE(fs::exists(keys() / dest(8).hex()));
    EXPECT_TRUE(fs::exists(keys() / (dest(8).hex() + ".bad")));
    EXPECT_EQ(FileStorage::load_ratchet_keys(keys())->size(), 1u);

    std::vector<std::string> reported;
    // The prefix is 35 characters long, so substr(35) leaves just the path. Both lists are sorted
    // because directory listing order is not fixed.
    for (const auto& m : log_.messages(log::Level::Warn))
        if (m.starts_with("Skipping unreadable storage entry: ")) reported.push_back(m.substr(35));
    std::sort(reported.begin(), reported.end());
    std::vector<std::string> want = {(ratchets() / "abcd").string(),
                                     (ratchets() / invalid_utf8).string(),
                                     (keys() / (hex + ".out")).string(), (keys() / "abcd").string(),
                                     (keys() / invalid_utf8).string()};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(reported, want);
    // The empty keys file is reported once, as moved aside, not as skipped.
    EXPECT_EQ(log_.count("Ratchet keys file " + (keys() / dest(8).hex()).string() +
                         " is empty; moved it aside to "),
              1u);
}

TEST_F(RatchetLoaderTest, AnUnlistableDirectoryIsAnError) {
    // Regular files stand where the directories should be, so listing fails with ENOTDIR. Each
    // loader prefixes that error with its own directory label.
    write_bytes(ratchets(), Bytes{1});
    write_bytes(keys(), Bytes{1});
    const std::string text = PlatformIoError::from_errno(ENOTDIR).message;
    EXPECT_EQ(FileStorage::load_ratchets(ratchets()).error(),
              DriverError::storage("ratchets dir: " + text));
    EXPECT_EQ(FileStorage::load_ratchet_keys(keys()).error(),
              DriverError::storage("ratchetkeys dir: " + text));
}

}  // namespace
