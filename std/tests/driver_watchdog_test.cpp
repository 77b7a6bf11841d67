// The core watchdog on a stepped clock: the test decides when each 50 ms wait ends and how
// much time a lock hold takes, so no case depends on real time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "std/src/driver/watchdog.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/node_core_fixture.hpp"

namespace vorlane_std::driver {
namespace {

using namespace std::chrono_literals;
using vorlane_core::MonotonicInstant;

constexpr auto kBound = 10s;

// A monotonic clock the test moves, whose sleeps end only when the test lets them.
class SteppedClock final : public vorlane_core::TimeSource {
public:
    MonotonicInstant monotonic() const override {
        std::lock_guard g(mu_);
        ++reads_;
        cv_.notify_all();
        return {now_ms_ / 1000, static_cast<std::uint32_t>(now_ms_ % 1000 * 1'000'000)};
    }
    std::optional<std::pair<std::uint64_t, std::uint32_t>> wall() const override {
        return std::nullopt;
    }

    void sleep(std::chrono::milliseconds d) {
        std::unique_lock g(mu_);
        slept_.push_back(d);
        cv_.notify_all();
        cv_.wait(g, [&] { return permits_ > 0 || free_running_; });
        if (permits_ > 0) --permits_;
    }

    void advance_ms(std::uint64_t ms) {
        std::lock_guard g(mu_);
        now_ms_ += ms;
    }
    // Ends one sleep.
    void end_sleep() {
        std::lock_guard g(mu_);
        ++permits_;
        cv_.notify_all();
    }
    // Ends one sleep and waits until the watchdog has read the clock for its next attempt.
    bool start_attempt() {
        std::unique_lock g(mu_);
        const std::uint64_t reads = reads_;
        ++permits_;
        cv_.notify_all();
        return cv_.wait_for(g, kBound, [&] { return reads_ > reads; });
    }
    // Waits until the watchdog sleeps again: its attempt is measured and reported.
    bool wait_for_sleep(std::size_t count) {
        std::unique_lock g(mu_);
        return cv_.wait_for(g, kBound, [&] { return slept_.size() >= count; });
    }
    std::size_t sleeps() const {
        std::lock_guard g(mu_);
        return slept_.size();
    }
    // Waits until the clock has been read `count` more times.
    bool wait_for_reads(std::uint64_t count) {
        std::unique_lock g(mu_);
        const std::uint64_t until = reads_ + count;
        return cv_.wait_for(g, kBound, [&] { return reads_ >= until; });
    }
    std::vector<std::chrono::milliseconds> slept() const {
        std::lock_guard g(mu_);
        return slept_;
    }
    void run_free() {
        std::lock_guard g(mu_);
        free_running_ = true;
        cv_.notify_all();
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::uint64_t now_ms_ = 5000;
    mutable std::uint64_t reads_ = 0;
    std::size_t permits_ = 0;
    bool free_running_ = false;
    std::vector<std::chrono::milliseconds> slept_;
};

class CoreWatchdogTest : public ::testing::Test {
protected:
    LogCapture capture{"vorlane_std::driver", vorlane_core::log::Level::Debug};
    std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
    SharedNodeCore core = test::make_node_core(std::make_shared<vorlane_core::ManualTime>());
    CoreWatchdog state;

    void start() {
        state = start_core_watchdog(
            core, WatchdogClock{clock, [c = clock](std::chrono::milliseconds d) { c->sleep(d); }});
        ASSERT_TRUE(clock->wait_for_sleep(1));
    }
    // The thread holds the last references to the clock besides ours.
    bool thread_ended() {
        std::weak_ptr<SteppedClock> weak = clock;
        clock.reset();
        const auto until = std::chrono::steady_clock::now() + kBound;
        while (!weak.expired()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::yield();
        }
        return true;
    }
    ~CoreWatchdogTest() override {
        if (clock) clock->run_free();
        core.reset();
        if (clock) {
            EXPECT_TRUE(thread_ended());
        }
    }
    std::vector<std::string> stall_ms() const {
        std::vector<std::string> out;
        for (const auto& e : capture.events()) {
            EXPECT_EQ(e.kind, "CORE_STALL");
            for (const auto& [k, v] : e.fields) {
                if (k == "ms") out.push_back(v);
            }
        }
        return out;
    }
};

TEST_F(CoreWatchdogTest, ReportsAcquisitionsOf250MsOrMoreOnceEach) {
    start();
    struct Case {
        std::uint64_t hold_ms;
        std::vector<std::string> reported;  // all reports so far
    };
    const Case cases[] = {
        {249, {}},
        {250, {"250"}},
        {0, {"250"}},
        {600, {"250", "600"}},
        // The lock is free again: nothing more.
        {0, {"250", "600"}},
        {0, {"250", "600"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hold_ms);
        const std::size_t sleeps = clock->sleeps();
        {
            auto held = sync_ext::lock_or_recover(*core);
            ASSERT_TRUE(clock->start_attempt());
            clock->advance_ms(c.hold_ms);
        }
        ASSERT_TRUE(clock->wait_for_sleep(sleeps + 1));
        EXPECT_EQ(stall_ms(), c.reported);
    }
    for (auto d : clock->slept())
        EXPECT_EQ(d, 50ms);
}

TEST_F(CoreWatchdogTest, EndsAtTheFirstCheckAfterTheNodeCoreIsReleased) {
    start();
    core.reset();
    clock->end_sleep();
    EXPECT_TRUE(thread_ended());
    EXPECT_TRUE(capture.events().empty());
}

// A clock given in part is the system's for the rest: the watchdog keeps checking on either.
TEST_F(CoreWatchdogTest, AClockGivenInPartIsTheSystemsForTheRest) {
    // Its own sleeps, the system's time.
    state = start_core_watchdog(
        core, WatchdogClock{nullptr, [c = clock](std::chrono::milliseconds d) { c->sleep(d); }});
    ASSERT_TRUE(clock->wait_for_sleep(1));
    clock->end_sleep();
    ASSERT_TRUE(clock->wait_for_sleep(2));
    state->stop = true;
    clock->end_sleep();
    // Its own time, the system's sleeps of 50 ms: a check after each.
    CoreWatchdog second = start_core_watchdog(core, WatchdogClock{clock, {}});
    EXPECT_TRUE(clock->wait_for_reads(2));
    second->stop = true;
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(CoreWatchdogTest, EndsWhenTheStopFlagIsSet) {
    start();
    state->stop = true;
    clock->end_sleep();
    EXPECT_TRUE(thread_ended());
    EXPECT_EQ(core.use_count(), 1) << "the thread held no strong reference";
}

}  // namespace
}  // namespace vorlane_std::driver
