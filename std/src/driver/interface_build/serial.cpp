/*
 * Reads a SerialInterface section into serial line settings and, when a frequency is given, LoRa
 * radio settings, then starts the interface. serial_builder logs warnings for an EU868 band-gap
 * overlap and an undecodable pinned preamble. It then refuses an out-of-range frequency, a
 * negative configured power or parameters that validate_radio_params rejects. Only after all these
 * checks does it spawn the interface and stamp the handle's bitrate.
 */
#include "std/src/driver/interface_build/serial.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/src/ermo/radio.hpp"
#include "core/src/log.hpp"

namespace vorlane_std::driver {

namespace ermo = vorlane_core::ermo;

namespace {

// Used only as the top of the range quoted in the negative tx_power error message.
constexpr int kMaxTxPower = 37;
// SX127x receivers stop decoding longer preambles than this, measured on the rig.
constexpr std::uint32_t kSx127xPreambleSymbols = 20;
// check_pinned_preamble compares a pin's airtime against this limit; the symbol count above it is
// only quoted in the warning text.
constexpr std::uint64_t kSx127xPreambleMs = 164;

// The board takes the SX1262 values of the narrow bandwidths; other values stay.
std::uint32_t normalise_bandwidth(std::uint32_t bandwidth) {
    switch (bandwidth) {
        case 7800:
            return 7810;
        case 10400:
            return 10420;
        case 15600:
            return 15630;
        case 20800:
            return 20830;
        case 41700:
            return 41670;
        default:
            return bandwidth;
    }
}

// The same bandwidth in the spelling of the LoRa bandwidth list: the board's values of the
// narrow bandwidths stand for the listed ones, so a section may give either.
std::uint32_t lora_spelling(std::uint32_t bandwidth) {
    // This is the exact inverse of normalise_bandwidth on the same five values, so validation sees
    // 7800 whether the section wrote 7800 or 7810.
    switch (bandwidth) {
        case 7810:
            return 7800;
        case 10420:
            return 10400;
        case 15630:
            return 15600;
        case 20830:
            return 20800;
        case 41670:
            return 41700;
        default:
            return bandwidth;
    }
}

// Converts percent to hundredths of a percent, truncating: 1.5 gives 150 and 0.004 gives 0.
// Anything at or above 655.35 saturates at 65535, so the cast never overflows.
std::uint16_t airtime_limit_hundredths(double percent) {
    const double scaled = percent * 100.0;
    if (!(scaled > 0)) return 0;  // also NaN
    if (scaled >= 65535.0) return 65535;
    return static_cast<std::uint16_t>(scaled);
}

}  // namespace

SerialLine serial_line(const InterfaceConfig& config) {
    SerialLine line;
    line.speed = config.speed.value_or(9600);
    const std::uint8_t databits = config.databits.value_or(8);
    line.databits = databits >= 5 && databits <= 7 ? databits : 8;
    line.parity = parse_parity(config.parity.value_or(""));
    line.stopbits = config.stopbits == std::uint8_t{2} ? 2 : 1;
    return line;
}

interfaces::Parity parse_parity(std::string_view text) {
    std::string lower(text);
    // Case folding is done by hand and for ASCII only, so it does not depend on the locale. Taking
    // unsigned char keeps bytes above 127 from going negative.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    if (lower == "even" || lower == "e") return interfaces::Parity::Even;
    if (lower == "odd" || lower == "o") return interfaces::Parity::Odd;
    return interfaces::Parity::None;
}

std::optional<std::string> check_pinned_preamble(std::string_view name,
                                                 const InterfaceConfig& config) {
    // Only a section that has a frequency and an explicit preamble_symbols pin can warn; derived
    // preambles are never checked here.
    if (!config.frequency || !config.preamble_symbols) return std::nullopt;
    const std::uint32_t bandwidth = config.bandwidth.value_or(125000);
    const std::uint8_t sf = config.spreading_factor.value_or(8);
    const std::uint8_t cr = config.coding_rate.value_or(5);
    const std::uint64_t pinned = *config.preamble_symbols;
    // Pins of at most 20 symbols pass at once. A zero bandwidth, or a spreading factor outside 1
    // to 12, is skipped to avoid a division by zero and an oversized shift.
    if (pinned < 21 || bandwidth == 0 || sf < 1 || sf > 12) return std::nullopt;
    // Each symbol lasts 2^sf / bandwidth seconds. For example, 32 symbols at SF10/BW125000 gives
    // 32*1024*1000/125000 = 262 ms, which is at least 164, so a warning is issued.
    const std::uint64_t ms = pinned * (std::uint64_t{1} << sf) * 1000 / bandwidth;
    if (ms < kSx127xPreambleMs) return std::nullopt;
    return fmt::format(
        "{}: preamble_symbols = {} is pinned, {} ms on air at SF{}/BW{}. Measured on the rig, "
        "SX127x receivers stop decoding above ~{} symbols (~{} ms) at this bandwidth: every Ermo "
        "and any other SX127x peer will lose all frames from this interface silently and "
        "one-way, while their own frames still arrive here. Keep the pin only for a mesh of "
        "SX126x receivers; removing it derives {} symbols, which every peer receives.",
        name, pinned, ms, sf, bandwidth, kSx127xPreambleSymbols, kSx127xPreambleMs,
        ermo::lora_preamble_symbols(sf, cr, bandwidth));
}

std::optional<interfaces::serial::SerialRadioSettings> serial_radio_settings(
    const InterfaceConfig& config) {
    // Without a frequency there are no radio settings, and serial_builder then skips every radio
    // check and keeps the baud rate as the bitrate.
    if (!config.frequency) return std::nullopt;
    interfaces::serial::SerialRadioSettings r;
    const std::uint64_t frequency = *config.frequency;
    // Clamped so that the settings can be built at all. serial_builder still refuses such a
    // frequency, and the EU868 helpers below receive the unclamped 64-bit value.
    r.frequency = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(frequency, std::numeric_limits<std::uint32_t>::max()));
    const std::uint32_t configured = config.bandwidth.value_or(125000);
    r.bandwidth = normalise_bandwidth(configured);
    if (r.bandwidth != configured)
        VORLANE_LOG(kSerialBuildTarget, Info,
                    "SerialInterface: bandwidth {} Hz is the SX127x spelling of the SX1262's {} Hz "
                    "— the same register on both parts; programming {} Hz, which the Varkbox "
                    "accepts",
                    configured, r.bandwidth, r.bandwidth);
    r.spreading_factor = config.spreading_factor.value_or(8);
    r.coding_rate = config.coding_rate.value_or(5);
    // A derived preamble uses the normalised bandwidth, whereas check_pinned_preamble works from
    // the bandwidth as configured.
    r.preamble_symbols = config.preamble_symbols.value_or(
        ermo::lora_preamble_symbols(r.spreading_factor, r.coding_rate, r.bandwidth));
    std::optional<std::uint16_t> limit;
    // Without airtime_limit_long, eu868_duty_cycle_limit receives no limit and has only the
    // frequency to go on.
    if (config.airtime_limit_long) limit = airtime_limit_hundredths(*config.airtime_limit_long);
    r.duty_cycle_limit = ermo::eu868_duty_cycle_limit(frequency, limit);
    // resolve_tx_power is told whether a power was configured, so an absent value is kept distinct
    // from an explicit 0.
    const std::int8_t power =
        ermo::resolve_tx_power(config.tx_power.has_value(), config.tx_power.value_or(0), frequency);
    r.tx_power = static_cast<std::uint8_t>(power);
    r.csma_enabled = config.csma_enabled.value_or(true);
    return r;
}

BuildResult serial_builder(vorlane_core::InterfaceId interface_id, const InterfaceConfig& config,
                           const InterfaceBuildContext& context, BackgroundTasks&) {
    if (!config.port) return std::unexpected(DriverError::config("SerialInterface requires port"));
    const SerialLine line = serial_line(config);
    const std::string name = fmt::format("serial_{}", interface_id);
    // This check only warns, and it uses the configured, unnormalised bandwidth.
    if (config.frequency) {
        if (const auto gap =
                ermo::eu868_gap_overlap(*config.frequency, config.bandwidth.value_or(125000)))
            VORLANE_LOG(kSerialBuildTarget, Warn,
                        "SerialInterface: frequency {} Hz with bandwidth {} Hz overlaps the {} "
                        "band, where ERC 70-03 permits only <= 25 kHz channel spacing; choose a "
                        "centre frequency whose signal fits a listed sub-band",
                        *config.frequency, config.bandwidth.value_or(125000), *gap);
    }
    if (const auto warning = check_pinned_preamble(name, config))
        VORLANE_LOG(kSerialBuildTarget, Warn, "{}", *warning);

    // The baud rate is the fallback bitrate; a radio replaces it with the LoRa bitrate unless
    // lora_bitrate returns 0.
    std::uint64_t bitrate = line.speed;
    const auto radio = serial_radio_settings(config);
    if (radio) {
        if (const std::uint64_t raw =
                ermo::lora_bitrate(radio->bandwidth, radio->spreading_factor, radio->coding_rate);
            raw != 0)
            bitrate = raw;
        // Tested on the config value, because radio->frequency was already clamped and could no
        // longer show the overflow.
        if (*config.frequency > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(DriverError::config(
                fmt::format("SerialInterface: frequency {} exceeds u32 range", *config.frequency)));
        // Only a configured power can resolve below 0: it is used as given.
        if (config.tx_power && *config.tx_power < 0)
            return std::unexpected(
                DriverError::config(fmt::format("SerialInterface: tx_power {} out of range (0-{})",
                                                *config.tx_power, kMaxTxPower)));
        // The bandwidth is validated in its LoRa-list spelling, so a 7810 produced by
        // normalise_bandwidth is checked as 7800.
        if (auto valid = ermo::validate_radio_params(
                radio->frequency, lora_spelling(radio->bandwidth), radio->tx_power,
                radio->spreading_factor, radio->coding_rate);
            !valid)
            return std::unexpected(
                DriverError::config(fmt::format("SerialInterface: {}", to_string(valid.error()))));
    }

    interfaces::serial::SerialSettings s;
    s.name = name;
    s.port = *config.port;
    s.radio = radio;
    s.speed = line.speed;
    s.databits = line.databits;
    s.parity = line.parity;
    s.stopbits = line.stopbits;
    s.test_drop_direct_ingress = config.test_drop_direct_ingress;
    s.reconnected_notice = context.reconnected_notice;
    s.channel_capacity =
        channel_capacity(config, interfaces::serial::kSerialDefaultChannelCapacity);
    s.interface_id = interface_id;
    std::vector<interfaces::InterfaceHandle> handles;
    handles.push_back(interfaces::serial::spawn_serial(context.executor, std::move(s)));
    // Set on the handle after spawning; the 64-bit bitrate saturates at the u32 maximum instead of
    // wrapping.
    handles.back().info.bitrate = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(bitrate, std::numeric_limits<std::uint32_t>::max()));
    VORLANE_LOG(kSerialBuildTarget, Info, "Serial interface on {} (speed={} baud)", *config.port,
                line.speed);
    return handles;
}

}  // namespace vorlane_std::driver
