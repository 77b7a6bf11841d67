// The node's link table against plain models: a map of links by id, the tick's due links found
// by testing every link, and the reported timer of every link recomputed whenever it changed or
// came due.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>

#include "core/src/node/node.hpp"

namespace vorlane_core::test {
namespace {

// The generator is seeded with n alone, so the same n always gives the same id. The tests rely on
// that: they name a link again by its number alone, as id_of(3) does later.
LinkId id_of(std::uint32_t n) {
    LinkId id;
    // Spread over the whole key, so that id order and insertion order differ.
    std::mt19937_64 mix(n);
    for (auto& b : id.bytes)
        b = static_cast<std::uint8_t>(mix());
    return id;
}

// Overwrites link_id after building, so the table key and the link's own id agree. Every link
// points at one fixed destination, since only identity and state matter to the table.
std::unique_ptr<Link> new_link(const LinkId& id, RandomSource& rng) {
    auto link = std::make_unique<Link>(Link::new_outgoing(DestinationHash(Hash16{9}), rng));
    link->link_id = id;
    return link;
}

// Runs 3000 random steps over 300 ids. One step in four is emplace, which must refuse an id
// already present and keep the old link. One in four is insert_or_assign, which replaces. The
// other half extract. A std::map of raw pointers is the model that size, find and iteration order
// are checked against.
TEST(LinkTable, AMapOfLinksInIdOrder) {
    SeededRandom rng(1);
    std::mt19937 pick(2);
    LinkTable table;
    std::map<LinkId, const Link*> model;
    for (int step = 0; step < 3000; ++step) {
        const LinkId id = id_of(pick() % 300);
        switch (pick() % 4) {
            case 0: {
                auto link = new_link(id, rng);
                const Link* raw = link.get();
                // Computed before the move. When the id is present, emplace must return false and
                // drop the new link, so the model keeps the older pointer.
                const bool fresh = !model.contains(id);
                EXPECT_EQ(table.emplace(id, std::move(link)), fresh);
                if (fresh) model[id] = raw;
                break;
            }
            case 1: {
                auto link = new_link(id, rng);
                model[id] = link.get();
                table.insert_or_assign(id, std::move(link));
                break;
            }
            default: {
                auto out = table.extract(id);
                // Extracting an absent id must yield null, and the model's erase is then a no-op.
                EXPECT_EQ(out.get(), model.contains(id) ? model.at(id) : nullptr);
                model.erase(id);
            }
        }
        ASSERT_EQ(table.size(), model.size());
        EXPECT_EQ(table.find(id), model.contains(id) ? model.at(id) : nullptr);
        // Every hundredth step walks both containers side by side. The table must iterate in
        // LinkId order, as std::map does, and hold no extra entries past the model's end.
        if (step % 100 == 0) {
            auto it = table.begin();
            for (const auto& [mid, link] : model) {
                ASSERT_NE(it, table.end());
                EXPECT_EQ(it->first, mid);
                EXPECT_EQ(it->second.get(), link);
                ++it;
            }
            EXPECT_EQ(it, table.end());
        }
    }
    // Only numbers 0 to 299 were ever inserted, so at() on number 100000 must throw rather than
    // return anything.
    EXPECT_THROW(table.at(id_of(100'000)), std::out_of_range);
}

// Puts a link in a random state, with its timers near `now`.
void randomize(Link& link, std::mt19937& pick, std::uint64_t now) {
    // Returns a millisecond time from now minus up to 19999, clamped at zero, to now plus up to
    // 2999. The min keeps the unsigned subtraction from wrapping when now is small. Example: now
    // 50000 with draws 12000 and 500 gives 38500.
    auto near = [&] {
        return now - std::min<std::uint64_t>(now, pick() % 20'000) + pick() % 3'000;
    };
    constexpr LinkState kStates[] = {LinkState::Pending, LinkState::Handshake, LinkState::Active,
                                     LinkState::Stale, LinkState::Closed};
    link.state = kStates[pick() % 5];
    // Two of the four draws fall to the default, so half the links end Established and the rest
    // pending in one direction.
    switch (pick() % 4) {
        case 0:
            link.phase = link_phase::PendingOutgoing{near()};
            break;
        case 1:
            link.phase = link_phase::PendingIncoming{near()};
            break;
        default:
            link.phase = link_phase::Established{};
    }
    link.initiator = pick() % 2 == 0;
    link.keepalive_s = pick() % 2 == 0 ? 5 : 20;
    // Stale is kept at twice the keepalive, as Link's own keepalive update does, so the model
    // never sees an inconsistent pair.
    link.stale_s = 2 * link.keepalive_s;
    link.inbound_seen = pick() % 4 != 0;
    // Division by 1000 turns near()'s milliseconds into the whole seconds these fields use. Phase
    // and RTT times stay in milliseconds.
    link.last_inbound_s = near() / 1000;
    link.established_at_s.reset();
    if (pick() % 3 != 0) link.established_at_s = near() / 1000;
    // Zero half the time, so the keepalive timer sees both a link that never sent one and one that
    // did.
    link.last_keepalive_sent_s = pick() % 2 == 0 ? 0 : near() / 1000;
    link.rtt_us.reset();
    if (pick() % 2 == 0) link.rtt_us = 1'000 * (1 + pick() % 3'000);
    link.rtt_sends = static_cast<std::uint8_t>(pick() % 8);
    link.rtt_sent_at_ms.reset();
    if (pick() % 2 == 0) link.rtt_sent_at_ms = near();
    link.rtt_confirmed = pick() % 3 == 0;
    link.channel.reset();
    // A third of the links get a channel sized by their RTT, with one message sent near now. Its
    // result is dropped, so pending retransmits arise only from what the channel itself recorded.
    if (pick() % 3 == 0) {
        Channel& channel = link.channel_mut(link.rtt_ms());
        const Bytes data{1, 2, 3};
        (void)channel.send(7, data, near(), 400);
    }
}

// The tick's link tests, as its steps apply them at `now`.
const std::vector<std::pair<const char*, std::function<bool(const Link&, std::uint64_t)>>>&
tick_tests() {
    // An absent timer is never due; a present one is due once it is at or before now.
    auto due = [](std::optional<std::uint64_t> at, std::uint64_t now) { return at && *at <= now; };
    // Static, so the table of tests is built once and shared by every call. The lambdas capture
    // due by value, so they stay valid after this function returns.
    static const std::vector<
        std::pair<const char*, std::function<bool(const Link&, std::uint64_t)>>>
        tests = {
            {"establishment",
             [=](const Link& l, std::uint64_t now) { return due(establishment_due_ms(l), now); }},
            {"rtt",
             [=](const Link& l, std::uint64_t now) { return due(rtt_resend_due_ms(l), now); }},
            {"keepalive",
             [=](const Link& l, std::uint64_t now) {
                 // Keepalive and stale are judged against now truncated to whole seconds. For
                 // example, now 50999 is tested as 50000, matching the second-granular fields they
                 // come from.
                 return due(keepalive_due_ms(l), now / 1000 * 1000);
             }},
            {"stale", [=](const Link& l,
                          std::uint64_t now) { return due(stale_due_ms(l), now / 1000 * 1000); }},
            {"close",
             [](const Link& l, std::uint64_t now) {
                 // Only a Stale link that has heard inbound traffic can close. The close happens
                 // once the seconds since the last inbound, taken with sat_sub, exceed the link's
                 // inactivity timeout.
                 return l.state == LinkState::Stale && l.inbound_seen &&
                        sat_sub(now / 1000, l.last_inbound_s) > inactivity_timeout_s(l);
             }},
            {"channel",
             [](const Link& l, std::uint64_t now) {
                 // Polls a copy of the channel, so the check cannot change the link's own channel
                 // state. A link counts as due if any retransmit is pending at now.
                 return l.channel && !Channel(*l.channel).poll_retransmits(now, l.rtt_ms()).empty();
             }},
        };
    return tests;
}

// The reported timers as an index that recomputes every timer that changed or is due, at each
// call.
struct PlainTimerIndex {
    // at holds the timer last computed for each link. changed lists the ids whose timer must be
    // recomputed at the next call.
    std::map<LinkId, std::uint64_t> at;
    std::set<LinkId> changed;
    std::optional<std::uint64_t> earliest(const LinkTable& links, std::uint64_t now) {
        // Any stored timer already at or before now is recomputed, so a timer that came due is
        // replaced by the link's next one.
        for (const auto& [id, t] : at)
            if (t <= now) changed.insert(id);
        for (const LinkId& id : changed) {
            // Erasing first means a link gone from the table, or one that now reports no timer,
            // drops out of the index.
            at.erase(id);
            if (const Link* link = links.find(id))
                if (auto t = link_timer(*link, now)) at[id] = *t;
        }
        changed.clear();
        std::optional<std::uint64_t> out;
        // The earliest timer is the plain minimum over every stored timer; it is empty when no
        // link has one.
        for (const auto& [id, t] : at)
            if (!out || t < *out) out = t;
        return out;
    }
};

// Sixty randomized links, then 1500 steps. Each step first compares every tick test's due_where
// against a full scan in id order, and earliest_timer against the plain index. It then changes one
// link or the clock.
TEST(LinkTable, TheTickSeesEveryDueLinkAndTheDeadlineEveryTimer) {
    SeededRandom rng(3);
    std::mt19937 pick(4);
    LinkTable table;
    PlainTimerIndex plain;
    std::uint64_t now = 50'000;
    std::vector<LinkId> ids;
    for (std::uint32_t n = 0; n < 60; ++n) {
        const LinkId id = id_of(n);
        auto link = new_link(id, rng);
        randomize(*link, pick, now);
        table.emplace(id, std::move(link));
        // Every link starts as changed, so the plain index computes each timer on its first call.
        plain.changed.insert(id);
        ids.push_back(id);
    }
    auto check = [&](int step) {
        for (const auto& [name, test] : tick_tests()) {
            std::vector<LinkId> expected;
            for (const auto& [lid, link] : table)
                if (test(*link, now)) expected.push_back(lid);
            // due_where must return exactly the ids the full scan found, in the same id order.
            const auto found = table.due_where(now, [&](const Link& l) { return test(l, now); });
            EXPECT_EQ(found, expected) << name << " at step " << step;
        }
        EXPECT_EQ(table.earliest_timer(now), plain.earliest(table, now)) << "step " << step;
    };
    // Stops at the first failure, so one wrong answer does not pile up 1500 repeats.
    for (int step = 0; step < 1500 && !HasFailure(); ++step) {
        check(step);
        const LinkId id = ids[pick() % ids.size()];
        // Of six draws: one re-randomizes the link through extract and reinsertion, or creates it
        // if absent. One erases it. One advances the clock. The other three change the link in
        // place.
        switch (pick() % 6) {
            case 0:
                if (auto out = table.extract(id)) {
                    randomize(*out, pick, now);
                    table.insert_or_assign(id, std::move(out));
                } else {
                    auto link = new_link(id, rng);
                    randomize(*link, pick, now);
                    table.emplace(id, std::move(link));
                }
                break;
            case 1:
                table.erase(id);
                break;
            case 2:
                // Only time moves here, so continue skips marking a link changed. The plain index
                // must find newly due timers by itself.
                now += pick() % 4'000;
                continue;
            default:
                // Changes made through find_for_change are the ones the table must see when it
                // answers due_where and earliest_timer.
                if (Link* link = table.find_for_change(id)) randomize(*link, pick, now);
        }
        // The id is marked after every kind of change, including erase, after which the plain
        // index drops the link because find returns null.
        plain.changed.insert(id);
    }
}

// Four pending outgoing links are created at 700, 300, 900 and 100 ms. The oldest is then made
// Established, so three stay pending. The walk must start at 300 (id 1), then 700 (id 0).
TEST(LinkTable, PendingLinksOldestFirst) {
    SeededRandom rng(5);
    LinkTable table;
    const std::uint64_t since[] = {700, 300, 900, 100};
    for (std::uint32_t n = 0; n < 4; ++n) {
        auto link = new_link(id_of(n), rng);
        link->phase = link_phase::PendingOutgoing{since[n]};
        table.emplace(id_of(n), std::move(link));
    }
    // The change goes through find_for_change, so the table must drop this link from its pending
    // set even though it was the oldest.
    table.find_for_change(id_of(3))->phase = link_phase::Established{};
    EXPECT_EQ(table.pending_count(), 3u);
    std::vector<LinkId> order;
    table.for_each_pending_oldest_first([&](const LinkId& id, const Link&) {
        order.push_back(id);
        // Returning false stops the walk. After the first push the size is 1, so the walk
        // continues; after the second it is 2, so it stops and the link at 900 is never visited.
        return order.size() < 2;
    });
    EXPECT_EQ(order, (std::vector<LinkId>{id_of(1), id_of(0)}));
}

}  // namespace
}  // namespace vorlane_core::test
