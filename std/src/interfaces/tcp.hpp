// TCP interfaces: HDLC-framed Galden packets over plain TCP streams.
//
// - run_tcp_connection moves frames over one connected stream until it breaks.
// - The client (spawn_tcp_client) keeps one outgoing connection to a fixed address, optionally
//   through a SOCKS5 proxy, and reconnects after a jittered, growing pause for as long as the
//   driver lives; frames the driver queues meanwhile wait in the outbound channel.
// - The server (spawn_tcp_server) listens and turns every accepted connection into an
//   interface of its own that lives as long as the connection, handed to the driver over its
//   interface channel. Its gate (connection_gate.hpp) bounds the connections it holds, in all
//   and per source, and leaves descriptors to the rest of the node; a connection past a bound
//   is closed as soon as it is accepted.
//
// Bounds the wire lacks: a frame longer than kTcpHwMtu is dropped whole and the connection
// goes on; a connection holds at most kTcpMaxQueuedInbound bytes of frames the driver has not
// taken and stops reading until there is room; an accept that keeps failing (out of
// descriptors) is retried after a growing pause instead of spinning; the lines a server writes
// per connection are rate-limited, since remote peers connect at will.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/src/ifac.hpp"
#include "core/src/log.hpp"
#include "core/src/transport/types.hpp"
#include "std/src/channel/queue.hpp"
#include "std/src/driver/interface_list.hpp"
#include "std/src/interfaces/connection_gate.hpp"
#include "std/src/interfaces/interfaces.hpp"
#include "std/src/interfaces/reconnect.hpp"
#include "std/src/interfaces/socks5.hpp"
#include "std/src/platform_io_error.hpp"
#include "std/src/socket_hook_type.hpp"

namespace vorlane_std::interfaces {

inline constexpr std::string_view kTcpTarget = "vorlane_std::interfaces::tcp";
// Its target, looked up once.
const vorlane_core::log::Target& tcp_log();
// The largest frame a TCP connection carries.
inline constexpr std::uint32_t kTcpHwMtu = 16384;
// Frames received but not yet taken by the driver, per connection, in bytes.
inline constexpr std::size_t kTcpMaxQueuedInbound = 1024 * 1024;
// Frames each way per interface when the section names no buffer_size.
inline constexpr std::size_t kTcpDefaultChannelCapacity = 256;
// The bit rate a listening server reports.
inline constexpr std::uint64_t kTcpServerBitrate = 10'000'000;

using TcpStream = asio::ip::tcp::socket;

// ---- one connection -------------------------------------------------------------------------

// Moves frames over `stream` until it breaks or a channel ends, keeping rx_bytes and tx_bytes
// of `stats`; then closes the stream. `outbound` stays the caller's, with whatever is still
// queued in it.
asio::awaitable<void> run_tcp_connection(TcpStream& stream,
                                         std::optional<std::uint64_t> corrupt_one_in,
                                         const std::string& name, channel::Sender<Bytes>& inbound,
                                         channel::Receiver<OutboundFrame>& outbound,
                                         InterfaceStats& stats);

// A TCP interface's handle and the task's channel ends: `capacity` frames each way (at least
// 1), the inbound channel also bounded by kTcpMaxQueuedInbound bytes. `up`: the link is up
// from the start (an accepted connection), so the handle starts ready and online.
InterfaceEnds make_tcp_handle(InterfaceId id, std::string name, std::size_t capacity, bool up);

// TCP_NODELAY; keep-alive probes after 5 s idle, every 2 s, 12 of them; and, only when the
// keep-alive took, unacknowledged data given up after 24 s. Failures are ignored.
void tune_tcp_socket(int fd);

// ---- SOCKS5 ----------------------------------------------------------------------------------

// Asks the proxy at the far end of `stream` to connect it to `host`:`port`; on success the
// stream carries that connection and nothing of the proxy's reply is left unread. No time
// limit of its own.
asio::awaitable<std::expected<void, PlatformIoError>> socks5_connect(TcpStream& stream,
                                                                     std::string_view host,
                                                                     std::uint16_t port);

// ---- client ----------------------------------------------------------------------------------

struct TcpClientSettings {
    std::optional<std::uint64_t> corrupt_one_in;
    // Consecutive failed attempts after which the task gives up; absent: never.
    std::optional<std::uint64_t> max_reconnect_tries;
    std::string name;
    // Reached through a SOCKS5 proxy at target_addr when present.
    std::optional<std::pair<std::string, std::uint16_t>> socks5_target;
    std::chrono::nanoseconds reconnect_interval = std::chrono::seconds(5);
    std::chrono::nanoseconds max_backoff = std::chrono::seconds(60);
    // Bounds one connect, and separately the SOCKS5 handshake.
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
    asio::ip::tcp::endpoint target_addr;
    // When present, target_addr is not yet known: the task looks this host and port up before
    // its first connect (a failed or refused lookup is a failed attempt) and keeps the first
    // address for every later one.
    std::optional<std::pair<std::string, std::uint16_t>> resolve_target;
    // Stands in for socket_hook::lookup_host when set.
    std::function<asio::awaitable<
        std::expected<std::vector<asio::ip::tcp::endpoint>, PlatformIoError>>(std::string)>
        lookup;
    // Judges every address the lookup gives: a reason refuses the lookup.
    std::function<std::optional<std::string>(const asio::ip::address&)> refuse_address;
    InterfaceId interface_id = 0;
    std::size_t channel_capacity = kTcpDefaultChannelCapacity;
    std::optional<channel::Sender<InterfaceId>> reconnected_notice;
    std::optional<channel::Sender<InterfaceId>> connected_notice;
    socket_hook::SocketHook socket_hook;
    // Null: steady_reconnect_clock(). Times the pauses and the outage, not the connect limit.
    std::shared_ptr<ReconnectClock> clock;
};

// The pause before attempt `attempt` before its spread: the interval for the first three, then
// doubling, at most `max_backoff`.
std::chrono::nanoseconds tcp_reconnect_base_delay(std::chrono::nanoseconds interval,
                                                  std::chrono::nanoseconds max_backoff,
                                                  std::uint64_t attempt);
// The pause before attempt `attempt` (1, 2, …) after a failure: the interval for the first
// three, then doubling, at most `max_backoff`, spread by ±20 % by a hash of the name and the
// attempt, so clients of one host do not retry in step.
std::chrono::nanoseconds tcp_reconnect_delay(std::chrono::nanoseconds interval,
                                             std::chrono::nanoseconds max_backoff,
                                             std::string_view name, std::uint64_t attempt);

// Starts the client task on `executor` and returns the handle at once (MTU kTcpHwMtu, kind
// TCP, offline, not ready); the first attempt starts right away.
InterfaceHandle spawn_tcp_client(const asio::any_io_executor& executor, TcpClientSettings settings);

// ---- server ----------------------------------------------------------------------------------

struct TcpServerSettings {
    std::optional<std::uint64_t> corrupt_one_in;
    // Given to every connection.
    std::optional<vorlane_core::IfacSettings> ifac;
    std::string name;
    vorlane_core::AnnounceRateSettings announce_rate;
    // Absent: the name resolved to nothing.
    std::optional<std::expected<asio::ip::tcp::endpoint, PlatformIoError>> bind_address;
    std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id;
    std::optional<channel::Sender<InterfaceHandle>> interface_channel;
    std::shared_ptr<driver::InterfaceRegistry> interface_registry;
    std::size_t channel_capacity = kTcpDefaultChannelCapacity;
    InterfaceId interface_id = 0;
    bool accepts_inbound = true;
    std::uint8_t mode = 1;
    // Connections served at once: the section's max_connections.
    std::uint64_t max_connections = kDefaultMaxAcceptedConnections;
    std::uint64_t max_per_source = kMaxConnectionsPerSource;
    // The remote connections of all the node's servers; null: this server's own count.
    RemoteConnectionCount remote_connections;
};

// The source a peer's connections count against on a server: its IPv4 address (also when
// mapped into IPv6), or the /64 of a routed IPv6 address, all of which one host can take at
// will; a link-local or loopback IPv6 address counts alone.
std::string connection_source(const asio::ip::address& peer);

// "TCPServerInterface[Uplink/0.0.0.0:4242]" and "TCPInterface[Client on Uplink/[2001:db8::7]:
// 50122]": an IPv6 address in brackets.
std::string socket_ip_text(const asio::ip::address& address);
std::string tcp_server_display_name(std::string_view name, const asio::ip::tcp::endpoint& local);
std::string tcp_child_display_name(std::string_view server_name,
                                   const asio::ip::tcp::endpoint& peer);

// Binds the listener (SO_REUSEADDR, backlog 128), enters the server in the registry and
// starts the accept loop on `executor`; the bind failure otherwise, with nothing registered.
std::expected<void, PlatformIoError> spawn_tcp_server(const asio::any_io_executor& executor,
                                                      TcpServerSettings settings);

// One accepted connection as an interface: online and ready from the start, MTU kTcpHwMtu,
// kind TCP, named "tcp_server/{peer}", marked accepted; its task runs the connection once,
// then closes the outbound channel and lets go of `ticket`.
InterfaceHandle spawn_tcp_server_child(const asio::any_io_executor& executor, InterfaceId id,
                                       std::string name, TcpStream stream, std::size_t capacity,
                                       std::optional<std::uint64_t> corrupt_one_in,
                                       ConnectionTicket ticket = {});

}  // namespace vorlane_std::interfaces
