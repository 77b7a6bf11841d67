// The local client task: it keeps a node attached to a shared instance that goes away and comes
// back. Its pauses run on a virtual clock that the test steps, so the whole back-off sequence
// (up to 8 s a step) takes no real time; one case runs on the real clock.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "std/src/channel/async.hpp"
#include "std/src/shared_instance/local_interface.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/process_util.hpp"
#include "std/tests/shared_instance_test_util.hpp"

namespace vorlane_std::shared_instance {
namespace {

using namespace test;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using vorlane_core::log::Level;
using vorlane_std::test::wait_until;

TEST(ReconnectDelay, Sequence) {
    const std::vector<milliseconds> expected = {250ms,  250ms,  250ms,  500ms, 1000ms,
                                                2000ms, 4000ms, 8000ms, 8000ms};
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(reconnect_delay(i + 1, 250ms, 8s), expected[i]) << "attempt " << i + 1;
    // Far out the doubling saturates instead of wrapping.
    EXPECT_EQ(reconnect_delay(70, 250ms, nanoseconds::max()), nanoseconds::max());
    EXPECT_EQ(reconnect_delay(1'000'000, 250ms, 8s), 8s);
}

TEST(ReconnectDelay, WarningsAndElapsedText) {
    for (std::uint64_t n : {1, 2, 3, 4, 8, 16, 1024})
        EXPECT_TRUE(reconnect_failure_warns(n)) << n;
    for (std::uint64_t n : {5, 6, 7, 9, 12, 1000})
        EXPECT_FALSE(reconnect_failure_warns(n)) << n;
    const std::vector<std::pair<nanoseconds, std::string>> cases = {
        {2500ms, "2.5s"},   {250ms, "250.0ms"},
        {0ns, "0.0ns"},     {1500ns, "1.5µs"},
        {9960ms, "10.0s"},  {32250ms, "32.3s"},
        {999ns, "999.0ns"}, {std::chrono::minutes(2), "120.0s"}};
    for (const auto& [d, text] : cases)
        EXPECT_EQ(format_elapsed(d), text);
}

// Virtual time: every pause is announced to the test and waits for its permission; granting it
// moves the clock on by the pause.
class SteppedClock final : public ReconnectClock {
public:
    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::time_point(nanoseconds(now_ns_.load()));
    }
    asio::awaitable<void> sleep(nanoseconds delay) override {
        (void)requests_tx_.try_send(delay);
        co_await channel::async_receive(grants_rx_);
        now_ns_ += delay.count();
    }

    // The next pause the task asks for, within 10 s.
    std::optional<nanoseconds> next_pause() {
        auto r = requests_rx_.receive_for(10s);
        return r ? std::optional(*r) : std::nullopt;
    }
    void grant() { (void)grants_tx_.try_send(1); }
    void advance(nanoseconds d) { now_ns_ += d.count(); }

private:
    std::atomic<std::int64_t> now_ns_{1'000'000'000'000};
    std::pair<channel::Sender<nanoseconds>, channel::Receiver<nanoseconds>> requests_ =
        channel::bounded<nanoseconds>(64);
    channel::Sender<nanoseconds>& requests_tx_ = requests_.first;
    channel::Receiver<nanoseconds>& requests_rx_ = requests_.second;
    std::pair<channel::Sender<int>, channel::Receiver<int>> grants_ = channel::bounded<int>(64);
    channel::Sender<int>& grants_tx_ = grants_.first;
    channel::Receiver<int>& grants_rx_ = grants_.second;
};

class LocalClientTest : public testing::Test {
protected:
    void start(std::shared_ptr<ReconnectClock> clock) {
        auto stream = connect_abstract_unix_socket(io.executor(), socket_name);
        ASSERT_TRUE(stream.has_value());
        server = listener.accept();
        ASSERT_TRUE(server);
        auto [rtx, rrx] = channel::bounded<interfaces::InterfaceId>(16);
        auto [ltx, lrx] = channel::bounded<interfaces::InterfaceId>(16);
        reconnected.emplace(std::move(rrx));
        lost.emplace(std::move(lrx));
        handle_ = spawn_local_client(io.executor(), std::move(*stream),
                                     LocalClientSettings{.interface_id = 42,
                                                         .name = "LocalClient[test]",
                                                         .socket_name = socket_name,
                                                         .reconnected = std::move(rtx),
                                                         .shared_instance_lost = std::move(ltx),
                                                         .clock = std::move(clock)});
    }
    // Frames cross the current connection both ways.
    void exchange(std::uint8_t tag) {
        ASSERT_TRUE(server.write_frame(Bytes(20, tag)));
        auto in = handle().inbound.receive_for(10s);
        ASSERT_TRUE(in.has_value());
        EXPECT_EQ(*in, Bytes(20, tag));
        ASSERT_EQ(handle().outbound.try_send(interfaces::OutboundFrame{Bytes(30, tag), 0, {}}),
                  channel::SendResult::Sent);
        EXPECT_EQ(server.read_frame(), Bytes(30, tag));
    }
    // The shared instance goes away: its connection and its listener.
    void kill_server() {
        server.close();
        listener.close();
        auto id = lost->receive_for(10s);
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(*id, 42u);
        EXPECT_FALSE(handle().stats->online.load());
    }
    // Lets attempts fail, checking each pause, and leaves the next pause pending.
    void fail_attempts(SteppedClock& clock, std::vector<milliseconds> pauses) {
        for (auto pause : pauses) {
            ASSERT_EQ(clock.next_pause(), pause);
            clock.grant();
        }
    }
    // Brings the instance back and grants the pending pause `pause`: the client reconnects.
    void reconnect(SteppedClock& clock, milliseconds pause) {
        ASSERT_EQ(clock.next_pause(), pause);
        ASSERT_TRUE(listener.listen());
        clock.grant();
        server = listener.accept();
        ASSERT_TRUE(server);
        auto id = reconnected->receive_for(10s);
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(*id, 42u);
        EXPECT_TRUE(handle().stats->online.load());
    }
    std::vector<std::pair<Level, std::string>> attempt_lines() {
        std::vector<std::pair<Level, std::string>> out;
        for (const auto& l : log.records())
            if (l.message.starts_with("LocalClient[test]: reconnect attempt"))
                out.emplace_back(l.level, l.message);
        return out;
    }

    LogCapture log{std::string(kLocalTarget), Level::Debug};
    IoThread io;
    std::string socket_name = packet_socket_name(random_instance());
    TestListener listener{socket_name};
    Peer server;
    std::optional<interfaces::InterfaceHandle> handle_;
    interfaces::InterfaceHandle& handle() { return *handle_; }
    std::optional<channel::Receiver<interfaces::InterfaceId>> reconnected;
    std::optional<channel::Receiver<interfaces::InterfaceId>> lost;
};

TEST_F(LocalClientTest, BacksOffAndReconnects) {
    auto clock = std::make_shared<SteppedClock>();
    start(clock);
    EXPECT_EQ(handle().info.name, "LocalClient[test]");
    EXPECT_EQ(handle().info.hw_mtu, 262'144u);
    exchange(1);

    // First loss: five attempts fail, the sixth finds the instance back.
    kill_server();
    EXPECT_EQ(
        log.count(fmt::format("LocalClient[test]: lost the shared instance on \"{}\", reconnecting",
                              socket_name)),
        1u);
    fail_attempts(*clock, {250ms, 250ms, 250ms, 500ms, 1000ms});
    reconnect(*clock, 2000ms);
    EXPECT_EQ(log.count(fmt::format("LocalClient[test]: reconnected to the shared instance on "
                                    "\"{}\" after 6 attempt(s), 4.3s offline",
                                    socket_name)),
              1u);
    exchange(2);

    // Lost again 5 s later: the count goes on at attempt 7 (4 s), then 8 s pauses.
    clock->advance(5s);
    kill_server();
    fail_attempts(*clock, {4000ms, 8000ms});
    reconnect(*clock, 8000ms);
    exchange(3);

    // Lost after 10 s: back to attempt 1.
    clock->advance(10s);
    kill_server();
    fail_attempts(*clock, {250ms});
    // The next pause asked for: the failure before it has been logged.
    ASSERT_EQ(clock->next_pause(), 250ms);

    const auto lines = attempt_lines();
    ASSERT_EQ(lines.size(), 8u);
    const std::vector<std::pair<std::uint64_t, Level>> expected = {
        {1, Level::Warn},  {2, Level::Warn},  {3, Level::Warn}, {4, Level::Warn},
        {5, Level::Debug}, {7, Level::Debug}, {8, Level::Warn}, {1, Level::Warn}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(lines[i].second.starts_with(
            fmt::format("LocalClient[test]: reconnect attempt {} failed: no local Vorlane daemon "
                        "reachable over IPC socket \"{}\"",
                        expected[i].first, socket_name)))
            << lines[i].second;
        EXPECT_EQ(lines[i].first, expected[i].second) << lines[i].second;
    }
    EXPECT_TRUE(lines[0].second.ends_with("(250.0ms offline)")) << lines[0].second;
    EXPECT_TRUE(lines[6].second.ends_with("(12.0s offline)")) << lines[6].second;

    // The node stops while the client pauses: no further attempt.
    handle_.reset();
    clock->grant();
    ASSERT_TRUE(wait_until(
        [&] { return log.count("LocalClient[test]: event loop shut down, not reconnecting") == 1; },
        10s));
    EXPECT_EQ(attempt_lines().size(), 8u);
}

// On the real clock: the instance killed and bound again is found after the first pause, and
// traffic goes on over the same handle().
TEST_F(LocalClientTest, ReconnectsToARestartedInstance) {
    start(nullptr);
    exchange(1);
    kill_server();
    ASSERT_TRUE(listener.listen());
    server = listener.accept();
    ASSERT_TRUE(server);
    auto id = reconnected->receive_for(10s);
    ASSERT_TRUE(id.has_value());
    exchange(2);
    // The node lets go of the interface while connected: the task ends without reconnecting.
    handle_.reset();
    EXPECT_TRUE(server.sees_end());
    ASSERT_TRUE(wait_until(
        [&] { return log.count("LocalClient[test]: event loop shut down, not reconnecting") == 1; },
        10s));
}

}  // namespace
}  // namespace vorlane_std::shared_instance
