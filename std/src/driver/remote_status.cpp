#include "std/src/driver/remote_status.hpp"

#include <string_view>
#include <utility>

#include "core/src/log.hpp"
#include "core/src/msgpack.hpp"
#include "std/src/driver/log_targets.hpp"
#include "std/src/driver/node.hpp"
#include "std/src/rpc/stats.hpp"

namespace vorlane_std::driver {

namespace {

namespace msgpack = vorlane_core::msgpack;

constexpr std::string_view kStatusPath = "/status";
// Nesting allowed in request data; deeper data is undecodable and asks for nothing extra.
constexpr std::uint32_t kRequestDepthLimit = 1024;

// Only an array whose first element is true asks for the link count; anything else, data
// that does not decode included, asks for the statistics alone.
bool wants_link_count(vorlane_core::ByteView data) {
    if (data.empty()) return false;
    std::size_t pos = 0;
    auto value = msgpack::read_value(data, pos, kRequestDepthLimit);
    if (!value) return false;
    const auto* items = std::get_if<msgpack::Value::Array>(&value->v);
    if (!items || items->empty()) return false;
    const bool* first = std::get_if<bool>(&items->front().v);
    return first && *first;
}

}  // namespace

std::optional<RemoteStatusContext> prepare_remote_status(const GaldenNode& node) {
    std::optional<vorlane_core::DestinationHash> destination =
        sync_ext::lock_or_recover(*node.node_core)->remote_management_destination;
    if (!destination) return std::nullopt;
    return RemoteStatusContext{node.start_instant, node.statistics, node.interfaces,
                               node.shared_counters, *destination};
}

std::optional<vorlane_core::NodeOutput> handle_remote_status(
    const RemoteStatusContext& ctx, sync_ext::TrackedMutex<StdNodeCore>& core,
    Completions* completions, const vorlane_core::node_event::RequestReceived& request) {
    if (request.path != kStatusPath || request.destination_hash != ctx.management_destination)
        return std::nullopt;
    const bool link_count = wants_link_count(request.data);
    // The counter list's lock is never held together with the node-core lock.
    const std::uint64_t counter_total =
        ctx.shared_counters ? sum_shared_counters(*ctx.shared_counters) : 0;

    vorlane_core::NodeOutput output;
    bool as_resource = false;
    {
        auto guard = sync_ext::lock_or_recover(core);
        StdNodeCore& node = *guard;
        rpc::RpcValue::Items reply;
        reply.push_back(rpc::interface_stats(node, ctx.start_instant, *ctx.statistics,
                                             *ctx.interfaces, counter_total));
        if (link_count)
            reply.push_back(rpc::RpcValue::integer(
                static_cast<std::int64_t>(node.transport.storage.link_table_keys().size())));
        auto value = rpc::RpcValue::list(std::move(reply)).to_msgpack_value();
        if (!value) {
            VORLANE_LOG(kRemoteMgmtTarget, Warn,
                        "remote status: failed to build response value: {}", value.error());
            return std::nullopt;
        }
        // Writing a value tree cannot fail.
        vorlane_core::Bytes data;
        msgpack::write_value(data, *value);

        auto sent = node.send_response(request.link_id, request.request_id, data);
        if (sent) {
            output = std::move(*sent);
        } else if (sent.error() == vorlane_core::LinkRequestError::PayloadTooLarge) {
            auto resource = node.send_response_resource(request.link_id, request.request_id, data);
            if (!resource) {
                VORLANE_LOG(kRemoteMgmtTarget, Warn,
                            "remote status: failed to send response resource: {}",
                            resource.error());
                return std::nullopt;
            }
            output = std::move(resource->output);
            as_resource = true;
        } else {
            VORLANE_LOG(kRemoteMgmtTarget, Warn, "remote status: failed to send response: {}",
                        sent.error());
            return std::nullopt;
        }
    }
    // The completions lock is a leaf: taken only once the node core is released.
    if (as_resource && completions) completions->insert_id_unless_closed(request.link_id);
    return output;
}

}  // namespace vorlane_std::driver
