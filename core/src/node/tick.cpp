// The node tick: every time-driven duty of the node core, in one fixed order.
//
// Each step that works on links first collects the ids that qualify, in table order, and then
// looks each one up again: an earlier item of the same step may have removed or re-keyed a
// link. A step looks only at the links whose tick time has come (link_table.hpp), and tests
// each as it always would: a link with nothing due costs the tick nothing. The link tests are
// the due times the next deadline reports (link_timers.hpp), so a tick at a reported deadline
// always finds the timer it was woken for.
#include "core/src/log.hpp"
#include "core/src/node/node.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_core {

namespace {

// Only the denominator shown in the RTT resend log line; the resend loop below never compares
// rtt_sends against it.
constexpr std::uint8_t kRttSendsMax = 6;
// The RTT an initiator reports while it has measured none.
constexpr double kDefaultRttSeconds = 0.5;

// True only when a deadline is armed and reached: an empty optional never fires, and at=1000 is
// due at now=1000 but not at now=999.
bool due(std::optional<std::uint64_t> at, std::uint64_t now) {
    return at && *at <= now;
}

// "none" when nothing was heard on the link, else the ms since it last was.
std::string since_activity_ms(const Link& link, std::uint64_t now_ms) {
    // A link never heard from has no meaningful last_inbound_s, so the log says none rather than a
    // figure measured from zero.
    if (!link.inbound_seen) return "none";
    // last_inbound_s is scaled to ms, so the figure has whole-second grain: last_inbound_s=12 and
    // now_ms=12750 give 750.
    return fmt::format("{}", sat_sub(now_ms, sat_mul(link.last_inbound_s, 1000)));
}

}  // namespace

// The steps run in this fixed order every tick, and whatever they queue reaches the returned
// NodeOutput only through the final process_transport_actions call.
NodeOutput NodeCore::tick() {
    const std::uint64_t now = now_ms();
    transport.run_jobs();
    transport.maintain(*rng);
    tick_establishment(now);
    expire_channel_receipts(now);
    tick_rtt_resends(now);
    // Keepalive and stale checks use whole seconds and rebuild milliseconds as now_s*1000, so a
    // tick at 5999 ms tests those timers against 5000.
    const std::uint64_t now_s = now / 1000;
    tick_keepalives(now_s);
    tick_stale_links(now_s);
    tick_channel_retransmits(now);
    tick_resource_watchdogs(now, now_s);
    tick_request_timeouts(now);
    tick_mgmt_announces(now);
    return process_transport_actions();
}

// ---- establishment ------------------------------------------------------------------------

void NodeCore::tick_establishment(std::uint64_t now) {
    // Ids are collected before acting, because both retrying and removing change the link table.
    const auto timed_out = links.due_where(
        now, [&](const Link& link) { return due(establishment_due_ms(link), now); });
    for (const LinkId& id : timed_out) {
        Link* link = find_link(id);
        // Only an initiator with a retry record and retries left is retried. A responder, a link
        // with no record, or one with zero retries falls through and is removed. An id that no
        // longer resolves also falls through, so its side state is still purged.
        if (link && link->initiator) {
            auto retry = link_retries.find(id);
            if (retry != link_retries.end() && retry->second.retries_left > 0) {
                retry_link_establishment(id, retry->second);
                continue;
            }
        }
        VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                    "Link <{}> establishment timed out (no retries left)", id);
        // These defaults stand when the link is already gone, so purge_link_state still runs with
        // the id alone.
        bool initiator = false;
        DestinationHash destination{};
        if (link) {
            auto retry = link_retries.find(id);
            std::string since_request = "none";
            if (auto since = link_phase_time(link->phase))
                since_request = fmt::format("{}", sat_sub(now, *since));
            VORLANE_LOG(kLinkLogTarget, Debug,
                        "LINK_DIED link={} reason=other detail=handshake_timeout "
                        "since_request_ms={} elapsed_since_activity_ms={} threshold_ms={} "
                        "attempts={} rtt_ms={} keepalives_sent={} keepalives_acked={}",
                        id, since_request, since_activity_ms(*link, now),
                        link->establishment_timeout_ms(),
                        retry == link_retries.end() ? 1 : retry->second.attempt, link->rtt_ms(),
                        link->keepalives_sent, link->keepalives_acked);
            initiator = link->initiator;
            destination = link->destination_hash;
        }
        // The record is dropped before the purge, which is why the initiator flag and destination
        // were copied out of it first.
        remove_link(id);
        purge_link_state(id, LinkCloseReason::EstablishmentTimeout, initiator, destination);
    }
}

// Precondition: old_id is in the table, since the extracted record is dereferenced as is; the
// caller also ensures retries_left is above zero. The same record is moved to a new id, and every
// map keyed by the old id follows it.
void NodeCore::retry_link_establishment(const LinkId& old_id, LinkRetryState retry) {
    const std::uint64_t t = now_ms();
    std::unique_ptr<Link> link = links.extract(old_id);

    std::optional<TransportId> next_hop;
    std::uint8_t hops = 1;
    std::optional<std::uint32_t> mtu;
    // With no known path, the request goes with hops=1, no next hop and no mtu, and is then
    // broadcast if routing fails.
    if (const PathEntry* path = transport.storage.get_path(link->destination_hash)) {
        hops = path->hops;
        // A next hop is named only for paths longer than one hop; a direct neighbour is reached
        // without one.
        if (path->hops > 1) next_hop = path->next_hop;
        mtu = interface_mtu(path->interface);
    }
    // The same record under fresh keys: what the peer may have seen of the old request
    // cannot be replayed into the new one.
    link->renew_keys(*rng);
    // Drawn again on each attempt: next_u32() % 251 gives 0 to 250 permille.
    link->timeout_margin_permille = static_cast<std::uint16_t>(rng->next_u32() % 251);
    const Bytes request = link->build_link_request(next_hop, hops, mtu);
    link->hops = hops;
    link->phase = link_phase::PendingOutgoing{t};
    // Read after renew_keys and the build, so this is the renewed record's id, not old_id.
    const LinkId new_id = link->link_id;
    const DestinationHash destination = link->destination_hash;
    // The caller guarantees retries_left > 0, so this cannot wrap. attempt stops at 255 instead of
    // wrapping to 0.
    const auto retries_left = static_cast<std::uint8_t>(retry.retries_left - 1);
    const auto attempt = static_cast<std::uint8_t>(retry.attempt == 255 ? 255 : retry.attempt + 1);
    VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                "Link <{}> establishment timed out, retrying with fresh keys as <{}> ({} retries "
                "left)",
                old_id, new_id, retries_left);

    // The record is moved out here, which is why new_id and destination were copied beforehand.
    links.insert_or_assign(new_id, std::move(link));
    // The node's local destination set follows the id: the old link's destination is dropped and
    // the new one added.
    transport.local_destinations.erase(link_destination(old_id));
    transport.local_destinations.insert(link_destination(new_id));
    link_retries.erase(old_id);
    link_retries.insert_or_assign(new_id, LinkRetryState{retries_left, attempt});
    // Every earlier id that pointed at old_id now points at new_id, and old_id becomes an alias
    // itself. Each past id then resolves in one step: after A→B and then B→C, the aliases are A→C
    // and B→C.
    for (auto& [former, current] : link_aliases)
        if (current == old_id) current = new_id;
    link_aliases.insert_or_assign(old_id, new_id);
    // The chain's first id is carried forward. A first retry has no origin entry, so old_id is the
    // origin.
    LinkId origin = old_id;
    if (auto o = link_origins.extract(old_id)) origin = o.mapped();
    link_origins.insert_or_assign(new_id, origin);

    // Sent along a known route when one exists, otherwise broadcast on every interface.
    const bool routed = transport.send_to_destination(destination, request).has_value();
    if (!routed) transport.broadcast(request);
    VORLANE_LOG(kLinkLogTarget, Debug,
                "LINK_REQUEST_RETX link={} prev={} dest={} t_ms={} hops={} routed={} attempt={} "
                "retries_left={}",
                new_id, old_id, destination, t, hops, routed, attempt, retries_left);
}

// ---- liveness of established links ----------------------------------------------------------

void NodeCore::tick_rtt_resends(std::uint64_t now) {
    const auto resend =
        links.due_where(now, [&](const Link& link) { return due(rtt_resend_due_ms(link), now); });
    for (const LinkId& id : resend) {
        Link* link = find_link(id);
        if (!link) continue;
        // rtt_us is in microseconds, so 250000 becomes 0.25 s. With nothing measured yet, the 0.5
        // s default is reported.
        const double rtt_s =
            link->rtt_us ? static_cast<double>(*link->rtt_us) / 1e6 : kDefaultRttSeconds;
        auto packet = link->build_rtt_packet(*rng, rtt_s);
        // Either way the next try is a resend interval away: a failed build retried at once
        // would have the node tick every millisecond.
        link->rtt_sent_at_ms = now;
        if (!packet) {
            VORLANE_LOG(kLinkMgmtLogTarget, Warn, "RTT retry build failed: {}", packet.error());
            continue;
        }
        // Counted only when a packet was built, so a failed build still delays the next try
        // without using up an attempt.
        link->rtt_sends += 1;
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Resending RTT on link <{}> (attempt {}/{})", id,
                    link->rtt_sends, kRttSendsMax);
        send_link_packet(id, std::move(*packet));
    }
}

void NodeCore::tick_keepalives(std::uint64_t now_s) {
    // Rebuilt from whole seconds so the due test matches the second-based keepalive fields.
    const std::uint64_t now = sat_mul(now_s, 1000);
    const auto keepalive =
        links.due_where(now, [&](const Link& link) { return due(keepalive_due_ms(link), now); });
    for (const LinkId& id : keepalive) {
        Link* link = find_link(id);
        if (!link) continue;
        auto packet = link->build_keepalive_packet();
        // A failed build leaves last_keepalive_sent_s and the counter untouched, unlike the RTT
        // step, which moves its timer either way.
        if (!packet) continue;
        VORLANE_LOG(kLinkMgmtLogTarget, Trace, "Sent keepalive on link <{}>", id);
        link->last_keepalive_sent_s = now_s;
        // Saturates at the counter's maximum instead of wrapping.
        link->keepalives_sent = sat_add(link->keepalives_sent, 1);
        VORLANE_LOG(kLinkLogTarget, Debug, "LINK_KEEPALIVE_TX link={} t_ms={} keepalives_sent={}",
                    id, now, link->keepalives_sent);
        send_link_packet(id, std::move(*packet));
    }
}

void NodeCore::tick_stale_links(std::uint64_t now_s) {
    const std::uint64_t now = sat_mul(now_s, 1000);
    for (const LinkId& id :
         links.due_where(now, [&](const Link& link) { return due(stale_due_ms(link), now); })) {
        Link* link = find_link(id);
        if (!link) continue;
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Link <{}> marked stale, no activity", id);
        link->state = LinkState::Stale;
        pending_events.emplace_back(node_event::LinkStale{id});
    }

    // Both passes run in one tick, so a link marked stale above can be closed here at once. Only
    // links heard at least once can be closed, and only when silent strictly longer than the
    // timeout: with 120 s, a link last heard at 100 s dies at 221 s, not 220.
    const auto dead = links.due_where(now, [&](const Link& link) {
        return link.state == LinkState::Stale && link.inbound_seen &&
               sat_sub(now_s, link.last_inbound_s) > inactivity_timeout_s(link);
    });
    for (const LinkId& id : dead) {
        Link* link = find_link(id);
        if (!link) continue;
        // An initiator with unanswered keepalives is logged as a keepalive timeout; every other
        // case is logged as plain staleness.
        const char* reason = link->initiator && link->keepalives_sent > link->keepalives_acked
                                 ? "keepalive_timeout"
                                 : "stale";
        VORLANE_LOG(kLinkLogTarget, Debug,
                    "LINK_DIED link={} reason={} elapsed_since_activity_ms={} threshold_ms={} "
                    "rtt_ms={} keepalives_sent={} keepalives_acked={}",
                    id, reason, since_activity_ms(*link, now), inactivity_timeout_ms(*link),
                    link->rtt_ms(), link->keepalives_sent, link->keepalives_acked);
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Closing stale link <{}>", id);
        terminate_link(*link, LinkCloseReason::StaleTimeout);
    }
}

// ---- retransmits and expiries -----------------------------------------------------------------

void NodeCore::tick_channel_retransmits(std::uint64_t now) {
    for (const LinkId& id :
         links.due_where(now, [](const Link& link) { return link.channel.has_value(); })) {
        Link* link = find_link(id);
        if (!link || !link->channel) continue;
        // The link is looked up again for every action, because a TearDown earlier in the list may
        // already have closed it.
        for (auto& action : link->channel->poll_retransmits(now, link->rtt_ms())) {
            if (std::holds_alternative<retransmit::TearDown>(action)) {
                VORLANE_LOG(kLinkMgmtLogTarget, Debug, "link_mgr: channel teardown — closing link");
                // A link already gone was closed, and reported, by whoever removed it.
                if (Link* l = find_link(id)) terminate_link(*l, LinkCloseReason::ChannelTeardown);
                continue;
            }
            auto& resend = std::get<retransmit::Resend>(action);
            VORLANE_LOG(kLinkMgmtLogTarget, Debug, "link_mgr: queuing channel retransmit seq={}",
                        resend.sequence);
            Link* l = find_link(id);
            if (!l) continue;
            std::expected<Bytes, LinkError> packet = std::unexpected(LinkErrorKind::InvalidState);
            // Only Active or Stale links build the packet; any other state keeps the InvalidState
            // error set above.
            if (l->state == LinkState::Active || l->state == LinkState::Stale)
                packet = l->build_encrypted_packet(resend.packed, PacketContext::Channel, *rng);
            // The retransmit's try was already counted by the channel, so a build failure just
            // loses that try.
            if (!packet) {
                VORLANE_LOG(kLinkMgmtLogTarget, Warn,
                            "link_mgr: channel retransmit seq={} on link <{}> built nothing ({}, "
                            "state {}); try {} is spent unsent",
                            resend.sequence, id, debug_string(packet.error()),
                            debug_string(l->state), resend.tries);
                continue;
            }
            // The receipt is registered before the packet is handed off, so the receipt is known
            // from the moment the packet goes out.
            register_channel_receipt(*packet, id, resend.sequence, now);
            pending_events.emplace_back(
                node_event::ChannelRetransmit{id, resend.sequence, resend.tries});
            send_link_packet(id, std::move(*packet));
        }
    }
}

void NodeCore::tick_request_timeouts(std::uint64_t now) {
    // Expired ids are gathered first because forget_pending_request removes entries from the map
    // being scanned.
    std::vector<Hash16> expired;
    for (const auto& [id, request] : pending_requests)
        if (request.sent_at_ms && sat_add(*request.sent_at_ms, request.timeout_ms) < now)
            expired.push_back(id);
    for (const Hash16& id : expired)
        if (auto request = forget_pending_request(id))
            pending_events.emplace_back(
                node_event::RequestTimedOut{request->link_id, request->request_id});
}

// ---- management announces ------------------------------------------------------------------

void NodeCore::tick_mgmt_announces(std::uint64_t now) {
    // No announce is due while next_mgmt_announce_ms is empty.
    if (!next_mgmt_announce_ms || now < *next_mgmt_announce_ms) return;
    // A copy is iterated, so the loop does not depend on mgmt_destinations staying unchanged while
    // announces are packed.
    const std::vector<DestinationHash> cycle = mgmt_destinations;
    // Read once, so every announce in this cycle carries the same wall-clock figure.
    const std::uint64_t wall = transport.check_wall_clock(now);
    for (const DestinationHash& hash : cycle) {
        auto it = destinations.find(hash);
        // Destinations no longer registered, and those with explicit_hash set, get no management
        // announce.
        if (it == destinations.end() || it->second.explicit_hash) continue;
        // Rotated ratchet keys are persisted by the build, before the announce leaves; a
        // failed write keeps them marked for the next announce.
        auto packed = pack_own_announce(it->second, std::nullopt, now, wall);
        if (!packed) {
            if (packed.error().kind == AnnounceErrorKind::Pack)
                VORLANE_LOG(kNodeLogTarget, Warn, "Management announce pack failed for <{}>", hash);
            else
                VORLANE_LOG(kNodeLogTarget, Warn, "Management announce failed for <{}>: {}", hash,
                            packed.error());
            continue;
        }
        transport.broadcast(packed->raw);
        transport.retry_own_announces(hash, packed->raw);
        VORLANE_EVENT_AT(kNodeLogTarget, Info, "MGMT_ANN_TX", log::kv("dst", hash.hex()),
                         log::kv("iface", "all"));
        // The node stores its own ratchet as known only after the announce carrying it was
        // broadcast.
        if (packed->ratchet) transport.storage.insert_known_ratchet(hash, *packed->ratchet, now);
    }
    // The next announce is timed from this tick, not from the old due time, and is scheduled even
    // if every pack failed. Due at 10000, ticked at 10400, with a 60000 interval, the next is due
    // at 70400.
    next_mgmt_announce_ms = sat_add(now, transport.config.mgmt_announce_interval_ms);
}

}  // namespace vorlane_core
