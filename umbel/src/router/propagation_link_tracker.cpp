/*
 * Keeps a set of tables about propagation nodes and their links up to date as links are opened,
 * come up and close, and turns node events into tracker events. Nodes move through `wanted_`,
 * `pending_links_` and `established_`, keyed by destination, while `link_destinations_` maps each
 * tracked link id back to its node. `/get` requests wait in `pending_requests_` by request id and
 * uploads in `in_flight_` by link, and each is erased when the event that ends it is turned into
 * an outcome. Operations that act on a link first check that `link_destinations_` holds it, and
 * only `open_link` and `link_up` add links there.
 */
#include "umbel/src/router/propagation_link_tracker.hpp"

#include <type_traits>

#include "core/src/destination.hpp"

namespace vorlane_umbel {

namespace ev = vorlane_core::node_event;
namespace te = tracker_event;
using vorlane_core::LinkRequestError;
using vorlane_core::LinkState;

namespace {

// Built once, on the first call, as a function-local static; `on_event` compares each announce's
// name hash with it to keep only propagation node announces.
const vorlane_core::NameHash& propagation_name_hash() {
    static const vorlane_core::NameHash h = vorlane_core::name_hash("umbel", {"propagation"});
    return h;
}

}  // namespace

// ---- lookups ---------------------------------------------------------------------------------

const PropagationNodeInfo* PropagationLinkTracker::node_info(
    const DestinationHash& destination) const {
    // The pointer points into `known_nodes_`. It stays valid until `forget_node` erases that
    // entry, and a later announce from the same node overwrites what it points to.
    auto it = known_nodes_.find(destination);
    return it == known_nodes_.end() ? nullptr : &it->second;
}

// Gives the recorded link without checking its state, so callers that need a live link also check
// `LinkState::Active` on the core's record.
std::optional<LinkId> PropagationLinkTracker::established_link(
    const DestinationHash& destination) const {
    auto it = established_.find(destination);
    if (it == established_.end()) return std::nullopt;
    return it->second;
}

// A value here means the link's single upload slot is taken.
std::optional<MessageId> PropagationLinkTracker::in_flight_message(const LinkId& link_id) const {
    auto it = in_flight_.find(link_id);
    if (it == in_flight_.end()) return std::nullopt;
    return it->second.message_id;
}

std::optional<DestinationHash> PropagationLinkTracker::link_destination(
    const LinkId& link_id) const {
    auto it = link_destinations_.find(link_id);
    if (it == link_destinations_.end()) return std::nullopt;
    return it->second;
}

// ---- links -----------------------------------------------------------------------------------

TrackerResult<NodeOutput> PropagationLinkTracker::ensure_link(NodeCore& core,
                                                              const DestinationHash& destination) {
    // An Active established link is kept as it is. A link that is no longer Active is dropped from
    // both `established_` and `link_destinations_`, so a new link can take its place.
    if (auto it = established_.find(destination); it != established_.end()) {
        const auto* link = core.get_link(it->second);
        if (link && link->state == LinkState::Active) return NodeOutput{};
        link_destinations_.erase(it->second);
        established_.erase(it);
    }
    // A link that is already being opened is left to finish, and no second link is opened.
    if (pending_links_.contains(destination)) return NodeOutput{};
    // Marking the node wanted lets `open_if_wanted` open the link later, when a PathFound or an
    // announce for it arrives.
    wanted_.insert(destination);
    // With a path known the link opens now. Otherwise only a path request goes out, and the link
    // waits for that path.
    if (core.transport.has_path(destination)) return open_link(core, destination);
    return core.request_path(destination);
}

TrackerResult<NodeOutput> PropagationLinkTracker::open_link(NodeCore& core,
                                                            const DestinationHash& destination) {
    // The link is opened to the node's known identity, using its Ed25519 public key. A node never
    // heard from cannot be linked.
    const auto* identity = core.transport.storage.get_known_identity(destination);
    if (!identity)
        return std::unexpected(
            PropagationUploadError::plain(PropagationUploadError::Kind::UnknownNode));
    auto opened = core.open_link(destination, identity->ed25519_public());
    if (!opened)
        return std::unexpected(
            PropagationUploadError::plain(PropagationUploadError::Kind::LinkUnavailable));
    // The older pending link id for the same node stops being tracked, so its later events no
    // longer touch this node's entries.
    if (auto old = pending_links_.find(destination); old != pending_links_.end())
        link_destinations_.erase(old->second);
    // The new link is recorded in both directions: node to link, and link to node.
    pending_links_[destination] = opened->link_id;
    link_destinations_[opened->link_id] = destination;
    return std::move(opened->output);
}

NodeOutput PropagationLinkTracker::close_link_to(NodeCore& core,
                                                 const DestinationHash& destination) {
    // The node stops being wanted first, so a later PathFound does not reopen it. The tables are
    // left as they are: `link_closed` clears them when the link's LinkClosed event arrives.
    wanted_.erase(destination);
    if (auto it = established_.find(destination); it != established_.end())
        return core.close_link(it->second);
    if (auto it = pending_links_.find(destination); it != pending_links_.end())
        return core.close_link(it->second);
    return {};
}

// An untracked link id is still passed to the core to close.
NodeOutput PropagationLinkTracker::close_link(NodeCore& core, const LinkId& link_id) {
    if (auto it = link_destinations_.find(link_id); it != link_destinations_.end())
        wanted_.erase(it->second);
    return core.close_link(link_id);
}

// Only tracked links can be identified on. The local destination `identify_as_` must exist and
// hold an identity with a private key, or the call fails with InvalidDestination.
TrackerResult<NodeOutput> PropagationLinkTracker::identify(NodeCore& core, const LinkId& link_id) {
    if (!link_destinations_.contains(link_id))
        return std::unexpected(
            PropagationUploadError::plain(PropagationUploadError::Kind::LinkUnavailable));
    auto local = core.destinations.find(identify_as_);
    if (local == core.destinations.end() || !local->second.identity ||
        !local->second.identity->has_private_key())
        return std::unexpected(
            PropagationUploadError::plain(PropagationUploadError::Kind::InvalidDestination));
    auto out = core.identify_on_link(link_id, *local->second.identity);
    if (!out)
        return std::unexpected(
            PropagationUploadError::plain(PropagationUploadError::Kind::LinkUnavailable));
    return std::move(*out);
}

// ---- requests and uploads ----------------------------------------------------------------------

TrackerResult<void> PropagationLinkTracker::usable(const NodeCore& core,
                                                   const LinkId& link_id) const {
    // A tracked link that is still establishing fails this check too, because only
    // `LinkState::Active` passes.
    const auto* link = core.get_link(link_id);
    if (!link_destinations_.contains(link_id) || !link || link->state != LinkState::Active)
        return std::unexpected(
            PropagationUploadError::plain(PropagationUploadError::Kind::LinkUnavailable));
    return {};
}

// Two rules are kept: one upload per link, and each message in flight on at most one link. The
// second rule is checked by a linear scan of `in_flight_`.
TrackerResult<void> PropagationLinkTracker::upload_free(const LinkId& link_id,
                                                        const MessageId& message_id) const {
    if (in_flight_.contains(link_id))
        return std::unexpected(
            PropagationUploadError::plain(PropagationUploadError::Kind::UploadInProgress));
    for (const auto& [link, upload] : in_flight_)
        if (upload.message_id == message_id)
            return std::unexpected(
                PropagationUploadError::plain(PropagationUploadError::Kind::UploadInProgress));
    return {};
}

TrackerResult<NodeOutput> PropagationLinkTracker::send_get(NodeCore& core, const LinkId& link_id,
                                                           ByteView body, GetKind kind) {
    if (auto ok = usable(core, link_id); !ok) return std::unexpected(ok.error());
    // The record is built before sending, so the resource branch can mark it as sent as a
    // resource.
    TrackedRequest record{.kind = kind, .link_id = link_id};
    NodeOutput out;
    Hash16 request_id{};
    // The body first goes as a single request packet. Only PayloadTooLarge switches to sending it
    // as a request resource, whose hash is kept so `resource_event` can match that resource's
    // outcome. Any other error returns without recording a request.
    auto sent = core.send_request(link_id, "/get", body);
    if (sent) {
        request_id = sent->request_id;
        out = std::move(sent->output);
    } else if (sent.error() == LinkRequestError::PayloadTooLarge) {
        auto as_resource = core.send_request_resource(link_id, "/get", body);
        if (!as_resource)
            return std::unexpected(PropagationUploadError::resource(as_resource.error()));
        request_id = as_resource->request_id;
        record.sent_as_resource = true;
        record.request_resource_hash = as_resource->resource_hash;
        out = std::move(as_resource->output);
    } else {
        return std::unexpected(PropagationUploadError::request(sent.error()));
    }
    // A response or timeout is later matched by this request id together with its link.
    pending_requests_[request_id] = record;
    return out;
}

TrackerResult<TrackerOutput> PropagationLinkTracker::send_upload(NodeCore& core,
                                                                 const LinkId& link_id,
                                                                 const MessageId& message_id,
                                                                 ByteView body) {
    if (auto ok = usable(core, link_id); !ok) return std::unexpected(ok.error());
    if (auto ok = upload_free(link_id, message_id); !ok) return std::unexpected(ok.error());
    TrackerOutput out;
    InFlightUpload upload{.message_id = message_id};
    // A body below the threshold goes as one packet, whose receipt hash is matched by the
    // delivery-confirmed and delivery-failed events. A longer body goes as a resource, matched by
    // its link in `resource_event`. For example, a 319-byte body goes as a packet and a 320-byte
    // body as a resource.
    if (body.size() < kUploadResourceThreshold) {
        auto sent = core.send_on_link(link_id, body);
        if (!sent) return std::unexpected(PropagationUploadError::send(sent.error()));
        upload.receipt_hash = sent->receipt;
        out.output = std::move(sent->output);
    } else {
        // The body is encrypted for its recipient: compressing it would only cost time.
        auto sent = core.send_resource(link_id, body, std::nullopt, false);
        if (!sent) return std::unexpected(PropagationUploadError::resource(sent.error()));
        upload.receipt_hash = sent->resource_hash;
        upload.as_resource = true;
        out.output = std::move(sent->output);
    }
    // The slot is recorded only after a send succeeds, so a failed send leaves the link free for
    // another try.
    in_flight_[link_id] = upload;
    // UploadStarted lets the owner mark the message as Sending.
    out.events.push_back(te::UploadStarted{upload.as_resource, link_id, message_id});
    return out;
}

TrackerResult<TransferPlan> PropagationLinkTracker::plan_upload(const NodeCore& core,
                                                                const LinkId& link_id,
                                                                const MessageId& message_id,
                                                                std::size_t body_length) const {
    // The same checks as `send_upload`, but no slot is reserved, so the later send checks again.
    if (auto ok = usable(core, link_id); !ok) return std::unexpected(ok.error());
    if (auto ok = upload_free(link_id, message_id); !ok) return std::unexpected(ok.error());
    TransferPlan plan{
        .link_id = link_id, .message_id = message_id, .as_resource = false, .link = std::nullopt};
    // A resource-sized body also captures the link's status snapshot, and that call failing is
    // reported as a resource error.
    if (body_length >= kUploadResourceThreshold) {
        auto status = core.link_status(link_id);
        if (!status) return std::unexpected(PropagationUploadError::resource(status.error()));
        plan.as_resource = true;
        plan.link = std::move(*status);
    }
    return plan;
}

// ---- node events -------------------------------------------------------------------------------

TrackerResult<void> PropagationLinkTracker::open_if_wanted(NodeCore& core,
                                                           const DestinationHash& destination,
                                                           NodeOutput& out) {
    // Nodes that are not wanted, or that already have a pending link, are skipped. The opened
    // link's output is merged into the caller's output.
    if (!wanted_.contains(destination) || pending_links_.contains(destination)) return {};
    auto opened = open_link(core, destination);
    if (!opened) return std::unexpected(opened.error());
    out.merge(std::move(*opened));
    return {};
}

void PropagationLinkTracker::link_up(NodeCore& core, const ev::LinkEstablished& e,
                                     TrackerOutput& out) {
    // Only links this side started are tracked.
    if (!e.initiator) return;
    std::optional<DestinationHash> destination;
    // The link is matched by its tracked id first. Failing that, a link to a wanted node also
    // counts, even if `open_link` did not open it.
    if (auto it = link_destinations_.find(e.link_id); it != link_destinations_.end())
        destination = it->second;
    else if (const auto* link = core.get_link(e.link_id);
             link && wanted_.contains(link->destination_hash))
        destination = link->destination_hash;
    if (!destination) return;
    // The node leaves the pending and wanted sets and becomes established on this link.
    pending_links_.erase(*destination);
    wanted_.erase(*destination);
    established_[*destination] = e.link_id;
    // Any other link id still mapped to this node is dropped, so only this link maps back to it.
    // Later events on the dropped links are then ignored by `link_closed`.
    std::erase_if(link_destinations_, [&](const auto& entry) {
        return entry.second == *destination && entry.first != e.link_id;
    });
    link_destinations_[e.link_id] = *destination;
    out.events.push_back(te::NodeLinkEstablished{*destination, e.link_id});
}

// A closed link that is not tracked gives nothing.
void PropagationLinkTracker::link_closed(const ev::LinkClosed& e, TrackerOutput& out) {
    auto tracked = link_destinations_.find(e.link_id);
    if (tracked == link_destinations_.end()) return;
    const DestinationHash destination = tracked->second;
    link_destinations_.erase(tracked);
    // The node stops being wanted, so a later PathFound does not reopen the link by itself.
    wanted_.erase(destination);
    // The pending and established entries are erased only when they name this link, so a newer
    // link to the same node is kept.
    if (auto it = pending_links_.find(destination);
        it != pending_links_.end() && it->second == e.link_id)
        pending_links_.erase(it);
    if (auto it = established_.find(destination);
        it != established_.end() && it->second == e.link_id)
        established_.erase(it);
    // Every request still pending on the link fails, including acknowledgements.
    for (auto it = pending_requests_.begin(); it != pending_requests_.end();) {
        if (it->second.link_id != e.link_id) {
            ++it;
            continue;
        }
        out.events.push_back(te::GetRequestFailed{e.link_id, it->second.kind});
        it = pending_requests_.erase(it);
    }
    // An upload in flight fails with LinkClosed and the link's close reason. NodeLinkClosed is
    // emitted after all these failures.
    if (auto it = in_flight_.find(e.link_id); it != in_flight_.end()) {
        out.events.push_back(te::UploadFailed{UploadFailure::LinkClosed, e.reason, e.link_id,
                                              it->second.message_id});
        in_flight_.erase(it);
    }
    out.events.push_back(te::NodeLinkClosed{e.reason, e.link_id, destination});
}

// A link sends one resource at a time, so an outgoing resource event on a link with a resource
// upload in flight is that upload's; a request body sent as a resource is known by its hash.
void PropagationLinkTracker::resource_event(const vorlane_core::NodeEvent& event,
                                            TrackerOutput& out) {
    // Only resource uploads match here. Packet uploads are matched by packet hash in `on_event`.
    auto upload_of = [&](const LinkId& link) {
        auto it = in_flight_.find(link);
        return it != in_flight_.end() && it->second.as_resource ? it : in_flight_.end();
    };
    // A linear scan for a request whose body is still being sent as a resource with this hash.
    auto request_of = [&](const Hash32& hash) {
        for (auto it = pending_requests_.begin(); it != pending_requests_.end(); ++it)
            if (it->second.sent_as_resource && it->second.request_resource_hash == hash) return it;
        return pending_requests_.end();
    };
    if (const auto* p = std::get_if<ev::ResourceProgress>(&event)) {
        // Incoming progress belongs to a response resource. It is given to the first Fetch or List
        // request on that link, in request-id order, and only one progress event is emitted.
        if (!p->outgoing) {
            for (const auto& [id, request] : pending_requests_)
                if (request.link_id == p->link_id && request.kind != GetKind::Acknowledge) {
                    out.events.push_back(te::GetResponseProgress{p->link_id, request.kind,
                                                                 p->progress, p->transfer_size});
                    break;
                }
        } else if (auto it = upload_of(p->link_id); it != in_flight_.end()) {
            out.events.push_back(
                te::UploadProgress{p->link_id, it->second.message_id, p->progress});
        }
    } else if (const auto* c = std::get_if<ev::ResourceCompleted>(&event)) {
        // Incoming completions are skipped here, because a response arrives as ResponseReceived.
        if (!c->outgoing) return;
        if (auto it = upload_of(c->link_id); it != in_flight_.end()) {
            out.events.push_back(te::UploadDelivered{it->second.message_id, c->link_id});
            in_flight_.erase(it);
        }
        // The request body has arrived, so the flag is cleared and its hash stops matching. The
        // request stays pending until its response or timeout.
        if (auto it = request_of(c->resource_hash); it != pending_requests_.end())
            it->second.sent_as_resource = false;
    } else if (const auto* f = std::get_if<ev::ResourceFailed>(&event)) {
        if (!f->outgoing) return;
        if (auto it = upload_of(f->link_id); it != in_flight_.end()) {
            out.events.push_back(te::UploadFailed{UploadFailure::ResourceFailed, f->reason,
                                                  f->link_id, it->second.message_id});
            in_flight_.erase(it);
        }
        // A request body that failed as a resource fails its request.
        if (auto it = request_of(f->resource_hash); it != pending_requests_.end()) {
            out.events.push_back(te::GetRequestFailed{it->second.link_id, it->second.kind});
            pending_requests_.erase(it);
        }
    }
}

TrackerResult<TrackerOutput> PropagationLinkTracker::on_event(
    NodeCore& core, const vorlane_core::NodeEvent& event) {
    TrackerOutput out;
    if (const auto* a = std::get_if<ev::AnnounceReceived>(&event)) {
        // Announces under another name hash, or with app data that does not decode, are ignored.
        if (a->name_hash != propagation_name_hash()) return out;
        auto decoded = decode_node_announce(a->app_data);
        if (!decoded) return out;
        PropagationNodeInfo info{a->destination_hash, std::move(*decoded)};
        // The newest announce replaces any earlier one for that node.
        known_nodes_[a->destination_hash] = info;
        out.events.push_back(te::NodeAnnounced{std::move(info)});
        // An announce may come with a path, so a wanted node's link is opened now.
        if (core.transport.has_path(a->destination_hash))
            if (auto ok = open_if_wanted(core, a->destination_hash, out.output); !ok)
                return std::unexpected(ok.error());
    } else if (const auto* p = std::get_if<ev::PathFound>(&event)) {
        if (auto ok = open_if_wanted(core, p->destination_hash, out.output); !ok)
            return std::unexpected(ok.error());
    } else if (const auto* l = std::get_if<ev::LinkEstablished>(&event)) {
        link_up(core, *l, out);
    } else if (const auto* d = std::get_if<ev::LinkDataReceived>(&event)) {
        auto it = in_flight_.find(d->link_id);
        // Data on a link with an upload in flight ends that upload only when it reads as an
        // invalid-stamp reply. All other data is ignored here.
        if (it != in_flight_.end() && is_invalid_stamp_reply(d->data)) {
            out.events.push_back(te::UploadRejected{it->second.message_id, d->link_id});
            in_flight_.erase(it);
        }
    } else if (const auto* c = std::get_if<ev::LinkClosed>(&event)) {
        link_closed(*c, out);
    } else if (const auto* ok = std::get_if<ev::LinkDeliveryConfirmed>(&event)) {
        auto it = in_flight_.find(ok->link_id);
        // Only a confirmation for the upload's own packet hash ends it, and resource uploads never
        // end this way.
        if (it != in_flight_.end() && !it->second.as_resource &&
            it->second.receipt_hash == ok->packet_hash) {
            out.events.push_back(te::UploadDelivered{it->second.message_id, ok->link_id});
            in_flight_.erase(it);
        }
    } else if (const auto* failed = std::get_if<ev::LinkDeliveryFailed>(&event)) {
        auto it = in_flight_.find(failed->link_id);
        if (it != in_flight_.end() && !it->second.as_resource &&
            it->second.receipt_hash == failed->packet_hash) {
            // A packet that was not delivered fails the upload with reason 0, and the link is
            // closed as well.
            out.events.push_back(te::UploadFailed{UploadFailure::PacketNotDelivered, 0,
                                                  failed->link_id, it->second.message_id});
            in_flight_.erase(it);
            out.output.merge(core.close_link(failed->link_id));
        }
    } else if (std::holds_alternative<ev::ResourceProgress>(event) ||
               std::holds_alternative<ev::ResourceCompleted>(event) ||
               std::holds_alternative<ev::ResourceFailed>(event)) {
        resource_event(event, out);
    } else if (const auto* r = std::get_if<ev::ResponseReceived>(&event)) {
        auto it = pending_requests_.find(r->request_id);
        if (it != pending_requests_.end() && it->second.link_id == r->link_id) {
            // If the link is no longer tracked, the destination stays default-constructed.
            DestinationHash destination;
            if (auto known = link_destination(r->link_id)) destination = *known;
            out.events.push_back(
                te::GetResponseReceived{r->link_id, destination, it->second.kind, r->data});
            pending_requests_.erase(it);
        }
    } else if (const auto* t = std::get_if<ev::RequestTimedOut>(&event)) {
        // A timeout counts only for the same request id on the same link.
        auto it = pending_requests_.find(t->request_id);
        if (it != pending_requests_.end() && it->second.link_id == t->link_id) {
            out.events.push_back(te::GetRequestFailed{t->link_id, it->second.kind});
            pending_requests_.erase(it);
        }
    }
    return out;
}

}  // namespace vorlane_umbel
