// What the messaging layer does with a node core besides links and requests: single packets
// to destinations with their receipts, payloads sealed without sending, recalled app data and
// link status; and every operation on a link reached through an old id.
#include <gtest/gtest.h>

#include "core/src/crypto/token.hpp"
#include "core/tests/node_link_harness.hpp"
#include "core/tests/test_util.hpp"

namespace vorlane_core::test {
namespace {

using namespace node_event;

std::size_t receipts(NodeSim::Node& n) {
    for (const auto& row : n->transport.storage.table_sizes())
        if (row.name == "receipts") return row.entries;
    ADD_FAILURE() << "no receipts row";
    return 0;
}

// The payload of the last DATA packet `from` put on a wire for `to`.
Bytes last_payload_to(const NodeSim& sim, std::string_view from, const DestinationHash& to) {
    for (auto f = sim.frames.rbegin(); f != sim.frames.rend(); ++f) {
        if (f->from != from) continue;
        auto packet = Packet::unpack(f->bytes);
        if (packet && packet->packet_type == PacketType::Data && packet->destination_hash == to)
            return to_bytes(packet->payload());
    }
    ADD_FAILURE() << "no packet to " << to.hex();
    return {};
}

struct Messaging : ::testing::Test, DestinationPair {
    Hash16 sent(const DestinationHash& h, ByteView data) {
        auto r = a->send_packet(h, data);
        EXPECT_TRUE(r) << (r ? "" : to_string(r.error()));
        if (!r) return {};
        sim.take(a, std::move(r->output));
        sim.settle();
        return r->receipt;
    }
    // An error leaves nothing queued to send and no receipt behind.
    void refused(const DestinationHash& h, ByteView data, NodeSendError want) {
        const std::size_t before = receipts(a);
        auto r = a->send_packet(h, data);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), want);
        EXPECT_TRUE(a->transport.transmit_queue.empty());
        EXPECT_EQ(receipts(a), before);
    }
};

TEST_F(Messaging, SendPacketSealsToTheKnownRatchetThenToTheIdentityAndItsReceiptConcludes) {
    // A ratchet destination publishes a ratchet once its first rotation is due.
    sim.time().set_monotonic_ms(kDefaultRatchetIntervalMs);
    Destination inbox = single("inbox", kProveAll);
    inbox.ratchets_enabled = true;
    const DestinationHash h = registered(std::move(inbox));
    learn_path(h);
    ASSERT_TRUE(a->transport.storage.get_known_ratchet(h));
    const auto& ratchets = b->destinations.at(h).ratchets;

    const Bytes message = to_bytes(as_bytes("to the ratchet"));
    const Hash16 receipt = sent(h, message);
    EXPECT_EQ(b.take<PacketReceived>(), (std::vector<PacketReceived>{{message, h, 1}}));
    const Bytes to_ratchet = last_payload_to(sim, "a", h);
    EXPECT_FALSE(identity.decrypt(to_ratchet)) << "the identity key opened it";
    EXPECT_EQ(identity.decrypt_with_ratchets(to_ratchet, ratchets, false)->plaintext, message);
    // The proof names the receipt send_packet gave.
    EXPECT_EQ(a.take<PacketDeliveryConfirmed>(), (std::vector<PacketDeliveryConfirmed>{{receipt}}));

    // Once the storage forgot the ratchet, the identity key serves.
    EXPECT_EQ(a->transport.storage.remove_expired_ratchets(sim.now_ms(), 0), 1u);
    const Bytes again = to_bytes(as_bytes("to the identity"));
    const Hash16 second = sent(h, again);
    EXPECT_EQ(b.take<PacketReceived>(), (std::vector<PacketReceived>{{again, h, 1}}));
    EXPECT_EQ(*identity.decrypt(last_payload_to(sim, "a", h)), again);
    EXPECT_EQ(a.take<PacketDeliveryConfirmed>(), (std::vector<PacketDeliveryConfirmed>{{second}}));
}

TEST_F(Messaging, SendPacketRefusalsLeaveNothingBehind) {
    const DestinationHash h = registered(single("inbox"));
    const DestinationHash unknown = DestinationHash(crypto::truncated_hash(as_bytes("nobody")));
    const DestinationHash no_path = DestinationHash(crypto::truncated_hash(as_bytes("far")));
    a->transport.storage.insert_known_identity(no_path, Identity::from_rng(*a->rng));
    learn_path(h);

    // An unknown identity is an encryption failure, whatever the size or the path.
    refused(unknown, Bytes(10, 1), NodeSendErrorKind::EncryptionFailed);
    refused(unknown, Bytes(1000, 1), NodeSendErrorKind::EncryptionFailed);
    refused(no_path, Bytes(10, 1), NodeSendErrorKind::NoPath);

    // 19 header + 32 key + 16 IV + 25 blocks + 32 HMAC = 499 bytes for 399 bytes of data; one
    // byte more takes a 26th block.
    refused(h, Bytes(400, 1), NodeSendErrorKind::TooLarge);
    const std::size_t frames = sim.frames.size();
    sent(h, Bytes(399, 1));
    ASSERT_GT(sim.frames.size(), frames);
    EXPECT_EQ(sim.frames[frames].bytes.size(), 499u);
    EXPECT_EQ(receipts(a), 1u);

    // The interface the path runs through is held: the transport's ready time comes back.
    a->transport.pacing[1] = sim.now_ms() + 750;
    refused(h, Bytes(10, 1), NodeSendError::pacing_delay(sim.now_ms() + 750));
    sim.advance(750);
    sent(h, Bytes(10, 1));
    EXPECT_EQ(receipts(a), 2u);
}

TEST_F(Messaging, AGroupPacketIsBroadcastWithoutPathOrIdentityAndStillGetsAReceipt) {
    Destination group = *Destination::create(std::nullopt, Direction::In, DestinationType::Group,
                                             "test", {"group"});
    const DestinationHash gh = group.hash;
    a->register_destination(group);
    refused(gh, Bytes(10, 1), NodeSendErrorKind::EncryptionFailed);
    group.group_key.emplace(Bytes(64, 0x5A));
    a->register_destination(group);
    b->register_destination(group);

    // 19 header + 16 IV + 27 blocks + 32 HMAC = 499 bytes for 431 bytes of data.
    refused(gh, Bytes(432, 2), NodeSendErrorKind::TooLarge);
    const Bytes data(431, 2);
    auto r = a->send_packet(gh, data);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->output.actions.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<transmit::Broadcast>(r->output.actions[0]));
    const PacketReceipt* receipt = a->transport.storage.get_receipt(r->receipt);
    ASSERT_NE(receipt, nullptr);
    EXPECT_EQ(receipt->destination_hash, gh);
    EXPECT_EQ(receipt->timeout, 30'000u) << "no path";
    sim.take(a, std::move(r->output));
    sim.settle();
    EXPECT_EQ(b.take<PacketReceived>(), (std::vector<PacketReceived>{{data, gh, 1}}));
}

TEST_F(Messaging, EncryptForDestinationSealsFreshEachTimeAndSendsNothing) {
    const DestinationHash h = registered(single("inbox"));
    EXPECT_EQ(a->encrypt_for_destination(h, as_bytes("x")).error(),
              NodeSendErrorKind::EncryptionFailed);
    learn_path(h);
    const std::size_t frames = sim.frames.size();

    const Bytes data = to_bytes(as_bytes("sealed, not sent"));
    const Bytes one = *a->encrypt_for_destination(h, data);
    const Bytes two = *a->encrypt_for_destination(h, data);
    EXPECT_NE(one, two);
    EXPECT_FALSE(std::ranges::equal(ByteView(one).first(32), ByteView(two).first(32)))
        << "one ephemeral key served twice";
    EXPECT_EQ(one.size(), 32 + crypto::token_length(data.size()));
    EXPECT_EQ(*identity.decrypt(one), data);
    EXPECT_EQ(*identity.decrypt(two), data);
    EXPECT_TRUE(a->transport.transmit_queue.empty());
    EXPECT_EQ(sim.frames.size(), frames);
    EXPECT_EQ(receipts(a), 0u);
    // No size limit: the payload need not fit one packet.
    EXPECT_EQ(*identity.decrypt(*a->encrypt_for_destination(h, Bytes(5000, 7))), Bytes(5000, 7));
}

TEST_F(Messaging, RecallAppDataFromCachedAnnounces) {
    const DestinationHash named = registered(single("named"));
    const DestinationHash bare = registered(single("bare"));
    const Bytes app_data = to_bytes(as_bytes("display name"));
    auto announce = [&](const DestinationHash& h, std::optional<ByteView> data) {
        auto out = b->announce(h, data);
        ASSERT_TRUE(out);
        sim.take(b, std::move(*out));
        sim.settle();
    };
    EXPECT_FALSE(a->recall_app_data(named));
    announce(named, app_data);
    announce(bare, std::nullopt);

    // Own app data comes from the own cached announce, remote from the received one; an
    // announce without app data gives empty data, not none.
    EXPECT_EQ(b->recall_app_data(named), app_data);
    EXPECT_EQ(a->recall_app_data(named), app_data);
    EXPECT_EQ(a->recall_app_data(bare), Bytes{});

    // A cached announce that no longer parses gives way to the app data kept with the known
    // identity; where none is kept, nothing is recalled.
    a->transport.storage.refresh_known_destinations(1'800'000'000.0);
    a->transport.storage.insert_cached_announce(named, H("08 00 01 02"));
    EXPECT_EQ(a->recall_app_data(named), app_data);
    b->transport.storage.insert_cached_announce(named, H("08 00 01 02"));
    EXPECT_FALSE(b->recall_app_data(named));
}

TEST(NodeLinkStatus, SnapshotsAndRefusals) {
    LinkPair p;
    const LinkId id = p.establish();
    // Not active: still a snapshot.
    const LinkId pending = p.open();
    auto waiting = p.a->link_status(pending);
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(waiting->active);
    EXPECT_FALSE(waiting->link_key);
    EXPECT_EQ(waiting->link_id, pending);

    p.sim.advance(1'234);
    const Link& link = p.link_at(p.a, id);

    auto status = p.a->link_status(id);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->link_id, id);
    EXPECT_EQ(status->now_ms, p.sim.now_ms());
    EXPECT_EQ(status->mdu, 431u);
    EXPECT_EQ(status->mtu, 500u);
    ASSERT_TRUE(status->link_key);
    EXPECT_TRUE(std::ranges::equal(status->link_key->view(), link.link_key()->view()));
    EXPECT_TRUE(status->active);

    EXPECT_EQ(p.a->link_status(LinkId(crypto::truncated_hash(as_bytes("no link")))).error(),
              ResourceErrorKind::InvalidRequest);

    // While the link sends a resource, the messaging layer must wait for it.
    SeededRandom rng(5);
    auto resource = OutgoingResource::create(Bytes(2'000, 3), std::nullopt, std::nullopt,
                                             link.resource_params(), false, p.sim.now_ms(), false,
                                             std::nullopt, SegmentInfo{}, rng);
    ASSERT_TRUE(resource);
    p.link_at(p.a, id).set_outgoing_resource(std::move(*resource));
    EXPECT_EQ(p.a->link_status(id).error(), ResourceErrorKind::TransferInProgress);
    p.link_at(p.a, id).clear_outgoing_resource();
    EXPECT_TRUE(p.a->link_status(id));
}

TEST(NodeLinkAliases, AnOldIdReachesTheCurrentLinkInEveryOperation) {
    LinkPair p;
    const LinkId id = p.establish();
    LinkId old = id;
    old.bytes[0] ^= 0xFF;
    p.a->link_aliases[old] = id;
    p.b->link_aliases[old] = id;
    p.b->register_request_handler(p.destination.hash, "/x", {RequestPolicy::Kind::AllowAll, {}});
    const Identity caller = Identity::from_rng(*p.a->rng);

    // The proof signs the current id, or b would refuse it.
    EXPECT_EQ(p.b->remote_identity(old), nullptr);
    auto identified = p.a->identify_on_link(old, caller);
    ASSERT_TRUE(identified);
    p.sim.take(p.a, std::move(*identified));
    p.sim.settle();
    EXPECT_EQ(p.b.events_of<LinkIdentified>(), (std::vector<LinkIdentified>{{id, caller.hash()}}));
    ASSERT_NE(p.b->remote_identity(old), nullptr);
    EXPECT_EQ(p.b->remote_identity(old)->hash(), caller.hash());
    EXPECT_EQ(p.b->remote_identity(id), p.b->remote_identity(old));
    EXPECT_EQ(p.a->remote_identity(old), nullptr) << "the responder proved nothing";

    auto request = p.a->send_request(old, "/x");
    ASSERT_TRUE(request);
    EXPECT_EQ(p.a->pending_requests.at(request->request_id).link_id, id);
    p.sim.take(p.a, std::move(request->output));
    p.sim.settle();

    EXPECT_TRUE(p.b->response_fits_packet(old, 412));
    EXPECT_FALSE(p.b->response_fits_packet(old, 413));
    auto response = p.b->send_response(old, request->request_id, H("c3"));
    ASSERT_TRUE(response);
    p.sim.take(p.b, std::move(*response));
    p.sim.settle();
    EXPECT_EQ(p.a.events_of<ResponseReceived>(),
              (std::vector<ResponseReceived>{{H("c3"), std::nullopt, id, request->request_id}}));
    EXPECT_EQ(p.a->link_status(old)->link_id, id);
}

}  // namespace
}  // namespace vorlane_core::test
