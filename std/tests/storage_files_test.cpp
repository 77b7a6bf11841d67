// The storage's file formats and file routines: the two table files, the identity file, the
// durable replacement, hexadecimal names, message-store file names, and the error texts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core/src/msgpack.hpp"
#include "std/src/driver/error.hpp"
#include "std/src/file_propagation_store.hpp"
#include "std/src/storage/file_routines.hpp"
#include "std/src/storage/storage.hpp"
#include "std/src/storage/table_files.hpp"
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

// Every byte of the 16-byte key is n, so keys sort by n; the 15-byte case shows that a key of
// another length drops its entry.
Bytes key16(std::uint8_t n) {
    return Bytes(16, n);
}

// A known-destination entry's parts, appended as MessagePack by the test itself.
using Part = std::function<void(Bytes&)>;
Part f64(double v) {
    return [v](Bytes& o) { mp::write_f64(o, v); };
}
Part bin(Bytes v) {
    return [v](Bytes& o) { mp::write_bin(o, v); };
}
Part str(std::string v) {
    return [v](Bytes& o) { mp::write_str(o, v); };
}
Part nil() {
    return [](Bytes& o) { mp::write_nil(o); };
}
Part sint(std::int64_t v) {
    return [v](Bytes& o) { mp::write_int(o, v); };
}
// Appends the bytes as they are, with no MessagePack header, so a case can place an item of a type
// the other helpers do not write.
Part raw(Bytes v) {
    return [v](Bytes& o) { o.insert(o.end(), v.begin(), v.end()); };
}
// Writes the header with the number of parts, then each part in order, so the element count always
// matches what the case supplies.
Part array(std::vector<Part> parts) {
    return [parts](Bytes& o) {
        mp::write_array_len(o, static_cast<std::uint32_t>(parts.size()));
        for (const auto& p : parts)
            p(o);
    };
}

// Writes a map header with the number of pairs, then key and value alternately; duplicate keys
// pass through as given, which the later-key test relies on.
Bytes map_of(const std::vector<std::pair<Part, Part>>& entries) {
    Bytes out;
    mp::write_map_len(out, static_cast<std::uint32_t>(entries.size()));
    for (const auto& [k, v] : entries) {
        k(out);
        v(out);
    }
    return out;
}

// 64 bytes, the public-key length the decoder accepts; the 63-byte case shows that a shorter one
// drops its entry.
const Bytes kKey(64, 0x11);

TEST(KnownDestinationsFile, EntriesReadAsTheFormatSays) {
    // The default extra, expected wherever the fifth element is absent, zero, NaN or not a number.
    const KnownDestinationExtra unset{};
    struct Case {
        const char* what;
        Part key;
        Part value;
        std::optional<KnownDestination> want;  // none: skipped
    };
    // public_key is a fixed array, so kKey is copied into it rather than assigned.
    auto entry = [&](double time, Bytes packet_hash, std::optional<Bytes> app,
                     KnownDestinationExtra extra) {
        KnownDestination e;
        e.time = time;
        e.packet_hash = std::move(packet_hash);
        std::copy(kKey.begin(), kKey.end(), e.public_key.begin());
        e.app_data = std::move(app);
        e.extra = extra;
        return e;
    };
    const Bytes ph(32, 0xAB);
    // All cases go into one map, so a malformed entry must drop out alone without failing the
    // file. A fifth element of -3.5 reads as negative(), 0 and NaN as unset, and 2 as number(2).
    // Empty or str app data reads as none, and a str packet hash is kept as its bytes. A non-bytes
    // packet hash becomes 32 zero bytes, and that case's raw time bytes must read as 1.5. Too few
    // elements, a non-numeric time, a short key or public key, or a non-array value skip the
    // entry.
    const std::vector<Case> cases = {
        {"four elements", bin(key16(1)), array({f64(1.5), bin(ph), bin(kKey), bin({7})}),
         entry(1.5, ph, Bytes{7}, unset)},
        {"negative fifth", bin(key16(2)), array({f64(2), bin(ph), bin(kKey), nil(), f64(-3.5)}),
         entry(2, ph, std::nullopt, KnownDestinationExtra::negative())},
        {"empty app data", bin(key16(3)), array({f64(3), bin(ph), bin(kKey), bin({}), sint(0)}),
         entry(3, ph, std::nullopt, unset)},
        {"str key, int time", str(std::string(16, 'k')),
         array({sint(-7), bin(ph), bin(kKey), nil(), sint(2)}),
         entry(-7, ph, std::nullopt, KnownDestinationExtra::number(2))},
        {"str app data, NaN fifth, sixth ignored", bin(key16(4)),
         array({f64(4), str("hash"), str(std::string(64, '\x11')), str("app"), f64(NAN),
                array({nil()})}),
         entry(4, Bytes{'h', 'a', 's', 'h'}, std::nullopt, unset)},
        {"packet hash of another type", bin(key16(5)),
         array({raw({0xCA, 0x3F, 0xC0, 0, 0}), sint(9), bin(kKey), nil(), str("x")}),
         entry(1.5, Bytes(32, 0), std::nullopt, unset)},
        {"15-byte key", bin(Bytes(15, 6)), array({f64(1), bin(ph), bin(kKey), nil()}),
         std::nullopt},
        {"three elements", bin(key16(7)), array({f64(1), bin(ph), bin(kKey)}), std::nullopt},
        {"time not a number", bin(key16(8)), array({str("1"), bin(ph), bin(kKey), nil()}),
         std::nullopt},
        {"63-byte public key", bin(key16(9)), array({f64(1), bin(ph), bin(Bytes(63, 1)), nil()}),
         std::nullopt},
        {"value not an array", bin(key16(10)), bin(kKey), std::nullopt},
        {"key an array", array({bin(key16(11))}), array({f64(1), bin(ph), bin(kKey), nil()}),
         std::nullopt},
    };
    std::vector<std::pair<Part, Part>> entries;
    for (const auto& c : cases)
        entries.emplace_back(c.key, c.value);
    // One decode covers every case; a single bad entry failing the whole file would stop the
    // ASSERT below.
    auto map = decode_known_destinations(map_of(entries));
    ASSERT_TRUE(map) << map.error();
    std::size_t found = 0;
    for (const auto& c : cases) {
        Bytes k;
        c.key(k);
        std::size_t pos = 0;
        // Rebuilds the key from the same Part and reads it back to get the destination hash;
        // is_bytes holds for the str key too, since that case must be found.
        auto item = mp::read_item(k, pos);
        auto d = item->is_bytes() ? DestinationHash::from_slice(item->data) : std::nullopt;
        if (!c.want) {
            // A skipped case passes when its key cannot form a hash or when the decoded map lacks
            // that hash.
            EXPECT_TRUE(!d || !map->contains(*d)) << c.what;
            continue;
        }
        ASSERT_TRUE(d && map->contains(*d)) << c.what;
        EXPECT_EQ(map->at(*d), *c.want) << c.what;
        ++found;
    }
    // Equal sizes rule out any entry beyond the expected ones, such as one decoded from a case
    // that should have been skipped.
    EXPECT_EQ(map->size(), found);
}

TEST(KnownDestinationsFile, WrittenWithFiveElementsInKeyOrder) {
    // Read back from a 4-element entry, a negative fifth and an empty app data.
    const Bytes ph(32, 0xAB);
    // The input lists the keys out of order and mixes four- and five-element entries.
    auto map = decode_known_destinations(
        map_of({{bin(key16(2)), array({f64(2), bin(ph), bin(kKey), bin({}), f64(-3.5)})},
                {bin(key16(1)), array({f64(1), bin(ph), bin(kKey), bin({7})})}}));
    ASSERT_TRUE(map);
    const Bytes written = encode_known_destinations(*map);
    // The written form lists key16(1) first and always has five elements: empty app data becomes
    // nil, the unset extra 0, and negative() -1.
    const Bytes want =
        map_of({{bin(key16(1)), array({f64(1), bin(ph), bin(kKey), bin({7}), sint(0)})},
                {bin(key16(2)), array({f64(2), bin(ph), bin(kKey), nil(), sint(-1)})}});
    EXPECT_EQ(written, want);
    EXPECT_EQ(written[written.size() - 1], 0xFF);  // -1 as a negative fixint
    // Decoding the written bytes gives the same map, so this normal form keeps everything the
    // decoder reads.
    EXPECT_EQ(decode_known_destinations(written), map);
}

// The storage keeps its rows as the file, written by a writer of its own sized up front: it
// must give the general writer's bytes wherever a length changes the header it writes, and
// read its own entries back.
TEST(KnownDestinationsFile, RowsWriteTheSameBytesAsTheMap) {
    auto entry = [](Bytes packet_hash, std::optional<Bytes> app, KnownDestinationExtra extra) {
        KnownDestination e;
        e.time = 1'700'000'000.25;
        e.packet_hash = std::move(packet_hash);
        std::copy(kKey.begin(), kKey.end(), e.public_key.begin());
        e.app_data = std::move(app);
        e.extra = extra;
        return e;
    };
    // Each kind puts a length at a MessagePack header boundary. App data of 255 and 256 bytes
    // straddle the one- and two-byte bin lengths, and 70,000 bytes needs the four-byte length. A
    // 300-byte packet hash needs the two-byte length, and an empty one is the shortest.
    const std::vector<KnownDestination> kinds = {
        entry(Bytes(32, 0), std::nullopt, {}),
        entry(Bytes(32, 0xAB), Bytes{}, KnownDestinationExtra::negative()),
        entry(Bytes{}, Bytes(255, 1), KnownDestinationExtra::number(2.5)),
        entry(Bytes(4, 9), Bytes(256, 2), {}),
        entry(Bytes(300, 3), Bytes(70'000, 3), KnownDestinationExtra::number(1e300)),
    };
    // 0 is the empty map, up to 15 entries fit the one-byte fixmap header, and 16 and 300 need the
    // three-byte map16 form.
    for (std::size_t count : {0u, 1u, 5u, 15u, 16u, 300u}) {
        KnownDestinationMap map;
        for (std::size_t i = 0; i < count; ++i) {
            // The two low bytes of i make each key distinct and ascending, up to 65,536 entries.
            DestinationHash d{};
            d.bytes[0] = static_cast<std::uint8_t>(i >> 8);
            d.bytes[1] = static_cast<std::uint8_t>(i);
            // The large app data once only: the case is its header, not its bulk.
            map.emplace(d, kinds[i == 4 ? 4 : i % 4]);
        }
        // KnownImage sizes and writes its own bytes. They must equal the general encoder's output
        // byte for byte, and map() must give back the same map.
        const KnownImage image(map);
        EXPECT_EQ(to_bytes(image.bytes()), encode_known_destinations(map)) << count << " entries";
        EXPECT_EQ(image.map(), map) << count << " entries";
    }
}

// Both entries use key16(1); the later one, with time 2, replaces the earlier. The 0xC1 after the
// map is a byte MessagePack never assigns, and it is left unread, so trailing bytes do not fail
// the load.
TEST(KnownDestinationsFile, LaterKeyWinsAndTrailingBytesAreIgnored) {
    Bytes bytes = map_of({{bin(key16(1)), array({f64(1), bin({}), bin(kKey), nil()})},
                          {bin(key16(1)), array({f64(2), bin({}), bin(kKey), nil()})}});
    bytes.push_back(0xC1);
    auto map = decode_known_destinations(bytes);
    ASSERT_TRUE(map);
    ASSERT_EQ(map->size(), 1u);
    EXPECT_EQ(map->begin()->second.time, 2);
}

TEST(TableFiles, UndecodableFilesNameTheirFault) {
    // Each 0x91 opens a one-element array, so 1025 of them nest one level deeper than the 1024
    // still accepted in the ok_depth case. The final 0xC0 is the innermost nil.
    Bytes deep(1025, 0x91);
    deep.push_back(0xC0);
    Bytes ok_depth(1024, 0x91);
    ok_depth.push_back(0xC0);
    // A one-entry map whose bin key claims 16 bytes but supplies only two, so decoding runs out of
    // data.
    const Bytes truncated = {0x81, 0xC4, 0x10, 1, 2};
    struct Case {
        Bytes bytes;
        std::string known;   // the known_destinations error, empty for success
        std::string hashes;  // the packet_hashlist error
    };
    // An empty map (0x80) or an empty array (0x90) of the expected kind loads as an empty table.
    // The wrong top-level kind is reported under that file's name, while a structural fault gives
    // the same decode error for both files.
    const std::vector<Case> cases = {
        {{},
         "msgpack decode error: MessagePack data ends early",
         "msgpack decode error: MessagePack data ends early"},
        {{0x90}, "known_destinations: expected map", ""},
        {{0x80}, "", "packet_hashlist: expected array"},
        {truncated, "msgpack decode error: MessagePack data ends early",
         "msgpack decode error: MessagePack data ends early"},
        {{0xC1},
         "msgpack decode error: unexpected MessagePack type",
         "msgpack decode error: unexpected MessagePack type"},
        // An array that is not itself decodable is a decode error, not a wrong type.
        {{0x92, 0xC0},
         "msgpack decode error: MessagePack data ends early",
         "msgpack decode error: MessagePack data ends early"},
        {deep, "msgpack decode error: MessagePack nesting too deep",
         "msgpack decode error: MessagePack nesting too deep"},
        {ok_depth, "known_destinations: expected map", ""},
    };
    for (const auto& c : cases) {
        auto k = decode_known_destinations(c.bytes);
        // Success maps to an empty string, so one comparison covers both outcomes; the input size
        // tells the cases apart in a failure message.
        EXPECT_EQ(k ? std::string() : k.error(), c.known) << c.bytes.size();
        auto h = decode_packet_hashlist(c.bytes);
        EXPECT_EQ(h ? std::string() : h.error(), c.hashes) << c.bytes.size();
    }
}

TEST(PacketHashlistFile, DuplicatesAndOtherElementsDropOut) {
    const Bytes a(32, 9), b(32, 3);
    // Five elements: a valid hash, a 31-byte bin, a 32-byte str, a repeat of the first hash, and
    // an integer. The str counts as a hash, while the repeat and the two wrong elements are
    // dropped.
    Bytes bytes;
    mp::write_array_len(bytes, 5);
    mp::write_bin(bytes, a);
    mp::write_bin(bytes, Bytes(31, 1));
    mp::write_str(bytes, std::string(32, '\x03'));
    mp::write_bin(bytes, a);
    mp::write_uint(bytes, 5);
    auto hashes = decode_packet_hashlist(bytes);
    ASSERT_TRUE(hashes);
    PacketHash ha, hb;
    std::copy(a.begin(), a.end(), ha.begin());
    std::copy(b.begin(), b.end(), hb.begin());
    // The 0x03 hash comes back before the 0x09 one, although the 0x09 hash came first in the file.
    EXPECT_EQ(*hashes, (std::vector<PacketHash>{hb, ha}));
    const Bytes written = encode_packet_hashlist(*hashes);
    // One byte for the fixarray header, plus two bytes of bin8 header and 32 bytes per hash: 1 + 2
    // * 34 = 69.
    EXPECT_EQ(written.size(), 1 + 2 * 34u);
    EXPECT_EQ(decode_packet_hashlist(written), hashes);
}

TEST(FileRoutines, TemporaryNamesReplaceTheExtension) {
    // The extension is replaced, not appended to: "ab.cd" becomes "ab.tmp", and a name without an
    // extension gains ".tmp".
    EXPECT_EQ(temp_path_for("/s/known_destinations"), fs::path("/s/known_destinations.tmp"));
    EXPECT_EQ(temp_path_for("/s/ab.cd"), fs::path("/s/ab.tmp"));
    EXPECT_EQ(temp_path_for("peers"), fs::path("peers.tmp"));
}

TEST(FileRoutines, ReplacementLeavesNoTemporaryFileAndFailsWhereADirectoryStands) {
    TempDir tmp;
    const fs::path dir = test::root(tmp);
    const fs::path path = dir / "ab.cd";
    // Writing twice checks that an existing file is replaced and only the later content remains.
    ASSERT_TRUE(write_via_temp_file(path, Bytes{1, 2, 3}));
    ASSERT_TRUE(write_via_temp_file(path, Bytes{4}));
    EXPECT_EQ(read_bytes(path), Bytes{4});
    // No temporary file is left after a successful rename.
    EXPECT_FALSE(fs::exists(dir / "ab.tmp"));

    // A directory in place of the temporary file: the write fails, the file stays.
    fs::create_directory(dir / "ab.tmp");
    // The failure happens at the write step, and the earlier content stays because no rename ran.
    auto failed = write_via_temp_file(path, Bytes{5});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("Failed to write temp file: "))
        << failed.error().text();
    EXPECT_EQ(read_bytes(path), Bytes{4});
    // Removed so that the symbolic-link case below can plant a link under this name.
    fs::remove(dir / "ab.tmp");

    // A directory in place of the file: the rename fails.
    fs::create_directory(dir / "known_destinations");
    // The inner directory keeps the target non-empty, so renaming a file over it fails.
    fs::create_directory(dir / "known_destinations" / "inner");
    auto rename_failed = write_via_temp_file(dir / "known_destinations", Bytes{5});
    ASSERT_FALSE(rename_failed);
    EXPECT_TRUE(rename_failed.error().text().starts_with("Failed to rename temp file: "))
        << rename_failed.error().text();
    // After a failed rename, the temporary file it had written is removed as well.
    EXPECT_FALSE(fs::exists(dir / "known_destinations.tmp"));

    // A symbolic link planted as the temporary file is replaced, not followed.
    fs::create_symlink(dir / "target", dir / "ab.tmp");
    ASSERT_TRUE(write_via_temp_file(path, Bytes{6}));
    // Nothing appears at the link's target, so the data went into a new file rather than through
    // the link.
    EXPECT_FALSE(fs::exists(dir / "target"));
    EXPECT_EQ(read_bytes(path), Bytes{6});
}

// A batch of new files, small (each file synced) and large (one sync for all): each file is
// in place whole or not at all, a failure is its own file's, and no temporary file is left.
TEST(FileRoutines, NewFilesInBatchesFailOneByOne) {
    // Three files take the per-file sync path, and kFilesForOneSync + 8 takes the one-sync-for-all
    // path.
    for (const std::size_t count : {std::size_t{3}, kFilesForOneSync + 8}) {
        SCOPED_TRACE(count);
        TempDir tmp;
        const fs::path dir = test::root(tmp);
        std::vector<Bytes> contents;
        std::vector<NewFile> files;
        // File i holds 100 + i bytes of value i, so a file that got another file's content would
        // not match.
        for (std::size_t i = 0; i < count; ++i)
            contents.push_back(Bytes(100 + i, static_cast<std::uint8_t>(i)));
        for (std::size_t i = 0; i < count; ++i)
            files.push_back({dir / fmt::format("m{}", i), contents[i]});
        // A directory where the second file's temporary file goes, another in place of the
        // last file's name.
        fs::create_directory(dir / "m1.tmp");
        // The non-empty directory in place of the last file makes only that file's rename fail.
        fs::create_directories(dir / fmt::format("m{}", count - 1) / "inner");
        // 0600 is the permission mode for the new files; one outcome comes back per file, in input
        // order.
        const auto outcomes = write_new_files(files, 0600);
        ASSERT_EQ(outcomes.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            if (i == 1) {
                ASSERT_FALSE(outcomes[i]);
                // The directory planted at m1.tmp makes m1 fail at the write step, while its
                // neighbours still succeed.
                EXPECT_EQ(outcomes[i].error().step, ReplaceStep::Write);
            } else if (i == count - 1) {
                ASSERT_FALSE(outcomes[i]);
                // The last file fails at the rename step because of the directory standing in its
                // place.
                EXPECT_EQ(outcomes[i].error().step, ReplaceStep::Rename);
            } else {
                ASSERT_TRUE(outcomes[i]);
                EXPECT_EQ(read_bytes(dir / fmt::format("m{}", i)), contents[i]);
            }
        }
        // The planted m1.tmp directory is excluded from the count, so any other .tmp entry is a
        // leftover from the batch.
        std::size_t temps = 0;
        for (const auto& e : fs::directory_iterator(dir))
            temps += e.path().extension() == ".tmp" && e.path() != dir / "m1.tmp";
        EXPECT_EQ(temps, 0u);
    }
}

TEST(FileRoutines, HexTextBothWays) {
    // Encoding gives lowercase digits; decoding accepts either case and yields nullopt for a
    // non-hex digit.
    EXPECT_EQ(hex_encode(Bytes{0x0a, 0xff}), "0aff");
    EXPECT_EQ(hex_decode("0AfF"), (Bytes{0x0a, 0xff}));
    EXPECT_EQ(hex_decode("0g"), std::nullopt);
}

// The reported set is process-wide, so the cap is exercised in a fresh process of its own.
TEST(FileRoutines, UnreadableEntriesAreNamedOnceEachUpToThirtyTwo) {
    TempDir tmp;
    // Starts STORAGE_CHILD in "report" mode with its stderr sent to a file for the failure
    // message, then collects its output lines until the stream ends.
    test::Child child({STORAGE_CHILD, "report"}, {}, test::root(tmp) / "stderr");
    std::vector<std::string> lines;
    while (auto line = child.read_line())
        lines.push_back(*line);
    // 32 named entries plus one closing notice; anything reported past the cap adds no line.
    ASSERT_EQ(lines.size(), 33u) << child.stderr_text();
    EXPECT_EQ(lines[0], "Skipping unreadable storage entry: /d/same");
    EXPECT_EQ(lines[1], "Skipping unreadable storage entry: /d/n1");
    EXPECT_EQ(lines[31], "Skipping unreadable storage entry: /d/n31");
    EXPECT_EQ(lines[32], "32 unreadable storage entries named; further ones are skipped silently");
    // The child must exit with code 0 within 30 seconds.
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(30)), 0);
}

TEST(IdentityFile, DamagedFilesAreRefusedAndLeftAlone) {
    TempDir tmp;
    const fs::path dir = test::root(tmp);
    const fs::path path = dir / "transport_identity";
    // A missing file is not an error: it loads as an empty optional.
    EXPECT_EQ(load_identity_file(path).value(), std::nullopt);

    // 63 bytes, one short of the 64 an identity file must hold.
    write_bytes(path, Bytes(63, 7));
    auto short_file = load_identity_file(path);
    ASSERT_FALSE(short_file);
    EXPECT_EQ(short_file.error().kind, PlatformIoError::Kind::InvalidData);
    EXPECT_EQ(short_file.error().message,
              path.string() +
                  " has wrong size: 63 (expected 64); refusing to replace it, restore a backup or "
                  "move the file aside");
    // The refused file keeps its bytes; loading never rewrites it.
    EXPECT_EQ(read_bytes(path), Bytes(63, 7));

    // Something far too large copied over it by mistake (sparse here) is refused by its size
    // alone, not read into memory first.
    const std::uintmax_t huge = (std::uintmax_t{1} << 41) + 3;
    fs::resize_file(path, huge);
    auto huge_file = load_identity_file(path);
    ASSERT_FALSE(huge_file);
    EXPECT_EQ(huge_file.error().message,
              fmt::format("{} has wrong size: {} (expected 64); refusing to replace it, restore a "
                          "backup or move the file aside",
                          path.string(), huge));
    EXPECT_EQ(fs::file_size(path), huge);

    fs::remove(path);
    // A directory at the path fails to load instead of reading as missing.
    fs::create_directory(path);
    EXPECT_FALSE(load_identity_file(path));

    SeededRandom rng(5);
    const Identity id = Identity::from_rng(rng);
    const fs::path written = dir / "id2";
    // The file holds exactly the private key bytes, and loading them gives an identity with the
    // same hash.
    ASSERT_TRUE(write_file_atomic(written, id));
    EXPECT_EQ(read_bytes(written), to_bytes(id.private_key_bytes()->view()));
    EXPECT_EQ(load_identity_file(written).value()->hash(), id.hash());
    auto public_only = Identity::from_public_key(id.public_key_bytes());
    // An identity built from a public key alone has no private bytes to store, so the write fails.
    EXPECT_FALSE(write_file_atomic(dir / "id3", *public_only));
}

TEST(IdentityHashList, TrimmedHexOfEitherCaseIsAccepted) {
    // Captures the builder's log at trace level to check which inputs are reported.
    LogCapture capture(kBuilderTarget, log::Level::Trace);
    // Leading spaces, a trailing tab and mixed-case hex; the parsed hash prints in lowercase.
    const std::string good = "  00112233445566778899AaBbCcDdEeFf\t";
    // 31 hex digits, one short of 32.
    const std::string short_text = "00112233445566778899aabbccddeef";
    // Unicode white space too: a no-break space and an ideographic space.
    const std::string wide = "\u00a000112233445566778899aabbccddeeff\u3000";
    auto hashes =
        parse_identity_hash_list({good, short_text, "", "zz112233445566778899aabbccddeeff", wide});
    // Only the first and last inputs survive, and both parse to the same hash.
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(hashes[0].hex(), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(hashes[1], hashes[0]);
    // One message per rejected input, in input order; the empty input logs with nothing after the
    // colon.
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{
                  "ignoring invalid remote_management_allowed identity hash: " + short_text,
                  "ignoring invalid remote_management_allowed identity hash: ",
                  "ignoring invalid remote_management_allowed identity hash: "
                  "zz112233445566778899aabbccddeeff"}));
}

TEST(MessageFileNames, FieldsAsTheGrammarSays) {
    const std::string id(64, 'a');
    const std::string upper(64, 'F');
    struct Case {
        std::string name;
        // Received time, stamp value and optional tail value; none means the name is rejected.
        std::optional<std::tuple<std::uint64_t, std::uint8_t, std::optional<std::uint64_t>>> want;
    };
    using T = std::tuple<std::uint64_t, std::uint8_t, std::optional<std::uint64_t>>;
    // A name is a 64-digit hex id followed by two or three "_" fields. Received takes a decimal
    // number with sign, fraction or exponent, truncated toward zero: "42.75" gives 42, "1e3" gives
    // 1000, ".5" gives 0. It must fit in 64 bits, so 18446744073709551616 and 1e20 fail, as do
    // negatives, inf and nan. The stamp must be 0 to 255 and the tail 1 or more; "+" is accepted
    // but not alone.
    const std::vector<Case> cases = {
        {id + "_42_12", T{42, 12, std::nullopt}},
        {id + "_42_12_7", T{42, 12, 7}},
        {upper + "_+42_+7_+5", T{42, 7, 5}},
        {id + "_42.75_0", T{42, 0, std::nullopt}},
        {id + "_1e3_255", T{1000, 255, std::nullopt}},
        {id + "_-0_1", T{0, 1, std::nullopt}},
        {id + "_.5_1", T{0, 1, std::nullopt}},
        {id + "_18446744073709551615_1", T{18446744073709551615u, 1, std::nullopt}},
        {id + "_-1_1", std::nullopt},
        {id + "_inf_1", std::nullopt},
        {id + "_nan_1", std::nullopt},
        {id + "_18446744073709551616_1", std::nullopt},
        {id + "_1e20_1", std::nullopt},
        {id + "__1", std::nullopt},
        {id + "_1._1", T{1, 1, std::nullopt}},
        {id + "_1e_1", std::nullopt},
        {id + "_ 1_1", std::nullopt},
        {id + "_42_256", std::nullopt},
        {id + "_42_-1", std::nullopt},
        {id + "_42_+", std::nullopt},
        {id + "_42_-", std::nullopt},
        {id + "_42_1_0", std::nullopt},
        {id + "_42_1_-5", std::nullopt},
        {id + "_42_1_2_3", std::nullopt},
        {id + "_42", std::nullopt},
        {id.substr(1) + "_42_1", std::nullopt},
        {id.substr(2) + "_42_1", std::nullopt},
        {id.substr(1) + "g_42_1", std::nullopt},
        {id + "_42_1.tmp", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_message_file_name(c.name);
        if (!c.want) {
            EXPECT_EQ(got, std::nullopt) << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->received, std::get<0>(*c.want)) << c.name;
        EXPECT_EQ(got->stamp_value, std::get<1>(*c.want)) << c.name;
        EXPECT_EQ(got->tail_value, std::get<2>(*c.want)) << c.name;
    }
    Hash32 ff;
    ff.fill(0xFF);
    // Uppercase hex in the id decodes the same way as lowercase: 64 F digits give 32 bytes of
    // 0xFF.
    EXPECT_EQ(parse_message_file_name(upper + "_1_1")->message_id, ff);
}

TEST(MessageFileNames, StoreOrderIsReceivedTimeThenId) {
    // low and high differ only at byte 5.
    Hash32 low{}, high{};
    low[5] = 1;
    high[5] = 2;
    high[0] = 0;
    // An earlier received time sorts first even with the larger id. At equal times the id decides,
    // and an equal pair compares false, as a strict ordering requires.
    EXPECT_TRUE(message_store_order({41, high}, {42, low}));
    EXPECT_TRUE(message_store_order({42, low}, {42, high}));
    EXPECT_FALSE(message_store_order({42, high}, {42, low}));
    EXPECT_FALSE(message_store_order({42, low}, {42, low}));
}

TEST(DriverErrorText, DisplayAndDebugForms) {
    // The ENOENT message text comes from the platform, so the expectations are built from it; the
    // debug form shows its code 2.
    const PlatformIoError not_found = PlatformIoError::from_errno(ENOENT);
    struct Case {
        DriverError error;
        std::string display;
        std::string debug;
    };
    // The display form prefixes the error kind. The debug form names the variant and quotes string
    // payloads, escaping inner quotes as in the serialization case.
    const std::vector<Case> cases = {
        {DriverError::io(not_found), "I/O error: " + not_found.message,
         "Io(Os { code: 2, message: \"" + not_found.message + "\" })"},
        {DriverError::config("node already running"), "configuration error: node already running",
         "Config(\"node already running\")"},
        {DriverError::shared_instance_name_in_use("default"),
         "shared-instance name default is already served by another Galden daemon on this host "
         "(tessad or gnsd). Stop that daemon, or give this one a different instance_name in "
         "its config.",
         "SharedInstanceNameInUse { name: \"default\" }"},
        {DriverError::storage("Failed to create storage dir: " + not_found.message),
         "storage error: Failed to create storage dir: " + not_found.message,
         "Storage(\"Failed to create storage dir: " + not_found.message + "\")"},
        {DriverError::serialization("a \"b\""), "serialization error: a \"b\"",
         "Serialization(\"a \\\"b\\\"\")"},
        {DriverError::not_running(), "node event loop is not running", "NotRunning"},
        {DriverError::announce(AnnounceErrorKind::NoIdentity),
         "announce error: " + to_string(AnnounceError(AnnounceErrorKind::NoIdentity)),
         "Announce(NoIdentity)"},
        {DriverError::send(NodeSendErrorKind::NoPath),
         "send error: " + to_string(NodeSendError(NodeSendErrorKind::NoPath)), "Send(NoPath)"},
        {DriverError::link(LinkErrorKind::NotFound),
         "link error: " + to_string(LinkError(LinkErrorKind::NotFound)), "Link(NotFound)"},
        {DriverError::resource(ResourceErrorKind::Timeout),
         "resource error: " + to_string(ResourceError(ResourceErrorKind::Timeout)),
         "Resource(Timeout)"},
        {DriverError::request(LinkRequestError::LinkNotFound),
         "request error: " + std::string(to_string(LinkRequestError::LinkNotFound)),
         "Request(LinkNotFound)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
        EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
    }
    // An invalid_data error carries no OS code, so its debug form shows the kind and the text
    // instead.
    EXPECT_EQ(fmt::format("{:?}", PlatformIoError::invalid_data("x")),
              "Custom { kind: InvalidData, error: \"x\" }");
}

}  // namespace
