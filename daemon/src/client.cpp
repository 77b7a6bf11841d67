/*
 * Carries out one remote-management request (status and peers, sync or break) against a
 * propagation node's control destination and turns the outcome into a process exit status.
 * run_client prepares in order: logging, the identity, the parsed hashes, the time budget, a
 * private scratch directory and a client node joined to the running shared instance. It then calls
 * run_remote_command and tears the node and directory down. run_remote_command walks fixed stages
 * (optional remote identity lookup, control path, link, identify, request, reply), each with its
 * own deadline from Stages. Every node-core change is made under its lock, and its output then
 * goes to the node's loop through the command channel.
 */
#include "daemon/src/client.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/src/destination.hpp"
#include "core/src/log.hpp"
#include "daemon/src/config.hpp"
#include "daemon/src/identity.hpp"
#include "daemon/src/report.hpp"
#include "std/src/driver/builder.hpp"
#include "std/src/driver/first_hop.hpp"
#include "std/src/event_log/log_level.hpp"
#include "std/src/event_log/logging.hpp"
#include "std/src/shared_instance/abstract_socket.hpp"
#include "std/src/storage/storage.hpp"
#include "std/src/sync_ext.hpp"
#include "umbel/src/propagation_node/reply_codes.hpp"
#include "umbel/src/propagation_node/stats.hpp"

namespace pelmard {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vorlane_core::DestinationHash;
using vorlane_std::driver::GaldenNode;

namespace {

// Prints one line with a newline added and flushes, so each result is written out before the next
// stage or the process exit.
void out_line(std::string_view text) {
    std::fputs(fmt::format("{}\n", text).c_str(), stdout);
    std::fflush(stdout);
}

// Writes text to stderr exactly as given, with callers supplying their own newline, and flushes
// it.
void err_text(std::string_view text) {
    std::fputs(std::string(text).c_str(), stderr);
    std::fflush(stderr);
}

// Strips ASCII whitespace from both ends, so a hash given with a trailing newline still parses;
// all-space input becomes empty.
std::string_view trim(std::string_view s) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Warnings and errors.
constexpr std::uint64_t kClientLogLevel = 2;

// Converts a steady-clock duration to fractional seconds for the timeout messages.
double seconds_of(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Sends node-core output to the running loop, waiting for room.
bool hand_over(GaldenNode& node, vorlane_core::NodeOutput output) {
    // False when the node has no command channel or the send did not succeed; callers report that
    // as the node not running.
    return node.command_tx &&
           node.command_tx->send(std::move(output)) == vorlane_std::channel::SendResult::Sent;
}

// Builds per-stage deadlines from context.timeout and reports stage timeouts. It holds a reference
// to the context, which must outlive it, and computes the shared-instance socket label once for
// its messages.
class Stages {
public:
    Stages(const ClientContext& context)
        : context_(context),
          socket_(
              vorlane_std::shared_instance::shared_instance_socket_label(context.instance_name)) {}

    // Reports on stderr which stage gave up, how long it waited and the budget, e.g. "waited 5.00
    // s of a 5.00 s budget".
    void stage_line(std::string_view stage, const DestinationHash& destination,
                    Clock::time_point started) const {
        err_text(fmt::format(
            "pelmard: the {} stage timed out: destination {}, waited {:.2f} s of a {:.2f} s "
            "budget, shared instance '{}' ({})\n",
            stage, pretty_hex(destination.view()), seconds_of(Clock::now() - started),
            std::chrono::duration<double>(context_.timeout).count(), context_.instance_name,
            socket_));
    }

    // The stage line and the label's timed-out line.
    int timed_out(std::string_view stage, const DestinationHash& destination,
                  Clock::time_point started, std::string_view timed_out_line) const {
        stage_line(stage, destination, started);
        out_line(timed_out_line);
        // Every stage timeout exits with status 200.
        return 200;
    }

    // Each stage starts a fresh budget, so the whole command may take several timeouts in total.
    // The comparison saturates instead of overflowing: a timeout of nanoseconds::max, as
    // client_timeout returns for huge inputs, gives time_point::max.
    Clock::time_point deadline_from(Clock::time_point start) const {
        const auto left = Clock::time_point::max() - start;
        return context_.timeout >= left
                   ? Clock::time_point::max()
                   : start + std::chrono::duration_cast<Clock::duration>(context_.timeout);
    }

private:
    const ClientContext& context_;
    std::string socket_;
};

// Time left for the completion waits. It is 0 once the deadline has passed, and it is rounded up,
// so 0.2 ms left waits 1 ms rather than none. It is capped at about a century, so a saturated
// deadline still gives a finite wait.
std::chrono::milliseconds millis_until(Clock::time_point deadline) {
    const auto now = Clock::now();
    if (deadline <= now) return std::chrono::milliseconds(0);
    const auto left = deadline - now;
    if (left > std::chrono::hours(24 * 365 * 100)) return std::chrono::hours(24 * 365 * 100);
    return std::chrono::ceil<std::chrono::milliseconds>(left);
}

}  // namespace

// Without --timeout, status queries get 5 s and sync or break get 10 s. A value below 0.1, zero,
// negative or NaN, is raised to 0.1 s, and 2.5 becomes 2'500'000'000 ns. A value too large for the
// nanosecond count, infinity included, saturates to nanoseconds::max.
std::chrono::nanoseconds client_timeout(std::optional<double> seconds, RemoteCommand::Verb verb) {
    using std::chrono::nanoseconds;
    if (!seconds)
        return verb == RemoteCommand::Verb::GetStats ? nanoseconds(5'000'000'000)
                                                     : nanoseconds(10'000'000'000);
    double t = *seconds;
    if (std::isnan(t) || t < 0.1) t = 0.1;
    const double ns = std::round(t * 1e9);
    if (ns >= static_cast<double>(std::numeric_limits<nanoseconds::rep>::max()))
        return nanoseconds::max();
    return nanoseconds(static_cast<nanoseconds::rep>(ns));
}

int run_remote_command(GaldenNode& node, const ClientContext& context,
                       const RemoteCommand& command) {
    const Stages stages(context);
    // Printed to stdout by every stage timeout except the remote identity one, e.g. "Getting
    // pelmard statistics timed out, exiting now".
    const std::string timed_out_line = fmt::format("{} timed out, exiting now", context.label);

    // The target identity: the remote's, once the network has told it, else our own.
    vorlane_core::Identity target = context.identity;
    // Without --remote the control destination is derived from our own identity, which addresses
    // the node that uses this same identity.
    if (context.remote) {
        const auto started = Clock::now();
        const auto deadline = stages.deadline_from(started);
        bool asked = false;
        // Polls every 100 ms until the remote's identity is known. The path request goes out only
        // once for the whole wait, unlike the control path stage, which repeats its request.
        for (;;) {
            if (auto known = node.recall_identity(*context.remote)) {
                target = std::move(*known);
                break;
            }
            if (Clock::now() >= deadline)
                return stages.timed_out("remote identity resolve", *context.remote, started,
                                        "Resolving remote identity timed out, exiting now");
            if (!asked) {
                (void)node.request_path(*context.remote);
                asked = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // The control destination is named from "umbel" with aspects propagation and control under the
    // target identity's hash, so a different target gives a different destination.
    const DestinationHash control = vorlane_core::destination_hash_from_name_and_identity(
        vorlane_core::name_hash("umbel", {"propagation", "control"}), target.hash());

    {
        const auto started = Clock::now();
        const auto deadline = stages.deadline_from(started);
        auto next_request = started;
        // Waits for a path, sending a path request at once and again every 5 s; a refused request
        // ends the stage early with the same status 200.
        while (!node.has_path(control)) {
            if (Clock::now() >= deadline)
                return stages.timed_out("control path resolve", control, started, timed_out_line);
            if (Clock::now() >= next_request) {
                if (!node.request_path(control))
                    return stages.timed_out("control path resolve", control, started,
                                            timed_out_line);
                next_request = Clock::now() + std::chrono::seconds(5);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // None when the shared instance does not answer: the link then opens without one.
    const std::optional<std::uint64_t> first_hop_timeout_ms =
        vorlane_std::driver::first_hop_timeout(node, control, shared_instance_identity(context));

    // Declared outside the opening block so later stages can use them after its lock scope ends.
    vorlane_core::LinkId link;
    std::optional<vorlane_std::driver::LinkCompletion> established;
    {
        std::expected<vorlane_core::OpenedLink, vorlane_core::LinkError> opened;
        {
            // The core lock is held only for the call itself and is released before the output is
            // handed over, since hand_over may wait for room in the channel.
            auto core = vorlane_std::sync_ext::lock_or_recover(*node.node_core);
            // Opens a link to the control destination using the target's ed25519 public key;
            // nothing is sent until the returned output reaches the loop.
            opened = core->open_link(control, target.ed25519_public(), first_hop_timeout_ms);
        }
        if (!opened) {
            err_text(fmt::format("pelmard: link setup failed: {}\n",
                                 to_string(vorlane_std::DriverError::link(opened.error()))));
            return 1;
        }
        link = opened->link_id;
        // The waiter is registered before the link's output is handed over, so an establishment
        // that completes at once still has something waiting for it.
        established.emplace(node.await_link_established(link));
        if (!hand_over(node, std::move(opened->output))) {
            err_text(fmt::format("pelmard: link setup failed: {}\n",
                                 to_string(vorlane_std::DriverError::not_running())));
            return 1;
        }
    }
    {
        const auto started = Clock::now();
        // A missing answer means the wait ran out, and an answer without a value means
        // establishment failed; both are reported as a timeout of this stage.
        const auto answer = established->wait_for(millis_until(stages.deadline_from(started)));
        if (!answer || !answer->has_value())
            return stages.timed_out("link establishment", control, started, timed_out_line);
    }

    {
        std::expected<vorlane_core::NodeOutput, vorlane_core::LinkError> identified;
        {
            auto core = vorlane_std::sync_ext::lock_or_recover(*node.node_core);
            // Identifies with our own identity, not the target's; this is the identity the hint
            // printed for a silent request asks to check against control_allowed.
            identified = core->identify_on_link(link, context.identity);
        }
        if (!identified) {
            err_text(fmt::format("pelmard: identify failed: {}\n",
                                 to_string(vorlane_std::DriverError::link(identified.error()))));
            return 1;
        }
        if (!hand_over(node, std::move(*identified))) {
            err_text(fmt::format("pelmard: identify failed: {}\n",
                                 to_string(vorlane_std::DriverError::not_running())));
            return 1;
        }
    }

    // Status queries use the stats path with no body; sync and break send a fixed two-byte prefix
    // followed by the peer's destination hash bytes.
    std::string_view path = "/pn/get/stats";
    std::optional<vorlane_core::Bytes> data;
    if (command.verb != RemoteCommand::Verb::GetStats) {
        path = command.verb == RemoteCommand::Verb::Sync ? "/pn/peer/sync" : "/pn/peer/unpeer";
        data = vorlane_core::Bytes{0xc4, 0x10};
        data->insert(data->end(), command.peer.bytes.begin(), command.peer.bytes.end());
    }
    // The request's own timeout is the stage budget in whole milliseconds, e.g. 10 s gives 10000.
    const auto timeout_ms = static_cast<std::uint64_t>(std::min<std::chrono::nanoseconds::rep>(
        context.timeout.count() / 1'000'000, std::numeric_limits<std::int64_t>::max()));
    std::optional<vorlane_std::driver::ResponseCompletion> response;
    {
        std::expected<vorlane_core::SentRequest, vorlane_core::LinkRequestError> sent;
        {
            auto core = vorlane_std::sync_ext::lock_or_recover(*node.node_core);
            sent = core->send_request(
                link, path, data ? std::optional<vorlane_core::ByteView>(*data) : std::nullopt,
                timeout_ms);
        }
        if (!sent) {
            err_text(fmt::format("pelmard: request failed: {}\n",
                                 to_string(vorlane_std::DriverError::request(sent.error()))));
            return 1;
        }
        // As with the link, the response waiter exists before the request output is handed over.
        response.emplace(node.wait_for_response(sent->request_id, link));
        if (!hand_over(node, std::move(sent->output))) {
            err_text(fmt::format("pelmard: request failed: {}\n",
                                 to_string(vorlane_std::DriverError::not_running())));
            return 1;
        }
    }
    vorlane_core::Bytes reply;
    {
        const auto started = Clock::now();
        auto answer = response->wait_for(millis_until(stages.deadline_from(started)));
        // Besides the stage line, this stage explains that a node refusing the query answers with
        // nothing, and prints our identity hash to check against control_allowed.
        if (!answer || !answer->has_value()) {
            stages.stage_line("request", control, started);
            err_text(fmt::format(
                "pelmard: the link was established and identified, so the node heard          "
                "            the request.\n  A node that refuses a query it is not configured "
                "to                      answer sends nothing back, which looks exactly like "
                "this.\n  Check                      that this identity ({}) is the node's own "
                "or is listed under                      control_allowed in its config.\n",
                pretty_hex(context.identity.hash().view())));
            out_line(timed_out_line);
            return 200;
        }
        reply = std::move((*answer)->data);
    }

    {
        // The link is closed once the reply is in hand; a failed hand-over is ignored because the
        // result no longer depends on it.
        vorlane_core::NodeOutput closing;
        {
            auto core = vorlane_std::sync_ext::lock_or_recover(*node.node_core);
            closing = core->close_link(link);
        }
        (void)hand_over(node, std::move(closing));
    }

    using vorlane_umbel::ReplyCode;
    using vorlane_umbel::StatsReply;
    // Each verb accepts only its own success shape: stats for a status query, Accepted for sync or
    // break. A reply of the other shape, an unlisted code or any other reply falls through to
    // "Empty response received" and 207.
    StatsReply decoded = vorlane_umbel::decode_stats_response(reply);
    if (auto* stats = std::get_if<StatsReply::Stats>(&decoded.value);
        stats && command.verb == RemoteCommand::Verb::GetStats) {
        // The --status and --peers flags are passed through to decide what is printed.
        print_node_status(*stats->stats, command.show_status, command.show_peers);
        return 0;
    }
    if (std::holds_alternative<StatsReply::Accepted>(decoded.value) &&
        command.verb != RemoteCommand::Verb::GetStats) {
        const std::string peer = pretty_hex(command.peer.view());
        out_line(command.verb == RemoteCommand::Verb::Sync
                     ? fmt::format("Sync requested for peer {}", peer)
                     : fmt::format("Broke peering with {}", peer));
        return 0;
    }
    if (const auto* code = std::get_if<StatsReply::Code>(&decoded.value)) {
        // Known refusal codes map to fixed statuses 203 to 206; 203 is also what run_client
        // returns for a malformed hash.
        switch (code->code) {
            case ReplyCode::NoIdentity:
                out_line("Remote received no identity");
                return 203;
            case ReplyCode::NoAccess:
                out_line("Access denied");
                return 204;
            case ReplyCode::InvalidData:
                out_line("Invalid data received by remote");
                return 205;
            case ReplyCode::NotFound:
                out_line("The requested peer was not found");
                return 206;
            default:
                break;
        }
    }
    out_line("Empty response received");
    return 207;
}

std::expected<vorlane_core::Identity, std::string> shared_instance_identity(
    const ClientContext& context) {
    // The Galden config must describe the instance being joined. When --instance names another
    // one, this storage directory belongs to a different instance, so an error is returned
    // instead.
    if (context.galden.name != context.instance_name)
        return std::unexpected(
            fmt::format("the Galden configuration in {} serves the instance '{}', not this one",
                        context.galden_dir.string(), context.galden.name));
    // The transport identity is read from the instance's storage directory. A read error and a
    // missing file are distinct failures, both returned as text.
    const fs::path file = context.galden.storage_dir / "transport_identity";
    auto loaded = vorlane_std::load_identity_file(file);
    if (!loaded) return std::unexpected(to_string(loaded.error()));
    if (!*loaded) return std::unexpected(fmt::format("there is no {}", file.string()));
    return std::move(**loaded);
}

int run_client(const Args& args, const fs::path& config_dir, const fs::path& galden_dir,
               const GaldenInstance& galden, const std::string& instance) {
    // 1. Logging. The config's level is the daemon's; a one-shot command shows its report and
    // what went wrong (warnings and errors, or less when the config asks for less), and each
    // -v shows more.
    std::uint64_t base = 3;
    // The config's loglevel replaces the default of 3 only when it is present and readable. Either
    // way the start is capped at 2, so a config asking for 5 still starts at warnings and errors
    // before -v and -q adjust it.
    if (auto config = read_config_file(config_dir / "config"))
        if (auto level = config->get_uint("logging", "loglevel"); level && *level) base = **level;
    vorlane_std::init_logging(vorlane_std::log_filter_name(vorlane_std::adjusted_log_level(
        std::min(base, kClientLogLevel), args.verbose, args.quiet)));

    // 2-3. The identity.
    fs::path identity_path;
    // An explicit --identity skips the config directory check; otherwise the directory must exist
    // (status 201) and its identity file is used.
    if (args.identity) {
        identity_path = *args.identity;
    } else {
        std::error_code ec;
        if (!fs::is_directory(config_dir, ec)) {
            err_text("Specified configuration directory does not exist, exiting now\n");
            return 201;
        }
        identity_path = config_dir / "identity";
    }
    {
        std::error_code ec;
        // Whichever way it was chosen, the identity path must already be a regular file; otherwise
        // the exit status is 202.
        if (!fs::is_regular_file(identity_path, ec)) {
            err_text("Identity file not found in specified configuration directory, exiting now\n");
            return 202;
        }
    }
    auto identity = load_or_create_identity(identity_path);
    if (!identity) {
        err_text(fmt::format("Could not load the Primary Identity from {}\n",
                             to_string(identity.error())));
        return 4;
    }

    // 4. The hashes.
    ClientContext context{*identity, instance, {}, std::nullopt, {}, galden_dir, galden};
    if (args.remote) {
        auto h = parse_hash(trim(*args.remote));
        if (!h) {
            err_text(fmt::format("Invalid remote destination hash: {}\n", *args.remote));
            return 203;
        }
        context.remote = DestinationHash(h->bytes);
    }
    RemoteCommand command;
    command.show_status = args.status;
    command.show_peers = args.peers;
    // When both --sync and --break are given, --sync is used and the --break text is ignored.
    if (args.sync || args.unpeer) {
        const std::string& text = args.sync ? *args.sync : *args.unpeer;
        command.verb = args.sync ? RemoteCommand::Verb::Sync : RemoteCommand::Verb::Unpeer;
        auto h = parse_hash(trim(text));
        if (!h) {
            err_text(fmt::format("Invalid peer destination hash: {}\n", text));
            return 203;
        }
        command.peer = DestinationHash(h->bytes);
    }
    context.label = command.verb == RemoteCommand::Verb::GetStats ? "Getting pelmard statistics"
                    : command.verb == RemoteCommand::Verb::Sync
                        ? "Requesting pelmard peer sync"
                        : "Requesting pelmard peering break";

    // 5. The budget of each stage.
    context.timeout = client_timeout(args.timeout, command.verb);

    // 6. A scratch directory of this run alone, owner-only, under a name nobody could have
    // prepared: the client's node keeps its storage there, and it is removed afterwards.
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR is used when set and non-empty, otherwise /tmp. mkdtemp replaces the X characters in
    // place and creates the directory with owner-only permissions, failing rather than reusing an
    // existing name.
    std::string scratch_template =
        (fs::path(tmp && *tmp ? tmp : "/tmp") / "pelmard-client-XXXXXX").string();
    if (::mkdtemp(scratch_template.data()) == nullptr) {
        out_line("Could not create client storage directory");
        return 1;
    }
    const fs::path scratch = scratch_template;
    // Called on each exit path only after the node has been dropped, since the node keeps its
    // storage inside this directory.
    const auto remove_scratch = [&] {
        std::error_code ec;
        fs::remove_all(scratch, ec);  // removes links, never what they point to
    };

    // 7-8. The client's node, started once.
    const std::string socket = vorlane_std::shared_instance::shared_instance_socket_label(instance);
    VORLANE_LOG(kClientTarget, Info, "connecting to shared instance '{}' at {}", instance, socket);
    vorlane_std::driver::GaldenNodeBuilder builder;
    // Its waits are answered through the completions table; nobody reads event channels.
    builder.event_channels = false;
    auto node =
        std::move(builder).storage_path(scratch).connect_to_shared_instance(instance).build();
    std::optional<vorlane_std::DriverError> failure;
    // Build and start failures are gathered into one error so both take the same reporting and
    // clean-up path.
    if (!node) {
        failure = node.error();
    } else if (auto started = node->start(); !started) {
        failure = started.error();
    }
    if (failure) {
        err_text(fmt::format(
            "pelmard: could not join the Galden shared instance named '{}' at {}.\n  Start a "
            "daemon with `tessad` (or the reference `gnsd`), or name another instance with "
            "--gnsconfig / --instance.\n  The stack said: {}\n",
            instance, socket, to_string(*failure)));
        if (node) node = std::unexpected(*failure);  // drops the node before its storage goes
        remove_scratch();
        return 1;
    }

    // 9. The request, then the clean-up.
    const int status = run_remote_command(*node, context, command);
    (void)node->stop();
    // Replacing the node with an error destroys it after the stop and before its storage directory
    // is removed. The stop result is not checked, so the exit status is the request's.
    node = std::unexpected(vorlane_std::DriverError::not_running());
    remove_scratch();
    return status;
}

}  // namespace pelmard
