// Two drivers joined through the fault-injecting proxy for a while: A serves the shared
// instance, B joins it through the proxy, which loses, repeats and swaps packets and resets the
// connection every few seconds. A hook on B keeps a link to a destination of A's open and asks
// it something several times a second; the test checks that every reset is followed, within a
// bound, by a link established anew and an answer on it, that both nodes stop promptly and
// leave no thread behind, that no holder of a node-core lock kept it long for its own sake,
// and (in an optimised build) that resident memory stays flat.
//
// The core watchdog's stalls are read with the holds behind them. On a host whose cores are
// taken by other work, a holder can wait far longer than the stall bound for a CPU while it
// holds the lock, and the watchdog, which measures from outside, cannot tell that from a holder
// that works or blocks. So each hold is also measured from the holder's thread: its CPU time,
// whether it went to sleep, and its run-queue wait (the kernel's scheduler statistics). What
// the node did with the lock is its CPU time, and, where it slept, the time it was neither on
// a CPU nor waiting for one; what it lost waiting for a CPU it does not control. No hold may
// keep the lock the stall bound for its own sake, and no stall may be one that the holds inside
// it make on their own: had no thread waited for a CPU, the watchdog would not have waited the
// bound.
//
// 30 s by default (some eight resets); PELMARD_SOAK_SECONDS sets another length,
// PELMARD_SOAK_SEED another seed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/src/log.hpp"
#include "std/src/driver/log_targets.hpp"
#include "std/src/driver/watchdog.hpp"
#include "std/src/shared_instance/abstract_socket.hpp"
#include "std/tests/fault_proxy.hpp"
#include "std/tests/process_util.hpp"
#include "std/tests/two_drivers.hpp"

namespace vorlane_std::test {
namespace {

namespace ev = vorlane_core::node_event;
using namespace std::chrono_literals;
using driver::NodeEvent;
using driver::StdNodeCore;
using vorlane_core::Bytes;
using vorlane_core::DestinationHash;
using vorlane_core::LinkId;
using vorlane_core::NodeOutput;

constexpr std::string_view kPath = "/soak";
// From a reset to a link established again and answered: the client's longest back-off (8 s),
// a path request or two and a link establishment that may lose packets on the way.
constexpr auto kRecoveryBound = 30s;
// How long a link may take to establish before the hook gives up on it and opens another.
constexpr std::uint64_t kEstablishGiveUpMs = 5000;
constexpr std::uint64_t kRequestEveryMs = 250;
constexpr std::uint64_t kRequestTimeoutMs = 2000;
constexpr int kUnansweredLimit = 2;

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    return std::strtoull(v, nullptr, 10);
}

// What B's hook saw, read by the test while the node runs.
struct Observed {
    std::mutex mutex;
    std::vector<Clock::time_point> established;
    std::vector<Clock::time_point> responses;
    std::atomic<std::uint64_t> requests{0}, closes{0}, timeouts{0};

    void note(std::vector<Clock::time_point>& list) {
        std::lock_guard g(mutex);
        list.push_back(Clock::now());
    }
    // True when after `t` a link was established and then answered, both before `until`.
    bool recovered_after(Clock::time_point t, Clock::time_point until) {
        std::lock_guard g(mutex);
        auto e = std::find_if(established.begin(), established.end(),
                              [&](auto at) { return at > t && at <= until; });
        if (e == established.end()) return false;
        return std::any_of(responses.begin(), responses.end(),
                           [&](auto at) { return at > *e && at <= until; });
    }
};

// B's application: one link to A's destination, opened again whenever it closes, fails to
// establish, loses its path (the shared instance went away, and with it A's end of the link)
// or leaves two requests in a row unanswered; while it is up, a request every quarter second.
class LinkKeeper final : public driver::CoreProcessor {
public:
    LinkKeeper(DestinationHash destination, vorlane_core::Ed25519PublicKey key,
               std::shared_ptr<Observed> observed)
        : destination_(destination), key_(key), observed_(std::move(observed)) {}

    NodeOutput on_event(StdNodeCore& core, const NodeEvent& event) override {
        NodeOutput out;
        if (const auto* e = std::get_if<ev::LinkEstablished>(&event)) {
            if (link_ && e->link_id == *link_) {
                up_ = true;
                observed_->note(observed_->established);
            }
        } else if (const auto* c = std::get_if<ev::LinkClosed>(&event)) {
            if (link_ && c->link_id == *link_) forget();
        } else if (const auto* r = std::get_if<ev::ResponseReceived>(&event)) {
            if (link_ && r->link_id == *link_) {
                unanswered_ = 0;
                observed_->note(observed_->responses);
            }
        } else if (const auto* t = std::get_if<ev::RequestTimedOut>(&event)) {
            if (link_ && t->link_id == *link_) {
                observed_->timeouts.fetch_add(1);
                // A's end of the link went with the connection it came in on; nothing on the
                // link says so until it goes stale, minutes later. Two requests in a row
                // without an answer are taken as that.
                if (++unanswered_ >= kUnansweredLimit) {
                    out = core.close_link(*link_);
                    forget();
                }
            }
        } else if (const auto* p = std::get_if<ev::PathLost>(&event)) {
            if (p->destination_hash == destination_ && link_) {
                out = core.close_link(*link_);
                forget();
            }
        }
        return out;
    }

    NodeOutput on_tick(StdNodeCore& core, std::uint64_t now_ms) override {
        NodeOutput out;
        if (link_ && !up_ && now_ms - opened_at_ms_ > kEstablishGiveUpMs) {
            out.merge(core.close_link(*link_));
            forget();
        }
        if (!link_) {
            // The core asks for a path at most every 20 s per destination, so the link is
            // opened without waiting for one: a request with no path goes to every interface,
            // here the shared instance alone.
            if (!core.transport.has_path(destination_)) out.merge(core.request_path(destination_));
            if (auto opened = core.open_link(destination_, key_)) {
                link_ = opened->link_id;
                opened_at_ms_ = now_ms;
                out.merge(std::move(opened->output));
            }
        }
        if (up_ && now_ms - requested_ms_ >= kRequestEveryMs) {
            requested_ms_ = now_ms;
            const Bytes data{0x91, 0xC3};  // [true]
            if (auto sent = core.send_request(*link_, kPath, vorlane_core::ByteView(data),
                                              kRequestTimeoutMs)) {
                observed_->requests.fetch_add(1);
                out.merge(std::move(sent->output));
            }
        }
        // Come back soon: ticks are otherwise only due at the node's own deadlines.
        const std::uint64_t next = now_ms + 50;
        out.next_deadline_ms = std::min(out.next_deadline_ms.value_or(next), next);
        return out;
    }

private:
    void forget() {
        if (link_) observed_->closes.fetch_add(1);
        link_.reset();
        up_ = false;
        unanswered_ = 0;
    }

    DestinationHash destination_;
    vorlane_core::Ed25519PublicKey key_;
    std::shared_ptr<Observed> observed_;
    std::optional<LinkId> link_;
    bool up_ = false;
    int unanswered_ = 0;
    std::uint64_t opened_at_ms_ = 0;
    std::uint64_t requested_ms_ = 0;
};

// Where the calling thread's time has gone so far: on a CPU, waiting in a run queue for one,
// and how often it went to sleep (blocked on something) of its own accord.
struct ThreadTimes {
    std::chrono::nanoseconds cpu{0};
    std::chrono::nanoseconds runqueue{0};
    long sleeps = 0;
    bool known = false;
};

ThreadTimes thread_times() noexcept {
    ThreadTimes t;
    timespec ts{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0)
        t.cpu = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) != 0) return t;
    t.sleeps = usage.ru_nvcsw;
    // "<ns on a CPU> <ns waiting in a run queue> <time slices>"; absent without scheduler
    // statistics in the kernel.
    const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return t;
    char buf[96];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return t;
    buf[n] = '\0';
    unsigned long long on_cpu = 0, waiting = 0;
    if (std::sscanf(buf, "%llu %llu", &on_cpu, &waiting) == 2) {
        t.runqueue = std::chrono::nanoseconds(waiting);
        t.known = true;
    }
    return t;
}

// Every hold of the node-core locks it is set on that lasted a few milliseconds or more, each
// with its holder's CPU time and run-queue wait over the hold, and the stalls the watchdog
// reported, so that the end of the test can set each stall beside the holds inside it.
class HoldWatch final : public sync_ext::HoldObserver, public vorlane_core::log::EventSink {
public:
    struct Hold {
        std::string_view file;
        std::uint32_t line = 0;
        Clock::time_point begun, ended;
        std::chrono::nanoseconds wall{0}, cpu{0}, runqueue{0};
        long sleeps = 0;
        bool measured = false;  // false: nothing is known but the wall time
        bool watchdog = false;  // the watchdog's own probe
        // What the holder kept the lock for itself: its CPU time, and, if it went to sleep
        // under the lock, at most all the rest but its run-queue wait. A holder that never
        // slept and was not on a CPU was waiting for one: in the run queue, or for the virtual
        // CPU under it (time the host gives to others, which this guest does not count as
        // stolen).
        std::chrono::nanoseconds own() const {
            if (!measured) return wall;
            if (sleeps == 0) return cpu;
            return std::max(cpu, wall - std::min(runqueue, wall));
        }
    };
    struct Stall {
        std::uint64_t ms = 0;
        Clock::time_point reported;
    };

    // Shorter holds are not kept: they cannot matter to a stall bound of 250 ms unless there
    // are dozens of them back to back. The list is filled in at the start, so that keeping
    // holds does not grow resident memory while it is measured.
    static constexpr auto kKept = std::chrono::milliseconds(5);
    static constexpr std::size_t kCapacity = 1 << 14;

    HoldWatch() : holds_(kCapacity) { stalls_.reserve(256); }

    // The clock is read outside the scheduler statistics on both ends, so that a wait for a
    // CPU between the two readings lengthens the hold as much as it lengthens the wait: what
    // is taken off a hold is never more than it lasted. The hold so measured runs from just
    // after the acquisition to just after the release, a little longer than the lock was
    // held, which errs towards blaming the holder.
    void acquired(std::source_location) noexcept override {
        if (depth_ < starts_.size()) {
            starts_[depth_].at = Clock::now();
            starts_[depth_].times = thread_times();
        }
        ++depth_;
    }

    void released(std::source_location site, Clock::duration held) noexcept override {
        if (depth_ == 0) return;
        --depth_;
        if (depth_ >= starts_.size() || held < kKept) return;
        const Start& start = starts_[depth_];
        const ThreadTimes now = thread_times();
        Hold h;
        h.ended = Clock::now();
        h.begun = start.at;
        h.wall = h.ended - h.begun;
        h.file = site.file_name();
        h.line = site.line();
        h.cpu = now.cpu - start.times.cpu;
        h.measured = now.known && start.times.known;
        if (h.measured) {
            h.runqueue = now.runqueue - start.times.runqueue;
            h.sleeps = now.sleeps - start.times.sleeps;
        } else {
            unmeasured_.store(true, std::memory_order_relaxed);
        }
        h.watchdog = h.file.ends_with("watchdog.cpp");
        std::lock_guard lock(mu_);
        if (kept_ < holds_.size())
            holds_[kept_++] = h;
        else
            ++unkept_;
    }

    void on_event(const vorlane_core::log::EventRecord& r) override {
        if (r.kind != "CORE_STALL") return;
        Stall s{.ms = 0, .reported = Clock::now()};
        for (const auto& f : r.fields)
            if (f.name == "ms") s.ms = std::strtoull(f.value.c_str(), nullptr, 10);
        std::lock_guard lock(mu_);
        stalls_.push_back(s);
    }

    // The holds by anyone but the watchdog that overlap a stall's wait.
    std::vector<Hold> holds_within(const Stall& s) {
        const auto from = s.reported - std::chrono::milliseconds(s.ms);
        std::lock_guard lock(mu_);
        std::vector<Hold> out;
        for (const auto& h : std::span(holds_).first(kept_))
            if (!h.watchdog && h.ended >= from && h.begun <= s.reported) out.push_back(h);
        return out;
    }

    std::vector<Stall> stalls() {
        std::lock_guard lock(mu_);
        return stalls_;
    }
    std::vector<Hold> holds() {
        std::lock_guard lock(mu_);
        return {holds_.begin(), holds_.begin() + static_cast<std::ptrdiff_t>(kept_)};
    }
    // True when some holder's times could not be read, and its whole hold was taken as its own.
    bool unmeasured() const { return unmeasured_.load(std::memory_order_relaxed); }
    std::size_t unkept() {
        std::lock_guard lock(mu_);
        return unkept_;
    }

    std::string describe(const Hold& h) const {
        using ms = std::chrono::duration<double, std::milli>;
        return fmt::format(
            "{}:{} at {:.2f} s: {:.0f} ms held, {:.0f} ms on a CPU, {:.0f} ms in a "
            "run queue, {} sleep(s), {:.0f} ms its own",
            h.file.substr(h.file.rfind('/') + 1), h.line,
            std::chrono::duration<double>(h.begun - began_).count(), ms(h.wall).count(),
            ms(h.cpu).count(), ms(h.runqueue).count(), h.sleeps, ms(h.own()).count());
    }
    std::string describe(const Stall& s) const {
        return fmt::format("{} ms at {:.2f} s", s.ms,
                           std::chrono::duration<double>(s.reported - began_).count());
    }

private:
    struct Start {
        Clock::time_point at;
        ThreadTimes times;
    };
    // This thread's holds under way, innermost last; deeper ones go unmeasured.
    static thread_local std::array<Start, 4> starts_;
    static thread_local std::size_t depth_;

    const Clock::time_point began_ = Clock::now();
    std::mutex mu_;
    std::vector<Hold> holds_;
    std::size_t kept_ = 0;
    std::vector<Stall> stalls_;
    std::size_t unkept_ = 0;
    std::atomic<bool> unmeasured_{false};
};
thread_local std::array<HoldWatch::Start, 4> HoldWatch::starts_{};
thread_local std::size_t HoldWatch::depth_ = 0;

// Sends the event records to a HoldWatch, with the driver's at debug level so that the
// watchdog's stalls are among them; text lines go nowhere.
struct StallWatch {
    struct Quiet : vorlane_core::log::TextSink {
        void write(std::string_view, vorlane_core::log::Level, std::string_view) override {}
    };

    StallWatch() {
        vorlane_core::log::set_text_sink(std::make_shared<Quiet>());
        vorlane_core::log::set_event_sink(holds);
        vorlane_core::log::target(driver::kDriverTarget).set_level(vorlane_core::log::Level::Debug);
    }
    ~StallWatch() {
        vorlane_core::log::target(driver::kDriverTarget).set_level(vorlane_core::log::Level::Off);
        vorlane_core::log::set_text_sink(nullptr);
        vorlane_core::log::set_event_sink(nullptr);
    }

    // Outlives the nodes, and so every hold it is told of.
    std::shared_ptr<HoldWatch> holds = std::make_shared<HoldWatch>();
};

std::uint64_t resident_kib() {
    const auto fields = split_lines(read_file("/proc/self/statm"));
    if (fields.empty()) return 0;
    std::uint64_t size = 0, resident = 0;
    if (std::sscanf(fields[0].c_str(), "%lu %lu", &size, &resident) != 2) return 0;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

bool optimised_build() {
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

// No hold kept a node-core lock the stall bound for its own sake, and no stall is one that the
// holds inside it make on their own. Where a holder's times cannot be read, nothing is taken
// off its hold, and no stall is allowed at all.
void check_holds(HoldWatch& watch) {
    const std::chrono::milliseconds bound(driver::kCoreStallMs);
    std::string own_long;
    for (const auto& h : watch.holds())
        if (h.own() >= bound) own_long += "  " + watch.describe(h) + "\n";
    std::string report, unexplained;
    for (const auto& s : watch.stalls()) {
        const auto inside = watch.holds_within(s);
        std::chrono::nanoseconds own{0};
        for (const auto& h : inside)
            own += h.own();
        std::string line = fmt::format(
            "  stall {}: {} ms of it the holders' own over {} hold(s)\n", watch.describe(s),
            std::chrono::duration_cast<std::chrono::milliseconds>(own).count(), inside.size());
        for (const auto& h : inside)
            line += "    " + watch.describe(h) + "\n";
        report += line;
        if (own >= bound || watch.unmeasured()) unexplained += line;
    }
    if (!report.empty())
        std::printf("core watchdog stalls, each with the holds inside it:\n%s", report.c_str());
    auto holds = watch.holds();
    std::sort(holds.begin(), holds.end(),
              [](const auto& x, const auto& y) { return x.wall > y.wall; });
    holds.resize(std::min<std::size_t>(holds.size(), 5));
    std::printf("longest holds of a node-core lock:\n");
    for (const auto& h : holds)
        std::printf("  %s\n", watch.describe(h).c_str());
    const auto all = watch.holds();
    const auto most = [&](auto of) {
        return std::max_element(all.begin(), all.end(),
                                [&](const auto& x, const auto& y) { return of(x) < of(y); });
    };
    if (!all.empty()) {
        std::printf("most CPU time in one hold: %s\n",
                    watch.describe(*most([](const auto& h) { return h.cpu; })).c_str());
        std::printf("most of its own in one hold: %s\n",
                    watch.describe(*most([](const auto& h) { return h.own(); })).c_str());
    }
    EXPECT_TRUE(own_long.empty()) << "holds that kept a node-core lock " << bound.count()
                                  << " ms or more for their own sake:\n"
                                  << own_long << "stalls:\n"
                                  << report;
    EXPECT_TRUE(unexplained.empty())
        << (watch.unmeasured() ? "stalls (the holders' times unknown here):\n"
                               : "stalls that the holds inside them make on their own:\n")
        << unexplained;
    if (watch.unkept() > 0)
        std::printf(
            "%zu holds of %lld ms or more not kept\n", watch.unkept(),
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(HoldWatch::kKept).count()));
}

TEST(TwoDriversSoak, LinkRecoversAfterEveryResetThroughAFaultyProxy) {
    const auto seconds = std::chrono::seconds(env_or("PELMARD_SOAK_SECONDS", 30));
    const std::uint64_t seed = env_or("PELMARD_SOAK_SEED", 31);
    StallWatch watch;

    TwoDriversOptions options;
    options.join = shared_instance::test::random_instance("soak");
    std::optional<TwoDrivers> pair;
    pair.emplace(std::move(options));
    for (Side side : {Side::A, Side::B})
        pair->node(side).node_core->set_hold_observer(watch.holds.get());
    auto proxy = FaultProxy::start({
        .listen_name = shared_instance::packet_socket_name(pair->join_name()),
        .upstream_name = shared_instance::packet_socket_name(pair->instance()),
        .seed = seed,
        .drop = 0.05,
        .duplicate = 0.02,
        .reorder = 0.05,
        .reorder_hold = 300ms,
        .reset_min = 3000ms,
        .reset_max = 5000ms,
    });
    ASSERT_TRUE(proxy.has_value()) << proxy.error().message;

    const DestinationHash destination =
        pair->add_destination(Side::A, vorlane_core::DestinationType::Single, "soak", {"echo"});
    pair->with_core(Side::A, [&](StdNodeCore& core) {
        core.register_request_handler(destination, kPath,
                                      {vorlane_core::RequestPolicy::Kind::AllowAll, {}});
    });
    // A answers every request with its own data.
    pair->set_processor(
        Side::A,
        std::make_unique<HookFns>([destination](StdNodeCore& core, const NodeEvent& event) {
            NodeOutput out;
            if (const auto* r = std::get_if<ev::RequestReceived>(&event);
                r && r->destination_hash == destination)
                if (auto sent = core.send_response(r->link_id, r->request_id, r->data))
                    out = std::move(*sent);
            return out;
        }));
    auto observed = std::make_shared<Observed>();
    pair->set_processor(Side::B, std::make_unique<LinkKeeper>(
                                     destination, pair->a_identity.ed25519_public(), observed));
    ASSERT_TRUE(pair->start());

    // Resets as the proxy counts them, and resident memory once a second.
    std::vector<Clock::time_point> resets;
    std::vector<std::uint64_t> rss;
    const auto started = Clock::now();
    const auto end = started + seconds;
    auto next_sample = started;
    while (Clock::now() < end) {
        const auto c = (*proxy)->counters();
        while (resets.size() < c.resets)
            resets.push_back(Clock::now());
        if (Clock::now() >= next_sample) {
            rss.push_back(resident_kib());
            next_sample += 1s;
        }
        std::this_thread::sleep_for(10ms);
    }

    // The last resets may still be recovering: give them their bound.
    if (!resets.empty()) {
        const auto last_deadline = resets.back() + kRecoveryBound;
        wait_until([&] { return observed->recovered_after(resets.back(), last_deadline); },
                   std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::max(last_deadline - Clock::now(), Clock::duration::zero())));
    }

    const auto c = (*proxy)->counters();
    std::printf(
        "soak %llds seed %llu: %llu connections, %llu resets, %llu packets passed, %llu dropped, "
        "%llu duplicated, %llu reordered; %llu requests, %zu responses, %zu links established, "
        "%llu closed, %llu request time-outs\n",
        static_cast<long long>(seconds.count()), static_cast<unsigned long long>(seed),
        static_cast<unsigned long long>(c.connections), static_cast<unsigned long long>(c.resets),
        static_cast<unsigned long long>(c.passed), static_cast<unsigned long long>(c.dropped),
        static_cast<unsigned long long>(c.duplicated), static_cast<unsigned long long>(c.reordered),
        static_cast<unsigned long long>(observed->requests.load()), observed->responses.size(),
        observed->established.size(), static_cast<unsigned long long>(observed->closes.load()),
        static_cast<unsigned long long>(observed->timeouts.load()));

    EXPECT_GE(resets.size(), static_cast<std::size_t>(seconds / 13s)) << "too few resets";
    for (std::size_t i = 0; i < resets.size(); ++i)
        EXPECT_TRUE(observed->recovered_after(resets[i], resets[i] + kRecoveryBound))
            << "no link and answer within the bound after reset " << i + 1 << " of "
            << resets.size();

    const auto stopping = Clock::now();
    EXPECT_TRUE(pair->stop());
    EXPECT_LT(Clock::now() - stopping, 5s);
    // The traffic counters end with the nodes' statistics, that is with the nodes.
    pair.reset();
    (*proxy)->stop();
    check_holds(*watch.holds);
    for (const char* ours : {"galden-node", "galden-traffic-", "vorlane-corewd", "fault-proxy"})
        EXPECT_TRUE(wait_until(
            [&] {
                const auto names = thread_names(::getpid());
                return std::find(names.begin(), names.end(), ours) == names.end();
            },
            5s))
            << ours << " is still running";

    // Resident memory after a warm-up of a fifth of the run (at least 10 s).
    const std::size_t warm = std::max<std::size_t>(10, rss.size() / 5);
    if (rss.size() > warm + 1) {
        const auto base = rss[warm];
        const auto top =
            *std::max_element(rss.begin() + static_cast<std::ptrdiff_t>(warm), rss.end());
        std::printf(
            "resident memory: %llu KiB at start, %llu KiB after warm-up, %llu KiB at most "
            "after it, %llu KiB at the end (%.1f%% above the warm-up figure)\n",
            static_cast<unsigned long long>(rss.front()), static_cast<unsigned long long>(base),
            static_cast<unsigned long long>(top), static_cast<unsigned long long>(rss.back()),
            100.0 * (static_cast<double>(top) - static_cast<double>(base)) /
                static_cast<double>(base));
        // Sanitizers hold freed memory back, so the figure means something only optimised.
        if (optimised_build()) {
            EXPECT_LE(top, base + base / 10);
        }
    }
}

}  // namespace
}  // namespace vorlane_std::test
