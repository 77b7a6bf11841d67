// The command line of `pelmard`: every option it takes, with its value and help text, parsed
// into `Args`. The parser applies no defaults: an option not given is absent (flags false,
// counts 0, lists empty); the readers of each field apply theirs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelmard {

inline constexpr std::string_view kProgramName = "pelmard";
inline constexpr std::string_view kProgramVersion = "0.1.0";

struct Args {
    std::optional<std::filesystem::path> config;
    std::optional<std::filesystem::path> gnsconfig;
    std::optional<std::string> instance;
    bool propagation_node = false;
    std::optional<std::string> on_inbound;
    std::uint8_t verbose = 0;
    std::uint8_t quiet = 0;
    bool service = false;
    bool status = false;
    bool peers = false;
    std::optional<std::string> sync;
    std::optional<std::string> unpeer;
    std::optional<double> timeout;
    std::optional<std::string> remote;
    std::optional<std::filesystem::path> identity;
    bool exampleconfig = false;
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::string> name;
    std::optional<std::uint8_t> stamp_cost;
    std::optional<std::uint8_t> peering_cost;
    std::optional<std::uint64_t> transfer_limit_kb;
    std::optional<std::uint64_t> sync_limit_kb;
    std::optional<std::uint64_t> store_limit_kb;
    std::optional<std::uint64_t> announce_interval_secs;
    std::optional<std::size_t> max_peers;
    std::vector<std::string> static_peers;
    std::optional<bool> autopeer;
    std::optional<std::uint8_t> autopeer_maxdepth;
    std::optional<std::uint8_t> remote_peering_cost_max;
    std::optional<std::size_t> max_inbound_syncs;
    bool from_static_only = false;
};

// Why the parse ended without `Args`: help or version asked for (status 0, the text in `out`),
// or a bad command line (status 2, the message and a usage hint in `err`).
struct ArgsExit {
    int status = 2;
    std::string out;
    std::string err;
};

// Parses `argv` (the program's own name first).
std::expected<Args, ArgsExit> parse_args(const std::vector<std::string>& argv);

// Parses the process's arguments; on help, version or an error prints what the parser says and
// ends the process with its status.
Args parse_args_or_exit(int argc, char** argv);

}  // namespace pelmard
