// The interface builder: turns one interface section of the configuration into running
// interfaces. build_interface checks what every kind shares, looks the section's type up in
// one table of builders and hands the section to that kind's builder, which checks its own
// keys before it starts anything: a failed build leaves nothing running.
//
// A kind is added by giving its row in the table (interface_build.cpp) a builder; until then
// the row refuses the section with "interface type {} is not available yet".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "core/src/identity.hpp"
#include "std/src/channel/queue.hpp"
#include "std/src/driver/background_tasks.hpp"
#include "std/src/driver/error.hpp"
#include "std/src/driver/interface_list.hpp"
#include "std/src/driver/loop_handle.hpp"
#include "std/src/driver/shared_counters.hpp"
#include "std/src/ini_config/config.hpp"
#include "std/src/interfaces/connection_gate.hpp"
#include "std/src/interfaces/interfaces.hpp"
#include "std/src/socket_hook_type.hpp"

namespace vorlane_std::driver {

class NodeHookObject;

inline constexpr std::string_view kInterfaceBuildTarget = "vorlane_std::driver::interface_build";

// What the driver lends every builder and spawn function for one start-up.
struct InterfaceBuildContext {
    // The node runtime's executor: every interface task runs there.
    asio::any_io_executor executor{};
    // The application's hook object, lent unchanged; may be null.
    NodeHookObject* hook_object = nullptr;
    // Test setting: corrupt outgoing stream bytes at a rate of one in N.
    std::optional<std::uint64_t> corrupt_one_in{};
    std::optional<std::filesystem::path> storage_path{};
    // Source of the ids of every interface beyond the configured ones (an atomic add of 1; the
    // value before the add is the new id).
    std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id{};
    // Interfaces made at run time (a server's connections) reach the loop here; its closing
    // tells their creators that the loop has gone.
    channel::Sender<interfaces::InterfaceHandle> interface_channel;
    // Ids of interfaces whose link came back after having been up.
    channel::Sender<vorlane_core::InterfaceId> reconnected_notice;
    // Ids of interfaces whose link was just established (the loop synthesizes a tunnel).
    channel::Sender<vorlane_core::InterfaceId> connected_notice;
    // Peers a BLE interface saw come and go.
    channel::Sender<PeerEvent> ble_notice;
    // Where builders and run-time creators describe interfaces for the RPC service.
    std::shared_ptr<InterfaceRegistry> interface_registry{};
    // The connections remote peers hold on all the node's servers at once (connection_gate.hpp).
    interfaces::RemoteConnectionCount remote_connections{};
    std::shared_ptr<SharedCounterList> shared_counters{};
    socket_hook::SocketHook socket_hook{};
    // The node's transport identity hash.
    vorlane_core::IdentityHash transport_hash{};
    // The node core's transport switch, read once under the core lock.
    bool transport_enabled = false;
    // Whether missing announce-rate settings of a server take their defaults.
    bool announce_rate_defaults = false;
};

using BuildResult = std::expected<std::vector<interfaces::InterfaceHandle>, DriverError>;

// One kind's builder: the section, its interface id, the context and the background tasks.
using InterfaceBuilder = BuildResult (*)(vorlane_core::InterfaceId interface_id,
                                         const InterfaceConfig& config,
                                         const InterfaceBuildContext& context,
                                         BackgroundTasks& background_tasks);

// A row of the dispatch table: a configuration type name and its builder, null while the kind
// is not available.
struct BuilderRow {
    std::string_view type;
    InterfaceBuilder builder;
};

// The table build_interface dispatches on, in its order.
std::span<const BuilderRow> builder_table();

// Builds the section: success with the handles to register (none for an unknown type, which
// is only warned about, or a kind whose interfaces reach the loop later), or the failure that
// ends the node's start-up.
BuildResult build_interface(vorlane_core::InterfaceId interface_id, const InterfaceConfig& config,
                            const InterfaceBuildContext& context,
                            BackgroundTasks& background_tasks);

// The capacity of each of an interface's two frame channels: `buffer_size`, else the kind's
// default. build_interface has refused 0 before any builder runs.
std::size_t channel_capacity(const InterfaceConfig& config, std::size_t kind_default);

}  // namespace vorlane_std::driver
