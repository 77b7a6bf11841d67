// The router's delivery side on a bare node core: packets, split transfers and propagated
// copies in, router events out.
#include <gtest/gtest.h>

#include "core/src/node/node.hpp"
#include "core/tests/node_sim.hpp"
#include "umbel/src/router/router.hpp"
#include "umbel/tests/router_fixture.hpp"

namespace vorlane_umbel {
namespace {

namespace ev = vorlane_core::node_event;
namespace o = delivery_outcome;
using test::packed_message;

// Fixture with one bare node core and a router for identity 3. The field order matters:
// `make_router` runs during member initialization and reads `solo`, `own` and `limit`, so those
// must stay declared above `router`.
struct DeliveryFixture : ::testing::Test {
    vorlane_core::test::Solo solo;
    vorlane_core::Identity own = test::test_identity(3);
    vorlane_core::Identity sender = test::test_identity(40);
    vorlane_core::Identity stranger = test::test_identity(77);
    // This becomes the router's `delivery_transfer_limit`. The split-transfer limit test checks
    // buffered segments against this same value, so both sides follow any change here.
    std::uint64_t limit = 2000;
    UmbelRouter router = make_router();

    // Storing the sender's identity under its delivery hash is what makes the sender's messages
    // verify as Valid. The stranger's messages are left Unverified.
    DeliveryFixture() {
        // The sender's announce was heard; the stranger's never was.
        solo->transport.storage.insert_known_identity(test::delivery_hash(sender), sender);
    }

    // Builds the delivery destination for `own` and a router whose settings differ from the
    // defaults only in the transfer limit.
    UmbelRouter make_router() {
        RouterSettings s;
        s.delivery_transfer_limit = limit;
        return *UmbelRouter::create(*solo.core, *UmbelRouter::delivery_destination(own), s);
    }
    DestinationHash own_hash() const { return router.delivery_hash(); }

    // Strips the first 16 bytes (the destination hash) from a packed message and feeds the rest as
    // a packet for the router's own destination. On a router error it records a failed expectation
    // and returns no events, so later checks see an empty list.
    std::vector<RouterEvent> packet(const Bytes& packed) {
        auto out = router.handle_event(
            *solo.core, ev::PacketReceived{test::opportunistic_payload(packed), own_hash(), 1});
        EXPECT_TRUE(out) << (out ? "" : debug_string(out.error()));
        return out ? out->events : std::vector<RouterEvent>{};
    }
};

// Returns the single event of type E, skipping persistence requests. It returns nullptr if there
// is no E, if any other event type appears, or if E appears twice. For example, {MessageReceived,
// PersistenceRequested} yields the message, while {Duplicate, MessageReceived} yields nullptr.
template <class E>
const E* only(const std::vector<RouterEvent>& events) {
    const E* found = nullptr;
    for (const auto& e : events) {
        // Persistence requests are skipped because, once one has been raised, a request is
        // appended to every later output.
        if (std::holds_alternative<router_event::PersistenceRequested>(e)) continue;
        if (found || !std::holds_alternative<E>(e)) return nullptr;
        found = &std::get<E>(e);
    }
    return found;
}

// Only an inbound single destination with the "umbel"/"delivery" aspects is accepted. A
// "propagation" aspect and an outbound direction are both refused.
TEST_F(DeliveryFixture, ConstructionChecksTheDestination) {
    auto control = vorlane_core::Destination::create(own, vorlane_core::Direction::In,
                                                     vorlane_core::DestinationType::Single, "umbel",
                                                     {"propagation"});
    auto refused = UmbelRouter::create(*solo.core, std::move(*control), {});
    ASSERT_FALSE(refused);
    // The error is compared through its fmt formatting, which prints the error kind's name.
    EXPECT_EQ(fmt::format("{}", refused.error()), "InvalidDeliveryDestination");
    auto out = vorlane_core::Destination::create(own, vorlane_core::Direction::Out,
                                                 vorlane_core::DestinationType::Single, "umbel",
                                                 {"delivery"});
    EXPECT_FALSE(UmbelRouter::create(*solo.core, std::move(*out), {}));
    // The accepted one is registered, proving every packet.
    ASSERT_TRUE(solo->destinations.contains(own_hash()));
    EXPECT_EQ(solo->destinations.at(own_hash()).proof_strategy, vorlane_core::kProveAll);
}

TEST_F(DeliveryFixture, OpportunisticPacketsAreCheckedAndDeduplicated) {
    const Bytes m = packed_message(sender, own_hash(), "hello");
    auto first = packet(m);
    const auto* got = only<router_event::MessageReceived>(first);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->message.verification, VerificationState::Valid);
    EXPECT_EQ(got->message.method, DeliveryMethod::Opportunistic);
    EXPECT_EQ(got->message.content, (Bytes{'h', 'e', 'l', 'l', 'o'}));
    // Once set, the persistence request rides on every output.
    EXPECT_TRUE(std::holds_alternative<router_event::PersistenceRequested>(first.back()));

    // Feeding identical bytes again yields only a Duplicate event, with no second MessageReceived.
    EXPECT_NE(only<router_event::Duplicate>(packet(m)), nullptr);

    Bytes forged = packed_message(sender, own_hash(), "forged");
    forged[40] ^= 1;  // inside the signature
    // Flipping a single bit is enough for the signature check to fail, which is reported as
    // InvalidSignature rather than as a rejection.
    EXPECT_NE(only<router_event::InvalidSignature>(packet(forged)), nullptr);

    // Nobody told this node the stranger's key: the message is taken, unverified.
    const auto from_stranger = packet(packed_message(stranger, own_hash(), "hi"));
    const auto* unverified = only<router_event::MessageReceived>(from_stranger);
    ASSERT_NE(unverified, nullptr);
    EXPECT_EQ(unverified->message.verification, VerificationState::Unverified);

    // Fewer than 16 bytes: no identity looked up, the unpack refuses it.
    auto short_one =
        router.handle_event(*solo.core, ev::PacketReceived{Bytes(10, 1), own_hash(), 1});
    ASSERT_TRUE(short_one);
    const auto* rejected = only<router_event::InboundRejected>(short_one->events);
    ASSERT_NE(rejected, nullptr);
    EXPECT_EQ(rejected->reason, ReceiveError::message(MessageError::TooShort));

    // Packets for other destinations are not the router's.
    auto other = router.handle_event(
        *solo.core,
        ev::PacketReceived{test::opportunistic_payload(m), test::delivery_hash(sender), 1});
    ASSERT_TRUE(other);
    EXPECT_EQ(only<router_event::MessageReceived>(other->events), nullptr);
}

// Unlike the opportunistic path above, a direct payload keeps its destination hash. A mismatch
// with the router's own hash yields exactly one Rejected outcome.
TEST_F(DeliveryFixture, DirectPayloadsForAnotherDestinationAreRejected) {
    std::vector<DeliveryOutcome> outcomes;
    UmbelRouter::decode_delivery(own_hash(), *solo.core,
                                 packed_message(sender, test::delivery_hash(stranger), "x"),
                                 DeliveryMethod::Direct, std::nullopt, outcomes);
    ASSERT_EQ(outcomes.size(), 1u);
    // `std::get` throws if the outcome is not Rejected, which fails the test.
    const auto& r = std::get<o::Rejected>(outcomes[0]);
    EXPECT_EQ(r.reason.kind, ReceiveError::Kind::WrongDestination);
}

TEST_F(DeliveryFixture, SplitTransfersAreCollectedInOrderOnly) {
    // The 900-byte content makes the packed form long enough to cut into three parts. The third
    // part, s3, takes any remainder of the integer division.
    const Bytes m = packed_message(sender, own_hash(), std::string(900, 'z'));
    const std::size_t third = m.size() / 3;
    const Bytes s1(m.begin(), m.begin() + third), s2(m.begin() + third, m.begin() + 2 * third),
        s3(m.begin() + 2 * third, m.end());
    vorlane_core::LinkId link;
    link.bytes.fill(1);
    // Segment indices start at 1 and `n` is the announced segment count. The returned list stays
    // empty while segments are still being collected.
    auto segment = [&](const Bytes& data, std::uint32_t i, std::uint32_t n) {
        std::vector<DeliveryOutcome> outcomes;
        router.receive_resource_segment(*solo.core, link, data, i, n, outcomes);
        return outcomes;
    };
    // A sequence fault is exactly one Rejected outcome of kind ResourceSequence.
    auto is_sequence_fault = [](const std::vector<DeliveryOutcome>& v) {
        return v.size() == 1 && std::holds_alternative<o::Rejected>(v[0]) &&
               std::get<o::Rejected>(v[0]).reason.kind == ReceiveError::Kind::ResourceSequence;
    };

    EXPECT_TRUE(segment(s1, 1, 3).empty());
    EXPECT_TRUE(segment(s2, 2, 3).empty());
    // Only the last segment produces an outcome: the reassembled packed form, byte for byte. The
    // link's buffer is removed afterwards.
    auto whole = segment(s3, 3, 3);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(std::get<o::Received>(whole[0]).message.packed, m);
    EXPECT_FALSE(router.segment_buffers.contains(link));

    // A gap, a repeat, a changed count, index 0 or past the count: the buffer goes.
    struct Case {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> before;
        std::pair<std::uint32_t, std::uint32_t> fault;
    };
    // Each case lists (index, count) pairs. {1,3} then {3,3} is a gap, and {1,3},{2,3} then {2,3}
    // is a repeat. {1,3} then {2,4} changes the count, and {2,3} alone has no buffer to join.
    // {0,3} uses index 0 and {4,3} goes past the count.
    const std::vector<Case> faults = {{{{1, 3}}, {3, 3}}, {{{1, 3}, {2, 3}}, {2, 3}},
                                      {{{1, 3}}, {2, 4}}, {{}, {2, 3}},
                                      {{{1, 3}}, {0, 3}}, {{{1, 3}}, {4, 3}}};
    for (const Case& c : faults) {
        for (auto [i, n] : c.before)
            ASSERT_TRUE(segment(s1, i, n).empty());
        EXPECT_TRUE(is_sequence_fault(segment(s2, c.fault.first, c.fault.second)));
        // Because every fault drops the buffer, each case starts clean on the same link.
        EXPECT_FALSE(router.segment_buffers.contains(link));
    }

    // A new segment 1 restarts the buffer; a count-1 resource leaves it alone.
    ASSERT_TRUE(segment(s2, 1, 3).empty());
    ASSERT_TRUE(segment(s1, 1, 3).empty());
    // A count-1 resource is delivered at once and does not touch the buffer kept for the
    // three-part transfer.
    auto single = segment(m, 1, 1);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<o::Received>(single[0]));
    EXPECT_TRUE(segment(s2, 2, 3).empty());
    // The restarted buffer, s1 then s2 then s3, completes into one outcome.
    EXPECT_EQ(segment(s3, 3, 3).size(), 1u);
}

// The inner loop stops as soon as an outcome appears. With segments of 700 bytes, 700+700=1400 is
// buffered, and the third segment would make 2100, which exceeds 2000 and faults. Every attempt
// therefore ends in exactly one fault.
TEST_F(DeliveryFixture, SplitTransfersStopAtTheTransferLimit) {
    vorlane_core::LinkId link;
    link.bytes.fill(2);
    const Bytes chunk(700, 0x55);
    std::size_t faults = 0;
    std::size_t largest = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::vector<DeliveryOutcome> outcomes;
        // 700 + 700 fits under 2000, the third segment passes it.
        for (std::uint32_t i = 1; i <= 3 && outcomes.empty(); ++i) {
            router.receive_resource_segment(*solo.core, link, chunk, i, 5, outcomes);
            // Capacity is sampled after every segment to show the buffer never reserves more than
            // the limit, not just that its size stays under it.
            if (auto it = router.segment_buffers.find(link); it != router.segment_buffers.end())
                largest = std::max(largest, it->second.data.capacity());
        }
        faults += outcomes.size();
    }
    EXPECT_EQ(faults, 1000u);
    // The fault discards the buffer, so each attempt starts again at index 1 and nothing is left
    // at the end.
    EXPECT_TRUE(router.segment_buffers.empty());
    EXPECT_LE(largest, limit);
    // The first segment alone past the limit is refused too.
    std::vector<DeliveryOutcome> outcomes;
    // A first segment of 2001 bytes already exceeds the limit of 2000. It is refused without
    // starting a buffer.
    router.receive_resource_segment(*solo.core, link, Bytes(limit + 1, 1), 1, 2, outcomes);
    EXPECT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(router.segment_buffers.empty());
}

TEST_F(DeliveryFixture, PropagatedCopies) {
    const Bytes m = packed_message(sender, own_hash(), "stored for you");
    // This is the router's own delivery hash followed by the packed form encrypted to `own`.
    const Bytes data = test::umbel_data_for(own, m);
    auto first = router.receive_propagated(*solo.core, data);
    ASSERT_TRUE(first) << debug_string(first.error());
    const auto* got = only<router_event::MessageReceived>(first->events);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->message.method, DeliveryMethod::Propagated);
    EXPECT_EQ(got->message.verification, VerificationState::Valid);
    // The transient id is taken over the whole encrypted data, not over the message.
    EXPECT_TRUE(router.processed_transient_ids.contains(transient_id(data).bytes));

    auto again = router.receive_propagated(*solo.core, data);
    ASSERT_TRUE(again);
    const auto* dup = only<router_event::Duplicate>(again->events);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->id, transient_id(data).bytes);

    // The same message as another copy (a new encryption) is a duplicate by its message id.
    auto other_copy = router.receive_propagated(*solo.core, test::umbel_data_for(own, m));
    ASSERT_TRUE(other_copy);
    EXPECT_NE(only<router_event::Duplicate>(other_copy->events), nullptr);

    struct Case {
        Bytes data;
        std::string error;
    };
    Bytes garbled = test::umbel_data_for(own, packed_message(sender, own_hash(), "x"));
    // Flipping the last byte of the ciphertext makes decryption fail. This is returned as an error
    // rather than as an event.
    garbled.back() ^= 1;
    // Each of these cases fails the whole call: data for a destination the router does not hold, a
    // 50-byte input that is too short, and the garbled copy.
    const std::vector<Case> failures = {
        {test::umbel_data_for(stranger, packed_message(sender, test::delivery_hash(stranger), "x")),
         "NotFound"},
        {Bytes(50, 1), "Propagation(InvalidLength)"},
        {garbled, "Propagation(Decryption)"},
    };
    for (const Case& c : failures) {
        auto r = router.receive_propagated(*solo.core, c.data);
        ASSERT_FALSE(r);
        EXPECT_EQ(fmt::format("{}", r.error()), c.error);
    }

    // Downloaded copies for another destination are recorded and left.
    RouterOutput out;
    const Bytes elsewhere =
        test::umbel_data_for(stranger, packed_message(sender, test::delivery_hash(stranger), "y"));
    // Here `false` means the copy was not for this router. Its transient id is still remembered,
    // and no events are produced.
    auto processed = process_downloaded(router, *solo.core, elsewhere, 1e9, out);
    ASSERT_TRUE(processed);
    EXPECT_FALSE(*processed);
    EXPECT_TRUE(router.processed_transient_ids.contains(transient_id(elsewhere).bytes));
    EXPECT_TRUE(out.events.empty());
}

TEST_F(DeliveryFixture, AnnouncesOfDeliveryDestinations) {
    ev::AnnounceReceived a;
    a.destination_hash = test::delivery_hash(sender);
    a.name_hash = vorlane_core::name_hash("umbel", {"delivery"});
    // The announce carries a name, a stamp cost of 12 and a flag.
    a.app_data = DeliveryAnnounce{Bytes{'S'}, 12, true}.encode();
    auto out = router.handle_event(*solo.core, a);
    ASSERT_TRUE(out);
    const auto* heard = only<router_event::PeerAnnounced>(out->events);
    ASSERT_NE(heard, nullptr);
    EXPECT_EQ(heard->announce.stamp_cost, 12);
    // A decoded stamp cost is remembered per destination and returned when the outbound cost is
    // looked up at the current wall time.
    EXPECT_EQ(router.outbound_stamp_cost(a.destination_hash, router_wall_seconds(*solo.core)), 12);

    // No app data: the defaults, and no cost remembered. Undecodable: nothing at all.
    a.destination_hash = test::delivery_hash(stranger);
    // Empty app data decodes to the defaults, which carry no stamp cost, so nothing is stored for
    // this destination.
    a.app_data.clear();
    out = router.handle_event(*solo.core, a);
    ASSERT_TRUE(out);
    EXPECT_NE(only<router_event::PeerAnnounced>(out->events), nullptr);
    EXPECT_FALSE(router.outbound_stamp_costs.contains(a.destination_hash));
    // App data that does not decode drops the announce without an event, yet `handle_event` still
    // succeeds.
    a.app_data = Bytes{0x92, 0xc0, 0xcd, 0x01, 0x2c};
    out = router.handle_event(*solo.core, a);
    ASSERT_TRUE(out);
    EXPECT_EQ(only<router_event::PeerAnnounced>(out->events), nullptr);
}

TEST_F(DeliveryFixture, TheTickSweepsAtMostEveryFourSeconds) {
    solo.time->set_monotonic_ms(10'000);
    // A wall time of 1.0 is far past any expiry at the current clock, so the first sweep removes
    // it.
    router.remember_id({}, UmbelRouter::IdRegistry::Delivered, 1.0);  // long expired
    ASSERT_TRUE(router.tick(*solo.core));
    EXPECT_TRUE(router.delivered_ids.empty());
    // After a sweep, the next one is scheduled 4000 ms later: 10000 + 4000 = 14000.
    EXPECT_EQ(router.next_processing_ms, 14'000u);
    router.remember_id({}, UmbelRouter::IdRegistry::Delivered, 1.0);
    // One millisecond before the scheduled time, `tick` succeeds but skips the sweep, so the
    // expired id survives.
    solo.time->set_monotonic_ms(13'999);
    ASSERT_TRUE(router.tick(*solo.core));
    EXPECT_FALSE(router.delivered_ids.empty());
    solo.time->set_monotonic_ms(14'000);
    ASSERT_TRUE(router.tick(*solo.core));
    EXPECT_TRUE(router.delivered_ids.empty());
}

}  // namespace
}  // namespace vorlane_umbel
