// Channel packets on a node's links: in-order delivery and its proofs, the application sink's
// credit, the throttled warnings, hostile packets, and two cores keeping a channel in order
// over a wire that loses, duplicates and reorders.
#include <gtest/gtest.h>

#include "core/tests/channel_sender.hpp"
#include "core/tests/node_link_harness.hpp"

namespace vorlane_core::test {
namespace {

using node_event::LinkClosed;
using node_event::MessageReceived;

std::vector<MessageReceived> messages(const NodeOutput& out) {
    std::vector<MessageReceived> found;
    for (const auto& e : out.events)
        if (auto* m = std::get_if<MessageReceived>(&e)) found.push_back(*m);
    return found;
}

std::vector<std::uint16_t> sequences(const NodeOutput& out) {
    std::vector<std::uint16_t> seqs;
    for (const auto& m : messages(out))
        seqs.push_back(m.sequence);
    return seqs;
}

// The packet hashes the output's PROOF packets prove, in the order they leave.
std::vector<Hash32> proven(const NodeOutput& out) {
    std::vector<Hash32> hashes;
    for (const auto& action : out.actions) {
        const Bytes& data =
            std::visit([](const auto& a) -> const Bytes& { return a.data; }, action);
        auto packet = Packet::unpack(data);
        if (!packet || packet->packet_type != PacketType::Proof) continue;
        Hash32 h;
        std::copy_n(packet->payload().begin(), h.size(), h.begin());
        hashes.push_back(h);
    }
    return hashes;
}

// A link from a to b, and channel packets from a's end delivered straight into b.
struct ChannelLink {
    LinkPair p;
    LinkId id = p.establish();

    Link& sender() { return p.link_at(p.a, id); }
    Link& receiver() { return p.link_at(p.b, id); }
    Channel& rx() { return receiver().channel_mut(receiver().rtt_ms()); }

    // A channel packet carrying `plaintext`, freshly encrypted: never a transport duplicate.
    Bytes packet_of(ByteView plaintext) {
        return *sender().build_encrypted_packet(plaintext, PacketContext::Channel, *p.a->rng);
    }
    Bytes packet(std::uint16_t seq, Bytes data = {0x5A}) {
        return packet_of(Envelope{7, seq, std::move(data)}.pack().value());
    }
    NodeOutput deliver(ByteView packet) { return p.b->handle_inbound(1, packet); }
    void set_clock(std::uint64_t ms) { p.sim.time().set_monotonic_ms(ms); }
};

TEST(NodeChannel, DeliversInOrderAndProvesWhatItDelivers) {
    ChannelLink c;
    EXPECT_FALSE(c.receiver().channel);

    // The first channel packet makes the channel, its estimate starting from the link RTT.
    const Bytes p0 = c.packet(0, {1, 2, 3});
    auto out = c.deliver(p0);
    EXPECT_EQ(messages(out), (std::vector<MessageReceived>{{{1, 2, 3}, c.id, 7, 0}}));
    EXPECT_EQ(proven(out), std::vector<Hash32>{packet_hash(p0)});
    ASSERT_TRUE(c.receiver().channel);
    const Channel fresh(c.receiver().rtt_ms());
    EXPECT_EQ(c.receiver().channel->srtt, fresh.srtt);
    EXPECT_EQ(c.receiver().channel->window_max, fresh.window_max);

    // Ahead of a gap: held unproven, then handed on in sequence with the proofs of the very
    // packets that carried each envelope.
    const Bytes p2 = c.packet(2);
    out = c.deliver(p2);
    EXPECT_TRUE(messages(out).empty());
    EXPECT_TRUE(proven(out).empty());
    const Bytes p1 = c.packet(1);
    out = c.deliver(p1);
    EXPECT_EQ(sequences(out), (std::vector<std::uint16_t>{1, 2}));
    EXPECT_EQ(proven(out), (std::vector<Hash32>{packet_hash(p1), packet_hash(p2)}));

    // A resend of what was already handed on is proven again, without a second event.
    const Bytes again = c.packet(1);
    out = c.deliver(again);
    EXPECT_TRUE(messages(out).empty());
    EXPECT_EQ(proven(out), std::vector<Hash32>{packet_hash(again)});

    // Two copies of one buffered envelope: the later copy is kept, and its packet proven.
    const Bytes first4 = c.packet(4, {0x41});
    const Bytes second4 = c.packet(4, {0x42});
    EXPECT_TRUE(proven(c.deliver(first4)).empty());
    EXPECT_TRUE(proven(c.deliver(second4)).empty());
    const Bytes p3 = c.packet(3);
    out = c.deliver(p3);
    ASSERT_EQ(sequences(out), (std::vector<std::uint16_t>{3, 4}));
    EXPECT_EQ(messages(out)[1].data, Bytes{0x42});
    EXPECT_EQ(proven(out), (std::vector<Hash32>{packet_hash(p3), packet_hash(second4)}));
    EXPECT_EQ(c.rx().next_rx, 5);
}

TEST(NodeChannel, AFullSinkRefusesPacketsWithOneThrottledWarning) {
    ChannelLink c;
    LogCaptureGuard log({kLinkMgmtLogTarget});
    c.p.b->channel_sink_credit = 0;
    c.receiver().inbound_seen = false;
    c.receiver().last_inbound_s = 0;

    struct Step {
        std::uint64_t at_ms;
        std::size_t reports;  // warnings so far
    };
    const Step steps[] = {{10'000, 1}, {11'000, 1}, {14'999, 1}, {15'000, 2}};
    for (const auto& s : steps) {
        c.set_clock(s.at_ms);
        auto out = c.deliver(c.packet(0));
        EXPECT_TRUE(messages(out).empty()) << s.at_ms;
        EXPECT_TRUE(proven(out).empty()) << s.at_ms;
        EXPECT_EQ(log->matching("host sink full").size(), s.reports) << s.at_ms;
    }
    // Refused before decryption, yet the peer was heard.
    EXPECT_FALSE(c.receiver().channel);
    EXPECT_TRUE(c.receiver().inbound_seen);
    EXPECT_EQ(c.receiver().last_inbound_s, 15u);
    EXPECT_EQ(log->matching("host sink full"),
              (std::vector<std::string>{
                  "link_mgr: channel packet refused — host sink full, 1 refused in last 10s "
                  "(sender will retransmit)",
                  "link_mgr: channel packet refused — host sink full, 3 refused in last 5s "
                  "(sender will retransmit)"}));
    EXPECT_EQ(c.p.b->sink_refusals, 0u);
    EXPECT_EQ(c.p.b->sink_refusals_logged_ms, 15'000u);
}

// Credit 1 with 6 arriving before 5: 5 is handed on, 6 waits for room. Once the credit is
// raised, either a resent 6 arrives in order or any other packet lets the drain hand on the
// buffered one.
TEST(NodeChannel, CreditHoldsMessagesBackUntilTheSinkHasRoom) {
    for (const bool resend_six : {true, false}) {
        SCOPED_TRACE(resend_six);
        ChannelLink c;
        c.set_clock(10'000);
        c.rx().next_rx = 5;
        c.p.b->channel_sink_credit = 1;

        const Bytes p6 = c.packet(6, {6});
        auto out = c.deliver(p6);
        EXPECT_TRUE(messages(out).empty());
        EXPECT_TRUE(proven(out).empty());
        const Bytes p5 = c.packet(5, {5});
        out = c.deliver(p5);
        EXPECT_EQ(sequences(out), std::vector<std::uint16_t>{5});
        EXPECT_EQ(proven(out), std::vector<Hash32>{packet_hash(p5)});
        EXPECT_EQ(c.p.b->channel_sink_credit, 0u);
        ASSERT_EQ(c.rx().rx_ring.size(), 1u);
        EXPECT_EQ(c.rx().next_rx, 6);

        // No room: refused outright, the buffered 6 stays.
        out = c.deliver(c.packet(6, {6}));
        EXPECT_TRUE(messages(out).empty());
        EXPECT_EQ(c.p.b->sink_refusals_logged_ms, 10'000u);
        EXPECT_EQ(c.rx().rx_ring.size(), 1u);

        c.p.b->channel_sink_credit = 10;
        const Bytes next = resend_six ? c.packet(6, {0x66}) : c.packet(4);
        out = c.deliver(next);
        ASSERT_EQ(messages(out).size(), 1u);
        EXPECT_EQ(messages(out)[0].sequence, 6);
        EXPECT_EQ(c.p.b->channel_sink_credit, 9u);
        EXPECT_TRUE(c.rx().rx_ring.empty());
        EXPECT_EQ(c.rx().next_rx, 7);
        if (resend_six) {
            // The resent copy supersedes the buffered one.
            EXPECT_EQ(messages(out)[0].data, Bytes{0x66});
            EXPECT_EQ(proven(out), std::vector<Hash32>{packet_hash(next)});
        } else {
            // The duplicate 4 is proven again, then the drained 6 with its own packet's hash.
            EXPECT_EQ(messages(out)[0].data, Bytes{6});
            EXPECT_EQ(proven(out), (std::vector<Hash32>{packet_hash(next), packet_hash(p6)}));
        }
    }
}

// What the receive side holds: compared before and after a packet that must not change it.
struct RxState {
    std::uint16_t next_rx;
    std::deque<RxSlot> ring;
    explicit RxState(const Channel& ch) : next_rx(ch.next_rx), ring(ch.rx_ring) {}
    bool operator==(const RxState&) const = default;
};

// 10 handed on while the sink had room for one, so 11 is in order but undrained; 13 waits
// behind a gap. Hostile packets then arrive with room in the sink again.
TEST(NodeChannel, BadPacketsChangeNothingGoUnprovenAndLeaveTheDrainRunning) {
    enum Kind { Short, Truncated, TooFarAhead, Undecryptable };
    for (const Kind kind : {Short, Truncated, TooFarAhead, Undecryptable}) {
        SCOPED_TRACE(kind);
        ChannelLink c;
        LogCaptureGuard log({kLinkMgmtLogTarget});
        c.set_clock(10'000);
        c.rx().next_rx = 10;
        c.p.b->channel_sink_credit = 1;
        const Bytes p11 = c.packet(11, {11});
        (void)c.deliver(p11);
        (void)c.deliver(c.packet(13, {13}));
        ASSERT_EQ(sequences(c.deliver(c.packet(10))), std::vector<std::uint16_t>{10});
        c.p.b->channel_sink_credit = 100;

        Channel drained = c.rx();
        drained.drain_ready(100);
        const RxState before(c.rx()), after_drain(drained);

        Bytes bad;
        switch (kind) {
            case Short:
                bad = c.packet_of(Bytes{0, 7, 0, 12, 0});
                break;
            case Truncated:
                bad = c.packet_of(Bytes{0, 7, 0, 12, 0, 10, 1, 2, 3, 4});
                break;
            case TooFarAhead:
                bad = c.packet(10 + 600);
                break;
            case Undecryptable:
                bad = c.packet(12);
                bad.back() ^= 0x01;
                break;
        }
        auto out = c.deliver(bad);
        for (const auto& h : proven(out))
            EXPECT_NE(h, packet_hash(bad));
        if (kind == Undecryptable) {
            // Dropped before the channel is reached; a later packet drains.
            EXPECT_TRUE(messages(out).empty());
            EXPECT_TRUE(RxState(c.rx()) == before);
            EXPECT_EQ(log->matching("Channel packet decryption failed").size(), 1u);
            out = c.deliver(c.packet(3));
        }
        EXPECT_EQ(messages(out), (std::vector<MessageReceived>{{{11}, c.id, 7, 11}}));
        EXPECT_TRUE(RxState(c.rx()) == after_drain);
        EXPECT_EQ(c.p.b->channel_sink_credit, 99u);
        const auto proofs = proven(out);
        ASSERT_FALSE(proofs.empty());
        EXPECT_EQ(proofs.back(), packet_hash(p11));
        if (kind == Short || kind == Truncated) {
            EXPECT_EQ(log->matching("link_mgr: channel receive failed").size(), 1u);
        }
        if (kind == TooFarAhead) {
            EXPECT_EQ(log->matching("rx_ring full"),
                      std::vector<std::string>{"link_mgr: channel rx_ring full — 1 messages "
                                               "dropped in last 10s (cap=512)"});
            // A second within the interval is only counted.
            (void)c.deliver(c.packet(10 + 700));
            EXPECT_EQ(log->matching("rx_ring full").size(), 1u);
            EXPECT_EQ(c.p.b->rx_ring_drops, 1u);
        }
    }
}

TEST(NodeChannel, PacketsForNoActiveLinkAreIgnored) {
    ChannelLink c;
    LogCaptureGuard log({kLinkMgmtLogTarget});
    const Bytes raw = c.packet(0);
    const Packet packet = *Packet::unpack(raw);

    LinkId unknown;
    unknown.bytes.fill(0xEE);
    c.p.b->handle_channel_packet(unknown, packet, raw, 1000, 1);
    EXPECT_EQ(log->matching("Channel packet for unknown link, ignoring").size(), 1u);

    c.receiver().state = LinkState::Handshake;
    c.receiver().inbound_seen = false;
    c.p.b->handle_channel_packet(c.id, packet, raw, 1000, 1);
    EXPECT_EQ(log->matching("Channel packet for non-active link, ignoring").size(), 1u);
    EXPECT_FALSE(c.receiver().inbound_seen);
    EXPECT_FALSE(c.receiver().channel);
    EXPECT_TRUE(c.p.b->pending_events.empty());
}

// Both ends send at once across the sequence wrap over a wire that drops, duplicates and
// reorders a tenth of all frames, proofs included; lost envelopes come again from each node's
// own tick. Every message arrives exactly once, in order and intact, and every envelope is
// proven back to its sender.
TEST(NodeChannelSim, LossyWireDeliversEveryMessageOnceInOrder) {
    LinkPair p;
    const LinkId id = p.establish();
    constexpr std::size_t kMessages = 300;
    constexpr std::uint16_t kFirstSeq = 65'400;
    for (auto* n : {&p.a, &p.b}) {
        Link& link = p.link_at(*n, id);
        Channel& ch = link.channel_mut(link.rtt_ms());
        ch.next_tx_sequence = ch.next_rx = kFirstSeq;
        (*n)->link_changed(id);
    }
    p.sim.set_faults(p.a, 1,
                     WireFaults{.drop = 0.1,
                                .duplicate = 0.1,
                                .reorder = 0.1,
                                .delay_ms = 5,
                                .jitter_ms = 10,
                                .reorder_delay_ms = 40});

    auto message = [](char from, std::size_t i) {
        Bytes b(1 + (i * 37) % 420, static_cast<std::uint8_t>(i));
        b[0] = static_cast<std::uint8_t>(from);
        return b;
    };
    struct Sender {
        NodeSim::Node* node;
        char name;
        std::size_t queued = 0;
        std::uint64_t packed_bytes = 0;
    };
    Sender senders[] = {{&p.a, 'a'}, {&p.b, 'b'}};
    auto done = [&] {
        for (auto& s : senders)
            if (s.queued < kMessages || !p.link_at(*s.node, id).channel->tx_ring.empty())
                return false;
        return true;
    };
    while (!done() && p.sim.now_ms() < 600'000) {
        for (auto& s : senders) {
            while (s.queued < kMessages) {
                const Bytes m = message(s.name, s.queued);
                auto out = send_channel_message(**s.node, id, 3, m);
                if (!out) {
                    ASSERT_TRUE(out.error().kind == ChannelErrorKind::Busy ||
                                out.error().kind == ChannelErrorKind::PacingDelay);
                    break;
                }
                p.sim.take(*s.node, std::move(*out));
                s.packed_bytes += m.size() + Envelope::kHeaderSize;
                ++s.queued;
            }
        }
        p.sim.advance(5);
    }
    p.sim.advance(1'000);

    for (auto& s : senders) {
        NodeSim::Node& receiver = s.node == &p.a ? p.b : p.a;
        EXPECT_TRUE(s.node->events_of<LinkClosed>().empty()) << s.name;
        const auto got = receiver.events_of<MessageReceived>();
        ASSERT_EQ(got.size(), kMessages) << s.name;
        for (std::size_t i = 0; i < kMessages; ++i) {
            ASSERT_EQ(got[i].sequence, static_cast<std::uint16_t>(kFirstSeq + i)) << s.name;
            ASSERT_EQ(got[i].data, message(s.name, i)) << s.name << i;
            EXPECT_EQ(got[i].link_id, id);
        }
        // Only a proof takes an envelope off the ring: all of them came back.
        const Channel& tx = *p.link_at(*s.node, id).channel;
        EXPECT_TRUE(tx.tx_ring.empty()) << s.name;
        EXPECT_EQ(tx.delivered_bytes, s.packed_bytes) << s.name;
        EXPECT_TRUE((*s.node)->channel_receipts.empty()) << s.name;
        EXPECT_TRUE(p.link_at(receiver, id).channel->rx_ring.empty()) << s.name;
        // The tick resent what was lost, each resend reported.
        EXPECT_GT(s.node->events_of<node_event::ChannelRetransmit>().size(), 10u) << s.name;
    }
    // The wire did what it was asked to, and lost envelopes were sent again.
    EXPECT_GT(std::count_if(p.sim.frames.begin(), p.sim.frames.end(),
                            [](const NodeSim::Frame& f) { return f.dropped; }),
              50);
    EXPECT_GT(std::count_if(p.sim.frames.begin(), p.sim.frames.end(),
                            [](const NodeSim::Frame& f) {
                                return frame_type(f.bytes) == PacketType::Data &&
                                       has_context(f, PacketContext::Channel);
                            }),
              2 * kMessages + 50);
}

}  // namespace
}  // namespace vorlane_core::test
