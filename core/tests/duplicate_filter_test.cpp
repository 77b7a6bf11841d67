#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/src/duplicate_filter.hpp"
#include "core/src/random.hpp"

using namespace vorlane_core;

namespace {

PacketHash hash_of(std::uint64_t n) {
    PacketHash h{};
    for (int i = 0; i < 8; ++i)
        h[31 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return h;
}

PacketHash random_hash(std::mt19937_64& rng) {
    PacketHash h;
    for (auto& b : h)
        b = static_cast<std::uint8_t>(rng());
    return h;
}

TEST(DuplicateFilter, RotatesPastHalfAndForgetsTheOldestHalf) {
    SeededRandom rng(7);
    DuplicateFilter f(8, rng);  // half: 4
    for (std::uint64_t n = 0; n < 4; ++n)
        f.add(hash_of(n));
    EXPECT_EQ(f.current().size(), 4u);
    EXPECT_TRUE(f.previous().empty());
    f.add(hash_of(4));  // 5 > 4: rotate
    EXPECT_TRUE(f.current().empty());
    EXPECT_EQ(f.previous().size(), 5u);
    for (std::uint64_t n = 0; n < 5; ++n)
        EXPECT_TRUE(f.contains(hash_of(n))) << n;

    // A hash of the previous set added again goes into the current set too.
    f.add(hash_of(0));
    EXPECT_EQ(f.current().size(), 1u);
    for (std::uint64_t n = 5; n < 9; ++n)
        f.add(hash_of(n));  // current reaches 5: rotate, forgetting 1..4
    EXPECT_TRUE(f.contains(hash_of(0)));
    for (std::uint64_t n = 1; n < 5; ++n)
        EXPECT_FALSE(f.contains(hash_of(n))) << n;
    for (std::uint64_t n = 5; n < 9; ++n)
        EXPECT_TRUE(f.contains(hash_of(n))) << n;
    // Adding a hash already in the current set changes nothing.
    f.add(hash_of(9));
    f.add(hash_of(9));
    EXPECT_EQ(f.current().size(), 1u);
}

// Lookups, adds and repeated adds in the orders the dispatch makes them (a lookup, then an
// add, then the delivery's second add), against two plain sets turned over by the same rule:
// a lookup remembered across an add, or across a turnover, must never stand in for a probe.
TEST(DuplicateFilter, MatchesTwoPlainSetsUnderAnyCallOrder) {
    for (std::uint64_t capacity : {2u, 9u, 64u}) {
        SeededRandom rng(3);
        std::mt19937_64 pick(capacity);
        DuplicateFilter f(capacity, rng);
        std::set<PacketHash> current, previous;
        auto model_add = [&](const PacketHash& h) {
            current.insert(h);
            if (current.size() > capacity / 2) {
                previous = std::move(current);
                current.clear();
            }
        };
        for (int step = 0; step < 4000; ++step) {
            // Few distinct hashes, so repeats across turnovers are common.
            const PacketHash h = hash_of(pick() % (capacity * 2 + 3));
            const bool expect = current.contains(h) || previous.contains(h);
            switch (pick() % 4) {
                case 0:
                    ASSERT_EQ(f.contains(h), expect) << capacity << " " << step;
                    break;
                case 1:
                    ASSERT_EQ(f.contains(h), expect) << capacity << " " << step;
                    f.add(h);
                    model_add(h);
                    break;
                case 2:
                    ASSERT_EQ(f.contains(h), expect) << capacity << " " << step;
                    f.add(h);
                    model_add(h);
                    f.add(h);
                    model_add(h);
                    break;
                default:
                    f.add(h);
                    model_add(h);
                    break;
            }
            ASSERT_EQ(f.current().size(), current.size()) << capacity << " " << step;
            ASSERT_EQ(f.previous().size(), previous.size()) << capacity << " " << step;
        }
    }
}

TEST(DuplicateFilter, TinyCapacitiesStillRememberTheLastHash) {
    for (std::uint64_t capacity : {0u, 1u}) {
        SeededRandom rng(1);
        DuplicateFilter f(capacity, rng);
        f.add(hash_of(1));
        EXPECT_TRUE(f.contains(hash_of(1)));
        f.add(hash_of(2));
        EXPECT_TRUE(f.contains(hash_of(2)));
        EXPECT_FALSE(f.contains(hash_of(1)));
    }
}

// Hashes that agree in their first 8 bytes (the part mixed into the slot position) land in
// one probe run: lookups must still compare whole hashes and walk across the table's wrap.
TEST(PacketHashSet, CollidingPrefixesAndWrapAround) {
    // A run of 40 in 47 slots wraps unless it starts in the first 7; several keys make sure
    // some run does.
    for (std::uint64_t key = 1; key <= 4; ++key) {
        PacketHashSet set(40, key);
        EXPECT_EQ(set.slot_count(), 47u);
        std::vector<PacketHash> same_prefix;
        for (std::uint8_t i = 0; i < 40; ++i) {
            PacketHash h{};
            h[0] = 0xFF;
            h[31] = i;
            same_prefix.push_back(h);
            ASSERT_TRUE(set.insert(h));
        }
        for (const auto& h : same_prefix)
            EXPECT_TRUE(set.contains(h));
        PacketHash other{};
        other[0] = 0xFF;
        other[30] = 1;
        EXPECT_FALSE(set.contains(other));
        // Full: the set refuses more rather than overfilling.
        EXPECT_FALSE(set.insert(other));
        EXPECT_EQ(set.size(), 40u);
        std::size_t visited = 0;
        set.for_each([&](const PacketHash&) { ++visited; });
        EXPECT_EQ(visited, 40u);
        set.clear();
        EXPECT_FALSE(set.contains(same_prefix[3]));
        EXPECT_TRUE(set.insert(same_prefix[3]));
    }
}

TEST(PacketHashSet, RandomHashesAtFullLoad) {
    std::mt19937_64 rng(5);
    const std::size_t n = 50001;
    PacketHashSet set(n, rng());
    std::set<PacketHash> stored;
    while (stored.size() < n) {
        auto h = random_hash(rng);
        ASSERT_EQ(set.insert(h), stored.insert(h).second);
    }
    EXPECT_EQ(set.size(), n);
    for (const auto& h : stored)
        ASSERT_TRUE(set.contains(h));
    for (int i = 0; i < 20000; ++i) {
        auto h = random_hash(rng);
        ASSERT_EQ(set.contains(h), stored.count(h) == 1);
    }
}

}  // namespace
