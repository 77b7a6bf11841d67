// The earliest timer of every link, kept in time order, so that the next deadline every node
// output carries costs a lookup rather than a pass over the link table: a node with a
// thousand links must handle a frame about as fast as a node with one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/src/bytes.hpp"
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

// The link timers of the tick, each at the first instant the tick's test for it holds;
// none when the link has no timer running. `now_ms` gives the timers that run from the
// present (a Stale link or one with a channel: a second from now; an initiator's keepalive
// without a reference time).
std::optional<std::uint64_t> link_timer(const Link& link, std::uint64_t now_ms);

// A link's entry is recomputed when the link is marked changed, and when its time has come
// (its timers relative to the present move on then). Everything that changes a link marks it;
// the node's own lookup (`find_link`) and its insertions and removals do so.
class LinkTimerIndex {
public:
    using LinkTable = std::map<LinkId, std::unique_ptr<Link>>;

    void changed(const LinkId& link_id);
    // For code that changed links without marking them one by one.
    void all_changed() {
        all_changed_ = true;
        changed_.clear();
    }
    // Brings the entries of changed and due links up to date with the table.
    void refresh(const LinkTable& links, std::uint64_t now_ms);
    // The earliest entry; none when no link has a timer.
    std::optional<std::uint64_t> earliest() const;

private:
    void set(const LinkId& link_id, std::optional<std::uint64_t> due);

    std::map<LinkId, std::uint64_t> due_;
    std::set<std::pair<std::uint64_t, LinkId>> order_;
    std::vector<LinkId> changed_;
    bool all_changed_ = false;
};

}  // namespace vorlane_core
