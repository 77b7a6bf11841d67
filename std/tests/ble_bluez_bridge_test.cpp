// Two nodes' BlueZ tasks joined through the bridging stand-in, in the BlueZ of Debian 12 (5.66)
// and in a later one: node A serves the GATT application and advertises on hci0, node B scans
// and dials from hci1, each on a bus connection of its own. B sees A's advertisement as a
// device, and sees it again when it is heard again; its central link reads A's identity and
// MTU, and 500-byte packets cross in both directions, cut into fragments as the links cut them;
// a disconnect and A leaving the bus end the link on both sides.
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/framing/ble.hpp"
#include "std/src/channel/async.hpp"
#include "std/src/interfaces/ble/bluez/bluez.hpp"
#include "std/tests/bluez_bridge.hpp"
#include "std/tests/dbus_bus.hpp"

namespace vorlane_std::interfaces::ble {
namespace {

using namespace std::chrono_literals;
using test::BluezBridge;
using test::run_coro;
namespace fr = vorlane_core::framing;

constexpr const char* kAddressA = "C0:00:00:00:00:0A";
constexpr const char* kAddressB = "C0:00:00:00:00:0B";
constexpr const char* kAddressC = "C0:00:00:00:00:0C";

BleIdentity identity(std::uint8_t seed) {
    BleIdentity id{};
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<std::uint8_t>(seed + i);
    return id;
}

Bytes packet(std::size_t n, std::uint8_t seed) {
    Bytes p(n);
    for (std::size_t i = 0; i < n; ++i)
        p[i] = static_cast<std::uint8_t>(seed + i * 31);
    return p;
}

struct Events {
    Events() {
        auto [t, r] = channel::bounded<BleEvent>(kBleEventCapacity);
        tx.emplace(std::move(t));
        rx.emplace(std::move(r));
    }
    std::optional<channel::Sender<BleEvent>> tx;
    std::optional<channel::Receiver<BleEvent>> rx;
};

class BleBridge : public ::testing::TestWithParam<BluezBridge::Mode> {
protected:
    void SetUp() override {
        SKIP_WITHOUT_DBUS_DAEMON();
        bus_.emplace();
        ASSERT_TRUE(run_coro(io_, [this]() -> asio::awaitable<void> {
            const auto ex = io_.get_executor();
            std::vector<BluezBridge::AdapterDef> adapters = {{"hci0", kAddressA, "random"},
                                                             {"hci1", kAddressB, "random"},
                                                             {"hci2", kAddressC, "random"}};
            BluezBridge::Options options;
            options.mode = GetParam();
            bridge_ =
                co_await BluezBridge::start(ex, bus_->address(), std::move(adapters), options);
            BluezTiming timing;
            timing.discovery_session = 200ms;
            auto a = co_await BluezSession::open(ex, bus_->address(), timing);
            auto b = co_await BluezSession::open(ex, bus_->address(), timing);
            if (!a || !b) throw std::runtime_error("no BlueZ session");
            node_a_ = adapter_handle(*a, "hci0");
            node_b_ = adapter_handle(*b, "hci1");
            auto app = co_await register_gatt_application(node_a_, *a_.tx, "ble_0", identity(0xA0));
            if (!app) throw std::runtime_error(dbus::to_string(app.error()));
            app_ = std::move(*app);
            auto adv = co_await register_advertisement(node_a_, identity(0xA0), "ble_0", 3);
            if (!adv) throw std::runtime_error(dbus::to_string(adv.error()));
            advertisement_ = std::move(*adv);
        }));
    }

    std::optional<BleEvent> next(Events& e, std::chrono::milliseconds limit = 5s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (auto got = e.rx->try_receive()) return std::move(*got);
            io_.run_for(5ms);
        }
        return std::nullopt;
    }
    template <class T>
    T expect(Events& e) {
        auto got = next(e);
        if (!got) throw std::runtime_error("no event");
        auto* v = std::get_if<T>(&got->value);
        if (!v) throw std::runtime_error("another event: " + std::to_string(got->value.index()));
        return std::move(*v);
    }
    template <class P>
    bool run_until(P done, std::chrono::milliseconds limit = 5s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end)
            io_.run_for(5ms);
        return done();
    }

    // B discovers for a moment, so that BlueZ holds a device for A.
    void discover_a() {
        ASSERT_TRUE(run_coro(io_, [this]() -> asio::awaitable<void> {
            auto d = co_await open_discovery(node_b_);
            if (!d) throw std::runtime_error(dbus::to_string(d.error()));
        }));
        ASSERT_TRUE(run_until([&] { return !bridge_->discovering("hci1"); }));
    }
    // A scanner of B's, stopped as the main task stops its own.
    struct Scanner {
        Events events;
        std::shared_ptr<asio::cancellation_signal> stop =
            std::make_shared<asio::cancellation_signal>();
        bool ended = false;
    };
    void scan(Scanner& s) {
        asio::co_spawn(
            io_, run_ble_scanner("ble_1", node_b_, 100ms, *s.events.tx),
            asio::bind_cancellation_slot(
                s.stop->slot(), [&s, keep = s.stop](std::exception_ptr) { s.ended = true; }));
    }
    void stop(Scanner& s) {
        s.stop->emit(asio::cancellation_type::terminal);
        ASSERT_TRUE(run_until([&] { return s.ended && !bridge_->discovering("hci1"); }));
    }
    // What B's main task does at the end of its link: it disconnects the device.
    void disconnect_a() {
        ASSERT_TRUE(run_coro(io_, [this]() -> asio::awaitable<void> {
            (void)co_await node_b_.session->call(
                bluez::device_path(node_b_.path, *bluez::parse_address_text(kAddressA)),
                bluez::kDeviceInterface, "Disconnect");
        }));
    }

    // B dials A; both sides' view of the link once it is up.
    struct Link {
        BleEvent::CentralLinkUp up;
        std::shared_ptr<BleNotifySession> notify;
    };
    Link dial() {
        discover_a();
        asio::co_spawn(io_,
                       run_central_link({"ble_1", node_b_, *b_.tx, identity(0xB0),
                                         *bluez::parse_address_text(kAddressA)}),
                       asio::detached);
        auto up = expect<BleEvent::CentralLinkUp>(b_);
        up.accept.send(true);
        // B read A's identity: A's service learns of its central.
        EXPECT_EQ(expect<BleEvent::PeripheralConnected>(a_).address,
                  *bluez::parse_address_text(kAddressB));
        auto session = expect<BleEvent::NotifySession>(a_);
        auto intro = expect<BleEvent::PeripheralData>(a_);
        EXPECT_EQ(intro.address, *bluez::parse_address_text(kAddressB));
        const BleIdentity b = identity(0xB0);
        EXPECT_EQ(intro.bytes, Bytes(b.begin(), b.end()));
        return Link{std::move(up), session.session};
    }

    asio::io_context io_;
    std::optional<test::PrivateBus> bus_;
    std::unique_ptr<BluezBridge> bridge_;
    Events a_;
    Events b_;
    BleAdapter node_a_;
    BleAdapter node_b_;
    std::unique_ptr<GattApplication> app_;
    std::unique_ptr<Advertisement> advertisement_;
};

// BlueZ keeps the device it heard, clears its RSSI when discovery stops and reports the next
// advertisement it hears as a change of that RSSI: each is a sighting of the scanner.
TEST_P(BleBridge, ScannerSeesTheOtherNodesAdvertisementAndSeesItAgain) {
    Scanner first;
    scan(first);
    auto seen = expect<BleEvent::Sighting>(first.events);
    EXPECT_EQ(seen.address, *bluez::parse_address_text(kAddressA));
    EXPECT_TRUE(seen.has_service);
    EXPECT_EQ(seen.rssi, std::optional<std::int16_t>(-55));
    EXPECT_EQ(seen.address_kind, BleAddressKind::RandomStatic);
    const auto record = advertisement_record(identity(0xA0), 3);
    EXPECT_EQ(seen.manufacturer_data, Bytes(record.begin(), record.end()));
    stop(first);

    // Withdrawn, the advertisement is not heard: the device BlueZ keeps has no RSSI.
    advertisement_.reset();
    ASSERT_TRUE(run_until([&] { return !bridge_->advertising("hci0"); }));
    Scanner again;
    scan(again);
    auto later = expect<BleEvent::Sighting>(again.events);
    EXPECT_FALSE(later.rssi);
    EXPECT_EQ(later.manufacturer_data, Bytes(record.begin(), record.end()));
    // Advertising again, with another free-slot count, it is heard again.
    ASSERT_TRUE(run_coro(io_, [this]() -> asio::awaitable<void> {
        auto adv = co_await register_advertisement(node_a_, identity(0xA0), "ble_0", 1);
        if (!adv) throw std::runtime_error(dbus::to_string(adv.error()));
        advertisement_ = std::move(*adv);
    }));
    std::optional<BleEvent::Sighting> heard;
    ASSERT_TRUE(run_until([&] {
        while (auto e = again.events.rx->try_receive())
            if (auto* s = std::get_if<BleEvent::Sighting>(&e->value); s && s->rssi) heard = *s;
        return heard.has_value();
    }));
    const auto one_slot = advertisement_record(identity(0xA0), 1);
    EXPECT_EQ(heard->manufacturer_data, Bytes(one_slot.begin(), one_slot.end()));
    stop(again);
}

TEST_P(BleBridge, PacketsCrossBothWaysAndTheDisconnectReachesThePeripheral) {
    Link link = dial();
    EXPECT_EQ(link.up.identity, identity(0xA0));
    EXPECT_EQ(link.up.mtu, 180u);
    EXPECT_TRUE(bridge_->connected("hci0", "hci1"));

    // B to A: write commands, each a WriteValue of A's naming B (A's RX offers no write
    // socket).
    const Bytes to_a = packet(500, 0x11);
    auto cut = fr::ble_fragment(to_a, link.up.mtu);
    ASSERT_TRUE(cut);
    ASSERT_GT(cut->size(), 2u);
    ASSERT_EQ(link.up.frames.try_send(FragmentedFrame{*cut}), channel::SendResult::Sent);
    fr::BleReassembler at_a(fr::BleMtuRange{}, 4096);
    std::optional<Bytes> got_a;
    while (!got_a) {
        auto d = expect<BleEvent::PeripheralData>(a_);
        EXPECT_EQ(d.mtu, 185u);
        auto r = at_a.push(d.bytes, 0);
        ASSERT_NE(r.kind, fr::BleReassembly::Kind::Invalid);
        if (r.kind == fr::BleReassembly::Kind::Complete) got_a = r.message;
    }
    EXPECT_EQ(*got_a, to_a);

    // A to B: notifications, cut for the MTU A's write socket came with.
    const Bytes to_b = packet(500, 0x77);
    auto notes = fr::ble_fragment(to_b, 185);
    ASSERT_TRUE(notes);
    for (const auto& f : *notes)
        ASSERT_TRUE(link.notify->notify(f));
    fr::BleReassembler at_b(fr::BleMtuRange{}, 4096);
    std::optional<Bytes> got_b;
    while (!got_b) {
        auto d = expect<BleEvent::CentralData>(b_);
        auto r = at_b.push(d.value, 0);
        ASSERT_NE(r.kind, fr::BleReassembly::Kind::Invalid);
        if (r.kind == fr::BleReassembly::Kind::Complete) got_b = r.message;
    }
    EXPECT_EQ(*got_b, to_b);
    EXPECT_EQ(bridge_->packets("hci1", "hci0"), std::vector<Bytes>{to_a});
    EXPECT_EQ(bridge_->packets("hci0", "hci1"), std::vector<Bytes>{to_b});

    // A notification longer than the MTU allows is cut, as BlueZ cuts it.
    ASSERT_TRUE(link.notify->notify(Bytes(200, 0x5A)));
    EXPECT_EQ(expect<BleEvent::CentralData>(b_).value, Bytes(182, 0x5A));
    EXPECT_EQ(bridge_->oversize(), 1u);
    EXPECT_EQ(bridge_->write_sockets(), 0u);

    // B lets the link go; its task leaves the device to its main task, which disconnects it:
    // A sees its central's end and its notifications stop.
    { auto gone = std::move(link.up.frames); }
    const auto down = expect<BleEvent::CentralLinkDown>(b_);
    EXPECT_EQ(down.address, *bluez::parse_address_text(kAddressA));
    EXPECT_FALSE(down.other_attempt);
    EXPECT_TRUE(bridge_->connected("hci0", "hci1"));
    disconnect_a();
    EXPECT_EQ(expect<BleEvent::PeripheralWriteClosed>(a_).address,
              *bluez::parse_address_text(kAddressB));
    EXPECT_TRUE(run_until([&] { return link.notify->stopped(); }));
    EXPECT_FALSE(bridge_->connected("hci0", "hci1"));
}

TEST_P(BleBridge, ThePeripheralLeavingTheBusEndsTheCentralsLink) {
    Link link = dial();
    // Node A goes: its application, advertisement and bus connection.
    link.notify.reset();
    app_.reset();
    advertisement_.reset();
    node_a_ = {};
    EXPECT_EQ(expect<BleEvent::CentralLinkDown>(b_).address, *bluez::parse_address_text(kAddressA));
    EXPECT_FALSE(bridge_->connected("hci0", "hci1"));
    EXPECT_FALSE(bridge_->advertising("hci0"));
    EXPECT_EQ(bridge_->connections_made(), 1u);
}

// What BlueZ does with a characteristic that offers WriteAcquired, which ours does not: before
// 5.69 one socket, acquired at the first write, carries the writes of every central and
// outlives their connections; from 5.69 each central has a socket of its own, closed with its
// connection.
TEST_P(BleBridge, AWriteSocketIsSharedBefore569AndEachCentralsFrom569) {
    const bool shared = GetParam() == BluezBridge::Mode::Bluez566;
    const std::string uuid = "0000feed-0000-1000-8000-00805f9b34fb";
    const std::string root = "/test/sockets";
    struct Acquired {
        std::string device;
        dbus::UnixFd ours;
    };
    std::vector<Acquired> acquired;
    const auto& conn = node_a_.session->connection();
    std::vector<dbus::Registration> objects;
    dbus::ObjectDef app;
    app.object_manager = true;
    objects.push_back(conn->export_object(root, app));
    objects.push_back(conn->export_object(
        root + "/service0",
        dbus::ObjectDef{{dbus::InterfaceDef{
            std::string(bluez::kGattServiceInterface),
            {},
            {{"UUID", [] { return dbus::Value("0000feed-0000-1000-8000-00805f9b34fb"); }},
             {"Primary", [] { return dbus::Value(true); }}}}}}));
    dbus::InterfaceDef ch{std::string(bluez::kGattCharacteristicInterface), {}, {}};
    ch.properties.push_back({"UUID", [uuid] { return dbus::Value(uuid); }});
    ch.properties.push_back(
        {"Service", [root] { return dbus::Value(dbus::ObjectPath{root + "/service0"}); }});
    ch.properties.push_back(
        {"Flags", [] { return dbus::string_array({"write-without-response"}); }});
    ch.properties.push_back({"WriteAcquired", [] { return dbus::Value(true); }});
    ch.methods.push_back(
        {"AcquireWrite", [&](const dbus::Message& m, dbus::Responder r) {
             int sv[2];
             ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
             const dbus::Value* d = m.args.empty() ? nullptr : dbus::dict_find(m.args[0], "device");
             acquired.push_back({d ? dbus::to_text(dbus::unwrap(*d)) : "", dbus::UnixFd(sv[0])});
             r.reply({dbus::Value(dbus::UnixFd(sv[1])), dbus::Value(std::uint16_t{185})});
         }});
    objects.push_back(conn->export_object(root + "/service0/char0", dbus::ObjectDef{{ch}}));
    ASSERT_TRUE(run_coro(io_, [&]() -> asio::awaitable<void> {
        std::vector<dbus::Value> args;
        args.emplace_back(dbus::ObjectPath{root});
        args.push_back(dbus::property_dict({}));
        auto r = co_await node_a_.session->call(node_a_.path, bluez::kGattManagerInterface,
                                                "RegisterApplication", std::move(args));
        if (!r) throw std::runtime_error(dbus::to_string(r.error()));
    }));

    // Two centrals, B and C, connect to A and each writes once.
    std::optional<BleAdapter> node_c;
    ASSERT_TRUE(run_coro(io_, [&]() -> asio::awaitable<void> {
        auto c = co_await BluezSession::open(io_.get_executor(), bus_->address());
        if (!c) throw std::runtime_error("no BlueZ session");
        node_c = adapter_handle(*c, "hci2");
    }));
    const BleAddress a = *bluez::parse_address_text(kAddressA);
    for (const BleAdapter* central : {&node_b_, &*node_c}) {
        ASSERT_TRUE(run_coro(io_, [&]() -> asio::awaitable<void> {
            auto session = co_await open_discovery(*central);
            if (!session) throw std::runtime_error(dbus::to_string(session.error()));
            session->reset();
            const std::string device = bluez::device_path(central->path, a);
            auto connected =
                co_await central->session->call(device, bluez::kDeviceInterface, "Connect");
            if (!connected) throw std::runtime_error(dbus::to_string(connected.error()));
            std::optional<std::string> path;
            for (int i = 0; i < 200 && !path; ++i) {
                auto listing = co_await central->session->managed_objects();
                if (listing)
                    for (const auto& o : bluez::managed_gatt_objects(
                             *listing, device, bluez::kGattCharacteristicInterface))
                        if (o.uuid == uuid) path = o.path;
                if (!path) {
                    asio::steady_timer t(io_, 10ms);
                    co_await t.async_wait(asio::use_awaitable);
                }
            }
            if (!path) throw std::runtime_error("no characteristic below A's device");
            std::vector<dbus::Value> args;
            args.emplace_back(Bytes{central == &node_b_ ? std::uint8_t{0xB} : std::uint8_t{0xC}});
            args.push_back(dbus::property_dict({{"type", dbus::Value("command")}}));
            auto wrote = co_await central->session->call(*path, bluez::kGattCharacteristicInterface,
                                                         "WriteValue", std::move(args));
            if (!wrote) throw std::runtime_error(dbus::to_string(wrote.error()));
        }));
    }
    // Every datagram each socket holds, until `n` came.
    auto datagrams = [&](std::size_t n) {
        std::vector<std::vector<Bytes>> out(acquired.size());
        run_until([&] {
            std::size_t total = 0;
            for (std::size_t i = 0; i < acquired.size(); ++i) {
                std::uint8_t b[16];
                ssize_t got;
                while ((got = ::recv(acquired[i].ours.get(), b, sizeof b, MSG_DONTWAIT)) > 0)
                    out[i].emplace_back(b, b + got);
                total += out[i].size();
            }
            return total >= n;
        });
        return out;
    };
    const auto got = datagrams(2);
    const std::string device_b =
        "objpath '" + bluez::device_path(node_a_.path, *bluez::parse_address_text(kAddressB)) + "'";
    ASSERT_EQ(acquired.size(), shared ? 1u : 2u);
    EXPECT_EQ(acquired[0].device, device_b) << "acquired for the first writer";
    if (shared) {
        EXPECT_EQ(got[0], (std::vector<Bytes>{Bytes{0xB}, Bytes{0xC}})) << "both on one socket";
    } else {
        EXPECT_EQ(got[0], (std::vector<Bytes>{Bytes{0xB}}));
        EXPECT_EQ(got[1], (std::vector<Bytes>{Bytes{0xC}}));
    }
    // B disconnects: from 5.69 its socket ends; before, the one socket stays open.
    ASSERT_TRUE(run_coro(io_, [&]() -> asio::awaitable<void> {
        (void)co_await node_b_.session->call(bluez::device_path(node_b_.path, a),
                                             bluez::kDeviceInterface, "Disconnect");
    }));
    ASSERT_TRUE(run_until([&] { return !bridge_->connected("hci0", "hci1"); }));
    io_.run_for(50ms);
    std::uint8_t b[4];
    const ssize_t end = ::recv(acquired[0].ours.get(), b, sizeof b, MSG_DONTWAIT);
    if (shared) {
        EXPECT_LT(end, 0) << "nothing to read, and not closed";
    } else {
        EXPECT_EQ(end, 0) << "closed";
    }
    EXPECT_EQ(bridge_->write_sockets(), shared ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Bluez, BleBridge,
                         ::testing::Values(BluezBridge::Mode::Bluez566,
                                           BluezBridge::Mode::Bluez569),
                         [](const auto& param) {
                             return param.param == BluezBridge::Mode::Bluez566 ? "V5_66" : "V5_69";
                         });

}  // namespace
}  // namespace vorlane_std::interfaces::ble
