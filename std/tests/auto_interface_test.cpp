// AutoInterface: group address, host interface choice, discovery, peer table and data path,
// driven directly on sockets bound to ::1 and a manual clock.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/src/log.hpp"
#include "std/src/channel/queue.hpp"
#include "std/src/channel/watch.hpp"
#include "std/src/interfaces/auto_interface/auto_interface.hpp"
#include "std/tests/log_capture.hpp"

namespace vorlane_std {
namespace {

using namespace interfaces::auto_interface;
using namespace std::chrono_literals;
using interfaces::InterfaceHandle;
using interfaces::OutboundFrame;
using vorlane_core::Bytes;
using vorlane_core::ByteView;
using vorlane_core::log::Level;

// Tests the AutoInterface helpers directly, with no real multicast: address and name derivation,
// host interface choice through a fake listing, the duplicate-frame ring, discovery, expiry,
// reverse peering, and the inbound and outbound data paths. Node builds one AutoState with a
// single NIC named "eth0" whose three sockets are bound to ::1. It also keeps the receiving ends
// of the new-interface channel and of the peer-count watch, so tests can read the handles that
// discovery registers. Time is passed in as plain Clock time points, so windows and timeouts are
// checked to the millisecond. v6 turns address text into the raw 16-byte form the API takes, and
// asio throws on text it cannot parse.
Ipv6Bytes v6(const char* text) {
    const auto b = asio::ip::make_address_v6(text).to_bytes();
    Ipv6Bytes out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

// Two lowercase hex digits per byte, so a digest can be compared with a literal; an empty view
// gives an empty string.
std::string hex_of(ByteView b) {
    std::string s;
    for (auto x : b)
        s += fmt::format("{:02x}", x);
    return s;
}

TEST(AutoInterfaceAddress, GroupAddressesAndScopes) {
    // The two groups share every group after the first, so the group id fixes the tail and only
    // the first group changes with address type and scope.
    EXPECT_EQ(
        derive_multicast_address("galden", "link", MulticastAddressType::Temporary)->to_string(),
        "ff12:0:3374:9643:777c:b486:52d2:b4a2");
    EXPECT_EQ(
        derive_multicast_address("galden", "site", MulticastAddressType::Permanent)->to_string(),
        "ff05:0:3374:9643:777c:b486:52d2:b4a2");
    struct Case {
        const char* scope;
        const char* digit;
    };
    // Case is ignored but spaces are not, only the "organisation" spelling is known, and any scope
    // that is not recognised falls back to the link digit "2".
    for (const Case c :
         {Case{"link", "2"}, Case{"admin", "4"}, Case{"Site", "5"}, Case{" site", "2"},
          Case{"organisation", "8"}, Case{"organization", "2"}, Case{"GLOBAL", "e"}, Case{"", "2"}})
        EXPECT_EQ(scope_digit(c.scope), c.digit) << '"' << c.scope << '"';
}

TEST(AutoInterfaceAddress, CanonicalText) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Leading zeros are dropped, hex is lowercased, the longest run of two or more zero groups
    // becomes "::", and an IPv4-mapped address is printed as hex groups rather than dotted quads.
    for (const Case c : {
             Case{"fe80:0000:0000:0000:01c2:03ff:fe04:0506", "fe80::1c2:3ff:fe04:506"},
             Case{"::", "::"},
             Case{"::1", "::1"},
             Case{"1::", "1::"},
             // One zero group is not a run.
             Case{"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
             // On a tie the first run is shortened; otherwise the longest.
             Case{"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
             Case{"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
             Case{"ABCD:EF01::", "abcd:ef01::"},
             Case{"::ffff:1.2.3.4", "::ffff:102:304"},
         })
        EXPECT_EQ(ipv6_text(v6(c.in)), c.out) << c.in;
}

TEST(AutoInterfaceAddress, TokensTagsAndNames) {
    // A 32-byte token, since the expected text has 64 hex digits.
    EXPECT_EQ(hex_of(discovery_token("galden", "fe80::1")),
              "0f878adbccdccba50c27852f98aa876e7e30e06b1fe59316a01e62def5a5768c");
    const auto token = discovery_token("galden", "fe80::1");
    EXPECT_TRUE(token_matches(token, "galden", "fe80::1"));
    EXPECT_FALSE(token_matches(token, "other", "fe80::1"));
    // A token cut to 31 bytes is refused even though its prefix matches.
    EXPECT_FALSE(token_matches(ByteView(token).first(31), "galden", "fe80::1"));
    // The default group gets no tag, so its peer names carry no "#" suffix.
    EXPECT_EQ(group_tag("galden"), std::nullopt);
    EXPECT_EQ(group_tag("mygroup"), "4c687173");
    const auto peer = v6("fe80::1234:5678:9abc:def0");
    // The name holds the last 32 bits of the address as 8 hex digits; the port is added only when
    // it differs from the fourth argument, and the group tag after "#".
    EXPECT_EQ(peer_name("eth0", peer, 42671, 42671, std::nullopt), "auto/eth0/9abcdef0");
    EXPECT_EQ(peer_name("eth0", peer, 4000, 42671, std::nullopt), "auto/eth0/9abcdef0:4000");
    EXPECT_EQ(peer_name("eth0", peer, 42671, 42671, group_tag("mygroup")),
              "auto/eth0/9abcdef0#4c687173");
    // Surrounding spaces and case are ignored, but abbreviations are not accepted.
    EXPECT_EQ(parse_multicast_address_type(" Permanent "), MulticastAddressType::Permanent);
    EXPECT_EQ(parse_multicast_address_type("TEMPORARY"), MulticastAddressType::Temporary);
    EXPECT_EQ(parse_multicast_address_type("perm"), std::nullopt);
}

// ---- host interfaces -------------------------------------------------------------------------

HostInterfaces listing(std::vector<HostAddress> entries) {
    // A fake host listing: each call returns a copy of the same entries.
    HostInterfaces h;
    h.list = [entries]() -> std::expected<std::vector<HostAddress>, PlatformIoError> {
        return entries;
    };
    // A fake index: "noindex" gets 0, and any other name gets its length plus the code of its last
    // character, so "eth0" maps to 4 + '0'.
    h.index_of = [](const std::string& name) -> std::uint32_t {
        if (name == "noindex") return 0;
        return static_cast<std::uint32_t>(name.size() + name.back());
    };
    return h;
}

// One host address; make_address throws on text that does not parse.
HostAddress at(const char* name, const char* address) {
    return {name, asio::ip::make_address(address)};
}

TEST(AutoInterfaceHosts, SelectionRules) {
    // Covers loopback, IPv4 and global addresses, two link-local addresses on one interface,
    // bridge and container interfaces, and an interface with no index.
    const std::vector<HostAddress> host = {
        at("lo", "127.0.0.1"),     at("lo", "::1"),          at("eth0", "10.0.0.2"),
        at("eth0", "2001:db8::2"), at("eth0", "fe80::1"),    at("eth0", "fe80::99"),
        at("wlan0", "fe80::2"),    at("docker0", "fe80::3"), at("veth12ab", "fe80::4"),
        at("br-1234", "fe80::5"),  at("noindex", "fe80::6"), at("noindex", "fe80::7"),
        at("usb0", "fe80::8"),
    };
    // Runs the selection with only the device lists set and returns the chosen names in the order
    // of the listing.
    const auto names = [&](std::optional<std::string> devices, std::optional<std::string> ignored) {
        AutoInterfaceSettings s;
        s.devices = std::move(devices);
        s.ignored_devices = std::move(ignored);
        std::vector<std::string> out;
        for (const auto& c : select_host_interfaces(s, listing(host)))
            out.push_back(c.name);
        return out;
    };
    using V = std::vector<std::string>;
    // The defaults drop loopback, the container and bridge interfaces, and "noindex", which has no
    // index.
    EXPECT_EQ(names({}, {}), (V{"eth0", "wlan0", "usb0"}));
    // The device list is split at commas and the spaces around each name are trimmed.
    EXPECT_EQ(names("eth0, wlan0", {}), (V{"eth0", "wlan0"}));
    EXPECT_EQ(names("eth0, wlan0", "wlan0"), (V{"eth0"}));
    // Container and bridge interfaces stay excluded even when named explicitly.
    EXPECT_EQ(names("docker0,veth12ab,br-1234", {}), V{});
    // Names are matched case-sensitively, and the empty item after the comma selects nothing.
    EXPECT_EQ(names("ETH0,", {}), V{});

    AutoInterfaceSettings s;
    // Only warnings from the interface target are captured, so each line checked below is a
    // warning.
    LogCapture log(std::string(kAutoTarget), Level::Warn);
    const auto chosen = select_host_interfaces(s, listing(host));
    ASSERT_EQ(chosen.size(), 3u);
    // The first link-local address of an interface is the one used.
    EXPECT_EQ(chosen[0].address, v6("fe80::1"));
    // Comes from the fake index_of above.
    EXPECT_EQ(chosen[0].index, 4u + '0');
    // A missing index uses the name up: the second address is not tried.
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "warn vorlane_std::interfaces::auto_interface: Could not get "
                               "interface index for noindex, skipping"});

    // An interface with only an IPv4 address has no link-local IPv6 address, so it is not chosen.
    EXPECT_TRUE(select_host_interfaces(s, listing({at("eth0", "192.168.1.2")})).empty());
    HostInterfaces failing = listing({});
    // A failed listing gives an empty choice and a warning with the error text, not a thrown
    // error.
    failing.list = []() -> std::expected<std::vector<HostAddress>, PlatformIoError> {
        return std::unexpected(PlatformIoError::other("no listing"));
    };
    EXPECT_TRUE(select_host_interfaces(s, failing).empty());
    EXPECT_EQ(log.lines().back(),
              "warn vorlane_std::interfaces::auto_interface: Failed to enumerate network "
              "interfaces: no listing");
}

// ---- duplicate ring --------------------------------------------------------------------------

TEST(AutoInterfaceDuplicates, WindowAndRing) {
    DuplicateRing ring;
    const Clock::time_point t0{};
    const Bytes frame(300, 0x5a);
    EXPECT_FALSE(is_duplicate_frame(ring, frame, t0));
    EXPECT_TRUE(is_duplicate_frame(ring, frame, t0 + 10ms));
    EXPECT_TRUE(is_duplicate_frame(ring, frame, t0 + 749ms));
    // The window closes somewhere between 749 and 800 ms, and a frame seen outside it counts as
    // new.
    EXPECT_FALSE(is_duplicate_frame(ring, frame, t0 + 800ms));
    // Recorded anew at 0.8 s.
    EXPECT_TRUE(is_duplicate_frame(ring, frame, t0 + 1500ms));
    // 48 other frames push it out, even within the window.
    for (std::uint8_t i = 0; i < 48; ++i)
        EXPECT_FALSE(is_duplicate_frame(ring, Bytes{i}, t0 + 900ms));
    // Is not a duplicate, so the frame is recorded again at 1.0 s, and the check below falls
    // within the window of that record.
    EXPECT_FALSE(is_duplicate_frame(ring, frame, t0 + 1000ms));
    // 47 others leave it in.
    for (std::uint8_t i = 100; i < 147; ++i)
        is_duplicate_frame(ring, Bytes{i}, t0 + 1100ms);
    // Together with the 48-frame eviction above, this shows the ring keeps the 48 most recent
    // frames.
    EXPECT_TRUE(is_duplicate_frame(ring, frame, t0 + 1200ms));
}

// ---- discovery and data ----------------------------------------------------------------------

std::unique_ptr<asio::ip::udp::socket> loopback_socket(asio::io_context& io) {
    // Port 0 lets the kernel choose a free port, so sockets in concurrent tests never clash.
    auto s = std::make_unique<asio::ip::udp::socket>(io, asio::ip::udp::v6());
    s->bind({asio::ip::address_v6::loopback(), 0});
    return s;
}

// One AutoState with an AutoNic "eth0" whose sockets sit on ::1.
struct Node {
    explicit Node(std::size_t channel_capacity = 8, std::string group = "galden") {
        // The channel capacity bounds how many unread peer handles can queue before registration
        // is refused; RegistrationRefusedLeavesNoEntry uses a capacity of 1.
        auto [tx, rx] = channel::bounded<InterfaceHandle>(channel_capacity);
        auto [count_tx, count_rx] = channel::watch<std::size_t>(0);
        interfaces_rx = std::make_unique<channel::Receiver<InterfaceHandle>>(std::move(rx));
        peer_count = std::make_unique<channel::WatchReceiver<std::size_t>>(std::move(count_rx));
        AutoInterfaceSettings settings;
        settings.group_id = std::move(group);
        // next_interface_id starts at 100, so the first registered peer gets id 100 and the next
        // gets 101; the tag is empty for the default group.
        state = std::make_unique<AutoState>(
            AutoState{.executor = io.get_executor(),
                      .settings = settings,
                      .unicast_port = 29717,
                      .group_tag = group_tag(settings.group_id),
                      .instance_tag = {1, 2, 3, 4, 5, 6, 7, 8},
                      .next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(100),
                      .interface_channel = std::move(tx),
                      .peer_count = std::move(count_tx)});
        AutoNic nic;
        nic.multicast = loopback_socket(io);
        nic.unicast = loopback_socket(io);
        nic.data = loopback_socket(io);
        nic.name = "eth0";
        nic.index = 1;
        // The token is derived from the NIC's link-local address, not from ::1; discovery
        // validates a token against the sender's address.
        nic.token = discovery_token(settings.group_id, "fe80::1");
        nic.announce = announce_payload(nic.token, state->instance_tag, 42671);
        state->nics.push_back(std::move(nic));
    }

    Bytes packet(const char* from, std::optional<std::uint16_t> port, std::size_t len = 42,
                 const char* group = "galden") const {
        // Layout: bytes 0 to 31 hold the token for `from`, bytes 32 to 39 an instance tag of 0x77
        // that differs from the node's own, and bytes 40 and 41 the port, big end first; shorter
        // packets keep only a prefix.
        Bytes p(len, 0xee);
        const auto token = discovery_token(group, ipv6_text(v6(from)));
        std::copy_n(token.begin(), std::min<std::size_t>(32, len), p.begin());
        if (len >= 40) std::fill_n(p.begin() + 32, 8, 0x77);
        if (len >= 42 && port) {
            p[40] = static_cast<std::uint8_t>(*port >> 8);
            p[41] = static_cast<std::uint8_t>(*port);
        }
        return p;
    }

    void discover(const char* from, std::optional<std::uint16_t> port = std::nullopt,
                  std::size_t len = 42, Clock::time_point now = {}) {
        // A missing port becomes 42671, so the port is left out only when len is below 42; the
        // scope id is 0.
        handle_discovery_packet(*state, packet(from, port.value_or(42671), len), v6(from), 0, now);
    }

    asio::io_context io;
    // Held by pointer so a test can reset it and close the channel while the state still holds its
    // sending end.
    std::unique_ptr<channel::Receiver<InterfaceHandle>> interfaces_rx;
    std::unique_ptr<channel::WatchReceiver<std::size_t>> peer_count;
    std::unique_ptr<AutoState> state;
};

TEST(AutoInterfaceDiscovery, NewPeersAndTheirHandles) {
    Node n;
    LogCapture log(std::string(kOrchestratorTarget), Level::Debug);
    // 32 bytes: the token only, so our own data port.
    n.discover("fe80::2", std::nullopt, 32);
    auto h = n.interfaces_rx->try_receive();
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->info.name, "auto/eth0/00000002");
    EXPECT_EQ(h->info.interface_id, 100u);
    EXPECT_EQ(h->info.hw_mtu, 1196u);
    EXPECT_EQ(h->info.kind, 9);
    EXPECT_EQ(h->info.mode, 1);
    EXPECT_FALSE(h->info.accepts_inbound.has_value());
    EXPECT_TRUE(h->ready->is_ready());
    EXPECT_TRUE(h->stats->online.load());
    EXPECT_EQ(n.peer_count->get(), 1u);
    EXPECT_EQ(log.lines().back(),
              "info vorlane_std::interfaces::auto_interface::orchestrator: AutoInterface: new "
              "peer fe80::2:42671 on eth0 (id=100, name=auto/eth0/00000002)");

    // The same key again only refreshes; another data port is another peer.
    n.discover("fe80::2", 42671, 42, Clock::time_point{} + 3s);
    EXPECT_EQ(n.state->peers.at(PeerKey{v6("fe80::2"), 42671}).last_heard,
              Clock::time_point{} + 3s);
    n.discover("fe80::2", 4000);
    auto h2 = n.interfaces_rx->try_receive();
    ASSERT_TRUE(h2.has_value());
    EXPECT_EQ(h2->info.name, "auto/eth0/00000002:4000");
    EXPECT_EQ(h2->info.interface_id, 101u);
    EXPECT_EQ(n.peer_count->get(), 2u);

    // A 100-byte datagram is read as its first 64 bytes and accepted.
    handle_discovery_packet(*n.state,
                            [&] {
                                // The 36 bytes past the first 64 are padding that the handler
                                // ignores.
                                Bytes p = n.packet("fe80::3", 42671);
                                p.resize(100, 0x11);
                                return p;
                            }(),
                            v6("fe80::3"), 0, {});
    EXPECT_EQ(n.state->peers.size(), 3u);
}

TEST(AutoInterfaceDiscovery, RefusedPacketsChangeNothing) {
    Node n;
    LogCapture log(std::string(kOrchestratorTarget), Level::Debug);
    const auto before = n.state->next_interface_id->load();
    struct Case {
        Bytes bytes;
        const char* from;
        std::string line;
    };
    // Each case is refused at debug level; none registers a peer, takes an interface id, or
    // changes the peer count.
    const std::vector<Case> cases = {
        {Bytes(31, 0xab), "fe80::2",
         "AutoInterface: malformed discovery packet (31 bytes) from fe80::2 on eth0: [ab, ab"},
        {n.packet("fe80::2", 42671, 42, "other"), "fe80::2",
         "AutoInterface: invalid discovery token from fe80::2 on eth0 (len=42"},
        // A valid token for another address than the one it came from.
        {n.packet("fe80::9", 42671), "fe80::2", "AutoInterface: invalid discovery token"},
    };
    for (const Case& c : cases) {
        handle_discovery_packet(*n.state, c.bytes, v6(c.from), 0, {});
        ASSERT_FALSE(log.lines().empty());
        EXPECT_NE(log.lines().back().find(c.line), std::string::npos) << log.lines().back();
        EXPECT_TRUE(log.lines().back().starts_with("debug ")) << log.lines().back();
    }
    EXPECT_TRUE(n.state->peers.empty());
    EXPECT_EQ(n.state->next_interface_id->load(), before);
    EXPECT_FALSE(n.peer_count->has_changed());

    // Our own instance tag: only the echo time of the interface it came in on.
    Bytes own = n.packet("fe80::2", 42671);
    // Overwrites the 0x77 tag with the node's own, so the packet reads as our announcement echoed
    // back.
    std::copy(n.state->instance_tag.begin(), n.state->instance_tag.end(), own.begin() + 32);
    handle_discovery_packet(*n.state, own, v6("fe80::2"), 0, Clock::time_point{} + 5s);
    EXPECT_EQ(n.state->nics[0].last_own_echo, Clock::time_point{} + 5s);
    EXPECT_TRUE(n.state->peers.empty());
}

TEST(AutoInterfaceDiscovery, RegistrationRefusedLeavesNoEntry) {
    for (const bool closed : {false, true}) {
        // A capacity of 1: the first handle is left unread, so it fills the channel.
        Node n(1);
        n.discover("fe80::2");
        ASSERT_EQ(n.state->peers.size(), 1u);
        // Dropping the receiver closes the channel, which changes the refusal and its log text.
        if (closed) n.interfaces_rx.reset();
        LogCapture log(std::string(kOrchestratorTarget), Level::Debug);
        n.discover("fe80::3");
        EXPECT_EQ(n.state->peers.size(), 1u);
        EXPECT_FALSE(n.state->peers.contains(PeerKey{v6("fe80::3"), 42671}));
        EXPECT_EQ(log.lines().back(),
                  closed ? "warn vorlane_std::interfaces::auto_interface::orchestrator: "
                           "AutoInterface: event loop gone, cannot register peer"
                         : "warn vorlane_std::interfaces::auto_interface::orchestrator: "
                           "AutoInterface: new-interface channel full, cannot register peer "
                           "fe80::3:42671");
        if (!closed) {
            EXPECT_EQ(n.peer_count->get(), 1u);
        }
    }
}

TEST(AutoInterfaceDiscovery, PeerBounds) {
    // The channel holds every handle, so only the peer bounds refuse anything.
    Node n(kMaxPeers + 8);
    LogCapture log(std::string(kOrchestratorTarget), Level::Warn);
    // One address with more ports than the per-address bound allows, so the last 3 are refused.
    for (std::uint16_t port = 5000; port < 5000 + kMaxPeersPerAddress + 3; ++port)
        n.discover("fe80::2", port);
    EXPECT_EQ(n.state->peers.size(), kMaxPeersPerAddress);
    // A known peer is still refreshed at the bound.
    n.discover("fe80::2", 5000, 42, Clock::time_point{} + 1s);
    EXPECT_EQ(n.state->peers.at(PeerKey{v6("fe80::2"), 5000}).last_heard, Clock::time_point{} + 1s);
    for (unsigned i = 0; i < kMaxPeers; ++i) {
        // kMaxPeers new addresses, none equal to fe80::2; the entries already held for fe80::2
        // mean the last kMaxPeersPerAddress of them are refused by the total bound.
        const std::string a = fmt::format("fe80::1:{:x}", i);
        n.discover(a.c_str());
    }
    EXPECT_EQ(n.state->peers.size(), kMaxPeers);
    EXPECT_EQ(n.peer_count->get(), kMaxPeers);
    // 3 refused by the address bound, then 4 by the total: warnings at 1, 2, 3, 4.
    EXPECT_EQ(n.state->peer_limit_drops, 3u + kMaxPeersPerAddress);
    // Drops after the fourth are counted but not logged.
    EXPECT_EQ(log.lines().size(), 4u);
    EXPECT_NE(log.lines().back().find("peer limit reached"), std::string::npos);
}

TEST(AutoInterfaceDiscovery, ExpiryAndReversePeering) {
    Node n;
    const Clock::time_point t0{};
    n.discover("::1", 42671, 42, t0);
    auto handle = n.interfaces_rx->try_receive();
    ASSERT_TRUE(handle.has_value());
    // The peer is "::1", so its unicast discovery packets reach a socket of ours.
    asio::ip::udp::socket listener(n.io, asio::ip::udp::v6());
    listener.bind({asio::ip::address_v6::loopback(), 0});
    // Reverse peering sends to the peer's address at the state's unicast port, so pointing that
    // port at the listener lets the test read what was sent.
    n.state->unicast_port = listener.local_endpoint().port();
    n.state->nics[0].index = 0;

    // Drives the coroutine until its completion handler runs, then restarts the context, because
    // run_one_for leaves it stopped once it runs out of work.
    const auto run = [&](Clock::time_point now) {
        bool done = false;
        asio::co_spawn(n.io, reverse_peering(*n.state, now),
                       [&](std::exception_ptr) { done = true; });
        while (!done)
            n.io.run_one_for(1s);
        n.io.restart();
    };
    run(t0 + 5200ms);  // not yet due: exactly the bound
    run(t0 + 5300ms);
    // Only 3.7 s after the send at 5.3 s, so nothing is sent.
    run(t0 + 9000ms);  // due again only 5.2 s after the last
    std::array<std::uint8_t, 64> got{};
    asio::ip::udp::endpoint from;
    listener.non_blocking(true);
    std::error_code ec;
    // Non-blocking, so a missing datagram shows up as an error rather than a hang.
    const auto len = listener.receive_from(asio::buffer(got), from, 0, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(len, 42u);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 42, n.state->nics[0].announce.begin()));
    listener.receive_from(asio::buffer(got), from, 0, ec);
    // Shows that only one announcement was sent across the three runs.
    EXPECT_EQ(ec, asio::error::would_block);
    EXPECT_EQ(n.state->peers.begin()->second.last_reverse, t0 + 5300ms);

    // The peer was last heard at t0, and it is kept when exactly 22 s old; it expires only past
    // that.
    expire_auto_peers(*n.state, t0 + 22s);
    EXPECT_EQ(n.state->peers.size(), 1u);
    LogCapture log(std::string(kOrchestratorTarget), Level::Info);
    expire_auto_peers(*n.state, t0 + 22s + 1ms);
    EXPECT_TRUE(n.state->peers.empty());
    EXPECT_EQ(n.peer_count->get(), 0u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "info vorlane_std::interfaces::auto_interface::orchestrator: "
                               "AutoInterface: peer ::1:42671 on eth0 timed out"});
    // The driver's end of the inbound channel sees it closed.
    EXPECT_TRUE(handle->inbound.is_closed());
}

TEST(AutoInterfaceData, Attribution) {
    Node n;
    n.discover("fe80::5");
    auto h = n.interfaces_rx->try_receive();
    ASSERT_TRUE(h.has_value());
    LogCapture log(std::string(kOrchestratorTarget), Level::Debug);
    const Clock::time_point t0 = Clock::time_point{} + 1s;
    // Another source port of a known address is the same peer.
    const Bytes frame(300, 0x42);
    // Data is attributed by source address alone, so port 50000 still reaches the peer registered
    // for port 42671.
    handle_data_datagram(*n.state, frame, frame.size(), v6("fe80::5"), 50000, t0);
    EXPECT_EQ(h->inbound.try_receive().value(), frame);
    EXPECT_EQ(h->stats->rx_bytes.load(), 300u);
    EXPECT_EQ(n.state->peers.begin()->second.last_heard, t0);
    // The same frame again (another host interface) is passed on once.
    handle_data_datagram(*n.state, frame, frame.size(), v6("fe80::5"), 42671, t0 + 10ms);
    EXPECT_FALSE(h->inbound.try_receive().has_value());
    // Unknown address; empty datagram.
    const Bytes other(20, 1);
    handle_data_datagram(*n.state, other, other.size(), v6("fe80::6"), 42671, t0);
    EXPECT_EQ(log.lines().back(),
              "debug vorlane_std::interfaces::auto_interface::orchestrator: AutoInterface: data "
              "from unknown peer fe80::6, dropping (no discovery yet)");
    // An empty datagram passes nothing on.
    handle_data_datagram(*n.state, {}, 0, v6("fe80::5"), 42671, t0);
    EXPECT_FALSE(h->inbound.try_receive().has_value());
}

TEST(AutoInterfaceData, FullClosedAndOverLong) {
    Node n;
    n.discover("fe80::5");
    auto h = n.interfaces_rx->try_receive();
    ASSERT_TRUE(h.has_value());
    LogCapture log(std::string(kOrchestratorTarget), Level::Debug);
    Clock::time_point now{};
    // Each frame carries its index in its first bytes, so the duplicate ring does not swallow any
    // of them and only the full channel drops the last one.
    for (std::uint32_t i = 0; i < kPeerChannelCapacity + 1; ++i) {
        Bytes f(10, 0);
        std::memcpy(f.data(), &i, sizeof i);
        handle_data_datagram(*n.state, f, f.size(), v6("fe80::5"), 42671, now);
    }
    EXPECT_EQ(h->inbound.len(), kPeerChannelCapacity);
    // rx_bytes counts the frame that the full channel dropped as well.
    EXPECT_EQ(h->stats->rx_bytes.load(), 10u * (kPeerChannelCapacity + 1));
    EXPECT_NE(log.lines().back().find("incoming channel full for fe80::5, dropping packet"),
              std::string::npos);

    // Longer than the buffer: dropped and counted, never passed on cut short.
    const Bytes big(kDataReceiveLen, 7);
    const auto rx_before = h->stats->rx_bytes.load();
    // Drains the channel so the checks below see only new frames.
    while (h->inbound.try_receive()) {
    }
    handle_data_datagram(*n.state, big, kDataReceiveLen + 1, v6("fe80::5"), 42671, now);
    EXPECT_FALSE(h->inbound.try_receive().has_value());
    EXPECT_EQ(h->stats->rx_bytes.load(), rx_before);
    EXPECT_EQ(n.state->oversized_drops, 1u);
    EXPECT_EQ(log.lines().back(),
              "warn vorlane_std::interfaces::auto_interface::orchestrator: AutoInterface: dropped "
              "a datagram of 1197 bytes from fe80::5, longer than 1196 (#1 so far)");
    // The same bytes pass at the exact length, so the oversized drop was not recorded in the
    // duplicate ring.
    handle_data_datagram(*n.state, big, kDataReceiveLen, v6("fe80::5"), 42671, now);
    EXPECT_EQ(h->inbound.try_receive().value().size(), kDataReceiveLen);

    // The driver lets the peer's interface go: the entry goes, and the peer's next discovery
    // packet registers it anew.
    { const InterfaceHandle gone = std::move(*h); }
    // Bytes not sent before, so the duplicate ring cannot hide this datagram and it reaches the
    // closed channel.
    const Bytes f(12, 9);
    handle_data_datagram(*n.state, f, f.size(), v6("fe80::5"), 42671, now);
    EXPECT_TRUE(n.state->peers.empty());
    EXPECT_EQ(n.peer_count->get(), 0u);
    EXPECT_NE(log.lines().back().find("warn"), std::string::npos);
    EXPECT_NE(log.lines().back().find("incoming channel closed for fe80::5"), std::string::npos);
    n.discover("fe80::5", 42671, 42, now + 1s);
    auto again = n.interfaces_rx->try_receive();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->info.name, "auto/eth0/00000005");
    EXPECT_EQ(n.peer_count->get(), 1u);
}

TEST(AutoInterfaceData, SendTaskGoesOnAfterAFailure) {
    asio::io_context io;
    // Shared because the send task takes shared ownership of the data socket.
    auto data = std::shared_ptr<asio::ip::udp::socket>(loopback_socket(io));
    asio::ip::udp::socket receiver(io, asio::ip::udp::v6());
    receiver.bind({asio::ip::address_v6::loopback(), 0});
    auto stats = std::make_shared<interfaces::InterfaceStats>();
    // Frames are queued before the task starts, so it reads both in order.
    auto [tx, rx] = channel::bounded<OutboundFrame>(kPeerChannelCapacity);
    // An oversized datagram fails to send; the frame after it still goes.
    ASSERT_EQ(
        tx.try_send(OutboundFrame{.data = Bytes(70000, 1), .priority = 0, .key = std::nullopt}),
        channel::SendResult::Sent);
    ASSERT_EQ(tx.try_send(OutboundFrame{.data = Bytes(200, 2), .priority = 0, .key = std::nullopt}),
              channel::SendResult::Sent);
    LogCapture log(std::string(kOrchestratorTarget), Level::Debug);
    bool ended = false;
    asio::co_spawn(io, peer_send_task(std::move(rx), data, stats, receiver.local_endpoint()),
                   [&](std::exception_ptr) { ended = true; });
    std::array<std::uint8_t, 1500> got{};
    std::size_t len = 0;
    receiver.async_receive(asio::buffer(got), [&](std::error_code, std::size_t n) { len = n; });
    // Bounded to 100 turns of 100 ms, so a task that never sends fails the test instead of
    // hanging.
    for (int i = 0; i < 100 && len == 0; ++i)
        io.run_one_for(100ms);
    EXPECT_EQ(len, 200u);
    EXPECT_EQ(got[0], 2);
    // Only the frame that was sent counts toward tx_bytes.
    EXPECT_EQ(stats->tx_bytes.load(), 200u);
    // Assigning a new sender drops the only sending end of the old channel, which closes it and
    // ends the task.
    tx = channel::bounded<OutboundFrame>(1).first;  // the last sending end goes
    for (int i = 0; i < 100 && !ended; ++i)
        io.run_one_for(100ms);
    EXPECT_TRUE(ended);
    const auto lines = log.lines();
    // The first logged line is the failed send and the last is the exit, so the failure did not
    // end the task.
    EXPECT_NE(lines.front().find("AutoInterface: send to ::1 failed: "), std::string::npos);
    EXPECT_NE(lines.back().find("AutoInterface: send task for ::1 exiting"), std::string::npos);
}

}  // namespace
}  // namespace vorlane_std
