// The local interface: Galden packets between the processes of one host over the shared
// instance's packet socket, one HDLC frame per packet. Every connection is an interface of the
// node like any other, with an InterfaceHandle whose channels the driver loop holds.
//
// Three kinds of task do the work, all on the node's runtime:
// - a connection moves frames both ways until the stream or one of its channels ends;
// - the client keeps a node attached to a shared instance: when the instance goes away it
//   reconnects with a growing pause, keeping the interface's id, handle and channels;
// - the server's accept task turns each accepted connection into a new interface and hands its
//   handle to the loop.
//
// Bounds the wire itself lacks: a frame longer than kLocalHwMtu is dropped whole (the next one
// still arrives); a connection holds at most kLocalMaxQueuedInbound bytes of frames the loop
// has not taken yet and stops reading its socket until there is room again; an accept that
// keeps failing (out of descriptors) is retried after a growing pause, with one warning per run
// of failures, instead of spinning the node's thread; the server serves a bounded number of
// clients at once, leaving descriptors for the node's own files, RPC and interfaces, and closes
// any connection past that at once; of those places, other users than the node's own (the
// same uid, or root, as the kernel reports the peer) may not take the last few, so that they
// can never lock the node's own programs out; and the lines each connection and each refusal
// would log are rate-limited, since any program of the host can cause them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "std/src/channel/queue.hpp"
#include "std/src/driver/interface_list.hpp"
#include "std/src/interfaces/connection_gate.hpp"
#include "std/src/interfaces/interfaces.hpp"
#include "std/src/interfaces/reconnect.hpp"
#include "std/src/shared_instance/async_socket.hpp"

namespace vorlane_std::shared_instance {

inline constexpr std::string_view kLocalTarget = "vorlane_std::interfaces::local";
// The largest frame a connection accepts, and the MTU its interfaces declare.
inline constexpr std::uint32_t kLocalHwMtu = 262'144;
inline constexpr std::size_t kLocalReadLen = 2000;
// Frames received but not yet taken by the loop, per connection.
inline constexpr std::size_t kLocalMaxQueuedInbound = 8 * 1024 * 1024;
// The interface kind code of every local interface.
inline constexpr std::uint8_t kLocalInterfaceKind =
    interfaces::kind_code(interfaces::InterfaceKind::Local);
// Frames each way per connection, as the node's start-up sizes the channels.
inline constexpr std::size_t kLocalFrameChannelCapacity = 4096;
// Local clients served at once by default: well below the usual 1,024-descriptor limit.
inline constexpr std::uint64_t kLocalMaxClients = 256;
// Descriptors no local client may take: the node's own files, RPC connections and interfaces.
inline constexpr std::uint64_t kLocalDescriptorReserve = 128;
// Of the clients served at once, the places only the node's own user may take.
inline constexpr std::uint64_t kLocalOwnerReserved = 8;
inline constexpr std::chrono::milliseconds kReconnectFirstDelay{250};
inline constexpr std::chrono::milliseconds kReconnectLongestDelay{8000};

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

using interfaces::format_elapsed;
using interfaces::reconnect_failure_warns;
using interfaces::ReconnectClock;
using interfaces::steady_reconnect_clock;

// The pause before reconnection attempt `attempt` (1, 2, …): `first` for the first three,
// then doubling, never above `longest`.
std::chrono::nanoseconds reconnect_delay(std::uint64_t attempt, std::chrono::nanoseconds first,
                                         std::chrono::nanoseconds longest);
// A connection the server accepted: creates its channels (`capacity` frames each way, at
// least 1) and its statistics record (online), starts its task on `executor` and returns the
// handle: MTU kLocalHwMtu, kind 6, ingress control off, no bitrate, no access code. When the
// connection ends the outbound channel is closed, so the node's next send reports Closed and
// the loop, on finding the inbound channel closed, detaches the interface. The task holds
// `ticket` until then.
interfaces::InterfaceHandle spawn_local_connection(const asio::any_io_executor& executor,
                                                   interfaces::InterfaceId id, std::string name,
                                                   LocalStream stream, std::size_t capacity,
                                                   interfaces::ConnectionTicket ticket = {});

// A node attached to a shared instance over an already connected stream.
struct LocalClientSettings {
    interfaces::InterfaceId interface_id = 0;
    // The interface's name ("LocalClient[{instance}]" as the start-up names it).
    std::string name;
    // The packet socket to reconnect to.
    std::string socket_name;
    std::chrono::nanoseconds first_delay = kReconnectFirstDelay;
    std::chrono::nanoseconds longest_delay = kReconnectLongestDelay;
    std::size_t capacity = kLocalFrameChannelCapacity;
    // The loop's channels told (without waiting) when the instance comes back or is lost.
    std::optional<channel::Sender<interfaces::InterfaceId>> reconnected;
    std::optional<channel::Sender<interfaces::InterfaceId>> shared_instance_lost;
    // Null: steady_reconnect_clock().
    std::shared_ptr<ReconnectClock> clock;
};

// Creates the client interface's channels and statistics record (online), starts the client
// task on `executor` and returns the handle (MTU kLocalHwMtu, kind 6). The task reconnects
// whenever the instance goes away and ends only once the loop has let go of the interface.
interfaces::InterfaceHandle spawn_local_client(const asio::any_io_executor& executor,
                                               LocalStream stream, LocalClientSettings settings);

// The serving side of a shared instance.
struct LocalServerSettings {
    std::string socket_name;
    // The server interface's own id: the parent of every connection it accepts.
    interfaces::InterfaceId server_id = 0;
    // The node's next-interface-id counter; each accepted connection takes the next id.
    Counter next_interface_id;
    // Local clients connected now: k of the next connection's name; the loop lowers it when
    // such an interface leaves (driver::retire_interface).
    Counter local_clients;
    // Where each accepted connection's handle goes; its closing ends the accept task.
    channel::Sender<interfaces::InterfaceHandle> new_interface;
    std::shared_ptr<driver::InterfaceRegistry> interfaces;
    std::size_t capacity = kLocalFrameChannelCapacity;
    // With local_client_cap against the descriptor limit of the moment of each accept.
    std::uint64_t max_clients = kLocalMaxClients;
    // Of those, the places other users' connections may not take.
    std::uint64_t owner_reserved = kLocalOwnerReserved;
};

// Starts the accept task on the listener's executor. It ends, closing the listener, when the
// new-interface channel closes.
void spawn_local_server(LocalAcceptor listener, LocalServerSettings settings);

// The most local clients served at once: `configured`, lowered so that kLocalDescriptorReserve
// of the process's `descriptor_limit` stay free for the node (a quarter of a limit too low for
// that).
std::uint64_t local_client_cap(std::uint64_t configured, std::uint64_t descriptor_limit);

// The registry description of the k-th local client of `socket_name`; its short name holds a
// zero byte ("{k}@\0{socket name}").
driver::InterfaceDescription local_client_description(std::uint64_t k, std::string_view socket_name,
                                                      interfaces::InterfaceId server_id);

}  // namespace vorlane_std::shared_instance
