// The rows the management service reads out of the transport's tables. Each list is in
// ascending key order; times are node-clock milliseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/storage_types.hpp"
#include "core/src/transport/types.hpp"

namespace vorlane_core {

struct PathTableRow {
    DestinationHash destination;
    std::uint64_t expires = 0;
    InterfaceId interface = 0;
    // When the path was learned, from its expiry and the interface's current path lifetime.
    std::uint64_t timestamp = 0;
    // The newest emission time among the path's random blobs.
    std::uint64_t announce_emitted = 0;
    std::uint8_t hops = 0;
    std::optional<TransportId> via;

    friend bool operator==(const PathTableRow&, const PathTableRow&) = default;
};

struct ReverseTableRow {
    TruncatedHash packet_hash{};
    InterfaceId receiving_interface = 0;
    InterfaceId outbound_interface = 0;
    std::uint64_t timestamp = 0;

    friend bool operator==(const ReverseTableRow&, const ReverseTableRow&) = default;
};

struct LinkTableRow {
    LinkId link_id;
    DestinationHash destination_hash;
    // Last activity.
    std::uint64_t timestamp = 0;
    InterfaceId next_hop_interface = 0;
    InterfaceId receiving_interface = 0;
    std::uint64_t proof_timeout = 0;
    std::uint8_t remaining_hops = 0;
    std::uint8_t hops = 0;
    bool validated = false;

    friend bool operator==(const LinkTableRow&, const LinkTableRow&) = default;
};

struct AnnounceTableRow {
    std::optional<std::uint64_t> retransmit_timeout;
    std::optional<InterfaceId> attached_interface;
    DestinationHash destination;
    std::uint64_t timestamp = 0;
    InterfaceId receiving_interface = 0;
    std::uint64_t packet_length = 0;
    bool block_rebroadcasts = false;
    std::uint8_t retries = 0;
    std::uint8_t hops = 0;
    std::uint8_t local_rebroadcasts = 0;

    friend bool operator==(const AnnounceTableRow&, const AnnounceTableRow&) = default;
};

struct AnnounceCacheRow {
    // When the cached announce was last seen in use; absent once it is marked used.
    std::optional<std::uint64_t> last_used;
    DestinationHash destination;
    std::uint64_t packet_length = 0;
    bool used = false;

    friend bool operator==(const AnnounceCacheRow&, const AnnounceCacheRow&) = default;
};

struct TunnelRow {
    std::optional<InterfaceId> interface;
    std::vector<DestinationHash> paths;
    TunnelId tunnel_id{};
    std::uint64_t expires = 0;

    friend bool operator==(const TunnelRow&, const TunnelRow&) = default;
};

struct InterfaceRow {
    std::string name;
    // From the interface's announce airtime record.
    std::optional<std::uint32_t> bitrate;
    // From the per-interface bitrate map consulted after the airtime record.
    std::optional<std::uint32_t> second_bitrate;
    InterfaceId id = 0;
    std::uint8_t kind = kInterfaceKindNone;

    friend bool operator==(const InterfaceRow&, const InterfaceRow&) = default;
};

}  // namespace vorlane_core
