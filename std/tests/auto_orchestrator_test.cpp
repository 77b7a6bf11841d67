// The AutoInterface orchestrator in virtual time: the wait for a usable interface, the main
// loop's announcements and carrier check on veth pairs in a network namespace of its own, the
// end of the driver, two nodes in two namespaces finding each other, and the builder.
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "std/src/channel/queue.hpp"
#include "std/src/driver/interface_build/auto.hpp"
#include "std/src/interfaces/auto_interface/orchestrator.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/process_util.hpp"
#include "std/tests/tcp_test_util.hpp"
#include "std/tests/temp_dir.hpp"

namespace vorlane_std {
namespace {

using namespace interfaces::auto_interface;
using namespace std::chrono_literals;
using interfaces::InterfaceHandle;
using test::pattern;
using vorlane_core::ByteView;
using vorlane_core::log::Level;

std::size_t count_with(const std::vector<std::string>& lines, std::string_view part) {
    return static_cast<std::size_t>(
        std::ranges::count_if(lines, [&](const std::string& l) { return l.contains(part); }));
}

HostInterfaces empty_host() {
    HostInterfaces h;
    h.list = []() -> std::expected<std::vector<HostAddress>, PlatformIoError> { return {}; };
    h.index_of = [](const std::string&) -> std::uint32_t { return 0; };
    return h;
}

// Runs `io` on this thread until `done` or the bound.
template <class Done>
bool run_until(asio::io_context& io, Done done, std::chrono::seconds bound = 10s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < end)
        io.run_one_for(50ms);
    return done();
}

// A host with no usable interface: a warning at check 1, debug lines after, the repeated
// warning at checks 30 and 60, and the driver going away ends the wait.
TEST(AutoOrchestrator, WaitsForAnInterfaceUntilTheDriverGoes) {
    asio::io_context io;
    auto clock = std::make_shared<test::VirtualClock>();
    auto [tx, rx] = channel::bounded<InterfaceHandle>(4);
    auto driver = std::make_unique<channel::Receiver<InterfaceHandle>>(std::move(rx));
    // After the 60th check's pause begins the driver goes.
    clock->on_sleep([&](std::size_t n) {
        if (n == 60) driver.reset();
    });
    LogCapture log(std::string(kOrchestratorTarget), Level::Debug);
    vorlane_core::SeededRandom random(1);
    auto run = spawn_auto_interface(io.get_executor(),
                                    std::make_shared<std::atomic<std::uint64_t>>(5), std::move(tx),
                                    {}, {.clock = clock, .host = empty_host(), .random = &random});
    ASSERT_TRUE(run_until(io, [&] { return run.peer_count.is_closed(); }));
    const auto lines = log.lines();
    const std::string prefix = "vorlane_std::interfaces::auto_interface::orchestrator: ";
    std::vector<std::string> warnings;
    for (const auto& l : lines)
        if (l.starts_with("warn")) warnings.push_back(l);
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "warn " + prefix +
                      "AutoInterface: no usable network interface yet, not giving up, "
                      "re-checking every 10s until one appears",
                  "warn " + prefix +
                      "AutoInterface: still no usable network interface after 290s (30 checks), "
                      "still looking",
                  "warn " + prefix +
                      "AutoInterface: still no usable network interface after 590s (60 checks), "
                      "still looking"}));
    EXPECT_EQ(count_with(lines, "still looking"), 59u);
    EXPECT_EQ(count_with(lines, "no usable network interface on check 2, still looking"), 1u);
    EXPECT_EQ(lines.back(), "info " + prefix +
                                "AutoInterface: event loop shut down while waiting for a network "
                                "interface, giving up");
    EXPECT_EQ(clock->sleeps().size(), 60u);
}

// A host given in part is the system's for the rest: a listing alone has its names looked up in
// the kernel's index table, where one that is not there is skipped.
TEST(AutoOrchestrator, AHostGivenInPartIsTheSystemsForTheRest) {
    asio::io_context io;
    auto clock = std::make_shared<test::VirtualClock>();
    auto [tx, rx] = channel::bounded<InterfaceHandle>(4);
    auto driver = std::make_unique<channel::Receiver<InterfaceHandle>>(std::move(rx));
    clock->on_sleep([&](std::size_t n) {
        if (n == 2) driver.reset();
    });
    HostInterfaces listing_only;
    listing_only.list = []() -> std::expected<std::vector<HostAddress>, PlatformIoError> {
        return std::vector<HostAddress>{{"pmnone9", asio::ip::make_address("fe80::9")}};
    };
    LogCapture log({std::string(kOrchestratorTarget), std::string(kAutoTarget)}, Level::Debug);
    vorlane_core::SeededRandom random(1);
    auto run = spawn_auto_interface(io.get_executor(),
                                    std::make_shared<std::atomic<std::uint64_t>>(5), std::move(tx),
                                    {}, {.clock = clock, .host = listing_only, .random = &random});
    ASSERT_TRUE(run_until(io, [&] { return run.peer_count.is_closed(); }));
    // The task's end is reported after its state is gone: the context runs until it is idle.
    io.run_for(10s);
    EXPECT_TRUE(io.stopped());
    const auto lines = log.lines();
    EXPECT_EQ(count_with(lines, "Could not get interface index for pmnone9, skipping"), 2u)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(count_with(lines, "exited with error"), 0u) << ::testing::PrintToString(lines);
}

// Time that moves only when the test says so; pauses end once it has moved far enough. Driven
// from the thread that runs the io_context.
class ManualClock final : public interfaces::ReconnectClock {
public:
    Clock::time_point now() override { return now_; }
    asio::awaitable<void> sleep(std::chrono::nanoseconds delay) override {
        const auto deadline = now_ + delay;
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
        while (now_ < deadline) {
            timers_.push_back(&timer);
            co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            std::erase(timers_, &timer);
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none)
                throw std::system_error(asio::error::operation_aborted);
        }
    }
    void advance(std::chrono::nanoseconds by) {
        now_ += std::chrono::duration_cast<Clock::duration>(by);
        for (auto* t : timers_)
            t->cancel();
    }

private:
    Clock::time_point now_{};
    std::vector<asio::steady_timer*> timers_;
};

// In the child's own network namespace: two veth pairs whose near ends carry only the
// link-local addresses given, with duplicate-address detection off. 77 when none can be made.
int make_links() {
    if (::unshare(CLONE_NEWNET) != 0) return 77;
    if (std::system("{ ip link set lo up && "
                    "ip link add pm0 type veth peer name pm1 && "
                    "ip link add pm2 type veth peer name pm3 && "
                    "for d in pm0 pm1 pm2 pm3; do ip link set $d addrgenmode none && "
                    "sysctl -qw net.ipv6.conf.$d.keep_addr_on_down=1 && "
                    "sysctl -qw net.ipv6.conf.$d.accept_dad=0 || exit 1; done && "
                    "ip -6 addr add fe80::a/64 dev pm0 nodad && "
                    "ip -6 addr add fe80::c/64 dev pm2 nodad && "
                    "for d in pm0 pm1 pm2 pm3; do ip link set $d up || exit 1; done; } "
                    ">/dev/null 2>&1") != 0)
        return 77;
    return 0;
}

// A socket on the far ends (pm1, pm3) that hears the group's announcements.
int far_listener(const asio::ip::address_v6& group) {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    for (const char* dev : {"pm1", "pm3"}) {
        ipv6_mreq m{};
        const auto b = group.to_bytes();
        std::memcpy(&m.ipv6mr_multiaddr, b.data(), b.size());
        m.ipv6mr_interface = ::if_nametoindex(dev);
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) != 0) return -1;
    }
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(29716);
    // A link-scope group cannot be bound without a zone; the joins already filter.
    sa.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
    return fd;
}

#define CHECK_OR(code, cond)                                        \
    do {                                                            \
        if (!(cond)) {                                              \
            std::fprintf(stderr, "failed (%d): %s\n", code, #cond); \
            for (const auto& l : log.lines())                       \
                std::fprintf(stderr, "%s\n", l.c_str());            \
            return code;                                            \
        }                                                           \
    } while (0)

int run_on_links() {
    if (const int made = make_links(); made != 0) return made;
    LogCapture log({std::string(kOrchestratorTarget), std::string(kAutoTarget)}, Level::Debug);
    asio::io_context io;
    auto clock = std::make_shared<ManualClock>();
    auto [tx, rx] = channel::bounded<InterfaceHandle>(4);
    auto driver = std::make_unique<channel::Receiver<InterfaceHandle>>(std::move(rx));
    // No interface at checks 1 and 2; then the host's own listing.
    auto checks = std::make_shared<int>(0);
    HostInterfaces host = system_host_interfaces();
    auto real_list = host.list;
    host.list = [checks, real_list]() -> std::expected<std::vector<HostAddress>, PlatformIoError> {
        if (++*checks <= 2) return std::vector<HostAddress>{};
        return real_list();
    };
    vorlane_core::SeededRandom random(7);
    AutoInterfaceSettings settings;
    settings.devices = "pm0, pm2";
    auto run = spawn_auto_interface(io.get_executor(),
                                    std::make_shared<std::atomic<std::uint64_t>>(1), std::move(tx),
                                    settings, {.clock = clock, .host = host, .random = &random});
    const auto lines_with = [&](std::string_view part) { return count_with(log.lines(), part); };
    const auto step = [&](std::chrono::milliseconds by) {
        clock->advance(by);
        // Let the loop serve what the step made due (ready at once), then what the links
        // delivered meanwhile.
        io.poll();
        io.run_for(2ms);
        io.poll();
    };
    for (int i = 0; i < 25 && lines_with("coming up now") == 0; ++i)
        step(1s);
    CHECK_OR(10, lines_with("a usable network interface appeared after 20s (3 checks), coming "
                            "up now") == 1);
    CHECK_OR(11, lines_with("AutoInterface: 2 NIC(s), multicast="
                            "ff12:0:3374:9643:777c:b486:52d2:b4a2, discovery_port=29716, "
                            "data_port=42671") == 1);

    // Each tick sends one announcement per interface, each with that interface's token.
    const int far =
        far_listener(*derive_multicast_address("galden", "link", MulticastAddressType::Temporary));
    CHECK_OR(12, far >= 0);
    std::map<std::string, int> heard;
    const auto drain = [&] {
        std::array<std::uint8_t, 128> b{};
        sockaddr_in6 from{};
        socklen_t len = sizeof from;
        while (true) {
            const ssize_t n =
                ::recvfrom(far, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) return;
            Ipv6Bytes src{};
            std::memcpy(src.data(), &from.sin6_addr, 16);
            const std::string text = ipv6_text(src);
            if (n == 42 && token_matches(ByteView(b.data(), 32), "galden", text)) ++heard[text];
        }
    };
    for (int i = 0; i < 10; ++i)
        step(400ms);  // 4 s: ticks at 0.4…4.0 s past the last one
    drain();
    CHECK_OR(13, heard.size() == 2 && heard["fe80::a"] >= 2 && heard["fe80::c"] >= 2 &&
                     std::abs(heard["fe80::a"] - heard["fe80::c"]) <= 1);
    CHECK_OR(14, lines_with("Carrier lost") == 0);

    // Carrier lost once, then recovered once.
    CHECK_OR(15, std::system("ip link set pm0 down") == 0);
    for (int i = 0; i < 40 && lines_with("Carrier lost") == 0; ++i)
        step(400ms);
    CHECK_OR(16, lines_with("AutoInterface: multicast echo timeout on pm0. Carrier lost.") == 1);
    for (int i = 0; i < 20; ++i)
        step(400ms);
    CHECK_OR(17, lines_with("Carrier lost") == 1);
    // The address goes with the link; bring both back.
    CHECK_OR(18, std::system("ip link set pm0 up && ip -6 addr add fe80::a/64 dev pm0 nodad") == 0);
    for (int i = 0; i < 40 && lines_with("carrier recovered") == 0; ++i)
        step(400ms);
    CHECK_OR(19, lines_with("AutoInterface: carrier recovered on pm0") == 1);
    for (int i = 0; i < 20; ++i)
        step(400ms);
    CHECK_OR(20, lines_with("carrier recovered") == 1 && lines_with("Carrier lost") == 1);

    // The driver goes while the loop runs.
    driver.reset();
    for (int i = 0; i < 20 && !run.peer_count.is_closed(); ++i)
        step(100ms);
    CHECK_OR(22, run.peer_count.is_closed());
    CHECK_OR(23, lines_with("AutoInterface: event loop shut down, exiting") == 1);
    return 0;
}

TEST(AutoOrchestrator, AnnouncesOnEveryInterfaceAndWatchesItsCarrier) {
    test::TempDir tmp;
    test::Child child(test::Child::Fork{}, run_on_links, tmp / "links.err");
    const auto code = child.wait_exit(60s);
    ASSERT_TRUE(code.has_value());
    if (*code == 77) GTEST_SKIP() << "no network namespace with veth pairs can be made here";
    EXPECT_EQ(*code, 0) << child.stderr_text();
}

// ---- two nodes, two namespaces --------------------------------------------------------------

// A thread that runs the jobs handed to it one at a time. Sockets and the host listing belong
// to the network namespace of the thread that makes them, so each node lives on a thread of
// its own and everything that touches it runs there.
class JobThread {
public:
    JobThread() : thread_([this] { serve(); }) {}
    ~JobThread() {
        {
            std::lock_guard lock(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    std::future<void> submit(std::function<void()> job) {
        auto task = std::make_shared<std::packaged_task<void()>>(std::move(job));
        auto done = task->get_future();
        {
            std::lock_guard lock(mu_);
            jobs_.emplace_back([task] { (*task)(); });
        }
        cv_.notify_all();
        return done;
    }

    template <class F>
    std::invoke_result_t<F&> run(F job) {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            submit(std::move(job)).get();
        } else {
            std::optional<R> out;
            submit([&] { out.emplace(job()); }).get();
            return std::move(*out);
        }
    }

private:
    void serve() {
        std::unique_lock lock(mu_);
        while (true) {
            cv_.wait(lock, [&] { return quit_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool quit_ = false;
    // Last: it serves as soon as it exists.
    std::thread thread_;
};

// One node: an orchestrator with the default settings on the host's own listing, its clock
// moved by the test, and the handles it registered, held as the driver holds them.
struct AutoNode {
    explicit AutoNode(std::uint64_t seed) : random(seed), run(start()) {}

    AutoInterfaceRun start() {
        auto [tx, rx] = channel::bounded<InterfaceHandle>(8);
        driver.emplace(std::move(rx));
        return spawn_auto_interface(
            io.get_executor(), std::make_shared<std::atomic<std::uint64_t>>(1), std::move(tx), {},
            {.clock = clock, .host = system_host_interfaces(), .random = &random});
    }
    void serve() {
        if (io.stopped()) io.restart();
        io.poll();
    }
    // What arrived meanwhile, served at the time before the clock moves on.
    void advance(std::chrono::milliseconds by) {
        serve();
        clock->advance(by);
        serve();
    }
    // What the other node sent in its half of the step.
    void settle() {
        if (io.stopped()) io.restart();
        io.run_for(2ms);
        serve();
        while (auto h = driver->try_receive())
            peers.push_back(std::move(*h));
    }

    asio::io_context io;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    vorlane_core::SeededRandom random;
    std::optional<channel::Receiver<InterfaceHandle>> driver;
    AutoInterfaceRun run;
    std::vector<InterfaceHandle> peers;
};

// Node A in this (forked) process's own namespace on pm0 (fe80::a), node B in a second
// namespace, made by its thread, on pm1 (fe80::b): the two ends of one veth pair. Both clocks
// move together, 400 ms a step; in each step both nodes first serve what is due, then both
// read what the other sent.
int run_two_nodes() {
    if (::unshare(CLONE_NEWNET) != 0) return 77;
    LogCapture log({std::string(kOrchestratorTarget), std::string(kAutoTarget)}, Level::Debug);
    JobThread a_thread;
    JobThread b_thread;
    const pid_t b_tid =
        b_thread.run([] { return ::unshare(CLONE_NEWNET) == 0 ? ::gettid() : pid_t{-1}; });
    if (b_tid < 0) return 77;
    // Addresses without duplicate-address detection are usable at once.
    CHECK_OR(30, std::system(fmt::format("{{ ip link set lo up && "
                                         "ip link add pm0 type veth peer name pm1 && "
                                         "ip link set pm1 netns {} && "
                                         "ip link set pm0 addrgenmode none && "
                                         "ip -6 addr add fe80::a/64 dev pm0 nodad && "
                                         "ip link set pm0 up; }} >/dev/null 2>&1",
                                         b_tid)
                                 .c_str()) == 0);
    CHECK_OR(31, b_thread.run([] {
        return std::system(
            "{ ip link set lo up && "
            "ip link set pm1 addrgenmode none && "
            "ip -6 addr add fe80::b/64 dev pm1 nodad && "
            "ip link set pm1 up; } >/dev/null 2>&1");
    }) == 0);

    // Different seeds: the instance tag tells a node its own announcements.
    std::unique_ptr<AutoNode> a, b;
    a_thread.run([&] { a = std::make_unique<AutoNode>(1); });
    b_thread.run([&] { b = std::make_unique<AutoNode>(2); });
    // Each node goes on its own thread, before the threads do.
    struct Release {
        JobThread& thread;
        std::unique_ptr<AutoNode>& node;
        ~Release() {
            thread.run([&] { node.reset(); });
        }
    } release_a{a_thread, a}, release_b{b_thread, b};

    std::chrono::milliseconds now{0};
    const auto step = [&] {
        constexpr std::chrono::milliseconds by{400};
        auto fa = a_thread.submit([&] { a->advance(by); });
        auto fb = b_thread.submit([&] { b->advance(by); });
        fa.get();
        fb.get();
        fa = a_thread.submit([&] { a->settle(); });
        fb = b_thread.submit([&] { b->settle(); });
        fa.get();
        fb.get();
        now += by;
    };
    const auto lines_with = [&](std::string_view part) { return count_with(log.lines(), part); };

    // Both find the other over multicast and hand the driver one sub-interface each.
    for (int i = 0; i < 50 && (a->peers.empty() || b->peers.empty()); ++i)
        step();
    // Long enough for announcements and reverse peering to repeat: nothing is registered twice.
    for (int i = 0; i < 20; ++i)
        step();
    CHECK_OR(32, a->peers.size() == 1 && b->peers.size() == 1);
    CHECK_OR(33, a->peers[0].info.name == "auto/pm0/0000000b");
    CHECK_OR(34, b->peers[0].info.name == "auto/pm1/0000000a");
    CHECK_OR(35, a->run.peer_count.get() == 1 && b->run.peer_count.get() == 1);
    CHECK_OR(36, lines_with("AutoInterface: new peer fe80::b:42671 on pm0 (id=1, "
                            "name=auto/pm0/0000000b)") == 1 &&
                     lines_with("AutoInterface: new peer fe80::a:42671 on pm1 (id=1, "
                                "name=auto/pm1/0000000a)") == 1);

    // A frame each way; the one from B is as long as a data datagram may be.
    const vorlane_core::Bytes to_b = pattern(500, 1);
    const vorlane_core::Bytes to_a = pattern(kDataReceiveLen, 2);
    CHECK_OR(37, a_thread.run([&] {
        return a->peers[0].outbound.try_send(
            interfaces::OutboundFrame{.data = to_b, .priority = 0, .key = {}});
    }) == channel::SendResult::Sent);
    CHECK_OR(38, b_thread.run([&] {
        return b->peers[0].outbound.try_send(
            interfaces::OutboundFrame{.data = to_a, .priority = 0, .key = {}});
    }) == channel::SendResult::Sent);
    std::optional<vorlane_core::Bytes> at_a, at_b;
    for (int i = 0; i < 20 && !(at_a && at_b); ++i) {
        step();
        if (!at_a)
            if (auto f = a->peers[0].inbound.try_receive()) at_a = std::move(*f);
        if (!at_b)
            if (auto f = b->peers[0].inbound.try_receive()) at_b = std::move(*f);
    }
    CHECK_OR(39, at_a == to_a && at_b == to_b);
    CHECK_OR(40, a->peers[0].stats->tx_bytes.load() == to_b.size() &&
                     b->peers[0].stats->rx_bytes.load() == to_b.size() &&
                     b->peers[0].stats->tx_bytes.load() == to_a.size() &&
                     a->peers[0].stats->rx_bytes.load() == to_a.size());

    // A stops; B forgets it once 22 s have passed since the last packet it heard (A announced
    // at most 1.6 s before it stopped), at its next job at the latest (4 s later).
    a_thread.run([&] { a->run.stop(); });
    for (int i = 0; i < 10 && !a->run.peer_count.is_closed(); ++i)
        step();
    CHECK_OR(41, a->run.peer_count.is_closed());
    CHECK_OR(42, lines_with("AutoInterface: event loop shut down, exiting") == 1);
    const auto stopped_at = now;
    for (int i = 0; i < 100 && b->run.peer_count.get() != 0; ++i)
        step();
    const auto expired_after = now - stopped_at;
    std::fprintf(stderr, "expired %lld ms after the other node stopped\n",
                 static_cast<long long>(expired_after.count()));
    CHECK_OR(43, b->run.peer_count.get() == 0);
    CHECK_OR(44, expired_after > 20s && expired_after <= 26s);
    CHECK_OR(45, lines_with("AutoInterface: peer fe80::a:42671 on pm1 timed out") == 1);
    // The driver sees the sub-interface end.
    CHECK_OR(46, b->peers[0].inbound.is_closed());
    return 0;
}

TEST(AutoOrchestrator, TwoNodesInTwoNamespacesFindEachOtherAndExpire) {
    test::TempDir tmp;
    test::Child child(test::Child::Fork{}, run_two_nodes, tmp / "two.err");
    const auto code = child.wait_exit(60s);
    ASSERT_TRUE(code.has_value());
    if (*code == 77) GTEST_SKIP() << "no network namespace can be made here";
    EXPECT_EQ(*code, 0) << child.stderr_text();
}

// ---- builder ---------------------------------------------------------------------------------

TEST(AutoBuilder, RefusalsAndStart) {
    asio::io_context io;
    driver::LoopChannels channels = driver::make_loop_channels();
    driver::InterfaceBuildContext context{
        .executor = io.get_executor(),
        .next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(3),
        .interface_channel = channels.senders.new_interfaces,
        .reconnected_notice = channels.senders.reconnected,
        .connected_notice = channels.senders.synthesize_tunnel,
        .ble_notice = channels.senders.peer_events,
    };
    driver::BackgroundTasks background;
    const auto section = [](std::optional<std::string> type, std::optional<std::uint16_t> port) {
        InterfaceConfig c;
        c.name = "Auto";
        c.type = "AutoInterface";
        c.multicast_address_type = std::move(type);
        c.discovery_port = port;
        return c;
    };
    struct Case {
        InterfaceConfig config;
        std::string error;
    };
    const Case refused[] = {
        {section("perm", {}),
         "interface 'Auto': unknown multicast_address_type 'perm' (expected 'temporary' or "
         "'permanent')"},
        {section({}, 65535),
         "interface 'Auto': discovery_port 65535 leaves no port for unicast discovery"},
    };
    for (const Case& c : refused) {
        auto built = driver::build_interface(0, c.config, context, background);
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error().text(), c.error);
    }
    EXPECT_TRUE(sync_ext::lock_or_recover(background)->empty());

    LogCapture log(std::string(driver::kAutoBuildTarget), Level::Info);
    auto built = driver::build_interface(0, section(" Permanent ", 40000), context, background);
    ASSERT_TRUE(built.has_value());
    EXPECT_TRUE(built->empty());
    EXPECT_EQ(sync_ext::lock_or_recover(background)->size(), 1u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "info vorlane_std::driver::interface_build::auto: AutoInterface: "
                               "starting orchestrator (discovery_port=40000, data_port=42671, "
                               "multicast_address_type=Permanent)"});
    driver::stop_background_tasks(background);
    // Stopped before its first check could find anything: the task ends by itself.
    io.run_for(1s);
    EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace vorlane_std
