// Frames into a node core's inbound entry and its local delivery. The node holds a Single
// destination with ratchets (enforcing them or not, by the setup byte), a PROVE_ALL Single
// destination, a Group and a Plain destination, and an established link whose far end the
// script speaks through. The script sends raw bytes, packets crafted for the known hashes with
// any type, destination type, context and payload, payloads sealed properly (to a ratchet or
// the identity key, under the group key; then perhaps flipped), link data, path requests for
// the node's own destinations, frames with a pre-decrypted payload, announces of its own
// destinations, and clock steps with the transport's jobs.
// After every step: every transmitted frame decodes and fits the MTU, the inbound context is
// gone, nothing is left pending, and the ratchet keys of the ratchet destination are stored
// whenever its ratchets are not marked changed.
#include <cstdlib>
#include <memory>

#include "core/src/node/node.hpp"
#include "core/tests/far_end_link.hpp"
#include "fuzz/script_reader.hpp"

using namespace vorlane_core;

namespace {

using test::fixed_identity;

Destination inbound_destination(const Identity& id, std::string_view aspect, std::uint8_t proof) {
    Destination d =
        *Destination::create(id, Direction::In, DestinationType::Single, "fuzz", {aspect});
    d.proof_strategy = proof;
    return d;
}

struct InboundStatics {
    Identity node = fixed_identity(1);
    Identity owner = fixed_identity(2);
    Destination ratcheted = inbound_destination(owner, "ratcheted", kProveNone);
    Destination proven = inbound_destination(owner, "proven", kProveAll);
    Destination group =
        *Destination::create(std::nullopt, Direction::In, DestinationType::Group, "fuzz", {"g"});
    Destination plain =
        *Destination::create(std::nullopt, Direction::In, DestinationType::Plain, "fuzz", {"p"});
    Destination links = inbound_destination(owner, "links", kProveNone);
};

const InboundStatics& inbound_statics() {
    static const InboundStatics s = [] {
        InboundStatics s;
        s.group.group_key.emplace(Bytes(64, 0x47));
        return s;
    }();
    return s;
}

struct InboundWorld {
    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
    NodeCore core;
    SeededRandom peer_rng{43};
    std::optional<Link> peer;

    static NodeCore make_core(std::shared_ptr<ManualTime> time, std::uint8_t setup) {
        time->set_monotonic_ms(kDefaultRatchetIntervalMs);
        time->set_wall_secs(1'800'000'000);
        NodeCoreConfig config;
        config.identity = inbound_statics().node;
        config.respond_to_probes = setup & 2;
        auto rng = std::make_unique<SeededRandom>(setup);
        TableCapacities caps = TableCapacities::compact_profile();
        Storage storage(caps, 256, *rng);
        return NodeCore(std::move(config), Clock(MonotonicInstant{}, std::move(time)),
                        std::move(storage), std::move(rng));
    }

    explicit InboundWorld(std::uint8_t setup) : core(make_core(time, setup)) {
        core.transport.register_interface(1, "one");
        core.transport.register_interface(2, "two");
        const InboundStatics& s = inbound_statics();
        Destination ratcheted = s.ratcheted;
        ratcheted.ratchets_enabled = true;
        ratcheted.enforce_ratchets = setup & 1;
        core.register_destination(std::move(ratcheted));
        core.register_destination(s.proven);
        core.register_destination(s.group);
        core.register_destination(s.plain);
        core.register_destination(s.links);
        // The first announce gives the ratchet destination its ratchet.
        if (!core.announce(s.ratcheted.hash, std::nullopt)) std::abort();

        peer.emplace(Link::new_outgoing(s.links.hash, peer_rng));
        if (!test::accept_far_link(core, *peer, s.owner.ed25519_public(), peer_rng)) std::abort();
    }

    const Destination& ratcheted() const {
        return core.destinations.at(inbound_statics().ratcheted.hash);
    }
};

DestinationHash pick_destination(const InboundWorld& w, std::uint8_t a) {
    const InboundStatics& s = inbound_statics();
    switch (a % 7) {
        case 0:
            return s.ratcheted.hash;
        case 1:
            return s.proven.hash;
        case 2:
            return s.group.hash;
        case 3:
            return s.plain.hash;
        case 4:
            return DestinationHash(w.peer->link_id.bytes);
        case 5:
            return s.links.hash;
        default:
            return DestinationHash(Hash16{a, 1, 2, 3});
    }
}

Bytes crafted_packet(std::uint8_t flags, const DestinationHash& to, std::uint8_t context,
                     ByteView payload) {
    Bytes out{flags, 0};
    out.insert(out.end(), to.bytes.begin(), to.bytes.end());
    out.push_back(context);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Header 1, broadcast, DATA, with the destination type of `to`.
Bytes data_to(const Destination& to, ByteView payload) {
    const auto type = static_cast<std::uint8_t>(to.destination_type);
    return crafted_packet(static_cast<std::uint8_t>(type << 2), to.hash, 0, payload);
}

void check_inbound(InboundWorld& w, NodeOutput out) {
    for (const auto& action : out.actions) {
        const Bytes& data =
            std::visit([](const auto& a) -> const Bytes& { return a.data; }, action);
        if (data.size() > kMtu || !Packet::unpack(data)) std::abort();
    }
    NodeCore& n = w.core;
    if (n.inbound_context || !n.pending_events.empty()) std::abort();
    const Destination& r = w.ratcheted();
    if (!r.ratchets_changed && !n.transport.storage.get_dest_ratchet_keys(r.hash)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::ScriptReader r{ByteView(data, size)};
    InboundWorld w(r.byte());
    NodeCore& n = w.core;
    const InboundStatics& s = inbound_statics();
    for (int steps = 0; r.more() && steps < 64; ++steps) {
        const std::uint8_t op = r.byte();
        const std::uint8_t a = r.byte();
        const InterfaceId iface = 1 + (a >> 7);
        NodeOutput out;
        switch (op % 9) {
            case 0:  // raw bytes
                out = n.handle_inbound(iface, r.take(r.byte() * 2));
                break;
            case 1: {  // a crafted packet to a known hash: any flags, context and payload
                const std::uint8_t flags = r.byte();
                const std::uint8_t context = r.byte();
                out = n.handle_inbound(iface, crafted_packet(flags & 0x3F, pick_destination(w, a),
                                                             context, r.take(r.byte() * 2)));
                break;
            }
            case 2: {  // sealed for a Single destination, to its ratchet or its identity key
                const Destination& to = (a & 1) ? s.proven : w.ratcheted();
                std::optional<RatchetPublicKey> ratchet;
                if ((a & 2) && !to.ratchets.empty())
                    ratchet = to.ratchets[(a >> 4) % to.ratchets.size()].public_key;
                Destination out_view = to;
                out_view.direction = Direction::Out;
                auto sealed = out_view.encrypt(r.take(r.byte()), ratchet, w.peer_rng);
                if (!sealed) std::abort();
                if (a & 4) (*sealed)[r.byte() % sealed->size()] ^= 1 << (a >> 5);
                out = n.handle_inbound(iface, data_to(to, *sealed));
                break;
            }
            case 3: {  // under the group key
                auto sealed = s.group.encrypt(r.take(r.byte()), std::nullopt, w.peer_rng);
                if (!sealed) std::abort();
                if (a & 4) (*sealed)[r.byte() % sealed->size()] ^= 1 << (a >> 5);
                out = n.handle_inbound(iface, data_to(s.group, *sealed));
                break;
            }
            case 4: {  // link data from the far end, any context
                auto p = w.peer->build_encrypted_packet(
                    r.take(r.byte() * 2), static_cast<PacketContext>(r.byte()), w.peer_rng);
                if (p) out = n.handle_inbound(iface, *p);
                break;
            }
            case 5: {  // a path request for one of the node's hashes, with any tail
                const DestinationHash asked = pick_destination(w, a);
                Bytes body(asked.bytes.begin(), asked.bytes.end());
                const ByteView tail = r.take(r.byte() % 48);
                body.insert(body.end(), tail.begin(), tail.end());
                out = n.handle_inbound(
                    iface, crafted_packet(0x08, n.transport.path_request_destination, 0, body));
                break;
            }
            case 6: {  // a payload decrypted by the caller, for some destination
                InboundFrame record;
                record.inbound_context = InboundContext{to_bytes(r.take(r.byte())),
                                                        pick_destination(w, r.byte()), a & 1u};
                const std::uint8_t context = r.byte();
                out = n.handle_inbound(iface,
                                       crafted_packet(r.byte() & 0x3F, pick_destination(w, a >> 1),
                                                      context, r.take(r.byte() * 2)),
                                       std::move(record));
                break;
            }
            case 7: {  // the node announces, perhaps rotating its ratchet; or asks for a path
                if (a & 1) {
                    out = n.request_path(pick_destination(w, a >> 1));
                } else {
                    auto announced =
                        n.announce(pick_destination(w, a >> 1), r.take(r.byte() % 64),
                                   (a & 2) ? std::optional<InterfaceId>(iface) : std::nullopt);
                    out = announced ? std::move(*announced) : n.process_transport_actions();
                }
                break;
            }
            default:  // time passes (up to about an hour), the transport's jobs run
                w.time->advance_ms(std::uint64_t{a} * (r.byte() + 1u) * 60);
                n.transport.run_jobs();
                out = n.process_transport_actions();
                break;
        }
        check_inbound(w, std::move(out));
    }
    return 0;
}
