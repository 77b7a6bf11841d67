// The router's tables: tickets, registries with their capacity and expiry, the clock-jump
// correction, the persistence request, the sending side's choices and the announce codec.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/src/crypto/sha256.hpp"
#include "core/src/msgpack.hpp"
#include "core/tests/node_sim.hpp"
#include "umbel/src/router/router.hpp"
#include "umbel/tests/message_fixture.hpp"

namespace vorlane_umbel {
namespace {

using vorlane_core::Hash32;
namespace mp = vorlane_core::msgpack;

using vorlane_umbel::test::dest;

// Writes `n` big-endian into the first four bytes and leaves the rest zero. Byte-wise order of the
// results therefore matches numeric order; for example, hash_of(1) sorts before hash_of(2).
Hash32 hash_of(std::uint32_t n) {
    Hash32 h{};
    h[0] = static_cast<std::uint8_t>(n >> 24);
    h[1] = static_cast<std::uint8_t>(n >> 16);
    h[2] = static_cast<std::uint8_t>(n >> 8);
    h[3] = static_cast<std::uint8_t>(n);
    return h;
}

// Builds a ticket field as a msgpack array of `elements` entries: the expiry as f64, a bin of
// `ticket_len` bytes of `fill`, then nils for any extra elements. `trailing` appends one stray
// byte after the array.
Bytes ticket_field(double expiry, std::size_t ticket_len, std::uint8_t fill = 7,
                   std::size_t elements = 2, bool trailing = false) {
    Bytes out;
    mp::write_array_len(out, static_cast<std::uint32_t>(elements));
    mp::write_f64(out, expiry);
    mp::write_bin(out, Bytes(ticket_len, fill));
    for (std::size_t i = 2; i < elements; ++i)
        mp::write_nil(out);
    if (trailing) out.push_back(0xc0);
    return out;
}

struct RouterFixture : ::testing::Test {
    vorlane_core::test::Solo solo;
    vorlane_core::Identity identity = test::test_identity(3);
    // Dereferencing the creation result assumes it succeeds with default settings.
    UmbelRouter router = *UmbelRouter::create(
        *solo.core, *UmbelRouter::delivery_destination(identity), RouterSettings{});

    // The message id comes from the source's first byte. Two messages from the same source
    // therefore share an id, which the acceptance test uses to get a Duplicate.
    Message message_from(const DestinationHash& source, std::vector<MessageField> fields = {}) {
        Message m;
        m.destination_hash = router.delivery_hash();
        m.source_hash = source;
        m.message_id.bytes = hash_of(source.bytes[0]);
        m.fields = std::move(fields);
        m.verification = VerificationState::Valid;
        return m;
    }
};

// ---------------------------------------------------------------------------------------------
// Tickets.

TEST(TicketField, ParsesOnlyTheExactForm) {
    Bytes int_expiry;
    mp::write_array_len(int_expiry, 2);
    mp::write_uint(int_expiry, 2000000000);
    mp::write_bin(int_expiry, Bytes(16, 1));
    // An integer expiry is accepted and read as a double.
    auto parsed = parse_ticket_field(int_expiry);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->expiry, 2000000000.0);
    EXPECT_TRUE(parse_ticket_field(ticket_field(5.5, 16)));

    // The accepted form is exactly a 2-element array with a finite expiry and a 16-byte ticket,
    // with nothing following it.
    const std::vector<std::pair<Bytes, const char*>> refused = {
        {ticket_field(5.5, 15), "15-byte ticket"},
        {ticket_field(5.5, 17), "17-byte ticket"},
        {ticket_field(5.5, 16, 7, 2, true), "byte after the bin"},
        {ticket_field(5.5, 16, 7, 3), "three elements"},
        {ticket_field(std::numeric_limits<double>::infinity(), 16), "infinite expiry"},
        {ticket_field(std::nan(""), 16), "NaN expiry"},
        {Bytes{0x92, 0xcb}, "cut short"},
        {Bytes{}, "empty"},
    };
    for (const auto& [bytes, what] : refused)
        EXPECT_FALSE(parse_ticket_field(bytes)) << what;
}

TEST_F(RouterFixture, ReceivedTicketsAreStoredBoundedAndReplaced) {
    const DestinationHash a = dest(1);
    TicketRegistry& r = router.tickets;
    auto store = [&](const DestinationHash& src, double expiry, std::uint8_t fill, double t,
                     std::uint64_t max = 4096) {
        // Each message carries two ticket fields, and the second is filled with 99. The check on
        // ticket[0] shows that only the first is read.
        return r.store_received(
            message_from(src, {{kTicketFieldKey, ticket_field(expiry, 16, fill)},
                               {kTicketFieldKey, ticket_field(expiry, 16, 99)}}),
            t, max);
    };
    EXPECT_TRUE(store(a, 200, 1, 100));
    EXPECT_EQ(r.received.at(a).ticket[0], 1);  // the first ticket field only
    EXPECT_FALSE(store(a, 200, 1, 100));       // the same again changes nothing
    EXPECT_TRUE(store(a, 200, 2, 100));        // same expiry, other ticket: replaced
    EXPECT_EQ(r.received.at(a).ticket[0], 2);
    // An expiry of 100 at time 100 already counts as expired, so the call returns false and keeps
    // the stored ticket.
    EXPECT_FALSE(store(a, 100, 3, 100));  // expired on arrival: the earlier one stays
    EXPECT_EQ(r.received.at(a).ticket[0], 2);
    // At the bound a new source is refused, a held one still replaced.
    EXPECT_FALSE(store(dest(2), 300, 4, 100, 1));
    EXPECT_FALSE(r.received.contains(dest(2)));
    EXPECT_TRUE(store(a, 300, 5, 100, 1));

    // Through the router: only a validly signed message's ticket is stored, and storing asks
    // for persistence.
    Message m = message_from(dest(3), {{kTicketFieldKey, ticket_field(300, 16)}});
    m.verification = VerificationState::Unverified;
    RouterOutput out;
    router.receive_message(m, out, 100);
    EXPECT_FALSE(r.received.contains(dest(3)));
    m.verification = VerificationState::Valid;
    // Changing the id stops the second call from being treated as a duplicate of the first, which
    // would skip the ticket.
    m.message_id.bytes[5] = 1;
    router.receive_message(m, out, 100);
    EXPECT_TRUE(r.received.contains(dest(3)));
    EXPECT_TRUE(router.persist_requested);
}

TEST(TicketRegistry, ValidatesAndExpires) {
    TicketRegistry r;
    Ticket ticket;
    ticket.fill(9);
    r.issued[dest(1)] = {{ticket, 1000.0}};
    MessageId id;
    id.bytes.fill(4);
    Bytes material(ticket.begin(), ticket.end());
    material.insert(material.end(), id.bytes.begin(), id.bytes.end());
    // The proof is the truncated hash of the ticket followed by the message id.
    const auto proof = vorlane_core::crypto::truncated_hash(material);
    EXPECT_TRUE(r.ticket_validates(dest(1), id, proof, 999));
    // Validity needs the time to be strictly before the expiry: 999 < 1000 passes, 1000 does not.
    // A NaN time also fails.
    EXPECT_FALSE(r.ticket_validates(dest(1), id, proof, 1000));
    EXPECT_FALSE(r.ticket_validates(dest(2), id, proof, 999));
    EXPECT_FALSE(r.ticket_validates(dest(1), id, Bytes(32, 0), 999));
    EXPECT_FALSE(r.ticket_validates(dest(1), id, proof, std::nan("")));

    // Received tickets go at their expiry; issued ones 432000 s after it.
    r.received[dest(3)] = {ticket, 500.0};
    // The issued ticket whose expiry plus 432000 equals `now` is dropped, while the one a second
    // younger stays. The destination with an empty list is removed entirely.
    r.issued[dest(4)] = {{ticket, 500.0 - 431999}, {ticket, 500.0 - 432000}};
    r.issued[dest(5)] = {};
    EXPECT_TRUE(r.expire_tickets(500.0));
    EXPECT_FALSE(r.received.contains(dest(3)));
    ASSERT_TRUE(r.issued.contains(dest(4)));
    EXPECT_EQ(r.issued.at(dest(4)).size(), 1u);
    EXPECT_FALSE(r.issued.contains(dest(5)));

    TicketRegistry only_delivered;
    only_delivered.record_delivery(dest(6), 1.0);
    // A delivery record counts toward `ticket_count`, but `expire_tickets` reports no change for
    // it, even at a very late time.
    EXPECT_FALSE(only_delivered.expire_tickets(1e12));
    EXPECT_EQ(only_delivered.ticket_count(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Registries.

TEST_F(RouterFixture, RegistriesEvictTheOldestAtCapacity) {
    ASSERT_EQ(router.max_delivered_ids, 4096u);
    // Times rise with `i`, so id 0 starts as the oldest.
    for (std::uint32_t i = 0; i < 4096; ++i)
        router.remember_id(hash_of(i), UmbelRouter::IdRegistry::Delivered, 1000.0 + i);
    EXPECT_EQ(router.delivered_ids.size(), 4096u);
    // Refreshing an old id makes it young; the next new one pushes out id 1, the oldest then.
    router.remember_id(hash_of(0), UmbelRouter::IdRegistry::Delivered, 9000.0);
    router.remember_id(hash_of(5000), UmbelRouter::IdRegistry::Delivered, 9001.0);
    EXPECT_EQ(router.delivered_ids.size(), 4096u);
    EXPECT_TRUE(router.delivered_ids.contains(hash_of(0)));
    EXPECT_FALSE(router.delivered_ids.contains(hash_of(1)));
    EXPECT_TRUE(router.delivered_ids.contains(hash_of(5000)));

    // Among equal times the first in key order goes.
    router.max_processed_transient_ids = 2;
    router.remember_id(hash_of(2), UmbelRouter::IdRegistry::ProcessedTransient, 1.0);
    router.remember_id(hash_of(1), UmbelRouter::IdRegistry::ProcessedTransient, 1.0);
    router.remember_id(hash_of(3), UmbelRouter::IdRegistry::ProcessedTransient, 2.0);
    EXPECT_FALSE(router.processed_transient_ids.contains(hash_of(1)));
    EXPECT_TRUE(router.processed_transient_ids.contains(hash_of(2)));

    // A capacity of 0 stores nothing at all.
    router.max_processed_transient_ids = 0;
    router.processed_transient_ids.clear();
    router.remember_id(hash_of(9), UmbelRouter::IdRegistry::ProcessedTransient, 1.0);
    EXPECT_TRUE(router.processed_transient_ids.empty());

    // The stamp-cost table uses the same 4096 cap. Each destination takes the first 16 bytes of
    // `hash_of(i)`.
    for (std::uint32_t i = 0; i < 5000; ++i) {
        DestinationHash d;
        std::copy_n(hash_of(i).begin(), 16, d.bytes.begin());
        router.remember_stamp_cost(d, StampCostRecord{static_cast<double>(i), 1, 8});
    }
    EXPECT_EQ(router.outbound_stamp_costs.size(), 4096u);
}

TEST_F(RouterFixture, ClockJumpsMoveTheRegistryTimes) {
    // The first call only records a reference pair: 1000 ms of monotonic time and 10000 s of wall
    // time.
    router.correct_clock_jump(1000, 10000.0);
    EXPECT_FALSE(router.persist_requested);  // the first tick only records the reference
    router.remember_id(hash_of(1), UmbelRouter::IdRegistry::Delivered, 9000.0);
    router.remember_id(hash_of(2), UmbelRouter::IdRegistry::ProcessedTransient, 9500.0);
    router.remember_stamp_cost(dest(1), StampCostRecord{9900.0, 1, 8});

    // 10 s of monotonic time, the wall clock 120 s back from where it should be.
    router.correct_clock_jump(11000, 10000.0 + 10 - 120);
    EXPECT_EQ(router.delivered_ids.at(hash_of(1)), 9000.0 - 120);
    EXPECT_EQ(router.processed_transient_ids.at(hash_of(2)), 9500.0 - 120);
    EXPECT_EQ(router.outbound_stamp_costs.at(dest(1)).learned_at, 9900.0 - 120);

    // Exactly 60 s moves nothing.
    router.correct_clock_jump(12000, 9890.0 + 1 + 60);
    EXPECT_EQ(router.delivered_ids.at(hash_of(1)), 9000.0 - 120);

    // Forward: times move on but never past the wall clock.
    const double w = 9951.0 + 1 + 100;
    // The expected wall time is 9951 + 1 = 9952, and `w` is 10052: an offset of +100. The
    // delivered id moves from 8880 to 8980, and each shifted time is capped at `w`.
    router.correct_clock_jump(13000, w);
    EXPECT_EQ(router.delivered_ids.at(hash_of(1)), 9000.0 - 20);
    EXPECT_EQ(router.outbound_stamp_costs.at(dest(1)).learned_at, std::min(9780.0 + 100, w));
    EXPECT_LE(router.processed_transient_ids.at(hash_of(2)), w);
}

TEST_F(RouterFixture, ExpiryAndStampCostAges) {
    const double now = 100'000'000.0;
    // An age of exactly 3888000 s keeps the cost, while one second more drops it. Costs of 0 and
    // 255 give no cost, and so does a zero middle field.
    router.remember_stamp_cost(dest(1), StampCostRecord{now - 3888000.0, 1, 8});
    router.remember_stamp_cost(dest(2), StampCostRecord{now - 3888001.0, 1, 8});
    router.remember_stamp_cost(dest(3), StampCostRecord{now, 1, 0});
    router.remember_stamp_cost(dest(4), StampCostRecord{now, 1, 255});
    router.remember_stamp_cost(dest(5), StampCostRecord{now, 0, 8});
    EXPECT_EQ(router.outbound_stamp_cost(dest(1), now), 8);
    EXPECT_EQ(router.outbound_stamp_cost(dest(2), now), std::nullopt);
    EXPECT_EQ(router.outbound_stamp_cost(dest(3), now), std::nullopt);
    EXPECT_EQ(router.outbound_stamp_cost(dest(4), now), std::nullopt);
    EXPECT_EQ(router.outbound_stamp_cost(dest(5), now), std::nullopt);

    // An age of exactly 15552000 s survives `expire`, while one second more is removed. Expiry
    // also drops the stale stamp cost of dest(2).
    router.remember_id(hash_of(1), UmbelRouter::IdRegistry::Delivered, now - 15552000.0);
    router.remember_id(hash_of(2), UmbelRouter::IdRegistry::Delivered, now - 15552001.0);
    router.persist_requested = false;
    EXPECT_TRUE(router.expire(now));
    EXPECT_TRUE(router.persist_requested);
    EXPECT_TRUE(router.delivered_ids.contains(hash_of(1)));
    EXPECT_FALSE(router.delivered_ids.contains(hash_of(2)));
    EXPECT_FALSE(router.outbound_stamp_costs.contains(dest(2)));
    // A second pass finds nothing to remove and returns false.
    EXPECT_FALSE(router.expire(now));
}

// ---------------------------------------------------------------------------------------------
// Acceptance and the persistence request.

TEST_F(RouterFixture, AcceptanceOrderAndPersistence) {
    RouterOutput out;
    // A message from an ignored source is dropped with no event and no persistence request.
    router.ignored_sources.insert(dest(9));
    router.accept_inbound(message_from(dest(9)), out, 1.0);
    EXPECT_TRUE(out.events.empty());
    EXPECT_FALSE(router.persist_requested);

    Message bad = message_from(dest(1));
    bad.verification = VerificationState::Invalid;
    router.accept_inbound(bad, out, 1.0);
    // The second message from dest(2) reuses the same id and is reported as a Duplicate. The
    // events keep their call order.
    router.accept_inbound(message_from(dest(2)), out, 1.0);
    router.accept_inbound(message_from(dest(2)), out, 1.0);
    ASSERT_EQ(out.events.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<router_event::InvalidSignature>(out.events[0]));
    EXPECT_TRUE(std::holds_alternative<router_event::MessageReceived>(out.events[1]));
    EXPECT_TRUE(std::holds_alternative<router_event::Duplicate>(out.events[2]));
    EXPECT_TRUE(router.persist_requested);

    // Two outputs each asking for persistence merge into one request; once set, every
    // finished output carries exactly one.
    RouterOutput a, b;
    a.events.emplace_back(router_event::PersistenceRequested{});
    b.events.emplace_back(router_event::Duplicate{});
    b.events.emplace_back(router_event::PersistenceRequested{});
    // The merge should keep a single persistence request among the events. The finished output
    // starts with it, followed by the Duplicate.
    UmbelRouter::merge_output(a, std::move(b));
    RouterOutput finished = router.finish_output(std::move(a));
    ASSERT_EQ(finished.events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<router_event::PersistenceRequested>(finished.events[0]));
    // With `persist_requested` set, even an empty output gains one request.
    RouterOutput empty = router.finish_output({});
    ASSERT_EQ(empty.events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<router_event::PersistenceRequested>(empty.events[0]));
}

// ---------------------------------------------------------------------------------------------
// The sending side's choices.

TEST(RouterSending, PackedLengthChoosesTheRepresentation) {
    struct Case {
        std::size_t len;
        std::uint8_t representation;
        std::optional<DeliveryMethod> fallback;
    };
    // A packed length up to 407 gets representation 0 and no fallback. Lengths 408 to 431 get 1
    // and 432 or more get 2, both falling back to Direct and recording the packed length.
    const std::vector<Case> cases = {{407, 0, std::nullopt},
                                     {408, 1, DeliveryMethod::Direct},
                                     {431, 1, DeliveryMethod::Direct},
                                     {432, 2, DeliveryMethod::Direct}};
    for (const Case& c : cases) {
        OutboundEntry e;
        e.method = static_cast<std::uint8_t>(DeliveryMethod::Opportunistic);
        e.message.packed = Bytes(c.len, 0);
        auto rep = UmbelRouter::delivery_representation(e);
        ASSERT_TRUE(rep) << c.len;
        EXPECT_EQ(*rep, c.representation) << c.len;
        auto fb = UmbelRouter::method_fallback(DeliveryMethod::Opportunistic, *rep, {}, c.len);
        EXPECT_EQ(fb.has_value(), c.fallback.has_value()) << c.len;
        if (fb) {
            const auto& f = std::get<delivery_outcome::MethodFallback>(*fb);
            EXPECT_EQ(f.chosen, *c.fallback);
            EXPECT_EQ(f.packed_len, c.len);
        }
    }
    OutboundEntry propagated;
    propagated.method = static_cast<std::uint8_t>(DeliveryMethod::Propagated);
    // Propagated entries have no delivery representation and yield UnsupportedMethod.
    EXPECT_EQ(UmbelRouter::delivery_representation(propagated).error().kind,
              DeliveryError::Kind::UnsupportedMethod);
}

TEST_F(RouterFixture, OutboundQueueBookkeeping) {
    MessageId id;
    id.bytes.fill(1);
    OutboundEntry e;
    e.destination = dest(5);
    e.state = static_cast<std::uint8_t>(MessageState::Sent);
    router.outbound[id] = e;
    // Requeueing resets the state to Outbound, sets the next attempt time and sets progress to
    // 0.01.
    router.requeue_outbound(id, 777);
    EXPECT_EQ(router.outbound.at(id).state, static_cast<std::uint8_t>(MessageState::Outbound));
    EXPECT_EQ(router.outbound.at(id).next_attempt_ms, 777u);
    EXPECT_FLOAT_EQ(router.outbound.at(id).progress, 0.01f);
    // A fresh router's `next_processing_ms` is 0, which is the earliest deadline here.
    EXPECT_EQ(router.next_deadline(), std::optional<std::uint64_t>(0));  // next_processing_ms

    PropagationPayload p{Bytes{1}, 5.0, {}, std::nullopt, std::nullopt};
    std::uint64_t counter = 10;
    // Setting the same payload again returns false and leaves the counter alone. The counter
    // advances only on a change: 10 becomes 11.
    EXPECT_TRUE(router.outbound.at(id).set_propagation_payload(p, counter));
    EXPECT_FALSE(router.outbound.at(id).set_propagation_payload(p, counter));
    EXPECT_EQ(counter, 11u);

    router.queue_resource_build(id, 1, Bytes{1, 2});
    EXPECT_TRUE(router.has_build_pending(id));
    RouterOutput out;
    // A Delivered outcome removes the entry and its pending resource build, and emits one state
    // event.
    router.apply_delivery_outcome(delivery_outcome::Delivered{id}, 0, out, 1.0);
    EXPECT_FALSE(router.outbound.contains(id));
    EXPECT_FALSE(router.has_build_pending(id));
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(std::get<router_event::MessageState>(out.events[0]).state, MessageState::Delivered);
}

// ---------------------------------------------------------------------------------------------
// Time and announce data.

TEST(RouterClock, WallSecondsFallBackInOrder) {
    // The first argument is in microseconds, and whole seconds are kept, so 1800000000.5 becomes
    // 1800000000.
    EXPECT_EQ(router_wall_seconds(1'800'000'000'500'000ull, std::nullopt, 5000), 1800000000.0);
    // An anchor of (1000 s, 2000 ms) at 7500 ms gives 1000 + 5500 / 1000 = 1005.5, truncated to
    // 1005.
    EXPECT_EQ(router_wall_seconds(std::nullopt, std::pair<std::uint64_t, std::uint64_t>{1000, 2000},
                                  7500),
              1005.0);
    // An anchor from the future counts no elapsed time.
    EXPECT_EQ(router_wall_seconds(std::nullopt, std::pair<std::uint64_t, std::uint64_t>{1000, 9000},
                                  7500),
              1000.0);
    // With neither a wall clock nor an anchor, the monotonic seconds are added to a fixed base.
    EXPECT_EQ(router_wall_seconds(std::nullopt, std::nullopt, 5000), 5.0 + 1791397216.0);
    // Maximal inputs on either path saturate at the same ceiling instead of overflowing.
    EXPECT_EQ(router_wall_seconds(std::numeric_limits<std::uint64_t>::max(), std::nullopt, 0),
              1099511627775.0);
    EXPECT_EQ(router_wall_seconds(std::nullopt,
                                  std::pair<std::uint64_t, std::uint64_t>{
                                      std::numeric_limits<std::uint64_t>::max(), 0},
                                  std::numeric_limits<std::uint64_t>::max()),
              1099511627775.0);
}

TEST(DeliveryAnnounceCodec, DecodesEveryFormAndRefusesBadOnes) {
    // Empty app data gives no name, no cost and a flag of true.
    const DeliveryAnnounce defaults = *DeliveryAnnounce::decode({});
    EXPECT_EQ(defaults, (DeliveryAnnounce{std::nullopt, std::nullopt, true}));
    const Bytes name{'B', 'o', 'b'};
    // Bytes that are not a msgpack array are taken whole as the name.
    EXPECT_EQ(*DeliveryAnnounce::decode(name), (DeliveryAnnounce{name, std::nullopt, true}));

    Bytes full;
    mp::write_array_len(full, 3);
    mp::write_bin(full, name);
    mp::write_uint(full, 8);
    // A one-element array as the third entry decodes as a false flag.
    mp::write_array_len(full, 1);
    mp::write_uint(full, 1);
    EXPECT_EQ(*DeliveryAnnounce::decode(full), (DeliveryAnnounce{name, 8, false}));

    const Bytes str_name{0x93, 0xa3, 'B', 'o', 'b', 0xc0, 0x92, 0x01, 0x00};
    EXPECT_EQ(*DeliveryAnnounce::decode(str_name), (DeliveryAnnounce{name, std::nullopt, true}));

    Bytes cost300;
    mp::write_array_len(cost300, 2);
    mp::write_nil(cost300);
    mp::write_uint(cost300, 300);
    // A cost of 300 fails the whole decode, whereas a cost of 0 at encoding is simply left out.
    EXPECT_FALSE(DeliveryAnnounce::decode(cost300));
    Bytes trailing = full;
    trailing.push_back(0xc0);
    // A byte after the array, or a cut-off array, is refused.
    EXPECT_FALSE(DeliveryAnnounce::decode(trailing));
    EXPECT_FALSE(DeliveryAnnounce::decode(Bytes{0x93, 0xc4}));

    for (const DeliveryAnnounce& a :
         {DeliveryAnnounce{name, 16, true}, DeliveryAnnounce{std::nullopt, std::nullopt, false}})
        EXPECT_EQ(*DeliveryAnnounce::decode(a.encode()), a);
    // Costs outside 1-254 are not announced.
    EXPECT_EQ(DeliveryAnnounce::decode(DeliveryAnnounce{name, 0, true}.encode())->stamp_cost,
              std::nullopt);
}

}  // namespace
}  // namespace vorlane_umbel
