#include "core/src/duplicate_filter.hpp"

#include "core/src/prefetch.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorlane_core {

namespace {

__extension__ using U128 = unsigned __int128;

// Bit i set when control byte i of the 16 at `p` equals `c`.
std::uint32_t match_byte(const std::uint8_t* p, std::uint8_t c) {
#if defined(__SSE2__)
    __m128i group = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
    __m128i want = _mm_set1_epi8(static_cast<char>(c));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(group, want)));
#else
    std::uint32_t bits = 0;
    for (int i = 0; i < 16; ++i)
        bits |= static_cast<std::uint32_t>(p[i] == c) << i;
    return bits;
#endif
}

// The position in a group of the first set bit of `mask` at or after `home`, cyclically.
std::size_t first_from(std::uint32_t mask, unsigned home) {
    const std::uint32_t later = mask & (~std::uint32_t{0} << home);
    return static_cast<std::size_t>(std::countr_zero(later != 0 ? later : mask));
}

constexpr std::size_t kGroupSize = 16;

// Where in its first group an insert starts looking for an empty slot (bits 8-11 of the
// mixed hash), so that a hash mostly sits where a lookup can load it before reading any
// control byte; later groups are taken from their start.
unsigned home_in(std::uint64_t mixed, std::size_t first_group, std::size_t group) {
    return group == first_group ? static_cast<unsigned>((mixed >> 8) & (kGroupSize - 1)) : 0;
}

// The control byte of a stored hash: the low 8 bits of the mixed hash, any value but the
// empty mark. Every tag value fewer halves the stored hashes a lookup compares in vain, and
// each of those is a memory miss on a big filter.
std::uint8_t tag_of(std::uint64_t mixed, std::uint8_t empty) {
    const auto tag = static_cast<std::uint8_t>(mixed);
    return tag == empty ? static_cast<std::uint8_t>(tag ^ 1U) : tag;
}

// How many groups past the first prefetch_candidates follows a probe that runs on: a full
// filter's generations are 7/8 full, where about half the groups have no empty position
// and a probe that reaches one goes on into the next.
constexpr std::size_t kPrefetchGroups = 3;

std::size_t home_position(std::uint64_t mixed, std::size_t first_group) {
    return first_group * kGroupSize + home_in(mixed, first_group, first_group);
}

bool same_hash(const PacketHash& a, const PacketHash& b) {
#if defined(__SSE2__)
    auto half = [](const PacketHash& h, std::size_t at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data() + at));
    };
    const __m128i diff = _mm_or_si128(_mm_xor_si128(half(a, 0), half(b, 0)),
                                      _mm_xor_si128(half(a, 16), half(b, 16)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) == 0xFFFF;
#else
    return std::memcmp(a.data(), b.data(), a.size()) == 0;
#endif
}

// An upper bound on the generation sizes asked for; the filter's capacity comes from fixed
// profiles, so this only keeps a wild value from overflowing the slot arithmetic.
constexpr std::uint64_t kMaxEntries = std::uint64_t{1} << 32;

constexpr std::size_t kLine = 64;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Room for `bytes` on a cache-line boundary, left uninitialised so pages become resident
// only as they are written. Arrays of a huge page or more are aligned to and advised for huge
// pages: lookups land at random places in tens of MB, and one TLB entry per 2 MB instead of
// per 4 KB saves a page walk on most of them. Random placement touches every page early
// anyway, so this costs no memory at capacity.
void* allocate_slots(std::size_t bytes) {
    const std::size_t align = bytes < kHugePage ? kLine : kHugePage;
    const std::size_t rounded = (bytes + align - 1) / align * align;
    void* p = std::aligned_alloc(align, rounded);
    if (!p) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (align == kHugePage) madvise(p, rounded, MADV_HUGEPAGE);  // advice only
#endif
    return p;
}

}  // namespace

void DuplicateFilter::FreeDeleter::operator()(void* p) const {
    std::free(p);
}

DuplicateFilter::DuplicateFilter(std::uint64_t capacity, RandomSource& rng)
    : capacity_(capacity),
      // A generation turns over once it holds one more than half.
      max_entries_(std::min(capacity / 2 + 1, kMaxEntries)),
      key_(rng.next_u64()),
      // Each generation at most 7/8 full, in whole groups of positions.
      groups_(static_cast<std::size_t>(((max_entries_ * 8 + 6) / 7 + 1 + kGroup - 1) / kGroup)),
      ctrl_(static_cast<std::uint8_t*>(allocate_slots(groups_ * 2 * kGroup))),
      slots_(static_cast<PacketHash*>(allocate_slots(positions() * 2 * sizeof(PacketHash)))),
      prefetch_pays_(
          worth_prefetching(groups_ * 2 * kGroup + positions() * 2 * sizeof(PacketHash))) {
    std::memset(ctrl_.get(), kEmpty, groups_ * 2 * kGroup);
}

DuplicateFilter::Probe DuplicateFilter::probe_of(const PacketHash& hash) const {
    std::uint64_t x;
    std::memcpy(&x, hash.data(), sizeof x);
    x = detail::mix64(x ^ key_);
    // Range reduction by multiply-shift: the high bits pick the group without needing a
    // power-of-two table; the low 8 bits are the control tag, the next 4 the home position
    // in the group.
    return {x, static_cast<std::size_t>((static_cast<U128>(x) * groups_) >> 64)};
}

DuplicateFilter::Lookup DuplicateFilter::lookup(const PacketHash& hash, bool want_previous,
                                                bool& in_previous) const {
    const Probe probe = probe_of(hash);
    const auto tag = tag_of(probe.mixed, kEmpty);
    const unsigned cur = current_;
    const unsigned prev = cur ^ 1U;
    bool need_previous = want_previous && sizes_[prev] != 0;
    bool need_current = true;
    in_previous = false;
    Lookup result{0, false, tag};
    // The likeliest place of a stored hash is its home position: that line is loaded
    // alongside the control line rather than after it.
    __builtin_prefetch(slots_.get() + 2 * home_position(probe.mixed, probe.group));
    for (std::size_t g = probe.group;;) {
        const std::uint8_t* group = ctrl_.get() + g * 2 * kGroup;
        const std::size_t base = g * kGroup;
        const std::uint32_t in_cur = need_current ? match_byte(group + cur * kGroup, tag) : 0;
        const std::uint32_t in_prev = need_previous ? match_byte(group + prev * kGroup, tag) : 0;
        // Every candidate's line is started before the first is compared, so that a stored
        // hash found behind a near miss costs one memory wait, not two.
        if (((in_cur | in_prev) & ((in_cur | in_prev) - 1)) != 0)
            for (std::uint32_t m = in_cur | in_prev; m != 0; m &= m - 1)
                __builtin_prefetch(slots_.get() +
                                   2 * (base + static_cast<std::size_t>(std::countr_zero(m))));
        if (need_current) {
            const std::uint8_t* c = group + cur * kGroup;
            for (std::uint32_t m = in_cur; m != 0; m &= m - 1) {
                const std::size_t i = base + static_cast<std::size_t>(std::countr_zero(m));
                if (same_hash(slot(i, cur), hash)) return {i, true, tag};
            }
            if (std::uint32_t e = match_byte(c, kEmpty); e != 0) {
                result.slot = base + first_from(e, home_in(probe.mixed, probe.group, g));
                need_current = false;
            }
        }
        if (need_previous) {
            const std::uint8_t* c = group + prev * kGroup;
            for (std::uint32_t m = in_prev; m != 0; m &= m - 1) {
                const std::size_t i = base + static_cast<std::size_t>(std::countr_zero(m));
                if (same_hash(slot(i, prev), hash)) {
                    in_previous = true;
                    need_previous = false;
                    break;
                }
            }
            if (need_previous && match_byte(c, kEmpty) != 0) need_previous = false;
        }
        if (!need_current && !need_previous) return result;
        if (++g == groups_) g = 0;
    }
}

DuplicateFilter::Lookup DuplicateFilter::lookup_side(const PacketHash& hash, unsigned side) const {
    const Probe probe = probe_of(hash);
    const auto tag = tag_of(probe.mixed, kEmpty);
    for (std::size_t g = probe.group;;) {
        const std::uint8_t* c = ctrl_.get() + g * 2 * kGroup + side * kGroup;
        const std::size_t base = g * kGroup;
        for (std::uint32_t m = match_byte(c, tag); m != 0; m &= m - 1) {
            const std::size_t i = base + static_cast<std::size_t>(std::countr_zero(m));
            if (same_hash(slot(i, side), hash)) return {i, true, tag};
        }
        if (std::uint32_t e = match_byte(c, kEmpty); e != 0)
            return {base + first_from(e, home_in(probe.mixed, probe.group, g)), false, tag};
        if (++g == groups_) g = 0;
    }
}

bool DuplicateFilter::insert_at(unsigned side, const PacketHash& hash, const Lookup& found) {
    // Adding beyond the largest content is refused rather than letting probing degrade.
    if (found.found || sizes_[side] >= max_entries_) return false;
    slots_[2 * found.slot + side] = hash;
    ctrl_[(found.slot / kGroup) * 2 * kGroup + side * kGroup + found.slot % kGroup] = found.tag;
    ++sizes_[side];
    return true;
}

void DuplicateFilter::clear(unsigned side) {
    if (sizes_[side] == 0) return;
    for (std::size_t g = 0; g < groups_; ++g)
        std::memset(ctrl_.get() + g * 2 * kGroup + side * kGroup, kEmpty, kGroup);
    sizes_[side] = 0;
}

bool DuplicateFilter::contains(const PacketHash& hash) const {
    bool in_previous = false;
    recent_ = {hash, lookup(hash, true, in_previous), changes_};
    return recent_.lookup.found || in_previous;
}

void DuplicateFilter::prefetch(const PacketHash& hash) const {
    if (!prefetch_pays_) return;
    const Probe probe = probe_of(hash);
    __builtin_prefetch(ctrl_.get() + probe.group * 2 * kGroup);
    __builtin_prefetch(slots_.get() + 2 * home_position(probe.mixed, probe.group));
}

void DuplicateFilter::prefetch_candidates(const PacketHash& hash) const {
    if (!prefetch_pays_) return;
    const Probe probe = probe_of(hash);
    const std::uint8_t tag = tag_of(probe.mixed, kEmpty);
    const unsigned cur = current_;
    const unsigned home = home_in(probe.mixed, probe.group, probe.group);
    // Follows the probe while either generation's group is full: a lookup goes on past such
    // a group, comparing the candidates there too, and an insert writes beyond it.
    bool want_current = true;
    bool want_previous = sizes_[cur ^ 1U] != 0;
    std::size_t g = probe.group;
    for (std::size_t step = 0; step <= kPrefetchGroups && (want_current || want_previous); ++step) {
        const std::uint8_t* group = ctrl_.get() + g * 2 * kGroup;
        if (step != 0) __builtin_prefetch(group);
        const std::uint8_t* c = group + cur * kGroup;
        const std::uint8_t* p = group + (cur ^ 1U) * kGroup;
        // A position's two slots share a line: one prefetch serves both generations.
        std::uint32_t wanted = 0;
        if (want_current) {
            wanted |= match_byte(c, tag);
            // Where a new hash will be written.
            if (std::uint32_t e = match_byte(c, kEmpty); e != 0) {
                wanted |= std::uint32_t{1} << first_from(e, step == 0 ? home : 0);
                want_current = false;
            }
        }
        if (want_previous) {
            wanted |= match_byte(p, tag);
            if (match_byte(p, kEmpty) != 0) want_previous = false;
        }
        // The home position's line was started with the control line.
        if (step == 0) wanted &= ~(std::uint32_t{1} << home);
        const std::size_t base = g * kGroup;
        for (std::uint32_t m = wanted; m != 0; m &= m - 1)
            __builtin_prefetch(slots_.get() +
                               2 * (base + static_cast<std::size_t>(std::countr_zero(m))));
        if (++g == groups_) g = 0;
    }
}

void DuplicateFilter::add(const PacketHash& hash) {
    const bool recent = recent_.changes == changes_ && same_hash(recent_.hash, hash);
    // Entered again (a local delivery enters what its dispatch entered): nothing changes.
    if (recent && recent_.lookup.found) return;
    Lookup found = recent ? recent_.lookup : lookup_side(hash, current_);
    if (insert_at(current_, hash, found)) {
        ++changes_;
        found.found = true;
    }
    recent_ = {hash, found, changes_};
    if (sizes_[current_] > half_capacity()) {
        // The remembered lookup belongs to the generation now the previous one: the count
        // moves past it.
        current_ ^= 1U;
        clear(current_);
        ++changes_;
    }
}

void DuplicateFilter::restore(std::span<const PacketHash> hashes) {
    const unsigned prev = current_ ^ 1U;
    for (const PacketHash& hash : hashes) {
        if (sizes_[current_] < half_capacity())
            insert_at(current_, hash, lookup_side(hash, current_));
        else if (sizes_[prev] < max_entries_)
            insert_at(prev, hash, lookup_side(hash, prev));
        else
            break;
    }
    // No lookup made before this stands for the table now.
    ++changes_;
}

std::vector<PacketHash> DuplicateFilter::hashes() const {
    std::vector<PacketHash> out(sizes_[current_] + sizes_[current_ ^ 1U]);
    PacketHash* now = out.data();
    PacketHash* before = out.data() + sizes_[current_];
    // A position's two slots share one line, and its control bytes share one with the rest of
    // its group: both generations are read together.
    for (std::size_t g = 0; g < groups_; ++g) {
        const std::uint8_t* ctrl = ctrl_.get() + g * 2 * kGroup;
        for (std::size_t k = 0; k < kGroup; ++k) {
            const std::size_t i = g * kGroup + k;
            if (ctrl[current_ * kGroup + k] != kEmpty) *now++ = slot(i, current_);
            if (ctrl[(current_ ^ 1U) * kGroup + k] != kEmpty) *before++ = slot(i, current_ ^ 1U);
        }
    }
    return out;
}

}  // namespace vorlane_core
