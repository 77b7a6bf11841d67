// The TCP server: a listener whose accepted connections become interfaces of their own.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <variant>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/line_throttle.hpp"
#include "core/src/log.hpp"
#include "std/src/await_tuple.hpp"
#include "std/src/channel/async.hpp"
#include "std/src/descriptor_limit.hpp"
#include "std/src/interfaces/task_log.hpp"
#include "std/src/interfaces/tcp.hpp"
#include "std/src/shared_instance/accept_backoff.hpp"

namespace vorlane_std::interfaces {

namespace {

namespace log = vorlane_core::log;
using asio::experimental::awaitable_operators::operator||;
using vorlane_core::held_back_note;
using vorlane_core::LineThrottle;
using Acceptor = asio::ip::tcp::acceptor;

// Pending connections the kernel holds before accept4 takes them; they wait here while the loop is
// blocked handing a connection to the driver.
constexpr int kListenBacklog = 128;

// The result of one accept. When error is set, the stream holds no descriptor. The peer is filled
// whenever accept4 itself succeeded, even if assigning the descriptor afterwards failed.
struct Accepted {
    std::error_code error;
    TcpStream stream;
    asio::ip::tcp::endpoint peer;
};

// The next connection, close-on-exec from the moment it exists (a child another thread forks
// meanwhile must not hold it open), or the error of the accept.
asio::awaitable<Accepted> accept_close_on_exec(Acceptor& acceptor) {
    const auto executor = acceptor.get_executor();
    for (;;) {
        asio::ip::tcp::endpoint peer;
        // accept4 writes the peer's address into the endpoint's storage and its real size into
        // length, which resize then applies. Capacity is the full storage size, so IPv4 and IPv6
        // peers both fit.
        auto length = static_cast<::socklen_t>(peer.capacity());
        // accept4 is called directly on the listener's descriptor so close-on-exec is set in the
        // same call that creates the socket, and the new socket is nonblocking like the listener.
        const int fd =
            ::accept4(acceptor.native_handle(), peer.data(), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            peer.resize(length);
            TcpStream stream(executor);
            std::error_code ec;
            // On success assign gives the descriptor to the stream. On failure the stream does not
            // own it, so it is closed here to keep it from leaking.
            stream.assign(peer.protocol(), fd, ec);
            if (ec) ::close(fd);
            co_return Accepted{ec, std::move(stream), peer};
        }
        const int err = errno;
        // An interrupted call, or a connection the peer aborted before it was taken, is not a
        // listener failure: try again at once.
        if (err == EINTR || err == ECONNABORTED) continue;
        // Any other error is returned for the loop to pause on. EAGAIN and EWOULDBLOCK may be
        // distinct values, hence both tests.
        if (err != EAGAIN && err != EWOULDBLOCK)
            co_return Accepted{
                std::error_code(err, asio::error::get_system_category()), TcpStream(executor), {}};
        // Nothing pending: wait until the listener is readable, then retry. If no connection is
        // there after all, EAGAIN brings the loop back to this wait. A failed wait is returned as
        // the accept's error.
        auto [waited] = co_await acceptor.async_wait(Acceptor::wait_read, kAwaitTuple);
        if (waited) co_return Accepted{waited, TcpStream(executor), {}};
    }
}

// Owns the listener and the settings for as long as the accept loop runs. Both are moved into the
// coroutine, so they outlive spawn_tcp_server's frame.
struct AcceptTask {
    Acceptor listener;
    TcpServerSettings settings;
};

// Accepts until the driver's interface channel closes, noticed either while waiting or when a
// handover reports Closed, then closes the listener. Each connection passes the gate, gets a fresh
// id and a registry entry, and is spawned as its own interface before being handed over.
asio::awaitable<void> tcp_accept_loop(AcceptTask t) {
    const auto executor = t.listener.get_executor();
    TcpServerSettings& s = t.settings;
    // interface_channel, next_interface_id and interface_registry are dereferenced without checks,
    // so the settings must carry all three.
    channel::Sender<InterfaceHandle>& handover = *s.interface_channel;
    shared_instance::AcceptBackoff backoff;
    // Each admitted connection holds a ticket whose release returns its places. Counts therefore
    // follow connection lifetimes, not this loop's iterations.
    ConnectionGate gate(s.max_connections, s.max_per_source, s.remote_connections);
    // Remote peers connect, and are refused, at will: one budget for this server's lines.
    LineThrottle lines;
    asio::steady_timer pause(executor);
    for (;;) {
        // Racing the accept against the channel's closure lets the server stop while idle:
        // operator|| cancels whichever side did not finish, and index 1 means the driver's channel
        // closed.
        auto next = co_await (accept_close_on_exec(t.listener) || channel::async_closed(handover));
        if (next.index() == 1) {
            write_log(tcp_log(), log::Level::Debug, "TCP server shutting down (event loop exited)");
            break;
        }
        Accepted a = std::move(std::get<0>(next));
        if (a.error) {
            // Out of descriptors every accept fails at once: pause, and warn only when a run
            // of failures begins.
            const auto delay = backoff.on_failure();
            write_log(tcp_log(),
                      backoff.first_failure_of_run() ? log::Level::Warn : log::Level::Debug,
                      "TCP accept error: {}", PlatformIoError::from_error_code(a.error));
            pause.expires_after(delay);
            co_await pause.async_wait(kAwaitTuple);
            continue;
        }
        // A success ends the run of failures, so the next failure starts again from the shortest
        // pause and warns again.
        backoff.on_success();
        std::string peer = fmt::format("{}:{}", socket_ip_text(a.peer.address()), a.peer.port());
        // Peers are grouped by connection_source, and the descriptor limit is passed so the gate
        // can leave descriptors to the rest of the node. A refusal's error is the reason logged
        // below.
        auto ticket = gate.admit(connection_source(a.peer.address()), descriptor_limit());
        if (!ticket) {
            std::error_code ignored;
            // A refused connection is closed at once, before any frame is read or written.
            a.stream.close(ignored);
            // The throttle decides whether this line is written. Lines it held back are reported
            // with the next one that is.
            if (const auto v = lines.admit(LineThrottle::Clock::now()); v.write)
                write_log(tcp_log(), log::Level::Warn,
                          "TCP server {} refused a connection from {}: {}; {} refused so far{}",
                          s.name, peer, ticket.error(), gate.refused(),
                          held_back_note(v.held_back));
            continue;
        }
        // fetch_add returns the value before the increment, so no two users of this counter get
        // the same id.
        const InterfaceId id = s.next_interface_id->fetch_add(1);
        std::string name = fmt::format("tcp_server/{}", peer);
        {
            // The child's entry is written before its handle reaches the driver, under the child's
            // id with this server as parent.
            driver::InterfaceDescription entry;
            entry.parent = s.interface_id;
            entry.name = tcp_child_display_name(s.name, a.peer);
            entry.short_name = fmt::format("Client on {}", s.name);
            entry.type_name = "TCPClientInterface";
            sync_ext::lock_or_recover(*s.interface_registry)
                ->insert_or_assign(id, std::move(entry));
        }
        // The socket is tuned while this loop still holds it, before the stream moves into the
        // child task.
        tune_tcp_socket(a.stream.native_handle());
        InterfaceHandle handle =
            spawn_tcp_server_child(executor, id, name, std::move(a.stream), s.channel_capacity,
                                   s.corrupt_one_in, std::move(*ticket));
        // These settings are copied onto each child's info, because the child, not the listener,
        // is the interface that carries frames.
        if (s.ifac) handle.info.ifac = s.ifac;
        handle.info.accepts_inbound = s.accepts_inbound;
        handle.info.mode = s.mode;
        if (const auto v = lines.admit(LineThrottle::Clock::now()); v.write)
            write_log(tcp_log(), log::Level::Info, "Accepted connection: {} (iface:{}){}", name, id,
                      held_back_note(v.held_back));
        // Waits while the driver's channel is full: meanwhile peers queue in the backlog.
        if (co_await channel::async_send(handover, std::move(handle)) ==
            channel::SendResult::Closed)
            break;
    }
    std::error_code ignored;
    t.listener.close(ignored);
}

// Runs one connection to its end, then gives back its gate places and shuts the outbound side. It
// owns the stream, both channel ends, the ticket and a share of the stats, so it does not depend
// on the spawner.
asio::awaitable<void> tcp_child_task(TcpStream stream, std::string name,
                                     std::optional<std::uint64_t> corrupt_one_in,
                                     std::shared_ptr<InterfaceStats> stats,
                                     channel::Receiver<OutboundFrame> outbound,
                                     channel::Sender<Bytes> inbound, ConnectionTicket ticket) {
    co_await run_tcp_connection(stream, corrupt_one_in, name, inbound, outbound, *stats);
    // The stream is closed: its places go back to the server's gate.
    ticket.reset();
    // The driver's next send to this connection now reports Closed; what was queued goes.
    outbound.close();
    // Empties whatever the driver had queued before the close; those frames are never sent.
    while (outbound.try_receive()) {
    }
}

// Each step runs only if every earlier one succeeded, so the first error is the one returned.
// Close-on-exec is set right after open, so a forked child never holds the port. SO_REUSEADDR lets
// a restart bind while old connections linger in TIME_WAIT.
std::expected<Acceptor, PlatformIoError> listen_on(const asio::any_io_executor& executor,
                                                   const asio::ip::tcp::endpoint& address) {
    Acceptor acceptor(executor);
    std::error_code ec;
    acceptor.open(address.protocol(), ec);
    if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    if (!ec) acceptor.set_option(Acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(address, ec);
    if (!ec) acceptor.listen(kListenBacklog, ec);
    // Nonblocking, so accept4 on it returns EAGAIN instead of blocking the executor thread.
    if (!ec) acceptor.non_blocking(true, ec);
    if (ec) return std::unexpected(PlatformIoError::from_error_code(ec));
    return acceptor;
}

}  // namespace

std::string connection_source(const asio::ip::address& peer) {
    if (!peer.is_v6()) return peer.to_string();
    const asio::ip::address_v6 v6 = peer.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    // Every host of a link shares the link-local /64: there the address is the host's own.
    if (v6.is_link_local() || v6.is_loopback()) return v6.to_string();
    // Bytes 8 to 15 hold the interface identifier; zeroing them leaves the /64 prefix.
    asio::ip::address_v6::bytes_type prefix = v6.to_bytes();
    std::fill(prefix.begin() + 8, prefix.end(), std::uint8_t{0});
    return fmt::format("{}/64", asio::ip::address_v6(prefix).to_string());
}

// Brackets keep an IPv6 address apart from the port written after it, as in [2001:db8::7]:50122.
std::string socket_ip_text(const asio::ip::address& address) {
    if (address.is_v6()) {
        // The address alone: a link-local one's scope is not part of its text here.
        asio::ip::address_v6 v6 = address.to_v6();
        v6.scope_id(0);
        return fmt::format("[{}]", v6.to_string());
    }
    return address.to_string();
}

std::string tcp_server_display_name(std::string_view name, const asio::ip::tcp::endpoint& local) {
    return fmt::format("TCPServerInterface[{}/{}:{}]", name, socket_ip_text(local.address()),
                       local.port());
}

std::string tcp_child_display_name(std::string_view server_name,
                                   const asio::ip::tcp::endpoint& peer) {
    return fmt::format("TCPInterface[Client on {}/{}:{}]", server_name,
                       socket_ip_text(peer.address()), peer.port());
}

// bind_address fails in two ways. An absent optional means resolution found nothing; the inner
// expected carries the resolver's own error. Both are returned before any socket is opened.
std::expected<void, PlatformIoError> spawn_tcp_server(const asio::any_io_executor& executor,
                                                      TcpServerSettings settings) {
    if (!settings.bind_address)
        return std::unexpected(PlatformIoError::other("could not resolve to any addresses"));
    if (!*settings.bind_address) return std::unexpected(settings.bind_address->error());
    const asio::ip::tcp::endpoint configured = **settings.bind_address;
    auto listener = listen_on(executor, configured);
    if (!listener) return std::unexpected(std::move(listener.error()));
    std::error_code ec;
    // The local endpoint is read back so that a configured port of 0 shows the port the kernel
    // chose. If that read fails, the configured address is shown instead.
    asio::ip::tcp::endpoint local = listener->local_endpoint(ec);
    if (ec) local = configured;
    write_log(tcp_log(), log::Level::Info, "TCP server listening on {}:{}",
              socket_ip_text(local.address()), local.port());
    {
        driver::InterfaceDescription entry;
        entry.name = tcp_server_display_name(settings.name, local);
        entry.short_name = settings.name;
        entry.type_name = "TCPServerInterface";
        driver::RegistryOnlyFigures figures;
        if (settings.ifac) figures.ifac_size = settings.ifac->ifac_size * 8;
        figures.announce_rate = settings.announce_rate;
        figures.bitrate = kTcpServerBitrate;
        figures.mtu = kTcpHwMtu;
        figures.mode = settings.mode;
        entry.registry_only = figures;
        // The server's own entry goes in before the loop starts, so no child registered by the
        // loop precedes its parent.
        sync_ext::lock_or_recover(*settings.interface_registry)
            ->insert_or_assign(settings.interface_id, std::move(entry));
    }
    // The listener and settings move into the loop. An exception escaping the coroutine is
    // reported through task_failure_logger.
    asio::co_spawn(executor, tcp_accept_loop(AcceptTask{std::move(*listener), std::move(settings)}),
                   task_failure_logger(tcp_log(), "TCP server"));
    return {};
}

InterfaceHandle spawn_tcp_server_child(const asio::any_io_executor& executor, InterfaceId id,
                                       std::string name, TcpStream stream, std::size_t capacity,
                                       std::optional<std::uint64_t> corrupt_one_in,
                                       ConnectionTicket ticket) {
    // With up set to true, the handle starts ready and online. The task is spawned only after
    // accepted is marked, and it shares the handle's stats.
    auto [handle, in_tx, out_rx] = make_tcp_handle(id, name, capacity, true);
    handle.info.accepted = true;
    asio::co_spawn(executor,
                   tcp_child_task(std::move(stream), std::move(name), corrupt_one_in, handle.stats,
                                  std::move(out_rx), std::move(in_tx), std::move(ticket)),
                   task_failure_logger(tcp_log(), "TCP connection"));
    // A structured binding is not moved implicitly on return, so the explicit move avoids copying
    // the handle.
    return std::move(handle);
}

}  // namespace vorlane_std::interfaces
