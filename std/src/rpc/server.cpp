/*
 * Runs the shared-instance RPC listener. `bind_name` opens the abstract socket, builds the shared
 * State and spawns `accept_loop`, which waits while the active count is at the cap, accepts,
 * checks the peer's uid and spawns `handle_connection` for each socket it admits.
 * `handle_connection` arms a ConnectionDeadline and awaits `serve`, which handshakes, reads and
 * decodes one message, builds the reply through `answer` under the node-core lock, and writes it.
 * The server handle, the loop and each connection task share State through a shared_ptr, so State
 * lives while any of them runs. Its counters change only in the loop, in ForeignSlot and in the
 * spawn's completion handler.
 */
#include "std/src/rpc/server.hpp"

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/log.hpp"
#include "std/src/await_tuple.hpp"
#include "std/src/rpc/async_connection.hpp"
#include "std/src/shared_instance/abstract_socket.hpp"
#include "std/src/shared_instance/accept_backoff.hpp"
#include "std/src/shared_instance/async_socket.hpp"
#include "std/src/shared_instance/peer_credentials.hpp"

namespace vorlane_std::rpc {

namespace log = vorlane_core::log;
using Acceptor = asio::local::stream_protocol::acceptor;

// The constructor binds `slot_freed` to the same executor that runs the loop and the connections.
struct RpcServer::State {
    State(asio::any_io_executor ex, Acceptor a, std::string n, const RpcAuthKey& k, RpcContext c,
          RpcServerLimits l)
        : executor(std::move(ex)),
          acceptor(std::move(a)),
          name(std::move(n)),
          key(k),
          context(std::move(c)),
          limits(l),
          slot_freed(executor) {}

    asio::any_io_executor executor;
    Acceptor acceptor;
    std::string name;
    RpcAuthKey key;
    RpcContext context;
    RpcServerLimits limits;
    // Written on the executor's thread only; atomic so that others may look.
    std::atomic<std::size_t> active = 0;
    // Of those, the connections of other users, and theirs still in their handshake, by uid.
    std::size_t foreign_active = 0;
    // An entry is erased when it reaches zero, so the map holds only the uids that still have a
    // pending handshake.
    std::map<uid_t, std::size_t> foreign_handshakes;
    // Woken (cancelled) whenever a connection ends, for an accept loop waiting at the cap.
    asio::steady_timer slot_freed;
    // Checked by the loop after each await, because an accept or a wait can complete just before
    // `close` runs.
    bool closed = false;
};

namespace {

// The target is looked up once, on the first call, and kept in a function-local static.
const log::Target& rpc_log() {
    static const log::Target& t = log::target(kRpcTarget);
    return t;
}

// The reply bytes for one decoded request, built under the node-core lock.
std::expected<vorlane_core::Bytes, RpcError> answer(const RpcContext& ctx,
                                                    const RpcRequest& request, RpcFormat format) {
    // The records are files: they are read before the lock, which the driver loop needs.
    std::optional<RpcValue> discovered;
    // Only this kind reads the records; every other kind passes a null pointer to the dispatch.
    if (request.kind == RpcRequestKind::GetDiscoveredInterfaces)
        discovered = discovered_interfaces_value(ctx.storage_dir);
    // The guard lives until the function returns, so the whole dispatch runs under the lock.
    auto core = sync_ext::lock_or_recover(*ctx.node_core);
    // This is 0 when the context has no shared counters.
    const std::uint64_t counter_total =
        ctx.shared_counters ? sum_shared_counters(*ctx.shared_counters) : 0;
    return RpcHandlers::dispatch(DispatchContext{request, *core, ctx.start_instant, *ctx.statistics,
                                                 *ctx.interfaces, counter_total, ctx.storage_dir,
                                                 format, discovered ? &*discovered : nullptr});
}

// A connection of another user, counted as such from the accept; its handshake is counted
// against its user until it is over.
class ForeignSlot {
public:
    // Counts the connection as foreign and as in its handshake at once. The destructor undoes
    // both, so the counts stay balanced however the connection ends.
    ForeignSlot(std::shared_ptr<RpcServer::State> s, uid_t uid) : s_(std::move(s)), uid_(uid) {
        ++s_->foreign_active;
        ++s_->foreign_handshakes[uid_];
    }
    ~ForeignSlot() {
        handshake_over();
        --s_->foreign_active;
    }
    ForeignSlot(const ForeignSlot&) = delete;
    ForeignSlot& operator=(const ForeignSlot&) = delete;

    // Can be called more than once: only the first call decrements, so the call in `serve` and the
    // one in the destructor take the handshake off only once. The `find` succeeds because the
    // constructor made the entry.
    void handshake_over() {
        if (!in_handshake_) return;
        in_handshake_ = false;
        auto it = s_->foreign_handshakes.find(uid_);
        // Erasing at zero lets `foreign_refusal` find no entry instead of a zero count.
        if (--it->second == 0) s_->foreign_handshakes.erase(it);
    }

private:
    std::shared_ptr<RpcServer::State> s_;
    uid_t uid_;
    bool in_handshake_ = true;
};

// A connection's time limit: when it passes, the socket is closed, which ends whatever read or
// write is waiting on it.
class ConnectionDeadline {
public:
    ConnectionDeadline(const asio::any_io_executor& ex, std::shared_ptr<RpcSocket> socket,
                       std::chrono::milliseconds span)
        : timer_(ex), socket_(std::move(socket)), span_(span) {}

    void restart() { restart_at(std::chrono::steady_clock::now() + span_); }
    // Re-arming cancels the pending wait, whose handler then sees an error and returns without
    // closing. The handler holds its own copies of the socket and flag pointers.
    void restart_at(std::chrono::steady_clock::time_point at) {
        timer_.expires_at(at);
        timer_.async_wait([socket = socket_, fired = fired_](std::error_code ec) {
            // `ec` is set on cancellation or re-arming, so only a real expiry closes the socket.
            if (ec) return;
            *fired = true;
            socket->close(ec);
        });
    }
    void cancel() { timer_.cancel(); }
    bool fired() const { return *fired_; }

private:
    asio::steady_timer timer_;
    // Shared with the pending wait, which may run after the connection's frame is gone.
    std::shared_ptr<RpcSocket> socket_;
    std::shared_ptr<bool> fired_ = std::make_shared<bool>(false);
    std::chrono::milliseconds span_;
};

// One connection: handshake, one request, the reply. The key is this task's own copy and is
// wiped with the task's frame.
asio::awaitable<std::expected<void, RpcError>> serve(
    RpcSocket& socket, RpcAuthKey key, const RpcContext& ctx, ConnectionDeadline& deadline,
    std::chrono::steady_clock::time_point request_due, ForeignSlot* foreign) {
    // The uid's pending-handshake count drops as soon as the handshake ends, whether or not it
    // succeeded.
    auto handshake = co_await async_server_handshake(socket, key);
    if (foreign) foreign->handshake_over();
    if (!handshake) co_return handshake;
    // The request deadline counts from the accept, not from the handshake. Example: with 10000 ms
    // and the handshake done 1 s after the accept, 9 s remain to read the request.
    deadline.restart_at(request_due);
    auto message = co_await async_read_message(socket);
    if (!message) co_return std::unexpected(message.error());
    // The request is in: the reply gets a span of its own, so a peer that never reads cannot
    // hold its slot for ever either.
    deadline.restart();
    auto decoded = RpcRequest::decode(*message);
    if (!decoded) co_return std::unexpected(decoded.error());
    // These bind by reference into `decoded`, which stays alive for the rest of the coroutine.
    const auto& [request, format] = *decoded;
    // The level is checked first, so the message is formatted only when debug logging is on.
    if (rpc_log().enabled(log::Level::Debug))
        rpc_log().write(log::Level::Debug, fmt::format("RPC request: {} ({})", request, format));
    // An error from the dispatch ends the connection without writing any reply.
    auto reply = answer(ctx, request, format);
    if (!reply) co_return std::unexpected(reply.error());
    co_return co_await async_write_message(socket, *reply);
}

asio::awaitable<void> handle_connection(std::shared_ptr<RpcServer::State> s, RpcSocket socket,
                                        std::unique_ptr<ForeignSlot> foreign) {
    // The socket moves into a shared_ptr so that the deadline's timer handler can still close it
    // after this frame has ended.
    auto shared_socket = std::make_shared<RpcSocket>(std::move(socket));
    ConnectionDeadline deadline(s->executor, shared_socket, s->limits.request_deadline);
    const auto accepted = std::chrono::steady_clock::now();
    // The first deadline is the smaller span. Example: 3000 ms and 10000 ms give 3 s; a 15000 ms
    // handshake deadline would be capped at 10 s.
    deadline.restart_at(accepted +
                        std::min(s->limits.handshake_deadline, s->limits.request_deadline));
    auto result = co_await serve(*shared_socket, s->key, s->context, deadline,
                                 accepted + s->limits.request_deadline, foreign.get());
    // The foreign counts are released as soon as `serve` returns, before the timer is cancelled
    // and the socket closed.
    foreign.reset();
    deadline.cancel();
    if (!result) {
        // When the deadline fired, the closed socket's error is replaced by `timed_out`, so the
        // log shows the cause.
        const RpcError e = deadline.fired()
                               ? RpcError::io(std::make_error_code(std::errc::timed_out))
                               : result.error();
        if (rpc_log().enabled(log::Level::Debug))
            rpc_log().write(log::Level::Debug, fmt::format("RPC connection error: {}", e));
    }
    std::error_code ignored;
    // The socket is closed whatever the outcome; the error is ignored because the timer may
    // already have closed it.
    shared_socket->close(ignored);
}

// Why a connection of another user (`uid`) is not taken now; none when it is.
std::optional<std::string> foreign_refusal(const RpcServer::State& s, std::optional<uid_t> uid) {
    if (!uid) return std::string("peer credentials unavailable");
    // Example: 32 connections with 8 reserved leave a share of 24, so the 25th concurrent foreign
    // connection is refused. If `owner_reserved` is at least `max_connections`, the share is 0.
    const std::size_t share = s.limits.max_connections > s.limits.owner_reserved
                                  ? s.limits.max_connections - s.limits.owner_reserved
                                  : 0;
    if (s.foreign_active >= share)
        return fmt::format("uid {}: {} connections of other users, at most {}", *uid,
                           s.foreign_active, share);
    const auto it = s.foreign_handshakes.find(*uid);
    // Example: with a limit of 4, a uid that already has 4 pending handshakes gets no fifth.
    if (it != s.foreign_handshakes.end() && it->second >= s.limits.handshakes_per_uid)
        return fmt::format("uid {}: {} handshakes pending, at most {}", *uid, it->second,
                           s.limits.handshakes_per_uid);
    return std::nullopt;
}

asio::awaitable<void> accept_loop(std::shared_ptr<RpcServer::State> s) {
    shared_instance::AcceptBackoff backoff;
    asio::steady_timer pause(s->executor);
    while (!s->closed) {
        // At the cap the listener is left alone: the kernel's backlog holds later clients.
        while (s->active >= s->limits.max_connections && !s->closed) {
            // With a maximum expiry, only a cancel from a finished connection or from `close` ends
            // the wait.
            s->slot_freed.expires_at(asio::steady_timer::time_point::max());
            co_await s->slot_freed.async_wait(kAwaitTuple);
        }
        if (s->closed) break;
        // `close` closes the acceptor, so a pending accept completes with an error; the check
        // below keeps that from being logged as a failure.
        auto [ec, socket] = co_await shared_instance::async_accept_close_on_exec(s->acceptor);
        if (s->closed) break;
        if (ec) {
            const auto delay = backoff.on_failure();
            // Only the first failure of a run is logged, and every failure pauses by the backoff's
            // growing delay before the next accept.
            if (backoff.first_failure_of_run())
                rpc_log().write(
                    log::Level::Warn,
                    fmt::format("RPC accept error: {}", PlatformIoError::from_error_code(ec)));
            pause.expires_after(delay);
            co_await pause.async_wait(kAwaitTuple);
            continue;
        }
        backoff.on_success();
        const std::optional<uid_t> uid = shared_instance::peer_uid(socket.native_handle());
        std::unique_ptr<ForeignSlot> foreign;
        // Owner connections skip the foreign checks and count only against `max_connections`.
        if (!shared_instance::is_owner(uid)) {
            if (const auto refusal = foreign_refusal(*s, uid)) {
                if (rpc_log().enabled(log::Level::Debug))
                    rpc_log().write(log::Level::Debug,
                                    fmt::format("RPC connection refused: {}", *refusal));
                std::error_code ignored;
                socket.close(ignored);
                continue;
            }
            foreign = std::make_unique<ForeignSlot>(s, *uid);
        }
        // The count rises before the spawn, and the completion handler lowers it once per task,
        // whether the task returns or throws.
        ++s->active;
        asio::co_spawn(s->executor, handle_connection(s, std::move(socket), std::move(foreign)),
                       [s](std::exception_ptr e) {
                           --s->active;
                           // Wakes the loop in case it is waiting at the cap.
                           s->slot_freed.cancel();
                           if (!e) return;
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& x) {
                               rpc_log().write(log::Level::Debug,
                                               fmt::format("RPC connection error: {}", x.what()));
                           } catch (...) {
                               rpc_log().write(log::Level::Debug,
                                               "RPC connection error: unknown failure");
                           }
                       });
    }
}

}  // namespace

std::expected<std::shared_ptr<RpcServer>, PlatformIoError> RpcServer::bind(
    asio::any_io_executor executor, std::string_view instance, const RpcAuthKey& key,
    RpcContext context, RpcServerLimits limits) {
    return bind_name(std::move(executor), shared_instance::rpc_socket_name(instance), key,
                     std::move(context), limits);
}

std::expected<std::shared_ptr<RpcServer>, PlatformIoError> RpcServer::bind_name(
    asio::any_io_executor executor, std::string socket_name, const RpcAuthKey& key,
    RpcContext context, RpcServerLimits limits) {
    auto acceptor = shared_instance::listen_abstract_acceptor(executor, socket_name);
    if (!acceptor) return std::unexpected(acceptor.error());
    auto state = std::make_shared<State>(executor, std::move(*acceptor), std::move(socket_name),
                                         key, std::move(context), limits);
    rpc_log().write(log::Level::Info,
                    fmt::format("RPC server listening on socket {}", state->name));
    // Exceptions that end the accept loop are discarded without logging.
    asio::co_spawn(executor, accept_loop(state), [](std::exception_ptr) {});
    // Built with `new` because the constructor is private and `std::make_shared` cannot reach it.
    return std::shared_ptr<RpcServer>(new RpcServer(std::move(state)));
}

// The loop holds its own reference to State, so releasing the last handle does not stop accepting;
// `close` does.
RpcServer::~RpcServer() = default;

const std::string& RpcServer::socket_name() const {
    return state_->name;
}

std::size_t RpcServer::active_connections() const {
    // Relaxed ordering suffices, since this is a lone count read for reporting and orders nothing
    // else.
    return state_->active.load(std::memory_order_relaxed);
}

// Setting the flag, closing the acceptor and cancelling the slot timer wakes the loop at each of
// its awaits: at the cap, in an accept, or after one.
void RpcServer::close() {
    state_->closed = true;
    std::error_code ignored;
    state_->acceptor.close(ignored);
    state_->slot_freed.cancel();
}

}  // namespace vorlane_std::rpc
