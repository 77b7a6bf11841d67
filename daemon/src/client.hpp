// The remote-management client: `pelmard --status`, `--peers`, `--sync` and `--break`. A node
// of its own joins the local shared instance for the one run, opens a link to a propagation
// node's control destination, identifies, sends one request and prints the answer; the exit
// status says how it went.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/src/bytes.hpp"
#include "core/src/identity.hpp"
#include "daemon/src/args.hpp"
#include "daemon/src/config.hpp"
#include "std/src/driver/node.hpp"

namespace pelmard {

inline constexpr std::string_view kClientTarget = "pelmard::client";

struct RemoteCommand {
    enum class Verb : std::uint8_t { GetStats, Sync, Unpeer };
    Verb verb = Verb::GetStats;
    bool show_status = false;
    bool show_peers = false;
    vorlane_core::DestinationHash peer;
};

struct ClientContext {
    vorlane_core::Identity identity;
    std::string instance_name;
    std::chrono::nanoseconds timeout{};
    std::optional<vorlane_core::DestinationHash> remote;
    std::string label;
    // The Galden configuration directory (`--gnsconfig`, else the default one) and the
    // instance it serves: when that is the instance joined, its storage holds the transport
    // identity whose key the shared instance's RPC answers to.
    std::filesystem::path galden_dir;
    GaldenInstance galden;
};

// The budget of each stage: `--timeout` seconds, at least 0.1 (NaN too), at most the longest
// wait the clock can hold; without it 5 s for statistics and 10 s for the other verbs.
std::chrono::nanoseconds client_timeout(std::optional<double> seconds, RemoteCommand::Verb verb);

// Runs the request on the client's running node; the exit status.
int run_remote_command(vorlane_std::driver::GaldenNode& node, const ClientContext& context,
                       const RemoteCommand& command);

// The shared instance's transport identity, read from the storage of the Galden
// configuration directory when that directory serves the instance joined and this user may
// read it; otherwise why not (never the key itself).
std::expected<vorlane_core::Identity, std::string> shared_instance_identity(
    const ClientContext& context);

// The client branch of the start-up, from the configuration directory, the Galden
// configuration directory with the instance it serves, and the instance name on; the exit
// status.
int run_client(const Args& args, const std::filesystem::path& config_dir,
               const std::filesystem::path& galden_dir, const GaldenInstance& galden,
               const std::string& instance);

}  // namespace pelmard
