// The TCP interface's moving parts on loopback: one connection's frames and bounds, the SOCKS5
// hop against a proxy scripted here, and the client's reconnect loop on a virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>

#include "std/src/interfaces/ready_wait.hpp"
#include "std/src/interfaces/stream_pump.hpp"
#include "std/src/interfaces/tcp.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/process_util.hpp"
#include "std/tests/tcp_test_util.hpp"

namespace vorlane_std::interfaces {
namespace {

using namespace vorlane_std::test;
using vorlane_core::log::Level;
using vorlane_std::test::wait_until;

// One run_tcp_connection on our end of a loopback pair, with its channels.
class TcpConnectionTest : public testing::Test {
protected:
    // `queued` is in the outbound channel before the run starts.
    void start(std::optional<std::uint64_t> corrupt = std::nullopt, std::size_t capacity = 256,
               std::vector<OutboundFrame> queued = {}) {
        auto [stream, far] = tcp_pair(io.executor());
        ASSERT_TRUE(far);
        peer = std::move(far);
        auto [handle, in_tx, out_rx] = make_tcp_handle(4, "tcp_client_4", capacity, true);
        inbound_rx.emplace(std::move(handle.inbound));
        outbound_tx.emplace(std::move(handle.outbound));
        ASSERT_EQ(outbound_tx->try_send_batch(std::span<OutboundFrame>(queued)).result,
                  channel::SendResult::Sent);
        task_outbound.emplace(std::move(out_rx));
        task_inbound.emplace(std::move(in_tx));
        done = asio::co_spawn(
            io.executor(),
            [this, s = std::move(stream), corrupt]() mutable -> asio::awaitable<void> {
                co_await run_tcp_connection(s, corrupt, "tcp_client_4", *task_inbound,
                                            *task_outbound, stats);
            },
            asio::use_future);
    }
    std::optional<Bytes> next_inbound() {
        auto r = inbound_rx->receive_for(10s);
        if (!r) return std::nullopt;
        return std::move(*r);
    }
    bool ended() { return done.wait_for(10s) == std::future_status::ready; }

    LogCapture log{std::string(kTcpTarget), Level::Trace};
    Peer peer;
    InterfaceStats stats;
    std::optional<channel::Receiver<Bytes>> inbound_rx;
    std::optional<channel::Sender<OutboundFrame>> outbound_tx;
    std::optional<channel::Receiver<OutboundFrame>> task_outbound;
    std::optional<channel::Sender<Bytes>> task_inbound;
    std::future<void> done;
    // Last, so that its thread ends before the ends and records the task uses go.
    IoThread io;
};

// Noise outside frames and empty frames give nothing; garbled frames come through as what they
// decode to (the node drops what does not parse) and the stream goes on; a frame split over
// reads arrives once; the longest frame arrives, one byte more is dropped whole and the next
// frame still arrives.
TEST_F(TcpConnectionTest, DeframesWhatTheStreamCarries) {
    start();
    const Bytes small = pattern(40, 1);
    const Bytes longest = pattern(kTcpHwMtu, 2);
    const Bytes too_long = pattern(kTcpHwMtu + 1, 3);
    const Bytes after = pattern(17, 4);
    // Noise, empty frames, and garbled frames: an escape right before the closing flag, an
    // escape of an ordinary byte.
    Bytes wire = {0x01, 0x02, 0x7E, 0x7E, 0x7E, 0x7E, 0x05, 0x7D, 0x7E, 0x7E, 0x7D, 0x41, 0x7E};
    const Bytes e_small = encoded(small);
    ASSERT_TRUE(peer.write_all(wire));
    // Split in the middle of an escape-free run, sent apart.
    ASSERT_TRUE(peer.write_all(vorlane_core::ByteView(e_small.data(), 10)));
    ASSERT_TRUE(peer.write_all(vorlane_core::ByteView(e_small.data() + 10, e_small.size() - 10)));
    EXPECT_EQ(next_inbound(), Bytes{0x05});
    EXPECT_EQ(next_inbound(), Bytes{0x61});
    EXPECT_EQ(next_inbound(), small);
    Bytes rest;
    for (const Bytes* f : {&longest, &too_long, &after}) {
        const Bytes e = encoded(*f);
        rest.insert(rest.end(), e.begin(), e.end());
    }
    std::thread writer([&] { EXPECT_TRUE(peer.write_all(rest)); });
    EXPECT_EQ(next_inbound(), longest);
    EXPECT_EQ(next_inbound(), after);
    writer.join();
    EXPECT_EQ(stats.rx_bytes.load(), wire.size() + e_small.size() + rest.size());
    EXPECT_EQ(log.count("TCP tcp_client_4: frame exceeds HW_MTU, discarded"), 1u);
    EXPECT_EQ(inbound_rx->len(), 0u);
}

// Sent bytes count the encoding, flags and escapes included.
TEST_F(TcpConnectionTest, WritesEncodedFramesAndCountsThem) {
    start();
    const Bytes flags(100, 0x7D);
    ASSERT_EQ(outbound_tx->try_send(OutboundFrame{flags, 0, std::nullopt}),
              channel::SendResult::Sent);
    EXPECT_EQ(peer.read_frame(), flags);
    EXPECT_EQ(stats.tx_bytes.load(), 202u);
}

// A queue of frames of every size up to the MTU, escapes among them, goes out in writes that
// hold several frames each: on the wire exactly as one frame after another, counted as such.
TEST_F(TcpConnectionTest, QueuedFramesGoOutBackToBack) {
    std::vector<Bytes> frames;
    for (const std::size_t size : {1u, 7u, 500u, 3000u, 16383u, 16384u, 2u, 900u})
        frames.push_back(pattern(size, static_cast<std::uint8_t>(size)));
    frames.push_back(Bytes(300, 0x7E));
    frames.push_back(Bytes(kTcpHwMtu, 0x7D));
    std::vector<OutboundFrame> queued;
    Bytes expected;
    for (const Bytes& f : frames) {
        queued.push_back(OutboundFrame{f, 0, std::nullopt});
        const Bytes e = encoded(f);
        expected.insert(expected.end(), e.begin(), e.end());
    }
    start(std::nullopt, 256, std::move(queued));
    EXPECT_EQ(peer.read_exact(expected.size()), expected);
    EXPECT_EQ(stats.tx_bytes.load(), expected.size());
}

// Frames of many reads followed by the end of the stream all arrive, in order, before the run
// ends: what was read is handed over even when the stream ends the drain.
TEST_F(TcpConnectionTest, FramesBeforeTheEndOfStreamAllArrive) {
    start();
    constexpr std::size_t kFrames = 40;
    Bytes wire;
    for (std::size_t i = 0; i < kFrames; ++i) {
        const Bytes e = encoded(pattern(500, static_cast<std::uint8_t>(i)));
        wire.insert(wire.end(), e.begin(), e.end());
    }
    ASSERT_GT(wire.size(), 4 * kStreamReadLen);
    ASSERT_TRUE(peer.write_all(wire));
    peer.close();
    ASSERT_TRUE(ended());
    ASSERT_EQ(inbound_rx->len(), kFrames);
    for (std::size_t i = 0; i < kFrames; ++i)
        EXPECT_EQ(next_inbound(), pattern(500, static_cast<std::uint8_t>(i))) << i;
    EXPECT_EQ(log.count("TCP interface tcp_client_4 disconnected (EOF)"), 1u);
}

// The peer's end of stream ends the run; frames still queued stay in the channel.
TEST_F(TcpConnectionTest, EndOfStreamLeavesQueuedFramesInPlace) {
    start();
    peer.close();
    ASSERT_TRUE(ended());
    EXPECT_EQ(log.count("TCP interface tcp_client_4 disconnected (EOF)"), 1u);
    ASSERT_EQ(outbound_tx->try_send(OutboundFrame{pattern(5, 1), 0, std::nullopt}),
              channel::SendResult::Sent);
    EXPECT_EQ(task_outbound->len(), 1u);
}

TEST_F(TcpConnectionTest, ClosingOutboundEndsTheRun) {
    start();
    outbound_tx.reset();
    ASSERT_TRUE(ended());
    EXPECT_EQ(log.count("TCP interface tcp_client_4 outgoing channel closed"), 1u);
    EXPECT_TRUE(task_outbound->is_closed());
    EXPECT_TRUE(peer.sees_end());
}

// A driver that takes nothing holds at most 1 MiB per connection: the run stops reading, the
// peer is held, and every frame still arrives in order once the driver takes them.
TEST_F(TcpConnectionTest, QueuedInboundBytesAreBounded) {
    start();
    constexpr std::size_t kFrames = 96;
    constexpr std::size_t kMostQueued = kTcpMaxQueuedInbound / kTcpHwMtu;  // 64
    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (std::size_t i = 0; i < kFrames; ++i)
            if (!peer.write_frame(pattern(kTcpHwMtu, static_cast<std::uint8_t>(i)))) return;
        written = true;
    });
    ASSERT_TRUE(wait_until([&] { return inbound_rx->len() == kMostQueued; }, 20s));
    for (std::size_t i = 0; i < kFrames; ++i) {
        EXPECT_LE(inbound_rx->len(), kMostQueued);
        auto frame = next_inbound();
        ASSERT_TRUE(frame.has_value()) << i;
        EXPECT_EQ(*frame, pattern(kTcpHwMtu, static_cast<std::uint8_t>(i)));
    }
    writer.join();
    EXPECT_TRUE(written.load());
}

// Many frames in one read, into a channel with room for a few: they go over in groups as room
// comes, none lost or reordered, and the channel never holds more than its places. A frame that
// arrives while the reader waits for room is read once the room comes, with nothing more sent.
TEST_F(TcpConnectionTest, FramesOfOneReadWaitForRoomInOrder) {
    constexpr std::size_t kCapacity = 4;
    constexpr std::size_t kFrames = 150;
    start(std::nullopt, kCapacity);
    Bytes wire;
    for (std::size_t i = 0; i < kFrames; ++i) {
        const Bytes e = encoded(pattern(3, static_cast<std::uint8_t>(i)));
        wire.insert(wire.end(), e.begin(), e.end());
    }
    ASSERT_LT(wire.size(), kStreamReadLen);
    ASSERT_TRUE(peer.write_all(wire));
    ASSERT_TRUE(wait_until([&] { return inbound_rx->len() == kCapacity; }, 10s));
    const Bytes late = pattern(9, 0xA5);
    ASSERT_TRUE(peer.write_frame(late));
    // Time for the runtime to see the socket readable while the reader still waits for room.
    std::this_thread::sleep_for(100ms);
    for (std::size_t i = 0; i < kFrames; ++i) {
        EXPECT_LE(inbound_rx->len(), kCapacity);
        auto frame = next_inbound();
        ASSERT_TRUE(frame.has_value()) << i;
        EXPECT_EQ(*frame, pattern(3, static_cast<std::uint8_t>(i)));
    }
    EXPECT_EQ(next_inbound(), late);
    EXPECT_EQ(inbound_rx->len(), 0u);
}

// With N = 1 every encoded byte, flags included, changes; the trace line counts them.
TEST_F(TcpConnectionTest, CorruptionKnobDamagesOutgoingBytes) {
    start(1);
    const Bytes frame = pattern(50, 9);
    const Bytes clean = encoded(frame);
    ASSERT_EQ(outbound_tx->try_send(OutboundFrame{frame, 0, std::nullopt}),
              channel::SendResult::Sent);
    auto wire = peer.read_exact(clean.size());
    ASSERT_TRUE(wire.has_value());
    for (std::size_t i = 0; i < clean.size(); ++i)
        EXPECT_NE((*wire)[i], clean[i]) << i;
    EXPECT_EQ(log.count(fmt::format("TCP tcp_client_4 corrupted {} byte(s) in {} byte frame",
                                    clean.size(), clean.size())),
              1u);
}

TEST(ByteCorrupterTest, RateAndDeterminism) {
    Bytes a(10000, 0x55);
    Bytes b = a;
    ByteCorrupter off(0, 7);
    EXPECT_EQ(off.apply(a), 0u);
    EXPECT_EQ(a, b);
    ByteCorrupter one(16, 7), same(16, 7);
    const std::size_t n = one.apply(a);
    EXPECT_EQ(same.apply(b), n);
    EXPECT_EQ(a, b);
    // Roughly one in 16.
    EXPECT_GT(n, 400u);
    EXPECT_LT(n, 900u);
}

// ---- SOCKS5 --------------------------------------------------------------------------------

struct Socks5Run {
    std::expected<void, PlatformIoError> result;
    Bytes greeting;
    Bytes request;
    // The first byte after the reply, read by the caller once the handshake succeeded.
    std::optional<std::uint8_t> next;
};

// Runs socks5_connect against a proxy that answers `method` to the greeting and `reply` (then
// one byte 'X' of the target's) to the request.
Socks5Run run_socks5(const Bytes& method, const Bytes& reply, std::string host = "example.org",
                     bool close_after_method = false) {
    IoThread io;
    auto pair = tcp_pair(io.executor());
    interfaces::TcpStream& stream = pair.first;
    Socks5Run run;
    std::thread script([&, p = std::move(pair.second)]() mutable {
        auto greeting = p.read_exact(3);
        if (!greeting) return;
        run.greeting = *greeting;
        p.write_all(method);
        if (close_after_method) return;
        auto head = p.read_exact(5);
        if (!head) return;
        auto rest = p.read_exact((*head)[4] + 2u);
        if (!rest) return;
        run.request = *head;
        run.request.insert(run.request.end(), rest->begin(), rest->end());
        Bytes answer = reply;
        answer.push_back('X');
        p.write_all(answer);
        p.sees_end();
    });
    auto future = asio::co_spawn(
        io.executor(),
        [&]() -> asio::awaitable<void> {
            run.result = co_await socks5_connect(stream, host, 4242);
            if (run.result) {
                std::uint8_t b = 0;
                auto [ec, n] = co_await asio::async_read(
                    stream, asio::buffer(&b, 1), asio::experimental::as_tuple(asio::use_awaitable));
                if (!ec) run.next = b;
            }
            stream.close();
        },
        asio::use_future);
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    script.join();
    return run;
}

TEST(Socks5, RepliesTheClientMustAcceptOrRefuse) {
    const Bytes ok{0x05, 0x00};
    Bytes domain_reply{0x05, 0x00, 0x00, 0x03, 10};
    for (int i = 0; i < 12; ++i)
        domain_reply.push_back(static_cast<std::uint8_t>('a' + i));
    Bytes v6_reply{0x05, 0x00, 0x00, 0x04};
    v6_reply.resize(4 + 18, 0x01);
    const struct {
        const char* what;
        Bytes method;
        Bytes reply;
        std::string error;  // empty: success
    } cases[] = {
        {"IPv4 bound address", ok, {0x05, 0x00, 0x00, 0x01, 1, 2, 3, 4, 0, 80}, ""},
        {"domain bound address", ok, domain_reply, ""},
        {"IPv6 bound address", ok, v6_reply, ""},
        {"version byte not checked", ok, {0x04, 0x00, 0x07, 0x01, 1, 2, 3, 4, 0, 80}, ""},
        {"no acceptable method", {0x05, 0xFF}, {}, "SOCKS5 proxy rejected no-auth"},
        {"wrong version", {0x04, 0x00}, {}, "SOCKS5 proxy rejected no-auth"},
        {"general failure",
         ok,
         {0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0},
         "SOCKS5 CONNECT failed (reply 0x01)"},
        {"host unreachable",
         ok,
         {0x05, 0x04, 0x00, 0x01, 0, 0, 0, 0, 0, 0},
         "SOCKS5 CONNECT failed (reply 0x04)"},
        {"unknown address type",
         ok,
         {0x05, 0x00, 0x00, 0x07},
         "SOCKS5 reply has unknown ATYP 0x07"},
        {"reply cut short", ok, {0x05, 0x00, 0x00, 0x01, 1, 2}, "early eof"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A cut reply: the proxy closes after it instead of sending the target's byte.
        Socks5Run run = std::string(c.error) == "early eof"
                            ? [&] {
                                  IoThread io;
                                  auto pair = tcp_pair(io.executor());
                                  interfaces::TcpStream& stream = pair.first;
                                  Socks5Run r;
                                  std::thread script([&, p = std::move(pair.second)]() mutable {
                                      if (auto g = p.read_exact(3)) r.greeting = *g;
                                      p.write_all(c.method);
                                      p.read_exact(7 + 11);
                                      p.write_all(c.reply);
                                      p.close();
                                  });
                                  auto f = asio::co_spawn(
                                      io.executor(),
                                      [&]() -> asio::awaitable<void> {
                                          r.result = co_await socks5_connect(stream, "example.org",
                                                                             4242);
                                      },
                                      asio::use_future);
                                  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
                                  script.join();
                                  return r;
                              }()
                            : run_socks5(c.method, c.reply);
        EXPECT_EQ(run.greeting, (Bytes{0x05, 0x01, 0x00}));
        if (c.error.empty()) {
            ASSERT_TRUE(run.result.has_value()) << to_string(run.result.error());
            // Exactly the reply was consumed: the target's first byte is still there.
            EXPECT_EQ(run.next, 'X');
            Bytes want{0x05, 0x01, 0x00, 0x03, 11};
            for (char ch : std::string("example.org"))
                want.push_back(static_cast<std::uint8_t>(ch));
            want.push_back(0x10);
            want.push_back(0x92);
            EXPECT_EQ(run.request, want);
        } else {
            ASSERT_FALSE(run.result.has_value());
            EXPECT_EQ(to_string(run.result.error()), c.error);
        }
    }
}

TEST(Socks5, HostLengthLimit) {
    auto longest = socks5_request(std::string(255, 'h'), 1);
    ASSERT_TRUE(longest.has_value());
    EXPECT_EQ((*longest)[4], 0xFF);
    EXPECT_EQ(longest->size(), 7u + 255u);
    // Refused before a byte is sent: the proxy sees the stream end with nothing on it.
    IoThread io;
    auto pair = tcp_pair(io.executor());
    interfaces::TcpStream& stream = pair.first;
    Peer& proxy = pair.second;
    auto f = asio::co_spawn(
        io.executor(),
        [&]() -> asio::awaitable<std::expected<void, PlatformIoError>> {
            auto r = co_await socks5_connect(stream, std::string(256, 'h'), 1);
            stream.close();
            co_return r;
        },
        asio::use_future);
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(to_string(r.error()), "SOCKS5 host too long");
    EXPECT_EQ(r.error().kind, PlatformIoError::Kind::InvalidInput);
    EXPECT_EQ(proxy.read_exact(1), std::nullopt);
}

// ---- client reconnect delays ---------------------------------------------------------------

TEST(TcpReconnectDelay, DefaultsAndSpread) {
    using std::chrono::seconds;
    const double before[] = {5, 5, 5, 10, 20, 40, 60, 60, 60};
    for (std::uint64_t a = 1; a <= 9; ++a)
        EXPECT_EQ(tcp_reconnect_base_delay(seconds(5), seconds(60), a),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::duration<double>(before[a - 1])))
            << a;
    // "tcp_client_0" with the defaults, attempts 1 to 8.
    const double spread[] = {4.9746, 5.59505, 4.72155, 10.684, 17.874, 40.7116, 50.5854, 60.6108};
    for (std::uint64_t a = 1; a <= 8; ++a) {
        const auto d = tcp_reconnect_delay(seconds(5), seconds(60), "tcp_client_0", a);
        EXPECT_NEAR(std::chrono::duration<double>(d).count(), spread[a - 1], 5e-6) << a;
        // Deterministic per name and attempt.
        EXPECT_EQ(d, tcp_reconnect_delay(seconds(5), seconds(60), "tcp_client_0", a));
    }
    EXPECT_NE(tcp_reconnect_delay(seconds(5), seconds(60), "tcp_client_0", 1),
              tcp_reconnect_delay(seconds(5), seconds(60), "tcp_client_1", 1));
    // No overflow however long the outage: the cap holds.
    EXPECT_LE(tcp_reconnect_delay(seconds(5), seconds(60), "x", 1'000'000), seconds(72));
    EXPECT_EQ(tcp_reconnect_base_delay(seconds(5), seconds(60), 200), seconds(60));
    EXPECT_EQ(tcp_reconnect_delay(seconds(0), seconds(60), "x", 9), std::chrono::nanoseconds(0));
}

// ---- the client task -----------------------------------------------------------------------

// A port nobody listens on (taken, then released).
std::uint16_t closed_port() {
    PlainListener l;
    return l.port();
}

class TcpClientTest : public testing::Test {
protected:
    InterfaceHandle spawn(asio::ip::tcp::endpoint target, std::optional<std::uint64_t> max_tries,
                          std::size_t capacity = 8,
                          std::optional<std::pair<std::string, std::uint16_t>> socks5 = {}) {
        TcpClientSettings s;
        s.socks5_target = std::move(socks5);
        s.name = "tcp_client_0";
        s.max_reconnect_tries = max_tries;
        s.target_addr = target;
        s.interface_id = 5;
        s.channel_capacity = capacity;
        s.reconnected_notice = reconnected_tx;
        s.connected_notice = connected_tx;
        s.clock = clock;
        s.connect_timeout = connect_timeout;
        return spawn_tcp_client(io.executor(), std::move(s));
    }
    asio::ip::tcp::endpoint unreachable() {
        return {asio::ip::address_v4::loopback(), closed_port()};
    }
    std::size_t failures() const {
        std::size_t n = 0;
        for (const auto& l : log.records())
            if (l.message.find(": connect to ") != std::string::npos) ++n;
        return n;
    }

    LogCapture log{std::string(kTcpTarget), Level::Debug};
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::chrono::nanoseconds connect_timeout = 5s;
    channel::Sender<InterfaceId> reconnected_tx = channel::bounded<InterfaceId>(8).first;
    channel::Receiver<InterfaceId> reconnected_rx = make_rx(reconnected_tx);
    channel::Sender<InterfaceId> connected_tx = channel::bounded<InterfaceId>(8).first;
    channel::Receiver<InterfaceId> connected_rx = make_rx(connected_tx);
    IoThread io;

private:
    static channel::Receiver<InterfaceId> make_rx(channel::Sender<InterfaceId>& tx) {
        auto [t, r] = channel::bounded<InterfaceId>(8);
        tx = std::move(t);
        return std::move(r);
    }
};

TEST_F(TcpClientTest, HandleStartsOfflineAndNotReady) {
    InterfaceHandle h = spawn(unreachable(), 1);
    EXPECT_EQ(h.info.name, "tcp_client_0");
    EXPECT_EQ(h.info.interface_id, 5u);
    EXPECT_EQ(h.info.hw_mtu, kTcpHwMtu);
    EXPECT_EQ(h.info.kind, 0);
    EXPECT_FALSE(h.info.accepts_inbound.has_value());
    EXPECT_FALSE(h.stats->online.load());
    EXPECT_FALSE(h.ready->is_ready());
    EXPECT_EQ(h.outbound.capacity(), 8u);
}

// Three tries at a closed port: the first and two retries, then the give-up line; the task's
// end closes the outbound channel.
TEST_F(TcpClientTest, GivesUpAfterMaxTries) {
    InterfaceHandle h = spawn(unreachable(), 3);
    ASSERT_TRUE(wait_until([&] { return h.outbound.is_closed(); }, 10s));
    EXPECT_EQ(failures(), 3u);
    EXPECT_EQ(log.count("tcp_client_0: max reconnect attempts (3) reached"), 1u);
    EXPECT_EQ(clock->sleeps().size(), 2u);
}

// A 20-attempt outage warns at 1, 2, 3, 4, 8 and 16 and announces every retry.
TEST_F(TcpClientTest, ThinsRepeatedFailureWarnings) {
    InterfaceHandle h = spawn(unreachable(), 20);
    ASSERT_TRUE(wait_until([&] { return h.outbound.is_closed(); }, 20s));
    std::vector<std::string> attempts;
    std::size_t reconnecting = 0;
    for (const auto& l : log.records()) {
        if (l.message.find(": connect to ") != std::string::npos) {
            EXPECT_EQ(l.level, Level::Warn);
            attempts.push_back(l.message.substr(l.message.rfind("(attempt")));
        }
        if (l.message.starts_with("tcp_client_0: reconnecting in ")) ++reconnecting;
    }
    EXPECT_EQ(attempts, (std::vector<std::string>{"(attempt 1)", "(attempt 2)", "(attempt 3)",
                                                  "(attempt 4)", "(attempt 8)", "(attempt 16)"}));
    EXPECT_EQ(reconnecting, 19u);
    const auto sleeps = clock->sleeps();
    ASSERT_EQ(sleeps.size(), 19u);
    for (std::size_t i = 0; i < sleeps.size(); ++i)
        EXPECT_EQ(sleeps[i], tcp_reconnect_delay(5s, 60s, "tcp_client_0", i + 1)) << i;
}

// The next connection on a plain listening descriptor, within 10 s.
Peer accept_on(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return Peer();
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    return c < 0 ? Peer() : Peer(OwnedFd(c));
}

OwnedFd listen_at(const asio::ip::tcp::endpoint& at, int backlog = 4) {
    OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), at.data(), static_cast<socklen_t>(at.size())) != 0 ||
        ::listen(fd.get(), backlog) != 0)
        return OwnedFd();
    return fd;
}

// Two failures, then the listener comes: the reconnected form with 2 attempts, the connected
// notice only, the latch woken. A later loss and reconnection notifies on both, reconnected
// first. Frames queued meanwhile go out in order on the new connection.
TEST_F(TcpClientTest, ConnectsReconnectsAndNotifies) {
    const asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), closed_port());
    std::mutex mu;
    OwnedFd server;
    clock->on_sleep([&](std::size_t n) {
        if (n != 2) return;
        OwnedFd fd = listen_at(target);
        std::lock_guard lock(mu);
        server = std::move(fd);
    });
    InterfaceHandle h = spawn(target, std::nullopt);
    std::atomic<bool> woken{false};
    asio::co_spawn(
        io.executor(),
        [&]() -> asio::awaitable<void> {
            co_await async_wait_ready(*h.ready);
            woken = true;
        },
        asio::detached);
    ASSERT_TRUE(h.ready->wait_for(10s));
    ASSERT_TRUE(wait_until([&] { return woken.load(); }, 10s));
    EXPECT_TRUE(h.stats->online.load());
    EXPECT_EQ(connected_rx.receive_for(10s), 5u);
    EXPECT_EQ(log.count(fmt::format(
                  "tcp_client_0: reconnected to 127.0.0.1:{} after 2 attempt(s), ", target.port())),
              1u);
    EXPECT_FALSE(reconnected_rx.try_receive().has_value());
    const int listening = [&] {
        std::lock_guard lock(mu);
        return server.get();
    }();
    ASSERT_GE(listening, 0);

    Peer first = accept_on(listening);
    ASSERT_TRUE(first);
    first.close();
    ASSERT_TRUE(wait_until(
        [&] { return log.count("tcp_client_0: connection lost, will reconnect") == 1; }, 10s));
    for (std::uint8_t i = 0; i < 3; ++i)
        ASSERT_EQ(h.outbound.try_send(OutboundFrame{pattern(20, i), 0, std::nullopt}),
                  channel::SendResult::Sent);
    Peer second = accept_on(listening);
    ASSERT_TRUE(second);
    EXPECT_EQ(reconnected_rx.receive_for(10s), 5u);
    EXPECT_EQ(connected_rx.receive_for(10s), 5u);
    for (std::uint8_t i = 0; i < 3; ++i)
        EXPECT_EQ(second.read_frame(), pattern(20, i));
    EXPECT_EQ(log.count(fmt::format("tcp_client_0: connected to 127.0.0.1:{}", target.port())), 0u);
}

// With one try allowed, the first loss ends the task without another attempt.
TEST_F(TcpClientTest, OneTryEndsAtTheFirstLoss) {
    PlainListener listener;
    InterfaceHandle h = spawn(listener.endpoint(), 1);
    Peer peer = listener.accept();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(h.ready->wait_for(10s));
    EXPECT_TRUE(wait_until(
        [&] {
            return log.count(fmt::format("tcp_client_0: connected to 127.0.0.1:{}",
                                         listener.port())) == 1;
        },
        10s));
    peer.close();
    ASSERT_TRUE(wait_until([&] { return h.outbound.is_closed(); }, 10s));
    EXPECT_EQ(log.count("tcp_client_0: connection lost, will reconnect"), 1u);
    EXPECT_EQ(log.count("tcp_client_0: max reconnect attempts (1) reached"), 1u);
    EXPECT_TRUE(clock->sleeps().empty());
    // `ready` stays; `online` stays as it was until a next attempt would begin.
    EXPECT_TRUE(h.ready->is_ready());
}

// The driver lets go of a connected client, as it does when it stops: the task ends without a
// line at warn or above, even with the one try that a lost connection would use up.
TEST_F(TcpClientTest, DroppedWhileConnectedEndsQuietly) {
    PlainListener listener;
    std::optional<InterfaceHandle> h = spawn(listener.endpoint(), 1);
    Peer peer = listener.accept();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(h->ready->wait_for(10s));
    h.reset();
    ASSERT_TRUE(wait_until(
        [&] { return log.count("tcp_client_0: event loop shut down, stopping reconnect") == 1; },
        10s));
    EXPECT_EQ(log.messages(Level::Warn), std::vector<std::string>{});
    EXPECT_TRUE(peer.sees_end());
}

// A proxy that refuses the first handshake fails only that attempt: the next one, after the
// first delay, passes the proxy, and frames then go both ways through it.
TEST_F(TcpClientTest, BadProxyReplyFailsOnlyThatAttempt) {
    PlainListener proxy;
    InterfaceHandle h = spawn(proxy.endpoint(), std::nullopt, 8, {{"target.example", 4242}});
    {
        Peer refused = proxy.accept();
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused.read_exact(3), (Bytes{0x05, 0x01, 0x00}));
        ASSERT_TRUE(refused.write_all(Bytes{0x05, 0xFF}));
        EXPECT_TRUE(refused.sees_end());
    }
    Peer hop = proxy.accept();
    ASSERT_TRUE(hop);
    EXPECT_EQ(hop.read_exact(3), (Bytes{0x05, 0x01, 0x00}));
    ASSERT_TRUE(hop.write_all(Bytes{0x05, 0x00}));
    ASSERT_TRUE(hop.read_exact(5 + std::string_view("target.example").size() + 2));
    ASSERT_TRUE(hop.write_all(Bytes{0x05, 0x00, 0x00, 0x01, 10, 0, 0, 1, 0x10, 0x92}));
    ASSERT_TRUE(h.ready->wait_for(10s));
    EXPECT_EQ(log.count(fmt::format("tcp_client_0: connect to 127.0.0.1:{} failed: SOCKS5 proxy "
                                    "rejected no-auth (attempt 1)",
                                    proxy.port())),
              1u);
    EXPECT_EQ(clock->sleeps().size(), 1u);
    ASSERT_TRUE(hop.write_frame(pattern(300, 1)));
    auto in = h.inbound.receive_for(10s);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(*in, pattern(300, 1));
    ASSERT_EQ(h.outbound.try_send(OutboundFrame{pattern(40, 2), 0, std::nullopt}),
              channel::SendResult::Sent);
    EXPECT_EQ(hop.read_frame(), pattern(40, 2));
}

// A driver that closes only the outbound channel: every connection ends at once and the task
// keeps reconnecting, each success resetting the count, until the inbound receiver goes.
TEST_F(TcpClientTest, ClosedOutboundAloneKeepsReconnecting) {
    PlainListener listener(false, 64);
    connect_timeout = 1s;
    InterfaceHandle h = spawn(listener.endpoint(), std::nullopt);
    h.outbound.close();
    ASSERT_TRUE(wait_until(
        [&] { return log.count("TCP interface tcp_client_0 outgoing channel closed") >= 3; }, 10s));
    { auto gone = std::move(h.inbound); }
    ASSERT_TRUE(wait_until(
        [&] { return log.count("tcp_client_0: event loop shut down, stopping reconnect") == 1; },
        10s));
    for (const auto& l : log.records()) {
        if (l.message.starts_with("tcp_client_0: reconnecting in ")) {
            EXPECT_TRUE(l.message.ends_with("(attempt 1)")) << l.message;
        }
    }
}

// A connect that neither succeeds nor fails within the limit is one failed attempt.
TEST_F(TcpClientTest, ConnectTimeoutCountsAsAnAttempt) {
    // A listener whose accept queue is full drops new SYNs: connects to it hang.
    PlainListener listener(false, 0);
    std::vector<OwnedFd> fillers;
    for (int i = 0; i < 8; ++i) {
        OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        const auto at = listener.endpoint();
        ::connect(fd.get(), at.data(), static_cast<socklen_t>(at.size()));
        pollfd p{fd.get(), POLLOUT, 0};
        const bool done = ::poll(&p, 1, 300) == 1;
        fillers.push_back(std::move(fd));
        if (!done) break;
    }
    connect_timeout = 200ms;
    InterfaceHandle h = spawn(listener.endpoint(), 1);
    ASSERT_TRUE(wait_until([&] { return h.outbound.is_closed(); }, 10s));
    EXPECT_EQ(log.count(fmt::format("tcp_client_0: connect to 127.0.0.1:{} failed: connect attempt "
                                    "timed out (attempt 1)",
                                    listener.port())),
              1u);
}

}  // namespace
}  // namespace vorlane_std::interfaces
