// The links, requests and uploads of an Umbel router's propagation client.
//
// `PropagationLinkTracker` learns propagation nodes from their announces, opens links to the
// nodes its owner wants (presenting the owner's delivery identity on them), sends `/get`
// requests and message uploads over those links, and matches the node core's events to what it
// sent, turning them into `TrackerEvent`s for its owner. It keeps no timers: every operation
// returns the node output its node-core calls produced, for the caller to merge into its own.
// It runs on the node thread, inside the hooks, with the node core at hand.
//
// A node's link goes wanted → pending (requested) → established (up) and leaves every table
// when it closes. At most one upload is in flight on a link.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/node/link_snapshot.hpp"
#include "core/src/node/node.hpp"
#include "core/src/node/output.hpp"
#include "umbel/src/ids.hpp"
#include "umbel/src/propagation_node/transfer.hpp"
#include "umbel/src/router/vocabulary.hpp"

namespace vorlane_umbel {

using vorlane_core::Hash16;
using vorlane_core::Hash32;
using vorlane_core::LinkId;
using vorlane_core::NodeCore;
using vorlane_core::NodeOutput;

// A body shorter than this goes as one link packet, a longer one as a resource.
inline constexpr std::size_t kUploadResourceThreshold = 320;

// What a `/get` request asks for; its answer is read by the same kind.
enum class GetKind : std::uint8_t { List = 0, Fetch = 1, Acknowledge = 2 };

struct PropagationNodeInfo {
    DestinationHash destination;
    NodeAnnounceData announce;

    friend bool operator==(const PropagationNodeInfo&, const PropagationNodeInfo&) = default;
};

struct TrackedRequest {
    // The request body travels as a resource that has not completed yet.
    bool sent_as_resource = false;
    Hash32 request_resource_hash{};
    GetKind kind = GetKind::List;
    LinkId link_id;
};

struct InFlightUpload {
    // The full hash of the sent packet, or the resource's hash.
    Hash32 receipt_hash{};
    bool as_resource = false;
    MessageId message_id;
};

// What an upload goes as, decided before its resource is built off the node thread.
struct TransferPlan {
    LinkId link_id;
    MessageId message_id;
    bool as_resource = false;
    // The link's figures, for a resource.
    std::optional<vorlane_core::ResourceLinkSnapshot> link;
};

enum class UploadFailure : std::uint8_t {
    PacketNotDelivered = 0,
    ResourceFailed = 1,
    LinkClosed = 2,
};

namespace tracker_event {

struct NodeAnnounced {
    PropagationNodeInfo node;
};
struct NodeLinkEstablished {
    DestinationHash destination;
    LinkId link_id;
};
struct GetResponseReceived {
    LinkId link_id;
    DestinationHash destination;
    GetKind kind = GetKind::List;
    Bytes response;
};
struct GetRequestFailed {
    LinkId link_id;
    GetKind kind = GetKind::List;
};
struct GetResponseProgress {
    LinkId link_id;
    GetKind kind = GetKind::List;
    float progress = 0;
    std::uint64_t total_size = 0;
};
struct UploadStarted {
    bool as_resource = false;
    LinkId link_id;
    MessageId message_id;
};
struct UploadProgress {
    LinkId link_id;
    MessageId message_id;
    float progress = 0;
};
struct UploadDelivered {
    MessageId message_id;
    LinkId link_id;
};
struct UploadFailed {
    UploadFailure failure = UploadFailure::PacketNotDelivered;
    std::uint8_t reason = 0;
    LinkId link_id;
    MessageId message_id;
};
struct UploadRejected {
    MessageId message_id;
    LinkId link_id;
};
struct NodeLinkClosed {
    std::uint8_t reason = 0;
    LinkId link_id;
    DestinationHash destination;
};

}  // namespace tracker_event

using TrackerEvent =
    std::variant<tracker_event::NodeAnnounced, tracker_event::NodeLinkEstablished,
                 tracker_event::GetResponseReceived, tracker_event::GetRequestFailed,
                 tracker_event::GetResponseProgress, tracker_event::UploadStarted,
                 tracker_event::UploadProgress, tracker_event::UploadDelivered,
                 tracker_event::UploadFailed, tracker_event::UploadRejected,
                 tracker_event::NodeLinkClosed>;

struct TrackerOutput {
    NodeOutput output;
    std::vector<TrackerEvent> events;
};

template <class T>
using TrackerResult = std::expected<T, PropagationUploadError>;

class PropagationLinkTracker {
public:
    // `identify_as`: the local delivery destination presented on every link opened here.
    explicit PropagationLinkTracker(DestinationHash identify_as) : identify_as_(identify_as) {}

    // Every node event goes through here; events that match nothing tracked give nothing.
    TrackerResult<TrackerOutput> on_event(NodeCore& core, const vorlane_core::NodeEvent& event);

    // An active link to the node stays; otherwise the node is wanted and a link opened when a
    // usable path exists, else a path requested.
    TrackerResult<NodeOutput> ensure_link(NodeCore& core, const DestinationHash& destination);
    // UnknownNode without a known identity, LinkUnavailable when the node core refuses.
    TrackerResult<NodeOutput> open_link(NodeCore& core, const DestinationHash& destination);
    // The node is no longer wanted; its established (else pending) link is closed.
    NodeOutput close_link_to(NodeCore& core, const DestinationHash& destination);
    // Closes the link whether tracked or not; a tracked link's node is no longer wanted.
    NodeOutput close_link(NodeCore& core, const LinkId& link_id);
    TrackerResult<NodeOutput> identify(NodeCore& core, const LinkId& link_id);
    TrackerResult<NodeOutput> send_get(NodeCore& core, const LinkId& link_id, ByteView body,
                                       GetKind kind);
    // The output carries UploadStarted.
    TrackerResult<TrackerOutput> send_upload(NodeCore& core, const LinkId& link_id,
                                             const MessageId& message_id, ByteView body);
    // The checks of send_upload without sending, and what the upload would go as.
    TrackerResult<TransferPlan> plan_upload(const NodeCore& core, const LinkId& link_id,
                                            const MessageId& message_id,
                                            std::size_t body_length) const;

    const PropagationNodeInfo* node_info(const DestinationHash& destination) const;
    std::optional<LinkId> established_link(const DestinationHash& destination) const;
    std::optional<MessageId> in_flight_message(const LinkId& link_id) const;
    std::optional<DestinationHash> link_destination(const LinkId& link_id) const;
    void forget_node(const DestinationHash& destination) { known_nodes_.erase(destination); }
    void unwant(const DestinationHash& destination) { wanted_.erase(destination); }

    const DestinationHash& identify_as() const { return identify_as_; }
    const std::map<DestinationHash, PropagationNodeInfo>& known_nodes() const {
        return known_nodes_;
    }
    const std::set<DestinationHash>& wanted() const { return wanted_; }
    const std::map<DestinationHash, LinkId>& pending_links() const { return pending_links_; }
    const std::map<Hash16, TrackedRequest>& pending_requests() const { return pending_requests_; }

private:
    // Checks that the link is tracked and active.
    TrackerResult<void> usable(const NodeCore& core, const LinkId& link_id) const;
    TrackerResult<void> upload_free(const LinkId& link_id, const MessageId& message_id) const;
    TrackerResult<void> open_if_wanted(NodeCore& core, const DestinationHash& destination,
                                       NodeOutput& out);
    void link_up(NodeCore& core, const vorlane_core::node_event::LinkEstablished& e,
                 TrackerOutput& out);
    void link_closed(const vorlane_core::node_event::LinkClosed& e, TrackerOutput& out);
    void resource_event(const vorlane_core::NodeEvent& event, TrackerOutput& out);

    DestinationHash identify_as_;
    std::map<DestinationHash, PropagationNodeInfo> known_nodes_;
    std::set<DestinationHash> wanted_;
    std::map<DestinationHash, LinkId> pending_links_;
    std::map<LinkId, DestinationHash> link_destinations_;
    std::map<DestinationHash, LinkId> established_;
    std::map<Hash16, TrackedRequest> pending_requests_;
    std::map<LinkId, InFlightUpload> in_flight_;
};

}  // namespace vorlane_umbel
