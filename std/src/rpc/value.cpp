/*
 * Normalizes RpcValue construction, defines its total order and renders it as debug text. big_int
 * folds magnitudes that fit in 64 bits into plain Int, set and frozen_set sort and deduplicate
 * their items, and dict sorts entries by key and keeps the last pair of each duplicate key.
 * operator<=> orders first by variant alternative and then by content. The sorting in set,
 * frozen_set and dict depends on that order, and find depends on those sorted entries for its
 * binary search. debug_string walks values recursively through append_debug.
 */
#include "std/src/rpc/value.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include <fmt/format.h>

namespace vorlane_std::rpc {

using vorlane_core::Bytes;

namespace {

std::strong_ordering compare_big(const RpcBigInt& a, const RpcBigInt& b) {
    // Any negative value is below any non-negative one.
    if (a.negative != b.negative)
        return a.negative ? std::strong_ordering::less : std::strong_ordering::greater;
    // Trimmed magnitudes: the longer one is the larger; equal lengths compare from the top.
    auto mag = a.magnitude.size() <=> b.magnitude.size();
    if (mag == 0)
        mag = std::lexicographical_compare_three_way(a.magnitude.rbegin(), a.magnitude.rend(),
                                                     b.magnitude.rbegin(), b.magnitude.rend());
    // For negatives the magnitude order is reversed, e.g. -256 (two bytes) is below -5 (one byte).
    if (a.negative) return 0 <=> mag;
    return mag;
}

template <class T>
std::strong_ordering compare_seq(const std::vector<T>& a, const std::vector<T>& b) {
    // Compares element by element; a strict prefix sorts before the longer sequence.
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

void sort_unique(RpcValue::Items& keys) {
    // Uses RpcValue's ordering, so items that compare equal collapse to one.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// Declared ahead because append_items and append_debug call each other for nested values.
void append_debug(const RpcValue& v, std::string& out);

void append_items(const RpcValue::Items& items, std::string& out) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ", ";
        append_debug(items[i], out);
    }
}

// Example: a list holding Int 1 and Str "a" renders as List([Int(1), Str("a")]); strings are
// quoted and escaped by fmt's debug format.
void append_debug(const RpcValue& v, std::string& out) {
    switch (v.kind()) {
        case RpcValueKind::None:
            out += "None";
            return;
        case RpcValueKind::Bool:
            out += *v.as_bool() ? "Bool(true)" : "Bool(false)";
            return;
        case RpcValueKind::Int:
            fmt::format_to(std::back_inserter(out), "Int({})", *v.as_int());
            return;
        case RpcValueKind::BigInt: {
            const auto& big = *v.as_big_int();
            out += big.negative ? "BigInt(-0x" : "BigInt(0x";
            // Bytes are stored least significant first and printed from the top, e.g. magnitude 34
            // 12 prints as BigInt(0x1234).
            for (auto it = big.magnitude.rbegin(); it != big.magnitude.rend(); ++it)
                fmt::format_to(std::back_inserter(out), "{:02x}", *it);
            out += ")";
            return;
        }
        case RpcValueKind::Float:
            fmt::format_to(std::back_inserter(out), "Float({})", *v.as_float());
            return;
        case RpcValueKind::Bytes:
            out += "Bytes(";
            vorlane_core::fmt_hex(*v.as_bytes(), out);
            out += ")";
            return;
        case RpcValueKind::Str:
            fmt::format_to(std::back_inserter(out), "Str({:?})", *v.as_str());
            return;
        case RpcValueKind::List:
        case RpcValueKind::Tuple:
            out += v.kind() == RpcValueKind::List ? "List([" : "Tuple([";
            append_items(*v.items(), out);
            out += "])";
            return;
        case RpcValueKind::Set:
        case RpcValueKind::FrozenSet:
            out += v.kind() == RpcValueKind::Set ? "Set({" : "FrozenSet({";
            append_items(*v.items(), out);
            out += "})";
            return;
        case RpcValueKind::Dict: {
            out += "Dict({";
            const auto& entries = *v.entries();
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (i != 0) out += ", ";
                append_debug(entries[i].first, out);
                out += ": ";
                append_debug(entries[i].second, out);
            }
            out += "})";
            return;
        }
    }
}

}  // namespace

RpcValue RpcValue::big_int(bool negative, Bytes magnitude_le) {
    // Trailing zero bytes are high-order, so trimming keeps one form per value; that is what
    // compare_big's length test relies on.
    while (!magnitude_le.empty() && magnitude_le.back() == 0)
        magnitude_le.pop_back();
    if (magnitude_le.size() <= 8) {
        std::uint64_t m = 0;
        // Bytes are assembled from the most significant down, e.g. 2C 01 gives 0x012C = 300 and
        // returns Int 300.
        for (std::size_t i = magnitude_le.size(); i-- > 0;)
            m = m << 8 | magnitude_le[i];
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // An empty magnitude gives Int 0 whichever sign is asked for; a positive 2^63 does not fit
        // and stays a BigInt.
        if (!negative && m <= kMax) return integer(static_cast<std::int64_t>(m));
        // Two's complement negation in unsigned arithmetic reaches down to -2^63.
        if (negative && m <= kMax + 1) return integer(static_cast<std::int64_t>(0 - m));
    }
    // Only values outside the signed 64-bit range reach this point, so Int and BigInt never hold
    // the same number.
    return RpcValue(Storage(std::in_place_index<3>, RpcBigInt{negative, std::move(magnitude_le)}));
}

RpcValue RpcValue::set(Items keys) {
    sort_unique(keys);
    return RpcValue(Storage(SetV{std::move(keys)}));
}

RpcValue RpcValue::frozen_set(Items keys) {
    sort_unique(keys);
    return RpcValue(Storage(FrozenSetV{std::move(keys)}));
}

RpcValue RpcValue::dict(Entries pairs) {
    // Sorted by key, equal keys in arrival order, so the last of each run is the later pair.
    std::vector<std::size_t> order(pairs.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The index breaks ties between equal keys, so a run of equal keys stays in arrival order.
    std::sort(order.begin(), order.end(), [&pairs](std::size_t a, std::size_t b) {
        const auto c = pairs[a].first <=> pairs[b].first;
        return c != 0 ? c < 0 : a < b;
    });
    Entries out;
    out.reserve(pairs.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Only the last of a run survives. Example: (b,1), (a,2), (b,3) gives {a:2, b:3}.
        if (i + 1 < order.size() && pairs[order[i]].first == pairs[order[i + 1]].first) continue;
        out.push_back(std::move(pairs[order[i]]));
    }
    return RpcValue(Storage(DictV{std::move(out)}));
}

const RpcValue::Items* RpcValue::items() const {
    // All four sequence kinds share the items list; any other kind gives nullptr.
    if (auto* l = std::get_if<ListV>(&v_)) return &l->items;
    if (auto* t = std::get_if<TupleV>(&v_)) return &t->items;
    if (auto* s = std::get_if<SetV>(&v_)) return &s->items;
    if (auto* f = std::get_if<FrozenSetV>(&v_)) return &f->items;
    return nullptr;
}

const RpcValue::Entries* RpcValue::entries() const {
    if (auto* d = std::get_if<DictV>(&v_)) return &d->entries;
    return nullptr;
}

const RpcValue* RpcValue::find(std::string_view key) const {
    const Entries* e = entries();
    if (e == nullptr) return nullptr;
    // The same order as operator<=>: kind first, then the text.
    auto before = [key](const Entry& entry) {
        const auto k = entry.first.kind();
        if (k != RpcValueKind::Str) return k < RpcValueKind::Str;
        return std::string_view(*entry.first.as_str()) < key;
    };
    // partition_point gives the first entry not ordered before the key, found by binary search
    // over the sorted entries; a missing key or a non-dict gives nullptr.
    auto it = std::partition_point(e->begin(), e->end(), before);
    if (it == e->end() || it->first.kind() != RpcValueKind::Str || *it->first.as_str() != key)
        return nullptr;
    return &it->second;
}

// A Tuple or FrozenSet is hashable only when all its items are, e.g. a Tuple containing a List is
// not; an empty one is.
bool RpcValue::is_hashable() const {
    switch (kind()) {
        case RpcValueKind::List:
        case RpcValueKind::Set:
        case RpcValueKind::Dict:
            return false;
        case RpcValueKind::Tuple:
        case RpcValueKind::FrozenSet:
            return std::all_of(items()->begin(), items()->end(),
                               [](const RpcValue& v) { return v.is_hashable(); });
        default:
            return true;
    }
}

std::strong_ordering operator<=>(const RpcValue& a, const RpcValue& b) {
    // Values of different alternatives are ordered by alternative index alone, never by content.
    if (a.v_.index() != b.v_.index()) return a.v_.index() <=> b.v_.index();
    switch (a.kind()) {
        case RpcValueKind::None:
            return std::strong_ordering::equal;
        case RpcValueKind::Bool:
            return *a.as_bool() <=> *b.as_bool();
        case RpcValueKind::Int:
            return *a.as_int() <=> *b.as_int();
        case RpcValueKind::BigInt:
            return compare_big(*a.as_big_int(), *b.as_big_int());
        case RpcValueKind::Float:
            // std::strong_order gives floats a total order, so -0.0 and +0.0 differ and NaNs have
            // a fixed place, keeping sorting and deduplication consistent.
            return std::strong_order(*a.as_float(), *b.as_float());
        case RpcValueKind::Bytes:
            return compare_seq(*a.as_bytes(), *b.as_bytes());
        case RpcValueKind::Str:
            // Strings compare byte by byte through string_view.
            return std::string_view(*a.as_str()).compare(*b.as_str()) <=> 0;
        case RpcValueKind::Dict:
            // Dict entries compare as key and value pairs, in sorted key order.
            return compare_seq(*a.entries(), *b.entries());
        default:
            return compare_seq(*a.items(), *b.items());
    }
}

std::string debug_string(const RpcValue& v) {
    std::string out;
    append_debug(v, out);
    return out;
}

}  // namespace vorlane_std::rpc
