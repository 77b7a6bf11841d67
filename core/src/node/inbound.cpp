// The inbound entry of received frames and the drain that every node operation ends with: what
// the transport queued becomes node behaviour (link traffic handed to link management,
// proofs, receipts) and node events, and the transport's transmissions become the output.
#include "core/src/log.hpp"
#include "core/src/node/node.hpp"

namespace vorlane_core {

NodeOutput NodeCore::handle_inbound(InterfaceId interface, ByteView frame, InboundFrame record) {
    inbound_context = std::move(record.inbound_context);
    std::optional<Hash32> packet_hash = record.packet_hash;
    auto handled =
        transport.handle_inbound(interface, frame, packet_hash, record.transport_flag != 0);
    if (!handled)
        VORLANE_LOG(kNodeLogTarget, Trace, "Failed to process incoming packet on {}: {}",
                    transport.iface_event_name(interface), handled.error());
    NodeOutput output = process_transport_actions();
    inbound_context.reset();
    return output;
}

NodeOutput NodeCore::process_transport_actions() {
    // A snapshot: what this handling makes the transport queue waits for the next drain, so
    // one call does bounded work.
    for (auto& event : transport.take_events())
        handle_transport_event(event);

    // Requests whose body or response travels as a resource are settled here from the
    // ResourceCompleted and ResourceFailed events, once resources run over links.

    NodeOutput output;
    output.actions = transport.take_transmit();
    output.events = std::exchange(pending_events, {});
    if (!link_origins.empty()) rewrite_link_ids(output.events);
    output.next_deadline_ms = next_deadline();
    return output;
}

void NodeCore::rewrite_link_ids(std::vector<NodeEvent>& events) const {
    for (auto& event : events)
        if (LinkId* id = event_link_id(event)) *id = reported_link_id(*id);
}

void NodeCore::handle_transport_event(TransportEvent& event) {
    namespace te = transport_event;
    namespace ne = node_event;
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, te::AnnounceReceived>) {
                Announce& a = e.announce;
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
                // The fresh path response for an own destination is built here once own
                // announces can be made; the event comes in every outcome.
                pending_events.emplace_back(ne::PathRequestReceived{e.destination});
            } else if constexpr (std::is_same_v<E, te::InterfaceDown>) {
                pending_events.emplace_back(ne::InterfaceDown{e.interface});
            } else if constexpr (std::is_same_v<E, te::PacketProofRequested>) {
                auto d = destinations.find(e.destination);
                if (d == destinations.end()) return;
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
                const Identity* identity = nullptr;
                if (auto d = destinations.find(e.destination);
                    d != destinations.end() && d->second.identity)
                    identity = &*d->second.identity;
                else
                    identity = transport.storage.get_known_identity(e.destination);
                if (identity && identity->validate_proof(e.proof, e.packet_hash)) {
                    if (const PacketReceipt* receipt =
                            transport.storage.get_receipt(e.receipt_key)) {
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
                pending_events.emplace_back(ne::PacketDropped{e});
            } else if constexpr (std::is_same_v<E, te::AnnounceTransmitted>) {
                pending_events.emplace_back(
                    ne::AnnounceTransmitted{e.interface, e.destination, e.occasion, e.hops});
            }
        },
        event);
}

void NodeCore::deliver_local_packet(transport_event::PacketReceived& event) {
    const Packet& packet = event.packet;
    VORLANE_LOG(kNodeLogTarget, Debug, "node: PacketReceived dest=<{}> type={} ctx={} iface={}",
                event.destination, debug_string(packet.packet_type), debug_string(packet.context),
                event.interface);
    if (is_unknown(packet.context)) {
        transport.record_drop(event.packet_hash, packet, event.interface,
                              DropReason::UnknownContext);
        VORLANE_LOG(kNodeLogTarget, Debug,
                    "Dropped locally-addressed packet, unrecognised context byte dest={} ctx={}",
                    event.destination.hex(), static_cast<unsigned>(packet.context));
        return;
    }

    const bool link_traffic =
        packet.packet_type == PacketType::LinkRequest || packet.packet_type == PacketType::Proof ||
        (packet.packet_type == PacketType::Data && links.contains(LinkId(event.destination.bytes)));
    if (link_traffic) {
        // Link management hashes and proves the packet as it stood on the wire; the transport
        // changed the hop count on arrival, which the hash does not cover.
        auto raw = packet.pack();
        if (!raw) {
            VORLANE_LOG(kLinkMgmtLogTarget, Warn, "repack_packet failed — dropping packet e={}",
                        raw.error());
            return;
        }
        const Hash32 repacked = packet_hash(*raw);
        if (repacked != event.packet_hash)
            VORLANE_LOG(kLinkMgmtLogTarget, Warn,
                        "REPACK HASH MISMATCH — proof chain will fail original={} repacked={} "
                        "ptype={} ctx={}",
                        to_hex(event.packet_hash), to_hex(repacked),
                        debug_string(packet.packet_type), debug_string(packet.context));
        dispatch_link_packet(packet, *raw, repacked, event.packet_hash, now_ms(), event.interface);
        return;
    }

    auto d = destinations.find(event.destination);
    if (d == destinations.end()) {
        if (packet.destination_type == DestinationType::Link)
            transport.record_drop(event.packet_hash, packet, event.interface,
                                  DropReason::LinkDataNoLink);
        VORLANE_LOG(kNodeLogTarget, Trace, "Dropped packet, no destination registered dest={}",
                    event.destination.hex());
        return;
    }
    // Delivery to a registered destination (its decryption, ratchets and the pre-decrypted
    // inbound context) is built with destination registration.
}

}  // namespace vorlane_core
