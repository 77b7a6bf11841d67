// The known destinations kept as the file's image and refreshed from what was recorded a change
// at a time, against the refresh as one pass over every known identity; and the image's own
// operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/src/announce.hpp"
#include "core/src/destination.hpp"
#include "core/src/random.hpp"
#include "core/src/storage.hpp"
#include "core/tests/known_model.hpp"

using namespace vorlane_core;
using vorlane_core::test::describe;
using vorlane_core::test::plain_refresh;

namespace {

// One destination paired with three packed announces that differ only in their app data.
struct Announcer {
    Destination destination;
    std::vector<Bytes> announces;
};

TEST(KnownDestinations, RefreshedAChangeAtATimeAsAPassOverEveryIdentity) {
    SeededRandom rng(7);
    std::mt19937 pick(8);
    TableCapacities caps = TableCapacities::default_profile();
    // The small capacities make the 24 announcers overflow the tables, so eviction is exercised
    // throughout the random run.
    caps.known_identities = 12;
    caps.destinations = 9;
    Storage s(caps, 1000, rng);

    std::vector<Announcer> announcers;
    for (int i = 0; i < 24; ++i) {
        Announcer a{*Destination::create(Identity::from_rng(rng), Direction::In,
                                         DestinationType::Single, "known", {std::to_string(i)}),
                    {}};
        // The announces carry empty app data, 'a' plus the index, and 'b' plus the index, so
        // re-announcing changes the stored app data.
        for (const Bytes& app : {Bytes{}, Bytes{'a', static_cast<std::uint8_t>(i)},
                                 Bytes{'b', static_cast<std::uint8_t>(i)}})
            a.announces.push_back(*a.destination.announce(app, rng, 0, 1'700'000'000)->pack());
        announcers.push_back(std::move(a));
    }
    // One loaded entry never heard, one heard again.
    KnownDestinationMap loaded;
    // This hash belongs to no announcer, so this entry is only ever carried forward from the load.
    loaded[DestinationHash(Hash16{1})] = {5, Bytes(32, 0xEE), {}, Bytes{'o'}, {}};
    KnownDestination again{6, Bytes(3, 1), announcers[0].destination.identity->public_key_bytes(),
                           Bytes{'p'}, KnownDestinationExtra::number(2)};
    loaded[announcers[0].destination.hash] = again;
    // The model starts from the same loaded map as the storage, so the two must stay equal after
    // every step.
    KnownDestinationMap plain = loaded;
    s.restore_known_destinations(loaded);

    double now = 100;
    std::vector<FoldedKnownDestinations> folds;
    for (int step = 0; step < 600; ++step) {
        const std::size_t at = pick() % announcers.size();
        const Announcer& a = announcers[at];
        // Each step picks one of seven kinds: identity (two slots), cached announce (two slots),
        // occasional cull, take-and-fold, or plain refresh.
        switch (pick() % 7) {
            case 0:
            case 1: {
                // Now and then another key under the destination's hash.
                const Announcer& key =
                    pick() % 6 == 0 ? announcers[(at + 1) % announcers.size()] : a;
                s.insert_known_identity(a.destination.hash, *key.destination.identity);
                break;
            }
            case 2:
            case 3:
                s.insert_cached_announce(a.destination.hash,
                                         a.announces[pick() % a.announces.size()]);
                break;
            case 4:
                // Only one cull in four runs, so cached announces usually live long enough to be
                // refreshed.
                if (pick() % 4 == 0) s.cull_announce_cache({}, 0);
                break;
            case 5: {
                // A save's refresh, taken now and folded later, maybe never, maybe after a
                // newer one.
                now += pick() % 3 == 0 ? -1.0 : 1.5;
                folds.push_back(fold_known_destinations(s.take_known_destinations(now)));
                // The model refreshes at the moment of the take, even when the matching fold is
                // settled later or never.
                plain_refresh(plain, s, now);
                if (pick() % 2 == 0) {
                    // A random pending fold is settled, possibly an older one, and then every
                    // pending fold is dropped.
                    s.settle_known_destinations(folds[pick() % folds.size()]);
                    folds.clear();
                }
                break;
            }
            default:
                now += 2;
                s.refresh_known_destinations(now);
                plain_refresh(plain, s, now);
        }
        ASSERT_EQ(s.known_destinations(), plain) << "step " << step << "\n"
                                                 << describe(s.known_destinations()) << "plain:\n"
                                                 << describe(plain);
        for (const auto& [d, e] : plain) {
            const auto app = s.get_app_data(d);
            // The stored app data for each destination must match the model entry, including
            // having none.
            ASSERT_EQ(app ? std::optional<Bytes>(to_bytes(*app)) : std::nullopt, e.app_data)
                << step;
        }
        // The last table's entry count must equal the number of known destinations.
        ASSERT_EQ(s.table_sizes().back().entries, plain.size()) << step;
    }
}

// Thousands of records at once are dealt out by their first bytes before sorting; many sharing
// those bytes must come out in order all the same.
TEST(KnownDestinations, ManyChangesAtOnceFoldInDestinationOrder) {
    SeededRandom rng(9);
    TableCapacities caps = TableCapacities::default_profile();
    caps.known_identities = 20000;
    Storage s(caps, 1000, rng);
    std::vector<Identity> keys;
    for (int i = 0; i < 4; ++i)
        keys.push_back(*Identity::from_public_key(Identity::from_rng(rng).public_key_bytes()));
    std::mt19937_64 spread(10);
    KnownDestinationMap plain;
    for (int round = 0; round < 2; ++round) {
        for (std::uint32_t i = 0; i < 12000; ++i) {
            DestinationHash d;
            for (auto& b : d.bytes)
                b = static_cast<std::uint8_t>(spread());
            // A crowd under one two-byte prefix.
            if (i % 40 == 0) d.bytes[0] = d.bytes[1] = 0x5A;
            s.insert_known_identity(d, keys[i % keys.size()]);
        }
        // The second round refreshes at a later time on top of the first round's records.
        s.refresh_known_destinations(10.0 + round);
        plain_refresh(plain, s, 10.0 + round);
        ASSERT_EQ(s.known_destinations(), plain) << round;
    }
}

TEST(KnownDestinations, TheImageRoundsTheMapAndIsSavedWithTheFileAsTheMapsWouldBe) {
    KnownDestinationMap a, b;
    // The times include a negative value and a repeated 7.
    const double times[] = {3, -4, 7, 1, 7, 5, 2};
    for (std::uint32_t i = 0; i < 7; ++i) {
        DestinationHash d;
        d.bytes[0] = static_cast<std::uint8_t>(i);
        KnownDestination e{times[i],
                           Bytes(i % 3 == 0 ? 32 : i, static_cast<std::uint8_t>(i)),
                           {},
                           i % 2 ? std::optional<Bytes>(Bytes(i, 1)) : std::nullopt,
                           i == 4 ? KnownDestinationExtra::negative() : KnownDestinationExtra{}};
        (i < 4 ? a : b)[d] = e;
        // Destination 2 is in both maps, with a different entry in the file's map.
        if (i == 2) b[d] = KnownDestination{9, {}, {}, {}, {}};
    }
    // An image built from a map gives back that same map.
    EXPECT_EQ(KnownImage(a).map(), a);
    auto rows = std::make_shared<const KnownImage>(a);
    auto file = std::make_shared<const KnownImage>(b);
    // The file's entries for destinations the rows lack, the whole trimmed; the rows
    // themselves when the trim leaves none of the file's.
    for (std::size_t cap : {1u, 3u, 4u, 5u, 6u, 10u}) {
        // The expected result is the merged reference list trimmed to the cap, then turned back
        // into a map.
        KnownDestinationRefs refs = merge_known_destinations(a, b);
        trim_known_destinations(refs, cap);
        KnownDestinationMap want;
        for (const auto* ref : refs)
            want.insert(*ref);
        const auto saved = known_image_to_save(rows, file, cap);
        EXPECT_EQ(saved->map(), want) << cap;
        const bool only_rows = std::all_of(refs.begin(), refs.end(),
                                           [&](const auto* ref) { return a.contains(ref->first); });
        // When the trim keeps only the rows and all of them, the existing rows image must be
        // returned as the same pointer, not rebuilt.
        if (only_rows && want.size() == a.size()) {
            EXPECT_EQ(saved, rows) << cap;
        }
    }
    // With no file image, the rows image itself is what is saved.
    EXPECT_EQ(known_image_to_save(rows, nullptr, 1), rows);
}

}  // namespace
