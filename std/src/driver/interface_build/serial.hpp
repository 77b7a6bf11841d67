// The builder of "SerialInterface" sections (the Varkbox radio board), and the reading of the
// serial line settings it shares with the KISS builder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "std/src/driver/interface_build/interface_build.hpp"
#include "std/src/interfaces/serial/serial.hpp"
#include "std/src/interfaces/serial_port.hpp"

namespace vorlane_std::driver {

inline constexpr std::string_view kSerialBuildTarget =
    "vorlane_std::driver::interface_build::serial";

// The line settings of a section: `speed` (default 9600), `databits` 5 to 7 or else 8,
// `parity` by parse_parity, `stopbits` 2 or else 1.
struct SerialLine {
    std::uint32_t speed = 9600;
    std::uint8_t databits = 8;
    interfaces::Parity parity = interfaces::Parity::None;
    std::uint8_t stopbits = 1;
};
SerialLine serial_line(const InterfaceConfig& config);

// "even"/"e" and "odd"/"o", case-folded (no trimming); anything else is no parity.
interfaces::Parity parse_parity(std::string_view text);

// The warning for a pinned preamble that SX127x receivers cannot decode, or none.
std::optional<std::string> check_pinned_preamble(std::string_view name,
                                                 const InterfaceConfig& config);

// The board's radio settings, none without `frequency`. Logs the bandwidth it reprograms.
std::optional<interfaces::serial::SerialRadioSettings> serial_radio_settings(
    const InterfaceConfig& config);

BuildResult serial_builder(vorlane_core::InterfaceId interface_id, const InterfaceConfig& config,
                           const InterfaceBuildContext& context, BackgroundTasks& background_tasks);

}  // namespace vorlane_std::driver
