// What the messaging layer asks of the node beyond links and requests: single packets to a
// destination with a delivery receipt, payloads sealed for a destination without sending
// them, the app data a destination announced, and a link's figures before a message goes out
// on it. None of them logs: every failure is the caller's to report.
#include "core/src/announce.hpp"
#include "core/src/crypto/token.hpp"
#include "core/src/node/node.hpp"

namespace vorlane_core {

namespace {

// The ephemeral X25519 public key in front of a Single payload's token.
constexpr std::size_t kEphemeralKeyLength = 32;

// Seals `data` for a remote destination from what the storage knows of it: to its last
// known ratchet, else to its identity key. EncryptionFailed while its identity is unknown;
// TooLarge, before anything is drawn or sealed, when the payload would exceed `max_payload`.
std::expected<Bytes, NodeSendError> seal_for_destination(const Storage& storage,
                                                         const DestinationHash& destination,
                                                         ByteView data, std::size_t max_payload,
                                                         RandomSource& rng) {
    const Identity* identity = storage.get_known_identity(destination);
    if (!identity) return std::unexpected(NodeSendErrorKind::EncryptionFailed);
    if (kEphemeralKeyLength + crypto::token_length(data.size()) > max_payload)
        return std::unexpected(NodeSendErrorKind::TooLarge);
    auto sealed = seal_for_identity(*identity, data, storage.get_known_ratchet(destination), rng);
    if (!sealed) return std::unexpected(NodeSendErrorKind::EncryptionFailed);
    return std::move(*sealed);
}

// A DATA packet of header type 1, hop count 0 and context None, packed as it goes on the wire.
std::expected<Bytes, NodeSendError> pack_data_packet(const DestinationHash& destination,
                                                     DestinationType type, Bytes payload) {
    Packet packet;
    packet.destination_type = type;
    packet.packet_type = PacketType::Data;
    packet.destination_hash = destination;
    packet.payload_data = PacketPayload(std::move(payload));
    std::array<std::uint8_t, kMtu> buffer;
    auto length = packet.pack_into(buffer);
    if (!length) return std::unexpected(NodeSendErrorKind::TooLarge);
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*length));
}

}  // namespace

std::expected<SentPacket, NodeSendError> NodeCore::send_packet(const DestinationHash& destination,
                                                               ByteView data) {
    constexpr std::size_t kMaxPayload = kMtu - kHeader1Size;
    Bytes packet;
    auto registered = destinations.find(destination);
    if (registered != destinations.end() &&
        registered->second.destination_type == DestinationType::Group) {
        // Everyone holding the key may listen anywhere: a group packet needs no path.
        const Destination& group = registered->second;
        if (!group.group_key) return std::unexpected(NodeSendErrorKind::EncryptionFailed);
        if (crypto::token_length(data.size()) > kMaxPayload)
            return std::unexpected(NodeSendErrorKind::TooLarge);
        auto token = group.encrypt(data, std::nullopt, *rng);
        if (!token) return std::unexpected(NodeSendErrorKind::EncryptionFailed);
        auto packed = pack_data_packet(destination, DestinationType::Group, std::move(*token));
        if (!packed) return std::unexpected(packed.error());
        packet = std::move(*packed);
        transport.broadcast(packet);
    } else {
        auto sealed = seal_for_destination(transport.storage, destination, data, kMaxPayload, *rng);
        if (!sealed) return std::unexpected(sealed.error());
        auto packed = pack_data_packet(destination, DestinationType::Single, std::move(*sealed));
        if (!packed) return std::unexpected(packed.error());
        packet = std::move(*packed);
        auto sent = transport.send_to_destination(destination, packet);
        if (!sent) {
            if (sent.error().kind == TransportSendErrorKind::PacingDelay)
                return std::unexpected(NodeSendError::pacing_delay(sent.error().ready_at_ms));
            return std::unexpected(NodeSendErrorKind::NoPath);
        }
    }
    // Only now: a packet that never left must leave no receipt to time out.
    const Hash16 receipt = transport.register_receipt(packet, destination);
    return SentPacket{receipt, process_transport_actions()};
}

std::expected<Bytes, NodeSendError> NodeCore::encrypt_for_destination(
    const DestinationHash& destination, ByteView data) const {
    return seal_for_destination(transport.storage, destination, data, SIZE_MAX, *rng);
}

std::optional<Bytes> NodeCore::recall_app_data(const DestinationHash& destination) const {
    // The cached announce is the latest word; own announces are cached too.
    if (const Bytes* cached = transport.storage.get_cached_announce(destination))
        if (auto app_data = announce_app_data_from_bytes(*cached)) return app_data;
    if (auto kept = transport.storage.get_app_data(destination)) return to_bytes(*kept);
    return std::nullopt;
}

std::expected<ResourceLinkSnapshot, ResourceError> NodeCore::link_status(
    const LinkId& link_id) const {
    const LinkId current = resolve_link_id(link_id);
    const Link* link = links.find(current);
    if (!link) return std::unexpected(ResourceErrorKind::InvalidRequest);
    if (link->sending_resource()) return std::unexpected(ResourceErrorKind::TransferInProgress);
    return resource_snapshot(current, *link, now_ms());
}

const Identity* NodeCore::remote_identity(const LinkId& link_id) const {
    const Link* link = get_link(link_id);
    return link && link->remote_identity ? &*link->remote_identity : nullptr;
}

}  // namespace vorlane_core
