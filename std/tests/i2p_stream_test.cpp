// One I2P stream on loopback, on virtual time: the keepalive and its place in the counters,
// the silence give-up and what keeps it away, the frame bound, a failed write, and the end
// when the driver's outbound channel closes.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "core/src/framing/hdlc.hpp"
#include "std/src/channel/async.hpp"
#include "std/src/interfaces/i2p/i2p.hpp"
#include "std/tests/i2p_test_util.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/tcp_test_util.hpp"
#include "std/tests/temp_dir.hpp"

namespace vorlane_std::interfaces {
namespace {

using namespace vorlane_std::test;
using vorlane_core::log::Level;

// run_i2p_stream on our end of a loopback pair, its far end a scripted peer.
class I2pStream : public testing::Test {
protected:
    // The task refers to the members below: it is ended before they go.
    ~I2pStream() override {
        if (done.valid() && !ended()) {
            outbound_tx.reset();
            done.wait_for(10s);
        }
    }
    void start(std::chrono::nanoseconds idle = kI2pIdleTimeout, bool shut_our_writes = false) {
        auto [stream, far] = tcp_pair(io.executor());
        ASSERT_TRUE(far);
        peer = std::move(far);
        if (shut_our_writes) {
            std::error_code ignored;
            stream.shutdown(asio::socket_base::shutdown_send, ignored);
        }
        auto [in_tx, in_rx] = channel::bounded<Bytes>(16);
        auto [out_tx, out_rx] = channel::bounded<OutboundFrame>(16);
        inbound_rx.emplace(std::move(in_rx));
        outbound_tx.emplace(std::move(out_tx));
        task_outbound.emplace(std::move(out_rx));
        task_inbound.emplace(std::move(in_tx));
        done = asio::co_spawn(
            io.executor(),
            [this, s = std::move(stream), idle]() mutable -> asio::awaitable<void> {
                co_await run_i2p_stream(s, "i2p_1", *task_inbound, *task_outbound, stats, idle,
                                        clock);
            },
            asio::use_future);
        settle();
    }
    bool ended() { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    // Waits until the task is parked on its timers again (or has ended).
    void settle() {
        ASSERT_TRUE(wait_until([&] { return ended() || clock.settled() == 2u; }, 10s));
    }
    void advance(std::chrono::nanoseconds by) {
        clock.advance(by);
        settle();
    }
    void send(Bytes frame) {
        ASSERT_EQ(outbound_tx->try_send(OutboundFrame{std::move(frame), 0, std::nullopt}),
                  channel::SendResult::Sent);
    }

    LogCapture log{std::string(kI2pTarget), Level::Trace};
    IoThread io;
    ManualClock clock{io.executor()};
    Peer peer;
    InterfaceStats stats;
    std::optional<channel::Receiver<Bytes>> inbound_rx;
    std::optional<channel::Sender<OutboundFrame>> outbound_tx;
    std::optional<channel::Receiver<OutboundFrame>> task_outbound;
    std::optional<channel::Sender<Bytes>> task_inbound;
    std::future<void> done;
};

TEST_F(I2pStream, FirstKeepaliveAfterTenSecondsAndNotCounted) {
    start();
    // A frame at the start goes out before anything else: no keepalive at once.
    const Bytes frame = pattern(40, 1);
    send(frame);
    EXPECT_EQ(peer.read_exact(encoded(frame).size()), encoded(frame));
    settle();
    advance(9s);
    advance(1s);
    EXPECT_EQ(peer.read_exact(2), (Bytes{0x7E, 0x7E}));
    EXPECT_EQ(stats.tx_bytes.load(), encoded(frame).size());
    advance(10s);
    EXPECT_EQ(peer.read_exact(2), (Bytes{0x7E, 0x7E}));
    EXPECT_EQ(stats.tx_bytes.load(), encoded(frame).size());
    EXPECT_FALSE(ended());
}

TEST_F(I2pStream, PeerKeepalivesHoldOffTheIdleGiveUp) {
    start();
    advance(60s);
    // The peer's keepalive: counted, moves the last receive, delivers nothing.
    ASSERT_TRUE(peer.write_all(Bytes{0x7E, 0x7E}));
    ASSERT_TRUE(wait_until([&] { return stats.rx_bytes.load() == 2; }, 10s));
    // Given up between 110 s and 111 s after the last byte: not at 169 s, at 170 s.
    for (int t = 61; t <= 169; ++t) {
        advance(1s);
        ASSERT_FALSE(ended()) << "gave up at " << t << " s";
    }
    advance(1s);
    ASSERT_TRUE(wait_until([&] { return ended(); }, 10s));
    EXPECT_EQ(inbound_rx->len(), 0u);
    EXPECT_EQ(log.count("I2P interface i2p_1: nothing received for 110s, tearing down the stream "
                        "so the tunnel is rebuilt"),
              1u)
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
    EXPECT_TRUE(peer.sees_end());
}

TEST(I2pSilence, CheckPeriodFollowsTheIdleLimit) {
    EXPECT_EQ(i2p_silence_period(std::chrono::milliseconds(5)), std::chrono::milliseconds(1));
    EXPECT_EQ(i2p_silence_period(std::chrono::milliseconds(50)), std::chrono::milliseconds(5));
    EXPECT_EQ(i2p_silence_period(110s), 1s);
    EXPECT_EQ(i2p_silence_period(std::chrono::hours(1)), 1s);
    EXPECT_EQ(seconds_text(std::chrono::milliseconds(110400)), "110.4s");
}

TEST_F(I2pStream, ShortIdleLimitChecksEveryMillisecond) {
    start(std::chrono::milliseconds(5));
    advance(std::chrono::milliseconds(4));
    EXPECT_FALSE(ended());
    advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(wait_until([&] { return ended(); }, 10s));
    EXPECT_EQ(log.count("I2P interface i2p_1: nothing received for 0.005s"), 1u);
}

TEST_F(I2pStream, FramesBeyondTheMtuAreDroppedAndTheNextArrives) {
    start();
    const Bytes too_long = pattern(1065, 3);
    const Bytes largest = pattern(1064, 5);
    Bytes wire = encoded(too_long);
    const Bytes next = encoded(largest);
    wire.insert(wire.end(), next.begin(), next.end());
    ASSERT_TRUE(peer.write_all(wire));
    auto got = inbound_rx->receive_for(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, largest);
    EXPECT_EQ(stats.rx_bytes.load(), wire.size());
    EXPECT_EQ(log.count("I2P i2p_1: frame exceeds HW_MTU, discarded"), 1u);
}

TEST_F(I2pStream, AFailedWriteIsNotCounted) {
    start(kI2pIdleTimeout, /*shut_our_writes=*/true);
    send(pattern(30, 9));
    ASSERT_TRUE(wait_until([&] { return ended(); }, 10s));
    EXPECT_EQ(stats.tx_bytes.load(), 0u);
    EXPECT_EQ(log.count("I2P interface i2p_1 write error: "), 1u)
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
}

TEST_F(I2pStream, ClosedOutboundEndsTheStreamAndLeavesNothingTaken) {
    start();
    outbound_tx.reset();
    ASSERT_TRUE(wait_until([&] { return ended(); }, 10s));
    EXPECT_EQ(log.count("I2P interface i2p_1 outgoing channel closed"), 1u);
    EXPECT_TRUE(peer.sees_end());
    // The peer's end of stream ends it too.
    start();
    peer.close();
    ASSERT_TRUE(wait_until([&] { return ended(); }, 10s));
    EXPECT_EQ(log.count("I2P interface i2p_1 disconnected (EOF)"), 1u);
}

}  // namespace
}  // namespace vorlane_std::interfaces
