// Requests, responses, LinkIdentify and cache requests into a node core. The node holds a
// destination with three request handlers (AllowAll, AllowList, AllowNone), an established
// link whose far end is a bare link record, a request of its own pending on that link (with
// resource index entries naming it), a cached resource proof, a link it is opening, and a
// blackholed identity. The input is a script of plaintexts the far end encrypts under the link
// key as request bodies, response bodies and LinkIdentify payloads (raw, or built around the
// registered path hashes, the pending request ids and properly signed identities), of plain
// cache requests, of the node's own requests and responses, and of clock steps.
// After every step: every transmitted frame decodes and fits the MTU; the handler table is as
// registered; every pending request names a link in the table and every index entry a pending
// request; no event is left queued.
#include <cstdlib>
#include <memory>

#include "core/src/crypto/sha256.hpp"
#include "core/src/node/node.hpp"
#include "core/src/node/request_body.hpp"
#include "fuzz/node_fixture.hpp"
#include "fuzz/script_reader.hpp"

using namespace vorlane_core;
using namespace vorlane_core::fuzzing;

namespace {

constexpr std::size_t kMaxPlaintext = Link::mdu(kLinkDefaultMtu);
const char* const kPaths[] = {"/all", "/list", "/none", "/unserved"};

struct RequestParties : Parties {
    // Three identities a LinkIdentify can prove: listed, blackholed, unknown.
    Identity callers[3] = {fixed_identity(4), fixed_identity(5), fixed_identity(6)};
};

const RequestParties& request_parties() {
    static const RequestParties s;
    return s;
}

struct RequestWorld : LinkedCore {
    LinkId opening;
    Hash32 cached{};
    std::vector<Hash16> sent;
    std::vector<Hash16> received;
    std::size_t handlers = 0;

    static NodeCoreConfig config() {
        NodeCoreConfig c;
        c.identity = request_parties().node;
        return c;
    }

    RequestWorld() : LinkedCore(config(), 7) {
        const RequestParties& s = request_parties();
        core.transport.register_interface(1, "one");
        time->set_wall_secs(1'800'000'000);
        core.register_destination(s.accepting);
        core.register_request_handler(s.accepting.hash, kPaths[0],
                                      {RequestPolicy::Kind::AllowAll, {}});
        core.register_request_handler(s.accepting.hash, kPaths[1],
                                      {RequestPolicy::Kind::AllowList, {s.callers[0].hash()}});
        core.register_request_handler(s.accepting.hash, kPaths[2], {});
        handlers = core.request_handlers.size();
        (void)core.transport.blackhole_identity(s.callers[1].hash(), std::nullopt, std::nullopt);

        establish(s);
        Link& link = *core.links.at(established);
        const Bytes proof = *link.build_proof_packet(Bytes(64, 0x55), PacketContext::ResourcePrf);
        cached = packet_hash(proof);
        link.cache_proof_packet(cached, proof);

        auto request = core.send_request(established, kPaths[0], Bytes{0x01});
        if (!request) std::abort();
        sent.push_back(request->request_id);
        Hash32 resource{};
        core.request_resources[resource] = request->request_id;
        resource[0] = 1;
        core.response_resources[resource] = request->request_id;

        auto opened = core.open_link(s.far.hash, s.remote.ed25519_public());
        if (!opened) std::abort();
        opening = opened->link_id;
    }

    // `plaintext` from the far end, encrypted under the link key.
    NodeOutput from_peer(PacketContext context, ByteView plaintext) {
        auto p = peer->build_encrypted_packet(
            plaintext.first(std::min(plaintext.size(), kMaxPlaintext)), context, peer_rng);
        return p ? core.handle_inbound(1, *p) : core.process_transport_actions();
    }
};

void check_requests(RequestWorld& w, NodeOutput out) {
    check_actions(out);
    for (const auto& e : out.events)
        if (const auto* r = std::get_if<node_event::RequestReceived>(&e))
            w.received.push_back(r->request_id);
    NodeCore& n = w.core;
    if (n.request_handlers.size() != w.handlers) std::abort();
    for (const auto& [id, pending] : n.pending_requests)
        if (pending.request_id != id || !n.links.contains(pending.link_id)) std::abort();
    for (const auto* index : {&n.request_resources, &n.response_resources})
        for (const auto& [hash, id] : *index)
            if (!n.pending_requests.contains(id)) std::abort();
    if (!n.pending_events.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ScriptReader r{ByteView(data, size)};
    RequestWorld w;
    NodeCore& n = w.core;
    const RequestParties& s = request_parties();
    for (int steps = 0; r.more() && steps < 48; ++steps) {
        const std::uint8_t op = r.byte();
        const std::uint8_t a = r.byte();
        NodeOutput out;
        switch (op % 10) {
            case 0:  // any request body
                out = w.from_peer(PacketContext::Request, r.take(r.byte() * 2));
                break;
            case 1: {  // a request body around a registered path
                const Hash16 path = crypto::truncated_hash(as_bytes(kPaths[a & 3]));
                const std::uint8_t head[] = {0x93, 0xCB, 0x41, 0xDA, 0xD2, 0x74,
                                             0x80, 0x00, 0x00, 0x00, 0xC4, 0x10};
                out = w.from_peer(PacketContext::Request, concat({head, path, r.take(r.byte())}));
                break;
            }
            case 2:  // any response body
                out = w.from_peer(PacketContext::Response, r.take(r.byte() * 2));
                break;
            case 3: {  // a response body naming a request the node sent
                const Hash16& id = w.sent[a % w.sent.size()];
                const std::uint8_t head[] = {0x92, 0xC4, 0x10};
                out = w.from_peer(PacketContext::Response, concat({head, id, r.take(r.byte())}));
                break;
            }
            case 4: {  // any LinkIdentify payload, also unencrypted to the link being opened
                const ByteView payload = r.take(r.byte());
                out = (a & 1) ? n.handle_inbound(1, link_packet(w.opening, 0x0C, 0xFB, payload))
                              : w.from_peer(PacketContext::LinkIdentify, payload);
                break;
            }
            case 5: {  // a signed LinkIdentify, maybe with one byte changed
                const Identity& who = s.callers[a % 3];
                const PublicKeyBytes key = who.public_key_bytes();
                const auto signature = *who.sign(link_identify_message(w.established, key));
                Bytes payload = concat({key, signature});
                if (a & 0x80) payload[r.byte() % payload.size()] ^= r.byte() | 1;
                out = w.from_peer(PacketContext::LinkIdentify, payload);
                break;
            }
            case 6: {  // a cache request, unencrypted, for the cached proof or anything
                const ByteView any = (a & 1) ? ByteView(w.cached) : r.take(r.byte());
                const LinkId& to = (a & 2) ? w.opening : w.established;
                out = n.handle_inbound(1, link_packet(to, 0x0C, 0x08, any));
                break;
            }
            case 7: {  // the node sends a request of its own, data as given
                auto request =
                    n.send_request(w.established, kPaths[a & 3], r.take(r.byte()),
                                   (a & 4) ? std::optional<std::uint64_t>(a) : std::nullopt);
                if (request) {
                    w.sent.push_back(request->request_id);
                    out = std::move(request->output);
                }
                break;
            }
            case 8: {  // the node answers a request it received, or one it never saw
                const Hash16 id = w.received.empty() ? Hash16{} : w.received[a % w.received.size()];
                auto response = n.send_response(w.established, id, r.take(r.byte() * 2));
                if (response) out = std::move(*response);
                break;
            }
            default:  // time passes
                w.time->advance_ms(std::uint64_t{a} * 100);
                n.transport.run_jobs();
                out = n.process_transport_actions();
                break;
        }
        check_requests(w, std::move(out));
    }
    return 0;
}
