// Whom the BLE main task dials, on a manual clock: the scan window and its ranking, the dial
// queue, the churn ledger, the sighting handling and the bounded per-address maps.
#include <gtest/gtest.h>

#include <algorithm>

#include "std/src/interfaces/ble/links/links.hpp"
#include "std/tests/ble_test_util.hpp"
#include "std/tests/log_capture.hpp"

namespace vorlane_std::interfaces::ble {
namespace {

using fixtures::addr;
using fixtures::ident;
using vorlane_core::Bytes;
using vorlane_core::log::Level;

using fixtures::kOwn;
// These three are the decisions the scan window accepts. WaitPeerLowerAddress is ignored, as the
// first ScanWindow test shows.
constexpr auto kLowerAddress = InitiationDecision::InitiateLowerAddress;
constexpr auto kFallback = InitiationDecision::InitiateFallback;
constexpr auto kPeripheralOnly = InitiationDecision::InitiatePeerPeripheralOnly;

// Builds an offer for the address made from key. Slots and free fill the slot-presence flag and
// the free-slot count, which by default are absent.
CandidateOffer offer(std::uint64_t key, InitiationDecision d,
                     BleAddressKind kind = BleAddressKind::Public, bool slots = false,
                     std::uint8_t free = 0) {
    return {addr(key), kind, d, slots, free};
}

using log_events::events_of;
using log_events::field;

// The first offer at 1000 opens the window with a deadline 3000 ms later, at 4000. Closing at 3999
// changes nothing. At 4000 the window closes and queues the choice, and with no dial under way the
// entry's wait starts at once.
TEST(ScanWindow, OpensForThreeSeconds) {
    BleLinkTable table(kOwn, {}, 4);
    DialQueue queue(7);
    DialBackoff backoff;
    ScanWindow w;
    std::vector<BleAddress> dialled;
    DialStarter start = [&](const BleAddress& a, InitiationDecision) { dialled.push_back(a); };

    w.offer(offer(5, kLowerAddress), 1000);
    EXPECT_TRUE(w.is_open());
    EXPECT_EQ(w.deadline_ms(), 4000u);
    close_scan_window("ble_0", w, table, queue, backoff, 3999, start);
    EXPECT_TRUE(w.is_open());
    EXPECT_TRUE(queue.entries.empty());
    close_scan_window("ble_0", w, table, queue, backoff, 4000, start);
    EXPECT_FALSE(w.is_open());
    ASSERT_EQ(queue.entries.size(), 1u);
    EXPECT_TRUE(queue.entries[0].started);
    // Not a dialling decision: the window ignores it.
    w.offer(offer(6, InitiationDecision::WaitPeerLowerAddress), 5000);
    EXPECT_FALSE(w.is_open());
    // The deadline saturates instead of wrapping.
    w.offer(offer(6, kLowerAddress), ~0ULL - 10);
    EXPECT_EQ(w.deadline_ms(), ~0ULL);
}

TEST(ScanWindow, Ranking) {
    // Sixteen of class 0 fill the window; a class-2 newcomer is dropped, a class-0 one with a
    // smaller key than the worst takes the worst's place.
    ScanWindow w;
    // Sixteen offers fill every slot of the window.
    for (std::uint64_t k = 100; k < 116; ++k)
        w.offer(offer(k, kPeripheralOnly), 0);
    EXPECT_EQ(w.occupied(), 16u);
    w.offer(offer(1, kFallback), 0);
    EXPECT_FALSE(std::any_of(w.slots().begin(), w.slots().end(),
                             [](const ScanCandidate& c) { return c.key == 1; }));
    // Within a class the smaller key ranks better. So 50 replaces 115, the worst of keys 100 to
    // 115.
    w.offer(offer(50, kPeripheralOnly), 0);
    EXPECT_TRUE(std::any_of(w.slots().begin(), w.slots().end(),
                            [](const ScanCandidate& c) { return c.key == 50; }));
    EXPECT_FALSE(std::any_of(w.slots().begin(), w.slots().end(),
                             [](const ScanCandidate& c) { return c.key == 115; }));
    // 50 is now the smallest class-0 key, so it is chosen.
    EXPECT_EQ(w.choose()->key, 50u);
    // 16 + 1 dropped fallback + 1 newcomer = 18.
    EXPECT_EQ(w.sequence(), 18u) << "every new address counts, dropped or not";

    // Fallback candidates whose addresses change rank by first sighting.
    ScanWindow p;
    // The later offer has the smaller key but loses, because order of sighting decides here.
    p.offer(offer(0x500000000009, kFallback, BleAddressKind::RandomResolvable), 0);
    p.offer(offer(0x500000000001, kFallback, BleAddressKind::RandomResolvable), 0);
    EXPECT_EQ(p.choose()->key, 0x500000000009u);
    // With a static random address (kind unknown) the address decides.
    ScanWindow s;
    s.offer(offer(0xC00000000009, kFallback, BleAddressKind::Unknown), 0);
    s.offer(offer(0xC00000000001, kFallback, BleAddressKind::Unknown), 0);
    EXPECT_EQ(s.choose()->key, 0xC00000000001u);

    // Fewer free slots rank worse; a peer with no room ranks as a lower-address one.
    ScanWindow r;
    // With free counts 0, 1 and 3, key 3 wins. Key 1, which has no room, falls to class 1 and
    // ranks behind both class-0 peers.
    r.offer(offer(1, kPeripheralOnly, BleAddressKind::Public, true, 0), 0);
    r.offer(offer(2, kPeripheralOnly, BleAddressKind::Public, true, 1), 0);
    r.offer(offer(3, kPeripheralOnly, BleAddressKind::Public, true, 3), 0);
    EXPECT_EQ(r.choose()->key, 3u);
    EXPECT_EQ(candidate_rank(r.slots()[0]).cls, 1);
}

// A second sighting of key 9 reuses its slot. The lower-address decision outranks fallback and is
// kept, even when a fallback sighting follows.
TEST(ScanWindow, RepeatedSightingsKeepTheBetterDecision) {
    ScanWindow w;
    w.offer(offer(9, kFallback), 0);
    w.offer(offer(9, kLowerAddress, BleAddressKind::Public, true, 2), 10);
    EXPECT_EQ(w.occupied(), 1u);
    EXPECT_EQ(w.choose(), (ChosenCandidate{9, kLowerAddress, addr(9)}));
    EXPECT_EQ(w.slots()[0].free_slots, 2);
    w.offer(offer(9, kFallback), 20);
    EXPECT_EQ(w.choose()->decision, kLowerAddress);
    EXPECT_EQ(w.slots()[0].slots_present, 0) << "the slot figures are the latest";
}

// slot_table_scan takes the slot array and the raw state byte. It returns nothing when the window
// is closed or every slot is default (free).
TEST(SlotTableScan, Contract) {
    std::array<ScanCandidate, kScanWindowSlots> slots{};
    const auto open = static_cast<std::uint8_t>(ScanWindowState::Open);
    EXPECT_FALSE(slot_table_scan(slots, open)) << "all free";
    auto place = [&](std::size_t i, std::uint64_t key, InitiationDecision d) {
        slots[i].key = key;
        slots[i].address = addr(key);
        slots[i].decision = d;
        slots[i].slots_present = 0;
    };
    place(3, 40, kLowerAddress);
    place(5, 30, kPeripheralOnly);
    place(9, 20, kPeripheralOnly);
    // Key 20 beats 30, both peripheral-only with the smaller key winning, and beats 40, a
    // lower-address candidate of a worse class.
    EXPECT_EQ(slot_table_scan(slots, open)->key, 20u);
    EXPECT_FALSE(slot_table_scan(slots, static_cast<std::uint8_t>(ScanWindowState::Closed)));
    // The marker in slot 7 hides slot 9, so key 30 in slot 5 is the best left.
    slots[7].slots_present = kSlotEnd;
    EXPECT_EQ(slot_table_scan(slots, open)->key, 30u) << "the scan ends at the end marker";
    // Equal ranks go to the lower slot.
    slots[1] = slots[5];
    EXPECT_EQ(slot_table_scan(slots, open), (ChosenCandidate{30, kPeripheralOnly, addr(30)}));
}

// Over 100000 draws both ends are hit, so each wait lies in 250..2000 ms inclusive.
TEST(DialQueue, WaitsStayWithinTheirRange) {
    DialQueue q(0);
    EXPECT_EQ(q.rng_state, 1u) << "bit 0 is forced";
    std::uint64_t lo = ~0ULL, hi = 0;
    for (int i = 0; i < 100000; ++i) {
        const std::uint64_t w = q.next_wait();
        lo = std::min(lo, w);
        hi = std::max(hi, w);
    }
    EXPECT_EQ(lo, 250u);
    EXPECT_EQ(hi, 2000u);
}

// Every dial the code starts is recorded in dialled instead of reaching a radio.
struct DialFixture : ::testing::Test {
    BleLinkTable table{kOwn, {}, 4};
    DialQueue queue{0x1234};
    DialBackoff backoff;
    ScanWindow window;
    std::vector<std::pair<BleAddress, InitiationDecision>> dialled;
    DialStarter start = [this](const BleAddress& a, InitiationDecision d) {
        dialled.emplace_back(a, d);
    };

    void close(std::uint64_t now) {
        close_scan_window("ble_2", window, table, queue, backoff, now, start);
    }
    void drain(std::uint64_t now) { drain_dial_queue("ble_2", queue, table, start, backoff, now); }
};

// Both offers come at 0, so the window's deadline is 3000. The lower-address candidate (class 1)
// beats the fallback one (class 2) and is the single entry queued.
TEST_F(DialFixture, ClosingQueuesAndDialsAfterTheWait) {
    LogCapture cap(kBleTarget, Level::Debug);
    window.offer(offer(0xAABBCCDDEEFF, kLowerAddress), 0);
    window.offer(offer(0x000000000007, kFallback), 0);
    close(3000);
    const auto win = events_of(cap, "BLE_SCAN_WINDOW");
    ASSERT_EQ(win.size(), 1u);
    EXPECT_EQ(win[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                 {"iface", "ble_2"},
                                 {"seen", "2"},
                                 {"chosen", "aabbccddeeff"},
                                 {"rule", "initiate_lower_address"}}));
    const auto q = events_of(cap, "BLE_DIAL_QUEUE");
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(field(q[0], "depth"), "1");
    const std::uint64_t wait = queue.entries.at(0).wait_ms;
    EXPECT_EQ(field(q[0], "wait_ms"), std::to_string(wait));
    EXPECT_EQ(queue.timer_deadline(), 3000 + wait);
    // A lower-address choice restarts the fallback timer.
    EXPECT_EQ(window.fallback().last_activity_ms, 3000u);

    // One ms before the wait ends nothing is dialled. At the due time the dial starts and the
    // queue timer clears.
    drain(3000 + wait - 1);
    EXPECT_TRUE(dialled.empty());
    drain(3000 + wait);
    ASSERT_EQ(dialled.size(), 1u);
    EXPECT_EQ(dialled[0].first, addr(0xAABBCCDDEEFF));
    EXPECT_TRUE(queue.dialling(addr(0xAABBCCDDEEFF)));
    EXPECT_FALSE(queue.timer_deadline());
    // finish_dial succeeds only for the address being dialled, and only then does in_progress
    // drop.
    EXPECT_FALSE(queue.finish_dial(addr(1), 9000));
    EXPECT_TRUE(queue.finish_dial(addr(0xAABBCCDDEEFF), 9000));
    EXPECT_FALSE(queue.in_progress);
}

TEST_F(DialFixture, ChosenCandidateNoLongerEligibleIsDropped) {
    LogCapture cap(kBleTarget, Level::Debug);
    // With a central-role link up, a closing window writes nothing and queues nothing.
    table.insert_link(ident(1), addr(1), BleRole::Central, 23, 0);
    window.offer(offer(5, kLowerAddress), 0);
    close(3000);
    EXPECT_TRUE(queue.entries.empty());
    // Backed off, queued or dialled already: the same.
    table.remove_central_link(addr(1));
    // set takes the address, a duration and the current time, so this blocks address 5 until 7001.
    // The window opened at 4000 closes at 7000, still inside the backoff.
    backoff.set(addr(5), 4000, 3001);
    window.offer(offer(5, kLowerAddress), 4000);
    close(7000);
    EXPECT_TRUE(queue.entries.empty());
    // The refused closes above leave no log events at all.
    EXPECT_TRUE(cap.events().empty());
    // A fallback choice leaves the fallback timer alone.
    window.fallback().last_activity_ms = 11;
    // Offered at 8000, the window closes at 11000.
    window.offer(offer(6, kFallback), 8000);
    close(11000);
    EXPECT_EQ(window.fallback().last_activity_ms, 11u);
    EXPECT_EQ(queue.entries.size(), 1u);
}

TEST_F(DialFixture, EntryLinkedWhileWaitingIsDroppedAndTheNextStarts) {
    LogCapture cap(kBleTarget, Level::Debug);
    // Two entries queue up behind a dial under way; neither wait starts meanwhile.
    queue.in_progress = true;
    queue.in_progress_address = addr(0x99);
    window.offer(offer(0x0A0B0C0D0E0F, kLowerAddress), 0);
    close(3000);
    window.offer(offer(0x000000000022, kLowerAddress), 3000);
    close(6000);
    ASSERT_EQ(queue.entries.size(), 2u);
    EXPECT_FALSE(queue.entries[0].started || queue.entries[1].started);
    EXPECT_FALSE(queue.timer_deadline());

    // The first one connected to us meanwhile.
    table.on_central_write(addr(0x0A0B0C0D0E0F), 23, Bytes(8, 0x77), 6500);
    // Finishing the unrelated dial at 7000 starts the head entry's wait, so it falls due at 7000 +
    // its wait.
    EXPECT_TRUE(queue.finish_dial(addr(0x99), 7000));
    const std::uint64_t first_due = queue.entries[0].due_ms;
    EXPECT_EQ(first_due, 7000 + queue.entries[0].wait_ms);
    const std::uint64_t second_wait = queue.entries[1].wait_ms;
    // At first_due the stale head is dropped and logged, not dialled. The second entry's wait then
    // starts from first_due.
    drain(first_due);
    EXPECT_TRUE(dialled.empty());
    EXPECT_EQ(cap.count("BLE ble_2: queued dial to 0A:0B:0C:0D:0E:0F no longer eligible, dropped"),
              1u);
    ASSERT_EQ(queue.entries.size(), 1u);
    EXPECT_TRUE(queue.entries[0].started);
    EXPECT_EQ(queue.entries[0].due_ms, first_due + second_wait);
    EXPECT_FALSE(queue.in_progress);
    drain(first_due + second_wait);
    ASSERT_EQ(dialled.size(), 1u);
    EXPECT_EQ(dialled[0].first, addr(0x22));
}

// Losses within 300000 ms of a run's first loss add to the run, and the third arms a 120000 ms
// hold. 300000 counts as run 2, but 300001 is more than 300000 after the run began at 0, so the
// run restarts. Loss 3 at 300003 holds until 420003.
TEST(ChurnLedger, ArmsAHoldAfterThreeLossesInAWindow) {
    LogCapture cap(kBleTarget);
    BleChurnLedger l;
    const BleIdentity a = ident(1);
    EXPECT_EQ(l.record_churn(a, 0), std::make_pair(1u, false));
    EXPECT_EQ(l.record_churn(a, 300000), std::make_pair(2u, false));
    EXPECT_EQ(l.record_churn(a, 300001), std::make_pair(1u, false)) << "past the window: anew";
    l.record_churn(a, 300002);
    EXPECT_EQ(l.record_churn(a, 300003), std::make_pair(3u, true));
    EXPECT_EQ(l.hold_until_ms(), 420003u);

    const BleAddress rpa = addr(0x400000000001);
    // The hold covers 420002 and ends at 420003.
    EXPECT_TRUE(l.is_held("ble_0", rpa, BleAddressKind::RandomResolvable, kFallback, 420002));
    // With the kind Unknown, the address decides. The 0x40… address is held, while the 0xC0… one
    // below is not.
    EXPECT_TRUE(l.is_held("ble_0", rpa, BleAddressKind::Unknown, kFallback, 400000));
    EXPECT_FALSE(l.is_held("ble_0", rpa, BleAddressKind::RandomResolvable, kFallback, 420003));
    // Only fallback dials are held, and only to peers whose address changes.
    EXPECT_FALSE(l.is_held("ble_0", rpa, BleAddressKind::RandomResolvable, kLowerAddress, 400000));
    EXPECT_FALSE(
        l.is_held("ble_0", rpa, BleAddressKind::RandomResolvable, kPeripheralOnly, 400000));
    EXPECT_FALSE(l.is_held("ble_0", rpa, BleAddressKind::Public, kFallback, 400000));
    EXPECT_FALSE(
        l.is_held("ble_0", addr(0xC00000000001), BleAddressKind::Unknown, kFallback, 400000));
    // Several checks return held, but only the first, at 420002, is logged.
    auto held = events_of(cap, "BLE_CHURN_LEDGER");
    ASSERT_EQ(held.size(), 1u) << "once per hold";
    EXPECT_EQ(held[0].fields,
              (std::vector<std::pair<std::string, std::string>>{{"iface", "ble_0"},
                                                                {"state", "held"},
                                                                {"run", "3"},
                                                                {"until_ms", "420003"},
                                                                {"now_ms", "420002"}}));
    // Still inside the window begun at 300001, this loss makes run 4. It arms a fresh hold that
    // applies at 500001 and is logged again.
    l.record_churn(a, 500000);
    EXPECT_TRUE(l.is_held("ble_0", rpa, BleAddressKind::RandomResolvable, kFallback, 500001));
    EXPECT_EQ(events_of(cap, "BLE_CHURN_LEDGER").size(), 2u) << "again for a later hold";
}

// Public, static, and Unknown-kind losses at a static-looking address are not counted, so no slot
// is taken.
TEST(ChurnLedger, NotesOnlyPeersWhoseAddressChanges) {
    LogCapture cap(kBleTarget);
    BleChurnLedger l;
    const BleIdentity a = ident(2);
    for (int i = 0; i < 3; ++i) {
        l.note_churn("ble_0", a, addr(0x100000000001), BleAddressKind::Public, "replaced", i);
        l.note_churn("ble_0", a, addr(0xC00000000001), BleAddressKind::RandomStatic, "replaced", i);
        l.note_churn("ble_0", a, addr(0xC00000000001), BleAddressKind::Unknown, "replaced", i);
    }
    EXPECT_FALSE(l.hold_until_ms());
    EXPECT_FALSE(l.slots()[0].occupied);
    for (int i = 0; i < 3; ++i)
        l.note_churn("ble_0", a, addr(0x400000000001), BleAddressKind::RandomResolvable,
                     "expiry_central", 10 + i);
    const auto armed = events_of(cap, "BLE_CHURN_LEDGER");
    ASSERT_EQ(armed.size(), 1u);
    EXPECT_EQ(armed[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                   {"iface", "ble_0"},
                                   {"state", "armed"},
                                   {"identity", "02000000000000000000000000000000"},
                                   {"run", "3"},
                                   {"reason", "expiry_central"},
                                   {"window_ms", "300000"},
                                   {"cooldown_ms", "120000"}}));
    // The third noted loss, at 12, arms the hold until 12 + 120000.
    EXPECT_EQ(l.hold_until_ms(), 120012u);

    // A ledger built with 0 as its last argument counts nothing.
    BleChurnLedger off(300000, 120000, 0);
    EXPECT_EQ(off.record_churn(a, 0), std::make_pair(0u, false));
}

// The ledger has eight slots. Refreshing ident(3) at 200 leaves slot 7 (seen at 93) the oldest, so
// ident(9) takes it with a fresh run of 1.
TEST(ChurnLedger, NinthIdentityTakesTheLeastRecentlySeenSlot) {
    BleChurnLedger l;
    for (std::uint8_t i = 0; i < 8; ++i)
        l.record_churn(ident(i), 100 - i);  // slot 7 is the least recently seen
    l.record_churn(ident(3), 200);
    l.record_churn(ident(9), 300);
    EXPECT_EQ(l.slots()[7].identity, ident(9));
    EXPECT_EQ(l.slots()[7].run, 1u);
    EXPECT_EQ(l.slots()[3].identity, ident(3));
}

// extend keeps the later of the current deadline and now + duration. At now 3000 that is 5000 vs
// 4000, so 5000 stays. At now 5000 it is 6000.
TEST(PeerMaps, BackoffsAndKindsArePruned) {
    DialBackoff b;
    b.set(addr(1), 1000, 4000);
    b.extend(addr(1), 1000, 3000);
    EXPECT_EQ(b.until(addr(1)), 5000u);
    b.extend(addr(1), 1000, 5000);
    EXPECT_EQ(b.until(addr(1)), 6000u);
    b.set(addr(2), 0, 100);
    // ~0 - 1 + 120000 would overflow, so the deadline saturates.
    b.set(addr(3), ~0ULL - 1, 120000);
    EXPECT_EQ(b.until(addr(3)), ~0ULL) << "saturates";
    b.set(addr(3), 0, 0);
    EXPECT_TRUE(b.blocks(addr(1), 5999));
    // A backoff blocks only while now is before its deadline.
    EXPECT_FALSE(b.blocks(addr(1), 6000));
    EXPECT_FALSE(b.blocks(addr(3), 0));
    // prune drops entries whose deadline is at or before now. At 100 that is address 2 (100) and
    // address 3 (0). At 6000 it is address 1.
    b.prune(100);
    EXPECT_EQ(b.size(), 1u);
    b.prune(6000);
    EXPECT_EQ(b.size(), 0u);

    BleLinkTable table(kOwn, {}, 4);
    table.insert_link(ident(1), addr(1), BleRole::Central, 23, 0);
    AddressKinds k;
    k.set(addr(1), BleAddressKind::RandomResolvable);
    k.set(addr(2), BleAddressKind::Public);
    EXPECT_EQ(k.get(addr(2)), BleAddressKind::Public);
    EXPECT_EQ(k.get(addr(3)), BleAddressKind::Unknown);
    // Pruning keeps only kinds of addresses with a link in the table: address 1 stays, address 2
    // goes.
    k.prune(table);
    EXPECT_EQ(k.size(), 1u);
    EXPECT_EQ(k.get(addr(1)), BleAddressKind::RandomResolvable);
}

TEST(PeerMaps, LastDecisionsKeepTheMostRecentlySeen) {
    LastDecisions d;
    const ScanOutcome o{true, kLowerAddress, 0x08, true, 0, std::nullopt};
    // record returns true when the address's outcome is new, and false when it repeats the stored
    // one.
    EXPECT_TRUE(d.record(addr(1000), o));
    EXPECT_FALSE(d.record(addr(1000), o));
    for (std::uint64_t k = 0; k < 300; ++k)
        d.record(addr(k), o);
    EXPECT_EQ(d.size(), LastDecisions::kCapacity);
    // Filling past capacity evicts the least recently seen addresses, address 0 first.
    EXPECT_FALSE(d.find(addr(0))) << "least recently seen out";
    EXPECT_TRUE(d.find(addr(299)));
    EXPECT_TRUE(d.record(addr(0), o)) << "an evicted address is logged once more";
    // Seeing an address keeps it.
    d.record(addr(100), o);
    for (std::uint64_t k = 2000; k < 2255; ++k)
        d.record(addr(k), o);
    EXPECT_TRUE(d.find(addr(100)));
}

// The sighting handling: the main task's state around one handle_sighting call.
struct SightingFixture : ::testing::Test {
    BleSettings settings;
    BleLinkTable table{kOwn, {}, 4};
    ScanWindow window;
    DialQueue queue{99};
    DialBackoff backoff;
    BleChurnLedger churn;
    LastDecisions last;
    std::vector<BleAddress> dialled;
    DialStarter start = [this](const BleAddress& a, InitiationDecision) { dialled.push_back(a); };
    // Our address sits in the middle: peers below us wait for us unless we fall back.
    BleAddress own = addr(0x800000000000);

    // Each call builds the context from the fixture's members, so window, queue, backoff, ledger
    // and logged decisions carry over between sightings.
    SightingResult see(const BleEvent::Sighting& s, std::uint64_t now) {
        SightingContext ctx{"ble_4", settings, own,   table, window,
                            queue,   backoff,  churn, last,  start};
        return handle_sighting(ctx, s, now);
    }
    // A sighting flagged as ours, with a public address, -60 dBm and optional manufacturer data.
    static BleEvent::Sighting peer(std::uint64_t key, std::optional<std::int16_t> rssi = -60,
                                   std::optional<Bytes> mfr = std::nullopt) {
        return {addr(key), true, BleAddressKind::Public, rssi, std::move(mfr)};
    }
};

TEST_F(SightingFixture, DecisionIsLoggedWhenItChanges) {
    LogCapture cap(kBleTarget);
    const std::uint64_t up = 0x900000000001;
    // This peer's address is above ours, so we initiate. The log shows caps as the second byte in
    // decimal (0x1C = 28) and the hint as the last four bytes. The repeat at 10 is not logged
    // again.
    EXPECT_EQ(see(peer(up, -60, Bytes{3, 0x1C, 1, 2, 3, 4}), 0), SightingResult::Offered);
    EXPECT_EQ(see(peer(up, -60, Bytes{3, 0x1C, 1, 2, 3, 4}), 10), SightingResult::Offered);
    auto d = events_of(cap, "BLE_SCAN_DECISION");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].fields,
              (std::vector<std::pair<std::string, std::string>>{{"addr", "900000000001"},
                                                                {"caps", "28"},
                                                                {"caps_record", "true"},
                                                                {"free_slots", "2"},
                                                                {"hint", "01020304"},
                                                                {"initiate", "true"},
                                                                {"rule", "initiate_lower_address"},
                                                                {"pref", "permitted"}}));
    // A changed hint, then changed caps, then no manufacturer data each change the decision and
    // are logged, making 4. With no data, caps, free slots and hint read "unknown".
    see(peer(up, -60, Bytes{3, 0x1C, 1, 2, 3, 5}), 20);
    see(peer(up, -60, Bytes{3, 0x1A, 1, 2, 3, 5}), 30);
    see(peer(up, -60), 40);
    d = events_of(cap, "BLE_SCAN_DECISION");
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(field(d[3], "caps"), "unknown");
    EXPECT_EQ(field(d[3], "free_slots"), "unknown");
    EXPECT_EQ(field(d[3], "hint"), "unknown");
    // A peripheral-only peer that has room is one that cannot dial us.
    see(peer(0x100000000001, -60, Bytes{3, 0x0B}), 50);
    d = events_of(cap, "BLE_SCAN_DECISION");
    EXPECT_EQ(field(d.back(), "pref"), "cannot_dial_us");
    EXPECT_EQ(field(d.back(), "rule"), "initiate_peer_peripheral_only");
    // Not ours, or no RSSI: nothing at all.
    EXPECT_EQ(see({addr(5), false, BleAddressKind::Public, -60, std::nullopt}, 60),
              SightingResult::NotOurs);
    EXPECT_EQ(see(peer(5, std::nullopt), 60), SightingResult::NoRssi);
    // The two early returns log nothing, so only the peripheral-only decision was added: 4 + 1.
    EXPECT_EQ(events_of(cap, "BLE_SCAN_DECISION").size(), 5u);
}

TEST_F(SightingFixture, InitiateOnlyList) {
    LogCapture cap(kBleTarget);
    // One listed address and one identity prefix, making 2 entries.
    settings.initiate_only = {BlePeerEntry::address(addr(0x900000000001)),
                              BlePeerEntry::identity_prefix({9, 9, 9, 9})};
    // An unlisted address with no hint to match is refused and logged with the list size.
    EXPECT_EQ(see(peer(0x900000000002), 0), SightingResult::NotAllowed);
    const auto n = events_of(cap, "BLE_DIAL_NOT_ALLOWED");
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(
        n[0].fields,
        (std::vector<std::pair<std::string, std::string>>{
            {"iface", "ble_4"}, {"addr", "900000000002"}, {"hint", "unknown"}, {"listed", "2"}}));
    EXPECT_EQ(see(peer(0x900000000001), 0), SightingResult::Offered);
    // The advertised hint 09090909 matches the listed prefix, so the peer is allowed.
    EXPECT_EQ(see(peer(0x900000000003, -60, Bytes{3, 0x10, 9, 9, 9, 9}), 0),
              SightingResult::Offered);
    // A peer that waits for us is not refused: there is nothing to dial.
    EXPECT_EQ(see(peer(0x100000000001), 0), SightingResult::NotDialled);
    EXPECT_EQ(events_of(cap, "BLE_DIAL_NOT_ALLOWED").size(), 1u);
}

TEST_F(SightingFixture, DialConditions) {
    const std::uint64_t up = 0x900000000001;
    settings.min_rssi = -85;
    // min_rssi is inclusive: -86 is refused, -85 offered.
    EXPECT_EQ(see(peer(up, -86), 0), SightingResult::NotDialled);
    EXPECT_EQ(see(peer(up, -85), 0), SightingResult::Offered);
    // No room at the peer: never dialled, whatever the decision.
    EXPECT_EQ(see(peer(up + 1, -60, Bytes{3, 0x09}), 0), SightingResult::NotDialled);
    EXPECT_EQ(see(peer(up + 1, -60, Bytes{3, 0x08}), 0), SightingResult::NotDialled);
    // Already in the window? It may be offered again; in the queue or dialled: not.
    close_scan_window("ble_4", window, table, queue, backoff, 3000, start);
    ASSERT_EQ(queue.entries.size(), 1u);
    EXPECT_EQ(see(peer(up), 3001), SightingResult::NotDialled);
    // Backed off.
    backoff.set(addr(up + 2), 0, 5000);
    // At 5000 the backoff no longer blocks.
    EXPECT_EQ(see(peer(up + 2), 4999), SightingResult::NotDialled);
    EXPECT_EQ(see(peer(up + 2), 5000), SightingResult::Offered);
    // A link with the peer's hint, its address, or an unidentified central at its address.
    table.insert_link(ident(7, 7), addr(0x700000000000), BleRole::Peripheral, 23, 0);
    EXPECT_EQ(see(peer(up + 3, -60, Bytes{3, 0x10, 7, 0, 0, 0}), 6000), SightingResult::NotDialled);
    // A central's write from up+4 makes an unidentified link at that address.
    table.on_central_write(addr(up + 4), 23, Bytes(8, 1), 6000);
    EXPECT_EQ(see(peer(up + 4), 6000), SightingResult::NotDialled);
    // While one central-role link exists no second dial starts.
    table.insert_link(ident(8), addr(up + 5), BleRole::Central, 23, 0);
    EXPECT_EQ(see(peer(up + 6), 6000), SightingResult::NotDialled);
}

// The idle timer counts from 0. Up to 29999 a peer below us is only waited for, and at 30001
// fallback begins with after_ms 30001.
TEST_F(SightingFixture, FallbackAfterThirtySecondsIdle) {
    LogCapture cap(kBleTarget);
    const std::uint64_t down = 0x100000000001;  // lower than us: we wait for it
    EXPECT_EQ(see(peer(down), 0), SightingResult::NotDialled);
    EXPECT_EQ(see(peer(down), 29999), SightingResult::NotDialled);
    // A sighting without RSSI changes nothing, not even the timer.
    see(peer(down, std::nullopt), 30000);
    EXPECT_EQ(see(peer(down), 30001), SightingResult::Offered);
    auto f = events_of(cap, "BLE_SCAN_FALLBACK");
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].fields, (std::vector<std::pair<std::string, std::string>>{
                               {"iface", "ble_4"}, {"after_ms", "30001"}}));
    EXPECT_EQ(field(events_of(cap, "BLE_SCAN_DECISION").back(), "pref"), "fallback");
    see(peer(down + 1), 30002);
    // The fallback event is logged once while fallback stays on.
    EXPECT_EQ(events_of(cap, "BLE_SCAN_FALLBACK").size(), 1u) << "not again while up";
    // The window closes with a fallback choice and queues it: activity, the flag drops.
    close_scan_window("ble_4", window, table, queue, backoff, 33001, start);
    ASSERT_EQ(queue.entries.size(), 1u);
    // The window opened at 30001 closes at 33001. The sighting at 33002, not the close, sets
    // last_activity_ms and turns fallback off, so the peer below us is waited for again.
    EXPECT_EQ(see(peer(down + 2), 33002), SightingResult::NotDialled);
    EXPECT_FALSE(window.fallback().fallback);
    EXPECT_EQ(window.fallback().last_activity_ms, 33002u);
}

TEST_F(SightingFixture, ChurnHoldStopsFallbackDialsOnly) {
    // Three losses noted at 30000 arm a hold until 150000.
    LogCapture cap(kBleTarget);
    for (int i = 0; i < 3; ++i)
        churn.note_churn("ble_4", ident(3), addr(0x400000000009), BleAddressKind::RandomResolvable,
                         "replaced", 30000);
    BleEvent::Sighting rpa = peer(0x400000000001);
    rpa.address_kind = BleAddressKind::RandomResolvable;
    // Forty seconds idle makes this peer below us a fallback candidate, which the hold refuses.
    // The second refusal adds no further ledger event.
    EXPECT_EQ(see(rpa, 40000), SightingResult::NotDialled);
    EXPECT_EQ(see(rpa, 40001), SightingResult::NotDialled);
    EXPECT_EQ(events_of(cap, "BLE_CHURN_LEDGER").size(), 2u) << "armed, then held once";
    BleEvent::Sighting up = peer(0x900000000001);
    up.address_kind = BleAddressKind::RandomResolvable;
    // A peer above us is a lower-address dial, which the hold does not touch.
    EXPECT_EQ(see(up, 40002), SightingResult::Offered);
}

}  // namespace
}  // namespace vorlane_std::interfaces::ble
