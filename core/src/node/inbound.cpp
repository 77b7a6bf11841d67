// The inbound entry of received frames and the drain that every node operation ends with: what
// the transport queued becomes node behaviour (link traffic handed to link management,
// proofs, receipts) and node events, and the transport's transmissions become the output.
#include <algorithm>
#include <array>

#include "core/src/crypto/sha256_pair.hpp"
#include "core/src/log.hpp"
#include "core/src/node/node.hpp"
#include "core/src/resource/hashmap.hpp"

namespace vorlane_core {

namespace {

// A path response goes out this long after the request, on the interface it came in on.
constexpr std::uint64_t kPathResponseDelayMs = 400;

}  // namespace

// The borrowed form: a null owned pointer makes dispatch use the transport's borrowing entry.
NodeOutput NodeCore::handle_inbound(InterfaceId interface, ByteView frame, InboundFrame record) {
    return dispatch_inbound(interface, frame, nullptr, std::move(record));
}

// The frame is moved into a local so it outlives the dispatch. The transport's owned entry
// receives it by reference.
NodeOutput NodeCore::handle_inbound(InterfaceId interface, Bytes&& frame, InboundFrame record) {
    Bytes owned = std::move(frame);
    return dispatch_inbound(interface, owned, &owned, std::move(record));
}

// The caller's pre-decrypted context and any precomputed hashes last only for this one frame. Both
// are reset after the drain, so they never reach the next frame. Without a supplied packet hash, a
// resource part may be hashed here first. A supplied hash is used as is, and the prehashed part is
// set only when the caller also supplied the part's map hash.
NodeOutput NodeCore::dispatch_inbound(InterfaceId interface, ByteView frame, Bytes* owned,
                                      InboundFrame record) {
    inbound_context = std::move(record.inbound_context);
    std::optional<Hash32> packet_hash = record.packet_hash;
    if (!packet_hash)
        prehash_resource_part(frame, packet_hash);
    else if (record.part_map_hash)
        prehashed_part_ =
            PrehashedPart{*packet_hash, record.part_map_hash->first, record.part_map_hash->second};
    // Any nonzero transport flag marks the frame as verified for the transport.
    const bool verified = record.transport_flag != 0;
    auto handled = owned ? transport.handle_inbound_owned(interface, *owned, packet_hash, verified)
                         : transport.handle_inbound(interface, frame, packet_hash, verified);
    // A rejected frame is logged at Trace level only. The drain below still runs for whatever the
    // transport queued.
    if (!handled)
        VORLANE_LOG(kNodeLogTarget, Trace, "Failed to process incoming packet on {}: {}",
                    transport.iface_event_name(interface), handled.error());
    NodeOutput output = process_transport_actions();
    inbound_context.reset();
    prehashed_part_.reset();
    return output;
}

namespace {

// The offset of a link resource part's payload in `frame`, read from the flag and context bytes
// alone; none for anything else, and for a frame with an access code, which the transport
// removes first.
std::optional<std::size_t> resource_part_offset(ByteView frame) {
    // The link destination type sits in bits 2–3 and the data packet type in bits 0–1. Together
    // they must equal the flag byte's low nibble.
    constexpr std::uint8_t kLinkData = static_cast<std::uint8_t>(DestinationType::Link) << 2 |
                                       static_cast<std::uint8_t>(PacketType::Data);
    // Flag bit 0x80 marks an access code, so such frames are refused here as the function comment
    // says. An empty frame is refused before any byte is read.
    if (frame.empty() || (frame[0] & 0x80) != 0 || (frame[0] & 0x0F) != kLinkData)
        return std::nullopt;
    // Flag bit 0x40 selects the longer header. The context byte is the header's last byte, so the
    // payload starts right after it.
    const std::size_t header = (frame[0] & 0x40) != 0 ? kHeader2Size : kHeader1Size;
    if (frame.size() < header ||
        frame[header - 1] != static_cast<std::uint8_t>(PacketContext::Resource))
        return std::nullopt;
    return header;
}

}  // namespace

// Reads only the flag and context bytes. Nothing is unpacked.
bool is_resource_part_frame(ByteView frame) {
    return resource_part_offset(frame).has_value();
}

// The same flag-byte test. When it holds, the payload after the header is hashed with the given
// random hash.
std::optional<MapHash> resource_part_map_hash(ByteView frame, const RandomHash& random_hash) {
    const auto at = resource_part_offset(frame);
    if (!at) return std::nullopt;
    return resource_map_hash(frame.subspan(*at), random_hash);
}

// Gives the random hash of the link's incoming resource, but only when a full unpack confirms a
// link data resource packet. The packet's destination hash must also name a known link, and that
// link's incoming resource must be transferring.
std::optional<RandomHash> NodeCore::resource_part_salt(ByteView frame) const {
    // Most frames are no resource part, which the flag and context bytes tell before any
    // decoding.
    if (links.empty() || !resource_part_offset(frame)) return std::nullopt;
    Packet packet;
    if (!Packet::unpack_borrowed(frame, packet)) return std::nullopt;
    if (packet.packet_type != PacketType::Data ||
        packet.destination_type != DestinationType::Link ||
        packet.context != PacketContext::Resource)
        return std::nullopt;
    // A link packet's destination hash is the link id itself.
    const Link* link = links.find(LinkId(packet.destination_hash.bytes));
    if (!link) return std::nullopt;
    const std::optional<IncomingResource>& incoming = link->incoming_resource;
    if (!incoming || incoming->state != ResourceState::Transferring) return std::nullopt;
    return incoming->random_hash;
}

// When a salt exists, one call yields both digests. The packet hash covers the flag byte's low
// nibble followed by the hashed tail. The map hash covers the part payload followed by the salt
// and is cut to MapHash's size. A frame whose hashed offset cannot be found leaves both unset.
void NodeCore::prehash_resource_part(ByteView frame, std::optional<Hash32>& slot) {
    const auto salt = resource_part_salt(frame);
    if (!salt) return;
    const auto hashed_from = packet_hashed_offset(frame);
    if (!hashed_from) return;
    // The packet hash covers the flag byte's low bits, then the hashed tail.
    const std::uint8_t low = frame[0] & 0x0F;
    const ByteView part = frame.subspan(*resource_part_offset(frame));
    const auto [packet_digest, map_digest] = crypto::sha256_two(
        {ByteView(&low, 1), frame.subspan(*hashed_from), {}}, {{}, part, ByteView(*salt)});
    MapHash map_hash;
    std::copy_n(map_digest.begin(), map_hash.size(), map_hash.begin());
    // The transport receives this digest as the packet hash, so it does not hash the frame again.
    slot = packet_digest;
    prehashed_part_ = PrehashedPart{packet_digest, *salt, map_hash};
}

// Each node operation ends here. undelivered_ collects only this drain's dropped packets, which
// the proof-request handling checks. Resource requests are settled after the events, so they see
// the resource events this drain produced. The deadline is computed last, after all handling has
// moved the timers.
NodeOutput NodeCore::process_transport_actions() {
    // A snapshot: what this handling makes the transport queue waits for the next drain, so
    // one call does bounded work.
    undelivered_.clear();
    for (auto& event : transport.take_events())
        handle_transport_event(event);
    settle_resource_requests();

    NodeOutput output;
    output.actions = transport.take_transmit();
    output.events = std::exchange(pending_events, {});
    output.released = std::exchange(released_, {});
    // Link ids in events are rewritten only when some link has a recorded origin.
    if (!link_origins.empty()) rewrite_link_ids(output.events);
    output.next_deadline_ms = next_deadline();
    return output;
}

// Every event that carries a link id gets the id returned by reported_link_id in its place.
void NodeCore::rewrite_link_ids(std::vector<NodeEvent>& events) const {
    for (auto& event : events)
        if (LinkId* id = event_link_id(event)) *id = reported_link_id(*id);
}

// Kinds of transport event not listed below are consumed without a node event.
void NodeCore::handle_transport_event(TransportEvent& event) {
    namespace te = transport_event;
    namespace ne = node_event;
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, te::AnnounceReceived>) {
                Announce& a = e.announce;
                // The sender's identity is stored only when its public key parses. The event is
                // emitted either way.
                if (auto identity = Identity::from_public_key(a.public_key))
                    transport.storage.insert_known_identity(a.destination_hash,
                                                            std::move(*identity));
                pending_events.emplace_back(ne::AnnounceReceived{
                    std::move(a.app_data), a.destination_hash, a.public_key, a.signature,
                    a.name_hash, a.random_hash, a.ratchet, a.path_response, e.interface});
            } else if constexpr (std::is_same_v<E, te::PacketReceived>) {
                deliver_local_packet(e);
            } else if constexpr (std::is_same_v<E, te::PathFound>) {
                pending_events.emplace_back(ne::PathFound{e.destination, e.interface, e.hops});
            } else if constexpr (std::is_same_v<E, te::PathLost>) {
                pending_events.emplace_back(ne::PathLost{e.destination});
            } else if constexpr (std::is_same_v<E, te::PathRequestReceived>) {
                // The fresh path response is queued before the event is reported.
                answer_path_request(e.destination, e.interface);
                pending_events.emplace_back(ne::PathRequestReceived{e.destination});
            } else if constexpr (std::is_same_v<E, te::InterfaceDown>) {
                pending_events.emplace_back(ne::InterfaceDown{e.interface});
            } else if constexpr (std::is_same_v<E, te::PacketProofRequested>) {
                // No proof is sent for a destination that is not registered.
                auto d = destinations.find(e.destination);
                if (d == destinations.end()) return;
                // A proof tells the sender its packet arrived: none for one dropped unread.
                if (std::ranges::find(undelivered_, e.packet_hash) != undelivered_.end()) return;
                // kProveNone ends here and kProveApp hands the request to the application. Any
                // other strategy proves automatically, but only when the destination holds an
                // identity. The proof goes back on the arrival interface with the packet's origin.
                const std::uint8_t strategy = d->second.proof_strategy;
                if (strategy == kProveNone) return;
                if (strategy == kProveApp) {
                    pending_events.emplace_back(ne::PacketProofRequested{
                        e.packet_hash, e.destination, e.interface, e.origin});
                    return;
                }
                if (!d->second.identity) return;
                auto sent = transport.send_proof(e.packet_hash, e.destination, *d->second.identity,
                                                 std::pair{e.interface, e.origin});
                if (!sent)
                    VORLANE_LOG(kNodeLogTarget, Warn, "failed to send auto-proof for PROVE_ALL: {}",
                                sent.error());
            } else if constexpr (std::is_same_v<E, te::ProofReceived>) {
                // The proof is checked against a registered destination's identity first. Failing
                // that, a known identity from storage is used. With neither, validation cannot
                // succeed and DeliveryFailed is reported with the invalid-proof code.
                const Identity* identity = nullptr;
                if (auto d = destinations.find(e.destination);
                    d != destinations.end() && d->second.identity)
                    identity = &*d->second.identity;
                else
                    identity = transport.storage.get_known_identity(e.destination);
                if (identity && identity->validate_proof(e.proof, e.packet_hash)) {
                    if (const PacketReceipt* receipt =
                            transport.storage.get_receipt(e.receipt_key)) {
                        // The stored receipt is copied, marked concluded and written back. A
                        // missing receipt still yields the confirmation event.
                        PacketReceipt concluded = *receipt;
                        concluded.concluded = 1;
                        transport.storage.insert_receipt(e.receipt_key, concluded);
                    }
                    pending_events.emplace_back(ne::PacketDeliveryConfirmed{e.receipt_key});
                } else {
                    pending_events.emplace_back(
                        ne::DeliveryFailed{kDeliveryProofInvalid, e.receipt_key});
                }
            } else if constexpr (std::is_same_v<E, te::DeliveryFailed>) {
                pending_events.emplace_back(
                    ne::DeliveryFailed{kDeliveryReceiptTimedOut, e.truncated_hash});
            } else if constexpr (std::is_same_v<E, te::AnnounceLearnedNotRelayed>) {
                pending_events.emplace_back(
                    ne::AnnounceLearnedNotRelayed{e.closed_code, e.discovery_code, e.destination});
            } else if constexpr (std::is_same_v<E, te::RelayDecided>) {
                pending_events.emplace_back(
                    ne::RelayDecided{e.outbound, e.destination, e.ph, e.decision, e.hops});
            } else if constexpr (std::is_same_v<E, te::PacketDropped>) {
                // The transport's whole record is copied into the node event.
                pending_events.emplace_back(ne::PacketDropped{e});
            } else if constexpr (std::is_same_v<E, te::AnnounceTransmitted>) {
                pending_events.emplace_back(
                    ne::AnnounceTransmitted{e.interface, e.destination, e.occasion, e.hops});
            }
        },
        event);
}

// A packet that fails here is recorded in undelivered_ on each path where its destination is
// registered, so the later proof request finds it and sends no proof.
void NodeCore::deliver_local_packet(transport_event::PacketReceived& event) {
    const Packet& packet = event.packet;
    VORLANE_LOG(kNodeLogTarget, Debug, "node: PacketReceived dest=<{}> type={} ctx={} iface={}",
                event.destination, debug_string(packet.packet_type), debug_string(packet.context),
                event.interface);
    // Dropped before any decryption or link lookup.
    if (is_unknown(packet.context)) {
        transport.record_drop(event.packet_hash, packet, event.interface,
                              DropReason::UnknownContext);
        undelivered_.push_back(event.packet_hash);
        VORLANE_LOG(kNodeLogTarget, Debug,
                    "Dropped locally-addressed packet, unrecognised context byte dest={} ctx={}",
                    event.destination.hex(), static_cast<unsigned>(packet.context));
        return;
    }

    // Every link request and proof counts as link traffic. A data packet counts only when its
    // destination hash is a known link id.
    const bool link_traffic =
        packet.packet_type == PacketType::LinkRequest || packet.packet_type == PacketType::Proof ||
        (packet.packet_type == PacketType::Data && links.contains(LinkId(event.destination.bytes)));
    // The repacked bytes are left empty, and the transport's hash serves as both the packet hash
    // and the proof hash.
    if (link_traffic && packet.packet_type == PacketType::Data &&
        packet.context == PacketContext::Resource) {
        // A part is taken in as its payload: nothing reads it repacked.
        dispatch_link_packet(packet, {}, event.packet_hash, event.packet_hash, now_ms(),
                             event.interface);
        return;
    }
    if (link_traffic) {
        // Link management hashes and proves the packet as it stood on the wire; the transport
        // changed the hop count on arrival, which the hash does not cover, so the transport's
        // hash of the frame is the hash of the repacked packet too.
        auto raw = packet.pack();
        // A packet that cannot be repacked is logged and dropped, with no drop record.
        if (!raw) {
            VORLANE_LOG(kLinkMgmtLogTarget, Warn, "repack_packet failed — dropping packet e={}",
                        raw.error());
            return;
        }
        dispatch_link_packet(packet, *raw, event.packet_hash, event.packet_hash, now_ms(),
                             event.interface);
        return;
    }

    // The caller's pre-decrypted payload serves the first packet of its own destination; one
    // for another destination waits for a later packet of the same call.
    std::optional<InboundContext> context;
    // The context is consumed only when it names this packet's destination. Any later packet in
    // the same call then decrypts normally.
    if (inbound_context && inbound_context->destination_hash == event.destination)
        context = std::exchange(inbound_context, std::nullopt);

    auto d = destinations.find(event.destination);
    // Only a link-type packet gets a drop record. No undelivered_ entry is needed, because the
    // proof-request handling also finds no destination and sends nothing.
    if (d == destinations.end()) {
        if (packet.destination_type == DestinationType::Link)
            transport.record_drop(event.packet_hash, packet, event.interface,
                                  DropReason::LinkDataNoLink);
        VORLANE_LOG(kNodeLogTarget, Trace, "Dropped packet, no destination registered dest={}",
                    event.destination.hex());
        return;
    }
    const Destination& destination = d->second;
    Bytes data;
    switch (destination.destination_type) {
        case DestinationType::Single:
            if (context) {
                // When ratchets are enforced, bit 0 of ratchet_used must be set. Otherwise the
                // packet is dropped even though its plaintext is already at hand.
                if (destination.enforce_ratchets && (context->ratchet_used & 1) == 0) {
                    undelivered_.push_back(event.packet_hash);
                    VORLANE_LOG(kNodeLogTarget, Trace,
                                "Dropped packet, ratchet enforcement dest={}",
                                event.destination.hex());
                    return;
                }
                data = std::move(context->plaintext);
            } else if (auto plain = destination.decrypt(packet.payload())) {
                data = std::move(*plain);
            } else {
                transport.record_drop(event.packet_hash, packet, event.interface,
                                      DropReason::SingleDecryptFail);
                undelivered_.push_back(event.packet_hash);
                VORLANE_LOG(kNodeLogTarget, Trace, "Dropped packet, decryption failed dest={}",
                            event.destination.hex());
                return;
            }
            break;
        case DestinationType::Group:
            if (auto plain = destination.decrypt(packet.payload())) {
                data = std::move(*plain);
            } else {
                transport.record_drop(event.packet_hash, packet, event.interface,
                                      DropReason::GroupDecryptFail);
                undelivered_.push_back(event.packet_hash);
                VORLANE_LOG(kNodeLogTarget, Trace,
                            "Dropped packet, group decryption failed dest={}",
                            event.destination.hex());
                return;
            }
            break;
        // Any other destination type delivers its payload unchanged.
        default:
            data = to_bytes(packet.payload());
            break;
    }
    pending_events.emplace_back(
        node_event::PacketReceived{std::move(data), event.destination, event.interface});
}

// Only registered destinations are answered. A destination with an explicit hash is never
// answered. Each answer is a freshly built announce with no app data, so a due ratchet rotation is
// saved first. A pack failure ends the answer without a log.
void NodeCore::answer_path_request(const DestinationHash& hash, InterfaceId interface) {
    const std::uint64_t now = now_ms();
    const std::uint64_t wall = transport.check_wall_clock(now);
    auto it = destinations.find(hash);
    if (it == destinations.end()) return;
    Destination& destination = it->second;
    if (destination.explicit_hash) {
        VORLANE_LOG(kNodeLogTarget, Debug,
                    "Path request for explicit-hash <{}> answered with silence", hash);
        return;
    }
    auto packet = build_own_announce(destination, std::nullopt, now, wall);
    if (!packet) {
        VORLANE_LOG(kNodeLogTarget, Warn, "Failed to generate fresh path response for <{}>: {}",
                    hash, debug_string(packet.error()));
        return;
    }
    std::array<std::uint8_t, kAnnounceBufferSize> buffer;
    auto length = packet->pack_into(buffer);
    if (!length) return;
    Bytes raw(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*length));
    // The fresh announce replaces the cached one and is queued in the transport. It is then
    // scheduled as a path response to go out 400 ms later on the interface the request came in on.
    transport.storage.insert_cached_announce(hash, raw);
    transport.queue_cached_announce(hash);
    transport.insert_path_response(hash, std::move(raw), interface, now, kPathResponseDelayMs, 0,
                                   0);
    VORLANE_LOG(kNodeLogTarget, Debug, "Fresh path response generated for <{}>", hash);
}

// Links finished or failed resource transfers back to the requests they carry. Outgoing resources
// are looked up in request_resources and incoming ones in response_resources. An index entry is
// acted on only while its request is pending on the same link, and the entry is erased before
// acting, so each resource settles once.
void NodeCore::settle_resource_requests() {
    if (request_resources.empty() && response_resources.empty()) return;
    const std::uint64_t now = now_ms();
    // Only the events present when the pass starts: those it appends are not revisited.
    const std::size_t count = pending_events.size();
    for (std::size_t i = 0; i < count; ++i) {
        bool failed = false;
        bool outgoing = false;
        LinkId link_id;
        Hash32 resource_hash{};
        if (const auto* c = std::get_if<node_event::ResourceCompleted>(&pending_events[i])) {
            outgoing = c->outgoing;
            link_id = c->link_id;
            resource_hash = c->resource_hash;
        } else if (const auto* f = std::get_if<node_event::ResourceFailed>(&pending_events[i])) {
            failed = true;
            outgoing = f->outgoing;
            link_id = f->link_id;
            resource_hash = f->resource_hash;
        } else {
            continue;
        }
        auto& index = outgoing ? request_resources : response_resources;
        auto entry = index.find(resource_hash);
        if (entry == index.end()) continue;
        const Hash16 request_id = entry->second;
        auto request = pending_requests.find(request_id);
        if (request == pending_requests.end() || request->second.link_id != link_id) continue;
        index.erase(entry);
        // A failed resource ends its request at once. RequestTimedOut is reported only when a
        // pending request was actually removed.
        if (failed) {
            if (auto removed = forget_pending_request(request_id))
                pending_events.emplace_back(
                    node_event::RequestTimedOut{removed->link_id, removed->request_id});
            continue;
        }
        // A request's response timer starts once its body has arrived, unless the response is
        // already on its way.
        if (outgoing && std::ranges::any_of(response_resources,
                                            [&](const auto& r) { return r.second == request_id; }))
            continue;
        // Setting sent_at_ms starts the request's time-out. next_deadline counts a request only
        // once this is set, and wakes one unit after sent_at_ms plus timeout_ms. This line also
        // runs for a completed incoming resource.
        request->second.sent_at_ms = now;
    }
}

}  // namespace vorlane_core
