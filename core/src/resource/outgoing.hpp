// The sending end of a resource transfer: data (optionally with metadata and a request id)
// encrypted as one stream under the link token, cut into parts named by map hashes, offered
// by an advertisement, served part by part on the receiver's requests and finished by its
// proof. Data beyond one segment (1,048,575 plain bytes) goes as a chain of resources that
// share segment 1's hash.
//
// Construction (`create`, `from_source`, `prepare`, `build_segment`) reads only a copy of the
// link's facts and may compress a whole segment, which can take longer than the node core's
// lock should be held: callers may run it away from the core and store the result after.
// Everything else runs under the core's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/random.hpp"
#include "core/src/resource/advertisement.hpp"
#include "core/src/resource/error.hpp"
#include "core/src/resource/hashmap.hpp"
#include "core/src/resource/link_params.hpp"
#include "core/src/resource/source.hpp"
#include "core/src/resource/state.hpp"

namespace vorlane_core {

// The most plain bytes one resource (one segment) carries, metadata prefix included.
inline constexpr std::uint64_t kMaxSegmentSize = 1'048'575;
// The metadata length travels in 3 bytes.
inline constexpr std::uint64_t kMaxMetadataSize = 0xFF'FFFF;

// Where a resource sits in its transfer. The default is a single resource.
struct SegmentInfo {
    // The whole transfer's plain size, advertised as d; absent: this resource's own size.
    std::optional<std::uint64_t> overall_size;
    std::uint32_t segment_index = 1;
    std::uint32_t total_segments = 1;
    // Segment 1's hash, for later segments.
    std::optional<Hash32> original_hash;
    // The transfer as a whole carries metadata.
    bool has_metadata = false;
};

// The rest of a segmented transfer, kept by the caller between segments.
struct SegmentPlan {
    // The transfer's data from `data_offset` on: segment 1 is built before the plan is kept, so
    // its bytes are not copied into it. Shared, never changed: a copy of the plan that goes to
    // build a later segment elsewhere costs no copy of the data. Null counts as empty.
    std::shared_ptr<const Bytes> data;
    std::uint64_t data_offset = 0;
    std::optional<Bytes> metadata;
    // Metadata length + 3, or 0 without metadata.
    std::uint64_t prefix_len = 0;
    // Zero until segment 1 is built, then its hash.
    Hash32 original_hash{};
    std::uint64_t total_size = 0;
    std::uint32_t total_segments = 0;
    // The next segment to build; 2 after preparation.
    std::uint32_t next_segment = 2;
    bool compress = false;

    ByteView data_view() const { return data ? ByteView(*data) : ByteView(); }
    // Plans with the same contents are equal, wherever their data lives.
    friend bool operator==(const SegmentPlan& a, const SegmentPlan& b);
};

struct PreparedResource;

struct OutgoingResource {
    // Replaces 6 × RTT as the advertisement timeout.
    std::optional<std::uint64_t> adv_timeout_ms;
    // The encrypted stream, whole; part k is its k-th piece of max(part_size, 1) bytes, the
    // last one possibly shorter.
    Bytes stream;
    std::vector<MapHash> map_hashes;
    // (map hash as a 32-bit word) << 32 | part index, sorted: the parts a request names are
    // looked up rather than searched for.
    std::vector<std::uint64_t> part_index;
    // 1 once the part has been sent at least once.
    std::vector<std::uint8_t> sent;
    // Entries of `sent` that are 1.
    std::uint64_t parts_sent = 0;
    // Packed once and re-sent unchanged.
    Bytes advertisement;
    std::optional<Bytes> request_id;
    Hash32 hash{};
    Hash32 original_hash{};
    std::uint64_t transfer_size = 0;
    Hash32 expected_proof{};
    // Plain length of this resource, metadata prefix included, before compression.
    std::uint64_t data_size = 0;
    // First part index of the window in which requested map hashes are matched.
    std::uint64_t search_start = 0;
    // Proof-wait timeouts since the last valid part request.
    std::uint64_t retries = 0;
    std::uint64_t adv_retries = 0;
    std::uint64_t last_activity_ms = 0;
    std::uint64_t part_size = 0;
    RandomHash random_hash{};
    std::uint32_t num_parts = 0;
    ResourceFlags flags;
    ResourceState state = ResourceState::Advertised;

    // --- construction (may run away from the node core) ---

    // One resource over `data`, with `metadata` in front of it when given. LinkNotActive when
    // the link is not Active or has no key; ResourceTooLarge for metadata beyond 16,777,215
    // bytes. Compression is used only when asked, at most 64 MiB and actually smaller. The
    // stream is built in `buffer`'s memory when it has room (its contents are not read): a
    // finished resource's stream spares the next one fresh pages.
    static std::expected<OutgoingResource, ResourceError> create(
        ByteView data, const std::optional<ByteView>& metadata,
        const std::optional<ByteView>& request_id, const ResourceLinkParams& link, bool compress,
        std::uint64_t now_ms, bool is_response, std::optional<std::uint64_t> adv_timeout_ms,
        const SegmentInfo& segment, RandomSource& rng, Bytes buffer = {});

    // A response resource read from `source` twice (hash pass, encryption pass) through one
    // part-sized buffer, never holding the plain data. Uncompressed, no metadata.
    static std::expected<OutgoingResource, ResourceError> from_source(
        ResourceSource& source, ByteView request_id, const ResourceLinkParams& link,
        std::uint64_t now_ms, RandomSource& rng);

    // A plain send: one resource when data and metadata fit one segment, else segment 1 and
    // the plan for the rest. `buffer` as for `create`, for segment 1.
    static std::expected<PreparedResource, ResourceError> prepare(
        const LinkId& link_id, std::uint64_t now_ms, const ResourceLinkParams& link, ByteView data,
        const std::optional<ByteView>& metadata, bool compress, RandomSource& rng,
        Bytes buffer = {});

    // Start and end offsets of segment `k` (from 1) in the transfer's data.
    static std::pair<std::uint64_t, std::uint64_t> segment_bounds(const SegmentPlan& plan,
                                                                  std::uint32_t k);

    static std::expected<OutgoingResource, ResourceError> build_segment(
        const SegmentPlan& plan, std::uint32_t k, const ResourceLinkParams& link,
        std::uint64_t now_ms, RandomSource& rng, Bytes buffer = {});

    // --- transfer (under the node core's lock) ---

    // Answers a part request with the requested parts (in part order, each at most once) and,
    // when the receiver ran out of map hashes, a hashmap update after them. A refused request
    // (Cancelled, InvalidRequest) changes nothing.
    std::expected<std::vector<Bytes>, ResourceError> handle_request(ByteView payload,
                                                                    ResourcePacketBuilder& link,
                                                                    std::uint64_t now_ms);

    // Complete for a 64-byte payload of hash and expected proof; InvalidProof (nothing
    // changes) otherwise; Cancelled once Failed.
    std::expected<ResourceState, ResourceError> handle_proof(ByteView payload);

    std::optional<std::uint64_t> next_deadline(std::uint64_t rtt_ms) const;
    ResourceTimeoutAction poll_timeout(std::uint64_t now_ms, std::uint64_t rtt_ms);

    std::uint64_t sent_count() const;
    // Part `k` (< num_parts) as it travels.
    ByteView part(std::uint32_t k) const;
    // The first part in [from, to) whose map hash is `map_hash`.
    std::optional<std::uint32_t> find_part(const MapHash& map_hash, std::uint64_t from,
                                           std::uint64_t to) const;
    float progress() const;

    friend bool operator==(const OutgoingResource&, const OutgoingResource&) = default;
};

// The result of `OutgoingResource::prepare`: the resource to store in the link's slot, the
// plan of the remaining segments for a segmented transfer (absent for a single resource),
// and what the caller needs to send the advertisement.
struct PreparedResource {
    OutgoingResource resource;
    std::optional<SegmentPlan> segment_plan;
    Bytes advertisement;
    ResourceLinkKey link_key;
    LinkId link_id;
    Hash32 hash{};
};

}  // namespace vorlane_core
