// DaemonSettings: what the command line and the config file say about the node, gathered once
// at start-up with units converted and defaults applied. Each field comes from the option that
// overrides its key, else the key, else its default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/src/bytes.hpp"
#include "daemon/src/args.hpp"
#include "daemon/src/config.hpp"

namespace pelmard {

struct DaemonSettings {
    std::optional<std::uint64_t> umbel_announce_interval_secs;
    std::vector<vorlane_core::DestinationHash> static_peers;
    std::vector<vorlane_core::IdentityHash> control_allowed;
    std::string display_name = "Anonymous Peer";
    std::optional<std::string> node_name;
    std::optional<std::string> on_inbound;
    std::uint64_t announce_interval_secs = 21600;
    std::uint64_t store_limit_kb = 500000;
    std::uint64_t transfer_limit_kb = 4;
    std::uint64_t sync_limit_kb = 32;
    std::size_t max_peers = 20;
    std::size_t max_inbound_syncs = 3;
    std::uint64_t delivery_transfer_max_accepted_size = 1000;
    std::uint64_t loglevel = 4;
    bool autopeer = true;
    bool from_static_only = false;
    bool auth_required = false;
    bool umbel_announce_at_start = false;
    std::uint8_t autopeer_maxdepth = 4;
    std::uint8_t propagation_stamp_cost_target = 0;
    std::uint8_t propagation_stamp_cost_flexibility = 3;
    std::uint8_t peering_cost = 0;
    std::uint8_t remote_peering_cost_max = 26;
    std::uint8_t stamp_cost = 12;

    friend bool operator==(const DaemonSettings&, const DaemonSettings&) = default;
};

// The settings, or the first invalid value met (always InvalidValue). Key values whose unit
// conversion leaves 64 bits are invalid; a zero announce interval, from either the key or the
// option, is invalid too, since the node would announce on every tick.
std::expected<DaemonSettings, ConfigError> build_settings(const Args& args,
                                                          const DaemonConfig& config);

// The `on_inbound` program: the option's, else the config's, else none.
std::optional<std::string> merge_on_inbound(const Args& args, const DaemonConfig& config);

// The byte limit of a limit in kilobytes, at most the largest 64-bit number: a limit that large
// counts as none.
std::uint64_t kilobytes_to_bytes(std::uint64_t kb);

}  // namespace pelmard
