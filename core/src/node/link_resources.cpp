// Inbound resource traffic on links: advertisements, part requests, hashmap updates, parts,
// proofs and the two cancellations. The records do the work (resource/); this is where the
// node decides which record a packet reaches, what goes back to the peer, what the
// application hears and what happens to requests that travel as resources.
//
// A resource taken out of its slot for a handler sits in a SlotGuard, which puts it back on
// every path except the ones that end the transfer on purpose.
#include <algorithm>
#include <utility>

#include "core/src/crypto/sha256.hpp"
#include "core/src/crypto/token.hpp"
#include "core/src/log.hpp"
#include "core/src/node/node.hpp"
#include "core/src/node/request_body.hpp"

// GCC 12 at -O2 takes the resource moved out of its slot for maybe-uninitialized once the
// guard's destructor is inlined into the handlers; every path through the guard initialises it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace vorlane_core {

namespace {

// A resource out of its link slot while one handler works on it: it goes back when the guard
// ends, unless the handler ended the transfer with `take` or `drop`. The slot's link outlives
// the guard: no handler removes links.
template <class T>
class SlotGuard {
public:
    explicit SlotGuard(std::optional<T>& slot)
        : slot_(slot), held_(std::exchange(slot, std::nullopt)) {}
    ~SlotGuard() { restore(); }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;

    explicit operator bool() const { return held_.has_value(); }
    T& operator*() { return *held_; }
    T* operator->() { return &*held_; }

    // Back into the slot now, before anything is sent.
    void restore() {
        if (held_ && !slot_) slot_ = std::move(held_);
        held_.reset();
    }
    // The transfer ends here: the slot stays empty.
    T take() {
        T out = std::move(*held_);
        held_.reset();
        return out;
    }
    void drop() { held_.reset(); }

private:
    std::optional<T>& slot_;
    std::optional<T> held_;
};

std::string rh_of(const Hash32& hash) {
    return to_hex(ByteView(hash).first(4));
}

// A part request or a part is taken in (and stamped) only on an Active link; otherwise the
// drop is recorded under `drop`.
bool take_in(Link& link, std::string_view drop, std::uint64_t now_s) {
    if (link.state != LinkState::Active) {
        VORLANE_EVENT(kLinkMgmtLogTarget, drop, log::kv("reason", "link_not_active"),
                      log::kv("link", link.link_id.hex()),
                      log::kv("state", debug_string(link.state)));
        return false;
    }
    stamp_inbound(link, now_s);
    return true;
}

// What a completed incoming resource hands to the request layer once the rest is done.
struct Handoff {
    enum class Kind : std::uint8_t { None, Request, Response };
    Kind kind = Kind::None;
    Hash16 request_id{};
    Bytes body;
};

}  // namespace

void NodeCore::keep_spare_stream(Bytes stream) {
    constexpr std::size_t kMostKept = crypto::token_length(kMaxSegmentSize + 4);
    if (stream.capacity() > kMostKept || stream.capacity() <= spare_stream_.capacity()) return;
    // Kept at its size: the next stream overwrites every byte, so only a longer one pays for
    // zeroing, and only its tail. The bytes are ciphertext that has been on the wire already.
    spare_stream_ = std::move(stream);
}

void NodeCore::refresh_pending_requests(const LinkId& link_id, std::uint64_t now) {
    // The peer is busy sending to us: a response may be queued behind the resource.
    for (auto& [id, request] : pending_requests)
        if (request.link_id == link_id && request.sent_at_ms) request.sent_at_ms = now;
}

std::expected<AcceptedResource, ResourceError> NodeCore::accept_advertisement(
    const LinkId& link_id, const Link& link, const ResourceAdvertisement& adv, std::uint64_t now) {
    auto accepted =
        IncomingResource::accept(adv, Link::mdu(link.mtu), resource_part_size(link.mtu), now,
                                 max_incoming_resource_size, incoming_resource_option);
    if (!accepted) return accepted;
    auto claim = incoming_resource_budget.claim(adv.transfer_size);
    if (!claim) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                    "Incoming resource refused: {} bytes advertised, {} of {} held by incoming "
                    "transfers link={}",
                    adv.transfer_size, incoming_resource_budget.held(),
                    incoming_resource_budget.limit(), link_id);
        return std::unexpected(ResourceErrorKind::ResourceTooLarge);
    }
    accepted->resource.claim = std::move(*claim);
    return accepted;
}

std::expected<void, LinkError> NodeCore::start_incoming_resource(const LinkId& link_id, Link& link,
                                                                 AcceptedResource accepted) {
    auto packet = link.build_encrypted_packet(accepted.request, PacketContext::ResourceReq, *rng);
    if (!packet) return std::unexpected(packet.error());
    const Hash32 hash = accepted.resource.hash;
    link.set_incoming_resource(std::move(accepted.resource));
    send_link_packet(link_id, std::move(*packet));
    pending_events.emplace_back(node_event::ResourceTransferStarted{false, link_id, hash});
    return {};
}

void NodeCore::handle_resource_adv(const LinkId& link_id, const Packet& packet, std::uint64_t now,
                                   std::uint64_t now_s) {
    Link* link = find_link(link_id);
    if (!link || link->state != LinkState::Active) return;
    stamp_inbound(*link, now_s);
    // The application has not decided on the last offer, or the last resource is still being
    // assembled and the sender has no proof for it yet: not even worth decrypting.
    if (link->pending_advertisement || link->incoming_assembly) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                    "Resource ADV on link with active resource, ignoring link={}", link_id);
        return;
    }
    auto plaintext = link->open(packet.payload());
    if (!plaintext) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Resource ADV decryption failed link={}", link_id);
        return;
    }
    auto adv = ResourceAdvertisement::unpack(*plaintext);
    if (!adv) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Resource ADV parse failed link={}", link_id);
        return;
    }

    if (link->incoming_resource) {
        // The sender repeats its advertisement when our first part request was lost.
        auto request = link->incoming_resource->request_again(adv->hash, now);
        if (!request) {
            VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                        "Resource ADV on link with active resource, ignoring link={}", link_id);
            return;
        }
        auto again = link->build_encrypted_packet(*request, PacketContext::ResourceReq, *rng);
        if (!again) {
            VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Failed to build REQ packet: {} link={}",
                        again.error(), link_id);
            return;
        }
        VORLANE_EVENT(kLinkMgmtLogTarget, "RESOURCE_REQ_AGAIN", log::kv("rh", rh_of(adv->hash)),
                      log::kv("link", link_id.hex()));
        send_link_packet(link_id, std::move(*again));
        return;
    }

    const ResourceFlags flags = adv->flags;
    if ((flags.is_request || flags.is_response) &&
        (flags.split || adv->segment_index != 1 || adv->total_segments != 1)) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                    "Split request/response Resources are unsupported link={} segment={} "
                    "total={}",
                    link_id, adv->segment_index, adv->total_segments);
        return;
    }

    // Requests and the responses we wait for bypass the strategy: the application asked for
    // them (or serves them) already.
    bool accept = false;
    std::optional<Hash16> response_to;
    if (adv->request_id && flags.is_request) {
        accept = true;
    } else if (adv->request_id && flags.is_response) {
        const auto match = [&]() -> std::optional<Hash16> {
            if (adv->request_id->size() != 16) return std::nullopt;
            Hash16 id;
            std::copy(adv->request_id->begin(), adv->request_id->end(), id.begin());
            auto pending = pending_requests.find(id);
            if (pending == pending_requests.end() || pending->second.link_id != link_id)
                return std::nullopt;
            return id;
        }();
        if (!match) {
            VORLANE_LOG(kLinkMgmtLogTarget, Trace,
                        "Response Resource has no matching pending request, ignoring link={}",
                        link_id);
            return;
        }
        response_to = match;
        accept = true;
    } else {
        switch (link->resource_strategy) {
            case ResourceStrategy::AcceptNone:
                VORLANE_LOG(kLinkMgmtLogTarget, Trace,
                            "Resource ADV rejected (strategy=AcceptNone) link={}", link_id);
                break;
            case ResourceStrategy::AcceptApp:
                pending_events.emplace_back(node_event::ResourceAdvertised{
                    adv->hash, link_id, adv->transfer_size, adv->data_size, adv->original_hash,
                    adv->segment_index, adv->total_segments});
                link->set_pending_advertisement(std::move(*adv));
                break;
            default:
                accept = true;
                break;
        }
    }

    if (!accept) return;
    auto accepted = accept_advertisement(link_id, *link, *adv, now);
    if (!accepted) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Failed to create IncomingResource: {} link={}",
                    accepted.error(), link_id);
        return;
    }
    const Hash32 hash = accepted->resource.hash;
    if (auto started = start_incoming_resource(link_id, *link, std::move(*accepted)); !started) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Failed to build REQ packet: {} link={}",
                    started.error(), link_id);
        return;
    }
    if (response_to) {
        // The response travels as a resource now: its request must not time out while the
        // parts come in.
        response_resources.insert_or_assign(hash, *response_to);
        pending_requests.at(*response_to).sent_at_ms.reset();
    }
    // Only a transfer under way shows the peer at work for us, with what it owes us perhaps
    // queued behind it. An advertisement refused or left to the application proves nothing:
    // one every few seconds would otherwise keep a request from ever timing out.
    refresh_pending_requests(link_id, now);
}

void NodeCore::handle_resource_hmu(const LinkId& link_id, const Packet& packet, std::uint64_t now,
                                   std::uint64_t now_s) {
    Link* link = find_link(link_id);
    if (!link || link->state != LinkState::Active) return;
    stamp_inbound(*link, now_s);
    auto plaintext = link->open(packet.payload());
    if (!plaintext) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Resource HMU decryption failed link={}", link_id);
        return;
    }
    SlotGuard incoming(link->incoming_resource);
    if (!incoming) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Resource HMU but no incoming resource link={}",
                    link_id);
        return;
    }
    auto request = incoming->handle_hashmap_update(now, *plaintext);
    if (!request) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Resource HMU processing failed: {} link={}",
                    request.error(), link_id);
        return;
    }
    auto next = link->build_encrypted_packet(*request, PacketContext::ResourceReq, *rng);
    incoming.restore();
    if (next) send_link_packet(link_id, std::move(*next));
}

void NodeCore::handle_resource_req(const LinkId& link_id, const Packet& packet, std::uint64_t now,
                                   std::uint64_t now_s) {
    Link* link = find_link(link_id);
    if (!link || !take_in(*link, "RESOURCE_REQ_DROP", now_s)) return;
    auto plaintext = link->open(packet.payload());
    if (!plaintext) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Resource REQ decryption failed link={}", link_id);
        return;
    }
    SlotGuard outgoing(link->outgoing_resource);
    if (!outgoing) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Resource REQ but no outgoing resource link={}",
                    link_id);
        return;
    }
    LinkResourcePackets builder(*link, *rng);
    auto packets = outgoing->handle_request(*plaintext, builder, now);
    const float progress = outgoing->progress();
    const ResourceState state = outgoing->state;
    const node_event::ResourceProgress report{
        link_id, outgoing->hash, outgoing->transfer_size, outgoing->data_size, progress, true};
    outgoing.restore();
    if (!packets) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Resource handle_request failed: {} link={}",
                    packets.error(), link_id);
        return;
    }
    // The request that hands out the last unsent part reports no progress.
    if ((state == ResourceState::Transferring || state == ResourceState::AwaitingProof) &&
        progress < 1.0f)
        pending_events.emplace_back(report);
    for (Bytes& p : *packets)
        send_link_packet(link_id, std::move(p));
}

void NodeCore::handle_resource_part(const LinkId& link_id, const Packet& packet,
                                    const std::optional<Hash32>& packet_hash, std::uint64_t now,
                                    std::uint64_t now_s) {
    Link* link = find_link(link_id);
    if (!link || !take_in(*link, "RESOURCE_PART_DROP", now_s)) return;
    // Parts are slices of one stream encrypted as a whole: nothing to decrypt here.
    const ByteView part = packet.payload();
    if (!link->incoming_resource) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Resource data but no incoming resource link={}",
                    link_id);
        return;
    }
    // Taking in a part touches nothing but the resource, so it stays in its slot for that; it
    // leaves the slot only when it completes. Moving it out and back for every part showed in
    // the profile of a fast transfer.
    IncomingResource& incoming = *link->incoming_resource;
    // The map hash taken with the packet hash serves only the same bytes under the same salt.
    std::optional<MapHash> map_hash;
    if (prehashed_part_ && packet_hash && prehashed_part_->packet_hash == *packet_hash &&
        prehashed_part_->random_hash == incoming.random_hash)
        map_hash = prehashed_part_->map_hash;
    PartOutcome outcome = incoming.receive_part(part, now, map_hash);
    switch (outcome.kind) {
        case PartOutcome::Kind::Stored:
            break;
        case PartOutcome::Kind::Rejected:
            VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                        "Received resource part with no matching hash (rh={}, len={}) link={}",
                        rh_of(incoming.hash), part.size(), link_id);
            break;
        case PartOutcome::Kind::RequestNext: {
            const node_event::ResourceProgress report{link_id,
                                                      incoming.hash,
                                                      incoming.transfer_size,
                                                      incoming.data_size,
                                                      incoming.progress(),
                                                      false};
            auto next =
                link->build_encrypted_packet(outcome.request, PacketContext::ResourceReq, *rng);
            pending_events.emplace_back(report);
            if (!next)
                VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                            "Resource REQ packet build failed on link {}: {}", link_id.hex(),
                            debug_string(next.error()));
            else
                send_link_packet(link_id, std::move(*next));
            break;
        }
        case PartOutcome::Kind::Complete:
            complete_incoming_resource(link_id, *link,
                                       *std::exchange(link->incoming_resource, std::nullopt), now);
            // The refresh and the hand-off to the request layer follow there.
            return;
    }
    refresh_pending_requests(link_id, now);
}

void NodeCore::complete_incoming_resource(const LinkId& link_id, Link& link,
                                          IncomingResource resource, std::uint64_t now) {
    if (resource_assembler_ && (resource.transfer_size > kAssembleInPlaceBytes ||
                                resource.data_size > kAssembleInPlaceBytes)) {
        // Decrypting, decompressing and hashing the whole of it would hold every link of the
        // node up: the proof and the delivery wait for the commit instead.
        link.incoming_assembly = Link::AssemblyAway{resource.hash, now};
        resource_assembler_->assemble(
            AssemblyJob{link_id, std::move(resource), link.resource_params()});
        refresh_pending_requests(link_id, now);
        return;
    }
    auto assembled = resource.assemble(link.resource_params());
    deliver_incoming_resource(link_id, link, resource, std::move(assembled), std::nullopt, now);
}

void NodeCore::deliver_incoming_resource(const LinkId& link_id, Link& link,
                                         IncomingResource& resource,
                                         std::expected<AssembledResource, ResourceError> assembled,
                                         std::optional<Hash16> request_id, std::uint64_t now) {
    Handoff handoff;
    if (!assembled) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Resource assembly failed: {} link={}",
                    assembled.error(), link_id);
        pending_events.emplace_back(
            node_event::ResourceFailed{false, assembled.error().code(), link_id, resource.hash});
    } else {
        const ResourceFlags flags = resource.flags;
        // The segments before the last are proven as they come, or the sender would never send
        // the next; the last one's proof answers for the whole transfer and waits for the
        // application, which judges the transfer only once it is whole.
        const bool hold = link.hold_resource_proofs &&
                          resource.segment_index == resource.total_segments && !flags.is_request &&
                          !flags.is_response;
        if (auto proof = resource.proof_payload(); !proof) {
            VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Failed to build resource proof: {} link={}",
                        proof.error(), link_id);
        } else if (auto packet = link.build_proof_packet(*proof, PacketContext::ResourcePrf)) {
            if (hold) {
                auto& held = link.held_resource_proofs;
                if (held.size() >= kResourceProofCacheEntries) held.erase(held.begin());
                held.emplace_back(resource.hash, std::move(*packet));
            } else {
                // Kept so a sender whose copy was lost can ask for it again by its hash.
                link.cache_proof_packet(packet_hash(*packet), *packet);
                send_link_packet(link_id, std::move(*packet));
            }
        }

        std::optional<Hash16> answered;
        Bytes response;
        std::optional<Bytes> metadata;
        if (resource.total_segments == 1 && flags.is_response) {
            if (assembled->metadata) {
                const auto& id = resource.request_id;
                if (id && id->size() == 16) {
                    Hash16 rid;
                    std::copy(id->begin(), id->end(), rid.begin());
                    if (pending_requests.contains(rid)) {
                        answered = rid;
                        response = std::move(assembled->data);
                        metadata = std::move(assembled->metadata);
                    }
                }
            } else if (auto body = parse_response_body(assembled->data);
                       body && pending_requests.contains(body->request_id)) {
                answered = body->request_id;
                response.assign(body->data.begin(), body->data.end());
            }
        }
        if (answered) {
            forget_pending_request(*answered);
            pending_events.emplace_back(node_event::ResponseReceived{
                std::move(response), std::move(metadata), link_id, *answered});
        } else if (resource.request_id && flags.is_request) {
            handoff.kind = Handoff::Kind::Request;
            handoff.request_id = request_id ? *request_id : crypto::truncated_hash(assembled->data);
            handoff.body = std::move(assembled->data);
        } else {
            if (resource.request_id && flags.is_response) {
                handoff.kind = Handoff::Kind::Response;
                handoff.body = assembled->data;
            }
            pending_events.emplace_back(node_event::ResourceCompleted{
                std::move(assembled->data), std::move(assembled->metadata), link_id, resource.hash,
                resource.segment_index, resource.total_segments, false});
        }
    }

    refresh_pending_requests(link_id, now);
    switch (handoff.kind) {
        case Handoff::Kind::Request:
            handle_request(link_id, handoff.request_id, handoff.body);
            break;
        case Handoff::Kind::Response:
            handle_response(link_id, handoff.body);
            break;
        case Handoff::Kind::None:
            break;
    }
}

void NodeCore::handle_resource_proof(const Packet& packet, std::uint64_t now) {
    const LinkId link_id(packet.destination_hash.bytes);
    Link* link = find_link(link_id);
    if (!link) return;
    SlotGuard outgoing(link->outgoing_resource);
    if (!outgoing) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Resource proof but no outgoing resource link={}",
                    link_id);
        return;
    }
    auto proven = outgoing->handle_proof(packet.payload());
    if (!proven) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Resource proof validation failed: {} link={}",
                    proven.error(), link_id);
        // Proofs are neither authenticated nor filtered for duplicates: a late copy of an
        // earlier segment's proof, or a forged one, must not end a healthy transfer. Only a
        // resource that had already failed ends here.
        if (proven.error().kind != ResourceErrorKind::Cancelled) return;
        link->outgoing_resource_context.reset();
        pending_events.emplace_back(
            node_event::ResourceFailed{true, proven.error().code(), link_id, outgoing->hash});
        outgoing.drop();
        return;
    }
    OutgoingResource proven_resource = outgoing.take();
    const Hash32 hash = proven_resource.hash;
    keep_spare_stream(std::move(proven_resource.stream));

    const std::uint64_t now_s = now / 1000;
    recover_from_stale(link_id, now_s);
    stamp_inbound(*link, now_s);
    std::optional<SegmentPlan>& plan = link->outgoing_resource_context;
    if (!plan) {
        pending_events.emplace_back(
            node_event::ResourceCompleted{{}, std::nullopt, link_id, hash, 1, 1, true});
        return;
    }
    if (plan->next_segment > plan->total_segments) {
        const std::uint32_t total = plan->total_segments;
        clear_outgoing_transfer(*link);
        pending_events.emplace_back(
            node_event::ResourceCompleted{{}, std::nullopt, link_id, hash, total, total, true});
        return;
    }
    if (link->segment_ahead) {
        // Built ahead, it goes now; still being built, it goes when it comes back
        // (commit_segment), the plan staying so that the link counts as sending meanwhile.
        if (!link->segment_ahead->resource) return;
        OutgoingResource next = std::move(*link->segment_ahead->resource);
        link->segment_ahead.reset();
        install_segment(link_id, *link, std::move(next), now);
        return;
    }
    auto next = OutgoingResource::build_segment(*plan, plan->next_segment, link->resource_params(),
                                                now, *rng, take_spare_stream());
    if (!next) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Failed to build resource segment {}: {} link={}",
                    plan->next_segment, next.error(), link_id);
        VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                    "Resource segment advance failed: {}; reporting failure link={}", next.error(),
                    link_id);
        link->clear_outgoing_resource();
        pending_events.emplace_back(
            node_event::ResourceFailed{true, next.error().code(), link_id, hash});
        return;
    }
    install_segment(link_id, *link, std::move(*next), now);
}

void NodeCore::cancel_link_resource(const LinkId& link_id, const Packet& packet, bool incoming) {
    Link* link = find_link(link_id);
    if (!link) return;
    std::optional<Hash32> held;
    if (!incoming && link->outgoing_resource)
        held = link->outgoing_resource->hash;
    else if (incoming && link->incoming_resource)
        held = link->incoming_resource->hash;
    else if (incoming && link->incoming_assembly)
        // Whole and being assembled: the sender gave up on it all the same.
        held = link->incoming_assembly->hash;
    if (!held) return;
    // Both ends send the resource's hash under the link key. Anything else — a forgery by
    // someone who only knows the link id, or a late cancellation of an earlier resource —
    // must leave the transfer alone.
    auto named = link->open(packet.payload());
    if (!named || !std::ranges::equal(*named, *held)) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                    "Resource {} does not name the resource in the slot, ignoring link={}",
                    incoming ? "cancellation" : "rejection", link_id);
        return;
    }
    if (incoming) {
        link->clear_incoming_resource();
        link->incoming_assembly.reset();
        pending_events.emplace_back(node_event::ResourceFailed{
            false, ResourceError(ResourceErrorKind::Cancelled).code(), link_id, *held});
    } else {
        link->clear_outgoing_resource();
        pending_events.emplace_back(node_event::ResourceFailed{
            true, ResourceError(ResourceErrorKind::RejectedByRemote).code(), link_id, *held});
    }
}

}  // namespace vorlane_core
