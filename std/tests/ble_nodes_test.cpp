// Whole BLE interfaces (spawn_ble), two or three, each on its own adapter of the bridging BlueZ
// stand-in, on the steady clock: what a node on the BlueZ of Debian 12 (5.66) must get right.
// Two centrals on one peripheral keep a link each and their frames arrive whole, at once, and
// attributed to their own link; a central's end ends its link within a second; a lost link
// comes back within three discovery cycles; both roles work again within a cycle of
// bluetoothd's return; frames of 500 and 1,200 bytes cross both ways at MTU 517 in fragments
// of at most 512 bytes. The measured times are printed.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "core/src/framing/ble.hpp"
#include "std/src/interfaces/ble/ble.hpp"
#include "std/tests/bluez_bridge.hpp"
#include "std/tests/dbus_bus.hpp"
#include "std/tests/log_capture.hpp"

namespace vorlane_std::interfaces::ble {
namespace {

using namespace std::chrono_literals;
using log_events::events_of;
using log_events::field;
using test::BluezBridge;
using test::run_coro;
using SteadyClock = std::chrono::steady_clock;

BleIdentity node_identity(std::uint8_t n) {
    BleIdentity id{};
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<std::uint8_t>(0x10 * n + i);
    return id;
}

Bytes payload(std::size_t n, std::uint8_t seed) {
    Bytes f(n);
    for (std::size_t i = 0; i < n; ++i)
        f[i] = static_cast<std::uint8_t>(seed * 17 + i * 29 + (i >> 8));
    return f;
}

double seconds(SteadyClock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void measured(const std::string& what, double value, const char* unit) {
    std::cout << "[ measured ] " << what << ": " << value << " " << unit << std::endl;
    ::testing::Test::RecordProperty(what, std::to_string(value));
}

class BleNodes : public ::testing::Test {
protected:
    struct Node {
        std::string adapter;
        BleAddress address;
        BleIdentity identity{};
        std::optional<InterfaceHandle> handle;
        std::optional<channel::Receiver<driver::PeerEvent>> peers;
        std::vector<Bytes> received;
    };

    void SetUp() override { SKIP_WITHOUT_DBUS_DAEMON(); }
    void TearDown() override {
        for (auto& n : nodes_)
            n.handle.reset();
        pump(100ms);
    }

    // The air with `addresses` as hci0, hci1, ... (random static addresses).
    void start_air(const std::vector<std::string>& addresses, BluezBridge::Options options) {
        bus_.emplace();
        ASSERT_TRUE(run_coro(io_, [&]() -> asio::awaitable<void> {
            std::vector<BluezBridge::AdapterDef> defs;
            for (std::size_t i = 0; i < addresses.size(); ++i)
                defs.push_back({fmt::format("hci{}", i), addresses[i], "random"});
            bridge_ = co_await BluezBridge::start(io_.get_executor(), bus_->address(),
                                                  std::move(defs), options);
        }));
        for (std::size_t i = 0; i < addresses.size(); ++i)
            nodes_.push_back(Node{fmt::format("hci{}", i),
                                  *bluez::parse_address_text(addresses[i]),
                                  node_identity(static_cast<std::uint8_t>(i + 1)),
                                  {},
                                  {},
                                  {}});
    }

    void start_node(std::size_t i, BleSettings settings,
                    std::chrono::milliseconds session = 1000ms) {
        Node& n = nodes_.at(i);
        settings.adapter = n.adapter;
        auto [tx, rx] = channel::bounded<driver::PeerEvent>(64);
        n.peers.emplace(std::move(rx));
        BleRuntime runtime;
        runtime.bus_address = bus_->address();
        runtime.timing.discovery_session = session;
        n.handle.emplace(spawn_ble(io_.get_executor(), 10 + i, label(i), std::move(settings),
                                   n.identity, std::move(tx), std::move(runtime)));
    }

    // Two nodes in both roles, hci0 with the lower address (the one that dials), linked.
    void link_two(BluezBridge::Options options, BleSettings settings,
                  std::chrono::milliseconds session) {
        start_air({"C0:00:00:00:00:01", "C0:00:00:00:00:02"}, options);
        if (HasFatalFailure()) return;
        start_node(0, settings, session);
        start_node(1, settings, session);
        ASSERT_TRUE(until([&] { return linked(0, 1); }, 30s)) << "no first link";
    }

    static std::string label(std::size_t i) { return fmt::format("ble_{}", i); }
    static std::string peer_of(const Node& n) { return peer_field(n.identity); }

    // Runs the context, keeping every node's inbound frames and draining its peer messages.
    void pump(std::chrono::milliseconds d) {
        const auto end = SteadyClock::now() + d;
        while (SteadyClock::now() < end)
            step();
    }
    void step() {
        io_.run_for(5ms);
        for (auto& n : nodes_) {
            if (!n.handle) continue;
            while (auto f = n.handle->inbound.try_receive())
                n.received.push_back(std::move(*f));
            while (n.peers && n.peers->try_receive()) {
            }
        }
    }
    template <class P>
    bool until(P done, std::chrono::milliseconds limit) {
        const auto end = SteadyClock::now() + limit;
        while (!done() && SteadyClock::now() < end)
            step();
        return done();
    }

    // The events of `kind` that node `i` wrote about node `peer` (in role `role`, when given).
    std::size_t link_events(const std::string& kind, std::size_t i, std::size_t peer,
                            const std::string& role = "") const {
        std::size_t n = 0;
        for (const auto& e : events_of(cap_, kind))
            n += field(e, "iface") == label(i) && field(e, "peer") == peer_of(nodes_[peer]) &&
                 (role.empty() || field(e, "role") == role);
        return n;
    }
    bool linked(std::size_t central, std::size_t peripheral, std::size_t ups = 1) const {
        return link_events("BLE_LINK_UP", central, peripheral, "central") >= ups &&
               link_events("BLE_LINK_UP", peripheral, central, "peripheral") >= ups;
    }
    bool send(std::size_t i, Bytes frame) {
        return nodes_[i].handle->outbound.try_send(OutboundFrame{std::move(frame), 0, {}}) ==
               channel::SendResult::Sent;
    }
    // StartDiscovery calls on adapter `i` from `since` on.
    std::size_t discoveries(std::size_t i, SteadyClock::time_point since) const {
        std::size_t n = 0;
        for (const auto& c : bridge_->standin().calls_of("StartDiscovery"))
            n += c.path == "/org/bluez/" + nodes_[i].adapter && c.at >= since;
        return n;
    }
    void expect_no_loss() const {
        EXPECT_TRUE(events_of(cap_, "BLE_RX_ABANDON").empty());
        const auto lines = cap_.messages();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) {
                                    return l.find("bad fragment") != std::string::npos;
                                }),
                  0);
    }

    LogCapture cap_{{std::string(kBleTarget), std::string(kBleBluezTarget)},
                    vorlane_core::log::Level::Debug};
    asio::io_context io_;
    std::optional<test::PrivateBus> bus_;
    std::unique_ptr<BluezBridge> bridge_;
    std::vector<Node> nodes_;
};

// A peripheral (hci0) and two centrals that may dial only it, on BlueZ 5.66 and a later one.
class BleTwoCentrals : public BleNodes, public ::testing::WithParamInterface<BluezBridge::Mode> {};

// Both centrals' frames, ten each and written at the same time, reach the peripheral whole and
// in order, none lost to the other's fragments; one central's end ends its link (and only its)
// within a second.
TEST_P(BleTwoCentrals, EachKeepsItsOwnLinkAndItsEndIsSeenAtOnce) {
    BluezBridge::Options options;
    options.mode = GetParam();
    start_air({"C0:00:00:00:00:30", "C0:00:00:00:00:10", "C0:00:00:00:00:20"}, options);
    if (HasFatalFailure()) return;
    BleSettings peripheral;
    peripheral.enable_central = false;
    start_node(0, peripheral);
    for (std::size_t i : {1u, 2u}) {
        BleSettings central;
        central.enable_peripheral = false;
        central.discovery_interval = 300ms;
        central.initiate_only = {BlePeerEntry::address(nodes_[0].address)};
        start_node(i, central);
    }
    ASSERT_TRUE(until([&] { return linked(1, 0) && linked(2, 0); }, 30s)) << "no links";
    // Each link carries the identity its central wrote, under that central's address.
    for (std::size_t i : {1u, 2u}) {
        bool found = false;
        for (const auto& e : events_of(cap_, "BLE_LINK_UP"))
            found |= field(e, "iface") == label(0) && field(e, "peer") == peer_of(nodes_[i]) &&
                     field(e, "addr") == addr_field(nodes_[i].address);
        EXPECT_TRUE(found) << i;
    }

    std::map<Bytes, std::size_t> sent;
    for (std::uint8_t k = 0; k < 10; ++k)
        for (std::size_t i : {1u, 2u}) {
            Bytes f = payload(500, static_cast<std::uint8_t>(i * 16 + k));
            sent[f] = i;
            ASSERT_TRUE(send(i, std::move(f)));
        }
    ASSERT_TRUE(until([&] { return nodes_[0].received.size() >= 20; }, 20s))
        << nodes_[0].received.size() << " of 20";
    std::map<std::size_t, std::size_t> intact;
    for (const Bytes& f : nodes_[0].received)
        if (auto it = sent.find(f); it != sent.end()) ++intact[it->second];
    EXPECT_EQ(intact[1], 10u);
    EXPECT_EQ(intact[2], 10u);
    expect_no_loss();
    EXPECT_EQ(bridge_->write_sockets(), 0u);

    // Central 1 goes: the peripheral ends that link within a second, and keeps the other.
    const auto gone = SteadyClock::now();
    nodes_[1].handle.reset();
    ASSERT_TRUE(until([&] { return link_events("BLE_LINK_DOWN", 0, 1) == 1; }, 5s));
    const double seen = seconds(SteadyClock::now() - gone);
    measured("peripheral sees a central's end (s)", seen, "s");
    EXPECT_LT(seen, 1.0);
    nodes_[0].received.clear();
    const Bytes last = payload(500, 0x77);
    ASSERT_TRUE(send(2, last));
    ASSERT_TRUE(until([&] { return !nodes_[0].received.empty(); }, 5s));
    EXPECT_EQ(nodes_[0].received[0], last);
    EXPECT_EQ(link_events("BLE_LINK_DOWN", 0, 2), 0u);
}

INSTANTIATE_TEST_SUITE_P(Bluez, BleTwoCentrals,
                         ::testing::Values(BluezBridge::Mode::Bluez566,
                                           BluezBridge::Mode::Bluez569),
                         [](const auto& param) {
                             return param.param == BluezBridge::Mode::Bluez566 ? "V5_66" : "V5_69";
                         });

// The radio link between two nodes in range is lost: with the default discovery interval
// (5 s, sessions of 2 s) they link again within three discovery cycles of the dialling node.
TEST_F(BleNodes, ALostLinkComesBackWithinThreeDiscoveryCycles) {
    link_two({}, {}, 2000ms);
    if (HasFatalFailure()) return;

    const auto lost = SteadyClock::now();
    bridge_->lose_link("hci0", "hci1");
    ASSERT_TRUE(until(
        [&] {
            return link_events("BLE_LINK_DOWN", 0, 1) == 1 &&
                   link_events("BLE_LINK_DOWN", 1, 0) == 1;
        },
        5s));
    measured("both sides see the loss (s)", seconds(SteadyClock::now() - lost), "s");
    constexpr auto kCycle = 7s;
    ASSERT_TRUE(until([&] { return linked(0, 1, 2); }, 3 * kCycle + 5s)) << "no link again";
    const double back = seconds(SteadyClock::now() - lost);
    const std::size_t cycles = discoveries(0, lost);
    measured("link again after a loss (s)", back, "s");
    measured("link again after a loss (discovery cycles begun)", double(cycles), "cycles");
    EXPECT_LE(back, seconds(3 * kCycle));
    EXPECT_LE(cycles, 3u);
    expect_no_loss();
}

// bluetoothd is stopped (it releases the advertisements and leaves the bus) and comes back:
// within one discovery cycle both nodes serve and advertise again and discover again, and the
// two link again.
TEST_F(BleNodes, BothRolesWorkAgainWithinACycleOfBluetoothdsReturn) {
    BleSettings settings;
    settings.discovery_interval = 1s;
    link_two({}, settings, 1000ms);
    if (HasFatalFailure()) return;

    ASSERT_TRUE(
        run_coro(io_, [&]() -> asio::awaitable<void> { co_await bridge_->leave_bus(true); }));
    ASSERT_TRUE(until(
        [&] {
            return link_events("BLE_LINK_DOWN", 0, 1) == 1 &&
                   link_events("BLE_LINK_DOWN", 1, 0) == 1;
        },
        5s));
    pump(1500ms);  // BlueZ stays away a while: the nodes' attempts meet nobody
    const auto back = SteadyClock::now();
    ASSERT_TRUE(run_coro(io_, [&]() -> asio::awaitable<void> { co_await bridge_->come_back(); }));
    constexpr auto kCycle = 3s;  // a session of 1 s and an interval of 1 s, with room
    ASSERT_TRUE(until(
        [&] {
            return bridge_->serving("hci0") && bridge_->serving("hci1") &&
                   bridge_->advertising("hci0") && bridge_->advertising("hci1") &&
                   discoveries(0, back) > 0 && discoveries(1, back) > 0;
        },
        kCycle))
        << "serving " << bridge_->serving("hci0") << bridge_->serving("hci1") << " advertising "
        << bridge_->advertising("hci0") << bridge_->advertising("hci1") << " discovering "
        << discoveries(0, back) << discoveries(1, back);
    measured("both roles back after bluetoothd returned (s)", seconds(SteadyClock::now() - back),
             "s");
    // BlueZ holds the advertisement before its reply is on the bus: a node says it registered
    // again once that reply has reached it, which a busy machine may deliver after the above.
    EXPECT_TRUE(until(
        [&] {
            return cap_.count("BLE ble_0: registered with BlueZ again") >= 1 &&
                   cap_.count("BLE ble_1: registered with BlueZ again") >= 1;
        },
        20s))
        << cap_.count("BLE ble_0: registered with BlueZ again")
        << cap_.count("BLE ble_1: registered with BlueZ again");
    ASSERT_TRUE(until([&] { return linked(0, 1, 2); }, 20s)) << "no link again";
    measured("link again after bluetoothd returned (s)", seconds(SteadyClock::now() - back), "s");
}

// At the largest ATT MTU frames of 500 and 1,200 bytes cross both ways byte for byte, the
// latter in several fragments, none of them longer than an attribute value.
TEST_F(BleNodes, LargeFramesCrossAtMtu517InFragmentsOfAtMost512Bytes) {
    BluezBridge::Options options;
    options.mtu = 517;
    BleSettings settings;
    settings.discovery_interval = 300ms;
    link_two(options, settings, 1000ms);
    if (HasFatalFailure()) return;
    // Node 0 dialled: its frames go as writes, node 1's as notifications.
    std::vector<Bytes> frames = {payload(500, 1), payload(1200, 2)};
    for (std::size_t from : {0u, 1u})
        for (const Bytes& f : frames)
            ASSERT_TRUE(send(from, f));
    ASSERT_TRUE(until(
        [&] { return nodes_[0].received.size() >= 2 && nodes_[1].received.size() >= 2; }, 10s));
    for (std::size_t to : {0u, 1u}) {
        std::vector<Bytes> got = nodes_[to].received;
        // Keepalives are a single byte and never reach the driver; only the two frames come.
        EXPECT_EQ(got, frames) << "to " << to;
    }
    EXPECT_EQ(bridge_->oversize(), 0u);
    EXPECT_LE(bridge_->longest_value("hci0", "hci1"), vorlane_core::framing::kBleAttMaxValue);
    EXPECT_LE(bridge_->longest_value("hci1", "hci0"), vorlane_core::framing::kBleAttMaxValue);
    measured("longest write at MTU 517 (bytes)", double(bridge_->longest_value("hci0", "hci1")),
             "bytes");
    measured("longest notification at MTU 517 (bytes)",
             double(bridge_->longest_value("hci1", "hci0")), "bytes");
    for (const auto& [from, to] : {std::pair{"hci0", "hci1"}, std::pair{"hci1", "hci0"}}) {
        const auto crossed = bridge_->packets(from, to);
        for (const Bytes& f : frames)
            EXPECT_NE(std::find(crossed.begin(), crossed.end(), f), crossed.end()) << from;
    }
    expect_no_loss();
}

}  // namespace
}  // namespace vorlane_std::interfaces::ble
