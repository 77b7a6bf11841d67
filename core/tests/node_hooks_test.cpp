// The interface and peer hooks: what an interface going down or a shared instance vanishing
// removes, what a new peer is asked for, what a new interface is told, and access codes.
#include <gtest/gtest.h>

#include "core/tests/node_link_harness.hpp"
#include "core/tests/transport_harness.hpp"

namespace vorlane_core::test {
namespace {

using namespace node_event;

// The interface the hooks act on; `kOther` is set up the same way and serves as the control that
// must stay untouched.
constexpr InterfaceId kIface = 7;
constexpr InterfaceId kOther = 8;

// Small, distinct test hashes keyed by a single byte.
DestinationHash dest(std::uint8_t b) {
    return DestinationHash(Hash16{b});
}

// Only paths of more than one hop get a next hop (a fixed 0xEE identity); a one-hop path is
// treated as a direct neighbour.
PathEntry path_on(InterfaceId interface, std::uint8_t hops, std::uint64_t expires) {
    PathEntry p;
    p.interface = interface;
    p.hops = hops;
    p.expires = expires;
    if (hops > 1) p.next_hop = IdentityHash(Hash16{0xEE});
    return p;
}

// The names of the transport's per-interface tables that hold an entry for `id`.
std::set<std::string> tables_with(const Transport& t, InterfaceId id) {
    // Comparing the name sets of two interfaces shows which tables one of them was cleared from
    // while the other kept its entries.
    std::set<std::string> out;
    auto note = [&](bool present, const char* name) {
        if (present) out.insert(name);
    };
    note(t.interface_names.contains(id), "name");
    note(t.interface_modes.contains(id), "mode");
    note(t.interface_kinds.contains(id), "kind");
    note(t.ifac_settings.contains(id), "ifac");
    note(t.hardware_mtu.contains(id), "mtu");
    note(t.announce_airtime.contains(id), "airtime");
    note(t.interface_bitrates.contains(id), "bitrate");
    note(t.rediscovery_interfaces.contains(id), "offline");
    note(t.duty_hold.contains(id), "duty_hold");
    note(t.peer_counts.contains(id), "peers");
    note(t.ingress_control_off.contains(id), "ingress_off");
    note(t.egress_control_on.contains(id), "egress_on");
    note(t.local_client_interfaces.contains(id), "local_client");
    note(t.announces_received.contains(id), "announces_received");
    note(t.announce_transmissions.contains(id), "announce_transmissions");
    note(t.path_requests_received.contains(id), "path_requests_received");
    note(t.path_requests_sent.contains(id), "path_requests_sent");
    note(t.ingress_records.contains(id), "ingress");
    note(t.held_announces.contains(id), "held");
    note(t.pacing.contains(id), "pacing");
    note(t.announce_timing.contains(id), "announce_timing");
    note(t.announce_rate_settings.contains(id), "rate_settings");
    note(t.interface_tunnels.contains(id), "tunnel_in");
    note(t.interface_hashes.contains(id), "interface_hash");
    note(t.synthesized_tunnels.contains(id), "tunnel_out");
    // These two tables are keyed by destination, so an interface's presence is found by scanning
    // the values.
    note(std::any_of(t.path_request_waits.begin(), t.path_request_waits.end(),
                     [&](const auto& w) { return w.second.interface == id; }),
         "path_request_waits");
    note(std::any_of(t.discovery_requesters.begin(), t.discovery_requesters.end(),
                     [&](const auto& r) { return r.second == id; }),
         "discovery_requesters");
    return out;
}

// A node that learned paths to 1 and 2 through kIface and to 3 through kOther, with an entry
// for kIface in every per-interface table.
struct Learned {
    Solo n;
    explicit Learned(NodeCoreConfig config = {}) : n(std::move(config), 1, 10'000) {
        Transport& t = n->transport;
        // Both interfaces get identical entries, so `kOther`'s table set is the full list that
        // `kIface` is measured against.
        for (InterfaceId id : {kIface, kOther}) {
            t.register_interface(id, fmt::format("if{}", id));
            t.set_interface_kind(id, 2);
            t.set_interface_mode(id, static_cast<std::uint8_t>(InterfaceMode::AccessPoint));
            t.set_interface_duty_hold(id, true);
            t.set_interface_bitrate(id, 1200);
            t.set_interface_ingress_control(id, false);
            t.set_interface_egress_control(id, true);
            n->set_interface_record(id, *IfacSettings::derive("net", "pass", 8));
            t.hardware_mtu[id] = 500;
            t.interface_bitrates[id] = 1200;
            t.local_client_interfaces.insert(id);
            t.rediscovery_interfaces.insert(id);
            t.peer_counts[id] = 2;
            t.pacing[id] = 1;
            t.announce_timing[id] = 1;
            t.announce_rate_settings[id] = {};
            t.announces_received[id].push(1);
            t.announce_transmissions[id].push(1);
            t.path_requests_received[id].push(1);
            t.path_requests_sent[id].push(1);
            t.held_announces[id][dest(9)] = HeldAnnounce{};
            t.interface_hashes[id] = Hash32{1};
            t.synthesized_tunnels[id] = TunnelId{};
            t.interface_tunnels[id] = TunnelId{};
            // Keying by 20 + id gives each interface its own wait entry, dest(27) and dest(28).
            t.path_request_waits[dest(static_cast<std::uint8_t>(20 + id))] =
                PathRequestWait{id, 99'000};
            t.discovery_requesters.emplace(dest(9), id);
        }
        // Two paths run through `kIface` (one direct, one three hops) and one runs through
        // `kOther`, all with an expiry far in the future.
        t.storage.insert_path(dest(1), path_on(kIface, 1, 999'999));
        t.storage.insert_path(dest(2), path_on(kIface, 3, 999'999));
        t.storage.insert_path(dest(3), path_on(kOther, 1, 999'999));
        LinkEntry link;
        link.receiving_interface = kIface;
        link.next_hop_interface = kOther;
        // This link spans both interfaces, so it must go when either one is dropped.
        t.storage.insert_link_entry(LinkId(Hash16{5}), link);
        t.storage.insert_reverse_entry(TruncatedHash{6}, ReverseEntry{1, kOther, kIface});
        // A local-client destination bound to `kIface`.
        t.storage.insert_local_client_dest(dest(4), kIface);
    }
};

TEST(NodeHooks, InterfaceDownForgetsPathsThenTheInterface) {
    Learned l;
    Transport& t = l.n->transport;
    // `kOther`'s set is taken as the reference list of every table; the ASSERT checks that
    // `kIface` starts with the same set.
    const auto all_tables = tables_with(t, kOther);
    ASSERT_EQ(tables_with(t, kIface), all_tables);

    const NodeOutput out = l.n->handle_interface_down(kIface);
    // One `PathLost` for each path through `kIface`, followed by `InterfaceDown` as the last
    // event; dest(3) through `kOther` is not reported.
    EXPECT_EQ(out.events, (std::vector<NodeEvent>{PathLost{dest(1)}, PathLost{dest(2)},
                                                  InterfaceDown{kIface}}));
    EXPECT_TRUE(out.actions.empty());
    // The output's deadline equals the node's current `next_deadline()`.
    EXPECT_EQ(out.next_deadline_ms, l.n->next_deadline());
    EXPECT_EQ(tables_with(t, kIface), std::set<std::string>{});
    EXPECT_EQ(tables_with(t, kOther), all_tables) << "another interface keeps everything";
    EXPECT_FALSE(t.storage.get_path(dest(1)));
    EXPECT_TRUE(t.storage.get_path(dest(3)));
    // The link and reverse rows touched `kIface` on one side only, yet both go.
    EXPECT_TRUE(t.link_table_rows().empty());
    EXPECT_TRUE(t.reverse_table_rows().empty());

    // Nothing left to lose: only InterfaceDown.
    EXPECT_EQ(l.n->handle_interface_down(kIface).events,
              (std::vector<NodeEvent>{InterfaceDown{kIface}}));
}

TEST(NodeHooks, SharedInstanceLostDropsWhatItTaughtButKeepsTheInterface) {
    Learned l;
    Transport& t = l.n->transport;
    auto kept = tables_with(t, kIface);
    // Of the per-interface state, only the path-request waits go; the interface keeps its name,
    // mode, access code and the rest.
    kept.erase("path_request_waits");

    const NodeOutput out = l.n->handle_shared_instance_lost(kIface);
    // Unlike interface down, no `InterfaceDown` event follows the lost paths.
    EXPECT_EQ(out.events, (std::vector<NodeEvent>{PathLost{dest(1)}, PathLost{dest(2)}}));
    EXPECT_TRUE(out.actions.empty());
    EXPECT_EQ(tables_with(t, kIface), kept);
    EXPECT_EQ(*t.interface_name(kIface), "if7");
    EXPECT_TRUE(t.link_table_rows().empty());
    EXPECT_TRUE(t.reverse_table_rows().empty());
    EXPECT_TRUE(t.storage.get_path(dest(3)));
}

TEST(NodeHooks, PeerUpPullsOnlyWhatIsNotDirectlyReachableThere) {
    LogCaptureGuard logs({kNodeLogTarget});
    NodeCoreConfig config;
    config.peer_up_pull_list = std::vector<std::string>{
        "pull.direct", "pull.relayed", "pull.expired", "pull.elsewhere", "pull.unknown"};
    Learned l(config);
    Transport& t = l.n->transport;
    const IdentityHash peer(Hash16{0x77});
    auto hash_of = [&](std::string_view name) {
        // The destination hash the peer would hold for each name: the name hashed with no aspects,
        // combined with the peer's identity hash.
        return destination_hash_from_name_and_identity(name_hash(name, {}), peer);
    };
    // Only "pull.direct" is a live one-hop path on the peer's interface. The others are relayed,
    // expired at 10'000, through `kOther`, or (for "pull.unknown") not stored, so those four are
    // pulled.
    t.storage.insert_path(hash_of("pull.direct"), path_on(kIface, 1, 20'000));
    t.storage.insert_path(hash_of("pull.relayed"), path_on(kIface, 2, 20'000));
    t.storage.insert_path(hash_of("pull.expired"), path_on(kIface, 1, 10'000));
    t.storage.insert_path(hash_of("pull.elsewhere"), path_on(kOther, 1, 20'000));
    // Nothing in the way of the requests themselves.
    t.rediscovery_interfaces.clear();
    t.set_interface_egress_control(kIface, false);

    const NodeOutput out = l.n->handle_peer_up(kIface, peer);
    // The log lines show what was pulled and in which order, which follows the config list.
    const auto pulled = logs->matching("pulling path for");
    std::vector<std::string> expected;
    for (auto name : {"pull.relayed", "pull.expired", "pull.elsewhere", "pull.unknown"})
        expected.push_back(
            fmt::format("Peer <{}> up on if7, pulling path for <{}>", peer, hash_of(name)));
    EXPECT_EQ(pulled, expected);
    // Every action is a send on `kIface`; the loop passes trivially if there are none.
    for (const auto& action : out.actions) {
        const auto* s = std::get_if<transmit::SendOnInterface>(&action);
        ASSERT_NE(s, nullptr) << "a pull goes out on the peer's interface only";
        EXPECT_EQ(s->interface, kIface);
    }
    EXPECT_TRUE(logs->matching("re-offered").empty()) << "no stored announce to re-offer";

    // Peer lost: the paths through that peer on that interface go.
    t.storage.insert_path(dest(40), [&] {
        PathEntry p = path_on(kIface, 2, 999'999);
        p.next_hop = peer;
        return p;
    }());
    // Only dest(40) is lost: dest(2) and the relayed pull path also run through `kIface`, but
    // their next hop is the 0xEE identity, not the peer.
    EXPECT_EQ(l.n->handle_peer_lost(kIface, peer).events,
              (std::vector<NodeEvent>{PathLost{dest(40)}}));
}

TEST(NodeHooks, PeerUpLogsTheAnnouncesItReoffered) {
    LogCaptureGuard logs({kNodeLogTarget});
    NodeCoreConfig config;
    config.transport.transport_enabled = true;
    Solo n(std::move(config), 1, 10'000);
    Transport& t = n->transport;
    t.register_interface(kIface, "if7");
    t.register_interface(kOther, "if8");
    const IdentityHash peer(Hash16{0x77});
    SeededRandom rng(3);
    Announcer far(rng, "far");
    // The cached announce and its path through `kOther` are what a peer coming up on `kIface` is
    // offered, so the log reports a count of one.
    t.storage.insert_path(far.hash(), path_entry(kOther, 2));
    t.storage.insert_cached_announce(far.hash(), far.announce(rng, 1'800'000'000, 2));

    n->handle_peer_up(kIface, peer);
    EXPECT_EQ(logs->matching("re-offered"),
              (std::vector<std::string>{
                  fmt::format("Peer <{}> up on if7, re-offered 1 stored announces", peer)}));
}

TEST(NodeHooks, InterfaceUpReannouncesOwnThenLocalClientAnnounces) {
    Solo n({}, 1, 10'000);
    n->transport.register_interface(kIface, "if7");
    const Identity identity = Identity::from_rng(*n->rng);
    Destination announced =
        *Destination::create(identity, Direction::In, DestinationType::Single, "up", {"a"});
    // Registered but never announced, so it has no cached announce and is not re-sent when the
    // interface comes up.
    Destination silent =
        *Destination::create(identity, Direction::In, DestinationType::Single, "up", {"b"});
    const DestinationHash own = announced.hash;
    n->register_destination(std::move(announced));
    n->register_destination(std::move(silent));
    ASSERT_TRUE(n->announce(own, std::nullopt));
    const Bytes before = *n->transport.storage.get_cached_announce(own);

    const Bytes client_announce{0x01, 0x02, 0x03};
    // dest(50) has a cached announce and is known to a local client, so it is sent. Own is skipped
    // in this group because it already went out re-signed. dest(51) has no cached announce, so
    // nothing is sent for it.
    n->transport.storage.insert_cached_announce(dest(50), client_announce);
    n->transport.storage.insert_local_client_known_dest(dest(50), 1);
    n->transport.storage.insert_local_client_known_dest(own, 1);
    n->transport.storage.insert_local_client_known_dest(dest(51), 1);

    n.time->advance_ms(1'000);
    const NodeOutput out = n->handle_interface_up(kIface);
    const Bytes after = *n->transport.storage.get_cached_announce(own);
    EXPECT_NE(after, before) << "a freshly signed announce replaces the cached one";
    std::vector<Bytes> sent;
    for (const auto& action : out.actions) {
        const auto* s = std::get_if<transmit::SendOnInterface>(&action);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->interface, kIface);
        sent.push_back(s->data);
    }
    // The node's own fresh announce goes first, then the client announce byte for byte.
    EXPECT_EQ(sent, (std::vector<Bytes>{after, client_announce}));
    // The re-sent client announce's packet hash is recorded, so the same bytes coming back would
    // be recognised.
    EXPECT_TRUE(n->transport.storage.has_packet_hash(packet_hash(client_announce)));
}

TEST(NodeHooks, InterfaceUpStoresTheRatchetItsAnnounceRotated) {
    Solo n({}, 1, 10'000);
    n->transport.register_interface(kIface, "if7");
    Destination d = *Destination::create(Identity::from_rng(*n->rng), Direction::In,
                                         DestinationType::Single, "up", {"r"});
    d.ratchets_enabled = true;
    // The interval is set equal to the 5'000 ms advance below, so bringing the interface up falls
    // exactly one interval after the first announce.
    d.ratchet_interval_ms = 5'000;
    const DestinationHash hash = d.hash;
    n->register_destination(std::move(d));
    ASSERT_TRUE(n->announce(hash, std::nullopt));
    const Bytes first = *n->transport.storage.get_dest_ratchet_keys(hash);

    n.time->advance_ms(5'000);
    n->handle_interface_up(kIface);
    const Destination& rotated = n->destinations.at(hash);
    // The re-announce rotated once, giving two ratchets, and the flag is clear because the new
    // keys were already stored.
    EXPECT_EQ(rotated.ratchets.size(), 2u);
    EXPECT_FALSE(rotated.ratchets_changed);
    EXPECT_NE(*n->transport.storage.get_dest_ratchet_keys(hash), first);
    // Storage now holds exactly what the destination serializes.
    EXPECT_EQ(*n->transport.storage.get_dest_ratchet_keys(hash), *rotated.serialize_ratchets());
}

TEST(NodeHooks, AccessCodeRecordsReplaceAndClear) {
    Solo n;
    // Passing `nullopt` removes the record, and doing so on an interface that never had one is
    // harmless.
    n->set_interface_record(kIface, std::nullopt);
    EXPECT_FALSE(n->transport.ifac_settings.contains(kIface));
    n->set_interface_record(kIface, *IfacSettings::derive("net", "pass", 8));
    n->set_interface_record(kIface, *IfacSettings::derive("net", "pass", 16));
    // A second record replaces the first rather than being added beside it.
    EXPECT_EQ(n->transport.ifac_settings.at(kIface).ifac_size, 16u);
    n->set_interface_record(kIface, std::nullopt);
    EXPECT_FALSE(n->transport.ifac_settings.contains(kIface));
}

}  // namespace
}  // namespace vorlane_core::test
