// Bringing an opened Ermo port into a known state before any packet traffic: detection, the
// firmware check, the radio parameters checked against the radio rules and written in one
// burst, and (one radio per device) the modem's confirmations compared with the request.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/src/display.hpp"
#include "core/src/ermo/radio.hpp"
#include "std/src/channel/queue.hpp"
#include "std/src/interfaces/ermo/timings.hpp"
#include "std/src/interfaces/interfaces.hpp"
#include "std/src/interfaces/serial_port.hpp"

namespace vorlane_std::interfaces::ermo {

// The radio block of one Ermo radio or vport.
struct ErmoRadioConfig {
    std::optional<std::uint16_t> st_alock;
    std::optional<std::uint16_t> lt_alock;
    std::uint32_t frequency = 0;
    std::uint32_t bandwidth = 0;
    // The configuration gave no TX power; the radio rules filled it in.
    bool txpower_defaulted = false;
    std::uint8_t txpower = 0;
    std::uint8_t sf = 0;
    std::uint8_t cr = 0;
};

// One sub-interface of a multi-port device, in configuration order.
struct ErmoVportConfig {
    std::string name;
    channel::Sender<Bytes> inbound;
    std::shared_ptr<InterfaceStats> stats;
    InterfaceId interface_id = 0;
    ErmoRadioConfig radio;
    bool outgoing = true;
    std::uint8_t vport_index = 0;
};

// What detection learnt. Platform and MCU are passed on; nothing is decided on them.
struct ErmoDetectInfo {
    bool detected = false;
    bool firmware_present = false;
    std::uint8_t firmware_major = 0;
    std::uint8_t firmware_minor = 0;
    bool platform_present = false;
    std::uint8_t platform = 0;
    bool mcu_present = false;
    std::uint8_t mcu = 0;
    friend bool operator==(const ErmoDetectInfo&, const ErmoDetectInfo&) = default;
};

inline constexpr std::uint8_t kMinFirmwareMajor = 1;
inline constexpr std::uint8_t kMinFirmwareMinor = 52;

struct ErmoError {
    enum class Kind : std::uint8_t { Serial, NotDetected, FirmwareTooOld, ConfigMismatch };
    Kind kind = Kind::NotDetected;
    // Serial: the failure's text; ConfigMismatch: what did not match.
    std::string text;
    std::uint8_t major = 0;
    std::uint8_t minor = 0;

    static ErmoError serial(std::string text) { return {Kind::Serial, std::move(text)}; }
    static ErmoError not_detected() { return {Kind::NotDetected, {}}; }
    static ErmoError firmware_too_old(std::uint8_t major, std::uint8_t minor) {
        return {Kind::FirmwareTooOld, {}, major, minor};
    }
    static ErmoError config_mismatch(std::string text) {
        return {Kind::ConfigMismatch, std::move(text)};
    }
    // A radio parameter error becomes a mismatch carrying its text; no error stays none.
    static std::optional<ErmoError> from_radio_params(
        const std::expected<void, vorlane_core::ermo::RadioParamError>& result);

    friend bool operator==(const ErmoError&, const ErmoError&) = default;
};

std::string to_string(const ErmoError& e);
// The variant's name.
std::string_view debug_string(const ErmoError& e);

// Detects and configures one radio, with read-back of every parameter. Lasts about 2.75 s
// with the default timings. The port stays open either way.
asio::awaitable<std::expected<ErmoDetectInfo, ErmoError>> ermo_configure(ByteStream& port,
                                                                         std::string name,
                                                                         ErmoRadioConfig radio,
                                                                         ErmoTimings timings = {});

// Detects a multi-port device and configures each vport through the select-interface
// prefix, without read-back. About 700 ms with the default timings.
asio::awaitable<std::expected<ErmoDetectInfo, ErmoError>> ermo_configure_multi(
    ByteStream& port, std::string name, const std::vector<ErmoVportConfig>& vports,
    ErmoTimings timings = {});

}  // namespace vorlane_std::interfaces::ermo

VORLANE_DISPLAY_FORMATTER(vorlane_std::interfaces::ermo::ErmoError);
