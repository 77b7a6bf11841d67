/*
 * Runs one AutoInterface as a single coroutine that owns all its state in a heap Task.
 * orchestrator derives the group address, unicast port, group tag and instance tag, then
 * wait_for_interfaces retries build_nic_set until a set of host interfaces exists, and main_loop
 * serves that set until stopped. Each NIC's three sockets are watched through one epoll descriptor
 * that asio waits on; each loop turn serves one ready source, reading at most one datagram without
 * blocking. The packet, peer and expiry handlers from auto_interface.hpp all act on the same
 * AutoState. spawn_auto_interface fills unset hooks, makes the peer-count and stop watches and
 * starts the task.
 */
#include "std/src/interfaces/auto_interface/orchestrator.hpp"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/log.hpp"
#include "std/src/await_tuple.hpp"
#include "std/src/channel/async.hpp"

namespace vorlane_std::interfaces::auto_interface {

namespace {

using asio::experimental::awaitable_operators::operator||;

// Kinds 0 to 2 are also main-loop source numbers 0 to 2, and the remainder of each epoll tag.
enum SocketKind : std::size_t { kMulticast = 0, kUnicast = 1, kData = 2 };
// The six sources of the main loop, in the order they are numbered.
constexpr std::size_t kSources = 6;
// The non-socket sources are numbered after the three socket kinds.
constexpr std::size_t kAnnounceTick = 3, kJobTick = 4, kDriverGone = 5;

// Held by unique_ptr inside the orchestrator coroutine, so references into it stay valid for the
// task's whole life.
struct Task {
    AutoState state;
    std::shared_ptr<ReconnectClock> clock;
    HostInterfaces host;
    vorlane_core::RandomSource* random = nullptr;
    channel::WatchReceiver<bool> stop;
};

// The stop watch is closed once every copy of the stop function is dropped, so that counts as a
// stop just like a sent true.
bool stopped(const Task& t) {
    return t.stop.get() || t.stop.is_closed() || t.state.interface_channel.is_closed();
}

// Any kind other than 0 or 1 means the data socket.
int socket_fd(const AutoNic& nic, std::size_t kind) {
    switch (kind) {
        case kMulticast:
            return nic.multicast->native_handle();
        case kUnicast:
            return nic.unicast->native_handle();
        default:
            return nic.data->native_handle();
    }
}

// Whole seconds, rounded, as the wait's messages show them.
double seconds_since(Clock::time_point start, Clock::time_point now) {
    // For example, 1.6 s of elapsed time shows as 2.
    return std::round(std::chrono::duration<double>(now - start).count());
}

// One datagram from `nic`'s socket of `kind`, handed to its handler. A socket that would block
// is left for its next readiness.
void receive_one(Task& t, std::size_t nic_at, std::size_t kind,
                 std::array<std::uint8_t, kDataReceiveLen>& buffer, Clock::time_point now) {
    AutoState& s = t.state;
    sockaddr_in6 from{};
    socklen_t from_len = sizeof from;
    // Discovery packets are read into at most 64 bytes, data datagrams into the whole buffer.
    const std::size_t room = kind == kData ? kDataReceiveLen : kDiscoveryReceiveLen;
    // MSG_TRUNC has the kernel tell a data datagram's whole length, so one longer than the
    // buffer is noticed instead of passed on cut short.
    const ssize_t n = ::recvfrom(socket_fd(s.nics[nic_at], kind), buffer.data(), room,
                                 MSG_DONTWAIT | (kind == kData ? MSG_TRUNC : 0),
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
        // Readiness was already used up or the call was interrupted; level-triggered epoll reports
        // the socket again if data remains.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        const char* what = kind == kMulticast ? "multicast" : kind == kUnicast ? "unicast" : "data";
        VORLANE_LOG(kOrchestratorTarget, Warn, "AutoInterface: {} recv error: {}", what,
                    std::strerror(errno));
        return;
    }
    // Only IPv6 senders are handled.
    if (from.sin6_family != AF_INET6) return;
    Ipv6Bytes source{};
    std::memcpy(source.data(), &from.sin6_addr, source.size());
    // With MSG_TRUNC a data datagram of 1500 bytes gives n = 1500: the handler sees the first 1196
    // bytes plus the true length 1500, which shows the datagram was cut.
    const auto length = static_cast<std::size_t>(n);
    if (kind == kData)
        handle_data_datagram(s, ByteView(buffer.data(), std::min(length, kDataReceiveLen)), length,
                             source, ntohs(from.sin6_port), now);
    else
        handle_discovery_packet(s, ByteView(buffer.data(), std::min(length, room)), source, nic_at,
                                now);
}

// The scope id nic.index makes each announcement leave through its own interface, and a failed
// send on one NIC is logged without skipping the rest.
asio::awaitable<void> announce(AutoState& s) {
    for (AutoNic& nic : s.nics) {
        const asio::ip::udp::endpoint to(asio::ip::address_v6(s.group.to_bytes(), nic.index),
                                         s.settings.discovery_port);
        auto [ec, n] =
            co_await nic.multicast->async_send_to(asio::buffer(nic.announce), to, kAwaitTuple);
        (void)n;
        if (ec)
            VORLANE_LOG(kOrchestratorTarget, Debug,
                        "AutoInterface: multicast send on {} failed: {}", nic.name, ec.message());
    }
}

// Logs only on a change. When more than 6.5 s have passed since the last own echo the NIC is
// marked lost, and a fresher echo clears the mark. A NIC with no recorded echo is skipped.
void carrier_check(AutoState& s, Clock::time_point now) {
    for (AutoNic& nic : s.nics) {
        if (!nic.last_own_echo) continue;
        if (now - *nic.last_own_echo > kEchoTimeout) {
            if (!nic.carrier_lost) {
                nic.carrier_lost = true;
                VORLANE_LOG(kOrchestratorTarget, Warn,
                            "AutoInterface: multicast echo timeout on {}. Carrier lost.", nic.name);
            }
        } else if (nic.carrier_lost) {
            nic.carrier_lost = false;
            VORLANE_LOG(kOrchestratorTarget, Warn, "AutoInterface: carrier recovered on {}",
                        nic.name);
        }
    }
}

// Waits until the host offers a usable interface; false when the driver went first.
asio::awaitable<bool> wait_for_interfaces(Task& t) {
    AutoState& s = t.state;
    const Clock::time_point start = t.clock->now();
    // n counts checks from 1 and is passed to build_nic_set as the check number.
    for (std::uint64_t n = 1;; ++n) {
        if (auto set = build_nic_set(s.executor, s.settings, t.host, s.group, s.unicast_port,
                                     s.instance_tag, n)) {
            s.nics = std::move(*set);
            if (n > 1)
                VORLANE_LOG(kOrchestratorTarget, Info,
                            "AutoInterface: a usable network interface appeared after {:.0f}s ({} "
                            "checks), coming up now",
                            seconds_since(start, t.clock->now()), n);
            co_return true;
        }
        // The first miss is a warning, every 30th (about 300 s at the 10 s period) warns with the
        // elapsed time, and all others are debug.
        if (n == 1)
            VORLANE_LOG(kOrchestratorTarget, Warn,
                        "AutoInterface: no usable network interface yet, not giving up, "
                        "re-checking every {:.0f}s until one appears",
                        10.0);
        else if (n % 30 == 0)
            VORLANE_LOG(kOrchestratorTarget, Warn,
                        "AutoInterface: still no usable network interface after {:.0f}s ({} "
                        "checks), still looking",
                        seconds_since(start, t.clock->now()), n);
        else
            VORLANE_LOG(kOrchestratorTarget, Debug,
                        "AutoInterface: no usable network interface on check {}, still looking", n);
        // Sleeps up to 10 s but wakes early on a closed channel or a stop change; the check below
        // decides whether to go on.
        if (!stopped(t))
            co_await (t.clock->sleep(kCheckPeriod) || channel::async_closed(s.interface_channel) ||
                      channel::async_changed(t.stop));
        if (stopped(t)) {
            VORLANE_LOG(kOrchestratorTarget, Info,
                        "AutoInterface: event loop shut down while waiting for a network "
                        "interface, giving up");
            co_return false;
        }
    }
}

asio::awaitable<void> main_loop(Task& t) {
    AutoState& s = t.state;
    // Epoll reports readiness for all sockets at once; stream_descriptor takes ownership of the
    // descriptor, and asio waits on it becoming readable, which happens when any registered socket
    // is.
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        VORLANE_LOG(kOrchestratorTarget, Error, "AutoInterface orchestrator exited with error: {}",
                    std::strerror(errno));
        co_return;
    }
    asio::posix::stream_descriptor readiness(s.executor, ep);
    for (std::size_t i = 0; i < s.nics.size(); ++i)
        for (std::size_t kind = 0; kind < 3; ++kind) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            // The tag packs the NIC and the kind: NIC 2's data socket is 2*3+2 = 8, decoded as
            // kind 8%3 = 2, NIC 8/3 = 2.
            ev.data.u64 = i * 3 + kind;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, socket_fd(s.nics[i], kind), &ev);
        }
    std::array<std::uint8_t, kDataReceiveLen> buffer{};
    // Room for every registered socket in one poll.
    std::vector<epoll_event> events(s.nics.size() * 3);
    std::array<std::vector<bool>, 3> readable;
    // Per kind, the NIC where the round-robin scan starts next.
    std::array<std::size_t, 3> next_nic{};
    // Both ticks are due on the first turn, so the node announces and runs its job at once.
    Clock::time_point next_announce = t.clock->now();
    Clock::time_point next_job = next_announce;
    // Keeps the schedule's phase when on time, and restarts from now after a stall instead of
    // firing a burst: next 10.0, period 1.6, now 10.1 gives 11.6; now 13.0 gives 11.6 ≤ 13, so
    // 14.6.
    const auto advance = [](Clock::time_point& next, Clock::duration period,
                            Clock::time_point now) {
        next += period;
        if (next <= now) next = now + period;
    };

    while (true) {
        const Clock::time_point now = t.clock->now();
        for (auto& r : readable)
            r.assign(s.nics.size(), false);
        // A zero timeout only polls; the blocking wait happens further down.
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 0);
        for (int i = 0; i < n; ++i)
            readable[events[i].data.u64 % 3][events[i].data.u64 / 3] = true;
        std::array<bool, kSources> ready{};
        for (std::size_t kind = 0; kind < 3; ++kind)
            ready[kind] = std::ranges::find(readable[kind], true) != readable[kind].end();
        ready[kAnnounceTick] = now >= next_announce;
        ready[kJobTick] = now >= next_job;
        ready[kDriverGone] = stopped(t);
        // Nothing ready: wait for socket readiness, the earlier tick, a closed channel or a stop
        // change, then evaluate everything again.
        if (std::ranges::find(ready, true) == ready.end()) {
            const auto until = std::min(next_announce, next_job) - now;
            co_await (readiness.async_wait(asio::posix::descriptor_base::wait_read,
                                           asio::use_awaitable) ||
                      t.clock->sleep(until) || channel::async_closed(s.interface_channel) ||
                      channel::async_changed(t.stop));
            continue;
        }
        // A random start, then the first ready source going forward, so no fixed order favors one
        // source; a stop is handled only on a turn that lands on it.
        std::size_t source = t.random->next_u32() % kSources;
        while (!ready[source])
            source = (source + 1) % kSources;
        switch (source) {
            case kMulticast:
            case kUnicast:
            case kData: {
                // Scans cyclically from next_nic for a readable NIC of this kind; one exists
                // because ready[source] is set. With 3 NICs, next_nic 2 and only NIC 0 readable,
                // it checks 2 then 0, serves 0 and sets next_nic to 1.
                std::size_t at = next_nic[source];
                for (std::size_t k = 0; k < s.nics.size(); ++k, at = (at + 1) % s.nics.size())
                    if (readable[source][at % s.nics.size()]) break;
                at %= s.nics.size();
                next_nic[source] = (at + 1) % s.nics.size();
                receive_one(t, at, source, buffer, now);
                break;
            }
            case kAnnounceTick:
                // The schedule advances before the awaited sends, so how long a send takes does
                // not shift it.
                advance(next_announce, kAnnouncePeriod, now);
                co_await announce(s);
                break;
            case kJobTick:
                advance(next_job, kJobPeriod, now);
                // Expiry runs first so that reverse peering sees the table without expired peers.
                expire_auto_peers(s, now);
                co_await reverse_peering(s, now);
                carrier_check(s, now);
                break;
            // Only kDriverGone is left.
            default:
                VORLANE_LOG(kOrchestratorTarget, Info,
                            "AutoInterface: event loop shut down, exiting");
                co_return;
        }
    }
}

asio::awaitable<void> orchestrator(std::unique_ptr<Task> t) {
    auto group =
        derive_multicast_address(t->state.settings.group_id, t->state.settings.discovery_scope,
                                 t->state.settings.multicast_address_type);
    if (!group) {
        VORLANE_LOG(kOrchestratorTarget, Error, "AutoInterface orchestrator exited with error: {}",
                    to_string(group.error()));
        co_return;
    }
    t->state.group = *group;
    // The unicast discovery port is the discovery port plus one, and the cast wraps 65535 to 0.
    t->state.unicast_port = static_cast<std::uint16_t>(t->state.settings.discovery_port + 1);
    t->state.group_tag = group_tag(t->state.settings.group_id);
    // A fresh random tag for each run, carried in the announce payloads.
    t->state.instance_tag = t->random->bytes<8>();
    // Stopped before it ever ran: open nothing, send nothing.
    if (stopped(*t)) co_return;
    // False means the task was stopped while waiting, with no sockets kept.
    if (!co_await wait_for_interfaces(*t)) co_return;
    co_await main_loop(*t);
}

// Completion handler of the spawned task; a null pointer means it ended normally.
void log_orchestrator_failure(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        VORLANE_LOG(kOrchestratorTarget, Error, "AutoInterface orchestrator exited with error: {}",
                    x.what());
    } catch (...) {
        VORLANE_LOG(kOrchestratorTarget, Error,
                    "AutoInterface orchestrator exited with error: unknown failure");
    }
}

}  // namespace

AutoInterfaceRun spawn_auto_interface(const asio::any_io_executor& executor,
                                      std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id,
                                      channel::Sender<InterfaceHandle> interface_channel,
                                      AutoInterfaceSettings settings, AutoInterfaceHooks hooks) {
    // Peer count starts at 0, and the stop flag at false.
    auto [count_tx, count_rx] = channel::watch<std::size_t>(0);
    auto [stop_tx, stop_rx] = channel::watch<bool>(false);
    // Each part of the host left unset is the system's: the task calls both.
    HostInterfaces system = system_host_interfaces();
    // Each hook is replaced separately, so a test may supply only one of them.
    if (!hooks.host.list) hooks.host.list = std::move(system.list);
    if (!hooks.host.index_of) hooks.host.index_of = std::move(system.index_of);
    auto task = std::make_unique<Task>(
        Task{AutoState{.executor = executor,
                       .settings = std::move(settings),
                       .next_interface_id = std::move(next_interface_id),
                       .interface_channel = std::move(interface_channel),
                       .peer_count = std::move(count_tx)},
             hooks.clock ? std::move(hooks.clock) : steady_reconnect_clock(), std::move(hooks.host),
             hooks.random ? hooks.random : &vorlane_core::secure_random(), std::move(stop_rx)});
    // The Task moves into the coroutine, and this function returns without waiting for it.
    asio::co_spawn(executor, orchestrator(std::move(task)), log_orchestrator_failure);
    // Shared so the returned std::function can be copied. The sender lives until the last copy
    // goes, and then the watch closes, which stopped() treats as a stop.
    auto stop = std::make_shared<channel::WatchSender<bool>>(std::move(stop_tx));
    return AutoInterfaceRun{std::move(count_rx), [stop] { stop->send(true); }};
}

}  // namespace vorlane_std::interfaces::auto_interface
