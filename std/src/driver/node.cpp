#include "std/src/driver/node.hpp"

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

}  // namespace vorlane_std::driver
