/*
 * Drives the announce policy only through its public calls. It covers the per-peer interval at its
 * exact boundary, the no-clock verdict, which slot a 33rd peer displaces, and the log fields.
 * Withheld verdicts are checked by comparing the whole slot table with a copy taken before the
 * call.
 */
#include "nrf/announce-policy/src/announce_policy.hpp"

#include <gtest/gtest.h>

using namespace announce_policy;

namespace {

// Every byte is set to n except the first, which is 0xa0, so each n gives a distinct peer and none
// equals the empty slot's all-zero peer.
PeerId peer(std::uint8_t n) {
    PeerId p{};
    p.fill(n);
    p[0] = 0xa0;
    return p;
}

TEST(AnnouncePolicy, OncePerPeerEveryFifteenMinutes) {
    AnnouncePolicy policy;
    const std::uint64_t t0 = 5'000;
    EXPECT_EQ(policy.on_peer_up(peer(1), t0, true), Verdict::Allowed);
    EXPECT_EQ(policy.on_peer_up(peer(2), t0 + 10, true), Verdict::Allowed);
    const auto table = policy.slots();

    struct Step {
        std::uint64_t now;
        Verdict verdict;
    };
    // t0 + 899'999 is one ms short of kRateIntervalMs, so it is still limited.
    const Step steps[] = {
        {t0 + 1, Verdict::RateLimited},
        {t0 + 899'999, Verdict::RateLimited},
        {t0 - 1, Verdict::RateLimited},  // a clock gone backwards counts as no time passed
    };
    for (const auto& s : steps) {
        EXPECT_EQ(policy.on_peer_up(peer(1), s.now, true), s.verdict) << s.now;
        EXPECT_EQ(policy.slots(), table) << "withheld announces leave the table alone";
    }

    // Exactly 900'000 ms after t0 is enough because the check is >=. Peer 1 keeps slot 0 and only
    // its time changes.
    EXPECT_EQ(policy.on_peer_up(peer(1), t0 + 900'000, true), Verdict::Allowed);
    EXPECT_EQ(policy.slots()[0], (Slot{true, peer(1), t0 + 900'000}));  // same slot, new time
    EXPECT_EQ(policy.slots()[1], table[1]);
    EXPECT_FALSE(policy.slots()[2].used);
}

TEST(AnnouncePolicy, NoUsableClockWithholdsEverything) {
    AnnouncePolicy policy;
    ASSERT_EQ(policy.on_peer_up(peer(1), 1'000, true), Verdict::Allowed);
    const auto table = policy.slots();
    EXPECT_EQ(policy.on_peer_up(peer(1), 5'000'000, false), Verdict::NoClock);
    EXPECT_EQ(policy.on_peer_up(peer(2), 5'000'000, false), Verdict::NoClock);
    EXPECT_EQ(policy.slots(), table);
}

// The 33rd distinct peer: the first slot past its interval, else the oldest announce.
TEST(AnnouncePolicy, ThirtyThirdPeerTakesAReusableSlot) {
    struct Case {
        std::uint64_t now;
        std::size_t slot;
        const char* why;
    };
    // Peer i (slot i) was announced at 1'000'000 + 1000 × i, except slots 7 and 20 (earliest,
    // equal) and slot 12 (latest).
    auto filled = [] {
        AnnouncePolicy p;
        for (std::uint8_t i = 0; i < kSlots; ++i) {
            std::uint64_t t = 1'000'000 + 1000 * std::uint64_t{i};
            if (i == 7 || i == 20) t = 500'000;
            if (i == 12) t = 2'000'000;
            EXPECT_EQ(p.on_peer_up(peer(i), t, true), Verdict::Allowed);
        }
        return p;
    };
    // At 1'400'000, slots 7 and 20 (both at 500'000) are 900'000 past, and 7 comes first. At
    // 1'900'000, slot 0 (at 1'000'000) is past too and comes first. At 1'399'999 none is past, and
    // the strict less-than in the oldest search keeps slot 7 over its equal, slot 20.
    const Case cases[] = {
        {1'400'000, 7, "slot 7 just past its interval; slot 20 too, but later in order"},
        {1'900'000, 0, "most past their interval: the first of them in slot order"},
        {1'399'999, 7, "none past its interval at 899,999 ms: the oldest, the earlier of two"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh table, since every case overwrites one slot.
        AnnouncePolicy p = filled();
        const auto before = p.slots();
        EXPECT_EQ(p.on_peer_up(peer(99), c.now, true), Verdict::Allowed) << c.why;
        for (std::size_t i = 0; i < kSlots; ++i) {
            if (i == c.slot)
                EXPECT_EQ(p.slots()[i], (Slot{true, peer(99), c.now})) << c.why;
            else
                EXPECT_EQ(p.slots()[i], before[i]) << c.why << " slot " << i;
        }
    }
}

TEST(AnnouncePolicy, LogFields) {
    PeerId p{};
    p[0] = 0x0a;
    p[1] = 0x1b;
    p[2] = 0xc2;
    p[3] = 0xff;
    p[4] = 0x77;
    EXPECT_EQ(peer_field(p), "0a1bc2ff");
    EXPECT_EQ(reason(Verdict::NoClock), "no-clock");
    EXPECT_EQ(reason(Verdict::RateLimited), "rate-limited");
}

}  // namespace
