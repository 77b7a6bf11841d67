// The node's link table: every link by id, with the link's timers kept in time order, and the
// records of the table besides the link itself (why a link ended, the establishment retries of
// an outgoing link).
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/bounded_table.hpp"
#include "core/src/bytes.hpp"
#include "core/src/link/link.hpp"
#include "core/src/node/link_timers.hpp"

namespace vorlane_core {

// Carried by LinkClosed; the value is the code on the wire of events.
enum class LinkCloseReason : std::uint8_t {
    LocalClose = 0,
    EstablishmentTimeout = 1,
    ProofInvalid = 2,
    ClosedByPeer = 3,
    StaleTimeout = 4,
    ChannelTeardown = 5,
    IdentifyRejected = 6,
};

std::string_view debug_string(LinkCloseReason r);

// An outgoing link not yet established, with the establishment retries it has left.
struct LinkRetryState {
    std::uint8_t retries_left = 0;
    std::uint8_t attempt = 0;
    friend bool operator==(const LinkRetryState&, const LinkRetryState&) = default;
};

// The links of a node by id, so that a node with thousands of links handles a frame, and
// ticks with nothing due, about as fast as a node with one.
//
// Layout: the links live densely in one vector (removal moves the last into the hole), found
// through an open-addressing index over the same salted hash as the node's bounded tables.
// Passes "in table order" (ascending id) sort at that moment; nothing on a frame's path does.
//
// Timers: each link keeps two times, each in a time-ordered set, recomputed only for links
// marked changed (everything that looks a link up for change marks it) and for links whose
// time has come:
//   - the tick time (`tick_due_ms`): the earliest instant any tick step has something to do
//     for the link. A tick step visits only the links whose tick time has come, and checks its
//     own test on each; a link not yet due is never looked at.
//   - the reported timer (`link_timer`), which the next deadline gathers. Its part that runs
//     from the present moves on when it comes due; a timer fixed by the link's state that has
//     come due stays where it is until the tick serves it, and is not recomputed again until
//     the link changes, since recomputing it would give the same time.
class LinkTable {
public:
    using Entry = std::pair<LinkId, std::unique_ptr<Link>>;

    // Visits the links in ascending id order. Any insertion or removal ends its validity.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = const Entry*;
        using reference = const Entry&;

        const_iterator() = default;
        reference operator*() const { return table_->entries_[table_->order_[at_]]; }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++at_;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.at_ == b.at_;
        }

    private:
        friend class LinkTable;
        const_iterator(const LinkTable* table, std::size_t at) : table_(table), at_(at) {}
        const LinkTable* table_ = nullptr;
        std::size_t at_ = 0;
    };

    LinkTable();
    ~LinkTable();
    LinkTable(const LinkTable&) = delete;
    LinkTable& operator=(const LinkTable&) = delete;

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    bool contains(const LinkId& id) const { return locate(id) != kNone; }
    // For reading; null when absent.
    const Link* find(const LinkId& id) const;
    // For change: the link is marked changed. Null when absent.
    Link* find_for_change(const LinkId& id);
    // As a map's: std::out_of_range when absent. The changeable form marks the link changed.
    std::unique_ptr<Link>& at(const LinkId& id);
    const std::unique_ptr<Link>& at(const LinkId& id) const;
    // Inserts when the id is absent (true); otherwise changes nothing and drops `link`.
    bool emplace(const LinkId& id, std::unique_ptr<Link> link);
    // Inserts, or replaces (and drops) the link under the id.
    void insert_or_assign(const LinkId& id, std::unique_ptr<Link> link);
    // Removes and gives the link; null when absent.
    std::unique_ptr<Link> extract(const LinkId& id);
    bool erase(const LinkId& id) { return extract(id) != nullptr; }

    const_iterator begin() const;
    const_iterator end() const { return const_iterator(this, entries_.size()); }

    // ---- timers --------------------------------------------------------------------------
    // Marks a link changed other than through find_for_change or at.
    void changed(const LinkId& id);
    // Marks every link changed.
    void all_changed() {
        reported_all_ = true;
        due_all_ = true;
    }
    // The earliest reported timer at `now_ms`; none when no link has one.
    std::optional<std::uint64_t> earliest_timer(std::uint64_t now_ms) const;
    // The ids of the links whose tick time has come by `now_ms` and that pass `pred`, in
    // ascending id order.
    template <class Pred>
    std::vector<LinkId> due_where(std::uint64_t now_ms, Pred&& pred) {
        settle_tick_times();
        std::vector<LinkId> ids;
        for (auto it = due_order_.begin(); it != due_order_.end() && it->first <= now_ms; ++it)
            if (const Link* link = find(it->second); link && pred(*link)) ids.push_back(it->second);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // The links not yet established (their establishment timer runs), the one with the
    // earliest phase time first, while f(id, link) returns true.
    template <class F>
    void for_each_pending_oldest_first(F&& f) {
        settle_tick_times();
        for (const auto& [since, id] : pending_order_)
            if (const Link* link = find(id); link && !f(id, *link)) return;
    }
    std::size_t pending_count() {
        settle_tick_times();
        return pending_order_.size();
    }

private:
    static constexpr std::uint32_t kNone = detail::SlotIndex::kNone;
    using TimeOrder = std::set<std::pair<std::uint64_t, LinkId>>;

    struct Timers {
        // Each valid while its flag is set; the flag tells whether the set holds it.
        std::uint64_t reported = 0;
        std::uint64_t due = 0;
        std::uint64_t pending_since = 0;
        bool has_reported = false;
        bool has_due = false;
        bool has_pending = false;
        // Waiting in the changed lists, or in the list of due timers that run from the
        // present.
        bool reported_changed = false;
        bool due_changed = false;
        bool reported_volatile = false;
    };

    static std::uint64_t hash(const LinkId& id) { return detail::salted_mix(id.data(), 16); }
    std::uint32_t locate(const LinkId& id) const;
    void append(const LinkId& id, std::unique_ptr<Link> link);
    void mark(std::uint32_t pos);
    void forget_times(std::uint32_t pos);

    void recompute_reported(std::uint32_t pos, std::uint64_t now_ms) const;
    void recompute_tick_time(std::uint32_t pos);
    void settle_tick_times();
    static void move_time(TimeOrder& order, const LinkId& id, bool& has, std::uint64_t& at,
                          std::optional<std::uint64_t> to);

    std::vector<Entry> entries_;
    // Parallel to entries_.
    mutable std::vector<Timers> timers_;
    detail::SlotIndex index_;
    // Positions in ascending id order, rebuilt on the first pass after an insertion or removal.
    mutable std::vector<std::uint32_t> order_;
    mutable bool order_valid_ = true;

    // The reported timers; brought up to date by earliest_timer, which is const to its callers.
    mutable TimeOrder reported_order_;
    mutable std::vector<LinkId> reported_changed_;
    // Links whose reported timer has come due while it runs from the present: recomputed on
    // every call, since the present moves.
    mutable std::vector<LinkId> reported_volatile_;
    mutable std::vector<LinkId> spare_;
    // The present of the last earliest_timer call: every timer at or before it has been
    // recomputed since it came due.
    mutable std::uint64_t reported_until_ = 0;
    mutable bool reported_all_ = false;

    TimeOrder due_order_;
    // The links whose establishment timer runs, by the time it runs from.
    TimeOrder pending_order_;
    mutable std::vector<LinkId> due_changed_;
    mutable bool due_all_ = false;
};

}  // namespace vorlane_core
