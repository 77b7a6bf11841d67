// The earliest time the node core needs its next tick.
#include <algorithm>

#include "core/src/node/node.hpp"

namespace vorlane_core {

namespace {

void keep_earliest(std::optional<std::uint64_t>& earliest, std::optional<std::uint64_t> t) {
    if (t && (!earliest || *t < *earliest)) earliest = t;
}

}  // namespace

std::optional<std::uint64_t> NodeCore::next_deadline() const {
    std::optional<std::uint64_t> earliest = transport.next_deadline();
    // The link timers of the tick (establishment, RTT re-sends, keepalives, stale links),
    // request time-outs and resource watchdogs join here with the tick that serves them.
    keep_earliest(earliest, next_channel_receipt_deadline());
    keep_earliest(earliest, next_mgmt_announce_ms);
    return earliest;
}

}  // namespace vorlane_core
