// The result of every node-core operation that transmits or reports something.
#pragma once

#include <cstdint>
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

    // Appends `other`'s actions and events after these and keeps the earlier deadline.
    void merge(NodeOutput other);
};

}  // namespace vorlane_core
