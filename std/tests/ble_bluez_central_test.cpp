// Central links against a device of the BlueZ stand-in: the set-up in its order, its
// failures and time limit, the accept reply, the frame loop's writes, gap and notifications,
// and the teardown that reports once, leaving the disconnect to the main task (or doing it
// itself when the main task is gone).
#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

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
using Def = BluezStandin::ServiceDef;
using Char = BluezStandin::CharDef;

using test::kBleId;
using test::kBleRx;
using test::kBleService;
using test::kBleTx;

// The one peer address every test uses; its text form also appears in the log line expected from
// the case stuck in Connect.
BleAddress peer() {
    return *bluez::parse_address_text("C0:11:22:33:44:55");
}

// Each test drives one io_context by polling, so nothing on the bus moves unless next_event or
// run_until turns it, and every expectation about the bus waits inside one of them.
class BleCentral : public test::BluezStandinTest {
protected:
    void SetUp() override {
        SKIP_WITHOUT_DBUS_DAEMON();
        // The event channel is made fresh on each SetUp, so no case of SetUpOutcomes sees an
        // earlier case's events.
        auto [tx, rx] = channel::bounded<BleEvent>(kBleEventCapacity);
        events_tx_.emplace(std::move(tx));
        events_rx_.emplace(std::move(rx));
        BluezTiming timing;
        // Set-up is a dozen bus round trips to the stand-in; on a loaded machine half a second
        // is not always enough, and only the case that hangs in Connect waits it out.
        timing.central_setup = 2s;
        start_standin(timing);
        // If start_standin failed fatally, adapter_ can't be relied on, so the device path is not
        // computed.
        if (HasFatalFailure()) return;
        // The link looks for the peer's GATT objects under this path, which is why add_peer
        // registers them here.
        device_path_ = bluez::device_path(adapter_.path, peer());
    }

    // Creates the peer with a "random" address type; connected and services_resolved go together,
    // so a connected peer needs no Connect and its GATT is usable at once, while a disconnected
    // one must be connected by the link first. Returns the shared device state so a case can set
    // hang_connect or connect_error before the link starts.
    std::shared_ptr<BluezStandin::DeviceState> add_peer(bool connected, std::vector<Def> services) {
        BluezStandin::DeviceState d{peer(), "random"};
        d.connected = connected;
        d.services_resolved = connected;
        auto state = standin_->add_device("hci0", d, false);
        standin_->add_gatt(device_path_, services);
        return state;
    }

    // Builds the peer's GATT: an unrelated service listed first, then the link's own service with
    // TX carrying the given MTU property, optionally RX, and the identity characteristic holding
    // identity_len bytes of 0x77. RX goes in between TX and the identity; the cases drop it or
    // change the identity length to make the layout check fail.
    static std::vector<Def> layout(BluezStandin::Prop mtu, std::size_t identity_len = 16,
                                   bool with_rx = true) {
        std::vector<Char> chars = {{kBleTx, mtu, {}},
                                   {kBleId, std::nullopt, Bytes(identity_len, 0x77)}};
        if (with_rx) chars.insert(chars.begin() + 1, Char{kBleRx, std::nullopt, {}});
        return {Def{"0000180f-0000-1000-8000-00805f9b34fb", {}}, Def{kBleService, chars}};
    }

    // The local identity is filled with 0x11, which is what the first WriteValue must carry. The
    // completion handler marks the link ended and rethrows any exception out of io_.run_for, so a
    // link that throws fails the test instead of ending unnoticed.
    void start_link() {
        BleIdentity own{};
        own.fill(0x11);
        asio::co_spawn(io_, run_central_link({"ble_0", adapter_, *events_tx_, own, peer()}),
                       [this](std::exception_ptr e) {
                           ended_ = true;
                           if (e) std::rethrow_exception(e);
                       });
    }

    // Returns the first event received within limit, turning the io_context in 5 ms slices between
    // tries; nullopt means nothing came in time, which the last check of the first test uses to
    // show only one CentralLinkDown was sent.
    std::optional<BleEvent> next_event(std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (auto e = events_rx_->try_receive()) return std::move(*e);
            io_.run_for(5ms);
        }
        return std::nullopt;
    }

    // Same polling as next_event for any condition; done is checked once more after the deadline,
    // so a condition met in the last slice still counts.
    template <class P>
    bool run_until(P done, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end)
            io_.run_for(5ms);
        return done();
    }

    std::string device_path_;
    // Held in optionals so SetUp can replace them for each case and a test can drop the receiver
    // to make the main task's end of the channel disappear.
    std::optional<channel::Sender<BleEvent>> events_tx_;
    std::optional<channel::Receiver<BleEvent>> events_rx_;
    // Set only by start_link's completion handler; SetUp leaves it alone, so looping tests clear
    // it by hand.
    bool ended_ = false;
};

TEST_F(BleCentral, LinkCarriesFramesWithTheGapAndNotificationsThenTearsDown) {
    add_peer(false, layout(dbus::Value(std::uint16_t{185})));
    LogCapture log(kBleBluezTarget, vorlane_core::log::Level::Debug);
    start_link();
    auto up_event = next_event();
    ASSERT_TRUE(up_event);
    auto* up = std::get_if<BleEvent::CentralLinkUp>(&up_event->value);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->address, peer());
    // BlueZ reports an MTU of 185 and the link offers 180; the cases of SetUpOutcomes show the
    // same pattern of 5 less (517 gives 512), 23 when BlueZ has no MTU, and 0 for an MTU of 3.
    EXPECT_EQ(up->mtu, 180u);
    BleIdentity expected{};
    expected.fill(0x77);
    EXPECT_EQ(up->identity, expected);
    // The peer was added disconnected, so exactly one Connect comes before CentralLinkUp.
    EXPECT_EQ(standin_->calls_of("Connect").size(), 1u);
    EXPECT_TRUE(standin_->calls_of("StartNotify").empty()) << "nothing before the reply";
    // The frames sender is taken out of the event before replying; dropping it later is what tells
    // the link the main task let go.
    auto frames = std::move(up->frames);
    // Only after this true reply does the link subscribe and write its identity.
    up->accept.send(true);
    ASSERT_TRUE(run_until([&] { return !standin_->calls_of("WriteValue").empty(); }));
    // The identity write comes first and as a request; every frame write after it is a command.
    auto identity_write = standin_->calls_of("WriteValue")[0];
    EXPECT_EQ(dbus::to_text(identity_write.args.at(0)),
              "bytes [" + std::string("11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11") + "]");
    EXPECT_EQ(dbus::to_text(identity_write.args.at(1)),
              "{'offset': <0>, 'type': <'request'>, 'prepare-authorize': <false>}");
    EXPECT_EQ(standin_->calls_of("StartNotify").size(), 1u);

    // Two frames of two fragments queued together, then a short one.
    ASSERT_EQ(frames.try_send(FragmentedFrame{{Bytes(20, 1), Bytes(9, 2)}}),
              channel::SendResult::Sent);
    ASSERT_EQ(frames.try_send(FragmentedFrame{{Bytes(20, 3), Bytes(9, 4)}}),
              channel::SendResult::Sent);
    ASSERT_EQ(frames.try_send(FragmentedFrame{{Bytes{0}}}), channel::SendResult::Sent);
    // Six writes: the identity, then two, two and one fragments of the three frames.
    ASSERT_TRUE(run_until([&] { return standin_->calls_of("WriteValue").size() == 6; }));
    const auto writes = standin_->calls_of("WriteValue");
    for (std::size_t i = 1; i < 6; ++i)
        EXPECT_EQ(dbus::to_text(writes[i].args.at(1)),
                  "{'offset': <0>, 'type': <'command'>, 'prepare-authorize': <false>}");
    // writes[3] is the first fragment of the second frame, twenty bytes of 3.
    EXPECT_EQ(dbus::to_text(writes[3].args.at(0)).substr(0, 11), "bytes [03 0");
    // The one logged gap falls between the last fragment of the first frame and the first of the
    // second, not between fragments of one frame.
    EXPECT_GE(writes[3].at - writes[2].at, 95ms);
    std::size_t gaps = 0;
    for (const auto& e : log.events())
        gaps += e.kind == "BLE_TX_GAP";
    EXPECT_EQ(gaps, 1u);

    // A notification, unchanged; an empty one too.
    std::string tx_path;
    // The link's single StartNotify names the TX characteristic, which is where notifications must
    // come from.
    for (const auto& c : standin_->calls_of("StartNotify"))
        tx_path = c.path;
    // Each notification must arrive as one CentralData holding the value as sent; the empty one
    // shows zero bytes are not dropped.
    standin_->notify(tx_path, Bytes{1, 0, 0, 0, 1, 9});
    standin_->notify(tx_path, Bytes{});
    for (const Bytes& want : {Bytes{1, 0, 0, 0, 1, 9}, Bytes{}}) {
        auto data = next_event();
        ASSERT_TRUE(data);
        auto* d = std::get_if<BleEvent::CentralData>(&data->value);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->value, want);
    }

    // The main task lets the link go: one CentralLinkDown, and the disconnect is the main
    // task's to decide.
    { auto gone = std::move(frames); }
    auto down = next_event();
    ASSERT_TRUE(down);
    const auto* d = std::get_if<BleEvent::CentralLinkDown>(&down->value);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->address, peer());
    // other_attempt is set only when Connect met another attempt in progress, as SetUpOutcomes
    // shows.
    EXPECT_FALSE(d->other_attempt);
    ASSERT_TRUE(run_until([&] { return ended_; }));
    // The main task still holds the event receiver, so the link leaves the disconnect to it.
    EXPECT_TRUE(standin_->calls_of("Disconnect").empty());
    // Waiting 100 ms more for any event shows the teardown reported once.
    EXPECT_FALSE(next_event(100ms));
}

TEST_F(BleCentral, SetUpOutcomes) {
    // One row per set-up outcome; a row with offered_mtu reaches CentralLinkUp and is then
    // refused, the rest end directly in CentralLinkDown, and log is text expected somewhere in the
    // captured lines.
    struct Case {
        const char* name;
        bool connected;
        BluezStandin::Prop mtu;
        std::size_t identity_len;
        bool with_rx;
        bool hang;
        std::optional<std::uint64_t> offered_mtu;  // none: no CentralLinkUp
        const char* log;
        std::optional<dbus::Error> connect_error = std::nullopt;
        bool other_attempt = false;
    };
    // The first three rows fix the offered MTU: none gives 23, 517 gives 512, 3 gives 0. A missing
    // RX or an identity of 15 or 17 bytes fails the layout check; the last three fail at Connect,
    // by timing out against central_setup, by InProgress (the only row with other_attempt) or by
    // another error.
    const Case cases[] = {
        {"connected, no MTU", true, std::nullopt, 16, true, false, 23, nullptr},
        {"MTU 517", true, dbus::Value(std::uint16_t{517}), 16, true, false, 512, nullptr},
        {"MTU 3", true, dbus::Value(std::uint16_t{3}), 16, true, false, 0, nullptr},
        {"no RX", true, std::nullopt, 16, false, false, std::nullopt,
         "failed: GATT services have not been resolved for that Bluetooth device: Dureriz GATT "
         "layout not found on peer"},
        {"identity 15", true, std::nullopt, 15, true, false, std::nullopt,
         "Dureriz GATT layout not found on peer"},
        {"identity 17", true, std::nullopt, 17, true, false, std::nullopt,
         "Dureriz GATT layout not found on peer"},
        {"stuck in Connect", false, std::nullopt, 16, true, true, std::nullopt,
         "central C0:11:22:33:44:55 setup timed out"},
        {"Connect in progress elsewhere", false, std::nullopt, 16, true, false, std::nullopt,
         "failed: org.bluez.Error.InProgress: In Progress",
         dbus::Error{"org.bluez.Error.InProgress", "In Progress"}, true},
        {"Connect failed", false, std::nullopt, 16, true, false, std::nullopt,
         "failed: org.bluez.Error.Failed: Page Timeout",
         dbus::Error{"org.bluez.Error.Failed", "Page Timeout"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        bus_.reset();
        standin_.reset();
        SetUp();
        // SetUp leaves ended_ alone, so the previous case's end is cleared here.
        ended_ = false;
        auto state = add_peer(c.connected, layout(c.mtu, c.identity_len, c.with_rx));
        // Set before start_link, since the link calls Connect on its first turns of the
        // io_context.
        state->hang_connect = c.hang;
        state->connect_error = c.connect_error;
        LogCapture log(kBleBluezTarget, vorlane_core::log::Level::Debug);
        start_link();
        auto first = next_event();
        ASSERT_TRUE(first);
        if (c.offered_mtu) {
            auto* up = std::get_if<BleEvent::CentralLinkUp>(&first->value);
            ASSERT_TRUE(up);
            EXPECT_EQ(up->mtu, *c.offered_mtu);
            // A peer already connected is used as is; only a disconnected one gets a Connect.
            EXPECT_EQ(standin_->calls_of("Connect").size(), c.connected ? 0u : 1u);
            // Refusing the link must end it with CentralLinkDown and with nothing subscribed or
            // written.
            up->accept.send(false);
            first = next_event();
            ASSERT_TRUE(first);
            EXPECT_TRUE(standin_->calls_of("StartNotify").empty());
            EXPECT_TRUE(standin_->calls_of("WriteValue").empty());
        }
        const auto* down = std::get_if<BleEvent::CentralLinkDown>(&first->value);
        ASSERT_TRUE(down);
        EXPECT_EQ(down->other_attempt, c.other_attempt);
        if (c.log) {
            bool found = false;
            for (const auto& l : log.lines())
                found |= l.find(c.log) != std::string::npos;
            EXPECT_TRUE(found) << c.log;
        }
        ASSERT_TRUE(run_until([&] { return ended_; }));
        // In no case does the link disconnect, because the event receiver, the main task's end, is
        // still open.
        EXPECT_TRUE(standin_->calls_of("Disconnect").empty());
    }
}

// With the main task gone, nobody else is left to end the connection: the task disconnects
// the device itself, unless its Connect met another attempt.
TEST_F(BleCentral, WithoutTheMainTaskTheLinkDisconnectsItself) {
    // false: Connect succeeds and the link must disconnect the device itself; true: Connect met
    // another attempt, whose connection is not the link's to end.
    for (bool in_progress : {false, true}) {
        SCOPED_TRACE(in_progress);
        TearDown();
        bus_.reset();
        standin_.reset();
        SetUp();
        ended_ = false;
        auto state = add_peer(false, layout(dbus::Value(std::uint16_t{185})));
        if (in_progress) state->connect_error = dbus::Error{"org.bluez.Error.InProgress", ""};
        // With the receiver gone the link can report to nobody; this is how the main task's
        // absence is made.
        events_rx_.reset();
        start_link();
        ASSERT_TRUE(run_until([&] { return ended_; }));
        EXPECT_EQ(standin_->calls_of("Disconnect").size(), in_progress ? 0u : 1u);
    }
}

// A frame queued in the same moment as a change of the device comes is written all the same:
// the link does not drop what one source held because another was ready with it.
TEST_F(BleCentral, AFrameReadyWithADeviceChangeIsWritten) {
    auto state = add_peer(false, layout(dbus::Value(std::uint16_t{185})));
    // Runs just before the link's own subscription sees the same change, so that both the
    // frame and the change are ready when the link's task next runs.
    std::optional<channel::Sender<FragmentedFrame>> frames;
    // Each device change queues one frame carrying the next tag, so the frame for change k is the
    // single byte k.
    std::uint8_t next_tag = 0;
    dbus::MatchRule rule;
    rule.path = device_path_;
    rule.interface = dbus::kPropertiesInterface;
    rule.member = "PropertiesChanged";
    auto before_the_link =
        adapter_.session->connection()->subscribe(rule, [&](const dbus::Message&) {
            // Nothing is queued before the link is up; a failed try_send is ignored here but shows
            // below as a write that never comes.
            if (frames) (void)frames->try_send(FragmentedFrame{{Bytes{next_tag++}}});
        });
    start_link();
    auto up_event = next_event();
    ASSERT_TRUE(up_event);
    auto* up = std::get_if<BleEvent::CentralLinkUp>(&up_event->value);
    ASSERT_TRUE(up);
    frames.emplace(std::move(up->frames));
    up->accept.send(true);
    // The identity write is the first, so frame k becomes write k + 1.
    ASSERT_TRUE(run_until([&] { return standin_->calls_of("WriteValue").size() == 1; }));

    for (std::size_t k = 0; k < 20; ++k) {
        // Every RSSI value differs from the one before, so each call is a real change that fires
        // PropertiesChanged on the device.
        standin_->set_rssi("hci0", *state, static_cast<std::int16_t>(-40 - k));
        ASSERT_TRUE(run_until([&] { return standin_->calls_of("WriteValue").size() == k + 2; }, 2s))
            << "frame " << k << " not written";
        // {:02x} gives the tag as two lowercase hex digits, the way to_text prints bytes.
        EXPECT_EQ(dbus::to_text(standin_->calls_of("WriteValue")[k + 1].args.at(0)),
                  fmt::format("bytes [{:02x}]", k));
    }
}

}  // namespace
}  // namespace vorlane_std::interfaces::ble
