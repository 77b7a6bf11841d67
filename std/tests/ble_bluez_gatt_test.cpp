// The local GATT service, with the BlueZ stand-in calling into the exported application as
// BlueZ would: its layout and reads, every central's writes attributed to it, the centrals'
// arrivals and ends, and notification sessions.
#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "std/src/channel/async.hpp"
#include "std/src/interfaces/ble/bluez/bluez.hpp"
#include "std/tests/bluez_standin.hpp"
#include "std/tests/bluez_standin_test.hpp"
#include "std/tests/dbus_bus.hpp"

namespace vorlane_std::interfaces::ble {
namespace {

using namespace std::chrono_literals;
using test::BluezStandin;
using test::run_coro;

// Bytes 1, 2, 3 and on, so a read returning a shifted slice would not match.
BleIdentity test_identity() {
    BleIdentity id{};
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<std::uint8_t>(i + 1);
    return id;
}

class BleGatt : public test::BluezStandinTest {
protected:
    void SetUp() override {
        SKIP_WITHOUT_DBUS_DAEMON();
        auto [tx, rx] = channel::bounded<BleEvent>(kBleEventCapacity);
        events_tx_.emplace(std::move(tx));
        events_rx_.emplace(std::move(rx));
        start_standin();
        if (HasFatalFailure()) return;
        // Throwing turns a failed registration into a false run_coro and so a failed SetUp.
        ASSERT_TRUE(run_coro(io_, [this]() -> asio::awaitable<void> {
            auto app =
                co_await register_gatt_application(adapter_, *events_tx_, "ble_0", test_identity());
            if (!app) throw std::runtime_error(dbus::to_string(app.error()));
            app_ = std::move(*app);
        }));
        // The RegisterApplication call's sender is the application's bus name; every call that
        // plays BlueZ is addressed to it.
        auto reg = standin_->find("RegisterApplication");
        ASSERT_TRUE(reg);
        app_owner_ = reg->sender;
        ASSERT_EQ(reg->args.size(), 2u);
        // BlueZ is handed the application's root path, under which GetManagedObjects must list the
        // service.
        EXPECT_EQ(dbus::to_text(reg->args[0]), "objpath '" + app_->root() + "'");
    }

    // A call from the stand-in (the owner of org.bluez) into the application.
    dbus::Result<dbus::Message> bluez_calls(std::string path, std::string iface, std::string member,
                                            std::vector<dbus::Value> args = {}) {
        // out stays empty until the coroutine has finished; the dereference below relies on
        // run_coro running it to the end, which the 2 s call timeout bounds.
        std::optional<dbus::Result<dbus::Message>> out;
        run_coro(io_, [&]() -> asio::awaitable<void> {
            auto m = dbus::method_call(app_owner_, std::move(path), std::move(iface),
                                       std::move(member), std::move(args));
            out = co_await standin_->connection()->call(std::move(m), 2s);
        });
        return *out;
    }

    // Turns the io_context and drains every ready event until at least n arrived or limit passed;
    // it can return more than n, so the tests' size checks also catch surplus events.
    std::vector<BleEvent> take_events(std::size_t n, std::chrono::milliseconds limit = 3s) {
        std::vector<BleEvent> out;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (out.size() < n && std::chrono::steady_clock::now() < end) {
            io_.run_for(5ms);
            while (auto e = events_rx_->try_receive())
                out.push_back(std::move(*e));
        }
        return out;
    }

    // Characteristics by index: 0 is TX (read, notify), 1 is RX (written by centrals), 2 is the
    // identity (read only), as the flags test lays down.
    std::string char_path(int i) const {
        return app_->root() + "/service0/char" + std::to_string(i);
    }

    std::optional<channel::Sender<BleEvent>> events_tx_;
    std::optional<channel::Receiver<BleEvent>> events_rx_;
    // Dropping app_ unregisters the application, as the last test checks.
    std::unique_ptr<GattApplication> app_;
    std::string app_owner_;
};

TEST_F(BleGatt, ManagedObjectsAreTheLayoutWithExactlyItsFlags) {
    auto r =
        bluez_calls(app_->root(), std::string(dbus::kObjectManagerInterface), "GetManagedObjects");
    ASSERT_TRUE(r) << dbus::to_string(r.error());
    const auto* objects = dbus::get_if<dbus::DictValue>(r->args.at(0));
    ASSERT_TRUE(objects);
    // Four objects: the service and its three characteristics, nothing more.
    ASSERT_EQ(objects->entries.size(), 4u);
    // Finds an object by the text form of its path and returns that interface's property dict, or
    // null when either is absent.
    auto props = [&](const std::string& path, std::string_view iface) -> const dbus::Value* {
        for (const auto& e : objects->entries)
            if (dbus::to_text(e.key) == "objpath '" + path + "'")
                return dbus::dict_find(e.value, iface);
        return nullptr;
    };
    const std::string service = app_->root() + "/service0";
    const auto* s = props(service, bluez::kGattServiceInterface);
    ASSERT_TRUE(s);
    EXPECT_EQ(dbus::to_text(dbus::unwrap(*dbus::dict_find(*s, "UUID"))),
              "'37145b00-442d-4a94-917f-8f42c5da28e3'");
    EXPECT_EQ(dbus::to_text(dbus::unwrap(*dbus::dict_find(*s, "Primary"))), "true");
    // The service carries no Includes property.
    EXPECT_FALSE(dbus::dict_find(*s, "Includes"));
    struct Row {
        int index;
        const char* uuid;
        const char* flags;
    };
    const Row rows[] = {
        {0, "'37145b00-442d-4a94-917f-8f42c5da28e4'", "['read', 'notify']"},
        {1, "'37145b00-442d-4a94-917f-8f42c5da28e5'", "['write', 'write-without-response']"},
        {2, "'37145b00-442d-4a94-917f-8f42c5da28e6'", "['read']"},
    };
    for (const auto& row : rows) {
        const auto* c = props(char_path(row.index), bluez::kGattCharacteristicInterface);
        ASSERT_TRUE(c) << row.index;
        EXPECT_EQ(dbus::to_text(dbus::unwrap(*dbus::dict_find(*c, "UUID"))), row.uuid);
        EXPECT_EQ(dbus::to_text(dbus::unwrap(*dbus::dict_find(*c, "Flags"))), row.flags);
        // Each characteristic points back at the one service.
        EXPECT_EQ(dbus::to_text(dbus::unwrap(*dbus::dict_find(*c, "Service"))),
                  "objpath '" + service + "'");
    }
    // No WriteAcquired: BlueZ then hands every write over as a WriteValue naming its central,
    // never on a write socket (which BlueZ before 5.69 shares among all centrals).
    const auto* rx = props(char_path(1), bluez::kGattCharacteristicInterface);
    EXPECT_FALSE(dbus::dict_find(*rx, "WriteAcquired"));
}

TEST_F(BleGatt, ReadsAnswerEmptyAndTheIdentityAtAnyOffset) {
    const std::string iface(bluez::kGattCharacteristicInterface);
    // TX has nothing to read and answers an empty value.
    auto tx = bluez_calls(char_path(0), iface, "ReadValue", {dbus::property_dict({})});
    ASSERT_TRUE(tx);
    EXPECT_EQ(dbus::to_text(tx->args.at(0)), "bytes []");
    const BleIdentity ident = test_identity();
    const Bytes id(ident.begin(), ident.end());
    // The offset option is not applied: 5, 16 and 300, even past the end, all return the whole
    // identity.
    for (std::uint16_t offset : {0, 5, 16, 300}) {
        auto r = bluez_calls(char_path(2), iface, "ReadValue",
                             {dbus::property_dict({{"offset", dbus::Value(offset)}})});
        ASSERT_TRUE(r);
        const auto* b = dbus::get_if<Bytes>(r->args.at(0));
        ASSERT_TRUE(b);
        EXPECT_EQ(*b, id) << offset;
    }
}

TEST_F(BleGatt, OnlyBlueZMayCall) {
    std::optional<dbus::Result<dbus::Message>> out;
    ASSERT_TRUE(run_coro(io_, [&]() -> asio::awaitable<void> {
        // A second connection on the same bus, one that does not own org.bluez.
        auto other = co_await dbus::Connection::open(io_.get_executor(), bus_->address());
        if (!other) throw std::runtime_error("no connection");
        auto m = dbus::method_call(app_owner_, char_path(2),
                                   std::string(bluez::kGattCharacteristicInterface), "ReadValue");
        m.args.push_back(dbus::property_dict({}));
        out = co_await (*other)->call(std::move(m), 2s);
    }));
    // The application refuses the call with AccessDenied instead of answering it.
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().name, "org.freedesktop.DBus.Error.AccessDenied");
}

// Two centrals write at once, a read and writes of each interleaved: every write is the
// writer's, in the order BlueZ gave them, answered once the main task took it. Each central
// shows itself once (at its first read), and its end comes when BlueZ reports its device no
// longer connected or removes it, once, and only for a device that was a central of ours.
TEST_F(BleGatt, EachCentralsWritesAndEndAreItsOwn) {
    const std::string iface(bluez::kGattCharacteristicInterface);
    const std::string one = "/org/bluez/hci0/dev_C0_00_00_00_00_01";
    const std::string two = "/org/bluez/hci0/dev_C0_00_00_00_00_02";
    // The options BlueZ passes with a read or write: the device path names the central, along with
    // its MTU, link and write type.
    auto options = [](const std::string& device, std::uint16_t mtu, const char* type) {
        return dbus::property_dict({{"device", dbus::Value(dbus::ObjectPath{device})},
                                    {"mtu", dbus::Value(mtu)},
                                    {"link", dbus::Value("LE")},
                                    {"type", dbus::Value(type)}});
    };
    // Two reads by the same central give a single PeripheralConnected.
    ASSERT_TRUE(bluez_calls(char_path(2), iface, "ReadValue", {options(one, 517, "request")}));
    ASSERT_TRUE(bluez_calls(char_path(2), iface, "ReadValue", {options(one, 517, "request")}));
    // Writes alternate between the centrals, starting with one; write i carries 5 + i bytes of
    // value i, MTU 517 for one and 185 for two, and the first two are requests, the rest commands.
    for (std::uint8_t i = 0; i < 6; ++i) {
        const std::string& device = i % 2 ? two : one;
        auto r = bluez_calls(char_path(1), iface, "WriteValue",
                             {dbus::Value(Bytes(5 + i, i)),
                              options(device, i % 2 ? 185 : 517, i < 2 ? "request" : "command")});
        ASSERT_TRUE(r) << dbus::to_string(r.error());
    }
    // An empty write is answered but makes no event, which is why seven events are expected and
    // not eight.
    ASSERT_TRUE(bluez_calls(char_path(1), iface, "WriteValue",
                            {dbus::Value(Bytes{}), options(one, 517, "command")}));
    const BleAddress a1 = *bluez::parse_address_text("C0:00:00:00:00:01");
    const BleAddress a2 = *bluez::parse_address_text("C0:00:00:00:00:02");
    // Central two never read, so only central one shows PeripheralConnected; two's writes still
    // come through as PeripheralData with its own address and MTU.
    auto events = take_events(7);
    ASSERT_EQ(events.size(), 7u);
    const auto* seen = std::get_if<BleEvent::PeripheralConnected>(&events[0].value);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->address, a1);
    for (std::uint8_t i = 0; i < 6; ++i) {
        const auto* d = std::get_if<BleEvent::PeripheralData>(&events[1 + i].value);
        ASSERT_TRUE(d) << int(i);
        EXPECT_EQ(d->address, i % 2 ? a2 : a1);
        EXPECT_EQ(d->mtu, i % 2 ? 185u : 517u);
        EXPECT_EQ(d->bytes, Bytes(5 + i, i));
    }

    // The end of each: a device no longer connected, or removed; a device that never was a
    // central of ours, or another change of a central's device, says nothing.
    const std::string dev_iface(bluez::kDeviceInterface);
    const std::string stranger = "/org/bluez/hci0/dev_C0_00_00_00_00_03";
    auto standin = standin_->connection();
    (void)standin->emit_properties_changed(stranger, dev_iface,
                                           {{"Connected", dbus::Value(false)}});
    (void)standin->emit_properties_changed(one, dev_iface,
                                           {{"RSSI", dbus::Value(std::int16_t(-40))}});
    (void)standin->emit_properties_changed(one, dev_iface, {{"Connected", dbus::Value(false)}});
    (void)standin->emit_properties_changed(one, dev_iface, {{"Connected", dbus::Value(false)}});
    // Central two ends by its device's removal; it counts as a central of ours because it wrote,
    // though it never read.
    dbus::ArrayValue removed{"s", {dbus::Value(dev_iface)}};
    (void)standin->send(dbus::signal("/", std::string(dbus::kObjectManagerInterface),
                                     "InterfacesRemoved",
                                     {dbus::Value(dbus::ObjectPath{two}), dbus::Value(removed)}));
    events = take_events(2);
    // The extra run gives any surplus event, such as a second end for central one from the
    // repeated Connected false, time to arrive and fail the size check.
    io_.run_for(50ms);
    while (auto e = events_rx_->try_receive())
        events.push_back(std::move(*e));
    ASSERT_EQ(events.size(), 2u);
    const auto* end1 = std::get_if<BleEvent::PeripheralWriteClosed>(&events[0].value);
    const auto* end2 = std::get_if<BleEvent::PeripheralWriteClosed>(&events[1].value);
    ASSERT_TRUE(end1 && end2);
    EXPECT_EQ(end1->address, a1);
    EXPECT_EQ(end2->address, a2);

    // A central that comes back shows itself again.
    ASSERT_TRUE(bluez_calls(char_path(0), iface, "ReadValue", {options(one, 23, "request")}));
    // After its end, central one's next read, here on TX, shows it again.
    events = take_events(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<BleEvent::PeripheralConnected>(events[0].value));
}

// After BlueZ lost the application, its centrals are forgotten and registering again reaches
// BlueZ once more.
TEST_F(BleGatt, RegisteringAgainAfterBluezLostIt) {
    const std::string iface(bluez::kGattCharacteristicInterface);
    const std::string device = "/org/bluez/hci0/dev_C0_00_00_00_00_01";
    // The same device each time; the device option alone is enough to attribute the read.
    auto read = [&] {
        return bluez_calls(
            char_path(2), iface, "ReadValue",
            {dbus::property_dict({{"device", dbus::Value(dbus::ObjectPath{device})}})});
    };
    ASSERT_TRUE(read());
    ASSERT_EQ(take_events(1).size(), 1u);
    // bluez_lost forgets the centrals without unregistering, so the same device counts as new on
    // its next read.
    app_->bluez_lost();
    ASSERT_TRUE(read());
    ASSERT_EQ(take_events(1).size(), 1u) << "forgotten, the central shows itself again";
    std::optional<dbus::Result<void>> again;
    ASSERT_TRUE(
        run_coro(io_, [&]() -> asio::awaitable<void> { again = co_await app_->register_again(); }));
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(standin_->calls_of("RegisterApplication").size(), 2u);
    // An AlreadyExists refusal must still come back as success.
    standin_->fail_next("RegisterApplication",
                        dbus::Error{"org.bluez.Error.AlreadyExists", "Already Exists"});
    ASSERT_TRUE(
        run_coro(io_, [&]() -> asio::awaitable<void> { again = co_await app_->register_again(); }));
    EXPECT_TRUE(*again) << "still registered is registered";
    // Any other refusal is returned as an error.
    standin_->fail_next("RegisterApplication", dbus::Error{"org.bluez.Error.Failed", "No adapter"});
    ASSERT_TRUE(
        run_coro(io_, [&]() -> asio::awaitable<void> { again = co_await app_->register_again(); }));
    EXPECT_FALSE(*again);
}

TEST_F(BleGatt, EachStartNotifyIsOneSessionAndANotifyIsAValueChange) {
    std::vector<dbus::Message> changes;
    // Records the application's PropertiesChanged signals on char0, which is where a notification
    // shows up.
    auto sub = standin_->connection()->subscribe(
        dbus::MatchRule{.path = char_path(0), .interface = std::string(dbus::kPropertiesInterface)},
        [&](const dbus::Message& m) { changes.push_back(m); });
    ASSERT_TRUE(run_coro(io_, [&]() -> asio::awaitable<void> {
        dbus::MatchRule rule;
        rule.path = char_path(0);
        auto added = co_await standin_->connection()->add_match(rule);
        EXPECT_TRUE(added);
    }));
    const std::string iface(bluez::kGattCharacteristicInterface);
    // Two StartNotify calls give two sessions, each announced by its own NotifySession event.
    ASSERT_TRUE(bluez_calls(char_path(0), iface, "StartNotify"));
    ASSERT_TRUE(bluez_calls(char_path(0), iface, "StartNotify"));
    auto events = take_events(2);
    ASSERT_EQ(events.size(), 2u);
    std::vector<std::shared_ptr<BleNotifySession>> sessions;
    for (auto& e : events) {
        auto* n = std::get_if<BleEvent::NotifySession>(&e.value);
        ASSERT_TRUE(n && n->session);
        sessions.push_back(n->session);
    }
    EXPECT_FALSE(sessions[0]->stopped());
    // A notify becomes one PropertiesChanged of the value, which notification_value reads back
    // byte for byte.
    ASSERT_TRUE(sessions[0]->notify(Bytes{1, 0, 0, 0, 1, 0x55}));
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (changes.empty() && std::chrono::steady_clock::now() < end)
        io_.run_for(5ms);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(bluez::notification_value(changes[0]), (Bytes{1, 0, 0, 0, 1, 0x55}));
    // One StopNotify stops every session, not just one, and a stopped session refuses further
    // notifies.
    ASSERT_TRUE(bluez_calls(char_path(0), iface, "StopNotify"));
    EXPECT_TRUE(sessions[0]->stopped());
    EXPECT_TRUE(sessions[1]->stopped());
    EXPECT_FALSE(sessions[1]->notify(Bytes{0}));
}

TEST_F(BleGatt, WriteRequestIsPassedOnAndDroppingTheHandleUnregisters) {
    // Sixteen bytes of 0xA5 written as a request.
    const Bytes identity(16, 0xA5);
    auto r = bluez_calls(
        char_path(1), std::string(bluez::kGattCharacteristicInterface), "WriteValue",
        {dbus::Value(identity),
         dbus::property_dict(
             {{"device", dbus::Value(dbus::ObjectPath{"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01"})},
              {"type", dbus::Value("request")}})});
    ASSERT_TRUE(r);
    auto events = take_events(1);
    ASSERT_EQ(events.size(), 1u);
    const auto* d = std::get_if<BleEvent::PeripheralData>(&events[0].value);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, identity);
    app_.reset();
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (!standin_->find("UnregisterApplication") && std::chrono::steady_clock::now() < end)
        io_.run_for(5ms);
    auto un = standin_->find("UnregisterApplication");
    ASSERT_TRUE(un);
    // The root path is built from the name ble_0 given at registration.
    EXPECT_EQ(dbus::to_text(un->args.at(0)), "objpath '/org/vorlane/ble_0'");
}

}  // namespace
}  // namespace vorlane_std::interfaces::ble
