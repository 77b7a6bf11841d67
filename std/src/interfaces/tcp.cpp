// One TCP connection's frames, the SOCKS5 hop and the client that keeps reconnecting.
#include "std/src/interfaces/tcp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <variant>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/src/log.hpp"
#include "core/src/random.hpp"
#include "std/src/await_tuple.hpp"
#include "std/src/channel/async.hpp"
#include "std/src/interfaces/stream_pump.hpp"
#include "std/src/interfaces/task_log.hpp"
#include "std/src/socket_hook.hpp"

namespace vorlane_std::interfaces {

// The target is looked up once, on the first call, and the same reference is returned to every
// later call.
const vorlane_core::log::Target& tcp_log() {
    static const vorlane_core::log::Target& t = vorlane_core::log::target(kTcpTarget);
    return t;
}

namespace {

namespace log = vorlane_core::log;
using asio::experimental::awaitable_operators::operator||;

std::string endpoint_text(const asio::ip::tcp::endpoint& e) {
    return fmt::format("{}:{}", socket_ip_text(e.address()), e.port());
}

// ---- SOCKS5 ----

PlatformIoError early_eof() {
    return PlatformIoError::other("early eof");
}

// Reads exactly `n` more bytes onto the end of `into`.
asio::awaitable<std::expected<void, PlatformIoError>> read_exact(TcpStream& stream, Bytes& into,
                                                                 std::size_t n) {
    // If the read fails, into keeps its grown size; the callers return on failure.
    const std::size_t at = into.size();
    into.resize(at + n);
    auto [ec, got] =
        co_await asio::async_read(stream, asio::buffer(into.data() + at, n), kAwaitTuple);
    // An end of stream before n bytes arrive becomes the "early eof" error rather than the
    // platform's eof.
    if (ec == asio::error::eof) co_return std::unexpected(early_eof());
    if (ec) co_return std::unexpected(PlatformIoError::from_error_code(ec));
    co_return std::expected<void, PlatformIoError>{};
}

asio::awaitable<std::expected<void, PlatformIoError>> write_all(TcpStream& stream, ByteView bytes) {
    auto [ec, put] =
        co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), kAwaitTuple);
    if (ec) co_return std::unexpected(PlatformIoError::from_error_code(ec));
    if (put != bytes.size())
        co_return std::unexpected(PlatformIoError::other("failed to write whole buffer"));
    co_return std::expected<void, PlatformIoError>{};
}

// ---- the client ----

std::uint64_t fnv1a(std::string_view name, std::uint64_t attempt) {
    // Hashes the name's bytes, then the attempt's eight bytes lowest first, so each client and
    // attempt gets its own repeatable spread of the reconnect delay.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    const auto mix = [&h](std::uint8_t b) {
        h ^= b;
        h *= 0x100000001b3ULL;
    };
    for (char c : name)
        mix(static_cast<std::uint8_t>(c));
    for (int i = 0; i < 8; ++i)
        mix(static_cast<std::uint8_t>(attempt >> (8 * i)));
    return h;
}

// Everything the client task owns: its settings, which resolve_once rewrites, the handle's shared
// stats and ready latch, and the channel ends that face the driver.
struct ClientTask {
    TcpClientSettings settings;
    std::shared_ptr<InterfaceStats> stats;
    std::shared_ptr<ReadyLatch> ready;
    channel::Receiver<OutboundFrame> outbound;
    channel::Sender<Bytes> inbound;
};

// The target of a client given a host to look up: resolved on the first attempt that gets an
// answer every address of which is acceptable, then kept.
asio::awaitable<std::expected<void, PlatformIoError>> resolve_once(TcpClientSettings& s) {
    // There is nothing to do for a fixed address, or once a lookup has succeeded.
    if (!s.resolve_target) co_return std::expected<void, PlatformIoError>{};
    const std::string text =
        fmt::format("{}:{}", s.resolve_target->first, s.resolve_target->second);
    std::expected<socket_hook::Addresses, PlatformIoError> found;
    if (s.lookup)
        found = co_await s.lookup(text);
    else
        found = co_await socket_hook::lookup_host(text);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (found->empty())
        co_return std::unexpected(
            PlatformIoError::invalid_input(fmt::format("no addresses for {}", text)));
    // One refused address refuses the whole answer, and resolve_target stays set, so the next
    // attempt looks the name up again.
    if (s.refuse_address) {
        for (const auto& address : *found)
            if (auto why = s.refuse_address(address.address()))
                co_return std::unexpected(PlatformIoError::other(std::move(*why)));
    }
    // Only the first address is kept; clearing resolve_target makes every later attempt reuse it
    // without a lookup.
    s.target_addr = found->front();
    s.resolve_target.reset();
    co_return std::expected<void, PlatformIoError>{};
}

std::string target_text(const TcpClientSettings& s) {
    if (s.resolve_target)
        return fmt::format("{}:{}", s.resolve_target->first, s.resolve_target->second);
    return endpoint_text(s.target_addr);
}

// One attempt: the lookup when one is due, connect within the limit, tune the socket, then the
// SOCKS5 hop if any.
asio::awaitable<std::expected<TcpStream, PlatformIoError>> connect_once(TcpClientSettings& s) {
    if (auto resolved = co_await resolve_once(s); !resolved)
        co_return std::unexpected(std::move(resolved.error()));
    asio::steady_timer limit(co_await asio::this_coro::executor);
    limit.expires_after(s.connect_timeout);
    // The connect races the timer with ||: whichever finishes first cancels the other, and index 1
    // means the timer won.
    auto connected = co_await (socket_hook::connect_address(s.target_addr, s.socket_hook) ||
                               limit.async_wait(kAwaitTuple));
    if (connected.index() == 1)
        co_return std::unexpected(PlatformIoError::other("connect attempt timed out"));
    auto stream = std::move(std::get<0>(connected));
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    tune_tcp_socket(stream->native_handle());
    if (s.socks5_target) {
        // The timer is armed again, so the handshake gets a full connect_timeout of its own.
        limit.expires_after(s.connect_timeout);
        auto hop =
            co_await (socks5_connect(*stream, s.socks5_target->first, s.socks5_target->second) ||
                      limit.async_wait(kAwaitTuple));
        if (hop.index() == 1)
            co_return std::unexpected(PlatformIoError::other("SOCKS5 handshake timed out"));
        if (auto& r = std::get<0>(hop); !r) co_return std::unexpected(std::move(r.error()));
    }
    co_return std::move(*stream);
}

// The driver has let go of either end of the handle: a connection it ends that way is not lost.
bool driver_let_go(const ClientTask& t) {
    return t.inbound.is_closed() || t.outbound.is_closed();
}

// Connects, runs one connection until it ends, then waits a growing, jittered delay and tries
// again, until the driver lets go or max_reconnect_tries is reached. attempts counts failures and
// lost connections since the last success, and outage_start marks the first of them.
asio::awaitable<void> tcp_client_task(ClientTask t) {
    TcpClientSettings& s = t.settings;
    ReconnectClock& clock = *s.clock;
    std::string target = target_text(s);
    std::uint64_t attempts = 0;
    std::optional<std::chrono::steady_clock::time_point> outage_start;
    bool ever_connected = false;
    for (;;) {
        // The interface is marked offline while each attempt is made, including after a lost
        // connection.
        t.stats->online.store(false, std::memory_order_release);
        auto stream = co_await connect_once(s);
        // Recomputed because a successful lookup replaces the name with the address it chose.
        target = target_text(s);
        if (stream) {
            // The counters are read before being reset, for the log line and the reconnected
            // notice.
            const std::uint64_t failed = attempts;
            const bool was_connected = ever_connected;
            const auto outage = outage_start ? clock.now() - *outage_start
                                             : std::chrono::steady_clock::duration::zero();
            attempts = 0;
            outage_start.reset();
            ever_connected = true;
            t.ready->set_ready();
            t.stats->online.store(true, std::memory_order_release);
            // Only a connection made on the very first attempt logs "connected". Any later one
            // logs the attempts and the outage, including right after a lost connection, which
            // counts as an attempt.
            if (failed == 0)
                write_log(tcp_log(), log::Level::Info, "{}: connected to {}", s.name, target);
            else
                write_log(tcp_log(), log::Level::Info,
                          "{}: reconnected to {} after {} attempt(s), {}", s.name, target, failed,
                          format_elapsed(outage));
            // Offered without waiting: a full or closed channel drops the notice.
            if (was_connected && s.reconnected_notice)
                (void)s.reconnected_notice->try_send(InterfaceId{s.interface_id});
            if (s.connected_notice) (void)s.connected_notice->try_send(InterfaceId{s.interface_id});
            // Returns when either direction ends; the channels stay the task's, so queued outbound
            // frames wait for the next connection.
            co_await run_tcp_connection(*stream, s.corrupt_one_in, s.name, t.inbound, t.outbound,
                                        *t.stats);
            if (!driver_let_go(t))
                write_log(tcp_log(), log::Level::Warn, "{}: connection lost, will reconnect",
                          s.name);
        } else if (reconnect_failure_warns(attempts + 1)) {
            // A failure is warned about only for the attempt numbers that reconnect_failure_warns
            // accepts.
            write_log(tcp_log(), log::Level::Warn, "{}: connect to {} failed: {} (attempt {})",
                      s.name, target, stream.error(), attempts + 1);
        }
        // The outage starts at the first failure or lost connection and is kept through the
        // failures that follow.
        if (!outage_start) outage_start = clock.now();
        // A lost connection counts as an attempt too, so the next delay grows from it.
        ++attempts;
        // Before the attempt limit: a task that ends because the driver has gone has not given
        // up on its peer.
        if (t.inbound.is_closed()) {
            write_log(tcp_log(), log::Level::Debug, "{}: event loop shut down, stopping reconnect",
                      s.name);
            co_return;
        }
        // With max_reconnect_tries 3, the task stops after the third failure in a row, or after a
        // lost connection followed by two failures.
        if (s.max_reconnect_tries && attempts >= *s.max_reconnect_tries) {
            write_log(tcp_log(), log::Level::Error, "{}: max reconnect attempts ({}) reached",
                      s.name, *s.max_reconnect_tries);
            co_return;
        }
        const auto delay =
            tcp_reconnect_delay(s.reconnect_interval, s.max_backoff, s.name, attempts);
        write_log(tcp_log(), log::Level::Debug, "{}: reconnecting in {} (attempt {})", s.name,
                  format_elapsed(delay), attempts);
        // The wait goes through the clock given in the settings, so that clock controls the
        // waiting.
        co_await clock.sleep(delay);
    }
}

}  // namespace

// ---- one connection ----

asio::awaitable<void> run_tcp_connection(TcpStream& stream,
                                         std::optional<std::uint64_t> corrupt_one_in,
                                         const std::string& name, channel::Sender<Bytes>& inbound,
                                         channel::Receiver<OutboundFrame>& outbound,
                                         InterfaceStats& stats) {
    // max_kept_encode_capacity is the worst-case encoding of one frame, every byte escaped plus
    // two flags, which also bounds how many frames pump_outbound batches into one write.
    StreamPumpSettings settings{
        .kind = "TCP",
        .log = &tcp_log(),
        .max_frame_len = kTcpHwMtu,
        .max_kept_encode_capacity = 2 * std::size_t{kTcpHwMtu} + 2,
        .corrupt_one_in = corrupt_one_in,
    };
    // A fresh random seed is drawn per connection, and only when corruption is on, so the damaged
    // bytes differ between runs.
    if (corrupt_one_in && *corrupt_one_in != 0)
        settings.corrupt_seed = vorlane_core::secure_random().next_u64();
    co_await pump_stream_frames(stream, name, settings, stats, outbound, inbound);
}

// up sets both the ready and the online flags of the new handle.
InterfaceEnds make_tcp_handle(InterfaceId id, std::string name, std::size_t capacity, bool up) {
    return make_interface_handle({.name = std::move(name),
                                  .interface_id = id,
                                  .kind = InterfaceKind::Tcp,
                                  .hw_mtu = kTcpHwMtu,
                                  .capacity = capacity,
                                  .inbound_max_bytes = kTcpMaxQueuedInbound,
                                  .ready = up,
                                  .online = up});
}

// Option failures are ignored and leave the system defaults. Keepalive probes start after 5 s
// idle, repeat every 2 s and give up after 12, about 29 s in all. TCP_USER_TIMEOUT, 24000 ms for
// unacknowledged data, is set only when every keepalive option took.
void tune_tcp_socket(int fd) {
    const auto set = [fd](int level, int option, int value) {
        return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
    };
    (void)set(IPPROTO_TCP, TCP_NODELAY, 1);
    const bool keepalive = set(SOL_SOCKET, SO_KEEPALIVE, 1) && set(IPPROTO_TCP, TCP_KEEPIDLE, 5) &&
                           set(IPPROTO_TCP, TCP_KEEPINTVL, 2) && set(IPPROTO_TCP, TCP_KEEPCNT, 12);
    if (keepalive) (void)set(IPPROTO_TCP, TCP_USER_TIMEOUT, 24000);
}

// ---- SOCKS5 ----

asio::awaitable<std::expected<void, PlatformIoError>> socks5_connect(TcpStream& stream,
                                                                     std::string_view host,
                                                                     std::uint16_t port) {
    // Checked before a byte goes out.
    auto request = socks5_request(host, port);
    if (!request) co_return std::unexpected(std::move(request.error()));
    // The greeting is the version, one method offered, and that method: no authentication.
    const std::array<std::uint8_t, 3> greeting{kSocksVersion, 0x01, kSocksNoAuth};
    if (auto w = co_await write_all(stream, greeting); !w) co_return w;
    Bytes reply;
    if (auto r = co_await read_exact(stream, reply, 2); !r) co_return r;
    if (auto ok = socks5_check_method_reply(reply); !ok) co_return ok;
    if (auto w = co_await write_all(stream, *request); !w) co_return w;
    // Cleared so the CONNECT reply starts at index 0, where socks5_reply_length expects its head.
    reply.clear();
    if (auto r = co_await read_exact(stream, reply, kSocksReplyHeader); !r) co_return r;
    // Reads in at most two steps. For a domain-name reply with length byte 9, the 4-byte head
    // gives 0, so one more byte is read; that gives 4 + 1 + 9 + 2 = 16, so 11 more bytes are read,
    // and the next pass finds nothing left.
    for (;;) {
        auto length = socks5_reply_length(reply);
        if (!length) co_return std::unexpected(std::move(length.error()));
        // Exactly the reply and nothing of the target's bytes that may follow it.
        const std::size_t more = *length == 0 ? 1 : *length - reply.size();
        if (more == 0) break;
        if (auto r = co_await read_exact(stream, reply, more); !r) co_return r;
    }
    co_return std::expected<void, PlatformIoError>{};
}

// ---- client ----

namespace {

// These are GCC and Clang extension types; __extension__ keeps pedantic warnings about them quiet.
__extension__ using U128 = unsigned __int128;
__extension__ using I128 = __int128;

// Computed in 128 bits, where neither the doubling nor the spread can overflow.
U128 base_delay_ns(std::chrono::nanoseconds interval, std::chrono::nanoseconds max_backoff,
                   std::uint64_t attempt) {
    // Negative durations count as 0, so a negative interval or cap gives no delay.
    const U128 cap = static_cast<U128>(std::max<std::int64_t>(max_backoff.count(), 0));
    U128 base = static_cast<U128>(std::max<std::int64_t>(interval.count(), 0));
    // Attempts 1 to 3 wait the plain interval; from attempt 4 the delay doubles each time. An
    // interval of 5 s gives 10 s at attempt 4 and 40 s at attempt 6, before the cap applies.
    if (attempt >= 4) {
        const std::uint64_t shift = attempt - 3;
        const U128 max = ~U128{0};
        // A shift that would push bits out of 128 bits saturates to the maximum, which the cap
        // then brings down.
        base = shift >= 128 || (base != 0 && base > (max >> shift)) ? max : base << shift;
    }
    return std::min(base, cap);
}

std::chrono::nanoseconds clamp_ns(I128 ns) {
    // A value below zero gives 0, and one above the int64 range gives its largest value.
    if (ns <= 0) return std::chrono::nanoseconds(0);
    const I128 most = std::numeric_limits<std::int64_t>::max();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(ns, most)));
}

}  // namespace

// The delay without jitter, for the same attempt numbers as tcp_reconnect_delay.
std::chrono::nanoseconds tcp_reconnect_base_delay(std::chrono::nanoseconds interval,
                                                  std::chrono::nanoseconds max_backoff,
                                                  std::uint64_t attempt) {
    return clamp_ns(static_cast<I128>(base_delay_ns(interval, max_backoff, attempt)));
}

std::chrono::nanoseconds tcp_reconnect_delay(std::chrono::nanoseconds interval,
                                             std::chrono::nanoseconds max_backoff,
                                             std::string_view name, std::uint64_t attempt) {
    const I128 base = static_cast<I128>(base_delay_ns(interval, max_backoff, attempt));
    // j runs from -20000 to 20000, a spread of up to 20% either way: a 10 s base with j of 5000
    // gives 10 s + 0.5 s = 10.5 s.
    const I128 j = static_cast<I128>(fnv1a(name, attempt) % 40001) - 20000;
    // The quotient rounded toward zero, as C++ division does.
    return clamp_ns(base + base * j / 100000);
}

InterfaceHandle spawn_tcp_client(const asio::any_io_executor& executor,
                                 TcpClientSettings settings) {
    // Settings without a clock get the steady one.
    if (!settings.clock) settings.clock = steady_reconnect_clock();
    // The handle starts neither ready nor online; the task sets both on its first connection.
    auto [handle, in_tx, out_rx] =
        make_tcp_handle(settings.interface_id, settings.name, settings.channel_capacity, false);
    ClientTask task{std::move(settings), handle.stats, handle.ready, std::move(out_rx),
                    std::move(in_tx)};
    // The task runs detached; an exception that ends it is logged at debug level and not rethrown.
    asio::co_spawn(executor, tcp_client_task(std::move(task)),
                   task_failure_logger(tcp_log(), "TCP client"));
    return std::move(handle);
}

}  // namespace vorlane_std::interfaces
