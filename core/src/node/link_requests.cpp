// The responder's side of establishment: a LINKREQUEST to an own destination is taken within
// the link budget, the link registered and proven, and a repeated request for a link still
// awaiting its RTT packet gets the same proof again.
#include "core/src/log.hpp"
#include "core/src/node/node.hpp"

namespace vorlane_core {

namespace {

ProofStrategy proof_strategy_of(std::uint8_t byte) {
    switch (byte) {
        case kProveNone:
            return ProofStrategy::ProveNone;
        case kProveApp:
            return ProofStrategy::ProveApp;
        default:
            return ProofStrategy::ProveAll;
    }
}

ResourceStrategy resource_strategy_of(std::uint8_t byte) {
    switch (byte) {
        case static_cast<std::uint8_t>(ResourceStrategy::AcceptAll):
            return ResourceStrategy::AcceptAll;
        case static_cast<std::uint8_t>(ResourceStrategy::AcceptApp):
            return ResourceStrategy::AcceptApp;
        default:
            return ResourceStrategy::AcceptNone;
    }
}

}  // namespace

void NodeCore::handle_link_request(const Packet& packet, ByteView raw, InterfaceId interface) {
    const DestinationHash& destination = packet.destination_hash;
    // Registering an inbound destination is what makes it accept links.
    auto registered = destinations.find(destination);
    if (registered == destinations.end() || registered->second.direction != Direction::In) {
        VORLANE_LOG(kLinkMgmtLogTarget, Trace,
                    "Link request ignored, destination does not accept links dest={}", destination);
        return;
    }

    const LinkId link_id = LinkId::from_link_request(raw);
    if (const Link* existing = find_link(link_id)) {
        if (!std::holds_alternative<link_phase::PendingIncoming>(existing->phase)) {
            VORLANE_LOG(kLinkMgmtLogTarget, Trace,
                        "Link request ignored, link already exists link={}", link_id);
            return;
        }
        resend_link_proof(*existing);
        return;
    }
    if (max_links && links.size() >= *max_links) {
        refuse_link_for_budget(destination, *max_links);
        return;
    }

    auto made =
        Link::new_incoming(packet.payload(), link_id, destination, *rng, interface_mtu(interface));
    if (!made) {
        if (const auto v = dropped_link_request_lines.admit_at_ms(now_ms()); v.write)
            VORLANE_LOG(kLinkMgmtLogTarget, Warn, "Dropped link request link={} iface={} e={}{}",
                        link_id, transport.iface_event_name(interface), made.error(),
                        held_back_note(v.held_back));
        return;
    }
    auto link = std::make_unique<Link>(std::move(*made));
    link->attached_interface = interface;
    raise_link_delays(*link, interface);
    if (keepalive_interval) link->set_keepalive_override(keepalive_interval);
    link->hops = packet.hops;
    Link& stored = *link;
    links.emplace(link_id, std::move(link));
    transport.local_destinations.insert(link_destination(link_id));

    const std::string iface = transport.iface_event_name(interface);
    VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Incoming link request <{}> for <{}> accepted on {}",
                link_id, destination, iface);
    VORLANE_EVENT(kLinkMgmtLogTarget, "LINK_LOCAL", log::kv("link", link_id.hex()),
                  log::kv("dst", destination.hex()), log::kv("iface", iface));
    VORLANE_LOG(kLinkLogTarget, Debug, "LINK_REQUEST_RX link={} dest={} t_ms={} hops={} iface={}",
                link_id, destination, now_ms(), packet.hops, iface);
    prove_new_link(stored);
}

void NodeCore::prove_new_link(Link& link) {
    const LinkId link_id = link.link_id;
    const DestinationHash destination = link.destination_hash;
    std::uint64_t proof_time = 0;
    auto proof = [&]() -> std::expected<Bytes, LinkError> {
        auto registered = destinations.find(destination);
        if (registered == destinations.end() || !registered->second.identity)
            return std::unexpected(LinkErrorKind::DestinationNotRegistered);
        const Destination& d = registered->second;
        proof_time = now_ms();
        link.proof_strategy = proof_strategy_of(d.proof_strategy);
        link.resource_strategy = resource_strategy_of(d.resource_strategy);
        if (const Ed25519SigningKey* key = d.identity->signing_key())
            link.set_proof_signing_key(*key);
        return link.build_link_proof(*d.identity, link.mtu, kLinkModeAes256Cbc);
    }();
    if (!proof) {
        // A record that cannot be proven would never be timed out (its phase is not pending)
        // and would hold a place in the link budget for good: a request with an unusable key
        // could make one at will. It goes again, silently.
        VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                    "auto-accept: establishment proof send failed e={} link={}", proof.error(),
                    link_id);
        remove_link(link_id);
        return;
    }

    link.set_pending_proof_packet(*proof);
    link.phase = link_phase::PendingIncoming{proof_time};
    // Only a link that could be proven joins the waiting ones: a request that fails before
    // this point cost its sender as much as ours and pushes out nobody.
    if (auto pushed_out = pending_links_.insert(link_id, {})) evict_pending_link(pushed_out->first);
    VORLANE_EVENT(kLinkMgmtLogTarget, "PROOF_GEN", log::kv("for_pkt", link_id.hex()),
                  log::kv("to_dst", destination.hex()));
    VORLANE_LOG(kLinkLogTarget, Debug, "LINK_PROOF_TX link={} dest={} t_ms={} proof_len={}",
                link_id, destination, proof_time, proof->size());
    // The proof answers on the interface the request came from, not along a path.
    const InterfaceId interface = *link.attached_interface;
    VORLANE_EVENT(kLinkMgmtLogTarget, "PROOF_SEND", log::kv("pkt", link_id.hex()),
                  log::kv("iface", transport.iface_event_name(interface)));
    auto sent = transport.send_raw_on_interface(interface, *proof, std::nullopt, std::nullopt);
    if (!sent)
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "send_on_interface failed e={}", sent.error());
}

void NodeCore::evict_pending_link(const LinkId& link_id) {
    const Link* link = find_link(link_id);
    if (!link) return;
    const DestinationHash destination = link->destination_hash;
    transport.count_drop(DropReason::PendingLinkEvicted);
    VORLANE_LOG(kLinkLogTarget, Debug,
                "LINK_EVICTED reason=pending_cap link={} dest={} pending={} max={}", link_id,
                destination, pending_links_.size(), pending_links_.capacity());
    // Nothing goes to the initiator: it never heard from us beyond the proof, and times out
    // as it would had the proof been lost.
    remove_link(link_id);
    purge_link_state(link_id, LinkCloseReason::EstablishmentTimeout, false, destination);
}

void NodeCore::resend_link_proof(const Link& link) {
    if (!link.pending_proof_packet) return;
    if (!link.attached_interface) {
        VORLANE_LOG(kLinkMgmtLogTarget, Warn, "Cannot re-send proof: no attached interface link={}",
                    link.link_id);
        return;
    }
    VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Re-sending proof for duplicate link request link={}",
                link.link_id);
    auto sent = transport.send_raw_on_interface(
        *link.attached_interface, *link.pending_proof_packet, std::nullopt, std::nullopt);
    if (!sent) VORLANE_LOG(kLinkMgmtLogTarget, Debug, "proof re-send failed e={}", sent.error());
}

}  // namespace vorlane_core
