// The BLE main loop's handlers on a stepped clock, without BlueZ: what each event, the tick and
// an outbound frame do to the tables, which steps they ask for, the counters and the events.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "core/src/framing/ble.hpp"
#include "std/src/channel/oneshot.hpp"
#include "std/src/interfaces/ble/main_loop.hpp"
#include "std/tests/ble_test_util.hpp"
#include "std/tests/log_capture.hpp"

namespace vorlane_std::interfaces::ble {
namespace {

using fixtures::addr;
using fixtures::bytes_of;
using fixtures::frame;
using vorlane_core::Bytes;
using vorlane_core::framing::ble_fragment;

BleIdentity tagged_ident(std::uint8_t first) {
    return fixtures::ident(first, 0x5A);
}

const BleIdentity kOwnTagged = tagged_ident(0x50);
const BleAddress kOwnAddress = addr(0x100000000001);

using log_events::events_of;
using log_events::field;

template <class T>
std::vector<T> steps_of(const LoopSteps& steps) {
    std::vector<T> out;
    for (const auto& s : steps)
        if (const auto* v = std::get_if<T>(&s.value)) out.push_back(*v);
    return out;
}

// A central-role link the way a central link task offers it: its answer and its frame queue.
struct Dialled {
    channel::OneShotReceiver<bool> answer;
    channel::Receiver<FragmentedFrame> frames;
};

struct BleLoopTest : ::testing::Test {
    std::shared_ptr<InterfaceStats> stats = std::make_shared<InterfaceStats>();
    BleSettings settings;
    std::unique_ptr<BleLoop> loop;
    LoopSteps steps;

    void make(std::uint64_t max_links = 4) {
        settings.max_links = max_links;
        loop = std::make_unique<BleLoop>("ble_0", settings, kOwnTagged, kOwnAddress, 0x1234, stats);
    }
    void SetUp() override { make(); }

    LoopSteps event(BleEvent e, std::uint64_t now) {
        steps.clear();
        loop->on_event(std::move(e), now, steps);
        return steps;
    }
    LoopSteps write(const BleAddress& a, Bytes b, std::uint64_t now, std::uint64_t mtu = 185) {
        return event(BleEvent{BleEvent::PeripheralData{a, mtu, std::move(b)}}, now);
    }
    LoopSteps tick(std::uint64_t now) {
        steps.clear();
        loop->on_tick(now, steps);
        return steps;
    }
    Dialled link_up(const BleAddress& a, const BleIdentity& id, std::uint64_t now,
                    std::uint64_t mtu = 185, std::size_t queue = kCentralFrameQueueCapacity) {
        auto [atx, arx] = channel::oneshot<bool>();
        auto [ftx, frx] = channel::bounded<FragmentedFrame>(queue);
        event(BleEvent{BleEvent::CentralLinkUp{a, id, mtu, std::move(atx), std::move(ftx)}}, now);
        return Dialled{std::move(arx), std::move(frx)};
    }
};

TEST_F(BleLoopTest, CentralIdentifiesThenItsFragmentsBecomeFrames) {
    LogCapture cap(kBleTarget, vorlane_core::log::Level::Trace);
    const BleAddress a = addr(0x200000000002);
    // Data before the identity is dropped; the central is now waiting to identify.
    EXPECT_TRUE(write(a, frame(20), 0).empty());
    EXPECT_TRUE(loop->table().is_unidentified(a));

    const LoopSteps up = write(a, bytes_of(tagged_ident(7)), 10);
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(steps_of<LoopStep::ReadAddressKind>(up).at(0).address, a);
    EXPECT_EQ(steps_of<LoopStep::PeerUp>(up).at(0).identity, tagged_ident(7));
    ASSERT_EQ(events_of(cap, "BLE_LINK_UP").size(), 1u);
    EXPECT_EQ(field(events_of(cap, "BLE_LINK_UP")[0], "role"), "peripheral");

    const Bytes f = frame(500);
    std::vector<Bytes> delivered;
    const std::vector<Bytes> fragments = *ble_fragment(f, 185);
    for (const Bytes& fragment : fragments)
        for (auto& d : steps_of<LoopStep::Deliver>(write(a, fragment, 20)))
            delivered.push_back(d.frame);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], f);

    // A fragment the reassembler refuses is dropped with the debug line; the link stays.
    EXPECT_TRUE(write(a, Bytes{9, 9, 9, 9, 9, 9}, 30).empty());
    EXPECT_EQ(cap.count("BLE ble_0: bad fragment from 20:00:00:00:00:02 dropped"), 1u);
    EXPECT_NE(loop->table().find(a, BleRole::Peripheral), nullptr);
    // Every written byte counts as received, headers included.
    EXPECT_EQ(stats->rx_bytes.load(), 20u + 16u + 500u + 3u * 5u + 6u);

    const LoopSteps down = event(BleEvent{BleEvent::PeripheralWriteClosed{a}}, 40);
    EXPECT_EQ(steps_of<LoopStep::PeerLost>(down).at(0).identity, tagged_ident(7));
    EXPECT_EQ(field(events_of(cap, "BLE_LINK_DOWN").at(0), "reason"), "disconnected");
}

TEST_F(BleLoopTest, RefusedCentralIsBackedOffAndDisconnectedUnlessALinkStaysOnItsDevice) {
    settings.accept_only = {BlePeerEntry::address(addr(0x300000000003))};
    make();
    const BleAddress stranger = addr(0x400000000004);
    write(stranger, Bytes{1}, 0);
    const LoopSteps refused = write(stranger, bytes_of(tagged_ident(4)), 100);
    EXPECT_EQ(steps_of<LoopStep::Disconnect>(refused).size(), 1u);
    EXPECT_EQ(loop->backoff().until(stranger), 100u + kBackoffLongMs);

    // The same peer holds a link we dialled on that device: a refused write leaves it alone.
    settings.accept_only.clear();
    make(2);
    const BleAddress peer = addr(0x500000000005);
    Dialled d = link_up(peer, tagged_ident(5), 0);
    ASSERT_EQ(d.answer.try_receive().value_or(false), true);
    const LoopSteps dup = write(peer, bytes_of(tagged_ident(5)), 10);
    // Whichever of the two links is kept, it runs over this device: nothing disconnects it.
    EXPECT_TRUE(steps_of<LoopStep::Disconnect>(dup).empty());
    EXPECT_TRUE(loop->table().has_address(peer));
    EXPECT_EQ(loop->table().links().size(), 1u);
    // The queue goes only with the central-role link.
    EXPECT_EQ(loop->has_central_queue(peer), loop->table().find(peer, BleRole::Central) != nullptr);
}

TEST_F(BleLoopTest, CentralLinkAdmissionsAnswerAndBackOff) {
    LogCapture cap(kBleTarget);
    // Self, then a limit, then a duplicate: each refused with its back-off, the kept link's
    // queue untouched.
    Dialled self = link_up(addr(0x10), kOwnTagged, 0);
    EXPECT_EQ(self.answer.try_receive().value_or(true), false);
    EXPECT_EQ(loop->backoff().until(addr(0x10)), kBackoffLongMs);

    Dialled first = link_up(addr(0x11), tagged_ident(1), 0);
    EXPECT_EQ(first.answer.try_receive().value_or(false), true);
    EXPECT_EQ(steps_of<LoopStep::PeerUp>(steps).size(), 1u);
    // A dup from another address with a worse link is refused, the first link's queue stays.
    Dialled dup = link_up(addr(0x12), tagged_ident(1), 10, 185);
    // A fresh link that has not negotiated its MTU loses to a working one: refused, backed
    // off for 120 s, and the kept link's queue stays open.
    EXPECT_EQ(dup.answer.try_receive().value_or(true), false);
    EXPECT_EQ(loop->backoff().until(addr(0x12)), 10u + kBackoffLongMs);
    EXPECT_TRUE(loop->has_central_queue(addr(0x11)));
    EXPECT_FALSE(first.frames.is_closed());
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(events_of(cap, "BLE_LINK_DUP").size(), 1u);
    // A limit: max_links 1 and a peripheral-role link in place.
    make(1);
    write(addr(0x13), Bytes{1}, 0);
    write(addr(0x13), bytes_of(tagged_ident(3)), 0);
    Dialled over = link_up(addr(0x14), tagged_ident(4), 50);
    EXPECT_EQ(over.answer.try_receive().value_or(true), false);
    EXPECT_EQ(loop->backoff().until(addr(0x14)), 50u + kBackoffShortMs);
    EXPECT_EQ(events_of(cap, "BLE_LINK_SELF").size(), 1u);
}

TEST_F(BleLoopTest, ReplacementDropsTheOldLinkWithoutASecondPeerUp) {
    LogCapture cap(kBleTarget);
    Dialled old = link_up(addr(0x21), tagged_ident(2), 0, 23);
    ASSERT_EQ(old.answer.try_receive().value_or(false), true);
    EXPECT_EQ(events_of(cap, "BLE_PEER_UP").size(), 0u);  // written by the session's step
    // The old link has been silent for 45 s less a little; the peer dials again from a new
    // address as a central with a better MTU: the new link replaces the old one.
    write(addr(0x22), Bytes{1}, 44000);
    const LoopSteps replaced = write(addr(0x22), bytes_of(tagged_ident(2)), 44000, 185);
    ASSERT_NE(loop->table().find(addr(0x22), BleRole::Peripheral), nullptr)
        << "the better link was not admitted";
    EXPECT_TRUE(steps_of<LoopStep::PeerUp>(replaced).empty());
    ASSERT_EQ(steps_of<LoopStep::Disconnect>(replaced).size(), 1u);
    EXPECT_EQ(steps_of<LoopStep::Disconnect>(replaced)[0].address, addr(0x21));
    EXPECT_FALSE(loop->has_central_queue(addr(0x21)));
    EXPECT_TRUE(old.frames.is_closed());
    EXPECT_EQ(field(events_of(cap, "BLE_LINK_DOWN").at(0), "reason"), "displaced");
    // The old link's task ends with CentralLinkDown: no link of it remains, so no loss.
    const LoopSteps down = event(BleEvent{BleEvent::CentralLinkDown{addr(0x21)}}, 44100);
    EXPECT_TRUE(steps_of<LoopStep::PeerLost>(down).empty());
}

TEST_F(BleLoopTest, CentralLinkDownRemovesOnlyTheCentralRoleLink) {
    const BleAddress a = addr(0x31);
    Dialled d = link_up(a, tagged_ident(3), 0);
    ASSERT_TRUE(d.answer.try_receive().value_or(false));
    write(addr(0x32), Bytes{1}, 0);
    write(addr(0x32), bytes_of(tagged_ident(4)), 0);
    // A down for an address that only has a peripheral-role link removes nothing.
    EXPECT_TRUE(
        steps_of<LoopStep::PeerLost>(event(BleEvent{BleEvent::CentralLinkDown{addr(0x32)}}, 5))
            .empty());
    EXPECT_NE(loop->table().find(addr(0x32), BleRole::Peripheral), nullptr);
    loop->set_address_kind(a, BleAddressKind::Public);
    const LoopSteps down = event(BleEvent{BleEvent::CentralLinkDown{a}}, 10);
    EXPECT_EQ(steps_of<LoopStep::PeerLost>(down).at(0).identity, tagged_ident(3));
    EXPECT_FALSE(loop->has_central_queue(a));
    EXPECT_TRUE(d.frames.is_closed());
    EXPECT_EQ(loop->backoff().until(a), 10u + kBackoffShortMs);
    // A later time is kept: the back-off only grows.
    Dialled self = link_up(a, kOwnTagged, 20);
    event(BleEvent{BleEvent::CentralLinkDown{a}}, 30);
    EXPECT_EQ(loop->backoff().until(a), 20u + kBackoffLongMs);
}

TEST_F(BleLoopTest, TickSendsKeepalivesInBothRolesAndExpiresSilence) {
    LogCapture cap(kBleTarget, vorlane_core::log::Level::Trace);
    const BleAddress central = addr(0x41);
    const BleAddress peripheral = addr(0x42);
    const BleAddress silent = addr(0x43);
    Dialled d = link_up(central, tagged_ident(1), 0);
    ASSERT_TRUE(d.answer.try_receive().value_or(false));
    write(peripheral, Bytes{1}, 0);
    write(peripheral, bytes_of(tagged_ident(2)), 0);
    write(silent, Bytes{1}, 0);

    EXPECT_TRUE(tick(14999).empty());
    const LoopSteps at15 = tick(15000);
    EXPECT_EQ(steps_of<LoopStep::NotifyKeepalive>(at15).size(), 1u);
    auto keepalive = d.frames.try_receive();
    ASSERT_TRUE(keepalive.has_value());
    ASSERT_EQ(keepalive->fragments.size(), 1u);
    EXPECT_EQ(keepalive->fragments[0], Bytes{0x00});

    // 30 s without an identity: the central is let go.
    const LoopSteps at30 = tick(30000);
    ASSERT_EQ(steps_of<LoopStep::Disconnect>(at30).size(), 1u);
    EXPECT_EQ(steps_of<LoopStep::Disconnect>(at30)[0].address, silent);
    EXPECT_EQ(cap.count("BLE ble_0: disconnecting 00:00:00:00:00:43 — no identity handshake "
                        "within timeout"),
              1u);

    // 45 s of silence: both links go with reason timeout, their devices disconnected and
    // their addresses backed off for 5 s.
    const LoopSteps at45 = tick(45000);
    EXPECT_EQ(steps_of<LoopStep::PeerLost>(at45).size(), 2u);
    EXPECT_EQ(steps_of<LoopStep::Disconnect>(at45).size(), 2u);
    EXPECT_EQ(loop->backoff().until(central), 45000u + kBackoffShortMs);
    EXPECT_EQ(loop->backoff().until(peripheral), 45000u + kBackoffShortMs);
    EXPECT_TRUE(d.frames.is_closed());
    const auto downs = events_of(cap, "BLE_LINK_DOWN");
    ASSERT_EQ(downs.size(), 2u);
    EXPECT_EQ(field(downs[0], "reason"), "timeout");
    EXPECT_TRUE(loop->table().links().empty());
    // The back-offs go once their time has passed.
    tick(50001);
    EXPECT_EQ(loop->backoff().size(), 0u);
}

TEST_F(BleLoopTest, TransmitRoutesFloodsAndCountsDrops) {
    LogCapture cap(kBleTarget);
    const Bytes f = frame(300);
    // A flood with no links goes nowhere and is neither sent nor dropped.
    auto none = loop->begin_transmit(f, std::nullopt);
    ASSERT_TRUE(none.has_value());
    loop->finish_transmit(*none, f.size(), false);
    EXPECT_EQ(field(events_of(cap, "BLE_TX_FLOOD").at(0), "links"), "0");
    EXPECT_EQ(stats->tx_bytes.load() + stats->tx_dropped_frames.load(), 0u);

    // A destination without a link.
    EXPECT_FALSE(loop->begin_transmit(f, tagged_ident(9)).has_value());
    const auto miss = events_of(cap, "BLE_TX_ROUTE_MISS");
    ASSERT_EQ(miss.size(), 1u);
    EXPECT_EQ(field(miss[0], "peer"), "09000000");
    EXPECT_EQ(stats->tx_dropped_frames.load(), 1u);
    EXPECT_EQ(stats->tx_dropped_bytes.load(), 300u);

    // The table holds one central-role link at a time, so two full queues are met by two
    // frames for a dialled peer whose queue holds one: the first is taken and counted as
    // sent, the next two are dropped and counted.
    Dialled a = link_up(addr(0x51), tagged_ident(1), 0, 185, 1);
    ASSERT_TRUE(a.answer.try_receive().value_or(false));
    auto plan = loop->begin_transmit(f, std::nullopt);
    ASSERT_TRUE(plan);
    loop->finish_transmit(*plan, f.size(), false);
    EXPECT_EQ(stats->tx_bytes.load(), 300u);
    for (int i = 0; i < 2; ++i) {
        plan = loop->begin_transmit(
            f, i == 0 ? std::optional<BleIdentity>(tagged_ident(1)) : std::nullopt);
        ASSERT_TRUE(plan);
        loop->finish_transmit(*plan, f.size(), false);
    }
    EXPECT_EQ(plan->kind, TxPlan::Kind::Flood);
    const auto drops = events_of(cap, "BLE_TX_FANOUT_DROP");
    ASSERT_EQ(drops.size(), 2u);
    EXPECT_EQ(field(drops[0], "peer"), "01000000");
    EXPECT_EQ(field(drops[0], "depth"), "2");
    EXPECT_EQ(stats->tx_dropped_frames.load(), 1u + 2u);
    EXPECT_EQ(stats->tx_dropped_bytes.load(), 3u * 300u);
    EXPECT_EQ(stats->tx_bytes.load(), 300u);
    // A closed queue refuses as a full one does.
    a.frames = channel::bounded<FragmentedFrame>(1).second;
    plan = loop->begin_transmit(f, std::nullopt);
    loop->finish_transmit(*plan, f.size(), false);
    EXPECT_EQ(events_of(cap, "BLE_TX_FANOUT_DROP").size(), 3u);
    EXPECT_EQ(field(events_of(cap, "BLE_TX_ROUTE").at(0), "conn"), "central");
}

// Frames routed to a peripheral-role peer go to the notify path; the loop leaves the
// notifications to the session and only counts the frame once the burst completed.
TEST_F(BleLoopTest, PeripheralRouteUsesTheSharedFragments) {
    write(addr(0x61), Bytes{1}, 0);
    write(addr(0x61), bytes_of(tagged_ident(6)), 0, 23);
    auto plan = loop->begin_transmit(frame(100), tagged_ident(6));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->kind, TxPlan::Kind::RoutePeripheral);
    EXPECT_EQ(plan->shared_fragments.size(), 7u);  // 100 bytes at 15 per fragment
    loop->finish_transmit(*plan, 100, false);
    EXPECT_EQ(stats->tx_bytes.load(), 0u);
    loop->finish_transmit(*plan, 100, true);
    EXPECT_EQ(stats->tx_bytes.load(), 100u);
}

TEST_F(BleLoopTest, SightingLeadsThroughTheWindowToOneDial) {
    // A peer with a higher address whose record has room: this node (the lower) initiates.
    const BleAddress peer = addr(0x2000000000AA);
    const Bytes record{3, 0x18 | (2 << 1), 1, 2, 3, 4};
    BleEvent::Sighting s{peer, true, BleAddressKind::Public, std::int16_t(-50), record};
    event(BleEvent{s}, 0);
    ASSERT_TRUE(loop->window().is_open());
    EXPECT_TRUE(steps_of<LoopStep::StartDial>(tick(2999)).empty());
    // The tick after the window's deadline queues the dial; the dial timer then starts it.
    tick(3000);
    ASSERT_EQ(loop->dial_queue().entries.size(), 1u);
    const auto due = loop->dial_deadline();
    ASSERT_TRUE(due.has_value());
    steps.clear();
    loop->on_dial_timer(*due, steps);
    ASSERT_EQ(steps_of<LoopStep::StartDial>(steps).size(), 1u);
    EXPECT_EQ(steps_of<LoopStep::StartDial>(steps)[0].address, peer);
    EXPECT_TRUE(loop->dial_queue().dialling(peer));
    // While it is under way the same peer is not offered again, and its end frees the queue.
    event(BleEvent{s}, *due + 10);
    EXPECT_FALSE(loop->window().is_open());
    event(BleEvent{BleEvent::CentralLinkDown{peer}}, *due + 20);
    EXPECT_FALSE(loop->dial_queue().in_progress);
    EXPECT_EQ(loop->backoff().until(peer), *due + 20 + kBackoffShortMs);
    // A sighting without RSSI changes nothing.
    s.rssi.reset();
    EXPECT_TRUE(event(BleEvent{s}, *due + 30).empty());
}

// A dial to `peer` (a higher address, so this node initiates) through the window and the queue,
// up to its task's start; `now` moves on to the start.
void dial_through_the_window(BleLoopTest& t, const BleAddress& peer, std::uint64_t& now) {
    const Bytes record{3, 0x18 | (2 << 1), 1, 2, 3, 4};
    t.event(
        BleEvent{BleEvent::Sighting{peer, true, BleAddressKind::Public, std::int16_t(-50), record}},
        now);
    now += 3000;
    t.tick(now);
    ASSERT_TRUE(t.loop->dial_deadline().has_value());
    now = *t.loop->dial_deadline();
    t.steps.clear();
    t.loop->on_dial_timer(now, t.steps);
    ASSERT_EQ(steps_of<LoopStep::StartDial>(t.steps).size(), 1u);
    ASSERT_EQ(t.loop->central_tasks(), 1u);
}

// BlueZ has one connection per address: the end of one use of it disconnects the device only
// when no link, no connecting central and no other dial of the interface is on it, and never a
// connection that another attempt made.
TEST_F(BleLoopTest, DisconnectOnlyWhenNothingElseUsesTheDevice) {
    const BleAddress peer = addr(0x2000000000B1);
    auto disconnects = [](const LoopSteps& st) {
        return steps_of<LoopStep::Disconnect>(st).size();
    };
    auto down = [&](std::uint64_t now, bool other_attempt = false) {
        return event(BleEvent{BleEvent::CentralLinkDown{peer, other_attempt}}, now);
    };
    std::uint64_t now = 0;

    // A dial that failed: its connection is let go.
    dial_through_the_window(*this, peer, now);
    EXPECT_EQ(disconnects(down(now + 100)), 1u);
    EXPECT_EQ(loop->central_tasks(), 0u);

    // A dial whose Connect met another attempt: that attempt's connection stays.
    make();
    now = 0;
    dial_through_the_window(*this, peer, now);
    EXPECT_EQ(disconnects(down(now + 100, true)), 0u);

    // The peer holds a link to our GATT service over the same connection; our link to it is
    // refused as its duplicate, and its task's end leaves the connection to that link.
    make();
    now = 0;
    dial_through_the_window(*this, peer, now);
    write(peer, bytes_of(tagged_ident(0x31)), now);
    ASSERT_NE(loop->table().find(peer, BleRole::Peripheral), nullptr);
    Dialled dup = link_up(peer, tagged_ident(0x31), now + 10, 23);
    ASSERT_EQ(dup.answer.try_receive().value_or(true), false);
    EXPECT_EQ(disconnects(down(now + 20)), 0u);
    EXPECT_NE(loop->table().find(peer, BleRole::Peripheral), nullptr);

    // The peer is connecting to us (it read our identity) when our dial fails: its attempt
    // keeps the connection, until 30 s pass without its identity.
    make();
    now = 0;
    dial_through_the_window(*this, peer, now);
    event(BleEvent{BleEvent::PeripheralConnected{peer}}, now);
    EXPECT_EQ(disconnects(down(now + 20)), 0u);
    EXPECT_EQ(disconnects(tick(now + kUnidentifiedExpiryMs - 1)), 0u);
    EXPECT_EQ(disconnects(tick(now + kUnidentifiedExpiryMs)), 1u);

    // A central-role link expires: its task still runs, and its end disconnects the device.
    make();
    now = 0;
    dial_through_the_window(*this, peer, now);
    Dialled linked = link_up(peer, tagged_ident(0x32), now);
    ASSERT_TRUE(linked.answer.try_receive().value_or(false));
    const LoopSteps expired = tick(now + kLinkExpiryMs);
    EXPECT_EQ(steps_of<LoopStep::PeerLost>(expired).size(), 1u);
    EXPECT_EQ(disconnects(expired), 0u);
    EXPECT_TRUE(linked.frames.is_closed());
    EXPECT_EQ(disconnects(down(now + kLinkExpiryMs + 5)), 1u);
}

// BlueZ went: every link ends with it, with nothing to disconnect, and the dialled links'
// queues close so that their tasks end.
TEST_F(BleLoopTest, BluezLostEndsEveryLink) {
    LogCapture cap(kBleTarget);
    Dialled d = link_up(addr(0x71), tagged_ident(1), 0);
    ASSERT_TRUE(d.answer.try_receive().value_or(false));
    write(addr(0x72), bytes_of(tagged_ident(2)), 0);
    event(BleEvent{BleEvent::PeripheralConnected{addr(0x73)}}, 0);
    EXPECT_TRUE(
        event(BleEvent{BleEvent::BluezChanged{BleEvent::BluezChanged::Kind::Back, ""}}, 1).empty());
    const LoopSteps lost = event(
        BleEvent{BleEvent::BluezChanged{BleEvent::BluezChanged::Kind::Lost, "org.bluez gone"}}, 10);
    EXPECT_EQ(steps_of<LoopStep::PeerLost>(lost).size(), 2u);
    EXPECT_TRUE(steps_of<LoopStep::Disconnect>(lost).empty());
    EXPECT_TRUE(loop->table().links().empty());
    EXPECT_TRUE(loop->table().unidentified().empty());
    EXPECT_TRUE(d.frames.is_closed());
    EXPECT_EQ(events_of(cap, "BLE_LINK_DOWN").size(), 2u);
    EXPECT_EQ(loop->free_slots(), 3u);
}

// Over a random run of admissions in both roles, replacements, refusals, ends and expiries,
// every peer announced up is announced lost exactly once, and only such peers are: the peers
// announced up and not yet lost are the table's identities.
TEST_F(BleLoopTest, PeerUpAndLostBalance) {
    for (std::uint32_t seed = 1; seed <= 16; ++seed) {
        make(1 + seed % 4);
        std::mt19937 rng(seed);
        std::map<BleIdentity, int> up;
        std::vector<Dialled> dialled;
        std::uint64_t now = 0;
        auto account = [&](const LoopSteps& st) {
            for (const auto& u : steps_of<LoopStep::PeerUp>(st))
                ASSERT_EQ(++up[u.identity], 1) << "second up without a loss, seed " << seed;
            for (const auto& l : steps_of<LoopStep::PeerLost>(st))
                ASSERT_EQ(--up[l.identity], 0) << "loss of a peer not up, seed " << seed;
        };
        for (int step = 0; step < 400; ++step) {
            const BleAddress a = addr(1 + rng() % 6);
            const BleIdentity id = tagged_ident(static_cast<std::uint8_t>(1 + rng() % 5));
            switch (rng() % 7) {
                case 0:
                    account(write(a, Bytes{1}, now));
                    account(write(a, bytes_of(rng() % 9 == 0 ? kOwnTagged : id), now,
                                  23 + rng() % 300));
                    break;
                case 1:
                    account(event(BleEvent{BleEvent::PeripheralWriteClosed{a}}, now));
                    break;
                case 2:
                    dialled.push_back(
                        link_up(a, rng() % 9 == 0 ? kOwnTagged : id, now, 23 + rng() % 300));
                    account(steps);
                    break;
                case 3:
                    account(event(BleEvent{BleEvent::CentralLinkDown{a}}, now));
                    break;
                case 4:
                    account(tick(now));
                    break;
                case 5:
                    account(write(a, Bytes{0, 1, 2, 3, 4, 5, 6}, now));
                    break;
                default:
                    now += rng() % 20000;
                    break;
            }
            std::size_t live = 0;
            for (const auto& [identity, n] : up) {
                live += static_cast<std::size_t>(n);
                const bool linked =
                    std::any_of(loop->table().links().begin(), loop->table().links().end(),
                                [&](const BleLink& l) { return l.identity == identity; });
                ASSERT_EQ(n == 1, linked) << "seed " << seed << " step " << step;
            }
            ASSERT_EQ(live, loop->table().links().size());
            ASSERT_LE(loop->central_queue_count(), loop->table().count(BleRole::Central));
        }
    }
}

}  // namespace
}  // namespace vorlane_std::interfaces::ble
