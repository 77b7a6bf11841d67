// The BLE interface from spawn_ble on, against the BlueZ stand-in on a private bus, with the
// session clock stepped by the test: start-up and its retries, the peripheral role's writes,
// notifications and their pacing, keepalives and expiry, the advertising gate, the peer
// messages to the driver, and a dial in the central role.
#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/framing/ble.hpp"
#include "std/src/interfaces/ble/ble.hpp"
#include "std/tests/bluez_standin.hpp"
#include "std/tests/dbus_bus.hpp"
#include "std/tests/log_capture.hpp"

namespace vorlane_std::interfaces::ble {
namespace {

using namespace std::chrono_literals;
using test::BluezStandin;
using test::run_coro;

using test::kBleId;
using test::kBleRx;
using test::kBleService;
using test::kBleTx;
const std::string kCharIface = "org.bluez.GattCharacteristic1";
// Passed to spawn_ble as the interface's id; the peer-role test checks that each PeerEvent carries
// it back.
constexpr InterfaceId kIfaceId = 7;

// A session clock that moves only when the test steps it.
class ManualBleClock final : public BleClock {
public:
    // Returns the stepped value only; nothing but advance changes it, so timing in these tests
    // depends on advance and not on wall time.
    std::uint64_t now_ms() override { return now_; }
    // Ignores its argument and answers an hour from now, so any real deadline taken from session
    // time lies beyond every wait here (5 s at most in until).
    std::chrono::steady_clock::time_point real_time_at(std::uint64_t) override {
        return std::chrono::steady_clock::now() + 1h;
    }
    // Holds one callback; a later call replaces the earlier one. advance rings it after moving
    // time.
    void on_step(std::function<void()> ring) override { ring_ = std::move(ring); }
    // The target is fixed from the time at the call. The coroutine then parks on an hour-long
    // timer and rechecks after each wake; only advance's cancel wakes it. Example: now 1000000 and
    // sleep 70 give until 1000070. advance(30) wakes it, it sees 1000030 and parks again;
    // advance(40) lets it return.
    asio::awaitable<void> sleep_ms(std::uint64_t ms) override {
        const std::uint64_t until = now_ + ms;
        // Shared so that sleepers_ can hold only a weak reference; once the coroutine ends and
        // drops the timer, the entry expires.
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
        sleepers_.push_back(timer);
        while (now_ < until) {
            timer->expires_after(1h);
            std::error_code ignored;
            // redirect_error turns the cancel from advance into an ignored error code instead of
            // an exception, so the loop just rechecks the time.
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }
    // Time moves before the ring and the cancels, so whatever they wake already sees the new time.
    void advance(std::uint64_t ms) {
        now_ += ms;
        if (ring_) ring_();
        // Drops entries whose sleeps have finished, so the list does not grow over a long test.
        std::erase_if(sleepers_, [](const auto& w) { return w.expired(); });
        for (auto& w : sleepers_)
            if (auto t = w.lock()) t->cancel();
    }

private:
    std::uint64_t now_ = 1000000;
    std::function<void()> ring_;
    std::vector<std::weak_ptr<asio::steady_timer>> sleepers_;
};

// All bytes 0x11; the tests expect the advertised name VK-11111111 and identity hint 11111111
// built from it.
BleIdentity own_identity() {
    BleIdentity id{};
    id.fill(0x11);
    return id;
}

// All bytes 0x77; the peripheral tests write it as the central's identity, and the central test
// puts the same bytes in the peer's ID characteristic, so both roles report this peer.
BleIdentity peer_identity() {
    BleIdentity id{};
    id.fill(0x77);
    return id;
}

// Deterministic content: byte i is seed + 13*i modulo 256, e.g. seed 3 gives 3, 16, 29, ….
// Different seeds keep the frames apart when comparing what arrived.
Bytes seeded_frame(std::size_t n, std::uint8_t seed) {
    Bytes f(n);
    for (std::size_t i = 0; i < n; ++i)
        f[i] = static_cast<std::uint8_t>(seed + i * 13);
    return f;
}

using log_events::events_of;
using log_events::field;

class BleInterface : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_DBUS_DAEMON();
        bus_.emplace();
        ASSERT_TRUE(run_coro(io_, [this]() -> asio::awaitable<void> {
            standin_ = co_await BluezStandin::start(io_.get_executor(), bus_->address());
        }));
    }
    void TearDown() override {
        handle_.reset();
        pump(50ms);
    }

    // Peer events go through a 16-deep channel kept in peers_. The runtime pins the bus, a short
    // discovery session, the manual clock and a fixed seed, so anything drawn from the seed
    // repeats from run to run.
    void start(BleSettings settings) {
        auto [tx, rx] = channel::bounded<driver::PeerEvent>(16);
        peers_.emplace(std::move(rx));
        BleRuntime runtime;
        runtime.bus_address = bus_->address();
        runtime.timing.discovery_session = 200ms;
        runtime.clock = clock_;
        runtime.seed = [] { return 0x9E3779B97F4A7C15ULL; };
        handle_.emplace(spawn_ble(io_.get_executor(), kIfaceId, "ble_0", std::move(settings),
                                  own_identity(), std::move(tx), std::move(runtime)));
    }

    // Runs io_ for d of wall time in 5 ms slices; the manual clock does not move.
    void pump(std::chrono::milliseconds d) {
        const auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end)
            io_.run_for(5ms);
    }
    // Runs io_ until done holds or the limit passes; the final check means success in the last
    // slice still counts.
    template <class P>
    bool until(P done, std::chrono::milliseconds limit = 5s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end)
            io_.run_for(5ms);
        return done();
    }
    // Steps session time, then gives io_ 20 ms of real time to run what the step woke.
    void advance(std::uint64_t ms) {
        clock_->advance(ms);
        io_.run_for(20ms);
    }
    // True once the interface has logged that it is up on an adapter.
    bool up(const LogCapture& cap) {
        return until([&] { return cap.count("BLE ble_0: up on ") > 0; });
    }

    // A call from the stand-in, as BlueZ, into our GATT application.
    dbus::Result<dbus::Message> bluez_calls(std::string path, std::string member,
                                            std::vector<dbus::Value> args = {}) {
        // Stays empty if the coroutine did not finish, in which case a test.Error "no answer" is
        // returned.
        std::optional<dbus::Result<dbus::Message>> out;
        EXPECT_TRUE(run_coro(io_, [&]() -> asio::awaitable<void> {
            // Addressed to the sender of RegisterApplication, so find_application must run first
            // to set app_owner_.
            auto m = dbus::method_call(app_owner_, std::move(path), kCharIface, std::move(member),
                                       std::move(args));
            out = co_await standin_->connection()->call(std::move(m), 2s);
        }));
        return out ? *out : std::unexpected(dbus::Error{"test.Error", "no answer"});
    }
    // Finds our application once it is registered.
    void find_application() {
        // Waits for the registration, then records its sender and its root path. The path comes
        // from the first argument's text form, with the 9-character "objpath '" prefix and the
        // closing quote cut off: "objpath '/a'" (12 chars) gives substr(9, 2) = "/a".
        ASSERT_TRUE(until([&] { return standin_->find("RegisterApplication").has_value(); }));
        auto reg = standin_->find("RegisterApplication");
        app_owner_ = reg->sender;
        const std::string text = dbus::to_text(reg->args.at(0));
        app_root_ = text.substr(9, text.size() - 10);  // objpath '...'
    }
    // char0 is the one whose notifications are watched and char1 the one that takes writes, as
    // these tests use them.
    std::string char_path(int i) const { return app_root_ + "/service0/char" + std::to_string(i); }
    // A central's write request to RX, as BlueZ passes it on.
    void central_writes(const BleAddress& a, Bytes value, std::uint16_t mtu = 185) {
        // A WriteValue on char1 whose options name the central's device path under hci0, the MTU
        // (185 unless given) and type "request"; the call must succeed.
        ASSERT_TRUE(bluez_calls(
            char_path(1), "WriteValue",
            {dbus::Value(std::move(value)),
             dbus::property_dict({{"device", dbus::Value(dbus::ObjectPath{
                                                 bluez::device_path("/org/bluez/hci0", a)})},
                                  {"mtu", dbus::Value(mtu)},
                                  {"type", dbus::Value("request")}})}));
    }
    // Subscribes the stand-in to the TX characteristic's value changes.
    void watch_notifications() {
        // The handler is registered before the match rule and StartNotify, so no value change is
        // missed; each notification value is kept in arrival order.
        subscription_ = standin_->connection()->subscribe(
            dbus::MatchRule{.path = char_path(0),
                            .interface = std::string(dbus::kPropertiesInterface)},
            [this](const dbus::Message& m) {
                if (auto v = bluez::notification_value(m)) notified_.push_back(*v);
            });
        ASSERT_TRUE(run_coro(io_, [&]() -> asio::awaitable<void> {
            dbus::MatchRule rule;
            rule.path = char_path(0);
            EXPECT_TRUE(co_await standin_->connection()->add_match(rule));
        }));
        ASSERT_TRUE(bluez_calls(char_path(0), "StartNotify"));
    }
    // Polls the peer channel for up to 5 s; nullopt when nothing came.
    std::optional<driver::PeerEvent> next_peer_event() {
        std::optional<driver::PeerEvent> out;
        until([&] {
            if (auto e = peers_->try_receive()) out = *e;
            return out.has_value();
        });
        return out;
    }

    asio::io_context io_;
    std::optional<test::PrivateBus> bus_;
    std::unique_ptr<BluezStandin> standin_;
    // Shared with the runtime so the test steps the clock the interface reads; it is kept across
    // TearDown/SetUp, so time only grows within one test.
    std::shared_ptr<ManualBleClock> clock_ = std::make_shared<ManualBleClock>();
    std::optional<channel::Receiver<driver::PeerEvent>> peers_;
    std::optional<InterfaceHandle> handle_;
    std::string app_owner_;
    std::string app_root_;
    // Keeps the notification handler registered for the fixture's life.
    dbus::Registration subscription_;
    std::vector<Bytes> notified_;
};

TEST_F(BleInterface, StartUpFollowsRolesLimitsAndTheAdapterChoice) {
    struct Case {
        std::vector<std::string> adapters;
        std::optional<std::string> configured;
        bool peripheral;
        bool central;
        std::uint64_t max_links;
        std::string used;
        int slots;  // free incoming slots advertised; -1 when not advertising
    };
    // Rows: listed adapters, configured adapter, roles, max_links, the adapter expected in use and
    // the advertised slots. For example, the first row expects hci0 out of hci1, hci0 with 3 free
    // slots at max_links 4; the last expects the configured hci2 with 1.
    const Case cases[] = {
        {{"hci1", "hci0"}, {}, true, true, 4, "hci0", 3},
        {{"hci2", "hci1"}, {}, true, false, 0, "hci1", 1},
        {{"hci7"}, {}, false, true, 1, "hci7", -1},
        {{"hci0", "hci1", "hci2"}, "hci2", true, true, 1, "hci2", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.used);
        TearDown();
        SetUp();
        // Adapter i gets an address ending in 0i; only the first listed starts unpowered.
        for (std::size_t i = 0; i < c.adapters.size(); ++i)
            standin_->add_adapter(c.adapters[i], fmt::format("00:1A:7D:DA:71:0{}", i),
                                  /*powered=*/i != 0);
        LogCapture cap({std::string(kBleTarget), std::string(kBleBluezTarget)},
                       vorlane_core::log::Level::Info);
        BleSettings s;
        s.adapter = c.configured;
        s.enable_peripheral = c.peripheral;
        s.enable_central = c.central;
        s.max_links = c.max_links;
        s.discovery_interval = 100ms;
        start(std::move(s));
        EXPECT_EQ(handle_->info.bitrate, kBleBitrate);
        EXPECT_EQ(handle_->info.kind, kind_code(InterfaceKind::Ble));
        EXPECT_FALSE(handle_->info.hw_mtu.has_value());
        EXPECT_TRUE(handle_->stats->online.load());
        ASSERT_TRUE(up(cap));
        EXPECT_TRUE(handle_->ready->is_ready());
        // The used adapter's position in the list gives the last digit of its expected address.
        const std::size_t index =
            std::find(c.adapters.begin(), c.adapters.end(), c.used) - c.adapters.begin();
        EXPECT_EQ(cap.count(fmt::format(
                      "BLE ble_0: up on {} addr 00:1A:7D:DA:71:0{} name VK-… (peripheral={}, "
                      "central={}, max_links={})",
                      c.used, index, c.peripheral, c.central, c.max_links)),
                  1u);
        if (c.peripheral) {
            ASSERT_TRUE(until([&] { return cap.count("BLE ble_0: advertising as ") > 0; }));
            // The application is registered on the adapter actually used.
            EXPECT_EQ(standin_->find("RegisterApplication")->path, "/org/bluez/" + c.used);
            EXPECT_EQ(cap.count(fmt::format("BLE ble_0: advertising as VK-11111111 (service {}, "
                                            "dual-role record present, identity hint 11111111, "
                                            "free incoming slots {})",
                                            kBleService, c.slots)),
                      1u)
                << ::testing::PrintToString(cap.messages());
        } else {
            EXPECT_FALSE(standin_->find("RegisterApplication"));
            EXPECT_FALSE(standin_->find("RegisterAdvertisement"));
        }
        if (c.central) {
            EXPECT_TRUE(until([&] { return standin_->find("StartDiscovery").has_value(); }));
        }
        // The adapter is powered on, whether or not it was.
        std::optional<bool> powered;
        // Reads Powered through a separate session. Only the third row uses the first-listed,
        // unpowered adapter (hci7), so that row is the one that shows the interface powering an
        // adapter on.
        run_coro(io_, [&]() -> asio::awaitable<void> {
            auto client = co_await BluezSession::open(io_.get_executor(), bus_->address());
            auto v = co_await (*client)->get_property("/org/bluez/" + c.used,
                                                      bluez::kAdapterInterface, "Powered");
            if (v && *v) powered = bluez::read_bool(**v).value_or(false);
        });
        EXPECT_EQ(powered, true);
        if (!c.central) {
            // 300 ms with discovery set to 100 ms is time enough for several rounds, yet none may
            // start without the central role.
            pump(300ms);
            EXPECT_FALSE(standin_->find("StartDiscovery"));
        }
        // The driver lets go: the session ends and takes its registrations back.
        handle_.reset();
        if (c.peripheral) {
            EXPECT_TRUE(until([&] { return standin_->find("UnregisterApplication").has_value(); }));
            EXPECT_TRUE(
                until([&] { return standin_->find("UnregisterAdvertisement").has_value(); }));
        }
    }
}

TEST_F(BleInterface, MissingAdapterIsRetriedEveryTenSecondsUntilBlueZListsIt) {
    LogCapture cap(kBleTarget, vorlane_core::log::Level::Info);
    BleSettings s;
    s.enable_central = false;
    start(std::move(s));
    const std::string failed =
        "BLE ble_0: BlueZ session failed (no Bluetooth adapter found); retrying in 10s";
    ASSERT_TRUE(until([&] { return cap.count(failed) == 1; }));
    pump(50ms);
    // 9999 ms leaves the retry 1 ms short; the single further millisecond brings the second
    // failure.
    advance(9999);
    pump(50ms);
    EXPECT_EQ(cap.count(failed), 1u);
    advance(1);
    ASSERT_TRUE(until([&] { return cap.count(failed) == 2; }));
    // Not ready while no adapter is found.
    EXPECT_FALSE(handle_->ready->is_ready());
    // An unpowered adapter is enough; the next retry 10 s later brings the interface up and no
    // third failure is logged.
    standin_->add_adapter("hci0", "00:1A:7D:DA:71:01", /*powered=*/false);
    advance(10000);
    ASSERT_TRUE(up(cap));
    EXPECT_EQ(cap.count(failed), 2u);
    EXPECT_TRUE(handle_->ready->is_ready());
}

// A central connects, identifies itself and sends a frame; frames for it go out as paced
// notifications; keepalives and expiry follow the stepped clock; the advertising gate follows
// the free slots; the peer is announced to the driver up and lost.
TEST_F(BleInterface, PeripheralRoleCarriesFramesBothWaysAndExpires) {
    standin_->add_adapter("hci0", "00:1A:7D:DA:71:01");
    LogCapture cap({std::string(kBleTarget), std::string(kBleBluezTarget)},
                   vorlane_core::log::Level::Trace);
    BleSettings s;
    s.enable_central = false;
    // With the central role off and max_links 2, one incoming slot is advertised, as the later
    // gate event shows.
    s.max_links = 2;
    start(std::move(s));
    ASSERT_TRUE(up(cap));
    find_application();
    watch_notifications();
    const BleAddress central = *bluez::parse_address_text("C0:11:22:33:44:55");
    BluezStandin::DeviceState d{central, "random"};
    // The central's device exists under hci0 so its writes can name it.
    standin_->add_device("hci0", d, false);

    // Data before the identity is dropped; the identity admits the link.
    central_writes(central, Bytes{1, 2, 3, 4, 5, 6});
    const BleIdentity peer = peer_identity();
    central_writes(central, Bytes(peer.begin(), peer.end()));
    auto event = next_peer_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->interface, kIfaceId);
    EXPECT_EQ(event->kind, driver::PeerEvent::Kind::Up);
    EXPECT_EQ(event->peer, peer);
    EXPECT_EQ(events_of(cap, "BLE_PEER_UP").size(), 1u);
    // The one incoming slot is taken: the advertisement is withdrawn, once.
    ASSERT_TRUE(until([&] { return standin_->find("UnregisterAdvertisement").has_value(); }));
    const auto off = events_of(cap, "BLE_ADV_GATE");
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(field(off[0], "state"), "off");
    EXPECT_EQ(field(off[0], "reason"), "full");

    // A 500-byte frame in three writes reaches the driver whole.
    const Bytes in = seeded_frame(500, 3);
    // Fragmented for the 185-byte MTU used in central_writes.
    const std::vector<Bytes> fragments = *vorlane_core::framing::ble_fragment(in, 185);
    for (const Bytes& fragment : fragments)
        central_writes(central, fragment);
    std::optional<Bytes> got;
    ASSERT_TRUE(until([&] {
        if (auto f = handle_->inbound.try_receive()) got = *f;
        return got.has_value();
    }));
    EXPECT_EQ(*got, in);
    EXPECT_EQ(events_of(cap, "BLE_ADV_GATE").size(), 1u);

    // Two frames for the peer 30 ms apart: the second waits the remaining 70 ms.
    const Bytes out1 = seeded_frame(300, 5);
    const Bytes out2 = seeded_frame(40, 9);
    ASSERT_EQ(handle_->outbound.try_send(OutboundFrame{out1, 0, peer}), channel::SendResult::Sent);
    // The 300-byte frame goes out as two notifications.
    ASSERT_TRUE(until([&] { return notified_.size() == 2; }));
    advance(30);
    ASSERT_EQ(handle_->outbound.try_send(OutboundFrame{out2, 0, peer}), channel::SendResult::Sent);
    ASSERT_TRUE(until([&] { return !events_of(cap, "BLE_TX_GAP").empty(); }));
    const auto gap = events_of(cap, "BLE_TX_GAP");
    EXPECT_EQ(field(gap[0], "link"), "notify");
    EXPECT_EQ(field(gap[0], "waited_ms"), "70");
    // Before the clock moves, the second frame stays held.
    pump(50ms);
    EXPECT_EQ(notified_.size(), 2u);
    advance(70);
    ASSERT_TRUE(until([&] { return notified_.size() == 3; }));
    // Reassembling the first two notifications must give back the first frame whole.
    vorlane_core::framing::BleReassembler r(vorlane_core::framing::BleMtuRange{}, 500);
    std::optional<Bytes> whole;
    for (std::size_t i = 0; i < 2; ++i) {
        auto res = r.push(notified_[i], 0);
        if (res.kind == vorlane_core::framing::BleReassembly::Kind::Complete) whole = res.message;
    }
    EXPECT_EQ(whole, out1);
    EXPECT_EQ(field(events_of(cap, "BLE_TX_ROUTE").at(0), "conn"), "peripheral");
    // Counts the frames' own bytes, 300 + 40 = 340, with no fragment overhead.
    EXPECT_EQ(handle_->stats->tx_bytes.load(), out1.size() + out2.size());

    // Keepalive after 15 s without one: a single byte 0x00 to the subscribed centrals.
    advance(15000);
    // The fourth notification is the keepalive.
    ASSERT_TRUE(until([&] { return notified_.size() == 4; }));
    EXPECT_EQ(notified_[3], Bytes{0x00});

    // 45 s of silence from the central: down with reason timeout, disconnected, lost, and
    // the advertisement comes back with its slot.
    advance(30000);
    ASSERT_TRUE(until([&] { return !events_of(cap, "BLE_LINK_DOWN").empty(); }));
    EXPECT_EQ(field(events_of(cap, "BLE_LINK_DOWN")[0], "reason"), "timeout");
    event = next_peer_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, driver::PeerEvent::Kind::Lost);
    // The interface asks BlueZ to disconnect that very device.
    EXPECT_TRUE(until([&] { return standin_->find("Disconnect").has_value(); }));
    EXPECT_EQ(standin_->find("Disconnect")->path, bluez::device_path("/org/bluez/hci0", central));
    ASSERT_TRUE(until([&] { return events_of(cap, "BLE_ADV_GATE").size() == 2; }));
    const auto on = events_of(cap, "BLE_ADV_GATE")[1];
    EXPECT_EQ(field(on, "state"), "on");
    EXPECT_EQ(field(on, "free_slots"), "1");
    // The slot freed brings the advertisement back, now with one free slot.
    EXPECT_EQ(field(on, "refresh"), "false");
    EXPECT_EQ(events_of(cap, "BLE_PEER_LOST").size(), 1u);
}

TEST_F(BleInterface, GateReRegistersOnEveryChangeOfTheFreeSlots) {
    struct Case {
        std::uint64_t max_links;
        std::string before;
        std::string after;
    };
    // In these rows the advertised free slots are one fewer than max_links, and one fewer again
    // once the link is admitted.
    for (const Case& c : {Case{3, "2", "1"}, Case{6, "5", "4"}}) {
        SCOPED_TRACE(c.max_links);
        TearDown();
        SetUp();
        standin_->add_adapter("hci0", "00:1A:7D:DA:71:01");
        LogCapture cap({std::string(kBleTarget), std::string(kBleBluezTarget)},
                       vorlane_core::log::Level::Info);
        BleSettings s;
        s.enable_central = false;
        s.max_links = c.max_links;
        start(std::move(s));
        ASSERT_TRUE(up(cap));
        find_application();
        EXPECT_EQ(cap.count("BLE ble_0: advertising as VK-11111111 (service " + kBleService +
                            ", dual-role record present, identity hint 11111111, free incoming "
                            "slots " +
                            c.before + ")"),
                  1u);
        const BleAddress central = *bluez::parse_address_text("C0:11:22:33:44:56");
        const BleIdentity peer = peer_identity();
        // The first attempt fails and is warned; the next event tries again.
        standin_->fail_next("RegisterAdvertisement",
                            dbus::Error{"org.bluez.Error.Failed", "no room"});
        // Data before the identity is dropped; the identity that follows admits the link, whose
        // gate change tries to re-register and meets the failure.
        central_writes(central, Bytes{1});
        central_writes(central, Bytes(peer.begin(), peer.end()));
        const std::string warned =
            "BLE ble_0: re-registering advertisement failed (org.bluez.Error.Failed: no room); "
            "retrying";
        ASSERT_TRUE(until([&] { return cap.count(warned) == 1; }));
        // The failed attempt logs no gate event.
        EXPECT_TRUE(events_of(cap, "BLE_ADV_GATE").empty());
        // Any later event retries the pending change; this one succeeds.
        central_writes(central, Bytes{0});
        ASSERT_TRUE(until([&] { return events_of(cap, "BLE_ADV_GATE").size() == 1; }));
        const auto on = events_of(cap, "BLE_ADV_GATE")[0];
        EXPECT_EQ(field(on, "state"), "on");
        EXPECT_EQ(field(on, "free_slots"), c.after);
        EXPECT_EQ(field(on, "refresh"), "false");
        EXPECT_EQ(cap.count(warned), 1u);
        // Nothing changed since: later events leave it as it is.
        central_writes(central, Bytes{0});
        pump(50ms);
        EXPECT_EQ(events_of(cap, "BLE_ADV_GATE").size(), 1u);
        // Three calls: the first registration, the failed one and its retry.
        EXPECT_EQ(standin_->calls_of("RegisterAdvertisement").size(), 3u);
    }
}

// BlueZ leaves the bus: the interface registers again with a back-off of 1, 2, 4 s while it is
// away, and at once when org.bluez has an owner again. BlueZ releasing the advertisement has it
// registered again, alone.
TEST_F(BleInterface, RegistersAgainWithBackOffWhenBlueZComesBack) {
    standin_->add_adapter("hci0", "00:1A:7D:DA:71:01");
    LogCapture cap({std::string(kBleTarget), std::string(kBleBluezTarget)},
                   vorlane_core::log::Level::Info);
    BleSettings s;
    s.enable_central = false;
    start(std::move(s));
    ASSERT_TRUE(up(cap));
    find_application();
    ASSERT_TRUE(until([&] { return cap.count("BLE ble_0: advertising as ") == 1; }));

    // org.bluez leaves the bus.
    ASSERT_TRUE(run_coro(io_, [&]() -> asio::awaitable<void> { co_await standin_->leave(); }));
    ASSERT_TRUE(until([&] {
        return cap.count(
                   "BLE ble_0: org.bluez left the bus; its links and registrations are "
                   "gone") == 1;
    }));
    // Collects the "retrying in …" tail of each failed re-registration, in log order.
    auto failures = [&] {
        std::vector<std::string> out;
        for (const auto& m : cap.messages())
            if (m.starts_with("BLE ble_0: registering with BlueZ again failed"))
                out.push_back(m.substr(m.rfind("retrying in ")));
        return out;
    };
    // Due a second after the loss, then after 1, 2 and 4 s more.
    advance(999);
    pump(50ms);
    EXPECT_TRUE(failures().empty());
    // Steps one second at a time, up to 8 s, until one new failure shows; each must name the next
    // delay, doubling from 1000 ms.
    for (const char* next : {"retrying in 1000ms", "retrying in 2000ms", "retrying in 4000ms"}) {
        const std::size_t before = failures().size();
        for (int i = 0; i < 8 && failures().size() == before; ++i)
            advance(1000);
        ASSERT_EQ(failures().size(), before + 1);
        EXPECT_EQ(failures().back(), next);
    }
    EXPECT_EQ(standin_->calls_of("RegisterApplication").size(), 1u);

    // org.bluez gains an owner again, which triggers an immediate re-registration without waiting
    // out the back-off.
    ASSERT_TRUE(run_coro(io_, [&]() -> asio::awaitable<void> { co_await standin_->come_back(); }));
    ASSERT_TRUE(until([&] { return cap.count("BLE ble_0: registered with BlueZ again") == 1; }));
    EXPECT_EQ(cap.count("BLE ble_0: org.bluez has a new owner; registering with BlueZ again"), 1u);
    EXPECT_EQ(standin_->calls_of("RegisterApplication").size(), 2u);
    ASSERT_EQ(standin_->calls_of("RegisterAdvertisement").size(), 2u);

    // BlueZ releases the advertisement (as when it is stopped): that one is registered again.
    const std::string adv = dbus::to_text(standin_->calls_of("RegisterAdvertisement")[1].args[0]);
    const std::string adv_path = adv.substr(9, adv.size() - 10);  // objpath '...'
    ASSERT_TRUE(run_coro(io_, [&]() -> asio::awaitable<void> {
        // Sent as BlueZ would to the interface's advertisement object.
        auto m = dbus::method_call(app_owner_, adv_path, "org.bluez.LEAdvertisement1", "Release");
        EXPECT_TRUE(co_await standin_->connection()->call(std::move(m), 2s));
    }));
    ASSERT_TRUE(until([&] { return cap.count("BLE ble_0: registered with BlueZ again") == 2; }));
    // Only the advertisement is registered again; the application keeps its two registrations.
    EXPECT_EQ(standin_->calls_of("RegisterAdvertisement").size(), 3u);
    EXPECT_EQ(standin_->calls_of("RegisterApplication").size(), 2u);
    EXPECT_EQ(
        cap.count("BLE ble_0: BlueZ released the advertisement; registering with BlueZ again"), 1u);
}

// The scanner's sighting leads through the scan window and the dial queue to a central link;
// its keepalive goes to the peer's RX characteristic after 15 s.
TEST_F(BleInterface, CentralRoleDialsASightedPeerAndKeepsTheLinkAlive) {
    standin_->add_adapter("hci0", "00:1A:7D:DA:71:01");
    LogCapture cap({std::string(kBleTarget), std::string(kBleBluezTarget)},
                   vorlane_core::log::Level::Info);
    const BleAddress peer = *bluez::parse_address_text("C0:11:22:33:44:55");
    BluezStandin::DeviceState d{peer, "random"};
    // The sighted device has a strong signal and lists the service.
    d.rssi = BluezStandin::Prop(dbus::Value(std::int16_t(-40)));
    d.uuids = BluezStandin::Prop(dbus::string_array({kBleService}));
    dbus::DictValue md{"q", "v", {}};
    md.entries.push_back(dbus::DictEntry{
        dbus::Value(std::uint16_t(0xFFFF)),
        dbus::variant(dbus::Value(Bytes{3, 0x18 | (2 << 1), 0x77, 0x77, 0x77, 0x77}))});
    d.manufacturer_data = BluezStandin::Prop(dbus::Value(std::move(md)));
    standin_->add_device("hci0", d, false);
    const std::string device = bluez::device_path("/org/bluez/hci0", peer);
    using Char = BluezStandin::CharDef;
    // The peer offers TX with an MTU property of 185, RX, and ID holding sixteen 0x77 bytes, which
    // the link must report as peer_identity().
    standin_->add_gatt(
        device,
        {BluezStandin::ServiceDef{
            kBleService,
            {Char{kBleTx, BluezStandin::Prop(dbus::Value(std::uint16_t(185))), {}},
             Char{kBleRx, std::nullopt, {}}, Char{kBleId, std::nullopt, Bytes(16, 0x77)}}}});
    BleSettings s;
    // Central role only, with 50 ms discovery so a sighting comes quickly.
    s.enable_peripheral = false;
    s.discovery_interval = 50ms;
    start(std::move(s));
    ASSERT_TRUE(up(cap));
    ASSERT_TRUE(until([&] { return !events_of(cap, "BLE_SCAN_DECISION").empty(); }));
    // The window closes 3 s after the first candidate; the dial waits at most 2 s more.
    advance(3000);
    ASSERT_TRUE(until([&] { return !events_of(cap, "BLE_DIAL_QUEUE").empty(); }));
    // The longest the dial may wait after the queue entry.
    advance(2000);
    ASSERT_TRUE(until([&] { return !events_of(cap, "BLE_LINK_UP").empty(); }));
    EXPECT_EQ(field(events_of(cap, "BLE_LINK_UP")[0], "role"), "central");
    auto event = next_peer_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, driver::PeerEvent::Kind::Up);
    EXPECT_EQ(event->peer, peer_identity());

    // Counts the WriteValue calls whose value is the single byte 0x00.
    auto keepalives = [&] {
        std::size_t n = 0;
        for (const auto& c : standin_->calls_of("WriteValue"))
            if (!c.args.empty() && dbus::to_text(c.args[0]) == dbus::to_text(dbus::Value(Bytes{0})))
                ++n;
        return n;
    };
    pump(50ms);
    // No keepalive before 15 s of session time.
    EXPECT_EQ(keepalives(), 0u);
    advance(15000);
    ASSERT_TRUE(until([&] { return keepalives() == 1; }));

    // The driver lets go: the link's queue closes, the link task disconnects and ends.
    handle_.reset();
    EXPECT_TRUE(until([&] { return standin_->find("Disconnect").has_value(); }));
}

}  // namespace
}  // namespace vorlane_std::interfaces::ble
