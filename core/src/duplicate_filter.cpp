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

PacketHashSet::Probe PacketHashSet::probe_for(const PacketHash& hash) const {
    std::uint64_t x;
    std::memcpy(&x, hash.data(), sizeof x);
    x = detail::mix64(x ^ key_);
    // Range reduction by multiply-shift: the high bits pick the start among slots_ positions
    // without needing a power-of-two table; the low 7 bits are the control tag.
    auto start = static_cast<std::size_t>((static_cast<U128>(x) * slots_) >> 64);
    __builtin_prefetch(ctrl_.get() + start);
    __builtin_prefetch(hashes_.get() + start);
    return {x, start};
}

std::size_t PacketHashSet::find_slot(const PacketHash& hash, const Probe& probe,
                                     bool& found) const {
    std::size_t pos = probe.start;
    auto tag = static_cast<std::uint8_t>(probe.mixed & 0x7F);
    for (;;) {
        const std::uint8_t* group = ctrl_.get() + pos;
        for (std::uint32_t m = match_byte(group, tag); m != 0; m &= m - 1) {
            std::size_t i = pos + static_cast<std::size_t>(std::countr_zero(m));
            if (i >= slots_) i -= slots_;
            if (std::memcmp(hashes_[i].data(), hash.data(), hash.size()) == 0) {
                found = true;
                return i;
            }
        }
        if (std::uint32_t e = match_byte(group, kEmpty); e != 0) {
            std::size_t i = pos + static_cast<std::size_t>(std::countr_zero(e));
            if (i >= slots_) i -= slots_;
            found = false;
            return i;
        }
        pos += kGroup;
        if (pos >= slots_) pos -= slots_;
    }
}

void PacketHashSet::set_ctrl(std::size_t i, std::uint8_t c) {
    ctrl_[i] = c;
    if (i < kGroup) ctrl_[slots_ + i] = c;
}

bool PacketHashSet::contains(const PacketHash& hash, const Probe& probe) const {
    bool found = false;
    find_slot(hash, probe, found);
    return found;
}

bool PacketHashSet::insert(const PacketHash& hash) {
    Probe probe = probe_for(hash);
    bool found = false;
    std::size_t i = find_slot(hash, probe, found);
    if (found || size_ >= max_entries_) return false;
    hashes_[i] = hash;
    set_ctrl(i, static_cast<std::uint8_t>(probe.mixed & 0x7F));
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
    bool in_current = !current_->empty();
    bool in_previous = !previous_->empty();
    PacketHashSet::Probe current_probe{}, previous_probe{};
    if (in_current) current_probe = current_->probe_for(hash);
    if (in_previous) previous_probe = previous_->probe_for(hash);
    if (in_current && current_->contains(hash, current_probe)) return true;
    return in_previous && previous_->contains(hash, previous_probe);
}

void DuplicateFilter::add(const PacketHash& hash) {
    current_->insert(hash);
    if (current_->size() > half_capacity()) {
        std::swap(current_, previous_);
        current_->clear();
    }
}

void DuplicateFilter::restore(std::span<const PacketHash> hashes) {
    for (const PacketHash& hash : hashes) {
        if (current_->size() < half_capacity())
            current_->insert(hash);
        else if (previous_->size() < previous_->max_entries())
            previous_->insert(hash);
        else
            break;
    }
}

}  // namespace vorlane_core
