#include "core/src/duplicate_filter.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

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
    __m128i group = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i want = _mm_set1_epi8(static_cast<char>(c));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(group, want)));
#else
    std::uint32_t bits = 0;
    for (int i = 0; i < 16; ++i)
        bits |= static_cast<std::uint32_t>(p[i] == c) << i;
    return bits;
#endif
}

bool same_hash(const PacketHash& a, const PacketHash& b) {
    std::uint64_t x[4], y[4];
    std::memcpy(x, a.data(), sizeof x);
    std::memcpy(y, b.data(), sizeof y);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
}

// An upper bound on the set sizes asked for; the filter's capacity comes from fixed
// profiles, so this only keeps a wild value from overflowing the slot arithmetic.
constexpr std::uint64_t kMaxSetEntries = std::uint64_t{1} << 32;

std::size_t slots_for(std::uint64_t max_entries) {
    // At most 7/8 full, and at least one group so the wrap copy of the control bytes is whole.
    std::uint64_t n = std::min(max_entries, kMaxSetEntries);
    return static_cast<std::size_t>(std::max<std::uint64_t>(16, (n * 8 + 6) / 7 + 1));
}

}  // namespace

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Room for `bytes`, left uninitialised so pages become resident only as they are written.
// Arrays of a huge page or more are aligned to and advised for huge pages: lookups land at
// random places in tens of MB, and one TLB entry per 2 MB instead of per 4 KB saves a page
// walk on most of them. Random placement touches every page early anyway, so this costs no
// memory at capacity.
void* allocate_slots(std::size_t bytes) {
    if (bytes < kHugePage) {
        void* p = std::malloc(bytes);
        if (!p) throw std::bad_alloc();
        return p;
    }
    std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (!p) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(p, rounded, MADV_HUGEPAGE);  // advice only; failure changes nothing
#endif
    return p;
}

}  // namespace

void PacketHashSet::FreeDeleter::operator()(void* p) const {
    std::free(p);
}

PacketHashSet::PacketHashSet(std::uint64_t max_entries, std::uint64_t key)
    : max_entries_(std::min(max_entries, kMaxSetEntries)),
      key_(key),
      slots_(slots_for(max_entries)),
      ctrl_(static_cast<std::uint8_t*>(allocate_slots(slots_ + kGroup))),
      hashes_(static_cast<PacketHash*>(allocate_slots(slots_ * sizeof(PacketHash)))) {
    std::memset(ctrl_.get(), kEmpty, slots_ + kGroup);
}

PacketHashSet::Probe PacketHashSet::position_of(const PacketHash& hash) const {
    std::uint64_t x;
    std::memcpy(&x, hash.data(), sizeof x);
    x = detail::mix64(x ^ key_);
    // Range reduction by multiply-shift: the high bits pick the start among slots_ positions
    // without needing a power-of-two table; the low 7 bits are the control tag.
    auto start = static_cast<std::size_t>((static_cast<U128>(x) * slots_) >> 64);
    return {x, start};
}

PacketHashSet::Probe PacketHashSet::probe_for(const PacketHash& hash) const {
    const Probe probe = position_of(hash);
    prefetch_control(probe);
    __builtin_prefetch(hashes_.get() + probe.start);
    return probe;
}

void PacketHashSet::prefetch_control(const Probe& probe) const {
    const std::uint8_t* group = ctrl_.get() + probe.start;
    __builtin_prefetch(group);
    // The 16 control bytes may straddle two lines.
    if ((reinterpret_cast<std::uintptr_t>(group) & 63) > 64 - kGroup)
        __builtin_prefetch(group + kGroup - 1);
}

void PacketHashSet::prefetch_control(const PacketHash& hash) const {
    prefetch_control(position_of(hash));
}

void PacketHashSet::prefetch_candidates(const PacketHash& hash) const {
    const Probe probe = position_of(hash);
    auto tag = static_cast<std::uint8_t>(probe.mixed & 0x7F);
    for (std::uint32_t m = match_byte(ctrl_.get() + probe.start, tag); m != 0; m &= m - 1) {
        std::size_t i = probe.start + static_cast<std::size_t>(std::countr_zero(m));
        if (i >= slots_) i -= slots_;
        __builtin_prefetch(hashes_.get() + i);
    }
}

PacketHashSet::Lookup PacketHashSet::lookup(const PacketHash& hash, const Probe& probe) const {
    std::size_t pos = probe.start;
    auto tag = static_cast<std::uint8_t>(probe.mixed & 0x7F);
    for (;;) {
        const std::uint8_t* group = ctrl_.get() + pos;
        for (std::uint32_t m = match_byte(group, tag); m != 0; m &= m - 1) {
            std::size_t i = pos + static_cast<std::size_t>(std::countr_zero(m));
            if (i >= slots_) i -= slots_;
            if (same_hash(hashes_[i], hash)) return {probe, i, true};
        }
        if (std::uint32_t e = match_byte(group, kEmpty); e != 0) {
            std::size_t i = pos + static_cast<std::size_t>(std::countr_zero(e));
            if (i >= slots_) i -= slots_;
            return {probe, i, false};
        }
        pos += kGroup;
        if (pos >= slots_) pos -= slots_;
    }
}

void PacketHashSet::set_ctrl(std::size_t i, std::uint8_t c) {
    ctrl_[i] = c;
    if (i < kGroup) ctrl_[slots_ + i] = c;
}

bool PacketHashSet::insert(const PacketHash& hash) {
    return insert_at(hash, lookup(hash, probe_for(hash)));
}

bool PacketHashSet::insert_at(const PacketHash& hash, const Lookup& found) {
    if (found.found || size_ >= max_entries_) return false;
    hashes_[found.slot] = hash;
    set_ctrl(found.slot, static_cast<std::uint8_t>(found.probe.mixed & 0x7F));
    ++size_;
    return true;
}

void PacketHashSet::clear() {
    if (size_ == 0) return;
    std::memset(ctrl_.get(), kEmpty, slots_ + kGroup);
    size_ = 0;
}

DuplicateFilter::DuplicateFilter(std::uint64_t capacity, RandomSource& rng)
    : capacity_(capacity),
      // The rotation happens once the current set holds one more than half.
      current_(std::make_unique<PacketHashSet>(capacity / 2 + 1, rng.next_u64())),
      previous_(std::make_unique<PacketHashSet>(capacity / 2 + 1, rng.next_u64())) {}

bool DuplicateFilter::contains(const PacketHash& hash) const {
    // Both sets' first reads are started before either is waited on.
    const bool in_previous = !previous_->empty();
    const PacketHashSet::Probe current_probe = current_->probe_for(hash);
    PacketHashSet::Probe previous_probe{};
    if (in_previous) previous_probe = previous_->probe_for(hash);
    recent_ = {hash, current_->lookup(hash, current_probe), changes_};
    if (recent_.lookup.found) return true;
    return in_previous && previous_->contains(hash, previous_probe);
}

void DuplicateFilter::prefetch(const PacketHash& hash) const {
    // The current set is read by add() even while empty.
    current_->prefetch_control(hash);
    if (!previous_->empty()) previous_->prefetch_control(hash);
}

void DuplicateFilter::prefetch_candidates(const PacketHash& hash) const {
    current_->prefetch_candidates(hash);
    if (!previous_->empty()) previous_->prefetch_candidates(hash);
}

void DuplicateFilter::add(const PacketHash& hash) {
    PacketHashSet::Lookup found = recent_.changes == changes_ && same_hash(recent_.hash, hash)
                                      ? recent_.lookup
                                      : current_->lookup(hash, current_->probe_for(hash));
    if (current_->insert_at(hash, found)) {
        ++changes_;
        found.found = true;
    }
    recent_ = {hash, found, changes_};
    if (current_->size() > half_capacity()) {
        // The remembered lookup belongs to the set that is now the previous one: the count
        // moves past it.
        std::swap(current_, previous_);
        current_->clear();
        ++changes_;
    }
}

}  // namespace vorlane_core
