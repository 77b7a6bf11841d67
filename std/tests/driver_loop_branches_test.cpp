// The event loop's interface branches, driven one message at a time on the loop's state: the
// order of inbound input, disconnects before and after attach, new interfaces in the
// transport's tables, peer counts and the clock rule for peer-up announces.
#include <gtest/gtest.h>

#include <map>

#include "std/src/driver/log_targets.hpp"
#include "std/src/driver/loop_state.hpp"
#include "std/tests/event_channels.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/loop_fixture.hpp"

namespace vorlane_std::driver::loop {
namespace {

using namespace vorlane_core;
using test::send_on;

// The event channels hold 64 events each, enough that no step in these tests drops an event.
class LoopBranches : public ::testing::Test {
protected:
    test::LoopHarness h;
    test::EventChannels events = test::EventChannels::make(64, 64);
    std::unique_ptr<LoopState> s;
    // The interface tasks' ends, by id.
    std::map<InterfaceId, test::Iface> tasks;

    void SetUp() override {
        auto in = h.inputs(false);
        // The event sender moves into the loop state; after this the test only reads events
        // through control_rx.
        in.events.emplace(std::move(events.sender));
        s = std::make_unique<LoopState>(std::move(in));
    }

    // A new-interface message for `id`; the test keeps the task's ends.
    interfaces::InterfaceHandle entry(InterfaceId id, std::size_t capacity = 8) {
        // insert_or_assign replaces any earlier task for the same id, so a second entry for an id
        // gets fresh channel ends. The handle goes to the loop and the test keeps the task's side.
        auto [it, fresh] = tasks.insert_or_assign(id, test::make_iface(id, std::nullopt, capacity));
        return std::move(it->second.handle);
    }
    void attach(InterfaceId id, std::size_t capacity = 8) {
        handle_new_interface(*s, entry(id, capacity));
    }
    std::vector<NodeEvent> control_events() {
        std::vector<NodeEvent> out;
        // Drains everything queued so far, which also clears events left over from earlier steps.
        while (auto e = events.control_rx.try_receive())
            out.push_back(std::move(*e));
        return out;
    }
    sync_ext::TrackedGuard<StdNodeCore> core() { return sync_ext::lock_or_recover(*h.node); }
    // Counts as attached only when both the loop's handle list and the transport's name table hold
    // the id.
    bool attached(InterfaceId id) {
        return interfaces::find_handle(std::span(s->interfaces.handles), id) != nullptr &&
               core()->transport.interface_names.contains(id);
    }
};

TEST_F(LoopBranches, ADisconnectBeforeAttachDropsTheLateNewInterfaceOnce) {
    LogCapture log(kDriverTarget);
    // A disconnect for an id that was never attached is remembered in early_disconnects.
    handle_disconnect(*s, 7);
    EXPECT_TRUE(s->early_disconnects.contains(7));
    // The late new-interface message for that id is consumed instead of attached: the remembered
    // disconnect is cleared, the log names the interface unknown and the task's channels are
    // closed.
    handle_new_interface(*s, entry(7));
    EXPECT_FALSE(attached(7));
    EXPECT_TRUE(s->early_disconnects.empty());
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{"warn vorlane_std::driver: Interface 7 (unknown) disconnected"}));
    // The late message closed the task's channels.
    EXPECT_TRUE(tasks.at(7).task_inbound.try_send(Bytes{1}) == channel::SendResult::Closed);

    // The remembered disconnect was used up once, so a second new-interface message for id 7
    // attaches normally under the name iface_7.
    handle_new_interface(*s, entry(7));
    EXPECT_TRUE(attached(7));
    EXPECT_EQ(log.lines().back(), "info vorlane_std::driver: New connection: iface_7 (7)");
}

TEST_F(LoopBranches, InputTakesDisconnectsFirstThenOneFramePerInterfaceInRotation) {
    attach(1);
    attach(2);
    // Two frames are queued on each interface before the queued disconnect of id 9.
    for (std::uint8_t i = 0; i < 2; ++i) {
        ASSERT_EQ(tasks.at(1).task_inbound.try_send(Bytes{1, i}), channel::SendResult::Sent);
        ASSERT_EQ(tasks.at(2).task_inbound.try_send(Bytes{2, i}), channel::SendResult::Sent);
    }
    ASSERT_EQ(h.channels.senders.disconnected.try_send(9), channel::SendResult::Sent);
    std::vector<std::pair<InterfaceId, std::optional<Bytes>>> seen;
    while (auto in = take_interface_input(*s))
        seen.emplace_back(in->interface, in->frame);
    using Seen = std::vector<std::pair<InterfaceId, std::optional<Bytes>>>;
    // Disconnects come first, with no frame; after that the loop takes one frame per interface in
    // turn, not all of interface 1's frames before interface 2's.
    EXPECT_EQ(seen, (Seen{{9, std::nullopt},
                          {1, Bytes{1, 0}},
                          {2, Bytes{2, 0}},
                          {1, Bytes{1, 1}},
                          {2, Bytes{2, 1}}}));
}

TEST_F(LoopBranches, AClosedInboundChannelIsThatInterfacesDisconnect) {
    attach(1);
    attach(2);
    { auto gone = std::move(tasks.at(2).task_inbound); }
    auto in = take_interface_input(*s);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->interface, 2u);
    EXPECT_FALSE(in->frame.has_value());
    handle_disconnect(*s, 2);
    EXPECT_FALSE(attached(2));
    EXPECT_TRUE(attached(1));
    // A disconnect also removes the interface's statistics entry.
    EXPECT_FALSE(sync_ext::lock_or_recover(*h.statistics)->contains(2));
    // Interface 1 has nothing queued and interface 2 is gone, so there is no more input.
    EXPECT_FALSE(take_interface_input(*s).has_value());
}

TEST_F(LoopBranches, RetryFramesLostOnDisconnectGiveOneWarningAndOneFramesDropped) {
    // With capacity 1, the first frame fills interface 1's channel and the other three go to its
    // retry queue.
    attach(1, 1);
    attach(2, 1);
    NodeOutput frames;
    frames.actions = {send_on(1, 1), send_on(1, 2), send_on(1, 3), send_on(1, 4)};
    s->dispatch(std::move(frames));
    ASSERT_EQ(s->retry.queues.at(1).size(), 3u);
    // Discards the events raised by dispatch so that only the disconnect's events are counted
    // below.
    control_events();

    LogCapture log(kDriverTarget, log::Level::Warn);
    handle_disconnect(*s, 1);
    // Interface 2 has no retry queue, so its disconnect adds no warning and no FramesDropped
    // event.
    handle_disconnect(*s, 2);
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("destroyed 3 queued frame(s) on disconnect") !=
                                       std::string::npos;
                            }),
              1);
    std::vector<driver_event::FramesDropped> dropped;
    for (auto& e : control_events())
        if (auto* d = std::get_if<driver_event::FramesDropped>(&e)) dropped.push_back(*d);
    // One FramesDropped for interface 1 carries all three lost frames, with
    // kFramesLostWithRetryQueue as its third field.
    EXPECT_EQ(dropped,
              (std::vector<driver_event::FramesDropped>{{1, 3, kFramesLostWithRetryQueue}}));
}

TEST_F(LoopBranches, NewInterfacesFillTheTransportTables) {
    struct Case {
        std::uint8_t mode;
        std::uint8_t kind;
        bool mode_stored;
        bool kind_stored;
    };
    // Mode 1 and kind 11 are not stored, while modes 2 and 4 and kind 0 are. MTU and bitrate are
    // stored in every case, and accepts_inbound false puts the id into ingress_control_off.
    const Case cases[] = {{1, 11, false, false}, {2, 0, true, true}, {4, 11, true, false}};
    InterfaceId id = 10;
    // An entry whose spawn function sets neither is a Full interface of unknown kind.
    handle_new_interface(*s, entry(id));
    EXPECT_FALSE(core()->transport.interface_modes.contains(id));
    EXPECT_FALSE(core()->transport.interface_kinds.contains(id));
    for (const Case& c : cases) {
        auto e = entry(++id);
        e.info.mode = c.mode;
        e.info.kind = c.kind;
        e.info.hw_mtu = 1196;
        e.info.bitrate = 9600;
        e.info.accepts_inbound = false;
        handle_new_interface(*s, std::move(e));
        auto g = core();
        EXPECT_EQ(g->transport.interface_modes.contains(id), c.mode_stored) << int(c.mode);
        EXPECT_EQ(g->transport.interface_kinds.contains(id), c.kind_stored) << int(c.kind);
        EXPECT_EQ(g->transport.hardware_mtu.at(id), 1196u);
        EXPECT_EQ(g->transport.announce_airtime.at(id).bitrate, 9600u);
        EXPECT_TRUE(g->transport.ingress_control_off.contains(id));
    }
}

TEST_F(LoopBranches, ALocalClientIsAttachedWithoutInterfaceUp) {
    SeededRandom rng(8);
    Destination dest = *Destination::create(Identity::from_rng(rng), Direction::In,
                                            DestinationType::Single, "app", {"inbox"});
    {
        auto g = core();
        g->register_destination(dest);
        ASSERT_TRUE(g->announce(dest.hash, std::nullopt).has_value());
    }
    // The destination was already announced. A local client gets no interface-up re-announce,
    // while an ordinary interface gets one frame.
    auto local = entry(1);
    local.info.local_client = true;
    handle_new_interface(*s, std::move(local));
    attach(2);
    EXPECT_TRUE(core()->transport.local_client_interfaces.contains(1));
    EXPECT_EQ(tasks.at(1).queued(), 0u);
    // Interface up re-announced the destination on the other one.
    EXPECT_EQ(tasks.at(2).queued(), 1u);
}

// Local clients come and go at any local program's will, the connections servers accept at
// any remote peer's: each kind's lines share a budget of 20 a minute of its own, the rest only
// counted; every line of the node's own interfaces is written.
TEST_F(LoopBranches, LinesOfLocalClientsAndAcceptedConnectionsAreRateLimited) {
    // Odd ids are local clients and even ids accepted connections, 15 of each. Each kind writes 30
    // lines, a connect and a disconnect per interface, and its budget of 20 allows 10 of each.
    // With interface 100's two lines that makes 21 of each.
    LogCapture log(kDriverTarget);
    for (InterfaceId id = 1; id <= 30; ++id) {
        auto made = entry(id);
        if (id % 2 == 1)
            made.info.local_client = true;
        else
            made.info.accepted = true;
        handle_new_interface(*s, std::move(made));
        handle_disconnect(*s, id);
    }
    attach(100);
    handle_disconnect(*s, 100);
    EXPECT_EQ(log.count("New connection: "), 21u);
    EXPECT_EQ(log.count("Interface "), 21u);
    EXPECT_EQ(log.messages().back(), "Interface 100 (iface_100) disconnected");
}

TEST_F(LoopBranches, AnIfacInterfaceHandsOnItsFramesPlainWhileOthersFillTheKeyCache) {
    SeededRandom rng(9);
    Identity id = Identity::from_rng(rng);
    Destination dest =
        *Destination::create(id, Direction::In, DestinationType::Single, "app", {"inbox"});
    core()->register_destination(dest);
    Identity sender_view = *Identity::from_public_key(id.public_key_bytes());
    const auto frame = [&] {
        Packet p;
        p.packet_type = PacketType::Data;
        p.destination_type = DestinationType::Single;
        p.destination_hash = dest.hash;
        p.payload_data = PacketPayload(*sender_view.encrypt_with_ratchet(
            rng.bytes<32>(), as_bytes("hello"), std::nullopt, rng.bytes<16>()));
        return *p.pack();
    };
    auto with_ifac = entry(1);
    // An interface with access codes is recorded both in the loop's ifac table and in the
    // transport's ifac settings.
    with_ifac.info.ifac = *IfacSettings::derive("net", "pass", 8);
    handle_new_interface(*s, std::move(with_ifac));
    attach(2);
    ASSERT_TRUE(s->ifac.contains(1));
    EXPECT_TRUE(core()->transport.ifac_settings.contains(1));

    // A frame from an access-code interface is handed on without a key lookup, so the cache stays
    // empty; the same frame from interface 2 fills it.
    handle_frame(*s, 1, frame());
    EXPECT_EQ(s->keys.size(), 0u);
    handle_frame(*s, 2, frame());
    EXPECT_TRUE(s->keys.contains(dest.hash));
}

TEST_F(LoopBranches, PeerCountsFollowUpAndLostAndTheTransportMirrorsThem) {
    // The wall clock is set inside the window clock_usable accepts.
    h.clock->manual()->set_wall_secs(1'893'456'000);
    const Hash16 peer{};
    const auto event = [&](InterfaceId i, PeerEvent::Kind k) {
        handle_peer_event(*s, PeerEvent{i, k, peer});
    };
    // Up twice and lost once leaves 1, both in the loop and in the transport.
    event(1, PeerEvent::Kind::Up);
    event(1, PeerEvent::Kind::Up);
    event(1, PeerEvent::Kind::Lost);
    EXPECT_EQ(s->peer_counts.at(1), 1u);
    EXPECT_EQ(core()->transport.peer_counts.at(1), 1u);
    // A loss with no earlier up stays at 0 in the loop, and the transport holds no entry for a
    // zero count.
    event(2, PeerEvent::Kind::Lost);
    EXPECT_EQ(s->peer_counts.at(2), 0u);
    EXPECT_FALSE(core()->transport.peer_counts.contains(2));
    // Dropping to zero removes the transport's entry rather than storing 0.
    event(1, PeerEvent::Kind::Lost);
    EXPECT_FALSE(core()->transport.peer_counts.contains(1));
}

TEST(LoopClockRule, TheWallClockWindowWithoutATimeAnchor) {
    using Wall = std::optional<std::pair<std::uint64_t, std::uint32_t>>;
    struct Case {
        std::uint8_t anchor;
        Wall wall;
        bool usable;
    };
    // With anchor 4 the wall time must lie between 1,791,397,216 and 7,258,118,400 inclusive, one
    // second either side fails, and no wall time fails. Anchors 1 and 0 pass here even with an
    // early wall time or none at all.
    const Case cases[] = {
        {4, Wall{{1'735'689'600, 0}}, false},  // 2025-01-01
        {4, Wall{{1'893'456'000, 0}}, true},   // 2030-01-01
        {4, Wall{{1'791'397'216, 0}}, true},   // the first usable second
        {4, Wall{{1'791'397'215, 0}}, false},
        {4, Wall{{7'258'118'400, 0}}, true},  // 2200-01-01 00:00:00
        {4, Wall{{7'258'118'401, 0}}, false},
        {4, std::nullopt, false},  // before the epoch
        {1, Wall{{1'735'689'600, 0}}, true},
        {0, std::nullopt, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clock_usable(c.anchor, c.wall), c.usable)
            << int(c.anchor) << " " << (c.wall ? c.wall->first : 0);
}

TEST_F(LoopBranches, APeerUpWithoutAUsableClockIsWithheld) {
    // Sets the wall clock, raises a peer up and returns the reason field of any ANNOUNCE_WITHHELD
    // log event, or an empty string if none was logged. Each call passes a different first byte
    // for the peer.
    const auto withheld = [&](std::uint64_t wall, std::uint8_t peer_byte) {
        h.clock->manual()->set_wall_secs(wall);
        LogCapture log(std::vector<std::string>{std::string(kDriverTarget)}, log::Level::Debug);
        Hash16 peer{};
        peer[0] = peer_byte;
        handle_peer_event(*s, PeerEvent{1, PeerEvent::Kind::Up, peer});
        for (const auto& e : log.events())
            if (e.kind == "ANNOUNCE_WITHHELD")
                for (const auto& [k, v] : e.fields)
                    if (k == "reason") return v;
        return std::string();
    };
    // A wall time below the window withholds the announce with reason no-clock; a time inside it
    // withholds nothing.
    EXPECT_EQ(withheld(1'735'689'600, 1), "no-clock");
    EXPECT_EQ(withheld(1'893'456'000, 2), "");
}

}  // namespace
}  // namespace vorlane_std::driver::loop
