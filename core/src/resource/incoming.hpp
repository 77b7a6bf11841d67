// The receiving end of a resource transfer: asks for parts a window at a time, recognises
// each arriving part by its map hash, widens or narrows the window from the measured rates,
// follows the hashmap updates that name parts beyond the advertisement's first 74, asks
// again when parts stop coming, and at the end joins, decrypts, decompresses and verifies
// the data and produces the proof the sender waits for.
//
// Bad input from the peer changes nothing: a refused part, hashmap update or repeated
// advertisement leaves the record as it was. All arithmetic saturates.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/resource/advertisement.hpp"
#include "core/src/resource/budget.hpp"
#include "core/src/resource/error.hpp"
#include "core/src/resource/hashmap.hpp"
#include "core/src/resource/link_params.hpp"
#include "core/src/resource/state.hpp"

namespace vorlane_core {

// The request window and the counters that move it.
struct ReceiveWindow {
    // Parts one request may ask for, counted from the first missing part.
    std::uint64_t window = 4;
    std::uint64_t window_max = 10;
    std::uint64_t parts_this_round = 0;
    std::uint64_t bytes_this_round = 0;
    // Policy 0: completed rounds since the window last grew.
    std::uint64_t rounds_since_growth = 0;
    std::uint64_t round = 0;
    std::uint64_t window_min = 2;
    // Rounds at 6,251 bytes/s or more (counts to 4).
    std::uint64_t fast_rate_rounds = 0;
    // Rounds below 250 bytes/s (counts to 2).
    std::uint64_t very_slow_rate_rounds = 0;

    // The end of a round: grows the window and moves its bounds by `rate` (the first part's
    // rate) and `round_rate` (the whole round's), under `policy` 0, 1 or 2.
    void round_complete(std::uint8_t policy, std::uint64_t rate, std::uint64_t round_rate);
    // A part-request timeout narrows the window under policies 1 and 2.
    void narrow(std::uint8_t policy);

    friend bool operator==(const ReceiveWindow&, const ReceiveWindow&) = default;
};

// The last four intervals between stored parts, in ms (each at most 65,535).
struct PartGaps {
    std::array<std::uint16_t, 4> gaps{};
    // Samples taken, cycling 4..7 once all four slots hold one.
    std::uint8_t counter = 0;

    void record(std::uint16_t gap);
    std::size_t samples() const { return counter < 4 ? counter : 4; }
    // The lower median of the `k` most recent samples (k ≤ samples()).
    std::uint16_t lower_median(std::size_t k) const;

    friend bool operator==(const PartGaps&, const PartGaps&) = default;
};

// A map hash once it is known: 5 bytes per part.
struct PartHashEntry {
    std::uint8_t known = 0;
    MapHash map_hash{};

    friend bool operator==(const PartHashEntry&, const PartHashEntry&) = default;
};

struct PartOutcome {
    enum class Kind : std::uint8_t {
        // Taken; nothing to send now.
        Stored,
        // Taken and the round is over: send `request`.
        RequestNext,
        // Every part is here: the resource is Assembling.
        Complete,
        // Not taken.
        Rejected,
    };
    Kind kind = Kind::Rejected;
    Bytes request;
};

struct AssembledResource {
    Bytes data;
    std::optional<Bytes> metadata;
};

struct AcceptedResource;

struct IncomingResource {
    Hash32 hash{};
    Hash32 original_hash{};
    RandomHash random_hash{};
    std::uint64_t transfer_size = 0;
    std::uint64_t data_size = 0;
    std::uint32_t segment_index = 1;
    std::uint32_t total_segments = 1;
    std::optional<Bytes> request_id;
    ResourceFlags flags;
    // ⌈transfer_size / part_size⌉: the advertised count is only compared with it.
    std::uint32_t num_parts = 0;
    // The encrypted stream, grown as parts arrive up to the end of the furthest part received
    // (capacity at most doubling): part k goes straight into bytes [k·part_size,
    // (k + 1)·part_size). What the node holds follows what the peer sent, never only what it
    // advertised.
    Bytes stream;
    // 1 once part k is in `stream`.
    std::vector<std::uint8_t> present;
    std::vector<PartHashEntry> part_hashes;
    // Entries of `part_hashes` that are known.
    std::uint64_t hashmap_height = 0;
    // Leading parts that are all present (advanced when a request is built).
    std::uint64_t consecutive_height = 0;
    // Parts asked for by the last request and not received since.
    std::uint64_t outstanding = 0;
    // A request said the map hashes ran out and no hashmap update has come since.
    bool waiting_for_hmu = false;
    ReceiveWindow window;
    // Bytes/s from a request to the first part that answered it; 0 until measured.
    std::uint64_t rate = 0;
    std::optional<std::uint64_t> last_request_ms;
    std::uint64_t last_activity_ms = 0;
    PartGaps part_gaps;
    // Low 32 bits of the time the last part was stored.
    std::optional<std::uint32_t> last_part_ms;
    // Part-request timeouts since the last stored part or hashmap update.
    std::uint64_t retries = 0;
    std::uint64_t link_mdu = 0;
    std::uint64_t part_size = 0;
    // SHA-256(plain data ‖ hash), after a successful assembly.
    std::optional<Hash32> proof;
    std::uint8_t window_policy = 0;
    ResourceState state = ResourceState::Transferring;
    // Parts present, kept so the round's end needn't count the whole table.
    std::uint64_t parts_present = 0;
    // The node's incoming size limit when it accepted the transfer: decompressed data may not
    // pass it either.
    std::uint64_t size_limit = std::numeric_limits<std::uint64_t>::max();
    // What the node set aside for this transfer; given back with the record.
    TransferClaim claim;

    // The resource and its first part request. ResourceTooLarge above `max_transfer_size`;
    // InvalidAdvertisement for sizes that don't add up; InvalidRequest for a part size of 0.
    static std::expected<AcceptedResource, ResourceError> accept(
        const ResourceAdvertisement& adv, std::uint64_t link_mdu, std::uint64_t part_size,
        std::uint64_t now_ms, std::uint64_t max_transfer_size, std::uint8_t window_policy);

    // The next part request; starts a new round. Callers that send it set last_request_ms.
    Bytes build_request();

    // `map_hash`, when given, is the part's map hash under this resource's random hash, taken
    // by the caller.
    PartOutcome receive_part(ByteView part, std::uint64_t now_ms,
                             std::optional<MapHash> map_hash = std::nullopt);

    // The next part request after taking in the update. Cancelled once Failed;
    // InvalidHashmap for another resource's update or a malformed one.
    std::expected<Bytes, ResourceError> handle_hashmap_update(std::uint64_t now_ms,
                                                              ByteView payload);

    // A fresh request when the sender repeats its advertisement before any part arrived.
    std::optional<Bytes> request_again(const Hash32& resource_hash, std::uint64_t now_ms);

    std::uint64_t part_timeout(std::uint64_t rtt_ms, std::uint64_t part_delay_ms,
                               std::uint64_t path_delay_ms) const;
    std::optional<std::uint64_t> next_deadline(std::uint64_t rtt_ms, std::uint64_t part_delay_ms,
                                               std::uint64_t path_delay_ms) const;
    ResourceTimeoutAction poll_timeout(std::uint64_t now_ms, std::uint64_t rtt_ms,
                                       std::uint64_t part_delay_ms, std::uint64_t path_delay_ms);

    // Decrypts the stream with the link key where it lies (taking it out of the record), drops
    // the random prefix, decompresses (failing once the output would pass the advertised data
    // size or `size_limit`) and verifies. Only a hash mismatch of the finished data
    // makes the resource Corrupt; other failures leave it Assembling.
    std::expected<AssembledResource, ResourceError> assemble(const ResourceLinkParams& link);

    // The resource hash then the proof, once assembled; InvalidRequest before.
    std::expected<std::array<std::uint8_t, 64>, ResourceError> proof_payload() const;

    float progress() const;
    // Where part `k` (< num_parts) goes in `stream`, and its length.
    std::pair<std::uint64_t, std::uint64_t> slot(std::uint64_t k) const;

    friend bool operator==(const IncomingResource&, const IncomingResource&) = default;
};

struct AcceptedResource {
    IncomingResource resource;
    // The first part request, to send at once.
    Bytes request;
};

}  // namespace vorlane_core
