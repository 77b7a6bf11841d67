// The I2P client: one stream to one configured peer, rebuilt for as long as the driver lives.
#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>

#include "core/src/log.hpp"
#include "std/src/interfaces/i2p/i2p.hpp"
#include "std/src/interfaces/task_log.hpp"

namespace vorlane_std::interfaces {

namespace {

namespace log = vorlane_core::log;

// Everything the client coroutine owns, moved into it by value: the receiving end of the outbound
// channel and the sending end of the inbound channel, while `stats` and `ready` are shared with
// the handle returned to the driver.
struct ClientTask {
    I2pClientSettings settings;
    std::shared_ptr<InterfaceStats> stats;
    std::shared_ptr<ReadyLatch> ready;
    channel::Receiver<OutboundFrame> outbound;
    channel::Sender<Bytes> inbound;
};

struct Tunnel {
    // Ends the session at the bridge when closed.
    SamStream session;
    // The connection that carries frames once STREAM CONNECT has succeeded; it is the one handed
    // to run_i2p_stream.
    SamStream stream;
};

// Session, name lookup when the peer is a ".i2p" name, stream. Every connection of a failed
// attempt is closed as it goes out of scope.
asio::awaitable<std::expected<Tunnel, SamError>> build_tunnel(const I2pClientSettings& s,
                                                              const std::string& session_id) {
    // Each step opens its own greeted bridge connection: the session connection has to stay open
    // for the session to live, so the lookup and the stream cannot reuse it.
    auto session = co_await sam_greeted(s.sam_address, s.socket_hook, s.reply_timeout);
    if (!session) co_return std::unexpected(std::move(session.error()));
    if (auto created = co_await sam_command_ok(
            *session, sam_session_create_line(session_id, "TRANSIENT"), s.reply_timeout);
        !created)
        co_return std::unexpected(std::move(created.error()));

    std::string destination = s.peer;
    // For example "node.i2p" is looked up first, while a full Base64 destination goes to STREAM
    // CONNECT as it is.
    if (s.peer.size() >= 4 && s.peer.ends_with(".i2p")) {
        auto lookup = co_await sam_greeted(s.sam_address, s.socket_hook, s.reply_timeout);
        if (!lookup) co_return std::unexpected(std::move(lookup.error()));
        auto found =
            co_await sam_command_ok(*lookup, sam_naming_lookup_line(s.peer), s.reply_timeout);
        if (!found) co_return std::unexpected(std::move(found.error()));
        // The lookup's VALUE field replaces the name; a reply without it fails the whole attempt
        // as a protocol error.
        const std::string* value = found->field("VALUE");
        if (!value) co_return std::unexpected(SamError::protocol("NAMING REPLY missing VALUE"));
        destination = *value;
    }

    auto stream = co_await sam_greeted(s.sam_address, s.socket_hook, s.reply_timeout);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    if (auto connected = co_await sam_command_ok(
            *stream, sam_stream_connect_line(session_id, destination), s.reply_timeout);
        !connected)
        co_return std::unexpected(std::move(connected.error()));
    // The session and the stream leave together, so the session stays open for as long as the
    // stream runs.
    co_return Tunnel{std::move(*session), std::move(*stream)};
}

// The driver has let go of either end of the handle: a stream it ends that way is not lost.
bool driver_let_go(const ClientTask& t) {
    // Only a closed inbound end stops the task; a closed outbound end alone just keeps the loss
    // from being logged as a warning.
    return t.inbound.is_closed() || t.outbound.is_closed();
}

asio::awaitable<void> i2p_client_task(ClientTask t) {
    I2pClientSettings& s = t.settings;
    // One id for the task's life: every attempt reuses it.
    const std::string session_id = new_sam_session_id();
    // Tells the first connection from later ones, so the reconnected notice goes out only from the
    // second success on.
    bool ever_connected = false;
    for (;;) {
        auto tunnel = co_await build_tunnel(s, session_id);
        if (tunnel) {
            write_log(i2p_log(), log::Level::Info, "{}: I2P stream established to {}", s.name,
                      s.peer);
            t.ready->set_ready();
            t.stats->online.store(true, std::memory_order_release);
            // Offered without waiting: a full or closed channel drops the notice.
            if (ever_connected && s.reconnected_notice)
                (void)s.reconnected_notice->try_send(InterfaceId{s.interface_id});
            ever_connected = true;
            // Returns when the stream breaks, a channel ends, or nothing arrives for idle_timeout.
            co_await run_i2p_stream(tunnel->stream, s.name, t.inbound, t.outbound, *t.stats,
                                    s.idle_timeout, *s.stream_clock);
            std::error_code ignored;
            // Ends the session at the bridge before the pause; the error is ignored because the
            // next attempt makes a new tunnel anyway.
            tunnel->session.close(ignored);
            t.stats->online.store(false, std::memory_order_release);
            if (!driver_let_go(t))
                write_log(i2p_log(), log::Level::Warn, "{}: I2P stream lost, rebuilding tunnel",
                          s.name);
        } else {
            write_log(i2p_log(), log::Level::Warn, "{}: I2P tunnel setup to {} failed: {}", s.name,
                      s.peer, tunnel.error());
        }
        // Checked after a success and after a failure alike, so a closed driver stops the task
        // without one more pause.
        if (t.inbound.is_closed()) {
            write_log(i2p_log(), log::Level::Debug, "{}: event loop shut down, stopping I2P client",
                      s.name);
            co_return;
        }
        // Every pass pauses exactly reconnect_interval on `clock`, not `stream_clock`, whether the
        // stream lasted seconds or hours.
        co_await s.clock->sleep(s.reconnect_interval);
    }
}

}  // namespace

InterfaceHandle spawn_i2p_client(const asio::any_io_executor& executor,
                                 I2pClientSettings settings) {
    // Null clocks are filled in before `settings` is moved, since the task dereferences both
    // without checking.
    if (!settings.clock) settings.clock = steady_reconnect_clock();
    if (!settings.stream_clock) settings.stream_clock = steady_reconnect_clock();
    // The handle starts offline and not ready; the task sets both once its first tunnel is built.
    auto [handle, in_tx, out_rx] = make_interface_handle({.name = settings.name,
                                                          .interface_id = settings.interface_id,
                                                          .kind = InterfaceKind::I2p,
                                                          .hw_mtu = kI2pHwMtu,
                                                          .capacity = settings.channel_capacity,
                                                          .ready = false,
                                                          .online = false});
    handle.info.ifac = settings.ifac;
    handle.info.accepts_inbound = settings.accepts_inbound;
    ClientTask task{std::move(settings), handle.stats, handle.ready, std::move(out_rx),
                    std::move(in_tx)};
    // Returns at once; the first attempt runs when the executor runs the task, and an exception
    // escaping it goes to the failure logger.
    asio::co_spawn(executor, i2p_client_task(std::move(task)),
                   task_failure_logger(i2p_log(), "I2P client"));
    return std::move(handle);
}

}  // namespace vorlane_std::interfaces
