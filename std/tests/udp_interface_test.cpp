// The UDP interface: its forward lists, the builder's choices, datagrams on loopback, the
// background resolution of forward names on a virtual clock, and thinned receive errors.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "std/src/driver/interface_build/device.hpp"
#include "std/src/driver/interface_build/interface_build.hpp"
#include "std/src/driver/interface_build/udp.hpp"
#include "std/src/interfaces/udp.hpp"
#include "std/tests/build_context.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/process_util.hpp"
#include "std/tests/tcp_test_util.hpp"

namespace vorlane_std::interfaces {
namespace {

using namespace vorlane_std::test;
using vorlane_core::log::Level;
using Kind = ForwardParseError::Kind;

// ---- a plain UDP socket for the far end -----------------------------------------------------

class UdpPeer {
public:
    // Opens a datagram socket of the chosen family and binds it on loopback through bind_loopback.
    // The port and family are kept so that endpoint() can name the socket for an interface under
    // test to forward to.
    explicit UdpPeer(bool v6 = false)
        : fd_(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        // Both fields are set in the body, after fd_ holds the socket, because the port comes from
        // bind_loopback's result.
        port_ = bind_loopback(fd_.get(), v6);
        v6_ = v6;
    }
    std::uint16_t port() const { return port_; }
    UdpEndpoint endpoint() const {
        return {v6_ ? asio::ip::address(asio::ip::address_v6::loopback())
                    : asio::ip::address(asio::ip::address_v4::loopback()),
                port_};
    }
    // True only when the whole datagram went out. A failed sendto returns -1 and a short one
    // returns a smaller count, so both read as false.
    bool send_to(const UdpEndpoint& to, vorlane_core::ByteView bytes) const {
        return ::sendto(fd_.get(), bytes.data(), bytes.size(), 0, to.data(),
                        static_cast<socklen_t>(to.size())) == static_cast<ssize_t>(bytes.size());
    }
    // The next datagram within `bound`, none when nothing comes.
    std::optional<Bytes> receive(std::chrono::milliseconds bound = 10s) const {
        // Waits at most `bound` milliseconds. A timeout (0) or a poll error (-1) both give none,
        // so a missing datagram shows up as nullopt rather than a hang.
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return std::nullopt;
        // The buffer is larger than any UDP payload, so a datagram is never cut short. The recv
        // length alone decides the result.
        Bytes b(70000);
        const ssize_t n = ::recv(fd_.get(), b.data(), b.size(), 0);
        if (n < 0) return std::nullopt;
        // Trims the buffer to the received length; an empty datagram yields an empty Bytes, not
        // none.
        b.resize(static_cast<std::size_t>(n));
        return b;
    }

private:
    OwnedFd fd_;
    std::uint16_t port_ = 0;
    bool v6_ = false;
};

// A port that was free a moment ago.
std::uint16_t free_udp_port() {
    // The temporary peer is destroyed at the end of the statement, so the caller can bind this
    // port itself.
    return UdpPeer().port();
}

// Makes deterministic, distinguishable frames: byte i is (seed + 13·i) mod 256. For example, seed
// 1 gives 1, 14, 27, …. Different lengths and seeds let a receiver tell which frame arrived.
// Callers passing a time as seed get it truncated to its low byte, so 11000 ms gives seed 248.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 13);
    return b;
}

// Always IPv4 loopback; IPv6 targets are built explicitly where needed.
UdpEndpoint loopback(std::uint16_t port) {
    return {asio::ip::address_v4::loopback(), port};
}

// Virtual time the test moves by hand; every pause moves it on by its length and is recorded.
class ManualClock final : public ReconnectClock {
public:
    // Read under the mutex because the interface's task reads the clock on the io thread while the
    // test thread sets it.
    std::chrono::steady_clock::time_point now() override {
        std::lock_guard lock(mu_);
        return now_;
    }
    // Does not wait in real time: it advances virtual time by `delay` and records the pause under
    // the lock. It then posts itself back to its executor, so other work queued there runs before
    // the caller resumes, just as after a real timer.
    asio::awaitable<void> sleep(std::chrono::nanoseconds delay) override {
        {
            std::lock_guard lock(mu_);
            now_ += delay;
            sleeps_.push_back(delay);
        }
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    // Sets an absolute virtual time measured from the clock's zero point; it may also move time
    // backwards or leave it unchanged.
    void set(std::chrono::milliseconds since_start) {
        std::lock_guard lock(mu_);
        now_ = std::chrono::steady_clock::time_point{} + since_start;
    }
    // Returns a copy, so the caller can inspect the pauses without holding the lock while the task
    // keeps sleeping.
    std::vector<std::chrono::nanoseconds> sleeps() const {
        std::lock_guard lock(mu_);
        return sleeps_;
    }

private:
    // Mutable so that the const sleeps() can still lock it.
    mutable std::mutex mu_;
    std::chrono::steady_clock::time_point now_{};
    std::vector<std::chrono::nanoseconds> sleeps_;
};

// ---- forward lists ---------------------------------------------------------------------------

std::string spec_text(const std::expected<std::vector<ForwardSpec>, ForwardParseError>& r) {
    // Turns a parse result into one comparable string. A failure becomes its kind, a colon and the
    // message. A success becomes each item as "name " for a ForwardHost or "addr " otherwise, then
    // forward_item_text, then ";". Order is kept, so a mismatch in any item or its position shows.
    if (!r)
        return fmt::format("{}:{}", r.error().kind == Kind::NeedsPort ? "NeedsPort" : "Invalid",
                           r.error().message);
    std::string out;
    for (const auto& s : *r)
        out += fmt::format("{}{}", std::holds_alternative<ForwardHost>(s) ? "name " : "addr ",
                           forward_item_text(s)) +
               ";";
    return out;
}

// The cases show the rules. Whitespace around items is trimmed. An empty item, including a
// trailing comma, fails the whole list. Ports outside 0–65535, signed "-1" or bare "+" are
// refused. The default port fills items without one. A bare IPv6 literal is printed in brackets.
// Names are accepted up to 253 characters and refused at 254.
TEST(ForwardList, ParsesItemsInOrderOrFailsWhole) {
    // Hostnames at and just past the 253-character limit, each tried with its own port and with
    // the default port.
    const std::string h253(253, 'h');
    const std::string h254(254, 'h');
    const struct {
        std::string text;
        std::optional<std::uint16_t> port;
        std::string expected;
    } cases[] = {
        {"10.0.0.1:4242, [fe80::1]:4242", {}, "addr 10.0.0.1:4242;addr [fe80::1]:4242;"},
        {"relay-host_1", 4242, "name relay-host_1:4242;"},
        {"relay-host_1", {}, "NeedsPort:"},
        {"fe80::1", 4242, "addr [fe80::1]:4242;"},
        {"fe80::1", {}, "NeedsPort:"},
        {"10.0.0.9", 7, "addr 10.0.0.9:7;"},
        {"10.0.0.9", {}, "NeedsPort:"},
        {" 10.0.0.1:1 ,\tname.example:2 ", {}, "addr 10.0.0.1:1;name name.example:2;"},
        {"a,,b", 1, "Invalid:\"\": not an address or hostname"},
        {"a,b,", 1, "Invalid:\"\": not an address or hostname"},
        {"host:70000", 1, "Invalid:\"host:70000\": not an address or hostname"},
        {"host:-1", 1, "Invalid:\"host:-1\": not an address or hostname"},
        {"host:+", 1, "Invalid:\"host:+\": not an address or hostname"},
        {":80", 1, "Invalid:\":80\": not an address or hostname"},
        {"host:+80", {}, "name host:80;"},
        {"host:0080", {}, "name host:80;"},
        {"bad host", 1, "Invalid:\"bad host\": not an address or hostname"},
        {"ok:1, b@d:2", {}, "Invalid:\"b@d:2\": not an address or hostname"},
        {h253 + ":9", {}, "name " + h253 + ":9;"},
        {h254 + ":9", {}, "Invalid:\"" + h254 + ":9\": not an address or hostname"},
        {h254, 9, "Invalid:\"" + h254 + "\": not an address or hostname"},
        // A socket address's port is plain digits; with "+1" the text is a name and a port.
        {"10.0.0.1:+1", {}, "name 10.0.0.1:1;"},
    };
    // The case text is streamed with the assertion so a failure names the input that broke.
    for (const auto& c : cases)
        EXPECT_EQ(spec_text(parse_forward_list(c.text, c.port)), c.expected) << c.text;
}

// The bind address is the IPv6 wildcard as soon as any item is an IPv6 literal, even when mixed
// with IPv4 and names. Otherwise it is the IPv4 wildcard, and a list of names alone binds IPv4.
// Port 0 leaves the choice to the kernel.
TEST(ForwardList, ForwardOnlyBindsToTheFamilyOfItsLiterals) {
    const struct {
        std::string text;
        std::string bind;
    } cases[] = {
        {"10.0.0.1:1, 10.0.0.2:2", "0.0.0.0:0"},
        {"one:1, two:2", "0.0.0.0:0"},
        {"one:1, 10.0.0.1:2, [2001:db8::1]:3", "[::]:0"},
        {"[::1]:9", "[::]:0"},
    };
    for (const auto& c : cases) {
        // No default port, so every item must carry its own for the parse to succeed.
        auto parsed = parse_forward_list(c.text, std::nullopt);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(udp_endpoint_text(forward_only_bind_address(*parsed)), c.bind) << c.text;
    }
}

// ---- the builder -----------------------------------------------------------------------------

struct UdpBuildFixture : ::testing::Test {
    // A fresh build context from the fixture's io executor and loop channels, made each time build
    // is called.
    driver::InterfaceBuildContext context() { return test::build_context(io.executor(), channels); }
    // Builds with interface id 3, which is why the listening interface below is named "udp_3".
    driver::BuildResult build(const InterfaceConfig& c) {
        return driver::build_interface(3, c, context(), background);
    }
    // Only name and type are set; each case or test adds the fields it needs, so an empty section
    // is itself one of the refusals.
    static InterfaceConfig section() {
        InterfaceConfig c;
        c.name = "Net";
        c.type = "UDPInterface";
        return c;
    }

    // Captures both the builder's and the interface's log targets at Info and above, since the
    // listening and forwarding lines come from the builder.
    LogCapture log{{std::string(driver::kUdpBuildTarget), std::string(kUdpTarget)}, Level::Info};
    driver::LoopChannels channels = driver::make_loop_channels();
    driver::BackgroundTasks background;
    IoThread io;
};

// The refusals, each with its text, and nothing bound: the listen port is still free after.
TEST_F(UdpBuildFixture, RefusalsStartNothing) {
    // One free port serves every case that needs a listen port. At the end it must still be
    // bindable, which shows no refused build left a socket on it.
    const std::uint16_t p = free_udp_port();
    const struct {
        std::function<void(InterfaceConfig&)> set;
        std::string error;
    } cases[] = {
        {[](auto& c) { c.port = "abc"; },
         "UDPInterface requires listen_port or port to receive, or forward_ip and forward_port "
         "to send"},
        {[](auto&) {},
         "UDPInterface requires listen_port or port to receive, or forward_ip and forward_port "
         "to send"},
        {[](auto& c) { c.forward_ip = "10.0.0.1"; }, "UDPInterface requires forward_port or port"},
        {[p](auto& c) {
             // The listen side alone would be valid, yet the bad forward list refuses the whole
             // section with the parse error's text.
             c.listen_port = p;
             c.forward_ip = "a,,b";
             c.forward_port = 9;
         },
         "UDPInterface invalid forward address: \"\": not an address or hostname"},
        {[p](auto& c) {
             // "::" as listen_ip is refused as invalid socket address syntax, even with a valid
             // listen_port.
             c.listen_ip = "::";
             c.listen_port = p;
         },
         "UDPInterface invalid listen address: invalid socket address syntax"},
        {[p](auto& c) {
             // A listen_ip that is not an address is refused the same way, with the port given as
             // text through `port`.
             c.listen_ip = "not-an-address";
             c.port = std::to_string(p);
         },
         "UDPInterface invalid listen address: invalid socket address syntax"},
        {[](auto& c) { c.device = "nosuchdev9"; },
         "UDPInterface device \"nosuchdev9\": No IPv4 broadcast address available on kernel "
         "interface \"nosuchdev9\""},
    };
    // Each case must fail with its exact text and with the Config kind, not Io, because nothing
    // reached a socket.
    for (const auto& c : cases) {
        auto s = section();
        c.set(s);
        auto built = build(s);
        ASSERT_FALSE(built.has_value()) << c.error;
        EXPECT_EQ(built.error().text(), c.error);
        EXPECT_EQ(built.error().kind(), DriverErrorKind::Config) << c.error;
    }
    // Binds p on the IPv4 wildcard; success means none of the refusals is still holding the port.
    EXPECT_TRUE(bind_udp_socket(io.executor(), {asio::ip::address_v4::any(), p}).has_value());
}

TEST_F(UdpBuildFixture, ListensOnPortAloneAndWarnsOfAForwardWithoutPort) {
    // The port is given as text with surrounding spaces and a plus sign, and it still parses. With
    // no listen_ip the interface listens on 0.0.0.0.
    const std::uint16_t p = free_udp_port();
    auto s = section();
    s.port = fmt::format(" +{} ", p);
    auto built = build(s);
    ASSERT_TRUE(built.has_value()) << built.error().text();
    ASSERT_EQ(built->size(), 1u);
    const InterfaceHandle& h = built->front();
    // The name is derived from the interface id, so id 3 gives "udp_3". mode is 1, and hw_mtu and
    // accepts_inbound are left unset.
    EXPECT_EQ(h.info.name, "udp_3");
    EXPECT_EQ(h.info.interface_id, 3u);
    EXPECT_EQ(h.info.kind, kind_code(InterfaceKind::Udp));
    EXPECT_EQ(h.info.mode, 1);
    EXPECT_FALSE(h.info.hw_mtu.has_value());
    EXPECT_FALSE(h.info.accepts_inbound.has_value());
    // Online and ready as soon as the build returns; no wait is needed before use.
    EXPECT_TRUE(h.stats->online.load());
    EXPECT_TRUE(h.ready->is_ready());
    EXPECT_EQ(log.count(fmt::format("UDP interface listening on 0.0.0.0:{}, not forwarding", p)),
              1u);

    // Listening elsewhere: a forward list without a port only warns.
    auto t = section();
    // A second free port, because the first interface still holds p.
    const std::uint16_t q = free_udp_port();
    t.listen_ip = "127.0.0.1";
    t.listen_port = q;
    // Neither item gets a port (no forward_port, no port), so the forward list only warns and the
    // interface receives only. The builder still logs that it is not forwarding.
    t.forward_ip = "10.0.0.1, far";
    auto warned = driver::build_interface(4, t, context(), background);
    ASSERT_TRUE(warned.has_value());
    EXPECT_EQ(log.count("UDP interface 4 has forward_ip \"10.0.0.1, far\" but no forward_port or "
                        "port; it will receive only"),
              1u);
    EXPECT_EQ(log.count(fmt::format("UDP interface listening on 127.0.0.1:{}, not forwarding", q)),
              1u);

    // The same port again: the bind fails as an I/O error.
    auto again = build(s);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), DriverErrorKind::Io);
}

TEST_F(UdpBuildFixture, ForwardsWithoutListeningAndNamesItsTargets) {
    UdpPeer far;
    auto s = section();
    s.forward_ip = fmt::format("127.0.0.1, [::1]:{}", far.port());
    s.forward_port = far.port();
    auto built = build(s);
    ASSERT_TRUE(built.has_value()) << built.error().text();
    EXPECT_EQ(log.count(fmt::format("UDP interface forwarding to 127.0.0.1:{}, [::1]:{}, not "
                                    "listening",
                                    far.port(), far.port())),
              1u);
    // The frame is put on the outbound channel; the IPv4 peer must receive the same bytes, which
    // shows forward_port filled the portless item.
    ASSERT_EQ(built->front().outbound.try_send(OutboundFrame{pattern(30, 1), 0, std::nullopt}),
              channel::SendResult::Sent);
    EXPECT_EQ(far.receive(), pattern(30, 1));
}

// ---- datagrams on loopback -------------------------------------------------------------------

struct UdpLoopback : ::testing::Test {
    // An interface on 127.0.0.1 with a port of the kernel's choice.
    InterfaceHandle start(std::string name, std::vector<ForwardSpec> forwards, bool listening,
                          std::uint16_t* port = nullptr, UdpTaskHooks hooks = {},
                          ResolverSettings resolver = system_resolver()) {
        auto socket = bind_udp_socket(io.executor(), loopback(0));
        EXPECT_TRUE(socket.has_value());
        if (port) *port = socket->local_endpoint().port();
        auto h = spawn_udp(7, std::move(name), std::move(*socket), std::move(forwards), listening,
                           std::move(resolver), std::move(hooks));
        EXPECT_TRUE(h.has_value());
        return std::move(*h);
    }
    // try_send does not block; true only when the channel took the frame.
    static bool send(InterfaceHandle& h, const Bytes& b) {
        return h.outbound.try_send(OutboundFrame{b, 0, std::nullopt}) == channel::SendResult::Sent;
    }

    // Trace level, so every line of the interface target is captured, including the thinned
    // warnings these tests count.
    LogCapture log{std::string(kUdpTarget), Level::Trace};
    IoThread io;
};

TEST_F(UdpLoopback, TwoInterfacesPassFramesBothWays) {
    // Both sockets are bound before either interface is spawned, so each interface can be given
    // the other's endpoint as its only forward.
    auto sa = bind_udp_socket(io.executor(), loopback(0));
    auto sb = bind_udp_socket(io.executor(), loopback(0));
    ASSERT_TRUE(sa && sb);
    const UdpEndpoint ea = sa->local_endpoint(), eb = sb->local_endpoint();
    auto a = spawn_udp(1, "udp_a", std::move(*sa), {eb}, true, system_resolver());
    auto b = spawn_udp(2, "udp_b", std::move(*sb), {ea}, true, system_resolver());
    ASSERT_TRUE(a && b);
    // Twenty frames each way, with sizes 100+i and 200+i and seed i. Arrival in sequence is then
    // checked byte for byte against the same patterns.
    for (std::uint8_t i = 0; i < 20; ++i) {
        ASSERT_TRUE(send(*a, pattern(100 + i, i)));
        ASSERT_TRUE(send(*b, pattern(200 + i, i)));
    }
    std::size_t to_a = 0, to_b = 0;
    for (std::uint8_t i = 0; i < 20; ++i) {
        auto at_b = b->inbound.receive_for(10s);
        ASSERT_TRUE(at_b.has_value());
        EXPECT_EQ(*at_b, pattern(100 + i, i));
        to_b += at_b->size();
        auto at_a = a->inbound.receive_for(10s);
        ASSERT_TRUE(at_a.has_value());
        EXPECT_EQ(*at_a, pattern(200 + i, i));
        to_a += at_a->size();
    }
    // Each side's rx equals the other's tx, counting payload bytes only: b received 100+…+119 =
    // 2190 and a received 200+…+219 = 4190.
    EXPECT_EQ(a->stats->rx_bytes.load(), to_a);
    EXPECT_EQ(b->stats->rx_bytes.load(), to_b);
    EXPECT_EQ(b->stats->tx_bytes.load(), to_a);
    EXPECT_EQ(a->stats->tx_bytes.load(), to_b);
}

// Empty datagrams and datagrams longer than the largest frame never reach the driver; the
// over-long ones are counted with thinned warnings; the longest frame and later ones pass.
TEST_F(UdpLoopback, DropsEmptyAndOverLongDatagrams) {
    // The warnings give the largest frame as 1064 bytes, so kUdpReceiveLen is 1064 and
    // kUdpReceiveLen + 1 is 1065.
    std::uint16_t port = 0;
    auto h = start("udp_9", {}, true, &port);
    UdpPeer far;
    const Bytes longest = pattern(kUdpReceiveLen, 3);
    // The empty datagram is dropped without any warning; the expected list has no line for it.
    ASSERT_TRUE(far.send_to(loopback(port), Bytes{}));
    for (std::size_t n : {kUdpReceiveLen + 1, std::size_t{2000}, std::size_t{9000},
                          std::size_t{1500}, std::size_t{1300}})
        ASSERT_TRUE(far.send_to(loopback(port), pattern(n, 1)));
    ASSERT_TRUE(far.send_to(loopback(port), longest));
    // The first frame to reach the driver is the 1064-byte one, sent last. So neither the empty
    // datagram nor the five over-long ones was passed on.
    auto got = h.inbound.receive_for(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, longest);
    // Only the delivered 1064 bytes are counted; dropped datagrams add nothing to rx_bytes.
    EXPECT_EQ(h.stats->rx_bytes.load(), kUdpReceiveLen);
    const auto warned = log.messages(Level::Warn);
    const std::vector<std::string> expected = {
        "UDP udp_9 dropped a datagram of 1065 bytes, longer than 1064 (#1 so far)",
        "UDP udp_9 dropped a datagram of 2000 bytes, longer than 1064 (#2 so far)",
        "UDP udp_9 dropped a datagram of 9000 bytes, longer than 1064 (#3 so far)",
        "UDP udp_9 dropped a datagram of 1500 bytes, longer than 1064 (#4 so far)",
    };
    // Five over-long datagrams were dropped, but only #1–#4 are logged. The 1300-byte one is #5,
    // and thinning logs at 1, 2, 3, 4, 8, ….
    EXPECT_EQ(warned, expected);
    EXPECT_EQ(h.inbound.len(), 0u);
}

// A forward-only interface reads what reaches its port and hands none of it on.
TEST_F(UdpLoopback, ForwardOnlyHandsTheDriverNothing) {
    // Shared with the hook: the task can still read once more after the test's body ends.
    auto receives = std::make_shared<std::atomic<int>>(0);
    UdpTaskHooks hooks;
    // Called on each receive attempt. Returning nullopt injects no fault, so the hook only counts
    // reads.
    hooks.receive_fault = [receives]() -> std::optional<std::error_code> {
        ++*receives;
        return std::nullopt;
    };
    UdpPeer far;
    std::uint16_t port = 0;
    // listening is false, so the interface is forward-only, with the peer as its single target.
    auto h = start("udp_f", {far.endpoint()}, false, &port, std::move(hooks));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(far.send_to(loopback(port), pattern(50, 1)));
    // Three datagrams read, and the read that found the socket empty.
    ASSERT_TRUE(wait_until([&] { return receives->load() >= 4; }, 10s));
    // The outgoing side still works after the reads: the frame reaches the forward target.
    ASSERT_TRUE(send(h, pattern(60, 2)));
    EXPECT_EQ(far.receive(), pattern(60, 2));
    // Nothing was queued inbound and nothing counted as received, although three datagrams were
    // read.
    EXPECT_EQ(h.inbound.len(), 0u);
    EXPECT_EQ(h.stats->rx_bytes.load(), 0u);
}

// Every target is counted before its send, the one that fails too, and the others still get
// the frame.
TEST_F(UdpLoopback, ThreeTargetsCountThreeTimesAlsoWhenOneFails) {
    UdpPeer one, two;
    const UdpEndpoint v6{asio::ip::address_v6::loopback(), 9};
    auto h = start("udp_3t", {one.endpoint(), v6, two.endpoint()}, false);
    ASSERT_TRUE(send(h, pattern(77, 5)));
    EXPECT_EQ(one.receive(), pattern(77, 5));
    EXPECT_EQ(two.receive(), pattern(77, 5));
    // 3 × 77 = 231: the failed send is counted too, because counting comes before each send.
    EXPECT_EQ(h.stats->tx_bytes.load(), 3u * 77);
    // Matches by partial text, since the error description after the last colon is not fixed here.
    ASSERT_TRUE(
        wait_until([&] { return log.count("UDP udp_3t send error to [::1]:9: ") == 1; }, 10s));
}

TEST_F(UdpLoopback, ListeningWithoutForwardsDropsOutgoingThinly) {
    // Listening with no forward targets, so every outgoing frame is dropped.
    auto h = start("udp_n", {}, true);
    for (std::uint8_t i = 0; i < 9; ++i)
        ASSERT_TRUE(send(h, pattern(10, i)));
    // Waiting for the "#8" line means at least eight of the nine frames were handled. The ninth,
    // as #9, would not be logged.
    ASSERT_TRUE(wait_until(
        [&] {
            return log.count(
                       "UDP udp_n has no forward address; dropping outgoing packet (#8 so far)") ==
                   1;
        },
        10s));
    // Thinning logs drops 1, 2, 3, 4 and 8 of the nine, which gives five lines.
    EXPECT_EQ(log.count("UDP udp_n has no forward address"), 5u);  // 1, 2, 3, 4, 8
    // Dropped frames are not counted as sent.
    EXPECT_EQ(h.stats->tx_bytes.load(), 0u);
}

TEST(UdpSpawn, ForwardOnlyWithoutForwardsIsRefused) {
    // Calls spawn_udp directly, bypassing the builder's checks, to show the task itself refuses a
    // socket that neither receives nor sends anywhere.
    IoThread io;
    auto socket = bind_udp_socket(io.executor(), loopback(0));
    ASSERT_TRUE(socket.has_value());
    auto h = spawn_udp(1, "udp_1", std::move(*socket), {}, false, system_resolver());
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error(), PlatformIoError::invalid_input(
                             "UDP interface that does not receive needs at least one forward "
                             "address"));
}

// Dropping the handle ends the task: its port is free again.
TEST_F(UdpLoopback, DroppingTheHandleEndsTheTask) {
    // The handle is destroyed at the closing brace. The log line shows the task saw its outgoing
    // channel close. Binding is retried because the socket is released only once the task has
    // ended.
    std::uint16_t port = 0;
    { auto h = start("udp_d", {}, true, &port); }
    ASSERT_TRUE(
        wait_until([&] { return log.count("UDP udp_d outgoing channel closed") == 1; }, 10s));
    ASSERT_TRUE(wait_until(
        [&] { return bind_udp_socket(io.executor(), loopback(port)).has_value(); }, 10s));
}

// ---- resolution on a virtual clock -----------------------------------------------------------

// A resolver whose answers the test scripts; it records when it was asked.
struct ScriptedResolver {
    // Shared through the shared_ptr between the test thread and the resolve coroutine, which runs
    // on the io thread; the mutex guards every field.
    struct State {
        std::mutex mu;
        std::vector<std::string> asked;
        std::expected<std::vector<UdpEndpoint>, PlatformIoError> answer =
            std::unexpected(PlatformIoError::other("no such host"));
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    ResolverSettings settings() const {
        ResolverSettings s;
        // Each call records "host:port" and returns a copy of the answer scripted at that moment.
        // There is no suspension point while the lock is held.
        s.resolve = [st = state](std::string host, std::uint16_t port)
            -> asio::awaitable<std::expected<std::vector<UdpEndpoint>, PlatformIoError>> {
            std::lock_guard lock(st->mu);
            st->asked.push_back(fmt::format("{}:{}", host, port));
            co_return st->answer;
        };
        return s;
    }
    std::size_t asked() const {
        std::lock_guard lock(state->mu);
        return state->asked.size();
    }
    void answer(std::expected<std::vector<UdpEndpoint>, PlatformIoError> a) {
        std::lock_guard lock(state->mu);
        state->answer = std::move(a);
    }
};

struct UdpResolution : UdpLoopback {
    // Forward-only, on the manual clock and the scripted resolver, and named "udp_r" to match the
    // log lines the resolution tests count.
    InterfaceHandle start_named(std::vector<ForwardSpec> forwards) {
        UdpTaskHooks hooks;
        hooks.clock = clock;
        return start("udp_r", std::move(forwards), false, nullptr, std::move(hooks),
                     resolver.settings());
    }
    // Sends a frame at `at` and waits until the interface has handled it: `done` holds.
    void frame_at(InterfaceHandle& h, std::chrono::milliseconds at,
                  const std::function<bool()>& done) {
        // The clock is set before the send, so the interface handles the frame at virtual time
        // `at`. That time decides whether a new resolution is due.
        clock->set(at);
        ASSERT_TRUE(send(h, pattern(40, static_cast<std::uint8_t>(at.count()))));
        // The wait itself is in real time and bounded; `at` is printed to identify which step
        // timed out.
        ASSERT_TRUE(wait_until(done, 10s)) << at.count();
    }
    std::size_t unresolved_drops() const {
        return log.count("UDP udp_r dropping packet for relay:4000: hostname not resolved yet");
    }

    // Shared, because the hooks given to the interface hold the same clock the test moves.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScriptedResolver resolver;
};

// Before the first answer at most every 5 s, after it at most every 30 s; the same address
// again logs nothing, a new one logs once and takes the later frames; a failure keeps the
// address that worked.
TEST_F(UdpResolution, ReResolvesOnTheIntervalsAndFollowsNewAddresses) {
    // The trace follows the timeline. The question at 0 fails. At 4999 ms it is not yet 5 s, so
    // there is no new question. The question at 5000 fails. The question at 10000 succeeds with
    // `first`. The next is at 40000, 30 s later, then at 70000, then at 100001, which fails. The
    // question at 105001, 5 s after that failure, returns empty.
    UdpPeer first, second;
    auto h = start_named({ForwardHost{"relay", 4000}});
    ASSERT_TRUE(wait_until(
        [&] { return log.count("UDP udp_r cannot resolve forward relay:4000: no such host") == 1; },
        10s));
    // One question, asked when the interface started at virtual time 0.
    EXPECT_EQ(resolver.asked(), 1u);

    // 4999 ms after the first question, too early to ask again, so the frame is dropped as
    // unresolved.
    frame_at(h, 4999ms, [&] { return unresolved_drops() == 1; });
    EXPECT_EQ(resolver.asked(), 1u);
    // Exactly 5000 ms makes the second question due; it still fails and logs a second failure.
    frame_at(h, 5000ms, [&] {
        return unresolved_drops() == 2 && log.count("UDP udp_r cannot resolve forward") == 2;
    });
    EXPECT_EQ(resolver.asked(), 2u);

    resolver.answer(std::vector<UdpEndpoint>{first.endpoint()});
    // An answer is now scripted, but 9999 is only 4999 ms after the question at 5000, so no
    // question is asked and the frame is still dropped.
    frame_at(h, 9999ms, [&] { return unresolved_drops() == 3; });
    EXPECT_EQ(resolver.asked(), 2u);
    const std::string resolved_first =
        fmt::format("UDP udp_r forward relay:4000 resolved to 127.0.0.1:{}", first.port());
    // At 10000 the third question gets the answer, and the resolved line is logged once.
    frame_at(h, 10000ms, [&] { return log.count(resolved_first) == 1; });
    EXPECT_EQ(resolver.asked(), 3u);

    // The condition is immediately true; the blocking receive below does the waiting and proves
    // where the frame went.
    frame_at(h, 11000ms, [&] { return true; });
    EXPECT_EQ(first.receive(), pattern(40, static_cast<std::uint8_t>(11000)));
    // Within 30 s of the answer: no new question.
    frame_at(h, 39999ms, [&] { return true; });
    EXPECT_EQ(first.receive(), pattern(40, static_cast<std::uint8_t>(39999)));
    EXPECT_EQ(resolver.asked(), 3u);

    // The same answer: no log line. The second frame is taken after the answer was applied
    // (answers are taken before frames), so the clock may move on after it.
    frame_at(h, 40000ms, [&] { return resolver.asked() == 4u; });
    // 40000 is 30 s after the answer at 10000, so a fourth question is asked. The unchanged answer
    // logs nothing, and the frame still reaches `first`.
    EXPECT_EQ(first.receive(), pattern(40, static_cast<std::uint8_t>(40000)));
    // The clock stays at 40000, so the second frame is taken only after the repeated answer was
    // applied.
    frame_at(h, 40000ms, [&] { return true; });
    EXPECT_EQ(first.receive(), pattern(40, static_cast<std::uint8_t>(40000)));

    // A new answer: one line, and the next frame goes there.
    resolver.answer(std::vector<UdpEndpoint>{second.endpoint()});
    const std::string resolved_second =
        fmt::format("UDP udp_r forward relay:4000 resolved to 127.0.0.1:{}", second.port());
    // 70000 is 30 s after 40000, so a question is asked and the new address is logged once.
    frame_at(h, 70000ms, [&] { return log.count(resolved_second) == 1; });
    // The frame handled at 70000 still goes to `first`; only frames after the new answer is
    // applied go to `second`.
    EXPECT_EQ(first.receive(), pattern(40, static_cast<std::uint8_t>(70000)));
    frame_at(h, 70001ms, [&] { return true; });
    EXPECT_EQ(second.receive(), pattern(40, static_cast<std::uint8_t>(70001)));
    EXPECT_EQ(log.count("UDP udp_r forward relay:4000 resolved to"), 2u);

    // Failures and empty answers keep the address.
    resolver.answer(std::unexpected(PlatformIoError::other("timed out")));
    // 100001 is more than 30 s after 70000, so a question is asked. Its failure logs the address
    // still in use.
    frame_at(h, 100001ms, [&] {
        return log.count(fmt::format("UDP udp_r cannot resolve forward relay:4000: timed out; "
                                     "keeping last-known address 127.0.0.1:{}",
                                     second.port())) == 1;
    });
    resolver.answer(std::vector<UdpEndpoint>{});
    // Asked at 105001, 5 s after the failure, even though an address is known. The empty answer
    // also keeps `second`.
    frame_at(h, 105001ms, [&] {
        return log.count(fmt::format("UDP udp_r forward relay:4000 resolved to no addresses; "
                                     "keeping last-known address 127.0.0.1:{}",
                                     second.port())) == 1;
    });
    frame_at(h, 105002ms, [&] { return true; });
    // All three frames after the last good answer, including those during the failure and the
    // empty answer, reach `second`.
    for (auto at : {100001, 105001, 105002})
        EXPECT_EQ(second.receive(), pattern(40, static_cast<std::uint8_t>(at))) << at;
    // Only the two real resolutions match this prefix; the "resolved to no addresses" line does
    // not.
    EXPECT_EQ(log.count("UDP udp_r forward relay:4000 resolved to 127"), 2u);
}

// An IPv4 socket takes the first IPv4 address of the answer, wherever it stands.
TEST_F(UdpResolution, AnIpv4SocketTakesTheFirstIpv4Address) {
    UdpPeer target;
    resolver.answer(std::vector<UdpEndpoint>{{asio::ip::make_address("::1"), target.port()},
                                             target.endpoint(),
                                             {asio::ip::make_address("127.0.0.2"), 1}});
    auto h = start_named({ForwardHost{"relay", 4000}});
    ASSERT_TRUE(wait_until(
        [&] {
            return log.count(fmt::format("UDP udp_r forward relay:4000 resolved to 127.0.0.1:{}",
                                         target.port())) == 1;
        },
        10s));
    ASSERT_TRUE(send(h, pattern(33, 1)));
    EXPECT_EQ(target.receive(), pattern(33, 1));
}

// ---- receive errors --------------------------------------------------------------------------

// A run of receive errors is logged at 1, 2, 3, 4, 8, 16, …; the pause after error c is
// min(10 c, 1000) ms, none after the first; a good receive ends the run.
TEST_F(UdpLoopback, ReceiveErrorsAreThinnedAndSlowDown) {
    // Receives the pauses between errors, so the 119 waits take no real time.
    auto clock = std::make_shared<ManualClock>();
    // Shared with the hook: the task can still read once more after the test's body ends.
    auto failures_left = std::make_shared<std::atomic<int>>(120);
    UdpTaskHooks hooks;
    hooks.clock = clock;
    // Fails the first 120 read attempts with connection_refused, then lets reads through. The
    // counter is atomic and shared because the task calls it from the io thread.
    hooks.receive_fault = [failures_left]() -> std::optional<std::error_code> {
        if (failures_left->load() <= 0) return std::nullopt;
        --*failures_left;
        return std::make_error_code(std::errc::connection_refused);
    };
    std::uint16_t port = 0;
    // Listening with no forwards; only receiving matters here.
    auto h = start("udp_e", {}, true, &port, std::move(hooks));
    UdpPeer far;
    ASSERT_TRUE(far.send_to(loopback(port), pattern(20, 1)));
    // This datagram arrives only after all 120 injected errors, so getting it proves the task kept
    // reading through the run.
    auto got = h.inbound.receive_for(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, pattern(20, 1));

    std::vector<std::string> logged;
    // Cuts each warning at its first colon, dropping the error text so only the count and the
    // "continuing" note are compared.
    for (const auto& m : log.messages(Level::Warn))
        logged.push_back(m.substr(0, m.find(':')));
    // 120 errors are logged at counts 1, 2, 3, 4, 8, 16, 32 and 64; the next logged count, 128,
    // was never reached.
    const std::vector<std::string> expected = {
        "UDP udp_e recv error (#1 in a row, continuing)",
        "UDP udp_e recv error (#2 in a row, continuing)",
        "UDP udp_e recv error (#3 in a row, continuing)",
        "UDP udp_e recv error (#4 in a row, continuing)",
        "UDP udp_e recv error (#8 in a row, continuing)",
        "UDP udp_e recv error (#16 in a row, continuing)",
        "UDP udp_e recv error (#32 in a row, continuing)",
        "UDP udp_e recv error (#64 in a row, continuing)",
    };
    EXPECT_EQ(logged, expected);
    // No pause after the first error and one after each of errors 2–120, giving 119. sleeps[k]
    // follows error k+2 and lasts min(10·(k+2), 1000) ms: sleeps[48] is 10·50 = 500, sleeps[97] is
    // 10·99 = 990, and sleeps[98] is capped at 1000.
    const auto sleeps = clock->sleeps();
    ASSERT_EQ(sleeps.size(), 119u);
    EXPECT_EQ(sleeps[0], 20ms);    // after the 2nd
    EXPECT_EQ(sleeps[48], 500ms);  // after the 50th
    EXPECT_EQ(sleeps[97], 990ms);
    EXPECT_EQ(sleeps[98], 1000ms);  // from the 100th on
    EXPECT_EQ(sleeps[118], 1000ms);

    // The run was ended by the good receive: the next error is the first of a new run.
    *failures_left = 1;
    // One more error, then a good datagram. The error is logged as #1 again, so the total is two.
    // It adds no pause, which shows the earlier good receive had reset the run.
    ASSERT_TRUE(far.send_to(loopback(port), pattern(21, 2)));
    ASSERT_TRUE(h.inbound.receive_for(10s).has_value());
    EXPECT_EQ(log.count("UDP udp_e recv error (#1 in a row, continuing)"), 2u);
    EXPECT_EQ(clock->sleeps().size(), 119u);
}

// ---- a device's broadcast address ------------------------------------------------------------

// In a network namespace of its own, a veth device with an IPv4 address: the section with only
// `device` and `port` listens on the device's broadcast address and forwards to it, and hears
// its own broadcast.
TEST(UdpDevice, BroadcastAddressOfAVethInANamespace) {
    // Holds the file that collects the child's stderr, shown if the child fails.
    TempDir tmp;
    Child child(
        Child::Fork{},
        [] {
            // The namespace is made in a forked child, so the veth pair and addresses never touch
            // the host's network. Exit code 77 means it could not be made, and the parent then
            // skips.
            if (::unshare(CLONE_NEWNET) != 0) return 77;
            if (std::system("{ ip link set lo up && ip link add pm0 type veth peer name pm1 && "
                            "ip addr add 10.77.0.1/24 broadcast 10.77.0.255 dev pm0 && "
                            "ip link set pm0 up && ip link set pm1 up; } >/dev/null 2>&1") != 0)
                return 77;
            auto b = driver::device_broadcast_v4("pm0");
            // Each failing step exits with its own code (2–7), which the parent reports together
            // with stderr.
            if (!b || b->to_string() != "10.77.0.255") return 2;
            IoThread io;
            LogCapture log{std::string(driver::kUdpBuildTarget), Level::Info};
            driver::LoopChannels channels = driver::make_loop_channels();
            driver::BackgroundTasks background;
            driver::InterfaceBuildContext context = test::build_context(io.executor(), channels);
            InterfaceConfig c;
            c.name = "Lan";
            c.type = "UDPInterface";
            // Only device and port are given. The builder takes the device's broadcast address
            // both to listen on and as the forward target, as the log line below confirms.
            c.device = "pm0";
            c.port = "4244";
            auto built = driver::build_interface(1, c, context, background);
            if (!built || built->size() != 1) return 3;
            if (log.count("UDP interface listening on 10.77.0.255:4244, forwarding to "
                          "10.77.0.255:4244") != 1)
                return 4;
            auto& h = built->front();
            const Bytes frame = pattern(48, 7);
            if (h.outbound.try_send(OutboundFrame{frame, 0, std::nullopt}) !=
                channel::SendResult::Sent)
                return 5;
            auto heard = h.inbound.receive_for(10s);
            if (!heard || *heard != frame) return 6;
            // Without a port there is nothing to forward to.
            InterfaceConfig d = c;
            // Without a port there is a device but nothing to forward to, so the build is refused
            // with the same text as forward_ip without a port.
            d.port.reset();
            auto refused = driver::build_interface(2, d, context, background);
            if (refused || refused.error().text() != "UDPInterface requires forward_port or port")
                return 7;
            return 0;
        },
        tmp / "netns.err");
    // The child gets at most 30 s.
    const auto code = child.wait_exit(30s);
    ASSERT_TRUE(code.has_value());
    // Exit code 77 from either setup step means namespaces or veth devices are unavailable here,
    // so the test is skipped rather than failed.
    if (*code == 77) GTEST_SKIP() << "no network namespace with a veth pair can be made here";
    EXPECT_EQ(*code, 0) << child.stderr_text();
}

}  // namespace
}  // namespace vorlane_std::interfaces
