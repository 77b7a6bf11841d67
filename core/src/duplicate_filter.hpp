// The duplicate-packet filter: full 32-byte packet hashes in two generations. New hashes go
// into the current generation; once it holds more than half the filter's capacity the two
// swap and the new current one is emptied, so the oldest half is forgotten in one step and a
// hash is remembered for at least one such turn.
//
// Both generations live in one open-addressing table sized once for its largest possible
// content. Each position holds one 32-byte slot per generation, side by side in one cache
// line, and one control byte per generation (empty, or 8 bits of the hash); the control bytes
// of 16 positions, both generations, fill 32 bytes of one line. A lookup reads one control
// line for both generations and, on a likely match, one slot line; emptying a generation
// rewrites only its control bytes and keeps the slot memory. Each generation is at most 7/8
// full. Slot positions come from the packet hash mixed with a random key, so probing stays
// even whatever hashes a peer can make us store.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/random.hpp"

namespace vorlane_core {

using PacketHash = Hash32;

class DuplicateFilter {
public:
    // Remembers up to `capacity` hashes, half in each generation; the position key is drawn
    // from `rng`.
    DuplicateFilter(std::uint64_t capacity, RandomSource& rng);

    // One generation's hashes, as the saved list and the table sizes see them.
    class Generation {
    public:
        std::size_t size() const { return filter_->sizes_[side_]; }
        bool empty() const { return size() == 0; }
        // The most it takes: half the capacity plus the hash that turns it over.
        std::uint64_t max_entries() const { return filter_->max_entries_; }

        // Visits every stored hash, in slot order.
        template <class F>
        void for_each(F&& f) const {
            for (std::size_t i = 0; i < filter_->positions(); ++i)
                if (*filter_->ctrl_at(i, side_) != kEmpty) f(filter_->slot(i, side_));
        }

    private:
        friend class DuplicateFilter;
        Generation(const DuplicateFilter& filter, unsigned side) : filter_(&filter), side_(side) {}
        const DuplicateFilter* filter_;
        unsigned side_;
    };

    // True when the hash is in either generation.
    bool contains(const PacketHash& hash) const;
    // Starts loading what contains(hash) and add(hash) read first (one control line for both
    // generations); the _candidates form, once that has arrived, the stored hashes they will
    // compare.
    void prefetch(const PacketHash& hash) const;
    void prefetch_candidates(const PacketHash& hash) const;
    // Inserts into the current generation and turns over when that passes half the capacity.
    void add(const PacketHash& hash);
    // Refills the filter from a saved list without turning over: the current generation takes
    // hashes up to half the capacity, the previous one the next ones up to its room, and the
    // rest are dropped (a saved list holds at most both generations).
    void restore(std::span<const PacketHash> hashes);

    std::uint64_t capacity() const { return capacity_; }
    // Half the capacity: the turnover threshold and the size reported for each generation.
    std::uint64_t half_capacity() const { return capacity_ / 2; }
    Generation current() const { return {*this, current_}; }
    Generation previous() const { return {*this, current_ ^ 1U}; }
    // Positions in the table (each with one slot per generation).
    std::size_t positions() const { return groups_ * kGroup; }
    // Every hash, the current generation's then the previous one's, each in slot order (as
    // the two generations' for_each give them), in one pass over the table.
    std::vector<PacketHash> hashes() const;

private:
    static constexpr std::uint8_t kEmpty = 0x80;
    static constexpr std::size_t kGroup = 16;

    struct FreeDeleter {
        void operator()(void* p) const;
    };

    struct Probe {
        std::uint64_t mixed;
        std::size_t group;
    };
    // Where `hash` is in one generation, or the empty slot where inserting it would put it.
    struct Lookup {
        std::size_t slot = 0;
        bool found = false;
        // The control byte the hash gets.
        std::uint8_t tag = 0;
    };

    Probe probe_of(const PacketHash& hash) const;
    // The current generation's lookup, and whether the previous one holds the hash (asked only
    // when `want_previous` and the current one does not).
    Lookup lookup(const PacketHash& hash, bool want_previous, bool& in_previous) const;
    Lookup lookup_side(const PacketHash& hash, unsigned side) const;
    bool insert_at(unsigned side, const PacketHash& hash, const Lookup& found);
    void clear(unsigned side);

    const std::uint8_t* ctrl_at(std::size_t i, unsigned side) const {
        return ctrl_.get() + (i / kGroup) * 2 * kGroup + side * kGroup + i % kGroup;
    }
    const PacketHash& slot(std::size_t i, unsigned side) const { return slots_[2 * i + side]; }

    // The current generation's lookup of the hash last asked about, valid while `changes`
    // equals changes_: the add() that follows a lookup then writes straight into the slot
    // found, and a repeated add() of the same hash probes nothing.
    struct Recent {
        PacketHash hash{};
        Lookup lookup{};
        std::uint64_t changes = ~std::uint64_t{0};
    };

    std::uint64_t capacity_;
    std::uint64_t max_entries_;
    std::uint64_t key_;
    std::size_t groups_;
    std::array<std::size_t, 2> sizes_{};
    unsigned current_ = 0;
    // Per group: 16 control bytes of generation 0, then 16 of generation 1.
    std::unique_ptr<std::uint8_t[], FreeDeleter> ctrl_;
    // Per position: the slot of generation 0, then that of generation 1.
    std::unique_ptr<PacketHash[], FreeDeleter> slots_;
    // Off for a filter small enough to stay cached.
    bool prefetch_pays_;
    // Counts inserts and turnovers.
    std::uint64_t changes_ = 0;
    mutable Recent recent_;
};

}  // namespace vorlane_core
