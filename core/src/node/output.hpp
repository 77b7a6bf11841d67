// The result of every node-core operation that transmits or reports something.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/src/node/events.hpp"
#include "core/src/transport/types.hpp"

namespace vorlane_core {

// A packet the transport decided to send; the node core passes it on unchanged and in order.
using OutboundAction = TransmitAction;

struct NodeOutput {
    // The earliest node-clock time at which the node wants its next tick; none when idle.
    std::optional<std::uint64_t> next_deadline_ms;
    std::vector<OutboundAction> actions;
    std::vector<NodeEvent> events;
    // Large buffers the core let go of (a finished transfer's data), freed with the output:
    // after the node-core lock, where callers drop their outputs.
    std::vector<std::shared_ptr<const void>> released;

    // Appends `other`'s actions, events and released buffers after these and keeps the earlier
    // deadline.
    void merge(NodeOutput other);
};

}  // namespace vorlane_core
