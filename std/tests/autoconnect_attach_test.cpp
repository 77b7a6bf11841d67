// Attaching discovered interfaces: the access code a discovered interface carries and the
// fail-closed refusals, Gateway mode, the addresses a record may point auto-connect at (as a
// literal and through a name), and a name that does not resolve counting as a failed attempt.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "std/src/autoconnect/address_policy.hpp"
#include "std/src/driver/autoconnect_attach.hpp"
#include "std/src/driver/loop_handle.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/tcp_test_util.hpp"
#include "std/tests/temp_dir.hpp"

namespace vorlane_std::test {
namespace {

using autoconnect::BoundedKeySet;
using autoconnect::TargetPolicy;
using discovery::DiscoveredInterface;
using driver::AttachContext;
using vorlane_core::IfacSettings;
using vorlane_core::InterfaceId;
using vorlane_core::log::Level;

DiscoveredInterface server_record(std::string name, std::string host, std::uint16_t port) {
    DiscoveredInterface r;
    r.type = "TCPServerInterface";
    r.transport = true;
    r.name = std::move(name);
    r.reachable_on = std::move(host);
    r.port = port;
    r.discovery_hash = autoconnect::endpoint_key(r.name, std::nullopt);
    return r;
}

// Derives settings from a network name only, with no key. Tests compare identity hashes, so two
// calls with one name must give the same identity.
IfacSettings ifac(std::string_view network) {
    return *IfacSettings::derive(network, std::nullopt, 16);
}

// What the loop would lend an attach, on an executor of the test's own.
struct Attacher {
    // Supplies the executor on which the attached interfaces' client tasks run.
    IoThread io;
    driver::LoopChannels channels = driver::make_loop_channels();
    driver::InterfaceBuildContext build{
        .executor = io.executor(),
        .next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(40),
        .interface_channel = channels.senders.new_interfaces,
        .reconnected_notice = channels.senders.reconnected,
        .connected_notice = channels.senders.synthesize_tunnel,
        .ble_notice = channels.senders.peer_events,
    };
    // Shared by every attach from this object. The tests expect a refusal to be logged once,
    // however many times the same record is attached.
    BoundedKeySet refused;
    std::set<InterfaceId> autoconnected;
    // Maps a record's discovery hash to the access code of the interface its announce was heard
    // on. A record with no entry counts as not heard on IFAC.
    discovery::SharedHearingIfac hearing =
        std::make_shared<sync_ext::TrackedMutex<discovery::HearingIfac>>();
    // Passed to every attach. It decides which target addresses are refused, using allow_private
    // and this host's listed addresses.
    std::shared_ptr<TargetPolicy> policy;
    // Names looked up through the injected resolver, and what it answers.
    std::shared_ptr<std::atomic<int>> lookups = std::make_shared<std::atomic<int>>(0);
    std::optional<asio::ip::tcp::endpoint> resolves_to;

    explicit Attacher(bool allow_private = true,
                      std::vector<asio::ip::address> own = {asio::ip::make_address("198.51.100.9")})
        : policy(std::make_shared<TargetPolicy>(allow_private, std::move(own))) {}

    std::optional<InterfaceId> attach(const DiscoveredInterface& r, bool runs_ifac = false,
                                      bool gateway = false) {
        AttachContext c{build,  hearing,   refused, autoconnected,
                        policy, runs_ifac, gateway, lookup()};
        return driver::attach_discovered_interface(c, "autoconnect/" + r.name, *r.reachable_on,
                                                   static_cast<std::uint16_t>(*r.port), r);
    }
    // Captures the shared counter and a copy of the answer. Each call bumps the counter, so tests
    // can wait for the client task to resolve.
    driver::AttachLookup lookup() {
        return [lookups = lookups, to = resolves_to](std::string)
                   -> asio::awaitable<
                       std::expected<std::vector<asio::ip::tcp::endpoint>, PlatformIoError>> {
            ++*lookups;
            if (!to) co_return std::unexpected(PlatformIoError::other("no such name"));
            co_return std::vector<asio::ip::tcp::endpoint>{*to};
        };
    }
    // Does not block. It returns nullopt when attach sent no handle, for example on refusal.
    std::optional<interfaces::InterfaceHandle> handed() {
        auto h = channels.receivers.new_interfaces.try_receive();
        if (!h) return std::nullopt;
        return std::move(*h);
    }
};

// Walks choose_discovered_ifac over each combination of record material, hearing code and
// runs_ifac. It then checks which material the chosen settings actually came from.
TEST(AutoconnectAttach, IfacChoiceTable) {
    DiscoveredInterface plain = server_record("p", "h.example", 1);
    DiscoveredInterface advertised = plain;
    advertised.ifac_netname = "theirs";
    DiscoveredInterface keyed = plain;
    keyed.ifac_netkey = "secret";
    const IfacSettings heard = ifac("hearing");
    // An empty source means no access code is expected. The table then checks only refusal and the
    // absence of settings.
    struct Case {
        const DiscoveredInterface* record;
        bool heard_on_ifac;
        bool runs_ifac;
        std::optional<std::string_view> source;  // none: no access code
        bool refused;
    };
    const std::vector<Case> cases{
        // Advertised material wins, even when heard on an interface with an access code.
        {&advertised, true, true, "advertised by the discovered peer", false},
        {&advertised, false, false, "advertised by the discovered peer", false},
        {&keyed, false, true, "advertised by the discovered peer", false},
        // Otherwise the hearing interface's code is inherited.
        {&plain, true, true, "inherited from the hearing interface", false},
        {&plain, true, false, "inherited from the hearing interface", false},
        // Neither, on a node that runs IFAC: refused; on one that does not: none.
        {&plain, false, true, std::nullopt, true},
        {&plain, false, false, std::nullopt, false},
    };
    for (const Case& c : cases) {
        // Heard cases pass the hearing interface's settings; the others pass nullopt.
        const auto choice = driver::choose_discovered_ifac(
            *c.record, c.heard_on_ifac ? std::optional(heard) : std::nullopt, c.runs_ifac);
        EXPECT_EQ(choice.refusal.has_value(), c.refused);
        EXPECT_EQ(choice.settings.has_value(), c.source.has_value());
        if (c.source) {
            EXPECT_EQ(choice.source, *c.source);
        }
    }
    // Advertised material must win over the hearing code, so the identity must match one derived
    // from "theirs", not "hearing".
    const auto from_record = driver::choose_discovered_ifac(advertised, heard, true);
    EXPECT_EQ(from_record.settings->identity.hash(), ifac("theirs").identity.hash());
    const auto inherited = driver::choose_discovered_ifac(plain, heard, true);
    EXPECT_EQ(inherited.settings->identity.hash(), heard.identity.hash());
}

// Uses one Attacher throughout, so ids, the refusal set and the autoconnected set build up across
// steps.
TEST(AutoconnectAttach, HandleCarriesIfacAndModeAndRefusalIsLoggedOnce) {
    LogCapture log("vorlane_std::driver", Level::Info);
    Attacher a;
    DiscoveredInterface heard = server_record("heard", "203.0.113.5", 4242);
    // Registers the record as heard on an IFAC interface before attaching, which makes its access
    // code inherited.
    sync_ext::lock_or_recover(*a.hearing)->insert(heard.discovery_hash, ifac("hearing"));
    // runs_ifac and gateway are both on here, and the handle is expected to carry mode 6.
    const auto id = a.attach(heard, true, true);
    ASSERT_EQ(id, std::optional<InterfaceId>(40));
    auto h = a.handed();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->info.name, "autoconnect/heard");
    EXPECT_EQ(h->info.mode, 6);
    ASSERT_TRUE(h->info.ifac);
    EXPECT_EQ(h->info.ifac->identity.hash(), ifac("hearing").identity.hash());
    EXPECT_TRUE(a.autoconnected.contains(40));
    EXPECT_EQ(log.count("discovery: auto-connect \"autoconnect/heard\" carries IFAC (inherited "
                        "from the hearing interface)"),
              1u);

    // Transport off: Full mode, and no access code on a node without one.
    const auto plain = a.attach(server_record("plain", "203.0.113.6", 4242));
    ASSERT_TRUE(plain);
    auto hp = a.handed();
    ASSERT_TRUE(hp);
    EXPECT_EQ(hp->info.mode, 1);
    EXPECT_FALSE(hp->info.ifac);

    // Fail closed, logged once however often the pass asks.
    const DiscoveredInterface bare = server_record("bare", "203.0.113.7", 4242);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(a.attach(bare, true));
    EXPECT_FALSE(a.handed());
    EXPECT_EQ(log.count("discovery: NOT auto-connecting TCPServerInterface \"bare\" at "
                        "203.0.113.7:4242: this node runs IFAC, but the record advertises none "
                        "and the announce was not heard on an IFAC-protected interface (fail "
                        "closed)"),
              1u);

    // A loop that no longer takes interfaces gets none, and the id is not kept.
    { auto drop = std::move(a.channels.receivers.new_interfaces); }
    // The receiver is gone, so the handle cannot be delivered. Attach returns nothing and "late"
    // stays out of autoconnected, which holds only "heard" and "plain".
    EXPECT_FALSE(a.attach(server_record("late", "203.0.113.8", 4242)));
    EXPECT_EQ(a.autoconnected.size(), 2u);
}

// Each literal is tried twice under the strict policy to check that the refusal is logged once.
// The lax policy must accept all of them, including this host's listed address.
TEST(AutoconnectAttach, AddressLiteralsRefusedUnlessAllowed) {
    const std::vector<std::string> refused{
        "127.0.0.1",   "::1",        "0.0.0.0", "169.254.1.1", "fe80::1",   "10.1.2.3",
        "192.168.0.1", "100.64.0.1", "fd00::1", "172.16.0.1",  "224.0.0.1", "::ffff:127.0.0.1",
        "198.51.100.9"};
    LogCapture log("vorlane_std::driver", Level::Warn);
    Attacher strict(false);
    Attacher lax(true);
    for (const std::string& host : refused) {
        const auto r = server_record("n-" + host, host, 4242);
        EXPECT_FALSE(strict.attach(r)) << host;
        EXPECT_FALSE(strict.attach(r)) << host;
        EXPECT_TRUE(lax.attach(r)) << host;
        EXPECT_EQ(log.count("discovery: NOT auto-connecting TCPServerInterface \"n-" + host +
                            "\" at " + host + ":4242: "),
                  1u)
            << host;
    }
    EXPECT_TRUE(strict.autoconnected.empty());
    // Public addresses pass.
    for (const std::string host : {"203.0.113.1", "2001:db8::1", "172.32.0.1", "100.128.0.1"})
        EXPECT_TRUE(strict.attach(server_record("p-" + host, host, 4242))) << host;

    const std::vector<asio::ip::address> own{asio::ip::make_address("198.51.100.9")};
    // The reason returned names the own-address rule, which is separate from the range checks.
    EXPECT_EQ(autoconnect::refused_address_reason(asio::ip::make_address("198.51.100.9"), own),
              std::optional<std::string_view>("an address of this host"));
    // This host's own addresses are listed (loopback at least).
    const auto mine = autoconnect::host_addresses();
    EXPECT_NE(std::ranges::find(mine, asio::ip::address(asio::ip::address_v4::loopback())),
              mine.end());
}

// The host is a name, so the policy can only be applied after resolution inside the client task.
// The injected resolver points the name at a loopback listener.
TEST(AutoconnectAttach, NameResolvingToLoopbackRefusedInTheClientTask) {
    PlainListener listener;
    const auto to = listener.endpoint();
    // Strict and lax runs each get their own log capture, so refusal counts do not carry over
    // between them.
    for (const bool allow : {false, true}) {
        LogCapture log("vorlane_std::driver", Level::Warn);
        Attacher a(allow);
        a.resolves_to = to;
        const auto r = server_record("named", "loopback.example", listener.port());
        // The attach itself never resolves: it returns the id at once.
        ASSERT_TRUE(a.attach(r));
        auto h = a.handed();
        ASSERT_TRUE(h);
        // Waits for the client task to resolve the name, which happens after attach has returned.
        ASSERT_TRUE(wait_until([&] { return *a.lookups >= 1; }, 10s));
        if (allow) {
            Peer peer = listener.accept();
            EXPECT_TRUE(peer);
            EXPECT_TRUE(wait_until([&] { return h->stats->online.load(); }, 10s));
        } else {
            ASSERT_TRUE(wait_until(
                [&] {
                    return log.count(
                               "discovery: NOT auto-connecting TCPServerInterface "
                               "\"named\" at loopback.example:") == 1;
                },
                10s));
            // Under the strict policy the task must refuse before dialing, so the listener sees no
            // connection and the interface stays offline.
            EXPECT_FALSE(listener.accept(100ms));
            EXPECT_FALSE(h->stats->online.load());
        }
    }
}

// The pass over a real attach: a name that does not resolve stays offline, is dropped after
// 12 s and waits out its back-off.
class AttachingDriver final : public autoconnect::AutoconnectContext {
public:
    explicit AttachingDriver(Attacher& a) : a_(a) {}
    // An id with no kept handle reports offline.
    bool is_interface_online(InterfaceId id) override {
        for (auto& h : handles)
            if (h.info.interface_id == id) return h.stats->online.load();
        return false;
    }
    void queue_detach(InterfaceId id) override { detached.push_back(id); }
    // The name, host and port arguments are ignored; Attacher takes them from the record.
    std::optional<InterfaceId> attach_discovered_interface(const std::string&, const std::string&,
                                                           std::uint16_t,
                                                           const DiscoveredInterface& r) override {
        auto id = a_.attach(r);
        // A handle is kept only when attach delivered one, so a refused attach adds nothing.
        if (auto h = a_.handed()) handles.push_back(std::move(*h));
        return id;
    }
    std::vector<interfaces::InterfaceHandle> handles;
    std::vector<InterfaceId> detached;

private:
    Attacher& a_;
};

// Drives the pass with explicit times. It attaches at 0, sees the interface still offline at 1,
// drops it at 13 after more than 12 s offline, and waits until retry_at before attaching again.
TEST(AutoconnectAttach, UnresolvableNameIsAFailedAttemptThenBackoff) {
    Attacher a(false);
    AttachingDriver d(a);
    autoconnect::AutoconnectState state(1);
    // The strict Attacher has no resolves_to, so every lookup of nx.example fails.
    const std::vector<DiscoveredInterface> records{server_record("nx", "nx.example", 4242)};
    autoconnect::autoconnect_discovered(state, records, d, 0);
    ASSERT_EQ(d.handles.size(), 1u);
    ASSERT_TRUE(wait_until([&] { return *a.lookups >= 1; }, 10s));
    autoconnect::autoconnect_discovered(state, records, d, 1);
    EXPECT_FALSE(d.handles[0].stats->online.load());
    autoconnect::autoconnect_discovered(state, records, d, 13);
    EXPECT_EQ(d.detached, std::vector<InterfaceId>{d.handles[0].info.interface_id});
    // The back-off entry is keyed by host and port, not by the record's name.
    const auto& b = state.backoff.at(autoconnect::endpoint_key("nx.example", 4242));
    EXPECT_EQ(b.attempts, 1u);
    EXPECT_EQ(b.retry_at, 25);
    // At 24, before retry_at, the pass attaches nothing new. At 25 it attaches a second time.
    autoconnect::autoconnect_discovered(state, records, d, 24);
    EXPECT_EQ(d.handles.size(), 1u);
    autoconnect::autoconnect_discovered(state, records, d, 25);
    EXPECT_EQ(d.handles.size(), 2u);
}

}  // namespace
}  // namespace vorlane_std::test
