// The RPC server of a shared instance: a listener on the abstract socket "gns/{}/rpc", an
// accept loop, and one short-lived task per connection that authenticates the peer, takes one
// request, answers it under the node-core lock and closes.
//
// Everything runs on the executor it is given (the node's runtime, one worker thread); only
// the dispatch holds the node-core lock, never across a read or a write. Bounds the protocol
// itself lacks: at most `max_connections` connections at once (the listener stops accepting
// at the cap, so later clients wait in the backlog), a short deadline for the handshake and a
// longer one for handshake plus request, after which the connection is closed, and a growing
// pause after failed accepts.
//
// Any local program may connect, and only the key decides what it may do; but a connection
// holds its slot until the handshake fails. So that other users of the host cannot keep the
// node's own user (the same uid as the node's, or root, as the kernel reports the peer) waiting,
// some slots are kept for that user alone, and a connection of any other user that would pass
// its share of slots, or its user's count of connections still in their handshake, is closed
// as soon as it is accepted.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "std/src/platform_io_error.hpp"
#include "std/src/rpc/dispatch.hpp"
#include "std/src/rpc/handshake.hpp"

namespace vorlane_std::rpc {

inline constexpr std::string_view kRpcTarget = "vorlane_std::rpc";

struct RpcServerLimits {
    std::size_t max_connections = 32;
    // Of those, the slots only the node's own user may take.
    std::size_t owner_reserved = 8;
    // Connections of one other user still in their handshake.
    std::size_t handshakes_per_uid = 4;
    // From the accept to the handshake done; never past the request deadline.
    std::chrono::milliseconds handshake_deadline{3'000};
    // From the accept to the request read whole.
    std::chrono::milliseconds request_deadline{10'000};
};

class RpcServer {
public:
    // Listens on "gns/{instance}/rpc" and spawns the accept loop on `executor`; returns as
    // soon as the listener is bound. The key is copied; the caller's copy stays its own.
    static std::expected<std::shared_ptr<RpcServer>, PlatformIoError> bind(
        asio::any_io_executor executor, std::string_view instance, const RpcAuthKey& key,
        RpcContext context, RpcServerLimits limits = {});
    // The same on a socket name of the caller's choosing.
    static std::expected<std::shared_ptr<RpcServer>, PlatformIoError> bind_name(
        asio::any_io_executor executor, std::string socket_name, const RpcAuthKey& key,
        RpcContext context, RpcServerLimits limits = {});

    ~RpcServer();
    RpcServer(const RpcServer&) = delete;
    RpcServer& operator=(const RpcServer&) = delete;

    const std::string& socket_name() const;
    // Connection tasks alive now.
    std::size_t active_connections() const;
    // Stops accepting and closes the listener; running connections finish on their own. Call
    // on the executor's thread, or while nothing runs the executor.
    void close();

    struct State;

private:
    explicit RpcServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace vorlane_std::rpc
