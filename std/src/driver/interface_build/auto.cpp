/*
 * Turns an AutoInterface config section into orchestrator settings and starts it. Only the keys
 * present in the section override the settings' defaults. An unknown multicast address type or a
 * discovery port of 65535 rejects the section before anything starts. The running orchestrator is
 * stopped through the closure pushed onto background_tasks, and the peers it finds arrive over the
 * interface channel rather than as returned handles.
 */
#include "std/src/driver/interface_build/auto.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/src/log.hpp"
#include "std/src/interfaces/auto_interface/orchestrator.hpp"

namespace vorlane_std::driver {

namespace ai = interfaces::auto_interface;

BuildResult auto_builder(vorlane_core::InterfaceId, const InterfaceConfig& config,
                         const InterfaceBuildContext& context, BackgroundTasks& background_tasks) {
    ai::AutoInterfaceSettings settings;
    // When the key is absent, the settings keep their default multicast address type.
    if (config.multicast_address_type) {
        const auto type = ai::parse_multicast_address_type(*config.multicast_address_type);
        if (!type)
            return std::unexpected(DriverError::config(fmt::format(
                "interface '{}': unknown multicast_address_type '{}' (expected 'temporary' or "
                "'permanent')",
                config.name, *config.multicast_address_type)));
        settings.multicast_address_type = *type;
    }
    if (config.group_id) settings.group_id = *config.group_id;
    if (config.discovery_scope) settings.discovery_scope = *config.discovery_scope;
    // The device lists are copied as they stand, even when empty.
    settings.devices = config.devices;
    settings.ignored_devices = config.ignored_devices;
    if (config.discovery_port) settings.discovery_port = *config.discovery_port;
    if (config.data_port) settings.data_port = *config.data_port;
    if (config.multicast_loopback) settings.multicast_loopback = *config.multicast_loopback;
    // Unicast discovery listens on the next port up, which 65535 does not have.
    if (settings.discovery_port == 65535)
        return std::unexpected(DriverError::config(
            fmt::format("interface '{}': discovery_port 65535 leaves no port for unicast discovery",
                        config.name)));
    // The ports and the type are copied before the settings are moved into the spawn call, because
    // the log line below runs after that move.
    const auto ports = std::pair(settings.discovery_port, settings.data_port);
    const auto type = settings.multicast_address_type;
    auto run = ai::spawn_auto_interface(context.executor, context.next_interface_id,
                                        context.interface_channel, std::move(settings));
    // The stop handle keeps the peer-count receiver with it: the count lives as long as the
    // orchestrator may publish it.
    sync_ext::lock_or_recover(background_tasks)
        ->push_back([stop = std::move(run.stop), count = std::move(run.peer_count)] { stop(); });
    VORLANE_LOG(kAutoBuildTarget, Info,
                "AutoInterface: starting orchestrator (discovery_port={}, data_port={}, "
                "multicast_address_type={})",
                ports.first, ports.second, ai::display_name(type));
    // An empty list is a successful build: the orchestrator reports each peer interface itself.
    return std::vector<interfaces::InterfaceHandle>{};
}

}  // namespace vorlane_std::driver
