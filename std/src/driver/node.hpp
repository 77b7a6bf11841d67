// GaldenNode: the driver's handle on one node. The build (builder.hpp) makes it stopped: the
// node core behind its tracked mutex, the configured interfaces in id order, the application's
// event channels and the empty registries that the start-up fills and shares with the
// interface tasks, the RPC service and the traffic counter. Nothing runs until it is started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/identity.hpp"
#include "std/src/channel/queue.hpp"
#include "std/src/channel/watch.hpp"
#include "std/src/driver/background_tasks.hpp"
#include "std/src/driver/completion_handle.hpp"
#include "std/src/driver/completions.hpp"
#include "std/src/driver/error.hpp"
#include "std/src/driver/events.hpp"
#include "std/src/driver/interface_list.hpp"
#include "std/src/driver/loop_handle.hpp"
#include "std/src/driver/processor.hpp"
#include "std/src/driver/shared_counters.hpp"
#include "std/src/ini_config/config.hpp"
#include "std/src/socket_hook_type.hpp"
#include "std/src/sync_ext.hpp"

namespace vorlane_std::driver {

// An object the application hands to the builder for the node to own and release with it.
class NodeHookObject {
public:
    virtual ~NodeHookObject() = default;
};

// The two channels that carry node events to the application: the loop keeps the senders,
// the application takes the receivers.
struct EventChannels {
    channel::Sender<NodeEvent> control_tx;
    channel::Receiver<NodeEvent> control_rx;
    channel::Sender<NodeEvent> data_tx;
    channel::Receiver<NodeEvent> data_rx;
};

class GaldenNode {
public:
    // Takes the node core, already behind its tracked mutex (a node core cannot move), and
    // makes the empty registries and the open completions table; with `event_channels` the two
    // event channels of the given capacities, which must be at least 1 (the build refuses 0
    // before it gets here).
    GaldenNode(SharedNodeCore node_core, std::vector<InterfaceConfig> configured_interfaces,
               std::unique_ptr<NodeHookObject> hook_object, bool event_channels,
               std::uint64_t flush_interval_secs, std::uint64_t control_channel_capacity,
               std::uint64_t data_channel_capacity);

    GaldenNode(GaldenNode&&) = default;
    GaldenNode& operator=(GaldenNode&&) = default;
    GaldenNode(const GaldenNode&) = delete;
    GaldenNode& operator=(const GaldenNode&) = delete;

    // ---- the running event loop --------------------------------------------------------------
    // Tells a running loop to stop and waits at most 400 ms for it to end (not when dropped on
    // the loop's own thread), then releases the runtime, which ends whatever still runs on it.
    ~GaldenNode();

    // Asks the network for a path to `destination`: the node core builds the request under
    // its lock and the loop sends it. NotRunning when the loop has ended (or never started).
    // Blocks the calling thread while the loop's command channel is full, so it must not be
    // called on the loop's thread; nor from a hook, which holds the node-core lock.
    std::expected<void, DriverError> request_path(const vorlane_core::DestinationHash& destination);

    // Starts the node: its runtime (the "galden-node" thread and a blocking pool), the
    // interfaces (or the attachment to a shared instance), the shared-instance server with its
    // RPC service, the traffic counter and the event loop. Returns at once: as a client of a
    // shared instance that is not up it fails with Io, and may be called again straight away.
    // A failed start leaves the node stopped; a running node refuses with "node already
    // running".
    std::expected<void, DriverError> start();
    // Stops the event loop and waits for it to end, writes the storage once more and releases
    // the runtime with every task on it. Never call it on the node's own thread (from a hook):
    // the loop could not end while it waits. Stopping a stopped node only writes the storage.
    std::expected<void, DriverError> stop();
    // Writes what the storage holds unsaved: taken and settled under the node-core lock, folded
    // and written without it.
    void flush_storage();

    // Set by start: the loop's command channel, its shutdown signal, its completion (also the
    // driver's loop_ended flag) and the runtime it runs in.
    std::unique_ptr<channel::Sender<vorlane_core::NodeOutput>> command_tx;
    std::unique_ptr<channel::WatchSender<bool>> shutdown_tx;
    std::shared_ptr<LoopCompletion> runner;
    std::unique_ptr<NodeRuntime> runtime;
    // Set, before the loop is marked ended, when the driver task ended by a failure: its text.
    std::shared_ptr<std::optional<std::string>> runner_failure;
    // Set by start: the senders of the loop's interface channels that the handle keeps, the
    // counter every interface beyond the configured ones takes its id from, and the number of
    // local clients connected to this node's shared instance.
    struct InterfaceSenders {
        channel::Sender<vorlane_std::interfaces::InterfaceHandle> new_interfaces;
        channel::Sender<vorlane_core::InterfaceId> reconnected;
        channel::Sender<vorlane_core::InterfaceId> synthesize_tunnel;
        channel::Sender<vorlane_core::InterfaceId> disconnected;
        channel::Sender<PeerEvent> peer_events;
    };
    std::optional<InterfaceSenders> interface_senders;
    std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id;
    std::shared_ptr<std::atomic<std::uint64_t>> local_clients;
    // Stop handles of tasks the interface builders started without a handle; fired by stop.
    std::shared_ptr<BackgroundTasks> background_tasks;
    // -------------------------------------------------------------------------------------------

    // Released last: the application may tie resources to the node's lifetime through it.
    std::unique_ptr<NodeHookObject> hook_object;
    // Position in the list is the interface id.
    std::vector<InterfaceConfig> configured_interfaces;
    // The instance name this node serves as the shared instance, when it serves one.
    std::optional<std::string> share_instance;
    // The shared instance this node joins as a client.
    std::optional<std::string> connect_to_shared_instance;
    std::filesystem::path storage_path;
    std::chrono::steady_clock::time_point start_instant;
    SharedNodeCore node_core;
    // Absent when the node was built without event channels.
    std::optional<EventChannels> event_channels;
    std::uint64_t control_channel_capacity = 0;
    std::uint64_t flush_interval_secs = 0;
    std::shared_ptr<StatisticsRegistry> statistics;
    std::shared_ptr<InterfaceRegistry> interfaces;
    std::shared_ptr<SharedCounterList> shared_counters;
    std::shared_ptr<Completions> completions;
    socket_hook::SocketHook socket_hook;
    // Test setting lent to the stream interfaces: corrupt one outgoing byte in N.
    std::optional<std::uint64_t> corrupt_one_in;
    std::uint64_t discovery_job_interval_secs = 60;
    bool discover_interfaces = true;
    // The most discovered interfaces the event loop connects on its own.
    std::uint64_t autoconnect_discovered_interfaces = 0;
    // Auto-connect may dial loopback, private, link-local and this host's own addresses.
    bool autoconnect_private_addresses = false;
    // The key that encrypts discovery announces; absent: they go out in the clear.
    std::optional<vorlane_core::Identity> network_identity;
    ProcessorSlot processor;

    // ---- the application's accessors, from outside the driver loop (node_accessors.cpp) ----
    // The synchronous ones hold the node-core lock for one lookup, so they may not be called
    // from a CoreProcessor hook, which runs with that lock held (REENTRANT_LOCK). The waits
    // take only the completions lock and never fail: a stopped node answers NodeStopped.
    // A path whose interface the transport lists as offline does not count.
    bool has_path(const vorlane_core::DestinationHash& destination) const;
    std::optional<vorlane_core::Identity> recall_identity(
        const vorlane_core::DestinationHash& destination) const;
    vorlane_core::IdentityHash transport_identity_hash() const;
    LinkCompletion await_link_established(const LinkId& link_id) const;
    // `link_id`: the link the request went over; its close ends the wait.
    ResponseCompletion wait_for_response(const vorlane_core::Hash16& request_id,
                                         const LinkId& link_id) const;
};

}  // namespace vorlane_std::driver
