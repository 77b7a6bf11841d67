// What the node core reports to the application: one record per kind, declared in the order of
// `NodeEventKind`, so a `NodeEvent`'s index is its kind. Every byte string is owned by the event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/src/bytes.hpp"
#include "core/src/identity.hpp"
#include "core/src/storage_types.hpp"
#include "core/src/transport/types.hpp"

namespace vorlane_core {

// The order here must match the alternatives of NodeEvent, because kind_of casts the variant index
// straight to this enum.
enum class NodeEventKind : std::uint8_t {
    AnnounceReceived,
    PathFound,
    PathRequestReceived,
    PathLost,
    PacketReceived,
    PacketDeliveryConfirmed,
    DeliveryFailed,
    LinkEstablished,
    MessageReceived,
    LinkDataReceived,
    LinkStale,
    LinkRecovered,
    ChannelRetransmit,
    LinkIdentified,
    LinkClosed,
    LinkRefused,
    AnnounceLearnedNotRelayed,
    RelayDecided,
    PacketDropped,
    AnnounceTransmitted,
    PacketProofRequested,
    LinkProofRequested,
    LinkDeliveryConfirmed,
    LinkDeliveryFailed,
    ResourceAdvertised,
    ResourceTransferStarted,
    ResourceProgress,
    ResourceCompleted,
    ResourceFailed,
    RequestReceived,
    ResponseReceived,
    RequestTimedOut,
    InterfaceDown,
};

// A printable name for each kind.
std::string_view debug_string(NodeEventKind kind);

// DeliveryFailed reasons.
inline constexpr std::uint8_t kDeliveryReceiptTimedOut = 0;
// Reported when a delivery proof fails validation, or when no identity is known to check it
// against.
inline constexpr std::uint8_t kDeliveryProofInvalid = 2;

namespace node_event {

// Filled from a transport announce. The app data is moved in, and the interface is the one the
// announce arrived on.
struct AnnounceReceived {
    Bytes app_data;
    DestinationHash destination_hash;
    PublicKeyBytes public_key{};
    Signature signature{};
    NameHash name_hash{};
    RandomBlob random_hash{};
    std::optional<RatchetPublicKey> ratchet;
    bool path_response = false;
    InterfaceId interface = 0;
    bool operator==(const AnnounceReceived&) const = default;
};
// Reports a path to a destination, the interface it goes through and its hop count.
struct PathFound {
    DestinationHash destination_hash;
    InterfaceId interface = 0;
    std::uint8_t hops = 0;
    bool operator==(const PathFound&) const = default;
};
struct PathRequestReceived {
    DestinationHash destination_hash;
    bool operator==(const PathRequestReceived&) const = default;
};
struct PathLost {
    DestinationHash destination_hash;
    bool operator==(const PathLost&) const = default;
};
// For a single or group destination, data is the decrypted plaintext. For any other type it is the
// packet payload copied unchanged.
struct PacketReceived {
    Bytes data;
    DestinationHash destination_hash;
    InterfaceId interface = 0;
    bool operator==(const PacketReceived&) const = default;
};
// truncated_hash is the receipt key of the packet whose proof validated.
struct PacketDeliveryConfirmed {
    Hash16 truncated_hash{};
    bool operator==(const PacketDeliveryConfirmed&) const = default;
};
// reason is one of the DeliveryFailed codes above. truncated_hash is the receipt key.
struct DeliveryFailed {
    std::uint8_t reason = kDeliveryReceiptTimedOut;
    Hash16 truncated_hash{};
    bool operator==(const DeliveryFailed&) const = default;
};
struct LinkEstablished {
    // This node opened the link.
    bool initiator = false;
    LinkId link_id;
    DestinationHash destination_hash;
    bool operator==(const LinkEstablished&) const = default;
};
// A message delivered on a link, with its type and sequence number.
struct MessageReceived {
    Bytes data;
    LinkId link_id;
    std::uint16_t msg_type = 0;
    std::uint16_t sequence = 0;
    bool operator==(const MessageReceived&) const = default;
};
struct LinkDataReceived {
    Bytes data;
    LinkId link_id;
    bool operator==(const LinkDataReceived&) const = default;
};
struct LinkStale {
    LinkId link_id;
    bool operator==(const LinkStale&) const = default;
};
struct LinkRecovered {
    LinkId link_id;
    bool operator==(const LinkRecovered&) const = default;
};
// A channel message sent again, with its sequence number and how many tries it has had.
struct ChannelRetransmit {
    LinkId link_id;
    std::uint16_t sequence = 0;
    std::uint8_t tries = 0;
    bool operator==(const ChannelRetransmit&) const = default;
};
struct LinkIdentified {
    LinkId link_id;
    IdentityHash identity_hash;
    bool operator==(const LinkIdentified&) const = default;
};
// initiator tells whether this node opened the link.
struct LinkClosed {
    bool initiator = false;
    // A LinkCloseReason code.
    std::uint8_t reason = 0;
    LinkId link_id;
    DestinationHash destination_hash;
    bool operator==(const LinkClosed&) const = default;
};
// The one kind with no link id; event_link_id returns none for it.
struct LinkRefused {
    DestinationHash destination_hash;
    std::uint64_t links = 0;
    std::uint64_t max = 0;
    bool operator==(const LinkRefused&) const = default;
};
// closed and discovery carry the transport's codes unchanged.
struct AnnounceLearnedNotRelayed {
    std::uint8_t closed = 0;
    std::uint8_t discovery = 0;
    DestinationHash destination_hash;
    bool operator==(const AnnounceLearnedNotRelayed&) const = default;
};
// Every field is copied straight from the transport's RelayDecided record.
struct RelayDecided {
    std::optional<std::uint64_t> outbound;
    DestinationHash destination_hash;
    std::uint64_t ph = 0;
    std::uint8_t decision = 0;
    std::uint8_t hops = 0;
    bool operator==(const RelayDecided&) const = default;
};
struct PacketDropped {
    // The transport's record, unchanged.
    transport_event::PacketDropped record;
    // Equality compares only the destination, interface, hops, reason and ph of the record. Any
    // other field of the transport record is ignored.
    bool operator==(const PacketDropped& o) const {
        return record.destination == o.record.destination &&
               record.interface == o.record.interface && record.hops == o.record.hops &&
               record.reason == o.record.reason && record.ph == o.record.ph;
    }
};
// interface is copied unchanged from the transport record, which may hold none.
struct AnnounceTransmitted {
    std::optional<InterfaceId> interface;
    DestinationHash destination_hash;
    std::uint8_t occasion = 0;
    std::uint8_t hops = 0;
    bool operator==(const AnnounceTransmitted&) const = default;
};
// Emitted only for a destination whose proof strategy is kProveApp. It carries the arrival
// interface and origin, so the application can answer along the same route.
struct PacketProofRequested {
    Hash32 packet_hash{};
    DestinationHash destination_hash;
    InterfaceId interface = 0;
    std::optional<TransportId> transport_id;
    bool operator==(const PacketProofRequested&) const = default;
};
struct LinkProofRequested {
    Hash32 packet_hash{};
    LinkId link_id;
    bool operator==(const LinkProofRequested&) const = default;
};
struct LinkDeliveryConfirmed {
    Hash32 packet_hash{};
    LinkId link_id;
    bool operator==(const LinkDeliveryConfirmed&) const = default;
};
struct LinkDeliveryFailed {
    Hash32 packet_hash{};
    LinkId link_id;
    bool operator==(const LinkDeliveryFailed&) const = default;
};
// The defaults describe a transfer that is not split: segment 1 of 1.
struct ResourceAdvertised {
    Hash32 resource_hash{};
    LinkId link_id;
    std::uint64_t transfer_size = 0;
    // Of the whole transfer, every segment of it.
    std::uint64_t data_size = 0;
    // Where a split transfer's segment stands: the hash of its first segment, its index (from
    // 1) and the number of segments.
    Hash32 original_hash{};
    // Counts from 1, as the segment comment above says.
    std::uint32_t segment_index = 1;
    std::uint32_t segment_count = 1;
    bool operator==(const ResourceAdvertised&) const = default;
};
struct ResourceTransferStarted {
    bool outgoing = false;
    LinkId link_id;
    Hash32 resource_hash{};
    bool operator==(const ResourceTransferStarted&) const = default;
};
struct ResourceProgress {
    LinkId link_id;
    Hash32 resource_hash{};
    std::uint64_t transfer_size = 0;
    std::uint64_t data_size = 0;
    float progress = 0;
    bool outgoing = false;
    bool operator==(const ResourceProgress&) const = default;
};
// Unlike the advertisement, the segment fields here default to 0.
struct ResourceCompleted {
    // Empty for an outgoing resource.
    Bytes data;
    std::optional<Bytes> metadata;
    LinkId link_id;
    Hash32 resource_hash{};
    std::uint32_t segment_index = 0;
    std::uint32_t segment_count = 0;
    bool outgoing = false;
    bool operator==(const ResourceCompleted&) const = default;
};
// Every failure of a request or response resource also ends its pending request with
// RequestTimedOut in settle_resource_requests.
struct ResourceFailed {
    bool outgoing = false;
    // A ResourceError code.
    std::uint8_t reason = 0;
    LinkId link_id;
    Hash32 resource_hash{};
    bool operator==(const ResourceFailed&) const = default;
};
// A request received on a link, with the hash of its path.
struct RequestReceived {
    std::string path;
    Bytes data;
    LinkId link_id;
    DestinationHash destination_hash;
    Hash16 request_id{};
    Hash16 path_hash{};
    // Seconds.
    double requested_at = 0;
    bool operator==(const RequestReceived&) const = default;
};
// The response to a request this node sent, with optional metadata.
struct ResponseReceived {
    Bytes data;
    std::optional<Bytes> metadata;
    LinkId link_id;
    Hash16 request_id{};
    bool operator==(const ResponseReceived&) const = default;
};
// Also emitted when the resource carrying a request or its response fails, not only when the timer
// runs out.
struct RequestTimedOut {
    LinkId link_id;
    Hash16 request_id{};
    bool operator==(const RequestTimedOut&) const = default;
};
// Passes on the transport's notice that an interface went down.
struct InterfaceDown {
    InterfaceId interface = 0;
    bool operator==(const InterfaceDown&) const = default;
};

}  // namespace node_event

using NodeEvent = std::variant<
    node_event::AnnounceReceived, node_event::PathFound, node_event::PathRequestReceived,
    node_event::PathLost, node_event::PacketReceived, node_event::PacketDeliveryConfirmed,
    node_event::DeliveryFailed, node_event::LinkEstablished, node_event::MessageReceived,
    node_event::LinkDataReceived, node_event::LinkStale, node_event::LinkRecovered,
    node_event::ChannelRetransmit, node_event::LinkIdentified, node_event::LinkClosed,
    node_event::LinkRefused, node_event::AnnounceLearnedNotRelayed, node_event::RelayDecided,
    node_event::PacketDropped, node_event::AnnounceTransmitted, node_event::PacketProofRequested,
    node_event::LinkProofRequested, node_event::LinkDeliveryConfirmed,
    node_event::LinkDeliveryFailed, node_event::ResourceAdvertised,
    node_event::ResourceTransferStarted, node_event::ResourceProgress,
    node_event::ResourceCompleted, node_event::ResourceFailed, node_event::RequestReceived,
    node_event::ResponseReceived, node_event::RequestTimedOut, node_event::InterfaceDown>;

// Checks only that the counts match. Adding an alternative without a kind, or a kind without an
// alternative, fails to compile. A reordering on either side is not caught.
static_assert(std::variant_size_v<NodeEvent> ==
              static_cast<std::size_t>(NodeEventKind::InterfaceDown) + 1);

// Correct only while the enum and the variant list their kinds in the same order.
inline NodeEventKind kind_of(const NodeEvent& e) {
    return static_cast<NodeEventKind>(e.index());
}

// The link id an event is about, for the kinds that carry one (LinkRefused carries none).
LinkId* event_link_id(NodeEvent& e);

}  // namespace vorlane_core
