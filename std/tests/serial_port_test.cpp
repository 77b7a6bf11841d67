// The byte stream helpers of the serial interfaces and the fair wait over several sources.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <optional>
#include <random>

#include <asio/post.hpp>

#include "core/src/ermo/commands.hpp"
#include "std/src/interfaces/ermo/multi_queue.hpp"
#include "std/src/interfaces/ermo/port.hpp"
#include "std/src/interfaces/fair_wait.hpp"
#include "std/tests/ermo_modem.hpp"
#include "std/tests/log_capture.hpp"

namespace vorlane_std::interfaces {
namespace {

using namespace std::chrono_literals;
using testing::get_within;
using testing::IoThread;
using vorlane_core::Bytes;

// Gives a connected Unix stream pair: the tests hand fds[0] to descriptor_stream and write on
// fds[1]; the destructor closes only fds[1].
struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair() {
        if (fds[1] >= 0) ::close(fds[1]);
    }
    void write(const Bytes& b) {
        ASSERT_EQ(::write(fds[1], b.data(), b.size()), ssize_t(b.size()));
    }
    // Closing the writing end makes the reading end see end of stream; setting -1 stops the
    // destructor from closing the descriptor a second time.
    void close_peer() {
        ::close(fds[1]);
        fds[1] = -1;
    }
    int fds[2] = {-1, -1};
};

// A stream that fails or accepts nothing, as a device that is gone.
struct DeadStream final : ByteStream {
    // Reads always fail with io_error and flushes always succeed; `zero` picks whether writes
    // report success with 0 bytes (true) or fail with broken_pipe (false). Each handler is posted
    // to the executor, never called inline.
    explicit DeadStream(asio::any_io_executor e, bool zero)
        : ex(std::move(e)), accepts_zero(zero) {}
    asio::any_io_executor get_executor() override { return ex; }
    void async_read_some(std::span<std::uint8_t>, IoHandler h) override {
        asio::post(ex, [h] { h(std::make_error_code(std::errc::io_error), 0); });
    }
    void async_write_some(std::span<const std::uint8_t>, IoHandler h) override {
        asio::post(ex, [h, zero = accepts_zero] {
            h(zero ? std::error_code{} : std::make_error_code(std::errc::broken_pipe), 0);
        });
    }
    void async_flush(DoneHandler h) override {
        asio::post(ex, [h] { h({}); });
    }
    void cancel() override {}
    asio::any_io_executor ex;
    bool accepts_zero;
};

TEST(SerialPort, ReadWithTimeout) {
    IoThread io;
    SocketPair pair;
    auto stream = descriptor_stream(io.context().get_executor(), pair.fds[0]);
    std::array<std::uint8_t, 16> buf{};
    // Spawns read_with_timeout on the io thread and blocks the test thread on its result through
    // get_within.
    auto read = [&](std::chrono::steady_clock::time_point deadline) {
        auto f = io.spawn(read_with_timeout(*stream, buf, deadline));
        return get_within(f);
    };
    // Nothing comes: a time-out at the deadline.
    EXPECT_EQ(read(std::chrono::steady_clock::now() + 30ms).kind, ReadOutcome::Kind::TimedOut);
    // Bytes that are there when the deadline has already come are still returned.
    pair.write({1, 2, 3});
    // The deadline is already past, yet the three bytes written beforehand come back as a Read of
    // 3, not a time-out.
    const ReadOutcome late = read(std::chrono::steady_clock::now() - 1ms);
    EXPECT_EQ(late.kind, ReadOutcome::Kind::Read);
    EXPECT_EQ(late.bytes, 3u);
    // The end of the stream is a read of 0 bytes.
    pair.close_peer();
    // With the peer closed the read completes with 0 bytes long before the 5 s deadline.
    const ReadOutcome eof = read(std::chrono::steady_clock::now() + 5s);
    EXPECT_EQ(eof.kind, ReadOutcome::Kind::Read);
    EXPECT_EQ(eof.bytes, 0u);
    // The stream is destroyed on the io thread, and the promise holds the test until that is done,
    // before io and pair are torn down.
    std::promise<void> gone;
    asio::post(io.context(), [&] {
        stream.reset();
        gone.set_value();
    });
    gone.get_future().wait();
}

// Wraps send_goodbye so that get_within gets a value; true means send_goodbye returned rather than
// throwing.
asio::awaitable<bool> goodbye_done(ByteStream& port) {
    co_await ermo::send_goodbye(port, "ermo0");
    co_return true;
}

TEST(SerialPort, WritesThatAcceptNothingFailAndTheGoodbyeStaysQuiet) {
    IoThread io;
    DeadStream zero(io.context().get_executor(), true);
    // A stream that keeps accepting 0 bytes makes write_all finish with write_zero_error instead
    // of retrying forever.
    auto w = io.spawn(write_all(zero, Bytes{1, 2}));
    const std::error_code ec = get_within(w);
    EXPECT_EQ(ec, write_zero_error());
    EXPECT_EQ(ec.message(), "failed to write whole buffer");

    LogCapture cap("vorlane_std::interfaces::ermo", vorlane_core::log::Level::Debug);
    DeadStream broken(io.context().get_executor(), false);
    auto bye = io.spawn(goodbye_done(broken));
    EXPECT_TRUE(get_within(bye));
    // The line names the port and carries the text of broken_pipe; it must be logged exactly once.
    EXPECT_EQ(cap.count("ermo0: goodbye write failed (expected on disconnect): Broken pipe"), 1u);
}

TEST(SerialPort, OpenRefusesWhatIsNotASerialPort) {
    asio::io_context ctx;
    // A missing path, /dev/null, and a pty with the unsupported speed 12345 are each refused; the
    // same pty at 9600 with 7 data bits, even parity and 2 stop bits opens.
    auto missing = open_serial_port(ctx.get_executor(), "/nonexistent/ttyX", {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("/nonexistent/ttyX"), std::string::npos);
    auto file = open_serial_port(ctx.get_executor(), "/dev/null", {});
    EXPECT_FALSE(file.has_value());
    testing::PtyModem pty;
    EXPECT_FALSE(open_serial_port(ctx.get_executor(), pty.path(), {.speed = 12345}).has_value());
    EXPECT_TRUE(
        open_serial_port(ctx.get_executor(), pty.path(),
                         {.speed = 9600, .data_bits = 7, .parity = Parity::Even, .stop_bits = 2})
            .has_value());
}

// Both sources stay ready for the whole run: nothing either holds is lost, and neither
// starves the other.
TEST(FairWait, NoSourceLosesWhatItHoldsOrStarves) {
    IoThread io;
    SocketPair pair;
    auto stream = descriptor_stream(io.context().get_executor(), pair.fds[0]);
    // Capacity 1000 is above kItems, so all 400 try_send calls succeed before anything is taken.
    auto [tx, rx] = channel::bounded<int>(1000);
    constexpr int kItems = 400;
    Bytes sent;
    for (int i = 0; i < kItems; ++i) {
        ASSERT_EQ(tx.try_send(int{i}), channel::SendResult::Sent);
        // Byte i is i truncated to 8 bits, so values wrap after 255; sent holds 400 bytes.
        sent.push_back(static_cast<std::uint8_t>(i));
    }
    pair.write(sent);
    pair.close_peer();
    struct Tally {
        Bytes bytes;
        std::vector<int> items;
        int read_first = 0;
        int channel_first = 0;
    };
    // The coroutine's captures live in this frame, which outlives it (the future is awaited).
    auto body = [&]() -> asio::awaitable<Tally> {
        const auto ex = co_await asio::this_coro::executor;
        std::mt19937 rng(7);
        // A fixed seed of 7 makes FairWait's choice among ready sources the same on every run.
        FairWait wait(ex, [&] { return static_cast<std::uint32_t>(rng()); });
        // A small buffer, so the read source stays ready for many passes.
        ReadSource read(3);
        ChannelSource<int> items;
        Tally t;
        bool eof = false;
        // Runs until end of stream has been seen and all 400 items are taken.
        while (!eof || t.items.size() < kItems) {
            const std::size_t i = co_await wait.next(
                2,
                [&](std::size_t s) {
                    return s == 0 ? !eof && read.ready()
                                  : t.items.size() < kItems && ChannelSource<int>::ready(rx);
                },
                [&] {
                    // Both sources are armed on the same ringer so that either one wakes the wait;
                    // once end of stream is seen the stream is no longer armed.
                    if (!eof) read.arm(*stream, wait.ringer());
                    items.arm(rx, ex, wait.ringer());
                },
                std::chrono::steady_clock::time_point::max());
            // Contested: the source not chosen was ready as well.
            const bool both =
                !eof && read.ready() && t.items.size() < kItems && ChannelSource<int>::ready(rx);
            if (both) (i == 0 ? t.read_first : t.channel_first) += 1;
            if (i == 0) {
                auto [ec, data] = read.take();
                // An error or an empty read ends the stream; empty data then adds nothing to the
                // tally.
                if (ec || data.empty()) eof = true;
                t.bytes.insert(t.bytes.end(), data.begin(), data.end());
            } else {
                // Source 1 is chosen only while ChannelSource<int>::ready(rx) holds.
                t.items.push_back(*rx.try_receive());
            }
        }
        co_return t;
    };
    auto f = io.spawn(body());
    const Tally t = get_within(f);
    EXPECT_EQ(t.bytes, sent);
    std::vector<int> expected(kItems);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(t.items, expected);
    const int contested = t.read_first + t.channel_first;
    // Each side must win more than a quarter of the contested passes; for example, with 200
    // contested each needs more than 50.
    ASSERT_GT(contested, 100);
    EXPECT_GT(t.read_first, contested / 4);
    EXPECT_GT(t.channel_first, contested / 4);
    std::promise<void> gone;
    asio::post(io.context(), [&] {
        stream.reset();
        gone.set_value();
    });
    gone.get_future().wait();
}

TEST(ErmoMultiQueue, DuplicatesAreSearchedPerVport) {
    std::deque<ermo::VportTxEntry> queue;
    queue.push_back({Bytes{0xC0, 1, 0xC0}, 0, 0, 1});
    queue.push_back({Bytes{0xC0, 2, 0xC0}, 1, 0, 2});
    // A match needs the queried vport in the entry's last field and the same bytes: the same frame
    // under vport 1, other bytes, or the prefix {0xC0, 2} do not match.
    EXPECT_TRUE(ermo::is_duplicate_queued_vport(queue, 2, Bytes{0xC0, 2, 0xC0}));
    EXPECT_FALSE(ermo::is_duplicate_queued_vport(queue, 1, Bytes{0xC0, 2, 0xC0}));
    EXPECT_FALSE(ermo::is_duplicate_queued_vport(queue, 2, Bytes{0xC0, 3, 0xC0}));
    EXPECT_FALSE(ermo::is_duplicate_queued_vport(queue, 2, Bytes{0xC0, 2}));
}

TEST(ErmoMultiQueue, ForwardItemsMovesEverythingUntilOneSideEnds) {
    IoThread io;
    auto [src_tx, src_rx] = channel::bounded<int>(8);
    // Capacity 2 is below the 5 queued items, so forward_items has to wait for room while the test
    // receives.
    auto [dst_tx, dst_rx] = channel::bounded<int>(2);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(src_tx.try_send(int{i}), channel::SendResult::Sent);
    auto done =
        io.spawn([](channel::Receiver<int> s, channel::Sender<int> d) -> asio::awaitable<bool> {
            co_await ermo::forward_items(std::move(s), std::move(d));
            co_return true;
        }(std::move(src_rx), std::move(dst_tx)));
    for (int i = 0; i < 5; ++i)  // the destination holds 2: the task waits for room
        EXPECT_EQ(dst_rx.receive_for(10s), i);
    { auto drop = std::move(src_tx); }
    EXPECT_TRUE(get_within(done));
    EXPECT_EQ(dst_rx.receive_for(1s).error(), channel::ReceiveError::Closed);
}

}  // namespace
}  // namespace vorlane_std::interfaces
