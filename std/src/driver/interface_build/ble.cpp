/*
 * Turns a BLEInterface config section into BleSettings and spawns a single BLE interface. It
 * validates the discovery interval, the two peer lists and the role flags first, so a bad section
 * returns a config error before anything starts. The values the log line needs are copied out
 * before the settings are moved into spawn_ble.
 */
#include "std/src/driver/interface_build/ble.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/src/log.hpp"
#include "std/src/interfaces/ble/ble.hpp"

namespace vorlane_std::driver {

namespace ble = interfaces::ble;

namespace {

// A missing list means no peers. A list that fails to parse becomes a config error carrying the
// parser's message.
std::expected<std::vector<ble::BlePeerEntry>, DriverError> peer_entries(
    std::string_view key, const std::optional<std::vector<std::string>>& entries) {
    if (!entries) return std::vector<ble::BlePeerEntry>{};
    auto parsed = ble::parse_ble_peer_entries(key, *entries);
    if (!parsed) return std::unexpected(DriverError::config(ble::to_string(parsed.error())));
    return std::move(*parsed);
}

}  // namespace

BuildResult ble_builder(vorlane_core::InterfaceId interface_id, const InterfaceConfig& config,
                        const InterfaceBuildContext& context, BackgroundTasks&) {
    ble::BleSettings s;
    if (config.discovery_interval) {
        const double seconds = *config.discovery_interval;
        // Written so that NaN fails as well.
        if (!(seconds >= 0 && seconds <= 86400))
            return std::unexpected(DriverError::config(fmt::format(
                "BLEInterface discovery_interval must be between 0 and 86400 seconds, got {}",
                seconds)));
        // Seconds become nanoseconds via duration_cast, which truncates; for example 1.5 gives
        // 1500000000 ns.
        s.discovery_interval = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(seconds));
    }
    auto initiate = peer_entries("initiate_only", config.initiate_only);
    // An error in initiate_only returns before accept_only is even parsed, so only the first bad
    // list is reported.
    if (!initiate) return std::unexpected(std::move(initiate.error()));
    auto accept = peer_entries("accept_only", config.accept_only);
    if (!accept) return std::unexpected(std::move(accept.error()));
    s.initiate_only = std::move(*initiate);
    s.accept_only = std::move(*accept);
    s.adapter = config.device;
    // The defaults for absent keys are 4 links, -85 dBm, and both roles enabled.
    s.max_links = config.max_connections.value_or(4);
    s.min_rssi = config.min_rssi.value_or(-85);
    s.enable_central = config.enable_central.value_or(true);
    s.enable_peripheral = config.enable_peripheral.value_or(true);
    if (!s.enable_central && !s.enable_peripheral)
        return std::unexpected(DriverError::config(
            "BLEInterface with enable_central = no and enable_peripheral = no would neither scan "
            "nor advertise; enable at least one role"));

    // These copies exist because `s` is moved into spawn_ble below, and the log line runs after
    // that.
    const std::string adapter = s.adapter.value_or("default adapter");
    const bool central = s.enable_central;
    const bool peripheral = s.enable_peripheral;
    const std::uint64_t max_links = s.max_links;
    const std::int16_t min_rssi = s.min_rssi;
    const std::string initiate_text = ble::peer_count_text(s.initiate_only.size());
    const std::string accept_text = ble::peer_count_text(s.accept_only.size());

    std::vector<interfaces::InterfaceHandle> handles;
    // The interface is named from its id; for example id 3 gives "ble_3".
    handles.push_back(ble::spawn_ble(context.executor, interface_id,
                                     fmt::format("ble_{}", interface_id), std::move(s),
                                     context.transport_hash.bytes, context.ble_notice));
    VORLANE_LOG(kBleBuildTarget, Info,
                "BLE interface on {} (central={}, peripheral={}, max_links={}, min_rssi={} dBm, "
                "initiate_only={}, accept_only={})",
                adapter, central, peripheral, max_links, min_rssi, initiate_text, accept_text);
    return handles;
}

}  // namespace vorlane_std::driver
