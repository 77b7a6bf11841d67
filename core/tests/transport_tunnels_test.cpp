/*
 * Exercises the tunnel side of Transport: building and splitting the signed synthesis payload,
 * sending a synthesis on an interface that has a hash, accepting or refusing received syntheses,
 * restoring paths stored under a tunnel, the minute-spaced expiry sweep, and the bounds of
 * TunnelTable and TunnelReplayFilter. Sender wraps a second Transport made by the same
 * TransportWorld, so sender and receiver share one clock and rng. Each synthesis it produces is
 * unpacked from its single transmit action and handed to the receiver's receive_tunnel_synthesize.
 * The path and tunnel_path helpers give each entry one random blob emitted at a chosen time, so
 * hops, expiry and emission can be varied independently.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/src/crypto/sha256.hpp"
#include "core/tests/transport_harness.hpp"

using namespace vorlane_core;
using namespace vorlane_core::test;

namespace {

// Every byte equals fill, so the same fill yields the same random hash and a new fill yields a
// fresh one, which is how tests tell a replay from a fresh synthesis.
Hash16 random16(std::uint8_t fill) {
    Hash16 h;
    h.fill(fill);
    return h;
}

Hash32 iface_hash(std::uint8_t fill) {
    Hash32 h;
    h.fill(fill);
    return h;
}

// A sending transport that synthesizes tunnels on its interface 1 and hands back the packet.
struct Sender {
    TransportWorld& world;
    Transport t;
    // Giving interface 1 a hash is what lets synthesize_tunnel send; without one it reports
    // success with no tunnel, as SendsOnlyOnInterfacesWithAHash shows.
    explicit Sender(TransportWorld& w) : world(w), t(w.make()) {
        t.interface_hashes[1] = iface_hash(0x11);
    }
    // take_transmit drains the queue, so each call sees only the one packet its own synthesis
    // queued.
    Packet synthesis(std::uint8_t random_fill) {
        auto r = t.synthesize_tunnel(1, random16(random_fill));
        EXPECT_TRUE(r && *r);
        auto actions = t.take_transmit();
        EXPECT_EQ(actions.size(), 1u);
        return *Packet::unpack(std::get<transmit::SendOnInterface>(actions.at(0)).data);
    }
    // The id is the SHA-256 of the public key followed by the interface hash, as BuildSplitAndId
    // checks.
    TunnelId id() const { return tunnel_id(t.identity.public_key_bytes(), iface_hash(0x11)); }
};

// Interface defaults to 9 because RestoresStoredPaths only compares whole entries and never routes
// on it.
PathEntry path(std::uint8_t hops, std::uint64_t expires, std::uint64_t emission,
               InterfaceId interface = 9) {
    PathEntry p;
    p.random_blobs = {blob_emitted(emission)};
    p.expires = expires;
    p.interface = interface;
    p.hops = hops;
    return p;
}

// associated_at defaults to 0; the expiry sweep treats a path as stale once associated_at +
// 28,800,000 is strictly before now.
TunnelPath tunnel_path(std::uint8_t hops, std::uint64_t expires, std::uint64_t emission,
                       std::uint64_t associated_at = 0) {
    TunnelPath p;
    p.random_blobs = {blob_emitted(emission)};
    p.expires = expires;
    p.associated_at = associated_at;
    p.hops = hops;
    return p;
}

TEST(TunnelWire, BuildSplitAndId) {
    TransportWorld w;
    Identity sender = Identity::from_rng(w.rng);
    auto payload = build_tunnel_synthesize(sender, iface_hash(0x22), random16(0x33));
    ASSERT_TRUE(payload);
    auto parts = split_tunnel_synthesize(*payload);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->public_key, sender.public_key_bytes());
    EXPECT_EQ(parts->interface_hash, iface_hash(0x22));
    EXPECT_EQ(parts->random_hash, random16(0x33));
    EXPECT_TRUE(sender.verify(
        tunnel_signed_data(parts->public_key, parts->interface_hash, parts->random_hash),
        parts->signature));

    // Dropping to 175 bytes or appending one byte both fail, so split accepts exactly one payload
    // length.
    EXPECT_FALSE(split_tunnel_synthesize(ByteView(*payload).first(175)));
    Bytes longer(payload->begin(), payload->end());
    longer.push_back(0);
    EXPECT_FALSE(split_tunnel_synthesize(longer));

    auto pk = sender.public_key_bytes();
    // Changing only the interface hash changes the id, so one identity gets a separate tunnel per
    // interface hash.
    EXPECT_EQ(tunnel_id(pk, iface_hash(0x22)),
              crypto::sha256_concat({ByteView(pk), ByteView(iface_hash(0x22))}));
    EXPECT_NE(tunnel_id(pk, iface_hash(0x22)), tunnel_id(pk, iface_hash(0x23)));

    // An identity rebuilt from the public key alone cannot sign, and build reports NoPrivateKey
    // instead of producing a payload.
    auto public_only = Identity::from_public_key(pk);
    ASSERT_TRUE(public_only);
    auto refused = build_tunnel_synthesize(*public_only, iface_hash(0x22), random16(0x33));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CryptoError::NoPrivateKey);
}

TEST(TunnelSynthesize, SendsOnlyOnInterfacesWithAHash) {
    TransportWorld w;
    Transport t = w.make();
    t.register_interface(1, "tcp0");
    EventCaptureGuard cap;

    // Interface 1 has a name but no hash: the call succeeds with an empty value, queues nothing
    // and counts no packet.
    auto none = t.synthesize_tunnel(1, random16(1));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_TRUE(t.take_transmit().empty());
    EXPECT_EQ(t.counters.packets_sent, 0u);

    t.interface_hashes[1] = iface_hash(0x11);
    auto sent = t.synthesize_tunnel(1, random16(1));
    // The outer result is success and the inner value is the tunnel id, which is also recorded in
    // synthesized_tunnels under interface 1.
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ(**sent, tunnel_id(t.identity.public_key_bytes(), iface_hash(0x11)));
    EXPECT_EQ(t.synthesized_tunnels.at(1), **sent);
    EXPECT_EQ(t.counters.packets_sent, 1u);
    auto actions = t.take_transmit();
    ASSERT_EQ(actions.size(), 1u);
    const auto& send = std::get<transmit::SendOnInterface>(actions[0]);
    EXPECT_EQ(send.interface, 1u);
    EXPECT_FALSE(send.via_peer);
    // The synthesis goes out as a 195-byte plain Header1 packet with 0 hops, addressed to
    // tunnel_synthesize_destination.
    ASSERT_EQ(send.data.size(), 195u);
    auto packet = Packet::unpack(send.data);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->destination_hash, t.tunnel_synthesize_destination);
    EXPECT_EQ(packet->destination_type, DestinationType::Plain);
    EXPECT_EQ(packet->header_type, HeaderType::Header1);
    EXPECT_EQ(packet->hops, 0);
    // The event reports the tunnel id in hex and the interface by its registered name.
    auto records = cap->of_kind("TUNNEL_SYNTHESIZE_SENT");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].field("tunnel"), to_hex(**sent));
    EXPECT_EQ(records[0].field("iface"), "tcp0");

    // An identity without its private half cannot sign: a warning, nothing sent.
    Transport public_only = w.make_with(*Identity::from_public_key(t.identity.public_key_bytes()));
    public_only.interface_hashes[1] = iface_hash(0x11);
    // Lacking a private key is not an error result here: success with an empty value and nothing
    // queued.
    auto unsigned_result = public_only.synthesize_tunnel(1, random16(1));
    ASSERT_TRUE(unsigned_result);
    EXPECT_FALSE(*unsigned_result);
    EXPECT_TRUE(public_only.take_transmit().empty());
}

TEST(TunnelReception, RefusesMalformedForgedAndReplayed) {
    TransportWorld w;
    Sender sender(w);
    Transport t = w.make();
    Packet good = sender.synthesis(1);

    // Only the payload is swapped, so every header field still matches a genuine synthesis.
    auto with_payload = [&](Bytes payload) {
        Packet p = good;
        p.payload_data = PacketPayload(std::move(payload));
        return p;
    };
    Bytes payload = to_bytes(good.payload());
    Bytes flipped_signature = payload;
    // Flipping one bit of byte 150 corrupts the signature while the length stays valid.
    flipped_signature[150] ^= 0x01;
    Bytes bad_key = payload;
    // An Ed25519 public key of all 0xFF bytes is no point of the curve.
    std::fill(bad_key.begin() + 32, bad_key.begin() + 64, 0xFF);
    Bytes short_payload(payload.begin(), payload.end() - 1);
    Bytes long_payload = payload;
    long_payload.push_back(0);

    // Each bad payload is refused before anything is bound, so both tunnel maps stay empty after
    // every attempt.
    for (const Bytes& bad : {short_payload, long_payload, flipped_signature, bad_key}) {
        t.receive_tunnel_synthesize(with_payload(bad), 4);
        EXPECT_TRUE(t.tunnels.empty());
        EXPECT_TRUE(t.interface_tunnels.empty());
    }

    EventCaptureGuard cap;
    // Received at time 0, so the tunnel expires at 0 + 28,800,000; interface 4 has no registered
    // name and the event shows its number.
    t.receive_tunnel_synthesize(good, 4);
    ASSERT_TRUE(t.tunnels.contains(sender.id()));
    EXPECT_EQ(t.tunnels.find(sender.id())->interface, 4u);
    EXPECT_EQ(t.tunnels.find(sender.id())->expires, 28'800'000u);
    EXPECT_EQ(t.interface_tunnels.at(4), sender.id());
    ASSERT_EQ(cap->of_kind("TUNNEL_ESTABLISHED").size(), 1u);
    EXPECT_EQ(cap->of_kind("TUNNEL_ESTABLISHED")[0].field("iface"), "4");
    // The event went to the capture guard, not the queue, and accepting a synthesis transmits
    // nothing.
    EXPECT_TRUE(t.take_events().empty());
    EXPECT_TRUE(t.take_transmit().empty());

    // Replaying the same synthesis on another interface moves nothing.
    t.tunnels.store_path(sender.id(), dest_hash(0xD1), tunnel_path(2, 100'000, 50));
    w.time->advance_ms(1000);
    // Same random hash as before, so at 1,000 ms on interface 7 nothing moves: interface, expiry
    // and stored path stay as they were.
    t.receive_tunnel_synthesize(good, 7);
    EXPECT_EQ(t.tunnels.find(sender.id())->interface, 4u);
    EXPECT_EQ(t.tunnels.find(sender.id())->expires, 28'800'000u);
    EXPECT_FALSE(t.interface_tunnels.contains(7));
    EXPECT_FALSE(t.storage.get_path(dest_hash(0xD1)));
    EXPECT_TRUE(cap->of_kind("TUNNEL_REAPPEARED").empty());

    // A fresh synthesis of the same tunnel moves it and restores its path there.
    t.receive_tunnel_synthesize(sender.synthesis(2), 7);
    EXPECT_EQ(t.tunnels.find(sender.id())->interface, 7u);
    EXPECT_EQ(t.tunnels.find(sender.id())->expires, 28'801'000u);
    EXPECT_EQ(t.interface_tunnels.at(7), sender.id());
    ASSERT_TRUE(t.storage.get_path(dest_hash(0xD1)));
    EXPECT_EQ(t.storage.get_path(dest_hash(0xD1))->interface, 7u);
}

// A captured synthesis sent again must not re-bind its tunnel, however many syntheses came
// after it and even when its tunnel was evicted meanwhile.
TEST(TunnelReception, ReplaysAreRefusedWhateverHappenedSince) {
    TransportWorld w;
    Sender sender(w);
    TableCapacities caps = TableCapacities::compact_profile();
    caps.path_table = 64;
    // With path_table at 64 the tunnel table holds 64 tunnels, as
    // TransportBoundIsThePathTableCapacity shows.
    Transport t = w.make({}, caps);
    const Packet captured = sender.synthesis(1);
    t.receive_tunnel_synthesize(captured, 4);
    t.tunnels.store_path(sender.id(), dest_hash(0xD1), tunnel_path(2, 100'000, 50));
    // Fills 2 to 17 make 16 fresh syntheses on interface 4; each renews the tunnel and restores
    // the D1 path there.
    for (std::uint8_t i = 2; i <= 17; ++i)
        t.receive_tunnel_synthesize(sender.synthesis(i), 4);

    t.receive_tunnel_synthesize(captured, 7);
    EXPECT_EQ(t.tunnels.find(sender.id())->interface, 4u) << "after 16 newer syntheses";
    EXPECT_FALSE(t.interface_tunnels.contains(7));
    ASSERT_TRUE(t.storage.get_path(dest_hash(0xD1)));
    EXPECT_EQ(t.storage.get_path(dest_hash(0xD1))->interface, 4u)
        << "restored by the fresh syntheses, not moved by the replay";

    // Someone else's syntheses, one tunnel each, until the sender's tunnel is evicted.
    Sender other(w);
    // Each round gives other a new interface hash, so every synthesis binds a new tunnel; the loop
    // ends once the sender's tunnel is evicted as the oldest.
    for (std::uint8_t i = 0; t.tunnels.contains(sender.id()); ++i) {
        other.t.interface_hashes[1] = iface_hash(i);
        t.receive_tunnel_synthesize(other.synthesis(static_cast<std::uint8_t>(0x80 + i)), 8);
    }
    // The replay is still refused after eviction, so its random hash is remembered apart from the
    // tunnel.
    t.receive_tunnel_synthesize(captured, 7);
    EXPECT_FALSE(t.tunnels.contains(sender.id())) << "after its tunnel was evicted";
    EXPECT_FALSE(t.interface_tunnels.contains(7));

    // The sender's own fresh synthesis still gets through.
    t.receive_tunnel_synthesize(sender.synthesis(18), 7);
    EXPECT_EQ(t.tunnels.find(sender.id())->interface, 7u);
}

// The payload in any other packet form hashes differently, so the duplicate filter lets it
// through: only the form a synthesis is sent in is accepted.
TEST(TunnelReception, OnlyTheSentPacketFormIsAccepted) {
    TransportWorld w;
    Sender sender(w);
    // Packets go through the full receive path here, on interface 4 named by the harness.
    Transport t = w.make(transport_node());
    name_interfaces(t, {4});
    const Packet sent = sender.synthesis(1);
    // Each form changes one header field of the genuine packet; none may establish a tunnel.
    const std::vector<std::pair<const char*, std::function<void(Packet&)>>> forms = {
        {"single destination", [](Packet& p) { p.destination_type = DestinationType::Single; }},
        {"group destination", [](Packet& p) { p.destination_type = DestinationType::Group; }},
        {"context", [](Packet& p) { p.context = PacketContext::PathResponse; }},
        {"context flag", [](Packet& p) { p.context_flag = true; }},
        {"transport header",
         [&](Packet& p) {
             p.header_type = HeaderType::Header2;
             p.transport_type = TransportType::Transport;
             // A Header2 form addressed through the receiver's own transport id.
             p.transport_id = t.identity.hash();
         }},
    };
    for (const auto& [name, change] : forms) {
        SCOPED_TRACE(name);
        Packet p = sent;
        change(p);
        // The packet itself is accepted; only the tunnel binding must not happen.
        ASSERT_TRUE(receive(t, 4, *p.pack()));
        EXPECT_TRUE(t.tunnels.empty());
        EXPECT_TRUE(t.interface_tunnels.empty());
    }
    // A fresh one: some forms above hash like the sent one, which the duplicate filter now
    // knows.
    ASSERT_TRUE(receive(t, 4, *sender.synthesis(2).pack()));
    ASSERT_TRUE(t.tunnels.contains(sender.id()));
    EXPECT_EQ(t.tunnels.find(sender.id())->interface, 4u);
}

TEST(TunnelReception, RestoresStoredPaths) {
    // The second synthesis arrives at this time; expiries are compared strictly against it, so a
    // stored path expiring exactly then is not restored.
    const std::uint64_t kRestoreAt = 500'000;
    struct Case {
        const char* name;
        std::optional<PathEntry> current;
        TunnelPath stored;
        bool restored;
    };
    // As the cases show, an unexpired stored path is restored when there is no live current path,
    // or when it is no worse on hops with an emission no older; a current path expiring exactly
    // now still counts as live.
    const Case cases[] = {
        {"no current path", std::nullopt, tunnel_path(3, kRestoreAt + 1, 100), true},
        {"no current path, stored one expired", std::nullopt, tunnel_path(3, kRestoreAt, 100),
         false},
        {"current path has fewer hops", path(2, kRestoreAt + 10, 100),
         tunnel_path(3, kRestoreAt + 1, 100), false},
        {"equal hops, same emission", path(3, kRestoreAt + 10, 100),
         tunnel_path(3, kRestoreAt + 1, 100), true},
        {"fewer hops but older emission", path(5, kRestoreAt + 10, 200),
         tunnel_path(3, kRestoreAt + 1, 100), false},
        {"current path expired, more hops stored", path(2, kRestoreAt - 1, 100),
         tunnel_path(4, kRestoreAt + 1, 100), true},
        {"current path expires just now", path(2, kRestoreAt, 100),
         tunnel_path(4, kRestoreAt + 1, 100), false},
        {"stored path without blobs vs current with", path(5, kRestoreAt + 10, 1),
         TunnelPath{{}, kRestoreAt + 1, 0, std::nullopt, 3}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world per case, so the clock restarts at 0 and no state leaks between cases.
        TransportWorld w;
        Sender sender(w);
        Transport t = w.make();
        t.register_interface(5, "tcp5");
        // Binds the tunnel on interface 4 at time 0; the second synthesis then makes it reappear
        // on interface 5.
        t.receive_tunnel_synthesize(sender.synthesis(1), 4);
        TunnelPath stored = c.stored;
        // A recognisable next hop, so the restored entry and the PATH_RESTORED event can be
        // checked against it.
        stored.next_hop = TransportId{};
        stored.next_hop->bytes.fill(0xAB);
        t.tunnels.store_path(sender.id(), dest_hash(0xD1), stored);
        if (c.current) t.storage.insert_path(dest_hash(0xD1), *c.current);
        // A nonzero path state shows whether restoring resets it to 0.
        t.storage.insert_path_state(dest_hash(0xD1), 1);
        w.time->set_monotonic_ms(kRestoreAt);

        EventCaptureGuard cap;
        t.receive_tunnel_synthesize(sender.synthesis(2), 5);
        ASSERT_EQ(cap->of_kind("TUNNEL_REAPPEARED").size(), 1u);
        // paths counts the tunnel's stored paths, restored or not.
        EXPECT_EQ(cap->of_kind("TUNNEL_REAPPEARED")[0].field("paths"), "1");
        const PathEntry* now_path = t.storage.get_path(dest_hash(0xD1));
        if (c.restored) {
            ASSERT_TRUE(now_path);
            // The restored entry keeps the stored blobs, expiry, next hop and hops, but takes the
            // new interface 5.
            PathEntry expect{stored.random_blobs, stored.expires, 5,
                             stored.next_hop,     std::nullopt,   stored.hops};
            EXPECT_EQ(*now_path, expect);
            EXPECT_EQ(t.storage.get_path_state(dest_hash(0xD1)), 0);
            auto restored = cap->of_kind("PATH_RESTORED");
            ASSERT_EQ(restored.size(), 1u);
            EXPECT_EQ(restored[0].field("dst"), dest_hash(0xD1).hex());
            EXPECT_EQ(restored[0].field("iface"), "tcp5");
            EXPECT_EQ(restored[0].field("next_hop"), stored.next_hop->hex());
            EXPECT_EQ(restored[0].field("source"), "tunnel");
            EXPECT_EQ(t.tunnels.find(sender.id())->paths.size(), 1u);
        } else {
            if (c.current)
                EXPECT_EQ(*now_path, *c.current);
            else
                EXPECT_FALSE(now_path);
            EXPECT_TRUE(cap->of_kind("PATH_RESTORED").empty());
            EXPECT_TRUE(t.tunnels.find(sender.id())->paths.empty())
                << "a path not restored leaves the tunnel";
        }
    }
}

TEST(TunnelExpiry, SweepsOncePerMinute) {
    TransportWorld w;
    Transport t = w.make();
    TunnelId a{}, b{};
    a[0] = 1;
    b[0] = 2;
    // a expires at 70,000 and b at 59,000; interfaces 2 and 3 both point at b.
    t.tunnels.bind(a, 1, 70'000);
    t.tunnels.bind(b, 2, 59'000);
    t.interface_tunnels[1] = a;
    t.interface_tunnels[2] = b;
    t.interface_tunnels[3] = b;
    // Associated at 0: stale once 0 + 28,800,000 is strictly before now.
    t.tunnels.store_path(a, dest_hash(1), tunnel_path(1, 1, 1, 0));
    t.tunnels.store_path(a, dest_hash(2), tunnel_path(1, 1, 1, 1'000));

    // b is already past expiry, but the sweep does not run before 60,000 ms.
    w.time->set_monotonic_ms(59'999);
    t.expire_tunnels();
    EXPECT_TRUE(t.tunnels.contains(b)) << "no sweep before 60,000 ms";

    w.time->set_monotonic_ms(60'000);
    // At 60,000 b goes, and so do both interface entries that named it; a lives until 70,000.
    t.expire_tunnels();
    EXPECT_FALSE(t.tunnels.contains(b));
    EXPECT_EQ(t.interface_tunnels.size(), 1u);
    EXPECT_EQ(t.interface_tunnels.at(1), a);

    // a's expiry is pushed out so only its paths' staleness is under test.
    t.tunnels.set_expires(a, 28'800'001);
    w.time->set_monotonic_ms(28'800'000);
    t.expire_tunnels();
    EXPECT_EQ(t.tunnels.find(a)->paths.size(), 2u) << "0 + 28,800,000 is not before now";

    // The path associated at 0 is now stale, but only 1 ms has passed since the last sweep at
    // 28,800,000, so no sweep runs.
    w.time->set_monotonic_ms(28'800'001);
    t.expire_tunnels();
    EXPECT_EQ(t.tunnels.find(a)->paths.size(), 2u) << "within a minute of the last sweep";

    // Both paths are stale now: 0 + 28,800,000 and 1,000 + 28,800,000 = 28,801,000 are both before
    // 28,860,000.
    w.time->set_monotonic_ms(28'860'000);
    t.tunnels.set_expires(a, 28'860'000);
    t.expire_tunnels();
    ASSERT_TRUE(t.tunnels.contains(a)) << "a tunnel whose expiry equals now stays";
    EXPECT_EQ(t.tunnels.find(a)->paths.size(), 0u);
    EXPECT_EQ(t.tunnels.path_count(), 0u);
}

TEST(TunnelTable, BoundsTunnelsAndTheirPaths) {
    // Room for 2 tunnels and 3 paths in all; bind returns true for a new tunnel and false for a
    // renewal.
    TunnelTable table(2, 3);
    TunnelId a{}, b{}, c{};
    a[0] = 1;
    b[0] = 2;
    c[0] = 3;
    EXPECT_TRUE(table.bind(a, 1, 10));
    EXPECT_TRUE(table.bind(b, 2, 10));
    EXPECT_FALSE(table.bind(a, 3, 20)) << "a renewal, which makes a the newest";
    // b now holds a path, so its eviction when c is bound shows its paths go with it.
    table.store_path(b, dest_hash(1), {});
    EXPECT_TRUE(table.bind(c, 4, 10));
    EXPECT_FALSE(table.contains(b)) << "the oldest tunnel goes, with its paths";
    EXPECT_EQ(table.path_count(), 0u);
    EXPECT_EQ(table.find(a)->interface, 3u);

    // Insertion order is a/1, c/2, a/3, then a/1 is replaced and becomes newest; c/4 is the fourth
    // path, so the oldest, c/2, is evicted.
    table.store_path(a, dest_hash(1), {});
    table.store_path(c, dest_hash(2), {});
    table.store_path(a, dest_hash(3), {});
    table.store_path(a, dest_hash(1), tunnel_path(7, 0, 0));  // replaced: now the newest
    table.store_path(c, dest_hash(4), {});
    EXPECT_EQ(table.path_count(), 3u);
    EXPECT_FALSE(table.find(c)->paths.contains(dest_hash(2))) << "the oldest path of any tunnel";
    EXPECT_EQ(table.find(a)->paths.at(dest_hash(1)).hops, 7);
    EXPECT_TRUE(table.find(a)->paths.contains(dest_hash(3)));
    EXPECT_TRUE(table.find(c)->paths.contains(dest_hash(4)));

    // b was evicted, so storing under it is ignored.
    table.store_path(b, dest_hash(5), {});
    EXPECT_EQ(table.path_count(), 3u) << "no path for an unknown tunnel";
}

TEST(TunnelTable, ReplayFilterHoldsTwiceTheTunnelsOldestOut) {
    TunnelReplayFilter seen(2);
    EXPECT_EQ(seen.capacity(), 4u);
    // Fills 0 to 3 reach the capacity of 4; inserting fill 4 evicts fill 0.
    for (std::uint8_t i = 0; i < 4; ++i)
        seen.insert(random16(i));
    EXPECT_TRUE(seen.contains(random16(0)));
    seen.insert(random16(4));
    EXPECT_FALSE(seen.contains(random16(0))) << "the oldest is forgotten";
    EXPECT_TRUE(seen.contains(random16(1)));
    EXPECT_EQ(seen.size(), 4u);
}

TEST(TunnelTable, TransportBoundIsThePathTableCapacity) {
    TransportWorld w;
    TableCapacities caps = TableCapacities::compact_profile();
    // A path table of 2 gives a tunnel table of 2 tunnels and 2 paths.
    caps.path_table = 2;
    Transport t = w.make({}, caps);
    EXPECT_EQ(t.tunnels.capacity(), 2u);
    EXPECT_EQ(t.tunnels.path_capacity(), 2u);
}

}  // namespace
