// The application's side of resources on links: sending data, responses and requests as
// resources, answering the peer's advertisements, and the watchdogs the tick runs over every
// transfer. Sizes are tested on lengths before anything is built; on every error return
// nothing was sent and the link is as it was.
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
    ResourceLinkSnapshot snapshot = ResourceLinkSnapshot::of(link, now);
    snapshot.link_id = link_id;
    return snapshot;
}

std::expected<Bytes, ResourceError> NodeCore::store_for_advertising(Link& link,
                                                                    OutgoingResource resource,
                                                                    std::optional<SegmentPlan> plan,
                                                                    std::string_view what) {
    const Bytes advertisement = resource.advertisement;
    link.set_outgoing_resource(std::move(resource));
    if (plan) link.set_outgoing_resource_context(std::move(*plan));
    // Refused (InvalidState) unless the link is Active.
    auto packet = link.build_encrypted_packet(advertisement, PacketContext::ResourceAdv, *rng);
    if (!packet) {
        // The caller may try again: leave the slot as it found it.
        link.clear_outgoing_resource();
        VORLANE_LOG(kNodeLogTarget, Debug, "{}: {}", what, packet.error());
        return std::unexpected(ResourceErrorKind::InvalidRequest);
    }
    return std::move(*packet);
}

std::expected<SentResource, ResourceError> NodeCore::send_resource(const LinkId& given,
                                                                   ByteView data,
                                                                   std::optional<ByteView> metadata,
                                                                   bool auto_compress) {
    LinkId link_id = resolve_link_id(given);
    const Link* link = find_link(link_id);
    if (!link) return std::unexpected(ResourceErrorKind::InvalidRequest);
    if (link->outgoing_resource) return std::unexpected(ResourceErrorKind::TransferInProgress);
    const ResourceLinkSnapshot snapshot = resource_snapshot(link_id, *link, now_ms());
    auto prepared = OutgoingResource::prepare(link_id, snapshot.now_ms, snapshot.params(), data,
                                              metadata, auto_compress, *rng, take_spare_stream());
    if (!prepared) return std::unexpected(prepared.error());

    // Preparing may compress a whole segment, long enough for a caller to run it away from
    // the core: the link is looked up afresh, and a resource encrypted under a key the link
    // no longer holds is useless.
    link_id = resolve_link_id(given);
    Link* current = find_link(link_id);
    if (!current) return std::unexpected(ResourceErrorKind::InvalidRequest);
    if (current->outgoing_resource) return std::unexpected(ResourceErrorKind::TransferInProgress);
    if (!current->link_key() ||
        !std::ranges::equal(current->link_key()->view(), prepared->link_key.view()))
        return std::unexpected(ResourceErrorKind::LinkStateChanged);

    prepared->resource.last_activity_ms = now_ms();
    const Hash32 hash = prepared->hash;
    auto packet = store_for_advertising(*current, std::move(prepared->resource),
                                        std::move(prepared->segment_plan),
                                        "Failed to build resource ADV packet");
    if (!packet) return std::unexpected(packet.error());
    send_link_packet(link_id, std::move(*packet));
    return SentResource{hash, process_transport_actions()};
}

std::expected<SentResource, ResourceError> NodeCore::send_response_resource(
    const LinkId& given, const Hash16& request_id, ByteView data) {
    const std::uint64_t now = now_ms();
    const LinkId link_id = resolve_link_id(given);
    if (sat_add(kResponseBodyFixed, data.size()) > kMaxSegmentSize)
        return std::unexpected(ResourceErrorKind::ResourceTooLarge);
    Link* link = find_link(link_id);
    if (!link) return std::unexpected(ResourceErrorKind::InvalidRequest);
    if (link->outgoing_resource) return std::unexpected(ResourceErrorKind::TransferInProgress);

    Bytes body;
    write_response_body(body, request_id, data);
    const ResourceLinkSnapshot snapshot = resource_snapshot(link_id, *link, now);
    auto resource =
        OutgoingResource::create(body, std::nullopt, ByteView(request_id), snapshot.params(), true,
                                 now, true, std::nullopt, SegmentInfo{}, *rng, take_spare_stream());
    if (!resource) return std::unexpected(resource.error());
    const Hash32 hash = resource->hash;
    auto packet = store_for_advertising(*link, std::move(*resource), std::nullopt,
                                        "Failed to build response resource ADV packet");
    if (!packet) return std::unexpected(packet.error());
    send_link_packet(link_id, std::move(*packet));
    return SentResource{hash, process_transport_actions()};
}

std::expected<SentResource, ResourceError> NodeCore::send_streamed_response(
    const LinkId& given, const Hash16& request_id, ResourceSource& source) {
    const std::uint64_t now = now_ms();
    const LinkId link_id = resolve_link_id(given);
    const auto prefix = response_body_prefix(request_id);
    if (sat_add(prefix.size(), source.total_len()) > kMaxSegmentSize)
        return std::unexpected(ResourceErrorKind::ResourceTooLarge);
    Link* link = find_link(link_id);
    if (!link) return std::unexpected(ResourceErrorKind::InvalidRequest);
    if (link->outgoing_resource) return std::unexpected(ResourceErrorKind::TransferInProgress);

    // The resource carries exactly a response body whose data is the source's content.
    PrefixedSource body(Bytes(prefix.begin(), prefix.end()), source);
    const ResourceLinkSnapshot snapshot = resource_snapshot(link_id, *link, now);
    auto resource = OutgoingResource::from_source(body, request_id, snapshot.params(), now, *rng);
    if (!resource) return std::unexpected(resource.error());
    const Hash32 hash = resource->hash;
    auto packet = store_for_advertising(*link, std::move(*resource), std::nullopt,
                                        "Failed to build streamed response resource ADV");
    if (!packet) return std::unexpected(packet.error());
    send_link_packet(link_id, std::move(*packet));
    return SentResource{hash, process_transport_actions()};
}

std::expected<SentRequestResource, ResourceError> NodeCore::send_request_resource(
    const LinkId& given, std::string_view path, std::optional<ByteView> data,
    std::optional<std::uint64_t> timeout_ms) {
    const LinkId link_id = resolve_link_id(given);
    Link* link = find_link(link_id);
    if (!link) return std::unexpected(ResourceErrorKind::InvalidRequest);
    if (link->state != LinkState::Active) return std::unexpected(ResourceErrorKind::LinkNotActive);
    if (link->outgoing_resource) return std::unexpected(ResourceErrorKind::TransferInProgress);
    if (request_body_size(data ? std::optional(data->size()) : std::nullopt) > kMaxSegmentSize)
        return std::unexpected(ResourceErrorKind::ResourceTooLarge);

    const std::uint64_t now = now_ms();
    const auto timestamp = static_cast<double>(transport.wall_clock_secs(now));
    Bytes body;
    write_request_body(body, timestamp, crypto::truncated_hash(as_bytes(path)), data);
    const Hash16 request_id = crypto::truncated_hash(body);
    const std::uint64_t timeout =
        timeout_ms ? *timeout_ms : default_request_timeout_ms(link->rtt_ms());
    const ResourceLinkSnapshot snapshot = resource_snapshot(link_id, *link, now);
    auto resource =
        OutgoingResource::create(body, std::nullopt, ByteView(request_id), snapshot.params(), true,
                                 now, false, timeout, SegmentInfo{}, *rng);
    if (!resource) return std::unexpected(resource.error());
    const Hash32 hash = resource->hash;
    auto packet = store_for_advertising(*link, std::move(*resource), std::nullopt,
                                        "Failed to build request Resource ADV packet");
    if (!packet) return std::unexpected(packet.error());
    // The response timer starts only once the body has arrived (settle_resource_requests).
    pending_requests.insert_or_assign(request_id,
                                      PendingRequest{std::nullopt, link_id, request_id, timeout});
    request_resources.insert_or_assign(hash, request_id);
    send_link_packet(link_id, std::move(*packet));
    return SentRequestResource{hash, request_id, process_transport_actions()};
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
    link->resource_strategy = strategy;
    return {};
}

std::expected<void, ResourceError> NodeCore::hold_resource_proofs(const LinkId& given) {
    Link* link = find_link(resolve_link_id(given));
    if (!link) return std::unexpected(ResourceErrorKind::InvalidRequest);
    link->hold_resource_proofs = true;
    return {};
}

namespace {

// The held proof of `resource_hash` on `link`, taken out of the list; none when not held.
std::optional<Bytes> take_held_proof(Link& link, const Hash32& resource_hash) {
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
    if (Link* link = find_link(resolve_link_id(given))) (void)take_held_proof(*link, resource_hash);
}

void NodeCore::tick_resource_watchdogs(std::uint64_t now, std::uint64_t /*now_s*/) {
    const auto watched = links.due_where(
        now, [](const Link& link) { return link.outgoing_resource || link.incoming_resource; });
    for (const LinkId& id : watched) {
        if (Link* link = find_link(id)) watch_outgoing_resource(id, *link, now);
        if (Link* link = find_link(id)) watch_incoming_resource(id, *link, now);
    }
}

void NodeCore::watch_outgoing_resource(const LinkId& link_id, Link& link, std::uint64_t now) {
    if (!link.outgoing_resource) return;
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
            if (!proof) return;
            const Hash32 wanted = packet_hash(*proof);
            if (auto query = link.build_data_packet(wanted, PacketContext::CacheRequest))
                send_link_packet(link_id, std::move(*query));
            return;
        }
        case ResourceTimeoutAction::Kind::Fail: {
            const Hash32 hash = link.outgoing_resource->hash;
            link.clear_outgoing_resource();
            if (link.state == LinkState::Active)
                if (auto cancel =
                        link.build_encrypted_packet(hash, PacketContext::ResourceIcl, *rng))
                    send_link_packet(link_id, std::move(*cancel));
            pending_events.emplace_back(
                node_event::ResourceFailed{true, action.error.code(), link_id, hash});
            return;
        }
    }
}

void NodeCore::watch_incoming_resource(const LinkId& link_id, Link& link, std::uint64_t now) {
    if (!link.incoming_resource) return;
    ResourceTimeoutAction action = link.incoming_resource->poll_timeout(
        now, link.rtt_ms(), link.part_delay_ms, link.path_delay_ms);
    switch (action.kind) {
        case ResourceTimeoutAction::Kind::Idle:
        case ResourceTimeoutAction::Kind::QueryProof:
            return;
        case ResourceTimeoutAction::Kind::Send:
            if (auto packet =
                    repeat_packet(link, action.bytes, PacketContext::ResourceReq, "REQ", *rng))
                send_link_packet(link_id, std::move(*packet));
            return;
        case ResourceTimeoutAction::Kind::Fail: {
            const Hash32 hash = link.incoming_resource->hash;
            link.clear_incoming_resource();
            pending_events.emplace_back(
                node_event::ResourceFailed{false, action.error.code(), link_id, hash});
            return;
        }
    }
}

}  // namespace vorlane_core
