// The known destinations kept as rows and refreshed a changed destination at a time, against
// the refresh as one pass over every known identity; and the rows' own operations.
#include <gtest/gtest.h>

#include <random>

#include "core/src/announce.hpp"
#include "core/src/destination.hpp"
#include "core/src/random.hpp"
#include "core/src/storage.hpp"

using namespace vorlane_core;

namespace {

// The refresh as a pass over every known identity, on a map of its own.
void plain_refresh(KnownDestinationMap& map, const Storage& s, double now) {
    s.known_identities().for_each_in_key_order([&](const DestinationHash& d, const Identity& id) {
        auto [at, fresh] = map.try_emplace(d);
        KnownDestination& e = at->second;
        if (fresh) e.packet_hash.assign(32, 0);
        e.time = now;
        e.public_key = id.public_key_bytes();
        if (const Bytes* cached = s.get_cached_announce(d))
            if (auto app = announce_app_data_from_bytes(*cached)) e.app_data = std::move(*app);
    });
    trim_known_destinations(map, s.known_destination_cap());
}

// One line per entry, for failure messages.
std::string describe(const KnownDestinationMap& map) {
    std::string out;
    for (const auto& [d, e] : map)
        out += fmt::format("{} t={} app={} ph={} pk={}\n", d.hex().substr(0, 8), e.time,
                           e.app_data ? to_hex(*e.app_data) : "-", to_hex(e.packet_hash).substr(0, 8),
                           to_hex(e.public_key).substr(0, 8));
    return out;
}

struct Announcer {
    Destination destination;
    std::vector<Bytes> announces;
};

TEST(KnownDestinations, RefreshedAChangeAtATimeAsAPassOverEveryIdentity) {
    SeededRandom rng(7);
    std::mt19937 pick(8);
    TableCapacities caps = TableCapacities::default_profile();
    caps.known_identities = 12;
    caps.destinations = 9;
    Storage s(caps, 1000, rng);

    std::vector<Announcer> announcers;
    for (int i = 0; i < 24; ++i) {
        Announcer a{*Destination::create(Identity::from_rng(rng), Direction::In,
                                         DestinationType::Single, "known", {std::to_string(i)}),
                    {}};
        for (const Bytes& app : {Bytes{}, Bytes{'a', static_cast<std::uint8_t>(i)},
                                 Bytes{'b', static_cast<std::uint8_t>(i)}})
            a.announces.push_back(*a.destination.announce(app, rng, 0, 1'700'000'000)->pack());
        announcers.push_back(std::move(a));
    }
    // One loaded entry never heard, one heard again.
    KnownDestinationMap loaded;
    loaded[DestinationHash(Hash16{1})] = {5, Bytes(32, 0xEE), {}, Bytes{'o'}, {}};
    KnownDestination again{6, Bytes(3, 1), announcers[0].destination.identity->public_key_bytes(),
                           Bytes{'p'}, KnownDestinationExtra::number(2)};
    loaded[announcers[0].destination.hash] = again;
    KnownDestinationMap plain = loaded;
    s.restore_known_destinations(loaded);

    double now = 100;
    std::vector<FoldedKnownDestinations> folds;
    for (int step = 0; step < 600; ++step) {
        const Announcer& a = announcers[pick() % announcers.size()];
        switch (pick() % 7) {
            case 0:
            case 1:
                s.insert_known_identity(a.destination.hash, *a.destination.identity);
                break;
            case 2:
            case 3:
                s.insert_cached_announce(a.destination.hash,
                                         a.announces[pick() % a.announces.size()]);
                break;
            case 4:
                if (pick() % 4 == 0) s.cull_announce_cache({}, 0);
                break;
            case 5: {
                // A save's refresh, taken now and folded later, maybe never, maybe after a
                // newer one.
                now += pick() % 3 == 0 ? -1.0 : 1.5;
                folds.push_back(fold_known_destinations(s.take_known_destinations(now)));
                plain_refresh(plain, s, now);
                if (pick() % 2 == 0) {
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
        ASSERT_EQ(s.known_destinations(), plain)
            << "step " << step << "\n"
            << describe(s.known_destinations()) << "plain:\n"
            << describe(plain);
        for (const auto& [d, e] : plain) {
            const Bytes* app = s.get_app_data(d);
            ASSERT_EQ(app ? std::optional<Bytes>(*app) : std::nullopt, e.app_data) << step;
        }
        ASSERT_EQ(s.table_sizes().back().entries, plain.size()) << step;
    }
}

TEST(KnownDestinations, RowsRoundTheMapAndMergeAndTrimAsIt) {
    KnownDestinationMap a, b;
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
        if (i == 2) b[d] = KnownDestination{9, {}, {}, {}, {}};
    }
    EXPECT_EQ(known_map(known_rows(a)), a);
    KnownRows merged = merge_known_rows(known_rows(a), known_rows(b));
    KnownDestinationRefs refs = merge_known_destinations(a, b);
    ASSERT_EQ(merged.size(), refs.size());
    for (std::size_t i = 0; i < refs.size(); ++i)
        EXPECT_EQ(merged[i].entry(), refs[i]->second) << i;
    trim_known_rows(merged, 3);
    trim_known_destinations(refs, 3);
    ASSERT_EQ(merged.size(), refs.size());
    for (std::size_t i = 0; i < refs.size(); ++i)
        EXPECT_EQ(merged[i].destination, refs[i]->first);
}

}  // namespace
