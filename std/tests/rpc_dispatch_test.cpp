// The dispatcher, the interface statistics and the table rows on a seeded node core: the
// figures of the request table, the fallbacks for short hashes, the fixed key sets of the
// statistics reply, and the rows' conventions (times from the anchor, "unknown" names).
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "core/src/destination.hpp"
#include "std/src/rpc/dispatch.hpp"
#include "std/tests/rpc_node_fixture.hpp"
#include "std/tests/rpc_test_util.hpp"

namespace vorlane_std::rpc {
namespace {

using namespace test;
using vorlane_core::DestinationHash;
using vorlane_core::IdentityHash;
using K = RpcRequestKind;

// Collects the keys of a dict reply into a sorted set, so key sets compare regardless of order. It
// reads every key as a string, so give it only dicts whose keys are all strings.
std::set<std::string> keys_of(const RpcValue& dict) {
    std::set<std::string> keys;
    for (const auto& [k, v] : *dict.entries())
        keys.insert(*k.as_str());
    return keys;
}

// Throws with the key's name instead of dereferencing a null result, so a test that misses a key
// fails with a message naming it.
const RpcValue& at(const RpcValue& dict, std::string_view key) {
    const RpcValue* v = dict.find(key);
    if (!v) throw std::runtime_error("missing key " + std::string(key));
    return *v;
}

// The seeded node core, locked, with the driver's registries beside it.
class RpcDispatch : public testing::Test {
protected:
    // The fixture's guard holds the node's lock for the whole test, so every query and every
    // direct change to the node runs under that one lock.
    vorlane_core::NodeCore& node() { return *guard_; }

    // Builds a DispatchContext from the request, the locked node, the start instant, both
    // registries, the counter total and the storage directory, always in Pickle format, and
    // returns the reply value. The counter total defaults to 0; InterfaceStats passes 7, and it
    // shows up as the AutoInterface's peers.
    RpcValue ask(RpcRequest r, std::uint64_t counter_total = 0) {
        return RpcHandlers::reply_value(DispatchContext{r, node(), start, statistics, interfaces,
                                                        counter_total, storage_dir,
                                                        RpcFormat::Pickle});
    }
    // The hash defaults to empty for kinds that take none, such as the table and bitrate queries.
    static RpcRequest req(K kind, Bytes hash = {}) {
        RpcRequest r;
        r.kind = kind;
        r.hash = std::move(hash);
        return r;
    }

    // Shared with the seeded node, which sets it to 50,000 ms; it must be declared before core,
    // whose initializer reads it.
    std::shared_ptr<vorlane_core::ManualTime> time = std::make_shared<vorlane_core::ManualTime>();
    // Declared after time and before guard_, because members are built in declaration order and
    // the guard locks *core.
    std::unique_ptr<sync_ext::TrackedMutex<vorlane_core::NodeCore>> core =
        make_seeded_rpc_node(time);
    sync_ext::TrackedGuard<vorlane_core::NodeCore> guard_ = sync_ext::lock_or_recover(*core);
    // Placed 50 s in the past to match the node clock's 50 s. This makes transport_uptime about 50
    // and turns the 60,000 ms expiry of path 0xA1 into roughly now + 10 s.
    SteadyInstant start = std::chrono::steady_clock::now() - std::chrono::seconds(50);
    // Both registries start empty; tests add records to them to change what the handlers see.
    driver::StatisticsRegistry statistics;
    driver::InterfaceRegistry interfaces;
    std::optional<std::filesystem::path> storage_dir;
};

// Sixteen bytes by default, the hash length the handlers accept; passing n = 15 builds the short
// hashes that take the fallbacks.
Bytes hb(std::uint8_t b, std::size_t n = 16) {
    return Bytes(n, b);
}

TEST_F(RpcDispatch, HopTimeoutsAndBitrates) {
    EXPECT_DOUBLE_EQ(*ask(req(K::GetFirstHopTimeout, hb(0xA1))).as_float(),
                     6.0 + 8.0 / 1200.0 * 500.0);  // 9.333…
    // The seeded table has no path to 0x55, so only the base 6.0 remains, with no per-hop term.
    EXPECT_EQ(*ask(req(K::GetFirstHopTimeout, hb(0x55))).as_float(), 6.0);

    // The radio's 1200 is the lowest until a registry-only interface reports 1 bit/s.
    EXPECT_EQ(*ask(req(K::GetLowestInterfaceBitrate)).as_int(), 1200);
    // Id 9 has no entry in the transport's own tables; it exists only in the registry, with
    // bitrate 1.
    sync_ext::lock_or_recover(interfaces)
        ->emplace(9, driver::InterfaceDescription{std::nullopt, "Shared Instance[default]",
                                                  "Galden", "LocalServerInterface", 0, 0,
                                                  driver::RegistryOnlyFigures{.bitrate = 1}, true});
    EXPECT_EQ(*ask(req(K::GetLowestInterfaceBitrate)).as_int(), 1);
    // The value follows the lowest bitrate just lowered to 1; once no interface is left it drops
    // to 0.0 below.
    EXPECT_EQ(*ask(req(K::GetMediumPathTimeout)).as_float(), 1606.0);

    // An interface known to be offline is left out; one without a record is not.
    auto offline = std::make_shared<interfaces::InterfaceStats>();
    // A default-constructed statistics record on id 1 marks the radio offline, so the radio is
    // dropped from the minimum.
    sync_ext::lock_or_recover(statistics)->emplace(1, offline);
    // Removing id 9 takes out the 1 bit/s entry, so the AutoInterface is the only one left.
    sync_ext::lock_or_recover(interfaces)->erase(9);
    // Left: the AutoInterface without a bitrate, by its type's default.
    EXPECT_EQ(*ask(req(K::GetLowestInterfaceBitrate)).as_int(), 10'000'000);
    // With no named interfaces at all, no bitrate is left and the reply is None rather than a
    // number.
    node().transport.interface_names.clear();
    EXPECT_TRUE(ask(req(K::GetLowestInterfaceBitrate)).is_none());
    EXPECT_EQ(*ask(req(K::GetMediumPathTimeout)).as_float(), 0.0);
}

TEST_F(RpcDispatch, PathQueriesAndEdits) {
    // The seeded path to 0xA1 has 0xEE… as its next hop.
    EXPECT_EQ(ask(req(K::GetNextHop, hb(0xA1))), B(hb(0xEE)));
    EXPECT_EQ(ask(req(K::GetNextHop, hb(0xB2))), B(hb(0xB2)));  // heard directly
    EXPECT_TRUE(ask(req(K::GetNextHop, hb(0x55))).is_none());
    EXPECT_EQ(ask(req(K::GetNextHopIfName, hb(0xA1))), S("ErmoInterface[Radio One]"));
    // 0xC3's path is on interface 7, which was never given a name.
    EXPECT_EQ(ask(req(K::GetNextHopIfName, hb(0xC3))), S("unknown"));
    // A 32-byte hash is used by its first 16 bytes.
    EXPECT_EQ(ask(req(K::GetNextHop, cat(hb(0xA1), hb(0x00)))), B(hb(0xEE)));

    // Kept as a variable so max_hops can be changed and the same request sent again further down.
    RpcRequest table = req(K::GetPathTable);
    const RpcValue all = ask(table);
    // The rows come in the order 0xA1, 0xB2, 0xC3, and the index checks below depend on that
    // order.
    ASSERT_EQ(all.items()->size(), 3u);
    const RpcValue& first = (*all.items())[0];
    EXPECT_EQ(keys_of(first),
              (std::set<std::string>{"hash", "timestamp", "via", "hops", "expires", "interface"}));
    EXPECT_EQ(at(first, "via"), B(hb(0xEE)));
    EXPECT_EQ(at((*all.items())[1], "via"), B(hb(0xB2)));
    EXPECT_EQ(at((*all.items())[2], "interface"), S("unknown"));
    // Times are Unix seconds: the node clock's zero is 50 s before now.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // 60,000 ms on a node clock that started 50 s ago gives now + 10 s. The 2 s tolerance covers
    // the time between the fixture's start and this check.
    EXPECT_NEAR(*at(first, "expires").as_float(), now + 10.0, 2.0);
    // Only 0xB2 passes a bound of 0: it is the only seeded path whose hops were left unset.
    table.max_hops = 0;
    ASSERT_EQ(ask(table).items()->size(), 1u);
    EXPECT_EQ(at((*ask(table).items())[0], "hash"), B(hb(0xB2)));
    // A negative bound lets no path through, not even the direct one.
    table.max_hops = -1;
    EXPECT_TRUE(ask(table).items()->empty());

    // Paths without a next hop never match DropAllVia.
    EXPECT_EQ(ask(req(K::DropAllVia, hb(0xB2))), I(0));
    // Only the path to 0xA1 goes through 0xEE…, so exactly one path is dropped.
    EXPECT_EQ(ask(req(K::DropAllVia, hb(0xEE))), I(1));
    // The second drop finds nothing, since the first one removed the path.
    EXPECT_EQ(ask(req(K::DropPath, hb(0xB2))), RpcValue::boolean(true));
    EXPECT_EQ(ask(req(K::DropPath, hb(0xB2))), RpcValue::boolean(false));
    EXPECT_EQ(ask(req(K::GetLinkCount)), I(0));
    EXPECT_EQ(ask(req(K::DropAnnounceQueues)), RpcValue::boolean(true));
}

TEST_F(RpcDispatch, ShortHashesGetTheFallbackAndChangeNothing) {
    const struct {
        K kind;
        RpcValue want;
    } cases[] = {
        {K::GetNextHop, RpcValue::none()},
        {K::GetNextHopIfName, S("unknown")},
        {K::GetFirstHopTimeout, F(6.0)},
        {K::IsBlackholed, RpcValue::boolean(false)},
        {K::DropPath, RpcValue::boolean(false)},
        {K::DropAllVia, I(0)},
        {K::BlackholeIdentity, RpcValue::boolean(false)},
        {K::UnblackholeIdentity, RpcValue::boolean(false)},
        {K::DestinationDataUsed, RpcValue::boolean(false)},
        {K::DestinationDataRetain, RpcValue::boolean(false)},
        {K::DestinationDataUnretain, RpcValue::boolean(false)},
        {K::IdentityDataRetain, RpcValue::boolean(false)},
        {K::IdentityDataUnretain, RpcValue::boolean(false)},
        {K::GetPacketRssi, RpcValue::none()},
    };
    // Each hash is 15 bytes, one short. Every kind answers with its fallback value, and the
    // request kind's name is printed when a case fails.
    for (const auto& c : cases)
        EXPECT_EQ(ask(req(c.kind, hb(0xA1, 15))), c.want) << request_kind_name(c.kind);
    // The path table and the blackhole set are checked after all the cases, to show that none of
    // them changed anything.
    EXPECT_EQ(node().transport.path_table_rows().size(), 3u);
    EXPECT_TRUE(node().transport.blackholes.empty());
}

TEST_F(RpcDispatch, BlackholeTrueThenNone) {
    RpcRequest add = req(K::BlackholeIdentity, hb(0x77));
    // The stored until is compared later exactly as given, without conversion.
    add.until = 1.5e9;
    add.reason = "spam";
    EXPECT_EQ(ask(add), RpcValue::boolean(true));
    // A second add for the same identity returns None, and the first entry is kept: the listing
    // below still shows "spam" and 1.5e9.
    add.until = std::nullopt;
    add.reason = "other";
    EXPECT_TRUE(ask(add).is_none());
    EXPECT_EQ(ask(req(K::IsBlackholed, hb(0x77))), RpcValue::boolean(true));

    // The reply is a dict keyed by the identity's bytes, each entry holding until, reason and
    // source.
    const RpcValue listed = ask(req(K::GetBlackholedIdentities));
    ASSERT_EQ(listed.entries()->size(), 1u);
    const auto& [key, entry] = (*listed.entries())[0];
    EXPECT_EQ(key, B(hb(0x77)));
    EXPECT_EQ(at(entry, "until"), F(1.5e9));  // as stored, not converted
    EXPECT_EQ(at(entry, "reason"), S("spam"));
    // The source is the node's own transport identity hash.
    EXPECT_EQ(at(entry, "source"), B(Bytes(node().transport.identity.hash().view().begin(),
                                           node().transport.identity.hash().view().end())));

    EXPECT_EQ(ask(req(K::UnblackholeIdentity, hb(0x77))), RpcValue::boolean(true));
    // Once the identity is removed, a second unblackhole returns None, not false.
    EXPECT_TRUE(ask(req(K::UnblackholeIdentity, hb(0x77))).is_none());
}

TEST_F(RpcDispatch, TransportTablesTakeEachTableOnce) {
    RpcRequest r = req(K::GetTransportTables);
    // With no rows requested, the reply carries only the three fixed keys and no table rows.
    const RpcValue none = ask(r);
    EXPECT_EQ(keys_of(none), (std::set<std::string>{"collections", "rows_for", "table_sizes"}));
    const auto& sizes = *at(none, "table_sizes").items();
    // There are seven size rows, in a fixed order: path_table first, tunnels at index 5 and
    // local_links last. Both of the latter are empty on the seeded node.
    ASSERT_EQ(sizes.size(), 7u);
    EXPECT_EQ(at(sizes[0], "name"), S("path_table"));
    EXPECT_EQ(at(sizes[5], "name"), S("tunnels"));
    EXPECT_EQ(at(sizes[5], "entries"), I(0));
    EXPECT_EQ(at(sizes[6], "entries"), I(0));  // local_links

    // The duplicate is echoed in rows_for, in the order requested, but each table's rows appear
    // only once, under their own key.
    r.rows = {TransportTable::Tunnels, TransportTable::PathTable, TransportTable::Tunnels};
    const RpcValue some = ask(r);
    EXPECT_EQ(keys_of(some), (std::set<std::string>{"collections", "rows_for", "table_sizes",
                                                    "path_table", "tunnels"}));
    EXPECT_EQ(at(some, "rows_for"), L({S("tunnels"), S("path_table"), S("tunnels")}));
    const auto& paths = *at(some, "path_table").items();
    ASSERT_EQ(paths.size(), 3u);
    // Rows in the table list carry extra fields, such as announce_emitted, that the GetPathTable
    // rows lack.
    EXPECT_EQ(at(paths[0], "announce_emitted"), I(0));
    EXPECT_TRUE(at(some, "tunnels").items()->empty());
}

TEST_F(RpcDispatch, RowsReportTimesFromTheAnchor) {
    auto& t = node().transport;
    const double anchor = 1000.0;
    // The row is filled by position. The checks below show how its fields come out: a time of 0,
    // via as sixteen bytes of 1, an interface with no name and announce_emitted 9.
    vorlane_core::PathTableRow row{dh(1), 0, 42, 0, 9, 3, std::nullopt};
    // The anchor is the wall time, in seconds, of the node clock's zero; the transport is passed
    // in to resolve interface names.
    const RpcValue path = path_rows_value(std::span(&row, 1), anchor, t);
    const RpcValue& d = (*path.items())[0];
    EXPECT_EQ(at(d, "timestamp"), F(anchor));  // a time of 0 is the anchor itself
    EXPECT_EQ(at(d, "via"), B(hb(1)));
    EXPECT_EQ(at(d, "interface"), S("unknown"));
    EXPECT_EQ(at(d, "announce_emitted"), I(9));

    vorlane_core::TunnelRow tunnel{std::nullopt, {}, {}, 2500};
    const RpcValue tunnels = tunnel_rows_value(std::span(&tunnel, 1), anchor, t);
    const RpcValue& td = (*tunnels.items())[0];
    EXPECT_TRUE(at(td, "interface").is_none());
    // A tunnel expiry of 2500 ms gives 1000 + 2500 / 1000 = 1002.5, so row times are milliseconds
    // added to the anchor in seconds.
    EXPECT_EQ(at(td, "expires"), F(1002.5));
    EXPECT_EQ(at(td, "paths"), L({}));

    // A default row leaves its optional fields empty; they come out as None while the row still
    // has all ten keys.
    vorlane_core::AnnounceTableRow ann{};
    const RpcValue anns = announce_rows_value(std::span(&ann, 1), anchor, t);
    EXPECT_TRUE(at((*anns.items())[0], "retransmit_timeout").is_none());
    EXPECT_TRUE(at((*anns.items())[0], "attached_interface").is_none());
    EXPECT_EQ(keys_of((*anns.items())[0]).size(), 10u);

    // A default identity row gives None for each of the five optional fields checked below.
    IdentityRow ident{};
    const RpcValue ids = identity_rows_value(std::span(&ident, 1), anchor, t);
    for (const char* k : {"hops", "via", "interface", "last_seen", "name"})
        EXPECT_TRUE(at((*ids.items())[0], k).is_none()) << k;

    // A size row name that no table carries gives None.
    const std::vector<vorlane_core::TableSizeRow> rows = {{"path_table", 4, 10}};
    // The reply has a second row beyond the one given; its name matches no table, so its entries
    // are None.
    const RpcValue sizes = table_size_values(node(), rows);
    EXPECT_EQ(at((*sizes.items())[0], "entries"), I(4));
    EXPECT_TRUE(at((*sizes.items())[1], "entries").is_none());
}

TEST_F(RpcDispatch, IdentityTableFromCachedAnnounces) {
    // A fixed seed makes the identity and the announce the same on every run.
    vorlane_core::SeededRandom rng(3);
    const auto id = vorlane_core::Identity::from_rng(rng);
    auto d = *vorlane_core::Destination::create(
        id, vorlane_core::Direction::In, vorlane_core::DestinationType::Single, "rpctest", {"one"});
    auto& t = node().transport;
    // The announce is packed with the timestamp 1,800,000,000. It is stored under the
    // destination's hash, which is where the identity table reads it back from.
    t.storage.insert_cached_announce(d.hash,
                                     *d.announce(ByteView{}, rng, 0, 1'800'000'000)->pack());
    t.storage.insert_cached_announce(dh(0x01), Bytes{1, 2, 3});  // does not unpack: left out
    // The path has 3 hops on the radio and no next hop. This is where the row's hops, its
    // interface name and its None via come from.
    vorlane_core::PathEntry path;
    path.expires = 90'000;
    path.interface = 1;
    path.hops = 3;
    t.storage.insert_path(d.hash, path);
    node().register_destination(d);

    const RpcValue table = ask(req(K::GetIdentityTable));
    ASSERT_EQ(table.items()->size(), 1u);
    const RpcValue& row = (*table.items())[0];
    EXPECT_EQ(at(row, "identity_hash"), B(Bytes(id.hash().view().begin(), id.hash().view().end())));
    EXPECT_EQ(at(row, "destination_hash"), B(Bytes(d.hash.view().begin(), d.hash.view().end())));
    EXPECT_EQ(at(row, "name"), S(d.full_name));
    EXPECT_EQ(at(row, "hops"), I(3));
    EXPECT_EQ(at(row, "interface"), S("ErmoInterface[Radio One]"));
    EXPECT_TRUE(at(row, "via").is_none());  // heard directly
    // Only the type is checked, since the value is not pinned by the test.
    EXPECT_EQ(at(row, "last_seen").kind(), RpcValueKind::Float);
}

TEST(RpcAnchor, WallTimeAnchor) {
    using namespace std::chrono;
    // The anchor is the second argument minus the first, in seconds: 1000.25 − 10 = 990.25.
    EXPECT_EQ(wall_time_anchor(seconds(10), seconds(1000) + nanoseconds(250'000'000)), 990.25);
    // Borrowing a second for the nanoseconds.
    EXPECT_EQ(wall_time_anchor(nanoseconds(1'500'000'000), seconds(10)), 8.5);
    // A wall clock earlier than the elapsed time: 0.0, never negative.
    EXPECT_EQ(wall_time_anchor(seconds(10), seconds(5)), 0.0);
    // A negative wall time is clamped to 0.0 as well.
    EXPECT_EQ(wall_time_anchor(seconds(1), -seconds(5)), 0.0);
}

// Kinds 4 and 10 give their type whatever the name. Kinds 0 and 11 go by the name: kind 0 picks
// between the TCP server and client, and kind 11 falls back to the generic "Interface" when no
// prefix matches.
TEST(RpcStats, TypeAndShortNames) {
    const struct {
        std::uint8_t kind;
        const char* name;
        const char* type;
    } cases[] = {
        {0, "tcp_server_x", "TCPServerInterface"},
        {0, "TCPServer", "TCPServerInterface"},
        {0, "anything", "TCPClientInterface"},
        {4, "x", "ErmoInterface"},
        {10, "x", "BLEInterface"},
        {11, "udp0", "UDPInterface"},
        {11, "auto/x", "AutoInterface"},
        {11, "Local", "LocalClientInterface"},
        {11, "zz", "Interface"},
        {11, "TCPClient1", "TCPClientInterface"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(interface_type_name(c.kind, c.name), c.type) << int(c.kind) << c.name;
    // The short name is the text between the brackets. "odd]x[y" has them in the wrong order, so
    // it is returned whole.
    EXPECT_EQ(short_interface_name("Ermo[Radio One]"), "Radio One");
    EXPECT_EQ(short_interface_name("plain"), "plain");
    EXPECT_EQ(short_interface_name("odd]x[y"), "odd]x[y");
}

// A radio's figures come after the common keys: the battery only when there is one, RSSI and
// SNR only once measured.
TEST(RpcStats, RadioKeys) {
    InterfaceEntry e;
    e.row.name = "ErmoInterface[r]";
    // A row without a radio snapshot has the 58 common keys.
    EXPECT_EQ(keys_of(interface_row(e, 0.0)).size(), 58u);
    e.radio = RadioSnapshot{.airtime_short = 1.5,
                            .airtime_long = 0.5,
                            .channel_load_short = 12.0,
                            .channel_load_long = 3.0,
                            .noise_floor = -110};
    const RpcValue bare = interface_row(e, 0.0);
    // A snapshot adds six keys: the four airtime and channel-load figures, noise_floor, and
    // cpu_temp, which is None here.
    EXPECT_EQ(keys_of(bare).size(), 64u);
    EXPECT_EQ(at(bare, "airtime_short"), F(1.5));
    EXPECT_EQ(at(bare, "airtime_long"), F(0.5));
    EXPECT_EQ(at(bare, "channel_load_short"), F(12.0));
    EXPECT_EQ(at(bare, "channel_load_long"), F(3.0));
    EXPECT_EQ(at(bare, "noise_floor"), I(-110));
    EXPECT_TRUE(at(bare, "cpu_temp").is_none());

    // Setting a battery state adds battery_state and battery_percent. Measured RSSI and SNR add
    // two more, taking the count from 64 to 68.
    e.radio->battery_state = 2;
    e.radio->battery_percent = 80;
    e.radio->last_rssi = -97;
    e.radio->last_snr = 6.25;
    const RpcValue full = interface_row(e, 0.0);
    EXPECT_EQ(keys_of(full).size(), 68u);
    EXPECT_EQ(at(full, "battery_state"), S("charging"));
    EXPECT_EQ(at(full, "battery_percent"), I(80));
    EXPECT_EQ(at(full, "last_rssi"), I(-97));
    EXPECT_EQ(at(full, "last_snr"), F(6.25));
    // States 1, 2 and 3 map to "discharging", "charging" and "charged".
    e.radio->battery_state = 1;
    EXPECT_EQ(at(interface_row(e, 0.0), "battery_state"), S("discharging"));
    e.radio->battery_state = 3;
    EXPECT_EQ(at(interface_row(e, 0.0), "battery_state"), S("charged"));
}

TEST_F(RpcDispatch, InterfaceStats) {
    // Passing 7 as the counter total makes it appear as the AutoInterface's peers.
    const RpcValue off = ask(req(K::GetInterfaceStats), 7);
    EXPECT_EQ(off.entries()->size(), 36u);
    // Turning transport on adds four top-level keys, taking the count from 36 to 40.
    node().transport.config.transport_enabled = true;
    const RpcValue on = ask(req(K::GetInterfaceStats), 7);
    EXPECT_EQ(on.entries()->size(), 40u);
    EXPECT_TRUE(at(on, "probe_responder").is_none());
    EXPECT_TRUE(at(on, "network_id").is_none());
    // The uptime is measured from the fixture's start, 50 s ago; 5 s of tolerance covers how long
    // the test takes to run.
    EXPECT_NEAR(*at(on, "transport_uptime").as_float(), 50.0, 5.0);

    const auto& list = *at(off, "interfaces").items();
    ASSERT_EQ(list.size(), 2u);
    const RpcValue& radio = list[0];
    EXPECT_EQ(at(radio, "short_name"), S("Radio One"));
    EXPECT_EQ(at(radio, "type"), S("Interface"));  // no kind recorded, no known prefix
    EXPECT_EQ(at(radio, "bitrate"), I(1200));
    EXPECT_TRUE(at(radio, "peers").is_none());
    EXPECT_EQ(at(radio, "status"), RpcValue::boolean(true));  // no statistics record
    EXPECT_EQ(at(radio, "burst_activated"), I(0));            // Int 0, not Float 0.0
    // The hash here is 32 bytes, twice the 16-byte hashes used for paths.
    EXPECT_EQ(at(radio, "hash").as_bytes()->size(), 32u);
    EXPECT_EQ(keys_of(radio).size(), 58u);
    EXPECT_EQ(at(list[1], "peers"), I(7));  // "AutoInterface": the counter total
    EXPECT_EQ(at(list[1], "type"), S("AutoInterface"));
    EXPECT_EQ(at(list[1], "bitrate"), I(10'000'000));
}

TEST_F(RpcDispatch, InterfaceStatsAggregateConnectionsUnderTheirServer) {
    auto& t = node().transport;
    // Ids 5 and 6 get names on the transport, but only 5 is marked as a local client interface.
    t.register_interface(5, "Local[a]");
    t.register_interface(6, "Local[b]");
    t.local_client_interfaces = {5};
    {
        auto r = sync_ext::lock_or_recover(interfaces);
        // The server's own 100 received and 50 sent bytes count toward its row. They do not count
        // toward the top-level totals.
        r->emplace(
            20, driver::InterfaceDescription{
                    std::nullopt, "Shared Instance[default]", "Galden", "LocalServerInterface", 100,
                    50, driver::RegistryOnlyFigures{.bitrate = 1000, .mtu = 262144}, true});
        r->emplace(5, driver::InterfaceDescription{20, "Local[a]", "a", "LocalClientInterface"});
        r->emplace(6, driver::InterfaceDescription{20, "Local[b]", "b", "LocalClientInterface"});
    }
    // Each record gets rx = 10 × id, tx = id, online true and 2.0 bps received. For example, id 6
    // gives 60 and 6.
    for (InterfaceId id : {5, 6, 1}) {
        auto s = std::make_shared<interfaces::InterfaceStats>();
        s->rx_bytes = 10 * id;
        s->tx_bytes = id;
        s->online = true;
        sync_ext::lock_or_recover(s->rates)->rx_bps = 2.0;
        sync_ext::lock_or_recover(statistics)->emplace(id, s);
    }
    const RpcValue stats = ask(req(K::GetInterfaceStats));
    const auto& list = *at(stats, "interfaces").items();
    // Five rows: the server, the radio, the AutoInterface and the two local connections.
    ASSERT_EQ(list.size(), 5u);
    // The distinguished server first, then by id.
    std::vector<RpcValue> names;
    for (const auto& d : list)
        names.push_back(at(d, "name"));
    EXPECT_EQ(names,
              (std::vector<RpcValue>{S("Shared Instance[default]"), S("ErmoInterface[Radio One]"),
                                     S("AutoInterface"), S("Local[a]"), S("Local[b]")}));
    const RpcValue& server = list[0];
    EXPECT_EQ(at(server, "clients"), I(2));
    // The server's own 100, plus 50 and 60 from clients 5 and 6. The sent side adds up the same
    // way: 50 + 5 + 6.
    EXPECT_EQ(at(server, "rxb"), I(100 + 50 + 60));
    EXPECT_EQ(at(server, "txb"), I(50 + 5 + 6));
    // Each of the two clients reports 2.0 bps, giving 4.0 in total.
    EXPECT_EQ(at(server, "rxs"), F(4.0));
    EXPECT_EQ(at(server, "mtu"), I(262144));
    EXPECT_EQ(at(list[3], "parent_interface_name"), S("Shared Instance[default]"));
    // Two more than a plain row's 58; parent_interface_name is one of the extra keys.
    EXPECT_EQ(keys_of(list[3]).size(), 60u);
    // Local client 5 is listed but left out of the totals; the server's own figures are too.
    EXPECT_EQ(at(stats, "rxb"), I(10 + 60));
    EXPECT_EQ(at(stats, "txb"), I(1 + 6));
    EXPECT_EQ(at(stats, "rxs"), F(4.0));
}

}  // namespace
}  // namespace vorlane_std::rpc
