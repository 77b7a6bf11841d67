// The bounded table behind every keyed table of the node: a map from a 16-byte key to a value
// that holds at most `capacity` entries and, when full, evicts its oldest entry (by insertion
// or last replacement) to take a new key.
//
// Layout: entries live densely in one vector (removal moves the last entry into the hole; an
// evicting insert reuses the victim's place), an open-addressing index maps key hashes to
// entry positions, and a doubly linked list threaded through the entries by position keeps
// them in age order. Lookups cost one or two cache misses, eviction takes the head of the age
// list, and scans walk one flat array. Everything that hands out keys or visits entries "in key
// order" sorts at that moment, so the order seen from outside is ascending key bytes while the
// hot paths pay nothing for it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/prefetch.hpp"

namespace vorlane_core {

namespace detail {

// Open-addressing index (linear probing, backward-shift deletion) from a 64-bit hash to a
// 32-bit position held elsewhere. Each slot keeps the top 32 bits of the hash next to the
// position, so a probe compares stored keys only on a likely match, and a slot's home is
// recomputed from its own bits when the table grows or shifts.
class SlotIndex {
public:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    std::size_t size() const { return size_; }
    std::size_t allocated_bytes() const { return slots_.capacity() * sizeof(std::uint64_t); }

    // The position stored under `hash` for which `eq(position)` holds, or kNone.
    template <class Eq>
    std::uint32_t find(std::uint64_t hash, Eq&& eq) const {
        std::size_t unused;
        return find(hash, std::forward<Eq>(eq), unused);
    }

    // As find, and on a miss `vacancy` is the empty slot the probe ended at: where an insert
    // of `hash` would go.
    template <class Eq>
    std::uint32_t find(std::uint64_t hash, Eq&& eq, std::size_t& vacancy) const {
        vacancy = 0;
        if (slots_.empty()) return kNone;
        auto fp = fingerprint(hash);
        for (std::size_t i = home(fp);; i = (i + 1) & mask()) {
            std::uint64_t s = slots_[i];
            if (s == 0) {
                vacancy = i;
                return kNone;
            }
            if ((s >> 32) == fp && eq(position(s))) return position(s);
        }
    }

    // Starts loading the slot a lookup of `hash` reads first.
    void prefetch(std::uint64_t hash) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[home(fingerprint(hash))]);
    }

    // Calls f(position) for each position stored under a slot whose fingerprint matches
    // `hash`: the candidates a lookup would compare, found without reading them.
    template <class F>
    void for_each_candidate(std::uint64_t hash, F&& f) const {
        if (slots_.empty()) return;
        auto fp = fingerprint(hash);
        for (std::size_t i = home(fp);; i = (i + 1) & mask()) {
            std::uint64_t s = slots_[i];
            if (s == 0) return;
            if ((s >> 32) == fp) f(position(s));
        }
    }

    // Stores `pos` under `hash`; `pos` must not be stored already.
    void insert(std::uint64_t hash, std::uint32_t pos) {
        // At most 2/3 full: a miss then scans about 5 slots, mostly within the cache line it
        // starts in, and an erase's backward shift stays as short. Fuller, the runs reach over
        // several lines, each a memory miss on a big table.
        if ((size_ + 1) * 3 > slots_.size() * 2) grow();
        place(slot_value(fingerprint(hash), pos));
        ++size_;
    }

    // Removes `pos`, stored under `hash`; gives the one slot that became empty.
    std::size_t erase(std::uint64_t hash, std::uint32_t pos) {
        std::size_t i = locate(hash, pos);
        // Backward shift: pull later members of the probe run into the hole when the hole
        // lies on their way from home, so lookups never need tombstones. A member moves when
        // it is at least as far from its home as from the hole. Written without a branch on
        // that: which members move is a coin toss the branch predictor loses half the time,
        // and on a full table every evicting insert runs this.
        std::size_t j = i;
        for (;;) {
            j = (j + 1) & mask();
            const std::uint64_t s = slots_[j];
            if (s == 0) break;
            const std::size_t k = home(static_cast<std::uint32_t>(s >> 32));
            const bool moves = ((j - k) & mask()) >= ((j - i) & mask());
            // A member that stays is written over itself.
            slots_[moves ? i : j] = s;
            i = moves ? j : i;
        }
        slots_[i] = 0;
        --size_;
        return i;
    }

    // Stores `pos` under `hash` right after an erase, without probing again: `vacancy` is
    // where a miss of `hash` ended before that erase, and `hole` the slot the erase emptied.
    // The slots from the home of `hash` up to `vacancy` were all taken; only `hole` can have
    // opened among them, and if it did a probe now stops there first. The count is back to
    // what it was, so the index never needs to grow here.
    void insert_after_erase(std::uint64_t hash, std::uint32_t pos, std::size_t vacancy,
                            std::size_t hole) {
        const std::uint32_t fp = fingerprint(hash);
        const std::size_t from = home(fp);
        const bool on_way = ((hole - from) & mask()) < ((vacancy - from) & mask());
        slots_[on_way ? hole : vacancy] = slot_value(fp, pos);
        ++size_;
    }

    // Changes the position stored under `hash` from `from` to `to`.
    void repoint(std::uint64_t hash, std::uint32_t from, std::uint32_t to) {
        slots_[locate(hash, from)] = slot_value(fingerprint(hash), to);
    }

    void clear() {
        std::fill(slots_.begin(), slots_.end(), 0);
        size_ = 0;
    }

private:
    static std::uint32_t fingerprint(std::uint64_t hash) {
        return static_cast<std::uint32_t>(hash >> 32);
    }
    static std::uint64_t slot_value(std::uint32_t fp, std::uint32_t pos) {
        return static_cast<std::uint64_t>(fp) << 32 | (static_cast<std::uint64_t>(pos) + 1);
    }
    static std::uint32_t position(std::uint64_t slot) {
        return static_cast<std::uint32_t>(slot) - 1;
    }
    std::size_t mask() const { return slots_.size() - 1; }
    std::size_t home(std::uint32_t fp) const { return fp >> shift_; }

    std::size_t locate(std::uint64_t hash, std::uint32_t pos) const {
        std::uint64_t want = slot_value(fingerprint(hash), pos);
        std::size_t i = home(fingerprint(hash));
        while (slots_[i] != want)
            i = (i + 1) & mask();
        return i;
    }

    void place(std::uint64_t value) {
        std::size_t i = home(static_cast<std::uint32_t>(value >> 32));
        while (slots_[i] != 0)
            i = (i + 1) & mask();
        slots_[i] = value;
    }

    void grow() {
        std::size_t n = slots_.empty() ? 8 : slots_.size() * 2;
        std::vector<std::uint64_t> old(n, 0);
        old.swap(slots_);
        shift_ = 32 - std::countr_zero(n);
        for (std::uint64_t s : old)
            if (s != 0) place(s);
    }

    std::vector<std::uint64_t> slots_;
    int shift_ = 32;
    std::size_t size_ = 0;
};

}  // namespace detail

// `Key` is a 16-byte value (`FixedBytes<16, …>` or `Hash16`), ordered byte-wise.
//
// Pointers returned by `find` and `find_mut` stay valid only until the next insert or erase on
// the same table: any insert may evict, and any removal moves another entry into the hole.
template <class Key, class Value>
class BoundedTable {
public:
    static_assert(sizeof(Key) == 16, "tables are keyed by 16-byte values");

    // Positions are 32-bit; no table can be asked to hold more than this.
    static constexpr std::uint64_t kMaxEntries = std::uint64_t{1} << 31;

    // A capacity of 0 behaves as 1.
    explicit BoundedTable(std::uint64_t capacity)
        : capacity_(std::max<std::uint64_t>(capacity, 1)),
          limit_(std::min(capacity_, kMaxEntries)) {}

    std::size_t size() const { return nodes_.size(); }
    bool empty() const { return nodes_.empty(); }
    std::uint64_t capacity() const { return capacity_; }

    const Value* find(const Key& key) const {
        auto pos = locate(key);
        return pos == kNil ? nullptr : &nodes_[pos].value;
    }
    // For change in place; the entry keeps its age.
    Value* find_mut(const Key& key) {
        auto pos = locate(key);
        return pos == kNil ? nullptr : &nodes_[pos].value;
    }
    bool contains(const Key& key) const { return locate(key) != kNil; }

    // Starts loading the index slot a lookup of `key` reads first, so that several lookups
    // (or other work) can proceed while it arrives.
    void prefetch(const Key& key) const {
        if (worth_prefetching()) index_.prefetch(hash(key));
    }
    // Once the index slot has arrived: starts loading the entry a lookup of `key` would find.
    void prefetch_entry(const Key& key) const {
        if (!worth_prefetching()) return;
        index_.for_each_candidate(hash(key),
                                  [&](std::uint32_t pos) { __builtin_prefetch(&nodes_[pos]); });
    }
    // As prefetch, plus, when the table is full, the index slot of the entry an insert of a
    // new key would evict after `ahead` other evicting inserts. Entries evicted oldest first
    // are replaced in place and come round the array in order, so that entry is guessed to
    // lie `ahead` places after the oldest; a wrong guess costs one wasted load.
    void prefetch_insert(const Key& key, std::size_t ahead = 0) const {
        if (!worth_prefetching()) return;
        index_.prefetch(hash(key));
        if (nodes_.size() < limit_ || head_ == kNil) return;
        std::size_t at = head_ + ahead;
        if (at >= nodes_.size()) at %= nodes_.size();
        index_.prefetch(hash(nodes_[at].key));
    }
    // For a change in place that counts as a replacement: the entry becomes the newest, as if
    // inserted again, without moving its value out and back.
    Value* touch(const Key& key) {
        auto pos = locate(key);
        if (pos == kNil) return nullptr;
        unlink(pos);
        link_newest(pos);
        return &nodes_[pos].value;
    }

    // Inserts or replaces; either way the entry becomes the newest. A new key in a full table
    // first evicts the oldest entry, which is returned.
    std::optional<std::pair<Key, Value>> insert(const Key& key, Value value) {
        return insert(key, std::move(value), 1, [](const Key&, const Value&) { return true; });
    }

    // As above, but the victim is the first of the `walk` oldest entries that `acceptable`
    // approves, or the oldest when it approves none of them.
    template <class Acceptable>
    std::optional<std::pair<Key, Value>> insert(const Key& key, Value value, std::size_t walk,
                                                Acceptable&& acceptable) {
        std::uint64_t h = hash(key);
        std::size_t vacancy = 0;
        std::uint32_t pos = index_.find(
            h, [&](std::uint32_t p) { return same(nodes_[p].key, key); }, vacancy);
        if (pos != detail::SlotIndex::kNone) {
            nodes_[pos].value = std::move(value);
            unlink(pos);
            link_newest(pos);
            return std::nullopt;
        }
        if (nodes_.size() >= limit_) {
            std::uint32_t v = head_;
            std::uint32_t at = head_;
            for (std::size_t seen = 0; at != kNil && seen < walk; ++seen, at = nodes_[at].newer) {
                if (acceptable(nodes_[at].key, std::as_const(nodes_[at].value))) {
                    v = at;
                    break;
                }
            }
            // The new entry takes the victim's place: no other entry moves, so no other index
            // slot or age link needs rewriting. With plain oldest-first eviction the victims
            // then come round the array in order, which the hardware prefetcher follows.
            Node& slot = nodes_[v];
            const std::size_t hole = index_.erase(hash(slot.key), v);
            unlink(v);
            std::optional<std::pair<Key, Value>> victim(std::in_place, slot.key,
                                                        std::move(slot.value));
            slot.key = key;
            slot.value = std::move(value);
            link_newest(v);
            index_.insert_after_erase(h, v, vacancy, hole);
            return victim;
        }
        auto at = static_cast<std::uint32_t>(nodes_.size());
        if (nodes_.size() == nodes_.capacity()) {
            // Grow by doubling, but never past the capacity: a full table holds no spare room.
            nodes_.reserve(static_cast<std::size_t>(
                std::min<std::uint64_t>(std::max<std::size_t>(8, nodes_.size() * 2), limit_)));
        }
        nodes_.push_back(Node{key, kNil, kNil, std::move(value)});
        link_newest(at);
        index_.insert(h, at);
        // Only an append grows the memory; read on every prefetch, the answer is kept.
        prefetch_pays_ = vorlane_core::worth_prefetching(nodes_.capacity() * sizeof(Node) +
                                                         index_.allocated_bytes());
        return std::nullopt;
    }

    std::optional<Value> erase(const Key& key) {
        auto pos = locate(key);
        if (pos == kNil) return std::nullopt;
        return std::move(remove_at(pos).value);
    }

    void clear() {
        nodes_.clear();
        index_.clear();
        head_ = tail_ = kNil;
    }

    // Visits every entry, in no particular order: f(key, value).
    template <class F>
    void for_each(F&& f) const {
        for (const Node& n : nodes_)
            f(n.key, n.value);
    }

    // Visits entries from the oldest on while f(key, value) returns true.
    template <class F>
    void for_each_oldest_first(F&& f) const {
        for (std::uint32_t at = head_; at != kNil; at = nodes_[at].newer)
            if (!f(nodes_[at].key, nodes_[at].value)) return;
    }

    // Visits every entry in ascending key order: f(key, value).
    template <class F>
    void for_each_in_key_order(F&& f) const {
        for (std::uint32_t pos : positions_in_key_order())
            f(nodes_[pos].key, nodes_[pos].value);
    }

    std::vector<Key> keys() const {
        std::vector<Key> out;
        out.reserve(nodes_.size());
        for_each_in_key_order([&](const Key& k, const Value&) { out.push_back(k); });
        return out;
    }

    // Removes every entry for which pred(key, value) holds and returns them, ascending by key.
    template <class Pred>
    std::vector<std::pair<Key, Value>> extract_if(Pred&& pred) {
        std::vector<std::pair<Key, Value>> out;
        // From the back, so the entry moved into a hole has been looked at already.
        for (std::size_t i = nodes_.size(); i-- > 0;) {
            if (!pred(nodes_[i].key, std::as_const(nodes_[i].value))) continue;
            Node n = remove_at(static_cast<std::uint32_t>(i));
            out.emplace_back(n.key, std::move(n.value));
        }
        std::sort(out.begin(), out.end(),
                  [](const auto& a, const auto& b) { return key_less(a.first, b.first); });
        return out;
    }

    // Removes every entry for which pred(key, value) holds; returns how many.
    template <class Pred>
    std::size_t erase_if(Pred&& pred) {
        std::size_t removed = 0;
        for (std::size_t i = nodes_.size(); i-- > 0;) {
            if (!pred(nodes_[i].key, std::as_const(nodes_[i].value))) continue;
            remove_at(static_cast<std::uint32_t>(i));
            ++removed;
        }
        return removed;
    }

private:
    static constexpr std::uint32_t kNil = detail::SlotIndex::kNone;

    bool worth_prefetching() const { return prefetch_pays_; }

    struct Node {
        Key key;
        std::uint32_t older;
        std::uint32_t newer;
        Value value;
    };

    [[gnu::always_inline]] static std::uint64_t hash(const Key& key) {
        return detail::salted_mix(key.data(), 16);
    }
    static bool key_less(const Key& a, const Key& b) {
        return detail::order_bytes<16>(a.data(), b.data()) < 0;
    }
    static bool same(const Key& a, const Key& b) {
        return detail::same_bytes<16>(a.data(), b.data());
    }

    std::uint32_t locate(const Key& key) const {
        return index_.find(hash(key), [&](std::uint32_t p) { return same(nodes_[p].key, key); });
    }

    void unlink(std::uint32_t pos) {
        Node& n = nodes_[pos];
        (n.older == kNil ? head_ : nodes_[n.older].newer) = n.newer;
        (n.newer == kNil ? tail_ : nodes_[n.newer].older) = n.older;
    }

    void link_newest(std::uint32_t pos) {
        Node& n = nodes_[pos];
        n.older = tail_;
        n.newer = kNil;
        (tail_ == kNil ? head_ : nodes_[tail_].newer) = pos;
        tail_ = pos;
    }

    Node remove_at(std::uint32_t pos) {
        index_.erase(hash(nodes_[pos].key), pos);
        unlink(pos);
        Node out = std::move(nodes_[pos]);
        auto last = static_cast<std::uint32_t>(nodes_.size() - 1);
        if (pos != last) {
            nodes_[pos] = std::move(nodes_[last]);
            Node& moved = nodes_[pos];
            index_.repoint(hash(moved.key), last, pos);
            (moved.older == kNil ? head_ : nodes_[moved.older].newer) = pos;
            (moved.newer == kNil ? tail_ : nodes_[moved.newer].older) = pos;
        }
        nodes_.pop_back();
        return out;
    }

    std::vector<std::uint32_t> positions_in_key_order() const {
        std::vector<std::uint32_t> order(nodes_.size());
        for (std::uint32_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return key_less(nodes_[a].key, nodes_[b].key);
        });
        return order;
    }

    std::uint64_t capacity_;
    std::uint64_t limit_;
    std::vector<Node> nodes_;
    detail::SlotIndex index_;
    std::uint32_t head_ = kNil;  // oldest
    std::uint32_t tail_ = kNil;  // newest
    // Whether the table outgrew a core's cache.
    bool prefetch_pays_ = false;
};

}  // namespace vorlane_core
