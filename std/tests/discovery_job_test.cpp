// The event loop's discovery job on virtual time: auto-connected interfaces to real loopback
// listeners, the bootstrap-only interface torn down once enough of them are up and rebuilt
// when none is, the teardown reasons, and the start-time warning for a bootstrap-only type
// that runs no interface of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "std/src/autoconnect/address_policy.hpp"
#include "std/src/discovery/discovery.hpp"
#include "std/src/discovery/receive.hpp"
#include "std/src/driver/autoconnect_attach.hpp"
#include "std/src/driver/builder.hpp"
#include "std/src/driver/node.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/loop_fixture.hpp"
#include "std/tests/tcp_test_util.hpp"
#include "std/tests/temp_dir.hpp"

namespace vorlane_std::test {
namespace {

using vorlane_core::InterfaceId;
using vorlane_core::log::Level;

constexpr std::uint64_t kWallBase = 1'900'000'000;

void store_server(const std::string& dir, const std::string& name, std::uint16_t port, double now) {
    vorlane_core::discovery::DiscoveryAnnounce a;
    a.type = "TCPServerInterface";
    a.transport = true;
    a.name = name;
    a.transport_id.bytes.fill(7);
    a.reachable_on = "127.0.0.1";
    a.port = port;
    a.value = 14;
    a.discovery_hash = vorlane_core::discovery::compute_discovery_hash(a.transport_id, name);
    ASSERT_TRUE(discovery::store_discovered_interface(dir, a, 1, now).has_value());
}

InterfaceConfig client_config(std::string name, std::uint16_t port) {
    InterfaceConfig c;
    c.name = std::move(name);
    c.type = "TCPClientInterface";
    c.enabled = true;
    c.bootstrap_only = true;
    c.target_host = "127.0.0.1";
    c.target_port = port;
    return c;
}

struct JobHarness {
    TempDir dir;
    LoopHarness h;
    std::shared_ptr<driver::AutoconnectSetup> setup = std::make_shared<driver::AutoconnectSetup>();

    JobHarness(std::uint64_t limit, std::uint16_t bootstrap_port) {
        h.clock->manual()->set_wall_secs(kWallBase);
        setup->limit = limit;
        setup->policy = std::make_shared<autoconnect::TargetPolicy>(true);
        auto& tx = h.channels.senders;
        setup->reattach = driver::ReattachContext{
            driver::InterfaceBuildContext{
                .executor = h.io.get_executor(),
                .next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(10),
                .interface_channel = tx.new_interfaces,
                .reconnected_notice = tx.reconnected,
                .connected_notice = tx.synthesize_tunnel,
                .ble_notice = tx.peer_events,
                .interface_registry = std::make_shared<driver::InterfaceRegistry>(),
            },
            nullptr};
        // Attached at start, as the node's start registers it.
        Iface& boot = h.add_iface(0);
        sync_ext::lock_or_recover(*h.statistics)->insert_or_assign(0, boot.handle.stats);
        setup->bootstrap.push_back(
            driver::BootstrapRecord{client_config("Boot", bootstrap_port), {0}, 0, false});
    }
    std::shared_ptr<discovery::DiscoveryReceiver> receiver =
        std::make_shared<discovery::DiscoveryReceiver>(dir.path(), std::nullopt, nullptr,
                                                       [] { return 0.0; });

    void start() {
        auto in = h.inputs(false);
        // Loads and rebuilds run in the loop's turn: nothing to hand over by hand.
        in.spawn_blocking = nullptr;
        in.discovery = receiver;
        in.autoconnect_setup = setup;
        h.start(std::move(in));
    }
    // One second of virtual time, the wall clock moving with it.
    void second() {
        const std::uint64_t t = h.now_ms() + 1000;
        h.clock->manual()->set_wall_secs(kWallBase + t / 1000);
        h.run_until(t);
    }
    bool online(InterfaceId id) {
        auto stats = sync_ext::lock_or_recover(*h.statistics);
        auto it = stats->find(id);
        return it != stats->end() && it->second->online.load();
    }
    bool attached(InterfaceId id) { return sync_ext::lock_or_recover(*h.statistics)->contains(id); }
    // Lets the interface tasks on the loop's executor run until `done` holds.
    template <class Done>
    bool settle_until(Done done) {
        return wait_until(
            [&] {
                h.settle();
                return done();
            },
            10s);
    }
};

TEST(DiscoveryJob, BootstrapTornDownWhenEnoughAreUpAndRebuiltWhenNone) {
    LogCapture log(std::vector<std::string>{"vorlane_std::driver", "vorlane_std::autoconnect"},
                   Level::Info);
    auto a = std::make_unique<PlainListener>();
    auto b = std::make_unique<PlainListener>();
    PlainListener boot;
    JobHarness j(2, boot.port());
    store_server(j.dir.path(), "one", a->port(), kWallBase);
    store_server(j.dir.path(), "two", b->port(), kWallBase);
    j.start();
    ASSERT_TRUE(j.attached(0));

    j.second();
    EXPECT_EQ(log.count("discovery: auto-connecting TCPServerInterface"), 2u);
    ASSERT_TRUE(j.settle_until([&] { return j.online(10) && j.online(11); }));
    // Two connected reach the limit: the bootstrap-only interface goes at the next run.
    j.second();
    EXPECT_EQ(log.count("discovery: tearing down bootstrap-only interface 0 (iface_0)"), 1u);
    EXPECT_FALSE(j.attached(0));

    // Both discovered servers go away: given up 12 s after first seen down, and with nothing
    // connected and nothing attached the bootstrap-only interface is rebuilt under its id.
    a.reset();
    b.reset();
    ASSERT_TRUE(j.settle_until([&] { return !j.online(10) && !j.online(11); }));
    for (int i = 0; i < 14; ++i)
        j.second();
    EXPECT_EQ(log.count("discovery: tearing down auto-connected interface 10 (autoconnect/"), 1u);
    EXPECT_EQ(log.count("discovery: tearing down auto-connected interface 11 (autoconnect/"), 1u);
    EXPECT_EQ(log.count("discovery: no auto-discovered interface is connected, re-establishing "
                        "bootstrap-only interface 'Boot'"),
              1u);
    ASSERT_TRUE(j.settle_until([&] { return j.attached(0); }));
    // While it is attached, no second rebuild.
    for (int i = 0; i < 3; ++i)
        j.second();
    EXPECT_EQ(log.count("discovery: no auto-discovered interface is connected"), 1u);
    j.h.stop();
}

TEST(DiscoveryJob, NoJobWithoutALimitAndAutoconnectedIdsTakeTheirAccessCodes) {
    LogCapture log(std::vector<std::string>{"vorlane_std::driver", "vorlane_std::autoconnect"},
                   Level::Info);
    PlainListener server;
    PlainListener boot;
    {
        // A limit of 0: no pass, the bootstrap-only interface stays.
        JobHarness j(0, boot.port());
        store_server(j.dir.path(), "one", server.port(), kWallBase);
        j.start();
        for (int i = 0; i < 3; ++i)
            j.second();
        EXPECT_EQ(log.count("discovery: auto-connecting"), 0u);
        EXPECT_TRUE(j.attached(0));
        j.h.stop();
    }
    // A record heard on an interface with an access code: its connection inherits the code,
    // which is not the node running IFAC of its own, so a record without any is attached too.
    // When the first record goes, its interface and its code go; the node still runs no IFAC
    // of its own, so a third plain record is attached as well.
    JobHarness j(3, boot.port());
    const std::string dir = j.dir.path();
    store_server(dir, "heard", server.port(), kWallBase);
    vorlane_core::TransportId tid;
    tid.bytes.fill(7);
    sync_ext::lock_or_recover(*j.receiver->hearing_ifac)
        ->insert(vorlane_core::discovery::compute_discovery_hash(tid, "heard"),
                 *vorlane_core::IfacSettings::derive("net", std::nullopt, 16));
    j.start();
    j.second();
    ASSERT_TRUE(j.settle_until([&] { return j.attached(10); }));
    EXPECT_EQ(log.count("discovery: auto-connect \"autoconnect/heard\" carries IFAC (inherited "
                        "from the hearing interface)"),
              1u);
    store_server(dir, "plain", server.port() + 1, kWallBase);
    j.second();
    j.second();
    EXPECT_EQ(log.count("discovery: auto-connecting TCPServerInterface \"plain\""), 1u);
    std::filesystem::remove(
        discovery::records_dir(dir) /
        vorlane_core::to_hex(vorlane_core::discovery::compute_discovery_hash(tid, "heard")));
    j.second();
    EXPECT_EQ(log.count("discovery: tearing down auto-connected interface 10"), 1u);
    EXPECT_FALSE(j.attached(10));
    store_server(dir, "third", server.port() + 2, kWallBase);
    j.second();
    EXPECT_EQ(log.count("discovery: auto-connecting TCPServerInterface \"third\""), 1u);
    EXPECT_EQ(log.count("discovery: NOT auto-connecting"), 0u);
    j.h.stop();
}

TEST(DiscoveryJob, BootstrapOnlyTypeWithoutInterfaceWarnsAtStart) {
    LogCapture log("vorlane_std::driver", Level::Warn);
    InterfaceConfig server;
    server.name = "Listener";
    server.type = "TCPServerInterface";
    std::vector<interfaces::InterfaceHandle> none;
    EXPECT_FALSE(driver::make_bootstrap_record(none, 3, server));
    EXPECT_EQ(log.count("interface 'Listener': bootstrap_only is not acted on for a "
                        "TCPServerInterface -- the type registers no interface of its own to "
                        "detach"),
              1u);
    // At start: a node with a bootstrap-only server says so once, and still starts.
    {
        TempDir storage;
        const std::uint16_t port = PlainListener().port();
        driver::GaldenNodeBuilder b = driver::GaldenNodeBuilder{}.storage_path(storage.path());
        b.config.emplace();
        b.shared_instance = false;
        b.config->galden.autoconnect_discovered_interfaces = 1;
        InterfaceConfig listening = server;
        listening.bootstrap_only = true;
        listening.listen_ip = "127.0.0.1";
        listening.listen_port = port;
        b.extra_interfaces = {listening};
        auto node = std::move(b).build();
        ASSERT_TRUE(node.has_value());
        ASSERT_TRUE(node->start().has_value());
        EXPECT_TRUE(node->stop().has_value());
        EXPECT_EQ(log.count("interface 'Listener': bootstrap_only is not acted on"), 2u);
    }

    std::vector<interfaces::InterfaceHandle> running;
    running.push_back(make_iface(3).handle);
    const auto record = driver::make_bootstrap_record(running, 3, client_config("C", 1));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->attached_ids, std::vector<InterfaceId>{3});
    EXPECT_EQ(record->interface_id, 3u);
}

}  // namespace
}  // namespace vorlane_std::test
