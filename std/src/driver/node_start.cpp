// GaldenNode::start and GaldenNode::stop: the node's runtime, the start-up wiring that decides
// how the node reaches the network, the registration of what it built, and the event loop's
// start and end.
#include <cerrno>
#include <exception>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/src/log.hpp"
#include "std/src/autoconnect/address_policy.hpp"
#include "std/src/driver/autoconnect_attach.hpp"
#include "std/src/driver/event_loop.hpp"
#include "std/src/driver/interface_build/interface_build.hpp"
#include "std/src/driver/log_targets.hpp"
#include "std/src/driver/node.hpp"
#include "std/src/driver/node_runtime.hpp"
#include "std/src/driver/settings.hpp"
#include "std/src/driver/traffic_counter.hpp"
#include "std/src/driver/wall_clock.hpp"
#include "std/src/rpc/server.hpp"
#include "std/src/shared_instance/abstract_socket.hpp"
#include "std/src/shared_instance/local_interface.hpp"
#include "std/src/storage/storage.hpp"

namespace vorlane_std::driver {

namespace {

using interfaces::InterfaceHandle;
using vorlane_core::InterfaceId;

// The traffic-counter warning is filed under this interfaces target rather than the driver's.
constexpr std::string_view kInterfacesTarget = "vorlane_std::interfaces";
// Only enabled sections whose type equals this string are checked for port clashes.
constexpr std::string_view kAutoInterfaceType = "AutoInterface";
// Discovery port of a section that sets no discovery_port; the clash message names this value plus
// one as its unicast port.
constexpr std::uint16_t kAutoDiscoveryPort = 29716;
// Data port of a section that sets no data_port, so two sections that both leave it unset clash on
// it.
constexpr std::uint16_t kAutoDataPort = 42671;

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

// What the start-up wiring is lent besides the handle.
struct Wiring {
    // The runtime being started; the wiring borrows it for executors and for keeping the RPC
    // server, so it must outlive the wiring.
    AsioNodeRuntime& runtime;
    // Shared with the handle: the local client, the local server and the builders all take their
    // ids from it, above the configured ones.
    Counter next_interface_id;
    Counter local_clients;
    channel::Sender<InterfaceHandle> new_interfaces;
    channel::Sender<InterfaceId> reconnected;
    // Only the wiring holds this sender: start moves it out of the loop senders instead of copying
    // it, and only the local client is given it.
    channel::Sender<InterfaceId> shared_instance_lost;
    channel::Sender<InterfaceId> synthesize_tunnel;
    channel::Sender<PeerEvent> peer_events;
};

// Each enabled AutoInterface section needs ports of its own: the system would split one port's
// traffic between the sections that share it.
std::expected<void, DriverError> check_auto_interface_ports(
    const std::vector<InterfaceConfig>& configured) {
    // Kept apart from the data ports, so one section's discovery port equal to another's data port
    // is not counted as a clash.
    std::set<std::uint16_t> discovery_ports;
    std::set<std::uint16_t> data_ports;
    for (const InterfaceConfig& c : configured) {
        // Disabled sections and other interface types open no AutoInterface sockets, so they
        // cannot clash.
        if (!c.enabled || c.type != kAutoInterfaceType) continue;
        const std::uint16_t discovery = c.discovery_port.value_or(kAutoDiscoveryPort);
        const std::uint16_t data = c.data_port.value_or(kAutoDataPort);
        // The insert's second is false when the port is already taken; two sections without
        // discovery_port both get 29716 and the second fails here.
        if (!discovery_ports.insert(discovery).second)
            return std::unexpected(DriverError::config(fmt::format(
                "AutoInterface: discovery_port {} is used by more than one AutoInterface section; "
                "each section needs a distinct discovery_port (its unicast port {} would "
                "otherwise be split between sections by SO_REUSEPORT)",
                discovery, discovery + 1)));
        // Checked only after the discovery port passed, so a section clashing on both reports the
        // discovery clash.
        if (!data_ports.insert(data).second)
            return std::unexpected(DriverError::config(fmt::format(
                "AutoInterface: data_port {} is used by more than one AutoInterface section; each "
                "section needs a distinct data_port (it would otherwise be split between sections "
                "by SO_REUSEPORT)",
                data)));
    }
    return {};
}

// Attaches the node to the shared instance `name` over its packet socket.
std::expected<InterfaceHandle, DriverError> start_local_client(GaldenNode& node, Wiring& w,
                                                               const std::string& name) {
    // The id is taken before connecting, so a failed connection still consumes it.
    const InterfaceId id = w.next_interface_id->fetch_add(1);
    const std::string socket_name = shared_instance::packet_socket_name(name);
    auto stream = shared_instance::connect_abstract_unix_socket(w.runtime.executor(), socket_name);
    // A shared instance that is not listening fails here with Io; start then leaves the node
    // stopped and may be called again.
    if (!stream) return std::unexpected(DriverError::io(std::move(stream.error())));

    shared_instance::LocalClientSettings settings;
    settings.interface_id = id;
    settings.name = fmt::format("LocalClient[{}]", name);
    settings.socket_name = socket_name;
    // The loop learns of reconnects and of the instance going away through these two senders.
    settings.reconnected = w.reconnected;
    settings.shared_instance_lost = w.shared_instance_lost;
    InterfaceHandle handle = shared_instance::spawn_local_client(
        w.runtime.executor(), std::move(*stream), std::move(settings));
    VORLANE_LOG(kDriverTarget, Info, "Connected to shared instance '{}'", name);
    // Written to the transport only after the connection succeeded, so a failed attach leaves the
    // core's shared-instance interface as it was.
    sync_ext::lock_or_recover(*node.node_core)->transport.shared_instance_interface = id;
    return handle;
}

// Serves the shared instance `name`: its packet socket, then the RPC service.
std::expected<void, DriverError> start_local_server(GaldenNode& node, Wiring& w,
                                                    const std::string& name) {
    // The id is taken before binding, so a failed bind still consumes it.
    const InterfaceId id = w.next_interface_id->fetch_add(1);
    const std::string socket_name = shared_instance::packet_socket_name(name);
    auto listener = shared_instance::listen_abstract_acceptor(w.runtime.executor(), socket_name);
    if (!listener) {
        const PlatformIoError& e = listener.error();
        // Address in use means this instance name is already being served; it gets its own error
        // so callers can tell it from other socket failures.
        if (e.kind == PlatformIoError::Kind::Os && e.os_code == EADDRINUSE)
            return std::unexpected(DriverError::shared_instance_name_in_use(name));
        return std::unexpected(DriverError::io(e));
    }
    VORLANE_LOG(shared_instance::kLocalTarget, Info, "Local server listening on socket {}",
                socket_name);
    {
        // The server gets a registry row of its own under its id; it is never returned as a
        // handle, so register_handles never enters it in the transport.
        InterfaceDescription server;
        server.name = fmt::format("Shared Instance[{}]", socket_name);
        server.short_name = "Galden";
        server.type_name = "LocalServerInterface";
        server.registry_only = RegistryOnlyFigures{};
        server.distinguished = true;
        // insert_or_assign overwrites any row already under this id.
        sync_ext::lock_or_recover(*node.interfaces)->insert_or_assign(id, std::move(server));
    }
    shared_instance::LocalServerSettings settings{
        .socket_name = socket_name,
        .server_id = id,
        .next_interface_id = w.next_interface_id,
        .local_clients = w.local_clients,
        .new_interface = w.new_interfaces,
        .interfaces = node.interfaces,
        .capacity = shared_instance::kLocalFrameChannelCapacity,
    };
    // The server runs on its own from here; every failure below only disables RPC and returns
    // success.
    shared_instance::spawn_local_server(std::move(*listener), std::move(settings));

    // The RPC service is never a reason to fail the start.
    auto key = [&] {
        // The node-core lock is held only while the key is derived from the transport identity,
        // and released before binding.
        auto core = sync_ext::lock_or_recover(*node.node_core);
        return rpc::derive_rpc_authkey(core->transport.identity);
    }();
    // Without a private key no key can be derived; the start still succeeds, with no RPC service.
    if (!key) {
        VORLANE_LOG(kDriverTarget, Warn,
                    "Cannot derive RPC authkey (no private key: {}), RPC server disabled",
                    vorlane_core::crypto::to_string(key.error()));
        return {};
    }
    rpc::RpcContext context{node.node_core,  node.start_instant,   node.statistics,
                            node.interfaces, node.shared_counters, node.storage_path};
    auto server = rpc::RpcServer::bind(w.runtime.executor(), name, *key, std::move(context));
    if (!server) {
        VORLANE_LOG(kDriverTarget, Warn, "Failed to start RPC server: {}", server.error());
        return {};
    }
    // The runtime keeps the server alive until the runtime is released, so no other owner is
    // needed.
    w.runtime.keep(std::move(*server));
    return {};
}

// What every interface builder is lent for this start-up.
InterfaceBuildContext build_context(GaldenNode& node, Wiring& w) {
    // Each call makes a fresh remote_connections counter at zero, so the reattach context built
    // later in start does not share the builders' counter.
    InterfaceBuildContext c{
        .executor = w.runtime.executor(),
        .hook_object = node.hook_object.get(),
        .corrupt_one_in = node.corrupt_one_in,
        .storage_path = node.storage_path,
        .next_interface_id = w.next_interface_id,
        .interface_channel = w.new_interfaces,
        .reconnected_notice = w.reconnected,
        .connected_notice = w.synthesize_tunnel,
        .ble_notice = w.peer_events,
        .interface_registry = node.interfaces,
        .remote_connections = std::make_shared<std::atomic<std::uint64_t>>(0),
        .shared_counters = node.shared_counters,
        .socket_hook = node.socket_hook,
    };
    // The lock is taken only after the struct is filled, for the three transport reads below.
    auto core = sync_ext::lock_or_recover(*node.node_core);
    c.transport_hash = core->transport.identity.hash();
    c.transport_enabled = core->transport.config.transport_enabled;
    // Announce rate defaults follow the transport switch: on when transport is enabled, off
    // otherwise.
    c.announce_rate_defaults = c.transport_enabled;
    return c;
}

// The start-up wiring: what carries the node's traffic, in the order the handles are to be
// registered.
std::expected<std::vector<InterfaceHandle>, DriverError> start_interfaces(GaldenNode& node,
                                                                          Wiring& w) {
    // Refused before anything is opened, so this config error leaves nothing to unwind.
    if (node.share_instance && node.connect_to_shared_instance)
        return std::unexpected(
            DriverError::config("cannot both share_instance and connect_to_shared_instance"));

    std::vector<InterfaceHandle> handles;
    // Client mode builds none of the configured interfaces and opens no server; its one handle is
    // the local client.
    if (node.connect_to_shared_instance) {
        VORLANE_LOG(kDriverTarget, Info,
                    "Shared instance client mode \u2014 skipping config interfaces");
        auto client = start_local_client(node, w, *node.connect_to_shared_instance);
        if (!client) return std::unexpected(std::move(client.error()));
        handles.push_back(std::move(*client));
    } else {
        // Checked before any interface is built, so a port clash fails the start with no socket
        // opened.
        if (auto ports = check_auto_interface_ports(node.configured_interfaces); !ports)
            return std::unexpected(std::move(ports.error()));
        InterfaceBuildContext context = build_context(node, w);
        const auto& configured = node.configured_interfaces;
        // Index i is the interface id, so disabled sections leave gaps in the ids instead of
        // shifting the later ones.
        for (std::size_t i = 0; i < configured.size(); ++i) {
            if (!configured[i].enabled) continue;
            // One section may yield several handles, and a builder may leave stop handles in
            // background_tasks, which start fires when it fails.
            auto built = build_interface(i, configured[i], context, *node.background_tasks);
            // The handles built so far go with the vector; their tasks see the channels close.
            if (!built) return std::unexpected(std::move(built.error()));
            for (InterfaceHandle& h : *built)
                handles.push_back(std::move(h));
        }
        // The server is started after the configured interfaces, so a name already in use fails
        // the start with those interfaces built; start's failure path then unwinds them.
        if (node.share_instance) {
            if (auto served = start_local_server(node, w, *node.share_instance); !served)
                return std::unexpected(std::move(served.error()));
        }
    }

    // Reached in both modes once the wiring has succeeded; a failure to spawn the counter is only
    // logged and never fails the start.
    if (auto counter = spawn_traffic_counter(node.statistics); !counter)
        VORLANE_LOG(kInterfacesTarget, Warn, "traffic-counter thread not spawned: {}",
                    counter.error());
    return handles;
}

// Enters each handle the start-up returned in the transport and the statistics registry.
void register_handles(StdNodeCore& core, StatisticsRegistry& statistics,
                      const std::vector<InterfaceHandle>& handles) {
    auto& transport = core.transport;
    // Taken while the caller holds the node-core lock: node core first, then statistics.
    auto stats = sync_ext::lock_or_recover(statistics);
    for (const InterfaceHandle& h : handles) {
        const auto& info = h.info;
        const InterfaceId id = info.interface_id;
        transport.register_interface(id, info.name);
        transport.set_interface_mode(id, info.mode);
        transport.set_interface_kind(id, info.kind);
        // Optional figures are entered only when the handle reports them; otherwise the transport
        // keeps what it has.
        if (info.hw_mtu) transport.hardware_mtu[id] = *info.hw_mtu;
        if (info.bitrate) {
            VORLANE_LOG(kDriverTarget, Info, "Interface {} bitrate: {} bps", info.name,
                        *info.bitrate);
            // The raw bitrate is stored directly, while the effective one below goes through
            // set_interface_bitrate; a handle may report both.
            transport.interface_bitrates[id] = *info.bitrate;
        }
        if (info.effective_bitrate) {
            VORLANE_LOG(kDriverTarget, Info,
                        "Interface {} announce-cap bitrate: {} bps (from radio settings)",
                        info.name, *info.effective_bitrate);
            transport.set_interface_bitrate(id, *info.effective_bitrate);
        }
        // Absent leaves ingress control as the transport has it; only an explicit false is logged.
        if (info.accepts_inbound) {
            transport.set_interface_ingress_control(id, *info.accepts_inbound);
            if (!*info.accepts_inbound)
                VORLANE_LOG(kDriverTarget, Info,
                            "Interface {} ingress control: off (declared by medium)", info.name);
        }
        // Keyed by the interface id, replacing any earlier entry under it.
        stats->insert_or_assign(id, h.stats);
    }
}

// The driver task: the event loop, with its failure kept for stop. `end`, released with the
// task's frame, marks the loop ended only after the failure is recorded, and also when the
// task is dropped before it ever ran.
asio::awaitable<void> driver_task(LoopInputs inputs, LoopEnd end,
                                  std::shared_ptr<std::optional<std::string>> failure) {
    // The first step of the task, so the completion knows the loop's thread before anything can
    // wait on it; a wait from that thread could never end.
    end.completion->set_loop_thread(std::this_thread::get_id());
    // Exceptions are caught here so the failure text is stored before `end` is released with the
    // frame; stop reads it only after its wait returns.
    try {
        co_await run_event_loop(std::move(inputs));
    } catch (const std::exception& e) {
        *failure = e.what();
    } catch (...) {
        *failure = "unknown failure";
    }
}

}  // namespace

std::expected<void, DriverError> GaldenNode::start() {
    // runner is set only at the end of a successful start and emptied by stop and the destructor,
    // so it marks a running node.
    if (runner) return std::unexpected(DriverError::config("node already running"));

    // The runtime stays in the local rt until the end, so an early return releases it and every
    // task the wiring spawned on it.
    auto built = AsioNodeRuntime::build();
    if (!built)
        return std::unexpected(
            DriverError::config(fmt::format("failed to build node runtime: {}", built.error())));
    std::unique_ptr<AsioNodeRuntime> rt = std::move(*built);

    // Extra ids start at the configured count: with 3 sections the first extra interface, such as
    // the local client or server, gets id 3.
    next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(configured_interfaces.size());
    local_clients = std::make_shared<std::atomic<std::uint64_t>>(0);
    LoopChannels channels = make_loop_channels();
    LoopSenders& tx = channels.senders;
    // The handle keeps copies of these senders so interfaces can be added while the loop runs; the
    // loop gets the matching receivers.
    interface_senders.emplace(InterfaceSenders{
        tx.new_interfaces, tx.reconnected, tx.synthesize_tunnel, tx.disconnected, tx.peer_events});
    // A fresh set for each start; builders fill it, and a failed start, stop or the destructor
    // fires it.
    background_tasks = std::make_shared<BackgroundTasks>();
    Wiring wiring{*rt,
                  next_interface_id,
                  local_clients,
                  tx.new_interfaces,
                  tx.reconnected,
                  std::move(tx.shared_instance_lost),
                  tx.synthesize_tunnel,
                  tx.peer_events};

    // A copy of the registry taken before the wiring and restored if it fails, so rows the
    // builders entered do not outlive a failed start.
    const auto registered_before = *sync_ext::lock_or_recover(*interfaces);
    auto handles = start_interfaces(*this, wiring);
    if (!handles) {
        // Releasing the runtime ends whatever the wiring started on it; the receivers go with
        // the channels. What the builders entered in the registry goes with them.
        stop_background_tasks(*background_tasks);
        *sync_ext::lock_or_recover(*interfaces) = registered_before;
        return std::unexpected(std::move(handles.error()));
    }

    // Counts enabled configured sections, not built handles, so a client also reports its
    // configured count.
    std::size_t enabled = 0;
    {
        auto core = sync_ext::lock_or_recover(*node_core);
        // register_handles takes the statistics lock inside this node-core lock.
        register_handles(*core, *statistics, *handles);
        // The configured settings apply in client mode too, where these interfaces are not
        // built.
        for (std::size_t i = 0; i < configured_interfaces.size(); ++i) {
            if (!configured_interfaces[i].enabled) continue;
            ++enabled;
            // Settings are applied by configured index, which is the same interface id the
            // builders used.
            apply_interface_settings(core->transport, i, configured_interfaces[i]);
        }
        VORLANE_LOG(kDriverTarget, Info, "Node started with {} interface(s), transport {}", enabled,
                    core->transport.config.transport_enabled ? "enabled" : "disabled");
    }

    // Handed to the node only after the wiring succeeded, so request_path keeps answering
    // NotRunning until the start has got this far.
    shutdown_tx = std::make_unique<channel::WatchSender<bool>>(std::move(tx.shutdown));
    command_tx =
        std::make_unique<channel::Sender<vorlane_core::NodeOutput>>(std::move(tx.commands));

    // Remote management: present only while the node core has it on.
    std::optional<RemoteStatusContext> remote = prepare_remote_status(*this);

    std::shared_ptr<discovery::DiscoveryReceiver> discovery_receiver;
    // With discovery off no receiver is made, so the loop gets none.
    if (!discover_interfaces)
        VORLANE_LOG(kDriverTarget, Info,
                    "discovery: discover_interfaces = no, not collecting interface information "
                    "announced by other transport instances");
    else
        discovery_receiver = std::make_shared<discovery::DiscoveryReceiver>(
            storage_path, network_identity, rt->spawn_blocking(), [] { return wall_clock_secs(); });
    // A client of a shared instance runs none of its configured interfaces, so it has none to
    // advertise.
    std::optional<discovery::DiscoveryAdvertiser> advertiser;
    if (!connect_to_shared_instance)
        advertiser = discovery::build_discovery_advertiser(
            configured_interfaces, *node_core, network_identity, discovery_job_interval_secs,
            vorlane_core::secure_random());
    std::shared_ptr<AutoconnectSetup> autoconnect_setup;
    if (!connect_to_shared_instance) {
        auto setup = std::make_shared<AutoconnectSetup>();
        setup->limit = autoconnect_discovered_interfaces;
        setup->policy = std::make_shared<autoconnect::TargetPolicy>(autoconnect_private_addresses);
        for (std::size_t i = 0; i < configured_interfaces.size(); ++i) {
            const InterfaceConfig& c = configured_interfaces[i];
            // Only enabled bootstrap_only sections give bootstrap records, each built from the
            // handles under its configured index.
            if (!c.enabled || !c.bootstrap_only) continue;
            if (auto record = make_bootstrap_record(*handles, i, c))
                setup->bootstrap.push_back(std::move(*record));
        }
        // Auto-connect is set up only with something to do, a positive limit or at least one
        // bootstrap record; otherwise the loop gets none.
        if (setup->limit > 0 || !setup->bootstrap.empty()) {
            // The reattach context is built from the same wiring, so reattached interfaces draw
            // ids from the same counter and report on the same channels.
            setup->reattach = ReattachContext{build_context(*this, wiring), background_tasks};
            autoconnect_setup = std::move(setup);
        }
    }

    LoopInputs in;
    in.node = node_core;
    // make_bootstrap_record reads the handles above, so this move into the loop's inputs must come
    // after it.
    for (InterfaceHandle& h : *handles)
        push_interface_handle(in.interfaces, std::move(h));
    in.statistics = statistics;
    in.interface_registry = interfaces;
    in.local_clients = local_clients;
    in.flush_interval_secs = flush_interval_secs;
    in.storage_dir = storage_path;
    in.spawn_blocking = rt->spawn_blocking();
    in.completions = completions;
    in.processor = std::move(processor);
    // The loop gets only the senders; the receivers stay in event_channels for the application to
    // take.
    if (event_channels)
        in.events.emplace(event_channels->control_tx, event_channels->data_tx,
                          control_channel_capacity);
    in.receivers = std::move(channels.receivers);
    in.remote = std::move(remote);
    in.discovery = std::move(discovery_receiver);
    in.advertiser = std::move(advertiser);
    in.autoconnect_setup = std::move(autoconnect_setup);

    // Reopened before the loop is spawned, so waits registered from now on are left for the new
    // loop to answer.
    completions->reopen();
    auto completion = std::make_shared<LoopCompletion>();
    auto failure = std::make_shared<std::optional<std::string>>();
    LoopEnd end;
    end.completion = completion;
    // The node thread is already running the io_context, so the task may begin before start
    // returns; its end is observed through the completion and the failure cell, not the spawn.
    asio::co_spawn(rt->executor(), driver_task(std::move(in), std::move(end), failure),
                   asio::detached);
    // The handle takes the completion, the failure cell and the runtime only once the task is
    // spawned; from here the node counts as running.
    runner = std::move(completion);
    runner_failure = std::move(failure);
    runtime = std::move(rt);
    return {};
}

std::expected<void, DriverError> GaldenNode::stop() {
    // The same order as the destructor: signal, wait, fire the background stops, release the
    // runtime.
    if (auto shutdown = std::move(shutdown_tx)) {
        if (shutdown->receiver_count() > 0) shutdown->send(true);
    }
    if (auto loop = std::move(runner)) {
        // Waits in one-second slices with no limit, so stop returns only once the loop has ended.
        while (!loop->wait_for(std::chrono::seconds(1))) {
        }
        // Read only after the wait, when driver_task has stored any failure; exchange empties the
        // member so the failure is reported once.
        if (auto failure = std::exchange(runner_failure, nullptr); failure && *failure)
            return std::unexpected(
                DriverError::config(fmt::format("runner panicked: {}", **failure)));
    }
    if (background_tasks) stop_background_tasks(*background_tasks);
    // Written after the loop has ended, so the loop's last changes are in it; a node that was
    // never started still gets this flush.
    flush_storage();
    // Released last: the flush needs the node core but not the runtime.
    runtime.reset();
    VORLANE_LOG(kDriverTarget, Info, "GaldenNode stopped");
    return {};
}

void GaldenNode::flush_storage() {
    std::optional<StorageSnapshot> snapshot;
    {
        auto core = sync_ext::lock_or_recover(*node_core);
        snapshot = FileStorage::take_snapshot(core->transport.storage, storage_path);
    }
    // No snapshot means nothing is unsaved, so no file is written and the lock is not taken again.
    if (!snapshot) return;
    // As the periodic flush does: the known destinations are folded and the files written
    // without the lock, which the watchdog, the console and remote management may still want;
    // what changed meanwhile stays dirty for the next flush.
    SnapshotOutcome outcome = FileStorage::write_snapshot(std::move(*snapshot));
    {
        auto core = sync_ext::lock_or_recover(*node_core);
        // The second lock settles the storage with the outcome, while whatever changed between the
        // two locks stays dirty.
        FileStorage::finish_flush(core->transport.storage, outcome);
    }
    // `outcome`, and the memory the flush put out of use with it, is freed here, off the lock.
}

}  // namespace vorlane_std::driver
