// The BLE link table on a manual clock: admission, replacement, the identity write,
// reassembly with held fragments, transmit plans, keepalives, expiry and the link events.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/src/framing/ble.hpp"
#include "std/src/interfaces/ble/links/links.hpp"
#include "std/tests/ble_test_util.hpp"
#include "std/tests/log_capture.hpp"

namespace vorlane_std::interfaces::ble {
namespace {

using fixtures::addr;
using fixtures::bytes_of;
using fixtures::frame;
using fixtures::ident;
using vorlane_core::Bytes;
using vorlane_core::framing::ble_fragment;
using Outcome = CentralWriteOutcome;

std::vector<Bytes> cut(const Bytes& f, std::size_t mtu) {
    return *ble_fragment(f, mtu);
}

template <class T>
bool is(const Outcome& o) {
    return std::holds_alternative<T>(o.value);
}
template <class T>
bool is(const LinkAdmission& a) {
    return std::holds_alternative<T>(a.value);
}

using fixtures::kOwn;

using log_events::events_of;

TEST(BleLinkTable, LimitsFollowMaxLinks) {
    const std::pair<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> cases[] = {
        {0, {1, 1}}, {1, {1, 1}}, {2, {2, 1}}, {4, {4, 3}}};
    for (auto [max, limits] : cases) {
        BleLinkTable t(kOwn, {}, max);
        EXPECT_EQ(t.max_links(), limits.first) << max;
        EXPECT_EQ(t.max_peripheral_links(), limits.second) << max;
    }
}

TEST(BleLinkTable, AdmissionRefusals) {
    BleLinkTable t(kOwn, {}, 4);
    // Three peripheral-role links fill the incoming places; the fourth place is the central's.
    for (std::uint8_t i = 1; i <= 3; ++i)
        ASSERT_TRUE(is<LinkAdmission::Added>(
            t.insert_link(ident(i), addr(i), BleRole::Peripheral, 185, 0)));
    EXPECT_EQ(t.free_slots(), 0);
    EXPECT_TRUE(is<LinkAdmission::LimitReached>(
        t.insert_link(ident(4), addr(4), BleRole::Peripheral, 185, 0)));
    EXPECT_TRUE(
        is<LinkAdmission::Added>(t.insert_link(ident(5), addr(5), BleRole::Central, 185, 0)));
    // Our own identity is refused as such, full table or not.
    EXPECT_TRUE(
        is<LinkAdmission::SelfLink>(t.insert_link(kOwn, addr(6), BleRole::Central, 185, 0)));
    EXPECT_EQ(t.links().size(), 4u);

    // One central-role link at a time, whatever max_links allows.
    BleLinkTable wide(kOwn, {}, 10);
    ASSERT_TRUE(
        is<LinkAdmission::Added>(wide.insert_link(ident(1), addr(1), BleRole::Central, 23, 0)));
    EXPECT_TRUE(is<LinkAdmission::LimitReached>(
        wide.insert_link(ident(2), addr(2), BleRole::Central, 23, 0)));
    EXPECT_EQ(wide.free_slots(), 9);
}

TEST(BleLinkTable, KeepRuleOnOneIdentity) {
    const BleIdentity peer = ident(0x60);  // above ours: a central-role link wins ties
    struct Case {
        const char* name;
        BleRole old_role;
        std::uint64_t old_mtu;
        BleRole new_role;
        std::uint64_t new_mtu;
        std::uint64_t at;
        bool replaced;
        KeepRule rule;
    };
    const Case cases[] = {
        {"two peripheral: newer replaces", BleRole::Peripheral, 185, BleRole::Peripheral, 23, 10,
         true, KeepRule::SameRole},
        {"two central: older stays", BleRole::Central, 23, BleRole::Central, 185, 10, false,
         KeepRule::SameRole},
        {"silent old link abandoned", BleRole::Central, 23, BleRole::Central, 23, 30000, true,
         KeepRule::Abandoned},
        {"29999 ms is not abandoned", BleRole::Central, 23, BleRole::Central, 23, 29999, false,
         KeepRule::SameRole},
        {"bigger peripheral payload beats an unnegotiated central", BleRole::Peripheral, 247,
         BleRole::Central, 517, 10, false, KeepRule::DurerizMtu},
        {"equal payloads: the central wins for a greater peer", BleRole::Peripheral, 23,
         BleRole::Central, 185, 10, true, KeepRule::DurerizIdentity},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BleLinkTable t(kOwn, {}, 4);
        ASSERT_TRUE(
            is<LinkAdmission::Added>(t.insert_link(peer, addr(1), c.old_role, c.old_mtu, 0)));
        const LinkAdmission a = t.insert_link(peer, addr(2), c.new_role, c.new_mtu, c.at);
        ASSERT_EQ(t.links().size(), 1u);
        if (c.replaced) {
            const auto* added = std::get_if<LinkAdmission::Added>(&a.value);
            ASSERT_TRUE(added && added->replaced);
            EXPECT_EQ(added->replaced->rule, c.rule);
            EXPECT_EQ(added->replaced->address, addr(1));
            EXPECT_EQ(added->replaced->old_role, c.old_role);
            EXPECT_EQ(added->replaced->old_silence_ms, c.at);
            EXPECT_FALSE(added->replaced->old_data_silence_ms);
            EXPECT_EQ(t.links()[0].address, addr(2));
        } else {
            const auto* dup = std::get_if<LinkAdmission::Duplicate>(&a.value);
            ASSERT_TRUE(dup);
            EXPECT_EQ(dup->rule, c.rule);
            EXPECT_EQ(dup->old_payload, mtu_payload(c.old_mtu));
            EXPECT_EQ(dup->new_payload,
                      c.new_role == BleRole::Central ? 20 : mtu_payload(c.new_mtu));
            EXPECT_EQ(t.links()[0].address, addr(1));
        }
    }
}

// A replacement the limits then refuse must not cost the working link: it stays, and nothing
// is reported as replaced (the caller could never report it down).
TEST(BleLinkTable, RefusedReplacementKeepsTheOldLink) {
    BleLinkTable t(kOwn, {}, 2);
    const BleIdentity a = ident(0x61), b = ident(0x62);
    ASSERT_TRUE(is<LinkAdmission::Added>(t.insert_link(a, addr(1), BleRole::Peripheral, 185, 0)));
    ASSERT_TRUE(is<LinkAdmission::Added>(t.insert_link(b, addr(2), BleRole::Central, 185, 0)));
    // a's link is silent enough to be replaced, but the one central-role place is taken.
    const LinkAdmission r = t.insert_link(a, addr(3), BleRole::Central, 185, 40000);
    EXPECT_EQ(r, (LinkAdmission{LinkAdmission::LimitReached{}}));
    ASSERT_EQ(t.links().size(), 2u);
    EXPECT_EQ(t.links()[0].identity, a);
    EXPECT_EQ(t.links()[0].address, addr(1));

    // With the old link counted out the same admission fits: a peripheral-role newcomer
    // replacing a peripheral-role link in a full incoming side.
    BleLinkTable full(kOwn, {}, 2);
    ASSERT_TRUE(
        is<LinkAdmission::Added>(full.insert_link(a, addr(1), BleRole::Peripheral, 185, 0)));
    const LinkAdmission ok = full.insert_link(a, addr(4), BleRole::Peripheral, 185, 5);
    const auto* added = std::get_if<LinkAdmission::Added>(&ok.value);
    ASSERT_TRUE(added && added->replaced);
    EXPECT_EQ(full.links().size(), 1u);
    EXPECT_EQ(full.links()[0].address, addr(4));
}

TEST(BleLinkTable, IdentityWrite) {
    const BleIdentity a = ident(0x0a, 1);
    BleLinkTable t(kOwn, {}, 4);
    // Data before the identity is not taken; the central is remembered as unidentified.
    EXPECT_TRUE(is<Outcome::UnknownPeer>(t.on_central_write(addr(1), 185, frame(20), 0)));
    EXPECT_TRUE(is<Outcome::Ignored>(t.on_central_write(addr(1), 185, frame(3), 5)));
    ASSERT_EQ(t.unidentified().size(), 1u);
    EXPECT_EQ(t.unidentified()[0].seen_ms, 0u);
    EXPECT_TRUE(is<Outcome::Ignored>(t.on_central_write(addr(2), 185, frame(4), 5)));
    EXPECT_EQ(t.unidentified().size(), 2u) << "a keepalive also marks a central";

    const Outcome o = t.on_central_write(addr(1), 185, bytes_of(a), 10);
    EXPECT_EQ(o, (Outcome{Outcome::Identified{std::nullopt, a}}));
    EXPECT_FALSE(t.is_unidentified(addr(1)));
    ASSERT_NE(t.find(addr(1), BleRole::Peripheral), nullptr);
    EXPECT_EQ(t.find(addr(1), BleRole::Peripheral)->mtu, 185u);
    // Once linked, 16 bytes are data like any other.
    EXPECT_TRUE(is<Outcome::FragmentError>(t.on_central_write(addr(1), 185, bytes_of(a), 11)));

    // The write socket's MTU replaces the link's when above 22.
    t.on_central_write(addr(1), 22, frame(2), 12);
    EXPECT_EQ(t.find(addr(1), BleRole::Peripheral)->mtu, 185u);
    t.on_central_write(addr(1), 247, frame(2), 12);
    EXPECT_EQ(t.find(addr(1), BleRole::Peripheral)->mtu, 247u);

    // A central refused by a limit is refused as such.
    BleLinkTable one(kOwn, {}, 1);
    ASSERT_TRUE(
        is<LinkAdmission::Added>(one.insert_link(ident(9), addr(9), BleRole::Peripheral, 23, 0)));
    EXPECT_EQ(one.on_central_write(addr(1), 23, bytes_of(a), 0),
              (Outcome{Outcome::AdmissionRefused{LinkAdmission::LimitReached{}}}));
    EXPECT_EQ(one.on_central_write(addr(1), 23, bytes_of(kOwn), 0),
              (Outcome{Outcome::AdmissionRefused{LinkAdmission::SelfLink{}}}));
}

TEST(BleLinkTable, AcceptOnlyList) {
    const BleIdentity a = ident(0x0a, 1);
    const std::vector<BlePeerEntry> peers = {BlePeerEntry::identity_prefix({0x0a, 0, 0, 0}),
                                             BlePeerEntry::address(addr(7))};
    BleLinkTable t(kOwn, peers, 4);
    EXPECT_TRUE(is<Outcome::Identified>(t.on_central_write(addr(1), 23, bytes_of(a), 0)));
    EXPECT_TRUE(is<Outcome::Identified>(t.on_central_write(addr(7), 23, bytes_of(ident(0x0b)), 0)));

    LogCapture cap(kBleTarget);
    const BleIdentity stranger = ident(0x0c, 2);
    const Outcome o = t.on_central_write(addr(8), 23, bytes_of(stranger), 0);
    ASSERT_EQ(o, (Outcome{Outcome::AdmissionRefused{NotListed{}}}));
    log_link_refused("ble_0", std::get<Outcome::AdmissionRefused>(o.value).reason,
                     BleRole::Peripheral, stranger, addr(8), t.peers().size());
    const auto ev = events_of(cap, "BLE_LINK_NOT_ADMITTED");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                {"iface", "ble_0"},
                                {"peer", "0c000000"},
                                {"identity", "0c000000000000000000000000000002"},
                                {"addr", "000000000008"},
                                {"role", "peripheral"},
                                {"listed", "2"},
                                {"action", "disconnect"}}));
    EXPECT_EQ(t.links().size(), 2u);
}

// One peer may hold a link in each role under one address: its writes to our RX belong to the
// peripheral-role link, its notifications to the central-role one, and each end of a link
// removes that link only.
TEST(BleLinkTable, LinksAreMatchedByAddressAndRole) {
    BleLinkTable t(kOwn, {}, 4);
    const BleIdentity a = ident(0x61), b = ident(0x62);
    ASSERT_TRUE(is<LinkAdmission::Added>(t.insert_link(a, addr(1), BleRole::Central, 23, 0)));
    // Another identity over the same address (a peer that changed its identity, or a second
    // node behind the address): admitted in the other role.
    ASSERT_TRUE(is<Outcome::Identified>(t.on_central_write(addr(1), 185, bytes_of(b), 0)));

    const Bytes f = frame(100);
    const auto central_frags = cut(f, 23);
    const auto peripheral_frags = cut(f, 185);
    // The central-role link gets its notifications, interleaved with RX writes.
    for (std::size_t i = 0; i < central_frags.size(); ++i) {
        const Outcome o = t.on_fragment(addr(1), BleRole::Central, central_frags[i], 1);
        if (i + 1 < central_frags.size()) {
            EXPECT_TRUE(is<Outcome::Pending>(o));
        } else {
            EXPECT_EQ(o, (Outcome{Outcome::WholeMessage{f}}));
        }
        if (i == 0) {
            EXPECT_EQ(t.on_central_write(addr(1), 185, peripheral_frags[0], 1),
                      (Outcome{Outcome::WholeMessage{f}}));
        }
    }
    EXPECT_EQ(t.find(addr(1), BleRole::Central)->mtu, 23u)
        << "RX writes leave the central-role link alone";

    // A refused dial's end must not take the peripheral-role link with it.
    t.on_central_write(addr(9), 23, frame(10), 0);
    EXPECT_FALSE(t.remove_central_link(addr(2)));
    ASSERT_EQ(t.remove_central_link(addr(1)), (RemovedLink{a, addr(1), BleRole::Central}));
    EXPECT_EQ(t.remove_central_link(addr(1)), std::nullopt);
    ASSERT_EQ(t.links().size(), 1u);
    EXPECT_EQ(t.links()[0].role, BleRole::Peripheral);
    EXPECT_EQ(t.remove_peripheral_link(addr(1)), (RemovedLink{b, addr(1), BleRole::Peripheral}));

    // Removing a peripheral-role link forgets the address as unidentified; a central-role one
    // does not.
    EXPECT_TRUE(t.is_unidentified(addr(9)));
    t.remove_central_link(addr(9));
    EXPECT_TRUE(t.is_unidentified(addr(9)));
    t.remove_peripheral_link(addr(9));
    EXPECT_FALSE(t.is_unidentified(addr(9)));
}

struct LinkFixture : ::testing::Test {
    BleLinkTable t{kOwn, {}, 4};
    const BleIdentity peer = ident(0x61);
    void SetUp() override {
        ASSERT_TRUE(
            is<LinkAdmission::Added>(t.insert_link(peer, addr(1), BleRole::Peripheral, 23, 0)));
    }
    Outcome write(const Bytes& b, std::uint64_t now = 1) {
        return t.on_central_write(addr(1), 23, b, now);
    }
    std::vector<RxAbandonReport> abandons() { return t.take_rx_abandons(); }
};

TEST_F(LinkFixture, KeepaliveWriteOnlyTouchesLastSeen) {
    EXPECT_TRUE(is<Outcome::Ignored>(write(frame(3), 700)));
    EXPECT_EQ(t.links()[0].last_seen_ms, 700u);
    EXPECT_FALSE(t.links()[0].last_data_ms);
    EXPECT_TRUE(is<Outcome::FragmentError>(write(frame(5), 800)));
    EXPECT_EQ(t.links()[0].last_data_ms, 800u);
}

TEST_F(LinkFixture, MiddleBeforeFirstIsHeldAndCompletes) {
    const Bytes f = frame(40);
    const auto fr = cut(f, 23);  // 3 fragments
    EXPECT_TRUE(is<Outcome::Pending>(write(fr[1])));
    EXPECT_TRUE(t.links()[0].held_fragment);
    EXPECT_TRUE(is<Outcome::Pending>(write(fr[0])));
    EXPECT_FALSE(t.links()[0].held_fragment);
    EXPECT_EQ(write(fr[2]), (Outcome{Outcome::WholeMessage{f}}));
    EXPECT_TRUE(abandons().empty());
}

TEST_F(LinkFixture, HeldFragmentOfAnotherMessageIsDiscarded) {
    const auto fr = cut(frame(40), 23);        // 3 fragments
    const auto other = cut(frame(20, 5), 23);  // 2 fragments
    EXPECT_TRUE(is<Outcome::Pending>(write(fr[1])));
    EXPECT_TRUE(is<Outcome::Pending>(write(other[0])));
    EXPECT_EQ(t.links()[0].extra_lost, 1u);
    EXPECT_EQ(abandons(), (std::vector<RxAbandonReport>{{peer, 1, 1}}));
    EXPECT_EQ(write(other[1]), (Outcome{Outcome::WholeMessage{frame(20, 5)}}));

    LogCapture cap(kBleTarget);
    EXPECT_TRUE(is<Outcome::Pending>(write(fr[1])));
    EXPECT_TRUE(is<Outcome::Pending>(write(fr[0])));     // takes the held one: nothing lost
    EXPECT_TRUE(is<Outcome::Pending>(write(other[0])));  // abandons the message of three
    log_rx_abandons("ble_3", t);
    const auto ev = events_of(cap, "BLE_RX_ABANDON");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].fields,
              (std::vector<std::pair<std::string, std::string>>{
                  {"iface", "ble_3"}, {"peer", "61000000"}, {"lost", "1"}, {"total", "2"}}));
    EXPECT_TRUE(t.rx_abandons().empty());
}

// Fragments carry no message number: the tail of a message whose head was lost must not be
// stitched into the next message of the same length.
TEST_F(LinkFixture, StaleTailIsNeverStitchedIntoTheNextMessage) {
    // Two-fragment messages whose first fragments are lost, then whole ones.
    for (std::uint8_t i = 0; i < 3; ++i)
        EXPECT_TRUE(is<Outcome::FragmentError>(write(cut(frame(20, i), 23)[1])));
    EXPECT_FALSE(t.links()[0].held_fragment) << "a last fragment is not set aside";
    for (std::uint8_t i = 3; i < 6; ++i) {
        const auto fr = cut(frame(20, i), 23);
        EXPECT_TRUE(is<Outcome::Pending>(write(fr[0])));
        EXPECT_EQ(write(fr[1]), (Outcome{Outcome::WholeMessage{frame(20, i)}}));
    }

    // A refused fragment resets a message of three; its middle is set aside, then its last
    // discards it, and the following messages come through whole.
    const auto x = cut(frame(40, 7), 23);
    EXPECT_TRUE(is<Outcome::Pending>(write(x[0])));
    EXPECT_TRUE(is<Outcome::FragmentError>(write(Bytes{1, 0, 0, 0, 200, 9})));
    EXPECT_TRUE(is<Outcome::Pending>(write(x[1])));
    EXPECT_TRUE(is<Outcome::FragmentError>(write(x[2])));
    for (std::uint8_t i = 8; i < 11; ++i) {
        const auto y = cut(frame(40, i), 23);
        EXPECT_TRUE(is<Outcome::Pending>(write(y[0])));
        EXPECT_TRUE(is<Outcome::Pending>(write(y[1])));
        EXPECT_EQ(write(y[2]), (Outcome{Outcome::WholeMessage{frame(40, i)}}));
    }

    // A message truncated after a middle fragment leaves it set aside; the next message's own
    // middle replaces it before its last fragment completes it.
    const auto z = cut(frame(40, 12), 23);
    EXPECT_TRUE(is<Outcome::FragmentError>(write(Bytes{1, 0, 0, 0, 200, 9})));
    EXPECT_TRUE(is<Outcome::Pending>(write(z[1])));
    const auto w = cut(frame(40, 13), 23);
    EXPECT_TRUE(is<Outcome::Pending>(write(w[0])));
    EXPECT_TRUE(is<Outcome::Pending>(write(w[1])));
    EXPECT_EQ(write(w[2]), (Outcome{Outcome::WholeMessage{frame(40, 13)}}));
}

// Fragments after the first may come in any order: a later one ahead of the one expected is
// taken, and the message completes when the gap is filled.
TEST_F(LinkFixture, LaterFragmentAheadOfTheExpectedOneIsTaken) {
    const Bytes f = frame(60);
    const auto fr = cut(f, 23);  // 4 fragments
    EXPECT_TRUE(is<Outcome::Pending>(write(fr[0])));
    EXPECT_TRUE(is<Outcome::Pending>(write(fr[2])));
    EXPECT_TRUE(is<Outcome::Pending>(write(fr[3])));
    EXPECT_FALSE(t.links()[0].held_fragment);
    EXPECT_EQ(write(fr[1]), (Outcome{Outcome::WholeMessage{f}}));
    EXPECT_TRUE(abandons().empty());
}

TEST_F(LinkFixture, RefusedFirstFragmentsCountTheirLoss) {
    const auto fr = cut(frame(40), 23);
    EXPECT_TRUE(is<Outcome::Pending>(write(fr[0])));
    // A first fragment with a total beyond one frame is refused and resets the message.
    EXPECT_TRUE(is<Outcome::FragmentError>(write(Bytes{1, 0, 0, 0, 200, 9})));
    EXPECT_EQ(abandons(), (std::vector<RxAbandonReport>{{peer, 1, 1}}));
    // A middle fragment with nothing under way is set aside for one more try.
    EXPECT_TRUE(is<Outcome::Pending>(write(fr[1])));
    EXPECT_TRUE(t.links()[0].held_fragment);
}

// Whoever cut them, for whatever ATT MTU, a link takes the fragments of a full frame.
TEST_F(LinkFixture, TakesFragmentsCutForAnyMtu) {
    const Bytes f = frame(vorlane_core::kMtu);
    for (std::size_t mtu : {23u, 24u, 185u, 247u, 512u, 517u}) {
        const auto fr = cut(f, mtu);
        Outcome last;
        for (const Bytes& x : fr)
            last = write(x);
        EXPECT_EQ(last, (Outcome{Outcome::WholeMessage{f}})) << mtu;
    }
    EXPECT_TRUE(abandons().empty());
    // Fragments for a larger MTU than BLE has are refused.
    EXPECT_TRUE(is<Outcome::FragmentError>(write(cut(Bytes(600, 1), 518)[0])));
}

TEST(BleLinkTable, TransmitPlans) {
    BleLinkTable t(kOwn, {}, 4);
    const BleIdentity p23 = ident(0x61), p185 = ident(0x62), c = ident(0x63);
    t.insert_link(p185, addr(2), BleRole::Peripheral, 185, 0);
    t.insert_link(c, addr(3), BleRole::Central, 100000, 0);
    t.insert_link(p23, addr(1), BleRole::Peripheral, 23, 0);
    const Bytes f = frame(200);

    TxPlan flood = t.plan_tx(f, std::nullopt);
    EXPECT_EQ(flood.kind, TxPlan::Kind::Flood);
    EXPECT_EQ(flood.shared_fragments, cut(f, 23)) << "cut for the smallest notify MTU";
    ASSERT_EQ(flood.per_link.size(), 1u);
    EXPECT_EQ(flood.per_link[0].first, addr(3));
    // A figure beyond BLE's largest ATT MTU is cut as an attribute value's longest.
    EXPECT_EQ(flood.per_link[0].second, cut(f, 515));

    TxPlan to_p = t.plan_tx(f, p185);
    EXPECT_EQ(to_p.kind, TxPlan::Kind::RoutePeripheral);
    EXPECT_EQ(to_p.shared_fragments, cut(f, 23)) << "a notification reaches every central";
    EXPECT_TRUE(to_p.per_link.empty());
    EXPECT_EQ(to_p.destination, p185);

    TxPlan to_c = t.plan_tx(f, c);
    EXPECT_EQ(to_c.kind, TxPlan::Kind::RouteCentral);
    EXPECT_TRUE(to_c.shared_fragments.empty());
    ASSERT_EQ(to_c.per_link.size(), 1u);

    TxPlan miss = t.plan_tx(f, ident(0x70));
    EXPECT_EQ(miss.kind, TxPlan::Kind::RouteMiss);
    EXPECT_TRUE(miss.shared_fragments.empty() && miss.per_link.empty());

    BleLinkTable empty(kOwn, {}, 4);
    TxPlan none = empty.plan_tx(f, std::nullopt);
    EXPECT_EQ(none.kind, TxPlan::Kind::Flood);
    EXPECT_TRUE(none.shared_fragments.empty() && none.per_link.empty());

    // A frame that no fragment total can carry goes nowhere.
    TxPlan huge = t.plan_tx(Bytes(65536 * 15, 0), std::nullopt);
    EXPECT_EQ(huge.kind, TxPlan::Kind::RouteMiss);
    EXPECT_TRUE(huge.shared_fragments.empty() && huge.per_link.empty());
}

// Two stacks at the largest ATT MTU: no fragment is longer than an attribute value (512
// bytes), and a frame of several fragments crosses to the other side's table whole, both ways.
TEST(BleLinkTable, FragmentsNeverPassAnAttributeValueAndLongFramesCross) {
    BleLinkTable serving(kOwn, {}, 4);
    BleLinkTable dialling(ident(0x64), {}, 4);
    serving.insert_link(ident(0x64), addr(4), BleRole::Peripheral, 517, 0);
    // The dialling side reads 517 as its characteristic's MTU and keeps 5 back.
    dialling.insert_link(kOwn, addr(5), BleRole::Central, 512, 0);
    for (std::size_t n : std::array<std::size_t, 5>{500, 507, 508, 1200, kBleMaxFrameLen}) {
        SCOPED_TRACE(n);
        const Bytes f = frame(n, static_cast<std::uint8_t>(n));
        const TxPlan down = serving.plan_tx(f, std::nullopt);
        const TxPlan up = dialling.plan_tx(f, std::nullopt);
        ASSERT_EQ(up.per_link.size(), 1u);
        // 507 payload bytes a fragment at 517 (cut as 515), 504 at 512.
        EXPECT_EQ(down.shared_fragments.size(), (n + 506) / 507);
        EXPECT_EQ(up.per_link[0].second.size(), (n + 503) / 504);
        for (const auto* fragments : {&down.shared_fragments, &up.per_link[0].second}) {
            Outcome last;
            for (const Bytes& x : *fragments) {
                EXPECT_LE(x.size(), vorlane_core::framing::kBleAttMaxValue);
                last = fragments == &down.shared_fragments
                           ? dialling.on_fragment(addr(5), BleRole::Central, x, 1)
                           : serving.on_central_write(addr(4), 517, x, 1);
            }
            EXPECT_EQ(last, (Outcome{Outcome::WholeMessage{f}}));
        }
    }
    EXPECT_TRUE(serving.rx_abandons().empty() && dialling.rx_abandons().empty());
}

TEST(BleLinkTable, KeepalivesAndExpiry) {
    BleLinkTable t(kOwn, {}, 4);
    t.insert_link(ident(1), addr(1), BleRole::Peripheral, 23, 0);
    t.insert_link(ident(2), addr(2), BleRole::Peripheral, 23, 10000);
    t.insert_link(ident(3), addr(3), BleRole::Central, 23, 5000);
    t.on_central_write(addr(20), 23, frame(8), 100);

    KeepalivesDue k = t.keepalives_due(14999);
    EXPECT_FALSE(k.notify_due);
    EXPECT_TRUE(k.central.empty());
    k = t.keepalives_due(15000);
    EXPECT_TRUE(k.notify_due);
    EXPECT_TRUE(k.central.empty());
    for (const BleLink& l : t.links()) {
        if (l.role == BleRole::Peripheral) {
            EXPECT_EQ(l.keepalive_ms, 15000u) << "restarted together";
        }
    }
    k = t.keepalives_due(20000);
    EXPECT_FALSE(k.notify_due);
    EXPECT_EQ(k.central, std::vector<BleAddress>{addr(3)});
    EXPECT_TRUE(t.keepalives_due(20001).central.empty());

    // The clock may lie behind a stored time: the difference is 0, never a wrap.
    EXPECT_TRUE(t.expire(0).links.empty());
    ExpiryResult e = t.expire(30099);
    EXPECT_TRUE(e.links.empty());
    EXPECT_TRUE(e.unidentified.empty());
    e = t.expire(30100);
    EXPECT_EQ(e.unidentified, std::vector<BleAddress>{addr(20)});
    e = t.expire(44999);
    EXPECT_TRUE(e.links.empty());
    e = t.expire(45000);
    EXPECT_EQ(e.links, (std::vector<ExpiredLink>{{ident(1), addr(1), BleRole::Peripheral}}));
    e = t.expire(55000);
    EXPECT_EQ(e.links, (std::vector<ExpiredLink>{{ident(2), addr(2), BleRole::Peripheral},
                                                 {ident(3), addr(3), BleRole::Central}}));
    EXPECT_TRUE(t.links().empty());
}

TEST(BleLinkTable, FreeSlotsStayWithinAByte) {
    BleLinkTable big(kOwn, {}, 1000);
    EXPECT_EQ(big.free_slots(), 255);
    BleLinkTable small(kOwn, {}, 2);
    EXPECT_EQ(small.free_slots(), 1);
    small.insert_link(ident(1), addr(1), BleRole::Central, 23, 0);
    EXPECT_EQ(small.free_slots(), 1);
    small.insert_link(ident(2), addr(2), BleRole::Peripheral, 23, 0);
    EXPECT_EQ(small.free_slots(), 0);
}

TEST(BleLinkTable, LinkEvents) {
    LogCapture cap(kBleTarget);
    const BleIdentity a = ident(0xab, 0xcd);
    const BleAddress at = addr(0xAABBCCDDEEFF);
    log_link_up("ble_1", a, at, BleRole::Central, 185);
    log_link_down("ble_1", {a, at, BleRole::Peripheral}, "timeout");
    log_link_refused("ble_1", LinkAdmission{LinkAdmission::SelfLink{}}, BleRole::Central, a, at, 0);
    log_link_refused(
        "ble_1",
        LinkAdmission{LinkAdmission::Duplicate{std::nullopt, 12, 20, 182, KeepRule::SameRole}},
        BleRole::Peripheral, a, at, 0);
    log_link_refused("ble_1", LinkAdmission{LinkAdmission::Added{}}, BleRole::Central, a, at, 0);
    log_link_refused("ble_1", LinkAdmission{LinkAdmission::LimitReached{}}, BleRole::Central, a, at,
                     0);
    log_link_replaced(
        "ble_1", a, at, BleRole::Central,
        ReplacedLink{7, a, 30000, addr(1), 244, 20, BleRole::Peripheral, KeepRule::Abandoned});

    using Fields = std::vector<std::pair<std::string, std::string>>;
    const auto ev = cap.events();
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[0].kind, "BLE_LINK_UP");
    EXPECT_EQ(ev[0].fields, (Fields{{"iface", "ble_1"},
                                    {"peer", "ab000000"},
                                    {"addr", "aabbccddeeff"},
                                    {"role", "central"},
                                    {"mtu", "185"}}));
    EXPECT_EQ(ev[1].kind, "BLE_LINK_DOWN");
    EXPECT_EQ(ev[1].fields, (Fields{{"iface", "ble_1"},
                                    {"peer", "ab000000"},
                                    {"role", "peripheral"},
                                    {"reason", "timeout"}}));
    EXPECT_EQ(ev[2].kind, "BLE_LINK_SELF");
    EXPECT_EQ(ev[2].fields, (Fields{{"addr", "aabbccddeeff"}, {"action", "disconnect"}}));
    EXPECT_EQ(ev[3].kind, "BLE_LINK_DUP");
    EXPECT_EQ(ev[3].fields, (Fields{{"iface", "ble_1"},
                                    {"peer", "ab000000"},
                                    {"addr", "aabbccddeeff"},
                                    {"action", "refuse"},
                                    {"rule", "same_role"},
                                    {"origin", "incoming"},
                                    {"old_mtu", "20"},
                                    {"new_mtu", "182"},
                                    {"old_silence_ms", "12"},
                                    {"old_data_silence_ms", "never"}}));
    EXPECT_EQ(ev[4].kind, "BLE_LINK_REPLACED");
    EXPECT_EQ(ev[4].fields, (Fields{{"iface", "ble_1"},
                                    {"peer", "ab000000"},
                                    {"addr", "aabbccddeeff"},
                                    {"rule", "abandoned"},
                                    {"origin", "outgoing"},
                                    {"old_role", "peripheral"},
                                    {"old_mtu", "244"},
                                    {"new_mtu", "20"},
                                    {"old_silence_ms", "30000"},
                                    {"old_data_silence_ms", "7"}}));
    EXPECT_EQ(cap.count("BLE ble_1: link limit reached, rejecting aabbccddeeff"), 1u);
    EXPECT_EQ(cap.count("BLE "), 1u) << "no other message";
}

}  // namespace
}  // namespace vorlane_std::interfaces::ble
