/*
 * Runs a propagation sync and the upload of the router's propagated messages on top of its own
 * `PropagationLinkTracker`. `on_event` lets the tracker see each node event first, then passes
 * every resulting tracker event to `handle_tracker_event`. That handler moves the sync through its
 * states (path requested, link establishing, request sent, receiving, complete or a failure) and
 * updates the router's outbound entries. A sync sends a List request, then a Fetch request for the
 * wanted ids, then an Acknowledge of what arrived. `tick` runs `forget_nodes`, `await_path`,
 * `choose_fallback` and `upload_step` in that order, and each upload step handles at most one due
 * outbound entry.
 */
#include "umbel/src/router/propagation_runtime.hpp"

#include <algorithm>
#include <tuple>

#include "core/src/node/node.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_umbel {

namespace te = tracker_event;
namespace ss = sync_state;

namespace {

using Step = std::expected<void, RouterError>;

RouterError transport_error(PropagationUploadError e) {
    return RouterError::propagation_transport(std::move(e));
}

constexpr std::uint8_t byte_of(MessageState s) {
    return static_cast<std::uint8_t>(s);
}

// A new state takes a new change sequence; the same state changes nothing.
bool set_entry_state(UmbelRouter& router, OutboundEntry& entry, MessageState s) {
    // Returning false means no persistence request, and callers then emit no MessageState event
    // either.
    if (entry.state == byte_of(s)) return false;
    entry.state = byte_of(s);
    // The entry takes the counter's current value and the counter moves on by one. For example, a
    // counter at 7 gives the entry change_seq 7 and leaves the counter at 8.
    entry.change_seq = router.change_counter++;
    router.request_persistence();
    return true;
}

void message_state(RouterOutput& out, const MessageId& id, MessageState s) {
    out.events.push_back(router_event::MessageState{id, s});
}

bool is_propagated(const OutboundEntry& e) {
    return e.method == static_cast<std::uint8_t>(DeliveryMethod::Propagated);
}

// The node's stamp cost as its announce gave it, when it fits a stamp cost
// byte.
std::optional<std::uint8_t> announced_cost(const PropagationNodeInfo* info) {
    // A missing node record, or a cost of 256 or more, gives no cost. `upload_step` then treats
    // the node's cost as unknown and asks for its path.
    if (!info || info->announce.stamp_cost >= 256) return std::nullopt;
    return static_cast<std::uint8_t>(info->announce.stamp_cost);
}

}  // namespace

// ---- states
// ------------------------------------------------------------------------------------

void PropagationRuntime::set_state(std::uint8_t s, RouterOutput& out) {
    // Failure states clear the progress and the path deadline even when the state is unchanged. A
    // status event goes out only when the state changes.
    if (ss::is_failure(s)) {
        progress = 0;
        path_deadline_ms.reset();
    }
    if (s == state) return;
    state = s;
    emit_status(out);
}

void PropagationRuntime::emit_status(RouterOutput& out) {
    out.events.push_back(router_event::PropagationSyncState{status()});
}

// PropagationSyncComplete is emitted on every call, while the status event goes out only when the
// state first becomes complete.
void PropagationRuntime::complete(std::uint64_t received_count, std::uint64_t duplicate_count,
                                  RouterOutput& out) {
    received = received_count;
    duplicates = duplicate_count;
    progress = 1.0F;
    if (state != ss::kComplete) {
        state = ss::kComplete;
        emit_status(out);
    }
    out.events.push_back(router_event::PropagationSyncComplete{{received_count, duplicate_count}});
}

std::optional<std::uint64_t> PropagationRuntime::path_wait_deadline() const {
    // The deadline only matters while the sync waits for a path.
    if (state != ss::kPathRequested) return std::nullopt;
    return path_deadline_ms;
}

// Gives a link only when the selected node has an established link that the core still reports as
// Active.
std::optional<LinkId> PropagationRuntime::selected_link(const NodeCore& core) const {
    if (!selected_node) return std::nullopt;
    auto link = tracker.established_link(*selected_node);
    if (!link) return std::nullopt;
    const auto* record = core.get_link(*link);
    if (!record || record->state != vorlane_core::LinkState::Active) return std::nullopt;
    return link;
}

void PropagationRuntime::close_selected(NodeCore& core, RouterOutput& out) {
    // `close_link_to` also makes the node unwanted, so it is not relinked by itself.
    if (selected_node) out.node.merge(tracker.close_link_to(core, *selected_node));
}

// ---- the sync
// ----------------------------------------------------------------------------------

Step PropagationRuntime::start_sync(NodeCore& core, const LinkId& link, RouterOutput& out) {
    // The order is: enter LinkEstablished, identify on the link, then send a List request with an
    // empty get request. If a step fails, its error is returned and the state stays at
    // LinkEstablished.
    path_deadline_ms.reset();
    set_state(ss::kLinkEstablished, out);
    auto identified = tracker.identify(core, link);
    if (!identified) return std::unexpected(transport_error(identified.error()));
    out.node.merge(std::move(*identified));
    auto sent = tracker.send_get(core, link, encode_get_request({}), GetKind::List);
    if (!sent) return std::unexpected(transport_error(sent.error()));
    out.node.merge(std::move(*sent));
    set_state(ss::kRequestSent, out);
    return {};
}

void PropagationRuntime::reply_failed(NodeCore& core, std::optional<ReplyCode> code,
                                      RouterOutput& out) {
    // NoIdentity and NoAccess get their own states. Any other code, or a reply that does not
    // decode, ends as TransferFailed. The link is closed in every case.
    std::uint8_t s = ss::kTransferFailed;
    if (code == ReplyCode::NoIdentity) s = ss::kNoIdentity;
    if (code == ReplyCode::NoAccess) s = ss::kNoAccess;
    set_state(s, out);
    close_selected(core, out);
}

Step PropagationRuntime::list_reply(UmbelRouter& router, NodeCore& core, ByteView response,
                                    RouterOutput& out) {
    auto reply = decode_get_list_reply(response);
    if (!reply) {
        reply_failed(core, std::nullopt, out);
        return {};
    }
    if (const auto* code = std::get_if<ReplyCode>(&*reply)) {
        reply_failed(core, *code, out);
        return {};
    }
    const auto& ids = std::get<std::vector<TransientId>>(*reply);
    // An empty list completes the sync with no Fetch request.
    if (ids.empty()) {
        complete(0, 0, out);
        return {};
    }
    std::vector<TransientId> wants;
    std::vector<TransientId> haves;
    // Ids already delivered are skipped, and they are listed as haves only when `report_haves` is
    // set. `wants_limit` caps the wants: with a limit of 2 and five new ids, only the first two
    // are fetched in this sync.
    for (const auto& id : ids) {
        if (router.delivered_ids.contains(id.bytes)) {
            if (report_haves) haves.push_back(id);
            continue;
        }
        if (wants_limit && wants.size() >= *wants_limit) continue;
        wants.push_back(id);
    }
    const Bytes body = encode_get_request(
        GetRequest{std::move(wants), std::move(haves), GetLimit(std::uint64_t{fetch_limit})});
    // The link can drop between the list and the fetch, and the sync then ends as LinkFailed.
    if (auto link = selected_link(core)) {
        auto sent = tracker.send_get(core, *link, body, GetKind::Fetch);
        if (!sent) return std::unexpected(transport_error(sent.error()));
        out.node.merge(std::move(*sent));
        set_state(ss::kRequestSent, out);
    } else {
        set_state(ss::kLinkFailed, out);
    }
    return {};
}

Step PropagationRuntime::fetch_reply(UmbelRouter& router, NodeCore& core, ByteView response,
                                     double wall_secs, RouterOutput& out) {
    auto reply = decode_get_fetch_reply(response);
    if (!reply) {
        reply_failed(core, std::nullopt, out);
        return {};
    }
    if (const auto* code = std::get_if<ReplyCode>(&*reply)) {
        reply_failed(core, *code, out);
        return {};
    }
    const auto& messages = std::get<std::vector<Bytes>>(*reply);
    std::vector<TransientId> acknowledge;
    std::uint64_t duplicate_count = 0;
    // Every message's transient id is acknowledged, whatever `process_downloaded` does with it.
    // Only messages it reports as true are counted as duplicates.
    for (const auto& m : messages) {
        acknowledge.push_back(transient_id(m));
        // A message that does not decode is skipped; it still counts as received.
        auto processed = process_downloaded(router, core, m, wall_secs, out);
        if (processed && *processed) ++duplicate_count;
    }
    // An empty fetch completes with zero counts and sends no acknowledgement.
    if (messages.empty()) {
        complete(0, 0, out);
        return {};
    }
    if (auto link = selected_link(core)) {
        const Bytes body = encode_get_request(GetRequest{std::nullopt, std::move(acknowledge), {}});
        // The messages are delivered and recorded as such already: a failure here must not take
        // them back from the caller. An acknowledgement that cannot go out (the link still
        // sends the fetch request, whose proof the answer overtook) is one lost on the way: the
        // node keeps the messages, and a later sync passes over them or names them as had.
        if (auto sent = tracker.send_get(core, *link, body, GetKind::Acknowledge))
            out.node.merge(std::move(*sent));
    }
    // The received count is every message in the reply, duplicates included.
    complete(messages.size(), duplicate_count, out);
    return {};
}

Step PropagationRuntime::handle_tracker_event(UmbelRouter& router, NodeCore& core,
                                              const TrackerEvent& event, double wall_secs,
                                              RouterOutput& out) {
    const std::uint64_t now = core.now_ms();
    if (const auto* a = std::get_if<te::NodeAnnounced>(&event)) {
        // Only an announce from the selected node while it waits for a path counts. With a link
        // already Active the sync starts at once; otherwise it waits for NodeLinkEstablished.
        if (a->node.destination != selected_node || state != ss::kPathRequested) return {};
        path_deadline_ms.reset();
        set_state(ss::kLinkEstablishing, out);
        if (auto link = selected_link(core)) return start_sync(core, *link, out);
    } else if (const auto* l = std::get_if<te::NodeLinkEstablished>(&event)) {
        if (l->destination != selected_node) return {};
        // This range check relies on the numeric order of the sync states. Starting the sync on
        // any state from PathRequested through ResponseReceived restarts it on the new link.
        if (state >= ss::kPathRequested && state <= ss::kResponseReceived)
            if (auto ok = start_sync(core, l->link_id, out); !ok) return ok;
        // A new link to the selected node makes every propagated Outbound entry due now, so the
        // next upload step picks them up.
        bool changed = false;
        for (auto& [id, entry] : router.outbound)
            if (is_propagated(entry) && entry.state == byte_of(MessageState::Outbound) &&
                entry.next_attempt_ms != now) {
                entry.next_attempt_ms = now;
                changed = true;
            }
        if (changed) router.request_persistence();
    } else if (const auto* r = std::get_if<te::GetResponseReceived>(&event)) {
        // Only List and Fetch responses move the sync. The response to an acknowledgement is
        // ignored.
        if (r->kind == GetKind::List) return list_reply(router, core, r->response, out);
        if (r->kind == GetKind::Fetch)
            return fetch_reply(router, core, r->response, wall_secs, out);
    } else if (const auto* f = std::get_if<te::GetRequestFailed>(&event)) {
        // A failed acknowledgement leaves the state as it is, but the link is closed on any
        // request failure.
        if (f->kind != GetKind::Acknowledge) set_state(ss::kTransferFailed, out);
        close_selected(core, out);
    } else if (const auto* p = std::get_if<te::GetResponseProgress>(&event)) {
        // Only fetch progress is reported. A status event goes out on entering Receiving, or
        // afterwards whenever the progress or the size changes.
        if (p->kind != GetKind::Fetch) return {};
        const bool changed = progress != p->progress || transfer_size != p->total_size;
        progress = p->progress;
        transfer_size = p->total_size;
        if (state != ss::kReceiving)
            set_state(ss::kReceiving, out);
        else if (changed)
            emit_status(out);
    } else if (const auto* s = std::get_if<te::UploadStarted>(&event)) {
        auto it = router.outbound.find(s->message_id);
        if (it == router.outbound.end()) return {};
        if (set_entry_state(router, it->second, MessageState::Sending))
            message_state(out, s->message_id, MessageState::Sending);
        // The retry deadline makes the entry due again if no outcome arrives in time. A progress
        // of 0.01 marks the upload as started.
        it->second.next_attempt_ms = vorlane_core::sat_add(now, kUploadRetryMs);
        it->second.progress = 0.01F;
        router.request_persistence();
    } else if (const auto* up = std::get_if<te::UploadProgress>(&event)) {
        auto it = router.outbound.find(up->message_id);
        if (it == router.outbound.end()) return {};
        // Maps the transfer's progress from 0..1 onto 0.1..1.0. For example, 0.5 becomes 0.1 +
        // 0.45 = 0.55.
        const float value = 0.1F + 0.9F * std::clamp(up->progress, 0.0F, 1.0F);
        if (it->second.progress != value) {
            it->second.progress = value;
            router.request_persistence();
        }
    } else if (const auto* d = std::get_if<te::UploadDelivered>(&event)) {
        // AwaitingCollection is emitted only when the entry was still queued and is now removed.
        if (router.remove_outbound(d->message_id)) {
            router.request_persistence();
            message_state(out, d->message_id, MessageState::AwaitingCollection);
        }
    } else if (const auto* uf = std::get_if<te::UploadFailed>(&event)) {
        // A link-closed failure needs no close here. The entry goes back to Outbound with a retry
        // delay, and its attempt count is not raised.
        if (uf->failure != UploadFailure::LinkClosed)
            out.node.merge(tracker.close_link(core, uf->link_id));
        auto it = router.outbound.find(uf->message_id);
        if (it == router.outbound.end()) return {};
        set_entry_state(router, it->second, MessageState::Outbound);
        it->second.next_attempt_ms = vorlane_core::sat_add(now, kUploadRetryMs);
        it->second.progress = 0.01F;
        router.request_persistence();
    } else if (const auto* j = std::get_if<te::UploadRejected>(&event)) {
        if (router.remove_outbound(j->message_id)) {
            router.request_persistence();
            message_state(out, j->message_id, MessageState::Rejected);
        }
        // A rejected message is dropped for good, and the link it was rejected on is closed.
        out.node.merge(tracker.close_link(core, j->link_id));
    } else if (const auto* c = std::get_if<te::NodeLinkClosed>(&event)) {
        // A close during the transfer gives TransferFailed, and a close before the link came up
        // gives LinkFailed. After completion the state goes quietly back to Idle, and any other
        // state is left as it is.
        if (c->destination != selected_node) return {};
        if (state >= ss::kLinkEstablished && state <= ss::kResponseReceived) {
            set_state(ss::kTransferFailed, out);
        } else if (state == ss::kPathRequested || state == ss::kLinkEstablishing) {
            set_state(ss::kLinkFailed, out);
        } else if (state == ss::kComplete) {
            state = ss::kIdle;
            progress = 0;
            transfer_size.reset();
            emit_status(out);
        }
    }
    return {};
}

std::expected<RouterOutput, RouterError> PropagationRuntime::on_event(UmbelRouter& router,
                                                                      NodeCore& core,
                                                                      const NodeEvent& event,
                                                                      double wall_secs) {
    // If the tracker fails, the error is returned before anything in the router changes.
    auto tracked = tracker.on_event(core, event);
    if (!tracked) return std::unexpected(transport_error(tracked.error()));
    RouterOutput out;
    // A path for the selected node moves the sync to LinkEstablishing before the tracker events
    // are handled. That way a link coming up in the same batch finds it in range.
    if (const auto* p = std::get_if<vorlane_core::node_event::PathFound>(&event);
        p && p->destination_hash == selected_node && state == ss::kPathRequested) {
        path_deadline_ms.reset();
        set_state(ss::kLinkEstablishing, out);
    }
    out.node.merge(std::move(tracked->output));
    // The first tracker event that fails stops the loop and discards `out`. Changes already made
    // to router entries stay.
    for (const auto& e : tracked->events)
        if (auto ok = handle_tracker_event(router, core, e, wall_secs, out); !ok)
            return std::unexpected(ok.error());
    return out;
}

// ---- the tick
// ------------------------------------------------------------------------------------

void PropagationRuntime::forget_nodes(NodeCore& core, RouterOutput& out) {
    // Nodes whose identity or cached announce the storage has dropped are forgotten, and their
    // path is asked for again, which can bring a fresh announce. They are collected first because
    // `forget_node` erases from the map being walked.
    std::vector<DestinationHash> gone;
    for (const auto& [hash, info] : tracker.known_nodes())
        if (!core.transport.storage.get_known_identity(hash) ||
            !core.transport.storage.get_cached_announce(hash))
            gone.push_back(hash);
    for (const auto& hash : gone) {
        tracker.forget_node(hash);
        out.node.merge(core.request_path(hash));
    }
}

Step PropagationRuntime::await_path(NodeCore& core, RouterOutput& out) {
    if (state != ss::kPathRequested) return {};
    if (!selected_node) {
        set_state(ss::kFailed, out);
        return {};
    }
    const std::uint64_t now = core.now_ms();
    // Once the path exists the link is ensured. Its output is merged before any sync step.
    if (core.transport.has_path(*selected_node)) {
        path_deadline_ms.reset();
        set_state(ss::kLinkEstablishing, out);
        auto linked = tracker.ensure_link(core, *selected_node);
        if (!linked) return std::unexpected(transport_error(linked.error()));
        out.node.merge(std::move(*linked));
        // A link that is already up brings no establishment event to start the sync
        // on.
        if (auto link = selected_link(core)) return start_sync(core, *link, out);
        return {};
    }
    // With no deadline set, the wait continues until a path arrives.
    if (!path_deadline_ms) return {};
    if (now < *path_deadline_ms) {
        // The node's next deadline becomes the earlier of itself and this deadline, so a tick runs
        // again when the wait runs out.
        auto& d = out.node.next_deadline_ms;
        d = d ? std::min(*d, *path_deadline_ms) : *path_deadline_ms;
        return {};
    }
    // When the deadline passes, the link is closed and the sync ends as NoPath.
    path_deadline_ms.reset();
    close_selected(core, out);
    set_state(ss::kNoPath, out);
    return {};
}

void PropagationRuntime::choose_fallback(UmbelRouter& router, NodeCore& core) {
    // A fallback is chosen only when the selected node has no path entry at all.
    if (!selected_node || core.transport.path_entry(*selected_node)) return;
    std::optional<DestinationHash> best;
    std::tuple<std::uint8_t, std::uint64_t, std::uint64_t> best_key{};
    for (const auto& [hash, info] : tracker.known_nodes()) {
        if (hash == *selected_node || !info.announce.node_enabled) continue;
        if (!core.transport.has_path(hash)) continue;
        const auto path = core.transport.path_entry(hash);
        // Candidates are enabled known nodes with a path, compared by (hops, peering cost, stamp
        // cost) in that order. For example, (2, 5, 8) wins over (3, 0, 0). A missing path entry
        // counts as 0 hops.
        const auto key = std::make_tuple(path ? path->hops : std::uint8_t{0},
                                         info.announce.peering_cost, info.announce.stamp_cost);
        // Map order breaks the remaining ties by the smaller hash.
        if (!best || key < best_key) {
            best = hash;
            best_key = key;
        }
    }
    if (!best) return;
    selected_node = best;
    // The switch resets the sync to Idle without emitting a status event, so no sync runs on the
    // new node until one is started.
    state = ss::kIdle;
    progress = 0;
    received = 0;
    duplicates = 0;
    transfer_size.reset();
    path_deadline_ms.reset();
    wants_limit.reset();
    const std::uint64_t now = core.now_ms();
    // Stamps made for the old node's cost no longer hold, so each propagated entry loses its stamp
    // and cost, goes back to Outbound and is due now.
    for (auto& [id, entry] : router.outbound) {
        if (!is_propagated(entry)) continue;
        if (entry.propagation_payload) {
            entry.propagation_payload->stamp_cost.reset();
            entry.propagation_payload->stamp.reset();
            entry.change_seq = router.change_counter++;
        }
        set_entry_state(router, entry, MessageState::Outbound);
        entry.next_attempt_ms = now;
    }
    router.request_persistence();
}

void PropagationRuntime::fail_entry(UmbelRouter& router, const MessageId& id, RouterOutput& out) {
    // Failed is emitted whether or not the removal found the entry.
    router.remove_outbound(id);
    router.request_persistence();
    message_state(out, id, MessageState::Failed);
}

Step PropagationRuntime::upload_step(UmbelRouter& router, NodeCore& core, double wall_secs,
                                     RouterOutput& out) {
    if (!selected_node) return {};
    const DestinationHash node = *selected_node;
    const std::uint64_t now = core.now_ms();
    const auto established = tracker.established_link(node);
    // While an upload is in flight on the node's link, no other one starts.
    if (established && tracker.in_flight_message(*established)) return {};

    // The first due propagated entry in map order is taken, whatever its state, including a
    // Sending entry whose retry time has passed.
    auto it = std::find_if(router.outbound.begin(), router.outbound.end(), [&](const auto& e) {
        return is_propagated(e.second) && e.second.next_attempt_ms <= now;
    });
    if (it == router.outbound.end()) return {};
    const MessageId id = it->first;
    OutboundEntry& entry = it->second;

    if (entry.attempts > kMaxUploadAttempts) {
        fail_entry(router, id, out);
        return {};
    }
    // A nonzero delivery stamp cost with no stamp on the message asks the owner for a stamp, and
    // the entry is retried later.
    if (auto cost = router.outbound_stamp_cost(entry.destination, wall_secs);
        cost && *cost != 0 && !entry.message.stamp) {
        entry.next_attempt_ms = vorlane_core::sat_add(now, kUploadBusyRetryMs);
        router.request_persistence();
        out.events.push_back(router_event::StampPending{DeliveryStampRequest{id, *cost}});
        return {};
    }

    const auto node_cost = announced_cost(tracker.node_info(node));
    if (!entry.propagation_payload) {
        // Everything in the packed message after its first 16 bytes (or nothing, if it is shorter)
        // is encrypted for the destination. If that fails, the destination's path is asked for and
        // no attempt is counted.
        const Bytes packed = entry.message.pack();
        const ByteView body = ByteView(packed).subspan(std::min<std::size_t>(16, packed.size()));
        auto encrypted = core.encrypt_for_destination(entry.destination, body);
        if (!encrypted) {
            entry.next_attempt_ms = vorlane_core::sat_add(now, kUploadMissingRetryMs);
            out.node.merge(core.request_path(entry.destination));
            router.request_persistence();
            return {};
        }
        // The payload is the destination hash bytes followed by the ciphertext, and its transient
        // id is taken over the whole payload.
        Bytes umbel_data(entry.destination.bytes.begin(), entry.destination.bytes.end());
        umbel_data.insert(umbel_data.end(), encrypted->begin(), encrypted->end());
        PropagationPayload payload{.umbel_data = umbel_data,
                                   .prepared_at = wall_secs,
                                   .transient_id = transient_id(umbel_data),
                                   .stamp_cost = node_cost,
                                   .stamp = std::nullopt};
        // Persistence is requested only when `set_propagation_payload` returns true.
        if (entry.set_propagation_payload(std::move(payload), router.change_counter))
            router.request_persistence();
    } else if (entry.propagation_payload->stamp_cost != node_cost) {
        entry.propagation_payload->stamp_cost = node_cost;
        entry.propagation_payload->stamp.reset();
        entry.change_seq = router.change_counter++;
        router.request_persistence();
    }
    PropagationPayload& payload = *entry.propagation_payload;

    // With no cost known, the attempt is counted and the node's path is asked for. If no announce
    // has been seen, the known path is dropped first so that the request goes out. The count stops
    // at 255.
    if (!payload.stamp_cost) {
        // No announce of the node seen: ask for its path, which brings one.
        if (!tracker.node_info(node) && core.transport.has_path(node))
            core.transport.drop_path(node);
        if (entry.attempts < 255) ++entry.attempts;
        if (entry.attempts > kMaxUploadAttempts) {
            fail_entry(router, id, out);
            return {};
        }
        entry.next_attempt_ms = vorlane_core::sat_add(now, kUploadMissingRetryMs);
        out.node.merge(core.request_path(node));
        router.request_persistence();
        return {};
    }
    // Without a stamp, the owner is asked for one. `attach_propagation_stamp` then makes the entry
    // due again.
    if (!payload.stamp) {
        entry.next_attempt_ms = vorlane_core::sat_add(now, kUploadBusyRetryMs);
        out.events.push_back(router_event::PropagationStampPending{
            PropagationStampRequest{id, payload.transient_id, *payload.stamp_cost}});
        return {};
    }
    const auto link = selected_link(core);
    // With no Active link, the attempt is counted and a link is ensured. The entry is retried
    // after `kUploadMissingRetryMs`.
    if (!link) {
        if (entry.attempts < 255) ++entry.attempts;
        if (entry.attempts > kMaxUploadAttempts) {
            fail_entry(router, id, out);
            return {};
        }
        entry.next_attempt_ms = vorlane_core::sat_add(now, kUploadMissingRetryMs);
        router.request_persistence();
        auto linked = tracker.ensure_link(core, node);
        if (!linked) return std::unexpected(transport_error(linked.error()));
        out.node.merge(std::move(*linked));
        return {};
    }

    Bytes body = encode_upload(payload.umbel_data, *payload.stamp, payload.prepared_at);
    using Kind = PropagationUploadError::Kind;
    // Errors that only mean the link is busy lead to a short retry instead of being returned.
    auto busy = [](const PropagationUploadError& e) {
        const auto* resource = std::get_if<vorlane_core::ResourceError>(&e.detail);
        return e.kind == Kind::UploadInProgress ||
               (e.kind == Kind::Resource && resource &&
                resource->kind == vorlane_core::ResourceErrorKind::TransferInProgress);
    };
    // A resource-sized body can be handed to the router to build off the node thread. Only one
    // build per message is queued, and the entry is requeued meanwhile so that it is not picked
    // again at once.
    if (router.defer_resource_build && body.size() >= kUploadResourceThreshold) {
        if (router.has_build_pending(id)) {
            router.requeue_outbound(id, vorlane_core::sat_add(now, kUploadRetryMs));
            return {};
        }
        auto plan = tracker.plan_upload(core, *link, id, body.size());
        if (!plan) {
            if (!busy(plan.error())) return std::unexpected(transport_error(plan.error()));
            router.requeue_outbound(id, vorlane_core::sat_add(now, kUploadBusyRetryMs));
            return {};
        }
        router.queue_resource_build(id, plan->as_resource ? 1 : 0, std::move(body));
        out.events.push_back(router_event::ResourceBuildPending{id});
        router.requeue_outbound(id, vorlane_core::sat_add(now, kUploadRetryMs));
        return {};
    }

    // The UploadStarted events are handled right away, so the entry becomes Sending within this
    // step.
    auto sent = tracker.send_upload(core, *link, id, body);
    if (sent) {
        out.node.merge(std::move(sent->output));
        for (const auto& e : sent->events)
            if (auto ok = handle_tracker_event(router, core, e, wall_secs, out); !ok) return ok;
        return {};
    }
    const PropagationUploadError& e = sent.error();
    const auto* send_error = std::get_if<vorlane_core::NodeSendError>(&e.detail);
    // A busy link retries after the short delay, and a pacing delay retries at the time the core
    // gives. Link, resource and send errors close the link and retry. Any other error is returned.
    if (busy(e) || (send_error && send_error->kind == vorlane_core::NodeSendErrorKind::Busy)) {
        router.requeue_outbound(id, vorlane_core::sat_add(now, kUploadBusyRetryMs));
    } else if (send_error && send_error->kind == vorlane_core::NodeSendErrorKind::PacingDelay) {
        router.requeue_outbound(id, send_error->ready_at_ms);
    } else if (e.kind == Kind::LinkUnavailable || e.kind == Kind::Resource ||
               e.kind == Kind::Send) {
        out.node.merge(tracker.close_link(core, *link));
        router.requeue_outbound(id, vorlane_core::sat_add(now, kUploadRetryMs));
    } else {
        return std::unexpected(transport_error(e));
    }
    return {};
}

std::expected<RouterOutput, RouterError> PropagationRuntime::tick(UmbelRouter& router,
                                                                  NodeCore& core,
                                                                  double wall_secs) {
    RouterOutput out;
    // Stale nodes are forgotten first, so the fallback choice and the upload step only see nodes
    // whose identity and announce are still stored.
    forget_nodes(core, out);
    if (auto ok = await_path(core, out); !ok) return std::unexpected(ok.error());
    choose_fallback(router, core);
    if (auto ok = upload_step(router, core, wall_secs, out); !ok)
        return std::unexpected(ok.error());
    return out;
}

// ---- entry points for the router's owner
// --------------------------------------------------------

PropagationRuntime* propagation_runtime(UmbelRouter& router) {
    // Null when the router has no propagation part or it is of another type.
    return dynamic_cast<PropagationRuntime*>(router.propagation.get());
}

std::expected<RouterOutput, RouterError> start_propagation_sync(UmbelRouter& router, NodeCore& core,
                                                                const DestinationHash& node,
                                                                const SyncOptions& options) {
    // The runtime is created on first use, presenting the router's delivery destination on its
    // links.
    if (!propagation_runtime(router))
        router.propagation = std::make_unique<PropagationRuntime>(router.delivery_hash());
    auto* runtime = propagation_runtime(router);
    runtime->selected_node = node;
    runtime->wants_limit = options.wants_limit;
    runtime->fetch_limit = options.fetch_limit_kb;
    runtime->report_haves = options.report_haves;
    runtime->received = 0;
    runtime->duplicates = 0;
    runtime->transfer_size.reset();
    RouterOutput out;
    runtime->progress = 0;
    // A sync started while the last one was still running, or after it, starts
    // afresh.
    if (runtime->state != sync_state::kIdle) runtime->set_state(sync_state::kIdle, out);
    runtime->set_state(sync_state::kPathRequested, out);
    runtime->path_deadline_ms = vorlane_core::sat_add(core.now_ms(), options.path_wait_ms);
    // An Active link to the node already exists, so no establishment event will come, and the sync
    // starts at once.
    if (auto link = runtime->tracker.established_link(node)) {
        const auto* record = core.get_link(*link);
        if (record && record->state == vorlane_core::LinkState::Active) {
            if (auto ok = runtime->start_sync(core, *link, out); !ok)
                return std::unexpected(ok.error());
            return router.finish_output(std::move(out));
        }
    }
    auto linked = runtime->tracker.ensure_link(core, node);
    if (!linked) return std::unexpected(RouterError::propagation_transport(linked.error()));
    out.node.merge(std::move(*linked));
    // With a path already known, the link is being opened, so the path deadline no longer applies.
    if (core.transport.has_path(node)) {
        runtime->path_deadline_ms.reset();
        runtime->set_state(sync_state::kLinkEstablishing, out);
    }
    router.apply_deadline(out);
    return router.finish_output(std::move(out));
}

std::expected<void, RouterError> attach_propagation_stamp(UmbelRouter& router,
                                                          const PropagationStampRequest& request,
                                                          const PropagationStamp& stamp,
                                                          std::uint64_t now_ms) {
    // A request that no longer matches the entry is refused as stale. That is the case when the
    // entry is gone, has no payload, or its transient id or cost has changed since the request, as
    // after a fallback or a new announce.
    auto it = router.outbound.find(request.message_id);
    if (it == router.outbound.end() || !it->second.propagation_payload ||
        it->second.propagation_payload->transient_id != request.transient_id ||
        it->second.propagation_payload->stamp_cost != request.target_cost)
        return std::unexpected(RouterError::plain(RouterError::Kind::StaleStampRequest));
    auto& payload = *it->second.propagation_payload;
    payload.stamp = stamp;
    it->second.change_seq = router.change_counter++;
    // The stamped entry becomes due now, so the next upload step sends it.
    it->second.next_attempt_ms = now_ms;
    router.request_persistence();
    return {};
}

}  // namespace vorlane_umbel
