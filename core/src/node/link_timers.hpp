// The times at which a link needs the node's attention: each tick step's own test as the first
// instant it holds, the earliest of them (what the tick must visit the link for), and the
// timer the next deadline reports, which also polls some links once a second.
#pragma once

#include <cstdint>
#include <optional>

#include "core/src/link/state.hpp"

namespace vorlane_core {

class Link;

// The time the establishment timer runs from: the request's creation or the proof's sending;
// none once established.
std::optional<std::uint64_t> link_phase_time(const LinkPhase& phase);

// The first instant (node-clock ms) at which each of the tick's link tests holds; the tick and
// the next deadline both read them, so a deadline never falls where the tick finds nothing to
// do. None when the timer is not running.
//   establishment: the phase time is more than the establishment time-out ago.
std::optional<std::uint64_t> establishment_due_ms(const Link& link);
//   RTT resend: an Active initiator's unconfirmed RTT packet, sent 1 to 5 times, is a resend
//   interval old.
std::optional<std::uint64_t> rtt_resend_due_ms(const Link& link);
//   keepalive: an Active initiator's last keepalive (else its activation) is a keepalive
//   interval old, in whole seconds.
std::optional<std::uint64_t> keepalive_due_ms(const Link& link);
//   stale: an Active link has heard nothing for more than the stale time, in whole seconds.
std::optional<std::uint64_t> stale_due_ms(const Link& link);
//   close: a Stale link has heard nothing for more than its inactivity time-out, in whole
//   seconds.
std::optional<std::uint64_t> inactive_due_ms(const Link& link);
//   channel: an envelope in flight is due for its retransmission (or its link's teardown).
std::optional<std::uint64_t> channel_retransmit_due_ms(const Link& link);
//   resources: the outgoing, or the incoming, resource's watchdog has something to do.
std::optional<std::uint64_t> resource_watchdog_due_ms(const Link& link);

// The earliest of the tests above: the tick has nothing to do for the link before then. It
// depends on the link alone, so it changes only when the link does.
std::optional<std::uint64_t> tick_due_ms(const Link& link);

// The link's timer for the next deadline, in two parts: the timers fixed by the link's state,
// and those that run from the present `now_ms` (a Stale link or one with a channel: a second
// from now; an initiator's keepalive without a reference time).
struct LinkTimerParts {
    std::optional<std::uint64_t> fixed;
    std::optional<std::uint64_t> from_now;
};
LinkTimerParts link_timer_parts(const Link& link, std::uint64_t now_ms);

// The earlier of the two parts; none when the link has no timer running.
std::optional<std::uint64_t> link_timer(const Link& link, std::uint64_t now_ms);

}  // namespace vorlane_core
