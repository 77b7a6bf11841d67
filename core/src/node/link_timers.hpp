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

namespace vorlane_core {

class Link;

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
