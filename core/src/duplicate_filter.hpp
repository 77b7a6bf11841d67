// The duplicate-packet filter: two sets of full 32-byte packet hashes. New hashes go into the
// current set; once it holds more than half the filter's capacity the two sets swap and the
// new current set is emptied, so the oldest half is forgotten in one step and a hash is
// remembered for at least one such turn.
//
// Each set is an open-addressing table sized once for its largest possible content: 32-byte
// slots plus one control byte per slot (empty, or 7 bits of the slot's hash), probed 16
// control bytes at a time, at most 7/8 full. A lookup costs one control-byte load and, on a
// likely match, one slot compare; emptying a set rewrites only the control bytes and keeps
// the slot memory. Slot positions come from the packet hash mixed with a random key of the
// set's own, so probing stays even whatever hashes a peer can make us store.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "core/src/bytes.hpp"
#include "core/src/random.hpp"

namespace vorlane_core {

using PacketHash = Hash32;

// One set of packet hashes with a fixed maximum size.
class PacketHashSet {
public:
    // Room for `max_entries` hashes; `key` mixes the hashes into slot positions.
    PacketHashSet(std::uint64_t max_entries, std::uint64_t key);

    // Where a lookup of `hash` starts; computing it also prefetches the memory the lookup
    // reads first (the control bytes, and the slot at the start), so several lookups can be
    // started before any of them waits on memory.
    struct Probe {
        std::uint64_t mixed;
        std::size_t start;
    };
    Probe probe_for(const PacketHash& hash) const;

    // The two steps of loading a lookup's memory well ahead of it: the control bytes, and
    // once those have arrived, the slots whose tags match (the ones a lookup compares).
    void prefetch_control(const PacketHash& hash) const;
    void prefetch_candidates(const PacketHash& hash) const;

    // Where `hash` is, or the empty slot where inserting it would put it.
    struct Lookup {
        Probe probe;
        std::size_t slot;
        bool found;
    };
    Lookup lookup(const PacketHash& hash, const Probe& probe) const;

    bool contains(const PacketHash& hash) const { return contains(hash, probe_for(hash)); }
    bool contains(const PacketHash& hash, const Probe& probe) const {
        return lookup(hash, probe).found;
    }
    // False when already present. Adding beyond `max_entries` is refused (false) rather than
    // letting probing degrade.
    bool insert(const PacketHash& hash);
    // As insert, with the lookup of `hash` made since the last change to this set.
    bool insert_at(const PacketHash& hash, const Lookup& lookup);
    // Forgets every hash; the slot memory stays allocated.
    void clear();

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::uint64_t max_entries() const { return max_entries_; }
    std::size_t slot_count() const { return slots_; }

    // Visits every stored hash, in slot order.
    template <class F>
    void for_each(F&& f) const {
        for (std::size_t i = 0; i < slots_; ++i)
            if (ctrl_[i] != kEmpty) f(std::as_const(hashes_[i]));
    }

private:
    static constexpr std::uint8_t kEmpty = 0x80;
    static constexpr std::size_t kGroup = 16;

    // Releases the slot arrays, which are allocated aligned for huge pages.
    struct FreeDeleter {
        void operator()(void* p) const;
    };

    Probe position_of(const PacketHash& hash) const;
    void prefetch_control(const Probe& probe) const;
    void set_ctrl(std::size_t i, std::uint8_t c);

    std::uint64_t max_entries_;
    std::uint64_t key_;
    std::size_t slots_;
    std::size_t size_ = 0;
    // slots_ control bytes followed by a copy of the first kGroup of them, so a group load
    // starting near the end reads on across the wrap.
    std::unique_ptr<std::uint8_t[], FreeDeleter> ctrl_;
    std::unique_ptr<PacketHash[], FreeDeleter> hashes_;
};

class DuplicateFilter {
public:
    // Remembers up to `capacity` hashes, half in each set; the set keys are drawn from `rng`.
    DuplicateFilter(std::uint64_t capacity, RandomSource& rng);

    // True when the hash is in the current or the previous set.
    bool contains(const PacketHash& hash) const;
    // Starts loading what contains(hash) and add(hash) read first, in both sets; the
    // _candidates form, once that has arrived, the stored hashes they will compare.
    void prefetch(const PacketHash& hash) const;
    void prefetch_candidates(const PacketHash& hash) const;
    // Inserts into the current set and rotates when that set passes half the capacity.
    void add(const PacketHash& hash);

    std::uint64_t capacity() const { return capacity_; }
    // Half the capacity: the rotation threshold and the size reported for each set.
    std::uint64_t half_capacity() const { return capacity_ / 2; }
    const PacketHashSet& current() const { return *current_; }
    const PacketHashSet& previous() const { return *previous_; }

private:
    // The current set's lookup of the hash last asked about, valid while `changes` equals
    // changes_: the add() that follows a lookup then writes straight into the slot found,
    // and a repeated add() of the same hash probes nothing.
    struct Recent {
        PacketHash hash{};
        PacketHashSet::Lookup lookup{};
        std::uint64_t changes = ~std::uint64_t{0};
    };

    std::uint64_t capacity_;
    std::unique_ptr<PacketHashSet> current_;
    std::unique_ptr<PacketHashSet> previous_;
    // Counts inserts and rotations.
    std::uint64_t changes_ = 0;
    mutable Recent recent_;
};

}  // namespace vorlane_core
