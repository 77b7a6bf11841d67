#include "daemon/src/run.hpp"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "core/src/log.hpp"
#include "daemon/src/client.hpp"
#include "daemon/src/config.hpp"
#include "daemon/src/console.hpp"
#include "daemon/src/engine/engine.hpp"
#include "daemon/src/identity.hpp"
#include "daemon/src/mailbox/engine_mailbox.hpp"
#include "daemon/src/settings.hpp"
#include "std/src/allocator.hpp"
#include "std/src/descriptor_limit.hpp"
#include "std/src/driver/node.hpp"
#include "std/src/event_log/log_level.hpp"
#include "std/src/event_log/logging.hpp"
#include "std/src/file_peer_store.hpp"
#include "std/src/file_propagation_store.hpp"
#include "std/src/ini_config/ini_config.hpp"

namespace pelmard {

namespace fs = std::filesystem;
using vorlane_std::DriverError;
using vorlane_std::DriverErrorKind;
using vorlane_std::PlatformIoError;
using vorlane_std::driver::GaldenNode;

namespace {

constexpr std::string_view kTarget = "pelmard";
// Messages unread for this long are dropped by the engine's tick.
constexpr std::uint64_t kMessageExpirySecs = 2'592'000;
constexpr std::uint64_t kFirstAnnounceDelaySecs = 20;

// Operator messages: "pelmard: " and the text, on standard error.
void say(std::string_view text) {
    std::fputs(fmt::format("pelmard: {}\n", text).c_str(), stderr);
    std::fflush(stderr);
}

// Waits on the main thread's context for a stop signal (SIGINT or SIGTERM), or for a timer.
class Waiter {
public:
    Waiter() : signals_(io_) {}

    // Installs the listener; the system's refusal as text.
    std::expected<void, std::string> listen() {
        for (int sig : {SIGINT, SIGTERM}) {
            asio::error_code ec;
            signals_.add(sig, ec);
            if (ec) return std::unexpected(ec.message());
        }
        signals_.async_wait([this](const asio::error_code& ec, int) {
            if (!ec) stopped_ = true;
        });
        return {};
    }

    bool stopped() const { return stopped_; }

    void wait_for_stop() {
        while (!stopped_)
            if (io_.run_one() == 0) return;
    }

    // Sleeps for `d` unless a stop signal comes first; true when the time passed.
    bool sleep(std::chrono::steady_clock::duration d) {
        asio::steady_timer timer(io_, d);
        bool fired = false;
        timer.async_wait([&](const asio::error_code& ec) {
            if (!ec) fired = true;
        });
        while (!fired && !stopped_)
            if (io_.run_one() == 0) break;
        timer.cancel();
        io_.poll();
        return fired;
    }

private:
    asio::io_context io_;
    // Stays installed until the process ends: a second signal during the shutdown changes
    // nothing.
    asio::signal_set signals_;
    bool stopped_ = false;
};

enum class StartOutcome { Started, Failed, Stopped };

// Starts the node, retrying once a second while the shared instance is not up, for at most a
// minute. A stop signal ends the waiting.
StartOutcome start_node_with_retry(GaldenNode& node, Waiter& waiter, std::string_view instance) {
    const auto deadline = std::chrono::steady_clock::now() + kJoinDeadline;
    bool warned = false;
    for (;;) {
        auto started = node.start();
        if (started) return StartOutcome::Started;
        if (!is_shared_instance_unreachable(started.error()) ||
            std::chrono::steady_clock::now() + kJoinRetryInterval > deadline) {
            say(join_failure_text(instance, started.error()));
            return StartOutcome::Failed;
        }
        if (!warned) {
            VORLANE_LOG(kTarget, Warn, "pelmard: {} — waiting up to {} s for it",
                        to_string(started.error()), kJoinDeadline.count());
            warned = true;
        }
        if (!waiter.sleep(kJoinRetryInterval)) return StartOutcome::Stopped;
    }
}

// The shutdown, in the order that loses nothing accepted: the engine stores what it has
// taken in, the node stops and writes its storage, the node (and the engine with it) goes, which
// closes the console channel, and the console thread writes every mailbox file still queued.
void shut_down(std::optional<GaldenNode>& node, const std::shared_ptr<DrainHandle>& drain,
               std::optional<ConsoleThread>& console) {
    say("shutting down");
    if (drain && node) {
        drain->request();
        if (!drain->wait_for(kDrainBound))
            VORLANE_LOG(kTarget, Warn,
                        "pelmard: the engine had not stored every accepted upload after {} s; "
                        "stopping anyway",
                        kDrainBound.count());
    }
    if (node) {
        (void)node->stop();
        node.reset();
    }
    if (console && !console->join_for(kConsoleJoinBound))
        VORLANE_LOG(kTarget, Warn,
                    "pelmard: the console thread had not finished after {} s; its remaining lines "
                    "and files may be lost",
                    kConsoleJoinBound.count());
}

int run_daemon(const Args& args, const fs::path& config_dir, const std::string& instance) {
    // 1. The config file, created from the example when there is none.
    const fs::path config_path = config_dir / "config";
    auto created = ensure_config_file(config_dir);
    if (!created) {
        say(to_string(created.error()));
        return 1;
    }
    if (*created)
        say(fmt::format("no config file found, default created at {}", config_path.string()));

    // 2-3. The config and the settings.
    auto config = read_config_file(config_path);
    if (!config) {
        say(to_string(config.error()));
        return 1;
    }
    auto settings = build_settings(args, *config);
    if (!settings) {
        say(to_string(settings.error()));
        return 1;
    }

    // 4. Logging.
    const auto level =
        vorlane_std::adjusted_log_level(settings->loglevel, args.verbose, args.quiet);
    const std::string_view filter = vorlane_std::log_filter_name(level);
    if (args.service)
        vorlane_std::init_logging_to_file(filter, (config_dir / "logfile").string());
    else
        vorlane_std::init_logging(filter);
    // A descriptor per connection and per stored message being read: the soft limit a shell
    // hands down is for programs that cannot take more.
    vorlane_std::log_descriptor_limit(kTarget, vorlane_std::raise_descriptor_limit());
    // Refused by an allocator other than the C library's (a sanitizer's, say), which has
    // ways of its own.
    if (!vorlane_std::keep_large_blocks_in_heap())
        VORLANE_LOG(kTarget, Debug, "pelmard: the allocator takes no thresholds");

    // 5. The data directory and the own mailbox's directory, owner-only.
    const fs::path data_dir = args.data_dir ? *args.data_dir : config_dir / "storage";
    const fs::path messages_dir = data_dir / "messages";
    if (auto made = create_private_dirs(messages_dir); !made) {
        say(to_string(made.error()));
        return 1;
    }

    // 6. Keys accepted but not acted on.
    for (const auto& notice : inert_key_notices(*config))
        VORLANE_LOG(kTarget, Warn, "pelmard: config [{}] {} is accepted but not acted on: {}",
                    notice.section, notice.key, notice.note);

    // 7. The node identity.
    auto identity = load_or_create_identity(config_dir / "identity");
    if (!identity) {
        say(to_string(identity.error()));
        return 1;
    }

    // 8. The message store.
    const std::uint64_t store_limit = kilobytes_to_bytes(settings->store_limit_kb);
    auto store = vorlane_std::FilePropagationStore::open(data_dir / "messagestore", store_limit);
    if (!store) {
        say(fmt::format("message store: {}", to_string(store.error())));
        return 1;
    }
    const std::uint64_t free_kb =
        store->bytes_used() > store_limit ? 0 : (store_limit - store->bytes_used()) / 1000;
    say(fmt::format("message store holds {} message(s), {} of {} kB free", store->size(), free_kb,
                    settings->store_limit_kb));

    // 9-10. The client lists.
    std::optional<std::vector<vorlane_core::IdentityHash>> allowed;
    if (settings->auth_required) {
        const fs::path allowed_path = config_dir / "allowed";
        allowed = read_hash_list_file(allowed_path);
        if (allowed->empty())
            VORLANE_LOG(kTarget, Warn,
                        "pelmard: client authentication is enabled, but no identity hashes could "
                        "be loaded from {}. Nobody will be able to sync messages from this "
                        "propagation node.",
                        allowed_path.string());
    }
    // The own mailbox's source filter: Umbel sources are delivery destinations.
    std::vector<vorlane_core::DestinationHash> ignored;
    for (const auto& hash : read_hash_list_file(config_dir / "ignored"))
        ignored.push_back(*vorlane_core::DestinationHash::from_slice(hash.view()));

    // 11. The peer store.
    auto peers = vorlane_std::FilePeerStore::open(data_dir / "peers");
    if (!peers) {
        say(fmt::format("peer store: {}", to_string(peers.error())));
        return 1;
    }

    // 12. The engine.
    EngineSettings engine_settings{
        *identity, PropagationNode{
                       .node_name = settings->node_name,
                       .transfer_limit_kb = settings->transfer_limit_kb,
                       .sync_limit_kb = settings->sync_limit_kb,
                       .stamp_cost = settings->propagation_stamp_cost_target,
                       .stamp_cost_flexibility = settings->propagation_stamp_cost_flexibility,
                       .peering_cost = settings->peering_cost,
                       .message_expiry_secs = kMessageExpirySecs,
                       .message_store = std::move(*store),
                   }};
    engine_settings.control_allowed = settings->control_allowed;
    engine_settings.allowed = std::move(allowed);
    engine_settings.peering = PeeringSettings{
        .autopeer = settings->autopeer,
        .autopeer_maxdepth = settings->autopeer_maxdepth,
        .max_peers = settings->max_peers,
        .static_peers = settings->static_peers,
        .from_static_only = settings->from_static_only,
        .max_inbound_syncs = settings->max_inbound_syncs,
        .peering_cost = settings->peering_cost,
        .remote_peering_cost_max = settings->remote_peering_cost_max,
    };
    engine_settings.peer_store = std::make_unique<vorlane_std::FilePeerStore>(std::move(*peers));
    engine_settings.announce_interval_secs = settings->announce_interval_secs;
    engine_settings.first_announce_delay_secs = kFirstAnnounceDelaySecs;
    engine_settings.store_limit = store_limit;
    engine_settings.delivery_limit_kb = settings->delivery_transfer_max_accepted_size;
    engine_settings.mailbox = mailbox_factory(MailboxSettings{
        .announce_interval = settings->umbel_announce_interval_secs,
        .display_name =
            vorlane_core::Bytes(settings->display_name.begin(), settings->display_name.end()),
        .ignored = std::move(ignored),
        .delivery_transfer_max_accepted_size = settings->delivery_transfer_max_accepted_size,
        .announce_at_start = settings->umbel_announce_at_start,
        .stamp_cost = settings->stamp_cost,
    });
    auto engine = std::make_unique<PropagationEngine>(std::move(engine_settings));
    auto console_rx = engine->take_console_receiver();
    const std::shared_ptr<DrainHandle> drain = engine->drain_handle();

    // 13-14. The node, attached to the shared instance.
    auto built = node_builder(std::move(engine), data_dir / "storage")
                     .connect_to_shared_instance(instance)
                     .build();
    if (!built) {
        say(fmt::format("node: {}", to_string(built.error())));
        return 1;
    }
    std::optional<GaldenNode> node(std::move(*built));

    // The stop signals are listened for from here on, so that neither the join wait nor the
    // run can be cut short by one with accepted data still in memory.
    Waiter waiter;
    if (auto listening = waiter.listen(); !listening) {
        say(fmt::format("signal handling: {}", listening.error()));
        return 1;
    }

    // 15. The start, retried while the shared instance is not up.
    std::optional<ConsoleThread> console;
    switch (start_node_with_retry(*node, waiter, instance)) {
        case StartOutcome::Started:
            break;
        case StartOutcome::Failed:
            return 1;
        case StartOutcome::Stopped:
            shut_down(node, nullptr, console);
            return 0;
    }

    // 16. The console thread.
    auto started = ConsoleThread::start(std::move(*console_rx), messages_dir, settings->on_inbound);
    if (!started) {
        say(fmt::format("failed to spawn thread: {}", to_string(started.error())));
        shut_down(node, drain, console);
        return 1;
    }
    console.emplace(std::move(*started));

    // 17-18. Run until a stop signal, then shut down.
    waiter.wait_for_stop();
    shut_down(node, drain, console);
    return 0;
}

}  // namespace

bool is_shared_instance_unreachable(const DriverError& error) {
    if (error.kind() != DriverErrorKind::Io) return false;
    const PlatformIoError* io = error.member<PlatformIoError>();
    return io != nullptr && io->kind == PlatformIoError::Kind::Os &&
           (io->os_code == ENOENT || io->os_code == ECONNREFUSED);
}

std::string join_failure_text(std::string_view instance, const DriverError& error) {
    return fmt::format(
        "could not join the Galden shared instance named '{}'.\n  pelmard talks to a daemon that "
        "is already running; start one with `tessad` (or the reference `gnsd`), or name another "
        "instance with --instance / --gnsconfig.\n  The stack said: {}",
        instance, to_string(error));
}

int run_main(const Args& args) {
    if (args.exampleconfig) {
        std::fwrite(kExampleConfig.data(), 1, kExampleConfig.size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    const fs::path config_dir = args.config ? *args.config : find_config_dir();
    const fs::path galden_dir =
        args.gnsconfig ? *args.gnsconfig : vorlane_std::default_config_dir();
    const GaldenInstance galden = read_galden_instance(galden_dir);
    const std::string instance = args.instance ? *args.instance : galden.name;
    if (args.status || args.peers || args.sync || args.unpeer)
        return run_client(args, config_dir, galden_dir, galden, instance);
    return run_daemon(args, config_dir, instance);
}

}  // namespace pelmard
