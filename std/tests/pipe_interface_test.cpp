// The pipe interface: splitting the command, the builder's settings, and real children: cat
// echoing frames, a child that exits at once, crafted output, frames queued between children,
// a handle dropped while its child runs, and programs that cannot be started.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/framing/hdlc.hpp"
#include "std/src/channel/async.hpp"
#include "std/src/driver/interface_build/interface_build.hpp"
#include "std/src/driver/interface_build/pipe.hpp"
#include "std/src/interfaces/pipe.hpp"
#include "std/tests/build_context.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/process_util.hpp"
#include "std/tests/tcp_test_util.hpp"

namespace vorlane_std::interfaces {
namespace {

using namespace vorlane_std::test;
using vorlane_core::log::Level;

// A python3 child can take many seconds to start on a loaded machine (several at once on two
// cores); a wait that includes a child's start is bounded by this, not by an echo's 10 s.
constexpr auto kChildStart = 60s;

// ---- command words ---------------------------------------------------------------------------

TEST(PipeCommand, SplitsIntoWords) {
    const struct {
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {"a  b \"c d\" 'e\\f' g\\ h", {"a", "b", "c d", "e\\f", "g h"}},
        {"\"x\\y\"", {"x\\y"}},
        {"\"a\\\"b\\\\c\"", {"a\"b\\c"}},
        {"prog \"\"", {"prog", ""}},
        {"prog ''", {"prog", ""}},
        {"prog \"open rest  of it", {"prog", "open rest  of it"}},
        {"prog 'open", {"prog", "open"}},
        {"", {}},
        {" \t\n\v\f\r ", {}},
        {"\xE3\x80\x80", {}},  // U+3000 alone
        {"a\xC2\xA0"
         "b",
         {"a", "b"}},                      // U+00A0 between two words
        {"a\\", {"a"}},                    // a closing backslash adds nothing
        {"\\", {""}},                      // but still starts a word
        {"\"a\\", {"a\\"}},                // inside double quotes it stays
        {"x\\\xC3\xA9y", {"x\xC3\xA9y"}},  // a backslash takes a whole character
        {"'it''s' \"q\"'r'", {"its", "qr"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_pipe_command(c.text), c.words) << c.text;
}

TEST(PipeCommand, RespawnDelayOfTheSection) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::optional<double> seconds;
        std::chrono::nanoseconds delay;
    } cases[] = {
        {std::nullopt, 5s},
        {-3.0, 5s},
        {nan, 5s},
        {inf, 5s},
        {0.0, 0s},
        {0.5, 500ms},
        {12.25, 12250ms},
        // Longer than nanoseconds hold: the longest they can.
        {1e300, std::chrono::nanoseconds::max()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(driver::pipe_respawn_delay(c.seconds), c.delay)
            << (c.seconds ? std::to_string(*c.seconds) : "absent");
}

// ---- a supervisor's surroundings -------------------------------------------------------------

// Pauses that wait until the test lets them go, each counted.
class GateClock final : public ReconnectClock {
public:
    GateClock() {
        auto [tx, rx] = channel::bounded<int>(64);
        tx_.emplace(std::move(tx));
        rx_.emplace(std::move(rx));
    }
    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::now();
    }
    asio::awaitable<void> sleep(std::chrono::nanoseconds delay) override {
        delays_.fetch_add(1);
        last_ns_ = delay.count();
        if (open_.load()) co_return;
        (void)co_await channel::async_receive(*rx_);
    }
    // Lets one waiting (or the next) pause end.
    void release() { (void)tx_->try_send(1); }
    // Every pause from now on ends at once.
    void open() {
        open_ = true;
        release();
    }
    int pauses() const { return delays_.load(); }

private:
    std::optional<channel::Sender<int>> tx_;
    std::optional<channel::Receiver<int>> rx_;
    std::atomic<int> delays_{0};
    std::atomic<std::int64_t> last_ns_{0};
    std::atomic<bool> open_{false};
};

struct PipeFixture : ::testing::Test {
    InterfaceHandle start(std::string command, std::size_t capacity = 64) {
        PipeSettings s;
        s.name = "pipe_1";
        s.command = std::move(command);
        s.respawn_delay = 500ms;
        s.interface_id = 1;
        s.channel_capacity = capacity;
        s.reconnected_notice = notice_tx;
        s.clock = clock;
        return spawn_pipe(io.executor(), std::move(s));
    }
    static bool send(InterfaceHandle& h, const Bytes& b) {
        return h.outbound.try_send(OutboundFrame{b, 0, std::nullopt}) == channel::SendResult::Sent;
    }
    // The supervisor's lines, in order.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& m : log.messages())
            if (m.starts_with("Pipe interface pipe_1")) out.push_back(m);
        return out;
    }
    // A python3 program given on the command line.
    static std::string python(const std::string& program) {
        return fmt::format("python3 -c '{}'", program);
    }

    LogCapture log{std::string(kPipeTarget), Level::Trace};
    std::shared_ptr<GateClock> clock = std::make_shared<GateClock>();
    std::pair<channel::Sender<InterfaceId>, channel::Receiver<InterfaceId>> notices =
        channel::bounded<InterfaceId>(16);
    channel::Sender<InterfaceId>& notice_tx = notices.first;
    channel::Receiver<InterfaceId>& notice_rx = notices.second;
    IoThread io;
};

// cat sends every frame back: both directions, and the counters (10 bytes go out as 12).
TEST_F(PipeFixture, CatEchoesFramesBothWays) {
    auto h = start("/bin/cat");
    EXPECT_EQ(h.info.name, "pipe_1");
    EXPECT_EQ(h.info.kind, kind_code(InterfaceKind::Pipe));
    EXPECT_EQ(h.info.hw_mtu, kPipeHwMtu);
    EXPECT_TRUE(h.stats->online.load());
    ASSERT_TRUE(h.ready->wait_for(10s));
    ASSERT_TRUE(send(h, pattern(10, 1)));
    auto back = h.inbound.receive_for(10s);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, pattern(10, 1));
    EXPECT_EQ(h.stats->tx_bytes.load(), 12u);
    EXPECT_EQ(h.stats->rx_bytes.load(), 10u);
    EXPECT_EQ(log.count("Pipe interface pipe_1 TX 10 bytes"), 1u);
    // Escapes count on the way out, not on the way back.
    const Bytes flags(20, 0x7E);
    ASSERT_TRUE(send(h, flags));
    EXPECT_EQ(h.inbound.receive_for(10s), flags);
    EXPECT_EQ(h.stats->tx_bytes.load(), 12u + 42u);
    EXPECT_EQ(h.stats->rx_bytes.load(), 30u);
    // A burst both ways at once: nothing waits on the other direction.
    constexpr int kBurst = 400;
    std::thread sender([&] {
        for (int i = 0; i < kBurst; ++i)
            while (!send(h, pattern(1000, static_cast<std::uint8_t>(i))))
                std::this_thread::yield();  // the channel holds 64
    });
    for (int i = 0; i < kBurst; ++i) {
        auto f = h.inbound.receive_for(10s);
        ASSERT_TRUE(f.has_value()) << i;
        EXPECT_EQ(*f, pattern(1000, static_cast<std::uint8_t>(i))) << i;
    }
    sender.join();
}

// A child that ends at once: online, end of its output, termination, respawn, again and again;
// the reconnect notice from the second start on.
TEST_F(PipeFixture, ChildThatExitsAtOnceIsRestarted) {
    clock->open();
    auto h = start("/bin/true");
    ASSERT_TRUE(wait_until([&] { return log.count("Pipe interface pipe_1 online") >= 3; }, 20s));
    const auto seen = lines();
    ASSERT_GE(seen.size(), 8u);
    for (std::size_t round = 0; round < 2; ++round) {
        EXPECT_EQ(seen[4 * round], "Pipe interface pipe_1 online (command: /bin/true)");
        EXPECT_EQ(seen[4 * round + 1], "Pipe interface pipe_1: stdout EOF");
        EXPECT_EQ(seen[4 * round + 2],
                  "Pipe interface pipe_1: subprocess terminated, will respawn");
        EXPECT_EQ(seen[4 * round + 3], "Pipe interface pipe_1: respawning after 0s");
    }
    // Starts 2 and 3 sent notices; start 1 did not.
    EXPECT_EQ(notice_rx.receive_for(10s), InterfaceId{1});
    EXPECT_EQ(notice_rx.receive_for(10s), InterfaceId{1});
    EXPECT_TRUE(h.ready->is_ready());
}

// The crafted output: bytes before any flag, a 1065-byte frame, a 1064-byte one, garbage, and a
// short frame. The 1064-byte frame must pass, the 1065-byte one be dropped at trace level, and
// the garbage cost only itself, however the child's writes split the stream.
struct CraftedOutput {
    Bytes longest = pattern(kPipeHwMtu, 1), too_long = pattern(kPipeHwMtu + 1, 2),
          after = pattern(30, 3);
    Bytes stream() const {
        Bytes out = {0x55, 0x66};  // before any flag: ignored
        for (const Bytes* f : {&too_long, &longest}) {
            const Bytes e = encoded(*f);
            out.insert(out.end(), e.begin(), e.end());
        }
        const Bytes garbage = {0x01, 0x02, 0x7D};
        out.insert(out.end(), garbage.begin(), garbage.end());
        const Bytes e = encoded(after);
        out.insert(out.end(), e.begin(), e.end());
        return out;
    }
};

// Starts a child running `program` (python3, given the path of the crafted stream as {0}) and
// checks what arrives.
void expect_crafted_frames(PipeFixture& fx, const std::string& program) {
    TempDir tmp;
    const CraftedOutput c;
    {
        const Bytes out = c.stream();
        std::ofstream f(tmp / "out.bin", std::ios::binary);
        f.write(reinterpret_cast<const char*>(out.data()),
                static_cast<std::streamsize>(out.size()));
    }
    auto h = fx.start(PipeFixture::python(fmt::format(fmt::runtime(program), tmp / "out.bin")));
    auto first = h.inbound.receive_for(kChildStart);
    ASSERT_TRUE(first.has_value()) << "nothing from the child";
    EXPECT_EQ(*first, c.longest);
    // The garbage makes a frame of its own (0x7D escapes the flag that follows it, and so
    // on), which the core drops; the frame after it still arrives whole.
    std::optional<Bytes> next;
    for (int i = 0; i < 3; ++i) {
        auto f = h.inbound.receive_for(10s);
        ASSERT_TRUE(f.has_value());
        if (*f == c.after) {
            next = *f;
            break;
        }
    }
    EXPECT_EQ(next, c.after);
    EXPECT_EQ(fx.log.count("Pipe pipe_1: frame exceeds HW_MTU, discarded"), 1u);
}

TEST_F(PipeFixture, CraftedOutputPassesTheLongestFrameOnly) {
    expect_crafted_frames(
        *this,
        "import sys; sys.stdout.buffer.write(open(\"{0}\", \"rb\").read()); sys.stdout.flush(); "
        "sys.stdin.buffer.read()");
}

// The same stream written 1 to 13 bytes at a time, with a pause between writes so reads see
// the pieces: frames, escapes and flags cut anywhere decode as they do whole.
TEST_F(PipeFixture, CraftedOutputInSmallPiecesDecodesAsWhole) {
    expect_crafted_frames(*this,
                          "import os, sys, time\nd = open(\"{0}\", \"rb\").read()\ni, n = 0, 1\n"
                          "while i < len(d):\n    os.write(1, d[i:i + n]); i += n; n = n % 13 + 1; "
                          "time.sleep(0.0005)\nsys.stdin.buffer.read()");
}

// Frames sent while no child runs wait for the next child and reach it in order.
TEST_F(PipeFixture, FramesQueuedBetweenChildrenReachTheNextOne) {
    TempDir tmp;
    // The first run leaves a mark and ends; later runs copy their input to their output.
    const std::string program = fmt::format(
        "import os, sys\nif not os.path.exists(\"{0}\"):\n    open(\"{0}\", \"w\").close(); "
        "sys.exit(0)\nwhile True:\n    b = os.read(0, 4096)\n    if not b: break\n"
        "    os.write(1, b)",
        tmp / "ran");
    auto h = start(python(program));
    ASSERT_TRUE(wait_until([&] { return clock->pauses() == 1; }, kChildStart));
    EXPECT_EQ(log.count("Pipe interface pipe_1: subprocess terminated, will respawn"), 1u);
    for (std::uint8_t i = 0; i < 10; ++i)
        ASSERT_TRUE(send(h, pattern(20 + i, i)));
    clock->release();
    // The first frame waits for the second child to start. A frame missing stops the test
    // here, rather than every later one being compared with its predecessor.
    for (std::uint8_t i = 0; i < 10; ++i) {
        auto f = h.inbound.receive_for(kChildStart);
        ASSERT_TRUE(f.has_value()) << int(i);
        EXPECT_EQ(*f, pattern(20 + i, i)) << int(i);
    }
    EXPECT_EQ(notice_rx.receive_for(10s), InterfaceId{1});
    EXPECT_EQ(log.count("Pipe interface pipe_1: respawning after 0s"), 1u);
}

// Dropping the handle kills the running child (its pidfd says so) and ends the supervisor
// quietly: nothing is lost that is to be respawned, so nothing is logged at warn.
TEST_F(PipeFixture, DroppingTheHandleKillsTheChild) {
    const std::string program =
        "import os, sys\np = str(os.getpid()).encode()\nos.write(1, b\"\\x7e\" + p + "
        "b\"\\x7e\")\nsys.stdin.buffer.read()";
    int pidfd = -1;
    {
        auto h = start(python(program));
        auto frame = h.inbound.receive_for(kChildStart);
        ASSERT_TRUE(frame.has_value());
        const int pid = std::stoi(std::string(frame->begin(), frame->end()));
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        ASSERT_GE(pidfd, 0);
        pollfd p{pidfd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0);  // still running
    }
    OwnedFd owned(pidfd);
    pollfd p{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
    ASSERT_TRUE(wait_until(
        [&] { return log.count("Pipe interface pipe_1: event loop shut down") == 1; }, 10s));
    const auto seen = lines();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.back(), "Pipe interface pipe_1: event loop shut down");
    EXPECT_EQ(log.messages(Level::Warn), std::vector<std::string>{});
    EXPECT_EQ(clock->pauses(), 0);
}

// A child that closed its input: the write fails, only this child's run ends (the process is
// not taken down by the broken pipe), and the child is killed and started again.
TEST_F(PipeFixture, WriteToAChildThatClosedItsInputEndsOnlyThatRun) {
    // Closes its input, then says so with a one-byte frame and waits.
    auto h = start("sh -c 'exec 0<&-; printf \"\\176\\001\\176\"; exec sleep 60'");
    ASSERT_EQ(h.inbound.receive_for(10s), Bytes{0x01});
    ASSERT_TRUE(send(h, pattern(10, 1)));
    ASSERT_TRUE(wait_until([&] { return clock->pauses() == 1; }, 10s));
    const auto seen = lines();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1], "Pipe interface pipe_1 TX 10 bytes");
    EXPECT_EQ(seen[2], "Pipe interface pipe_1: stdin write error: Broken pipe");
    EXPECT_EQ(seen[3], "Pipe interface pipe_1: subprocess terminated, will respawn");
}

// A program that cannot be started, and a command without words: the failure is logged and
// tried again after every pause, without end.
TEST_F(PipeFixture, CommandsThatCannotStartAreRetried) {
    clock->open();
    for (const std::string command : {"/nonexistent/pipe-program --flag", "  \t "}) {
        log.clear();
        std::optional<InterfaceHandle> h = start(command);
        ASSERT_TRUE(wait_until(
            [&] {
                return log.count(fmt::format("Pipe interface pipe_1: failed to spawn '{}'",
                                             command)) >= 3;
            },
            20s))
            << command;
        const auto seen = lines();
        EXPECT_EQ(seen[1], "Pipe interface pipe_1: respawning after 0s");
        EXPECT_FALSE(h->ready->is_ready());
        if (command.front() == ' ')
            EXPECT_EQ(seen[0],
                      "Pipe interface pipe_1: failed to spawn '  \t ': empty command for "
                      "PipeInterface");
        else
            EXPECT_NE(seen[0].find("No such file or directory"), std::string::npos) << seen[0];
        h.reset();
        ASSERT_TRUE(wait_until(
            [&] { return log.count("Pipe interface pipe_1: event loop shut down") == 1; }, 10s));
    }
}

// The builder: the required command, the name and the capacity, and its log line.
TEST(PipeBuilder, BuildsFromTheSection) {
    IoThread io;
    LogCapture log{std::string(driver::kPipeBuildTarget), Level::Info};
    driver::LoopChannels channels = driver::make_loop_channels();
    driver::BackgroundTasks background;
    driver::InterfaceBuildContext context = test::build_context(io.executor(), channels);
    InterfaceConfig c;
    c.name = "Child";
    c.type = "PipeInterface";
    auto refused = driver::build_interface(3, c, context, background);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "PipeInterface requires command");

    c.command = "/bin/cat";
    c.buffer_size = 2;
    auto built = driver::build_interface(3, c, context, background);
    ASSERT_TRUE(built.has_value());
    ASSERT_EQ(built->size(), 1u);
    InterfaceHandle& h = built->front();
    EXPECT_EQ(h.info.name, "pipe_3");
    EXPECT_EQ(h.info.interface_id, 3u);
    EXPECT_EQ(log.count("Pipe interface (command: /bin/cat)"), 1u);
    // Two places, whether the child has started or not.
    EXPECT_EQ(h.outbound.try_send(OutboundFrame{pattern(5, 1), 0, std::nullopt}),
              channel::SendResult::Sent);
    EXPECT_EQ(h.outbound.try_send(OutboundFrame{pattern(5, 2), 0, std::nullopt}),
              channel::SendResult::Sent);
    ASSERT_TRUE(h.ready->wait_for(10s));
    EXPECT_EQ(h.inbound.receive_for(10s), pattern(5, 1));
    EXPECT_EQ(h.inbound.receive_for(10s), pattern(5, 2));
}

}  // namespace
}  // namespace vorlane_std::interfaces
