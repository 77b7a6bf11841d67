/*
 * Unit tests for the transport core, each building a Transport from the TransportWorld harness,
 * driving one area directly and checking counters, queued transmit actions, emitted events and log
 * lines. The areas are wall-clock checks, send result codes, drop accounting, the interface tables
 * and their removal steps, tunnel voiding, path removal via a peer, announce gating by interface
 * mode, and frame_for_interface fanning actions out to InterfaceHandle objects. WarnCapture and
 * EventCaptureGuard are scoped, so the warnings and events a test checks are only those produced
 * while the guard lives.
 */
#include <gtest/gtest.h>

#include "core/src/crypto/sha256.hpp"
#include "core/src/transport/framing.hpp"
#include "core/tests/transport_harness.hpp"

using namespace vorlane_core;
using namespace vorlane_core::test;

namespace {

// Records each text log line as "level target message" so tests can count warnings and search them
// for substrings.
class TextCapture : public log::TextSink {
public:
    std::vector<std::string> lines;
    void write(std::string_view target, log::Level level, std::string_view message) override {
        lines.push_back(fmt::format("{} {} {}", log::level_name(level), target, message));
    }
};

// Routes the log text sink into a fresh TextCapture and raises the transport target to Warn for
// the guard's lifetime. The destructor turns the target back Off and clears the sink, so later
// tests see no leftover output. Warnings raised before the guard is built, such as during
// w.make(), are not captured.
struct WarnCapture {
    std::shared_ptr<TextCapture> text = std::make_shared<TextCapture>();
    WarnCapture() {
        log::set_text_sink(text);
        log::target(kTransportTarget).set_level(log::Level::Warn);
    }
    ~WarnCapture() {
        log::target(kTransportTarget).set_level(log::Level::Off);
        log::set_text_sink(nullptr);
    }
};

TEST(Transport, WellKnownDestinations) {
    TransportWorld w;
    Transport t = w.make();
    // The path-request destination is derived in two hashing steps: the first 10 bytes of the name
    // hash are hashed again, and the first 16 bytes of that result must match the transport's
    // field.
    auto nh = crypto::sha256(as_bytes("vozurerezozu.path.request"));
    auto expect = crypto::sha256(ByteView(nh).first(10));
    EXPECT_EQ(t.path_request_destination.hex(), to_hex(ByteView(expect).first(16)));
    EXPECT_EQ(t.tunnel_synthesize_destination,
              destination_hash_from_name(name_hash("vozurerezozu", {"tunnel", "synthesize"})));
}

TEST(Transport, CheckWallClock) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> wall;
        std::optional<Transport::WallClockAnchor> anchor;
        std::uint64_t now_ms;
        std::uint64_t expect;
        bool warns;
    };
    // Values from 1'791'397'216 to 7'258'118'400 inclusive pass silently. Values outside that
    // window come back unchanged but warn, and anything above 40 bits is clamped to
    // kMaxEmissionTime. With no clock and no anchor, now_ms 5'000 gives the window start plus 5
    // seconds, 1'791'397'221. With anchor {1'800'000'000, 10'000}, now 12'500 is 2'500 ms later
    // and gives +2 whole seconds. A now earlier than the anchor stays at the anchor value, and an
    // addition that would overflow saturates at the cap.
    const Case cases[] = {
        {"just below the window", 1'791'397'215, {}, 0, 1'791'397'215, true},
        {"window start", 1'791'397'216, {}, 0, 1'791'397'216, false},
        {"window end", 7'258'118'400, {}, 0, 7'258'118'400, false},
        {"past the window", 7'258'118'401, {}, 0, 7'258'118'401, true},
        {"no clock, no anchor", std::nullopt, {}, 5'000, 1'791'397'221, false},
        {"anchor, earlier now",
         std::nullopt,
         {{1'800'000'000, 10'000}},
         9'000,
         1'800'000'000,
         false},
        {"anchor", std::nullopt, {{1'800'000'000, 10'000}}, 12'500, 1'800'000'002, false},
        {"anchor saturates", std::nullopt, {{UINT64_MAX - 1, 0}}, 10'000, kMaxEmissionTime, false},
        {"capped at 40 bits", std::uint64_t{1} << 41, {}, 0, kMaxEmissionTime, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransportWorld w;
        w.time->set_wall_secs(c.wall);
        Transport t = w.make();
        t.wall_clock_anchor = c.anchor;
        WarnCapture warn;
        // Called twice on the same Transport so the following assertion can prove the
        // implausible-clock warning fires only on the first call.
        EXPECT_EQ(t.check_wall_clock(c.now_ms), c.expect);
        EXPECT_EQ(t.check_wall_clock(c.now_ms), c.expect);
        ASSERT_EQ(warn.text->lines.size(), c.warns ? 1u : 0u) << "the warning is given once";
        if (c.warns) {
            EXPECT_NE(warn.text->lines[0].find("wall clock is implausible"), std::string::npos);
            EXPECT_NE(warn.text->lines[0].find(fmt::format("wall_unix_secs={}", *c.wall)),
                      std::string::npos);
        }
    }
}

TEST(Transport, SendResultCodes) {
    // The asserted mapping: a success value gives 255, no_path 13, pacing_delay 14, a packet error
    // 15, and the two announce error kinds 0 and 12.
    EXPECT_EQ(send_result_code(TransportSendResult{}), 255);
    EXPECT_EQ(send_result_code(std::unexpected(TransportSendError::no_path())), 13);
    EXPECT_EQ(send_result_code(std::unexpected(TransportSendError::pacing_delay(1500))), 14);
    EXPECT_EQ(send_result_code(std::unexpected(TransportSendError(PacketError::TooShort))), 15);
    EXPECT_EQ(send_result_code(std::unexpected(
                  TransportSendError(AnnounceError(AnnounceErrorKind::PayloadTooShort)))),
              0);
    EXPECT_EQ(send_result_code(std::unexpected(TransportSendError(
                  AnnounceError(AnnounceErrorKind::ExplicitHashCannotAnnounce)))),
              12);
}

TEST(DropAccounting, RecordDropCountsNotifiesAndRecords) {
    TransportWorld w;
    Transport t = w.make();
    t.register_interface(3, "tcp0");
    EventCaptureGuard cap;
    Packet p = *Packet::unpack(data_packet(dest_hash(0xAB), 10, 4));

    // A nullopt hash marks a locally originated packet; it is logged with ph "local" and its event
    // carries no hash.
    t.record_drop(std::nullopt, p, 3, DropReason::NoPath);
    auto h = packet_hash(*p.pack());
    // Interface 9 was never registered, so its log name falls back to the bare number "9".
    t.record_drop(h, p, 9, DropReason::UnknownContext);
    // log_packet_drop writes a PKT_DROP log line only. It changes no counters and queues no event,
    // which is why the checks below expect three log lines but two events.
    t.log_packet_drop(h, p, 3, DropReason::Duplicate);

    EXPECT_EQ(t.counters.total_drops, 2u);
    EXPECT_EQ(t.counters.drops[static_cast<std::size_t>(DropReason::NoPath)], 1u);
    // Checks the slot of the second recorded reason by its raw index.
    EXPECT_EQ(t.counters.drops[18], 1u);
    EXPECT_EQ(t.counters.drops[static_cast<std::size_t>(DropReason::Duplicate)], 0u)
        << "logging alone counts nothing";

    auto events = t.take_events();
    ASSERT_EQ(events.size(), 2u);
    auto& first = std::get<transport_event::PacketDropped>(events[0]);
    EXPECT_FALSE(first.ph);
    EXPECT_EQ(first.hops, 4);
    EXPECT_EQ(first.interface, 3u);
    auto& second = std::get<transport_event::PacketDropped>(events[1]);
    EXPECT_EQ(second.reason, DropReason::UnknownContext);
    ASSERT_TRUE(second.ph);
    // The event hash is the first 8 bytes of the full packet hash, printed as 16 hex digits.
    EXPECT_EQ(fmt::format("{:016x}", *second.ph), to_hex(ByteView(h).first(8)));

    auto drops = cap->of_kind("PKT_DROP");
    ASSERT_EQ(drops.size(), 3u);
    EXPECT_EQ(drops[0].target, "vorlane_core::pkt");
    EXPECT_EQ(drops[0].field("ph"), "local");
    EXPECT_EQ(drops[0].field("iface_in"), "tcp0");
    EXPECT_EQ(drops[0].field("reason"), "no-path");
    EXPECT_EQ(drops[0].field("type"), "Data");
    EXPECT_EQ(drops[0].field("dst"), dest_hash(0xAB).hex());
    EXPECT_EQ(drops[1].field("iface_in"), "9");
    EXPECT_EQ(drops[1].field("reason"), "unknown-context");
    EXPECT_EQ(drops[2].field("reason"), "duplicate");
    std::vector<std::string> order;
    for (const auto& [n, v] : drops[0].fields)
        order.push_back(n);
    // Every PKT_DROP line keeps this fixed field order.
    EXPECT_EQ(order, (std::vector<std::string>{"ph", "dst", "type", "hops", "iface_in", "reason"}));
}

TEST(InterfaceRecords, ModeNames) {
    struct Case {
        const char* text;
        std::uint8_t mode;
    };
    // Names are matched after trimming and without regard to case, and an unrecognised or empty
    // name gives 0. For example, "Access_Point" and "accesspoint" both give 3, while
    // "point_to_point" gives 0.
    for (auto c : std::vector<Case>{{"  Access_Point \t", 3},
                                    {"PTP", 2},
                                    {"point_to_point", 0},
                                    {"", 0},
                                    {"full", 1},
                                    {"\xc2\xa0gw\xe3\x80\x80", 6},
                                    {"Boundary", 5},
                                    {"roaming", 4},
                                    {"accesspoint", 3}})
        EXPECT_EQ(interface_mode_from_name(c.text), c.mode) << c.text;
    EXPECT_EQ(interface_mode_display_name(2), "Point-to-Point");
    EXPECT_EQ(interface_kind_from_type_name("AX25KISSInterface"), 5);
    EXPECT_EQ(interface_kind_from_type_name("WeirdInterface"), kInterfaceKindNone);
}

TEST(InterfaceRecords, SettingsAndRemoval) {
    TransportWorld w;
    Transport t = w.make();
    w.time->set_monotonic_ms(1000);
    t.register_interface(1, "a");
    w.time->set_monotonic_ms(5000);
    // Registering an id a second time replaces its name but keeps the original registered_at of
    // 1000, not 5000.
    t.register_interface(1, "b");
    EXPECT_EQ(t.interface_names[1], "b");
    EXPECT_EQ(t.ingress_records[1].registered_at, 1000u) << "re-registering keeps the first time";

    t.set_interface_mode(1, 4);
    // Mode 1 is stored by removing the entry, and interface_mode reports 1 for an id with no
    // entry.
    t.set_interface_mode(1, 1);
    EXPECT_FALSE(t.interface_modes.contains(1));
    EXPECT_EQ(t.interface_mode(1), 1);

    // A bitrate of 0 creates no airtime record.
    t.set_interface_bitrate(2, 0);
    EXPECT_FALSE(t.announce_airtime.contains(2));
    t.set_interface_bitrate(2, 1200);
    t.announce_airtime[2].cap = 10;
    for (std::uint8_t d = 1; d <= 3; ++d)
        t.announce_airtime[2].queue.push_back({Bytes(10, d), dest_hash(d), 0, 0, {}, 1});
    // Changing the bitrate empties the queued announces and recomputes cap from the new rate, here
    // from 10 to 2.
    t.set_interface_bitrate(2, 9600);
    EXPECT_TRUE(t.announce_airtime[2].queue.empty());
    EXPECT_EQ(t.announce_airtime[2].cap, 2u);
    EXPECT_EQ(t.announce_airtime[2].bitrate, 9600u);

    t.set_interface_ingress_control(1, false);
    // Turning ingress control back on removes the id from the off set, so only non-default
    // settings are stored.
    t.set_interface_ingress_control(1, true);
    EXPECT_FALSE(t.ingress_control_off.contains(1));
    t.set_interface_egress_control(1, true);
    EXPECT_TRUE(t.egress_control_on.contains(1));

    t.announces_received[1].push(5);
    t.held_announces[1][dest_hash(1)] = {};
    // Purging clears every per-interface table checked here but leaves the name, so the id still
    // prints.
    t.purge_interface_tables(1);
    EXPECT_FALSE(t.announces_received.contains(1));
    EXPECT_FALSE(t.held_announces.contains(1));
    EXPECT_FALSE(t.ingress_records.contains(1));
    EXPECT_FALSE(t.egress_control_on.contains(1));
    EXPECT_EQ(t.interface_names[1], "b") << "the name stays";
}

// Connections come and go under fresh ids. One that went down is no longer a target of
// anything sent to every interface, and its name stays printable for a while.
TEST(InterfaceRecords, DepartedInterfacesAreNoLongerServed) {
    TransportWorld w;
    Transport t = w.make(transport_node());
    t.register_interface(1, "radio");
    t.register_interface(2, "lan");
    t.set_interface_bitrate(1, 9600);
    constexpr InterfaceId kFirstGone = 100;
    // Runs ten more connect/disconnect cycles than the departed-name store holds, which forces the
    // oldest departed names to be evicted.
    const InterfaceId kCycles = DepartedInterfaceNames::kCapacity + 10;
    for (InterfaceId id = kFirstGone; id < kFirstGone + kCycles; ++id) {
        t.register_interface(id, fmt::format("tcp{}", id));
        // The interface-down hook's transport steps, in order.
        t.void_tunnels_on_interface(id);
        // The remaining steps run in the same order as the interface-down hook; interface_names is
        // checked afterwards to confirm that only the two live ids remain.
        t.remove_interface_bitrate(id);
        t.purge_interface_tables(id);
        t.remove_interface_record(id);
    }
    EXPECT_EQ(t.interface_names.size(), 2u);

    // A relayed announce goes to the two live interfaces only, and only they get a ring.
    Announcer a(w.rng);
    // The announce arrives on interface 2. The 1'000 ms advance plus run_jobs then lets the
    // rebroadcast fire, and the earlier take_transmit discards anything queued on receipt.
    ASSERT_TRUE(receive(t, 2, a.announce(w.rng, 1'800'000'000, 1)));
    t.take_transmit();
    w.time->advance_ms(1'000);
    t.run_jobs();
    std::vector<InterfaceId> targets;
    for (const auto& action : t.take_transmit())
        targets.push_back(std::get<transmit::SendOnInterface>(action).interface);
    // The rebroadcast also targets interface 2, the one it came in on, and none of the departed
    // ids.
    EXPECT_EQ(targets, (std::vector<InterfaceId>{1, 2}));
    t.note_path_request_broadcast(std::nullopt, {});
    // No announce or path-request ring may exist for a departed id, all of which are at least
    // kFirstGone.
    for (const auto* rings : {&t.announce_transmissions, &t.path_requests_sent})
        for (const auto& [id, ring] : *rings)
            EXPECT_LT(id, kFirstGone);

    // The latest departures still print by name; the oldest ones are forgotten.
    const InterfaceId last = kFirstGone + kCycles - 1;
    EXPECT_EQ(t.iface_log_name(last), fmt::format("tcp{}", last));
    EXPECT_EQ(t.iface_event_name(last), fmt::format("tcp{}", last));
    EXPECT_EQ(t.interface_name(last), fmt::format("tcp{}", last));
    // Id 100 was evicted from the departed store, so it prints in the "iface:<id>" fallback form.
    EXPECT_EQ(t.iface_log_name(kFirstGone), "iface:100");
    EXPECT_EQ(t.departed_interface_names.size(), DepartedInterfaceNames::kCapacity);
    // interface_name_rows lists live interfaces only, not departed ones.
    EXPECT_EQ(t.interface_name_rows().size(), 2u);

    // Coming back under the same id makes it live again.
    t.register_interface(last, "again");
    EXPECT_EQ(t.interface_names.size(), 3u);
    EXPECT_EQ(t.departed_interface_names.find(last), nullptr);
    EXPECT_EQ(t.iface_log_name(last), "again");
}

TEST(InterfaceRecords, VoidTunnels) {
    TransportWorld w;
    Transport t = w.make();
    EventCaptureGuard cap;
    // With no tunnel bound to interface 4, voiding it emits no event.
    t.void_tunnels_on_interface(4);
    EXPECT_TRUE(cap->of_kind("TUNNEL_VOIDED").empty());
    TunnelId id{};
    id[0] = 0x77;
    t.tunnels.bind(id, 4, 1000);
    t.tunnels.store_path(id, dest_hash(2), {});
    t.interface_tunnels[4] = id;
    t.void_tunnels_on_interface(4);
    // Voiding clears only the tunnel's interface binding; the tunnel and its stored paths are
    // kept.
    EXPECT_FALSE(t.tunnels.find(id)->interface);
    EXPECT_EQ(t.tunnels.find(id)->paths.size(), 1u) << "the tunnel and its paths stay";
    ASSERT_EQ(cap->of_kind("TUNNEL_VOIDED").size(), 1u);
    EXPECT_EQ(cap->of_kind("TUNNEL_VOIDED")[0].field("tunnel"), to_hex(id));

    // The same tunnel synthesized again on interface 5: interface 4 going down later must
    // not unbind it from 5.
    t.tunnels.bind(id, 5, 1000);
    t.interface_tunnels[4] = id;
    t.interface_tunnels[5] = id;
    // The tunnel is now bound to 5, so voiding 4 only drops the stale interface_tunnels entry. It
    // leaves the binding alone and emits no second TUNNEL_VOIDED.
    t.void_tunnels_on_interface(4);
    EXPECT_EQ(t.tunnels.find(id)->interface, 5u);
    EXPECT_FALSE(t.interface_tunnels.contains(4));
    EXPECT_EQ(cap->of_kind("TUNNEL_VOIDED").size(), 1u);
}

TEST(InterfaceRecords, RemovePathsViaPeer) {
    TransportWorld w;
    Transport t = w.make();
    TransportId peer;
    peer.bytes.fill(0x99);
    auto path = [&](InterfaceId iface, std::optional<TransportId> next_hop) {
        PathEntry e;
        e.interface = iface;
        e.next_hop = next_hop;
        e.expires = 1'000'000;
        return e;
    };
    t.storage.insert_path(dest_hash(1), path(1, peer));
    t.storage.insert_path(dest_hash(2), path(2, peer));          // same next hop, other interface
    t.storage.insert_path(dest_hash(3), path(1, std::nullopt));  // direct, no announce cached
    // Direct, and the cached announce's identity is the peer itself.
    SeededRandom rng(3);
    // The seeded RNG makes this identity repeatable; its hash, peer2, becomes the peer matched
    // through the cached announce.
    Identity peer_id = Identity::from_rng(rng);
    Destination d =
        *Destination::create(peer_id, Direction::In, DestinationType::Single, "app", {"x"});
    Packet announce = *d.announce(std::nullopt, rng, 0, 1'800'000'000);
    t.storage.insert_path(d.hash, path(1, std::nullopt));
    t.storage.insert_cached_announce(d.hash, *announce.pack());
    TransportId peer2 = peer_id.hash();

    // Only paths on interface 1 are removed. A path counts as via the peer when its next hop
    // equals the peer, or when it is direct and its cached announce's identity hashes to the peer.
    // dest 2 is on another interface and dest 3 has no cached announce, so both remain.
    auto removed = t.remove_paths_via_peer(1, peer);
    EXPECT_EQ(removed, std::vector<DestinationHash>{dest_hash(1)});
    EXPECT_TRUE(t.storage.get_path(dest_hash(2)));
    EXPECT_TRUE(t.storage.get_path(dest_hash(3)));
    EXPECT_EQ(t.remove_paths_via_peer(1, peer2), std::vector<DestinationHash>{d.hash});
}

// Builds a packed Announce with a 150-byte payload of 0x01 bytes. It is only used where the
// broadcast skip logic looks at the packet type and destination.
Bytes announce_like(const DestinationHash& d) {
    Packet p;
    p.packet_type = PacketType::Announce;
    p.destination_hash = d;
    p.payload_data = PacketPayload(Bytes(150, 1));
    return *p.pack();
}

TEST(Sending, QueueAndCounters) {
    TransportWorld w;
    Transport t = w.make();
    EventCaptureGuard cap;
    // Queuing with send_on_interface does not count toward packets_sent; the raw send on the next
    // lines does count. A one-byte buffer is still queued and logged, with hops 0 and len 1.
    t.send_on_interface(1, Bytes{0x01}, std::nullopt, std::nullopt);
    t.send_on_interface(1, data_packet(dest_hash(1), 5), std::nullopt, std::nullopt);
    EXPECT_EQ(t.counters.packets_sent, 0u);
    EXPECT_TRUE(t.send_raw_on_interface(2, Bytes{1, 2, 3}, 0xAB, std::nullopt));
    EXPECT_EQ(t.counters.packets_sent, 1u);
    auto q = t.take_transmit();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(std::get<transmit::SendOnInterface>(q[0]).data, Bytes{0x01});
    auto tx = cap->of_kind("PKT_TX");
    ASSERT_EQ(tx.size(), 3u);
    EXPECT_EQ(tx[0].field("hops"), "0");
    EXPECT_EQ(tx[0].field("len"), "1");
    // The explicit hash 0xAB is logged as the packet hash instead of one computed from the bytes.
    EXPECT_EQ(tx[2].field("ph"), "00000000000000ab") << "the caller's hash is used";
}

TEST(Sending, BroadcastEntersDuplicateFilterEachTime) {
    TransportWorld w;
    Transport t = w.make();
    Bytes pkt = data_packet(dest_hash(1), 5);
    // Every broadcast adds the packet hash to the duplicate filter and is counted and queued, even
    // when the same bytes are broadcast again.
    t.broadcast(pkt);
    EXPECT_TRUE(t.storage.has_packet_hash(packet_hash(pkt)));
    t.broadcast(pkt);
    EXPECT_EQ(t.counters.packets_sent, 2u);
    EXPECT_EQ(t.take_transmit().size(), 2u);
}

TEST(Sending, AnnounceSkipByModeAndDutyHold) {
    TransportWorld w;
    Transport t = w.make();
    t.set_interface_mode(1, 3);  // Access Point
    t.set_interface_duty_hold(2, true);
    t.set_interface_mode(2, 6);  // Gateway, and on duty hold
    auto skip_of = [&](const Bytes& pkt) {
        t.broadcast(pkt);
        auto q = t.take_transmit();
        return std::get<transmit::Broadcast>(q.back()).skip;
    };
    // Announces skip Access Point interfaces, and foreign announces also skip interfaces on duty
    // hold. The last action queued is the broadcast inspected.
    EXPECT_EQ(skip_of(announce_like(dest_hash(5))), (std::vector<InterfaceId>{1, 2}));
    EXPECT_TRUE(skip_of(data_packet(dest_hash(5), 3)).empty()) << "data packets are not skipped";
    t.local_destinations.insert(dest_hash(5));
    // Once dest 5 is local, duty hold no longer applies and only the Access Point interface is
    // skipped.
    EXPECT_EQ(skip_of(announce_like(dest_hash(5))), (std::vector<InterfaceId>{1}))
        << "own announces are not held by duty hold";
}

TEST(Sending, RoamingAndBoundaryRules) {
    TransportWorld w;
    Transport t = w.make();
    t.set_interface_mode(10, 4);  // Roaming
    t.set_interface_mode(11, 5);  // Boundary
    t.set_interface_mode(12, 4);  // another Roaming interface paths come in on
    t.set_interface_mode(13, 5);  // a Boundary interface paths come in on
    auto with_path_on = [&](std::uint8_t d, InterfaceId iface) {
        PathEntry e;
        e.interface = iface;
        e.expires = 1'000'000;
        t.storage.insert_path(dest_hash(d), e);
        return dest_hash(d);
    };
    auto full = with_path_on(1, 99);
    auto roaming = with_path_on(2, 12);
    auto boundary = with_path_on(3, 13);
    auto none = dest_hash(4);
    // For a Roaming interface (10), an announce is allowed only if its stored path arrives on an
    // interface that is neither Roaming nor Boundary, or on one with no mode at all. With no path
    // it is allowed only when the third argument is true.
    EXPECT_TRUE(t.announce_allowed_on_interface(10, full, false));
    EXPECT_FALSE(t.announce_allowed_on_interface(10, roaming, false));
    EXPECT_FALSE(t.announce_allowed_on_interface(10, boundary, false));
    EXPECT_FALSE(t.announce_allowed_on_interface(10, none, false));
    EXPECT_TRUE(t.announce_allowed_on_interface(10, none, true));
    // A Boundary interface (11) allows paths arriving via Full or Boundary interfaces and refuses
    // those via Roaming; a missing path is also refused here.
    EXPECT_TRUE(t.announce_allowed_on_interface(11, full, false));
    EXPECT_FALSE(t.announce_allowed_on_interface(11, roaming, false));
    EXPECT_TRUE(t.announce_allowed_on_interface(11, boundary, false));
    EXPECT_FALSE(t.announce_allowed_on_interface(11, none, false));
    EXPECT_TRUE(t.announce_allowed_on_interface(99, none, false)) << "no mode: allowed";
    t.set_interface_mode(14, 0);
    // Mode 0 refuses the announce even when the third argument is true.
    EXPECT_FALSE(t.announce_allowed_on_interface(14, full, true)) << "unknown mode word";
}

// Test double for an interface. send records each frame with its targeted flag and returns the
// outcome fixed at construction. origin records the frame as offered with targeted false and
// always returns Queued.
class FakeHandle : public InterfaceHandle {
public:
    FakeHandle(InterfaceId id, SendOutcome outcome) : id_(id), outcome_(outcome) {}
    InterfaceId id() const override { return id_; }
    SendOutcome send(ByteView data, const std::optional<TransportId>& via, bool targeted) override {
        sent.push_back({to_bytes(data), via, targeted});
        return outcome_;
    }
    SendOutcome origin(ByteView data, const std::optional<TransportId>& via, bool) override {
        offered.push_back({to_bytes(data), via, false});
        return SendOutcome::Queued;
    }
    struct Frame {
        Bytes data;
        std::optional<TransportId> via;
        bool targeted;
    };
    std::vector<Frame> sent, offered;

private:
    InterfaceId id_;
    SendOutcome outcome_;
};

TEST(FrameForInterface, TargetedSendsAndFailures) {
    FakeHandle ok(1, SendOutcome::Queued), full(2, SendOutcome::BufferFull),
        gone(3, SendOutcome::Disconnected);
    InterfaceHandle* handles[] = {&ok, &full, &gone};
    TransportId via;
    via.bytes.fill(4);
    std::vector<TransmitAction> actions;
    actions.emplace_back(transmit::SendOnInterface{1, Bytes{1, 2, 3}, via});
    actions.emplace_back(transmit::SendOnInterface{2, Bytes{4, 5, 6}, std::nullopt});
    actions.emplace_back(transmit::SendOnInterface{3, Bytes{7, 8, 9}, std::nullopt});
    actions.emplace_back(transmit::SendOnInterface{8, Bytes{0}, std::nullopt});
    // Per action: the send to handle 1 is targeted and carries via. BufferFull records failure {2,
    // false} and queues a retry with the same bytes. Disconnected records {3, true} with no retry.
    // Id 8 has no handle, so it becomes a NoSuchInterface drop.
    auto r = frame_for_interface(handles, std::move(actions), {});
    ASSERT_EQ(ok.sent.size(), 1u);
    EXPECT_TRUE(ok.sent[0].targeted);
    EXPECT_EQ(ok.sent[0].via, via);
    EXPECT_EQ(r.failures, (std::vector<SendFailure>{{2, false}, {3, true}}));
    ASSERT_EQ(r.retries.size(), 1u);
    EXPECT_EQ(r.retries[0].interface, 2u);
    EXPECT_EQ(r.retries[0].data, (Bytes{4, 5, 6}));
    ASSERT_EQ(r.drops.size(), 1u);
    EXPECT_EQ(r.drops[0], std::make_pair(InterfaceId{8}, DropReason::NoSuchInterface));
}

TEST(FrameForInterface, BroadcastSkipExceptAndOrigin) {
    FakeHandle a(1, SendOutcome::Queued), b(2, SendOutcome::BufferFull), c(3, SendOutcome::Queued);
    InterfaceHandle* handles[] = {&a, &b, &c};
    std::vector<TransmitAction> actions;
    // The first broadcast skips all three handles and reaches none. The second excludes 3, so a
    // and b get plain sends. The third excludes 3 and skips 1, so b gets a plain send and c,
    // having a via, gets an origin offer instead.
    actions.emplace_back(transmit::Broadcast{std::nullopt, Bytes{1}, {1, 2, 3}, std::nullopt});
    actions.emplace_back(transmit::Broadcast{3, Bytes{2}, {}, std::nullopt});
    TransportId via;
    via.bytes.fill(1);
    actions.emplace_back(transmit::Broadcast{3, Bytes{3}, {1}, via});
    auto r = frame_for_interface(handles, std::move(actions), {});
    EXPECT_EQ(a.sent.size(), 1u);
    EXPECT_FALSE(a.sent[0].targeted);
    EXPECT_EQ(b.sent.size(), 2u);
    EXPECT_TRUE(c.sent.empty()) << "the except interface never gets a plain send";
    ASSERT_EQ(c.offered.size(), 1u);
    EXPECT_EQ(c.offered[0].via, via);
    // b's BufferFull is reported once for each broadcast that reached it.
    EXPECT_EQ(r.failures, (std::vector<SendFailure>{{2, false}, {2, false}}));
    EXPECT_TRUE(r.retries.empty()) << "broadcast frames are never retried";
}

TEST(FrameForInterface, AccessCodesPerInterface) {
    FakeHandle a(1, SendOutcome::Queued), b(2, SendOutcome::Queued), c(3, SendOutcome::Queued);
    InterfaceHandle* handles[] = {&a, &b, &c};
    std::map<InterfaceId, IfacSettings> ifac;
    ifac.emplace(1, *IfacSettings::derive("net", "pw", 8));
    // Settings whose identity cannot sign: applying the code fails for interface 2 only.
    IfacSettings broken = *IfacSettings::derive("net", "pw", 8);
    // Rebuilding the identity from its public key alone leaves it unable to sign, so applying the
    // access code for interface 2 fails.
    broken.identity = *Identity::from_public_key(broken.identity.public_key_bytes());
    ifac.emplace(2, std::move(broken));
    Bytes pkt = data_packet(dest_hash(3), 10);
    std::vector<TransmitAction> actions;
    actions.emplace_back(transmit::Broadcast{std::nullopt, pkt, {}, std::nullopt});
    actions.emplace_back(transmit::SendOnInterface{2, pkt, std::nullopt});
    WarnCapture warn;
    // Handle 1 gets a framed copy that ifac_verify unwraps back to pkt, and handle 3, having no
    // settings, gets pkt as is. Both frames for handle 2 are withheld, each with a warning, and
    // nothing is counted as a failure, drop or retry.
    auto r = frame_for_interface(handles, std::move(actions), ifac);
    ASSERT_EQ(a.sent.size(), 1u);
    EXPECT_EQ(*ifac_verify(ifac.at(1), a.sent[0].data), pkt);
    EXPECT_TRUE(b.sent.empty());
    ASSERT_EQ(c.sent.size(), 1u);
    EXPECT_EQ(c.sent[0].data, pkt);
    EXPECT_TRUE(r.failures.empty() && r.drops.empty() && r.retries.empty());
    EXPECT_EQ(warn.text->lines.size(), 2u);
}

}  // namespace
