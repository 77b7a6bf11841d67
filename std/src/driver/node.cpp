/*
 * Builds the node handle in its stopped state and tears a running one down. The constructor only
 * allocates the registries and, when asked, the two bounded event channels. The destructor signals
 * shutdown, waits briefly for the loop, fires the background stop handles and releases the runtime
 * last. request_path needs start to have set command_tx; it holds the node-core lock only while
 * the request is built, then hands it to the loop's command channel.
 */
#include "std/src/driver/node.hpp"

#include <chrono>
#include <utility>

namespace vorlane_std::driver {

GaldenNode::GaldenNode(SharedNodeCore core, std::vector<InterfaceConfig> configured,
                       std::unique_ptr<NodeHookObject> hook, bool with_event_channels,
                       std::uint64_t flush_secs, std::uint64_t control_capacity,
                       std::uint64_t data_capacity)
    : hook_object(std::move(hook)),
      configured_interfaces(std::move(configured)),
      start_instant(std::chrono::steady_clock::now()),
      node_core(std::move(core)),
      control_channel_capacity(control_capacity),
      flush_interval_secs(flush_secs),
      statistics(std::make_shared<StatisticsRegistry>()),
      interfaces(std::make_shared<InterfaceRegistry>()),
      shared_counters(std::make_shared<SharedCounterList>()),
      completions(std::make_shared<Completions>()) {
    if (with_event_channels) {
        auto [control_tx, control_rx] = channel::bounded<NodeEvent>(control_capacity);
        auto [data_tx, data_rx] = channel::bounded<NodeEvent>(data_capacity);
        event_channels.emplace(EventChannels{std::move(control_tx), std::move(control_rx),
                                             std::move(data_tx), std::move(data_rx)});
    }
}

namespace {

// How long a dropped handle waits for its loop to end before it releases the runtime anyway.
constexpr std::chrono::milliseconds kDropWait{400};

}  // namespace

GaldenNode::~GaldenNode() {
    // Moving the sender out leaves the member empty, so it cannot be signalled twice; the send is
    // skipped once no receiver is left.
    if (auto shutdown = std::move(shutdown_tx)) {
        if (shutdown->receiver_count() > 0) shutdown->send(true);
    }
    if (auto loop = std::move(runner)) {
        // On the loop's own thread the loop cannot end while we wait.
        if (!loop->on_loop_thread()) loop->wait_for(kDropWait);
    }
    if (background_tasks) stop_background_tasks(*background_tasks);
    // Released after the signal, the wait and the background stops, so tasks still on the runtime
    // are dropped only after they were told to end.
    runtime.reset();
}

std::expected<void, DriverError> GaldenNode::request_path(
    const vorlane_core::DestinationHash& destination) {
    if (!command_tx) return std::unexpected(DriverError::not_running());
    vorlane_core::NodeOutput output =
        sync_ext::lock_or_recover(*node_core)->request_path(destination);
    // Closed means the loop no longer receives, so the request the core already built is dropped
    // and reported as NotRunning.
    if (command_tx->send(std::move(output)) == channel::SendResult::Closed)
        return std::unexpected(DriverError::not_running());
    return {};
}

}  // namespace vorlane_std::driver
