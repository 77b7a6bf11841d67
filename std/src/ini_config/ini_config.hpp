// Finding and loading a Galden configuration: the configuration directory, the checks made on
// every configuration read, and the steps both readers share.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "std/src/ini_config/config.hpp"

namespace vorlane_std {

inline constexpr std::string_view kIniConfigTarget = "vorlane_std::ini_config";

// The smallest accepted `mgmt_announce_interval_secs`.
inline constexpr std::uint64_t MGMT_ANNOUNCE_FLOOR_SECS = 5;
// The smallest accepted `flush_interval_secs`: below it the node would rewrite its tables
// back to back.
inline constexpr std::uint64_t FLUSH_INTERVAL_FLOOR_SECS = 1;
// An interface access code is the tail of a 64-byte signature.
inline constexpr std::uint64_t IFAC_SIZE_MAX = 64;

// The interface types the INI reader keeps, compared exactly.
inline constexpr std::array<std::string_view, 12> SUPPORTED_INTERFACE_TYPES = {
    "TCPClientInterface", "TCPServerInterface", "UDPInterface",       "I2PInterface",
    "BLEInterface",       "AutoInterface",      "PipeInterface",      "KISSInterface",
    "AX25KISSInterface",  "ErmoInterface",      "ErmoMultiInterface", "SerialInterface",
};

inline constexpr std::string_view kSystemConfigDir = "/etc/galden";

// The Galden configuration directory to use when none is given: `system_dir` when it holds a
// regular file "config", else ".config/galden" under the home directory when that holds one,
// else ".galden" under the home directory. The home directory is `HOME`, or, when that is unset
// or empty, the password-database home of the process's user; with neither, `system_dir` is
// the answer. The working directory is never searched.
std::filesystem::path default_config_dir(
    const std::filesystem::path& system_dir = std::filesystem::path(kSystemConfigDir));

// Nothing when `secs` is at least MGMT_ANNOUNCE_FLOOR_SECS, else the message naming both.
std::expected<void, std::string> check_mgmt_announce_floor(std::uint64_t secs);

// The limits every configuration must keep, whichever reader made it: the management announce
// and flush floors, `ifac_size` within 1..64, and announce caps and airtime limits that are
// finite and not negative. The first breach found, as a message.
std::expected<void, std::string> check_config_limits(const Config& config);

// The entries whose type is one of SUPPORTED_INTERFACE_TYPES; every other entry is dropped
// with a warning.
std::map<std::string, InterfaceConfig> retain_supported_interfaces(
    const std::map<std::string, InterfaceConfig>& interfaces);

// Gives every discoverable interface without a mode one: "access_point" for the Ermo radio
// types, "gateway" for the rest. A second run changes nothing.
void apply_default_interface_modes(std::map<std::string, InterfaceConfig>& interfaces);

// True when `text` is "hops_and_loss" with ASCII letters in any case. The INI reader trims the
// value first.
bool is_hops_and_loss(std::string_view text);

}  // namespace vorlane_std
