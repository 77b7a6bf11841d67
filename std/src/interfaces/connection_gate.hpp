// Admission of the connections remote peers open at will: a TCP server's accepted connections
// and an I2P endpoint's accepted streams. Each becomes an interface of the node with a
// descriptor, channels and a task of its own, so a peer that opens connections without end
// would take the process's descriptors (and with them the node's own files, its local clients
// and its RPC service) and its memory. A server's gate admits a connection only while
//   - the server holds fewer than its `max_connections`,
//   - the connection's source (an IPv4 address, an IPv6 /64, an I2P destination) holds fewer
//     than `per_source` of them, and
//   - the remote connections of all the node's servers together leave
//     kRemoteDescriptorReserve descriptors of the process's limit (half of a limit too low for
//     that) to the rest of the node.
// The server closes a connection past any of these at once; the gate counts it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace vorlane_std::interfaces {

// Connections one server serves at once when its section sets no max_connections.
inline constexpr std::uint64_t kDefaultMaxAcceptedConnections = 1024;
// Connections one source may hold on one server.
inline constexpr std::uint64_t kMaxConnectionsPerSource = 32;
// Descriptors no remote peer may take: room for the local clients (256 at most) and, beyond
// them, for the node's own files, RPC connections and interfaces (128).
inline constexpr std::uint64_t kRemoteDescriptorReserve = 384;

// The most remote connections the node holds at once under `descriptor_limit`: all of it but
// kRemoteDescriptorReserve (but half, under a limit too low for that).
std::uint64_t remote_connection_cap(std::uint64_t descriptor_limit);

// What an accepted connection holds while it lasts: its places in the counts that admitted
// it, given back when it is destroyed (its task ends) or reset. Empty: holds nothing.
class ConnectionTicket {
public:
    ConnectionTicket() = default;
    explicit ConnectionTicket(std::function<void()> release) : release_(std::move(release)) {}
    ConnectionTicket(ConnectionTicket&& other) noexcept : release_(std::move(other.release_)) {
        other.release_ = nullptr;
    }
    ConnectionTicket& operator=(ConnectionTicket&& other) noexcept {
        if (this != &other) {
            reset();
            release_ = std::move(other.release_);
            other.release_ = nullptr;
        }
        return *this;
    }
    ConnectionTicket(const ConnectionTicket&) = delete;
    ConnectionTicket& operator=(const ConnectionTicket&) = delete;
    ~ConnectionTicket() { reset(); }

    void reset() {
        if (!release_) return;
        auto release = std::move(release_);
        release_ = nullptr;
        release();
    }

private:
    std::function<void()> release_;
};

// The remote connections of a whole node, shared by the gates of all its servers.
using RemoteConnectionCount = std::shared_ptr<std::atomic<std::uint64_t>>;

// One server's admission; safe to use from any thread. Copies share one state.
class ConnectionGate {
public:
    // A null `node_wide` gives the gate a count of its own.
    ConnectionGate(std::uint64_t max_connections, std::uint64_t per_source,
                   RemoteConnectionCount node_wide);

    // A ticket for one more connection from `source`, or why it is refused (counted).
    // `descriptor_limit` is the process's limit at this accept.
    std::expected<ConnectionTicket, std::string> admit(const std::string& source,
                                                       std::uint64_t descriptor_limit);
    // Connections held now, and refused since the gate was made.
    std::uint64_t open() const;
    std::uint64_t refused() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vorlane_std::interfaces
