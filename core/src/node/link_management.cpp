// The node's link table and the initiator's side of links: opening a link, the link proof that
// establishes it, RTT confirmation and stale recovery, and the end of every link (close,
// remove, purge). Every link packet the node sends leaves through send_link_packet.
#include "core/src/log.hpp"
#include "core/src/node/node.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_core {

namespace {

// Without a reported bitrate a relayed path is assumed this slow for the first hop.
constexpr std::uint64_t kAssumedFirstHopBps = 300;
// The time in ms to send 500 bytes is 4,000,000 / bit rate.
constexpr std::uint64_t kFirstHopBitMs = 4'000'000;
// Subtracted from a caller-given first-hop timeout, saturating at zero: 10,000 ms gives 4,000 ms,
// and 5,000 ms gives 0.
constexpr std::uint64_t kFirstHopTimeoutAllowanceMs = 6'000;
// The least RTT the initiator's RTT packet reports.
constexpr std::uint64_t kMinReportedRttMs = 500;

}  // namespace

// A link with an attached interface sends straight on it and counts the packet here. Otherwise the
// packet is routed by the link's destination hash, and a failure is only logged. An id no longer
// in the table sends nothing.
void NodeCore::send_link_packet(const LinkId& link_id, Bytes packet) {
    const Link* link = find_link(link_id);
    if (!link) return;
    if (link->attached_interface) {
        transport.send_on_interface(*link->attached_interface, std::move(packet), std::nullopt,
                                    std::nullopt);
        transport.counters.packets_sent += 1;
        return;
    }
    auto sent = transport.send_to_destination(link->destination_hash, packet);
    if (!sent)
        VORLANE_LOG(kLinkMgmtLogTarget, Warn, "send_to_destination failed — packet lost e={}",
                    sent.error());
}

// Refuses with an event and an error once the table holds max_links links. Otherwise it builds the
// request from the stored path, if there is one, registers the link and its retry state, and sends
// the request.
std::expected<OpenedLink, LinkError> NodeCore::open_link(
    const DestinationHash& destination, const Ed25519PublicKey& signing_key,
    std::optional<std::uint64_t> first_hop_timeout_ms) {
    if (max_links && links.size() >= *max_links) {
        refuse_link_for_budget(destination, *max_links);
        return std::unexpected(LinkError::table_full(*max_links));
    }

    std::optional<PathEntry> path;
    if (const PathEntry* p = transport.storage.get_path(destination)) path = *p;
    // With no known path, the link assumes one hop and names no next hop. A next hop is named only
    // for paths longer than one hop.
    const std::uint8_t hops = path ? path->hops : 1;
    std::optional<TransportId> next_hop;
    if (path && hops > 1) next_hop = path->next_hop;
    const std::uint64_t now = now_ms();
    std::optional<std::uint32_t> mtu;
    if (path) mtu = interface_mtu(path->interface);

    auto link = std::make_unique<Link>(Link::new_outgoing(destination, *rng));
    if (keepalive_interval) link->set_keepalive_override(keepalive_interval);
    const Bytes request = link->build_link_request(next_hop, hops, mtu);
    link->hops = hops;

    // The first-hop term is chosen in order: the caller's timeout minus the allowance; else the
    // next-hop bitrate, where zero leaves it unset; else, for two or more hops, the assumed 300
    // bps, so 4,000,000 / 300 = 13,333 ms. A direct path with no known bitrate leaves it unset.
    if (first_hop_timeout_ms) {
        link->first_hop_ms = sat_sub(*first_hop_timeout_ms, kFirstHopTimeoutAllowanceMs);
    } else if (auto bitrate = transport.next_hop_bitrate(destination)) {
        if (*bitrate > 0) link->first_hop_ms = kFirstHopBitMs / *bitrate;
    } else if (hops >= 2) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                    "next hop bitrate unknown on a relayed path, first hop term falls back to the "
                    "assumed bitrate hops={} assumed_bps={}",
                    hops, kAssumedFirstHopBps);
        link->first_hop_ms = kFirstHopBitMs / kAssumedFirstHopBps;
    }
    if (path) raise_link_delays(*link, path->interface);
    // A rejected signing key is only logged; the link still opens.
    if (auto keyed = link->set_peer_signing_key(signing_key); !keyed)
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "set_destination_keys failed e={}", keyed.error());
    link->phase = link_phase::PendingOutgoing{now};

    const LinkId link_id = link->link_id;
    links.insert_or_assign(link_id, std::move(link));
    // Retry state is seeded from max(hops, 2) and 1: a direct link gets 2 and a five-hop link gets
    // 5.
    const LinkRetryState retry{std::max<std::uint8_t>(hops, 2), 1};
    link_retries.insert_or_assign(link_id, retry);
    // The link's own destination stays registered as local for as long as the link exists;
    // remove_link erases it.
    transport.local_destinations.insert(link_destination(link_id));

    // If sending by path fails, the request is broadcast instead, and routed tells the caller
    // which of the two happened.
    const bool routed = transport.send_to_destination(destination, request).has_value();
    if (!routed) transport.broadcast(request);
    VORLANE_LOG(kLinkLogTarget, Debug,
                "LINK_REQUEST_TX link={} dest={} t_ms={} hops={} routed={} attempt=1 "
                "retries_left={}",
                link_id, destination, now, hops, routed, retry.retries_left);
    return OpenedLink{routed, link_id, process_transport_actions()};
}

void NodeCore::refuse_link_for_budget(const DestinationHash& destination, std::uint64_t max) {
    VORLANE_LOG(kLinkLogTarget, Debug, "LINK_REFUSED reason=budget links={} max={} dest={}",
                links.size(), max, destination);
    pending_events.emplace_back(node_event::LinkRefused{destination, links.size(), max});
}

// A packet proof has exactly kPacketProofLength bytes and context None. A resource proof has
// context ResourcePrf. Everything else is taken as a link establishment proof.
void NodeCore::handle_link_proof(const Packet& packet, const std::optional<Hash32>& packet_hash,
                                 std::uint64_t now, InterfaceId interface) {
    const ByteView payload = packet.payload();
    VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                "handle_link_proof: link=<{}> context={} proof_len={} iface={}",
                packet.destination_hash, debug_string(packet.context), payload.size(), interface);
    if (payload.size() == kPacketProofLength && packet.context == PacketContext::None) {
        handle_packet_proof(packet);
        return;
    }
    if (packet.context == PacketContext::ResourcePrf) {
        handle_resource_proof(packet, now);
        return;
    }
    handle_establishment_proof(packet, packet_hash, now, interface);
}

void NodeCore::handle_establishment_proof(const Packet& packet,
                                          const std::optional<Hash32>& packet_hash,
                                          std::uint64_t now, InterfaceId interface) {
    const ByteView payload = packet.payload();
    const LinkId link_id(packet.destination_hash.bytes);
    Link* link = find_link(link_id);
    if (!link) {
        transport.record_drop(packet_hash, packet, interface, DropReason::LrproofNoLink);
        VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                    "handle_link_proof: link <{}> not found in self.links ({} links tracked)",
                    link_id, links.size());
        return;
    }
    VORLANE_LOG(kLinkLogTarget, Debug, "LINK_PROOF_RX link={} t_ms={} proof_len={} iface={}",
                link_id, now, payload.size(), interface);
    // The request time lives in the PendingOutgoing phase. In any other phase the proof is
    // ignored, and the link is left as it is.
    const auto* pending = std::get_if<link_phase::PendingOutgoing>(&link->phase);
    if (!pending) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                    "handle_link_proof: link <{}> phase={}, expected PendingOutgoing", link_id,
                    debug_string(link->phase));
        return;
    }
    if (link->state != LinkState::Pending || !link->initiator) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                    "handle_link_proof: link <{}> state={} initiator={}, expected "
                    "Pending+initiator",
                    link_id, debug_string(link->state), link->initiator);
        return;
    }
    // Copied before validation, because the phase is replaced once the proof is accepted.
    const std::uint64_t created_at_ms = pending->created_at_ms;

    if (auto valid = link->validate_link_proof(payload); !valid) {
        // The link id can be computed from the request on the wire, so anyone can send a
        // proof for it. One that fails before the ephemeral key is spent proves nothing about
        // the responder: the link keeps waiting for the real proof.
        if (valid.error().kind != LinkErrorKind::NoDestination && link->has_own_x25519_private()) {
            VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                        "handle_link_proof: link <{}> proof failed verification ({}), waiting "
                        "for a valid proof",
                        link_id, debug_string(valid.error()));
            return;
        }
        VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                    "handle_link_proof: link <{}> proof verification failed, closing", link_id);
        // Copied out before remove_link destroys the link.
        const bool initiator = link->initiator;
        const DestinationHash destination = link->destination_hash;
        remove_link(link_id);
        purge_link_state(link_id, LinkCloseReason::ProofInvalid, initiator, destination);
        return;
    }
    // Only a proof that verified names the interface the link runs over.
    link->attached_interface = interface;
    // The interface is attached before any send, so the RTT packet below leaves on the interface
    // that the proof came from.
    raise_link_delays(*link, interface);

    // The hop count of the verified proof wins: a link opened at 3 hops whose proof arrives with 2
    // is set to 2, and the stored path is rebalanced to match.
    if (packet.hops != link->hops) {
        const std::uint8_t before = link->hops;
        link->hops = packet.hops;
        const PathUpdate rebalanced =
            transport.rebalance_path_hops(link->destination_hash, packet.hops);
        VORLANE_LOG(kLinkMgmtLogTarget, Warn,
                    "LRPROOF hop asymmetry at link terminus: rebalanced link and path to the "
                    "validated proof's hop count (#330) link={} dest={} packet_hops={} "
                    "link_hops_before={} path_rebalance={}",
                    link_id, link->destination_hash, packet.hops, before, debug_string(rebalanced));
    }

    // Measured from request creation to proof arrival, saturating at zero: created at 1,000 ms and
    // proved at 1,250 ms gives 250 ms, so rtt_us is 250,000. A zero RTT leaves rtt_us unchanged
    // but still feeds update_keepalive.
    const std::uint64_t rtt_ms = sat_sub(now, created_at_ms);
    if (rtt_ms > 0) link->rtt_us = sat_mul(rtt_ms, 1000);
    link->phase = link_phase::Established{};
    link_retries.erase(link_id);
    link->update_keepalive(static_cast<double>(rtt_ms) / 1000.0);
    link->established_at_s = now / 1000;
    link->last_inbound_s = now / 1000;
    link->inbound_seen = true;

    VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Link <{}> established with RTT {}ms", link_id, rtt_ms);
    VORLANE_LOG(kLinkLogTarget, Debug,
                "LINK_ESTAB link={} rtt_ms={} keepalive_s={} stale_s={} inactivity_timeout_ms={} "
                "hops={} initiator=true",
                link_id, link->rtt_ms(), link->keepalive_s, link->stale_s,
                inactivity_timeout_ms(*link), link->hops);

    const node_event::LinkEstablished established{true, link_id, link->destination_hash};
    // The reported RTT is at least 500 ms: a 250 ms measurement is sent as 0.5 s, and an 800 ms
    // one as 0.8 s.
    auto rtt_packet = link->build_rtt_packet(
        *rng, static_cast<double>(std::max(rtt_ms, kMinReportedRttMs)) / 1000.0);
    // Even without an RTT packet the link counts as established and the event is queued, but no
    // send time is recorded.
    if (!rtt_packet) {
        VORLANE_LOG(kLinkMgmtLogTarget, Warn,
                    "handle_link_proof: link <{}> established but build_rtt_packet failed: {}",
                    link_id, rtt_packet.error());
        pending_events.emplace_back(established);
        return;
    }
    // The send time stays set until confirm_rtt_by_traffic clears it, and rtt_sends stops at 255.
    // The event is queued before the packet goes.
    link->rtt_sent_at_ms = now;
    if (link->rtt_sends < 255) link->rtt_sends += 1;
    pending_events.emplace_back(established);
    send_link_packet(link_id, std::move(*rtt_packet));
}

// Runs once per initiator link: the first inbound link data sets rtt_confirmed and clears the
// outstanding RTT send time, and later calls return at once.
void NodeCore::confirm_rtt_by_traffic(const LinkId& link_id) {
    Link* link = find_link(link_id);
    if (!link || !link->initiator || link->rtt_confirmed) return;
    link->rtt_confirmed = true;
    link->rtt_sent_at_ms.reset();
    VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Link <{}> RTT confirmed by inbound traffic", link_id);
}

// Only a Stale link changes: it becomes Active, gets fresh inbound time and queues LinkRecovered.
// Links in other states are left alone.
void NodeCore::recover_from_stale(const LinkId& link_id, std::uint64_t now_s) {
    Link* link = find_link(link_id);
    if (!link || link->state != LinkState::Stale) return;
    link->state = LinkState::Active;
    link->last_inbound_s = now_s;
    link->inbound_seen = true;
    pending_events.emplace_back(node_event::LinkRecovered{link_id});
    VORLANE_LOG(kLinkMgmtLogTarget, Debug, "link_mgr: recovered from stale link={}", link_id);
}

// Accepts an alias or a real id. An unknown id closes nothing, but the output is still returned.
NodeOutput NodeCore::close_link(const LinkId& given) {
    if (Link* link = find_link(resolve_link_id(given)))
        terminate_link(*link, LinkCloseReason::LocalClose);
    return process_transport_actions();
}

void NodeCore::terminate_link(Link& link, LinkCloseReason reason) {
    const LinkId link_id = link.link_id;
    // The close packet is sent while the link is still in the table, because send_link_packet
    // looks the link up; removing it first would drop the close.
    auto close = link.build_close_packet(*rng);
    link.state = LinkState::Closed;
    if (close) send_link_packet(link_id, std::move(*close));
    const bool initiator = link.initiator;
    const DestinationHash destination = link.destination_hash;
    remove_link(link_id);
    purge_link_state(link_id, reason, initiator, destination);
}

// Takes the link out of the table and reports at most one outgoing and one incoming failed
// transfer. The cleanup after the block runs even when the id was not in the table, so leftover
// retry, pending and alias entries are cleared too.
void NodeCore::remove_link(const LinkId& link_id) {
    if (std::unique_ptr<Link> removed = links.extract(link_id)) {
        // Transfers die with their link: the application hears of each, the one it sends
        // first, under the id it knows the link by.
        const Link& link = *removed;
        const LinkId reported = reported_link_id(link_id);
        const std::uint8_t closed = ResourceError(ResourceErrorKind::LinkClosed).code();
        if (link.outgoing_resource)
            pending_events.emplace_back(
                node_event::ResourceFailed{true, closed, reported, link.outgoing_resource->hash});
        else if (link.segment_ahead)
            // A split transfer between two segments dies too.
            pending_events.emplace_back(
                node_event::ResourceFailed{true, closed, reported, link.segment_ahead->follows});
        if (link.incoming_resource)
            pending_events.emplace_back(
                node_event::ResourceFailed{false, closed, reported, link.incoming_resource->hash});
        else if (link.incoming_assembly)
            // Whole but not yet assembled: its proof can no longer go.
            pending_events.emplace_back(
                node_event::ResourceFailed{false, closed, reported, link.incoming_assembly->hash});
    }
    link_retries.erase(link_id);
    pending_links_.erase(link_id);
    transport.local_destinations.erase(link_destination(link_id));
    // Every alias that points at this link is dropped, however many there are.
    std::erase_if(link_aliases, [&](const auto& alias) { return alias.second == link_id; });
}

// The origin mapping is consumed here, so the id the application knows is used for receipts,
// requests and the closing event. Work is cleared under both ids, and then resources whose request
// is gone.
void NodeCore::purge_link_state(const LinkId& link_id, LinkCloseReason reason, bool initiator,
                                const DestinationHash& destination) {
    LinkId reported = link_id;
    if (auto origin = link_origins.find(link_id); origin != link_origins.end()) {
        reported = origin->second;
        link_origins.erase(origin);
    }
    remove_channel_receipts_for_link(link_id);
    if (reported != link_id) remove_channel_receipts_for_link(reported);

    std::erase_if(pending_requests, [&](const auto& entry) {
        return entry.second.link_id == link_id || entry.second.link_id == reported;
    });
    // A resource is dropped when the request it belongs to is no longer pending, whether it was
    // just erased above or was never there.
    auto orphaned = [&](const auto& entry) { return !pending_requests.contains(entry.second); };
    std::erase_if(request_resources, orphaned);
    std::erase_if(response_resources, orphaned);

    // A link that never came up may have followed a stale path: ask for a fresh one. A
    // transport node keeps its paths from announces it relays.
    if (reason == LinkCloseReason::EstablishmentTimeout && initiator &&
        !transport.config.transport_enabled) {
        transport.invalidate_path(destination);
        // Tagged from now and the destination; a failed request is only logged.
        auto requested = transport.request_path(destination, std::nullopt,
                                                Transport::time_tag(now_ms(), destination));
        if (!requested)
            VORLANE_LOG(kLinkMgmtLogTarget, Debug, "path request failed (best-effort) e={}",
                        requested.error());
    }
    // The event carries the reason as a byte and the id the application knows the link by.
    pending_events.emplace_back(node_event::LinkClosed{initiator, static_cast<std::uint8_t>(reason),
                                                       reported, destination});
}

}  // namespace vorlane_core
