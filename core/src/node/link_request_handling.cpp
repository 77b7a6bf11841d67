// Inbound requests, responses, identification and cache requests on links. Every refusal ends
// in one log line and no reply: the peer cannot tell a refused packet from a lost one, and
// nothing but the link's activity stamp changes.
#include <algorithm>

#include "core/src/log.hpp"
#include "core/src/node/node.hpp"
#include "core/src/node/request_body.hpp"

namespace vorlane_core {

namespace {

// A cache request's payload is the bare 32-byte hash of a proof packet, sent without link
// encryption. Any other length is refused.
constexpr std::size_t kCacheRequestLength = 32;
// A request whose data field is exactly this one byte is treated as having no data.
constexpr std::uint8_t kNil = 0xC0;

// AllowList admits only a link whose peer has identified itself, through handle_link_identify, and
// whose identity hash is in the list. A peer that never identified is refused even when the list
// is non-empty.
bool allowed(const RequestPolicy& policy, const Link& link) {
    switch (policy.kind) {
        case RequestPolicy::Kind::AllowNone:
            return false;
        case RequestPolicy::Kind::AllowAll:
            return true;
        case RequestPolicy::Kind::AllowList:
            return link.remote_identity &&
                   std::find(policy.allowed.begin(), policy.allowed.end(),
                             link.remote_identity->hash()) != policy.allowed.end();
    }
    // Reached only if the policy kind holds a value outside the three enumerators.
    return false;
}

// Only a HashWrongLength error adds the offending length to the log line.
void log_refusal(std::string_view line, const LinkId& link_id, const BodyError& e) {
    if (e.kind == BodyError::Kind::HashWrongLength)
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "{} link={} len={}", line, link_id, e.len);
    else
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "{} link={}", line, link_id);
}

}  // namespace

// Refuses nothing by reply: a missing or inactive link ends the call unstamped, while a request
// that fails to decrypt still counts as inbound traffic. The request id is the first 16 bytes of
// the 32-byte packet hash. A hash the caller already computed is reused; otherwise the raw packet
// is hashed here.
void NodeCore::handle_request_packet(const LinkId& link_id, const Packet& packet, ByteView raw,
                                     const std::optional<Hash32>& raw_hash, std::uint64_t now_s) {
    Link* link = find_link(link_id);
    if (!link || link->state != LinkState::Active) return;
    // Before decryption: an undecryptable request is still traffic from the peer.
    stamp_inbound(*link, now_s);
    auto body = link->open(packet.payload());
    if (!body) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Request packet decryption failed link={}", link_id);
        return;
    }
    // The packet hash covers neither hop count nor transport header: both ends name the
    // request alike.
    const Hash32 hash = raw_hash ? *raw_hash : packet_hash(raw);
    // Example: a 32-byte hash beginning with bytes 00 01 … 0f gives request_id 00 01 … 0f. The
    // last 16 bytes are dropped.
    Hash16 request_id;
    std::copy_n(hash.begin(), request_id.size(), request_id.begin());
    handle_request(link_id, request_id, *body);
}

// Also reached from deliver_incoming_resource when a request arrived as a resource. The link is
// looked up only after parsing, and a link that has gone by then ends the call silently.
void NodeCore::handle_request(const LinkId& link_id, const Hash16& request_id, ByteView body) {
    auto request = parse_request_body(body);
    if (!request) {
        log_refusal(request_refusal(request.error().kind), link_id, request.error());
        return;
    }
    const Link* link = find_link(link_id);
    if (!link) return;
    const DestinationHash destination = link->destination_hash;
    // Handlers are keyed by the pair of the link's destination and the path hash. The same path
    // registered on two destinations gives two independent handlers.
    auto handler = request_handlers.find(std::pair{destination, request->path_hash});
    if (handler == request_handlers.end()) {
        VORLANE_LOG(kLinkMgmtLogTarget, Trace,
                    "Request: no handler for (destination, path_hash), dropping link={} "
                    "path_hash={}",
                    link_id, to_hex(request->path_hash));
        return;
    }
    // Both refusals send nothing. AllowNone logs at Trace and an allow-list miss at Debug.
    if (!allowed(handler->second.policy, *link)) {
        if (handler->second.policy.kind == RequestPolicy::Kind::AllowNone)
            VORLANE_LOG(kLinkMgmtLogTarget, Trace, "Request: AllowNone policy, dropping link={}",
                        link_id);
        else
            VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                        "Request: identity not in allow list, dropping link={}", link_id);
        return;
    }

    VORLANE_EVENT(kLinkMgmtLogTarget, "REQUEST_RX", log::kv("link", link_id.hex()),
                  log::kv("path_hash", to_hex(request->path_hash)),
                  log::kv("request_id", to_hex(request_id)));
    // A request without data carries nil; the application sees no data at all.
    const ByteView data =
        request->data.size() == 1 && request->data[0] == kNil ? ByteView{} : request->data;
    // The event carries a copy of the data together with the handler's registered path. The path
    // hash and the request id are included as well, so the application can answer.
    pending_events.emplace_back(node_event::RequestReceived{
        handler->second.path, Bytes(data.begin(), data.end()), link_id, destination, request_id,
        request->path_hash, request->timestamp});
}

// Unlike requests, no packet hash is needed here: the request id travels inside the response body.
void NodeCore::handle_response_packet(const LinkId& link_id, const Packet& packet,
                                      std::uint64_t now_s) {
    Link* link = find_link(link_id);
    if (!link || link->state != LinkState::Active) return;
    stamp_inbound(*link, now_s);
    auto body = link->open(packet.payload());
    if (!body) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Response packet decryption failed link={}",
                    link_id);
        return;
    }
    handle_response(link_id, *body);
}

void NodeCore::handle_response(const LinkId& link_id, ByteView body) {
    auto response = parse_response_body(body);
    if (!response) {
        log_refusal(response_refusal(response.error().kind), link_id, response.error());
        return;
    }
    // Only the link the request went out on may answer it: a response on another link leaves
    // the request waiting.
    auto pending = pending_requests.find(response->request_id);
    // An id that is unknown, or pending on a different link, is ignored without reply.
    if (pending == pending_requests.end() || pending->second.link_id != link_id) {
        VORLANE_LOG(kLinkMgmtLogTarget, Trace,
                    "Response: no pending request found, ignoring link={} request_id={}", link_id,
                    to_hex(response->request_id));
        return;
    }
    // Forgetting first means a duplicate response with the same id finds nothing and is dropped.
    // It also clears any resource mappings still naming the request.
    forget_pending_request(response->request_id);
    pending_events.emplace_back(
        node_event::ResponseReceived{Bytes(response->data.begin(), response->data.end()),
                                     std::nullopt, link_id, response->request_id});
}

// Returns a copy of the removed entry, or nullopt when the id is unknown. In that case neither
// resource map is touched.
std::optional<PendingRequest> NodeCore::forget_pending_request(const Hash16& request_id) {
    auto it = pending_requests.find(request_id);
    if (it == pending_requests.end()) return std::nullopt;
    PendingRequest removed = it->second;
    pending_requests.erase(it);
    // Entries are matched by their value, the request id, because both maps are keyed by resource
    // hash.
    auto names_it = [&](const auto& entry) { return entry.second == request_id; };
    std::erase_if(request_resources, names_it);
    std::erase_if(response_resources, names_it);
    return removed;
}

void NodeCore::handle_link_identify(const LinkId& link_id, const Packet& packet,
                                    std::uint64_t now_s) {
    Link* link = find_link(link_id);
    if (!link) return;
    // Before the state check and before anything changes: only a responder learns who calls.
    if (link->initiator) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "LinkIdentify rejected: we are initiator link={}",
                    link_id);
        return;
    }
    if (link->state != LinkState::Active) return;
    stamp_inbound(*link, now_s);

    auto plaintext = link->open(packet.payload());
    if (!plaintext) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "LinkIdentify decryption failed link={}", link_id);
        return;
    }
    // The plaintext is the 64-byte public key followed by the signature. Anything but the exact
    // length is refused before any key parsing.
    if (plaintext->size() != kLinkIdentifyLength) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                    "LinkIdentify rejected: wrong plaintext length link={} len={}", link_id,
                    plaintext->size());
        return;
    }
    const ByteView public_key = ByteView(*plaintext).first(64);
    auto identity = Identity::from_public_key(public_key);
    if (!identity) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                    "LinkIdentify rejected: invalid public key link={} e={}", link_id,
                    identity.error());
        return;
    }
    // The signed message is derived from this link's id as well as the key. The signature is
    // checked against the bytes after the key.
    if (!identity->verify(link_identify_message(link_id, public_key),
                          ByteView(*plaintext).subspan(64))) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "LinkIdentify rejected: invalid signature link={}",
                    link_id);
        return;
    }

    const IdentityHash identity_hash = identity->hash();
    // Presence is enough: an entry whose time ran out still counts until the expiry job
    // removes it.
    if (transport.blackholes.contains(identity_hash)) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                    "Terminating incoming link from blackholed identity link={} identity={}",
                    link_id, identity_hash);
        // A blackholed peer loses the whole link rather than just this packet. Its identity is
        // never recorded.
        terminate_link(*link, LinkCloseReason::IdentifyRejected);
        return;
    }
    VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Link peer identified link={} identity={}", link_id,
                identity_hash);
    // Recorded only after every check passes. From here an AllowList policy can admit requests on
    // this link.
    link->set_remote_identity(std::move(*identity));
    pending_events.emplace_back(node_event::LinkIdentified{link_id, identity_hash});
}

// Stamps the link even when the payload has the wrong length. Nothing is decrypted.
void NodeCore::handle_cache_request(const LinkId& link_id, const Packet& packet,
                                    std::uint64_t now_s) {
    // Any state: the asker may still be waiting for a proof while its link goes stale.
    Link* link = find_link(link_id);
    if (!link) return;
    stamp_inbound(*link, now_s);
    const ByteView payload = packet.payload();
    if (payload.size() != kCacheRequestLength) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "CacheRequest with invalid length link={} len={}",
                    link_id, payload.size());
        return;
    }
    crypto::Sha256Digest hash;
    std::copy(payload.begin(), payload.end(), hash.begin());
    // Filled by deliver_incoming_resource, which caches each sent resource proof under the hash of
    // its packet. Proofs held back for the application are not found here.
    const Bytes* cached = link->cached_proof_packet(hash);
    if (!cached) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "CacheRequest for unknown hash link={} hash={}",
                    link_id, to_hex(hash));
        return;
    }
    VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Re-sending cached resource proof link={}", link_id);
    // The cached proof packet is sent again byte for byte.
    send_link_packet(link_id, *cached);
}

}  // namespace vorlane_core
