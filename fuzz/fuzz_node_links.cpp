// Link traffic into a node core. The node holds a destination that accepts links, a link it is
// opening (waiting for its proof), a link it accepted (waiting for the RTT packet) and an
// established one whose far end is a bare link record the script can speak through. The input
// is a script of frames into handle_inbound — raw bytes, packets crafted for the known link ids
// with any type, context and payload, packets the far end encrypts and signs properly (data,
// keepalives, RTT and close packets, proofs of the node's receipts) — and of node operations
// (send, prove, close, open) and clock steps with the tick's receipt expiry.
// After every step: every transmitted frame decodes and fits the MTU; every link in the table
// is delivered locally, is either pending in its phase or past its handshake, and a link
// accepted but never proven is gone; the tick would find every link it has something to do for.
#include <cstdlib>
#include <memory>

#include "core/src/node/node.hpp"
#include "fuzz/node_fixture.hpp"
#include "fuzz/script_reader.hpp"

using namespace vorlane_core;
using namespace vorlane_core::fuzzing;

namespace {

struct LinksWorld : LinkedCore {
    LinkId accepting;
    LinkId opening;
    std::vector<Hash32> receipts;
    std::vector<Hash32> received;

    static NodeCoreConfig config_of(std::uint8_t setup) {
        NodeCoreConfig config;
        config.identity = parties().node;
        if (setup & 1) config.max_links = 3 + (setup >> 1 & 3);
        if (setup & 8) config.keepalive_interval = setup >> 4;
        return config;
    }

    explicit LinksWorld(std::uint8_t setup) : LinkedCore(config_of(setup), setup) {
        core.transport.register_interface(1, "one");
        core.transport.register_interface(2, "two");
        core.transport.hardware_mtu = {{2, 300}};
        Destination d = parties().accepting;
        const std::uint8_t strategies[] = {kProveNone, kProveApp, kProveAll, 0x40};
        d.proof_strategy = strategies[setup >> 5 & 3];
        d.resource_strategy = setup >> 7;
        core.register_destination(std::move(d));

        // The established link, with its far end kept here.
        establish(parties());

        // A link accepted and proven, whose RTT packet never comes.
        Link other = Link::new_outgoing(parties().accepting.hash, peer_rng);
        const Bytes second = other.build_link_request(std::nullopt, 0, 1064);
        (void)core.handle_inbound(2, second);
        accepting = other.link_id;

        // A link being opened, whose proof never comes.
        auto opened = core.open_link(parties().far.hash, parties().remote.ed25519_public());
        if (!opened) std::abort();
        opening = opened->link_id;
    }
};

void check_links(LinksWorld& w, NodeOutput out) {
    check_actions(out);
    NodeCore& n = w.core;
    for (const auto& [id, link] : n.links) {
        if (link->link_id != id) std::abort();
        if (!n.transport.local_destinations.contains(link_destination(id))) std::abort();
        const bool settled = std::holds_alternative<link_phase::Established>(link->phase);
        // A record accepted but never proven would sit in the table for good.
        if (settled && link->state == LinkState::Pending) std::abort();
        if (std::holds_alternative<link_phase::PendingIncoming>(link->phase) &&
            link->state == LinkState::Handshake && !link->pending_proof_packet)
            std::abort();
        if ((link->state == LinkState::Active || link->state == LinkState::Stale) &&
            !link->link_key())
            std::abort();
    }
    for (const auto& [id, retry] : n.link_retries)
        if (!n.links.contains(id) || retry.retries_left < 2) std::abort();
    for (const auto& r : n.channel_receipts)
        if (!n.links.contains(r.link)) std::abort();
    if (n.max_links && n.links.size() > std::max<std::uint64_t>(*n.max_links, 3)) std::abort();
    if (!n.pending_events.empty()) std::abort();
    check_link_schedule(n);
}

LinkId pick_link(const LinksWorld& w, std::uint8_t a) {
    switch (a & 3) {
        case 0:
            return w.established;
        case 1:
            return w.accepting;
        case 2:
            return w.opening;
        default:
            return LinkId(parties().accepting.hash.bytes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::ScriptReader r{ByteView(data, size)};
    LinksWorld w(r.byte());
    NodeCore& n = w.core;
    for (int steps = 0; r.more() && steps < 64; ++steps) {
        const std::uint8_t op = r.byte();
        const std::uint8_t a = r.byte();
        const InterfaceId iface = 1 + (a >> 7);
        NodeOutput out;
        switch (op % 9) {
            case 0:  // raw bytes
                out = n.handle_inbound(iface, r.take(r.byte()));
                break;
            case 1: {  // a crafted packet to a known id: any type, context and payload
                const std::uint8_t flags = r.byte();
                const std::uint8_t context = r.byte();
                out = n.handle_inbound(iface, link_packet(pick_link(w, a), flags & 0x3F, context,
                                                          r.take(r.byte() * 2)));
                break;
            }
            case 2: {  // data from the far end, encrypted under the link key
                const std::uint8_t context = r.byte();
                auto p = w.peer->build_encrypted_packet(
                    r.take(r.byte() * 2), static_cast<PacketContext>(context), w.peer_rng);
                if (p) {
                    w.received.push_back(packet_hash(*p));
                    out = n.handle_inbound(iface, *p);
                }
                break;
            }
            case 3: {  // a control packet from the far end
                std::expected<Bytes, LinkError> p = std::unexpected(LinkErrorKind::InvalidState);
                switch (a & 3) {
                    case 0:
                        p = w.peer->build_keepalive_packet();
                        break;
                    case 1:
                        p = w.peer->build_rtt_packet(w.peer_rng, (a >> 2) / 10.0);
                        break;
                    case 2:
                        p = w.peer->build_close_packet(w.peer_rng);
                        break;
                    default:
                        if (!w.receipts.empty()) {
                            const Hash32& h = w.receipts[(a >> 2) % w.receipts.size()];
                            p = w.peer->build_packet_proof(h, *w.peer->own_signing_key());
                        }
                }
                if (p) out = n.handle_inbound(iface, *p);
                break;
            }
            case 4: {  // the node sends on a link
                auto sent =
                    n.send_on_link(pick_link(w, a), r.take(static_cast<std::size_t>(a) * 2));
                if (sent) {
                    w.receipts.push_back(sent->receipt);
                    out = std::move(sent->output);
                }
                break;
            }
            case 5: {  // the node proves a packet it received
                if (w.received.empty()) break;
                auto proved =
                    n.prove_link_packet(pick_link(w, a), w.received[a % w.received.size()]);
                if (proved) out = std::move(*proved);
                break;
            }
            case 6:
                out = n.close_link(pick_link(w, a));
                break;
            case 7: {  // the node opens another link, to its own destination or elsewhere
                const auto& s = parties();
                auto opened = (a & 1) ? n.open_link(s.accepting.hash, s.responder.ed25519_public())
                                      : n.open_link(s.far.hash, s.remote.ed25519_public());
                out = opened ? std::move(opened->output) : n.process_transport_actions();
                break;
            }
            default:  // time passes; the tick's receipt expiry runs
                w.time->advance_ms(std::uint64_t{a} * 50);
                n.transport.run_jobs();
                n.expire_channel_receipts(n.now_ms());
                out = n.process_transport_actions();
                break;
        }
        check_links(w, std::move(out));
    }
    return 0;
}
