// The earliest time the node core needs its next tick.
//
// Every timer is the first instant at which the tick's test for it holds. Where the tick asks
// for "strictly greater than" (establishment, stale marking, request time-outs) that is one
// unit past the limit: a deadline at the limit itself would find nothing due, stay in the past
// and have the driver tick in a tight loop until the next unit.
#include <algorithm>

#include "core/src/node/node.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_core {

namespace {

void keep_earliest(std::optional<std::uint64_t>& earliest, std::optional<std::uint64_t> t) {
    if (t && (!earliest || *t < *earliest)) earliest = t;
}

constexpr std::uint64_t kRttSendsResent = 5;
constexpr std::uint64_t kPollIntervalMs = 1000;

}  // namespace

std::optional<std::uint64_t> link_phase_time(const LinkPhase& phase) {
    if (const auto* p = std::get_if<link_phase::PendingOutgoing>(&phase)) return p->created_at_ms;
    if (const auto* p = std::get_if<link_phase::PendingIncoming>(&phase))
        return p->proof_sent_at_ms;
    return std::nullopt;
}

std::optional<std::uint64_t> establishment_due_ms(const Link& link) {
    auto since = link_phase_time(link.phase);
    if (!since) return std::nullopt;
    return sat_add(sat_add(*since, link.establishment_timeout_ms()), 1);
}

std::optional<std::uint64_t> rtt_resend_due_ms(const Link& link) {
    if (!link.initiator || link.state != LinkState::Active || link.rtt_confirmed ||
        link.rtt_sends < 1 || link.rtt_sends > kRttSendsResent || !link.rtt_sent_at_ms)
        return std::nullopt;
    return sat_add(*link.rtt_sent_at_ms, link.rtt_resend_interval_ms());
}

std::optional<std::uint64_t> keepalive_due_ms(const Link& link) {
    if (!link.initiator || link.state != LinkState::Active) return std::nullopt;
    std::uint64_t reference = link.last_keepalive_sent_s;
    if (reference == 0) {
        if (!link.established_at_s) return std::nullopt;
        reference = *link.established_at_s;
    }
    return sat_mul(sat_add(reference, link.keepalive_s), 1000);
}

std::optional<std::uint64_t> stale_due_ms(const Link& link) {
    if (link.state != LinkState::Active || !link.inbound_seen) return std::nullopt;
    return sat_mul(sat_add(sat_add(link.last_inbound_s, link.stale_s), 1), 1000);
}

std::optional<std::uint64_t> inactive_due_ms(const Link& link) {
    if (link.state != LinkState::Stale || !link.inbound_seen) return std::nullopt;
    return sat_mul(sat_add(sat_add(link.last_inbound_s, inactivity_timeout_s(link)), 1), 1000);
}

std::optional<std::uint64_t> channel_retransmit_due_ms(const Link& link) {
    if (!link.channel) return std::nullopt;
    return link.channel->next_retransmit_ms(link.rtt_ms());
}

std::optional<std::uint64_t> resource_watchdog_due_ms(const Link& link) {
    std::optional<std::uint64_t> earliest;
    const std::uint64_t rtt = link.rtt_ms();
    if (link.outgoing_resource)
        earliest = link.outgoing_resource->next_deadline(rtt);
    else if (link.segment_ahead && !link.segment_ahead->resource)
        earliest = sat_add(link.segment_ahead->since_ms, kSegmentPreparationLimitMs);
    if (link.incoming_resource)
        keep_earliest(earliest, link.incoming_resource->next_deadline(rtt, link.part_delay_ms,
                                                                      link.path_delay_ms));
    else if (link.incoming_assembly)
        keep_earliest(earliest, sat_add(link.incoming_assembly->since_ms, kAssemblyLimitMs));
    return earliest;
}

std::optional<std::uint64_t> tick_due_ms(const Link& link) {
    std::optional<std::uint64_t> earliest = establishment_due_ms(link);
    keep_earliest(earliest, rtt_resend_due_ms(link));
    keep_earliest(earliest, keepalive_due_ms(link));
    keep_earliest(earliest, stale_due_ms(link));
    keep_earliest(earliest, inactive_due_ms(link));
    keep_earliest(earliest, channel_retransmit_due_ms(link));
    keep_earliest(earliest, resource_watchdog_due_ms(link));
    return earliest;
}

LinkTimerParts link_timer_parts(const Link& link, std::uint64_t now_ms) {
    LinkTimerParts parts;
    parts.fixed = establishment_due_ms(link);
    keep_earliest(parts.fixed, rtt_resend_due_ms(link));
    if (auto keepalive = keepalive_due_ms(link))
        keep_earliest(parts.fixed, keepalive);
    else if (link.initiator && link.state == LinkState::Active)
        // Without a reference time the keepalive timer runs from the present.
        parts.from_now = sat_mul(sat_add(now_ms / 1000, link.keepalive_s), 1000);
    keep_earliest(parts.fixed, stale_due_ms(link));
    // A stale link is closed, and a channel delivers and retransmits, on the tick's one-second
    // polls.
    if (link.state == LinkState::Stale || link.channel)
        keep_earliest(parts.from_now, sat_add(now_ms, kPollIntervalMs));
    keep_earliest(parts.fixed, resource_watchdog_due_ms(link));
    return parts;
}

std::optional<std::uint64_t> link_timer(const Link& link, std::uint64_t now_ms) {
    LinkTimerParts parts = link_timer_parts(link, now_ms);
    keep_earliest(parts.fixed, parts.from_now);
    return parts.fixed;
}

std::optional<std::uint64_t> NodeCore::next_deadline() const {
    const std::uint64_t now = now_ms();
    std::optional<std::uint64_t> earliest = transport.next_deadline();
    keep_earliest(earliest, links.earliest_timer(now));
    keep_earliest(earliest, next_channel_receipt_deadline());
    // A request expires once its time-out has strictly passed.
    for (const auto& [id, request] : pending_requests)
        if (request.sent_at_ms)
            keep_earliest(earliest, sat_add(sat_add(*request.sent_at_ms, request.timeout_ms), 1));
    keep_earliest(earliest, next_mgmt_announce_ms);
    return earliest;
}

}  // namespace vorlane_core
