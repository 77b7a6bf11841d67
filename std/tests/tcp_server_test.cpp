// The TCP builders and the server on loopback: the sections they refuse, the names and registry
// entries they make, the accepted connections handed to the driver, the accept back-off out of
// descriptors, a listener bound by device in a network namespace of its own, and a client
// through Debian's microsocks.
#include <net/if.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "std/src/driver/interface_build/device.hpp"
#include "std/src/driver/interface_build/interface_build.hpp"
#include "std/src/driver/interface_build/tcp.hpp"
#include "std/src/interfaces/tcp.hpp"
#include "std/tests/accept_backoff.hpp"
#include "std/tests/build_context.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/process_util.hpp"
#include "std/tests/tcp_test_util.hpp"

namespace vorlane_std::driver {
namespace {

using namespace vorlane_std::test;
using interfaces::InterfaceHandle;
using vorlane_core::Bytes;
using vorlane_core::log::Level;

// Sets only name and type; each test adds the fields it checks, so every other field keeps the
// InterfaceConfig default.
InterfaceConfig section(std::string name, std::string type) {
    InterfaceConfig c;
    c.name = std::move(name);
    c.type = std::move(type);
    return c;
}

// Each test gets its own I/O thread, loop channels and build context: built interfaces run on io's
// executor, accepted connections arrive on channels.receivers.new_interfaces, and registry entries
// land in context.interface_registry.
struct TcpBuildTest : ::testing::Test {
    IoThread io;
    LoopChannels channels = make_loop_channels();
    BackgroundTasks background;
    InterfaceBuildContext context = test::build_context(io.executor(), channels);

    // The id is the one the section is built under; servers register under it and clients are
    // named after it.
    BuildResult build(const InterfaceConfig& c, vorlane_core::InterfaceId id = 3) {
        return build_interface(id, c, context, background);
    }
    // Copies the registry under its lock, so assertions read a snapshot and never hold the lock
    // while the server runs.
    std::map<vorlane_core::InterfaceId, InterfaceDescription> registry() {
        return *sync_ext::lock_or_recover(*context.interface_registry);
    }
    // Waits up to 10 s for the next handle the server hands to the driver; nullopt means none came
    // in time.
    std::optional<InterfaceHandle> next_connection() {
        auto r = channels.receivers.new_interfaces.receive_for(10s);
        if (!r) return std::nullopt;
        return std::move(*r);
    }
    InterfaceConfig server(std::uint16_t port, std::string listen_ip = "127.0.0.1") {
        InterfaceConfig c = section("Uplink", "TCPServerInterface");
        c.listen_ip = std::move(listen_ip);
        c.listen_port = port;
        return c;
    }
};

// Display names keep an unspecified IPv4 address as written and put IPv6 addresses in brackets
// before the port.
TEST(TcpNames, DisplayTexts) {
    const asio::ip::tcp::endpoint any(asio::ip::make_address("0.0.0.0"), 4242);
    const asio::ip::tcp::endpoint v6(asio::ip::make_address("2001:db8::7"), 50122);
    EXPECT_EQ(interfaces::tcp_server_display_name("Uplink", any),
              "TCPServerInterface[Uplink/0.0.0.0:4242]");
    EXPECT_EQ(interfaces::tcp_child_display_name("Uplink", v6),
              "TCPInterface[Client on Uplink/[2001:db8::7]:50122]");
}

// Each section breaks exactly one rule; the build must refuse it as a Config error with the exact
// text, before anything starts.
TEST_F(TcpBuildTest, SectionsThatCannotBeBuilt) {
    InterfaceConfig no_host = section("c", "TCPClientInterface");
    no_host.target_port = 1;
    InterfaceConfig no_port = section("c", "TCPClientInterface");
    no_port.target_host = "127.0.0.1";
    InterfaceConfig no_listen = section("s", "TCPServerInterface");
    // "::" without brackets does not parse as a listen address, while "[::1]" in the IPv6 test
    // does.
    InterfaceConfig bare_v6 = server(4242, "::");
    // Copied from no_port, which already has a host, so once the port is set the zero buffer_size
    // is the only fault.
    InterfaceConfig zero_client = no_port;
    zero_client.target_port = 1;
    zero_client.buffer_size = 0;
    InterfaceConfig zero_server = server(4242);
    zero_server.buffer_size = 0;
    InterfaceConfig no_device = server(4242);
    // A device that has no address to bind to.
    no_device.device = "pelmard-none0";
    const struct {
        InterfaceConfig config;
        std::string text;
    } cases[] = {
        {no_host, "TCPClientInterface requires target_host"},
        {no_port, "TCPClientInterface requires target_port"},
        {no_listen, "TCPServerInterface requires listen_port"},
        {bare_v6, "invalid listen address: invalid socket address syntax"},
        {zero_client, "interface 'c': buffer_size must be at least 1"},
        {zero_server, "interface 'Uplink': buffer_size must be at least 1"},
        {no_device,
         "TCPServerInterface device \"pelmard-none0\": No addresses available on specified kernel "
         "interface \"pelmard-none0\" to bind to"},
    };
    for (const auto& c : cases) {
        auto built = build(c.config);
        ASSERT_FALSE(built.has_value()) << c.text;
        EXPECT_EQ(built.error().kind(), DriverErrorKind::Config);
        EXPECT_EQ(built.error().text(), c.text);
    }
    // Nothing was started or registered.
    EXPECT_TRUE(registry().empty());
}

// The still-open listener holds the port, so the server's bind fails; this is an Io error carrying
// the system's text, not a Config error.
TEST_F(TcpBuildTest, PortInUseFailsWithTheSystemsError) {
    PlainListener taken;
    auto built = build(server(taken.port()));
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind(), DriverErrorKind::Io);
    EXPECT_NE(to_string(built.error()).find("Address already in use"), std::string::npos)
        << to_string(built.error());
    EXPECT_TRUE(registry().empty());
}

TEST_F(TcpBuildTest, ClientBuildsNamedByIdAndResolvesOnce) {
    // Counting the resolve line at Info shows the host is resolved once for the build.
    LogCapture log(std::string(kTcpBuildTarget), Level::Info);
    PlainListener listener;
    InterfaceConfig c = section("c", "TCPClientInterface");
    c.target_host = "127.0.0.1";
    c.target_port = listener.port();
    c.buffer_size = 3;
    // Built under id 7, which names the interface tcp_client_7 and is the id on the connected
    // notice.
    auto built = build(c, 7);
    ASSERT_TRUE(built.has_value()) << to_string(built.error());
    ASSERT_EQ(built->size(), 1u);
    const InterfaceHandle& h = built->front();
    EXPECT_EQ(h.info.name, "tcp_client_7");
    // The outbound channel's capacity is the section's buffer_size, 3 here.
    EXPECT_EQ(h.outbound.capacity(), 3u);
    EXPECT_EQ(log.count("TCP client interface for "), 1u);
    // It dials at once and says so on the connected notice.
    EXPECT_TRUE(listener.accept());
    // Once the listener has accepted the dial, the client sends its own id on synthesize_tunnel
    // and marks itself ready.
    EXPECT_EQ(channels.receivers.synthesize_tunnel.receive_for(10s), 7u);
    EXPECT_TRUE(h.ready->wait_for(10s));
}

// The listening server's registry entry; each accepted connection's handle and entry; a peer
// that comes back is a new interface and the old entry stays; a connection closed by its peer
// ends alone while the server goes on accepting.
TEST_F(TcpBuildTest, ServerHandsConnectionsToTheDriver) {
    LogCapture log(std::string(interfaces::kTcpTarget), Level::Debug);
    // A free port taken from a temporary listener that is closed before the build binds it.
    const std::uint16_t port = PlainListener().port();
    InterfaceConfig c = server(port);
    c.passphrase = "secret";
    c.mode = "gateway";
    c.announce_rate_target = 60;
    c.ingress_control = false;
    auto built = build(c, 4);
    ASSERT_TRUE(built.has_value()) << to_string(built.error());
    // A server returns no handles from build; its connections reach the driver later through the
    // channel.
    EXPECT_TRUE(built->empty());

    auto entries = registry();
    ASSERT_EQ(entries.size(), 1u);
    const InterfaceDescription& listening = entries.at(4);
    EXPECT_EQ(listening.name, fmt::format("TCPServerInterface[Uplink/127.0.0.1:{}]", port));
    EXPECT_EQ(listening.short_name, "Uplink");
    EXPECT_EQ(listening.type_name, "TCPServerInterface");
    // The listening server is only a registry entry under the build id 4; its mtu is the hw_mtu
    // that each accepted connection carries.
    ASSERT_TRUE(listening.registry_only.has_value());
    EXPECT_EQ(listening.registry_only->ifac_size, 128u);
    EXPECT_EQ(listening.registry_only->bitrate, 10'000'000u);
    EXPECT_EQ(listening.registry_only->mtu, 16384u);
    // The section's mode "gateway" appears as 6 here and on each accepted connection.
    EXPECT_EQ(listening.registry_only->mode, 6);
    // The section's announce_rate_target passes through; the penalty was not set and reads 0.
    EXPECT_EQ(listening.registry_only->announce_rate.announce_rate_target, 60u);
    EXPECT_EQ(listening.registry_only->announce_rate.announce_rate_penalty, 0u);

    const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    Peer first(connect_blocking(at));
    ASSERT_TRUE(first);
    auto h1 = next_connection();
    ASSERT_TRUE(h1.has_value());
    // Accepted connections take ids in order from the context's counter: 10 for the first, 11 for
    // the next.
    EXPECT_EQ(h1->info.interface_id, 10u);
    EXPECT_TRUE(h1->info.name.starts_with("tcp_server/127.0.0.1:"));
    EXPECT_EQ(h1->info.hw_mtu, 16384u);
    EXPECT_EQ(h1->info.kind, 0);
    EXPECT_EQ(h1->info.mode, 6);
    EXPECT_EQ(h1->info.accepts_inbound, false);
    ASSERT_TRUE(h1->info.ifac.has_value());
    EXPECT_EQ(h1->info.ifac->ifac_size, 16u);
    EXPECT_TRUE(h1->stats->online.load());
    EXPECT_TRUE(h1->ready->is_ready());
    // Each accept logs its handle name and id once, at Debug.
    EXPECT_EQ(log.count(fmt::format("Accepted connection: {} (iface:10)", h1->info.name)), 1u);

    // Frames both ways.
    ASSERT_TRUE(first.write_frame(Bytes{1, 2, 3}));
    EXPECT_EQ(h1->inbound.receive_for(10s), (Bytes{1, 2, 3}));
    ASSERT_EQ(h1->outbound.try_send(interfaces::OutboundFrame{Bytes{4, 5}, 0, std::nullopt}),
              channel::SendResult::Sent);
    EXPECT_EQ(first.read_frame(), (Bytes{4, 5}));

    // The peer goes and comes back: a new id and entry; the first connection's task ends.
    first.close();
    // Once the peer closes, both of the connection's channels close, so its task has ended while
    // the listener stays open for the next peer.
    ASSERT_TRUE(wait_until([&] { return h1->inbound.is_closed(); }, 10s));
    EXPECT_TRUE(wait_until([&] { return h1->outbound.is_closed(); }, 10s));
    Peer again(connect_blocking(at));
    auto h2 = next_connection();
    ASSERT_TRUE(h2.has_value());
    EXPECT_EQ(h2->info.interface_id, 11u);
    entries = registry();
    // Three entries: the server and both connections, because the closed connection's entry is not
    // removed.
    ASSERT_EQ(entries.size(), 3u);
    for (vorlane_core::InterfaceId id : {10u, 11u}) {
        // Each child entry names the server's id 4 as its parent and keeps a type and short name
        // of its own, apart from the tcp_server/ handle name.
        EXPECT_EQ(entries.at(id).parent, 4u);
        EXPECT_EQ(entries.at(id).short_name, "Client on Uplink");
        EXPECT_EQ(entries.at(id).type_name, "TCPClientInterface");
        EXPECT_TRUE(entries.at(id).name.starts_with("TCPInterface[Client on Uplink/127.0.0.1:"));
    }
}

// The section's max_connections bounds the connections served at once: one past it is closed
// as soon as it is accepted and counted, and the lines of connections and refusals share one
// budget of 20 a minute. A connection that ends frees its place.
TEST_F(TcpBuildTest, ConnectionsPastMaxConnectionsAreClosedAtOnce) {
    LogCapture log(std::string(interfaces::kTcpTarget), Level::Info);
    const std::uint16_t port = PlainListener().port();
    InterfaceConfig c = server(port);
    c.max_connections = 2;
    // A limit of 2 means a third concurrent connection is refused.
    ASSERT_TRUE(build(c, 4).has_value());
    const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    std::vector<Peer> served;
    std::vector<InterfaceHandle> handles;
    for (int i = 0; i < 2; ++i) {
        served.emplace_back(connect_blocking(at));
        auto h = next_connection();
        ASSERT_TRUE(h.has_value());
        EXPECT_TRUE(h->info.accepted);
        handles.push_back(std::move(*h));
    }
    // Each of 30 extra peers is accepted and then closed at once, so it sees end of stream.
    for (int i = 0; i < 30; ++i) {
        Peer extra(connect_blocking(at));
        ASSERT_TRUE(extra.sees_end()) << i;
    }
    // No refused connection reaches the driver.
    EXPECT_EQ(channels.receivers.new_interfaces.len(), 0u);
    EXPECT_EQ(log.count("Accepted connection: "), 2u);
    // The 2 accept lines and 18 refusal lines use up the budget of 20 a minute, so 12 of the 30
    // refusals go unlogged.
    EXPECT_EQ(log.count("TCP server Uplink refused a connection from 127.0.0.1:"), 18u);
    // The last line logged is the 18th refusal, so its running count reads 18 though 30 were
    // refused by then.
    EXPECT_TRUE(log.messages().back().ends_with(": 2 connections, at most 2; 18 refused so far"))
        << log.messages().back();

    // Waiting for the closed connection's outbound channel to close makes sure its place is free
    // before the next connect.
    served.front().close();
    ASSERT_TRUE(wait_until([&] { return handles.front().outbound.is_closed(); }, 10s));
    Peer again(connect_blocking(at));
    auto h = next_connection();
    ASSERT_TRUE(h.has_value());
    // Id 12 follows 10 and 11, so refused connections consumed no ids.
    EXPECT_EQ(h->info.interface_id, 12u);
}

TEST_F(TcpBuildTest, Ipv6ServerAndPeerNamesCarryBrackets) {
    // The IPv6 probe finds a free port on ::1 and is closed before the server binds it.
    PlainListener probe(true);
    const std::uint16_t port = probe.port();
    probe.close();
    auto built = build(server(port, "[::1]"), 2);
    ASSERT_TRUE(built.has_value()) << to_string(built.error());
    EXPECT_EQ(registry().at(2).name, fmt::format("TCPServerInterface[Uplink/[::1]:{}]", port));
    Peer peer(connect_blocking({asio::ip::address_v6::loopback(), port}));
    auto h = next_connection();
    ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(h->info.name.starts_with("tcp_server/[::1]:")) << h->info.name;
    // The accepted connection's registry entry, id 10, also brackets the peer address.
    EXPECT_TRUE(registry().at(10).name.starts_with("TCPInterface[Client on Uplink/[::1]:"));
}

// While the driver's channel is full the loop waits in the hand-over (peers wait in the
// backlog); when the driver lets go of the channel, the loop ends.
TEST_F(TcpBuildTest, HandOverWaitsForRoomAndEndsWithTheDriver) {
    LogCapture log(std::string(interfaces::kTcpTarget), Level::Debug);
    // A channel of capacity one replaces the driver's channel before the build, so the server
    // hands connections into it.
    auto ch = channel::bounded<InterfaceHandle>(1);
    channel::Sender<InterfaceHandle>& tx = ch.first;
    channel::Receiver<InterfaceHandle>& rx = ch.second;
    context.interface_channel = tx;
    const std::uint16_t port = PlainListener().port();
    ASSERT_TRUE(build(server(port)).has_value());
    const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    std::vector<Peer> peers;
    for (int i = 0; i < 3; ++i)
        peers.emplace_back(connect_blocking(at));
    // The first handle fills the channel, the second is accepted and held waiting for room, and
    // the third stays in the listen backlog, so the accept count stops at 2.
    ASSERT_TRUE(wait_until([&] { return rx.len() == 1; }, 10s));
    ASSERT_TRUE(wait_until([&] { return log.count("Accepted connection: ") == 2; }, 10s));
    // The second is held in the hand-over; nothing more is accepted meanwhile.
    EXPECT_EQ(log.count("Accepted connection: "), 2u);
    { auto gone = std::move(rx); }
    { auto gone = std::move(tx); }
    // The context's copy of the sender is replaced by one from a fresh channel, so the context no
    // longer holds the channel the server feeds.
    context.interface_channel = channel::bounded<InterfaceHandle>(1).first;
    // The listener closes: a new connect is refused.
    EXPECT_TRUE(wait_until([&] { return !connect_blocking(at); }, 10s));
}

// ---- devices ---------------------------------------------------------------------------------

TEST(DeviceBindAddress, ChoosesTheFamilyAndScopesLinkLocal) {
    const auto a = [](const char* dev, const char* addr, std::optional<std::uint32_t> index) {
        return DeviceAddress{dev, asio::ip::make_address(addr), std::nullopt, index};
    };
    // eth0 has an IPv4, a link-local IPv6 and a global IPv6 address, in that order; ll0 and g0
    // have one IPv6 address each.
    const std::vector<DeviceAddress> list = {
        a("lo", "127.0.0.1", 1),     a("eth0", "192.0.2.5", 2), a("eth0", "fe80::5", 2),
        a("eth0", "2001:db8::5", 2), a("ll0", "fe80::9", 7),    a("g0", "2001:db8::1", 8),
    };
    // eth0 gives its IPv4 address by default and its link-local address, scoped with index 2, when
    // IPv6 is preferred; ll0 and g0 have only IPv6, so they give it anyway, with scope 7 for the
    // link-local one and 0 for the global one.
    const struct {
        const char* device;
        bool prefer_ipv6;
        const char* address;
        std::uint32_t scope;
    } cases[] = {
        {"eth0", false, "192.0.2.5", 0},
        {"eth0", true, "fe80::5", 2},
        {"ll0", false, "fe80::9", 7},
        {"g0", false, "2001:db8::1", 0},
    };
    for (const auto& c : cases) {
        auto chosen = choose_bind_address(c.device, list, 80, c.prefer_ipv6);
        ASSERT_TRUE(chosen.has_value()) << c.device;
        EXPECT_EQ(chosen->port(), 80);
        asio::ip::address got = chosen->address();
        std::uint32_t scope = 0;
        // The scope id is split off before comparing, since make_address yields scope 0 and would
        // otherwise never equal a scoped link-local address.
        if (got.is_v6()) {
            auto v6 = got.to_v6();
            scope = v6.scope_id();
            v6.scope_id(0);
            got = v6;
        }
        EXPECT_EQ(got, asio::ip::make_address(c.address)) << c.device;
        EXPECT_EQ(scope, c.scope) << c.device;
    }
    // A device missing from the list yields no address and an error naming it.
    auto none = choose_bind_address("eth9", list, 80, false);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message,
              "No addresses available on specified kernel interface \"eth9\" to bind to");
}

// In a network namespace of its own, a veth device that has only a link-local IPv6 address:
// the server binds to it with the device's index as scope id, and a client reaches it there.
TEST(DeviceBindAddress, LinkLocalOnlyDeviceInANamespace) {
    TempDir tmp;
    Child child(
        Child::Fork{},
        [] {
            // Exit code 77 means the namespace or veth pair could not be made; the parent turns
            // that into a skip.
            if (::unshare(CLONE_NEWNET) != 0) return 77;
            // A veth pair whose one end has only the link-local address given here (no address
            // of the kernel's making), and the loopback device that local traffic goes over.
            if (std::system("{ ip link set lo up && ip link add pm0 type veth peer name pm1 && "
                            "ip link set pm0 addrgenmode none && "
                            "ip -6 addr add fe80::7/64 dev pm0 nodad && ip link set pm0 up && "
                            "ip link set pm1 up; } >/dev/null 2>&1") != 0)
                return 77;
            IoThread io;
            LoopChannels channels = make_loop_channels();
            BackgroundTasks background;
            InterfaceBuildContext context = test::build_context(io.executor(), channels);
            InterfaceConfig c = section("Local", "TCPServerInterface");
            // No listen_ip is set, so the bind address comes from the device, the link-local
            // fe80::7 in this namespace.
            c.device = "pm0";
            c.listen_port = 4243;
            auto built = build_interface(1, c, context, background);
            if (!built) {
                std::fprintf(stderr, "%s\n", to_string(built.error()).c_str());
                return 1;
            }
            const auto index = ::if_nametoindex("pm0");
            const std::string name =
                sync_ext::lock_or_recover(*context.interface_registry)->at(1).name;
            // The display name shows the address without its scope id.
            if (name != "TCPServerInterface[Local/[fe80::7]:4243]") return 2;
            auto address = asio::ip::make_address_v6("fe80::7");
            // A link-local destination needs the device's index as scope id to be routed.
            address.scope_id(index);
            OwnedFd fd = connect_blocking({address, 4243});
            if (!fd) return 3;
            auto h = channels.receivers.new_interfaces.receive_for(10s);
            // Codes 1 to 4 tell which step failed; 0 means the connection reached the driver.
            return h ? 0 : 4;
        },
        tmp / "netns.err");
    const auto code = child.wait_exit(30s);
    ASSERT_TRUE(code.has_value());
    // Any code other than 77 and 0 is a failure, reported with the child's stderr.
    if (*code == 77) GTEST_SKIP() << "no network namespace with a veth pair can be made here";
    EXPECT_EQ(*code, 0) << child.stderr_text();
}

// ---- accept back-off -------------------------------------------------------------------------

// The server out of descriptors, in a child whose limit is used up: a waiting client makes
// every accept fail at once; the loop pauses (100 ms doubling), warns once, leaves its thread
// free, and accepts again once descriptors are free.
int serve_without_descriptors(std::uint16_t port) {
    LogCapture log(std::string(interfaces::kTcpTarget), Level::Debug);
    asio::io_context io;
    // The io_context is run by hand on this thread, so accepted handles appear in rx only while
    // run_one_for turns it.
    auto [tx, rx] = channel::bounded<InterfaceHandle>(4);
    interfaces::TcpServerSettings s;
    s.name = "Uplink";
    s.bind_address = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port);
    // Connection ids start at 1 in this server.
    s.next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(1);
    s.interface_channel = std::move(tx);
    s.interface_registry = std::make_shared<InterfaceRegistry>();
    if (!interfaces::spawn_tcp_server(io.get_executor(), std::move(s))) return 2;
    Ticker ticks(io);
    using Steady = std::chrono::steady_clock;
    {
        // A connection while descriptors are plenty (the sanitizer meets each type first),
        // run until its task has closed the server's end.
        OwnedFd warm = connect_blocking({asio::ip::address_v4::loopback(), port});
        // One deadline bounds both waits, the accept and the close.
        const auto deadline = Steady::now() + 20s;
        bool accepted = false;
        while (!accepted && Steady::now() < deadline) {
            io.run_one_for(10ms);
            if (auto h = rx.try_receive()) accepted = true;
        }
        if (!accepted) return 5;
        // recv returning 0 means the server's end of the warm connection has closed.
        const auto closed = [&] {
            char b;
            return ::recv(warm.get(), &b, 1, MSG_DONTWAIT) == 0;
        };
        while (!closed() && Steady::now() < deadline)
            io.run_one_for(10ms);
    }
    // The descriptors are used up only after the warm connection is gone; "ready" tells the parent
    // it may now connect.
    auto taken = use_up_descriptors();
    if (!taken) return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    // Codes 2, 3 and 5 above mark the setup steps that failed; otherwise the exit code comes from
    // report_accept_backoff, which reads log lines starting with the accept-error prefix.
    return report_accept_backoff(io, log, "TCP accept error: ", ticks, *taken, rx);
}

TEST(TcpServerAcceptBackoff, OutOfDescriptors) {
    TempDir tmp;
    const std::uint16_t port = PlainListener().port();
    Child child(
        Child::Fork{}, [&] { return serve_without_descriptors(port); }, tmp / "child.err");
    ASSERT_EQ(child.read_line(20s), "ready") << child.stderr_text();
    // The waiting connection is made only after "ready", so each accept attempt meets the used-up
    // limit.
    OwnedFd client = connect_blocking({asio::ip::address_v4::loopback(), port});
    ASSERT_TRUE(client);
    expect_accept_backoff(child);
}

// ---- through microsocks ----------------------------------------------------------------------

TEST(TcpClientThroughSocks5, MicrosocksCarriesFramesBothWays) {
    if (::access("/usr/bin/microsocks", X_OK) != 0)
        GTEST_SKIP() << "microsocks is not installed (scripts/install-deps.sh)";
    TempDir tmp;
    const std::uint16_t proxy_port = PlainListener().port();
    Child proxy({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxy_port)}, {},
                tmp / "microsocks.err");
    const asio::ip::tcp::endpoint proxy_at(asio::ip::address_v4::loopback(), proxy_port);
    // Waits until microsocks accepts connections, since the client's first dial must reach it.
    ASSERT_TRUE(wait_until([&] { return static_cast<bool>(connect_blocking(proxy_at)); }, 10s));

    PlainListener target;
    IoThread io;
    interfaces::TcpClientSettings s;
    s.name = "tcp_client_2";
    s.interface_id = 2;
    // The client dials the proxy's address; socks5_target is the host and port it asks the proxy
    // to reach.
    s.target_addr = proxy_at;
    s.socks5_target = std::pair<std::string, std::uint16_t>("127.0.0.1", target.port());
    // One reconnect try at most, so a failed dial ends the client rather than retrying.
    s.max_reconnect_tries = 1;
    InterfaceHandle h = interfaces::spawn_tcp_client(io.executor(), std::move(s));
    Peer far = target.accept();
    ASSERT_TRUE(far);
    ASSERT_TRUE(h.ready->wait_for(10s));
    // The frame's bytes must reach the target exactly as sent, through the client and the proxy.
    ASSERT_EQ(h.outbound.try_send(interfaces::OutboundFrame{Bytes{0x7E, 1, 0x7D}, 0, std::nullopt}),
              channel::SendResult::Sent);
    EXPECT_EQ(far.read_frame(), (Bytes{0x7E, 1, 0x7D}));
    // A 500-byte frame from the far end must come back whole on the inbound channel.
    ASSERT_TRUE(far.write_frame(Bytes(500, 0x42)));
    EXPECT_EQ(h.inbound.receive_for(10s), Bytes(500, 0x42));
    ::kill(proxy.pid(), SIGTERM);
    proxy.wait_exit(10s);
}

}  // namespace
}  // namespace vorlane_std::driver
