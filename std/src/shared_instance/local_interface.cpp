/*
 * Runs the same-host interfaces of a shared instance: the server that accepts local clients, one
 * task per accepted connection, and the client side that reconnects when its instance is lost.
 * accept_task accepts close-on-exec connections, refuses them past the cap set by local_refusal,
 * records each client's description in the registry, starts it through spawn_local_connection and
 * sends its handle on new_interface; once that channel closes, the loop and the listener close as
 * well. client_task pumps frames over one stream and, when the stream ends, redials with
 * reconnect_delay pauses until it succeeds or the event loop lets go. Both sides pump through
 * run_connection with a single set of stream settings.
 */
#include "std/src/shared_instance/local_interface.hpp"

#include <array>
#include <bit>
#include <exception>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/src/framing/hdlc.hpp"
#include "core/src/log.hpp"
#include "std/src/await_tuple.hpp"
#include "std/src/channel/async.hpp"
#include "std/src/descriptor_limit.hpp"
#include "std/src/interfaces/stream_pump.hpp"
#include "std/src/interfaces/task_log.hpp"
#include "std/src/shared_instance/accept_backoff.hpp"
#include "std/src/shared_instance/line_throttle.hpp"
#include "std/src/shared_instance/peer_credentials.hpp"

namespace vorlane_std::shared_instance {

namespace {

namespace log = vorlane_core::log;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using interfaces::Bytes;
using interfaces::InterfaceHandle;
using interfaces::InterfaceId;
using interfaces::InterfaceStats;
using interfaces::OutboundFrame;
using interfaces::task_failure_logger;
using interfaces::write_log;
using Inbound = channel::Sender<Bytes>;
using Outbound = channel::Receiver<OutboundFrame>;

const log::Target& local_log() {
    // The target is looked up once, on first use.
    static const log::Target& t = log::target(kLocalTarget);
    return t;
}

const interfaces::StreamPumpSettings& local_pump() {
    static const interfaces::StreamPumpSettings s{
        .kind = "Local",
        .log = &local_log(),
        .max_frame_len = kLocalHwMtu,
        .max_kept_encode_capacity = 2 * std::size_t{kLocalHwMtu} + 2,
    };
    return s;
}

// One connection, both ways, until either half ends. The channels stay the caller's: a client
// carries them over to its next connection.
asio::awaitable<void> run_connection(LocalStream& stream, const std::string& name,
                                     InterfaceStats& stats, Outbound& outbound, Inbound& inbound) {
    co_await interfaces::pump_stream_frames(stream, name, local_pump(), stats, outbound, inbound);
}

asio::awaitable<void> server_connection(LocalStream stream, std::string name,
                                        std::shared_ptr<InterfaceStats> stats, Outbound outbound,
                                        Inbound inbound, interfaces::ConnectionTicket ticket) {
    co_await run_connection(stream, name, *stats, outbound, inbound);
    // Releasing the ticket first frees this client's place among other users' connections before
    // the channel is closed.
    ticket.reset();
    // The node's next send to this interface now reports Closed.
    outbound.close();
}

// The client task's own ends of the channels outlive each stream, so the node keeps one interface
// across reconnects.
struct ClientTask {
    LocalClientSettings settings;
    std::shared_ptr<InterfaceStats> stats;
    Outbound outbound;
    Inbound inbound;

    // The loop has let go of the interface (or has ended): nobody is left to reconnect for.
    bool loop_gone() const { return inbound.is_closed() || outbound.is_closed(); }
};

asio::awaitable<void> client_task(ClientTask t, LocalStream stream) {
    const auto executor = co_await asio::this_coro::executor;
    LocalClientSettings& s = t.settings;
    ReconnectClock& clock = *s.clock;
    auto connected_at = clock.now();
    std::uint64_t last_attempts = 0;
    for (;;) {
        co_await run_connection(stream, s.name, *t.stats, t.outbound, t.inbound);
        // Checked before the interface is marked offline, so a shutdown is not reported as a lost
        // instance.
        if (t.loop_gone()) {
            write_log(local_log(), log::Level::Debug, "{}: event loop shut down, not reconnecting",
                      s.name);
            co_return;
        }
        t.stats->online.store(false);
        write_log(local_log(), log::Level::Warn,
                  "{}: lost the shared instance on \"{}\", reconnecting", s.name, s.socket_name);
        // The notice is offered without waiting, and its result is ignored.
        if (s.shared_instance_lost) (void)s.shared_instance_lost->try_send(s.interface_id);
        const auto lost_at = clock.now();
        // A connection that held for less than 8 s does not earn short pauses again: the
        // instance is likely flapping.
        std::uint64_t n = lost_at - connected_at < 8s ? last_attempts : 0;
        // A sleep precedes every attempt, the first one included. If the last connection held for
        // 3 s after succeeding on attempt 5, counting goes on from 5, so the first pause uses
        // attempt 6. If it held for 10 s, counting starts again from 1, which is first_delay.
        for (;;) {
            ++n;
            co_await clock.sleep(reconnect_delay(n, s.first_delay, s.longest_delay));
            // Checked after the pause, so a shutdown during it ends the task without dialing.
            if (t.loop_gone()) {
                write_log(local_log(), log::Level::Debug,
                          "{}: event loop shut down, not reconnecting", s.name);
                co_return;
            }
            auto next = connect_abstract_unix_socket(executor, s.socket_name);
            if (next) {
                // The new stream takes the dead one's place; the outer loop pumps it with the same
                // channels.
                stream = std::move(*next);
                break;
            }
            write_log(local_log(),
                      reconnect_failure_warns(n) ? log::Level::Warn : log::Level::Debug,
                      "{}: reconnect attempt {} failed: {} ({} offline)", s.name, n, next.error(),
                      format_elapsed(clock.now() - lost_at));
        }
        t.stats->online.store(true);
        write_log(local_log(), log::Level::Info,
                  "{}: reconnected to the shared instance on \"{}\" after {} attempt(s), {} "
                  "offline",
                  s.name, s.socket_name, n, format_elapsed(clock.now() - lost_at));
        if (s.reconnected) (void)s.reconnected->try_send(s.interface_id);
        // These two values decide at the next loss whether counting continues.
        last_attempts = n;
        connected_at = clock.now();
    }
}

// Why a connection is not taken now; none when it is. Every client counts against the cap;
// those of other users than the node's own may not take the last `owner_reserved` places.
std::optional<std::string> local_refusal(const LocalServerSettings& s, bool owner,
                                         std::optional<uid_t> uid,
                                         const std::atomic<std::uint64_t>& foreign) {
    // The cap is worked out again on each accept, so a changed descriptor limit applies at once.
    const std::uint64_t cap = local_client_cap(s.max_clients, descriptor_limit());
    const std::uint64_t connected = s.local_clients->load();
    if (connected >= cap) return fmt::format("{} connected, at most {}", connected, cap);
    if (owner) return std::nullopt;
    // Example: a cap of 100 with owner_reserved 10 lets other users hold 90 connections, and the
    // 91st is refused. With owner_reserved at or above the cap, every other user is refused.
    const std::uint64_t share = cap > s.owner_reserved ? cap - s.owner_reserved : 0;
    const std::uint64_t theirs = foreign.load();
    if (theirs < share) return std::nullopt;
    return fmt::format("uid {}: {} connections of other users, at most {}",
                       uid ? fmt::format("{}", *uid) : std::string("unknown"), theirs, share);
}

struct AcceptTask {
    LocalAcceptor listener;
    LocalServerSettings settings;
};

asio::awaitable<void> accept_task(AcceptTask t) {
    const auto executor = t.listener.get_executor();
    LocalServerSettings& s = t.settings;
    AcceptBackoff backoff;
    LineThrottle lines;
    // Connections of other users whose tasks still run.
    const Counter foreign = std::make_shared<std::atomic<std::uint64_t>>(0);
    // `foreign` above is shared with each ticket's decrement, so it stays alive for connection
    // tasks that outlive this loop.
    asio::steady_timer pause(executor);
    for (;;) {
        // The race ends the loop once the node stops taking new interfaces, even while no client
        // dials; the losing wait is cancelled.
        auto next = co_await (async_accept_close_on_exec(t.listener) ||
                              channel::async_closed(s.new_interface));
        if (next.index() == 1) {
            write_log(local_log(), log::Level::Debug,
                      "Local server shutting down (event loop exited)");
            break;
        }
        auto [ec, stream] = std::move(std::get<0>(next));
        // A failed accept pauses for 100 ms, then 200, 400, 800 and 1000 ms, and a success resets
        // the pause; only the first failure of a run warns.
        if (ec) {
            // Out of descriptors the accept fails at once every time: pause, and warn only
            // when a run of failures begins.
            const auto delay = backoff.on_failure();
            write_log(local_log(),
                      backoff.first_failure_of_run() ? log::Level::Warn : log::Level::Debug,
                      "Local accept error: {}", PlatformIoError::from_error_code(ec));
            pause.expires_after(delay);
            co_await pause.async_wait(kAwaitTuple);
            continue;
        }
        backoff.on_success();
        // The uid may be unknown; it is still passed to is_owner, and a refusal shows it as
        // "unknown".
        const std::optional<uid_t> uid = peer_uid(stream.native_handle());
        const bool owner = is_owner(uid);
        if (const auto refusal = local_refusal(s, owner, uid, *foreign)) {
            std::error_code ignored;
            // The refused stream is closed at once, and refusals are logged only as fast as the
            // line throttle admits.
            stream.close(ignored);
            if (const auto v = lines.admit(LineThrottle::Clock::now()); v.write)
                write_log(local_log(), log::Level::Warn, "Local client refused: {}{}", *refusal,
                          held_back_note(v.held_back));
            continue;
        }
        // Counted from here until its task ends.
        interfaces::ConnectionTicket ticket;
        // Only connections of other users are counted. The ticket travels to server_connection,
        // which releases it when the pump ends.
        if (!owner) {
            foreign->fetch_add(1);
            ticket = interfaces::ConnectionTicket([foreign] { foreign->fetch_sub(1); });
        }
        const InterfaceId id = s.next_interface_id->fetch_add(1);
        // k is the count before this client; it numbers the client's name and its short name.
        const std::uint64_t k = s.local_clients->fetch_add(1);
        std::string name = fmt::format("Local[{}]/{}", s.socket_name, k);
        {
            // The registry lock is held only for this write, and it is dropped before the task is
            // spawned.
            auto registry = sync_ext::lock_or_recover(*s.interfaces);
            (*registry)[id] = local_client_description(k, s.socket_name, s.server_id);
        }
        auto handle = spawn_local_connection(executor, id, name, std::move(stream), s.capacity,
                                             std::move(ticket));
        if (const auto v = lines.admit(LineThrottle::Clock::now()); v.write)
            write_log(local_log(), log::Level::Info, "Local client connected: {} ({}){}", name, id,
                      held_back_note(v.held_back));
        // When nobody receives new interfaces any more, the handle is dropped and the listener is
        // closed below.
        if (co_await channel::async_send(s.new_interface, std::move(handle)) ==
            channel::SendResult::Closed)
            break;
    }
    std::error_code ignored;
    t.listener.close(ignored);
}

// A local interface's handle and the task's ends of its two channels.
interfaces::InterfaceEnds make_local_ends(InterfaceId id, std::string name, std::size_t capacity) {
    return interfaces::make_interface_handle({.name = std::move(name),
                                              .interface_id = id,
                                              .kind = interfaces::InterfaceKind::Local,
                                              .hw_mtu = kLocalHwMtu,
                                              .capacity = capacity,
                                              .inbound_max_bytes = kLocalMaxQueuedInbound,
                                              .ready = true,
                                              .online = true});
}

}  // namespace

std::chrono::nanoseconds reconnect_delay(std::uint64_t attempt, std::chrono::nanoseconds first,
                                         std::chrono::nanoseconds longest) {
    // Attempts 1 to 3 wait `first`; attempt 4 waits twice that, attempt 5 four times, and so on.
    // With first 1 s and longest 60 s, attempt 8 waits 32 s and attempt 9 would wait 64 s, so it
    // gets 60.
    std::chrono::nanoseconds delay = first;
    if (attempt >= 4) {
        const std::uint64_t shift = attempt - 3;
        const auto base = static_cast<std::uint64_t>(std::max<std::int64_t>(first.count(), 0));
        const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // Saturating: first × 2^shift, capped where it would leave the range.
        const std::uint64_t scaled =
            shift >= 63 || (base != 0 && base > (max >> shift)) ? max : base << shift;
        delay = std::chrono::nanoseconds(static_cast<std::int64_t>(scaled));
    }
    return std::min(delay, longest);
}

InterfaceHandle spawn_local_connection(const asio::any_io_executor& executor, InterfaceId id,
                                       std::string name, LocalStream stream, std::size_t capacity,
                                       interfaces::ConnectionTicket ticket) {
    interfaces::InterfaceEnds ends = make_local_ends(id, name, capacity);
    // The medium itself says: no ingress control on a connection from the same host.
    ends.handle.info.accepts_inbound = false;
    // Another program of this host served by our shared instance: the transport treats it as a
    // local client, and the loop does not bring it up as a network interface.
    ends.handle.info.local_client = true;
    // The task owns the stream and the task's ends of the channels; the handle returned here
    // shares its stats.
    asio::co_spawn(
        executor,
        server_connection(std::move(stream), std::move(name), ends.handle.stats,
                          std::move(ends.outbound), std::move(ends.inbound), std::move(ticket)),
        task_failure_logger(local_log(), "Local connection"));
    return std::move(ends.handle);
}

InterfaceHandle spawn_local_client(const asio::any_io_executor& executor, LocalStream stream,
                                   LocalClientSettings settings) {
    // Without a given clock, the steady clock is used.
    if (!settings.clock) settings.clock = steady_reconnect_clock();
    interfaces::InterfaceEnds ends =
        make_local_ends(settings.interface_id, settings.name, settings.capacity);
    ClientTask task{std::move(settings), ends.handle.stats, std::move(ends.outbound),
                    std::move(ends.inbound)};
    asio::co_spawn(executor, client_task(std::move(task), std::move(stream)),
                   task_failure_logger(local_log(), "Local client"));
    return std::move(ends.handle);
}

void spawn_local_server(LocalAcceptor listener, LocalServerSettings settings) {
    const auto executor = listener.get_executor();
    asio::co_spawn(executor, accept_task(AcceptTask{std::move(listener), std::move(settings)}),
                   task_failure_logger(local_log(), "Local server"));
}

std::uint64_t local_client_cap(std::uint64_t configured, std::uint64_t descriptor_limit) {
    // A quarter of the limit bounds the reserve, so the subtraction cannot go below zero: a limit
    // of 0 gives a cap of 0. With a limit of 1024 the reserve is at most 256.
    const std::uint64_t reserve = std::min(kLocalDescriptorReserve, descriptor_limit / 4);
    return std::min(configured, descriptor_limit - reserve);
}

driver::InterfaceDescription local_client_description(std::uint64_t k, std::string_view socket_name,
                                                      InterfaceId server_id) {
    driver::InterfaceDescription d;
    d.parent = server_id;
    d.name = fmt::format("LocalInterface[{}]", socket_name);
    d.short_name = fmt::format("{}@", k);
    // The zero byte is pushed on its own, because appending "\0" as a C string would add nothing.
    // Example: k 3 and socket "gns/x" give the 8 bytes "3@", a zero byte, then "gns/x".
    d.short_name.push_back('\0');
    d.short_name.append(socket_name);
    d.type_name = "LocalClientInterface";
    return d;
}

}  // namespace vorlane_std::shared_instance
