/*
 * Turns a GaldenNodeBuilder into a stopped GaldenNode. The configuration is settled, builder
 * fields override single keys, channel capacities are checked, then the discovery network identity
 * is loaded or created and storage is opened. Helpers compute table capacities, the ordered
 * interface list whose positions become ids, and the identity file path. A failure of the network
 * identity only turns off encrypted discovery, while a bad configuration, a zero capacity or a
 * storage error fails the whole build.
 */
#include "std/src/driver/builder.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/src/log.hpp"
#include "core/src/random.hpp"
#include "core/src/saturating.hpp"
#include "core/src/transport/clock.hpp"
#include "std/src/storage/file_routines.hpp"
#include "std/src/storage/storage.hpp"

namespace vorlane_std::driver {

namespace fs = std::filesystem;
using vorlane_core::Identity;

namespace {

// Exact size of the private-key file; any other length is rejected before parsing.
constexpr std::size_t kNetworkIdentityFileSize = 64;

// The configuration the build works from: the builder's record, else the file it names when
// that exists, else the built-in one.
std::expected<Config, DriverError> settle_config(const std::optional<Config>& given,
                                                 const std::optional<fs::path>& config_path) {
    // A given record wins even when config_path is also set.
    if (given) return *given;
    if (config_path) {
        std::error_code ec;
        // exists returns false when it sets ec, so a path that cannot be checked is treated like a
        // missing file and the built-in configuration is used.
        if (fs::exists(*config_path, ec)) {
            auto parsed = Config::parse(*config_path);
            if (!parsed) return std::unexpected(DriverError::config(std::move(parsed.error())));
            return std::move(*parsed);
        }
    }
    return Config{};
}

std::expected<std::optional<Identity>, std::string> read_network_identity(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) {
        // A missing file is not an error: the caller creates one.
        if (bytes.error().not_found()) return std::nullopt;
        return std::unexpected(to_string(bytes.error()));
    }
    if (bytes->size() != kNetworkIdentityFileSize) {
        // Key bytes are wiped on both paths once read, including this wrong-size rejection.
        vorlane_core::secure_wipe(bytes->data(), bytes->size());
        return std::unexpected(fmt::format("network identity file has wrong size: {} (expected {})",
                                           bytes->size(), kNetworkIdentityFileSize));
    }
    auto identity = Identity::from_private_key(*bytes);
    vorlane_core::secure_wipe(bytes->data(), bytes->size());
    if (!identity) return std::unexpected(std::string(to_string(identity.error())));
    return std::move(*identity);
}

std::expected<Identity, std::string> create_network_identity(const fs::path& path) {
    Identity identity = Identity::create();
    // A bare file name has no parent path, so no directory is made.
    if (path.has_parent_path())
        if (auto made = create_private_dirs(path.parent_path()); !made)
            return std::unexpected(to_string(made.error()));
    // Through the owner-only key-file write: these 64 bytes unlock encrypted discovery.
    if (auto written = write_file_atomic(path, identity); !written)
        return std::unexpected(to_string(written.error()));
    return identity;
}

}  // namespace

vorlane_core::NodeCoreConfig default_node_core_settings() {
    vorlane_core::NodeCoreConfig settings;
    // Only this field differs from NodeCoreConfig's own defaults.
    settings.max_incoming_resource_size = kDefaultMaxIncomingResourceSize;
    return settings;
}

vorlane_core::TableCapacities table_capacities(const GaldenConfig& config) {
    // Exact match only: "Compact" or any other value selects the default profile. Each configured
    // cap then replaces the profile's value.
    auto caps = config.storage_profile == "compact"
                    ? vorlane_core::TableCapacities::compact_profile()
                    : vorlane_core::TableCapacities::default_profile();
    caps.path_table = config.path_table_cap.value_or(caps.path_table);
    caps.reverse_table = config.reverse_table_cap.value_or(caps.reverse_table);
    caps.link_table = config.link_table_cap.value_or(caps.link_table);
    caps.announce_table = config.announce_table_cap.value_or(caps.announce_table);
    caps.destinations = config.destination_cap.value_or(caps.destinations);
    return caps;
}

std::vector<InterfaceConfig> configured_interfaces(const Config& config,
                                                   const std::vector<InterfaceConfig>& extra) {
    // Key order (the map's) breaks ties between equal names.
    std::vector<std::pair<const InterfaceConfig*, std::size_t>> sorted;
    sorted.reserve(config.interfaces.size());
    // sorted.size() before emplace is the entry's position in map order; it breaks ties because
    // std::sort is not stable.
    for (const auto& entry : config.interfaces)
        sorted.emplace_back(&entry.second, sorted.size());
    // std::string compares as unsigned bytes.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.first->name != b.first->name ? a.first->name < b.first->name : a.second < b.second;
    });
    std::vector<InterfaceConfig> list;
    list.reserve(sorted.size() + extra.size());
    for (const auto& entry : sorted)
        list.push_back(*entry.first);
    // Extras follow all configured interfaces in their given order, so their ids come after the
    // configured ones.
    list.insert(list.end(), extra.begin(), extra.end());
    return list;
}

fs::path network_identity_path(const fs::path& configured, const fs::path& storage_dir,
                               const char* home) {
    fs::path path = configured;
    auto first = configured.begin();
    // Only a first component exactly "~" is expanded; for example, "~/keys/net" with home
    // "/home/a" gives "/home/a/keys/net". "~user/..." or a null home leaves the path as written.
    if (home != nullptr && first != configured.end() && *first == "~") {
        path = fs::path(home);
        for (auto it = std::next(first); it != configured.end(); ++it)
            path /= *it;
    }
    // For example, "net.key" becomes storage_dir/"net.key"; an absolute path is kept.
    if (path.is_relative()) path = storage_dir / path;
    return path;
}

std::optional<Identity> load_network_identity(const fs::path& path) {
    auto loaded = read_network_identity(path);
    // Three outcomes: a value holding an identity is used; a value holding none means no file, so
    // one is created; an error is logged and gives none.
    if (loaded && *loaded) {
        VORLANE_LOG(kBuilderTarget, Info, "Discovery network identity loaded: {} ({})",
                    short_hash(**loaded), path.string());
        return std::move(**loaded);
    }
    if (loaded) {
        auto created = create_network_identity(path);
        if (created) {
            VORLANE_LOG(kBuilderTarget, Info, "Network identity generated and persisted to {}",
                        path.string());
            return std::move(*created);
        }
        // The creation error is moved into loaded so one log line covers both read and create
        // failures.
        loaded = std::unexpected(std::move(created.error()));
    }
    VORLANE_LOG(kBuilderTarget, Error,
                "Failed to load discovery network identity from {}: {}; falling back to plaintext "
                "discovery",
                path.string(), loaded.error());
    return std::nullopt;
}

GaldenNodeBuilder GaldenNodeBuilder::storage_path(fs::path path) && {
    // Each setter moves the builder out, so calls chain on a temporary, for example
    // std::move(b).storage_path(p).build().
    storage_path_ = std::move(path);
    return std::move(*this);
}

GaldenNodeBuilder GaldenNodeBuilder::connect_to_shared_instance(std::string_view name) && {
    connect_to_shared_instance_ = std::string(name);
    return std::move(*this);
}

std::expected<GaldenNode, DriverError> GaldenNodeBuilder::build() && {
    auto settled = settle_config(config, config_path);
    if (!settled) return std::unexpected(std::move(settled.error()));
    const Config& cfg = *settled;
    const GaldenConfig& galden = cfg.galden;

    const bool resolved_transport = enable_transport.value_or(galden.enable_transport);
    const bool resolved_shared_instance = shared_instance.value_or(galden.shared_instance);
    const std::string resolved_instance_name = instance_name.value_or(galden.instance_name);
    const std::uint64_t flush_secs = flush_interval_secs.value_or(galden.flush_interval_secs);
    const std::uint64_t control_capacity =
        control_channel_capacity.value_or(galden.control_channel_capacity);
    const std::uint64_t data_capacity =
        data_channel_capacity.value_or(galden.data_channel_capacity);
    const std::uint64_t discovery_job_secs =
        discovery_job_interval_secs.value_or(galden.discovery_job_interval_secs);
    const bool resolved_discover = discover_interfaces.value_or(galden.discover_interfaces);
    // These two keep the builder's value only when it is set. For max_links the outer optional
    // says whether to override at all, and the inner one may be none to remove the configured
    // limit.
    const std::optional<std::uint64_t> resolved_keepalive =
        keepalive_interval ? keepalive_interval : galden.keepalive_interval;
    const std::optional<std::uint64_t> resolved_max_links =
        max_links ? *max_links : galden.max_links;
    const std::uint64_t resolved_autoconnect =
        autoconnect_discovered_interfaces.value_or(galden.autoconnect_discovered_interfaces);
    // A channel needs a place for at least one event; refused before anything is written.
    if (control_capacity == 0)
        return std::unexpected(DriverError::config("control_channel_capacity must be at least 1"));
    if (data_capacity == 0)
        return std::unexpected(DriverError::config("data_channel_capacity must be at least 1"));

    const fs::path storage_dir = FileStorage::choose_storage_dir(storage_path_, galden);

    std::optional<Identity> network_identity;
    // Loaded before storage opens. HOME supplies the "~" expansion, and an unset HOME leaves the
    // path unexpanded.
    if (galden.network_identity)
        network_identity = load_network_identity(
            network_identity_path(*galden.network_identity, storage_dir, std::getenv("HOME")));

    // The builder's identity is moved in, and the identity the node runs with comes back in
    // opened->identity.
    auto opened =
        FileStorage::open({storage_dir, table_capacities(galden), std::move(node_core.identity),
                           galden.remote_management_allowed},
                          vorlane_core::secure_random());
    if (!opened) return std::unexpected(std::move(opened.error()));
    // The node clock starts once the stored tables are in.
    vorlane_core::Clock clock;

    vorlane_core::NodeCoreConfig settings = std::move(node_core);
    settings.identity = std::move(opened->identity);
    settings.keepalive_interval = resolved_keepalive;
    settings.max_links = resolved_max_links;
    // sat_mul saturates instead of wrapping, so a huge seconds value cannot turn into a small
    // millisecond interval.
    settings.transport.mgmt_announce_interval_ms =
        vorlane_core::sat_mul(galden.mgmt_announce_interval_secs, 1000);
    settings.transport.transport_enabled = resolved_transport;
    settings.transport.path_entries_dump = galden.path_entries_dump;
    // Any path_choice other than hops_and_loss maps to Hops.
    settings.transport.path_choice = galden.path_choice == PathChoiceSetting::hops_and_loss
                                         ? vorlane_core::PathChoice::HopsAndLoss
                                         : vorlane_core::PathChoice::Hops;
    settings.respond_to_probes = galden.respond_to_probes;
    settings.remote_management_enabled = galden.remote_management_enabled;
    settings.remote_management_allowed = std::move(opened->remote_management_allowed);

    auto core = std::make_shared<sync_ext::TrackedMutex<StdNodeCore>>(
        std::in_place, std::move(settings), std::move(clock), std::move(opened->storage));

    // The interface list fixed here sets each interface's id by its position.
    GaldenNode node(std::move(core), configured_interfaces(cfg, extra_interfaces),
                    std::move(hook_object), event_channels, flush_secs, control_capacity,
                    data_capacity);
    node.socket_hook = std::move(socket_hook);
    // share_instance stays unset unless sharing is on; an instance name alone does not enable it.
    if (resolved_shared_instance) node.share_instance = resolved_instance_name;
    node.connect_to_shared_instance = std::move(connect_to_shared_instance_);
    node.storage_path = storage_dir;
    node.processor = std::move(processor);
    node.discovery_job_interval_secs = discovery_job_secs;
    node.discover_interfaces = resolved_discover;
    node.autoconnect_discovered_interfaces = resolved_autoconnect;
    node.autoconnect_private_addresses = galden.autoconnect_private_addresses;
    node.network_identity = std::move(network_identity);
    return node;
}

}  // namespace vorlane_std::driver
