// The answer to one RPC request: read or change the node core, build one reply value and
// encode it in the request's serialisation. The caller holds the node-core lock for the whole
// call, the encoding included, so a request sees and changes the node atomically with respect
// to the driver loop. Nothing is kept between calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/node/node.hpp"
#include "std/src/driver/interface_list.hpp"
#include "std/src/driver/processor.hpp"
#include "std/src/driver/shared_counters.hpp"
#include "std/src/rpc/request.hpp"
#include "std/src/rpc/rows.hpp"
#include "std/src/rpc/stats.hpp"
#include "std/src/sync_ext.hpp"

namespace vorlane_std::rpc {

// The counters whose sum the statistics report as the peers of an "AutoInterface".
using driver::SharedCounterList;
using driver::sum_shared_counters;

// What the RPC server hands each connection: shared references that keep the node's state
// alive as long as a connection runs.
struct RpcContext {
    driver::SharedNodeCore node_core;
    SteadyInstant start_instant;
    std::shared_ptr<driver::StatisticsRegistry> statistics;
    std::shared_ptr<driver::InterfaceRegistry> interfaces;
    std::shared_ptr<SharedCounterList> shared_counters;
    std::optional<std::filesystem::path> storage_dir;
};

// Everything one dispatch reads; `core` is locked by the caller.
struct DispatchContext {
    const RpcRequest& request;
    vorlane_core::NodeCore& core;
    SteadyInstant start_instant;
    driver::StatisticsRegistry& statistics;
    driver::InterfaceRegistry& interfaces;
    std::uint64_t counter_total = 0;
    const std::optional<std::filesystem::path>& storage_dir;
    RpcFormat format = RpcFormat::Pickle;
    // The reply to GetDiscoveredInterfaces, when the caller read the records before it took
    // the node-core lock; otherwise they are read here.
    const RpcValue* discovered = nullptr;
};

// The reply to GetDiscoveredInterfaces: the stored records at the wall clock's now, an empty
// list without a storage directory.
RpcValue discovered_interfaces_value(const std::optional<std::filesystem::path>& storage_dir);

// One link of the node core's link table as GetLinkTable reports it.
struct LocalLinkRow {
    bool has_age = false;
    std::uint64_t age = 0;
    std::optional<InterfaceId> attached_interface;
    std::string_view state;
    vorlane_core::LinkId link_id;
    vorlane_core::DestinationHash destination_hash;
};

std::vector<LocalLinkRow> collect_link_rows(const vorlane_core::LinkTable& links,
                                            std::uint64_t now_s);

struct RpcHandlers {
    // The encoded reply; fails only when the reply cannot be encoded.
    static std::expected<vorlane_core::Bytes, RpcError> dispatch(const DispatchContext& ctx);
    // The reply before encoding.
    static RpcValue reply_value(const DispatchContext& ctx);
    static RpcValue local_links(const vorlane_core::NodeCore& core);
    static std::vector<IdentityRow> identity_rows(const vorlane_core::NodeCore& core);
};

}  // namespace vorlane_std::rpc
