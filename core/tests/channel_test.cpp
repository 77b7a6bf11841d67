#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "core/src/link/channel/channel.hpp"

using namespace vorlane_core;

namespace {

Bytes pack(std::uint16_t msg_type, std::uint16_t seq, Bytes data = {}) {
    return Envelope{msg_type, seq, std::move(data)}.pack().value();
}

Hash32 hash_of(std::uint32_t n) {
    Hash32 h{};
    for (int i = 0; i < 4; ++i)
        h[31 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return h;
}

Channel with_next_rx(std::uint16_t next_rx) {
    Channel ch(500);
    ch.next_rx = next_rx;
    return ch;
}

template <class T>
bool is(const std::expected<ReceiveOutcome, ChannelError>& r) {
    return r && std::holds_alternative<T>(*r);
}

std::vector<std::uint16_t> sequences(const std::vector<RxEntry>& drained) {
    std::vector<std::uint16_t> out;
    for (const auto& e : drained)
        out.push_back(e.envelope.sequence);
    return out;
}

// The receive side's whole state, for "left unchanged" checks.
struct RxSnapshot {
    std::uint16_t next_rx;
    std::deque<RxSlot> rx_ring;
    explicit RxSnapshot(const Channel& ch) : next_rx(ch.next_rx), rx_ring(ch.rx_ring) {}
    bool operator==(const RxSnapshot&) const = default;
};

TxEntry in_flight(std::uint16_t seq, std::uint8_t tries, std::uint64_t sent_at_ms = 0) {
    TxEntry e;
    e.envelope = Envelope{1, seq, Bytes{0xAB}};
    e.tries = tries;
    e.sent_at_ms = sent_at_ms;
    return e;
}

TEST(ChannelEnvelope, WireFormAndItsLimits) {
    EXPECT_EQ(pack(0x0102, 0xFFFE, Bytes{0xAA, 0xBB}),
              (Bytes{0x01, 0x02, 0xFF, 0xFE, 0x00, 0x02, 0xAA, 0xBB}));

    struct Case {
        Bytes wire;
        std::optional<ChannelErrorKind> error;
        Bytes data;
    };
    const Case cases[] = {
        {{0, 7, 0, 3, 0, 0}, std::nullopt, {}},  // exactly 6 bytes: empty data
        {{0, 7, 0, 3, 0}, ChannelErrorKind::EnvelopeTooShort, {}},
        {{}, ChannelErrorKind::EnvelopeTooShort, {}},
        {{0, 7, 0, 3, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9}, ChannelErrorKind::EnvelopeTruncated, {}},
        {{0, 7, 0, 3, 0xFF, 0xFF, 1}, ChannelErrorKind::EnvelopeTruncated, {}},
        {{0, 7, 0, 3, 0, 2, 9, 8, 7, 6}, std::nullopt, {9, 8}},  // extra bytes ignored
    };
    for (const auto& c : cases) {
        auto env = Envelope::unpack(c.wire);
        if (c.error) {
            ASSERT_FALSE(env) << c.wire.size();
            EXPECT_EQ(env.error().kind, *c.error);
        } else {
            ASSERT_TRUE(env) << c.wire.size();
            EXPECT_EQ(*env, (Envelope{7, 3, c.data}));
        }
    }

    // The length field holds 65,535 at most; one byte more is refused, not cut short.
    Envelope biggest{1, 2, Bytes(0xFFFF, 0x5A)};
    auto wire = biggest.pack();
    ASSERT_TRUE(wire);
    EXPECT_EQ(wire->size(), 0xFFFFu + 6);
    EXPECT_EQ(Envelope::unpack(*wire), biggest);
    const Envelope too_big{1, 2, Bytes(0x10000, 0)};
    EXPECT_EQ(too_big.pack(), std::unexpected(ChannelErrorKind::TooLarge));
}

TEST(ChannelError, CodesAndDebugForms) {
    EXPECT_EQ(ChannelError(ChannelErrorKind::InvalidMsgType).code(), 0);
    EXPECT_EQ(ChannelError(ChannelErrorKind::RxRingFull).code(), 7);
    EXPECT_EQ(fmt::format("{:?}", ChannelError(ChannelErrorKind::EnvelopeTruncated)),
              "EnvelopeTruncated");
    EXPECT_EQ(fmt::format("{}", ChannelError::pacing_delay(1234)),
              "PacingDelay { ready_at_ms: 1234 }");
}

TEST(ChannelReceive, SequenceDistanceDecidesTheOutcome) {
    enum Want { InOrder, Buffered, Duplicate, RxRingFull };
    struct Case {
        std::uint16_t next_rx, seq;
        Want want;
        std::uint16_t next_rx_after;
        std::size_t ring_after;
    };
    const Case cases[] = {
        {65535, 65535, InOrder, 0, 0},                                   // wraps to 0
        {0, 65535, Duplicate, 0, 0},                                     // distance 65535 is behind
        {0, 511, Buffered, 0, 512},                                      // the last slot
        {10, 521, Buffered, 10, 512},                                    // distance 511
        {10, 522, RxRingFull, 10, 0},  {10, 32777, RxRingFull, 10, 0},   // distance 32767
        {10, 32778, Duplicate, 10, 0},                                   // distance 32768
        {10, 9, Duplicate, 10, 0},     {65530, 4, Buffered, 65530, 11},  // ahead across the wrap
    };
    for (const auto& c : cases) {
        Channel ch = with_next_rx(c.next_rx);
        auto r = ch.receive(pack(1, c.seq, Bytes{1, 2}), hash_of(c.seq));
        switch (c.want) {
            case InOrder:
                ASSERT_TRUE(is<receive_outcome::InOrder>(r)) << c.seq;
                EXPECT_EQ(std::get<receive_outcome::InOrder>(*r).envelope,
                          (Envelope{1, c.seq, Bytes{1, 2}}));
                break;
            case Buffered:
                EXPECT_TRUE(is<receive_outcome::Buffered>(r)) << c.seq;
                EXPECT_EQ(ch.rx_ring.back(), (RxEntry{Envelope{1, c.seq, {1, 2}}, hash_of(c.seq)}));
                break;
            case Duplicate:
                EXPECT_TRUE(is<receive_outcome::Duplicate>(r)) << c.seq;
                break;
            case RxRingFull:
                ASSERT_FALSE(r) << c.seq;
                EXPECT_EQ(r.error().kind, ChannelErrorKind::RxRingFull);
                break;
        }
        EXPECT_EQ(ch.next_rx, c.next_rx_after) << c.seq;
        EXPECT_EQ(ch.rx_ring.size(), c.ring_after) << c.seq;
    }
}

TEST(ChannelReceive, OutOfOrderArrivalsDrainInSequence) {
    Channel ch = with_next_rx(10);
    EXPECT_TRUE(is<receive_outcome::Buffered>(ch.receive(pack(1, 12), hash_of(12))));
    EXPECT_TRUE(is<receive_outcome::Buffered>(ch.receive(pack(1, 11), hash_of(11))));
    EXPECT_TRUE(is<receive_outcome::InOrder>(ch.receive(pack(1, 10), hash_of(10))));
    Channel limited = ch;

    EXPECT_TRUE(ch.drain_ready(0).empty());
    auto drained = ch.drain_ready(100);
    EXPECT_EQ(sequences(drained), (std::vector<std::uint16_t>{11, 12}));
    EXPECT_EQ(drained[0].packet_hash, hash_of(11));
    EXPECT_EQ(drained[1].packet_hash, hash_of(12));
    EXPECT_EQ(ch.next_rx, 13);
    EXPECT_TRUE(ch.rx_ring.empty());
    EXPECT_TRUE(ch.drain_ready(100).empty());

    EXPECT_EQ(sequences(limited.drain_ready(1)), (std::vector<std::uint16_t>{11}));
    EXPECT_EQ(limited.next_rx, 12);
    EXPECT_EQ(sequences(limited.drain_ready(1)), (std::vector<std::uint16_t>{12}));

    // A gap stops the drain until it is filled.
    Channel gap = with_next_rx(0);
    gap.receive(pack(1, 2), hash_of(2));
    EXPECT_TRUE(gap.drain_ready(100).empty());
    gap.receive(pack(1, 0), hash_of(0));
    EXPECT_TRUE(gap.drain_ready(100).empty());
    gap.receive(pack(1, 1), hash_of(1));
    EXPECT_EQ(sequences(gap.drain_ready(100)), (std::vector<std::uint16_t>{2}));
}

TEST(ChannelReceive, RepeatedCopiesReplaceTheBufferedOne) {
    Channel ch = with_next_rx(5);
    EXPECT_TRUE(is<receive_outcome::Buffered>(ch.receive(pack(1, 7, {1}), hash_of(1))));
    EXPECT_TRUE(is<receive_outcome::AlreadyBuffered>(ch.receive(pack(1, 7, {2}), hash_of(2))));
    EXPECT_EQ(ch.rx_ring[2], (RxEntry{Envelope{1, 7, {2}}, hash_of(2)}));

    // 6 buffered, then 5 delivered while nothing may be drained: 6 waits at the front. A
    // retransmitted 6 then arrives in order and supersedes the buffered copy.
    EXPECT_TRUE(is<receive_outcome::Buffered>(ch.receive(pack(1, 6, {6}), hash_of(6))));
    EXPECT_TRUE(is<receive_outcome::InOrder>(ch.receive(pack(1, 5), hash_of(5))));
    EXPECT_TRUE(ch.drain_ready(0).empty());
    auto again = ch.receive(pack(1, 6, {66}), hash_of(66));
    ASSERT_TRUE(is<receive_outcome::InOrder>(again));
    EXPECT_EQ(std::get<receive_outcome::InOrder>(*again).envelope.data, Bytes{66});
    auto rest = ch.drain_ready(100);
    ASSERT_EQ(sequences(rest), (std::vector<std::uint16_t>{7}));
    EXPECT_EQ(rest[0].packet_hash, hash_of(2));
    EXPECT_EQ(ch.next_rx, 8);
}

// Slots alone would let a peer that ignores its window park 511 envelopes of 64 KiB each
// ahead of a gap: the bytes the ring holds are bounded too, and refused envelopes leave the
// ring as it was, so their unproven packets come back once the gap is filled.
TEST(ChannelReceive, TheRingHoldsAWindowOfTheLargestEnvelopesAtMost) {
    const Bytes big(Envelope::kMaxDataSize, 0x5A);
    const std::size_t fit = Channel::RX_RING_MAX_BYTES / (big.size() + Envelope::kHeaderSize);
    Channel ch = with_next_rx(0);
    for (std::uint16_t seq = 1; seq <= fit; ++seq)
        ASSERT_TRUE(is<receive_outcome::Buffered>(ch.receive(pack(1, seq, big), hash_of(seq))));
    EXPECT_EQ(ch.rx_ring_bytes, fit * (big.size() + Envelope::kHeaderSize));

    const RxSnapshot before(ch);
    const auto next = static_cast<std::uint16_t>(fit + 1);
    auto refused = ch.receive(pack(1, next, big), hash_of(next));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ChannelErrorKind::RxRingFull);
    EXPECT_EQ(RxSnapshot(ch), before);
    // A smaller copy of a buffered envelope makes room, for small envelopes only; growing it
    // back would pass the bound again.
    EXPECT_TRUE(is<receive_outcome::AlreadyBuffered>(ch.receive(pack(1, 1, {1}), hash_of(1))));
    EXPECT_FALSE(ch.receive(pack(1, next, big), hash_of(next)));
    EXPECT_TRUE(is<receive_outcome::Buffered>(ch.receive(pack(1, next, {7}), hash_of(next))));
    EXPECT_FALSE(ch.receive(pack(1, 1, big), hash_of(1)));

    // The gap filled, everything drains and the ring's bytes go with it.
    EXPECT_TRUE(is<receive_outcome::InOrder>(ch.receive(pack(1, 0), hash_of(0))));
    EXPECT_EQ(ch.drain_ready(1000).size(), fit + 1);
    EXPECT_EQ(ch.rx_ring_bytes, 0u);
    EXPECT_TRUE(is<receive_outcome::Buffered>(
        ch.receive(pack(1, static_cast<std::uint16_t>(next + 2), big), hash_of(next + 2))));
}

TEST(ChannelReceive, BadInputLeavesTheChannelAsItWas) {
    // 11 is in order but undrained, 13 waits behind a gap.
    Channel ch = with_next_rx(10);
    ch.receive(pack(1, 11), hash_of(11));
    ch.receive(pack(1, 13), hash_of(13));
    ch.receive(pack(1, 10), hash_of(10));
    const RxSnapshot before(ch);

    const Bytes bad[] = {
        {},
        {0, 1, 0, 12, 0},                          // short
        {0, 1, 0, 12, 0, 4, 1, 2, 3},              // truncated
        pack(1, static_cast<std::uint16_t>(611)),  // too far ahead
        pack(1, 9),                                // already delivered
    };
    for (const auto& b : bad) {
        auto r = ch.receive(b, hash_of(99));
        EXPECT_TRUE(!r || is<receive_outcome::Duplicate>(r)) << b.size();
        EXPECT_TRUE(RxSnapshot(ch) == before) << b.size();
    }
    EXPECT_EQ(sequences(ch.drain_ready(100)), (std::vector<std::uint16_t>{11}));
    EXPECT_EQ(ch.next_rx, 12);
}

TEST(ChannelWindow, TiersBoundTheWindow) {
    struct Case {
        std::uint64_t rtt_ms, min, max, window;
        double srtt;
    };
    const Case cases[] = {
        {0, 16, 48, 16, 0},    {179, 16, 48, 16, 179}, {180, 2, 12, 2, 180},
        {500, 2, 12, 2, 500},  {749, 2, 12, 2, 749},   {750, 2, 5, 2, 750},
        {1999, 2, 5, 2, 1999}, {2000, 1, 3, 2, 2000},  {60000, 1, 3, 2, 60000},
    };
    for (const auto& c : cases) {
        Channel ch(c.rtt_ms);
        EXPECT_EQ(ch.window_min, c.min) << c.rtt_ms;
        EXPECT_EQ(ch.window_max, c.max) << c.rtt_ms;
        EXPECT_EQ(ch.window, c.window) << c.rtt_ms;
        EXPECT_EQ(ch.srtt, c.srtt) << c.rtt_ms;
        EXPECT_EQ(ch.rttvar, c.srtt / 2) << c.rtt_ms;
        EXPECT_EQ(ch.pacing_ms, 0u);
        EXPECT_EQ(ch.max_tries, 8);
    }

    // Moving between tiers clamps the window into the new bounds.
    Channel ch(100);
    ch.window = 40;
    ch.update_window_tier(2500);
    EXPECT_EQ(ch.window, 3u);
    ch.update_window_tier(100);
    EXPECT_EQ(ch.window, 16u);

    // Growth on delivery stops at window_max.
    Channel grow(1000);  // tier 2..5
    for (std::uint16_t i = 0; i < 6; ++i) {
        grow.tx_ring.push_back(in_flight(i, 1));
        EXPECT_TRUE(grow.mark_delivered(i, 10, 1000));
        EXPECT_EQ(grow.window, std::min<std::uint64_t>(3 + i, 5)) << i;
    }

    // Shrink on timeouts stops at window_min.
    Channel shrink(1000);
    shrink.window = 5;
    for (std::uint16_t i = 0; i < 6; ++i)
        shrink.tx_ring.push_back(in_flight(i, 1));
    shrink.poll_retransmits(1'000'000, 1000);
    EXPECT_EQ(shrink.window, 2u);
    EXPECT_EQ(shrink.pacing_ms, 500u);
}

TEST(ChannelDelivery, RttSamplesAndPacing) {
    // A channel made with a link RTT treats its first sample as a second one.
    Channel ch(500);
    ch.tx_ring.push_back(in_flight(0, 1, 1000));
    ASSERT_TRUE(ch.mark_delivered(0, 1100, 500));
    EXPECT_DOUBLE_EQ(ch.srtt, 500 * 0.875 + 100 * 0.125);
    EXPECT_DOUBLE_EQ(ch.rttvar, 250 * 0.75 + 400 * 0.25);
    EXPECT_EQ(ch.min_rtt_ms, 100u);
    EXPECT_EQ(ch.delivered_bytes, 7u);
    EXPECT_EQ(ch.window, 3u);
    EXPECT_EQ(ch.pacing_ms, 450u / 3);

    // Without an estimate the first sample is taken whole.
    Channel fresh(0);
    fresh.tx_ring.push_back(in_flight(0, 1, 1000));
    fresh.tx_ring.push_back(in_flight(1, 1, 1000));
    ASSERT_TRUE(fresh.mark_delivered(0, 1080, 100));
    EXPECT_DOUBLE_EQ(fresh.srtt, 80);
    EXPECT_DOUBLE_EQ(fresh.rttvar, 40);
    ASSERT_TRUE(fresh.mark_delivered(1, 1060, 100));
    EXPECT_EQ(fresh.min_rtt_ms, 60u);

    // An entry sent twice gives no sample but is still removed, grows the window and resets
    // pacing.
    Channel twice(500);
    twice.tx_ring.push_back(in_flight(4, 2, 1000));
    twice.tx_ring.push_back(in_flight(5, 1, 1000));
    twice.pacing_ms = 999;
    ASSERT_TRUE(twice.mark_delivered(4, 1100, 500));
    EXPECT_EQ(twice.srtt, 500);
    EXPECT_EQ(twice.rttvar, 250);
    EXPECT_FALSE(twice.min_rtt_ms);
    EXPECT_EQ(twice.window, 3u);
    EXPECT_EQ(twice.pacing_ms, 166u);
    ASSERT_EQ(twice.tx_ring.size(), 1u);
    EXPECT_EQ(twice.tx_ring[0].envelope.sequence, 5);

    // A proof for a sequence not in the ring changes nothing; nor does a sample at the send time.
    EXPECT_FALSE(twice.mark_delivered(4, 1200, 500));
    EXPECT_EQ(twice.window, 3u);
    EXPECT_EQ(twice.delivered_bytes, 7u);
    ASSERT_TRUE(twice.mark_delivered(5, 1000, 500));
    EXPECT_FALSE(twice.min_rtt_ms);
}

TEST(ChannelDelivery, ProofsHeldBackByAResendGiveNoSample) {
    Channel ch(500);
    ASSERT_TRUE(ch.send(1, {}, 0, 431));  // due at 1250
    ASSERT_TRUE(ch.send(1, {}, 0, 431));  // one queue slot later: due at 1500
    ASSERT_EQ(ch.poll_retransmits(1250, 500).size(), 1u);
    EXPECT_FALSE(ch.tx_ring[0].behind_resend);
    EXPECT_TRUE(ch.tx_ring[1].behind_resend);
    // The receiver held 1 until the resent 0 filled the gap; both proofs come back late.
    ASSERT_TRUE(ch.mark_delivered(0, 1300, 500));
    ASSERT_TRUE(ch.mark_delivered(1, 1310, 500));
    EXPECT_EQ(ch.srtt, 500);
    EXPECT_FALSE(ch.min_rtt_ms);
    // What is sent after the resend samples again.
    ASSERT_TRUE(ch.send(1, {}, 2000, 431));
    ASSERT_TRUE(ch.mark_delivered(2, 2100, 500));
    EXPECT_EQ(ch.srtt, 450);
    EXPECT_EQ(ch.min_rtt_ms, 100u);
}

TEST(ChannelRetransmit, TimeoutFormula) {
    struct Case {
        std::uint64_t eff_rtt, window, queue_depth;
        std::uint8_t tries;
        std::uint64_t want;
    };
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {500, 2, 0, 1, 1250}, {500, 2, 0, 2, 1875},  {500, 2, 0, 3, 2812},     {500, 2, 0, 0, 1250},
        {20, 2, 0, 1, 100},   {0, 2, 0, 1, 100},     {500, 2, 2, 1, 1750},     {500, 0, 1, 1, 1750},
        {500, 4, 3, 2, 2437}, {kMax, 2, 0, 8, kMax}, {kMax, 1, kMax, 1, kMax},
    };
    for (const auto& c : cases) {
        Channel ch(500);
        ch.window = c.window;
        TxEntry e = in_flight(0, c.tries);
        e.queue_depth = c.queue_depth;
        EXPECT_EQ(ch.retransmit_timeout_ms(e, c.eff_rtt), c.want)
            << c.eff_rtt << " " << c.window << " " << c.queue_depth << " " << int(c.tries);
    }

    // eff_rtt is the smoothed RTT in whole ms, else the link RTT.
    Channel ch(0);
    EXPECT_EQ(ch.eff_rtt(300), 300u);
    ch.srtt = 123.9;
    EXPECT_EQ(ch.eff_rtt(300), 123u);
    ch.srtt = std::nan("");
    EXPECT_EQ(ch.eff_rtt(300), 300u);
    ch.srtt = std::numeric_limits<double>::infinity();
    EXPECT_EQ(ch.eff_rtt(300), kMax);
}

TEST(ChannelRetransmit, BackoffLadderThenTearDown) {
    Channel ch(500);
    auto sent = ch.send(9, Bytes{1, 2, 3}, 0, 431);
    ASSERT_TRUE(sent);

    // Due 1250, 1875, 2812, ... ms after each transmission; eight transmissions in all.
    const std::uint64_t first_timeouts[] = {1250, 1875, 2812};
    std::uint64_t at = 0;
    for (std::uint8_t tries = 2; tries <= 8; ++tries) {
        const auto timeout = ch.retransmit_timeout_ms(ch.tx_ring[0], ch.eff_rtt(500));
        if (tries <= 4) {
            EXPECT_EQ(timeout, first_timeouts[tries - 2]);
        }
        EXPECT_TRUE(ch.poll_retransmits(at + timeout - 1, 500).empty());
        at += timeout;
        auto actions = ch.poll_retransmits(at, 500);
        ASSERT_EQ(actions.size(), 1u);
        EXPECT_EQ(actions[0], RetransmitAction(retransmit::Resend{sent->packed, 0, tries}));
        EXPECT_EQ(ch.tx_ring[0].sent_at_ms, at);
    }
    auto last = ch.poll_retransmits(at + ch.retransmit_timeout_ms(ch.tx_ring[0], 500), 500);
    EXPECT_EQ(last, std::vector<RetransmitAction>{retransmit::TearDown{}});
    EXPECT_EQ(ch.tx_ring[0].state, kTxAbandoned);
    EXPECT_EQ(ch.tx_ring[0].tries, 8);
    // Abandoned entries are no longer timed.
    EXPECT_TRUE(ch.poll_retransmits(std::numeric_limits<std::uint64_t>::max(), 500).empty());
}

TEST(ChannelRetransmit, TearDownStopsTheRestOfThePoll) {
    Channel ch(500);
    ch.tx_ring.push_back(in_flight(1, 8));
    ch.tx_ring.push_back(in_flight(2, 3));
    ch.window = 5;
    auto actions = ch.poll_retransmits(100'000, 500);
    EXPECT_EQ(actions, std::vector<RetransmitAction>{retransmit::TearDown{}});
    EXPECT_EQ(ch.tx_ring[0].state, kTxAbandoned);
    EXPECT_EQ(ch.tx_ring[1].tries, 3);
    EXPECT_EQ(ch.tx_ring[1].sent_at_ms, 0u);
    // The entry that tore down counts as handled: one shrink, no pacing backoff.
    EXPECT_EQ(ch.window, 4u);
    EXPECT_EQ(ch.pacing_ms, 125u);

    // An entry that can only have bypassed send's size check can never be resent.
    Channel huge(500);
    TxEntry e = in_flight(1, 1);
    e.envelope.data.resize(0x10000);
    huge.tx_ring.push_back(e);
    EXPECT_EQ(huge.poll_retransmits(100'000, 500),
              std::vector<RetransmitAction>{retransmit::TearDown{}});
    EXPECT_EQ(huge.tx_ring[0].state, kTxAbandoned);
}

TEST(ChannelRetransmit, NothingDueChangesNothing) {
    Channel empty(500);
    empty.pacing_ms = 77;
    EXPECT_TRUE(empty.poll_retransmits(1'000'000, 500).empty());
    EXPECT_EQ(empty.window, 2u);
    EXPECT_EQ(empty.pacing_ms, 77u);

    Channel ch(100);  // window 16
    ch.tx_ring.push_back(in_flight(1, 1, 1000));
    ch.tx_ring.push_back(in_flight(2, 4, 1000));
    ch.pacing_ms = 7;
    EXPECT_TRUE(ch.poll_retransmits(1249, 100).empty());
    EXPECT_EQ(ch.window, 16u);
    EXPECT_EQ(ch.pacing_ms, 7u);
    EXPECT_EQ(ch.tx_ring[0].tries, 1);
    // The first is due at 1250 and goes alone; the second waits for its backoff.
    auto actions = ch.poll_retransmits(1250, 100);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(std::get<retransmit::Resend>(actions[0]).sequence, 1);
}

TEST(ChannelRetransmit, PacingBackoffIsCappedAtEffRtt) {
    struct Case {
        std::size_t repeats;  // due entries already sent twice or more
        std::size_t firsts;   // due entries sent once
        double srtt;
        std::uint64_t want_pacing;
    };
    const Case cases[] = {
        {0, 1, 100, 6},       // a first timeout narrows but does not back off
        {1, 0, 100, 12},      //
        {1, 3, 100, 12},      // only repeats double
        {3, 0, 100, 48},      //
        {4, 0, 100, 96},      //
        {5, 0, 100, 100},     // 192 > eff_rtt
        {12, 0, 2000, 2000},  // 6 × 1024 capped at eff_rtt
        {1, 0, 0.5, 1},       // eff_rtt 0 still allows 1 ms
    };
    for (const auto& c : cases) {
        Channel ch(100);  // tier 16..48, window 16
        ch.srtt = c.srtt;
        ch.window = 16;
        std::uint16_t seq = 0;
        for (std::size_t i = 0; i < c.repeats; ++i)
            ch.tx_ring.push_back(in_flight(seq++, 2));
        for (std::size_t i = 0; i < c.firsts; ++i)
            ch.tx_ring.push_back(in_flight(seq++, 1));
        const auto actions = ch.poll_retransmits(10'000'000, 100);
        EXPECT_EQ(actions.size(), c.repeats + c.firsts);
        EXPECT_EQ(ch.pacing_ms, c.want_pacing) << c.repeats << " " << c.firsts << " " << c.srtt;
    }

    // At 10 doublings and below the cap: 1 ms × 1024.
    Channel big(100);
    big.srtt = 1'000'000;
    for (std::uint16_t i = 0; i < 14; ++i)
        big.tx_ring.push_back(in_flight(i, 3));
    big.poll_retransmits(100'000'000, 1600);  // tier 2..5 then shrink to 2: pacing 800
    EXPECT_EQ(big.pacing_ms, 800u * 1024);
}

TEST(ChannelRetransmit, UnmeasuredLinkRttResetsToTheFastTier) {
    struct Case {
        std::uint64_t window;
        std::size_t due;
        std::uint64_t want_window;
    };
    const Case cases[] = {{30, 1, 29}, {30, 3, 27}, {60, 1, 47}, {17, 2, 16}, {3, 1, 16}};
    for (const auto& c : cases) {
        Channel ch(0);
        ch.srtt = 290;
        ch.window = c.window;
        ch.window_min = 1;
        ch.window_max = 3;
        for (std::size_t i = 0; i < c.due; ++i)
            ch.tx_ring.push_back(in_flight(static_cast<std::uint16_t>(i), 1));
        ch.poll_retransmits(1'000'000, 0);
        EXPECT_EQ(ch.window, c.want_window) << c.window;
        EXPECT_EQ(ch.window_min, 16u);
        EXPECT_EQ(ch.window_max, 48u);
        EXPECT_EQ(ch.pacing_ms, 290 / c.want_window) << c.window;
    }
    // No estimate at all: the pacing stays unset.
    Channel bare(0);
    bare.tx_ring.push_back(in_flight(0, 1));
    bare.poll_retransmits(1'000'000, 0);
    EXPECT_EQ(bare.pacing_ms, 0u);
}

TEST(ChannelSend, AdmissionAndSequences) {
    // Data must fit min(65535, MDU − 6).
    struct SizeCase {
        std::uint64_t mdu;
        std::size_t len;
        bool ok;
    };
    const SizeCase sizes[] = {
        {431, 425, true}, {431, 426, false},    {6, 0, true},          {5, 0, false},
        {0, 0, false},    {70000, 65535, true}, {70000, 65536, false}, {65541, 65535, true},
    };
    for (const auto& c : sizes) {
        Channel ch(500);
        auto r = ch.send(1, Bytes(c.len, 0x11), 0, c.mdu);
        EXPECT_EQ(r.has_value(), c.ok) << c.mdu << " " << c.len;
        if (!r) {
            EXPECT_EQ(r.error().kind, ChannelErrorKind::TooLarge);
            EXPECT_TRUE(ch.tx_ring.empty());
            EXPECT_EQ(ch.next_tx_sequence, 0);
        } else {
            EXPECT_EQ(r->packed.size(), c.len + 6);
        }
    }

    // Sequences wrap; each entry starts in flight with one try and its queue position.
    Channel ch(500);
    ch.next_tx_sequence = 65535;
    auto a = ch.send(7, Bytes{1}, 100, 431);
    auto b = ch.send(8, Bytes{2}, 100, 431);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->sequence, 65535);
    EXPECT_EQ(b->sequence, 0);
    EXPECT_EQ(a->packed, pack(7, 65535, {1}));
    EXPECT_EQ(ch.next_tx_sequence, 1);
    ASSERT_EQ(ch.tx_ring.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(ch.tx_ring[i].state, kTxInFlight);
        EXPECT_EQ(ch.tx_ring[i].tries, 1);
        EXPECT_EQ(ch.tx_ring[i].sent_at_ms, 100u);
        EXPECT_EQ(ch.tx_ring[i].queue_depth, i);
    }

    // A full window refuses until a proof frees a slot; then pacing spaces the next send
    // from the newest transmission.
    EXPECT_EQ(ch.send(9, {}, 100, 431), std::unexpected(ChannelErrorKind::Busy));
    ASSERT_TRUE(ch.mark_delivered(65535, 200, 500));  // window 3, pacing 450 / 3
    EXPECT_EQ(ch.pacing_ms, 150u);
    EXPECT_EQ(ch.send(9, {}, 249, 431), std::unexpected(ChannelError::pacing_delay(250)));
    EXPECT_EQ(ch.next_tx_sequence, 1);
    auto c = ch.send(9, {}, 250, 431);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->sequence, 1);
}

// Two channels over a wire that drops, duplicates and delays (so reorders) frames, proofs
// included, across the sequence wrap: every message arrives once, in order and intact.
TEST(ChannelPair, LossyWireDeliversEverythingOnceInOrder) {
    constexpr std::uint64_t kRttMs = 80;
    constexpr std::uint64_t kMdu = 431;
    constexpr std::size_t kMessages = 1500;
    std::mt19937_64 rng(2024);
    auto chance = [&](double p) { return std::uniform_real_distribution<>(0, 1)(rng) < p; };

    Channel tx(kRttMs), rx(kRttMs);
    tx.next_tx_sequence = rx.next_rx = 65000;

    struct Frame {
        std::uint64_t at;
        bool proof;
        Bytes payload;
        std::uint32_t hash_id;
    };
    std::multimap<std::uint64_t, Frame> wire;
    std::map<std::uint32_t, std::uint16_t> receipts;  // packet hash id → sequence
    std::uint32_t next_hash = 1;
    auto put = [&](std::uint64_t now, bool proof, Bytes payload, std::uint32_t id) {
        if (chance(0.1)) return;
        const int copies = chance(0.1) ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            const auto at = now + 20 + rng() % 40;
            wire.emplace(at, Frame{at, proof, payload, id});
        }
    };
    auto message = [](std::size_t i) {
        Bytes b(1 + i % 300, static_cast<std::uint8_t>(i));
        b[0] = static_cast<std::uint8_t>(i >> 8);
        return b;
    };

    std::vector<Bytes> delivered;
    std::size_t queued = 0;
    std::uint64_t now = 0;
    for (; now < 10'000'000 && (delivered.size() < kMessages || !tx.tx_ring.empty()); now += 5) {
        while (queued < kMessages) {
            auto sent = tx.send(3, message(queued), now, kMdu);
            if (!sent) {
                ASSERT_TRUE(sent.error().kind == ChannelErrorKind::Busy ||
                            sent.error().kind == ChannelErrorKind::PacingDelay);
                break;
            }
            ++queued;
            receipts[next_hash] = sent->sequence;
            put(now, false, std::move(sent->packed), next_hash++);
        }
        for (auto& action : tx.poll_retransmits(now, kRttMs)) {
            ASSERT_TRUE(std::holds_alternative<retransmit::Resend>(action)) << "torn down";
            auto& resend = std::get<retransmit::Resend>(action);
            receipts[next_hash] = resend.sequence;
            put(now, false, std::move(resend.packed), next_hash++);
        }
        while (!wire.empty() && wire.begin()->first <= now) {
            Frame f = std::move(wire.begin()->second);
            wire.erase(wire.begin());
            if (f.proof) {
                tx.mark_delivered(receipts.at(f.hash_id), now, kRttMs);
                continue;
            }
            auto r = rx.receive(f.payload, hash_of(f.hash_id));
            ASSERT_TRUE(r) << fmt::format("{}", r.error());
            if (auto* in = std::get_if<receive_outcome::InOrder>(&*r)) {
                delivered.push_back(in->envelope.data);
                put(now, true, {}, f.hash_id);
            } else if (std::holds_alternative<receive_outcome::Duplicate>(*r)) {
                put(now, true, {}, f.hash_id);
            }
            for (auto& e : rx.drain_ready(UINT64_MAX)) {
                delivered.push_back(e.envelope.data);
                std::uint32_t id = 0;
                for (int i = 0; i < 4; ++i)
                    id = (id << 8) | e.packet_hash[28 + i];
                put(now, true, {}, id);
            }
        }
    }
    ASSERT_EQ(delivered.size(), kMessages);
    for (std::size_t i = 0; i < kMessages; ++i)
        ASSERT_EQ(delivered[i], message(i)) << i;
    EXPECT_TRUE(tx.tx_ring.empty());
    EXPECT_TRUE(rx.rx_ring.empty());
    EXPECT_EQ(rx.next_rx, static_cast<std::uint16_t>(65000 + kMessages));
    EXPECT_GT(next_hash, kMessages + 100);  // many envelopes were retransmitted
    // Proofs held back behind a lost envelope don't inflate the estimate: it stays near the
    // wire's round trip of 40-120 ms.
    EXPECT_LT(tx.srtt, 150);
}

}  // namespace
