// The Umbel router: the state of one local Umbel delivery destination and the operations that
// turn node events into deliveries.
//
// The router has no thread or timer. Its owner calls the entry points (`handle_event`, `tick`,
// `receive_propagated`) on the node thread with the node core at hand; each returns a router
// output (node actions to dispatch and router events to act on) or a router error, and changes
// nothing outside the router and the node core it was given.
//
// Its tables are ordered maps keyed by hashes and ids, each bounded: the delivered-message ids
// and processed transient ids that filter duplicates, the stamp costs remote destinations
// announced, the ticket registry, the links to the delivery destination with their transfers in
// flight, and the outbound queue of the sending side (which a propagation client fills; the
// daemon's own mailbox only receives and leaves it empty).
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/destination.hpp"
#include "core/src/node/events.hpp"
#include "core/src/node/output.hpp"
#include "umbel/src/message.hpp"
#include "umbel/src/router/tickets.hpp"
#include "umbel/src/router/vocabulary.hpp"

namespace vorlane_core {
class NodeCore;
}

namespace vorlane_umbel {

using vorlane_core::LinkId;
using vorlane_core::NodeCore;
using vorlane_core::NodeEvent;
using vorlane_core::NodeOutput;

// Registry times that lie further apart than this between two ticks are a wall-clock jump.
inline constexpr double kClockJumpSecs = 60.0;
inline constexpr double kStampCostMaxAgeSecs = 3888000.0;     // 45 days
inline constexpr double kDeliveredIdMaxAgeSecs = 15552000.0;  // 180 days
inline constexpr std::uint64_t kProcessingIntervalMs = 4000;
inline constexpr std::uint64_t kDeliveryRetryMs = 10000;
// The wall clock assumed when neither the system clock nor an announce gave one.
inline constexpr std::uint64_t kFallbackEpochSecs = 1791397216;
inline constexpr std::uint64_t kMaxWallMicros = 1099511627775000000ull;  // (2^40 - 1) s
// A transfer length recorded for a link is capped here (one resource segment).
inline constexpr std::uint64_t kMaxRecordedTransferLen = 1048575;

// Packed lengths of a message that go as one opportunistic packet (below this), one packet
// over a link (up to and including kLinkPacketMax) or a resource.
inline constexpr std::uint64_t kOpportunisticLimit = 408;
inline constexpr std::uint64_t kLinkPacketMax = 431;

// How the router is told what it may receive and send.
struct RouterSettings {
    // Largest resource accepted on a delivery link, bytes; none: no limit.
    std::optional<std::uint64_t> delivery_transfer_limit;
    // Cap on a packed outgoing message, bytes.
    std::optional<std::uint64_t> outgoing_message_limit;
    bool compress_outgoing_resources = true;
};

// What every router operation hands back: node actions and events to dispatch, and the
// router's own events in order.
struct RouterOutput {
    NodeOutput node;
    std::vector<RouterEvent> events;
};

// The propagated form of an outbound message, ready for upload to a propagation node.
struct PropagationPayload {
    Bytes umbel_data;
    double prepared_at = 0;
    TransientId transient_id;
    std::optional<std::uint8_t> stamp_cost;
    std::optional<std::array<std::uint8_t, 32>> stamp;

    friend bool operator==(const PropagationPayload&, const PropagationPayload&) = default;
};

struct OutboundEntry {
    Message message;
    std::uint8_t method = static_cast<std::uint8_t>(DeliveryMethod::Direct);
    DestinationHash destination;
    std::optional<PropagationPayload> propagation_payload;
    std::uint64_t next_attempt_ms = 0;
    std::uint64_t change_seq = 0;
    float progress = 0;
    std::uint8_t state = static_cast<std::uint8_t>(MessageState::Outbound);
    std::uint8_t attempts = 0;

    // Stores a different payload under a new change sequence; false (and nothing changed) when
    // the payload is equal field by field.
    bool set_propagation_payload(PropagationPayload payload, std::uint64_t& change_counter);
};

// An upload resource waiting to be built off the node thread.
struct ResourceBuildJob {
    MessageId message_id;
    // How the propagation client plans to carry the upload (its link tracker's code).
    std::uint8_t transfer_plan = 0;
    Bytes body;
    std::uint64_t build_generation = 0;
    std::uint64_t change_seq = 0;
};

struct StampCostRecord {
    double learned_at = 0;
    std::uint8_t present = 0;
    std::uint8_t cost = 0;
    friend bool operator==(const StampCostRecord&, const StampCostRecord&) = default;
};

// What the delivery side makes of one node event, applied to the tables in order.
namespace delivery_outcome {
struct Received {
    Message message;
};
struct Rejected {
    DeliveryMethod method = DeliveryMethod::Direct;
    ReceiveError reason;
};
struct LinkUp {
    std::optional<DestinationHash> destination;
    bool is_initiator = false;
    LinkId link_id;
};
struct AnnounceHeard {
    DestinationHash destination;
};
// The sending side's kinds.
struct Sent {
    MessageId message_id;
};
struct Progress {
    MessageId message_id;
    float progress = 0;
};
struct MethodFallback {
    MessageId message_id;
    DeliveryMethod requested = DeliveryMethod::Opportunistic;
    DeliveryMethod chosen = DeliveryMethod::Direct;
    std::uint64_t packed_len = 0;
};
struct Delivered {
    MessageId message_id;
};
// The recipient turned the message away: it is not tried again.
struct RejectedByRecipient {
    MessageId message_id;
};
// Any other failure: tried again later.
struct Failed {
    MessageId message_id;
    std::uint8_t reason = 0;
};
}  // namespace delivery_outcome

using DeliveryOutcome =
    std::variant<delivery_outcome::Received, delivery_outcome::Rejected, delivery_outcome::LinkUp,
                 delivery_outcome::AnnounceHeard, delivery_outcome::Sent,
                 delivery_outcome::Progress, delivery_outcome::MethodFallback,
                 delivery_outcome::Delivered, delivery_outcome::RejectedByRecipient,
                 delivery_outcome::Failed>;

class UmbelRouter;

// The propagation client a router may carry in its `propagation` slot. The router takes it out
// of the slot while it runs it and puts it back afterwards, so the client may use the router
// freely.
class PropagationClient {
public:
    virtual ~PropagationClient() = default;
    virtual std::expected<RouterOutput, RouterError> on_event(UmbelRouter& router, NodeCore& core,
                                                              const NodeEvent& event,
                                                              double wall_secs) = 0;
    virtual std::expected<RouterOutput, RouterError> tick(UmbelRouter& router, NodeCore& core,
                                                          double wall_secs) = 0;
    // The monotonic time until which a path to the selected node is awaited, while the client
    // waits for one; none otherwise.
    virtual std::optional<std::uint64_t> path_wait_deadline() const = 0;
};

// A partly collected split transfer on one link.
struct SegmentBuffer {
    Bytes data;
    std::uint32_t next_index = 0;
    std::uint32_t count = 0;
};

struct IncomingTransfer {
    LinkId link_id;
    float progress = 0;
};

// A transfer the sending side bound to a link.
struct LinkTransfer {
    MessageId message_id;
    vorlane_core::Hash32 transfer_hash{};
    std::uint64_t length = 0;
};

class UmbelRouter {
public:
    // ---- construction (delivery side) ---------------------------------------------------------
    // The delivery destination of an identity: IN, SINGLE, "umbel" / "delivery", PROVE_ALL.
    static std::expected<vorlane_core::Destination, vorlane_core::DestinationError>
    delivery_destination(const vorlane_core::Identity& identity);
    // Checks the destination is an IN SINGLE delivery destination, then registers it with the
    // node core (proving every packet) and returns a router with empty tables.
    static std::expected<UmbelRouter, DeliveryError> create(NodeCore& core,
                                                            vorlane_core::Destination destination,
                                                            RouterSettings settings);

    // ---- entry points (delivery side) ---------------------------------------------------------
    std::expected<RouterOutput, RouterError> handle_event(NodeCore& core, const NodeEvent& event);
    std::expected<RouterOutput, RouterError> tick(NodeCore& core);
    // A propagated copy (`umbel_data`, without its stamp) handed over by the owner.
    std::expected<RouterOutput, RouterError> receive_propagated(NodeCore& core,
                                                                ByteView umbel_data);

    // ---- table operations -------------------------------------------------------------------
    static void merge_output(RouterOutput& into, RouterOutput other);
    RouterOutput finish_output(RouterOutput output) const;
    std::optional<std::uint64_t> next_deadline() const;
    void apply_deadline(RouterOutput& output) const;
    void correct_clock_jump(std::uint64_t now_ms, double wall_secs);
    bool expire(double wall_secs);

    enum class IdRegistry : std::uint8_t { Delivered, ProcessedTransient };
    void remember_id(const vorlane_core::Hash32& id, IdRegistry registry, double t);
    bool has_delivered_id(const MessageId& id) const;
    void remember_stamp_cost(const DestinationHash& destination, StampCostRecord record);
    std::optional<std::uint8_t> outbound_stamp_cost(const DestinationHash& destination,
                                                    double t) const;

    std::optional<OutboundEntry> remove_outbound(const MessageId& id);
    void requeue_outbound(const MessageId& id, std::uint64_t next_attempt_ms);
    void queue_resource_build(const MessageId& id, std::uint8_t transfer_plan, Bytes body);
    bool has_build_pending(const MessageId& id) const;

    // Every received message enters here: tickets, the inbound stamp requirement, then
    // `accept_inbound`.
    void receive_message(Message message, RouterOutput& output, double t);
    // Ignored sources, signature state, duplicates; a new message becomes MessageReceived.
    void accept_inbound(Message message, RouterOutput& output, double t);
    void apply_delivery_outcome(DeliveryOutcome outcome, std::uint64_t now_ms, RouterOutput& output,
                                double t);

    // 0: one opportunistic packet, 1: one packet over a link, 2: a resource over a link.
    static std::expected<std::uint8_t, DeliveryError> delivery_representation(
        const OutboundEntry& entry);
    static std::optional<DeliveryOutcome> method_fallback(DeliveryMethod requested,
                                                          std::uint8_t representation,
                                                          const MessageId& id,
                                                          std::uint64_t packed_len);
    void forget_link(const LinkId& link_id, std::uint8_t reason,
                     std::vector<DeliveryOutcome>& outcomes);
    NodeOutput record_link_transfer(const LinkId& link_id, const MessageId& message_id,
                                    const vorlane_core::Hash32& transfer_hash, std::uint64_t length,
                                    NodeOutput output);

    // ---- internal steps of the delivery side, open for tests ----------------------------------
    static void decode_delivery(const DestinationHash& delivery_destination, const NodeCore& core,
                                ByteView payload, DeliveryMethod method,
                                const std::optional<DestinationHash>& packet_destination,
                                std::vector<DeliveryOutcome>& outcomes);
    void receive_resource_segment(const NodeCore& core, const LinkId& link_id, ByteView data,
                                  std::uint32_t index, std::uint32_t count,
                                  std::vector<DeliveryOutcome>& outcomes);

    // Sets `persist_requested`; it is never cleared.
    void request_persistence() { persist_requested = true; }
    const DestinationHash& delivery_hash() const { return delivery_hash_; }
    const RouterSettings& settings() const { return settings_; }

    // ---- the tables ----------------------------------------------------------------------------
    std::optional<std::pair<double, std::uint64_t>> clock_reference;
    std::unique_ptr<PropagationClient> propagation;
    std::vector<ResourceBuildJob> resource_build_jobs;
    std::deque<std::pair<Message, double>> inbound_stamp_queue;
    std::uint64_t max_inbound_stamp_queue = 256;
    std::uint64_t max_delivered_ids = 4096;
    std::uint64_t max_processed_transient_ids = 4096;
    std::uint64_t max_stamp_costs = 4096;
    std::uint64_t max_tickets = 4096;
    // (enforce, cost): enforced only when present, enforce is set and cost is not 0.
    std::optional<std::pair<bool, std::uint8_t>> inbound_stamp_requirement;
    bool defer_resource_build = false;
    std::map<MessageId, OutboundEntry> outbound;
    std::set<MessageId> build_pending;
    std::uint64_t build_generation = 0;
    std::uint64_t change_counter = 0;
    std::map<DestinationHash, StampCostRecord> outbound_stamp_costs;
    std::map<vorlane_core::Hash32, double> delivered_ids;
    std::map<vorlane_core::Hash32, double> processed_transient_ids;
    TicketRegistry tickets;
    std::set<DestinationHash> ignored_sources;
    std::uint64_t next_processing_ms = 0;
    bool persist_requested = false;

    // Delivery links and what is in flight on them.
    std::set<LinkId> delivery_links;
    std::map<LinkId, DestinationHash> link_destinations;
    std::map<DestinationHash, LinkId> destination_links;
    std::map<vorlane_core::Hash32, IncomingTransfer> incoming_transfers;
    std::map<LinkId, SegmentBuffer> segment_buffers;
    // The sending side's transfers bound to links.
    std::map<LinkId, std::vector<LinkTransfer>> link_transfers;

private:
    UmbelRouter(DestinationHash delivery_hash, RouterSettings settings)
        : delivery_hash_(delivery_hash), settings_(settings) {}

    std::expected<void, RouterError> handle_event_kind(NodeCore& core, const NodeEvent& event,
                                                       RouterOutput& output,
                                                       std::vector<DeliveryOutcome>& outcomes);

    DestinationHash delivery_hash_;
    RouterSettings settings_;
};

// The router's wall-clock seconds: the system clock in microseconds when it can be read, else
// the node's time anchor (Unix seconds, monotonic ms then) carried forward, else the monotonic
// clock over a fixed epoch; every step saturating, at most 2^40 - 1 seconds.
double router_wall_seconds(std::optional<std::uint64_t> system_micros,
                           std::optional<std::pair<std::uint64_t, std::uint64_t>> anchor,
                           std::uint64_t now_ms);
// The same read from a node core's clock and anchor.
double router_wall_seconds(const NodeCore& core);

// A propagated copy, from a download or handed over otherwise: duplicates by transient id,
// copies for other destinations recorded and left, the rest decrypted, unpacked (checked
// against the sender's known identity) and received. True when it was a duplicate.
std::expected<bool, RouterError> process_downloaded(UmbelRouter& router, const NodeCore& core,
                                                    ByteView umbel_data, double wall_secs,
                                                    RouterOutput& output);

}  // namespace vorlane_umbel
