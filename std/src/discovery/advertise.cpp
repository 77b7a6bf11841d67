/*
 * Turns interface configuration into self-advertising state. Each enabled, discoverable interface
 * is mapped to the fields its announce describes and given an announce interval.
 * build_discovery_advertiser creates and registers the discovery destination, then builds each
 * interface's announce data once. choose_self_advertise picks which entry a timer tick sends,
 * using each entry's last_sent_ms and interval.
 */
#include "std/src/discovery/advertise.hpp"

#include <limits>

#include "core/src/destination.hpp"
#include "core/src/log.hpp"
#include "core/src/saturating.hpp"
#include "std/src/discovery/discovery.hpp"
#include "std/src/driver/log_targets.hpp"

namespace vorlane_std::discovery {

namespace {

using driver::kDriverTarget;
// Floor applied only when the interval comes from announce_interval minutes.
constexpr std::uint64_t kMinAnnounceIntervalSecs = 300;
// Six hours, used when neither interval is configured.
constexpr std::uint64_t kDefaultAnnounceIntervalSecs = 21600;

}  // namespace

std::optional<AdvertisedInterface> advertised_interface_from_config(const InterfaceConfig& c) {
    if (!c.discoverable) return std::nullopt;
    AdvertisedInterface a;
    a.type = c.type;
    a.name = c.discovery_name.value_or("");
    if (c.type == "ErmoInterface") {
        // A radio interface is advertised only with all four radio parameters; if any is missing
        // the interface is dropped.
        if (!c.frequency || !c.bandwidth || !c.spreading_factor || !c.coding_rate)
            return std::nullopt;
        a.frequency = *c.frequency;
        a.bandwidth = *c.bandwidth;
        a.sf = *c.spreading_factor;
        a.cr = *c.coding_rate;
    } else if (c.type == "BackboneInterface" || c.type == "TCPServerInterface") {
        // An explicit reachable_on takes precedence, otherwise the listen address is advertised; a
        // missing address or port drops the interface.
        a.reachable_on = c.reachable_on ? c.reachable_on : c.listen_ip;
        if (!a.reachable_on || !c.listen_port) return std::nullopt;
        a.port = *c.listen_port;
    } else {
        VORLANE_LOG(kDiscoveryTarget, Warn,
                    "discovery: interface type {} is not discoverable, skipping", log_text(c.type));
        return std::nullopt;
    }
    // The IFAC network name and passphrase enter the description only when publish_ifac is set.
    if (c.publish_ifac) {
        a.publish_ifac = true;
        a.ifac_netname = c.networkname;
        a.ifac_netkey = c.passphrase;
    }
    return a;
}

std::uint64_t advertise_interval_secs(const InterfaceConfig& c) {
    // An explicitly configured interval is used as given, with no floor.
    if (c.discovery_announce_interval_secs) return *c.discovery_announce_interval_secs;
    if (c.announce_interval)
        return std::max(vorlane_core::sat_mul(*c.announce_interval, 60), kMinAnnounceIntervalSecs);
    return kDefaultAnnounceIntervalSecs;
}

std::optional<std::size_t> choose_self_advertise(std::span<const AdvertiserEntry> entries,
                                                 std::uint64_t now_ms) {
    auto due = [&](const AdvertiserEntry& e) {
        // min clamps a last_sent_ms later than now_ms to zero elapsed, so the unsigned subtraction
        // cannot wrap; the saturating multiply keeps a huge interval from wrapping into a small
        // one.
        return !e.last_sent_ms || now_ms - std::min(*e.last_sent_ms, now_ms) >=
                                      vorlane_core::sat_mul(e.interval_secs, 1000);
    };
    // Never sent waits longest of all.
    auto waited = [&](const AdvertiserEntry& e) {
        return e.last_sent_ms ? now_ms - std::min(*e.last_sent_ms, now_ms)
                              : std::numeric_limits<std::uint64_t>::max();
    };
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!due(entries[i])) continue;
        // Using >= lets a later entry replace an earlier one on an equal wait. For example, at
        // now_ms 400000 an entry sent at 0 with a 300 s interval and a never-sent entry are both
        // due, and the never-sent one wins with the largest wait.
        if (!chosen || waited(entries[i]) >= waited(entries[*chosen])) chosen = i;
    }
    return chosen;
}

std::optional<DiscoveryAdvertiser> build_discovery_advertiser(
    std::span<const InterfaceConfig> interfaces,
    sync_ext::TrackedMutex<vorlane_core::NodeCore>& core,
    const std::optional<vorlane_core::Identity>& network_identity, std::uint64_t job_interval_secs,
    vorlane_core::RandomSource& random) {
    struct Planned {
        const InterfaceConfig* config;
        AdvertisedInterface info;
    };
    // planned holds pointers into interfaces, so the span's elements must stay alive while the
    // loop below runs.
    std::vector<Planned> planned;
    for (const auto& c : interfaces) {
        if (!c.enabled || !c.discoverable) continue;
        if (auto info = advertised_interface_from_config(c))
            planned.push_back({&c, std::move(*info)});
    }
    // With no candidate, no destination is created or registered.
    if (planned.empty()) return std::nullopt;

    std::optional<vorlane_core::Identity> identity = network_identity;
    vorlane_core::TransportId transport_id;
    bool transport = false;
    {
        auto g = sync_ext::lock_or_recover(core);
        // The destination uses the network identity when one is given, else a copy of the
        // transport identity; the transport hash and the transport flag are read under the same
        // lock.
        if (!identity) identity = g->transport.identity;
        transport_id = g->transport.identity.hash();
        transport = g->transport.config.transport_enabled;
    }
    auto destination = vorlane_core::Destination::create(
        std::move(identity), vorlane_core::Direction::In, vorlane_core::DestinationType::Single,
        vorlane_core::discovery::kAppName,
        {vorlane_core::discovery::kAspectDiscovery, vorlane_core::discovery::kAspectInterface});
    if (!destination) {
        VORLANE_LOG(kDriverTarget, Error, "discovery: failed to build discovery destination: {}",
                    to_string(destination.error()));
        return std::nullopt;
    }
    DiscoveryAdvertiser advertiser;
    advertiser.destination_hash = destination->hash;
    // Clamped to at least 1, as the header states for job_interval_secs.
    advertiser.job_interval_secs = std::max<std::uint64_t>(job_interval_secs, 1);
    // The lock is taken again only for the registration; the stamp work below runs without it.
    sync_ext::lock_or_recover(core)->register_destination(std::move(*destination));

    for (auto& [config, info] : planned) {
        const std::uint64_t interval = advertise_interval_secs(*config);
        // Encrypted announces need the network identity as their key; without it the interface is
        // skipped rather than announced in clear.
        if (config->discovery_encrypt && !network_identity) {
            VORLANE_LOG(kDriverTarget, Error,
                        "discovery: interface {} requests discovery_encrypt but no "
                        "network_identity is configured, skipping",
                        config->name);
            continue;
        }
        const vorlane_core::Identity* key =
            config->discovery_encrypt ? &*network_identity : nullptr;
        // Building the app data includes the stamp search, the costly step, so it is done once per
        // interface here.
        auto app_data = vorlane_core::discovery::build_discovery_app_data(info, transport_id,
                                                                          transport, key, random);
        if (!app_data) {
            VORLANE_LOG(kDriverTarget, Warn,
                        "discovery: could not build announce data for {} interface, skipping",
                        config->name);
            continue;
        }
        // Peers rely on the passphrase in the record, so it stays; the operator is told what
        // that means.
        if (info.publish_ifac && info.ifac_netkey && !key)
            VORLANE_LOG(kDriverTarget, Warn,
                        "discovery: interface {} publishes its IFAC passphrase in clear "
                        "announces; anyone who hears them can use it (set discovery_encrypt with "
                        "a network_identity to limit it)",
                        config->name);
        // last_sent_ms starts empty, so each entry is due at the first timer tick.
        advertiser.entries.push_back(AdvertiserEntry{std::move(*app_data),
                                                     config->discovery_name.value_or(config->name),
                                                     interval, std::nullopt});
    }
    // Returns none when every planned interface was skipped above.
    if (advertiser.entries.empty()) return std::nullopt;
    VORLANE_LOG(kDriverTarget, Info, "discovery: self-advertising {} interface(s) on {} every {}s",
                advertiser.entries.size(), advertiser.destination_hash,
                advertiser.job_interval_secs);
    return advertiser;
}

}  // namespace vorlane_std::discovery
