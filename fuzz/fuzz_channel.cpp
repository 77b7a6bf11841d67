// Two scripts, chosen by the first byte.
//
// A bare channel driven by operations: envelopes near the expected sequence (some cut short),
// raw payloads, drains of any size, sends, proofs and retransmit polls at arbitrary times and
// RTTs. Checked after every step: in-order delivery exactly once and intact, bad or backward
// input leaving the receive side as it was, every buffered slot standing for its own
// sequence, the ring cap, the window within its tier, and retransmit lists ending at a
// TearDown.
//
// A node core with an established link whose far end speaks through a bare link record:
// channel packets the far end encrypts (envelopes near the expected sequence, cut short or
// not, any plaintext), undecryptable ones, a sink credit that changes between packets, the
// node's own channel sends with the far end's proofs of them, and time passing under the
// node's tick (its resends, receipt expiry and closes).
// Checked after every packet: messages handed on in sequence exactly once and intact, never
// more than the credit allowed and the credit lowered by as many, every message's packet
// proven in the same call by a proof the far end accepts, no proof of anything not yet handed
// on, and nothing left undrained while the sink has room.
#include <cstdlib>
#include <map>
#include <set>

#include "core/src/link/channel/channel.hpp"
#include "core/src/saturating.hpp"
#include "core/tests/channel_sender.hpp"
#include "fuzz/node_fixture.hpp"
#include "fuzz/script_reader.hpp"

using namespace vorlane_core;
using namespace vorlane_core::fuzzing;

namespace {

// Structured envelopes carry their own sequence so delivered data can be checked; raw payloads
// are kept from posing as one.
constexpr std::uint8_t kTag = 0xC7;

Bytes body_for(std::uint16_t seq, std::size_t len) {
    Bytes b(3 + len);
    b[0] = kTag;
    b[1] = static_cast<std::uint8_t>(seq >> 8);
    b[2] = static_cast<std::uint8_t>(seq);
    for (std::size_t i = 0; i < len; ++i)
        b[3 + i] = static_cast<std::uint8_t>(seq * 31 + i);
    return b;
}

void check_delivered(const Envelope& env, std::uint16_t& model_next) {
    if (env.sequence != model_next) std::abort();
    ++model_next;
    if (!env.data.empty() && env.data[0] == kTag &&
        env.data != body_for(env.sequence, env.data.size() - 3))
        std::abort();
}

void check_invariants(const Channel& ch, std::uint16_t model_next) {
    if (ch.next_rx != model_next) std::abort();
    if (ch.rx_ring.size() > Channel::RX_RING_CAP) std::abort();
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < ch.rx_ring.size(); ++i) {
        const auto& slot = ch.rx_ring[i];
        if (slot && slot->envelope.sequence != static_cast<std::uint16_t>(ch.next_rx + i))
            std::abort();
        if (slot) bytes += slot->envelope.packed_size();
    }
    if (bytes != ch.rx_ring_bytes || bytes > Channel::RX_RING_MAX_BYTES) std::abort();
    if (ch.window < ch.window_min || ch.window > ch.window_max) std::abort();
}

std::uint16_t u16(ScriptReader& in) {
    const std::uint16_t hi = in.byte();
    return static_cast<std::uint16_t>((hi << 8) | in.byte());
}

void run_channel_script(ScriptReader& in) {
    const std::uint64_t link_rtt = u16(in);
    Channel ch(link_rtt);
    ch.next_rx = u16(in);
    ch.next_tx_sequence = u16(in);
    std::uint16_t model_next = ch.next_rx;
    std::uint64_t now = 0;
    std::uint32_t hash_counter = 0;
    check_invariants(ch, model_next);

    while (in.more()) {
        const std::uint8_t op = in.byte();
        switch (op % 8) {
            case 0:
            case 1:
            case 2: {
                // An envelope within a signed 16-bit distance of the expected sequence.
                const std::uint8_t spread = in.byte();
                const auto delta = static_cast<std::int16_t>(u16(in));
                const auto d = spread & 1 ? delta : static_cast<std::int16_t>(delta % 600);
                const auto seq = static_cast<std::uint16_t>(model_next + d);
                Bytes wire = Envelope{static_cast<std::uint16_t>(seq ^ 0x5A5A), seq,
                                      body_for(seq, in.byte())}
                                 .pack()
                                 .value();
                if (spread & 2)
                    wire.resize(wire.size() - 1 - spread % 8);
                else if (spread & 4)
                    wire.push_back(spread);  // trailing bytes are ignored
                Hash32 h{};
                h[0] = static_cast<std::uint8_t>(++hash_counter);
                const auto before_next = ch.next_rx;
                const auto before_size = ch.rx_ring.size();
                auto r = ch.receive(wire, h);
                if (!r || std::holds_alternative<receive_outcome::Duplicate>(*r)) {
                    if (ch.next_rx != before_next || ch.rx_ring.size() != before_size) std::abort();
                } else if (auto* inorder = std::get_if<receive_outcome::InOrder>(&*r)) {
                    check_delivered(inorder->envelope, model_next);
                } else if (std::holds_alternative<receive_outcome::AlreadyBuffered>(*r)) {
                    if (ch.rx_ring.size() != before_size) std::abort();
                }
                break;
            }
            case 3: {
                Bytes raw = to_bytes(in.take(in.byte()));
                if (raw.size() > Envelope::kHeaderSize && raw[Envelope::kHeaderSize] == kTag)
                    raw[Envelope::kHeaderSize] = 0;
                const auto before_next = ch.next_rx;
                const auto before_size = ch.rx_ring.size();
                auto r = ch.receive(raw, Hash32{});
                if (!r && (ch.next_rx != before_next || ch.rx_ring.size() != before_size))
                    std::abort();
                if (r) {
                    if (auto* inorder = std::get_if<receive_outcome::InOrder>(&*r))
                        check_delivered(inorder->envelope, model_next);
                }
                break;
            }
            case 4: {
                const std::uint8_t m = in.byte();
                const std::uint64_t max = m == 255 ? UINT64_MAX : m;
                const auto out = ch.drain_ready(max);
                if (out.size() > max) std::abort();
                for (const auto& e : out)
                    check_delivered(e.envelope, model_next);
                break;
            }
            case 5: {
                const std::uint64_t mdu = u16(in);
                const Bytes payload(in.byte(), 0x42);
                const auto ring = ch.tx_ring.size();
                auto sent = ch.send(in.byte(), payload, now, mdu);
                if (sent) {
                    if (ch.tx_ring.size() != ring + 1 || sent->packed.size() > mdu ||
                        Envelope::unpack(sent->packed) != ch.tx_ring.back().envelope)
                        std::abort();
                } else if (ch.tx_ring.size() != ring) {
                    std::abort();
                }
                break;
            }
            case 6: {
                // A proof: for an entry in the ring, or for any sequence at all.
                const std::uint8_t pick = in.byte();
                const auto seq = !ch.tx_ring.empty() && pick < 200
                                     ? ch.tx_ring[pick % ch.tx_ring.size()].envelope.sequence
                                     : u16(in);
                now += in.byte();
                ch.mark_delivered(seq, now, u16(in));
                break;
            }
            case 7: {
                const std::uint8_t shift = in.byte() % 48;
                now = sat_add(now, std::uint64_t{u16(in)} << shift);
                const std::uint64_t rtt = op & 0x80 ? 0 : std::uint64_t{u16(in)} << (op & 0x18);
                const auto actions = ch.poll_retransmits(now, rtt);
                for (std::size_t i = 0; i < actions.size(); ++i) {
                    if (std::holds_alternative<retransmit::TearDown>(actions[i])) {
                        if (i + 1 != actions.size()) std::abort();
                        continue;
                    }
                    const auto& resend = std::get<retransmit::Resend>(actions[i]);
                    auto env = Envelope::unpack(resend.packed);
                    if (!env || env->sequence != resend.sequence || resend.tries < 2 ||
                        resend.tries > ch.max_tries)
                        std::abort();
                }
                break;
            }
        }
        check_invariants(ch, model_next);
    }
}

struct NodeWorld : LinkedCore {
    // Hashes of the channel packets the far end sent, and of those the node sent.
    std::set<Hash32> far_sent;
    std::vector<Hash32> node_sent;
    std::uint16_t model_next = 0;

    static NodeCoreConfig config() {
        NodeCoreConfig c;
        c.identity = parties().node;
        return c;
    }

    explicit NodeWorld(std::uint8_t setup) : LinkedCore(config(), setup) {
        core.transport.register_interface(1, "one");
        Destination d = parties().accepting;
        d.proof_strategy = setup & 1 ? kProveAll : kProveNone;
        core.register_destination(std::move(d));
        establish(parties());
    }

    Link& link() { return *core.links.at(established); }
};

std::size_t count_messages(const NodeOutput& out, NodeWorld& w) {
    std::size_t n = 0;
    for (const auto& e : out.events)
        if (const auto* m = std::get_if<node_event::MessageReceived>(&e)) {
            if (m->link_id != w.established) std::abort();
            check_delivered(Envelope{m->msg_type, m->sequence, m->data}, w.model_next);
            ++n;
        }
    return n;
}

// The proofs the node sent for channel packets of the far end: each a valid signature.
std::size_t count_proofs(const NodeOutput& out, NodeWorld& w) {
    std::size_t n = 0;
    for (const auto& action : out.actions) {
        const Bytes& bytes =
            std::visit([](const auto& a) -> const Bytes& { return a.data; }, action);
        auto packet = Packet::unpack(bytes);
        if (!packet) std::abort();
        if (packet->packet_type != PacketType::Proof) {
            if (packet->packet_type == PacketType::Data &&
                packet->context == PacketContext::Channel)
                w.node_sent.push_back(packet_hash(bytes));
            continue;
        }
        Hash32 h;
        std::copy_n(packet->payload().begin(), h.size(), h.begin());
        if (!w.far_sent.contains(h) || !w.peer->validate_packet_proof(packet->payload(), h))
            std::abort();
        ++n;
    }
    return n;
}

// A channel packet of the far end into the node, with the checks that hold after any.
void deliver(NodeWorld& w, ByteView packet, bool reaches_channel) {
    NodeCore& n = w.core;
    const auto credit = n.channel_sink_credit;
    w.far_sent.insert(packet_hash(packet));
    NodeOutput out = n.handle_inbound(1, packet);
    check_actions(out);
    const std::size_t messages = count_messages(out, w);
    const std::size_t proofs = count_proofs(out, w);
    if (proofs < messages) std::abort();
    if (credit) {
        if (messages > *credit) std::abort();
        if (n.channel_sink_credit != *credit - messages) std::abort();
        if (*credit == 0 && proofs != 0) std::abort();
    }
    if (!n.links.contains(w.established)) return;
    const Link& link = w.link();
    if (!link.channel) return;
    check_invariants(*link.channel, w.model_next);
    // With room left in the sink, nothing that is next in sequence stays behind.
    if (reaches_channel && (!n.channel_sink_credit || *n.channel_sink_credit > 0) &&
        !link.channel->rx_ring.empty() && link.channel->rx_ring.front())
        std::abort();
}

void run_node_script(ScriptReader& in) {
    NodeWorld w(in.byte());
    NodeCore& n = w.core;
    if (in.byte() & 1) {
        Link& link = w.link();
        link.channel_mut(link.rtt_ms()).next_rx = w.model_next = u16(in);
        n.link_changed(w.established);
    }
    // The tick may close the link (a channel torn down, a silent far end): the script ends there.
    for (int steps = 0; in.more() && steps < 96 && n.links.contains(w.established); ++steps) {
        const std::uint8_t op = in.byte();
        switch (op % 8) {
            case 0:
            case 1:
            case 2: {  // an envelope near the expected sequence, maybe cut short
                const std::uint8_t spread = in.byte();
                const auto seq = static_cast<std::uint16_t>(
                    w.model_next + static_cast<std::int16_t>(u16(in)) % 700);
                Bytes wire = Envelope{static_cast<std::uint16_t>(seq ^ 0x5A5A), seq,
                                      body_for(seq, in.byte())}
                                 .pack()
                                 .value();
                if (spread & 2) wire.resize(wire.size() - 1 - spread % 8);
                if (spread & 4) wire.push_back(spread);
                auto p = w.peer->build_encrypted_packet(wire, PacketContext::Channel, w.peer_rng);
                if (p) deliver(w, *p, true);
                break;
            }
            case 3: {  // any plaintext
                Bytes raw = to_bytes(in.take(in.byte()));
                if (raw.size() > Envelope::kHeaderSize && raw[Envelope::kHeaderSize] == kTag)
                    raw[Envelope::kHeaderSize] = 0;
                auto p = w.peer->build_encrypted_packet(raw, PacketContext::Channel, w.peer_rng);
                if (p) deliver(w, *p, true);
                break;
            }
            case 4: {  // a payload that is no token of the link key
                deliver(w, link_packet(w.established, 0x0C, 0x0E, in.take(in.byte())), false);
                break;
            }
            case 5: {  // the sink's room changes
                const std::uint8_t c = in.byte();
                n.channel_sink_credit =
                    c >= 200 ? std::nullopt : std::optional<std::uint64_t>(c % 4);
                break;
            }
            case 6: {  // the node sends; the far end proves one of the node's packets
                const std::uint8_t a = in.byte();
                if (a & 1) {
                    if (auto out = test::send_channel_message(n, w.established, a, in.take(a)))
                        count_proofs(*out, w);
                } else if (!w.node_sent.empty()) {
                    const Hash32& h = w.node_sent[a % w.node_sent.size()];
                    auto p = w.peer->build_packet_proof(h, *w.peer->own_signing_key());
                    if (p) check_actions(n.handle_inbound(1, *p));
                }
                break;
            }
            default: {  // time passes: the node's tick resends, expires and may close
                w.time->advance_ms(std::uint64_t{in.byte()} * 40);
                NodeOutput out = n.tick();
                check_actions(out);
                count_proofs(out, w);
                check_link_schedule(n);
                break;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ScriptReader in{ByteView(data, size)};
    if (in.byte() & 1)
        run_node_script(in);
    else
        run_channel_script(in);
    return 0;
}
