// PropagationEngine: the daemon's propagation node, run as the driver's CoreProcessor.
//
// The engine has no loop or lock of its own: the driver calls its two hooks on the node thread
// with the node-core lock held. Construction only records the settings and starts the stamp
// worker; the destinations are registered on the first hook call, the only place the node core
// can be reached. The running state lives in a slot that every hook takes out and puts back
// as its last step, so a hook that throws loses the state (the engine goes inert) while the
// driver contains the throw.
//
// Every hook first collects finished stamp checks, finished message writes and finished
// preparations, then takes queued uploads through their checks. The message files are written
// by a thread of the engine's own (the store writer), never under the node-core lock: a hook
// only reserves a message's room and name and hands the bytes over, so a busy disk never
// stalls the node, and the writer puts whatever gathered meanwhile on disk as one batch. A
// message is indexed, and its sender proven, only once its file is durable; the writer wakes
// the loop for that. The store's removals (purges, evictions, expiry) and the peer store's
// saves go to the same writer: the index and the table change at once, the disk after.
//
// What goes out the same way in reverse: a sync transfer, and an answer that needs message
// files read or does not fit one packet, is built by a second thread (the preparer, see
// preparations.hpp) from what the hook took of the index and the link, and committed in a
// later hook; it counts as sent, and is reported, only once committed. A link has one such
// answer at a time: a request that comes while its link has one with the preparer is refused
// before any of it is planned or built, as is one that needs a resource while another goes
// out on the link (a link carries one at a time); and a link that closes takes its answer with
// it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/src/identity.hpp"
#include "core/src/line_throttle.hpp"
#include "daemon/src/console.hpp"
#include "daemon/src/engine/mailbox_seam.hpp"
#include "daemon/src/engine/preparations.hpp"
#include "daemon/src/engine/segments.hpp"
#include "std/src/driver/builder.hpp"
#include "std/src/driver/processor.hpp"
#include "std/src/file_peer_store.hpp"
#include "std/src/file_propagation_store.hpp"
#include "std/src/storage/batch_writer.hpp"
#include "umbel/src/propagation_node/peering_context.hpp"
#include "umbel/src/propagation_node/stats.hpp"
#include "umbel/src/propagation_node/transfer.hpp"
#include "umbel/src/stamp/worker.hpp"

namespace pelmard {

using vorlane_core::Bytes;
using vorlane_core::ByteView;
using vorlane_core::DestinationHash;
using vorlane_core::Hash32;
using vorlane_core::IdentityHash;
using vorlane_core::LinkId;
using vorlane_core::NodeCore;
using vorlane_core::NodeOutput;

inline constexpr std::string_view kEngineTarget = "pelmard::engine";
inline constexpr std::string_view kPeeringTarget = "pelmard::peering";

// What the stamp worker may hold at once before the engine stops taking new uploads.
inline constexpr std::uint64_t kDefaultStampBytesInFlightCap = 64ull * 1024 * 1024;
// The same for the messages waiting to be written.
inline constexpr std::uint64_t kDefaultWriteBytesInFlightCap = 64ull * 1024 * 1024;
// The same for the transfers split into segments, gathered until they are whole.
inline constexpr std::uint64_t kDefaultSplitBytesCap = 64ull * 1024 * 1024;
// The tick's timers.
inline constexpr std::uint64_t kMaintenancePeriodMs = 480'000;
// Entries of `seen_messages` older than this (180 days) are forgotten.
inline constexpr std::uint64_t kSeenMessagesMaxAgeSecs = 15'552'000;
// How soon the engine asks to run again: while stamp checks are out, and otherwise.
inline constexpr std::uint64_t kStampPollMs = 20;
inline constexpr std::uint64_t kIdleWakeMs = 200;
// A peering key not mined in this time is given up.
inline constexpr std::uint64_t kMiningTimeLimitMs = 600'000;
// Added to a peer's sync back-off when its key could not be mined.
inline constexpr std::uint64_t kMiningGiveUpBackoffSecs = 720;

struct PeeringSettings {
    bool autopeer = true;
    std::uint8_t autopeer_maxdepth = 4;
    std::size_t max_peers = vorlane_umbel::kDefaultMaxPeers;
    std::vector<DestinationHash> static_peers;
    bool from_static_only = false;
    std::size_t max_inbound_syncs = 0;
    std::uint8_t peering_cost = 0;
    std::uint8_t remote_peering_cost_max = 0;
};

// How a stamp is judged for one message: by the verdicts the stamp worker recorded, or, for an
// upload that did not need the worker when it arrived, as valid with value 0.
struct StampCheck {
    const vorlane_umbel::StampVerdicts* verdicts = nullptr;
};

struct EvictionRecord {
    Hash32 message_id{};
    std::uint64_t age_secs = 0;
    std::uint32_t size = 0;
    // Removed to make room, rather than for its age.
    bool displaced = true;
};

struct AcceptResult {
    struct Accepted {
        std::vector<EvictionRecord> evicted;
        Hash32 message_id{};
        DestinationHash destination;
        std::uint32_t size = 0;
        bool duplicate = false;
        std::uint8_t stamp_value = 0;
        // A new message: taken in hand by the store, its file still to be written with
        // `content`. Not stored, and not to be reported as stored, until it is.
        std::optional<vorlane_std::PendingMessage> pending{};
        Bytes content{};
        // A duplicate of a message whose file is being written.
        bool in_flight = false;
    };
    struct InvalidStamp {
        Bytes reply;
    };
    struct PeerSyncForm {};
    struct Malformed {
        vorlane_umbel::PropagationError error;
    };
    struct StoreFailed {
        vorlane_std::StorageError error;
        // Made room for the message before the write failed; they stay gone.
        std::vector<EvictionRecord> evicted;
    };
    std::variant<Accepted, InvalidStamp, PeerSyncForm, Malformed, StoreFailed> value;
};

// The node record at the head of the running state.
struct PropagationNode {
    std::optional<std::string> node_name{};
    std::uint64_t transfer_limit_kb = 256;
    std::uint64_t sync_limit_kb = 10240;
    std::uint8_t stamp_cost = 16;
    std::uint8_t stamp_cost_flexibility = 3;
    std::uint8_t peering_cost = 18;
    std::uint64_t message_expiry_secs = 2'592'000;
    vorlane_std::FilePropagationStore message_store;
    // Messages accepted or handed out, by id, with the Unix second they were last seen.
    std::unordered_map<Hash32, std::uint64_t, vorlane_core::ByteArrayHash> seen_messages{};
    // Messages accepted whose files are being written, by id, with the engine's ticket.
    std::unordered_map<Hash32, std::uint64_t, vorlane_core::ByteArrayHash> writing{};
    bool peers_require_stamps = false;

    // `body`: one upload as it arrived, its memory kept for the message it holds.
    AcceptResult ingest_upload(Bytes body, std::uint64_t now, const StampCheck& check);
    // `content`: the message as it is stored, umbel data then its 32-byte stamp, named
    // `message_id`; kept as the new message's content when it is taken.
    AcceptResult accept_message(Bytes content, const Hash32& message_id, std::uint64_t now,
                                const StampCheck& check);
};

struct EngineSettings {
    vorlane_core::Identity identity;
    PropagationNode node;
    std::vector<IdentityHash> control_allowed{};
    // Present when downloads need authentication.
    std::optional<std::vector<IdentityHash>> allowed{};
    PeeringSettings peering{};
    std::unique_ptr<vorlane_std::PeerStore> peer_store{};
    std::uint64_t announce_interval_secs = 360 * 60;
    std::uint64_t first_announce_delay_secs = 20;
    // Bytes.
    std::uint64_t store_limit = 0;
    // Kilobytes.
    std::uint64_t delivery_limit_kb = 1000;
    std::uint64_t stamp_bytes_in_flight_cap = kDefaultStampBytesInFlightCap;
    std::uint64_t write_bytes_in_flight_cap = kDefaultWriteBytesInFlightCap;
    std::uint64_t split_bytes_cap = kDefaultSplitBytesCap;
    // Reads an upload's stamps on the stamp worker; a test may hold the verdicts back here.
    vorlane_umbel::UploadStampReader read_stamps = vorlane_umbel::read_upload_stamps;
    // Builds the daemon's own mailbox; none when empty.
    MailboxFactory mailbox{};
};

// The one outbound sync in progress: opened by a sync round, driven by the events of its link.
struct PendingSync {
    enum class Phase : std::uint8_t {
        // Link opening, identifying, or waiting for the offer's answer.
        Offering,
        // The wanted messages are being read and built into a resource (`preparation`).
        Preparing,
        // The messages went out as a resource.
        Transferring,
    };
    Phase phase = Phase::Offering;
    // Messages and payload bytes of the resource, once it was sent.
    std::uint64_t transferred = 0;
    std::uint64_t bytes = 0;
    std::vector<Hash32> offered{};
    // The peer's cursor once the sync has succeeded.
    std::uint64_t next_cursor = 0;
    DestinationHash peer;
    LinkId link_id;
    // Node-clock milliseconds by which the whole sync must have ended.
    std::uint64_t deadline_ms = 0;
    std::optional<vorlane_core::Hash16> request{};
    // The preparer's ticket of its resource, while Preparing.
    std::uint64_t preparation = 0;
    // The outcome was written already.
    bool reported = false;
};

using PeeringContext = vorlane_umbel::PeeringContext<ConsoleSender, PendingSync>;

// What travels with an upload through the stamp worker and the work queue.
struct PacketUpload {
    LinkId link_id;
    Bytes data;
    // The packet to prove once the message is stored.
    std::optional<Hash32> proof;
    std::optional<vorlane_umbel::StampVerdicts> stamps;
};
struct ResourceUpload {
    LinkId link_id;
    Bytes data;
    std::optional<DestinationHash> validated_peer;
    std::optional<vorlane_umbel::StampVerdicts> stamps;
    // The resource, whose proof the node core holds until the message is stored.
    Hash32 resource_hash{};
    // The sync batch the data holds, read by the stamp worker.
    std::optional<vorlane_umbel::ReadSyncBatch> read{};
};
// A peer's sync transfer, its entries judged a share per hook call.
struct SyncBatch {
    LinkId link_id;
    DestinationHash sender;
    std::vector<Bytes> entries{};
    // Beside each entry, its transient id when the stamp worker took it; empty otherwise.
    std::vector<std::optional<vorlane_umbel::TransientId>> ids{};
    std::size_t next = 0;
    std::uint64_t accepted = 0;
    std::uint64_t accepted_bytes = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t invalid = 0;
    std::optional<vorlane_umbel::StampVerdicts> stamps{};
    // The intake unit that answers for the transfer.
    std::uint64_t unit = 0;
};

// One upload, or one sync transfer, from the moment its messages are judged until its sender
// is answered: proven (the packet, or the held resource proof) once every message it brought
// is on disk or was there already, and never when one of them could not be written.
struct IntakeUnit {
    enum class Kind : std::uint8_t { Packet, Resource, Sync };
    Kind kind = Kind::Packet;
    LinkId link_id;
    // The packet to prove (Packet), or the resource whose held proof goes (Resource, Sync).
    std::optional<Hash32> proof{};
    // Every message of it has been judged.
    bool judged = false;
    // The upload was accepted (a duplicate too): its proof may go.
    bool accepted = false;
    // A message of it could not be written.
    bool failed = false;
    // Its messages whose files are being written.
    std::size_t writing = 0;
    // A sync transfer's figures, reported once it is answered.
    std::optional<SyncBatch> batch{};
};

// A message whose file the store writer has, with what its acceptance reports once the file
// is on disk.
struct InFlightWrite {
    vorlane_std::PendingMessage pending;
    std::uint8_t stamp_value = 0;
    // "packet", "resource" or "sync".
    std::string_view via;
    // The intake units waiting for it; the first brought it.
    std::vector<std::uint64_t> units;
    // A message for the own mailbox, handed to it once stored: the bytes are at hand then
    // and need not be read back.
    Bytes for_mailbox{};
};
// What arrives from the network, before the sync side has looked at it.
using IntakeItem = std::variant<PacketUpload, ResourceUpload>;
using UploadWorkItem = std::variant<PacketUpload, ResourceUpload, SyncBatch>;

// The context of a stamp job: the work item without its data and verdicts.
struct StampJobContext {
    IntakeItem item;
};
using EngineStampWorker = vorlane_umbel::StampWorker<StampJobContext>;

// The running state, built on the first hook call.
struct EngineState {
    vorlane_core::Identity identity;
    PropagationNode node;
    std::uint8_t min_stamp_cost = 0;
    PeeringContext peering;
    PeeringSettings peering_settings;
    DestinationHash propagation_destination;
    DestinationHash control_destination;
    std::vector<IdentityHash> control_list;
    std::optional<std::vector<IdentityHash>> allowed;
    std::uint64_t client_received = 0;
    std::uint64_t client_served = 0;
    std::uint64_t store_limit = 0;
    std::uint64_t delivery_limit_kb = 0;
    // Unix seconds.
    std::uint64_t start_time = 0;
    std::unique_ptr<OwnMailbox> mailbox{};
    // The engine's preparation thread, where outgoing resources are built.
    Preparer* preparer = nullptr;
};

// Lets the daemon stop the engine without losing uploads whose senders were already told
// they arrived: once asked, the engine takes no new uploads, stores what it holds, and then
// reports done. Shared between the daemon's thread and the node thread.
class DrainHandle {
public:
    void request();
    bool requested() const { return requested_.load(std::memory_order_acquire); }
    // Waits at most `bound` for the engine to report done; true when it has.
    bool wait_for(std::chrono::milliseconds bound);
    bool done() const;

    // The engine's side.
    void mark_done();

private:
    std::atomic<bool> requested_{false};
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

class PropagationEngine final : public vorlane_std::driver::CoreProcessor {
public:
    explicit PropagationEngine(EngineSettings settings);
    ~PropagationEngine() override;
    PropagationEngine(const PropagationEngine&) = delete;
    PropagationEngine& operator=(const PropagationEngine&) = delete;

    void on_attach(vorlane_std::driver::ProcessorWake wake) override;
    NodeOutput on_event(NodeCore& core, const vorlane_std::driver::NodeEvent& event) override;
    NodeOutput on_tick(NodeCore& core, std::uint64_t now_ms) override;

    // The console's end of the status channel; the daemon takes it once, before the engine
    // goes to the node builder.
    std::optional<ConsoleReceiver> take_console_receiver() {
        return std::exchange(console_receiver_, std::nullopt);
    }
    std::shared_ptr<DrainHandle> drain_handle() const { return drain_; }

    // For tests and the daemon's reports: the running state, when there is one.
    const EngineState* state() const { return std::get_if<EngineState>(&slot_); }
    EngineState* state() { return std::get_if<EngineState>(&slot_); }
    std::size_t queued_work() const { return work_queue_.size(); }
    // Messages handed to the store writer and not yet indexed (or given up).
    std::size_t writes_in_flight() const { return writes_.size(); }
    // Waits at most `bound` for the store writer to have finished a file, or to hold none;
    // for callers that drive the hooks themselves instead of a loop the writer can wake.
    bool wait_for_writes(std::chrono::milliseconds bound) { return writer_->wait_outcomes(bound); }
    // Answers and sync transfers handed to the preparer whose results no hook took yet.
    std::size_t preparations_in_flight() const { return preparer_->in_flight(); }
    // Answers and sync transfers the preparer has built so far.
    std::uint64_t preparations_built() const { return preparer_->built(); }
    // As wait_for_writes, for the preparer.
    bool wait_for_preparations(std::chrono::milliseconds bound) {
        return preparer_->wait_results(bound);
    }
    // Waits at most `bound` until the store writer has done everything handed to it
    // (removals and peer saves too); whether it has.
    bool wait_for_disk(std::chrono::milliseconds bound) { return writer_->wait_idle(bound); }
    std::uint64_t stamp_jobs_in_flight() const { return stamp_worker_.pending(); }
    // As wait_for_writes, for the stamp worker.
    bool wait_for_stamps(std::chrono::milliseconds bound) {
        return stamp_worker_.wait_result(bound);
    }
    std::uint64_t stamp_bytes_in_flight() const { return stamp_bytes_in_flight_; }
    const SegmentCollector& split_transfers() const { return segments_; }
    // Whether the engine keeps anything for `link`: a proof to send, a split transfer being
    // gathered, an answer or sync transfer with the preparer, the peering validation, an
    // inbound sync slot or the pending sync.
    bool holds_link(const LinkId& link) const;
    std::uint64_t next_maintenance_ms() const { return next_maintenance_ms_; }
    std::uint64_t next_announce_ms() const { return next_announce_ms_; }

private:
    PropagationEngine(EngineSettings settings, std::pair<ConsoleSender, ConsoleReceiver> console);

    struct NotStarted {
        std::unique_ptr<EngineSettings> settings;
    };
    struct Empty {};
    using Slot = std::variant<NotStarted, EngineState, Empty>;

    std::optional<EngineState> ensure_state(NodeCore& core);
    std::optional<EngineState> build_state(NodeCore& core, EngineSettings settings);
    void put_back(EngineState state);

    void process_work(EngineState& st, NodeCore& core, NodeOutput& out);
    // Opens `unit` for one upload, judges the upload and answers its sender once nothing of it
    // is outstanding.
    void judge_single(EngineState& st, NodeCore& core, IntakeUnit unit, Bytes body,
                      std::string_view via, const StampCheck& check, NodeOutput& out);
    // Judges one upload for `unit`; true when it was accepted (a duplicate too).
    bool ingest_single(EngineState& st, NodeCore& core, std::uint64_t unit, const LinkId& link,
                       Bytes body, std::string_view via, const StampCheck& check, NodeOutput& out);
    void enqueue_packet(EngineState& st, const LinkId& link, Bytes data);
    // Hands `out` what wakes the store writer once it is let go of, when files went to it.
    void wake_writer_after_lock(NodeOutput& out);
    void enqueue_upload(EngineState& st, const LinkId& link, std::vector<Bytes> parts,
                        const Hash32& resource_hash);
    // `parts`, when given, are the item's data in pieces, joined on the stamp worker's thread.
    void submit_or_queue(EngineState& st, IntakeItem item, std::size_t bytes,
                         std::vector<Bytes> parts = {});
    // Judges the next entry of the batch.
    void process_batch_entry(EngineState& st, SyncBatch& batch, std::uint64_t unix_now);
    void finish_batch(EngineState& st, NodeCore& core, const SyncBatch& batch, NodeOutput& out);

    std::uint64_t open_unit(IntakeUnit unit);
    // Hands an accepted new message's file to the store writer, for `unit`.
    void start_write(EngineState& st, AcceptResult::Accepted& accepted, std::string_view via,
                     std::uint64_t unit);
    // Makes `unit` wait for the write of the message `id` too, when one is under way.
    void join_write(const EngineState& st, const Hash32& id, std::uint64_t unit);
    // Indexes, or gives up, the messages whose files the writer has finished.
    void collect_writes(EngineState& st, NodeCore& core, NodeOutput& out);
    // Answers the unit's sender once nothing of it is outstanding.
    void settle_unit(EngineState& st, NodeCore& core, std::uint64_t unit, NodeOutput& out);
    void report_evictions(const std::vector<EvictionRecord>& evicted, std::string_view target);
    void deliver_own_mailbox(EngineState& st, NodeCore& core, const Hash32& message_id,
                             ByteView stored, NodeOutput& out);
    // Commits the answers and sync transfers the preparer has finished.
    void collect_preparations(EngineState& st, NodeCore& core, NodeOutput& out);
    void tick_announces(EngineState& st, NodeCore& core, std::uint64_t now_ms,
                        std::uint64_t unix_now, NodeOutput& out);
    void run_maintenance(EngineState& st, std::uint64_t unix_now);
    void serve_get(EngineState& st, NodeCore& core,
                   const vorlane_core::node_event::RequestReceived& r, NodeOutput& out);
    void check_drain(NodeOutput& out, std::uint64_t now_ms);

    void dispatch(EngineState& st, NodeCore& core, const vorlane_std::driver::NodeEvent& event,
                  NodeOutput& out);
    void on_resource_advertised(EngineState& st, NodeCore& core,
                                const vorlane_core::node_event::ResourceAdvertised& adv,
                                NodeOutput& out);
    // A segment of a resource received on a propagation link: an upload or a sync transfer
    // once the transfer it belongs to is whole.
    void on_resource_received(EngineState& st, NodeCore& core,
                              const vorlane_core::node_event::ResourceCompleted& done);
    void route_request(EngineState& st, NodeCore& core,
                       const vorlane_core::node_event::RequestReceived& r, NodeOutput& out);
    void handle_control(EngineState& st, NodeCore& core,
                        const vorlane_core::node_event::RequestReceived& r, NodeOutput& out);
    // What a "/get" answer writes once it is on its way.
    struct GetReport {
        DestinationHash mailbox;
        // "list" or "fetch".
        std::string_view form;
        std::uint64_t count = 0;
        std::uint64_t bytes = 0;
        std::uint64_t purged = 0;
    };
    // Answers a request: in one packet when it fits, else as a response resource built by the
    // preparer and sent from a later hook. `report` is written once the answer is on its way.
    void respond(EngineState& st, NodeCore& core, const LinkId& link,
                 const vorlane_core::Hash16& request_id, ByteView reply, NodeOutput& out,
                 std::optional<GetReport> report = std::nullopt);
    void report_get(EngineState& st, const GetReport& report);
    // An answer the preparer builds, committed by the hook that finds it done.
    struct PendingAnswer {
        enum class Kind : std::uint8_t {
            // A response resource over an answer at hand.
            Resource,
            // A response resource read from the message files while built (a fetch too
            // large for a packet).
            Streamed,
            // A fetch that fits a packet, read from the message files.
            FetchReply,
        };
        Kind kind = Kind::Resource;
        LinkId link;
        vorlane_core::Hash16 request_id{};
        std::optional<GetReport> report;
    };
    void commit_answer(EngineState& st, NodeCore& core, PendingAnswer answer, Prepared prepared,
                       NodeOutput& out);
    // Hands `job` to the preparer and keeps what its result is for; refused (a line, no answer)
    // when the link has an answer with the preparer already.
    void prepare_answer(PendingAnswer answer, Preparer::Job job);
    // Whether a request on `link` is refused before any work: an answer of the link's is with
    // the preparer. Writes the line.
    bool answer_pending(const LinkId& link);
    // A warning about an answer that could not go: a client can cause these at will, so past
    // a budget they are counted instead of written.
    void warn_answer(std::string_view line);
    bool is_propagation_link(const EngineState& st, const NodeCore& core, const LinkId& link) const;
    // Whether uploads are refused for now: draining, or the stamp worker or the store writer
    // holds its cap.
    bool refusing_uploads();
    void send_console(ConsoleEvent::Kind kind);

    Slot slot_;
    bool announce_armed_ = false;
    std::uint64_t next_announce_ms_ = 0;
    ConsoleSender console_;
    std::optional<ConsoleReceiver> console_receiver_;
    EngineStampWorker stamp_worker_;
    std::deque<UploadWorkItem> work_queue_;
    // Files the writer has finished and the engine has not yet taken up: each may prove a
    // packet, a signature's work, so a hook takes a share of them.
    std::deque<vorlane_std::BatchFileWriter::Outcome> write_outcomes_;
    std::unordered_map<LinkId, std::deque<Hash32>, vorlane_core::ByteArrayHash> pending_proofs_;
    SegmentCollector segments_;
    // Shared with the message store and the peer store, which hand it their disk work.
    std::shared_ptr<vorlane_std::BatchFileWriter> writer_;
    std::unique_ptr<Preparer> preparer_;
    // The answers in the preparer's hands, by ticket.
    std::unordered_map<std::uint64_t, PendingAnswer> answers_;
    // By ticket, which grows with every write started, so in the order the writer ends them.
    std::map<std::uint64_t, InFlightWrite> writes_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t write_bytes_in_flight_ = 0;
    std::unordered_map<std::uint64_t, IntakeUnit> units_;
    std::uint64_t next_unit_ = 0;
    // Set once a loop runs the hooks: the writer then wakes it for its outcomes.
    bool woken_by_writer_ = false;
    // Files were handed to the writer in this hook; its thread is woken after the lock.
    bool writer_wake_due_ = false;
    // Write failures come in batches when the disk is full or gone.
    vorlane_core::LineThrottle write_failure_lines_;
    // Uploads refused at their advertisement for their size: a client may repeat one fast.
    vorlane_core::LineThrottle refusal_lines_;
    // Answers refused or failed: a client may send requests as fast as it likes.
    vorlane_core::LineThrottle answer_lines_;
    std::uint64_t announce_interval_secs_ = 0;
    std::uint64_t first_announce_delay_secs_ = 0;
    std::uint64_t next_maintenance_ms_ = 0;
    std::uint64_t stamp_bytes_in_flight_ = 0;
    std::uint64_t stamp_bytes_cap_ = kDefaultStampBytesInFlightCap;
    std::uint64_t write_bytes_cap_ = kDefaultWriteBytesInFlightCap;
    // Set while the cap is reached, so one warning covers one episode.
    bool over_cap_warned_ = false;
    std::shared_ptr<DrainHandle> drain_ = std::make_shared<DrainHandle>();
};

// The statistics the control destination answers with, at Unix time `now`.
vorlane_umbel::NodeStats collect_stats(const EngineState& st, const NodeCore& core,
                                       std::uint64_t now);

// The app data of the node's own announce at Unix time `unix_now`.
Bytes build_announce_app_data(const EngineState& st, std::uint64_t unix_now);
// Store maintenance: removes every message older than the node's expiry time and forgets the
// `seen_messages` entries older than 180 days. The records of the messages removed (not
// displaced).
std::vector<EvictionRecord> expire_messages(EngineState& st, std::uint64_t unix_now);

// The node builder the daemon starts from: the driver's defaults, the node's storage path and
// the engine as its hooks, without the event channels (the engine sees every event).
vorlane_std::driver::GaldenNodeBuilder node_builder(std::unique_ptr<PropagationEngine> engine,
                                                    std::filesystem::path storage_path);

// Unix seconds now, 0 before 1970.
std::uint64_t unix_now();

}  // namespace pelmard
