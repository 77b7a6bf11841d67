#include "core/src/duplicate_filter.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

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

PacketHashSet::PacketHashSet(std::uint64_t max_entries, std::uint64_t key)
    : max_entries_(std::min(max_entries, kMaxSetEntries)),
      key_(key),
      slots_(slots_for(max_entries)),
      ctrl_(std::make_unique_for_overwrite<std::uint8_t[]>(slots_ + kGroup)),
      // Left uninitialised: slot pages become resident only as hashes land in them.
      hashes_(std::make_unique_for_overwrite<PacketHash[]>(slots_)) {
    std::memset(ctrl_.get(), kEmpty, slots_ + kGroup);
}

std::uint64_t PacketHashSet::mix(const PacketHash& hash) const {
    std::uint64_t x;
    std::memcpy(&x, hash.data(), sizeof x);
    x ^= key_;
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDULL;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ULL;
    x ^= x >> 33;
    return x;
}

std::size_t PacketHashSet::probe(const PacketHash& hash, std::uint64_t h, bool& found) const {
    // Range reduction by multiply-shift: the high bits pick the start among slots_ positions
    // without needing a power-of-two table; the low 7 bits are the control tag.
    auto pos = static_cast<std::size_t>((static_cast<U128>(h) * slots_) >> 64);
    auto tag = static_cast<std::uint8_t>(h & 0x7F);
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

bool PacketHashSet::contains(const PacketHash& hash) const {
    bool found = false;
    probe(hash, mix(hash), found);
    return found;
}

bool PacketHashSet::insert(const PacketHash& hash) {
    std::uint64_t h = mix(hash);
    bool found = false;
    std::size_t i = probe(hash, h, found);
    if (found || size_ >= max_entries_) return false;
    hashes_[i] = hash;
    set_ctrl(i, static_cast<std::uint8_t>(h & 0x7F));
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
    if (!current_->empty() && current_->contains(hash)) return true;
    return !previous_->empty() && previous_->contains(hash);
}

void DuplicateFilter::add(const PacketHash& hash) {
    current_->insert(hash);
    if (current_->size() > half_capacity()) {
        std::swap(current_, previous_);
        current_->clear();
    }
}

}  // namespace vorlane_core
