/*
 * Turns the process's argument list into Args with CLI11. Each option is first captured as raw
 * text and checked by a validator built on a reader function. Only after a clean parse is it
 * converted by that same reader into its typed, optional field. Options registered through the
 * text and flag helpers may appear at most once, while -v, -q and --static-peers may repeat. Help,
 * version and every parse failure end in an ArgsExit instead of Args, and parse_args_or_exit
 * prints that text and ends the process with its status.
 */
#include "daemon/src/args.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string_view>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace pelmard {

namespace {

// Short description, shown by -h; the --help path swaps in kLongAbout before printing.
constexpr const char* kAbout = "Umbel propagation node daemon for Galden";
// Full description, used for --help only. It is set on the app inside the error handler once the
// help-all request is caught, so -h output stays short.
constexpr const char* kLongAbout =
    "Runs an Umbel propagation node (a store-and-forward mailbox) on a running Galden shared "
    "instance.\n"
    "\n"
    "pelmard attaches to a daemon that is already running (tessad, or the reference gnsd) the "
    "way corvix and ambreld do; it does not start a Galden stack of its own. Clients (mobile and "
    "web messengers, umbeld-based tools) configure the destination hash this prints at startup "
    "as their propagation node.\n"
    "\n"
    "Configuration lives in an umbeld-format config directory (--config; see --exampleconfig), "
    "and the remote-management verbs --status, --peers, --sync and --break drive pelmard and "
    "umbeld nodes alike.\n"
    "\n"
    "Set VORLANE_EVENT_LOG=<path> for one structured line per accepted upload (PN_ACCEPT), "
    "rejected upload (PN_REJECT), mailbox request (PN_GET), eviction (PN_EVICT), peering change "
    "(PN_PEER), offer round (PN_OFFER), sync round (PN_SYNC) and own-mailbox delivery "
    "(PN_MAILBOX), plus a PN_STORE line every 8 minutes carrying store size against the limit "
    "-- which is also the log's liveness heartbeat. scripts/analyze-pelmard.py summarises such "
    "a log.";

// True for a non-empty run of ASCII digits alone, so signs, spaces, "0x" and the empty string are
// all refused before any conversion.
bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Unsigned decimal reader behind most numeric options. from_chars reports values above
// 18446744073709551615 as out of range, so "18446744073709551616" yields nullopt rather than a
// wrapped number, and the end check refuses trailing text.
std::optional<std::uint64_t> read_u64(std::string_view s) {
    if (!all_digits(s)) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

// Same digits rule, then a range check: "255" gives 255, "256" gives nullopt.
std::optional<std::uint8_t> read_u8(std::string_view s) {
    auto n = read_u64(s);
    if (!n || *n > 255) return std::nullopt;
    return static_cast<std::uint8_t>(*n);
}

// Decimal digits after an optional "+".
std::optional<std::size_t> read_word(std::string_view s) {
    // A single leading plus is dropped because std::from_chars does not accept one; "+7" reads as
    // 7, while "+" and "++7" still fail the digits check.
    if (s.starts_with('+')) s.remove_prefix(1);
    auto n = read_u64(s);
    // The size_t bound only refuses anything where size_t is narrower than 64 bits; there a value
    // that fits u64 but not size_t is rejected instead of truncated.
    if (!n || *n > std::numeric_limits<std::size_t>::max()) return std::nullopt;
    return static_cast<std::size_t>(*n);
}

// Reads --timeout. After an optional plus, from_chars in general format accepts fixed and
// scientific forms such as "2.5" or "1e3". Sign and range are not limited here; client_timeout
// clamps the result later.
std::optional<double> read_float(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    double d = 0;
    const auto [end, ec] =
        std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
    // The empty check covers input that was only "+"; the end check refuses trailing text such as
    // "3s".
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return d;
}

// Only the exact lower-case words are accepted; "True", "1" and "yes" are refused.
std::optional<bool> read_bool(std::string_view s) {
    if (s == "true") return true;
    if (s == "false") return false;
    return std::nullopt;
}

// Wraps a reader as a CLI11 check: an empty returned string accepts the value, any other string is
// the error CLI11 reports, e.g. "'300' is not an integer from 0 to 255". The reader's result is
// discarded here and recomputed after the parse.
template <class Read>
CLI::Validator validator(Read read, std::string what) {
    return CLI::Validator(
        [read, what](std::string& value) -> std::string {
            if (read(value)) return {};
            return fmt::format("'{}' is not {}", value, what);
        },
        "", what);
}

// The option values as the parser leaves them, before they are checked and converted.
struct RawArgs {
    // Each field is bound to one option. An empty string cannot tell an absent option from one
    // given as "", so presence is decided from the option's count, not from these texts.
    std::string config, gnsconfig, instance, on_inbound, sync, unpeer, timeout, remote, identity,
        data_dir, name, stamp_cost, peering_cost, transfer_limit_kb, sync_limit_kb, store_limit_kb,
        announce_interval_secs, max_peers, autopeer, autopeer_maxdepth, remote_peering_cost_max,
        max_inbound_syncs;
    // Collects every comma-separated entry of every --static-peers occurrence.
    std::vector<std::string> static_peers;
};

}  // namespace

std::expected<Args, ArgsExit> parse_args(const std::vector<std::string>& argv) {
    CLI::App app{kAbout, std::string(kProgramName)};
    app.set_help_flag("-h", "Print help");
    app.set_help_all_flag("--help", "Print help");
    app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kProgramVersion),
                         "Print version");

    // Strings land in raw during the parse; flags write straight into args, since their false
    // default already means absent.
    RawArgs raw;
    Args args;
    // One validator per value shape, shared by every option of that shape; the texts appear in the
    // error messages.
    const auto u8 = validator(read_u8, "an integer from 0 to 255");
    const auto u64 = validator(read_u64, "an integer from 0 to 18446744073709551615");
    const auto word = validator(read_word, "an unsigned integer");
    const auto real = validator(read_float, "a number");
    const auto boolean = validator(read_bool, "true or false");

    // Options that may be given once, each with its parsed field filled after the parse.
    std::vector<CLI::Option*> once;
    // Registers a single-valued text option and records it in once; the option is returned so
    // callers can chain a check.
    const auto text = [&](const char* names, std::string& into, const char* value_name,
                          const char* help) {
        CLI::Option* o = app.add_option(names, into, help)->type_name(value_name);
        once.push_back(o);
        return o;
    };
    // Flags are limited to one occurrence too, so "--status --status" is an error, unlike the
    // counted -v and -q.
    const auto flag = [&](const char* names, bool& into, const char* help) {
        CLI::Option* o = app.add_flag(names, into, help);
        once.push_back(o);
        return o;
    };

    CLI::Option* o_config =
        text("--config", raw.config, "CONFIG", "Path to an alternative pelmard config directory");
    CLI::Option* o_gnsconfig = text(
        "--gnsconfig", raw.gnsconfig, "GNSCONFIG",
        "Path to an alternative Galden config directory (decides which shared instance to join)");
    CLI::Option* o_instance =
        text("--instance", raw.instance, "INSTANCE",
             "Shared-instance name to connect to (overrides the Galden config file's)");
    flag("-p,--propagation-node", args.propagation_node,
         "Accepted for umbeld compatibility: pelmard always runs the propagation node role");
    CLI::Option* o_on_inbound = text("-i,--on-inbound", raw.on_inbound, "PATH",
                                     "Executable to run when a message is received in the "
                                     "daemon's own mailbox (overrides the config's `on_inbound`)");
    // Not recorded in once: CLI11 counts every occurrence, and that count becomes the verbosity
    // step.
    CLI::Option* o_verbose =
        app.add_flag("-v,--verbose")
            ->description(
                "Log more, one level per -v, above the config's [logging] loglevel; the "
                "remote-management verbs log only warnings and errors unless -v is given");
    CLI::Option* o_quiet = app.add_flag("-q,--quiet")->description("Log less, one level per -q");
    flag("-s,--service", args.service,
         "Running as a service; log to <configdir>/logfile instead of the terminal");
    flag("--status", args.status,
         "Display node status (remote management; local daemon unless --remote is given)");
    flag("--peers", args.peers, "Display peered nodes (remote management)");
    CLI::Option* o_sync = text("--sync", raw.sync, "PEER",
                               "Request a sync with the specified peer (destination hash, hex)");
    CLI::Option* o_unpeer = text("-b,--break", raw.unpeer, "PEER",
                                 "Break peering with the specified peer (destination hash, hex)");
    CLI::Option* o_timeout =
        text("--timeout", raw.timeout, "TIMEOUT", "Timeout in seconds for query operations")
            ->check(real);
    CLI::Option* o_remote =
        text("-r,--remote", raw.remote, "HASH",
             "Remote propagation node destination hash (hex) for the remote-management verbs");
    CLI::Option* o_identity =
        text("--identity", raw.identity, "PATH",
             "Path to the identity used for remote requests (default: the config directory's "
             "identity)");
    flag("--exampleconfig", args.exampleconfig,
         "Print verbose configuration example to stdout and exit");
    CLI::Option* o_data_dir = text(
        "--data-dir", raw.data_dir, "DATA_DIR",
        "Where the node keeps its message store and client state (default: <configdir>/storage)");
    CLI::Option* o_name =
        text("--name", raw.name, "NAME",
             "Display name carried in the node announce's metadata (config: [propagation] "
             "node_name)");
    CLI::Option* o_stamp_cost =
        text("--stamp-cost", raw.stamp_cost, "STAMP_COST",
             "Propagation stamp cost announced to clients (config: "
             "propagation_stamp_cost_target). 0 accepts uploads without proof-of-work; the "
             "reference daemon never announces below 13, announcing lower is wire-legal and "
             "honoured")
            ->check(u8);
    CLI::Option* o_peering_cost =
        text("--peering-cost", raw.peering_cost, "PEERING_COST",
             "Peering cost announced to would-be peer nodes (config: peering_cost)")
            ->check(u8);
    CLI::Option* o_transfer =
        text("--transfer-limit-kb", raw.transfer_limit_kb, "TRANSFER_LIMIT_KB",
             "Per-transfer limit in kilobytes (config: propagation_message_max_accepted_size)")
            ->check(u64);
    CLI::Option* o_sync_limit =
        text("--sync-limit-kb", raw.sync_limit_kb, "SYNC_LIMIT_KB",
             "Per-sync limit in kilobytes (config: propagation_sync_max_accepted_size)")
            ->check(u64);
    CLI::Option* o_store =
        text("--store-limit-kb", raw.store_limit_kb, "STORE_LIMIT_KB",
             "Message store capacity in kilobytes (config: message_storage_limit, which is in "
             "megabytes)")
            ->check(u64);
    CLI::Option* o_announce =
        text("--announce-interval-secs", raw.announce_interval_secs, "ANNOUNCE_INTERVAL_SECS",
             "Seconds between node announces (config: announce_interval, which is in minutes)")
            ->check(u64);
    CLI::Option* o_max_peers =
        text("--max-peers", raw.max_peers, "MAX_PEERS", "Peer-table cap (config: max_peers)")
            ->check(word);
    // Repeatable and split on commas: "--static-peers a,b --static-peers c" gives [a, b, c].
    // allow_extra_args(false) makes each occurrence take a single word.
    app.add_option("--static-peers", raw.static_peers,
                   "Static peers, comma-separated destination hashes (config: static_peers)")
        ->type_name("STATIC_PEERS")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->delimiter(',');
    CLI::Option* o_autopeer = text("--autopeer", raw.autopeer, "AUTOPEER",
                                   "Peer automatically on propagation announces (config: autopeer)")
                                  ->check(boolean);
    CLI::Option* o_depth =
        text("--autopeer-maxdepth", raw.autopeer_maxdepth, "AUTOPEER_MAXDEPTH",
             "Hop depth inside which announces create peers (config: autopeer_maxdepth)")
            ->check(u8);
    CLI::Option* o_remote_cost =
        text("--remote-peering-cost-max", raw.remote_peering_cost_max, "REMOTE_PEERING_COST_MAX",
             "Highest remote peering cost we mine a key for (config: remote_peering_cost_max)")
            ->check(u8);
    CLI::Option* o_inbound_syncs =
        text("--max-inbound-syncs", raw.max_inbound_syncs, "MAX_INBOUND_SYNCS",
             "Concurrent inbound sync transfers before /offer answers throttled (config: "
             "max_inbound_syncs)")
            ->check(word);
    flag("--from-static-only", args.from_static_only,
         "Accept /offer only from static peers (config: from_static_only)");

    std::ostringstream out;
    std::ostringstream err;
    // CLI11's parse of a vector consumes it from the back, so it expects the words reversed. After
    // reversing, argv[0] is the last element and pop_back drops it; an empty argv passes through
    // as an empty list.
    std::vector<std::string> reversed(argv.rbegin(), argv.rend());
    if (!reversed.empty()) reversed.pop_back();  // the program's own name
    try {
        app.parse(reversed);
        // Repetition of any once-option is refused after the parse; the exception raised here goes
        // through the same handler as any other parse error and ends in status 2.
        for (const CLI::Option* o : once)
            if (o->count() > 1)
                throw CLI::ArgumentMismatch(o->get_name() + ": may be given only once",
                                            CLI::ExitCodes::ArgumentMismatch);
    } catch (const CLI::ParseError& e) {
        // Only the help-all request from --help gets the long description; -h keeps the short one.
        if (dynamic_cast<const CLI::CallForAllHelp*>(&e) != nullptr) app.description(kLongAbout);
        // app.exit writes help or version text to out and error text to err, and returns CLI11's
        // code; success stays 0 and every failure code collapses to 2, matching ArgsExit.
        const int code = app.exit(e, out, err);
        return std::unexpected(ArgsExit{code == 0 ? 0 : 2, out.str(), err.str()});
    }

    // Values are copied only for options that appeared, so absent ones stay nullopt even though
    // their raw strings default to empty.
    const auto given = [](const CLI::Option* o) { return o->count() > 0; };
    if (given(o_config)) args.config = raw.config;
    if (given(o_gnsconfig)) args.gnsconfig = raw.gnsconfig;
    if (given(o_instance)) args.instance = raw.instance;
    if (given(o_on_inbound)) args.on_inbound = raw.on_inbound;
    // Counts are capped to fit uint8: three -v give 3, and 300 repetitions give 255.
    args.verbose = static_cast<std::uint8_t>(std::min<std::size_t>(o_verbose->count(), 255));
    args.quiet = static_cast<std::uint8_t>(std::min<std::size_t>(o_quiet->count(), 255));
    if (given(o_sync)) args.sync = raw.sync;
    if (given(o_unpeer)) args.unpeer = raw.unpeer;
    // The validators already accepted these texts during the parse, so each read_* call here
    // yields an engaged value.
    if (given(o_timeout)) args.timeout = read_float(raw.timeout);
    if (given(o_remote)) args.remote = raw.remote;
    if (given(o_identity)) args.identity = raw.identity;
    if (given(o_data_dir)) args.data_dir = raw.data_dir;
    if (given(o_name)) args.name = raw.name;
    if (given(o_stamp_cost)) args.stamp_cost = read_u8(raw.stamp_cost);
    if (given(o_peering_cost)) args.peering_cost = read_u8(raw.peering_cost);
    if (given(o_transfer)) args.transfer_limit_kb = read_u64(raw.transfer_limit_kb);
    if (given(o_sync_limit)) args.sync_limit_kb = read_u64(raw.sync_limit_kb);
    if (given(o_store)) args.store_limit_kb = read_u64(raw.store_limit_kb);
    if (given(o_announce)) args.announce_interval_secs = read_u64(raw.announce_interval_secs);
    if (given(o_max_peers)) args.max_peers = read_word(raw.max_peers);
    // Moved without a presence check: when the option is absent the list is simply empty.
    args.static_peers = std::move(raw.static_peers);
    if (given(o_autopeer)) args.autopeer = read_bool(raw.autopeer);
    if (given(o_depth)) args.autopeer_maxdepth = read_u8(raw.autopeer_maxdepth);
    if (given(o_remote_cost)) args.remote_peering_cost_max = read_u8(raw.remote_peering_cost_max);
    if (given(o_inbound_syncs)) args.max_inbound_syncs = read_word(raw.max_inbound_syncs);
    return args;
}

Args parse_args_or_exit(int argc, char** argv) {
    // Copies every word, the program name included, because parse_args drops the first one itself.
    std::vector<std::string> words(argv, argv + argc);
    auto args = parse_args(words);
    if (args) return std::move(*args);
    // Help and version text goes to stdout, error and usage text to stderr; either may be empty.
    std::fputs(args.error().out.c_str(), stdout);
    std::fputs(args.error().err.c_str(), stderr);
    std::fflush(stdout);
    // Ends the process with 0 for help or version and 2 for a bad command line.
    std::exit(args.error().status);
}

}  // namespace pelmard
