/*
 * Runs a propagation node's intake, storage and answers under the node-core lock, driven by the
 * hooks on_event and on_tick. Packet uploads and completed resource transfers become intake items.
 * Small items needing no stamp check go straight to the work queue, while larger or stamped ones
 * pass through the stamp worker first. Judging calls accept_message, which reserves store room
 * (evicting if needed), and the bytes then go to the batch file writer. Write outcomes commit or
 * release reservations and settle intake units, and only a settled unit proves its sender's packet
 * or resource. Engine state is taken out of its slot at each hook's start and put back at its end.
 * Answers too large for one packet are built by the preparer and sent by a later hook.
 */
#include "daemon/src/engine/engine.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/src/destination.hpp"
#include "core/src/log.hpp"
#include "core/src/msgpack.hpp"
#include "core/src/node/request_body.hpp"
#include "core/src/node/resources.hpp"
#include "core/src/random.hpp"
#include "daemon/src/engine/downloads.hpp"
#include "daemon/src/engine/peering.hpp"
#include "daemon/src/engine/sync.hpp"
#include "umbel/src/msgpack.hpp"

namespace pelmard {

namespace lg = vorlane_core::log;
namespace ev = vorlane_core::node_event;
using vorlane_umbel::ReplyCode;

namespace {

// Request paths on the control destination: build_state registers all three and handle_control
// tells them apart; any other path there gets InvalidData.
constexpr std::string_view kStatsPath = "/pn/get/stats";
constexpr std::string_view kSyncPath = "/pn/peer/sync";
constexpr std::string_view kUnpeerPath = "/pn/peer/unpeer";

// Wall-clock seconds from the transport's clock, or 0 when the clock gives none, so callers
// time-stamp with 0 instead of failing.
std::uint64_t wall_now(const NodeCore& core) {
    return core.transport.clock.wall_secs().value_or(0);
}

// Keeps the earliest asked-for deadline: with 1000 already set, asking for 1050 leaves 1000 and
// asking for 900 makes it 900. Several steps of one hook can each ask for a wake without undoing a
// sooner one.
void lower_deadline(NodeOutput& out, std::uint64_t at) {
    if (!out.next_deadline_ms || *out.next_deadline_ms > at) out.next_deadline_ms = at;
}

// process_batch_entry refuses a sync entry shorter than this as malformed, before hashing it or
// taking its stamp off.
constexpr std::size_t kMinSyncEntrySize = 145;

// How many messages, and message bytes, one hook call judges at most; the rest wait for the
// next call, which comes at once. Judging hashes and copies each message: 1 MiB is about a
// millisecond of the node-core lock.
constexpr std::size_t kJudgedPerHook = 256;
// Both budgets are tested before each item and spent after it, so one item larger than the byte
// budget is still judged and only the items behind it wait.
constexpr std::uint64_t kJudgedBytesPerHook = 1u << 20;
// How many written files one hook call takes up at most: each can prove a packet, which is a
// signature, some tens of microseconds. A writer's batch can hold hundreds.
constexpr std::size_t kSettledWritesPerHook = 16;
// An upload larger than this goes through the stamp worker even when no stamp is checked: its
// id is a hash of the whole of it, taken there instead of under the lock.
constexpr std::size_t kIdHashedInHookBytes = 32 * 1024;

// How often a drain looks again at transfers still coming in.
constexpr std::uint64_t kDrainTransferPollMs = 50;

// A transfer still coming in when the shutdown drains may be a message its sender will not
// send again once proven: the drain waits for it to end and be stored (within the daemon's
// drain bound) instead of reporting done and letting the node stop under it. New ones are
// refused meanwhile.
bool transfer_holds_drain(const DrainHandle& drain, const NodeCore& core, NodeOutput& out,
                          std::uint64_t now_ms) {
    // Holds only while a shutdown has been asked for and the node core still holds some
    // incoming-resource budget; otherwise the caller goes on to check_drain, which may mark the
    // drain done.
    if (!drain.requested() || core.incoming_resource_budget.held() == 0) return false;
    // The next hook comes within the poll interval, so the drain is looked at again once the
    // transfer has ended or been stored.
    lower_deadline(out, now_ms + kDrainTransferPollMs);
    return true;
}

// Each branch names its target constant directly, so any target other than kPeeringTarget is
// logged under kEngineTarget.
void emit_pn_reject(std::string_view target, std::string_view reason, std::string_view via) {
    if (target == kPeeringTarget)
        VORLANE_EVENT(kPeeringTarget, "PN_REJECT", lg::kv("reason", reason), lg::kv("via", via));
    else
        VORLANE_EVENT(kEngineTarget, "PN_REJECT", lg::kv("reason", reason), lg::kv("via", via));
}

// Same split as emit_pn_reject; dup is true for a message already stored, seen or being written,
// and value is the stamp value clamped to a byte.
void emit_pn_accept(std::string_view target, const Hash32& id, const DestinationHash& dst,
                    std::uint32_t bytes, std::uint8_t value, bool dup, std::string_view via) {
    if (target == kPeeringTarget)
        VORLANE_EVENT(kPeeringTarget, "PN_ACCEPT", lg::kv("tid", vorlane_core::to_hex(id)),
                      lg::kv("dst", dst.hex()), lg::kv("bytes", bytes), lg::kv("value", value),
                      lg::kv("dup", dup), lg::kv("via", via));
    else
        VORLANE_EVENT(kEngineTarget, "PN_ACCEPT", lg::kv("tid", vorlane_core::to_hex(id)),
                      lg::kv("dst", dst.hex()), lg::kv("bytes", bytes), lg::kv("value", value),
                      lg::kv("dup", dup), lg::kv("via", via));
}

}  // namespace

// Seconds since the Unix epoch by the system clock, clamped at 0 for a clock set before the epoch
// so the unsigned result cannot wrap.
std::uint64_t unix_now() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// ---------------------------------------------------------------------------------------------
// DrainHandle.

void DrainHandle::request() {
    // Only raises the flag; done_ is set later by check_drain once the queues are empty, and
    // waiters learn of it through wait_for.
    requested_.store(true, std::memory_order_release);
}

// Returns true once mark_done has run, false if the bound passes first; the predicate covers a
// mark_done that came before the wait and spurious wakeups.
bool DrainHandle::wait_for(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return done_; });
}

bool DrainHandle::done() const {
    std::lock_guard lock(mutex_);
    return done_;
}

// done_ is set once under the mutex; a second call returns early without notifying. Waiters are
// notified after the lock is released.
void DrainHandle::mark_done() {
    {
        std::lock_guard lock(mutex_);
        if (done_) return;
        done_ = true;
    }
    cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Acceptance.

AcceptResult PropagationNode::ingest_upload(Bytes body, std::uint64_t now,
                                            const StampCheck& check) {
    // Several messages in one upload is the peer-sync form, reported apart from other parse errors
    // so ingest_single can close the link with its own reason.
    auto upload = vorlane_umbel::read_upload(body);
    if (!upload) {
        if (upload.error() == vorlane_umbel::PropagationError::MultipleMessages)
            return {AcceptResult::PeerSyncForm{}};
        return {AcceptResult::Malformed{upload.error()}};
    }
    // The stamp worker judged these very bytes (its verdicts come back with them), and bytes
    // that read as one upload get exactly one verdict, filed under that message's id: so a
    // single verdict names this message and no other. Hashing a large message again here would
    // hold the lock for it.
    const Hash32 id = check.verdicts && check.verdicts->size() == 1
                          ? check.verdicts->begin()->first.bytes
                          : vorlane_umbel::transient_id(upload->umbel_data()).bytes;
    // The message as it is stored (umbel data, then stamp) is the upload's bin: moved to the
    // front of the upload's own memory rather than copied into fresh memory.
    const auto at = static_cast<std::size_t>(upload->message.data() - body.data());
    const std::size_t size = upload->message.size();
    // memmove because source and destination overlap within the same buffer.
    std::memmove(body.data(), body.data() + at, size);
    body.resize(size);
    return accept_message(std::move(body), id, now, check);
}

// Decides one message in its stored form (umbel data, then stamp): stamp, duplicate, collectable
// size, then store room. Accepted carries pending only when a new reservation was made; a
// duplicate comes back Accepted without one and is never written again.
AcceptResult PropagationNode::accept_message(Bytes content, const Hash32& message_id,
                                             std::uint64_t now, const StampCheck& check) {
    // The umbel data is all but the trailing propagation stamp; its first bytes are the
    // destination hash copied below.
    const ByteView umbel_data(content.data(),
                              content.size() - vorlane_umbel::kPropagationStampSize);
    std::uint8_t value = 0;
    // Stamps are judged only when the cost left after flexibility is above zero or some peer
    // requires stamps: cost 8 with flexibility 2 checks, and cost 2 with flexibility 2 checks only
    // if a peer requires it. Otherwise the value stays 0.
    if (stamp_cost > stamp_cost_flexibility || peers_require_stamps) {
        // Without verdicts (a small upload queued in the hook) the stamp counts as valid with
        // value 0.
        const vorlane_umbel::StampVerdict verdict =
            check.verdicts ? vorlane_umbel::stamp_check(*check.verdicts,
                                                        vorlane_umbel::TransientId(message_id))
                           : vorlane_umbel::StampVerdict{true, 0};
        if (!verdict.valid)
            return {AcceptResult::InvalidStamp{vorlane_umbel::encode_invalid_stamp_reply()}};
        // Clamps the value into a byte: a verdict of 300 is stored as 255.
        value = static_cast<std::uint8_t>(std::min<std::uint16_t>(verdict.value, 255));
    }
    DestinationHash destination;
    std::copy_n(umbel_data.begin(), destination.bytes.size(), destination.bytes.begin());
    const auto size = static_cast<std::uint32_t>(content.size());
    AcceptResult::Accepted accepted{{}, message_id, destination, size, false, value};

    // A message already stored, or still in seen_messages, is a duplicate with nothing to write;
    // its sender is still proven.
    if (seen_messages.contains(message_id) || message_store.contains(message_id)) {
        accepted.duplicate = true;
        return {std::move(accepted)};
    }
    // A message whose file is being written is a duplicate too, marked in_flight so the caller
    // joins its unit to that write and proves it only once the write settles.
    if (writing.contains(message_id)) {
        accepted.duplicate = true;
        accepted.in_flight = true;
        return {std::move(accepted)};
    }

    // Stored, it could never be collected: no download answer can carry it.
    if (size > max_collectable_size(sync_limit_kb))
        return {AcceptResult::StoreFailed{vorlane_std::StorageError::Full, {}}};

    // Reserves room and a file path without writing; start_write does the writing off the lock.
    auto reserved = message_store.reserve(message_id, now, value, content);
    // Eviction is tried only when the store is full and the message alone fits the byte limit; a
    // message larger than the whole store fails at once.
    if (!reserved && reserved.error() == vorlane_std::StorageError::Full &&
        size <= message_store.byte_limit()) {
        // Make room by the heaviest first: a message that can never fit empties nothing. The
        // room of messages still being written is taken as much as the stored ones'.
        const std::uint64_t taken = message_store.bytes_used() + message_store.bytes_reserved();
        std::vector<vorlane_std::StoredMessage> victims;
        std::uint64_t freed = 0;
        // Messages are visited by eviction score, and the callback returns false to stop once the
        // rest would fit. Example: limit 1000, taken 950, size 200: victims of 100 then 80 free
        // 180, and 950 - 180 + 200 = 970 fits, so the walk stops.
        message_store.for_each_by_eviction_score(now, [&](const vorlane_std::StoredMessage& m) {
            if (taken - freed + size <= message_store.byte_limit()) return false;
            victims.push_back(m);
            freed += m.size;
            return true;
        });
        // Removal starts only after the walk has ended. A victim whose removal fails, or gives
        // another outcome than Removed, is left out of the report. Age is clamped at 0 for a
        // message received after now.
        for (const auto& m : victims) {
            auto removed = message_store.remove(m.message_id);
            if (!removed || *removed != vorlane_std::RemoveOutcome::Removed) continue;
            accepted.evicted.push_back(
                {m.message_id, now > m.received_time ? now - m.received_time : 0, m.size, true});
        }
        // The second reservation can still fail, for instance when the freed room was not enough;
        // StoreFailed then carries the evictions so the caller still reports them.
        reserved = message_store.reserve(message_id, now, value, content);
    }
    if (!reserved) {
        return {AcceptResult::StoreFailed{reserved.error(), std::move(accepted.evicted)}};
    }
    // pending holds the reservation and content the bytes that start_write hands to the writer.
    accepted.pending = std::move(*reserved);
    accepted.content = std::move(content);
    return {std::move(accepted)};
}

// ---------------------------------------------------------------------------------------------
// Construction and the state slot.

PropagationEngine::PropagationEngine(EngineSettings settings)
    : PropagationEngine(std::move(settings), console_channel()) {}

// Builds the workers and the store writer now, but keeps the settings in NotStarted: the engine
// state needs a NodeCore and is built by the first hook through ensure_state.
PropagationEngine::PropagationEngine(EngineSettings settings,
                                     std::pair<ConsoleSender, ConsoleReceiver> console)
    : console_(std::move(console.first)),
      console_receiver_(std::move(console.second)),
      stamp_worker_(EngineStampWorker::spawn(settings.read_stamps)),
      segments_(settings.split_bytes_cap),
      writer_(std::make_shared<vorlane_std::BatchFileWriter>("pelmard-store",
                                                             vorlane_std::kPrivateFileMode)),
      preparer_(std::make_unique<Preparer>()) {
    // These values are kept outside the settings, which are moved into the slot below.
    announce_interval_secs_ = settings.announce_interval_secs;
    first_announce_delay_secs_ = settings.first_announce_delay_secs;
    stamp_bytes_cap_ = settings.stamp_bytes_in_flight_cap;
    write_bytes_cap_ = settings.write_bytes_in_flight_cap;
    slot_ = NotStarted{std::make_unique<EngineSettings>(std::move(settings))};
}

PropagationEngine::~PropagationEngine() = default;

// The try_send result is dropped: an event the console channel does not take is lost, and the hook
// goes on.
void PropagationEngine::send_console(ConsoleEvent::Kind kind) {
    (void)console_.try_send(ConsoleEvent{std::move(kind)});
}

// Takes the slot out, leaving Empty, so a hook owns the state by value and must put_back before it
// ends. A failed build leaves the slot Empty, so every later hook returns an empty output.
std::optional<EngineState> PropagationEngine::ensure_state(NodeCore& core) {
    Slot taken = std::exchange(slot_, Empty{});
    if (auto* st = std::get_if<EngineState>(&taken)) return std::move(*st);
    if (auto* ns = std::get_if<NotStarted>(&taken))
        return build_state(core, std::move(*ns->settings));
    return std::nullopt;
}

// Returns the state taken by ensure_state; the next hook finds it as EngineState and does not
// build again.
void PropagationEngine::put_back(EngineState state) {
    slot_ = std::move(state);
}

// Registers the propagation and control destinations with their request handlers, builds the
// mailbox, caps the transfer limit and sets up peering. Any failure sends Broken to the console
// and returns nullopt.
std::optional<EngineState> PropagationEngine::build_state(NodeCore& core, EngineSettings s) {
    using vorlane_core::Destination;
    using vorlane_core::DestinationType;
    using vorlane_core::Direction;
    // Every handler admits every requester; control access is checked against control_list in
    // handle_control instead.
    const vorlane_core::RequestPolicy every{vorlane_core::RequestPolicy::Kind::AllowAll, {}};

    auto propagation = Destination::create(s.identity, Direction::In, DestinationType::Single,
                                           "umbel", {"propagation"});
    if (!propagation) {
        send_console(
            ConsoleEvent::Broken{fmt::format("propagation destination: {}", propagation.error())});
        return std::nullopt;
    }
    // The destination leaves proving to the app: packet proofs arrive as LinkProofRequested events
    // that enqueue_packet pairs with the data.
    propagation->proof_strategy = vorlane_core::kProveApp;
    const DestinationHash propagation_hash = propagation->hash;
    core.register_destination(std::move(*propagation));
    core.register_request_handler(propagation_hash, "/get", every);
    core.register_request_handler(propagation_hash, "/offer", every);

    // The node's own identity is always first; an allowed hash already listed is skipped.
    std::vector<IdentityHash> control_list{s.identity.hash()};
    for (const auto& h : s.control_allowed)
        if (std::find(control_list.begin(), control_list.end(), h) == control_list.end())
            control_list.push_back(h);

    auto control = Destination::create(s.identity, Direction::In, DestinationType::Single, "umbel",
                                       {"propagation", "control"});
    if (!control) {
        send_console(ConsoleEvent::Broken{fmt::format("control destination: {}", control.error())});
        return std::nullopt;
    }
    const DestinationHash control_hash = control->hash;
    core.register_destination(std::move(*control));
    for (auto path : {kStatsPath, kSyncPath, kUnpeerPath})
        core.register_request_handler(control_hash, path, every);

    std::unique_ptr<OwnMailbox> mailbox;
    if (s.mailbox) {
        auto built = s.mailbox(core, s.identity, console_);
        if (!built) {
            send_console(ConsoleEvent::Broken{fmt::format("mailbox: {}", built.error())});
            return std::nullopt;
        }
        mailbox = std::move(*built);
    }

    // The node announces what it takes of one message; a message it would take but could not
    // hand out in a download answer would only fill its store.
    if (const std::uint64_t carried_kb = max_collectable_size(s.node.sync_limit_kb) / 1000;
        s.node.transfer_limit_kb > carried_kb) {
        // Example: were max_collectable_size to give 256000 bytes, carried_kb would be 256, and a
        // per-message limit of 1000 kB is lowered to 256 kB.
        VORLANE_LOG(kEngineTarget, Warn,
                    "pelmard: the per-message limit of {} kB is more than one download answer "
                    "carries with a sync limit of {} kB; using {} kB",
                    s.node.transfer_limit_kb, s.node.sync_limit_kb, carried_kb);
        s.node.transfer_limit_kb = carried_kb;
    }

    // Their disk work goes to the store writer from now on, never done under the lock.
    s.node.message_store.hand_removals_to(writer_);
    // Peer-store saves go through the same writer, after removals were handed to it on the line
    // above.
    if (s.peer_store) s.peer_store->save_through(writer_);
    PeeringContext peering =
        build_peering_context(s.identity, s.peering, std::move(s.peer_store), console_);
    // The lowest stamp cost still accepted, floored at 0: cost 16 with flexibility 3 gives 13,
    // cost 2 with flexibility 3 gives 0. submit_or_queue reads it to pick the stamp worker.
    const std::uint8_t min_cost = s.node.stamp_cost > s.node.stamp_cost_flexibility
                                      ? s.node.stamp_cost - s.node.stamp_cost_flexibility
                                      : 0;
    // Set again in dispatch after each propagation announce, since an announce can change what
    // peers require.
    s.node.peers_require_stamps = peering.table.required_stamp_value() > 0;

    EngineState st{std::move(s.identity),
                   std::move(s.node),
                   min_cost,
                   std::move(peering),
                   std::move(s.peering),
                   propagation_hash,
                   control_hash,
                   std::move(control_list),
                   std::move(s.allowed),
                   0,
                   0,
                   s.store_limit,
                   s.delivery_limit_kb,
                   wall_now(core),
                   std::move(mailbox),
                   preparer_.get()};
    // Reported only after every registration has succeeded.
    send_console(ConsoleEvent::PropagationReady{propagation_hash});
    return st;
}

// ---------------------------------------------------------------------------------------------
// Hooks.

void PropagationEngine::on_attach(vorlane_std::driver::ProcessorWake wake) {
    // With a wake attached, writer outcomes and preparer results wake the processor themselves, so
    // on_tick and check_drain stop polling for them.
    woken_by_writer_ = true;
    preparer_->on_results(wake);
    writer_->on_outcomes(std::move(wake));
}

// Order matters: finished stamp, write and preparation work is taken before the event, so proofs
// and answers already due go out with this output. The drain is checked last, and the writer wake
// is added after the state is put back.
NodeOutput PropagationEngine::on_event(NodeCore& core,
                                       const vorlane_std::driver::NodeEvent& event) {
    NodeOutput out;
    auto st = ensure_state(core);
    if (!st) return out;
    process_work(*st, core, out);
    if (st->mailbox) st->mailbox->handle_event(core, event, out);
    dispatch(*st, core, event, out);
    // While an incoming transfer holds the drain, that call has already asked for a poll, and
    // check_drain is not reached.
    if (!transfer_holds_drain(*drain_, core, out, core.now_ms())) check_drain(out, core.now_ms());
    put_back(std::move(*st));
    wake_writer_after_lock(out);
    return out;
}

// Runs announces, maintenance every kMaintenancePeriodMs, queued work, the mailbox, the peering
// key, the sync timeout and a sync round, then asks for the next wake.
NodeOutput PropagationEngine::on_tick(NodeCore& core, std::uint64_t now_ms) {
    NodeOutput out;
    auto st = ensure_state(core);
    if (!st) return out;
    const std::uint64_t unix_secs = wall_now(core);
    tick_announces(*st, core, now_ms, unix_secs, out);
    if (now_ms >= next_maintenance_ms_) {
        run_maintenance(*st, unix_secs);
        next_maintenance_ms_ = now_ms + kMaintenancePeriodMs;
    }
    process_work(*st, core, out);
    if (st->mailbox) st->mailbox->tick(core, now_ms, out);
    poll_peering_key(st->peering, now_ms, unix_secs);
    check_sync_timeout(*st, core, now_ms, out);
    // A new round starts only with no sync pending, no key being mined and the round's time
    // reached.
    if (!st->peering.pending_sync && !st->peering.mining &&
        now_ms >= st->peering.next_sync_round_ms)
        run_sync_round(*st, core, unix_secs, now_ms, out);
    if (!transfer_holds_drain(*drain_, core, out, now_ms)) check_drain(out, now_ms);
    put_back(std::move(*st));

    // The earliest of the engine's own timers still ahead; the soon time always is. Without a
    // loop for the store writer and the preparer to wake, their results are looked for as often
    // as stamps are.
    const bool polling = stamp_worker_.pending() > 0 ||
                         (!woken_by_writer_ && (!writes_.empty() || preparer_->in_flight() > 0));
    const std::uint64_t soon = now_ms + (polling ? kStampPollMs : kIdleWakeMs);
    std::uint64_t wake = soon;
    // Only timers still ahead can lower the wake. Example: now 1000, soon 1050, next announce 1020
    // gives 1020; a maintenance time of 990 is skipped.
    for (std::uint64_t t : {next_announce_ms_, next_maintenance_ms_})
        if (t > now_ms) wake = std::min(wake, t);
    lower_deadline(out, wake);
    wake_writer_after_lock(out);
    return out;
}

// Asks for prompt hooks while work remains, then marks the drain done once nothing is queued, at
// the stamp worker or being written.
void PropagationEngine::check_drain(NodeOutput& out, std::uint64_t now_ms) {
    // Work queued by this hook's event is taken by the next hook, at once.
    if (!work_queue_.empty() || !write_outcomes_.empty()) lower_deadline(out, now_ms);
    if (stamp_worker_.pending() > 0 ||
        (!woken_by_writer_ && (!writes_.empty() || preparer_->in_flight() > 0)))
        lower_deadline(out, now_ms + kStampPollMs);
    // Queued intake and write outcomes are checked here, so an event that queued work delays done
    // until a later hook takes it.
    if (drain_->requested() && work_queue_.empty() && stamp_worker_.pending() == 0 &&
        writes_.empty())
        drain_->mark_done();
}

// During a drain every upload is refused with no warning. Otherwise uploads are refused while
// either in-flight byte count has reached its cap; the warning is logged once per over-cap stretch
// and rearmed when both fall below.
bool PropagationEngine::refusing_uploads() {
    if (drain_->requested()) return true;
    if (stamp_bytes_in_flight_ < stamp_bytes_cap_ && write_bytes_in_flight_ < write_bytes_cap_) {
        over_cap_warned_ = false;
        return false;
    }
    if (!over_cap_warned_) {
        over_cap_warned_ = true;
        // When both caps are reached, the stamp backlog is the one named.
        if (stamp_bytes_in_flight_ >= stamp_bytes_cap_)
            VORLANE_LOG(kEngineTarget, Warn,
                        "pelmard: {} bytes of uploads wait for their stamp check; new uploads "
                        "are refused until it catches up",
                        stamp_bytes_in_flight_);
        else
            VORLANE_LOG(kEngineTarget, Warn,
                        "pelmard: {} bytes of accepted messages wait to be written; new uploads "
                        "are refused until the disk catches up",
                        write_bytes_in_flight_);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Intake and the work queue.

void PropagationEngine::submit_or_queue(EngineState& st, IntakeItem item, std::size_t bytes,
                                        std::vector<Bytes> parts) {
    // A single part becomes the item's data as it is, with nothing joined.
    if (parts.size() == 1) {
        std::visit([&](auto& it) { it.data = std::move(parts.front()); }, item);
        parts.clear();
    }
    // Needs no stamp and is at most 32 KiB: parts are joined here and the item is queued for
    // judging under the lock. Anything else goes to the worker with its parts, which hashes and
    // checks it there.
    if (st.min_stamp_cost == 0 && !st.node.peers_require_stamps && bytes <= kIdHashedInHookBytes) {
        std::visit(
            [&](auto& it) {
                if (!parts.empty()) it.data = vorlane_core::concat(parts);
                work_queue_.push_back(std::move(it));
            },
            item);
        return;
    }
    // The data rides in the job while the item rides as context; process_work puts them back
    // together.
    Bytes data = std::visit([](auto& it) { return std::move(it.data); }, item);
    EngineStampWorker::Job job{std::move(data), StampJobContext{std::move(item)},
                               st.node.peers_require_stamps, st.min_stamp_cost, std::move(parts)};
    // A worker that has ended takes nothing more; the upload is lost.
    if (stamp_worker_.submit(std::move(job))) stamp_bytes_in_flight_ += bytes;
}

// pending_proofs_ holds, per link, the packet hashes from LinkProofRequested in arrival order;
// each data packet takes the oldest. It is taken even when the upload is refused, so later packets
// still match their own hashes.
void PropagationEngine::enqueue_packet(EngineState& st, const LinkId& link, Bytes data) {
    std::optional<Hash32> proof;
    if (auto it = pending_proofs_.find(link); it != pending_proofs_.end()) {
        proof = it->second.front();
        it->second.pop_front();
        if (it->second.empty()) pending_proofs_.erase(it);
    }
    // Left unproven, so the sender sends it again later.
    if (refusing_uploads()) return;
    const std::size_t bytes = data.size();
    submit_or_queue(st, PacketUpload{link, std::move(data), proof, std::nullopt}, bytes);
}

void PropagationEngine::enqueue_upload(EngineState& st, const LinkId& link,
                                       std::vector<Bytes> parts, const Hash32& resource_hash) {
    // Whether the link belongs to a validated peer is read now, at completion, and carried to
    // receive_sync_transfer.
    const std::optional<DestinationHash> validated = validated_peer(st.peering, link);
    std::size_t bytes = 0;
    // The summed size drives the 32 KiB fast-path test and the stamp bytes in flight.
    for (const Bytes& part : parts)
        bytes += part.size();
    submit_or_queue(st, ResourceUpload{link, {}, validated, std::nullopt, resource_hash}, bytes,
                    std::move(parts));
}

namespace {

// A transfer's whole bytes, no longer needed, are freed with the output after the lock: a block
// that large goes back to the system when freed, which takes milliseconds.
void release_after_lock(Bytes data, NodeOutput& out) {
    // An empty moved-from buffer has nothing to free and is skipped.
    if (data.capacity() > 0) out.released.push_back(std::make_shared<const Bytes>(std::move(data)));
}

// Wakes the store writer when the output that carries it is let go of, after the lock: woken
// under it, the writer's thread could take the hook's processor while every link waits.
struct WriterWake {
    // The wake happens in the destructor, so it runs when the output holding it is let go of;
    // copying is deleted so one holder wakes once.
    explicit WriterWake(std::shared_ptr<vorlane_std::BatchFileWriter> w) : writer(std::move(w)) {}
    std::shared_ptr<vorlane_std::BatchFileWriter> writer;
    WriterWake(const WriterWake&) = delete;
    WriterWake& operator=(const WriterWake&) = delete;
    ~WriterWake() { writer->wake(); }
};

}  // namespace

// writer_wake_due_ is set by start_write and cleared here, so one output carries at most one wake
// however many writes the hook started.
void PropagationEngine::wake_writer_after_lock(NodeOutput& out) {
    if (!std::exchange(writer_wake_due_, false)) return;
    out.released.push_back(std::make_shared<const WriterWake>(writer_));
}

void PropagationEngine::process_work(EngineState& st, NodeCore& core, NodeOutput& out) {
    // Each finished stamp job lowers the stamp bytes in flight, clamped at zero, and goes to the
    // back of the work queue with its verdicts.
    while (auto result = stamp_worker_.try_result()) {
        stamp_bytes_in_flight_ -=
            std::min<std::uint64_t>(stamp_bytes_in_flight_, result->data.size());
        IntakeItem item = std::move(result->context.item);
        std::visit(
            [&](auto& it) {
                it.data = std::move(result->data);
                it.stamps = std::move(result->verdicts);
                // Only resource uploads carry the worker's read batch: ids and a parsed payload
                // for sync transfers.
                if constexpr (std::is_same_v<std::decay_t<decltype(it)>, ResourceUpload>)
                    it.read = std::move(result->batch);
                work_queue_.push_back(std::move(it));
            },
            item);
    }
    collect_writes(st, core, out);
    collect_preparations(st, core, out);
    // Judging is work in memory only, but a long queue is still taken a share per call: so
    // many messages, and so many bytes hashed and copied (the first always goes).
    std::size_t budget = kJudgedPerHook;
    std::uint64_t bytes_left = kJudgedBytesPerHook;
    const auto spend = [&](std::uint64_t n) { bytes_left -= std::min(bytes_left, n); };
    while (!work_queue_.empty() && budget > 0 && bytes_left > 0) {
        UploadWorkItem item = std::move(work_queue_.front());
        work_queue_.pop_front();
        // A packet costs one from the count and its size from the bytes.
        if (auto* p = std::get_if<PacketUpload>(&item)) {
            const StampCheck check{p->stamps ? &*p->stamps : nullptr};
            --budget;
            spend(p->data.size());
            judge_single(st, core, {IntakeUnit::Kind::Packet, p->link_id, p->proof},
                         std::move(p->data), "packet", check, out);
            continue;
        }
        if (auto* r = std::get_if<ResourceUpload>(&item)) {
            // Sorts a resource into a peer's sync batch, a sync transfer to refuse, or otherwise a
            // single upload judged below.
            auto transfer =
                receive_sync_transfer(st, core, r->link_id, r->validated_peer, r->data,
                                      r->read ? &r->read->payload : nullptr, wall_now(core), out);
            spend(r->data.size());
            // A batch opens one unit for the whole transfer and goes to the front of the queue, so
            // its entries are judged next under what remains of this call's budget.
            if (auto* b = std::get_if<SyncTransfer::Batch>(&transfer.value)) {
                IntakeUnit unit{IntakeUnit::Kind::Sync, r->link_id, r->resource_hash};
                // The transfer itself is taken; only a message that cannot be written keeps
                // its proof back.
                unit.accepted = true;
                unit.batch = SyncBatch{r->link_id, b->peer};
                const std::uint64_t id = open_unit(std::move(unit));
                SyncBatch batch{.link_id = r->link_id,
                                .sender = b->peer,
                                .entries = std::move(b->messages),
                                .stamps = std::move(r->stamps),
                                .unit = id};
                // The worker's ids match entries by index; an entry without one is hashed in
                // process_batch_entry.
                if (r->read) batch.ids = std::move(r->read->ids);
                work_queue_.push_front(std::move(batch));
                release_after_lock(std::move(r->data), out);
                continue;
            }
            // A refused transfer drops its held proof, so its sender is not proven.
            if (std::holds_alternative<SyncTransfer::Rejected>(transfer.value)) {
                core.drop_held_resource_proof(r->link_id, r->resource_hash);
                release_after_lock(std::move(r->data), out);
                continue;
            }
            const StampCheck check{r->stamps ? &*r->stamps : nullptr};
            judge_single(st, core, {IntakeUnit::Kind::Resource, r->link_id, r->resource_hash},
                         std::move(r->data), "resource", check, out);
            --budget;
            continue;
        }
        // The only alternative left: a batch whose entries are judged from batch.next on, one
        // budget step each.
        auto& batch = std::get<SyncBatch>(item);
        const std::uint64_t unix_now = wall_now(core);
        for (; batch.next < batch.entries.size() && budget > 0 && bytes_left > 0; --budget) {
            spend(batch.entries[batch.next].size());
            process_batch_entry(st, batch, unix_now);
        }
        // An unfinished batch goes back to the front and judging stops; the next hook resumes at
        // batch.next, and the deadline below brings it at once.
        if (batch.next < batch.entries.size()) {
            work_queue_.push_front(std::move(batch));
            break;
        }
        // Settles now if no entry's write is still under way; otherwise collect_writes settles the
        // unit when the last write ends.
        units_.at(batch.unit).judged = true;
        settle_unit(st, core, batch.unit, out);
    }
    if (!work_queue_.empty() || !write_outcomes_.empty()) lower_deadline(out, core.now_ms());
}

// Each unit gets a fresh id from the counter; units_ keeps it until settle_unit removes it.
std::uint64_t PropagationEngine::open_unit(IntakeUnit unit) {
    const std::uint64_t id = next_unit_++;
    units_.emplace(id, std::move(unit));
    return id;
}

// Counts the bytes as written in flight and keeps a copy for the own mailbox before the content
// moves to the writer. Wake::Later leaves the wake to wake_writer_after_lock. The writing map lets
// later duplicates join, and the unit waits for one more write.
void PropagationEngine::start_write(EngineState& st, AcceptResult::Accepted& accepted,
                                    std::string_view via, std::uint64_t unit) {
    const std::uint64_t ticket = next_ticket_++;
    write_bytes_in_flight_ += accepted.content.size();
    Bytes for_mailbox;
    if (st.mailbox && accepted.destination == st.mailbox->delivery_destination())
        for_mailbox = accepted.content;
    writer_->submit({ticket, accepted.pending->path, std::move(accepted.content)},
                    vorlane_std::BatchFileWriter::Wake::Later);
    writer_wake_due_ = true;
    st.node.writing.emplace(accepted.message_id, ticket);
    writes_.emplace(ticket, InFlightWrite{std::move(*accepted.pending),
                                          accepted.stamp_value,
                                          via,
                                          {unit},
                                          std::move(for_mailbox)});
    ++units_.at(unit).writing;
}

// Makes the unit wait for the write already under way for this message; with no entry in the
// writing map nothing is joined.
void PropagationEngine::join_write(const EngineState& st, const Hash32& id, std::uint64_t unit) {
    const auto ticket = st.node.writing.find(id);
    if (ticket == st.node.writing.end()) return;
    writes_.at(ticket->second).units.push_back(unit);
    ++units_.at(unit).writing;
}

// Takes every outcome from the writer into write_outcomes_ but settles at most
// kSettledWritesPerHook per call; the rest wait, and process_work asks for a prompt hook for them.
void PropagationEngine::collect_writes(EngineState& st, NodeCore& core, NodeOutput& out) {
    for (auto& outcome : writer_->take_outcomes())
        write_outcomes_.push_back(std::move(outcome));
    for (std::size_t n = 0; n < kSettledWritesPerHook && !write_outcomes_.empty(); ++n) {
        const vorlane_std::BatchFileWriter::Outcome outcome = std::move(write_outcomes_.front());
        write_outcomes_.pop_front();
        auto it = writes_.find(outcome.ticket);
        // An outcome with no matching ticket is skipped.
        if (it == writes_.end()) continue;
        InFlightWrite w = std::move(it->second);
        writes_.erase(it);
        const vorlane_std::StoredMessage& entry = w.pending.entry;
        const Hash32 id = entry.message_id;
        st.node.writing.erase(id);
        write_bytes_in_flight_ -= std::min<std::uint64_t>(write_bytes_in_flight_, entry.size);
        // "sync" marks batch entries; single uploads carry "packet" or "resource".
        const bool sync = w.via == "sync";
        if (outcome.written) {
            // On success the reservation becomes a stored message and its received time goes into
            // seen_messages, so later copies count as duplicates.
            st.node.message_store.commit(w.pending);
            st.node.seen_messages[id] = entry.received_time;
            emit_pn_accept(sync ? kPeeringTarget : kEngineTarget, id, entry.destination_hash,
                           entry.size, w.stamp_value, false, w.via);
            // Counts go to the first unit, the one that started the write, and only to a batch
            // unit.
            if (sync) {
                auto brought = units_.find(w.units.front());
                if (brought != units_.end() && brought->second.batch) {
                    ++brought->second.batch->accepted;
                    brought->second.batch->accepted_bytes += entry.size;
                }
            } else {
                send_console(ConsoleEvent::Stored{id, false});
                ++st.client_received;
            }
            // A copy kept for the own mailbox is delivered now, and the message then leaves the
            // store.
            if (!w.for_mailbox.empty()) deliver_own_mailbox(st, core, id, w.for_mailbox, out);
        } else {
            // On failure the reservation is given back; the log line is throttled, and the failure
            // is reported as an I/O store error.
            st.node.message_store.release(w.pending);
            const auto& error = outcome.written.error();
            if (const auto v = write_failure_lines_.admit(vorlane_core::LineThrottle::Clock::now());
                v.write)
                VORLANE_LOG(vorlane_std::kPropagationStoreTarget, Warn,
                            "cannot write message file {}: {}{}", w.pending.path.string(),
                            to_string(error.error), vorlane_core::held_back_note(v.held_back));
            const auto failure = vorlane_std::StorageError::Io;
            if (sync) {
                VORLANE_LOG(kPeeringTarget, Debug, "pelmard: sync message dropped, store: {}",
                            failure);
                emit_pn_reject(kEngineTarget, "store_failed", "sync");
            } else {
                emit_pn_reject(kEngineTarget, "store_failed", w.via);
                send_console(
                    ConsoleEvent::RejectedUpload{fmt::format("store failed: {}", failure)});
            }
        }
        // Every unit that waited on this write counts it done. A failed write marks the unit
        // failed, so its sender is not proven.
        for (std::uint64_t unit : w.units) {
            auto u = units_.find(unit);
            if (u == units_.end()) continue;
            --u->second.writing;
            if (!outcome.written) u->second.failed = true;
            settle_unit(st, core, unit, out);
        }
    }
}

// Does nothing until the unit is judged and has no writes left. A packet unit is proven only when
// accepted, not failed and holding a proof hash. A resource unit's held proof is sent or dropped,
// and a batch then has its tallies reported.
void PropagationEngine::settle_unit(EngineState& st, NodeCore& core, std::uint64_t id,
                                    NodeOutput& out) {
    auto it = units_.find(id);
    if (it == units_.end() || !it->second.judged || it->second.writing > 0) return;
    IntakeUnit unit = std::move(it->second);
    units_.erase(it);
    const bool answer = unit.accepted && !unit.failed;
    if (unit.kind == IntakeUnit::Kind::Packet) {
        if (!answer || !unit.proof) return;
        auto proved = core.prove_link_packet(unit.link_id, *unit.proof);
        if (proved)
            out.merge(std::move(*proved));
        else if (proved.error().kind == vorlane_core::LinkErrorKind::NotFound)
            // The sender went while its message was written; it uploads again.
            VORLANE_LOG(kEngineTarget, Debug, "pelmard: proof failed: {}", proved.error());
        else
            VORLANE_LOG(kEngineTarget, Warn, "pelmard: proof failed: {}", proved.error());
        return;
    }
    // For resource units the proof is the resource hash given when the unit was opened.
    if (!unit.proof) return;
    if (answer) {
        // Nothing held (a transfer in segments is proven as it comes, or the link went).
        if (auto sent = core.send_held_resource_proof(unit.link_id, *unit.proof))
            out.merge(std::move(*sent));
    } else {
        core.drop_held_resource_proof(unit.link_id, *unit.proof);
    }
    // One failed write in a batch marks its unit failed, so the whole transfer's proof is dropped
    // while every other entry stays stored.
    if (unit.batch) finish_batch(st, core, *unit.batch, out);
}

// Tallies go to the batch kept in the unit, not the queued copy, because collect_writes adds
// accepted counts there later. batch.next moves on first, so a refused entry is still consumed.
void PropagationEngine::process_batch_entry(EngineState& st, SyncBatch& batch,
                                            std::uint64_t unix_now) {
    SyncBatch& counts = *units_.at(batch.unit).batch;
    const std::size_t at = batch.next++;
    Bytes entry = std::move(batch.entries[at]);
    // Shorter entries cannot hold the message's fixed fields and its stamp.
    if (entry.size() < kMinSyncEntrySize) {
        emit_pn_reject(kEngineTarget, "malformed", "sync");
        ++counts.invalid;
        return;
    }
    // The stamp worker hashed it already, away from the node-core lock.
    const Hash32 id =
        at < batch.ids.size() && batch.ids[at]
            ? batch.ids[at]->bytes
            : vorlane_umbel::transient_id(
                  ByteView(entry.data(), entry.size() - vorlane_umbel::kPropagationStampSize))
                  .bytes;
    // The batch's verdicts cover all its entries; stamp_check picks this one by id.
    const StampCheck check{batch.stamps ? &*batch.stamps : nullptr};
    // The entry is the message as it is stored: handed on whole, not copied.
    AcceptResult result = st.node.accept_message(std::move(entry), id, unix_now, check);
    if (auto* a = std::get_if<AcceptResult::Accepted>(&result.value)) {
        report_evictions(a->evicted, kPeeringTarget);
        // A new message is counted accepted only when its write succeeds, in collect_writes.
        if (a->pending) {
            start_write(st, *a, "sync", batch.unit);
            return;
        }
        // A duplicate is counted here; one still being written makes the batch unit wait for that
        // write too.
        emit_pn_accept(kPeeringTarget, a->message_id, a->destination, a->size, a->stamp_value, true,
                       "sync");
        ++counts.duplicates;
        if (a->in_flight) join_write(st, a->message_id, batch.unit);
    } else if (std::holds_alternative<AcceptResult::InvalidStamp>(result.value)) {
        emit_pn_reject(kEngineTarget, "invalid_stamp", "sync");
        ++counts.invalid;
    } else if (auto* f = std::get_if<AcceptResult::StoreFailed>(&result.value)) {
        report_evictions(f->evicted, kPeeringTarget);
        VORLANE_LOG(kPeeringTarget, Debug, "pelmard: sync message dropped, store: {}", f->error);
        emit_pn_reject(kEngineTarget, "store_failed", "sync");
    }
}

// Accepted tallies go to the sender's counters when it is in the peer table, otherwise to the
// unpeered totals. Any invalid stamp throttles the peer and closes its link.
void PropagationEngine::finish_batch(EngineState& st, NodeCore& core, const SyncBatch& batch,
                                     NodeOutput& out) {
    PeeringContext& ctx = st.peering;
    if (ctx.table.get(batch.sender)) {
        auto& c = ctx.counters[batch.sender];
        c.incoming += batch.accepted;
        c.rx_bytes += batch.accepted_bytes;
    } else {
        ctx.unpeered_incoming += batch.accepted;
        ctx.unpeered_rx_bytes += batch.accepted_bytes;
    }
    // A batch with invalid stamps is reported as invalid_stamps even when other entries were
    // accepted.
    const std::string_view result = batch.invalid > 0 ? "invalid_stamps" : "ok";
    VORLANE_EVENT(kPeeringTarget, "PN_SYNC", lg::kv("peer", batch.sender.hex()),
                  lg::kv("dir", "in"), lg::kv("transferred", batch.accepted),
                  lg::kv("bytes", batch.accepted_bytes), lg::kv("result", result));
    (void)ctx.console.try_send(ConsoleEvent{
        ConsoleEvent::Sync{batch.sender, "in", batch.accepted, batch.accepted_bytes, result}});
    if (batch.invalid > 0) {
        throttle_peer(ctx, batch.sender, wall_now(core));
        out.merge(core.close_link(batch.link_id));
    }
}

// The unit is opened before ingesting so a write started inside can attach to it; settling then
// proves at once when no write is pending.
void PropagationEngine::judge_single(EngineState& st, NodeCore& core, IntakeUnit unit, Bytes body,
                                     std::string_view via, const StampCheck& check,
                                     NodeOutput& out) {
    const LinkId link = unit.link_id;
    const std::uint64_t id = open_unit(std::move(unit));
    const bool accepted = ingest_single(st, core, id, link, std::move(body), via, check, out);
    IntakeUnit& u = units_.at(id);
    u.accepted = accepted;
    u.judged = true;
    settle_unit(st, core, id, out);
}

// Returns whether the sender should be proven: true for new and duplicate messages, false for
// every refusal.
bool PropagationEngine::ingest_single(EngineState& st, NodeCore& core, std::uint64_t unit,
                                      const LinkId& link, Bytes body, std::string_view via,
                                      const StampCheck& check, NodeOutput& out) {
    AcceptResult result = st.node.ingest_upload(std::move(body), wall_now(core), check);
    if (auto* a = std::get_if<AcceptResult::Accepted>(&result.value)) {
        report_evictions(a->evicted, kEngineTarget);
        // A new message is reported once its file is on disk (collect_writes).
        if (a->pending) {
            start_write(st, *a, via, unit);
            return true;
        }
        emit_pn_accept(kEngineTarget, a->message_id, a->destination, a->size, a->stamp_value, true,
                       via);
        send_console(ConsoleEvent::Stored{a->message_id, true});
        if (a->in_flight) join_write(st, a->message_id, unit);
        return true;
    }
    if (auto* s = std::get_if<AcceptResult::InvalidStamp>(&result.value)) {
        // The invalid-stamp reply is sent before the link closes; a failed send still closes it.
        if (auto sent = core.send_on_link(link, s->reply)) out.merge(std::move(sent->output));
        out.merge(core.close_link(link));
        emit_pn_reject(kEngineTarget, "invalid_stamp", via);
        send_console(ConsoleEvent::RejectedUpload{"invalid stamp"});
        return false;
    }
    // A sync transfer reaching this path was not taken as a peer's batch, so the link is closed.
    if (std::holds_alternative<AcceptResult::PeerSyncForm>(result.value)) {
        out.merge(core.close_link(link));
        emit_pn_reject(kEngineTarget, "peer_sync_form", via);
        send_console(ConsoleEvent::RejectedUpload{"peer sync form without peering support"});
        return false;
    }
    // A malformed upload leaves the link open and sends nothing to the console.
    if (auto* m = std::get_if<AcceptResult::Malformed>(&result.value)) {
        VORLANE_LOG(kEngineTarget, Debug, "pelmard: undecodable upload ignored: {}", m->error);
        emit_pn_reject(kEngineTarget, "malformed", via);
        return false;
    }
    auto& f = std::get<AcceptResult::StoreFailed>(result.value);
    report_evictions(f.evicted, kEngineTarget);
    emit_pn_reject(kEngineTarget, "store_failed", via);
    send_console(ConsoleEvent::RejectedUpload{fmt::format("store failed: {}", f.error)});
    return false;
}

// Logs one event per eviction, under the caller's target, then tells the console only the count.
void PropagationEngine::report_evictions(const std::vector<EvictionRecord>& evicted,
                                         std::string_view target) {
    if (evicted.empty()) return;
    for (const auto& e : evicted) {
        const std::string_view reason = e.displaced ? "displaced" : "expired";
        if (target == kPeeringTarget)
            VORLANE_EVENT(
                kPeeringTarget, "PN_EVICT", lg::kv("tid", vorlane_core::to_hex(e.message_id)),
                lg::kv("bytes", e.size), lg::kv("age_s", e.age_secs), lg::kv("reason", reason));
        else
            VORLANE_EVENT(
                kEngineTarget, "PN_EVICT", lg::kv("tid", vorlane_core::to_hex(e.message_id)),
                lg::kv("bytes", e.size), lg::kv("age_s", e.age_secs), lg::kv("reason", reason));
    }
    send_console(ConsoleEvent::Evicted{evicted.size()});
}

// Hands the message without its stamp to the mailbox. A stored copy no longer than the stamp is
// ignored and stays in the store.
void PropagationEngine::deliver_own_mailbox(EngineState& st, NodeCore& core,
                                            const Hash32& message_id, ByteView stored,
                                            NodeOutput& out) {
    if (!st.mailbox || stored.size() <= vorlane_umbel::kPropagationStampSize) return;
    st.mailbox->deliver_propagated(
        core, stored.first(stored.size() - vorlane_umbel::kPropagationStampSize), out);
    // The mailbox has it now, or never will: the copy is not kept for a download.
    if (auto removed = st.node.message_store.remove(message_id); !removed)
        VORLANE_LOG(kEngineTarget, Warn, "pelmard: own-mailbox purge failed: {}", removed.error());
}

// ---------------------------------------------------------------------------------------------
// Event dispatch.

bool PropagationEngine::holds_link(const LinkId& link) const {
    // True while anything of the engine is tied to the link: queued proofs, gathered segments, a
    // preparation, a pending answer, or peering state when the state is held.
    if (pending_proofs_.contains(link) || segments_.holds(link) || preparer_->busy(link) ||
        std::any_of(answers_.begin(), answers_.end(),
                    [&](const auto& a) { return a.second.link == link; }))
        return true;
    const EngineState* st = state();
    if (!st) return false;
    const PeeringContext& p = st->peering;
    return p.validated_links.contains(link) || p.inbound_syncs.contains(link) ||
           (p.pending_sync && p.pending_sync->link_id == link);
}

bool PropagationEngine::is_propagation_link(const EngineState& st, const NodeCore& core,
                                            const LinkId& link) const {
    // False for a link the core no longer knows, and for links to the control destination.
    const vorlane_core::Link* l = core.get_link(link);
    return l && l->destination_hash == st.propagation_destination;
}

void PropagationEngine::dispatch(EngineState& st, NodeCore& core,
                                 const vorlane_std::driver::NodeEvent& event, NodeOutput& out) {
    // Computed once and compared with each announce's name hash.
    static const vorlane_core::NameHash kPropagationName =
        vorlane_core::name_hash("umbel", {"propagation"});
    if (const auto* a = std::get_if<ev::AnnounceReceived>(&event)) {
        // Announces of other names, and of this node's own destination, are ignored.
        if (a->name_hash != kPropagationName || a->destination_hash == st.propagation_destination)
            return;
        handle_propagation_announce(st.peering, core, a->destination_hash, a->app_data,
                                    a->path_response, wall_now(core), core.now_ms());
        st.node.peers_require_stamps = st.peering.table.required_stamp_value() > 0;
    } else if (const auto* e = std::get_if<ev::LinkEstablished>(&event)) {
        // Links this node opened are its outgoing syncs and are handled in peering.
        if (e->initiator) {
            on_sync_link_established(st, core, e->link_id, out);
            return;
        }
        if (e->destination_hash != st.propagation_destination) return;
        // AcceptApp makes resource advertisements reach on_resource_advertised, which decides each
        // one.
        if (auto r =
                core.set_resource_strategy(e->link_id, vorlane_core::ResourceStrategy::AcceptApp);
            !r)
            VORLANE_LOG(kEngineTarget, Warn, "pelmard: resource strategy: {}", r.error());
        // An upload's sender is proven once its message is on disk, not when its transfer
        // completes.
        else
            (void)core.hold_resource_proofs(e->link_id);
    } else if (const auto* d = std::get_if<ev::LinkDataReceived>(&event)) {
        if (is_propagation_link(st, core, d->link_id)) enqueue_packet(st, d->link_id, d->data);
    } else if (const auto* c = std::get_if<ev::LinkClosed>(&event)) {
        // Drops everything tied to the closed link before peering hears of it.
        pending_proofs_.erase(c->link_id);
        segments_.discard(c->link_id);
        // Its answer is not built when it has not started; one under way is dropped when it
        // comes back, unsent and unreported.
        preparer_->cancel(c->link_id);
        std::erase_if(answers_, [&](const auto& entry) { return entry.second.link == c->link_id; });
        on_link_closed(st, c->link_id);
    } else if (const auto* p = std::get_if<ev::LinkProofRequested>(&event)) {
        // Only propagation links queue proof hashes, matching the filter on data in
        // enqueue_packet.
        if (is_propagation_link(st, core, p->link_id))
            pending_proofs_[p->link_id].push_back(p->packet_hash);
    } else if (const auto* r = std::get_if<ev::ResourceAdvertised>(&event)) {
        if (is_propagation_link(st, core, r->link_id)) on_resource_advertised(st, core, *r, out);
    } else if (const auto* done = std::get_if<ev::ResourceCompleted>(&event)) {
        if (done->outgoing) {
            // An outgoing sync counts as concluded only at its last segment, when the index equals
            // the count.
            if (done->segment_index == done->segment_count)
                on_sync_resource_concluded(st, core, done->link_id, true, out);
        } else if (is_propagation_link(st, core, done->link_id)) {
            on_resource_received(st, core, *done);
        }
    } else if (const auto* failed = std::get_if<ev::ResourceFailed>(&event)) {
        if (failed->outgoing) {
            on_sync_resource_concluded(st, core, failed->link_id, false, out);
        } else {
            // A failed inbound transfer drops its gathered segments and frees its inbound sync
            // slot.
            segments_.discard(failed->link_id);
            end_inbound_sync(st.peering, failed->link_id);
        }
    } else if (const auto* q = std::get_if<ev::RequestReceived>(&event)) {
        route_request(st, core, *q, out);
    } else if (const auto* resp = std::get_if<ev::ResponseReceived>(&event)) {
        on_offer_response(st, core, resp->link_id, resp->request_id, resp->data, out);
    } else if (const auto* t = std::get_if<ev::RequestTimedOut>(&event)) {
        on_request_timed_out(st, core, t->link_id, t->request_id, out);
    }
}

// Decides whether to take an advertised transfer: over the sync limit, or a client upload too
// large to collect, or while uploads are refused, or with no room for its segments, it is
// rejected. Only accepted transfers take an inbound sync slot.
void PropagationEngine::on_resource_advertised(EngineState& st, NodeCore& core,
                                               const ev::ResourceAdvertised& adv, NodeOutput& out) {
    const LinkId& link = adv.link_id;
    // The advertised size is that of the whole transfer, however many segments it comes in.
    // A limit too large to count in bytes is no limit; multiplied, it would wrap to a small one.
    const std::uint64_t size = adv.data_size;
    // Its sender hears only that the transfer was refused; the operator gets a line, as for
    // every upload refused later, held back when a client repeats it fast.
    const auto refused = [&](std::string_view why, std::uint64_t limit) {
        if (const auto v = refusal_lines_.admit(vorlane_core::LineThrottle::Clock::now()); v.write)
            VORLANE_LOG(kEngineTarget, Info,
                        "pelmard: upload of {} bytes on link {} refused at its advertisement: {} "
                        "{} bytes{}",
                        size, link.hex(), why, limit, vorlane_core::held_back_note(v.held_back));
        return true;
    };
    // Guarded so sync_limit_kb * 1000 cannot overflow. Example: a limit of 256 kB refuses
    // transfers over 256000 bytes. refused always returns true, so it sets refuse after logging.
    bool refuse = st.node.sync_limit_kb <= UINT64_MAX / 1000 &&
                  size > st.node.sync_limit_kb * 1000 &&
                  refused("the sync limit is", st.node.sync_limit_kb * 1000);
    // Only a peer's sync transfer carries several messages. A client's upload holds one, and
    // one that no download answer could carry would be proven and then never collected.
    if (const std::uint64_t carried = max_collectable_size(st.node.sync_limit_kb);
        !refuse && !validated_peer(st.peering, link) && size > carried + kUploadEnvelopeMax)
        refuse = refused("a download answer carries at most", carried);
    // refusing_uploads is consulted only when nothing refused yet, so its warning is not logged
    // for transfers already turned down.
    refuse = refuse || refusing_uploads();
    const SegmentCollector::Segment segment{adv.original_hash, adv.segment_index,
                                            adv.segment_count};
    if (refuse) {
        segments_.discard(link);
    } else if (!segments_.advertised(link, segment, size)) {
        refuse = true;
        // A first segment is refused only for want of room beside the transfers gathered.
        if (segment.index == 1 && segment.count > 1)
            refused("split transfers being gathered leave room for only", segments_.bytes_free());
    }
    // Noted only for taken transfers: on_resource_received or a failure ends it again.
    if (!refuse) note_inbound_sync(st.peering, link);
    // When the verdict cannot be sent, the error is logged; a transfer meant to be taken has its
    // segment record dropped.
    auto verdict = refuse ? core.reject_resource(link) : core.accept_resource(link);
    if (verdict) {
        out.merge(std::move(*verdict));
        return;
    }
    VORLANE_LOG(kEngineTarget, Warn, "pelmard: resource verdict: {}", verdict.error());
    // Not under way after all: nothing of it will come to be gathered.
    if (!refuse) segments_.discard(link);
}

// Counts fewer than two segments as a whole transfer and queues it at once; a split transfer is
// queued only when its segment collector has all parts.
void PropagationEngine::on_resource_received(EngineState& st, NodeCore& core,
                                             const ev::ResourceCompleted& done) {
    // A peer's transfer has arrived (or its last segment has): the slot it held among the
    // inbound syncs goes to the next, whatever the transfer turns out to hold.
    if (done.segment_index >= done.segment_count) end_inbound_sync(st.peering, done.link_id);
    // A segment count of 0 or 1 is one whole transfer.
    if (done.segment_count <= 1) {
        enqueue_upload(st, done.link_id, {done.data}, done.resource_hash);
        return;
    }
    // Judged only once whole: a segment alone is no upload and no sync transfer. The proof of
    // the last segment, held by the node core, answers for the whole.
    auto gathered =
        segments_.completed(done.link_id, done.segment_index, done.segment_count, done.data);
    switch (gathered.kind) {
        case SegmentCollector::Outcome::Kind::Gathering:
            return;
        case SegmentCollector::Outcome::Kind::Whole:
            enqueue_upload(st, done.link_id, std::move(gathered.parts), done.resource_hash);
            return;
        case SegmentCollector::Outcome::Kind::Discarded:
            VORLANE_LOG(kEngineTarget, Debug,
                        "pelmard: split transfer on link {} discarded at segment {} of {}: {}",
                        done.link_id.hex(), done.segment_index, done.segment_count,
                        gathered.reason);
            // A discarded split transfer has its held proof dropped, so the sender is not proven.
            core.drop_held_resource_proof(done.link_id, done.resource_hash);
            return;
    }
}

// ---------------------------------------------------------------------------------------------
// Requests.

void PropagationEngine::route_request(EngineState& st, NodeCore& core, const ev::RequestReceived& r,
                                      NodeOutput& out) {
    // /get is served, any control request is handled, and /offer is answered here; any other
    // request gets no reply.
    if (r.destination_hash == st.propagation_destination && r.path == "/get")
        return serve_get(st, core, r, out);
    if (r.destination_hash == st.control_destination) return handle_control(st, core, r, out);
    if (r.destination_hash == st.propagation_destination && r.path == "/offer") {
        const Bytes reply = handle_offer_request(st, core, r.link_id, r.data);
        respond(st, core, r.link_id, r.request_id, reply, out);
    }
}

// Sends the reply as a response when it fits. Too large, it becomes a resource built by the
// preparer and committed by a later hook. Any other send error is warned and the request goes
// unanswered.
void PropagationEngine::respond(EngineState& st, NodeCore& core, const LinkId& link,
                                const vorlane_core::Hash16& request_id, ByteView reply,
                                NodeOutput& out, std::optional<GetReport> report) {
    auto sent = core.send_response(link, request_id, reply);
    if (sent) {
        out.merge(std::move(*sent));
        if (report) report_get(st, *report);
        return;
    }
    if (sent.error() != vorlane_core::LinkRequestError::PayloadTooLarge) {
        warn_answer(fmt::format("pelmard: response failed: {}", sent.error()));
        return;
    }
    // A resource: built by the preparer (it compresses the whole answer), sent from the hook
    // that finds it built.
    const auto refused = [&](const vorlane_core::ResourceError& e) {
        warn_answer(fmt::format("pelmard: response resource failed: {}", e));
    };
    // A body that could not fit even one resource segment is refused before any work.
    if (vorlane_core::kResponseBodyFixed + reply.size() > vorlane_core::kMaxSegmentSize)
        return refused(vorlane_core::ResourceErrorKind::ResourceTooLarge);
    // One answer per link is prepared at a time; a second request is refused with a warning.
    if (answer_pending(link)) return;
    auto link_now = core.link_status(link);
    if (!link_now) return refused(link_now.error());
    // The job runs on the preparer, away from the lock, with a copy of the reply and a snapshot of
    // the link; commit_answer checks the link again before sending.
    prepare_answer(
        {PendingAnswer::Kind::Resource, link, request_id, std::move(report)},
        [snapshot = std::move(*link_now), request_id, data = Bytes(reply.begin(), reply.end())] {
            Prepared p;
            if (auto built = vorlane_core::prepare_response_resource(snapshot, request_id, data,
                                                                     vorlane_core::secure_random()))
                p.built = std::move(*built);
            else
                p.built = std::unexpected(built.error());
            return p;
        });
}

// When the preparer takes no job, answer_pending is called for its warning and the request goes
// unanswered.
void PropagationEngine::prepare_answer(PendingAnswer answer, Preparer::Job job) {
    const auto ticket = preparer_->submit(answer.link, std::move(job));
    if (!ticket) {
        (void)answer_pending(answer.link);
        return;
    }
    answers_.emplace(*ticket, std::move(answer));
}

// True, with a throttled warning, while the preparer still holds a job for this link.
bool PropagationEngine::answer_pending(const LinkId& link) {
    if (!preparer_->busy(link)) return false;
    warn_answer(
        fmt::format("pelmard: request on link {} refused: its answer to an earlier one is "
                    "still being prepared",
                    link.hex()));
    return true;
}

void PropagationEngine::warn_answer(std::string_view line) {
    if (const auto v = answer_lines_.admit(vorlane_core::LineThrottle::Clock::now()); v.write)
        VORLANE_LOG(kEngineTarget, Warn, "{}{}", line, vorlane_core::held_back_note(v.held_back));
}

// Reports every served get; only the "fetch" form adds to client_served.
void PropagationEngine::report_get(EngineState& st, const GetReport& report) {
    VORLANE_EVENT(kEngineTarget, "PN_GET", lg::kv("dst", report.mailbox.hex()),
                  lg::kv("form", report.form), lg::kv("count", report.count),
                  lg::kv("bytes", report.bytes), lg::kv("purged", report.purged));
    send_console(ConsoleEvent::ServedGet{report.count, report.form});
    if (report.form == "fetch") st.client_served += report.count;
}

// Results with no pending answer are sync preparations and go to peering.
void PropagationEngine::collect_preparations(EngineState& st, NodeCore& core, NodeOutput& out) {
    for (Prepared& prepared : preparer_->take_results()) {
        auto answer = answers_.find(prepared.ticket);
        if (answer == answers_.end()) {
            on_sync_prepared(st, core, std::move(prepared), out);
            continue;
        }
        PendingAnswer pending = std::move(answer->second);
        answers_.erase(answer);
        commit_answer(st, core, std::move(pending), std::move(prepared), out);
    }
}

// Sends a prepared answer. A fetch reply that failed to build is answered with a msgpack nil, and
// a resource that failed to build or commit is only warned.
void PropagationEngine::commit_answer(EngineState& st, NodeCore& core, PendingAnswer answer,
                                      Prepared prepared, NodeOutput& out) {
    using Kind = PendingAnswer::Kind;
    // Its link went while it was built: it goes unsent and unreported, as one that never
    // started does, whether or not the engine has been shown the link's end yet.
    if (!core.get_link(answer.link)) return;
    // A fetch reply is sent through respond, so it can still become a resource if it proves too
    // large.
    if (answer.kind == Kind::FetchReply) {
        if (!prepared.built) {
            warn_answer(fmt::format("pelmard: fetch response could not be built: {}",
                                    prepared.built.error()));
            Bytes nil;
            vorlane_core::msgpack::write_nil(nil);
            return respond(st, core, answer.link, answer.request_id, nil, out);
        }
        return respond(st, core, answer.link, answer.request_id, std::get<Bytes>(*prepared.built),
                       out, std::move(answer.report));
    }
    const std::string_view what =
        answer.kind == Kind::Streamed ? "streamed response resource" : "response resource";
    // Refused when the link went, took up another transfer or changed its key meanwhile.
    std::expected<vorlane_core::SentResource, vorlane_core::ResourceError> sent =
        std::unexpected(prepared.built ? vorlane_core::ResourceError() : prepared.built.error());
    if (prepared.built)
        sent = core.commit_response_resource(
            answer.link, std::move(std::get<vorlane_core::PreparedResource>(*prepared.built)),
            answer.kind == Kind::Streamed);
    if (!sent) {
        warn_answer(fmt::format("pelmard: {} failed: {}", what, sent.error()));
        return;
    }
    out.merge(std::move(sent->output));
    if (answer.report) report_get(st, *answer.report);
}

// Requires a known remote identity that is in control_list. Stats are answered at once; sync and
// unpeer need a 16-byte msgpack bin naming a peer. Anything else gets InvalidData.
void PropagationEngine::handle_control(EngineState& st, NodeCore& core,
                                       const ev::RequestReceived& r, NodeOutput& out) {
    auto reply_code = [&](ReplyCode code) {
        respond(st, core, r.link_id, r.request_id, vorlane_umbel::error_code_reply(code), out);
    };
    const vorlane_core::Identity* remote = core.remote_identity(r.link_id);
    if (!remote) return reply_code(ReplyCode::NoIdentity);
    if (std::find(st.control_list.begin(), st.control_list.end(), remote->hash()) ==
        st.control_list.end())
        return reply_code(ReplyCode::NoAccess);

    if (r.path == kStatsPath) {
        send_console(ConsoleEvent::ControlAnswered{kStatsPath, true});
        const Bytes reply =
            vorlane_umbel::encode_stats_response(collect_stats(st, core, wall_now(core)));
        return respond(st, core, r.link_id, r.request_id, reply, out);
    }
    const bool sync = r.path == kSyncPath;
    if (!sync && r.path != kUnpeerPath) return reply_code(ReplyCode::InvalidData);

    std::uint64_t pos = 0;
    auto bin = vorlane_umbel::msgpack::read_bin(r.data, pos);
    if (!bin || bin->size() != 16) return reply_code(ReplyCode::InvalidData);
    DestinationHash peer;
    std::copy(bin->begin(), bin->end(), peer.bytes.begin());
    // existed tells whether the peer was known, chosing the accepted reply or NotFound.
    const bool existed = sync ? request_sync(st.peering, peer) : unpeer_request(st.peering, peer);
    send_console(ConsoleEvent::ControlAnswered{sync ? kSyncPath : kUnpeerPath, existed});
    if (existed)
        respond(st, core, r.link_id, r.request_id, vorlane_umbel::sync_accepted_reply(), out);
    else
        reply_code(ReplyCode::NotFound);
}

// Fills the stats reply from the engine state, the store, the peer table and the transport's path
// table.
vorlane_umbel::NodeStats collect_stats(const EngineState& st, const NodeCore& core,
                                       std::uint64_t now) {
    const auto& node = st.node;
    const auto& store = node.message_store;
    const auto& table = st.peering.table;
    vorlane_umbel::NodeStats s;
    s.identity_hash = st.identity.hash();
    s.destination_hash = st.propagation_destination;
    // Uptime is clamped at 0 if the clock has gone back since start.
    s.uptime = static_cast<double>(now > st.start_time ? now - st.start_time : 0);
    s.delivery_limit = st.delivery_limit_kb;
    s.propagation_limit = node.transfer_limit_kb;
    s.sync_limit = node.sync_limit_kb;
    s.target_stamp_cost = node.stamp_cost;
    s.stamp_cost_flexibility = node.stamp_cost_flexibility;
    s.peering_cost = node.peering_cost;
    s.max_peering_cost = table.remote_peering_cost_max;
    s.autopeer_maxdepth = table.autopeer_maxdepth;
    s.from_static_only = table.from_static_only;
    s.store_count = store.size();
    // store_bytes is the configured limit less the store's free room. Example: store_limit 1000,
    // byte_limit 900, 300 used: free room 600, store_bytes 400.
    const std::uint64_t free_room =
        store.byte_limit() > store.bytes_used() ? store.byte_limit() - store.bytes_used() : 0;
    s.store_bytes = st.store_limit > free_room ? st.store_limit - free_room : 0;
    s.store_limit = st.store_limit;
    s.client_received = st.client_received;
    s.client_served = st.client_served;
    s.unpeered_incoming = st.peering.unpeered_incoming;
    s.unpeered_rx_bytes = st.peering.unpeered_rx_bytes;
    s.total_peers = table.peers.size();
    s.static_peers = table.count_static();
    s.discovered_peers = s.total_peers > s.static_peers ? s.total_peers - s.static_peers : 0;
    s.max_peers = table.max_peers;
    // The peer's state index is taken modulo 5 so it always falls inside the table: index 7 reads
    // entry 2.
    static constexpr std::uint64_t kStateNumbers[] = {0, 0, 1, 3, 5};
    for (const auto& [hash, peer] : table.peers) {
        vorlane_umbel::PeerStats p;
        p.destination_hash = hash;
        p.is_static = peer.is_static;
        p.state = kStateNumbers[static_cast<std::size_t>(peer.state) % 5];
        p.last_heard = peer.last_heard;
        p.next_sync_attempt = peer.next_sync_attempt;
        p.sync_backoff = peer.sync_backoff;
        p.peering_timebase = peer.peering_timebase;
        p.transfer_limit = peer.transfer_limit;
        p.sync_limit = peer.sync_limit;
        p.target_stamp_cost = peer.target_stamp_cost;
        p.stamp_cost_flexibility = peer.stamp_cost_flexibility;
        p.peering_cost = peer.remote_peering_cost;
        if (peer.peering_key) p.peering_key = peer.peering_key->value;
        // Peers with no counters yet report zeros.
        if (auto it = st.peering.counters.find(hash); it != st.peering.counters.end()) {
            const auto& c = it->second;
            p.offered = c.offered;
            p.outgoing = c.outgoing;
            p.incoming = c.incoming;
            p.rx_bytes = c.rx_bytes;
            p.tx_bytes = c.tx_bytes;
            p.last_sync_attempt = c.last_sync_attempt;
            p.alive = c.alive;
        }
        // Outgoing over offered, 0 when nothing was offered: 3 out of 4 gives 0.75.
        p.acceptance_rate =
            p.offered ? static_cast<double>(p.outgoing) / static_cast<double>(p.offered) : 0.0;
        if (auto it = st.peering.peer_names.find(hash); it != st.peering.peer_names.end())
            p.name = it->second;
        // The distance is set only when the transport knows a path to the peer.
        if (auto path = core.transport.path_entry(hash)) p.network_distance = path->hops;
        // Counts stored messages after the peer's sync cursor.
        p.unhandled = store.count_after_sequence(peer.sync_cursor);
        s.peers.push_back(std::move(p));
    }
    return s;
}

// ---------------------------------------------------------------------------------------------

vorlane_std::driver::GaldenNodeBuilder node_builder(std::unique_ptr<PropagationEngine> engine,
                                                    std::filesystem::path storage_path) {
    // The engine becomes the node's processor, and the storage path is set last on the moved
    // builder.
    vorlane_std::driver::GaldenNodeBuilder builder;
    builder.processor = std::move(engine);
    // The engine is shown every event; nobody reads the channels.
    builder.event_channels = false;
    return std::move(builder).storage_path(std::move(storage_path));
}

}  // namespace pelmard
