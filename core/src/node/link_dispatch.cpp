// Inbound link traffic: sorted by packet type and, for link DATA packets, by context byte. The
// generic work every link packet needs (lookup, stale recovery, RTT confirmation) happens here,
// the small control packets are handled here, and the rest goes to the handler that owns it.
// The link id of a link packet is its destination hash, used as it is: aliases are for ids the
// application holds.
#include "core/src/log.hpp"
#include "core/src/node/node.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_core {

namespace {

// The one-byte keepalive payload tells which end sent it: the responder answers only this byte,
// and the initiator counts only the byte below.
constexpr std::uint8_t kKeepaliveFromInitiator = 0xFF;
constexpr std::uint8_t kKeepaliveFromResponder = 0xFE;

}  // namespace

// Packets from the network have no raw hash yet, so nullopt is passed and handle_plain_link_data
// computes one from raw when it needs it.
void NodeCore::handle_link_packet(const Packet& packet, ByteView raw,
                                  const std::optional<Hash32>& packet_hash, std::uint64_t now,
                                  InterfaceId interface) {
    dispatch_link_packet(packet, raw, std::nullopt, packet_hash, now, interface);
}

// Announces are dropped here. Proofs, link requests and data go to their handlers, and any other
// packet type does nothing.
void NodeCore::dispatch_link_packet(const Packet& packet, ByteView raw,
                                    const std::optional<Hash32>& raw_hash,
                                    const std::optional<Hash32>& packet_hash, std::uint64_t now,
                                    InterfaceId interface) {
    switch (packet.packet_type) {
        case PacketType::Announce:
            return;
        case PacketType::Proof:
            handle_link_proof(packet, packet_hash, now, interface);
            return;
        case PacketType::LinkRequest:
            handle_link_request(packet, raw, interface);
            return;
        case PacketType::Data:
            handle_link_data(packet, raw, raw_hash, now);
            return;
    }
}

void NodeCore::handle_link_data(const Packet& packet, ByteView raw,
                                const std::optional<Hash32>& raw_hash, std::uint64_t now) {
    // Seconds are truncated: 12,999 ms gives 12 s.
    const std::uint64_t now_s = now / 1000;
    const LinkId link_id(packet.destination_hash.bytes);
    // Runs before the lookup and for every context, keepalives included, so any data packet on a
    // stale link makes it active again and queues LinkRecovered.
    recover_from_stale(link_id, now_s);
    Link* link = find_link(link_id);
    if (!link) {
        VORLANE_LOG(kLinkMgmtLogTarget, Trace,
                    "Link data packet for unknown link, ignoring link={}", link_id);
        return;
    }
    // Placed before the context switch, because the control branches return early. Every data
    // packet on a known link, of any context, confirms the initiator's RTT.
    confirm_rtt_by_traffic(link_id);

    // Keepalive, close and RTT packets are handled before the activity line below, so they are
    // never logged as data activity.
    switch (packet.context) {
        case PacketContext::Keepalive:
            handle_keepalive(*link, packet, now_s);
            return;
        case PacketContext::LinkClose:
            handle_link_close(*link, packet);
            return;
        case PacketContext::Lrrtt:
            handle_rtt_packet(*link, packet, now_s);
            return;
        default:
            break;
    }

    VORLANE_LOG(kLinkLogTarget, Debug, "LINK_ACTIVITY link={} kind=data t_ms={} ctx={}", link_id,
                now, debug_string(packet.context));
    switch (packet.context) {
        // Proofs of these kinds arrive as PROOF packets; as DATA they are plain data.
        case PacketContext::None:
        case PacketContext::ResourcePrf:
        case PacketContext::PathResponse:
        case PacketContext::Command:
        case PacketContext::CommandStatus:
        case PacketContext::LinkProof:
        case PacketContext::Lrproof:
            handle_plain_link_data(*link, packet, raw, raw_hash, now_s);
            return;
        case PacketContext::Resource:
            handle_resource_part(link_id, packet, raw_hash, now, now_s);
            return;
        case PacketContext::ResourceAdv:
            handle_resource_adv(link_id, packet, now, now_s);
            return;
        case PacketContext::ResourceReq:
            handle_resource_req(link_id, packet, now, now_s);
            return;
        case PacketContext::ResourceHmu:
            handle_resource_hmu(link_id, packet, now, now_s);
            return;
        case PacketContext::ResourceIcl:
            // The flag is true for ResourceIcl and false for ResourceRcl.
            cancel_link_resource(link_id, packet, true);
            return;
        case PacketContext::ResourceRcl:
            cancel_link_resource(link_id, packet, false);
            return;
        case PacketContext::Request:
            handle_request_packet(link_id, packet, raw, raw_hash, now_s);
            return;
        case PacketContext::Response:
            handle_response_packet(link_id, packet, now_s);
            return;
        case PacketContext::LinkIdentify:
            handle_link_identify(link_id, packet, now_s);
            return;
        case PacketContext::CacheRequest:
            handle_cache_request(link_id, packet, now_s);
            return;
        // Envelopes of the link's channel.
        case PacketContext::Channel:
            handle_channel_packet(link_id, packet, raw, now, now_s, raw_hash);
            return;
        // An unknown context byte is logged and dropped with no reply.
        default:
            VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                        "Link packet with unrecognised context byte, not interpreted link={} "
                        "ctx={}",
                        link_id, static_cast<unsigned>(packet.context));
            return;
    }
}

// Only Active links accept data. A Stale link was already made Active by recover_from_stale, so
// what this rejects are Pending, Handshake and Closed links.
void NodeCore::handle_plain_link_data(Link& link, const Packet& packet, ByteView raw,
                                      const std::optional<Hash32>& raw_hash, std::uint64_t now_s) {
    const LinkId link_id = link.link_id;
    if (link.state != LinkState::Active) {
        VORLANE_LOG(kLinkMgmtLogTarget, Trace, "Data packet for non-active link, ignoring link={}",
                    link_id);
        return;
    }
    // Inbound time is recorded before decryption, so even a packet that fails to decrypt counts as
    // activity on the link.
    link.last_inbound_s = now_s;
    link.inbound_seen = true;
    const ByteView payload = packet.payload();
    // The buffer is as large as the ciphertext and is cut down to the decrypted length once
    // decryption succeeds.
    Bytes data(payload.size());
    auto n = link.decrypt(payload, data);
    if (!n) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Plain data packet decryption failed link={}",
                    link_id);
        return;
    }
    data.resize(*n);
    // The hash covers neither hop count nor transport id: both ends compute the same one.
    const Hash32 hash = raw_hash ? *raw_hash : packet_hash(raw);
    // ProveAll signs with the proof key if one is set, or else the link's own key, and sends the
    // proof at once; with neither key, no proof goes. ProveApp leaves the choice to the
    // application. The data event is queued in every case, after any LinkProofRequested.
    switch (link.proof_strategy) {
        case ProofStrategy::ProveAll: {
            const Ed25519SigningKey* key =
                link.proof_signing_key() ? link.proof_signing_key() : link.own_signing_key();
            if (!key) break;
            if (auto proof = link.build_packet_proof(hash, *key))
                send_link_packet(link_id, std::move(*proof));
            break;
        }
        case ProofStrategy::ProveApp:
            pending_events.emplace_back(node_event::LinkProofRequested{hash, link_id});
            break;
        case ProofStrategy::ProveNone:
            break;
    }
    pending_events.emplace_back(node_event::LinkDataReceived{std::move(data), link_id});
}

void NodeCore::handle_keepalive(Link& link, const Packet& packet, std::uint64_t now_s) {
    // Any keepalive-context packet refreshes inbound time, even one with a wrong payload or
    // arriving in a state that ignores it.
    link.last_inbound_s = now_s;
    link.inbound_seen = true;
    const ByteView payload = packet.payload();
    if ((link.state != LinkState::Active && link.state != LinkState::Stale) || payload.size() != 1)
        return;
    // The initiator only counts answers, and the count stops at the maximum instead of wrapping.
    if (link.initiator) {
        if (payload[0] != kKeepaliveFromResponder) return;
        if (link.keepalives_acked != std::numeric_limits<std::uint64_t>::max())
            link.keepalives_acked += 1;
        VORLANE_LOG(kLinkLogTarget, Debug,
                    "LINK_ACTIVITY link={} kind=keepalive_resp t_ms={} keepalives_sent={} "
                    "keepalives_acked={}",
                    link.link_id, sat_mul(now_s, 1000), link.keepalives_sent,
                    link.keepalives_acked);
        return;
    }
    if (payload[0] != kKeepaliveFromInitiator) return;
    // The responder answers each initiator keepalive, if the link can build an answer.
    if (auto answer = link.build_keepalive_packet()) send_link_packet(link.link_id, *answer);
}

void NodeCore::handle_link_close(Link& link, const Packet& packet) {
    // Nothing happens unless the link accepts the close payload. The fields are copied out before
    // remove_link, because removing the link destroys it and leaves the reference dangling.
    if (!link.handle_close_packet(packet.payload())) return;
    const LinkId link_id = link.link_id;
    VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Link <{}> closed by peer", link_id);
    const bool initiator = link.initiator;
    const DestinationHash destination = link.destination_hash;
    remove_link(link_id);
    purge_link_state(link_id, LinkCloseReason::ClosedByPeer, initiator, destination);
}

void NodeCore::handle_rtt_packet(Link& link, const Packet& packet, std::uint64_t now_s) {
    // Only a responder still in Handshake accepts an RTT packet. A payload the link rejects leaves
    // it in Handshake.
    if (link.state != LinkState::Handshake || link.initiator) return;
    auto rtt_s = link.handle_rtt_packet(packet.payload());
    if (!rtt_s) return;
    // The reported RTT sets the keepalive timing. The link is then stamped established and
    // inbound, and it leaves the pending set before LinkEstablished with initiator=false is
    // queued.
    link.update_keepalive(*rtt_s);
    link.established_at_s = now_s;
    link.last_inbound_s = now_s;
    link.inbound_seen = true;
    link.phase = link_phase::Established{};
    pending_links_.erase(link.link_id);
    VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Link <{}> established (responder), RTT {:.3f}s",
                link.link_id, *rtt_s);
    VORLANE_LOG(kLinkLogTarget, Debug,
                "LINK_ESTAB link={} rtt_ms={} keepalive_s={} stale_s={} inactivity_timeout_ms={} "
                "hops={} initiator=false",
                link.link_id, link.rtt_ms(), link.keepalive_s, link.stale_s,
                inactivity_timeout_ms(link), link.hops);
    pending_events.emplace_back(
        node_event::LinkEstablished{false, link.link_id, link.destination_hash});
}

}  // namespace vorlane_core
