// Remote management: the driver's answer to "/status" requests that an allowed operator sends
// over a link to the node's management destination. The node core owns that destination and
// decides who may ask; the answer here is the interface statistics of the RPC channel and,
// when asked for, the size of the transport's link table, as one MessagePack array:
// [statistics] or [statistics, link count]. An answer too large for one packet goes out as a
// response resource.
//
// The output dispatch calls the handler for every RequestReceived event of a batch while the
// loop holds a context, which the start prepares when the node core has remote management on.
// Every failure is logged and leaves the request unanswered; the requester's timeout applies.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "core/src/node/node.hpp"
#include "std/src/driver/completions.hpp"
#include "std/src/driver/interface_list.hpp"
#include "std/src/driver/processor.hpp"
#include "std/src/driver/shared_counters.hpp"

namespace vorlane_std::driver {

class GaldenNode;

// What the loop keeps for remote management: the same registries and counters the RPC
// service reads, shared with the node handle.
struct RemoteStatusContext {
    std::chrono::steady_clock::time_point start_instant;
    std::shared_ptr<StatisticsRegistry> statistics;
    std::shared_ptr<InterfaceRegistry> interfaces;
    std::shared_ptr<SharedCounterList> shared_counters;
    // Only requests made to this destination are answered: an application destination that
    // registers its own "/status" handler, for whoever it allows, must not hand them the node's
    // statistics as well.
    vorlane_core::DestinationHash management_destination;
};

// The context for the loop when the node core has remote management on (its management
// destination exists), none otherwise. Takes the node-core lock; the start calls it once,
// before it hands the loop its state.
std::optional<RemoteStatusContext> prepare_remote_status(const GaldenNode& node);

// Answers one request when it is a "/status" request to the management destination: the
// output of the response sent (dispatched as the hooks' output is), or none when the request is
// not one to answer or the answer failed. Takes the counter list's lock, then the node-core
// lock, then, once that is released, the completions lock, which counts a response sent as a
// resource against its link.
std::optional<vorlane_core::NodeOutput> handle_remote_status(
    const RemoteStatusContext& ctx, sync_ext::TrackedMutex<StdNodeCore>& core,
    Completions* completions, const vorlane_core::node_event::RequestReceived& request);

}  // namespace vorlane_std::driver
