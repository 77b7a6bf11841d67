#include "core/src/known_destinations.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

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

// --- the file's bytes ---------------------------------------------------------------------

// An entry: the key's bin header and 16 bytes, the array header, the time's float header and
// 8 bytes, then the packet hash.
constexpr std::size_t kKeyAt = 2;
constexpr std::size_t kTimeAt = 20;
constexpr std::size_t kPacketHashAt = 28;
constexpr std::uint8_t kNil = 0xC0;
constexpr std::array<std::uint8_t, 32> kZeroPacketHash{};

std::uint64_t load_be64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}
void store_be64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

std::size_t bin_header_size(std::size_t n) {
    return n < 0x100 ? 2 : n <= 0xFFFF ? 3 : 5;
}
std::size_t map_header_size(std::size_t n) {
    return n < 16 ? 1 : n <= 0xFFFF ? 3 : 5;
}

// A bin value written by the writer below: where its bytes start and how many there are.
struct Bin {
    std::size_t at = 0;
    std::size_t len = 0;
    std::size_t end() const { return at + len; }
};
Bin read_bin(const std::uint8_t* base, std::size_t at) {
    switch (base[at]) {
        case 0xC4:
            return {at + 2, base[at + 1]};
        case 0xC5:
            return {at + 3, (std::size_t{base[at + 1]} << 8) | base[at + 2]};
        default:
            return {at + 5,
                    static_cast<std::size_t>((std::uint32_t{base[at + 1]} << 24) |
                                             (std::uint32_t{base[at + 2]} << 16) |
                                             (std::uint32_t{base[at + 3]} << 8) | base[at + 4])};
    }
}

// Where the fields of the entry at `at` lie.
struct EntryFields {
    Bin packet_hash;
    Bin public_key;
    // At the app data's first byte: nil, or a bin.
    std::size_t app_at = 0;
    std::size_t extra_at = 0;
};
EntryFields fields_at(const std::uint8_t* base, std::size_t at) {
    EntryFields f;
    f.packet_hash = read_bin(base, at + kPacketHashAt);
    f.public_key = read_bin(base, f.packet_hash.end());
    f.app_at = f.public_key.end();
    f.extra_at = base[f.app_at] == kNil ? f.app_at + 1 : read_bin(base, f.app_at).end();
    return f;
}
std::optional<ByteView> app_at(const std::uint8_t* base, std::size_t at) {
    if (base[at] == kNil) return std::nullopt;
    const Bin b = read_bin(base, at);
    return ByteView(base + b.at, b.len);
}
KnownDestinationExtra extra_at(const std::uint8_t* base, std::size_t at) {
    switch (base[at]) {
        case 0x00:
            return {};
        case 0xFF:
            return KnownDestinationExtra::negative();
        default:
            return KnownDestinationExtra::number(std::bit_cast<double>(load_be64(base + at + 1)));
    }
}
std::size_t extra_size(const KnownDestinationExtra& e) {
    return e.kind == KnownDestinationExtraKind::Number ? 9 : 1;
}

// One entry's fields, as a writer takes them.
struct EntryParts {
    const std::uint8_t* destination = nullptr;
    double time = 0;
    ByteView packet_hash;
    ByteView public_key;
    std::optional<ByteView> app_data;
    // Either the extra's bytes as an entry holds them, or the value to write.
    ByteView extra_bytes;
    KnownDestinationExtra extra;

    std::size_t size() const {
        return kPacketHashAt + bin_header_size(packet_hash.size()) + packet_hash.size() +
               bin_header_size(public_key.size()) + public_key.size() +
               (app_data ? bin_header_size(app_data->size()) + app_data->size() : 1) +
               (extra_bytes.empty() ? extra_size(extra) : extra_bytes.size());
    }
};

// Writes entries into a buffer sized exactly beforehand: every image is made here, from a map,
// from a fold or from a merge with the file.
class Writer {
public:
    explicit Writer(std::uint8_t* at) : at_(at) {}
    std::uint8_t* at() const { return at_; }

    void map_header(std::size_t n) {
        if (n < 16)
            byte(static_cast<std::uint8_t>(0x80 | n));
        else
            wide_header(n, 0xDE, 0xDF);
    }
    void copy(ByteView bytes) {
        if (!bytes.empty()) std::memcpy(at_, bytes.data(), bytes.size());
        at_ += bytes.size();
    }
    void entry(const EntryParts& e) {
        bin(ByteView(e.destination, 16));
        byte(0x95);
        f64(e.time);
        bin(e.packet_hash);
        bin(e.public_key);
        if (e.app_data)
            bin(*e.app_data);
        else
            byte(kNil);
        if (!e.extra_bytes.empty()) {
            copy(e.extra_bytes);
            return;
        }
        switch (e.extra.kind) {
            case KnownDestinationExtraKind::Unset:
                byte(0x00);
                break;
            case KnownDestinationExtraKind::Negative:
                byte(0xFF);
                break;
            case KnownDestinationExtraKind::Number:
                f64(e.extra.value);
                break;
        }
    }
    // Rewrites the time of the entry written from `entry_start`.
    static void set_time(std::uint8_t* entry_start, double time) {
        Writer(entry_start + kTimeAt).be(std::bit_cast<std::uint64_t>(time), 8);
    }

private:
    void byte(std::uint8_t b) { *at_++ = b; }
    void be(std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i)
            *at_++ = static_cast<std::uint8_t>(v >> (8 * i));
    }
    // A length of 16 or 32 bits after its type byte.
    void wide_header(std::size_t n, std::uint8_t type16, std::uint8_t type32) {
        const bool short_form = n <= 0xFFFF;
        byte(short_form ? type16 : type32);
        be(n, short_form ? 2 : 4);
    }
    void bin(ByteView b) {
        const std::size_t n = b.size();
        if (n < 0x100) {
            byte(0xC4);
            be(n, 1);
        } else {
            wide_header(n, 0xC5, 0xC6);
        }
        copy(b);
    }
    void f64(double v) {
        byte(0xCB);
        be(std::bit_cast<std::uint64_t>(v), 8);
    }

    std::uint8_t* at_;
};

// Destination hashes in ascending byte order, as two big-endian words.
struct Key {
    std::uint64_t high = 0;
    std::uint64_t low = 0;

    static Key at(const std::uint8_t* p) { return {load_be64(p), load_be64(p + 8)}; }
    DestinationHash destination() const {
        DestinationHash d;
        store_be64(d.data(), high);
        store_be64(d.data() + 8, low);
        return d;
    }
    friend bool operator<(const Key& a, const Key& b) {
        return a.high != b.high ? a.high < b.high : a.low < b.low;
    }
    friend bool operator>(const Key& a, const Key& b) { return b < a; }
    friend bool operator==(const Key&, const Key&) = default;
};
bool key_less(const std::uint8_t* a, const std::uint8_t* b) {
    return Key::at(a) < Key::at(b);
}

}  // namespace

// Builds an image entry by entry: the caller says how many entries and bytes come, then writes
// each one, in ascending destination order.
class KnownImageWriter {
public:
    KnownImageWriter(std::size_t entries, std::size_t entry_bytes) : count_(entries) {
        const std::size_t header = map_header_size(entries);
        image_.size_ = header + entry_bytes;
        image_.bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(image_.size_);
        image_.entries_.clear();
        image_.entries_.reserve(entries);
        writer_ = Writer(image_.bytes_.get());
        writer_.map_header(entries);
    }
    void entry(const EntryParts& e, bool known) {
        start(known);
        writer_.entry(e);
    }
    // A whole entry of another image, its time set anew when `time` is given.
    void copy(const KnownImage& from, std::size_t i, std::optional<double> time, bool known) {
        std::uint8_t* begin = writer_.at();
        start(known);
        writer_.copy(from.entry_bytes(i));
        if (time) Writer::set_time(begin, *time);
    }
    KnownImage finish() {
        // The sizes given up front are the writer's own arithmetic: a mismatch is a defect
        // that would write a corrupt file.
        if (writer_.at() != image_.bytes_.get() + image_.size_ || image_.entries_.size() != count_)
            std::abort();
        return std::move(image_);
    }

private:
    void start(bool known) {
        const auto offset = static_cast<std::uint64_t>(writer_.at() - image_.bytes_.get());
        image_.entries_.push_back(offset | (known ? KnownImage::kKnownBit : 0));
    }

    std::size_t count_;
    KnownImage image_;
    Writer writer_{nullptr};
};

KnownImage::KnownImage() : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(1)), size_(1) {
    Writer(bytes_.get()).map_header(0);
}

namespace {

EntryParts parts_of(const DestinationHash& d, const KnownDestination& e) {
    EntryParts p;
    p.destination = d.data();
    p.time = e.time;
    p.packet_hash = e.packet_hash;
    p.public_key = ByteView(e.public_key.data(), e.public_key.size());
    if (e.app_data) p.app_data = ByteView(*e.app_data);
    p.extra = e.extra;
    return p;
}

}  // namespace

KnownImage::KnownImage(const KnownDestinationMap& map) {
    std::size_t total = 0;
    for (const auto& [d, e] : map)
        total += parts_of(d, e).size();
    KnownImageWriter w(map.size(), total);
    for (const auto& [d, e] : map)
        w.entry(parts_of(d, e), false);
    *this = w.finish();
}

DestinationHash KnownImage::destination(std::size_t i) const {
    DestinationHash d;
    std::memcpy(d.data(), bytes_.get() + offset(i) + kKeyAt, 16);
    return d;
}

double KnownImage::time(std::size_t i) const {
    return std::bit_cast<double>(load_be64(bytes_.get() + offset(i) + kTimeAt));
}

void KnownImage::set_known(std::size_t i, bool known) {
    entries_[i] = offset(i) | (known ? kKnownBit : 0);
}

std::optional<ByteView> KnownImage::app_data(std::size_t i) const {
    return app_at(bytes_.get(), fields_at(bytes_.get(), offset(i)).app_at);
}

KnownDestination KnownImage::entry(std::size_t i) const {
    const std::uint8_t* base = bytes_.get();
    const EntryFields f = fields_at(base, offset(i));
    KnownDestination e;
    e.time = time(i);
    e.packet_hash.assign(base + f.packet_hash.at, base + f.packet_hash.end());
    std::memcpy(e.public_key.data(), base + f.public_key.at, e.public_key.size());
    if (auto app = app_at(base, f.app_at)) e.app_data.emplace(app->begin(), app->end());
    e.extra = extra_at(base, f.extra_at);
    return e;
}

ByteView KnownImage::entry_bytes(std::size_t i) const {
    const std::size_t end = i + 1 < entries_.size() ? offset(i + 1) : size_;
    return ByteView(bytes_.get() + offset(i), end - offset(i));
}

std::size_t KnownImage::lower_bound(const DestinationHash& destination) const {
    std::size_t lo = 0;
    std::size_t hi = entries_.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (key_less(bytes_.get() + offset(mid) + kKeyAt, destination.data()))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

std::optional<std::size_t> KnownImage::find(const DestinationHash& destination) const {
    const std::size_t i = lower_bound(destination);
    if (i == entries_.size() ||
        !(Key::at(bytes_.get() + offset(i) + kKeyAt) == Key::at(destination.data())))
        return std::nullopt;
    return i;
}

KnownDestinationMap KnownImage::map() const {
    KnownDestinationMap map;
    for (std::size_t i = 0; i < entries_.size(); ++i)
        map.emplace_hint(map.end(), destination(i), entry(i));
    return map;
}

namespace {

// A record of a refresh, by destination, with what the fold reads of it: the fold visits the
// records in key order, which is not the order they are kept in.
struct Sorted {
    Key key;
    // Null: the entry's own key stays.
    const std::uint8_t* public_key;
    // Valid with has_app.
    const std::uint8_t* app;
    std::size_t app_len;
    bool known;
    bool has_app;
};

// The records of a refresh in ascending destination order. Destination hashes are evenly
// spread, so many records are first dealt out by their first two bytes, which leaves each
// group a handful to sort.
std::vector<Sorted> in_key_order(const KnownChanges& changes) {
    std::vector<Sorted> in;
    in.reserve(changes.size());
    changes.for_each([&](const DestinationHash& d, const KnownChange& c) {
        in.push_back({Key::at(d.data()), c.public_key ? c.public_key->data() : nullptr,
                      c.app_data ? c.app_data->data() : nullptr,
                      c.app_data ? c.app_data->size() : 0, c.known, c.app_data.has_value()});
    });
    auto by_key = [](const Sorted& a, const Sorted& b) { return a.key < b.key; };
    constexpr std::size_t kGroups = 1 << 16;
    if (in.size() < kGroups / 8) {
        std::sort(in.begin(), in.end(), by_key);
        return in;
    }
    auto group = [](const Sorted& s) { return static_cast<std::size_t>(s.key.high >> 48); };
    std::vector<std::uint32_t> start(kGroups + 1, 0);
    for (const Sorted& s : in)
        ++start[group(s) + 1];
    for (std::size_t g = 0; g < kGroups; ++g)
        start[g + 1] += start[g];
    std::vector<Sorted> out(in.size());
    std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
    for (const Sorted& s : in)
        out[next[group(s)]++] = s;
    for (std::size_t g = 0; g < kGroups; ++g)
        if (start[g + 1] - start[g] > 1)
            std::sort(out.begin() + start[g], out.begin() + start[g + 1], by_key);
    return out;
}

// One entry of a fold's result: an entry of the image taken whole (its time set anew for a
// known destination), or one written from a record over the image's entry, if any.
struct FoldEntry {
    static constexpr std::uint32_t kNone = ~std::uint32_t{0};
    std::uint32_t row = kNone;
    bool known = false;
    double time = 0;
    // Null for an entry taken whole.
    const Sorted* change = nullptr;
};

// Visits the entries of the image with the records folded in, in ascending destination order.
template <class Visit>
void walk_fold(const KnownImage& image, const std::vector<Sorted>& changes, double now,
               Visit&& visit) {
    std::size_t row = 0;
    auto rows_below = [&](const Key* bound) {
        for (; row < image.size(); ++row) {
            if (bound && !(Key::at(image.entry_bytes(row).data() + kKeyAt) < *bound)) return;
            // Untouched since the refresh before: a destination known then is known still,
            // and gets the new time.
            const bool known = image.known(row);
            visit(FoldEntry{static_cast<std::uint32_t>(row), known, known ? now : image.time(row),
                            nullptr});
        }
    };
    for (const Sorted& s : changes) {
        rows_below(&s.key);
        const bool present =
            row < image.size() && Key::at(image.entry_bytes(row).data() + kKeyAt) == s.key;
        const auto here = present ? static_cast<std::uint32_t>(row) : FoldEntry::kNone;
        if (!s.known) {
            // The identity is no longer known: the entry stays as it was last refreshed.
            if (present) visit(FoldEntry{here, false, image.time(row), nullptr});
        } else if (present || s.public_key) {
            // (A record that keeps the entry's key has an entry to keep it from.)
            visit(FoldEntry{here, true, now, &s});
        }
        if (present) ++row;
    }
    rows_below(nullptr);
}

// The entry a record writes, over the image's entry `row` when there is one; `destination`
// receives the destination's bytes, which the parts point at.
EntryParts parts_from(const KnownImage& image, const FoldEntry& e,
                      std::array<std::uint8_t, 16>& destination) {
    const Sorted& c = *e.change;
    store_be64(destination.data(), c.key.high);
    store_be64(destination.data() + 8, c.key.low);
    EntryParts p;
    p.destination = destination.data();
    p.time = e.time;
    if (c.public_key) p.public_key = ByteView(c.public_key, PublicKeyBytes{}.size());
    if (c.has_app) p.app_data = ByteView(c.app, c.app_len);
    if (e.row == FoldEntry::kNone) {
        p.packet_hash = ByteView(kZeroPacketHash);
        return p;
    }
    const ByteView entry = image.entry_bytes(e.row);
    const std::uint8_t* base = entry.data();
    const EntryFields f = fields_at(base, 0);
    p.packet_hash = ByteView(base + f.packet_hash.at, f.packet_hash.len);
    if (!c.public_key) p.public_key = ByteView(base + f.public_key.at, f.public_key.len);
    if (!c.has_app) p.app_data = app_at(base, f.app_at);
    p.extra_bytes = ByteView(base + f.extra_at, entry.size() - f.extra_at);
    return p;
}

std::size_t size_of(const KnownImage& image, const FoldEntry& e) {
    if (!e.change) return image.entry_bytes(e.row).size();
    std::array<std::uint8_t, 16> destination;
    return parts_from(image, e, destination).size();
}

Key key_of(const KnownImage& image, const FoldEntry& e) {
    return e.change ? e.change->key : Key::at(image.entry_bytes(e.row).data() + kKeyAt);
}

// One refresh folded into the image, the trim to the cap after it: the result is written
// straight into its buffer, from the image's entries and the records, once its size is known.
KnownImage fold_one(const KnownImage& image, const KnownRefresh& refresh, std::size_t cap,
                    std::vector<DestinationHash>& dropped_known, bool& trimmed) {
    const std::vector<Sorted> changes = in_key_order(refresh.changes);
    std::size_t count = 0;
    std::size_t total = 0;
    walk_fold(image, changes, refresh.now, [&](const FoldEntry& e) {
        ++count;
        total += size_of(image, e);
    });
    // Past the cap the trim needs every entry's time and key before anything is written.
    std::vector<bool> dropped;
    if (count > cap) {
        std::vector<FoldEntry> entries;
        entries.reserve(count);
        walk_fold(image, changes, refresh.now, [&](const FoldEntry& e) { entries.push_back(e); });
        dropped.assign(count, false);
        for (std::size_t k : entries_to_drop(
                 count, cap, [&](std::size_t k) { return entries[k].time; },
                 [&](std::size_t k) { return key_of(image, entries[k]); })) {
            dropped[k] = true;
            total -= size_of(image, entries[k]);
            if (entries[k].known) dropped_known.push_back(key_of(image, entries[k]).destination());
        }
        count = cap;
        trimmed = true;
    }

    KnownImageWriter w(count, total);
    std::size_t k = 0;
    walk_fold(image, changes, refresh.now, [&](const FoldEntry& e) {
        if (!dropped.empty() && dropped[k++]) return;
        if (!e.change) {
            w.copy(image, e.row, e.known ? std::optional<double>(e.time) : std::nullopt, e.known);
            return;
        }
        // The records' bytes lie where they were made: fetch a few ahead.
        if (const auto ahead = static_cast<std::size_t>(e.change - changes.data()) + 8;
            ahead < changes.size() && changes[ahead].has_app)
            __builtin_prefetch(changes[ahead].app);
        std::array<std::uint8_t, 16> destination;
        w.entry(parts_from(image, e, destination), true);
    });
    return w.finish();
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

std::shared_ptr<const KnownImage> known_image_to_save(const std::shared_ptr<const KnownImage>& rows,
                                                      const std::shared_ptr<const KnownImage>& file,
                                                      std::size_t cap) {
    if (!file || file == rows) return rows;
    // The file's entries for destinations the rows lack; most saves find none (the file was
    // written from the rows).
    std::vector<std::size_t> extra;
    std::size_t r = 0;
    for (std::size_t f = 0; f < file->size(); ++f) {
        const Key key = Key::at(file->entry_bytes(f).data() + kKeyAt);
        while (r < rows->size() && Key::at(rows->entry_bytes(r).data() + kKeyAt) < key)
            ++r;
        if (r == rows->size() || !(Key::at(rows->entry_bytes(r).data() + kKeyAt) == key))
            extra.push_back(f);
    }
    if (extra.empty()) return rows;
    // Entries 0 .. rows->size() - 1 are the rows', the rest the file's extra ones.
    const std::size_t n = rows->size();
    const std::vector<std::size_t> drop = entries_to_drop(
        n + extra.size(), cap,
        [&](std::size_t k) { return k < n ? rows->time(k) : file->time(extra[k - n]); },
        [&](std::size_t k) {
            return k < n ? rows->destination(k) : file->destination(extra[k - n]);
        });
    // Commonly the trim takes exactly the file's extra entries (rows a trim dropped before).
    if (drop.size() == extra.size() &&
        std::all_of(drop.begin(), drop.end(), [&](std::size_t k) { return k >= n; }))
        return rows;
    std::vector<bool> gone(n + extra.size());
    for (std::size_t k : drop)
        gone[k] = true;
    std::size_t entries = 0;
    std::size_t total = 0;
    for (std::size_t k = 0; k < gone.size(); ++k) {
        if (gone[k]) continue;
        ++entries;
        total += (k < n ? rows->entry_bytes(k) : file->entry_bytes(extra[k - n])).size();
    }
    KnownImageWriter w(entries, total);
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < n || b < extra.size()) {
        const bool from_rows =
            b == extra.size() || (a < n && key_less(rows->entry_bytes(a).data() + kKeyAt,
                                                    file->entry_bytes(extra[b]).data() + kKeyAt));
        if (from_rows) {
            if (!gone[a]) w.copy(*rows, a, std::nullopt, rows->known(a));
            ++a;
        } else {
            if (!gone[n + b]) w.copy(*file, extra[b], std::nullopt, false);
            ++b;
        }
    }
    return std::make_shared<const KnownImage>(w.finish());
}

FoldedKnownDestinations fold_known_destinations(const KnownDestinationsTaken& taken) {
    FoldedKnownDestinations out;
    out.refreshes = taken.refreshes;
    out.rows = taken.rows ? taken.rows : std::make_shared<const KnownImage>();
    for (const auto& refresh : taken.refreshes)
        out.rows = std::make_shared<const KnownImage>(
            fold_one(*out.rows, *refresh, taken.cap, out.dropped_known, out.trimmed));
    return out;
}

}  // namespace vorlane_core
