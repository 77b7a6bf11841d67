// What the node core's resource operations take from a link and give back to their caller,
// and what goes between the core and whoever builds its resources away from it.
//
// Building a resource encrypts and hashes up to a whole segment, and compresses it when asked:
// far longer than the node-core lock may be held. So a caller may take the link's figures
// under the lock (`NodeCore::link_status`), build with the prepare functions here (or
// `OutgoingResource::prepare`) on any thread, and hand the result back under the lock with a
// commit; a link that went, took up another transfer or changed its key meanwhile refuses it.
// Later segments of a split transfer are built ahead the same way by a `SegmentPreparer` the
// host gives the core; without one the core builds each when the one before is proven.
// Inbound, a resource whose last part arrived is joined, decrypted, decompressed and verified
// by the `ResourceAssembler` the host gives, and its proof and delivery wait for the commit.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/src/bytes.hpp"
#include "core/src/node/link_snapshot.hpp"
#include "core/src/node/output.hpp"
#include "core/src/random.hpp"
#include "core/src/resource/error.hpp"
#include "core/src/resource/incoming.hpp"
#include "core/src/resource/link_params.hpp"
#include "core/src/resource/outgoing.hpp"
#include "core/src/resource/source.hpp"

namespace vorlane_core {

struct SentResource {
    Hash32 resource_hash{};
    NodeOutput output;
};

struct SentRequestResource {
    Hash32 resource_hash{};
    Hash16 request_id{};
    NodeOutput output;
};

// A request that goes as a resource, fixed under the lock: its body (with the timestamp of
// that moment), its id and its timeout, and the link's figures to build it with.
struct RequestResourcePlan {
    ResourceLinkSnapshot link;
    Bytes body;
    Hash16 request_id{};
    std::uint64_t timeout_ms = 0;
};

// A response resource over `data` (one complete MessagePack value): ResourceTooLarge when the
// body would pass one segment, else as OutgoingResource::create. Any thread.
std::expected<PreparedResource, ResourceError> prepare_response_resource(
    const ResourceLinkSnapshot& link, const Hash16& request_id, ByteView data, RandomSource& rng,
    Bytes buffer = {});
// The same with the data read from `source`, twice, never held whole.
std::expected<PreparedResource, ResourceError> prepare_streamed_response(
    const ResourceLinkSnapshot& link, const Hash16& request_id, ResourceSource& source,
    RandomSource& rng);
std::expected<PreparedResource, ResourceError> prepare_request_resource(
    const RequestResourcePlan& plan, RandomSource& rng, Bytes buffer = {});

// The next segment of a split transfer, to be built away from the core.
struct SegmentJob {
    // The link's id when the job was handed out.
    LinkId link_id;
    // Shares the transfer's data with the plan on the link.
    SegmentPlan plan;
    std::uint32_t segment = 0;
    // The link's figures, its key among them, when the job was handed out.
    ResourceLinkParams link;
    std::uint64_t now_ms = 0;
    // Memory the stream may be built in.
    Bytes buffer;
};

// A built segment (or why it could not be built), for NodeCore::commit_segment.
struct PreparedSegment {
    LinkId link_id;
    // The transfer it belongs to: segment 1's hash.
    Hash32 original_hash{};
    std::uint32_t segment = 0;
    std::optional<ResourceLinkKey> link_key;
    std::expected<OutgoingResource, ResourceError> resource;
};

// Builds the job's segment; any thread, with a random source that thread may use.
PreparedSegment prepare_segment(SegmentJob job, RandomSource& rng);

// Where the core hands the jobs for later segments. `prepare` is called with the node-core
// lock held: it must hand the job on and return, never build it there. Whatever becomes of a
// job, its PreparedSegment must come back through NodeCore::commit_segment; a job that never
// does fails its transfer after kSegmentPreparationLimitMs.
class SegmentPreparer {
public:
    virtual ~SegmentPreparer() = default;
    virtual void prepare(SegmentJob job) = 0;
};

// The longest a transfer waits for a segment handed out to be built.
inline constexpr std::uint64_t kSegmentPreparationLimitMs = 60'000;

// A resource whose every part arrived, to be assembled away from the core. Its claim on the
// node's incoming budget travels in the resource record, to the worker and back in the
// AssemblyResult: the bytes count as long as the job holds them, whatever became of the link or
// the transfer meanwhile, and are given back when the result is committed or dropped.
struct AssemblyJob {
    // The link's id when the job was handed out.
    LinkId link_id;
    IncomingResource resource;
    // The link's figures, its key among them, when the job was handed out.
    ResourceLinkParams link;
};

// An assembled resource (or why it could not be assembled), for NodeCore::commit_assembly.
struct AssemblyResult {
    LinkId link_id;
    Hash32 hash{};
    std::optional<ResourceLinkKey> link_key;
    // The record, with its proof once assembled.
    IncomingResource resource;
    std::expected<AssembledResource, ResourceError> assembled =
        std::unexpected(ResourceErrorKind::InvalidRequest);
    // A request's id, the hash of its whole body, taken here rather than under the lock.
    std::optional<Hash16> request_id;
};

// Assembles the job's resource; any thread.
AssemblyResult assemble_incoming(AssemblyJob job);

// Where the core hands the resources to assemble. `assemble` is called with the node-core lock
// held: it must hand the job on and return. Whatever becomes of a job, its AssemblyResult
// must come back through NodeCore::commit_assembly; a job that never does fails its transfer
// after kAssemblyLimitMs.
class ResourceAssembler {
public:
    virtual ~ResourceAssembler() = default;
    virtual void assemble(AssemblyJob job) = 0;
};

// The longest a resource waits for its assembly.
inline constexpr std::uint64_t kAssemblyLimitMs = 60'000;
// A resource no larger than this, as sent and once decompressed, is assembled where its last
// part arrives: a fraction of a millisecond, less than the hand-off's round trip.
inline constexpr std::uint64_t kAssembleInPlaceBytes = 32 * 1024;

}  // namespace vorlane_core
