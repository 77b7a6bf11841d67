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

// A path kept inside a tunnel; `timestamp` is when it was associated with the tunnel.
struct TunnelPathRow {
    DestinationHash destination;
    std::uint64_t expires = 0;
    std::uint64_t timestamp = 0;
    std::uint64_t announce_emitted = 0;
    std::uint8_t hops = 0;
    std::optional<TransportId> via = {};

    friend bool operator==(const TunnelPathRow&, const TunnelPathRow&) = default;
};

struct TunnelRow {
    std::optional<InterfaceId> interface;
    std::vector<TunnelPathRow> paths;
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

// An interface's transmit-timing bounds, in the unit their producer records.
struct TransmitTimingRow {
    struct Acquisition {
        std::optional<std::uint64_t> frame_slots;
        std::uint64_t max = 0;

        friend bool operator==(const Acquisition&, const Acquisition&) = default;
    };
    std::optional<std::uint64_t> jitter_max;
    std::optional<std::uint64_t> hold_spread_max;
    std::optional<Acquisition> acquisition;
    std::uint32_t bitrate = 0;

    friend bool operator==(const TransmitTimingRow&, const TransmitTimingRow&) = default;
};

// What the statistics reply reports of one registered interface.
struct InterfaceStatsRow {
    // The transport keeps no transmit-timing records yet, so this is always absent.
    std::optional<TransmitTimingRow> timing;
    std::string name;
    // Recorded with set_interface_bitrate.
    std::optional<std::uint32_t> bitrate;
    // The interface's override merged over the defaults.
    AnnounceRateSettings announce_rate;
    std::optional<std::uint32_t> hw_mtu;
    InterfaceId id = 0;
    // Events per second over each ring's span up to now.
    double incoming_announce_frequency = 0;
    double outgoing_announce_frequency = 0;
    double incoming_pr_frequency = 0;
    double outgoing_pr_frequency = 0;
    // Whole seconds of the node clock; 0 = never.
    std::uint64_t burst_activated = 0;
    std::uint64_t pr_burst_activated = 0;
    std::uint64_t held_announces = 0;
    bool local_client = false;
    bool burst_active = false;
    bool pr_burst_active = false;
    std::uint8_t mode = 1;
    std::uint8_t kind = kInterfaceKindNone;
};

// Events per second in a ring of event times (ms): its length over the time from its oldest
// entry to `now_ms`; 0 for an empty ring or no time passed.
double ring_frequency(const TimeRing& ring, std::uint64_t now_ms);

}  // namespace vorlane_core
