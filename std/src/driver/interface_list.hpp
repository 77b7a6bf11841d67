// The driver loop's list of running interfaces, and the registries it shares with the RPC
// service and the traffic counter.
//
// The list is ordered: dispatch lends the transport one view per handle in list order, and the
// loop takes inbound frames in rotation from `start`. Each registry is its own tracked mutex;
// none is ever taken while another is held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/transport/types.hpp"
#include "std/src/interfaces/interfaces.hpp"
#include "std/src/sync_ext.hpp"

namespace vorlane_std::driver {

struct InterfaceList {
    std::vector<interfaces::InterfaceHandle> handles;
    // Where the next rotation over the handles begins; below handles.size() (0 when empty).
    std::size_t start = 0;
};

void push_interface_handle(InterfaceList& list, interfaces::InterfaceHandle handle);
// Removes (and so closes) every handle with that id, keeping the order of the others; the
// start position keeps its place modulo the new length. True when any was removed.
bool remove_interface_handles(InterfaceList& list, vorlane_core::InterfaceId id);
// The name of the first handle with that id, else "unknown".
std::string interface_name(const InterfaceList& list, vorlane_core::InterfaceId id);

// The figures of an interface that has no transport entry of its own (a server's listening
// side): the RPC service reports them in place of the transport's.
struct RegistryOnlyFigures {
    std::optional<std::uint64_t> ifac_size = {};
    vorlane_core::AnnounceRateSettings announce_rate = {};
    std::uint64_t bitrate = 0;
    std::uint32_t mtu = 0;
    std::uint8_t mode = 1;
};

// What the RPC service reports of an interface besides its statistics.
struct InterfaceDescription {
    // The server interface that accepted this connection, for accepted connections.
    std::optional<vorlane_core::InterfaceId> parent;
    std::string name;
    std::string short_name;
    std::string type_name;
    // Own byte counts of registry-only interfaces (a server's listening side), to which its
    // retired connections' counts are added.
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
    // Present exactly for registry-only interfaces.
    std::optional<RegistryOnlyFigures> registry_only = {};
    // Listed first in the statistics (the shared-instance server); at most one is.
    bool distinguished = false;
};

using StatisticsRegistry = sync_ext::TrackedMutex<
    std::map<vorlane_core::InterfaceId, std::shared_ptr<interfaces::InterfaceStats>>>;
using InterfaceRegistry =
    sync_ext::TrackedMutex<std::map<vorlane_core::InterfaceId, InterfaceDescription>>;

// An interface has left the node for good: its description goes, its byte counts move to the
// server interface that accepted it (if any), and a departing local client lowers the count of
// connected local clients (never below 0).
void retire_interface(InterfaceRegistry& interfaces, StatisticsRegistry& statistics,
                      std::atomic<std::uint64_t>& local_clients, vorlane_core::InterfaceId id);

}  // namespace vorlane_std::driver
