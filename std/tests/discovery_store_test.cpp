/*
 * Exercises the on-disk store of discovered interfaces. It keeps one MessagePack record file per
 * discovery hash under the records directory, written with owner-only permissions, updated on each
 * sighting, decoded strictly, and expired, ranked and capped on load or store. It also covers the
 * generated config entry and its read-back through the ini reader, the RPC values, log escaping of
 * remote text, the bounded hearing-IFAC map and the bounded writer queue. Helpers build a fixed
 * announce and read or write raw files, so tests can plant corrupt or hand-built records.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/src/msgpack.hpp"
#include "core/tests/system_python.hpp"
#include "std/src/discovery/discovery.hpp"
#include "std/src/discovery/receive.hpp"
#include "std/src/ini_config/ini_reader.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/temp_dir.hpp"

using namespace vorlane_std;
using namespace vorlane_std::discovery;
using vorlane_core::Bytes;
namespace fs = std::filesystem;
namespace mp = vorlane_core::msgpack;

namespace {

// Fixed wall time in seconds. Its .5 fraction shows timestamps are kept as doubles, not truncated.
constexpr double kNow = 1'800'000'000.5;

// The discovery hash is derived from transport id and name, so announces with different names land
// in different files.
DiscoveryAnnounce announce(std::string name = "Uplink", std::string type = "TCPServerInterface") {
    DiscoveryAnnounce a;
    a.type = std::move(type);
    a.transport = true;
    a.name = std::move(name);
    a.transport_id.bytes.fill(0xab);
    a.network_id.bytes.fill(0xcd);
    a.reachable_on = "10.1.2.3";
    a.port = 4242;
    a.stamp.fill(0x07);
    a.value = 16;
    a.discovery_hash = vorlane_core::discovery::compute_discovery_hash(a.transport_id, a.name);
    return a;
}

// Record files are named by the hex of the discovery hash, which is how tests find or plant a
// record.
fs::path file_of(const test::TempDir& dir, const DiscoveryAnnounce& a) {
    return records_dir(dir.path()) / vorlane_core::to_hex(a.discovery_hash);
}

Bytes read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Masks to the permission bits, so 0700 and 0600 compare directly.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

// A record file with `value` and `last_heard` of our choosing.
void put_record(const test::TempDir& dir, const std::string& name, std::uint32_t value,
                double last_heard, std::string type = "TCPServerInterface") {
    // The hop count is fixed at 1. The time passed in becomes the stored last_heard.
    auto a = announce(name, std::move(type));
    a.value = value;
    ASSERT_TRUE(store_discovered_interface(dir.path(), a, 1, last_heard));
}

std::vector<std::string> names(const std::vector<DiscoveredInterface>& records) {
    std::vector<std::string> out;
    for (const auto& r : records)
        out.push_back(r.name);
    return out;
}

}  // namespace

TEST(DiscoveryStore, SightingsKeepTheFirstAndCountTheRest) {
    test::TempDir dir;
    const auto a = announce();
    // First sighting: heard_count starts at 0, and discovered, last_heard and received all take
    // the store time.
    auto first = store_discovered_interface(dir.path(), a, 3, kNow);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->heard_count, 0u);
    // Both the discovery directory and the records directory are owner-only, and the record file
    // is owner read-write.
    EXPECT_EQ(mode_of(records_dir(dir.path())), 0700u);
    EXPECT_EQ(mode_of(fs::path(dir.path()) / "discovery"), 0700u);
    EXPECT_EQ(mode_of(file_of(dir, a)), 0600u);
    auto r = DiscoveredInterface::decode_stored(read_bytes(file_of(dir, a)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->heard_count, 0u);
    EXPECT_EQ(r->discovered, kNow);
    EXPECT_EQ(r->last_heard, kNow);
    EXPECT_EQ(r->received, kNow);
    EXPECT_EQ(r->hops, 3u);
    EXPECT_EQ(r->transport_id,
              std::string(32, 'a').replace(0, 32, "abababababababababababababababab"));
    EXPECT_EQ(r->network_id, "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd");

    // A second sighting bumps heard_count to 1 and replaces last_heard and hops. Discovered keeps
    // the first time.
    ASSERT_TRUE(store_discovered_interface(dir.path(), a, 2, kNow + 10));
    r = DiscoveredInterface::decode_stored(read_bytes(file_of(dir, a)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->heard_count, 1u);
    EXPECT_EQ(r->discovered, kNow);
    EXPECT_EQ(r->last_heard, kNow + 10);
    EXPECT_EQ(r->hops, 2u);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(records_dir(dir.path())), {}), 1);

    // A corrupt old file counts as a first sighting.
    write_bytes(file_of(dir, a), {0x80});
    // 0x80 is an empty MessagePack map, which lacks the required keys, so the old record is
    // ignored. The count restarts at 0 and discovered takes the new time.
    ASSERT_TRUE(store_discovered_interface(dir.path(), a, 2, kNow + 20));
    r = DiscoveredInterface::decode_stored(read_bytes(file_of(dir, a)));
    EXPECT_EQ(r->heard_count, 0u);
    EXPECT_EQ(r->discovered, kNow + 20);
}

TEST(DiscoveryStore, FileFormatRoundTripsAndDefaults) {
    auto a = announce();
    a.latitude = 1.5;
    a.ifac_netname = "mesh";
    a.ifac_netkey = "pass";
    const auto rec = DiscoveredInterface::from_announce(a, 4, 7, kNow, kNow - 5, kNow);
    const Bytes bytes = rec.encode_stored();
    // 0xde is the MessagePack map 16 header, so bytes[2] is the low byte of the key count: the 16
    // keys written every time plus the five optional ones this announce sets.
    EXPECT_EQ(bytes[0], 0xde);
    EXPECT_EQ(bytes[2], 16 + 5);  // netname, netkey, reachable_on, port, config_entry
    // Encoding then decoding must give back an equal record.
    EXPECT_EQ(DiscoveredInterface::decode_stored(bytes), rec);

    // Only the nine required keys: the rest take their defaults.
    Bytes min;
    // A hand-built map holding only the nine keys decode cannot do without.
    mp::write_map_len(min, 9);
    auto str = [&](std::string_view k, std::string_view v) {
        mp::write_str(min, k);
        mp::write_str(min, v);
    };
    str("type", "ErmoInterface");
    mp::write_str(min, "transport");
    mp::write_bool(min, false);
    str("name", "Radio");
    mp::write_str(min, "received");
    mp::write_f64(min, 100.25);
    mp::write_str(min, "stamp");
    mp::write_bin(min, Bytes(32, 1));
    mp::write_str(min, "value");
    // 2^32 + 15 is read as 15: value is cut to its low 32 bits, not refused.
    mp::write_uint(min, (1ull << 32) + 15);  // the low 32 bits are kept
    str("transport_id", "00");
    str("network_id", "11");
    mp::write_str(min, "discovery_hash");
    mp::write_bin(min, Bytes(32, 2));
    auto r = DiscoveredInterface::decode_stored(min);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hops, 0u);
    EXPECT_EQ(r->heard_count, 0u);
    EXPECT_EQ(r->value, 15u);
    // Missing discovered and last_heard both default to received. Missing hops and heard_count
    // default to 0.
    EXPECT_EQ(r->discovered, 100.25);
    EXPECT_EQ(r->last_heard, 100.25);
    EXPECT_FALSE(r->latitude);

    // Each required key dropped, and wrong value forms.
    struct Bad {
        const char* what;
        Bytes bytes;
    };
    // Rebuilds the encoded record with one key removed. Pos 3 steps past the map 16 header, and
    // full[2] is taken as the whole key count, which holds while there are fewer than 256 keys.
    // Each value's raw bytes are copied by skipping over it.
    auto without = [&](std::string_view key) {
        auto rec2 = rec;
        Bytes full = rec2.encode_stored();
        // Re-encode the map without `key` by walking it.
        std::size_t pos = 3;
        Bytes out;
        std::uint32_t n = 0;
        Bytes body;
        for (int i = 0; i < full[2]; ++i) {
            auto k = mp::read_str(full, pos);
            const std::size_t start = pos;
            EXPECT_TRUE(mp::skip_value(full, pos, 8));
            if (std::string_view(reinterpret_cast<const char*>(k->data()), k->size()) == key)
                continue;
            mp::write_str(body,
                          std::string_view(reinterpret_cast<const char*>(k->data()), k->size()));
            body.insert(body.end(), full.begin() + static_cast<std::ptrdiff_t>(start),
                        full.begin() + static_cast<std::ptrdiff_t>(pos));
            ++n;
        }
        mp::write_map_len(out, n);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    // Each of the nine required keys is mandatory, while the four that have defaults may be
    // dropped.
    for (const char* key : {"type", "transport", "name", "received", "stamp", "value",
                            "transport_id", "network_id", "discovery_hash"})
        EXPECT_FALSE(DiscoveredInterface::decode_stored(without(key))) << key;
    for (const char* key : {"hops", "discovered", "heard_count", "config_entry"})
        EXPECT_TRUE(DiscoveredInterface::decode_stored(without(key))) << key;
    // Appends one more pair after the full record and bumps the count byte. Passing a key that is
    // not present keeps every original key.
    auto with_extra = [&](std::string_view key, const Bytes& value) {
        Bytes out = without("__none__");
        out[2] = static_cast<std::uint8_t>(out[2] + 1);
        mp::write_str(out, key);
        out.insert(out.end(), value.begin(), value.end());
        return out;
    };
    // Unknown keys are skipped whatever their value, including an empty key and a nested array.
    EXPECT_TRUE(DiscoveredInterface::decode_stored(with_extra("", {0x01})));
    EXPECT_TRUE(DiscoveredInterface::decode_stored(with_extra("later", {0x91, 0x90})));
    // A repeated key replaces the earlier value, so the later port 5 wins.
    EXPECT_EQ(DiscoveredInterface::decode_stored(with_extra("port", {0x05}))->port, 5u);
    // Wrong forms are refused: nil for a required string, a port in the signed int8 form even
    // though it is positive, an integer for a bool, a one-byte stamp, nil for received, and
    // invalid UTF-8 in a string. Nil is accepted for an optional field such as latitude.
    EXPECT_FALSE(DiscoveredInterface::decode_stored(with_extra("name", {0xc0})));
    EXPECT_FALSE(DiscoveredInterface::decode_stored(with_extra("port", {0xd0, 0x01})));
    EXPECT_FALSE(DiscoveredInterface::decode_stored(with_extra("transport", {0x01})));
    EXPECT_FALSE(DiscoveredInterface::decode_stored(with_extra("stamp", {0xc4, 0x01, 0x00})));
    EXPECT_TRUE(DiscoveredInterface::decode_stored(with_extra("latitude", {0xc0})));
    EXPECT_FALSE(DiscoveredInterface::decode_stored(with_extra("received", {0xc0})));
    EXPECT_FALSE(DiscoveredInterface::decode_stored(with_extra("name", {0xa1, 0xff})));
    // Empty input, an empty map and a map 16 header cut short are all refused.
    EXPECT_FALSE(DiscoveredInterface::decode_stored(Bytes{}));
    EXPECT_FALSE(DiscoveredInterface::decode_stored(Bytes{0x80}));
    EXPECT_FALSE(DiscoveredInterface::decode_stored(Bytes{0xde, 0x00}));
}

// The file read by an independent MessagePack implementation, key order and forms included.
TEST(DiscoveryStore, PythonMsgpackReadsTheFile) {
    ASSERT_NO_FATAL_FAILURE(vorlane_core::test::require_python_msgpack());
    test::TempDir dir;
    auto a = announce("Uplink \xC3\xA9");
    a.ifac_netkey = "pass";
    ASSERT_TRUE(store_discovered_interface(dir.path(), a, 2, kNow));
    // The script checks key order, the non-ASCII name, the nil latitude, the generated config
    // entry, and that repacking gives the same bytes after the 3-byte header. That last check
    // means every value uses the form a standard packer would choose.
    std::ofstream(dir / "check.py") << R"PY(
import msgpack, sys
raw = open(sys.argv[1], 'rb').read()
assert raw[0] == 0xde
d = msgpack.unpackb(raw, raw=False)
keys = ['type', 'transport', 'name', 'received', 'stamp', 'value', 'transport_id', 'network_id',
        'hops', 'latitude', 'longitude', 'height', 'ifac_netkey', 'reachable_on', 'port',
        'config_entry', 'discovery_hash', 'discovered', 'last_heard', 'heard_count']
assert list(d.keys()) == keys, list(d.keys())
assert d['name'] == 'Uplink \u00e9' and d['received'] == 1800000000.5 and d['hops'] == 2
assert d['stamp'] == bytes([7] * 32) and d['latitude'] is None and d['port'] == 4242
assert d['config_entry'].startswith('[[Uplink \u00e9]]\n  type = BackboneInterface')
assert msgpack.packb(d, use_bin_type=True)[3:] == raw[3:]
print('ok')
)PY";
    EXPECT_EQ(vorlane_core::test::run_python(dir / "check.py", file_of(dir, a).string()), "ok\n");
}

TEST(DiscoveryStore, LoadExpiresRanksAndSkips) {
    test::TempDir dir;
    constexpr double kWeek = 604800;
    put_record(dir, "Edge", 20, kNow - kWeek);       // exactly seven days: kept
    put_record(dir, "Gone", 30, kNow - kWeek - 1);   // one second more: deleted
    put_record(dir, "Unknown30", 30, kNow - 86401);  // unknown
    put_record(dir, "Avail20old", 20, kNow - 100);
    put_record(dir, "Avail20new", 20, kNow - 10);
    put_record(dir, "Avail25", 25, kNow - 5000);
    put_record(dir, "Client", 40, kNow, "TCPClientInterface");
    // A stray temporary file is neither loaded nor deleted.
    write_bytes(records_dir(dir.path()) / "leftover.tmp", {0x01});

    std::vector<Hash32> deleted;
    // Load drops records older than a week and records of TCPClientInterface type. It deletes
    // their files and reports their hashes, two here.
    const auto records = load_discovered_interfaces(dir.path(), kNow, &deleted);
    // Order: available first, then unknown, then older. Within a status the higher value comes
    // first, and on equal value the newer last_heard. So Unknown30 trails both 20-value available
    // records, and Edge comes last.
    EXPECT_EQ(names(records), (std::vector<std::string>{"Avail25", "Avail20new", "Avail20old",
                                                        "Unknown30", "Edge"}));
    EXPECT_EQ(deleted.size(), 2u);
    EXPECT_FALSE(fs::exists(file_of(dir, announce("Gone"))));
    EXPECT_FALSE(fs::exists(file_of(dir, announce("Client", "TCPClientInterface"))));
    EXPECT_TRUE(fs::exists(records_dir(dir.path()) / "leftover.tmp"));
    // A missing directory gives an empty list.
    EXPECT_TRUE(load_discovered_interfaces(fs::path(dir.path()) / "missing", kNow).empty());
}

TEST(DiscoveryStore, FreshnessBoundaries) {
    // By age in seconds: up to 86400 is available with code 1000, up to 259200 is unknown with
    // code 100, and anything older is stale with code 0.
    EXPECT_EQ(freshness(0).code, 1000);
    EXPECT_EQ(freshness(86400).status, "available");
    EXPECT_EQ(freshness(86400.5).code, 100);
    EXPECT_EQ(freshness(259200).status, "unknown");
    EXPECT_EQ(freshness(259201).status, "stale");
    EXPECT_EQ(freshness(259201).code, 0);
}

TEST(DiscoveryStore, CorruptFileIsReportedOnceWhileItStays) {
    test::TempDir dir;
    put_record(dir, "Good", 16, kNow);
    const fs::path bad = records_dir(dir.path()) / "bad";
    // 0x81 opens a one-entry map whose key "x" has no value, so decoding fails.
    write_bytes(bad, {0x81, 0xa1, 'x'});
    LogCapture log(kDiscoveryTarget, vorlane_core::log::Level::Warn);
    const std::string line = "discovery: corrupt record " + bad.string() + ", skipping";
    auto seen = [&] {
        auto m = log.messages();
        return std::count(m.begin(), m.end(), line);
    };
    // The corrupt file is skipped but left on disk, and its warning is logged only once across
    // repeated loads.
    EXPECT_EQ(load_discovered_interfaces(dir.path(), kNow).size(), 1u);
    EXPECT_EQ(seen(), 1);
    load_discovered_interfaces(dir.path(), kNow);
    EXPECT_EQ(seen(), 1);
    EXPECT_TRUE(fs::exists(bad));
    fs::remove(bad);
    // A load without the file clears the memory of it, so a new corrupt file at the same path is
    // reported again.
    load_discovered_interfaces(dir.path(), kNow);
    write_bytes(bad, {0x00});
    load_discovered_interfaces(dir.path(), kNow);
    EXPECT_EQ(seen(), 2);
}

TEST(DiscoveryStore, EvictsTheLowestRankedBeyondTheCap) {
    test::TempDir dir;
    auto store = [&](const std::string& name, std::uint32_t value, double at) {
        auto a = announce(name);
        a.value = value;
        // The last argument caps the store at 3 records.
        return store_discovered_interface(dir.path(), a, 1, at, 3);
    };
    ASSERT_TRUE(store("A", 20, kNow));
    ASSERT_TRUE(store("B", 15, kNow));
    ASSERT_TRUE(store("C", 18, kNow));
    // A rewrite of a stored record evicts nothing.
    auto again = store("B", 15, kNow + 1);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->deleted.empty());
    // D brings the count past the cap, and the lowest ranked record, B with 15, is evicted and
    // returned in deleted.
    auto d = store("D", 19, kNow + 2);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->deleted.size(), 1u);
    EXPECT_EQ(d->deleted[0], announce("B").discovery_hash);
    // The ranking left after eviction is by value: A at 20, D at 19, C at 18.
    EXPECT_EQ(names(load_discovered_interfaces(dir.path(), kNow + 2)),
              (std::vector<std::string>{"A", "D", "C"}));
    // A newcomer that ranks lowest is the one that goes.
    auto e = store("E", 14, kNow + 3);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->deleted.size(), 1u);
    EXPECT_EQ(e->deleted[0], announce("E").discovery_hash);
}

TEST(DiscoveryConfigEntry, ReadBackByTheIniReader) {
    auto tcp = announce("Uplink");
    tcp.ifac_netname = "mesh";
    tcp.ifac_netkey = "pass phrase";
    auto ermo = announce("Radio", "ErmoInterface");
    ermo.reachable_on.reset();
    ermo.port.reset();
    ermo.frequency = 868000000;
    ermo.bandwidth = 125000;
    ermo.sf = 8;
    ermo.cr = 5;
    auto i2p = announce("Hidden", "I2PInterface");
    i2p.reachable_on = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrst.b32.i2p";
    i2p.port.reset();

    // The entries are joined under an [interfaces] section and parsed as one whole config.
    std::string text = "[interfaces]\n";
    for (const auto* a : {&tcp, &ermo, &i2p}) {
        auto entry = make_config_entry(*a);
        ASSERT_TRUE(entry) << a->type;
        text += *entry + "\n";
    }
    // A TCP server becomes a BackboneInterface entry with remote, target_port, the transport
    // identity, and the network name and passphrase as given.
    EXPECT_EQ(*make_config_entry(tcp),
              "[[Uplink]]\n  type = BackboneInterface\n  enabled = yes\n  remote = 10.1.2.3\n  "
              "target_port = 4242\n  transport_identity = abababababababababababababababab\n  "
              "network_name = mesh\n  passphrase = pass phrase");
    auto config = parse_ini_config(text);
    ASSERT_TRUE(config) << config.error();
    const auto& ifs = config->interfaces;
    ASSERT_TRUE(ifs.contains("Uplink"));
    const auto& up = ifs.at("Uplink");
    // The ini reader maps that entry onto a TCPClientInterface, with remote as target_host.
    EXPECT_EQ(up.type, "TCPClientInterface");
    EXPECT_EQ(up.target_host, "10.1.2.3");
    EXPECT_EQ(up.target_port, 4242);
    EXPECT_EQ(up.networkname, "mesh");
    EXPECT_EQ(up.passphrase, "pass phrase");
    const auto& radio = ifs.at("Radio");
    EXPECT_EQ(radio.type, "ErmoInterface");
    EXPECT_EQ(radio.frequency, 868000000u);
    EXPECT_EQ(radio.bandwidth, 125000u);
    EXPECT_EQ(radio.spreading_factor, 8);
    EXPECT_EQ(radio.coding_rate, 5);
    const auto& hidden = ifs.at("Hidden");
    EXPECT_EQ(hidden.type, "I2PInterface");
    // The I2P address becomes its single peer.
    EXPECT_EQ(hidden.peers, std::optional(std::vector<std::string>{*i2p.reachable_on}));
    EXPECT_EQ(ifs.size(), 3u);
}

TEST(DiscoveryConfigEntry, RemoteTextThatWouldChangeTheConfigurationGivesNone) {
    struct Case {
        const char* what;
        std::function<void(DiscoveryAnnounce&)> change;
        bool entry;
    };
    // Each case changes one field of a plain announce. Text that could open a section, start a
    // comment or carry control characters gives no entry, as do spaces, an empty address or a bad
    // host label. A bracket inside a passphrase, host names, IPv6 and a long I2P destination are
    // allowed.
    const Case cases[] = {
        {"plain", [](DiscoveryAnnounce&) {}, true},
        {"line feed in name", [](DiscoveryAnnounce& a) { a.name = "x\n[[y]]"; }, false},
        {"bracket in name", [](DiscoveryAnnounce& a) { a.name = "x]]"; }, false},
        {"hash in name", [](DiscoveryAnnounce& a) { a.name = "x # y"; }, false},
        {"hash in passphrase", [](DiscoveryAnnounce& a) { a.ifac_netkey = "pa#ss"; }, false},
        {"tab in netname", [](DiscoveryAnnounce& a) { a.ifac_netname = "a\tb"; }, false},
        {"delete in netname", [](DiscoveryAnnounce& a) { a.ifac_netname = "a\x7f"; }, false},
        {"bracket in passphrase", [](DiscoveryAnnounce& a) { a.ifac_netkey = "[x]"; }, true},
        {"address with space", [](DiscoveryAnnounce& a) { a.reachable_on = "a b"; }, false},
        {"address with section",
         [](DiscoveryAnnounce& a) { a.reachable_on = "x\n[[y]]\n  type = PipeInterface"; }, false},
        {"address host name", [](DiscoveryAnnounce& a) { a.reachable_on = "node-1.example.org"; },
         true},
        {"address IPv6", [](DiscoveryAnnounce& a) { a.reachable_on = "fe80::1"; }, true},
        {"address bad label", [](DiscoveryAnnounce& a) { a.reachable_on = "-x.org"; }, false},
        {"address empty", [](DiscoveryAnnounce& a) { a.reachable_on = ""; }, false},
        {"i2p destination",
         [](DiscoveryAnnounce& a) {
             a.type = "I2PInterface";
             a.reachable_on = std::string(516, 'A') + "~-AAAA";
         },
         true},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        auto a = announce();
        c.change(a);
        EXPECT_EQ(make_config_entry(a).has_value(), c.entry) << c.what;
        // The record itself is kept either way.
        a.discovery_hash = vorlane_core::discovery::compute_discovery_hash(a.transport_id, c.what);
        // Storing succeeds even when no entry can be made. Only config_entry is left out of the
        // record.
        ASSERT_TRUE(store_discovered_interface(dir.path(), a, 1, kNow)) << c.what;
        auto r = DiscoveredInterface::decode_stored(read_bytes(file_of(dir, a)));
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->config_entry.has_value(), c.entry) << c.what;
    }
}

TEST(DiscoveryStore, RpcValues) {
    auto a = announce();
    a.ifac_netkey = "k";
    // Last heard 90000 s before now is past one day, so the status is unknown with code 100. The
    // third argument shows up as heard_count.
    const auto rec =
        DiscoveredInterface::from_announce(a, 2, 3, kNow - 90000, kNow - 100000, kNow - 90000);
    const auto v = DiscoveredInterface::to_value(std::vector{rec}, kNow);
    ASSERT_EQ(v.items()->size(), 1u);
    const auto& d = (*v.items())[0];
    EXPECT_EQ(*d.find("status")->as_str(), "unknown");
    EXPECT_EQ(*d.find("status_code")->as_int(), 100);
    EXPECT_EQ(*d.find("heard_count")->as_int(), 3);
    EXPECT_EQ(*d.find("port")->as_int(), 4242);
    EXPECT_EQ(*d.find("ifac_netkey")->as_str(), "k");
    EXPECT_TRUE(d.find("latitude")->is_none());
    EXPECT_EQ(d.find("stamp")->as_bytes()->size(), 32u);
    // Unset optional fields are left out of the map, except latitude, which is present as None.
    EXPECT_FALSE(d.find("ifac_netname"));
    EXPECT_FALSE(d.find("frequency"));
    // 18 keys always present plus the four optional ones this record sets.
    EXPECT_EQ(d.entries()->size(), 18u + 4u);  // netkey, reachable_on, port, config_entry
}

TEST(DiscoveryLog, RemoteTextIsEscaped) {
    // Valid UTF-8 passes through. A quote or backslash gets a backslash, and control characters,
    // DEL and invalid bytes become \x escapes.
    EXPECT_EQ(log_text("plain \xC3\xA9"), "plain \xC3\xA9");
    EXPECT_EQ(log_text("a\"b\\c\n\x7f\xff"), "a\\\"b\\\\c\\x0a\\x7f\\xff");
}

TEST(DiscoveryHearingIfac, BoundedOldestFirst) {
    auto settings = vorlane_core::IfacSettings::derive("net", "pass", 16);
    ASSERT_TRUE(settings);
    // Holds at most two settings. Re-inserting hash 1 refreshes it, so inserting hash 3 evicts
    // hash 2, the oldest.
    HearingIfac h(2);
    auto hash = [](std::uint8_t b) {
        Hash32 x;
        x.fill(b);
        return x;
    };
    h.insert(hash(1), *settings);
    h.insert(hash(2), *settings);
    h.insert(hash(1), *settings);  // refreshed: now the newest
    h.insert(hash(3), *settings);
    EXPECT_EQ(h.size(), 2u);
    EXPECT_TRUE(h.find(hash(1)));
    EXPECT_FALSE(h.find(hash(2)));
    h.erase(hash(3));
    EXPECT_FALSE(h.find(hash(3)));
    EXPECT_EQ(h.size(), 1u);
}

TEST(DiscoveryWriterQueue, RunsOneAtATimeAndRefusesBeyondItsBound) {
    std::vector<driver::BlockingJob> parked;
    // At most 2 pending jobs. The spawner parks drains instead of running them, so the test
    // decides when they run.
    auto writer =
        DiscoveryWriter::create([&](driver::BlockingJob j) { parked.push_back(std::move(j)); }, 2);
    std::vector<int> order;
    EXPECT_TRUE(writer->submit([&] { order.push_back(1); }));
    EXPECT_TRUE(writer->submit([&] { order.push_back(2); }));
    // A third job while two are pending is refused.
    EXPECT_FALSE(writer->submit([&] { order.push_back(3); }));
    // Jobs submitted while a drain is scheduled share it and run in submit order.
    ASSERT_EQ(parked.size(), 1u);  // one drain for both
    parked[0]();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(writer->wait_idle(std::chrono::milliseconds(0)));
    // A drain the spawner drops unrun frees the writer for later jobs.
    EXPECT_TRUE(writer->submit([&] { order.push_back(4); }));
    parked.clear();
    EXPECT_TRUE(writer->wait_idle(std::chrono::milliseconds(0)));
    // Job 5 gets a drain of its own, which runs only job 5.
    EXPECT_TRUE(writer->submit([&] { order.push_back(5); }));
    parked.back()();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 5}));
}
