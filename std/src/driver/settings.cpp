/*
 * Turns one interface's configuration into transport settings. `apply_interface_settings` runs a
 * fixed sequence: TCP client hash, access code from `derive_interface_ifac`, announce rate limits,
 * bitrate, announce cap, kind, mode, then ingress and egress control. The cap step runs after the
 * bitrate step and only edits an `announce_airtime` entry that exists by then.
 * `eu868_airtime_default` picks a radio's long-term airtime limit from the configured percent or
 * the sub-band table. `apply_ifac_to_handles` fills in access codes only on handles that lack one.
 */
#include "std/src/driver/settings.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/src/crypto/sha256.hpp"
#include "core/src/log.hpp"
#include "core/src/saturating.hpp"
#include "std/src/driver/log_targets.hpp"

namespace vorlane_std::driver {

namespace {

using vorlane_core::InterfaceId;

// An EU868 sub-band, lower edge included, upper edge excluded, with its lawful long-term duty
// cycle in 1/10000.
struct SubBand {
    std::uint64_t low_hz;
    std::uint64_t high_hz;
    std::uint16_t limit;
};

// Sub-bands are listed in ascending order and do not overlap. A frequency in a gap gets no lawful
// default: for example 868'650'000 Hz lies between the third and fourth band. 869'500'000 Hz lies
// in the fifth band and gets 1000, which is 10%.
constexpr std::array<SubBand, 6> kEu868Bands{{
    {433'050'000, 434'790'000, 1000},
    {863'000'000, 865'000'000, 10},
    {865'000'000, 868'600'000, 100},
    {868'700'000, 869'200'000, 10},
    {869'400'000, 869'650'000, 1000},
    {869'700'000, 870'000'000, 100},
}};

// Returns the first band that contains the frequency. Because upper edges are excluded,
// 865'000'000 Hz falls in the third band (100), not the second.
std::optional<std::uint16_t> band_limit(std::uint64_t frequency_hz) {
    for (const SubBand& b : kEu868Bands)
        if (frequency_hz >= b.low_hz && frequency_hz < b.high_hz) return b.limit;
    return std::nullopt;
}

void apply_announce_rate(vorlane_core::Transport& transport, InterfaceId id,
                         const InterfaceConfig& config) {
    // With none of the three keys set, no entry is written and any existing entry stays.
    if (!config.announce_rate_target && !config.announce_rate_penalty &&
        !config.announce_rate_grace)
        return;
    vorlane_core::AnnounceRateSettings rate;
    // A target of 0 counts as unset. With a target, a missing penalty or grace becomes 0: target
    // 3600 with no penalty gives penalty 0. Without a target, penalty and grace are copied as
    // optionals, and the target keeps the `AnnounceRateSettings` default.
    const bool target_set = config.announce_rate_target.value_or(0) != 0;
    if (target_set) {
        rate.announce_rate_target = config.announce_rate_target;
        rate.announce_rate_penalty = config.announce_rate_penalty.value_or(0);
        rate.announce_rate_grace = config.announce_rate_grace.value_or(0);
    } else {
        rate.announce_rate_penalty = config.announce_rate_penalty;
        rate.announce_rate_grace = config.announce_rate_grace;
    }
    // Replaces any entry the interface already had.
    transport.announce_rate_settings.insert_or_assign(id, rate);
}

void apply_announce_cap(vorlane_core::Transport& transport, InterfaceId id, float cap) {
    // Not a number can only come from a record built by hand: it counts as not set.
    if (std::isnan(cap)) return;
    // Rounded to a whole percent and clamped to 1..100: 0.4 gives 1, 33.6 gives 34, 150 gives 100.
    const double percent = std::clamp(std::round(static_cast<double>(cap)), 1.0, 100.0);
    auto record = transport.announce_airtime.find(id);
    if (record == transport.announce_airtime.end()) {
        VORLANE_LOG(kDriverTarget, Warn,
                    "Interface {} announce_cap ignored: the key needs a configured bitrate to "
                    "take a share of",
                    id);
        return;
    }
    record->second.cap = static_cast<std::uint32_t>(percent);
    VORLANE_LOG(kDriverTarget, Info, "Interface {} announce cap: {}%", id, record->second.cap);
}

void apply_mode(vorlane_core::Transport& transport, InterfaceId id, const std::string& name) {
    const std::uint8_t mode = vorlane_core::interface_mode_from_name(name);
    // 0 is how `interface_mode_from_name` reports an unknown name; then no mode is set in the
    // transport.
    if (mode == 0) {
        VORLANE_LOG(kDriverTarget, Warn, "Interface {}: unknown mode '{}', using Full", id, name);
        return;
    }
    transport.set_interface_mode(id, mode);
    if (mode != static_cast<std::uint8_t>(vorlane_core::InterfaceMode::Full))
        VORLANE_LOG(kDriverTarget, Info, "Interface {} mode: {}", id,
                    vorlane_core::interface_mode_display_name(mode));
}

}  // namespace

void apply_interface_settings(vorlane_core::Transport& transport, InterfaceId id,
                              const InterfaceConfig& config) {
    // The listening side returns before any setting, including the kind and control flags.
    if (config.type == "TCPServerInterface") return;
    if (config.type == "TCPClientInterface") {
        // For id 3 the hashed text is "tcp_client_3"; `insert_or_assign` replaces any earlier hash
        // for that id.
        const std::string name = fmt::format("tcp_client_{}", id);
        transport.interface_hashes.insert_or_assign(
            id, vorlane_core::crypto::sha256(vorlane_core::as_bytes(name)));
    }
    if (auto ifac = derive_interface_ifac(config)) {
        // The size is read before the settings are moved into the transport, so the log line can
        // still show it.
        const std::size_t size = ifac->ifac_size;
        transport.set_interface_record(id, std::move(*ifac));
        VORLANE_LOG(kDriverTarget, Info, "IFAC enabled on interface {} (size={})", id, size);
    }
    apply_announce_rate(transport, id, config);
    if (config.bitrate) {
        // Saturates at the 32-bit maximum: 5'000'000'000 bps becomes 4'294'967'295.
        const auto bitrate = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(*config.bitrate, std::numeric_limits<std::uint32_t>::max()));
        transport.set_interface_bitrate(id, bitrate);
        VORLANE_LOG(kDriverTarget, Info, "Interface {} configured bitrate: {} bps", id, bitrate);
    }
    if (config.announce_cap) apply_announce_cap(transport, id, *config.announce_cap);
    transport.set_interface_kind(id, vorlane_core::interface_kind_from_type_name(config.type));
    if (config.mode) apply_mode(transport, id, *config.mode);
    // Ingress control is always written, on or off, as is egress control; egress defaults to off
    // when unset.
    const bool ingress = config.accepts_inbound();
    transport.set_interface_ingress_control(id, ingress);
    if (!ingress) VORLANE_LOG(kDriverTarget, Info, "Interface {} ingress control: off", id);
    const bool egress = config.egress_control.value_or(false);
    transport.set_interface_egress_control(id, egress);
    if (egress) VORLANE_LOG(kDriverTarget, Info, "Interface {} egress control: on", id);
}

std::optional<vorlane_core::IfacSettings> derive_interface_ifac(const InterfaceConfig& config) {
    // A network name or a passphrase alone is enough to derive an access code.
    if (!config.networkname && !config.passphrase) return std::nullopt;
    // An explicit size is clamped to `size_t`'s range; otherwise the type's default size applies.
    const std::size_t size = config.ifac_size
                                 ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                       *config.ifac_size, std::numeric_limits<std::size_t>::max()))
                                 : default_ifac_size(config.type);
    std::optional<std::string_view> network;
    std::optional<std::string_view> passphrase;
    if (config.networkname) network = *config.networkname;
    if (config.passphrase) passphrase = *config.passphrase;
    auto settings = vorlane_core::IfacSettings::derive(network, passphrase, size);
    // A derivation error is logged and the interface gets no access code.
    if (!settings) {
        VORLANE_LOG(kDriverTarget, Warn, "Failed to create IFAC config: {}", settings.error());
        return std::nullopt;
    }
    return std::move(*settings);
}

std::optional<std::uint16_t> eu868_airtime_default(std::optional<double> airtime_limit_long,
                                                   std::uint64_t frequency_hz) {
    // The band lookup comes first because it is needed for both the warning and the fallback.
    const std::optional<std::uint16_t> lawful = band_limit(frequency_hz);
    // A negative or NaN percent cannot be meant as 0 = unlimited: it counts as not set.
    if (airtime_limit_long && *airtime_limit_long >= 0.0) {
        // The percent becomes 1/10000 by multiplying by 100, saturating, and capping at 65535:
        // 1.0% gives 100 and 0.25% gives 25.
        const auto configured = static_cast<std::uint16_t>(
            std::min<std::uint64_t>(vorlane_core::sat_from_double(*airtime_limit_long * 100.0),
                                    std::numeric_limits<std::uint16_t>::max()));
        // A configured 0 (unlimited) or any value above the band's limit warns but is still
        // returned. For example, 5% at 868'000'000 Hz is 500 against a limit of 100, so it warns;
        // at 869'500'000 Hz, 500 is within 1000.
        if (lawful && (configured == 0 || configured > *lawful)) {
            const std::string shown = configured == 0 ? std::string("0% (unlimited)")
                                                      : fmt::format("{:.2f}%", *airtime_limit_long);
            VORLANE_LOG(kDriverTarget, Warn,
                        "airtime_limit_long {} exceeds the ETSI EU868 lawful default {:.1f}% for "
                        "{} Hz; honouring the explicit value",
                        shown, *lawful / 100.0, frequency_hz);
        }
        return configured;
    }
    // Unset and outside every sub-band: the radio gets no limit.
    if (!lawful) return std::nullopt;
    VORLANE_LOG(kDriverTarget, Info,
                "Ermo: no airtime_limit_long set; applying ETSI EU868 lawful default for {} Hz -> "
                "{:.1f}% duty cycle (lt_alock={})",
                frequency_hz, *lawful / 100.0, *lawful);
    return lawful;
}

void apply_ifac_to_handles(const InterfaceConfig& config,
                           std::span<interfaces::InterfaceHandle> handles) {
    // Derivation only happens when some handle lacks an access code. Handles that have their own
    // keep it, and each of the others gets its own copy.
    const bool any_without =
        std::any_of(handles.begin(), handles.end(), [](const auto& h) { return !h.info.ifac; });
    if (!any_without) return;
    auto ifac = derive_interface_ifac(config);
    if (!ifac) return;
    for (auto& h : handles)
        if (!h.info.ifac) h.info.ifac = *ifac;
}

}  // namespace vorlane_std::driver
