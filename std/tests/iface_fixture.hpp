// An interface handle for driver tests, with the interface task's ends of its channels so that
// a test can read what the driver queued and close the channels as a departing task would.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "std/src/channel/queue.hpp"
#include "std/src/interfaces/interfaces.hpp"

namespace vorlane_std::test {

struct Iface {
    interfaces::InterfaceHandle handle;
    channel::Sender<vorlane_core::Bytes> task_inbound;
    channel::Receiver<interfaces::OutboundFrame> task_outbound;

    std::int64_t credit() const { return sync_ext::lock_or_recover(*handle.airtime)->credit_ms; }
    std::size_t queued() const { return task_outbound.len(); }
};

inline Iface make_iface(vorlane_core::InterfaceId id,
                        std::optional<interfaces::RadioAirtimeBudget> budget = std::nullopt,
                        std::size_t capacity = 8) {
    auto [h, in_tx, out_rx] =
        interfaces::make_interface_handle({.name = fmt::format("iface_{}", id),
                                           .interface_id = id,
                                           .capacity = capacity,
                                           .ready = true});
    if (budget)
        h.airtime =
            std::make_shared<sync_ext::TrackedMutex<interfaces::RadioAirtimeBudget>>(*budget);
    return Iface{std::move(h), std::move(in_tx), std::move(out_rx)};
}

}  // namespace vorlane_std::test
