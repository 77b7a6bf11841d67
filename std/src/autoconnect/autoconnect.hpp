// Auto-connect: outgoing TCP connections to the interfaces other transport instances announce,
// kept without a configuration entry for them.
//
// After each load of the discovered-interface list the driver's discovery job runs one pass
// (autoconnect_discovered). A pass keeps at most `max_interfaces` connections, prefers the
// records the load puts first, gives up connections whose announce disappeared or that stayed
// down for 12 s, and retries endpoints that never came up after a growing pause (12 s doubling
// to 300 s). Only TCP server and backbone records are connected; one host and port is one
// connection whatever names announce it. The driver builds the connection itself: the pass
// reaches it only through AutoconnectContext.
//
// Everything kept here is bounded: entries by `max_interfaces`, back-off records by the
// endpoints of the loaded records (at most the store's 1024), and the I2P warnings by
// kMaxRememberedKeys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/transport/types.hpp"
#include "std/src/discovery/discovery.hpp"

namespace vorlane_std::autoconnect {

using discovery::DiscoveredInterface;
using vorlane_core::Hash32;
using vorlane_core::InterfaceId;

inline constexpr std::string_view kAutoconnectTarget = "vorlane_std::autoconnect";
// An interface seen offline this long at a pass is given up.
inline constexpr double kDownGraceSecs = 12;
// How many keys a remembered-once set holds before it forgets the oldest.
inline constexpr std::size_t kMaxRememberedKeys = 1024;

// SHA-256 of "host:port": one key per host and port, whoever announced it.
using EndpointKey = Hash32;

// A set of keys that remembers at most `cap`, forgetting the oldest insertion first, for
// "say it once" bookkeeping fed by remote records: a forgotten key may be said again.
class BoundedKeySet {
public:
    explicit BoundedKeySet(std::size_t cap = kMaxRememberedKeys) : cap_(cap) {}
    // True when the key was not held (and is now, as the newest).
    bool insert(const Hash32& key);
    bool contains(const Hash32& key) const { return keys_.contains(key); }
    std::size_t size() const { return keys_.size(); }

private:
    std::size_t cap_;
    std::uint64_t next_ = 0;
    std::map<Hash32, std::uint64_t> keys_;
    std::map<std::uint64_t, Hash32> order_;
};

struct AutoconnectEntry {
    // Unix seconds at which the current outage was first seen.
    std::optional<double> down_since;
    InterfaceId handle = 0;
    EndpointKey key{};
    bool ever_up = false;
};

struct AutoconnectBackoff {
    // Unix seconds before which the endpoint is not tried again.
    double retry_at = 0;
    // Failed connections so far, saturating.
    std::uint32_t attempts = 0;
};

struct AutoconnectState {
    explicit AutoconnectState(std::uint64_t max) : max_interfaces(max) {}

    std::uint64_t max_interfaces = 0;
    // In creation order.
    std::vector<AutoconnectEntry> entries;
    std::map<EndpointKey, AutoconnectBackoff> backoff;
    // Discovery hashes of I2P records already reported as not connectable.
    BoundedKeySet warned_i2p;
    // Entries whose interface was online at the last pass.
    std::uint64_t online_count = 0;
};

// What a pass asks of the driver.
class AutoconnectContext {
public:
    virtual ~AutoconnectContext() = default;
    // Unknown handles are offline.
    virtual bool is_interface_online(InterfaceId handle) = 0;
    // The driver stops the interface after the pass.
    virtual void queue_detach(InterfaceId handle) = 0;
    // Builds and hands over a TCP client named `name` to host:port; its id, or none when the
    // driver refused or failed (it says why itself).
    virtual std::optional<InterfaceId> attach_discovered_interface(
        const std::string& name, const std::string& host, std::uint16_t port,
        const DiscoveredInterface& record) = 0;
};

// Host and port of a TCP server or backbone record whose `reachable_on` is a host name or an
// IP literal and whose port is 1 to 65535; none for anything else.
std::optional<std::pair<std::string, std::uint16_t>> autoconnect_endpoint(
    const DiscoveredInterface& record);

// SHA-256 of the host, followed by ":" and the decimal port when one is given.
EndpointKey endpoint_key(std::string_view host, std::optional<std::uint16_t> port);

// 12 s doubling with each failed attempt (0 counting as 1), at most 300 s.
std::uint64_t autoconnect_backoff_delay(std::uint32_t attempts);

// Forgets every entry of that interface, keeping the order of the others.
void remove_interface_entries(AutoconnectState& state, InterfaceId handle);

// Reports an I2P record as not connectable, once per discovery hash.
void warn_i2p_autoconnect_once(AutoconnectState& state, const DiscoveredInterface& record);

// One pass over the records of a load, in their order, at `now` (Unix seconds).
void autoconnect_discovered(AutoconnectState& state, std::span<const DiscoveredInterface> records,
                            AutoconnectContext& context, double now);

}  // namespace vorlane_std::autoconnect
