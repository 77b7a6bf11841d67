/*
 * Tests the tracked mutex layer: a re-entrant lock fails the thread with a diagnostic instead of
 * blocking, each thread keeps a bounded stack of held locks, hold observers hear each hold,
 * failures that begin under a lock poison it, and poison recovery warns once per process. The
 * SyncExt fixture points the log's event and text sinks at a Capture that keeps only the lock
 * module's target, so tests compare exactly what that module emitted. Most scenarios run through
 * run_thread, so each starts on a fresh thread with an empty held-lock stack and hands back what
 * it threw as a string. The once-per-process warning is checked by re-running this binary,
 * filtered to a disabled child test, so poisonings done by other tests here cannot have used the
 * warning up.
 */
#include "std/src/sync_ext.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/src/log.hpp"
#include "std/tests/process_util.hpp"

// Passed to posix_spawn so the re-run test binary inherits this process's environment.
extern char** environ;

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Lets the single #if below cover clang's feature check as well as GCC's __SANITIZE_THREAD__.
#define VORLANE_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(VORLANE_THREAD_SANITIZER)
// SyncExt.DistinctMutexesInEitherOrderAndOneHolderAtATime takes two mutexes in both orders on
// purpose, on one thread, which ThreadSanitizer reports as a lock-order inversion: that test's
// inversion, and only its, is let be.
extern "C" const char* __tsan_default_suppressions() {
    // The entry names the class gtest generates for that test (Suite_Name_Test), so renaming the
    // test means changing this string.
    return "deadlock:SyncExt_DistinctMutexesInEitherOrderAndOneHolderAtATime_Test\n";
}
#endif

using namespace vorlane_std::sync_ext;
using namespace vorlane_core;
using namespace std::chrono_literals;

namespace {

// Capture drops anything from another target, and SetUp raises only this target's level, so other
// modules' records never reach the assertions.
constexpr std::string_view kSyncTarget = "vorlane_std::sync_ext";
// Compared whole against the captured warn line, so it must match the module's message exactly.
constexpr std::string_view kPoisonWarning =
    "a task panicked while holding a lock; the daemon is recovering and continuing in a "
    "degraded state (node state may be mid-mutation). Further poison recoveries this process "
    "are silent.";

// Every event record and text line of the lock module, from whichever thread logs it.
class Capture final : public log::EventSink, public log::TextSink {
public:
    // One event record, with its kind and field names copied into owned strings so they remain
    // usable after on_event returns.
    struct Event {
        std::string kind;
        std::vector<std::pair<std::string, std::string>> fields;
    };

    // Can be called from whichever thread logs, so the target is filtered before mu_ is taken.
    void on_event(const log::EventRecord& r) override {
        if (r.target != kSyncTarget) return;
        Event e{std::string(r.kind), {}};
        for (const auto& f : r.fields)
            e.fields.emplace_back(std::string(f.name), f.value);
        // mu_ guards both vectors because worker threads append while the test thread reads.
        std::lock_guard lock(mu_);
        events_.push_back(std::move(e));
    }
    // Formats "<level> <message>", e.g. "error REENTRANT_LOCK mutex=0x… held_depth=2", which is
    // the form the tests compare against.
    void write(std::string_view target, log::Level level, std::string_view message) override {
        if (target != kSyncTarget) return;
        std::lock_guard lock(mu_);
        lines_.push_back(fmt::format("{} {}", log::level_name(level), message));
    }

    // Returns a filtered copy so callers need not hold mu_; tests compare sizes before and after
    // to isolate new events.
    std::vector<Event> events(std::string_view kind) const {
        std::lock_guard lock(mu_);
        std::vector<Event> out;
        for (const auto& e : events_)
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }

private:
    mutable std::mutex mu_;
    std::vector<Event> events_;
    std::vector<std::string> lines_;
};

class SyncExt : public testing::Test {
protected:
    // At Warn level both the warn poison line and error lines such as REENTRANT_LOCK are captured.
    void SetUp() override {
        log::set_event_sink(capture_);
        log::set_text_sink(capture_);
        log::target(kSyncTarget).set_level(log::Level::Warn);
    }
    // Turns the target off and detaches both sinks, so no later logging reaches this fixture's
    // capture_.
    void TearDown() override {
        log::target(kSyncTarget).set_level(log::Level::Off);
        log::set_text_sink(nullptr);
        log::set_event_sink(nullptr);
    }

    // Shared by the event and text sink slots, which are set to the same object.
    std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
};

// "{:#x}" gives a 0x-prefixed lowercase hex value, e.g. 255 becomes "0xff", which matches the form
// the lock module prints for identities.
std::string hex(LockIdentity id) {
    return fmt::format("{:#x}", id);
}

// Runs `body` on a thread of its own which, like every thread of ours, catches at its top.
// Gives what it threw, or "" when it returned. A thread still running after the bound is
// taken to be blocked for ever: the process cannot recover from that, so it stops here.
std::string run_thread(const std::function<void()>& body) {
    // The future lets the caller wait with a bound; the thread sets it either from a normal return
    // or from the catch.
    std::promise<std::string> outcome;
    auto done = outcome.get_future();
    std::thread t([&] {
        try {
            body();
            outcome.set_value("");
        } catch (const std::exception& e) {
            outcome.set_value(e.what());
        }
    });
    // The thread captures the caller's frame by reference, so it can be neither joined nor left
    // running once it is blocked; aborting is the only way out.
    if (done.wait_for(20s) != std::future_status::ready) {
        std::fprintf(stderr, "thread blocked: a lock never came back\n");
        std::abort();
    }
    t.join();
    return done.get();
}

// The scheduler state letter ('R', 'S', ...) of one of this process's threads.
char thread_state(pid_t tid) {
    // Linux's per-thread stat file reads "tid (name) S ...". The command name may itself contain
    // ')' or spaces, so the last ')' is located and the state is two characters after it.
    std::ifstream stat(fmt::format("/proc/self/task/{}/stat", tid));
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    // Example: for "42 (a b) S 1" the last ')' is at index 6, so index 8 gives 'S'. An unreadable
    // or short line gives '?'.
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

TEST_F(SyncExt, ReentrantLockFailsTheThreadWithoutBlocking) {
    // Whether the failure reaches the thread's top through the guards it holds (which then
    // poison their mutexes) or is contained inside them, as the driver's hook guard does.
    for (bool contained : {false, true}) {
        SCOPED_TRACE(contained ? "contained inside the guards" : "unwinds through the guards");
        TrackedMutex<int> a, b;
        std::vector<LockIdentity> stack_at_failure;
        std::string contained_message;
        // capture_ accumulates across both loop iterations, so only events beyond this count
        // belong to this round.
        const std::size_t before = capture_->events("REENTRANT_LOCK").size();

        std::string message = run_thread([&] {
            auto ga = lock_or_recover(a);
            auto gb = lock_or_recover(b);
            try {
                auto again = lock_or_recover(a);
                ADD_FAILURE() << "the second lock returned";
            } catch (const ReentrantLockError& e) {
                // Taken inside the catch, while ga and gb still hold their mutexes, to show the
                // failed lock pushed nothing and popped nothing.
                stack_at_failure.assign(held_locks().begin(), held_locks().end());
                // Rethrowing makes the exception leave the guards' scope, which poisons a and b.
                // Swallowing it lets the guards release normally.
                if (!contained) throw;
                contained_message = e.what();
            }
        });
        // In the contained case the thread returned normally, so run_thread gave "" and the text
        // comes from the catch instead.
        if (contained) message = contained_message;

        EXPECT_EQ(stack_at_failure, (std::vector<LockIdentity>{a.identity(), b.identity()}))
            << "the failed lock leaves the held-lock stack as it was";
        const std::string prefix = "re-entrant lock: this thread already holds the mutex at " +
                                   hex(a.identity()) +
                                   " and is locking it again, which can never succeed (";
        EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
        EXPECT_NE(message.find(". This thread holds 2 lock(s). The usual cause is a "
                               "CoreProcessor hook calling back into the node it runs inside — "
                               "every synchronous GaldenNode accessor re-locks the core; "),
                  std::string::npos)
            << message;
        // The first line is the explanation; the backtrace after the newline is expected to hold
        // ':' in its frames.
        const auto newline = message.find('\n');
        ASSERT_NE(newline, std::string::npos);
        EXPECT_NE(message.find(':', newline), std::string::npos) << "a backtrace follows";

        auto events = capture_->events("REENTRANT_LOCK");
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().fields, (std::vector<std::pair<std::string, std::string>>{
                                            {"mutex", hex(a.identity())}, {"held_depth", "2"}}));
        // The event is also rendered as the latest text line at error level.
        EXPECT_EQ(capture_->lines().back(),
                  "error REENTRANT_LOCK mutex=" + hex(a.identity()) + " held_depth=2");

        // Poisoned exactly when the failure unwound through the guards.
        EXPECT_EQ(a.is_poisoned(), !contained);
        EXPECT_EQ(b.is_poisoned(), !contained);
    }
}

TEST_F(SyncExt, DistinctMutexesInEitherOrderAndOneHolderAtATime) {
    TrackedMutex<int> a, b;
    // Taking the same two mutexes in both orders on one thread succeeds, because tracking is by
    // identity, not by order. This is what the sanitizer suppression above covers.
    for (auto order : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        auto first = lock_or_recover(*order.first);
        auto second = lock_or_recover(*order.second);
        EXPECT_EQ(held_locks().size(), 2u);
    }
    EXPECT_TRUE(held_locks().empty());

    // Atomic because t writes it while the wait predicate reads it from this thread. seen is read
    // only after join, so it needs no atomic.
    std::atomic<pid_t> waiter{0};
    std::atomic<bool> acquired{false};
    int seen = -1;
    // Held in an optional so the hold can end at a chosen point with reset.
    std::optional<TrackedGuard<int>> held(lock_or_recover(a));
    **held = 1;
    std::thread t([&] {
        waiter = gettid();
        auto g = lock_or_recover(a);
        seen = *g;
        acquired = true;
    });
    // 'S' shows the second thread is asleep in the lock, not merely not yet started, before
    // acquired is checked.
    EXPECT_TRUE(vorlane_std::test::wait_until(
        [&] { return waiter != 0 && thread_state(waiter) == 'S'; }, 10s))
        << "the second thread went to sleep on the mutex";
    EXPECT_FALSE(acquired);
    **held = 2;
    held.reset();
    t.join();
    EXPECT_EQ(seen, 2) << "the waiter got the mutex only after the holder let it go";
    EXPECT_FALSE(a.is_poisoned());
}

TEST_F(SyncExt, LocksBeyondThirtyTwoAreUntrackedAndReportedOncePerThread) {
    // 36 mutexes: kMaxHeldLocks (32, per the max_depth field below) tracked, and four beyond the
    // bound.
    std::array<TrackedMutex<int>, 36> m;
    run_thread([&] {
        std::vector<TrackedGuard<int>> held;
        held.reserve(m.size());
        for (std::size_t i = 0; i < kMaxHeldLocks; ++i) {
            held.push_back(lock_or_recover(m[i]));
            EXPECT_TRUE(held.back().tracked());
        }
        EXPECT_TRUE(capture_->events("LOCK_DEPTH_OVERFLOW").empty());

        held.push_back(lock_or_recover(m[32]));
        EXPECT_FALSE(held.back().tracked()) << "the 33rd lock";
        EXPECT_EQ(capture_->events("LOCK_DEPTH_OVERFLOW").size(), 1u);
        held.push_back(lock_or_recover(m[33]));
        EXPECT_FALSE(held.back().tracked()) << "the 34th lock";
        EXPECT_EQ(capture_->events("LOCK_DEPTH_OVERFLOW").size(), 1u);
        EXPECT_EQ(held_locks().size(), kMaxHeldLocks);

        // The held but untracked m[32] is invisible to tracking, so asking to acquire it again is
        // neither flagged nor tracked.
        const TrackAcquire probe = track_lock_acquire(m[32].identity());
        EXPECT_FALSE(probe.reentrant) << "an untracked lock cannot be caught re-entering";
        EXPECT_FALSE(probe.tracked);

        while (held.size() > 31)  // releases the 34th, the 33rd and the 32nd
            held.pop_back();
        EXPECT_EQ(held_locks().size(), 31u);
        // Freed slots are reused: m[34] becomes the 32nd entry and sits on top of the stack.
        held.push_back(lock_or_recover(m[34]));
        EXPECT_TRUE(held.back().tracked()) << "tracked again below the bound";
        EXPECT_EQ(held_locks().back(), m[34].identity());
        // m[35] would be the 33rd entry, so it is untracked again, yet this thread's single report
        // has already been made.
        held.push_back(lock_or_recover(m[35]));
        EXPECT_FALSE(held.back().tracked());
        EXPECT_EQ(capture_->events("LOCK_DEPTH_OVERFLOW").size(), 1u)
            << "a thread reports its overflow once";
    });
    auto events = capture_->events("LOCK_DEPTH_OVERFLOW");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                    {"max_depth", "32"}, {"tripwire", "inactive"}}));
    EXPECT_EQ(
        capture_->lines(),
        (std::vector<std::string>{"error LOCK_DEPTH_OVERFLOW max_depth=32 tripwire=inactive"}));

    // Another thread has a report of its own.
    run_thread([&] {
        // A new thread starts with an empty stack; locking all 36 overflows at the 33rd and emits
        // that thread's own event.
        std::vector<TrackedGuard<int>> held;
        held.reserve(m.size());
        for (auto& mutex : m)
            held.push_back(lock_or_recover(mutex));
    });
    EXPECT_EQ(capture_->events("LOCK_DEPTH_OVERFLOW").size(), 2u);
    // Nothing threw while any of them was held, so overflow alone poisons nothing.
    for (auto& mutex : m)
        EXPECT_FALSE(mutex.is_poisoned());
}

TEST_F(SyncExt, OutOfOrderReleaseMovesTheTopEntryDown) {
    TrackedMutex<int> a, b, c;
    run_thread([&] {
        std::optional<TrackedGuard<int>> ga(lock_or_recover(a));
        auto gb = lock_or_recover(b);
        auto gc = lock_or_recover(c);
        // The stack was [a, b, c]. Releasing the bottom entry a fills its slot with the top entry
        // c, giving [c, b] rather than [b, c].
        ga.reset();
        EXPECT_EQ(std::vector<LockIdentity>(held_locks().begin(), held_locks().end()),
                  (std::vector<LockIdentity>{c.identity(), b.identity()}));
        track_lock_release(a.identity());
        EXPECT_EQ(held_locks().size(), 2u) << "releasing what is not held changes nothing";

        // Still caught re-entering after the shuffle.
        EXPECT_TRUE(track_lock_acquire(c.identity()).reentrant);
        EXPECT_TRUE(track_lock_acquire(b.identity()).reentrant);
    });
    // Another thread sees an empty stack: held-lock state is per thread.
    run_thread([] { EXPECT_TRUE(held_locks().empty()); });
}

// What a hold observer was told.
class Holds final : public HoldObserver {
public:
    struct Hold {
        std::string file;
        std::uint32_t line;
        std::chrono::steady_clock::duration held;
    };
    // Only the line is kept on acquire; the release record carries the file, line and hold length
    // checked by the test.
    void acquired(std::source_location site) noexcept override {
        acquired_lines.push_back(site.line());
    }
    void released(std::source_location site,
                  std::chrono::steady_clock::duration held) noexcept override {
        holds.push_back({site.file_name(), site.line(), held});
    }
    std::vector<std::uint32_t> acquired_lines;
    std::vector<Hold> holds;
};

// A wrapper that hands its caller's place on, as the driver's loop does.
TrackedGuard<int> lock_for(TrackedMutex<int>& m,
                           std::source_location site = std::source_location::current()) {
    // The site is evaluated at the caller of lock_for and forwarded, so observers see that
    // caller's line rather than this one.
    return lock_or_recover(m, site);
}

TEST_F(SyncExt, HoldObserverHearsEachHoldOnceWithItsSiteAndLength) {
    TrackedMutex<int> m;
    Holds seen;
    { auto g = lock_or_recover(m); }
    // No observer has been set yet, so that hold goes unreported.
    EXPECT_TRUE(seen.holds.empty());

    m.set_hold_observer(&seen);
    std::uint32_t line = 0;
    {
        std::optional<TrackedGuard<int>> moved;
        {
            // The default source_location of the call on the next line resolves to that line,
            // which is the value expected in the reports.
            line = std::source_location::current().line() + 1;
            auto g = lock_or_recover(m);
            // The guard now lives in moved; g leaving scope must report no release.
            moved.emplace(std::move(g));
        }
        EXPECT_TRUE(seen.holds.empty()) << "a moved-from guard reports nothing";
        EXPECT_EQ(seen.acquired_lines, std::vector<std::uint32_t>{line});
        // The hold lasts this long; nothing is waited for.
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(seen.holds.size(), 1u);
    // file_name may include directories, hence ends_with rather than equality.
    EXPECT_TRUE(seen.holds[0].file.ends_with("sync_ext_test.cpp")) << seen.holds[0].file;
    EXPECT_EQ(seen.holds[0].line, line);
    // The length runs from acquire to release and covers the 20 ms sleep, so it is at least that
    // long.
    EXPECT_GE(seen.holds[0].held, 20ms);

    line = std::source_location::current().line() + 1;
    std::optional<TrackedGuard<int>> before_unset(lock_for(m));
    // Unset while a hold is in progress; its release still goes to the observer that was set when
    // it began.
    m.set_hold_observer(nullptr);
    before_unset.reset();
    { auto g = lock_or_recover(m); }
    ASSERT_EQ(seen.holds.size(), 2u)
        << "a hold is told to the observer set when it began, and none after it is unset";
    EXPECT_EQ(seen.holds[1].line, line) << "the wrapper's caller is the site";
    EXPECT_EQ(seen.acquired_lines.size(), 2u) << "each hold is told as it begins too";
}

// Locks the mutex from a destructor, that is while the thread is already unwinding.
struct LockWhileUnwinding {
    TrackedMutex<int>& m;
    bool throw_inside;
    // Runs while "outer" is already unwinding. Poison must therefore depend on an exception that
    // began under the lock, not merely on unwinding being under way.
    ~LockWhileUnwinding() {
        try {
            auto g = lock_or_recover(m);
            *g = 5;
            // This exception starts while g holds the mutex and leaves g's scope, so g poisons the
            // mutex. It is caught inside the destructor, so the thread does not terminate.
            if (throw_inside) throw std::runtime_error("nested");
        } catch (const std::runtime_error&) {
        }
    }
};

TEST_F(SyncExt, PoisonMarksOnlyAFailureThatBeganUnderTheLock) {
    struct Case {
        const char* name;
        std::function<void(TrackedMutex<int>&)> body;
        bool poisoned;
    };
    const std::vector<Case> cases = {
        {"holder throws",
         [](TrackedMutex<int>& m) {
             auto g = lock_or_recover(m);
             *g = 7;
             // The exception leaves the guard's scope after the value 7 is written; the takeover
             // check below relies on that 7.
             throw std::runtime_error("holder failed");
         },
         true},
        {"throw caught inside the guard's scope",
         [](TrackedMutex<int>& m) {
             auto g = lock_or_recover(m);
             try {
                 throw std::runtime_error("handled");
             } catch (const std::runtime_error&) {
             }
         },
         false},
        {"taken while already unwinding",
         [](TrackedMutex<int>& m) {
             // The guard is taken and released during the outer unwinding with no new exception,
             // so the mutex stays clean.
             LockWhileUnwinding l{m, false};
             throw std::runtime_error("outer");
         },
         false},
        {"taken while unwinding, a new exception leaves its scope",
         [](TrackedMutex<int>& m) {
             LockWhileUnwinding l{m, true};
             throw std::runtime_error("outer");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrackedMutex<int> m;
        // Each case gets a fresh mutex and thread; the thrown message is not used, only the poison
        // flag.
        run_thread([&] { c.body(m); });
        EXPECT_EQ(m.is_poisoned(), c.poisoned);
    }

    // A poisoned mutex is taken over on another thread with the data as its holder left it.
    TrackedMutex<int> m;
    run_thread([&] { cases[0].body(m); });
    int seen = 0;
    // A poisoned mutex is still granted on another thread rather than throwing, so run_thread
    // returns "".
    EXPECT_EQ(run_thread([&] { seen = *lock_or_recover(m); }), "");
    EXPECT_EQ(seen, 7);
    EXPECT_TRUE(m.is_poisoned()) << "the mark stays";
}

// The poison warning is once per process, so it is checked in a fresh process of its own:
// this test binary, started again to run only the test below.
TEST(SyncExtProcess, PoisonWarningOncePerProcess) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout and stderr both go to the pipe, so its gtest summary and any log output
    // are read together.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // On Linux /proc/self/exe is this very binary, re-run with only the disabled child test
    // selected.
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=SyncExtChild.DISABLED_PoisonWarning";
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::array<char*, 4> argv = {exe.data(), filter.data(), disabled.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end, so read returns 0 once the child's copies close, ending the
    // loop.
    close(out[1]);
    ASSERT_EQ(spawned, 0);

    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Stops on the deadline, a poll timeout or a poll error; the output gathered so far is
        // kept for the messages below.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        output.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    // After a deadline stop the child may still be running, so it is killed first to keep waitpid
    // from hanging.
    if (std::chrono::steady_clock::now() > deadline) kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // A filter matching no test also exits 0; the summary line proves the child test actually ran
    // and passed.
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

// Run only by SyncExtProcess.PoisonWarningOncePerProcess, in its own process.
class SyncExtChild : public SyncExt {};

TEST_F(SyncExtChild, DISABLED_PoisonWarning) {
    std::array<TrackedMutex<int>, 3> m;
    for (std::size_t i = 0; i < m.size(); ++i) {
        // Each mutex is poisoned on its own thread, leaving the values 10, 11 and 12 behind.
        run_thread([&] {
            auto g = lock_or_recover(m[i]);
            *g = static_cast<int>(10 + i);
            throw std::runtime_error("holder failed");
        });
        ASSERT_TRUE(m[i].is_poisoned());
    }
    EXPECT_TRUE(capture_->lines().empty()) << "poisoning itself is silent";

    int seen = 0;
    // The first recovery of a poisoned mutex in this process emits the one warn line.
    run_thread([&] { seen = *lock_or_recover(m[0]); });
    EXPECT_EQ(seen, 10);
    const std::vector<std::string> warned = {"warn " + std::string(kPoisonWarning)};
    EXPECT_EQ(capture_->lines(), warned);

    // Later acquisitions of it, or of any other poisoned mutex, on any thread: silent.
    std::vector<std::thread> threads;
    std::array<int, 3> values{};
    for (std::size_t i = 0; i < m.size(); ++i)
        threads.emplace_back([&, i] { values[i] = *lock_or_recover(m[i]); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(values, (std::array<int, 3>{10, 11, 12}));
    EXPECT_EQ(capture_->lines(), warned);
}

}  // namespace
