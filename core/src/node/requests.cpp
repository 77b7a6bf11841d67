// The application's side of requests over links: the handlers the node answers for, requests
// and responses that fit one packet, and the initiator proving its identity to the responder.
// Sizes are tested on lengths before anything is built.
#include <algorithm>

#include "core/src/crypto/sha256.hpp"
#include "core/src/log.hpp"
#include "core/src/node/node.hpp"
#include "core/src/node/request_body.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_core {

// The public key, cut to 64 bytes, follows the link id's bytes; any bytes not written stay zero
// from the value-initialisation of message.
std::array<std::uint8_t, 80> link_identify_message(const LinkId& link_id, ByteView public_key) {
    // The link id in the signed message ties the proof to this one link.
    std::array<std::uint8_t, 80> message{};
    std::copy(link_id.bytes.begin(), link_id.bytes.end(), message.begin());
    std::copy_n(public_key.begin(), std::min<std::size_t>(public_key.size(), 64),
                message.begin() + link_id.bytes.size());
    return message;
}

void NodeCore::register_request_handler(const DestinationHash& destination, std::string_view path,
                                        RequestPolicy policy) {
    // The same path hash send_request writes into a body, so incoming requests can be matched on
    // it; registering the same destination and path again replaces the earlier handler and policy.
    const Hash16 path_hash = crypto::truncated_hash(as_bytes(path));
    request_handlers.insert_or_assign(std::pair{destination, path_hash},
                                      RequestHandler{std::string(path), std::move(policy)});
}

std::expected<SentRequest, LinkRequestError> NodeCore::send_request(
    const LinkId& given, std::string_view path, std::optional<ByteView> data,
    std::optional<std::uint64_t> timeout_ms) {
    // Every later lookup and the pending entry use the resolved id, not the one the caller gave.
    const LinkId link_id = resolve_link_id(given);
    Link* link = find_link(link_id);
    if (!link) return std::unexpected(LinkRequestError::LinkNotFound);
    if (link->state != LinkState::Active) return std::unexpected(LinkRequestError::LinkNotActive);
    // Tested on lengths before anything is encrypted: no data gives 28 + 1 = 29 bytes, which must
    // fit the link's MDU.
    const std::size_t size = request_body_size(data ? std::optional(data->size()) : std::nullopt);
    if (size > Link::mdu(link->mtu)) return std::unexpected(LinkRequestError::PayloadTooLarge);

    const std::uint64_t now = now_ms();
    // Whole seconds, so both ends of a replayed request agree on what it says.
    const auto timestamp = static_cast<double>(transport.wall_clock_secs(now));
    Bytes body;
    write_request_body(body, timestamp, crypto::truncated_hash(as_bytes(path)), data);
    auto packet = link->build_encrypted_packet(body, PacketContext::Request, *rng);
    if (!packet) return std::unexpected(LinkRequestError::EncryptionFailed);

    // The request id is the truncated hash of the encrypted packet, so it differs from
    // plan_request_resource's, which hashes the body instead.
    const Hash16 request_id = packet_truncated_hash(*packet);
    const std::uint64_t timeout =
        timeout_ms ? *timeout_ms : default_request_timeout_ms(link->rtt_ms());
    // The timeout counts from now; an existing entry with the same id is replaced.
    pending_requests.insert_or_assign(request_id,
                                      PendingRequest{now, link_id, request_id, timeout});
    send_link_packet(link_id, std::move(*packet));
    // The id comes back with the transport actions the send produced.
    return SentRequest{request_id, process_transport_actions()};
}

std::expected<NodeOutput, LinkRequestError> NodeCore::send_response(const LinkId& given,
                                                                    const Hash16& request_id,
                                                                    ByteView data) {
    const LinkId link_id = resolve_link_id(given);
    Link* link = find_link(link_id);
    if (!link) return std::unexpected(LinkRequestError::LinkNotFound);
    if (link->state != LinkState::Active) return std::unexpected(LinkRequestError::LinkNotActive);
    // sat_add keeps a huge data length from wrapping past the MDU test.
    const std::size_t size = sat_add(kResponseBodyFixed, data.size());
    if (size > Link::mdu(link->mtu)) return std::unexpected(LinkRequestError::PayloadTooLarge);

    Bytes body;
    write_response_body(body, request_id, data);
    auto packet = link->build_encrypted_packet(body, PacketContext::Response, *rng);
    if (!packet) return std::unexpected(LinkRequestError::EncryptionFailed);
    VORLANE_EVENT(kNodeLogTarget, "RESPONSE_TX", log::kv("link", link_id.hex()),
                  log::kv("request_id", to_hex(request_id)), log::kv("len", size));
    send_link_packet(link_id, std::move(*packet));
    return process_transport_actions();
}

// The same test send_response makes, without building anything; false for an unknown or non-Active
// link.
bool NodeCore::response_fits_packet(const LinkId& link_id, std::size_t data_len) const {
    const Link* link = get_link(link_id);
    return link && link->state == LinkState::Active &&
           sat_add(kResponseBodyFixed, data_len) <= Link::mdu(link->mtu);
}

std::expected<NodeOutput, LinkError> NodeCore::identify_on_link(const LinkId& given,
                                                                const Identity& identity) {
    const LinkId link_id = resolve_link_id(given);
    Link* link = find_link(link_id);
    if (!link) return std::unexpected(LinkErrorKind::NotFound);
    // Only the responder learns who is calling: the initiator already knows its destination.
    if (!link->initiator || link->state != LinkState::Active)
        return std::unexpected(LinkErrorKind::InvalidState);

    const PublicKeyBytes public_key = identity.public_key_bytes();
    // The message binds the public key to this link id; an identity that cannot sign gives
    // NoIdentity.
    auto signature = identity.sign(link_identify_message(link_id, public_key));
    if (!signature) return std::unexpected(LinkErrorKind::NoIdentity);
    // The payload is the public key followed by the signature; kLinkIdentifyLength has to cover
    // both.
    std::array<std::uint8_t, kLinkIdentifyLength> payload;
    std::copy(public_key.begin(), public_key.end(), payload.begin());
    std::copy(signature->begin(), signature->end(), payload.begin() + public_key.size());

    auto packet = link->build_encrypted_packet(payload, PacketContext::LinkIdentify, *rng);
    // An encryption failure is returned as the link's own error.
    if (!packet) return std::unexpected(packet.error());
    send_link_packet(link_id, std::move(*packet));
    return process_transport_actions();
}

}  // namespace vorlane_core
