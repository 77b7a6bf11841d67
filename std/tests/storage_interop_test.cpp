// The storage files against an independent MessagePack implementation, Debian's
// python3-msgpack run by the system python3: it reads every file the storage writes (and
// packs the values it read back into the very same bytes), and the loaders read what it
// writes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/tests/system_python.hpp"
#include "std/src/file_peer_store.hpp"
#include "std/src/storage/storage.hpp"
#include "std/tests/storage_test_util.hpp"

using namespace vorlane_core;
using namespace vorlane_std;
namespace fs = std::filesystem;
using vorlane_std::test::read_bytes;
using vorlane_std::test::TempDir;
using vorlane_std::test::write_bytes;

namespace {

// In read mode, the script unpacks each named file and prints "same" if packing the value again
// reproduces the file byte for byte. It then prints the rows sorted and tagged: "-" for nil, hex
// for bytes, "f" plus big-endian hex for floats, brackets for lists. In write mode, it creates the
// loaders' inputs: str keys, extra and short elements, duplicate hashes, and numbers out of field
// range.
constexpr const char* kScript = R"PY(
import msgpack, os, struct, sys

def unpack(b):
    return msgpack.unpackb(b, raw=False, strict_map_key=False)

def pack(v):
    return msgpack.packb(v, use_bin_type=True)

def f64(v):
    return struct.pack('>d', v).hex()

def show(v):
    if v is None:
        return '-'
    if isinstance(v, bytes):
        return v.hex()
    if isinstance(v, bool):
        return 'true' if v else 'false'
    if isinstance(v, float):
        return 'f' + f64(v)
    if isinstance(v, list):
        return '[' + ','.join(show(x) for x in v) + ']'
    return str(v)

mode, d = sys.argv[1], sys.argv[2]
if mode == 'read':
    for rel in sys.argv[3:]:
        with open(os.path.join(d, rel), 'rb') as f:
            b = f.read()
        v = unpack(b)
        print(('same ' if pack(v) == b else 'differs ') + rel)
        if rel == 'known_destinations':
            for k in sorted(v):
                print('K ' + k.hex() + ' ' + ' '.join(show(x) for x in v[k]))
        elif rel == 'packet_hashlist':
            for h in sorted(v):
                print('H ' + h.hex())
        elif rel.startswith('ratchets/'):
            print('R ' + rel[9:] + ' ' + ' '.join(k + '=' + show(v[k]) for k in v))
        elif rel.startswith('peers'):
            for rec in v:
                print('P ' + ' '.join(show(x) for x in rec))
else:
    def put(rel, v):
        with open(os.path.join(d, rel), 'wb') as f:
            f.write(v if isinstance(v, bytes) else pack(v))
    put('known_destinations', {
        bytes([1]) * 16: [1700000000.5, bytes([0xab]) * 32, bytes([0x11]) * 64, b'app', 0],
        bytes([2]) * 16: [12, b'', bytes([0x22]) * 64, None],
        'k' * 16: [1.0, 'x', bytes([0x33]) * 64, b'', -3.5, 'sixth'],
    })
    put('packet_hashlist', [bytes([3]) * 32, bytes([1]) * 32, bytes([3]) * 32, b'short'])
    os.makedirs(os.path.join(d, 'ratchets'))
    os.makedirs(os.path.join(d, 'ratchetkeys'))
    put('ratchets/' + (bytes([5]) * 16).hex(),
        {'ratchet': bytes([6]) * 32, 'received': 1700000000.25})
    put('ratchets/' + (bytes([4]) * 16).hex(), {'received': 5, 'ratchet': bytes([6]) * 32})
    put('ratchetkeys/' + (bytes([5]) * 16).hex(),
        pack({'signature': bytes(64), 'ratchets': [bytes([7]) * 32]}))
    put('peers', [
        [bytes([8]) * 16, None, [bytes([9]) * 32, 70000], 256, 2 ** 32, 16, 3, 18,
         1700000000, 1700000100, 42, True, bytes([10]) * 64],
        [bytes([11]) * 16, bytes([12]) * 16, None, 0, 0, 300, 0, 0, 0, 0, 0, False],
    ])
)PY";

// Matches the script's float form: the bit pattern as 16 hex digits after "f". Formatting the
// integer puts the high byte first, as the script's big-endian pack does, so an exact float
// compares as text.
std::string hex_f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return fmt::format("f{:016x}", bits);
}

class StorageInterop : public testing::Test {
protected:
    // Each test gets a fresh temporary directory with the script written into it.
    void SetUp() override {
        // Checks for python3 with msgpack before any file is written.
        vorlane_core::test::require_python_msgpack();
        std::ofstream(vorlane_std::test::root(tmp_) / "storage_xcheck.py") << kScript;
    }

    // The script's output lines.
    std::vector<std::string> python(const std::string& args) {
        // Runs the script with the given space-separated arguments and splits its standard output
        // into lines.
        return vorlane_std::test::split_lines(vorlane_core::test::run_python(
            (vorlane_std::test::root(tmp_) / "storage_xcheck.py").string(), args));
    }

    TempDir tmp_;
};

TEST_F(StorageInterop, PythonReadsEveryFileTheStorageWrites) {
    const fs::path dir = fs::path(tmp_.path()) / "storage";
    SeededRandom rng(3);
    std::vector<std::string> want;
    {
        // Opens a fresh storage under the temporary directory with the default capacity profile.
        auto opened =
            FileStorage::open({dir, TableCapacities::default_profile(), std::nullopt, {}}, rng);
        ASSERT_TRUE(opened) << opened.error();
        Storage& s = opened->storage;
        // One destination with app data loaded from disk, one learned now.
        SeededRandom keys(8);
        // Public-key-only identities, as learned from others; two from_rng calls on the same
        // generator give different keys.
        const Identity a = *Identity::from_public_key(Identity::from_rng(keys).public_key_bytes());
        const Identity b = *Identity::from_public_key(Identity::from_rng(keys).public_key_bytes());
        DestinationHash da, db;
        da.bytes.fill(0xA1);
        db.bytes.fill(0xB2);
        // Time, packet hash, public key, app data and extra; the three-byte hash and the one-byte
        // app data use the shortest bin form.
        KnownDestination loaded{1700000000.75, Bytes(3, 7), a.public_key_bytes(), Bytes{'x'},
                                KnownDestinationExtra::negative()};
        s.set_known_destinations({{da, loaded}});
        s.insert_known_identity(db, b);
        PacketHash h1{}, h2{};
        h1.fill(1);
        h2.fill(2);
        s.add_packet_hash(h2);
        s.add_packet_hash(h1);
        // Flushing takes three calls in order: flush_if_dirty takes a snapshot, write_snapshot
        // puts it on disk, and finish_flush gives the result back to the storage.
        auto snapshot = FileStorage::flush_if_dirty(s, dir);
        ASSERT_TRUE(snapshot);
        // db's time was set when it was learned, so it is read from the snapshot instead of being
        // predicted.
        const double now = snapshot->known_destinations->map->at(db).time;
        FileStorage::finish_flush(s, FileStorage::write_snapshot(std::move(*snapshot)));
        RatchetPublicKey r{};
        r.fill(0x66);
        s.set_wall_clock_offset_ms(1700000000000);
        // The received time is the wall clock offset plus 250 ms: (1700000000000 + 250) / 1000 =
        // 1700000000.25 seconds.
        s.insert_known_ratchet(da, r, 250);

        // "78" is the hex of the app data 'x', and -1 is the negative extra. db was learned
        // without a packet hash or app data, so it shows 32 zero bytes, nil and 0. Python sorts
        // the hashes, so h1 precedes h2 whatever order the storage wrote them in.
        want = {"same known_destinations",
                "K " + da.hex() + " " + hex_f64(1700000000.75) + " 070707 " +
                    to_hex(a.public_key_bytes()) + " 78 -1",
                "K " + db.hex() + " " + hex_f64(now) + " " + std::string(64, '0') + " " +
                    to_hex(b.public_key_bytes()) + " - 0",
                "same packet_hashlist",
                "H " + to_hex(h1),
                "H " + to_hex(h2),
                "same ratchets/" + da.hex(),
                "R " + da.hex() + " ratchet=" + to_hex(r) + " received=" + hex_f64(1700000000.25)};
    }
    StoredPeer peer;
    peer.destination_hash.bytes.fill(0xC3);
    // 65535 is the largest value the 16-bit field holds; the stamp stays 32 zero bytes.
    peer.peering_key = PeeringKey{{}, 65535};
    // 2^40, which Python prints as 1099511627776.
    peer.transfer_limit = 1ull << 40;
    peer.is_static = true;
    peer.public_key.emplace();
    peer.public_key->fill(4);
    auto store = FilePeerStore::open(dir / "peers");
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->upsert(peer));
    want.push_back("same peers");
    // Unset fields show as nil or 0, in the order the record stores them.
    want.push_back("P " + peer.destination_hash.hex() + " - [" + std::string(64, '0') +
                   ",65535] 1099511627776 0 0 0 0 0 0 0 true " + to_hex(Bytes(64, 4)));

    // da is rebuilt here because the earlier one was scoped to the block above.
    DestinationHash da;
    da.bytes.fill(0xA1);
    EXPECT_EQ(python("read " + dir.string() + " known_destinations packet_hashlist ratchets/" +
                     da.hex() + " peers"),
              want);
}

// The Python rendering of a peer record (see the script's show()).
std::string peer_line(const StoredPeer& p) {
    // An optional byte array renders as hex, or as "-" when absent, matching show() for None.
    auto opt = [](const auto& v) { return v ? to_hex(ByteView(v->data(), v->size())) : "-"; };
    std::string key = "-";
    if (p.peering_key)
        key = "[" + to_hex(p.peering_key->stamp) + "," + std::to_string(p.peering_key->value) + "]";
    // The fields must follow the record's element order, because Python prints each element by
    // position.
    return fmt::format("P {} {} {} {} {} {} {} {} {} {} {} {} {}", p.destination_hash.hex(),
                       p.identity_hash ? p.identity_hash->hex() : "-", key, p.transfer_limit,
                       p.sync_limit, p.target_stamp_cost, p.stamp_cost_flexibility,
                       p.remote_peering_cost, p.peering_timebase, p.last_heard, p.sync_cursor,
                       p.is_static ? "true" : "false", opt(p.public_key));
}

TEST_F(StorageInterop, PythonReadsThePeerFileAfterEverySave) {
    const fs::path dir = fs::path(tmp_.path()) / "peerstore";
    auto store = FilePeerStore::open(dir / "peers");
    ASSERT_TRUE(store);
    std::vector<std::string> want;
    std::string files;
    int saves = 0;
    // Keeps the file as this save left it, and what Python must read from it.
    auto snapshot = [&] {
        // Each save gets its own copy, peers_0 to peers_4, because the store rewrites a single
        // file.
        const std::string name = "peers_" + std::to_string(saves++);
        fs::copy_file(dir / "peers", dir / name);
        files += " " + name;
        want.push_back("same " + name);
        // The expected lines come from records() at this moment, so Python's order must equal the
        // store's record order.
        for (const StoredPeer& p : store->records())
            want.push_back(peer_line(p));
    };
    auto peer = [](std::uint8_t n) {
        StoredPeer p;
        p.destination_hash.bytes.fill(n);
        p.identity_hash.emplace().bytes.fill(static_cast<std::uint8_t>(n + 1));
        // n * 300 gives 300 for peer 1 and 12000 for peer 40, both within 16 bits.
        p.peering_key = PeeringKey{{}, static_cast<std::uint16_t>(n * 300)};
        p.peering_key->stamp.fill(n);
        p.transfer_limit = 1ull << (n % 64);
        p.sync_limit = n * 1000ull;
        p.target_stamp_cost = n;
        p.stamp_cost_flexibility = 3;
        p.remote_peering_cost = 255;
        p.peering_timebase = 1700000000 + n;
        // Close to 2^64 - 1, so the full unsigned 64-bit range must survive the round trip.
        p.last_heard = 0xFFFFFFFFFFFFFFFFull - n;
        p.sync_cursor = n;
        p.is_static = n % 2 == 1;
        p.public_key.emplace().fill(static_cast<std::uint8_t>(n + 2));
        return p;
    };
    ASSERT_TRUE(store->upsert(peer(1)));
    snapshot();
    ASSERT_TRUE(store->upsert(peer(40)));
    snapshot();
    StoredPeer changed = peer(1);
    changed.peering_key.reset();
    changed.public_key.reset();
    changed.identity_hash.reset();
    // Upserting the same destination with its optional fields cleared replaces its record, which
    // must now carry nils.
    ASSERT_TRUE(store->upsert(changed));
    snapshot();
    ASSERT_TRUE(store->remove(peer(1).destination_hash));
    snapshot();
    ASSERT_TRUE(store->remove(peer(40).destination_hash));
    // After both removals, the last copy holds an empty list.
    snapshot();
    // A single Python run reads all five copies in save order.
    EXPECT_EQ(python("read " + dir.string() + files), want);
}

TEST_F(StorageInterop, TheLoadersReadWhatPythonWrites) {
    const fs::path dir = fs::path(tmp_.path()) / "py";
    fs::create_directories(dir);
    // Write mode creates the input files in dir.
    python("write " + dir.string());

    auto known = FileStorage::load_known_destinations(dir / "known_destinations");
    ASSERT_TRUE(known) << known.error();
    // The str key 'k' * 16 maps to a hash of sixteen 'k' bytes. Its str packet hash 'x' is kept as
    // bytes, and its sixth element is ignored.
    ASSERT_EQ(known->size(), 3u);
    DestinationHash d1, d2, dk;
    d1.bytes.fill(1);
    d2.bytes.fill(2);
    dk.bytes.fill('k');
    const KnownDestination& e1 = known->at(d1);
    EXPECT_EQ(e1.time, 1700000000.5);
    EXPECT_EQ(e1.packet_hash, Bytes(32, 0xAB));
    EXPECT_EQ(e1.app_data, (Bytes{'a', 'p', 'p'}));
    EXPECT_EQ(e1.extra, KnownDestinationExtra{});
    // The integer time 12 reads as 12.0, and nil app data reads as none.
    EXPECT_EQ(known->at(d2).time, 12.0);
    EXPECT_EQ(known->at(d2).app_data, std::nullopt);
    const KnownDestination& ek = known->at(dk);
    EXPECT_EQ(ek.packet_hash, Bytes{'x'});
    // Empty bin app data reads as none, and the fifth element -3.5 as negative().
    EXPECT_EQ(ek.app_data, std::nullopt);
    EXPECT_EQ(ek.extra, KnownDestinationExtra::negative());

    auto hashes = FileStorage::load_packet_hashlist(dir / "packet_hashlist");
    ASSERT_TRUE(hashes);
    PacketHash h1, h3;
    h1.fill(1);
    h3.fill(3);
    // The duplicate 0x03 hash and the five-byte element drop out, leaving 0x01 first although
    // Python wrote 0x03 first.
    EXPECT_EQ(*hashes, (std::vector<PacketHash>{h1, h3}));

    auto ratchets = FileStorage::load_ratchets(dir / "ratchets");
    ASSERT_TRUE(ratchets);
    // Sorted here, since the loader's order across directory entries is not fixed.
    std::sort(ratchets->begin(), ratchets->end(),
              [](const auto& a, const auto& b) { return a.destination_hash < b.destination_hash; });
    RatchetPublicKey r;
    r.fill(6);
    DestinationHash d4, d5;
    d4.bytes.fill(4);
    d5.bytes.fill(5);
    // The integer received 5 reads as 5.0; key order inside the map does not matter, as d4's map
    // lists received first.
    EXPECT_EQ(*ratchets, (std::vector<LoadedRatchet>{{d4, r, 5.0}, {d5, r, 1700000000.25}}));
    auto keys = FileStorage::load_ratchet_keys(dir / "ratchetkeys");
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 1u);
    // The one ratchetkeys file is found under d5's hex name.
    EXPECT_EQ(keys->at(0).destination_hash, d5);

    auto peers = FilePeerStore::open(dir / "peers");
    ASSERT_TRUE(peers);
    ASSERT_EQ(peers->records().size(), 2u);
    const StoredPeer& p = peers->records()[0];
    // 70000 in the file reads as 65535, the top of the 16-bit field.
    EXPECT_EQ(p.peering_key->value, 65535);
    EXPECT_EQ(p.sync_limit, 1ull << 32);
    EXPECT_EQ(p.sync_cursor, 42u);
    EXPECT_TRUE(p.is_static);
    std::array<std::uint8_t, 64> key;
    key.fill(10);
    EXPECT_EQ(p.public_key, key);
    const StoredPeer& q = peers->records()[1];
    EXPECT_EQ(q.identity_hash->bytes[0], 12);
    // Only the low byte of 300 is kept: 300 & 0xFF = 44.
    EXPECT_EQ(q.target_stamp_cost, 300 & 0xFF);
    // The second record has twelve elements, so it has no public key.
    EXPECT_EQ(q.public_key, std::nullopt);
}

}  // namespace
