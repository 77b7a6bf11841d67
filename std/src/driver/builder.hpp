// GaldenNodeBuilder: how an application makes a node. It fills the builder (a plain record of
// settings, every one with the value the daemon starts from) and calls build(), which settles
// the Galden configuration, lets the builder's settings override single keys, starts the
// storage directory, loads or creates the transport identity and the optional discovery
// network identity, and makes the node core and the stopped GaldenNode around it.
//
// The build runs on the caller's thread and shares nothing until it returns. A failed build
// releases what it made; files it already wrote stay, and a file it failed to read is never
// replaced.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/node/config.hpp"
#include "core/src/storage_types.hpp"
#include "std/src/driver/error.hpp"
#include "std/src/driver/node.hpp"
#include "std/src/ini_config/config.hpp"
#include "std/src/socket_hook_type.hpp"

namespace vorlane_std::driver {

// The largest advertised size of an incoming resource a node accepts by default.
inline constexpr std::uint64_t kDefaultMaxIncomingResourceSize = 1048643;

// The node-core settings a builder starts from.
vorlane_core::NodeCoreConfig default_node_core_settings();

class GaldenNodeBuilder {
public:
    // Handed whole to the node core; the build replaces the keepalive interval, the link
    // limit, the management announce interval, the transport switch, the path-table dump, the
    // path choice, the probe responder, remote management and (unless one is given here) the
    // identity with the resolved configuration.
    vorlane_core::NodeCoreConfig node_core = default_node_core_settings();

    std::unique_ptr<NodeHookObject> hook_object;
    // Each, when set, overrides the configuration key of its name.
    std::optional<std::uint64_t> flush_interval_secs;
    std::optional<std::uint64_t> control_channel_capacity;
    std::optional<std::uint64_t> data_channel_capacity;
    std::optional<std::uint64_t> keepalive_interval;
    std::optional<std::uint64_t> autoconnect_discovered_interfaces;
    std::optional<std::uint64_t> discovery_job_interval_secs;
    // A configuration given as a record; when absent, `config_path` is read if it names a
    // file, else the built-in configuration is used.
    std::optional<Config> config;
    // Outer: whether the builder overrides the key at all; inner: the limit, or none.
    std::optional<std::optional<std::uint64_t>> max_links;
    // Appended after the configuration's interfaces.
    std::vector<InterfaceConfig> extra_interfaces;
    std::optional<std::filesystem::path> config_path;
    // The shared-instance name this node serves, when it serves one.
    std::optional<std::string> instance_name;
    socket_hook::SocketHook socket_hook;
    ProcessorSlot processor;
    bool event_channels = true;
    // A library node does not forward other nodes' traffic unless asked to.
    std::optional<bool> enable_transport = false;
    std::optional<bool> shared_instance;
    std::optional<bool> discover_interfaces;

    GaldenNodeBuilder() = default;
    GaldenNodeBuilder(GaldenNodeBuilder&&) = default;
    GaldenNodeBuilder& operator=(GaldenNodeBuilder&&) = default;

    // Taken literally: no "~" expansion; a relative path stays relative to the working
    // directory.
    GaldenNodeBuilder storage_path(std::filesystem::path path) &&;
    // The shared instance to join as a client.
    GaldenNodeBuilder connect_to_shared_instance(std::string_view name) &&;

    std::expected<GaldenNode, DriverError> build() &&;

private:
    std::optional<std::filesystem::path> storage_path_;
    std::optional<std::string> connect_to_shared_instance_;
};

// The table capacities of a configuration: the compact profile when `storage_profile` is
// exactly "compact", else the default one, with each configured cap in its place.
vorlane_core::TableCapacities table_capacities(const GaldenConfig& config);

// The configuration's interfaces in ascending byte order of their names (equal names keep the
// order of their keys), then the extra ones in their order: an interface's position is its id.
std::vector<InterfaceConfig> configured_interfaces(const Config& config,
                                                   const std::vector<InterfaceConfig>& extra);

// Where the discovery network identity file is: a leading "~" component becomes `home` (kept
// when there is none), and a path still relative is taken under the storage directory.
std::filesystem::path network_identity_path(const std::filesystem::path& configured,
                                            const std::filesystem::path& storage_dir,
                                            const char* home);

// Loads the discovery network identity from `path`, creating it (with its parent directories)
// when there is no file. Any failure is logged and gives none: discovery then goes out in the
// clear.
std::optional<vorlane_core::Identity> load_network_identity(const std::filesystem::path& path);

}  // namespace vorlane_std::driver
