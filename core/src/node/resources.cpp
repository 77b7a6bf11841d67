// The application's side of resources on links: sending data, responses and requests as
// resources (each a snapshot of the link, a build, and a commit that checks the link is still
// the one it was built for), answering the peer's advertisements, handing later segments of
// split transfers out to be built ahead, and the watchdogs the tick runs over every transfer.
// Sizes are tested on lengths before anything is built; on every error return nothing was
// sent and the link is as it was.
#include <algorithm>

#include "core/src/crypto/sha256.hpp"
#include "core/src/log.hpp"
#include "core/src/node/node.hpp"
#include "core/src/node/request_body.hpp"
#include "core/src/resource/prefixed_source.hpp"

namespace vorlane_core {

namespace {

// A watchdog's repeat of an advertisement or part request. Only an Active link encrypts: on
// any other the retry is spent unsent.
std::optional<Bytes> repeat_packet(const Link& link, ByteView bytes, PacketContext context,
                                   std::string_view what, RandomSource& rng) {
    // A retransmit that will not encrypt is logged and returns none, so the caller sends nothing
    // and the watchdog's retry is used up.
    auto packet = link.build_encrypted_packet(bytes, context, rng);
    if (packet) return std::move(*packet);
    VORLANE_LOG(kLinkMgmtLogTarget, Warn,
                "link_mgr: resource {} retransmit on link <{}> built nothing ({}, state {}); the "
                "retry is spent unsent",
                what, link.link_id, debug_string(packet.error()), debug_string(link.state));
    return std::nullopt;
}

}  // namespace

ResourceLinkSnapshot NodeCore::resource_snapshot(const LinkId& link_id, const Link& link,
                                                 std::uint64_t now) const {
    // of() copies state from the link; the id is set separately from the caller's resolved id.
    ResourceLinkSnapshot snapshot = ResourceLinkSnapshot::of(link, now);
    snapshot.link_id = link_id;
    return snapshot;
}

std::expected<Bytes, ResourceError> NodeCore::store_for_advertising(Link& link,
                                                                    OutgoingResource resource,
                                                                    std::optional<SegmentPlan> plan,
                                                                    std::string_view what) {
    // Copied before the resource is moved into the link, since encryption needs it afterwards.
    const Bytes advertisement = resource.advertisement;
    // The slot is filled before encrypting, so once a packet exists the link already holds its
    // transfer and segment plan.
    link.set_outgoing_resource(std::move(resource));
    if (plan) link.set_outgoing_resource_context(std::move(*plan));
    // Refused (InvalidState) unless the link is Active.
    auto packet = link.build_encrypted_packet(advertisement, PacketContext::ResourceAdv, *rng);
    if (!packet) {
        // The caller may try again: leave the slot as it found it.
        link.clear_outgoing_resource();
        VORLANE_LOG(kNodeLogTarget, Debug, "{}: {}", what, packet.error());
        // Every encryption failure becomes InvalidRequest; the detail goes only to the debug log.
        return std::unexpected(ResourceErrorKind::InvalidRequest);
    }
    return std::move(*packet);
}

std::expected<SentResource, ResourceError> NodeCore::send_resource(const LinkId& given,
                                                                   ByteView data,
                                                                   std::optional<ByteView> metadata,
                                                                   bool auto_compress) {
    // A snapshot, not the link, feeds the build; commit_resource then checks the link again before
    // anything is stored or sent.
    auto snapshot = link_status(given);
    if (!snapshot) return std::unexpected(snapshot.error());
    auto prepared =
        OutgoingResource::prepare(snapshot->link_id, snapshot->now_ms, snapshot->params(), data,
                                  metadata, auto_compress, *rng, take_spare_stream());
    if (!prepared) return std::unexpected(prepared.error());
    return commit_resource(given, std::move(*prepared));
}

std::expected<SentResource, ResourceError> NodeCore::send_response_resource(
    const LinkId& given, const Hash16& request_id, ByteView data) {
    // Refused on its size before the link is looked at.
    if (sat_add(kResponseBodyFixed, data.size()) > kMaxSegmentSize)
        return std::unexpected(ResourceErrorKind::ResourceTooLarge);
    auto snapshot = link_status(given);
    if (!snapshot) return std::unexpected(snapshot.error());
    auto prepared =
        prepare_response_resource(*snapshot, request_id, data, *rng, take_spare_stream());
    if (!prepared) return std::unexpected(prepared.error());
    return commit_response_resource(given, std::move(*prepared));
}

std::expected<SentResource, ResourceError> NodeCore::send_streamed_response(
    const LinkId& given, const Hash16& request_id, ResourceSource& source) {
    // The same cap as send_response_resource, applied to the source's total length, because the
    // data is not in hand yet.
    if (sat_add(kResponseBodyFixed, source.total_len()) > kMaxSegmentSize)
        return std::unexpected(ResourceErrorKind::ResourceTooLarge);
    auto snapshot = link_status(given);
    if (!snapshot) return std::unexpected(snapshot.error());
    auto prepared = prepare_streamed_response(*snapshot, request_id, source, *rng);
    if (!prepared) return std::unexpected(prepared.error());
    // streamed only selects the log text used on an encryption failure.
    return commit_response_resource(given, std::move(*prepared), true);
}

std::expected<SentRequestResource, ResourceError> NodeCore::send_request_resource(
    const LinkId& given, std::string_view path, std::optional<ByteView> data,
    std::optional<std::uint64_t> timeout_ms) {
    // Three steps: plan against the link, build from the plan alone, then commit with a fresh link
    // check.
    auto plan = plan_request_resource(given, path, data, timeout_ms);
    if (!plan) return std::unexpected(plan.error());
    auto prepared = prepare_request_resource(*plan, *rng, take_spare_stream());
    if (!prepared) return std::unexpected(prepared.error());
    return commit_request_resource(given, *plan, std::move(*prepared));
}

// ---- resources built away from the core ------------------------------------------------------

namespace {

PreparedResource prepared_of(OutgoingResource resource, const ResourceLinkSnapshot& link) {
    // Advertisement and hash are copied out so they stay readable after the resource is moved
    // away; the snapshot's key lets install_prepared spot a re-keyed link, so the snapshot must
    // carry a key.
    PreparedResource out{std::move(resource), std::nullopt, {}, *link.link_key, link.link_id, {}};
    out.advertisement = out.resource.advertisement;
    out.hash = out.resource.hash;
    return out;
}

}  // namespace

std::expected<PreparedResource, ResourceError> prepare_response_resource(
    const ResourceLinkSnapshot& link, const Hash16& request_id, ByteView data, RandomSource& rng,
    Bytes buffer) {
    // Repeats the core's size test because this can be called without going through
    // send_response_resource.
    if (sat_add(kResponseBodyFixed, data.size()) > kMaxSegmentSize)
        return std::unexpected(ResourceErrorKind::ResourceTooLarge);
    Bytes body;
    write_response_body(body, request_id, data);
    auto resource = OutgoingResource::create(body, std::nullopt, ByteView(request_id),
                                             link.params(), true, link.now_ms, true, std::nullopt,
                                             SegmentInfo{}, rng, std::move(buffer));
    if (!resource) return std::unexpected(resource.error());
    return prepared_of(std::move(*resource), link);
}

std::expected<PreparedResource, ResourceError> prepare_streamed_response(
    const ResourceLinkSnapshot& link, const Hash16& request_id, ResourceSource& source,
    RandomSource& rng) {
    // The 19-byte response prefix counts toward the segment limit together with the source.
    const auto prefix = response_body_prefix(request_id);
    if (sat_add(prefix.size(), source.total_len()) > kMaxSegmentSize)
        return std::unexpected(ResourceErrorKind::ResourceTooLarge);
    // The resource carries exactly a response body whose data is the source's content.
    PrefixedSource body(Bytes(prefix.begin(), prefix.end()), source);
    auto resource =
        OutgoingResource::from_source(body, request_id, link.params(), link.now_ms, rng);
    if (!resource) return std::unexpected(resource.error());
    return prepared_of(std::move(*resource), link);
}

std::expected<PreparedResource, ResourceError> prepare_request_resource(
    const RequestResourcePlan& plan, RandomSource& rng, Bytes buffer) {
    auto resource = OutgoingResource::create(
        plan.body, std::nullopt, ByteView(plan.request_id), plan.link.params(), true,
        plan.link.now_ms, false, plan.timeout_ms, SegmentInfo{}, rng, std::move(buffer));
    if (!resource) return std::unexpected(resource.error());
    return prepared_of(std::move(*resource), plan.link);
}

PreparedSegment prepare_segment(SegmentJob job, RandomSource& rng) {
    auto resource = OutgoingResource::build_segment(job.plan, job.segment, job.link, job.now_ms,
                                                    rng, std::move(job.buffer));
    // The job's link key moves into the result so commit_segment can compare it with the key the
    // link holds by then.
    return PreparedSegment{job.link_id, job.plan.original_hash, job.segment,
                           std::move(job.link.link_key), std::move(resource)};
}

AssemblyResult assemble_incoming(AssemblyJob job) {
    // The key is moved into out first; link params are rebuilt from it for assembly.
    AssemblyResult out{job.link_id, job.resource.hash, std::move(job.link.link_key), {}, {}, {}};
    ResourceLinkParams link{job.link.mtu, out.link_key, job.link.active};
    out.assembled = job.resource.assemble(link);
    // A request id is derived only for assembled request resources that carry one: the truncated
    // hash of the data, the same way plan_request_resource derives its id from the body.
    if (out.assembled && job.resource.request_id && job.resource.flags.is_request)
        out.request_id = crypto::truncated_hash(out.assembled->data);
    out.resource = std::move(job.resource);
    return out;
}

// The checks run in order: a missing link gives InvalidRequest, a busy one TransferInProgress, and
// a missing or different key LinkStateChanged.
std::expected<LinkId, ResourceError> NodeCore::install_prepared(const LinkId& given,
                                                                PreparedResource& prepared,
                                                                std::string_view what) {
    // The link is looked up afresh: it may have gone, started another transfer or been
    // re-keyed while the resource was built, and one encrypted under a key the link no longer
    // holds is useless.
    const LinkId link_id = resolve_link_id(given);
    Link* link = find_link(link_id);
    if (!link) return std::unexpected(ResourceErrorKind::InvalidRequest);
    if (link->sending_resource()) return std::unexpected(ResourceErrorKind::TransferInProgress);
    if (!link->link_key() ||
        !std::ranges::equal(link->link_key()->view(), prepared.link_key.view()))
        return std::unexpected(ResourceErrorKind::LinkStateChanged);

    const std::uint64_t now = now_ms();
    // The watchdog counts from installation, not from when the build started.
    prepared.resource.last_activity_ms = now;
    auto packet = store_for_advertising(*link, std::move(prepared.resource),
                                        std::move(prepared.segment_plan), what);
    if (!packet) return std::unexpected(packet.error());
    // Starts building the next segment of a split transfer as soon as this one is in place; it
    // returns at once for a resource without a segment plan.
    hand_out_next_segment(link_id, *link, now);
    send_link_packet(link_id, std::move(*packet));
    return link_id;
}

std::expected<SentResource, ResourceError> NodeCore::commit_resource(const LinkId& given,
                                                                     PreparedResource prepared) {
    // Read before install_prepared moves the resource out of prepared.
    const Hash32 hash = prepared.hash;
    auto link_id = install_prepared(given, prepared, "Failed to build resource ADV packet");
    if (!link_id) return std::unexpected(link_id.error());
    return SentResource{hash, process_transport_actions()};
}

std::expected<SentResource, ResourceError> NodeCore::commit_response_resource(
    const LinkId& given, PreparedResource prepared, bool streamed) {
    const Hash32 hash = prepared.hash;
    auto link_id = install_prepared(given, prepared,
                                    streamed ? "Failed to build streamed response resource ADV"
                                             : "Failed to build response resource ADV packet");
    if (!link_id) return std::unexpected(link_id.error());
    return SentResource{hash, process_transport_actions()};
}

std::expected<RequestResourcePlan, ResourceError> NodeCore::plan_request_resource(
    const LinkId& given, std::string_view path, std::optional<ByteView> data,
    std::optional<std::uint64_t> timeout_ms) {
    const LinkId link_id = resolve_link_id(given);
    // A const lookup, since planning changes nothing on the link.
    const Link* link = links.find(link_id);
    if (!link) return std::unexpected(ResourceErrorKind::InvalidRequest);
    if (link->state != LinkState::Active) return std::unexpected(ResourceErrorKind::LinkNotActive);
    if (link->sending_resource()) return std::unexpected(ResourceErrorKind::TransferInProgress);
    // The request's size is tested against the segment limit, not the packet MDU, because it
    // travels as a resource.
    if (request_body_size(data ? std::optional(data->size()) : std::nullopt) > kMaxSegmentSize)
        return std::unexpected(ResourceErrorKind::ResourceTooLarge);

    const std::uint64_t now = now_ms();
    RequestResourcePlan plan;
    // Whole seconds, as in send_request.
    const auto timestamp = static_cast<double>(transport.wall_clock_secs(now));
    write_request_body(plan.body, timestamp, crypto::truncated_hash(as_bytes(path)), data);
    // Unlike send_request, the id is the truncated hash of the body, so it is known before any
    // packet exists.
    plan.request_id = crypto::truncated_hash(plan.body);
    plan.timeout_ms = timeout_ms ? *timeout_ms : default_request_timeout_ms(link->rtt_ms());
    plan.link = resource_snapshot(link_id, *link, now);
    return plan;
}

std::expected<SentRequestResource, ResourceError> NodeCore::commit_request_resource(
    const LinkId& given, const RequestResourcePlan& plan, PreparedResource prepared) {
    const Hash32 hash = prepared.hash;
    auto link_id = install_prepared(given, prepared, "Failed to build request Resource ADV packet");
    if (!link_id) return std::unexpected(link_id.error());
    // The response timer starts only once the body has arrived (settle_resource_requests).
    pending_requests.insert_or_assign(
        plan.request_id, PendingRequest{std::nullopt, *link_id, plan.request_id, plan.timeout_ms});
    // Maps the resource hash to the request it carries, so the request can be found once the body
    // has arrived.
    request_resources.insert_or_assign(hash, plan.request_id);
    return SentRequestResource{hash, plan.request_id, process_transport_actions()};
}

// ---- later segments ----------------------------------------------------------------------------

void NodeCore::hand_out_next_segment(const LinkId& link_id, Link& link, std::uint64_t now) {
    // Returns without doing anything when there is no segment preparer, no resource in flight or
    // no segment plan.
    if (!segment_preparer_ || !link.outgoing_resource || !link.outgoing_resource_context) return;
    const SegmentPlan& plan = *link.outgoing_resource_context;
    // Segments run up to total_segments inclusive: with 3 in all, next_segment 4 means the last
    // one was already handed out.
    if (plan.next_segment > plan.total_segments) return;
    // Records which segment, since when (for the preparation watchdog) and which resource it
    // follows; its resource stays empty until commit_segment fills it.
    link.segment_ahead =
        Link::SegmentAhead{plan.next_segment, now, link.outgoing_resource->hash, std::nullopt};
    segment_preparer_->prepare(SegmentJob{link_id, plan, plan.next_segment, link.resource_params(),
                                          now, take_spare_stream()});
}

void NodeCore::install_segment(const LinkId& link_id, Link& link, OutgoingResource next,
                               std::uint64_t now) {
    // Built ahead, it waited: its advertisement's watchdog runs from now.
    next.last_activity_ms = now;
    const Bytes advertisement = next.advertisement;
    link.set_outgoing_resource(std::move(next));
    // Advanced after installing, so hand_out_next_segment asks for the segment after this one.
    link.outgoing_resource_context->next_segment += 1;
    hand_out_next_segment(link_id, link, now);
    // The segment is installed even on a link that is not Active; only its advertisement is
    // skipped.
    if (link.state != LinkState::Active) return;
    if (auto adv = link.build_encrypted_packet(advertisement, PacketContext::ResourceAdv, *rng))
        send_link_packet(link_id, std::move(*adv));
}

NodeOutput NodeCore::commit_segment(PreparedSegment segment) {
    const LinkId link_id = resolve_link_id(segment.link_id);
    Link* link = find_link(link_id);
    // Only the segment the link's transfer waits for is taken: anything else belongs to a
    // transfer that ended.
    const bool awaited = link && link->outgoing_resource_context && link->segment_ahead &&
                         !link->segment_ahead->resource &&
                         link->segment_ahead->segment == segment.segment &&
                         link->outgoing_resource_context->original_hash == segment.original_hash;
    // A stale segment changes nothing; pending transport actions are still returned.
    if (!awaited) return process_transport_actions();

    std::optional<ResourceError> fault;
    // A failed build takes precedence over a key check; a missing key on either side counts as a
    // change.
    if (!segment.resource)
        fault = segment.resource.error();
    else if (!link->link_key() || !segment.link_key ||
             !std::ranges::equal(link->link_key()->view(), segment.link_key->view()))
        fault = ResourceError(ResourceErrorKind::LinkStateChanged);
    if (fault) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                    "Resource segment {} could not be prepared: {}; reporting failure link={}",
                    segment.segment, *fault, link_id);
        // Reported under the hash of the resource this segment follows, the one the transfer was
        // last known by.
        fail_outgoing_transfer(link_id, *link, *fault, link->segment_ahead->follows);
        return process_transport_actions();
    }
    // The previous segment still occupies the slot, so the built one is parked in segment_ahead.
    if (link->outgoing_resource) {
        // The segment before is still on its way: this one goes once that is proven.
        link->segment_ahead->resource = std::move(*segment.resource);
        return process_transport_actions();
    }
    // Cleared first, so hand_out_next_segment inside install_segment can record the next one.
    link->segment_ahead.reset();
    install_segment(link_id, *link, std::move(*segment.resource), now_ms());
    return process_transport_actions();
}

NodeOutput NodeCore::commit_assembly(AssemblyResult result) {
    const LinkId link_id = resolve_link_id(result.link_id);
    Link* link = find_link(link_id);
    // Only the resource the link waits for is taken: any other one's end was reported when its
    // link closed, or its transfer was cancelled or timed out. Either way the result's claim
    // gives its bytes back to the budget as it goes, here under the lock.
    if (!link || !link->incoming_assembly || link->incoming_assembly->hash != result.hash)
        return process_transport_actions();
    // The slot is cleared before the key check, so both outcomes end the assembly.
    link->incoming_assembly.reset();
    const std::uint64_t now = now_ms();
    if (!link->link_key() || !result.link_key ||
        !std::ranges::equal(link->link_key()->view(), result.link_key->view())) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                    "Resource assembled under a key the link no longer holds link={}", link_id);
        // The first field is false here, as in the other incoming failures, and true in
        // fail_outgoing_transfer.
        pending_events.emplace_back(node_event::ResourceFailed{
            false, ResourceError(ResourceErrorKind::LinkStateChanged).code(), link_id,
            result.hash});
        return process_transport_actions();
    }
    deliver_incoming_resource(link_id, *link, result.resource, std::move(result.assembled),
                              result.request_id, now);
    return process_transport_actions();
}

void NodeCore::clear_outgoing_transfer(Link& link) {
    // The transfer's data buffer is kept in released_ instead of being freed here, so it outlives
    // this call.
    if (link.outgoing_resource_context && link.outgoing_resource_context->data)
        released_.push_back(std::move(link.outgoing_resource_context->data));
    link.clear_outgoing_resource();
}

void NodeCore::fail_outgoing_transfer(const LinkId& link_id, Link& link, const ResourceError& error,
                                      Hash32 hash) {
    // Read before clearing: only a resource actually in flight gets a cancel, not a transfer
    // waiting for its next segment.
    const bool in_flight = link.outgoing_resource.has_value();
    clear_outgoing_transfer(link);
    // The cancel is sent only on an Active link; the failure event below is raised in every case.
    if (in_flight && link.state == LinkState::Active)
        if (auto cancel = link.build_encrypted_packet(hash, PacketContext::ResourceIcl, *rng))
            send_link_packet(link_id, std::move(*cancel));
    pending_events.emplace_back(node_event::ResourceFailed{true, error.code(), link_id, hash});
}

std::expected<NodeOutput, ResourceError> NodeCore::accept_resource(const LinkId& given) {
    const LinkId link_id = resolve_link_id(given);
    const std::uint64_t now = now_ms();
    Link* link = find_link(link_id);
    if (!link) return std::unexpected(ResourceErrorKind::InvalidRequest);
    // Taken whatever follows: a failed acceptance loses the offer.
    auto adv = std::exchange(link->pending_advertisement, std::nullopt);
    if (!adv) return std::unexpected(ResourceErrorKind::NoPendingResource);
    auto accepted = accept_advertisement(link_id, *link, *adv, now);
    if (!accepted) return std::unexpected(accepted.error());
    // A refused start gives InvalidRequest; the advertisement is already gone.
    if (!start_incoming_resource(link_id, *link, std::move(*accepted)))
        return std::unexpected(ResourceErrorKind::InvalidRequest);
    // Accepted, the transfer is the peer at work for us: what it owes us may come after it.
    refresh_pending_requests(link_id, now);
    return process_transport_actions();
}

std::expected<NodeOutput, ResourceError> NodeCore::reject_resource(const LinkId& given) {
    const LinkId link_id = resolve_link_id(given);
    Link* link = find_link(link_id);
    if (!link) return std::unexpected(ResourceErrorKind::InvalidRequest);
    auto adv = std::exchange(link->pending_advertisement, std::nullopt);
    if (!adv) return std::unexpected(ResourceErrorKind::NoPendingResource);
    // Unsent on a link that is not Active: the rejection still counts here.
    if (link->state == LinkState::Active)
        if (auto packet = link->build_encrypted_packet(adv->hash, PacketContext::ResourceRcl, *rng))
            send_link_packet(link_id, std::move(*packet));
    return process_transport_actions();
}

std::expected<void, ResourceError> NodeCore::set_resource_strategy(const LinkId& given,
                                                                   ResourceStrategy strategy) {
    Link* link = find_link(resolve_link_id(given));
    if (!link) return std::unexpected(ResourceErrorKind::InvalidRequest);
    // Stored on the link as given, with no check.
    link->resource_strategy = strategy;
    return {};
}

std::expected<void, ResourceError> NodeCore::hold_resource_proofs(const LinkId& given) {
    Link* link = find_link(resolve_link_id(given));
    if (!link) return std::unexpected(ResourceErrorKind::InvalidRequest);
    // From now on the link keeps its resource proofs for this node to release one by one with
    // send_held_resource_proof or drop_held_resource_proof.
    link->hold_resource_proofs = true;
    return {};
}

namespace {

// The held proof of `resource_hash` on `link`, taken out of the list; none when not held.
std::optional<Bytes> take_held_proof(Link& link, const Hash32& resource_hash) {
    // A linear search; only the first entry with this hash is taken.
    auto& held = link.held_resource_proofs;
    auto it = std::find_if(held.begin(), held.end(),
                           [&](const auto& entry) { return entry.first == resource_hash; });
    if (it == held.end()) return std::nullopt;
    Bytes packet = std::move(it->second);
    held.erase(it);
    return packet;
}

}  // namespace

std::expected<NodeOutput, LinkError> NodeCore::send_held_resource_proof(
    const LinkId& given, const Hash32& resource_hash) {
    const LinkId link_id = resolve_link_id(given);
    Link* link = find_link(link_id);
    if (!link) return std::unexpected(LinkErrorKind::NotFound);
    auto packet = take_held_proof(*link, resource_hash);
    if (!packet) return std::unexpected(LinkErrorKind::NotFound);
    // Cached from now on, like a proof sent at once, for a sender that asks again.
    link->cache_proof_packet(packet_hash(*packet), *packet);
    send_link_packet(link_id, std::move(*packet));
    return process_transport_actions();
}

void NodeCore::drop_held_resource_proof(const LinkId& given, const Hash32& resource_hash) {
    // Does nothing when the link or the proof is missing.
    if (Link* link = find_link(resolve_link_id(given))) (void)take_held_proof(*link, resource_hash);
}

void NodeCore::tick_resource_watchdogs(std::uint64_t now, std::uint64_t /*now_s*/) {
    // Only links that are due and have an outgoing transfer, an incoming resource or a pending
    // assembly are visited.
    const auto watched = links.due_where(now, [](const Link& link) {
        return link.sending_resource() || link.incoming_resource || link.incoming_assembly;
    });
    for (const LinkId& id : watched) {
        // Each watcher looks the link up afresh, so neither relies on a pointer held across the
        // other's work.
        if (Link* link = find_link(id)) watch_outgoing_resource(id, *link, now);
        if (Link* link = find_link(id)) watch_incoming_resource(id, *link, now);
    }
}

void NodeCore::watch_outgoing_resource(const LinkId& link_id, Link& link, std::uint64_t now) {
    if (!link.outgoing_resource) {
        // A transfer that waits too long for its next segment to be built ends.
        if (link.segment_ahead && !link.segment_ahead->resource &&
            now >= sat_add(link.segment_ahead->since_ms, kSegmentPreparationLimitMs))
            fail_outgoing_transfer(link_id, link, ResourceError(ResourceErrorKind::Timeout),
                                   link.segment_ahead->follows);
        return;
    }
    // poll_timeout picks one of four actions from the time and the RTT; bytes carry the packet to
    // repeat or the proof input.
    ResourceTimeoutAction action = link.outgoing_resource->poll_timeout(now, link.rtt_ms());
    switch (action.kind) {
        case ResourceTimeoutAction::Kind::Idle:
            return;
        case ResourceTimeoutAction::Kind::Send:
            if (auto packet =
                    repeat_packet(link, action.bytes, PacketContext::ResourceAdv, "ADV", *rng))
                send_link_packet(link_id, std::move(*packet));
            return;
        case ResourceTimeoutAction::Kind::QueryProof: {
            // Ask for the proof the receiver would have sent, by the hash it would have.
            auto proof = link.build_proof_packet(action.bytes, PacketContext::ResourcePrf);
            // Without a proof packet no query is sent.
            if (!proof) return;
            const Hash32 wanted = packet_hash(*proof);
            if (auto query = link.build_data_packet(wanted, PacketContext::CacheRequest))
                send_link_packet(link_id, std::move(*query));
            return;
        }
        case ResourceTimeoutAction::Kind::Fail:
            // Reported under the hash of the resource in flight, and a cancel goes out if the link
            // is Active.
            fail_outgoing_transfer(link_id, link, action.error, link.outgoing_resource->hash);
            return;
    }
}

void NodeCore::watch_incoming_resource(const LinkId& link_id, Link& link, std::uint64_t now) {
    if (!link.incoming_resource) {
        // A resource that waits too long for its assembly ends.
        if (link.incoming_assembly &&
            now >= sat_add(link.incoming_assembly->since_ms, kAssemblyLimitMs)) {
            const Hash32 hash = link.incoming_assembly->hash;
            link.incoming_assembly.reset();
            pending_events.emplace_back(node_event::ResourceFailed{
                false, ResourceError(ResourceErrorKind::Timeout).code(), link_id, hash});
        }
        return;
    }
    // The receiver's timing also weighs the link's part and path delays.
    ResourceTimeoutAction action = link.incoming_resource->poll_timeout(
        now, link.rtt_ms(), link.part_delay_ms, link.path_delay_ms);
    switch (action.kind) {
        case ResourceTimeoutAction::Kind::Idle:
        // A receiver has no proof to query, so this action is ignored like Idle.
        case ResourceTimeoutAction::Kind::QueryProof:
            return;
        case ResourceTimeoutAction::Kind::Send:
            if (auto packet =
                    repeat_packet(link, action.bytes, PacketContext::ResourceReq, "REQ", *rng))
                send_link_packet(link_id, std::move(*packet));
            return;
        case ResourceTimeoutAction::Kind::Fail: {
            const Hash32 hash = link.incoming_resource->hash;
            // The incoming resource is cleared before its failure is reported; no cancel is sent
            // to the peer.
            link.clear_incoming_resource();
            pending_events.emplace_back(
                node_event::ResourceFailed{false, action.error.code(), link_id, hash});
            return;
        }
    }
}

}  // namespace vorlane_core
