// The Ermo task from spawn to its end: the handle's figures, the attempts against an absent,
// present and replugged modem (a pseudo-terminal behind a symlink), the reconnect notice, and
// each way the task ends.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/ermo/commands.hpp"
#include "std/src/interfaces/ermo/supervisor.hpp"
#include "std/tests/ermo_fake_modem.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/temp_dir.hpp"

namespace vorlane_std::interfaces::ermo {
namespace {

using namespace std::chrono_literals;
using testing::FakeErmo;
using testing::IoThread;
using vorlane_core::log::Level;
namespace core_ermo = vorlane_core::ermo;

// Logger target that each LogCapture below filters on, so only the Ermo task's lines are counted.
const std::string kErmo = "vorlane_std::interfaces::ermo";

// Records each pause the task asks for and takes a short real one instead.
class RecordingClock final : public ReconnectClock {
public:
    // Real time, so any deadline the task computes from now() still holds while the pauses are
    // short.
    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::now();
    }
    // Keeps the delay the task asked for and waits only 20 ms, so tests check the requested 5 s
    // value without waiting that long.
    asio::awaitable<void> sleep(std::chrono::nanoseconds delay) override {
        {
            // The task appends here on the io thread while the test thread calls pauses(), so both
            // sides take the mutex.
            std::lock_guard g(mu_);
            pauses_.push_back(delay);
        }
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        co_await t.async_wait(asio::use_awaitable);
    }
    // Returns a copy taken under the lock, so the caller can iterate it while the task keeps
    // appending.
    std::vector<std::chrono::nanoseconds> pauses() {
        std::lock_guard g(mu_);
        return pauses_;
    }

private:
    std::mutex mu_;
    std::vector<std::chrono::nanoseconds> pauses_;
};

// Short settle and confirm windows let a configuration against the fake modem finish in
// milliseconds.
ErmoTimings supervisor_timings() {
    ErmoTimings t;
    t.settle = 5ms;
    t.config_settle = 5ms;
    t.confirm_window = 50ms;
    t.config_done = 5ms;
    return t;
}

// Baseline settings shared by every test; each test overrides only the fields it exercises.
ErmoSettings settings(std::string port, std::shared_ptr<ReconnectClock> clock) {
    ErmoSettings s;
    s.name = "ermo_3";
    s.port = std::move(port);
    s.interface_id = 3;
    s.channel_capacity = 8;
    s.frequency = 868'100'000;
    s.bandwidth = 125'000;
    s.txpower = 14;
    s.spreading_factor = 7;
    s.coding_rate = 5;
    s.jitter_arm = 1;  // no host delay: frames go at once
    s.timings = supervisor_timings();
    s.clock = std::move(clock);
    // Deterministic "random" source that yields 0, 1, 2, … on each call, so runs repeat exactly.
    s.random = [n = std::uint32_t{0}]() mutable { return n++; };
    return s;
}

TEST(ErmoSupervisor, HandleCarriesTheRadioFigures) {
    struct Case {
        std::uint8_t sf, cr;
        std::uint32_t bw;
        std::uint8_t arm;
        std::uint32_t bitrate;
        std::uint64_t jitter_max, spread;
        bool effective;
    };
    // The last row has spreading factor 0: the bitrate comes out 0 and no effective bitrate is
    // given, while the jitter and spread figures match the sf 12 row.
    const Case cases[] = {
        {7, 5, 125'000, 0, 5468, 456, 96, true},
        {12, 5, 125'000, 2, 292, 1900, 400, true},
        {5, 5, 500'000, 0, 62500, 114, 24, true},
        {0, 5, 125'000, 0, 0, 1900, 400, false},
    };
    IoThread io;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.sf));
        // A path that cannot exist keeps the task from ever configuring, so the handle is checked
        // as spawn_ermo returns it.
        ErmoSettings s = settings("/nonexistent/ermo", std::make_shared<RecordingClock>());
        s.spreading_factor = c.sf;
        s.coding_rate = c.cr;
        s.bandwidth = c.bw;
        s.jitter_arm = c.arm;
        // The hold bound is checked against the core computation, not a literal, so both follow
        // the same formula.
        const auto timing = core_ermo::ErmoTiming::compute(c.bw, c.sf, c.cr);
        InterfaceHandle h = spawn_ermo(io.context().get_executor(), s);
        EXPECT_EQ(h.info.name, "ermo_3");
        EXPECT_EQ(h.info.interface_id, 3u);
        EXPECT_EQ(h.info.hw_mtu, 508u);
        EXPECT_EQ(h.info.kind, 4u);
        EXPECT_EQ(h.info.mode, 1u);
        EXPECT_EQ(h.info.bitrate, c.bitrate);
        EXPECT_EQ(h.info.tx_jitter_max_ms, c.jitter_max);
        EXPECT_EQ(h.info.tx_hold_spread_max_ms, c.spread);
        EXPECT_EQ(h.info.tx_hold_max_ms, timing.tx_hold_bound_ms());
        EXPECT_EQ(h.info.jitter_policy, core_ermo::jitter_policy_for_arm(c.arm, c.sf, c.cr, c.bw));
        EXPECT_EQ(h.info.effective_bitrate.has_value(), c.effective);
        EXPECT_FALSE(h.info.ifac.has_value());
        EXPECT_FALSE(h.info.accepts_inbound.has_value());
        EXPECT_EQ(h.airtime, nullptr);
        // Before any configuration succeeds, the stats report offline, the ready latch is unset
        // and the radio status equals a default one.
        EXPECT_FALSE(h.stats->online.load());
        EXPECT_FALSE(h.ready->is_ready());
        EXPECT_EQ(ErmoRadioStatus::snapshot(h.stats->radio_status), ErmoRadioStatus{});
    }
}

TEST(ErmoSupervisor, AirtimeLocksAndSeed) {
    // No lock gives 0, values 1 to 9'999 pass through unchanged, and 10'000 or more also gives 0.
    EXPECT_EQ(effective_airtime_lock(std::nullopt), 0u);
    EXPECT_EQ(effective_airtime_lock(1), 1u);
    EXPECT_EQ(effective_airtime_lock(9'999), 9'999u);
    EXPECT_EQ(effective_airtime_lock(10'000), 0u);
    EXPECT_EQ(effective_airtime_lock(65'535), 0u);
    // A zero seed is replaced by a fixed nonzero constant; any other seed is returned as is.
    EXPECT_EQ(jitter_seed(0), 0x9e3779b9u);
    EXPECT_EQ(jitter_seed(7), 7u);
}

// No device: one warning per attempt, 5 s pauses between them, no notice; dropping the
// driver's inbound receiver meanwhile ends the task after the attempt.
TEST(ErmoSupervisor, AbsentDeviceRetriesUntilTheDriverGoes) {
    LogCapture cap(kErmo, Level::Debug);
    IoThread io;
    auto clock = std::make_shared<RecordingClock>();
    auto [notice_tx, notice_rx] = channel::bounded<InterfaceId>(4);
    ErmoSettings s = settings("/nonexistent/ermo", clock);
    s.reconnected_notice = notice_tx;
    InterfaceHandle h = spawn_ermo(io.context().get_executor(), s);
    // Three failures prove the task keeps retrying instead of giving up after the first.
    ASSERT_TRUE(
        test::wait_until([&] { return cap.count("ermo_3: configuration failed: ") >= 3; }, 15s));
    // The radio figures are logged once per task, not once per attempt.
    EXPECT_EQ(cap.count("ermo_3: bitrate=5468 bps, tx_hold(mtu)<="), 1u);
    // Every failure counted is a serial port error, since the path never opens.
    EXPECT_EQ(cap.count("ermo_3: configuration failed: serial port error: "),
              cap.count("ermo_3: configuration failed: "));
    // Every pause the task asked for is the 5 s reconnect delay.
    for (const auto pause : clock->pauses())
        EXPECT_EQ(pause, std::chrono::nanoseconds(5s));
    // Assigning a fresh receiver destroys the old one, which the task sees as the driver going
    // away.
    h.inbound = channel::bounded<Bytes>(1).second;  // the old end goes
    // A closed outbound channel shows the task has ended.
    ASSERT_TRUE(test::wait_until([&] { return h.outbound.is_closed(); }, 15s));
    EXPECT_EQ(cap.count("ermo_3: event loop shut down, stopping reconnect"), 1u);
    // One pause fewer than failures: after the last failed attempt the task notices the driver is
    // gone and ends without pausing again.
    EXPECT_EQ(clock->pauses().size() + 1, cap.count("ermo_3: configuration failed: "));
    // The device was never configured, so no reconnect notice was sent.
    EXPECT_FALSE(notice_rx.try_receive().has_value());
    EXPECT_FALSE(h.ready->is_ready());
}

// Configured, then unplugged and plugged in again behind the same path: exactly one notice.
TEST(ErmoSupervisor, ReplugSendsOneReconnectNotice) {
    LogCapture cap(kErmo, Level::Info);
    test::TempDir dir;
    const std::filesystem::path link = dir / "ermo";
    auto first = std::make_unique<FakeErmo>();
    // A symlink lets the same configured path be repointed at a second fake modem later.
    std::filesystem::create_symlink(first->path(), link);
    IoThread io;
    auto clock = std::make_shared<RecordingClock>();
    auto [notice_tx, notice_rx] = channel::bounded<InterfaceId>(4);
    ErmoSettings s = settings(link.string(), clock);
    s.reconnected_notice = notice_tx;
    // Raw lock of 10'000, which effective_airtime_lock maps to 0; the modem is still sent the
    // value as configured.
    s.st_airtime_lock = 10'000;
    InterfaceHandle h = spawn_ermo(io.context().get_executor(), s);
    ASSERT_TRUE(h.ready->wait_for(10s));
    EXPECT_TRUE(test::wait_until([&] { return h.stats->online.load(); }, 15s));
    // The line follows the ready latch and the online flag, so it may come a moment later.
    EXPECT_TRUE(test::wait_until(
        [&] {
            return cap.count(
                       "ermo_3: configured (FW 1.60, freq=868100000 Hz, bw=125000 Hz, sf=7, "
                       "cr=5, txp=14 dBm)") == 1;
        },
        15s));
    // The lock goes to the modem as configured; the session enforces none.
    bool lock_sent = false;
    // 0x27 0x10 is 10'000 as a big-endian pair, the st_airtime_lock set above.
    for (const auto& f : first->frames())
        lock_sent |= f.command == core_ermo::CMD_ST_ALOCK && f.data == Bytes{0x27, 0x10};
    EXPECT_TRUE(lock_sent);
    ASSERT_EQ(h.outbound.try_send(OutboundFrame{Bytes(40, 0x5A), 0, {}}),
              channel::SendResult::Sent);
    auto data = first->next_data();
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->packet, Bytes(40, 0x5A));
    // The first configuration is not a reconnect, so it sends no notice.
    EXPECT_FALSE(notice_rx.try_receive().has_value());

    // The link is repointed before the first modem is unplugged, so the next attempt opens the
    // second one.
    auto second = std::make_unique<FakeErmo>();
    std::filesystem::remove(link);
    std::filesystem::create_symlink(second->path(), link);
    first->unplug();
    ASSERT_TRUE(test::wait_until([&] { return cap.count("ermo_3: disconnected") == 1; }, 15s));
    const auto warned = cap.messages(Level::Warn);
    // The loss is logged exactly once and at warn level.
    EXPECT_EQ(std::count(warned.begin(), warned.end(), "ermo_3: disconnected"), 1);
    ASSERT_TRUE(
        test::wait_until([&] { return second->detections() >= 1 && h.stats->online.load(); }, 15s));
    // The notice carries the interface_id from settings, 3.
    auto id = notice_rx.receive_for(10s);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, 3u);
    // Only one notice per reconnect, even though the task also brought itself online.
    EXPECT_FALSE(notice_rx.try_receive().has_value());
    ASSERT_EQ(h.outbound.try_send(OutboundFrame{Bytes(30, 0x33), 0, {}}),
              channel::SendResult::Sent);
    data = second->next_data();
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->packet, Bytes(30, 0x33));
    // Exactly one 5 s pause lies between the disconnect and the successful reopen.
    EXPECT_EQ(clock->pauses().size(), 1u);
}

// A driver that drops only the outbound sender: the session says goodbye and the task ends
// instead of reopening the modem every 5 s. The modem was not lost: nothing is said at warn.
TEST(ErmoSupervisor, OutboundSenderDroppedEndsTheTask) {
    // Runs once against a modem that answers and is configured, and once against one that is not
    // plugged, where every configuration fails.
    for (const bool plugged : {true, false}) {
        SCOPED_TRACE(plugged);
        LogCapture cap(kErmo, Level::Debug);
        FakeErmo modem(plugged);
        IoThread io;
        auto clock = std::make_shared<RecordingClock>();
        InterfaceHandle h = spawn_ermo(io.context().get_executor(), settings(modem.path(), clock));
        if (plugged)
            ASSERT_TRUE(h.ready->wait_for(10s));
        else
            ASSERT_TRUE(test::wait_until(
                [&] { return cap.count("ermo_3: configuration failed") >= 1; }, 15s));
        // Assigning a fresh sender destroys the old one, closing the task's outbound receiver.
        h.outbound = channel::bounded<OutboundFrame>(1).first;  // the old end goes
        // The task closes inbound when it ends, which the test takes as its end.
        ASSERT_TRUE(test::wait_until([&] { return h.inbound.is_closed(); }, 15s));
        EXPECT_EQ(cap.count("ermo_3: event loop shut down, stopping reconnect"), 1u);
        // With a configured session, "disconnected" is logged but not at warn, and no reconnect
        // pause is asked for.
        if (plugged) {
            EXPECT_EQ(cap.count("ermo_3: disconnected"), 1u);
            EXPECT_EQ(cap.messages(Level::Warn), std::vector<std::string>{});
            EXPECT_EQ(clock->pauses().size(), 0u);
            // The goodbye: radio off, then leave.
            EXPECT_TRUE(test::wait_until(
                [&] {
                    // The last frame the modem saw must be the leave command.
                    const auto frames = modem.frames();
                    return !frames.empty() && frames.back().command == core_ermo::CMD_LEAVE;
                },
                15s));
        }
    }
}

// The stop one-shot: its sender dropped during the 5 s pause ends the task at once.
TEST(ErmoSupervisor, StopEndsTheTaskDuringThePause) {
    LogCapture cap(kErmo, Level::Debug);
    IoThread io;
    auto [stop_tx, stop_rx] = channel::oneshot<bool>();
    // The sender is kept in an optional so reset() can drop it at a chosen moment.
    std::optional<channel::OneShotSender<bool>> stop(std::move(stop_tx));
    // Empty port because the opener below replaces the real open; the real steady clock makes the
    // 5 s pause actually wait.
    ErmoSettings s = settings("", steady_reconnect_clock());
    std::atomic<int> opens{0};
    // Counts each attempt and always fails, so the task enters its pause after the first attempt.
    PortOpener opener =
        [&opens]() -> asio::awaitable<std::expected<std::unique_ptr<ByteStream>, std::string>> {
        ++opens;
        co_return std::unexpected(std::string("no such modem"));
    };
    InterfaceHandle h =
        spawn_channel_ermo(io.context().get_executor(), s, opener, std::move(stop_rx));
    ASSERT_TRUE(test::wait_until(
        [&] { return cap.count("ermo_3: configuration failed: serial port error: no such modem"); },
        15s));
    const auto dropped_at = std::chrono::steady_clock::now();
    stop.reset();
    ASSERT_TRUE(
        test::wait_until([&] { return h.outbound.is_closed() && h.inbound.is_closed(); }, 15s));
    // Well under the 5 s pause, so the dropped stop sender cut the pause short.
    EXPECT_LT(std::chrono::steady_clock::now() - dropped_at, 2s);
    // Only the first attempt ran; the task ended before a second open.
    EXPECT_EQ(opens.load(), 1);
    // Ending through the stop one-shot does not log the driver-gone shutdown line.
    EXPECT_EQ(cap.count("ermo_3: event loop shut down"), 0u);
}

}  // namespace
}  // namespace vorlane_std::interfaces::ermo
