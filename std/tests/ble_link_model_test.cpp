// A model of the BLE main task's handlers over the link table, driven by random admissions,
// writes, notifications, removals, sightings and expiries from 8 addresses in both roles on a
// moving clock. A shadow list of the links the handlers reported up checks that the table and
// the reports agree: every link that came up goes down exactly once, and nothing goes down
// that never came up.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "core/src/framing/ble.hpp"
#include "std/src/interfaces/ble/links/links.hpp"

namespace vorlane_std::interfaces::ble {
namespace {

using vorlane_core::Bytes;
using Outcome = CentralWriteOutcome;

constexpr std::size_t kAddresses = 8;
constexpr std::size_t kIdentities = 6;
constexpr std::size_t kMtus[] = {23, 24, 100, 185, 247, 517};

// A link as the handlers reported it up.
using Live = RemovedLink;

// One frame a peer is sending over one link, fragment by fragment.
struct Sending {
    Bytes frame;
    std::vector<Bytes> fragments;
    std::size_t next = 0;
};

class Model {
public:
    explicit Model(std::uint64_t seed) : rng_(seed), table_(own_, {}, rng_() % 5), queue_(rng_()) {
        for (std::size_t i = 0; i < kIdentities; ++i) {
            identities_[i][0] = static_cast<std::uint8_t>(0x10 + i);
            identities_[i][15] = static_cast<std::uint8_t>(seed);
        }
    }

    void run(int steps) {
        for (int i = 0; i < steps; ++i) {
            step();
            check();
            if (::testing::Test::HasFatalFailure()) return;
        }
        EXPECT_EQ(ups_ - downs_, shadow_.size());
        EXPECT_GT(ups_, 0u);
    }

private:
    BleAddress address() { return address_from_key(0xA00000000000 + rng_() % kAddresses); }
    // Now and then our own, which is never admitted.
    const BleIdentity& identity() {
        return rng_() % 16 == 0 ? own_ : identities_[rng_() % kIdentities];
    }
    std::uint64_t mtu() { return kMtus[rng_() % std::size(kMtus)]; }

    void up(const BleIdentity& id, const BleAddress& a, BleRole role,
            const std::optional<ReplacedLink>& replaced) {
        if (replaced) down({replaced->identity, replaced->address, replaced->old_role});
        ASSERT_TRUE(std::none_of(shadow_.begin(), shadow_.end(),
                                 [&](const Live& l) { return l.identity == id; }));
        shadow_.push_back({id, a, role});
        ++ups_;
        kinds_.set(a, static_cast<BleAddressKind>(rng_() % 4));
        sending_.erase({address_key(a), role});
    }

    void down(const Live& l) {
        auto it = std::find(shadow_.begin(), shadow_.end(), l);
        ASSERT_NE(it, shadow_.end()) << "a link went down that was not up";
        shadow_.erase(it);
        ++downs_;
        churn_.note_churn("ble_m", l.identity, l.address, kinds_.get(l.address), "replaced", now_);
    }

    void refused(const BleAddress& a, std::uint64_t ms) { backoff_.set(a, now_, ms); }

    void admitted(const LinkAdmission& adm, const BleIdentity& id, const BleAddress& a,
                  BleRole role) {
        if (const auto* added = std::get_if<LinkAdmission::Added>(&adm.value))
            up(id, a, role, added->replaced);
        else
            refused(a,
                    std::holds_alternative<LinkAdmission::LimitReached>(adm.value) ? 5000 : 120000);
    }

    // The next fragment of the frame a peer is sending over (a, role).
    ByteView next_fragment(const BleAddress& a, BleRole role) {
        Sending& s = sending_[{address_key(a), role}];
        if (s.next == s.fragments.size()) {
            s.frame.resize(rng_() % (vorlane_core::kMtu + 1));
            for (auto& b : s.frame)
                b = static_cast<std::uint8_t>(rng_());
            s.fragments = *vorlane_core::framing::ble_fragment(s.frame, mtu());
            s.next = 0;
        }
        return s.fragments[s.next++];
    }

    void received(const Outcome& o, const BleAddress& a, BleRole role) {
        if (const auto* m = std::get_if<Outcome::WholeMessage>(&o.value)) {
            // Only whole frames of that link's sender come out, never a mix of two.
            const auto key = std::make_pair(address_key(a), role);
            EXPECT_EQ(m->message, sending_[key].frame);
            ++messages_;
        }
    }

    void step() {
        const BleAddress a = address();
        switch (rng_() % 10) {
            case 0: {  // a dial's GATT set-up reached the peer's identity
                const BleIdentity& id = identity();
                queue_.finish_dial(a, now_);
                admitted(table_.insert_link(id, a, BleRole::Central, mtu(), now_), id, a,
                         BleRole::Central);
                break;
            }
            case 1: {  // a central's identity write
                const BleIdentity& id = identity();
                const Outcome o =
                    table_.on_central_write(a, mtu(), ByteView(id.data(), id.size()), now_);
                if (const auto* i = std::get_if<Outcome::Identified>(&o.value)) {
                    up(i->identity, a, BleRole::Peripheral, i->replaced);
                } else if (const auto* r = std::get_if<Outcome::AdmissionRefused>(&o.value)) {
                    refused(a, std::holds_alternative<LinkAdmission::LimitReached>(r->reason)
                                   ? 5000
                                   : 120000);
                }
                break;
            }
            case 2:
            case 3: {  // a central writes a fragment
                const ByteView f = next_fragment(a, BleRole::Peripheral);
                const Outcome o = table_.on_central_write(a, mtu(), f, now_);
                if (const auto* i = std::get_if<Outcome::Identified>(&o.value))
                    up(i->identity, a, BleRole::Peripheral, i->replaced);
                else
                    received(o, a, BleRole::Peripheral);
                break;
            }
            case 4: {  // a dialled peer notifies a fragment
                received(table_.on_fragment(a, BleRole::Central, next_fragment(a, BleRole::Central),
                                            now_),
                         a, BleRole::Central);
                break;
            }
            case 5: {  // noise: keepalives and writes no reassembler takes
                Bytes junk(rng_() % 24);
                for (auto& b : junk)
                    b = static_cast<std::uint8_t>(rng_());
                if (!junk.empty()) junk[0] = static_cast<std::uint8_t>(4 + rng_() % 252);
                if (junk.size() == kIdentityWriteLen) junk.push_back(0);
                const Outcome o = rng_() % 2 ? table_.on_central_write(a, mtu(), junk, now_)
                                             : table_.on_fragment(a, BleRole::Central, junk, now_);
                EXPECT_FALSE(std::holds_alternative<Outcome::WholeMessage>(o.value));
                break;
            }
            case 6:  // a central's write socket closed
                if (auto r = table_.remove_peripheral_link(a)) down(*r);
                break;
            case 7:  // a central link task ended
                queue_.finish_dial(a, now_);
                if (auto r = table_.remove_central_link(a)) down(*r);
                backoff_.extend(a, now_, 5000);
                break;
            case 8: {  // a sighting, often from an address never seen before
                BleEvent::Sighting s;
                s.address = rng_() % 2 ? a : address_from_key(rng_() & 0xFFFFFFFFFFFF);
                s.has_service = rng_() % 8 != 0;
                s.address_kind = static_cast<BleAddressKind>(rng_() % 4);
                s.rssi = static_cast<std::int16_t>(-100 + static_cast<int>(rng_() % 60));
                s.manufacturer_data = Bytes{3, static_cast<std::uint8_t>(rng_()), 1, 2, 3, 4};
                SightingContext ctx{"ble_m", settings_, own_address_, table_, window_,
                                    queue_,  backoff_,  churn_,       last_,  start_};
                handle_sighting(ctx, s, now_);
                break;
            }
            case 9:  // time passes; the housekeeping tick
                now_ += rng_() % 20000;
                tick();
                break;
        }
        table_.take_rx_abandons();
    }

    void tick() {
        table_.keepalives_due(now_);
        const ExpiryResult e = table_.expire(now_);
        for (const ExpiredLink& l : e.links) {
            down(l);
            backoff_.set(l.address, now_, 5000);
        }
        close_scan_window("ble_m", window_, table_, queue_, backoff_, now_, start_);
        backoff_.prune(now_);
        kinds_.prune(table_);
        EXPECT_LE(kinds_.size(), table_.links().size());
        EXPECT_LE(backoff_.size(), kAddresses);
    }

    void check() {
        // The table holds exactly the links reported up and not yet down.
        std::vector<Live> in_table;
        for (const BleLink& l : table_.links())
            in_table.push_back({l.identity, l.address, l.role});
        auto sorted = [](std::vector<Live> v) {
            std::sort(v.begin(), v.end(), [](const Live& x, const Live& y) {
                return std::tie(x.identity, x.address, x.role) <
                       std::tie(y.identity, y.address, y.role);
            });
            return v;
        };
        ASSERT_EQ(sorted(in_table), sorted(shadow_));

        std::set<BleIdentity> ids;
        for (const Live& l : in_table)
            ids.insert(l.identity);
        ASSERT_EQ(ids.size(), in_table.size()) << "one link per identity";
        ASSERT_LE(table_.count(BleRole::Central), 1u);
        ASSERT_LE(table_.count(BleRole::Peripheral), table_.max_peripheral_links());
        ASSERT_LE(table_.links().size(), table_.max_links());
        ASSERT_LE(table_.unidentified().size(), kAddresses);
        for (const BleLink& l : table_.links())
            ASSERT_GE(l.mtu, 23u);
        ASSERT_LE(last_.size(), LastDecisions::kCapacity);
        ASSERT_LE(queue_.entries.size(), DialQueue::kMaxEntries);
        ASSERT_LE(window_.occupied(), kScanWindowSlots);
    }

    std::mt19937_64 rng_;
    // All zero: no identity of the model starts with 0.
    BleIdentity own_{};
    BleAddress own_address_ = address_from_key(0xA00000000004);
    std::array<BleIdentity, kIdentities> identities_{};
    BleSettings settings_;
    BleLinkTable table_;
    ScanWindow window_;
    DialQueue queue_;
    DialBackoff backoff_;
    BleChurnLedger churn_;
    LastDecisions last_;
    AddressKinds kinds_;
    DialStarter start_ = [](const BleAddress&, InitiationDecision) {};
    std::map<std::pair<std::uint64_t, BleRole>, Sending> sending_;
    std::vector<Live> shadow_;
    std::uint64_t now_ = 0;
    std::size_t ups_ = 0;
    std::size_t downs_ = 0;
    std::size_t messages_ = 0;

public:
    std::size_t messages() const { return messages_; }
};

TEST(BleLinkModel, RandomTrafficKeepsTableAndReportsInStep) {
    std::size_t messages = 0;
    for (std::uint64_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE(seed);
        Model m(seed);
        m.run(1500);
        if (HasFatalFailure()) return;
        messages += m.messages();
    }
    EXPECT_GT(messages, 0u) << "frames got through";
}

}  // namespace
}  // namespace vorlane_std::interfaces::ble
