/*
 * Keeps the node's links in a vector of id and owner pairs, with a parallel vector of per-link
 * timer state and a hash index from id to position; removal moves the last entry into the gap.
 * Iteration goes through a list of positions sorted by id, which is rebuilt only after an append
 * or a removal. Each access that may change a link marks its entry, queuing the id for two lazily
 * recomputed schedules: the reported timer that earliest_timer answers from, and the tick-due and
 * pending times that settle_tick_times updates. Each schedule is an ordered set of time and id
 * pairs, so its first element is the earliest.
 */
#include "core/src/node/link_table.hpp"

#include <algorithm>
#include <stdexcept>

namespace vorlane_core {

namespace {

// The largest id: a bound that every entry at the same time orders before.
constexpr LinkId kLastId = [] {
    LinkId id;
    id.bytes.fill(0xFF);
    return id;
}();

}  // namespace

LinkTable::LinkTable() = default;
LinkTable::~LinkTable() = default;

std::uint32_t LinkTable::locate(const LinkId& id) const {
    // The index is keyed by a hash of the id, so each candidate is confirmed by comparing the
    // stored id; kNone means no entry.
    return index_.find(hash(id), [&](std::uint32_t pos) { return entries_[pos].first == id; });
}

// A read-only lookup that does not mark the entry; a change made to the link after this lookup
// must be reported through changed(), or its timers stay stale.
const Link* LinkTable::find(const LinkId& id) const {
    const std::uint32_t pos = locate(id);
    return pos == kNone ? nullptr : entries_[pos].second.get();
}

// Marks the entry before handing out the pointer, so whatever the caller changes is picked up by
// both schedules on their next pass.
Link* LinkTable::find_for_change(const LinkId& id) {
    const std::uint32_t pos = locate(id);
    if (pos == kNone) return nullptr;
    mark(pos);
    return entries_[pos].second.get();
}

// Throws std::out_of_range for an unknown id. This non-const form marks the entry as
// find_for_change does; the const form does not.
std::unique_ptr<Link>& LinkTable::at(const LinkId& id) {
    const std::uint32_t pos = locate(id);
    if (pos == kNone) throw std::out_of_range("no link with that id");
    mark(pos);
    return entries_[pos].second;
}

const std::unique_ptr<Link>& LinkTable::at(const LinkId& id) const {
    const std::uint32_t pos = locate(id);
    if (pos == kNone) throw std::out_of_range("no link with that id");
    return entries_[pos].second;
}

// The new position is the old size. The entry starts with empty timers and is marked so both
// schedules take it up; the sorted order is invalidated.
void LinkTable::append(const LinkId& id, std::unique_ptr<Link> link) {
    const auto pos = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back(id, std::move(link));
    timers_.emplace_back();
    index_.insert(hash(id), pos);
    order_valid_ = false;
    mark(pos);
}

// On a duplicate id the existing link stays, and the passed link is destroyed when the parameter
// goes out of scope.
bool LinkTable::emplace(const LinkId& id, std::unique_ptr<Link> link) {
    if (locate(id) != kNone) return false;
    append(id, std::move(link));
    return true;
}

void LinkTable::insert_or_assign(const LinkId& id, std::unique_ptr<Link> link) {
    const std::uint32_t pos = locate(id);
    if (pos == kNone) {
        append(id, std::move(link));
        return;
    }
    // Replacing keeps the position and the id, so the sorted order stays valid; the old link is
    // destroyed.
    entries_[pos].second = std::move(link);
    mark(pos);
}

std::unique_ptr<Link> LinkTable::extract(const LinkId& id) {
    const std::uint32_t pos = locate(id);
    if (pos == kNone) return nullptr;
    // Schedule entries are dropped while the id is still at pos. Queued change lists hold ids
    // rather than positions, so they survive the move, and the removed id simply fails to locate
    // later.
    forget_times(pos);
    std::unique_ptr<Link> out = std::move(entries_[pos].second);
    index_.erase(hash(id), pos);
    const auto last = static_cast<std::uint32_t>(entries_.size() - 1);
    // The last entry fills the gap and its index is repointed. With three entries, removing
    // position 0 moves position 2 to 0; removing position 2 needs no move.
    if (pos != last) {
        entries_[pos] = std::move(entries_[last]);
        timers_[pos] = timers_[last];
        index_.repoint(hash(entries_[pos].first), last, pos);
    }
    entries_.pop_back();
    timers_.pop_back();
    order_valid_ = false;
    return out;
}

LinkTable::const_iterator LinkTable::begin() const {
    if (!order_valid_) {
        order_.resize(entries_.size());
        for (std::uint32_t i = 0; i < order_.size(); ++i)
            order_[i] = i;
        // Only positions are sorted, and the const_iterator walks order_ from index 0.
        std::sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
            return entries_[a].first < entries_[b].first;
        });
        order_valid_ = true;
    }
    return const_iterator(this, 0);
}

void LinkTable::changed(const LinkId& id) {
    if (const std::uint32_t pos = locate(id); pos != kNone) mark(pos);
}

void LinkTable::mark(std::uint32_t pos) {
    Timers& t = timers_[pos];
    const LinkId& id = entries_[pos].first;
    // A list longer than the table costs more to work through than one pass over it.
    if (!reported_all_ && !t.reported_changed) {
        t.reported_changed = true;
        reported_changed_.push_back(id);
        if (reported_changed_.size() > entries_.size()) reported_all_ = true;
    }
    if (!due_all_ && !t.due_changed) {
        t.due_changed = true;
        due_changed_.push_back(id);
        if (due_changed_.size() > entries_.size()) due_all_ = true;
    }
}

// has and at must mirror whether the pair (at, id) is in the order, because extract relies on it
// being present. An unchanged time is a no-op; nullopt only removes the entry.
void LinkTable::move_time(TimeOrder& order, const LinkId& id, bool& has, std::uint64_t& at,
                          std::optional<std::uint64_t> to) {
    if (has) {
        if (to && *to == at) return;
        auto node = order.extract({at, id});
        has = false;
        if (!to) return;
        // A busy link's timer moves with its traffic: its entry is moved, not reallocated.
        node.value().first = *to;
        order.insert(std::move(node));
    } else {
        if (!to) return;
        order.emplace(*to, id);
    }
    has = true;
    at = *to;
}

void LinkTable::forget_times(std::uint32_t pos) {
    Timers& t = timers_[pos];
    const LinkId& id = entries_[pos].first;
    // All three schedule entries are removed and the flags reset, so the entry that moves into
    // this position starts consistent.
    if (t.has_reported) reported_order_.erase({t.reported, id});
    if (t.has_due) due_order_.erase({t.due, id});
    if (t.has_pending) pending_order_.erase({t.pending_since, id});
    t = Timers{};
}

void LinkTable::recompute_reported(std::uint32_t pos, std::uint64_t now) const {
    Timers& t = timers_[pos];
    t.reported_changed = false;
    const Link* link = entries_[pos].second.get();
    LinkTimerParts parts;
    if (link) parts = link_timer_parts(*link, now);
    std::optional<std::uint64_t> at = parts.fixed;
    // The earlier of the two parts wins: fixed 5000 and from_now 3200 give 3200. A missing link
    // has neither part and leaves the schedule.
    if (parts.from_now && (!at || *parts.from_now < *at)) at = parts.from_now;
    move_time(reported_order_, entries_[pos].first, t.has_reported, t.reported, at);
    // A timer that is already due and has a from-now part is queued as volatile, so the next call
    // recomputes it against a later present.
    if (at && *at <= now && parts.from_now && !t.reported_volatile) {
        t.reported_volatile = true;
        reported_volatile_.push_back(entries_[pos].first);
    }
}

std::optional<std::uint64_t> LinkTable::earliest_timer(std::uint64_t now) const {
    // In a full pass the lists and volatile flags are cleared and every entry is recomputed.
    if (reported_all_) {
        reported_all_ = false;
        reported_changed_.clear();
        reported_volatile_.clear();
        for (Timers& t : timers_)
            t.reported_volatile = false;
        for (std::uint32_t pos = 0; pos < entries_.size(); ++pos)
            recompute_reported(pos, now);
    } else {
        // Each list is swapped into spare_ before it is walked, because recompute_reported may
        // push onto reported_volatile_ during the loop. The volatile flag is cleared first so that
        // the entry can be queued again.
        spare_.swap(reported_volatile_);
        for (const LinkId& id : spare_) {
            const std::uint32_t pos = locate(id);
            if (pos == kNone || !timers_[pos].reported_volatile) continue;
            timers_[pos].reported_volatile = false;
            recompute_reported(pos, now);
        }
        spare_.clear();
        spare_.swap(reported_changed_);
        for (const LinkId& id : spare_) {
            const std::uint32_t pos = locate(id);
            // The flag check skips ids already handled in the volatile pass above.
            if (pos != kNone && timers_[pos].reported_changed) recompute_reported(pos, now);
        }
        spare_.clear();
        // Timers that came due since the last call: those that run from the present move on.
        if (now > reported_until_) {
            // The upper bound with kLastId starts strictly after reported_until_: with 1000 and
            // now 1500, timers from 1001 through 1500 are taken. Ids are gathered first because
            // recomputing moves nodes in reported_order_.
            for (auto it = reported_order_.upper_bound({reported_until_, kLastId});
                 it != reported_order_.end() && it->first <= now; ++it)
                spare_.push_back(it->second);
            for (const LinkId& id : spare_) {
                const std::uint32_t pos = locate(id);
                if (pos != kNone) recompute_reported(pos, now);
            }
            spare_.clear();
        }
    }
    // Every timer at or before the present has now been recomputed at a time past it. After a
    // clock that went back, those between the two presents are recomputed again when due.
    reported_until_ = now;
    // The set is ordered by time, so its first element is the earliest; an empty set means no link
    // has a timer.
    if (reported_order_.empty()) return std::nullopt;
    return reported_order_.begin()->first;
}

void LinkTable::recompute_tick_time(std::uint32_t pos) {
    Timers& t = timers_[pos];
    t.due_changed = false;
    const Link* link = entries_[pos].second.get();
    const LinkId& id = entries_[pos].first;
    // A missing link removes both its due time and its pending time.
    move_time(due_order_, id, t.has_due, t.due, link ? tick_due_ms(*link) : std::nullopt);
    move_time(pending_order_, id, t.has_pending, t.pending_since,
              link ? link_phase_time(link->phase) : std::nullopt);
}

void LinkTable::settle_tick_times() {
    // Uses the same full-pass fallback as earliest_timer. Otherwise only queued ids whose flag is
    // still set are recomputed.
    if (due_all_) {
        due_all_ = false;
        due_changed_.clear();
        for (std::uint32_t pos = 0; pos < entries_.size(); ++pos)
            recompute_tick_time(pos);
        return;
    }
    for (const LinkId& id : due_changed_) {
        const std::uint32_t pos = locate(id);
        if (pos != kNone && timers_[pos].due_changed) recompute_tick_time(pos);
    }
    due_changed_.clear();
}

}  // namespace vorlane_core
