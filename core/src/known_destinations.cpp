#include "core/src/known_destinations.hpp"

#include <algorithm>
#include <cmath>

namespace vorlane_core {

namespace {

// Which of `n` entries go so that `cap` stay: the oldest first (a time that is not a number
// counts as oldest), the larger hash first among equal times. Gives their indices.
template <class TimeOf, class KeyOf>
std::vector<std::size_t> entries_to_drop(std::size_t n, std::size_t cap, TimeOf time_of,
                                         KeyOf key_of) {
    if (n <= cap) return {};
    struct Age {
        double time;
        std::size_t index;
    };
    std::vector<Age> ages;
    ages.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = time_of(i);
        ages.push_back({std::isnan(t) ? -HUGE_VAL : t, i});
    }
    auto goes_first = [&](const Age& a, const Age& b) {
        if (a.time != b.time) return a.time < b.time;
        return key_of(a.index) > key_of(b.index);
    };
    const std::size_t excess = n - cap;
    std::nth_element(ages.begin(), ages.begin() + static_cast<std::ptrdiff_t>(excess - 1),
                     ages.end(), goes_first);
    std::vector<std::size_t> out;
    out.reserve(excess);
    for (std::size_t i = 0; i < excess; ++i)
        out.push_back(ages[i].index);
    return out;
}

std::vector<std::size_t> refs_to_drop(const KnownDestinationRefs& refs, std::size_t cap) {
    return entries_to_drop(
        refs.size(), cap, [&](std::size_t i) { return refs[i]->second.time; },
        [&](std::size_t i) -> const DestinationHash& { return refs[i]->first; });
}

KnownDestinationRefs refs_of(const KnownDestinationMap& map) {
    KnownDestinationRefs refs;
    refs.reserve(map.size());
    for (const auto& entry : map)
        refs.push_back(&entry);
    return refs;
}

std::shared_ptr<const Bytes> shared_bytes(const Bytes& bytes) {
    return std::make_shared<const Bytes>(bytes);
}

const Bytes& zero_packet_hash() {
    static const Bytes zeros(32, 0);
    return zeros;
}

// One refresh folded into the rows, the trim to the cap after it.
KnownRows fold_one(const KnownRows& rows, const KnownRefresh& refresh, std::size_t cap,
                   std::vector<DestinationHash>& dropped_known) {
    KnownRows out;
    out.reserve(rows.size() + refresh.updates.size());
    auto row = rows.begin();
    for (const KnownUpdate& u : refresh.updates) {
        // Rows before the update, untouched since the refresh before: a destination known
        // then is known still, and gets the new time.
        for (; row != rows.end() && row->destination < u.destination; ++row) {
            KnownRow& kept = out.emplace_back(*row);
            if (kept.known) kept.time = refresh.now;
        }
        const bool present = row != rows.end() && row->destination == u.destination;
        if (!u.known) {
            // The identity is no longer known: the entry stays as it was last refreshed.
            if (present) out.emplace_back(*row++).known = false;
            continue;
        }
        KnownRow& r = present ? out.emplace_back(*row++) : out.emplace_back();
        if (!present) r.destination = u.destination;
        r.time = refresh.now;
        r.public_key = u.public_key;
        if (u.app_data) r.app_data = u.app_data;
        r.known = true;
    }
    for (; row != rows.end(); ++row) {
        KnownRow& kept = out.emplace_back(*row);
        if (kept.known) kept.time = refresh.now;
    }
    for (const KnownRow& r : trim_known_rows(out, cap))
        if (r.known) dropped_known.push_back(r.destination);
    return out;
}

}  // namespace

void trim_known_destinations(KnownDestinationMap& map, std::size_t cap) {
    const KnownDestinationRefs refs = refs_of(map);
    for (std::size_t i : refs_to_drop(refs, cap))
        map.erase(refs[i]->first);
}

void trim_known_destinations(KnownDestinationRefs& refs, std::size_t cap) {
    for (std::size_t i : refs_to_drop(refs, cap))
        refs[i] = nullptr;
    std::erase(refs, nullptr);
}

KnownDestinationRefs merge_known_destinations(const KnownDestinationMap& first,
                                              const KnownDestinationMap& second) {
    KnownDestinationRefs out;
    out.reserve(first.size() + second.size());
    auto a = first.begin();
    auto b = second.begin();
    while (a != first.end() || b != second.end()) {
        if (b == second.end() || (a != first.end() && a->first <= b->first)) {
            if (b != second.end() && b->first == a->first) ++b;
            out.push_back(&*a++);
        } else {
            out.push_back(&*b++);
        }
    }
    return out;
}

KnownDestination KnownRow::entry() const {
    KnownDestination e;
    e.time = time;
    e.packet_hash = packet_hash ? *packet_hash : zero_packet_hash();
    e.public_key = public_key;
    if (app_data) e.app_data = *app_data;
    e.extra = extra;
    return e;
}

KnownRow known_row(const DestinationHash& destination, const KnownDestination& entry) {
    KnownRow r;
    r.destination = destination;
    r.time = entry.time;
    r.public_key = entry.public_key;
    r.extra = entry.extra;
    if (entry.packet_hash != zero_packet_hash()) r.packet_hash = shared_bytes(entry.packet_hash);
    if (entry.app_data) r.app_data = shared_bytes(*entry.app_data);
    return r;
}

KnownRows known_rows(const KnownDestinationMap& map) {
    KnownRows rows;
    rows.reserve(map.size());
    for (const auto& [destination, entry] : map)
        rows.push_back(known_row(destination, entry));
    return rows;
}

KnownDestinationMap known_map(const KnownRows& rows) {
    KnownDestinationMap map;
    for (const KnownRow& r : rows)
        map.emplace_hint(map.end(), r.destination, r.entry());
    return map;
}

KnownRows merge_known_rows(const KnownRows& first, const KnownRows& second) {
    KnownRows out;
    out.reserve(first.size() + second.size());
    auto a = first.begin();
    auto b = second.begin();
    while (a != first.end() || b != second.end()) {
        if (b == second.end() || (a != first.end() && a->destination <= b->destination)) {
            if (b != second.end() && b->destination == a->destination) ++b;
            out.push_back(*a++);
        } else {
            out.push_back(*b++);
        }
    }
    return out;
}

KnownRows trim_known_rows(KnownRows& rows, std::size_t cap) {
    std::vector<std::size_t> drop = entries_to_drop(
        rows.size(), cap, [&](std::size_t i) { return rows[i].time; },
        [&](std::size_t i) -> const DestinationHash& { return rows[i].destination; });
    KnownRows dropped;
    if (drop.empty()) return dropped;
    std::sort(drop.begin(), drop.end());
    dropped.reserve(drop.size());
    std::size_t next = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (next < drop.size() && drop[next] == i) {
            dropped.push_back(std::move(rows[i]));
            ++next;
        } else {
            if (kept != i) rows[kept] = std::move(rows[i]);
            ++kept;
        }
    }
    rows.resize(kept);
    return dropped;
}

FoldedKnownDestinations fold_known_destinations(const KnownDestinationsTaken& taken) {
    FoldedKnownDestinations out;
    out.refreshes = taken.refreshes;
    out.rows = taken.rows ? taken.rows : std::make_shared<const KnownRows>();
    for (const auto& refresh : taken.refreshes)
        out.rows = std::make_shared<const KnownRows>(
            fold_one(*out.rows, *refresh, taken.cap, out.dropped_known));
    return out;
}

}  // namespace vorlane_core
