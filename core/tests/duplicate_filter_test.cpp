#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/src/duplicate_filter.hpp"
#include "core/src/random.hpp"

using namespace vorlane_core;

namespace {

PacketHash packet_hash_of(std::uint64_t n) {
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
        f.add(packet_hash_of(n));
    EXPECT_EQ(f.current().size(), 4u);
    EXPECT_TRUE(f.previous().empty());
    f.add(packet_hash_of(4));  // 5 > 4: rotate
    EXPECT_TRUE(f.current().empty());
    EXPECT_EQ(f.previous().size(), 5u);
    for (std::uint64_t n = 0; n < 5; ++n)
        EXPECT_TRUE(f.contains(packet_hash_of(n))) << n;

    // A hash of the previous set added again goes into the current set too.
    f.add(packet_hash_of(0));
    EXPECT_EQ(f.current().size(), 1u);
    for (std::uint64_t n = 5; n < 9; ++n)
        f.add(packet_hash_of(n));  // current reaches 5: rotate, forgetting 1..4
    EXPECT_TRUE(f.contains(packet_hash_of(0)));
    for (std::uint64_t n = 1; n < 5; ++n)
        EXPECT_FALSE(f.contains(packet_hash_of(n))) << n;
    for (std::uint64_t n = 5; n < 9; ++n)
        EXPECT_TRUE(f.contains(packet_hash_of(n))) << n;
    // Adding a hash already in the current set changes nothing.
    f.add(packet_hash_of(9));
    f.add(packet_hash_of(9));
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
            const PacketHash h = packet_hash_of(pick() % (capacity * 2 + 3));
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
        f.add(packet_hash_of(1));
        EXPECT_TRUE(f.contains(packet_hash_of(1)));
        f.add(packet_hash_of(2));
        EXPECT_TRUE(f.contains(packet_hash_of(2)));
        EXPECT_FALSE(f.contains(packet_hash_of(1)));
    }
}

// Hashes that agree in their first 8 bytes (the part mixed into the slot position) land in
// one probe run, in both generations at once: lookups must still compare whole hashes, keep
// the generations apart and walk across the table's wrap.
TEST(DuplicateFilter, CollidingPrefixesAndWrapAround) {
    auto same_prefix = [](std::uint16_t i) {
        PacketHash h{};
        h[0] = 0xFF;
        h[30] = static_cast<std::uint8_t>(i >> 8);
        h[31] = static_cast<std::uint8_t>(i);
        return h;
    };
    // A run of 39 or 40 in 48 positions wraps unless it starts in the first group; several
    // keys make sure some run does.
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        SeededRandom rng(seed);
        DuplicateFilter f(78, rng);  // half 39, each generation at most 40
        ASSERT_EQ(f.positions(), 48u);
        for (std::uint16_t i = 0; i < 40; ++i)
            f.add(same_prefix(i));
        ASSERT_EQ(f.previous().size(), 40u);
        for (std::uint16_t i = 40; i < 79; ++i)
            f.add(same_prefix(i));
        ASSERT_EQ(f.current().size(), 39u);
        for (std::uint16_t i = 0; i < 79; ++i)
            EXPECT_TRUE(f.contains(same_prefix(i))) << seed << " " << i;
        EXPECT_FALSE(f.contains(same_prefix(500)));
        std::set<PacketHash> visited;
        std::vector<PacketHash> listed;
        f.current().for_each([&](const PacketHash& h) { visited.insert(h), listed.push_back(h); });
        f.previous().for_each([&](const PacketHash& h) { visited.insert(h), listed.push_back(h); });
        EXPECT_EQ(visited.size(), 79u);
        EXPECT_EQ(f.hashes(), listed) << "one pass lists both generations as two do";
        // The next turnover forgets the first 40 and nothing else.
        f.add(same_prefix(79));
        for (std::uint16_t i = 0; i < 40; ++i)
            EXPECT_FALSE(f.contains(same_prefix(i))) << seed << " " << i;
        for (std::uint16_t i = 40; i < 80; ++i)
            EXPECT_TRUE(f.contains(same_prefix(i))) << seed << " " << i;
    }
}

TEST(DuplicateFilter, RandomHashesAtFullLoad) {
    std::mt19937_64 pick(5);
    SeededRandom rng(5);
    const std::uint64_t capacity = 100000;
    DuplicateFilter f(capacity, rng);
    // One past a turnover and one short of the next: both generations at their largest.
    std::set<PacketHash> stored;
    while (stored.size() < capacity + 1) {
        auto h = random_hash(pick);
        if (stored.insert(h).second) f.add(h);
    }
    EXPECT_EQ(f.previous().size(), capacity / 2 + 1);
    EXPECT_EQ(f.current().size(), capacity / 2);
    for (const auto& h : stored)
        ASSERT_TRUE(f.contains(h));
    for (int i = 0; i < 20000; ++i) {
        auto h = random_hash(pick);
        ASSERT_EQ(f.contains(h), stored.count(h) == 1);
    }
}

// A lookup made before a restore must not stand in for the probe of a later add: the slot
// it found may hold a restored hash by then.
TEST(DuplicateFilter, RestoreInvalidatesEarlierLookups) {
    SeededRandom rng(2);
    DuplicateFilter f(8, rng);
    PacketHash first{}, second{};
    first[0] = second[0] = 0xFF;  // one probe run: both would take the same empty slot
    second[31] = 1;
    EXPECT_FALSE(f.contains(first));
    f.restore(std::span<const PacketHash>(&second, 1));
    f.add(first);
    EXPECT_TRUE(f.contains(first));
    EXPECT_TRUE(f.contains(second));
    EXPECT_EQ(f.current().size(), 2u);
}

}  // namespace
