/*
 * Builds the two Ermo radio kinds from a configuration section. check_radio is the part both
 * share: it warns when the channel overlaps an EU868 gap band, resolves and range-checks the
 * transmit power, validates the radio parameters and turns the airtime percentages into modem
 * units. ermo_builder checks the section's required keys, then the radio block and the capacity,
 * reads the jitter arm from the environment and starts one task. ermo_multi_builder applies the
 * same checks to each enabled subinterface, gives each one an id, and starts one task for all the
 * vports. Any failed check returns before a task is spawned.
 */
#include "std/src/driver/interface_build/ermo.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/src/ermo/radio.hpp"
#include "core/src/ermo/timing.hpp"
#include "core/src/log.hpp"
#include "std/src/driver/settings.hpp"
#include "std/src/interfaces/ermo/multi.hpp"
#include "std/src/interfaces/ermo/supervisor.hpp"

namespace vorlane_std::driver {

namespace {

namespace core_ermo = vorlane_core::ermo;

// Returns std::unexpected, so each builder can return it directly whatever its expected value type
// is, as long as the error type is DriverError.
std::unexpected<DriverError> fail(std::string text) {
    return std::unexpected(DriverError::config(std::move(text)));
}

// The radio block both kinds check the same way.
struct Radio {
    std::uint32_t frequency = 0;
    std::uint32_t bandwidth = 0;
    std::int8_t txpower = 0;
    std::uint8_t spreading_factor = 0;
    std::uint8_t coding_rate = 0;
    // Set only when the section gives a short airtime limit. lt_lock always takes
    // eu868_airtime_default's result for the long limit and the frequency.
    std::optional<std::uint16_t> st_lock;
    std::optional<std::uint16_t> lt_lock;
};

// Steps 4 to 7 of either builder, once the required keys are known to be there. `prefix`
// leads the parameter error ("ErmoInterface" or the sub-interface's words).
std::expected<Radio, DriverError> check_radio(
    std::uint64_t frequency, std::uint32_t bandwidth, std::uint8_t sf, std::uint8_t cr,
    std::optional<std::int8_t> tx_power, std::optional<double> short_limit,
    std::optional<double> long_limit, const std::string& overlap_warning_head,
    std::string_view target, const std::string& error_prefix) {
    // Only warns, and the build goes on. The target chooses which log target gets the message:
    // kErmoBuildTarget files it there, and any other target files it under kErmoMultiBuildTarget.
    if (const auto band = core_ermo::eu868_gap_overlap(frequency, bandwidth)) {
        if (target == kErmoBuildTarget)
            VORLANE_LOG(kErmoBuildTarget, Warn,
                        "{}: frequency {} Hz with bandwidth {} Hz overlaps the {} band, where ERC "
                        "70-03 permits only <= 25 kHz channel spacing; choose a centre frequency "
                        "whose signal fits a listed sub-band",
                        overlap_warning_head, frequency, bandwidth, *band);
        else
            VORLANE_LOG(kErmoMultiBuildTarget, Warn,
                        "{}: frequency {} Hz with bandwidth {} Hz overlaps the {} band, where ERC "
                        "70-03 permits only <= 25 kHz channel spacing; choose a centre frequency "
                        "whose signal fits a listed sub-band",
                        overlap_warning_head, frequency, bandwidth, *band);
    }
    // The callee gets both whether tx_power was given and its value, so the 0 from value_or is
    // never mistaken for a configured 0. A negative result means the power is out of range, and
    // the error shows that resolved value.
    const std::int8_t txpower =
        core_ermo::resolve_tx_power(tx_power.has_value(), tx_power.value_or(0), frequency);
    if (txpower < 0) return fail(fmt::format("tx_power {} out of range (0-37)", txpower));
    // Both callers have already refused frequencies above the u32 maximum, so this narrowing keeps
    // the value.
    const auto frequency32 = static_cast<std::uint32_t>(frequency);
    // txpower is at least 0 at this point and fits an int8, so the cast to uint8 does not change
    // it.
    if (auto valid = core_ermo::validate_radio_params(frequency32, bandwidth,
                                                      static_cast<std::uint8_t>(txpower), sf, cr);
        !valid)
        return fail(fmt::format("{}: {}", error_prefix, core_ermo::to_string(valid.error())));
    Radio r{.frequency = frequency32,
            .bandwidth = bandwidth,
            .txpower = txpower,
            .spreading_factor = sf,
            .coding_rate = cr,
            .st_lock = {},
            .lt_lock = eu868_airtime_default(long_limit, frequency)};
    // Example: a short limit of 1.5 percent becomes 150 hundredths.
    if (short_limit) r.st_lock = ermo_airtime_limit(*short_limit);
    return r;
}

// An absent buffer_size compares unequal to 0u and passes. channel_capacity then falls back to the
// kind's default.
std::expected<void, DriverError> check_capacity(const InterfaceConfig& config) {
    if (config.buffer_size == 0u)
        return fail(fmt::format("interface '{}': buffer_size must be at least 1", config.name));
    return {};
}

}  // namespace

// Traced: 12.345 gives 1234.5, truncated to 1234. 0.004 gives 0.4, truncated to 0, which returns
// 0. NaN fails the greater-than test and returns 0. 700 gives 70000, which is clamped to 65535.
std::uint16_t ermo_airtime_limit(double percent) {
    const double hundredths = std::trunc(percent * 100.0);
    if (!(hundredths > 0.0)) return 0;
    if (hundredths >= 65'535.0) return 65'535;
    return static_cast<std::uint16_t>(hundredths);
}

// The required keys are checked in a fixed order and the first missing one is reported. The
// frequency range is checked before check_radio, which relies on it.
BuildResult ermo_builder(vorlane_core::InterfaceId interface_id, const InterfaceConfig& config,
                         const InterfaceBuildContext& context, BackgroundTasks&) {
    if (!config.port) return fail("ErmoInterface requires port");
    if (!config.frequency) return fail("ErmoInterface requires frequency");
    if (*config.frequency > std::numeric_limits<std::uint32_t>::max())
        return fail(fmt::format("frequency {} exceeds u32 range", *config.frequency));
    if (!config.bandwidth) return fail("ErmoInterface requires bandwidth");
    if (!config.spreading_factor) return fail("ErmoInterface requires spreading_factor");
    if (!config.coding_rate) return fail("ErmoInterface requires coding_rate");
    auto radio =
        check_radio(*config.frequency, *config.bandwidth, *config.spreading_factor,
                    *config.coding_rate, config.tx_power, config.airtime_limit_short,
                    config.airtime_limit_long, "ErmoInterface", kErmoBuildTarget, "ErmoInterface");
    if (!radio) return std::unexpected(std::move(radio.error()));
    if (auto ok = check_capacity(config); !ok) return std::unexpected(std::move(ok.error()));
    // The name is also an input to the slot choice, so the logged frame class and frame position
    // depend on the transport hash and the interface id together.
    const std::string name = fmt::format("ermo_{}", interface_id);
    // The environment is read on every build. A bad value fails the build with from_env's error
    // text.
    const auto arm = core_ermo::JitterArm::from_env();
    if (!arm) return fail(arm.error());
    // The choice only appears in the log line below. It is not put into the settings.
    const auto choice = core_ermo::ermo_slot_choice(context.transport_hash.bytes, name);

    interfaces::ermo::ErmoSettings s;
    s.name = name;
    s.port = *config.port;
    s.interface_id = interface_id;
    s.channel_capacity = channel_capacity(config, interfaces::ermo::kErmoDefaultChannelCapacity);
    s.reconnected_notice = context.reconnected_notice;
    s.transport_hash = context.transport_hash.bytes;
    s.st_airtime_lock = radio->st_lock;
    s.lt_airtime_lock = radio->lt_lock;
    s.frequency = radio->frequency;
    s.bandwidth = radio->bandwidth;
    // True when the section left tx_power out, even though txpower below holds the value
    // resolve_tx_power chose.
    s.txpower_is_default = !config.tx_power.has_value();
    s.flow_control = config.flow_control.value_or(false);
    s.test_drop_direct_ingress = config.test_drop_direct_ingress;
    s.jitter_arm = *arm;
    s.txpower = radio->txpower;
    s.spreading_factor = radio->spreading_factor;
    s.coding_rate = radio->coding_rate;
    std::vector<interfaces::InterfaceHandle> handles;
    handles.push_back(interfaces::ermo::spawn_ermo(context.executor, std::move(s)));
    // The arm is logged one-based: an arm value of 0 is shown as 1.
    VORLANE_LOG(kErmoBuildTarget, Info,
                "Ermo interface on {} (freq={} Hz, sf={}, bw={} Hz, cr={}, txp={} dBm, "
                "jitter_arm={}, frame_class={}, frame_position={})",
                *config.port, radio->frequency, radio->spreading_factor, radio->bandwidth,
                radio->coding_rate, radio->txpower, *arm + 1, choice.frame_class,
                choice.frame_position);
    return handles;
}

BuildResult ermo_multi_builder(vorlane_core::InterfaceId interface_id,
                               const InterfaceConfig& config, const InterfaceBuildContext& context,
                               BackgroundTasks&) {
    if (!config.port) return fail("ErmoMultiInterface requires port");
    // The capacity is checked once for the whole section, before any subinterface.
    if (auto ok = check_capacity(config); !ok) return std::unexpected(std::move(ok.error()));
    interfaces::ermo::ErmoMultiSettings s;
    s.name = fmt::format("ermo_multi_{}", interface_id);
    s.port = *config.port;
    s.channel_capacity = channel_capacity(config, interfaces::ermo::kErmoDefaultChannelCapacity);
    s.reconnected_notice = context.reconnected_notice;
    s.flow_control = config.flow_control.value_or(false);

    // vport must be between 0 and 10 inclusive.
    constexpr std::uint8_t kMaxVport = 10;
    bool first = true;
    // Subinterfaces are handled in configuration order. A disabled one is skipped before its keys
    // are checked, so its missing keys never fail the section.
    for (const SubinterfaceConfig& sub : config.subinterfaces) {
        if (!sub.enabled) continue;
        const std::string& n = sub.name;
        if (!sub.vport)
            return fail(fmt::format("ErmoMultiInterface subinterface '{}' requires vport", n));
        if (*sub.vport > kMaxVport)
            return fail(
                fmt::format("ErmoMultiInterface subinterface '{}' vport {} out of range "
                            "(0-{})",
                            n, *sub.vport, kMaxVport));
        if (!sub.frequency)
            return fail(fmt::format("ErmoMultiInterface subinterface '{}' requires frequency", n));
        if (*sub.frequency > std::numeric_limits<std::uint32_t>::max())
            return fail(fmt::format("frequency {} exceeds u32 range", *sub.frequency));
        if (!sub.bandwidth)
            return fail(fmt::format("ErmoMultiInterface subinterface '{}' requires bandwidth", n));
        if (!sub.spreading_factor)
            return fail(
                fmt::format("ErmoMultiInterface subinterface '{}' requires spreadingfactor", n));
        if (!sub.coding_rate)
            return fail(fmt::format("ErmoMultiInterface subinterface '{}' requires codingrate", n));
        // The subinterface's own words are both the overlap warning head and the error prefix, and
        // the log target is the multi one.
        auto radio = check_radio(
            *sub.frequency, *sub.bandwidth, *sub.spreading_factor, *sub.coding_rate, sub.tx_power,
            sub.airtime_limit_short, sub.airtime_limit_long,
            fmt::format("ErmoMultiInterface subinterface '{}'", n), kErmoMultiBuildTarget,
            fmt::format("ErmoMultiInterface subinterface '{}'", n));
        if (!radio) return std::unexpected(std::move(radio.error()));
        // Ids taken for vports of a section that then fails are not given back.
        const vorlane_core::InterfaceId id =
            first ? interface_id : context.next_interface_id->fetch_add(1);
        // This is cleared only after a subinterface passes its checks and takes an id. So the
        // first enabled, valid subinterface gets the section's own id, and each later one draws
        // from the shared counter. Example: section id 3, three subinterfaces, counter at 10 gives
        // ids 3, 10 and 11.
        first = false;
        // Each vport's name is the section name followed by the subinterface name in brackets, for
        // example ermo_multi_3[a].
        s.vports.push_back({.name = fmt::format("{}[{}]", s.name, n),
                            .interface_id = id,
                            .st_airtime_lock = radio->st_lock,
                            .lt_airtime_lock = radio->lt_lock,
                            .frequency = radio->frequency,
                            .bandwidth = radio->bandwidth,
                            .txpower_is_default = !sub.tx_power.has_value(),
                            .outgoing = sub.outgoing,
                            .vport = *sub.vport,
                            .txpower = radio->txpower,
                            .spreading_factor = radio->spreading_factor,
                            .coding_rate = radio->coding_rate});
    }
    // Reached when the section has no subinterfaces or every one of them is disabled.
    if (s.vports.empty())
        return fail(
            fmt::format("ErmoMultiInterface '{}' has no enabled subinterfaces", config.name));
    // The count is read here because s is moved into the spawn call on the next line.
    const std::size_t count = s.vports.size();
    auto handles = interfaces::ermo::spawn_ermo_multi(context.executor, std::move(s));
    VORLANE_LOG(kErmoMultiBuildTarget, Info, "ErmoMulti interface on {} ({} vport subinterfaces)",
                *config.port, count);
    return handles;
}

}  // namespace vorlane_std::driver
