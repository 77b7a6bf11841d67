/*
 * Creates one loop's channels and splits their ends: senders for the node handle and interface
 * tasks, receivers for the loop. The command channel holds 256 outputs, new interfaces 32, and
 * each notice channel 16.
 */
#include "std/src/driver/loop_handle.hpp"

#include <utility>

namespace vorlane_std::driver {

LoopChannels make_loop_channels() {
    auto [commands_tx, commands_rx] = channel::bounded<vorlane_core::NodeOutput>(kCommandCapacity);
    auto [new_tx, new_rx] = channel::bounded<interfaces::InterfaceHandle>(kNewInterfaceCapacity);
    auto [reconnected_tx, reconnected_rx] =
        channel::bounded<vorlane_core::InterfaceId>(kInterfaceNoticeCapacity);
    auto [lost_tx, lost_rx] = channel::bounded<vorlane_core::InterfaceId>(kInterfaceNoticeCapacity);
    auto [tunnel_tx, tunnel_rx] =
        channel::bounded<vorlane_core::InterfaceId>(kInterfaceNoticeCapacity);
    auto [disconnected_tx, disconnected_rx] =
        channel::bounded<vorlane_core::InterfaceId>(kInterfaceNoticeCapacity);
    auto [peer_tx, peer_rx] = channel::bounded<PeerEvent>(kInterfaceNoticeCapacity);
    auto [shutdown_tx, shutdown_rx] = channel::watch<bool>(false);
    // The braced lists follow each struct's field order. Five fields share the InterfaceId type,
    // so swapping two of them would still compile but would deliver one kind of notice to
    // another's handler.
    return LoopChannels{
        LoopSenders{std::move(commands_tx), std::move(new_tx), std::move(reconnected_tx),
                    std::move(lost_tx), std::move(tunnel_tx), std::move(disconnected_tx),
                    std::move(peer_tx), std::move(shutdown_tx)},
        LoopReceivers{std::move(commands_rx), std::move(new_rx), std::move(reconnected_rx),
                      std::move(lost_rx), std::move(tunnel_rx), std::move(disconnected_rx),
                      std::move(peer_rx), std::move(shutdown_rx)}};
}

}  // namespace vorlane_std::driver
