// The records kept in the node's in-memory tables, and the capacities that bound them.
//
// Times are node-clock milliseconds and interface ids the transport's u64 ids, unless a field
// says otherwise.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/src/bytes.hpp"

namespace vorlane_core {

// The nine numbers that size the tables. A 0 behaves as 1, except for the culled-receipt ring,
// which still keeps one receipt, and the packet-hash sets, which report half of their value.
struct TableCapacities {
    // The duplicate filter: each of its two sets holds half of this many packet hashes.
    std::uint64_t packet_hashes = 1000000;
    std::uint64_t known_identities = 50000;
    // path_table, path_states, path_requests and discovery_path_requests.
    std::uint64_t path_table = 32768;
    std::uint64_t reverse_table = 200000;
    std::uint64_t link_table = 8192;
    std::uint64_t announce_table = 16384;
    // announce_cache, announce_rate_table, known_ratchets and known_dest_use.
    std::uint64_t destinations = 50000;
    // local_client_dest_map, local_client_known_dests and dest_ratchet_keys.
    std::uint64_t local_clients = 4096;
    // receipts and the culled-receipt ring.
    std::uint64_t receipts = 1024;

    static constexpr TableCapacities default_profile() { return {}; }
    // For small machines.
    static constexpr TableCapacities compact_profile() {
        return {10000, 1000, 8192, 16384, 1024, 2048, 4096, 1024, 1024};
    }

    friend constexpr bool operator==(const TableCapacities&, const TableCapacities&) = default;
};

// One row of a table-size listing. `name` always refers to a static text.
struct TableSizeRow {
    std::string_view name;
    std::uint64_t entries = 0;
    // Absent for a table without a bound.
    std::optional<std::uint64_t> capacity;

    friend bool operator==(const TableSizeRow&, const TableSizeRow&) = default;
};

// A truncated packet hash: the key of the reverse table and of the receipts.
using TruncatedHash = Hash16;
// An announce's 10-byte random hash; bytes 5 to 9 are its emission time, big-endian Unix
// seconds.
using RandomBlob = std::array<std::uint8_t, 10>;
using RatchetPublicKey = std::array<std::uint8_t, 32>;
// A destination hash followed by a 16-byte path-request tag.
using PathRequestTagKey = Hash32;

// A known route to a destination.
struct PathEntry {
    // Random hashes of the announces accepted for this path, oldest first.
    std::vector<RandomBlob> random_blobs;
    // The path is dropped once this time has passed.
    std::uint64_t expires = 0;
    // Learned on, and left by, this interface.
    std::uint64_t interface = 0;
    // Absent when the destination was heard directly.
    std::optional<TransportId> next_hop;
    // The transport's inbound origin value when the entry was made, if one was set.
    std::optional<TransportId> peer;
    std::uint8_t hops = 0;

    friend bool operator==(const PathEntry&, const PathEntry&) = default;
};

// Path state bytes.
enum class PathState : std::uint8_t {
    Undetermined = 0,
    // The path stopped answering and is to be rediscovered.
    Unresponsive = 1,
};
// What a path-state lookup gives for a destination without a state.
inline constexpr std::uint8_t kNoPathState = 255;

// Written when a packet is forwarded, so its proof can travel back.
struct ReverseEntry {
    std::uint64_t timestamp = 0;
    // Where the forwarded packet came in; the proof goes back out there.
    std::uint64_t receiving_interface = 0;
    // Where the packet was forwarded; the proof must arrive there.
    std::uint64_t outbound_interface = 0;

    friend bool operator==(const ReverseEntry&, const ReverseEntry&) = default;
};

// A link routed through this node, keyed by link id.
struct LinkEntry {
    DestinationHash destination_hash;
    // Last activity.
    std::uint64_t timestamp = 0;
    // Towards the link's destination.
    std::uint64_t next_hop_interface = 0;
    // Where the link request came in, towards the initiator.
    std::uint64_t receiving_interface = 0;
    // Deadline for the link proof.
    std::uint64_t proof_timeout = 0;
    // Hops of the path to the destination when the entry was made.
    std::uint8_t remaining_hops = 0;
    // Hop count the link request arrived with.
    std::uint8_t hops = 0;
    // The destination's Ed25519 public key, when a cached announce supplied it.
    std::optional<std::array<std::uint8_t, 32>> signing_key;
    // False until the first proof passes through.
    bool validated = false;

    friend bool operator==(const LinkEntry&, const LinkEntry&) = default;
};

// An announce held for rebroadcast or as a path response.
struct AnnounceEntry {
    // Next transmission time; absent when none is pending.
    std::optional<std::uint64_t> retransmit_timeout;
    // When present the announce goes only to this interface.
    std::optional<std::uint64_t> attached_interface;
    // The raw announce packet.
    Bytes packet;
    std::uint64_t timestamp = 0;
    std::uint64_t receiving_interface = 0;
    // Set for announces held as path responses.
    bool block_rebroadcasts = false;
    std::uint8_t hops = 0;
    // Transmissions made.
    std::uint8_t retries = 0;
    // Times the same announce was heard rebroadcast by a neighbour.
    std::uint8_t local_rebroadcasts = 0;

    friend bool operator==(const AnnounceEntry&, const AnnounceEntry&) = default;
};

struct AnnounceRateEntry {
    std::uint64_t last = 0;
    std::uint64_t blocked_until = 0;
    std::uint8_t rate_violations = 0;

    friend bool operator==(const AnnounceRateEntry&, const AnnounceRateEntry&) = default;
};

// A sent packet waiting for its proof.
struct PacketReceipt {
    Hash32 packet_hash{};
    // The first 16 bytes of the packet hash: the receipt's key.
    TruncatedHash truncated_hash{};
    DestinationHash destination_hash;
    std::uint64_t sent = 0;
    // How long to wait for the proof.
    std::uint64_t timeout = 0;
    // 0 while waiting for a proof, any other value once concluded.
    std::uint8_t concluded = 0;

    static PacketReceipt create(const Hash32& packet_hash, const DestinationHash& destination,
                                std::uint64_t sent, std::uint64_t timeout) {
        PacketReceipt r;
        r.packet_hash = packet_hash;
        std::copy_n(packet_hash.begin(), r.truncated_hash.size(), r.truncated_hash.begin());
        r.destination_hash = destination;
        r.sent = sent;
        r.timeout = timeout;
        return r;
    }

    friend bool operator==(const PacketReceipt&, const PacketReceipt&) = default;
};

struct DiscoveryPathRequest {
    std::uint64_t requesting_interface = 0;
    std::uint64_t deadline = 0;

    friend bool operator==(const DiscoveryPathRequest&, const DiscoveryPathRequest&) = default;
};

enum class KnownDestUseKind : std::uint8_t {
    // The cached announce was looked at or refreshed at `time`.
    Seen = 0,
    // The destination is in use; its cached announce stays.
    Used = 1,
};

struct KnownDestUse {
    KnownDestUseKind kind = KnownDestUseKind::Seen;
    std::uint64_t time = 0;

    friend bool operator==(const KnownDestUse&, const KnownDestUse&) = default;
};

// The latest ratchet heard from a destination.
struct KnownRatchet {
    RatchetPublicKey public_key{};
    // Node-clock time it was received.
    std::uint64_t received = 0;

    friend bool operator==(const KnownRatchet&, const KnownRatchet&) = default;
};

// The newest (max − 1) blobs of `blobs`, in order, followed by `blob`; empty when max is 0.
std::vector<RandomBlob> random_blobs_with(std::span<const RandomBlob> blobs, const RandomBlob& blob,
                                          std::uint64_t max);

}  // namespace vorlane_core
