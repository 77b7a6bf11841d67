// The propagation client of an Umbel router: with a propagation node selected,
// it downloads the messages the node holds for the router's delivery
// destination (a sync: list, fetch, acknowledge over `/get`) and uploads the
// router's outbound messages of the propagated method to the node.
//
// It lives in the router's `propagation` slot and has no thread or timer of its
// own: the router hands it every node event and calls its tick, on the node
// thread, and it answers with a router output. Syncs are reported as
// PropagationSyncState / PropagationSyncComplete events, uploads as
// MessageState events (Sending, then AwaitingCollection, Rejected or Failed).
//
// Sync states: Idle → PathRequested → LinkEstablishing → LinkEstablished →
// RequestSent (→ Receiving) → Complete, or one of the failure states NoPath,
// LinkFailed, TransferFailed, NoIdentity, NoAccess, Failed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "umbel/src/router/propagation_link_tracker.hpp"
#include "umbel/src/router/router.hpp"

namespace vorlane_umbel {

// Upload retry delays.
inline constexpr std::uint64_t kUploadBusyRetryMs = 4000;
inline constexpr std::uint64_t kUploadMissingRetryMs = 7000;
inline constexpr std::uint64_t kUploadRetryMs = 10000;
// An entry is failed once more than this many attempts found no node
// information or no link.
inline constexpr std::uint8_t kMaxUploadAttempts = 4;

// What a sync asks of the node.
struct SyncOptions {
    // At most this many new messages per sync; none: all the node lists.
    std::optional<std::uint64_t> wants_limit;
    // The transfer limit sent with every fetch request, in kilobytes.
    std::uint64_t fetch_limit_kb = 1000;
    // Listed messages already received are named back so the node deletes them.
    bool report_haves = false;
    // How long a path to the node is awaited before the sync ends in NoPath.
    std::uint64_t path_wait_ms = 30'000;
};

class PropagationRuntime final : public PropagationClient {
public:
    // `identify_as`: the router's delivery destination.
    explicit PropagationRuntime(DestinationHash identify_as) : tracker(identify_as) {}

    std::expected<RouterOutput, RouterError> on_event(UmbelRouter& router, NodeCore& core,
                                                      const NodeEvent& event,
                                                      double wall_secs) override;
    std::expected<RouterOutput, RouterError> tick(UmbelRouter& router, NodeCore& core,
                                                  double wall_secs) override;
    std::optional<std::uint64_t> path_wait_deadline() const override;

    PropagationSyncStatus status() const { return {state, progress, transfer_size}; }

    // ---- the runtime's state
    // ------------------------------------------------------------------
    std::optional<std::uint64_t> wants_limit;
    std::optional<std::uint64_t> transfer_size;
    std::optional<std::uint64_t> path_deadline_ms;
    std::uint64_t received = 0;
    std::uint64_t duplicates = 0;
    float progress = 0;
    std::uint8_t state = sync_state::kIdle;
    std::uint64_t fetch_limit = 1000;
    bool report_haves = false;
    PropagationLinkTracker tracker;
    std::optional<DestinationHash> selected_node;

    // ---- steps, open for the sync entry point and tests
    // ----------------------------------------
    void set_state(std::uint8_t s, RouterOutput& out);
    void emit_status(RouterOutput& out);
    void complete(std::uint64_t received_count, std::uint64_t duplicate_count, RouterOutput& out);
    std::expected<void, RouterError> start_sync(NodeCore& core, const LinkId& link,
                                                RouterOutput& out);
    std::expected<void, RouterError> handle_tracker_event(UmbelRouter& router, NodeCore& core,
                                                          const TrackerEvent& event,
                                                          double wall_secs, RouterOutput& out);

private:
    using Step = std::expected<void, RouterError>;

    Step list_reply(UmbelRouter& router, NodeCore& core, ByteView response, RouterOutput& out);
    Step fetch_reply(UmbelRouter& router, NodeCore& core, ByteView response, double wall_secs,
                     RouterOutput& out);
    // A reply that did not decode, or a reply code: the failure state, and the
    // link closed.
    void reply_failed(NodeCore& core, std::optional<ReplyCode> code, RouterOutput& out);
    void close_selected(NodeCore& core, RouterOutput& out);
    // The selected node's active established link, if any.
    std::optional<LinkId> selected_link(const NodeCore& core) const;
    void forget_nodes(NodeCore& core, RouterOutput& out);
    Step await_path(NodeCore& core, RouterOutput& out);
    void choose_fallback(UmbelRouter& router, NodeCore& core);
    Step upload_step(UmbelRouter& router, NodeCore& core, double wall_secs, RouterOutput& out);
    void fail_entry(UmbelRouter& router, const MessageId& id, RouterOutput& out);
};

// The runtime in the router's slot; none when the slot is empty or holds
// another client.
PropagationRuntime* propagation_runtime(UmbelRouter& router);

// Starts a sync with `node`: installs a runtime in the router when it has none,
// selects the node and sets the sync's limits, then waits for a path
// (PathRequested) and links to the node; on a link already up the list request
// goes out at once.
std::expected<RouterOutput, RouterError> start_propagation_sync(UmbelRouter& router, NodeCore& core,
                                                                const DestinationHash& node,
                                                                const SyncOptions& options);

// Attaches a propagation stamp mined for `request`; StaleStampRequest when the
// message has left the queue or its propagated form changed since the request.
std::expected<void, RouterError> attach_propagation_stamp(UmbelRouter& router,
                                                          const PropagationStampRequest& request,
                                                          const PropagationStamp& stamp,
                                                          std::uint64_t now_ms);

}  // namespace vorlane_umbel
