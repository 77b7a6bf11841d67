// DATA packets after the inbound checks: the two control destinations, plain broadcasts, local
// delivery, link routing through the link table and forwarding by the path table.
#include "core/src/log.hpp"
#include "core/src/saturating.hpp"
#include "core/src/transport/flow_util.hpp"
#include "core/src/transport/transport.hpp"

namespace vorlane_core {

using flow::ph_hex;

namespace {

// Supplies the next_hop field of PKT_FORWARD records: the hex of the packet's transport id, absent
// when the packet carries no transport header.
std::optional<std::string> transport_id_hex(const Packet& packet) {
    return flow::hex_of(packet.transport_id);
}

}  // namespace

// For callers that have not read the link table yet. The destination hash, taken as a link id,
// selects the entry, and the possibly null result goes to the five-argument overload.
TransportSendResult Transport::handle_data(Packet&& packet, InterfaceId id,
                                           const Hash32& packet_hash,
                                           const Hash16& truncated_hash) {
    const LinkEntry* link = storage.get_link_entry(LinkId(packet.destination_hash.bytes));
    return handle_data(std::move(packet), id, packet_hash, truncated_hash, link);
}

// Branches in a fixed order: the two control destinations, plain broadcasts, local destinations, a
// gate that keeps a node without transport from relaying, the link table, and forwarding by the
// path table. Whatever is left is counted as overheard. Every return is a success value except
// those passed up from handle_path_request, forward_checked and forward_by_path.
TransportSendResult Transport::handle_data(Packet&& packet, InterfaceId id,
                                           const Hash32& packet_hash, const Hash16& truncated_hash,
                                           const LinkEntry* link) {
    const DestinationHash destination = packet.destination_hash;
    VORLANE_LOG(kTransportTarget, Trace,
                "handling data packet dest=<{}> iface={} hops={} data_len={}", destination,
                iface_log_name(id), packet.hops, packet.payload().size());

    // Caught before any local or forwarding rule, so a path request is never delivered or relayed
    // as ordinary data; the handler's result is returned as is.
    if (destination == path_request_destination) {
        VORLANE_LOG(kTransportTarget, Trace, "Intercepted path request on {}", iface_log_name(id));
        return handle_path_request(packet, id);
    }
    if (destination == tunnel_synthesize_destination) {
        VORLANE_LOG(kTransportTarget, Trace, "Intercepted tunnel synthesize on {}",
                    iface_log_name(id));
        // Consumed here and reported as success whatever the handler does.
        receive_tunnel_synthesize(packet, id);
        return {};
    }

    // The 64-bit short form of the packet hash, which names the packet in records and is passed
    // along with its sends.
    const std::uint64_t ph = packet_ph(packet_hash);
    // Moves the packet into the PacketReceived event, so it may run at most once per call and
    // nothing may read the packet afterwards. Every caller returns right after it, and the
    // broadcast branch packs its bytes before reaching it. Link-type packets are delivered with
    // prove false, so they get no proof request.
    auto deliver_locally = [&](bool prove) {
        VORLANE_EVENT(kTransportTarget, "PKT_LOCAL", log::kv("dst", destination.hex()),
                      log::kv("iface", iface_event_name(id)), log::kv("matched", prove));
        // Entered again even when the dispatch already did: should the dispatch's entry have
        // turned the filter over, the hash lands in the fresh set and is remembered for a
        // whole further turn, so a late copy is not delivered twice.
        storage.add_packet_hash(packet_hash);
        // Built in its place: the packet's payload is copied out of the frame once.
        events.emplace_back(std::in_place_type<transport_event::PacketReceived>, std::move(packet),
                            destination, id, packet_hash);
        if (prove)
            events.emplace_back(
                transport_event::PacketProofRequested{packet_hash, destination, id, origin_value});
    };

    // Exact membership in the local client set. Unlike the inbound check, the shared instance
    // interface does not stand in here when the set is empty.
    const bool from_local_client = local_client_interfaces.contains(id);
    // A plain broadcast from a local client goes out on every interface but its own; one from
    // anywhere else is copied to each local client. In both cases it is then delivered here if the
    // destination is local.
    if (packet.destination_type == DestinationType::Plain &&
        packet.transport_type == TransportType::Broadcast) {
        if (from_local_client) {
            VORLANE_LOG(kTransportTarget, Debug,
                        "Plain broadcast from local client on {}, forwarding to all interfaces",
                        iface_log_name(id));
            const std::uint8_t limit = config.effective_max_hops();
            // The comparison is strict: with a limit of 8, a packet with 8 hops is still broadcast
            // and one with 9 is dropped.
            if (packet.hops > limit) {
                VORLANE_LOG(kTransportTarget, Debug,
                            "Dropped broadcast packet, max hops exceeded hops={} max_hops={}",
                            packet.hops, limit);
                log_packet_drop(packet_hash, packet, id, DropReason::ForwardMaxHops);
                count_drop(DropReason::ForwardMaxHops);
            } else if (auto bytes = packet.pack()) {
                VORLANE_EVENT(
                    kPktTarget, "PKT_FORWARD", log::kv("ph", ph_hex(ph)),
                    log::kv("dst", destination.hex()),
                    log::kv("type", debug_string(packet.packet_type)), log::kv("hops", packet.hops),
                    log::kv("iface_in", iface_event_name(id)), log::kv("iface_out", "bcast"),
                    log::kv("next_hop", transport_id_hex(packet)));
                // The known hash is passed so it is not computed again; broadcast_except enters it
                // in the duplicate filter, and the empty skip list leaves only the arrival
                // interface excepted.
                broadcast_except(id, origin_value, {}, *bytes, packet_hash);
                counters.packets_forwarded += 1;
            }
        } else if (!local_client_interfaces.empty()) {
            VORLANE_LOG(kTransportTarget, Debug,
                        "Plain broadcast from {} for <{}>, forwarding to local clients",
                        iface_log_name(id), destination);
            if (auto bytes = packet.pack()) {
                // The same packed bytes go to each client except the arrival interface, and the
                // forward is counted once for the packet, not once per client.
                for (InterfaceId client : local_client_interfaces) {
                    if (client == id) continue;
                    send_on_interface(client, *bytes, ph, std::nullopt);
                }
                counters.packets_forwarded += 1;
            }
        }
        // Placed after the forwarding because local delivery moves the packet.
        if (local_destinations.contains(destination)) deliver_locally(true);
        return {};
    }

    // A local destination takes the packet before the link and path tables are consulted, so data
    // addressed to this node is never relayed.
    if (local_destinations.contains(destination)) {
        VORLANE_LOG(kTransportTarget, Debug,
                    "Data packet for <{}> delivered to local destination on {}", destination,
                    iface_log_name(id));
        deliver_locally(true);
        return {};
    }

    // The link table is keyed by the same bytes as the destination hash; the link is refreshed
    // under this id after a link forward.
    const LinkId link_id(destination.bytes);
    const PathEntry* path = nullptr;
    bool direct_path = false;
    // Looked up here only when transport is off and the sender is not a local client. That is the
    // one case in which a direct path decides the gate below; otherwise the lookup waits until
    // path forwarding needs it.
    if (!config.transport_enabled && !from_local_client) {
        path = storage.get_path(destination);
        direct_path = path && path->hops == 0;
    }
    // True when either end of the link is a local client interface; such links are relayed even by
    // a node without transport.
    const bool link_local = link && (local_client_interfaces.contains(link->receiving_interface) ||
                                     local_client_interfaces.contains(link->next_hop_interface));

    // With none of the four reasons to relay, link-type packets are delivered locally without a
    // proof request, and anything else is dropped without a record.
    if (!(config.transport_enabled || from_local_client || direct_path || link_local)) {
        if (packet.destination_type == DestinationType::Link) deliver_locally(false);
        return {};
    }

    // The link entry picks the outbound interface from the side the packet arrived on. A packet
    // from the next hop goes back out the receiving interface, and one from the receiving
    // interface goes on to the next hop. A hop count that differs from the recorded one is only
    // traced in those cases.
    if (link) {
        const InterfaceId n = link->next_hop_interface;
        const InterfaceId r = link->receiving_interface;
        const std::uint8_t h = packet.hops;
        InterfaceId outbound;
        // Both ends share one interface, so the arrival interface shows no direction, and the
        // packet must match one of the two recorded counts. Example: hops 3 and remaining_hops 2
        // let packets with 2 or 3 hops through and drop one with 4.
        if (n == r) {
            if (h != link->remaining_hops && h != link->hops) {
                VORLANE_LOG(kTransportTarget, Debug,
                            "Dropped link data on shared-medium relay, hops match neither count "
                            "dest={} packet_hops={} hops={} remaining_hops={}",
                            destination, h, link->hops, link->remaining_hops);
                return {};
            }
            outbound = n;
        } else if (id == n) {
            if (h != link->remaining_hops)
                VORLANE_LOG(kTransportTarget, Trace,
                            "Link data hop asymmetry, forwarding anyway (remaining_hops) dest={} "
                            "packet_hops={} expected={} dir=next_hop",
                            destination, h, link->remaining_hops);
            outbound = r;
        } else if (id == r) {
            if (h != link->hops)
                VORLANE_LOG(kTransportTarget, Trace,
                            "Link data hop asymmetry, forwarding anyway (taken hops) dest={} "
                            "packet_hops={} expected={} dir=received",
                            destination, h, link->hops);
            outbound = n;
        } else {
            // The arrival interface is neither end of the link: the packet is dropped with only a
            // trace, no drop record and no counter.
            VORLANE_LOG(kTransportTarget, Trace,
                        "Dropped data packet for <{}> on {}, unknown link direction", destination,
                        iface_log_name(id));
            return {};
        }
        // The reverse entry maps the truncated hash to the arrival and outbound interfaces. The
        // hash enters the duplicate filter here because inbound leaves that out for packets of a
        // known link, and the link's timestamp is refreshed.
        const std::uint64_t now = now_ms();
        storage.insert_reverse_entry(truncated_hash, ReverseEntry{now, id, outbound});
        storage.add_packet_hash(packet_hash);
        storage.refresh_link_entry(link_id, now);
        VORLANE_LOG(kTransportTarget, Trace, "Data packet for <{}> forwarding via link table to {}",
                    destination, iface_log_name(outbound));
        // No set_next_hop here: link data keeps the header it arrived with.
        return forward_checked(outbound, id, packet, ph, std::nullopt);
    }

    // A link-type packet with no link entry is taken as one for a link ending at this node and is
    // delivered without a proof request.
    if (packet.destination_type == DestinationType::Link) {
        deliver_locally(false);
        return {};
    }

    // With a transport header, the packet is forwarded only when the header names this node.
    // Without one, it is forwarded only when the path is direct, and that path is looked up now if
    // the gate above skipped it. Example: no header and a 1-hop path means no forward, and the
    // packet is counted as overheard.
    bool by_path;
    if (packet.transport_id) {
        by_path = *packet.transport_id == identity.hash();
    } else {
        if (!path && (config.transport_enabled || from_local_client)) {
            path = storage.get_path(destination);
            direct_path = path && path->hops == 0;
        }
        by_path = direct_path;
    }
    if (by_path) {
        VORLANE_LOG(kTransportTarget, Trace, "Data packet for <{}> forwarding via path table",
                    destination);
        return forward_by_path(std::move(packet), id, truncated_hash);
    }
    VORLANE_LOG(kTransportTarget, Trace,
                "Ignoring overheard data packet for <{}> on {}, no transport header addresses us",
                destination, iface_log_name(id));
    // Also reached when no path is known at all; the drop is reported as an event and counted.
    record_overheard_drop(packet, id, ph);
    count_drop(DropReason::OverheardTransportId);
    return {};
}

// This and transmit_packet are inlined into their one caller each: the calls, with their
// arguments passed on the stack, cost a forwarded frame some fifty instructions.
[[gnu::always_inline]] inline TransportSendResult Transport::forward_by_path(
    Packet&& packet, InterfaceId id, const Hash16& truncated_hash) {
    // A reference into the packet. set_next_hop below changes only the header type, transport type
    // and transport id, so it stays valid.
    const DestinationHash& destination = packet.destination_hash;
    // The truncated hash starts with the packet hash's first 8 bytes.
    const std::uint64_t ph = packet_ph(truncated_hash);
    // One clock read serves both the path expiry and the reverse entry.
    const std::uint64_t now = now_ms();
    // Using the path refreshes it, which counts as a re-insert: it becomes the newest now, and
    // lives on from now once the lifetime of its interface is known.
    PathEntry* found = storage.touch_path(destination);
    // With no path, the drop becomes a PKT_DROP record, a RelayDecided event and a counter, and
    // relay_path_solicit is called for the destination with the arrival interface; the call still
    // returns success.
    if (!found) {
        VORLANE_LOG(kTransportTarget, Debug,
                    "Cannot forward packet for <{}>, no path known, dropping", destination);
        VORLANE_EVENT(kTransportTarget, "PATH_LOOKUP", log::kv("dst", destination.hex()),
                      log::kv("found", false));
        VORLANE_EVENT(kPktTarget, "PKT_DROP", log::kv("ph", ph_hex(ph)),
                      log::kv("dst", destination.hex()),
                      log::kv("type", debug_string(packet.packet_type)),
                      log::kv("hops", packet.hops), log::kv("iface_in", iface_event_name(id)),
                      log::kv("reason", drop_keyword(DropReason::NoPath)));
        events.emplace_back(transport_event::RelayDecided{
            std::nullopt, destination, ph, transport_event::kRelayNoPath, packet.hops});
        count_drop(DropReason::NoPath);
        relay_path_solicit(destination, id);
        return {};
    }
    VORLANE_EVENT(kTransportTarget, "PATH_LOOKUP", log::kv("dst", destination.hex()),
                  log::kv("found", true), log::kv("hops", found->hops),
                  log::kv("iface", iface_event_name(found->interface)));
    // The transport header is kept only for paths of two or more hops with a known next hop. For 0
    // or 1 hop the packet leaves with the plain header, even when next_hop is set.
    const bool keep = found->hops >= 2 && found->next_hop.has_value();
    // Copied out of the entry so that nothing after the table writes below reads through found.
    const InterfaceId out = found->interface;
    const std::optional<TransportId> next_hop = found->next_hop;
    const std::optional<TransportId> via_peer = found->peer;
    VORLANE_LOG(kTransportTarget, Debug, "Forwarding packet for <{}> from {} to {}, {} hops",
                destination, iface_log_name(id), iface_log_name(out), packet.hops);

    // The expiry runs from now for the lifetime of the outbound interface's mode, with saturating
    // addition so a huge configured lifetime cannot wrap.
    storage.set_path_expiry(*found, sat_add(now, path_lifetime(out)));

    // Records the arrival and outbound interfaces under the truncated hash, the key that was
    // prefetched for it on receipt.
    storage.insert_reverse_entry(truncated_hash, ReverseEntry{now, id, out});
    VORLANE_EVENT(kTransportTarget, "REVERSE_ADD", log::kv("pkt_hash", to_hex(truncated_hash)),
                  log::kv("in_iface", iface_event_name(id)),
                  log::kv("out_iface", iface_event_name(out)));

    flow::set_next_hop(packet, keep ? next_hop : std::nullopt);
    // The path's peer goes with the send as via_peer.
    return forward_checked(out, id, packet, ph, via_peer);
}

// The last check before sending, shared by link, path and link request forwarding, is the hop
// limit. The packet is const, and its hops were already counted up on receipt. Records and
// counters follow, then transmit_packet sends.
TransportSendResult Transport::forward_checked(InterfaceId outbound, InterfaceId receiving,
                                               const Packet& packet, std::uint64_t ph,
                                               std::optional<TransportId> via_peer) {
    const std::uint8_t limit = config.effective_max_hops();
    // Same strict comparison as the plain broadcast branch; a dropped packet still yields success.
    if (packet.hops > limit) {
        VORLANE_LOG(kTransportTarget, Debug,
                    "Dropped packet on {}, max hops exceeded (hops={}, max={})",
                    iface_log_name(outbound), packet.hops, limit);
        VORLANE_EVENT(kPktTarget, "PKT_DROP", log::kv("ph", ph_hex(ph)),
                      log::kv("dst", packet.destination_hash.hex()),
                      log::kv("type", debug_string(packet.packet_type)),
                      log::kv("hops", packet.hops),
                      log::kv("iface_in", iface_event_name(receiving)),
                      log::kv("reason", drop_keyword(DropReason::ForwardMaxHops)));
        events.emplace_back(transport_event::RelayDecided{std::nullopt, packet.destination_hash, ph,
                                                          transport_event::kRelayHopLimit,
                                                          packet.hops});
        count_drop(DropReason::ForwardMaxHops);
        return {};
    }
    VORLANE_EVENT(kPktTarget, "PKT_FORWARD", log::kv("ph", ph_hex(ph)),
                  log::kv("dst", packet.destination_hash.hex()),
                  log::kv("type", debug_string(packet.packet_type)), log::kv("hops", packet.hops),
                  log::kv("iface_in", iface_event_name(receiving)),
                  log::kv("iface_out", iface_event_name(outbound)),
                  log::kv("next_hop", transport_id_hex(packet)));
    events.emplace_back(transport_event::RelayDecided{
        outbound, packet.destination_hash, ph, transport_event::kRelayForwarded, packet.hops});
    counters.packets_forwarded += 1;
    // Link-type forwards are counted in both counters.
    if (packet.destination_type == DestinationType::Link) counters.link_packets_forwarded += 1;
    return transmit_packet(outbound, packet, ph, via_peer);
}

[[gnu::always_inline]] inline TransportSendResult Transport::transmit_packet(
    InterfaceId outbound, const Packet& packet, std::optional<std::uint64_t> ph,
    std::optional<TransportId> via_peer) {
    // inbound_buffer is set only inside handle_inbound_owned, and the received buffer is sent
    // itself only when its header can be rewritten in place. Exchanging the pointer for null makes
    // any later send in the same dispatch fall through to packing.
    if (inbound_buffer && packet.rewrite_header_in(*inbound_buffer)) {
        // Sent once in place; a second send of the same packet (a redirect to several local
        // clients) copies the payload, which the rewrite left as it was.
        send_on_interface(outbound, std::move(*std::exchange(inbound_buffer, nullptr)), ph,
                          via_peer);
        counters.packets_sent += 1;
        return {};
    }
    // Otherwise the packet is packed anew; a packing error is the only failure this function
    // returns.
    auto bytes = packet.pack();
    if (!bytes) return std::unexpected(TransportSendError(bytes.error()));
    send_on_interface(outbound, std::move(*bytes), ph, via_peer);
    counters.packets_sent += 1;
    return {};
}

void Transport::broadcast_except(InterfaceId except, std::optional<TransportId> via_peer,
                                 std::vector<InterfaceId> skip, ByteView raw,
                                 std::optional<Hash32> hash) {
    // The hash is taken from raw only when the caller has none. Entering it in the filter makes a
    // copy of this broadcast that comes back in read as a duplicate.
    const Hash32 h = hash ? *hash : packet_hash(raw);
    storage.add_packet_hash(h);
    // The raw view is copied into owned bytes because the queued broadcast is sent later.
    queue_broadcast(to_bytes(raw), except, via_peer, std::move(skip), packet_ph(h));
}

// Reports the overheard drop as an event only; callers do their own counting.
void Transport::record_overheard_drop(const Packet& packet, InterfaceId id, std::uint64_t ph) {
    notify_drop(packet, id, DropReason::OverheardTransportId, ph);
}

}  // namespace vorlane_core
