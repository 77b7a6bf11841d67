// The router's delivery side: node events and propagated copies in, decoded and checked
// messages out. Every road ends in `decode_delivery` or `process_downloaded`, and every decoded
// message goes through the tables' acceptance (duplicates, signature state).
#include <algorithm>
#include <limits>

#include "core/src/node/node.hpp"
#include "core/src/saturating.hpp"
#include "umbel/src/router/router.hpp"

namespace vorlane_umbel {

namespace ev = vorlane_core::node_event;
namespace o = delivery_outcome;

namespace {

using vorlane_core::sat_add;
using vorlane_core::sat_mul;

// Computed once and cached; the same name hash filters incoming announces, checks the destination
// given to `create`, and derives a peer's delivery hash when a link is identified.
const vorlane_core::NameHash& delivery_name_hash() {
    static const vorlane_core::NameHash h = vorlane_core::name_hash("umbel", {"delivery"});
    return h;
}

// Returns the known identity of the source destination hash found at `offset`, or nullptr when the
// payload is too short to hold a whole hash there; `Message::unpack` then gets no sender identity.
const vorlane_core::Identity* known_identity(const NodeCore& core, ByteView payload,
                                             std::size_t offset) {
    if (payload.size() < offset + DestinationHash::size) return nullptr;
    auto source = DestinationHash::from_prefix(payload.subspan(offset));
    return core.transport.storage.get_known_identity(*source);
}

// Wraps a node resource error in the router's error type through the delivery error, so resource
// failures reach the caller of `handle_event` as a `RouterError`.
RouterError resource_failure(const vorlane_core::ResourceError& e) {
    return RouterError::node(DeliveryError::resource(e));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Time.

double router_wall_seconds(std::optional<std::uint64_t> system_micros,
                           std::optional<std::pair<std::uint64_t, std::uint64_t>> anchor,
                           std::uint64_t now_ms) {
    // Three sources in order of preference: the system clock, then an anchor pairing Unix seconds
    // with a node clock reading, then a fixed fallback epoch plus the node's milliseconds. All
    // arithmetic saturates instead of wrapping.
    std::uint64_t micros;
    if (system_micros) {
        micros = *system_micros;
    } else if (anchor) {
        // A node clock reading earlier than the anchor's counts as zero elapsed time rather than
        // wrapping the unsigned subtraction.
        const std::uint64_t since = now_ms > anchor->second ? now_ms - anchor->second : 0;
        micros = sat_add(sat_mul(anchor->first, 1000000), sat_mul(since, 1000));
    } else {
        micros = sat_add(sat_mul(now_ms, 1000), sat_mul(kFallbackEpochSecs, 1000000));
    }
    // The integer division drops fractions before the conversion, so the result is always whole
    // seconds. With anchor (1000 s, 5000 ms) and now 7500 ms: since is 2500, micros is
    // 1,002,500,000, and the result is 1002.0.
    return static_cast<double>(std::min(micros, kMaxWallMicros) / 1000000);
}

// Reads the transport's wall-clock anchor, if set, as (unix_secs, clock_ms) and hands it to the
// pure overload along with the clock and the current node time.
double router_wall_seconds(const NodeCore& core) {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> anchor;
    if (core.transport.wall_clock_anchor)
        anchor = std::pair{core.transport.wall_clock_anchor->unix_secs,
                           core.transport.wall_clock_anchor->clock_ms};
    return router_wall_seconds(core.transport.clock.wall_micros(), anchor, core.now_ms());
}

// ---------------------------------------------------------------------------------------------
// Construction.

std::expected<vorlane_core::Destination, vorlane_core::DestinationError>
UmbelRouter::delivery_destination(const vorlane_core::Identity& identity) {
    // Builds an inbound single destination under "umbel" with the "delivery" aspect for
    // `identity`, and sets it to prove every packet.
    auto d = vorlane_core::Destination::create(identity, vorlane_core::Direction::In,
                                               vorlane_core::DestinationType::Single, "umbel",
                                               {"delivery"});
    if (!d) return std::unexpected(d.error());
    d->proof_strategy = vorlane_core::kProveAll;
    return d;
}

std::expected<UmbelRouter, DeliveryError> UmbelRouter::create(NodeCore& core,
                                                              vorlane_core::Destination destination,
                                                              RouterSettings settings) {
    // Any destination that is not inbound, not single, or not named for umbel delivery is refused
    // before anything is registered with the node.
    if (destination.direction != vorlane_core::Direction::In ||
        destination.destination_type != vorlane_core::DestinationType::Single ||
        destination.name_hash != delivery_name_hash())
        return std::unexpected(
            DeliveryError::plain(DeliveryError::Kind::InvalidDeliveryDestination));
    // Proving every packet is forced here even when the caller set another strategy on the
    // destination.
    destination.proof_strategy = vorlane_core::kProveAll;
    // The hash is copied first because `destination` is moved into the node on the next line.
    const DestinationHash hash = destination.hash;
    core.register_destination(std::move(destination));
    return UmbelRouter(hash, settings);
}

// ---------------------------------------------------------------------------------------------
// Decoding.

void UmbelRouter::decode_delivery(const DestinationHash& delivery_destination, const NodeCore& core,
                                  ByteView payload, DeliveryMethod method,
                                  const std::optional<DestinationHash>& packet_destination,
                                  std::vector<DeliveryOutcome>& outcomes) {
    // An opportunistic packet's destination comes from the packet itself, so its payload begins
    // with the source hash. A direct payload begins with the destination hash, so the source hash
    // starts one hash in.
    const std::size_t source_offset =
        method == DeliveryMethod::Opportunistic ? 0 : DestinationHash::size;
    const vorlane_core::Identity* sender = known_identity(core, payload, source_offset);
    auto message = Message::unpack(payload, packet_destination, sender, method);
    if (!message) {
        outcomes.emplace_back(o::Rejected{method, ReceiveError::message(message.error())});
        return;
    }
    // A message that unpacks but names another delivery destination is still rejected, so only
    // messages for this router are ever reported as received.
    if (message->destination_hash != delivery_destination) {
        outcomes.emplace_back(
            o::Rejected{method, ReceiveError::plain(ReceiveError::Kind::WrongDestination)});
        return;
    }
    outcomes.emplace_back(o::Received{std::move(*message)});
}

void UmbelRouter::receive_resource_segment(const NodeCore& core, const LinkId& link_id,
                                           ByteView data, std::uint32_t index, std::uint32_t count,
                                           std::vector<DeliveryOutcome>& outcomes) {
    // Every ordering or size fault discards whatever the link had collected and records one
    // rejection; each caller returns straight through it.
    auto sequence_fault = [&] {
        segment_buffers.erase(link_id);
        outcomes.emplace_back(o::Rejected{
            DeliveryMethod::Direct, ReceiveError::plain(ReceiveError::Kind::ResourceSequence)});
    };
    // Segment indexes are 1-based. An index of 0, or one beyond `count`, is a fault.
    if (index == 0 || index > count) return sequence_fault();
    // A transfer in one piece is decoded at once without touching the per-link buffer.
    if (count == 1) {
        decode_delivery(delivery_hash_, core, data, DeliveryMethod::Direct, std::nullopt, outcomes);
        return;
    }
    // A sender controls how many segments it sends; what one link may collect is held to the
    // limit a single transfer is held to, so a split transfer cannot grow memory past it.
    const auto limit = settings_.delivery_transfer_limit;
    // The first segment starts a new buffer for the link, replacing any unfinished one, and
    // expects segment 2 next.
    if (index == 1) {
        if (limit && data.size() > *limit) return sequence_fault();
        segment_buffers[link_id] = SegmentBuffer{vorlane_core::to_bytes(data), 2, count};
        return;
    }
    // Each later segment must be the next index of a buffer already open on this link, with the
    // same segment count.
    auto it = segment_buffers.find(link_id);
    if (it == segment_buffers.end() || it->second.next_index != index || it->second.count != count)
        return sequence_fault();
    SegmentBuffer& buffer = it->second;
    // The room left is the limit minus what is already buffered; the `min` keeps the subtraction
    // from going below zero. With a limit of 1000 and 700 bytes buffered, a segment of 301 bytes
    // faults and one of 300 fits.
    if (limit && data.size() > *limit - std::min<std::uint64_t>(*limit, buffer.data.size()))
        return sequence_fault();
    buffer.data.insert(buffer.data.end(), data.begin(), data.end());
    ++buffer.next_index;
    // On the last segment the data is moved out and the entry erased before decoding, so the
    // buffer is gone whatever the decode yields.
    if (index == count) {
        Bytes whole = std::move(buffer.data);
        segment_buffers.erase(it);
        decode_delivery(delivery_hash_, core, whole, DeliveryMethod::Direct, std::nullopt,
                        outcomes);
    }
}

// ---------------------------------------------------------------------------------------------
// Node events.

std::expected<void, RouterError> UmbelRouter::handle_event_kind(
    NodeCore& core, const NodeEvent& event, RouterOutput& output,
    std::vector<DeliveryOutcome>& outcomes) {
    // Only announces carrying the delivery name hash are reported as heard.
    if (const auto* a = std::get_if<ev::AnnounceReceived>(&event)) {
        if (a->name_hash == delivery_name_hash())
            outcomes.emplace_back(o::AnnounceHeard{a->destination_hash});
    } else if (const auto* p = std::get_if<ev::PacketReceived>(&event)) {
        // Only packets addressed to this router's own delivery hash are decoded. The packet's
        // destination is passed on so unpack can use it in place of a hash in the payload.
        if (p->destination_hash == delivery_hash_)
            decode_delivery(delivery_hash_, core, p->data, DeliveryMethod::Opportunistic,
                            p->destination_hash, outcomes);
    } else if (const auto* l = std::get_if<ev::LinkEstablished>(&event)) {
        const vorlane_core::Link* link = core.get_link(l->link_id);
        if (link && link->destination_hash == delivery_hash_) {
            delivery_links.insert(l->link_id);
            // Every resource on a delivery link is shown to the router, which holds it to the
            // delivery transfer limit.
            auto set =
                core.set_resource_strategy(l->link_id, vorlane_core::ResourceStrategy::AcceptApp);
            // A refusal from the node ends the event with an error. The link has already been
            // added to `delivery_links` at this point.
            if (!set) return std::unexpected(resource_failure(set.error()));
            // The peer is not yet known when the link comes up; a later identification reports it.
            outcomes.emplace_back(o::LinkUp{std::nullopt, l->initiator, l->link_id});
        }
    } else if (const auto* d = std::get_if<ev::LinkDataReceived>(&event)) {
        if (delivery_links.contains(d->link_id))
            decode_delivery(delivery_hash_, core, d->data, DeliveryMethod::Direct, std::nullopt,
                            outcomes);
    } else if (const auto* i = std::get_if<ev::LinkIdentified>(&event)) {
        // The peer's delivery hash comes from its identity hash and the delivery name hash. Both
        // maps are overwritten, so a later identification replaces an earlier one.
        if (delivery_links.contains(i->link_id)) {
            const DestinationHash peer = vorlane_core::destination_hash_from_name_and_identity(
                delivery_name_hash(), i->identity_hash);
            destination_links[peer] = i->link_id;
            link_destinations[i->link_id] = peer;
            outcomes.emplace_back(o::LinkUp{peer, false, i->link_id});
        }
    } else if (const auto* c = std::get_if<ev::LinkClosed>(&event)) {
        // Closures are passed on for every link; `forget_link` is reached whether or not the link
        // is in `delivery_links`.
        forget_link(c->link_id, c->reason, outcomes);
    } else if (const auto* r = std::get_if<ev::ResourceAdvertised>(&event)) {
        if (!delivery_links.contains(r->link_id)) return {};
        const auto limit = settings_.delivery_transfer_limit;
        // With no limit set, every advertised resource is accepted. Otherwise a resource larger
        // than the limit is refused before any of it is transferred.
        if (limit && r->data_size > *limit) {
            auto rejected = core.reject_resource(r->link_id);
            if (!rejected) return std::unexpected(resource_failure(rejected.error()));
            output.node.merge(std::move(*rejected));
            outcomes.emplace_back(o::Rejected{
                DeliveryMethod::Direct, ReceiveError::plain(ReceiveError::Kind::ResourceTooLarge)});
        } else {
            auto accepted = core.accept_resource(r->link_id);
            if (!accepted) return std::unexpected(resource_failure(accepted.error()));
            output.node.merge(std::move(*accepted));
            // Accepted transfers are tracked by resource hash with zero progress until progress
            // events arrive.
            incoming_transfers[r->resource_hash] = IncomingTransfer{r->link_id, 0};
        }
    } else if (const auto* s = std::get_if<ev::ResourceTransferStarted>(&event)) {
        // `try_emplace` keeps the entry already made when the resource was accepted.
        if (!s->outgoing && delivery_links.contains(s->link_id))
            incoming_transfers.try_emplace(s->resource_hash, IncomingTransfer{s->link_id, 0});
    } else if (const auto* g = std::get_if<ev::ResourceProgress>(&event)) {
        if (!g->outgoing && delivery_links.contains(g->link_id)) {
            auto it = incoming_transfers.find(g->resource_hash);
            // Progress is recorded only for transfers already being tracked.
            if (it != incoming_transfers.end()) it->second.progress = g->progress;
        }
    } else if (const auto* done = std::get_if<ev::ResourceCompleted>(&event)) {
        if (!done->outgoing && delivery_links.contains(done->link_id)) {
            // The tracking entry is dropped first; the data then goes through segment reassembly,
            // even when it arrived in a single segment.
            incoming_transfers.erase(done->resource_hash);
            receive_resource_segment(core, done->link_id, done->data, done->segment_index,
                                     done->segment_count, outcomes);
        }
    } else if (const auto* f = std::get_if<ev::ResourceFailed>(&event)) {
        if (!f->outgoing && delivery_links.contains(f->link_id)) {
            // A failed transfer also discards the link's partly collected segments. The failure
            // reason is carried over as a resource error kind.
            segment_buffers.erase(f->link_id);
            incoming_transfers.erase(f->resource_hash);
            outcomes.emplace_back(
                o::Rejected{DeliveryMethod::Direct,
                            ReceiveError::resource(vorlane_core::ResourceError(
                                static_cast<vorlane_core::ResourceErrorKind>(f->reason)))});
        }
    }
    return {};
}

std::expected<RouterOutput, RouterError> UmbelRouter::handle_event(NodeCore& core,
                                                                   const NodeEvent& event) {
    // The wall time is taken once, so every outcome, stamp-cost record and client call for this
    // event sees the same value.
    const double wall = router_wall_seconds(core);
    RouterOutput output;
    std::vector<DeliveryOutcome> outcomes;
    // A node refusal ends the call; nothing gathered so far is kept.
    if (auto handled = handle_event_kind(core, event, output, outcomes); !handled)
        return std::unexpected(handled.error());
    // Outcomes are applied in the order they were gathered, and only after the event has been
    // handled without error.
    for (auto& outcome : outcomes)
        apply_delivery_outcome(std::move(outcome), core.now_ms(), output, wall);

    // The announce's app data is read here, after its AnnounceHeard outcome has been applied. App
    // data that fails to decode adds no PeerAnnounced event.
    if (const auto* a = std::get_if<ev::AnnounceReceived>(&event);
        a && a->name_hash == delivery_name_hash()) {
        if (auto announce = DeliveryAnnounce::decode(a->app_data)) {
            // A stamp cost is remembered only for non-empty app data: the flag is 1 when the
            // announce names a cost, and the cost is 0 when it names none.
            if (!a->app_data.empty())
                remember_stamp_cost(
                    a->destination_hash,
                    StampCostRecord{wall, announce->stamp_cost ? std::uint8_t{1} : std::uint8_t{0},
                                    announce->stamp_cost.value_or(0)});
            output.events.emplace_back(
                router_event::PeerAnnounced{a->destination_hash, std::move(*announce)});
        }
    }

    if (propagation) {
        // The client is moved out while it runs so it can be given the router itself. It is put
        // back before its result is checked, so an error still leaves it in place.
        auto client = std::move(propagation);
        auto more = client->on_event(*this, core, event, wall);
        propagation = std::move(client);
        if (!more) return std::unexpected(more.error());
        merge_output(output, std::move(*more));
    }
    // The deadline is applied to the merged output, the client's output included, before it is
    // finished.
    apply_deadline(output);
    return finish_output(std::move(output));
}

// ---------------------------------------------------------------------------------------------
// Propagated copies and the tick.

std::expected<bool, RouterError> process_downloaded(UmbelRouter& router, const NodeCore& core,
                                                    ByteView umbel_data, double wall,
                                                    RouterOutput& output) {
    // The transient id is computed over the bytes as given. A return of true means they were seen
    // before; only a Duplicate event is added.
    const TransientId tid = transient_id(umbel_data);
    if (router.processed_transient_ids.contains(tid.bytes)) {
        output.events.emplace_back(router_event::Duplicate{tid.bytes});
        return true;
    }
    auto split = split_umbel_data(umbel_data);
    if (!split) return std::unexpected(RouterError::propagation(split.error()));
    // A copy for another destination is recorded as processed, so the same bytes are reported as a
    // duplicate next time; false is returned without an error.
    if (split->destination_hash != router.delivery_hash()) {
        router.remember_id(tid.bytes, UmbelRouter::IdRegistry::ProcessedTransient, wall);
        return false;
    }
    // Decryption uses the keys of the destination registered with the node. If nothing is
    // registered under the hash, the result is NotFound.
    auto registered = core.destinations.find(split->destination_hash);
    if (registered == core.destinations.end())
        return std::unexpected(RouterError::plain(RouterError::Kind::NotFound));
    auto plain = decrypt_umbel_data(*split, registered->second);
    if (!plain) return std::unexpected(RouterError::propagation(plain.error()));
    // The plaintext must hold the destination hash and the source hash before unpacking is tried.
    if (plain->size() < 2 * DestinationHash::size)
        return std::unexpected(RouterError::message(MessageError::TooShort));
    const vorlane_core::Identity* sender = known_identity(core, *plain, DestinationHash::size);
    auto message = Message::unpack(*plain, std::nullopt, sender, DeliveryMethod::Propagated);
    if (!message) return std::unexpected(RouterError::message(message.error()));
    // The transient id goes into both registries; the message id is recorded by the
    // acceptance, which must still see it as new.
    router.remember_id(tid.bytes, UmbelRouter::IdRegistry::ProcessedTransient, wall);
    router.remember_id(tid.bytes, UmbelRouter::IdRegistry::Delivered, wall);
    // The message id check and signature handling happen in the acceptance, which adds to
    // `output`. A return of false means the copy was new.
    router.receive_message(std::move(*message), output, wall);
    return false;
}

std::expected<RouterOutput, RouterError> UmbelRouter::receive_propagated(NodeCore& core,
                                                                         ByteView umbel_data) {
    auto split = split_umbel_data(umbel_data);
    if (!split) return std::unexpected(RouterError::propagation(split.error()));
    // Copies for another destination are refused here as NotFound, so `process_downloaded` never
    // records them as processed on this path. A duplicate still succeeds, with a Duplicate event.
    if (split->destination_hash != delivery_hash_)
        return std::unexpected(RouterError::plain(RouterError::Kind::NotFound));
    const double wall = router_wall_seconds(core);
    RouterOutput output;
    auto processed = process_downloaded(*this, core, umbel_data, wall, output);
    if (!processed) return std::unexpected(processed.error());
    return finish_output(std::move(output));
}

std::expected<RouterOutput, RouterError> UmbelRouter::tick(NodeCore& core) {
    const std::uint64_t now = core.now_ms();
    const double wall = router_wall_seconds(core);
    // Clock jumps are corrected first, so the client tick and expiry both work from corrected
    // state.
    correct_clock_jump(now, wall);
    RouterOutput output;
    if (propagation) {
        auto client = std::move(propagation);
        auto more = client->tick(*this, core, wall);
        propagation = std::move(client);
        if (!more) return std::unexpected(more.error());
        merge_output(output, std::move(*more));
    }
    // Expiry runs at most once every `kProcessingIntervalMs`. The next due time saturates instead
    // of wrapping near the top of the range.
    if (now >= next_processing_ms) {
        next_processing_ms = sat_add(now, kProcessingIntervalMs);
        // The sending side's pass over the outbound queue belongs to the propagation client.
        expire(wall);
    }
    apply_deadline(output);
    return finish_output(std::move(output));
}

}  // namespace vorlane_umbel
