#include "std/src/driver/interface_build/interface_build.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/src/log.hpp"
#include "std/src/driver/interface_build/auto.hpp"
#include "std/src/driver/interface_build/ble.hpp"
#include "std/src/driver/interface_build/ermo.hpp"
#include "std/src/driver/interface_build/i2p.hpp"
#include "std/src/driver/interface_build/kiss.hpp"
#include "std/src/driver/interface_build/pipe.hpp"
#include "std/src/driver/interface_build/serial.hpp"
#include "std/src/driver/interface_build/tcp.hpp"
#include "std/src/driver/interface_build/udp.hpp"

namespace vorlane_std::driver {

namespace {

// One row per configuration type name, compared exactly (case matters, no trimming). The
// reader has already rewritten the backbone names to their TCP ones.
constexpr std::array<BuilderRow, 12> kBuilders{{
    {"TCPClientInterface", tcp_client_builder},
    {"TCPServerInterface", tcp_server_builder},
    {"UDPInterface", udp_builder},
    {"ErmoInterface", ermo_builder},
    {"ErmoMultiInterface", ermo_multi_builder},
    {"SerialInterface", serial_builder},
    {"KISSInterface", kiss_builder},
    {"AX25KISSInterface", kiss_builder},
    {"BLEInterface", ble_builder},
    {"PipeInterface", pipe_builder},
    {"AutoInterface", auto_builder},
    {"I2PInterface", i2p_builder},
}};

// The test knob that drops frames straight from their sender reads the hop count at a fixed
// offset, so it only makes sense on the radio kinds and never under an access code.
std::expected<void, DriverError> check_direct_ingress_knob(const InterfaceConfig& config) {
    if (!config.test_drop_direct_ingress) return {};
    if (config.type != "ErmoInterface" && config.type != "SerialInterface")
        return std::unexpected(DriverError::config(fmt::format(
            "interface '{}': test_drop_direct_ingress is only supported on ErmoInterface and "
            "SerialInterface, not {}",
            config.name, config.type)));
    if (config.networkname || config.passphrase)
        return std::unexpected(DriverError::config(fmt::format(
            "interface '{}': test_drop_direct_ingress is incompatible with IFAC "
            "(networkname/passphrase): IFAC prepends material before the flags byte, so the wire "
            "hops byte is no longer at raw[1]; remove the IFAC keys or the test knob",
            config.name)));
    return {};
}

}  // namespace

std::span<const BuilderRow> builder_table() {
    return kBuilders;
}

BuildResult build_interface(vorlane_core::InterfaceId interface_id, const InterfaceConfig& config,
                            const InterfaceBuildContext& context,
                            BackgroundTasks& background_tasks) {
    if (auto knob = check_direct_ingress_knob(config); !knob)
        return std::unexpected(std::move(knob.error()));
    const auto row = std::ranges::find(kBuilders, std::string_view(config.type), &BuilderRow::type);
    if (row == kBuilders.end()) {
        VORLANE_LOG(kInterfaceBuildTarget, Warn, "Unknown interface type: {}", config.type);
        return std::vector<interfaces::InterfaceHandle>{};
    }
    if (!row->builder)
        return std::unexpected(DriverError::config(
            fmt::format("interface type {} is not available yet", config.type)));
    // A channel without a slot could never carry a frame.
    if (config.buffer_size == 0u)
        return std::unexpected(DriverError::config(
            fmt::format("interface '{}': buffer_size must be at least 1", config.name)));
    return row->builder(interface_id, config, context, background_tasks);
}

std::size_t channel_capacity(const InterfaceConfig& config, std::size_t kind_default) {
    return static_cast<std::size_t>(
        std::max<std::uint64_t>(config.buffer_size.value_or(kind_default), 1));
}

}  // namespace vorlane_std::driver
