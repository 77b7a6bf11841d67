// The configuration records of a Galden configuration: `Config` with its [galden] settings
// (`GaldenConfig`) and its interfaces (`InterfaceConfig`, with the virtual ports of a multi-port
// radio as `SubinterfaceConfig`). Plain data, filled once by a reader (TOML or the INI dialect)
// and only read afterwards. Every member's default is the value a reader gives it when its key
// is absent; the member order is the order of a record's positional (array) form.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "std/src/ini_config/toml_error.hpp"

namespace vorlane_std {

// How the transport chooses between paths. `hops` is the default.
enum class PathChoiceSetting : std::uint8_t { hops = 0, hops_and_loss = 1 };

// "hops" or "hops_and_loss".
std::string_view to_string(PathChoiceSetting p);

// One virtual port of an `ErmoMultiInterface`.
struct SubinterfaceConfig {
    std::string name;  // required
    bool enabled = true;
    bool outgoing = true;
    std::optional<std::uint8_t> vport;
    std::optional<std::uint64_t> frequency;  // Hz
    std::optional<std::uint32_t> bandwidth;  // Hz
    std::optional<std::uint8_t> spreading_factor;
    std::optional<std::uint8_t> coding_rate;
    std::optional<std::int8_t> tx_power;        // dBm
    std::optional<double> airtime_limit_short;  // percent
    std::optional<double> airtime_limit_long;   // percent

    bool operator==(const SubinterfaceConfig&) const = default;
};

inline constexpr std::size_t kSubinterfaceConfigFields = 11;

// One network interface: its kind (`type`), mode, access code, discovery advertising and the
// settings of every kind in one flat record. A kind ignores the fields it does not use.
struct InterfaceConfig {
    std::string name;
    std::string type;  // required
    bool enabled = true;
    std::optional<std::string> mode;  // TOML also takes it as `interface_mode`
    bool outgoing = true;
    std::optional<std::uint64_t> bitrate;
    bool discoverable = false;
    bool bootstrap_only = false;
    std::optional<std::string> discovery_name;
    std::optional<std::string> reachable_on;
    bool discovery_encrypt = false;
    bool publish_ifac = false;
    std::optional<std::uint64_t> announce_interval;  // minutes
    std::optional<std::uint64_t> discovery_announce_interval_secs;
    std::optional<std::string> device;
    std::optional<bool> prefer_ipv6;
    std::optional<std::string> listen_ip;
    std::optional<std::uint16_t> listen_port;
    std::optional<std::string> target_host;
    std::optional<std::uint16_t> target_port;
    std::optional<std::string> forward_ip;
    std::optional<std::uint16_t> forward_port;
    std::optional<std::string> port;
    std::optional<std::uint32_t> speed;
    std::optional<std::uint8_t> databits;
    std::optional<std::string> parity;
    std::optional<std::uint8_t> stopbits;
    std::optional<std::string> command;
    std::optional<double> respawn_delay;  // seconds
    std::optional<std::uint32_t> preamble;
    std::optional<std::uint32_t> txtail;
    std::optional<std::uint32_t> persistence;
    std::optional<std::uint32_t> slottime;
    std::optional<std::uint32_t> id_interval;
    std::optional<std::string> id_callsign;
    std::optional<std::string> callsign;
    std::optional<std::uint8_t> ssid;
    std::optional<std::vector<std::string>> peers;
    std::optional<bool> connectable;
    std::optional<std::uint64_t> buffer_size;
    std::optional<std::uint64_t> reconnect_interval_secs;
    std::optional<std::uint64_t> max_reconnect_tries;
    std::optional<std::string> group_id;
    std::optional<std::string> discovery_scope;
    std::optional<std::uint16_t> discovery_port;
    std::optional<std::uint16_t> data_port;
    std::optional<std::string> devices;
    std::optional<std::string> ignored_devices;
    std::optional<bool> multicast_loopback;
    std::optional<std::string> multicast_address_type;
    std::optional<std::uint32_t> announce_rate_target;
    std::optional<std::uint32_t> announce_rate_penalty;
    std::optional<std::uint32_t> announce_rate_grace;
    std::optional<float> announce_cap;  // percent of `bitrate`
    std::optional<bool> ingress_control;
    std::optional<bool> egress_control;
    std::optional<std::string> networkname;
    std::optional<std::string> passphrase;
    std::optional<std::uint64_t> ifac_size;  // bytes
    std::optional<std::uint64_t> frequency;  // Hz
    std::optional<std::uint32_t> bandwidth;  // Hz
    std::optional<std::uint8_t> spreading_factor;
    std::optional<std::uint8_t> coding_rate;
    std::optional<std::int8_t> tx_power;  // dBm
    std::optional<std::uint16_t> preamble_symbols;
    std::optional<bool> flow_control;
    std::optional<double> airtime_limit_short;  // percent
    std::optional<double> airtime_limit_long;   // percent
    std::optional<bool> csma_enabled;
    bool test_drop_direct_ingress = false;
    std::vector<SubinterfaceConfig> subinterfaces;
    std::optional<std::uint64_t> max_connections;
    std::optional<std::int16_t> min_rssi;      // dBm
    std::optional<double> discovery_interval;  // seconds
    std::optional<bool> enable_central;
    std::optional<bool> enable_peripheral;
    std::optional<std::vector<std::string>> initiate_only;
    std::optional<std::vector<std::string>> accept_only;

    bool operator==(const InterfaceConfig&) const = default;

    // Whether ingress control applies: `ingress_control` when given; else not for kinds that
    // only dial out (TCP and backbone clients, UDP), nor for I2P unless it is connectable.
    bool accepts_inbound() const;
};

inline constexpr std::size_t kInterfaceConfigFields = 78;

// The access-code size, in bytes, of an interface of kind `type` that names none: serial and
// radio links carry short frames, so theirs is 8; every other kind's is 16.
std::size_t default_ifac_size(std::string_view type);

// The field position (0..77) of an `InterfaceConfig` TOML key, compared byte for byte;
// `mode` and `interface_mode` both give 3. Any other text gives none.
std::optional<std::size_t> match_interface_key(std::string_view key);

// The [galden] section: how the stack runs as a node, which shared instance it serves or joins,
// remote management, storage, the driver's capacities and interface discovery.
struct GaldenConfig {
    bool enable_transport = true;
    bool use_implicit_proof = true;
    std::optional<std::uint8_t> loglevel;
    bool shared_instance = false;
    std::string instance_name = "default";
    std::optional<std::string> shared_instance_type;
    std::optional<std::string> shared_instance_socket;
    std::optional<std::uint16_t> shared_instance_port;
    std::optional<std::uint16_t> instance_control_port;
    bool respond_to_probes = false;
    bool remote_management_enabled = false;
    std::vector<std::string> remote_management_allowed;
    std::optional<std::filesystem::path> storage_path;
    std::uint64_t flush_interval_secs = 3600;
    std::uint64_t control_channel_capacity = 256;
    std::uint64_t data_channel_capacity = 128;
    std::optional<std::uint64_t> keepalive_interval;
    std::optional<std::uint64_t> max_links;
    bool path_entries_dump = false;
    PathChoiceSetting path_choice = PathChoiceSetting::hops;
    std::uint64_t mgmt_announce_interval_secs = 7200;
    bool discover_interfaces = true;
    std::uint64_t autoconnect_discovered_interfaces = 0;
    std::optional<std::filesystem::path> network_identity;
    std::uint64_t discovery_job_interval_secs = 60;
    std::optional<std::string> storage_profile;
    std::optional<std::uint64_t> path_table_cap;
    std::optional<std::uint64_t> reverse_table_cap;
    std::optional<std::uint64_t> link_table_cap;
    std::optional<std::uint64_t> announce_table_cap;
    std::optional<std::uint64_t> destination_cap;
    // Lets discovered records point auto-connect at loopback, private, link-local and this
    // host's own addresses. Last, so the positional form keeps every earlier position.
    bool autoconnect_private_addresses = false;

    bool operator==(const GaldenConfig&) const = default;
};

inline constexpr std::size_t kGaldenConfigFields = 32;

struct Config;

// Reads the text of a configuration file in the Galden INI dialect; the error is the reason,
// as text. `Config::parse` takes one so that tests can stand in for the dialect reader.
using IniReader = std::function<std::expected<Config, std::string>(std::string_view text)>;

// A whole Galden configuration.
struct Config {
    GaldenConfig galden;
    // Keyed by the name the interface stands under in the file (INI section header or TOML
    // table key). Callers must not rely on the iteration order.
    std::map<std::string, InterfaceConfig> interfaces;

    bool operator==(const Config&) const = default;

    // The text read as a TOML document.
    static std::expected<Config, TomlError> from_toml_text(std::string_view text);

    // Reads the file at `path` (as TOML, as the INI dialect, or trying both), completes
    // interface modes and checks the limits. The error is the whole message for the operator.
    static std::expected<Config, std::string> parse(const std::filesystem::path& path);
    static std::expected<Config, std::string> parse(const std::filesystem::path& path,
                                                    const IniReader& read_ini);
};

}  // namespace vorlane_std
