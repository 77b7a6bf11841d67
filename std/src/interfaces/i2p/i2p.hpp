// The I2P interfaces: HDLC-framed Galden packets over I2P streams that a local router's SAM
// bridge opens.
//
// - run_i2p_stream moves frames over one established stream, writes an empty frame every
//   kI2pKeepalive so the tunnel stays warm, and gives the stream up when nothing has arrived
//   for the idle limit, so that a dead tunnel is rebuilt rather than kept.
// - The client (spawn_i2p_client) keeps one stream open to one configured peer: a session
//   with a fresh transient destination, a name lookup when the peer is a ".i2p" name, a
//   stream, and after any failure a pause of exactly the reconnect interval.
// - The endpoint (spawn_i2p_endpoint) holds a session whose destination lives in a key file,
//   so the node's address stays the same across restarts, and turns every stream it accepts
//   into an interface of its own (spawn_i2p_accepted) handed to the driver. Its gate
//   (connection_gate.hpp) bounds the streams it holds, in all and per peer destination, and
//   leaves descriptors to the rest of the node; a stream past a bound is closed at once. A
//   session under the stored key waits until the bridge has let go of the destination of the
//   last one, in this process or an earlier one (session_note.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/src/ifac.hpp"
#include "core/src/log.hpp"
#include "std/src/channel/queue.hpp"
#include "std/src/interfaces/connection_gate.hpp"
#include "std/src/interfaces/i2p/keys.hpp"
#include "std/src/interfaces/i2p/sam.hpp"
#include "std/src/interfaces/i2p/session_note.hpp"
#include "std/src/interfaces/interfaces.hpp"
#include "std/src/interfaces/reconnect.hpp"
#include "std/src/socket_hook_type.hpp"

namespace vorlane_std::interfaces {

// The largest frame an I2P stream carries.
inline constexpr std::uint32_t kI2pHwMtu = 1064;
// Frames each way per interface when the section names no buffer_size.
inline constexpr std::size_t kI2pDefaultChannelCapacity = 256;
// An empty frame goes out this often on every stream.
inline constexpr std::chrono::seconds kI2pKeepalive{10};
// A stream that has received nothing for this long is given up.
inline constexpr std::chrono::seconds kI2pIdleTimeout{110};
// The pause between tunnel rebuilds when the section names none.
inline constexpr std::chrono::seconds kI2pDefaultReconnect{15};
// The log target of the I2P tasks, looked up once.
const vorlane_core::log::Target& i2p_log();

// How often a stream with idle limit `idle` checks for silence: a tenth of it, at least 1 ms
// and at most 1 s.
std::chrono::nanoseconds i2p_silence_period(std::chrono::nanoseconds idle);

// Moves frames over `stream` until it breaks, a channel ends or nothing has been received for
// `idle_timeout`; then closes the stream. Keepalives are not counted in tx_bytes; a frame is
// counted once it is written whole. `outbound` stays the caller's, with whatever is still
// queued in it. `clock` times the keepalives and the silence checks.
asio::awaitable<void> run_i2p_stream(SamStream& stream, const std::string& name,
                                     channel::Sender<Bytes>& inbound,
                                     channel::Receiver<OutboundFrame>& outbound,
                                     InterfaceStats& stats, std::chrono::nanoseconds idle_timeout,
                                     ReconnectClock& clock);

// ---- client ----------------------------------------------------------------------------------

struct I2pClientSettings {
    std::optional<vorlane_core::IfacSettings> ifac;
    // "i2p_{section id}_to_{peer}".
    std::string name;
    std::string sam_address = std::string(kDefaultSamAddress);
    // An I2P host name or b32 address ending in ".i2p", or a full Base64 destination.
    std::string peer;
    std::chrono::nanoseconds reconnect_interval = kI2pDefaultReconnect;
    std::chrono::nanoseconds reply_timeout = kSamReplyTimeout;
    std::chrono::nanoseconds idle_timeout = kI2pIdleTimeout;
    InterfaceId interface_id = 0;
    // Of both channels; at least 1.
    std::size_t channel_capacity = kI2pDefaultChannelCapacity;
    std::optional<channel::Sender<InterfaceId>> reconnected_notice;
    socket_hook::SocketHook socket_hook;
    bool accepts_inbound = false;
    // Null: steady_reconnect_clock(). The pauses between attempts.
    std::shared_ptr<ReconnectClock> clock;
    // Null: steady_reconnect_clock(). The keepalives and silence checks of each stream.
    std::shared_ptr<ReconnectClock> stream_clock;
};

// Starts the client task on `executor` and returns the handle at once (MTU kI2pHwMtu, kind I2P,
// offline, not ready); the first attempt starts right away.
InterfaceHandle spawn_i2p_client(const asio::any_io_executor& executor, I2pClientSettings settings);

// ---- endpoint --------------------------------------------------------------------------------

struct I2pEndpointSettings {
    // Copied into every accepted stream's handle.
    std::optional<vorlane_core::IfacSettings> ifac;
    std::string sam_address = std::string(kDefaultSamAddress);
    // "i2p_iface_{id}.i2p" in the "i2p" directory of the node's storage.
    std::filesystem::path key_path;
    // "i2p_{section id}"; the prefix of the accepted streams' names.
    std::string name;
    std::chrono::nanoseconds reconnect_interval = kI2pDefaultReconnect;
    std::chrono::nanoseconds reply_timeout = kSamReplyTimeout;
    std::chrono::nanoseconds idle_timeout = kI2pIdleTimeout;
    std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id;
    std::optional<channel::Sender<InterfaceHandle>> interface_channel;
    // Of each accepted stream's two channels; at least 1.
    std::size_t channel_capacity = kI2pDefaultChannelCapacity;
    socket_hook::SocketHook socket_hook;
    bool accepts_inbound = true;
    // Streams served at once (the section's max_connections), and from one peer destination.
    std::uint64_t max_connections = kDefaultMaxAcceptedConnections;
    std::uint64_t max_per_source = kMaxConnectionsPerSource;
    // The remote connections of all the node's servers; null: this endpoint's own count.
    RemoteConnectionCount remote_connections;
    // Null: steady_reconnect_clock(). The pauses between sessions, and the waits for the bridge
    // to release the destination.
    std::shared_ptr<ReconnectClock> clock;
    // Null: steady_reconnect_clock(). Given to every accepted stream; also times the refreshes
    // of the session note.
    std::shared_ptr<ReconnectClock> stream_clock;
    // Null: the system clock. The times the session note holds, which outlive the process.
    std::function<WallClock::time_point()> wall_clock;
};

// Starts the endpoint task on `executor`; it runs until the driver's interface channel closes.
void spawn_i2p_endpoint(const asio::any_io_executor& executor, I2pEndpointSettings settings);

// One accepted stream as an interface: online and ready from the start, MTU kI2pHwMtu, kind
// I2P, marked accepted; its task runs the stream once, then closes the outbound channel and
// lets go of `ticket`.
InterfaceHandle spawn_i2p_accepted(const asio::any_io_executor& executor, InterfaceId id,
                                   std::string name, SamStream stream, std::size_t capacity,
                                   std::optional<vorlane_core::IfacSettings> ifac,
                                   bool accepts_inbound, std::chrono::nanoseconds idle_timeout,
                                   std::shared_ptr<ReconnectClock> clock,
                                   ConnectionTicket ticket = {});

}  // namespace vorlane_std::interfaces
