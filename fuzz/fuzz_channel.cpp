// A channel driven by a script of operations: envelopes near the expected sequence (some cut
// short), raw payloads, drains of any size, sends, proofs and retransmit polls at arbitrary
// times and RTTs. Checked after every step: in-order delivery exactly once and intact, bad or
// backward input leaving the receive side as it was, every buffered slot standing for its own
// sequence, the ring cap, the window within its tier, and retransmit lists ending at a TearDown.
#include <cstdlib>

#include "core/src/link/channel/channel.hpp"
#include "core/src/saturating.hpp"
#include "fuzz/script_reader.hpp"

using namespace vorlane_core;
using vorlane_core::fuzzing::ScriptReader;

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
    for (std::size_t i = 0; i < ch.rx_ring.size(); ++i) {
        const auto& slot = ch.rx_ring[i];
        if (slot && slot->envelope.sequence != static_cast<std::uint16_t>(ch.next_rx + i))
            std::abort();
    }
    if (ch.window < ch.window_min || ch.window > ch.window_max) std::abort();
}

std::uint16_t u16(ScriptReader& in) {
    const std::uint16_t hi = in.byte();
    return static_cast<std::uint16_t>((hi << 8) | in.byte());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ScriptReader in{ByteView(data, size)};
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
    return 0;
}
