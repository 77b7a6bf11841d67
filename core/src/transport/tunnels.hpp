// Tunnels: the synthesis payload a transport sends on a connection that comes and goes, and
// the table in which the receiving transport keeps, per tunnel, the paths it learned over it.
//
// Synthesis payload (176 bytes):
//   public key 64 | interface hash 32 | random hash 16 | Ed25519 signature 64
// The signature covers the first 112 bytes. The tunnel id is SHA-256 over the public key and
// the interface hash, so it names the sender's connection whatever the random hash.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <vector>

#include "core/src/bounded_table.hpp"
#include "core/src/bytes.hpp"
#include "core/src/identity.hpp"
#include "core/src/transport/types.hpp"

namespace vorlane_core {

inline constexpr std::size_t kTunnelSynthesizeSize = 176;
inline constexpr std::size_t kTunnelSignedDataSize = 112;
// Tunnels and the paths kept in them live this long without renewal.
inline constexpr std::uint64_t kTunnelLifetimeMs = 28'800'000;
inline constexpr std::uint64_t kTunnelSweepIntervalMs = 60'000;

using TunnelSynthesizePayload = std::array<std::uint8_t, kTunnelSynthesizeSize>;

struct TunnelSynthesis {
    PublicKeyBytes public_key{};
    Hash32 interface_hash{};
    Hash16 random_hash{};
    Signature signature{};
};

std::array<std::uint8_t, kTunnelSignedDataSize> tunnel_signed_data(const PublicKeyBytes& public_key,
                                                                   const Hash32& interface_hash,
                                                                   const Hash16& random_hash);
// NoPrivateKey when the identity cannot sign.
std::expected<TunnelSynthesizePayload, CryptoError> build_tunnel_synthesize(
    const Identity& identity, const Hash32& interface_hash, const Hash16& random_hash);
// Nothing unless the payload is exactly 176 bytes.
std::optional<TunnelSynthesis> split_tunnel_synthesize(ByteView payload);
TunnelId tunnel_id(ByteView public_key, ByteView interface_hash);

// The tunnel table. Like every table of the node it is bounded: at capacity a new tunnel
// evicts the oldest one (by creation or last renewal) with its paths, and the paths kept
// behind all tunnels together are bounded too, the oldest stored path of any tunnel giving
// way to a new one.
//
// Entries are read through `find` and `for_each` and changed only through the operations
// below, which keep the bounds and the age order.
class TunnelTable {
public:
    // Capacities of 0 behave as 1.
    TunnelTable(std::uint64_t tunnel_capacity, std::uint64_t path_capacity);

    std::size_t size() const { return slots_.size(); }
    bool empty() const { return slots_.empty(); }
    std::uint64_t capacity() const { return tunnel_capacity_; }
    std::uint64_t path_capacity() const { return path_capacity_; }
    // Paths kept behind all tunnels.
    std::size_t path_count() const { return path_age_.size(); }

    const TunnelEntry* find(const TunnelId& id) const;
    bool contains(const TunnelId& id) const { return slots_.contains(id); }
    // Ascending tunnel id.
    template <class F>
    void for_each(F&& f) const {
        for (const auto& [id, slot] : slots_)
            f(id, slot.entry);
    }

    // Makes a tunnel or renews a known one: its interface and expiry are replaced, its paths
    // stay, and it becomes the newest. True when the tunnel is new.
    bool bind(const TunnelId& id, std::optional<InterfaceId> interface, std::uint64_t expires);
    void set_interface(const TunnelId& id, std::optional<InterfaceId> interface);
    void set_expires(const TunnelId& id, std::uint64_t expires);
    // Removes the tunnel and its paths.
    void erase(const TunnelId& id);

    // Stores (or replaces) a path in a known tunnel; the path becomes the newest stored one.
    void store_path(const TunnelId& id, const DestinationHash& destination, TunnelPath path);
    void remove_path(const TunnelId& id, const DestinationHash& destination);

private:
    struct Slot {
        TunnelEntry entry;
        std::uint64_t age = 0;
        std::map<DestinationHash, std::uint64_t> path_ages;
    };
    struct PathKey {
        TunnelId tunnel;
        DestinationHash destination;
    };

    void drop_path_age(Slot& slot, const DestinationHash& destination);

    std::uint64_t tunnel_capacity_;
    std::uint64_t path_capacity_;
    std::uint64_t next_age_ = 0;
    std::map<TunnelId, Slot> slots_;
    std::map<std::uint64_t, TunnelId> tunnel_age_;
    std::map<std::uint64_t, PathKey> path_age_;
};

// The random hashes of the syntheses accepted lately, across all tunnels. A synthesis
// carries no time, so its random hash is all that tells a fresh one from a captured one sent
// again: one found here is a replay. Kept apart from the tunnel entries, a hash is forgotten
// neither when newer syntheses of its tunnel arrive nor when its tunnel is evicted; bounded at
// twice the tunnel capacity, so evicting one takes twice as many signed syntheses as evicting
// every tunnel.
class TunnelReplayFilter {
public:
    explicit TunnelReplayFilter(std::uint64_t tunnel_capacity);

    bool contains(const Hash16& random_hash) const { return seen_.contains(random_hash); }
    // Remembers the hash as the newest; the oldest is forgotten when full.
    void insert(const Hash16& random_hash) { seen_.insert(random_hash, {}); }
    std::size_t size() const { return seen_.size(); }
    std::uint64_t capacity() const { return seen_.capacity(); }

private:
    struct Seen {};
    BoundedTable<Hash16, Seen> seen_;
};

}  // namespace vorlane_core
