// The context the interface builder tests build in: interfaces made at run time and every
// notice go to the test's loop channels, ids beyond the configured ones start at 10, and a
// registry of its own records the descriptions.
#pragma once

#include <atomic>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "std/src/driver/interface_build/interface_build.hpp"
#include "std/src/driver/loop_handle.hpp"

namespace vorlane_std::test {

inline driver::InterfaceBuildContext build_context(const asio::any_io_executor& executor,
                                                   driver::LoopChannels& channels) {
    return driver::InterfaceBuildContext{
        .executor = executor,
        .next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(10),
        .interface_channel = channels.senders.new_interfaces,
        .reconnected_notice = channels.senders.reconnected,
        .connected_notice = channels.senders.synthesize_tunnel,
        .ble_notice = channels.senders.peer_events,
        .interface_registry = std::make_shared<driver::InterfaceRegistry>(),
    };
}

}  // namespace vorlane_std::test
