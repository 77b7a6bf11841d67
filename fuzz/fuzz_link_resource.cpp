// Resource traffic into a node core. The node holds an established link whose far end is a bare
// link record the script speaks through; at the start the node sends a resource on the link
// and accepts one the far end advertised, so both slots are taken. The script is a sequence of
// packets of every resource context — crafted in the clear, encrypted under the link key where
// the link encrypts them, or made by the far end's own resources answering what the node sent
// (part requests, parts, hashmap updates, proofs, cancellations naming the right resource) —
// of the node's resource operations, and of clock steps that run the resource watchdogs.
// After every step: every transmitted frame decodes and fits the MTU; no event is left
// pending; a segment plan never outlives its resource, a resource in a slot is still running,
// and every resource index entry names a pending request.
#include <cstdlib>
#include <memory>

#include "core/src/node/node.hpp"
#include "core/src/resource/payloads.hpp"
#include "fuzz/node_fixture.hpp"
#include "fuzz/script_reader.hpp"

using namespace vorlane_core;
using namespace vorlane_core::fuzzing;

namespace {

Bytes filler(std::size_t n, std::uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 7));
    return out;
}

struct ResourceWorld : LinkedCore {
    // The far end's half of each transfer.
    std::optional<OutgoingResource> far_out;
    std::optional<IncomingResource> far_in;
    // What the node last asked of the far end's resource.
    Bytes last_request;

    static NodeCoreConfig config_of(std::uint8_t setup) {
        NodeCoreConfig config;
        config.identity = parties().node;
        config.max_incoming_resource_size = (setup & 1) ? 1 << 20 : 4000;
        config.incoming_resource_option = setup >> 1 & 3;
        return config;
    }

    explicit ResourceWorld(std::uint8_t setup) : LinkedCore(config_of(setup), setup) {
        core.transport.register_interface(1, "one");
        Destination d = parties().accepting;
        d.resource_strategy = 1;
        core.register_destination(std::move(d));
        establish(parties());

        // Compressed transfers come from the script's own sends: bzip2's set-up would dominate
        // every run.
        const bool compress = false;
        absorb(core.process_transport_actions());
        auto sent = core.send_resource(
            established, filler(1500 + (setup >> 4) * 300, setup),
            (setup & 16) ? std::optional(ByteView(filler(9, 1))) : std::nullopt, compress);
        if (!sent) std::abort();
        absorb(sent->output);

        auto theirs = OutgoingResource::create(
            filler(2500, setup ^ 0x5A), std::nullopt, std::nullopt, peer->resource_params(),
            compress, core.now_ms(), false, std::nullopt, SegmentInfo{}, peer_rng);
        if (!theirs) std::abort();
        auto adv = peer->build_encrypted_packet(theirs->advertisement, PacketContext::ResourceAdv,
                                                peer_rng);
        far_out = std::move(*theirs);
        if (!adv) std::abort();
        absorb(core.handle_inbound(1, *adv));
    }

    // Keeps what the far end needs of the node's output: its part requests, its advertisement
    // (accepted by the far end at once) and its parts.
    void absorb(const NodeOutput& out) {
        check_actions(out);
        for (const auto& action : out.actions) {
            const Bytes& data =
                std::visit([](const auto& a) -> const Bytes& { return a.data; }, action);
            auto packet = Packet::unpack(data);
            if (!packet || packet->destination_hash.bytes != established.bytes) continue;
            const ByteView payload = packet->payload();
            switch (packet->context) {
                case PacketContext::ResourceReq:
                    if (auto plain = peer->open(payload)) last_request = std::move(*plain);
                    break;
                case PacketContext::ResourceAdv:
                    if (auto plain = peer->open(payload))
                        if (auto adv = ResourceAdvertisement::unpack(*plain))
                            if (auto acc = IncomingResource::accept(*adv, Link::mdu(peer->mtu),
                                                                    resource_part_size(peer->mtu),
                                                                    core.now_ms(), 1 << 20, 0))
                                far_in = std::move(acc->resource);
                    break;
                case PacketContext::Resource:
                    if (far_in && packet->packet_type == PacketType::Data)
                        (void)far_in->receive_part(payload, core.now_ms());
                    break;
                default:
                    break;
            }
        }
    }
};

void check_resources(ResourceWorld& w, const NodeOutput& out) {
    w.absorb(out);
    NodeCore& n = w.core;
    if (!n.pending_events.empty()) std::abort();
    for (const auto& [id, link] : n.links) {
        if (link->outgoing_resource_context && !link->outgoing_resource) std::abort();
        if (link->outgoing_resource && (link->outgoing_resource->state == ResourceState::Failed ||
                                        link->outgoing_resource->state == ResourceState::Complete))
            std::abort();
        if (link->incoming_resource &&
            link->incoming_resource->state != ResourceState::Transferring)
            std::abort();
    }
    for (const auto* index : {&n.request_resources, &n.response_resources})
        for (const auto& [hash, request_id] : *index)
            if (!n.pending_requests.contains(request_id)) std::abort();
}

PacketContext resource_context(std::uint8_t c) {
    return static_cast<PacketContext>(1 + c % 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::ScriptReader r{ByteView(data, size)};
    ResourceWorld w(r.byte());
    NodeCore& n = w.core;
    Link& far = *w.peer;
    const LinkId id = w.established;
    for (int steps = 0; r.more() && steps < 96; ++steps) {
        const std::uint8_t op = r.byte();
        const std::uint8_t a = r.byte();
        NodeOutput out;
        auto feed = [&](const std::expected<Bytes, LinkError>& p) {
            if (p) out.merge(n.handle_inbound(1, *p));
        };
        switch (op % 10) {
            case 0: {  // crafted in the clear: any resource context, DATA or PROOF
                const std::uint8_t flags = (a & 1) ? 0x0F : 0x0C;
                feed(link_packet(id, flags, static_cast<std::uint8_t>(resource_context(a >> 1)),
                                 r.take(r.byte() * 2)));
                break;
            }
            case 1:  // encrypted under the link key: any resource context
                feed(far.build_encrypted_packet(r.take(r.byte() * 2), resource_context(a),
                                                w.peer_rng));
                break;
            case 2: {  // the far end answers the node's last part request, perhaps mangled
                if (!w.far_out || w.last_request.empty()) break;
                Bytes request = w.last_request;
                if (a & 1) request[(a >> 1) % request.size()] ^= r.byte() | 1;
                LinkResourcePackets builder(far, w.peer_rng);
                if (auto packets = w.far_out->handle_request(request, builder, n.now_ms()))
                    for (std::size_t i = 0; i < packets->size(); ++i)
                        if (!((a >> 2) & 1) || i % 2 == 0) feed((*packets)[i]);
                break;
            }
            case 3:  // the far end's advertisement again
                if (w.far_out)
                    feed(far.build_encrypted_packet(w.far_out->advertisement,
                                                    PacketContext::ResourceAdv, w.peer_rng));
                break;
            case 4: {  // the far end asks for parts of the node's resource
                if (!w.far_in) break;
                Bytes request = w.far_in->build_request();
                if (a & 1)
                    request.resize(request.size() - std::min<std::size_t>(request.size(), a >> 1));
                feed(far.build_encrypted_packet(request, PacketContext::ResourceReq, w.peer_rng));
                break;
            }
            case 5: {  // a proof of the node's resource: the real one, or one byte off
                const Link* link = n.get_link(id);
                if (!link || !link->outgoing_resource) break;
                Bytes proof(link->outgoing_resource->hash.begin(),
                            link->outgoing_resource->hash.end());
                proof.insert(proof.end(), link->outgoing_resource->expected_proof.begin(),
                             link->outgoing_resource->expected_proof.end());
                if (a & 1) proof[(a >> 1) % proof.size()] ^= 1;
                feed(far.build_proof_packet(proof, PacketContext::ResourcePrf));
                break;
            }
            case 6: {  // a cancellation naming a resource in a slot, or one bit off
                const Link* link = n.get_link(id);
                if (!link) break;
                const bool incoming = a & 1;
                std::optional<Hash32> hash;
                if (incoming && link->incoming_resource) hash = link->incoming_resource->hash;
                if (!incoming && link->outgoing_resource) hash = link->outgoing_resource->hash;
                if (!hash) break;
                if (a & 2) (*hash)[a % 32] ^= 0x80;
                feed(far.build_encrypted_packet(
                    *hash, incoming ? PacketContext::ResourceIcl : PacketContext::ResourceRcl,
                    w.peer_rng));
                break;
            }
            case 7: {  // the node's own operations
                switch (a % 6) {
                    case 0:
                        if (auto o = n.accept_resource(id)) out = std::move(*o);
                        break;
                    case 1:
                        if (auto o = n.reject_resource(id)) out = std::move(*o);
                        break;
                    case 2:
                        (void)n.set_resource_strategy(id, static_cast<ResourceStrategy>(a >> 3));
                        break;
                    case 3:
                        if (auto o = n.send_resource(id, r.take(r.byte() * 8), std::nullopt, a & 8))
                            out = std::move(o->output);
                        break;
                    case 4:
                        if (auto o = n.send_request_resource(id, "/f", r.take(r.byte() * 4)))
                            out = std::move(o->output);
                        break;
                    default:
                        if (auto o = n.send_response_resource(id, Hash16{a}, r.take(r.byte() * 4)))
                            out = std::move(o->output);
                        break;
                }
                break;
            }
            case 8: {  // a hashmap update for the far end's resource
                if (!w.far_out) break;
                const std::size_t from = r.byte();
                Bytes hashes;
                for (std::size_t i = from; i < w.far_out->map_hashes.size() && i < from + 8; ++i)
                    hashes.insert(hashes.end(), w.far_out->map_hashes[i].begin(),
                                  w.far_out->map_hashes[i].end());
                feed(far.build_encrypted_packet(build_hashmap_update(w.far_out->hash, a, hashes),
                                                PacketContext::ResourceHmu, w.peer_rng));
                break;
            }
            default:  // time passes; the watchdogs run
                w.time->advance_ms(std::uint64_t{a} * 100);
                n.tick_resource_watchdogs(n.now_ms(), n.now_ms() / 1000);
                out = n.process_transport_actions();
                break;
        }
        check_resources(w, out);
    }
    return 0;
}
