// The scanner and the address-kind reads against the BlueZ stand-in on a private bus.
#include <algorithm>
#include <chrono>
#include <map>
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

#include "std/src/channel/async.hpp"
#include "std/src/interfaces/ble/bluez/bluez.hpp"
#include "std/tests/bluez_standin.hpp"
#include "std/tests/bluez_standin_test.hpp"
#include "std/tests/dbus_bus.hpp"
#include "std/tests/log_capture.hpp"

namespace vorlane_std::interfaces::ble {
namespace {

using namespace std::chrono_literals;
using test::BluezStandin;
using test::run_coro;

// The first byte's top bits decide the random address kind; the last byte tells the devices apart
// and is the key the tests file sightings under.
BleAddress addr(std::uint8_t first, std::uint8_t last) {
    BleAddress a;
    a.bytes = {first, 0x11, 0x22, 0x33, 0x44, last};
    return a;
}

// Builds ManufacturerData the way BlueZ holds it: a dict from uint16 ("q") to variants ("v") of
// the bytes.
dbus::Value mfr(std::map<std::uint16_t, Bytes> entries) {
    dbus::DictValue d{"q", "v", {}};
    for (auto& [k, v] : entries)
        d.entries.push_back(dbus::DictEntry{dbus::Value(k), dbus::variant(dbus::Value(v))});
    return d;
}

class BleBluez : public test::BluezStandinTest {
protected:
    void SetUp() override {
        SKIP_WITHOUT_DBUS_DAEMON();
        BluezTiming timing;
        timing.discovery_session = 300ms;
        start_standin(timing);
    }

    // Runs the io_context until `done` holds or `limit` passes.
    template <class P>
    bool run_until(P done, std::chrono::milliseconds limit = 5s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end)
            io_.run_for(10ms);
        return done();
    }
};

TEST_F(BleBluez, ScannerFilterThenSessionsOfTheirLengthThenTheInterval) {
    auto [tx, rx] = channel::bounded<BleEvent>(kBleEventCapacity);
    // Sessions of 300 ms with a 400 ms interval between them.
    asio::co_spawn(io_, run_ble_scanner("ble_0", adapter_, 400ms, tx), asio::detached);
    // Seven calls cover two whole sessions and the filter of a third, which shows the filter is
    // set again before each start.
    ASSERT_TRUE(run_until([&] { return standin_->calls().size() >= 7; }));
    const auto calls = standin_->calls();
    const std::vector<std::string> expected = {
        "SetDiscoveryFilter", "StartDiscovery", "StopDiscovery",     "SetDiscoveryFilter",
        "StartDiscovery",     "StopDiscovery",  "SetDiscoveryFilter"};
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(calls[i].member, expected[i]) << i;
    // Exactly the two keys of the filter.
    const auto* filter = dbus::get_if<dbus::DictValue>(calls[0].args.at(0));
    ASSERT_TRUE(filter);
    // Only UUIDs and Transport, in that order: UUIDs holds the service, Transport is le.
    ASSERT_EQ(filter->entries.size(), 2u);
    EXPECT_EQ(dbus::to_text(filter->entries[0].key), "'UUIDs'");
    EXPECT_EQ(dbus::to_text(dbus::unwrap(filter->entries[0].value)),
              "['37145b00-442d-4a94-917f-8f42c5da28e3']");
    EXPECT_EQ(dbus::to_text(filter->entries[1].key), "'Transport'");
    EXPECT_EQ(dbus::to_text(dbus::unwrap(filter->entries[1].value)), "'le'");
    // The stand-in stamps each call when it handles it, on a loaded machine up to tens of
    // milliseconds late, so a gap can read shorter than the wait that made it; a scanner that
    // does not wait at all still shows gaps near zero.
    auto gap = [&](std::size_t a, std::size_t b) { return calls[b].at - calls[a].at; };
    // Start to stop spans the 300 ms session, stop to the next filter the 400 ms interval; the
    // upper bounds catch a wait that ran twice.
    EXPECT_GE(gap(1, 2), 200ms);
    EXPECT_LT(gap(1, 2), 900ms);
    EXPECT_GE(gap(2, 3), 300ms);
    EXPECT_LT(gap(2, 3), 1000ms);
    EXPECT_GE(gap(4, 5), 200ms);
}

TEST_F(BleBluez, SightingsCarryWhatBlueZHoldsAndSkipUnreadableDevices) {
    using S = BluezStandin::DeviceState;
    // The second UUID is in upper case and must still count as the service.
    const dbus::Value with_service = dbus::string_array(
        {"0000180f-0000-1000-8000-00805f9b34fb", "37145B00-442D-4A94-917F-8F42C5DA28E3"});
    const dbus::Error failed{"org.bluez.Error.Failed", "gone"};
    // a: random static, with RSSI, the service and two manufacturer entries, of which only the one
    // under 0xFFFF comes out.
    S a{addr(0xC0, 1), "random", dbus::Value(std::int16_t{-60}), with_service,
        mfr({{0xFFFF, Bytes{3, 0x1E, 1, 2, 3, 4}}, {0x004C, Bytes{9}}})};
    // b: public with nothing set, sighted without RSSI or data.
    S b{addr(0x40, 2), "public", std::nullopt, std::nullopt, std::nullopt};
    // c: its RSSI read fails, so it is skipped.
    S c{addr(0x00, 3), "random", std::unexpected(failed), with_service, std::nullopt};
    // d: no services and a failing ManufacturerData read, sighted without data.
    S d{addr(0x80, 4), "random", dbus::Value(std::int16_t{-90}), dbus::string_array({}),
        std::unexpected(failed)};
    // e: a UUID that does not parse, so it is skipped.
    S e{addr(0x01, 5), "public", dbus::Value(std::int16_t{-70}), dbus::string_array({"zz"}),
        std::nullopt};
    for (const auto& s : {a, b, c, d, e})
        standin_->add_device("hci0", s, false);
    auto [tx, rx] = channel::bounded<BleEvent>(kBleEventCapacity);
    asio::co_spawn(io_, run_ble_scanner("ble_0", adapter_, 5s, tx), asio::detached);
    // Keyed by the last address byte; a later sighting of the same device replaces the earlier
    // one.
    std::map<std::uint8_t, BleEvent::Sighting> seen;
    auto drain = [&] {
        while (auto ev = rx.try_receive())
            if (auto* s = std::get_if<BleEvent::Sighting>(&ev->value))
                seen[s->address.bytes[5]] = *s;
    };
    // Each sighting is four bus round trips; on a loaded machine a 300 ms session can end
    // before all of them, and the next session, after the interval, sights the rest.
    constexpr auto kTwoSessions = 15s;
    ASSERT_TRUE(run_until(
        [&] {
            drain();
            // Three is a, b and d, the devices that can be read.
            return seen.size() >= 3;
        },
        kTwoSessions));
    // One added while the session runs is sighted too.
    S f{addr(0xC1, 6), "random", dbus::Value(std::int16_t{-50}), with_service, std::nullopt};
    standin_->add_device("hci0", f, true);
    ASSERT_TRUE(run_until(
        [&] {
            drain();
            return seen.count(6) == 1;
        },
        kTwoSessions));
    // a, b, d and f; c and e never.
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.count(3), 0u) << "RSSI read error";
    EXPECT_EQ(seen.count(5), 0u) << "UUID that does not parse";
    const auto& sa = seen.at(1);
    EXPECT_TRUE(sa.has_service);
    EXPECT_EQ(sa.rssi, std::int16_t{-60});
    EXPECT_EQ(sa.address_kind, BleAddressKind::RandomStatic);
    EXPECT_EQ(sa.manufacturer_data, (Bytes{3, 0x1E, 1, 2, 3, 4}));
    const auto& sb = seen.at(2);
    EXPECT_FALSE(sb.has_service);
    EXPECT_FALSE(sb.rssi);
    EXPECT_EQ(sb.address_kind, BleAddressKind::Public);
    EXPECT_FALSE(sb.manufacturer_data);
    const auto& sd = seen.at(4);
    EXPECT_FALSE(sd.has_service);
    EXPECT_FALSE(sd.manufacturer_data) << "a ManufacturerData read error still sights";
    EXPECT_EQ(sd.address_kind, BleAddressKind::RandomNonResolvable);
    EXPECT_TRUE(seen.at(6).has_service);
}

// BlueZ keeps a device it knows without an RSSI between discovery sessions and reports the
// next advertisement it hears as a change of the RSSI: the scanner sights it again then.
TEST_F(BleBluez, AKnownDeviceHeardAgainIsSightedAgain) {
    // One session long enough for the whole test, on a machine however loaded.
    standin_.reset();
    bus_.reset();
    BluezTiming timing;
    timing.discovery_session = 30s;
    start_standin(timing);
    const dbus::Value service = dbus::string_array({"37145b00-442d-4a94-917f-8f42c5da28e3"});
    // Known without an RSSI, so it is listed when the session starts.
    auto known = standin_->add_device(
        "hci0", {addr(0xC0, 1), "random", std::nullopt, service, std::nullopt}, false);
    auto [tx, rx] = channel::bounded<BleEvent>(kBleEventCapacity);
    asio::co_spawn(io_, run_ble_scanner("ble_0", adapter_, 5s, tx), asio::detached);
    std::vector<BleEvent::Sighting> seen;
    auto sightings = [&](std::size_t n) {
        return run_until([&] {
            while (auto ev = rx.try_receive())
                if (auto* s = std::get_if<BleEvent::Sighting>(&ev->value)) seen.push_back(*s);
            return seen.size() >= n;
        });
    };
    // Listed at the session's start, when BlueZ holds no RSSI for it.
    ASSERT_TRUE(sightings(1));
    EXPECT_FALSE(seen[0].rssi);
    // Setting an RSSI is the change the scanner takes as the device heard again.
    standin_->set_rssi("hci0", *known, std::int16_t{-48});
    ASSERT_TRUE(sightings(2));
    EXPECT_EQ(seen[1].address, addr(0xC0, 1));
    EXPECT_EQ(seen[1].rssi, std::optional<std::int16_t>(-48));
    EXPECT_TRUE(seen[1].has_service);
    // The RSSI cleared (as at the end of discovery) is no sighting; heard once more, the
    // device is sighted once more.
    standin_->set_rssi("hci0", *known, std::nullopt);
    standin_->set_rssi("hci0", *known, std::int16_t{-52});
    ASSERT_TRUE(sightings(3));
    // A little more run time lets a surplus sighting arrive, and none may.
    io_.run_for(50ms);
    while (auto ev = rx.try_receive())
        ASSERT_FALSE(std::holds_alternative<BleEvent::Sighting>(ev->value));
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].rssi, std::optional<std::int16_t>(-52));
}

TEST_F(BleBluez, ClosedChannelEndsTheScannerAndStopsDiscovery) {
    standin_->add_device("hci0", {addr(0xC0, 1), "random", dbus::Value(std::int16_t{-60})}, false);
    bool ended = false;
    {
        auto [tx, rx] = channel::bounded<BleEvent>(kBleEventCapacity);
        // Closed before the scanner starts: the scanner must end on finding it closed and still
        // stop, once, the discovery it began.
        rx.close();
        // tx is moved in, so after the block the scanner holds the only sender.
        asio::co_spawn(io_, run_ble_scanner("ble_0", adapter_, 5s, std::move(tx)),
                       [&](std::exception_ptr) { ended = true; });
    }
    ASSERT_TRUE(run_until([&] {
        auto m = standin_->members();
        return ended && std::count(m.begin(), m.end(), "StopDiscovery") == 1;
    }));
}

TEST_F(BleBluez, RefusedDiscoveryIsRetriedAfterTheInterval) {
    // Only the first StartDiscovery is refused.
    standin_->fail_next("StartDiscovery", {"org.bluez.Error.NotReady", "Resource Not Ready"});
    auto [tx, rx] = channel::bounded<BleEvent>(kBleEventCapacity);
    asio::co_spawn(io_, run_ble_scanner("ble_0", adapter_, 200ms, tx), asio::detached);
    // Five calls: filter, refused start, then filter, start and stop of the next session.
    ASSERT_TRUE(run_until([&] { return standin_->calls().size() >= 5; }));
    const auto calls = standin_->calls();
    EXPECT_EQ(calls[1].member, "StartDiscovery");
    // The refused start left nothing to stop; the next attempt comes after the interval.
    EXPECT_EQ(calls[2].member, "SetDiscoveryFilter");
    // The refused start is followed by the 200 ms interval alone, with no session and no
    // StopDiscovery.
    EXPECT_GE(calls[2].at - calls[1].at, 190ms);
    EXPECT_EQ(calls[3].member, "StartDiscovery");
}

TEST_F(BleBluez, AddressKindFromAddressTypeAndTopBits) {
    struct Case {
        std::uint8_t first;
        const char* type;
        BleAddressKind kind;
    };
    // Random kinds follow the first byte's top two bits: 0xC0 static, 0x40 resolvable, 0x00
    // non-resolvable, and 0x80 counts as non-resolvable too. public and br/edr both give Public
    // whatever the bits, and the type is matched by case, so "Random" is Unknown.
    const Case cases[] = {
        {0xC0, "random", BleAddressKind::RandomStatic},
        {0x40, "random", BleAddressKind::RandomResolvable},
        {0x00, "random", BleAddressKind::RandomNonResolvable},
        {0x80, "random", BleAddressKind::RandomNonResolvable},
        {0xC0, "public", BleAddressKind::Public},
        {0x00, "br/edr", BleAddressKind::Public},
        {0x00, "Random", BleAddressKind::Unknown},
    };
    // n counts from 1, so the devices' last bytes run 1 to 7, and the lookup loop, counting the
    // same way, names each case's device.
    std::uint8_t n = 0;
    for (const auto& c : cases)
        standin_->add_device("hci0", {addr(c.first, ++n), c.type}, false);
    ASSERT_TRUE(run_coro(io_, [&]() -> asio::awaitable<void> {
        std::uint8_t i = 0;
        for (const auto& c : cases) {
            auto kind = co_await lookup_address_kind(adapter_, addr(c.first, ++i));
            EXPECT_EQ(kind, c.kind) << c.type << " " << int(c.first);
        }
        // An address with no device on the adapter gives Unknown rather than an error.
        auto unknown = co_await lookup_address_kind(adapter_, addr(0xC0, 0x99));
        EXPECT_EQ(unknown, BleAddressKind::Unknown);
    }));
}

TEST(BleAdvertRecord, FlagsCarryTheFreeSlotsUpToThree) {
    BleIdentity id{};
    id[0] = 1;
    id[1] = 2;
    id[2] = 3;
    id[3] = 4;
    // Each slot up to three adds 2 to the flags byte, from 0x18 for none to 0x1E; five and 255
    // give the same as three.
    const std::pair<std::uint32_t, std::uint8_t> cases[] = {{0, 0x18}, {1, 0x1A}, {2, 0x1C},
                                                            {3, 0x1E}, {5, 0x1E}, {255, 0x1E}};
    // The record is six bytes: a leading 3, the flags, then the first four identity bytes.
    for (auto [slots, flags] : cases)
        EXPECT_EQ(advertisement_record(id, slots),
                  (std::array<std::uint8_t, 6>{3, flags, 1, 2, 3, 4}))
            << slots;
}

TEST_F(BleBluez, AdvertisementPropertiesReadBackAndItsLogLine) {
    BleIdentity id{};
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<std::uint8_t>(i + 1);
    LogCapture log(kBleBluezTarget);
    std::unique_ptr<Advertisement> adv;
    ASSERT_TRUE(run_coro(io_, [&]() -> asio::awaitable<void> {
        // Name ble_3 and 5 free slots, which the record clamps to 3 as in the test above, hence
        // the 1e in ManufacturerData.
        auto r = co_await register_advertisement(adapter_, id, "ble_3", 5);
        if (!r) throw std::runtime_error(dbus::to_string(r.error()));
        adv = std::move(*r);
    }));
    auto reg = standin_->find("RegisterAdvertisement");
    ASSERT_TRUE(reg);
    EXPECT_EQ(dbus::to_text(reg->args.at(0)), "objpath '" + adv->path() + "'");
    std::optional<dbus::Result<dbus::Message>> all;
    ASSERT_TRUE(run_coro(io_, [&]() -> asio::awaitable<void> {
        auto m = dbus::method_call(reg->sender, adv->path(),
                                   std::string(dbus::kPropertiesInterface), "GetAll");
        m.args.emplace_back(std::string(bluez::kAdvertisementInterface));
        all = co_await standin_->connection()->call(std::move(m), 2s);
    }));
    ASSERT_TRUE(*all);
    const auto& props = (*all)->args.at(0);
    auto text = [&](const char* name) {
        const auto* v = dbus::dict_find(props, name);
        return v ? dbus::to_text(dbus::unwrap(*v)) : std::string("absent");
    };
    EXPECT_EQ(text("Type"), "'peripheral'");
    EXPECT_EQ(text("ServiceUUIDs"), "['37145b00-442d-4a94-917f-8f42c5da28e3']");
    // Key 65535 is 0xFFFF, the same key the scanner takes manufacturer data from.
    EXPECT_EQ(text("ManufacturerData"), "{65535: <bytes [03 1e 01 02 03 04]>}");
    EXPECT_EQ(text("Discoverable"), "true");
    // The local name is VK- followed by the first four identity bytes in hex.
    EXPECT_EQ(text("LocalName"), "'VK-01020304'");
    EXPECT_EQ(text("Includes"), "[]");
    const auto* d = dbus::get_if<dbus::DictValue>(props);
    ASSERT_TRUE(d);
    // Exactly these six properties and no others.
    EXPECT_EQ(d->entries.size(), 6u) << "no other property";
    bool logged = false;
    for (const auto& l : log.lines())
        logged |= l.find(
                      "BLE ble_3: advertising as VK-01020304 (service "
                      "37145b00-442d-4a94-917f-8f42c5da28e3, dual-role record present, "
                      "identity hint 01020304, free incoming slots 5)") != std::string::npos;
    EXPECT_TRUE(logged);
    const std::string path = adv->path();
    // Dropping the handle unregisters the advertisement under the path it was registered with.
    adv.reset();
    ASSERT_TRUE(run_until([&] { return standin_->find("UnregisterAdvertisement").has_value(); }));
    EXPECT_EQ(dbus::to_text(standin_->find("UnregisterAdvertisement")->args.at(0)),
              "objpath '" + path + "'");
}

TEST_F(BleBluez, RefusedAdvertisementIsReturned) {
    standin_->fail_next("RegisterAdvertisement",
                        {"org.bluez.Error.Failed", "Maximum advertisements reached"});
    ASSERT_TRUE(run_coro(io_, [&]() -> asio::awaitable<void> {
        // The refusal comes back as the call's error, with its D-Bus name intact.
        auto r = co_await register_advertisement(adapter_, BleIdentity{}, "ble_0", 1);
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().name, "org.bluez.Error.Failed");
        }
    }));
}

}  // namespace
}  // namespace vorlane_std::interfaces::ble
