#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "core/src/bounded_table.hpp"

using namespace vorlane_core;

namespace {

DestinationHash key(std::uint32_t n) {
    DestinationHash k;
    // Spread n over the first and last bytes so byte order differs from numeric order.
    k.bytes[0] = static_cast<std::uint8_t>(n * 37);
    k.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    k.bytes[15] = static_cast<std::uint8_t>(n);
    return k;
}

using Table = BoundedTable<DestinationHash, int>;

TEST(BoundedTable, CapacityOneEvictsAndReplacesWithoutEviction) {
    Table t(1);
    EXPECT_FALSE(t.insert(key(1), 10));
    auto victim = t.insert(key(2), 20);
    ASSERT_TRUE(victim);
    EXPECT_EQ(victim->first, key(1));
    EXPECT_EQ(victim->second, 10);
    EXPECT_FALSE(t.insert(key(2), 21));
    EXPECT_EQ(*t.find(key(2)), 21);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(Table(0).capacity(), 1u);
}

TEST(BoundedTable, ReplacingTheOldestMakesItNewest) {
    Table t(3);
    t.insert(key(1), 1);
    t.insert(key(2), 2);
    t.insert(key(3), 3);
    t.insert(key(1), 11);
    auto victim = t.insert(key(4), 4);
    ASSERT_TRUE(victim);
    EXPECT_EQ(victim->first, key(2));
    // Reads and changes in place keep the order.
    ASSERT_NE(t.find_mut(key(3)), nullptr);
    *t.find_mut(key(3)) = 33;
    EXPECT_EQ(t.insert(key(5), 5)->first, key(3));
    // A touched entry counts as replaced.
    *t.touch(key(1)) = 111;
    EXPECT_EQ(t.touch(key(9)), nullptr);
    EXPECT_EQ(t.insert(key(6), 6)->first, key(4));
    EXPECT_EQ(t.insert(key(7), 7)->first, key(5));
    EXPECT_EQ(t.insert(key(8), 8)->first, key(1));
}

TEST(BoundedTable, VictimWalkTakesFirstAcceptableWithinLimitElseOldest) {
    Table t(5);
    for (std::uint32_t i = 1; i <= 5; ++i)
        t.insert(key(i), static_cast<int>(i));
    auto odd_above_two = [](const DestinationHash&, const int& v) { return v > 2 && v % 2 == 1; };
    // Oldest first: 1, 2, 3, ... so the walk takes 3.
    EXPECT_EQ(t.insert(key(6), 6, 64, odd_above_two)->second, 3);
    // Order now 1, 2, 4, 5, 6: with a walk of 3 the acceptable 5 is out of reach.
    EXPECT_EQ(t.insert(key(7), 7, 3, odd_above_two)->second, 1);
}

// Drives the table and a plain model (ordered map + age order) with the same random
// operations: catches index, relinking and hole-filling mistakes that fixed cases miss.
TEST(BoundedTable, MatchesReferenceModelUnderRandomOperations) {
    std::mt19937_64 rng(42);
    for (std::uint64_t capacity : {1u, 2u, 7u, 64u, 300u}) {
        SCOPED_TRACE(capacity);
        Table t(capacity);
        std::map<DestinationHash, std::pair<int, std::uint64_t>> model;  // value, sequence
        std::uint64_t seq = 0;
        auto oldest = [&] {
            auto it = std::min_element(model.begin(), model.end(), [](auto& a, auto& b) {
                return a.second.second < b.second.second;
            });
            return it->first;
        };
        for (int step = 0; step < 20000; ++step) {
            auto k = key(static_cast<std::uint32_t>(rng() % (capacity * 3 + 2)));
            int v = static_cast<int>(rng() % 1000);
            switch (rng() % 8) {
                case 0: {
                    auto got = t.erase(k);
                    auto it = model.find(k);
                    ASSERT_EQ(got.has_value(), it != model.end());
                    if (got) {
                        EXPECT_EQ(*got, it->second.first);
                        model.erase(it);
                    }
                    break;
                }
                case 1: {
                    if (step % 50 != 0) break;
                    auto removed =
                        t.extract_if([](const auto&, const int& x) { return x % 3 == 0; });
                    std::vector<std::pair<DestinationHash, int>> want;
                    for (auto it = model.begin(); it != model.end();) {
                        if (it->second.first % 3 == 0) {
                            want.emplace_back(it->first, it->second.first);
                            it = model.erase(it);
                        } else {
                            ++it;
                        }
                    }
                    ASSERT_EQ(removed, want);
                    break;
                }
                default: {
                    std::optional<DestinationHash> expect_victim;
                    if (!model.count(k) && model.size() >= capacity) expect_victim = oldest();
                    auto victim = t.insert(k, v);
                    ASSERT_EQ(victim.has_value(), expect_victim.has_value());
                    if (victim) {
                        EXPECT_EQ(victim->first, *expect_victim);
                        EXPECT_EQ(victim->second, model[*expect_victim].first);
                        model.erase(*expect_victim);
                    }
                    model[k] = {v, seq++};
                }
            }
            ASSERT_EQ(t.size(), model.size());
            auto probe = key(static_cast<std::uint32_t>(rng() % (capacity * 3 + 2)));
            auto it = model.find(probe);
            const int* found = t.find(probe);
            ASSERT_EQ(found != nullptr, it != model.end());
            if (found) {
                EXPECT_EQ(*found, it->second.first);
            }
        }
        std::vector<DestinationHash> want_keys;
        for (auto& [k, vs] : model) {
            want_keys.push_back(k);
            // Every entry stays reachable through the index, not only the ones probed above.
            const int* found = t.find(k);
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(*found, vs.first);
        }
        EXPECT_EQ(t.keys(), want_keys);
        // Oldest-first walk follows the sequence numbers.
        std::vector<std::pair<std::uint64_t, DestinationHash>> by_age;
        for (auto& [k, vs] : model)
            by_age.emplace_back(vs.second, k);
        std::sort(by_age.begin(), by_age.end());
        std::vector<DestinationHash> walked;
        t.for_each_oldest_first([&](const DestinationHash& k, const int&) {
            walked.push_back(k);
            return true;
        });
        ASSERT_EQ(walked.size(), by_age.size());
        for (std::size_t i = 0; i < walked.size(); ++i)
            EXPECT_EQ(walked[i], by_age[i].second);
    }
}

}  // namespace

namespace {

// Two 16-byte keys whose halves combine to the same 64-bit value under a linear fold
// (a ^ b * K): such pairs are easy for a peer to build, so the key hash must not fold them
// together before mixing.
TEST(BoundedTable, KeysBuiltToCancelAcrossHalvesStillHashApart) {
    constexpr std::uint64_t kOdd = 0x9E3779B97F4A7C15ULL;
    std::array<std::uint8_t, 16> a{}, b{};
    for (std::uint64_t n = 1; n <= 64; ++n) {
        std::uint64_t lo_a = n, hi_a = 0, hi_b = n * 977;
        std::uint64_t lo_b = lo_a ^ (hi_a * kOdd) ^ (hi_b * kOdd);
        std::memcpy(a.data(), &lo_a, 8);
        std::memcpy(a.data() + 8, &hi_a, 8);
        std::memcpy(b.data(), &lo_b, 8);
        std::memcpy(b.data() + 8, &hi_b, 8);
        EXPECT_NE(detail::salted_mix(a.data(), 16), detail::salted_mix(b.data(), 16)) << n;
    }
}

}  // namespace
