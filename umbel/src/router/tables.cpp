// The router's tables: registries with their capacity and expiry, the clock-jump correction,
// inbound acceptance, outcome application and the outbound queue's bookkeeping.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/src/saturating.hpp"
#include "umbel/src/router/router.hpp"

namespace vorlane_umbel {

namespace {

using vorlane_core::sat_add;

// Lets `finish_output` find PersistenceRequested events among the router's events.
bool is_persistence(const RouterEvent& e) {
    return std::holds_alternative<router_event::PersistenceRequested>(e);
}

// The one eviction rule of the id registries and the stamp costs: a present key takes the new
// time; a new key at capacity pushes out the oldest (the first in key order among equals).
template <class Map, class Value, class TimeOf>
bool remember_in(Map& map, std::uint64_t capacity, const typename Map::key_type& key, Value value,
                 TimeOf time_of) {
    // A capacity of 0 stores nothing and returns false, so the caller never sets
    // `persist_requested`.
    if (capacity == 0) return false;
    auto it = map.find(key);
    // A present key takes the new value; it reports a change only when the value differs, so
    // re-remembering an id at the same time asks for no persistence.
    if (it != map.end()) {
        const bool changed = !(it->second == value);
        it->second = value;
        return changed;
    }
    // Linear scan for the oldest time; the strict `<` keeps the first key in map order among ties,
    // e.g. times {a:5, b:3, c:3} evict b.
    if (map.size() >= capacity) {
        auto oldest = map.begin();
        for (auto i = map.begin(); i != map.end(); ++i)
            if (time_of(i->second) < time_of(oldest->second)) oldest = i;
        map.erase(oldest);
    }
    // After an eviction the map stays at its capacity; the result is true because a key was added.
    map.emplace(key, value);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Outputs and deadlines.

void UmbelRouter::merge_output(RouterOutput& into, RouterOutput other) {
    // The other output's node actions merge into `into`, and its events are appended after the
    // existing ones, keeping their order.
    into.node.merge(std::move(other.node));
    into.events.insert(into.events.end(), std::make_move_iterator(other.events.begin()),
                       std::make_move_iterator(other.events.end()));
}

// Keeps only the first PersistenceRequested event and drops the rest, e.g. [P, Received, P]
// becomes [P, Received]. If `persist_requested` is set and no such event was present, one is
// appended. Because the flag is never cleared, every finished output after the first request
// carries exactly one.
RouterOutput UmbelRouter::finish_output(RouterOutput output) const {
    bool seen = false;
    std::erase_if(output.events, [&seen](const RouterEvent& e) {
        if (!is_persistence(e)) return false;
        if (!seen) {
            seen = true;
            return false;
        }
        return true;
    });
    if (persist_requested && !seen)
        output.events.emplace_back(router_event::PersistenceRequested{});
    return output;
}

// The earliest of all outbound attempt times, the processing time and the propagation client's
// path-wait deadline; none when there is none of these.
std::optional<std::uint64_t> UmbelRouter::next_deadline() const {
    std::optional<std::uint64_t> d;
    auto lower = [&d](std::uint64_t v) {
        if (!d || v < *d) d = v;
    };
    for (const auto& [_, entry] : outbound)
        lower(entry.next_attempt_ms);
    // The processing time counts only while the outbound queue has entries, so an empty queue adds
    // no wake-up of its own.
    if (!outbound.empty()) lower(next_processing_ms);
    if (propagation)
        if (auto wait = propagation->path_wait_deadline()) lower(*wait);
    return d;
}

// Only lowers the node's deadline: with a node deadline of 5000 ms, a router deadline of 3000
// replaces it, while 7000 leaves it.
void UmbelRouter::apply_deadline(RouterOutput& output) const {
    auto d = next_deadline();
    if (!d) return;
    if (!output.node.next_deadline_ms || *d < *output.node.next_deadline_ms)
        output.node.next_deadline_ms = *d;
}

// ---------------------------------------------------------------------------------------------
// Clock and expiry.

void UmbelRouter::correct_clock_jump(std::uint64_t now_ms, double w) {
    // Compares how far the wall clock moved with how far the monotonic clock moved since the last
    // call. Example: reference (1000 s, 10000 ms), now 20000 ms and w = 1200 give elapsed 10 and
    // drift 190, above 60, so every stored time moves forward 190 s.
    if (clock_reference) {
        const auto [w0, m0] = *clock_reference;
        // A monotonic clock read below the reference counts as no time elapsed instead of wrapping
        // the unsigned difference.
        const double elapsed = now_ms < m0 ? 0.0 : static_cast<double>(now_ms - m0) / 1000.0;
        const double drift = (w - w0) - elapsed;
        if (std::fabs(drift) > kClockJumpSecs) {
            // Shifted times are capped at the current wall time, so no record lands in the future.
            auto shift = [drift, w](double& t) { t = std::min(t + drift, w); };
            for (auto& [_, t] : delivered_ids)
                shift(t);
            for (auto& [_, t] : processed_transient_ids)
                shift(t);
            for (auto& [_, rec] : outbound_stamp_costs)
                shift(rec.learned_at);
            // Persistence is asked for only when some registry actually held times that were
            // shifted.
            if (!delivered_ids.empty() || !processed_transient_ids.empty() ||
                !outbound_stamp_costs.empty())
                persist_requested = true;
        }
    }
    // The reference is replaced on every call, jump or not, including the first call, which has
    // nothing to compare.
    clock_reference = std::pair{w, now_ms};
}

// Detects removals by comparing sizes before and after. A record goes only when it is strictly
// older than its limit; processed transient ids use the same 180-day limit as delivered ids.
// Ticket expiry reports its own change.
bool UmbelRouter::expire(double t) {
    const std::size_t costs = outbound_stamp_costs.size();
    const std::size_t delivered = delivered_ids.size();
    const std::size_t processed = processed_transient_ids.size();
    std::erase_if(outbound_stamp_costs,
                  [t](const auto& kv) { return t - kv.second.learned_at > kStampCostMaxAgeSecs; });
    std::erase_if(delivered_ids,
                  [t](const auto& kv) { return t - kv.second > kDeliveredIdMaxAgeSecs; });
    std::erase_if(processed_transient_ids,
                  [t](const auto& kv) { return t - kv.second > kDeliveredIdMaxAgeSecs; });
    const bool tickets_changed = tickets.expire_tickets(t);
    const bool changed = tickets_changed || costs != outbound_stamp_costs.size() ||
                         delivered != delivered_ids.size() ||
                         processed != processed_transient_ids.size();
    if (changed) persist_requested = true;
    return changed;
}

// ---------------------------------------------------------------------------------------------
// Registries.

void UmbelRouter::remember_id(const vorlane_core::Hash32& id, IdRegistry registry, double t) {
    // The registry picks both the map and its capacity; both maps share the `remember_in` eviction
    // rule.
    auto& map = registry == IdRegistry::Delivered ? delivered_ids : processed_transient_ids;
    const std::uint64_t cap =
        registry == IdRegistry::Delivered ? max_delivered_ids : max_processed_transient_ids;
    if (remember_in(map, cap, id, t, [](double v) { return v; })) persist_requested = true;
}

// Looks only in the delivered-id registry, keyed by the id's raw bytes.
bool UmbelRouter::has_delivered_id(const MessageId& id) const {
    return delivered_ids.contains(id.bytes);
}

void UmbelRouter::remember_stamp_cost(const DestinationHash& destination, StampCostRecord record) {
    if (remember_in(outbound_stamp_costs, max_stamp_costs, destination, record,
                    [](const StampCostRecord& r) { return r.learned_at; }))
        persist_requested = true;
}

// A record older than 45 days is ignored here even before `expire` removes it. A record that is
// not marked present, or whose cost is 0 or 255, gives none. Example: cost 8 learned ten days ago
// gives 8.
std::optional<std::uint8_t> UmbelRouter::outbound_stamp_cost(const DestinationHash& destination,
                                                             double t) const {
    auto it = outbound_stamp_costs.find(destination);
    if (it == outbound_stamp_costs.end()) return std::nullopt;
    if (t - it->second.learned_at > kStampCostMaxAgeSecs) return std::nullopt;
    if (!it->second.present || it->second.cost < 1 || it->second.cost > 254) return std::nullopt;
    return it->second.cost;
}

// ---------------------------------------------------------------------------------------------
// The outbound queue.

bool OutboundEntry::set_propagation_payload(PropagationPayload payload,
                                            std::uint64_t& change_counter) {
    // Equality uses the defaulted field-by-field comparison; the entry takes the counter's value
    // before it is incremented.
    if (propagation_payload && *propagation_payload == payload) return false;
    propagation_payload = std::move(payload);
    change_seq = change_counter++;
    return true;
}

std::optional<OutboundEntry> UmbelRouter::remove_outbound(const MessageId& id) {
    // The pending-build mark is cleared even when the id is no longer queued.
    build_pending.erase(id);
    auto it = outbound.find(id);
    if (it == outbound.end()) return std::nullopt;
    OutboundEntry entry = std::move(it->second);
    outbound.erase(it);
    return entry;
}

void UmbelRouter::requeue_outbound(const MessageId& id, std::uint64_t next_attempt_ms) {
    auto it = outbound.find(id);
    if (it == outbound.end()) return;
    auto& e = it->second;
    // `change_seq` advances only on a real state change. The attempt time, progress reset to 0.01
    // and the persistence request happen whenever the entry exists.
    if (e.state != static_cast<std::uint8_t>(MessageState::Outbound)) {
        e.state = static_cast<std::uint8_t>(MessageState::Outbound);
        e.change_seq = change_counter++;
    }
    e.next_attempt_ms = next_attempt_ms;
    e.progress = 0.01f;
    persist_requested = true;
}

void UmbelRouter::queue_resource_build(const MessageId& id, std::uint8_t transfer_plan,
                                       Bytes body) {
    auto it = outbound.find(id);
    // No job and no pending mark are recorded for an unknown id.
    if (it == outbound.end()) return;  // the bytes go with `body`
    // The job records the router's current build generation and the entry's change sequence at the
    // time it was queued.
    resource_build_jobs.push_back(ResourceBuildJob{id, transfer_plan, std::move(body),
                                                   build_generation, it->second.change_seq});
    build_pending.insert(id);
}

bool UmbelRouter::has_build_pending(const MessageId& id) const {
    return build_pending.contains(id);
}

// ---------------------------------------------------------------------------------------------
// Inbound.

void UmbelRouter::receive_message(Message message, RouterOutput& output, double t) {
    // Only messages with a valid signature pass through tickets and the stamp requirement; all
    // others go straight to `accept_inbound`, where an invalid signature is reported.
    if (message.verification == VerificationState::Valid) {
        if (tickets.store_received(message, t, max_tickets)) persist_requested = true;
        if (inbound_stamp_requirement && inbound_stamp_requirement->first &&
            inbound_stamp_requirement->second != 0) {
            // A missing stamp becomes an empty view, which cannot validate and, being shorter than
            // 32 bytes, ends in InvalidStamp.
            const ByteView stamp = message.stamp ? ByteView(*message.stamp) : ByteView();
            if (!tickets.ticket_validates(message.source_hash, message.message_id, stamp, t)) {
                // A 32-byte stamp with room in the queue is deferred: the message and its receive
                // time wait in `inbound_stamp_queue`, and an InboundStampPending event carries the
                // target cost. Otherwise the message is dropped with InvalidStamp.
                if (stamp.size() == 32 && inbound_stamp_queue.size() < max_inbound_stamp_queue) {
                    InboundStampRequest request;
                    request.message_id = message.message_id;
                    std::copy(stamp.begin(), stamp.end(), request.stamp.begin());
                    request.target_cost = inbound_stamp_requirement->second;
                    inbound_stamp_queue.emplace_back(std::move(message), t);
                    output.events.emplace_back(router_event::InboundStampPending{request});
                    return;
                }
                output.events.emplace_back(router_event::InvalidStamp{message.message_id});
                return;
            }
        }
    }
    accept_inbound(std::move(message), output, t);
}

void UmbelRouter::accept_inbound(Message message, RouterOutput& output, double t) {
    // The checks run in this order: a message from an ignored source is dropped with no event at
    // all, even when its signature is invalid or it is a duplicate.
    if (ignored_sources.contains(message.source_hash)) return;
    if (message.verification == VerificationState::Invalid) {
        output.events.emplace_back(router_event::InvalidSignature{message.message_id});
        return;
    }
    if (has_delivered_id(message.message_id)) {
        output.events.emplace_back(router_event::Duplicate{message.message_id.bytes});
        return;
    }
    // The id is remembered before the event is emitted, so a second copy of the same message
    // yields Duplicate.
    remember_id(message.message_id.bytes, IdRegistry::Delivered, t);
    output.events.emplace_back(router_event::MessageReceived{std::move(message)});
}

void UmbelRouter::apply_delivery_outcome(DeliveryOutcome outcome, std::uint64_t now_ms,
                                         RouterOutput& output, double t) {
    namespace o = delivery_outcome;
    // Outcomes for ids no longer in the queue find no entry and change nothing.
    auto entry_of = [this](const MessageId& id) -> OutboundEntry* {
        auto it = outbound.find(id);
        return it == outbound.end() ? nullptr : &it->second;
    };
    // Setting the state an entry already has is a no-op: the change sequence and persistence are
    // touched only on real transitions.
    auto set_state = [this](OutboundEntry& e, MessageState s) {
        const auto b = static_cast<std::uint8_t>(s);
        if (e.state == b) return;
        e.state = b;
        e.change_seq = change_counter++;
        persist_requested = true;
    };
    if (auto* r = std::get_if<o::Received>(&outcome)) {
        receive_message(std::move(r->message), output, t);
    } else if (auto* rejected = std::get_if<o::Rejected>(&outcome)) {
        output.events.emplace_back(
            router_event::InboundRejected{rejected->method, rejected->reason});
    } else if (auto* l = std::get_if<o::LinkUp>(&outcome)) {
        // A new link to a destination brings forward its Outbound entries that are scheduled later
        // than now and that travel over a link (representation 1 or 2). Entries already due,
        // opportunistic ones, or entries with an unsupported method stay as they are. The event is
        // emitted either way.
        bool any = false;
        if (l->destination) {
            for (auto& [id, e] : outbound) {
                if (e.destination != *l->destination ||
                    e.state != static_cast<std::uint8_t>(MessageState::Outbound) ||
                    e.next_attempt_ms <= now_ms)
                    continue;
                auto rep = delivery_representation(e);
                if (!rep || *rep == 0) continue;
                e.next_attempt_ms = now_ms;
                any = true;
            }
        }
        if (any) {
            // Pulls processing forward so the brought-forward entries are handled now rather than
            // at the next regular interval.
            next_processing_ms = std::min(next_processing_ms, now_ms);
            persist_requested = true;
        }
        output.events.emplace_back(
            router_event::DirectLinkEstablished{l->destination, l->link_id, l->is_initiator});
    } else if (std::holds_alternative<o::AnnounceHeard>(outcome)) {
        // The announce's data is read by the event handler itself.
    } else if (auto* s = std::get_if<o::Sent>(&outcome)) {
        if (auto* e = entry_of(s->message_id)) set_state(*e, MessageState::Sent);
    } else if (auto* p = std::get_if<o::Progress>(&outcome)) {
        // Equal progress changes nothing and asks for no persistence.
        if (auto* e = entry_of(p->message_id); e && e->progress != p->progress) {
            e->progress = p->progress;
            persist_requested = true;
        }
    } else if (auto* f = std::get_if<o::MethodFallback>(&outcome)) {
        output.events.emplace_back(router_event::DeliveryMethodFallback{f->message_id, f->requested,
                                                                        f->chosen, f->packed_len});
    } else if (auto* d = std::get_if<o::Delivered>(&outcome)) {
        // Only a message still in the queue is recorded with the tickets and reported Delivered.
        if (auto removed = remove_outbound(d->message_id)) {
            persist_requested = true;
            tickets.record_delivered_message(removed->message, t);
            output.events.emplace_back(
                router_event::MessageState{d->message_id, MessageState::Delivered});
        }
    } else if (auto* refused = std::get_if<o::RejectedByRecipient>(&outcome)) {
        if (remove_outbound(refused->message_id)) {
            persist_requested = true;
            output.events.emplace_back(
                router_event::MessageState{refused->message_id, MessageState::Rejected});
        }
    } else if (auto* failed = std::get_if<o::Failed>(&outcome)) {
        // The retry is scheduled 10 s after the entry's previous attempt time, not after now,
        // saturating: 50000 ms becomes 60000. Persistence is requested even when the state was
        // already Outbound.
        if (auto* e = entry_of(failed->message_id)) {
            e->next_attempt_ms = sat_add(e->next_attempt_ms, kDeliveryRetryMs);
            persist_requested = true;
            set_state(*e, MessageState::Outbound);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The sending side's choices and link bookkeeping.

std::expected<std::uint8_t, DeliveryError> UmbelRouter::delivery_representation(
    const OutboundEntry& entry) {
    // Any method byte above Direct's value is refused before the message is packed.
    if (entry.method > static_cast<std::uint8_t>(DeliveryMethod::Direct))
        return std::unexpected(DeliveryError::plain(DeliveryError::Kind::UnsupportedMethod));
    // The message is packed on every call to measure its length.
    const std::uint64_t len = entry.message.pack().size();
    // Opportunistic at 400 bytes gives 0; at 408 it gives 1, because the limit itself is excluded;
    // 431 gives 1 and 432 gives 2. Direct always gives 1 or 2.
    if (entry.method == static_cast<std::uint8_t>(DeliveryMethod::Opportunistic) &&
        len < kOpportunisticLimit)
        return 0;
    return len <= kLinkPacketMax ? 1 : 2;
}

std::optional<DeliveryOutcome> UmbelRouter::method_fallback(DeliveryMethod requested,
                                                            std::uint8_t representation,
                                                            const MessageId& id,
                                                            std::uint64_t packed_len) {
    // Any representation other than 1 or 2 counts as opportunistic.
    const DeliveryMethod chosen = (representation == 1 || representation == 2)
                                      ? DeliveryMethod::Direct
                                      : DeliveryMethod::Opportunistic;
    if (chosen == requested) return std::nullopt;
    return delivery_outcome::MethodFallback{id, requested, chosen, packed_len};
}

// Clears every table that refers to the link; `destination_links` is searched by value. Each
// sending-side transfer bound to the link becomes a Failed outcome with the given reason, so
// applying it reschedules the message.
void UmbelRouter::forget_link(const LinkId& link_id, std::uint8_t reason,
                              std::vector<DeliveryOutcome>& outcomes) {
    delivery_links.erase(link_id);
    link_destinations.erase(link_id);
    std::erase_if(destination_links, [&](const auto& kv) { return kv.second == link_id; });
    segment_buffers.erase(link_id);
    std::erase_if(incoming_transfers, [&](const auto& kv) { return kv.second.link_id == link_id; });
    if (auto it = link_transfers.find(link_id); it != link_transfers.end()) {
        for (const auto& tr : it->second)
            outcomes.emplace_back(delivery_outcome::Failed{tr.message_id, reason});
        link_transfers.erase(it);
    }
}

NodeOutput UmbelRouter::record_link_transfer(const LinkId& link_id, const MessageId& message_id,
                                             const vorlane_core::Hash32& transfer_hash,
                                             std::uint64_t length, NodeOutput output) {
    // The recorded length is capped at one resource segment; the node output passes through
    // unchanged.
    link_transfers[link_id].push_back(
        LinkTransfer{message_id, transfer_hash, std::min(length, kMaxRecordedTransferLen)});
    return output;
}

}  // namespace vorlane_umbel
