// An Umbel client for tests that drive a propagation node from outside: the CoreProcessor of
// one node core, holding one router with a propagation runtime and one delivery identity.
//
// It sends propagated messages through a propagation node, syncs its mailbox from one, and
// records what it received and what became of what it sent. The stamps the router asks for are
// mined on a thread of the client's own, never on the node thread; a finished stamp is picked
// up at the next hook.
//
// The same object runs in the node simulation (the test calls the hooks) and in a real driver
// (installed as its processor). Its operations take the node core, so they run wherever the
// caller holds it: directly in the simulation, under `with_core` on a real driver; each returns
// the output to dispatch. The read accessors may be called from any thread.
//
//   UmbelClient client(identity);
//   out = client.announce(core);                        // so senders learn its key
//   out = client.send(core, recipient, "hello");        // a propagated message; its id
//   out = client.sync(core, node, {.wants_limit = 5});  // list, fetch, acknowledge
//   client.received(); client.states_of(id); client.sync_states();
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/src/crypto/sha256.hpp"
#include "core/src/destination.hpp"
#include "core/src/identity.hpp"
#include "core/src/node/events.hpp"
#include "core/src/node/link_table.hpp"
#include "core/src/random.hpp"
#include "std/src/driver/processor.hpp"
#include "std/tests/driven_node.hpp"
#include "umbel/src/message.hpp"
#include "umbel/src/router/propagation_runtime.hpp"
#include "umbel/src/router/router.hpp"
#include "umbel/src/stamp/stamp.hpp"

namespace vorlane_umbel::test {

struct UmbelClientOptions {
    RouterSettings router;
    // Mining stops at this cost and above: a node asking for more fails the upload's stamp.
    std::uint8_t max_stamp_cost = 24;
    // Attach stamps that fall short of the cost asked for, as a cheating sender would.
    bool undercut_stamps = false;
};

class UmbelClient final : public vorlane_std::driver::CoreProcessor {
public:
    using Options = UmbelClientOptions;

    explicit UmbelClient(vorlane_core::Identity identity, Options options = {})
        : identity_(std::move(identity)),
          options_(options),
          delivery_hash_(vorlane_core::destination_hash_from_name_and_identity(
              vorlane_core::name_hash("umbel", {"delivery"}), identity_.hash())),
          miner_([this] { mine(); }) {}

    ~UmbelClient() override {
        {
            std::lock_guard lock(jobs_mutex_);
            stopping_ = true;
        }
        cancel_ = true;
        jobs_cv_.notify_all();
        miner_.join();
    }

    UmbelClient(const UmbelClient&) = delete;
    UmbelClient& operator=(const UmbelClient&) = delete;

    const DestinationHash& delivery_hash() const { return delivery_hash_; }
    const vorlane_core::Identity& identity() const { return identity_; }

    // ---- the hooks ----------------------------------------------------------------------------
    NodeOutput on_event(vorlane_core::NodeCore& core,
                        const vorlane_std::driver::NodeEvent& event) override {
        auto* router = ensure_router(core);
        if (!router) return {};
        auto e = core_event(event);
        if (!e) return {};
        note_event(core, *e);
        RouterOutput out;
        collect_stamps(core, out);
        // Looked at before the router handles the proof: it then forgets the upload.
        auto proving = upload_proven_by(*e);
        take(router->handle_event(core, *e), out);
        feedback(core, out);
        note_selected(core);
        return finish(std::move(out), std::move(proving));
    }

    NodeOutput on_tick(vorlane_core::NodeCore& core, std::uint64_t) override {
        auto* router = ensure_router(core);
        if (!router) return {};
        RouterOutput out;
        collect_stamps(core, out);
        take(router->tick(core), out);
        feedback(core, out);
        note_selected(core);
        return finish(std::move(out));
    }

    // ---- operations (under the node-core lock)
    // --------------------------------------------------- The delivery destination's announce.
    NodeOutput announce(vorlane_core::NodeCore& core) {
        ensure_router(core);
        auto out = core.announce(delivery_hash_, DeliveryAnnounce{}.encode());
        return out ? std::move(*out) : NodeOutput{};
    }

    // Uploads go to `node` from now on; no sync is started.
    NodeOutput select_node(vorlane_core::NodeCore& core, const DestinationHash& node) {
        auto* router = ensure_router(core);
        if (!router) return {};
        if (!propagation_runtime(*router))
            router->propagation = std::make_unique<PropagationRuntime>(delivery_hash_);
        propagation_runtime(*router)->selected_node = node;
        RouterOutput out;
        router->apply_deadline(out);
        return std::move(out.node);
    }

    // A propagated message to `recipient` with `content`, queued for upload to the selected
    // node; its message id.
    std::pair<MessageId, NodeOutput> send(vorlane_core::NodeCore& core,
                                          const DestinationHash& recipient, ByteView content,
                                          std::string_view title = "test") {
        auto* router = ensure_router(core);
        const Bytes packed = sign_message(recipient, content, title, core.now_ms());
        auto message =
            Message::unpack(packed, std::nullopt, &identity_, DeliveryMethod::Propagated);
        if (!router || !message) return {};
        const MessageId id = message->message_id;
        OutboundEntry entry;
        entry.message = std::move(*message);
        entry.method = static_cast<std::uint8_t>(DeliveryMethod::Propagated);
        entry.destination = recipient;
        entry.next_attempt_ms = core.now_ms();
        router->outbound.emplace(id, std::move(entry));
        {
            std::lock_guard lock(seen_mutex_);
            states_[id].push_back(MessageState::Outbound);
        }
        RouterOutput out;
        router->apply_deadline(out);
        return {id, std::move(out.node)};
    }

    NodeOutput sync(vorlane_core::NodeCore& core, const DestinationHash& node,
                    const SyncOptions& options = {}) {
        auto* router = ensure_router(core);
        if (!router) return {};
        RouterOutput out;
        take(start_propagation_sync(*router, core, node, options), out);
        return finish(std::move(out));
    }

    // ---- what happened (any thread) -------------------------------------------------------------
    std::vector<Message> received() const {
        std::lock_guard lock(seen_mutex_);
        return received_;
    }
    std::vector<MessageState> states_of(const MessageId& id) const {
        std::lock_guard lock(seen_mutex_);
        auto it = states_.find(id);
        return it == states_.end() ? std::vector<MessageState>{} : it->second;
    }
    std::optional<MessageState> last_state(const MessageId& id) const {
        auto s = states_of(id);
        if (s.empty()) return std::nullopt;
        return s.back();
    }
    std::vector<PropagationSyncStatus> sync_states() const {
        std::lock_guard lock(seen_mutex_);
        return sync_states_;
    }
    std::vector<PropagationSyncResult> sync_results() const {
        std::lock_guard lock(seen_mutex_);
        return sync_results_;
    }
    std::vector<RouterError> errors() const {
        std::lock_guard lock(seen_mutex_);
        return errors_;
    }
    // The transient id the message was uploaded under (what the node stores it by), once its
    // upload form was built.
    std::optional<TransientId> transient_id_of(const MessageId& id) const {
        std::lock_guard lock(seen_mutex_);
        auto it = transients_.find(id);
        if (it == transients_.end()) return std::nullopt;
        return it->second;
    }
    std::size_t duplicates() const {
        std::lock_guard lock(seen_mutex_);
        return duplicate_events_;
    }
    // Where an upload was proven: the node whose proof the router took and the transient id
    // (the node's store key) the message went up under. Exact where sampling the router is not:
    // a router may switch nodes when it loses its path to the one selected.
    struct ProvenUpload {
        DestinationHash node;
        TransientId transient_id;
    };
    std::optional<ProvenUpload> proven_upload(const MessageId& id) const {
        std::lock_guard lock(seen_mutex_);
        auto it = proven_uploads_.find(id);
        if (it == proven_uploads_.end()) return std::nullopt;
        return it->second;
    }
    // What the client went through with each destination, in order: the node events that name
    // one (paths, announces, links) and each change of the node uploads go to, each with the
    // node's time. What a test prints when uploads went elsewhere than it meant.
    std::vector<std::string> timeline() const {
        std::lock_guard lock(seen_mutex_);
        return timeline_;
    }
    // Stamps asked for and not yet attached.
    std::size_t stamps_in_flight() const {
        std::lock_guard lock(jobs_mutex_);
        return mining_.size();
    }
    // The runtime's current sync state; call under the node-core lock.
    std::optional<std::uint8_t> sync_state(vorlane_core::NodeCore&) {
        if (!router_) return std::nullopt;
        auto* runtime = propagation_runtime(*router_);
        if (!runtime) return std::nullopt;
        return runtime->state;
    }
    UmbelRouter* router() { return router_ ? &*router_ : nullptr; }

private:
    using StampKey = std::tuple<MessageId, TransientId, std::uint8_t>;
    static constexpr int kFeedbackDepth = 8;

    static std::optional<vorlane_core::NodeEvent> core_event(
        const vorlane_std::driver::NodeEvent& e) {
        return vorlane_std::test::core_event(e);
    }

    UmbelRouter* ensure_router(vorlane_core::NodeCore& core) {
        if (router_) return &*router_;
        auto destination = UmbelRouter::delivery_destination(identity_);
        if (!destination) return nullptr;
        auto router = UmbelRouter::create(core, std::move(*destination), options_.router);
        if (!router) return nullptr;
        router_.emplace(std::move(*router));
        router_->propagation = std::make_unique<PropagationRuntime>(delivery_hash_);
        return &*router_;
    }

    Bytes sign_message(const DestinationHash& to, ByteView content, std::string_view title,
                       std::uint64_t now_ms) {
        const Bytes title_bytes(title.begin(), title.end());
        const double timestamp = 1'800'000'000.0 + static_cast<double>(now_ms) / 1000.0 +
                                 static_cast<double>(++serial_) / 1e6;
        const Bytes payload = pack_payload(msgpack::MsgpackNumber::real(timestamp), title_bytes,
                                           content, {}, std::nullopt);
        Bytes hashed(to.bytes.begin(), to.bytes.end());
        hashed.insert(hashed.end(), delivery_hash_.bytes.begin(), delivery_hash_.bytes.end());
        hashed.insert(hashed.end(), payload.begin(), payload.end());
        const auto id = vorlane_core::crypto::sha256(hashed);
        Bytes to_sign = hashed;
        to_sign.insert(to_sign.end(), id.begin(), id.end());
        const auto signature = *identity_.sign(to_sign);
        Bytes packed(to.bytes.begin(), to.bytes.end());
        packed.insert(packed.end(), delivery_hash_.bytes.begin(), delivery_hash_.bytes.end());
        packed.insert(packed.end(), signature.begin(), signature.end());
        packed.insert(packed.end(), payload.begin(), payload.end());
        return packed;
    }

    void take(std::expected<RouterOutput, RouterError> r, RouterOutput& out) {
        if (!r) {
            std::lock_guard lock(seen_mutex_);
            errors_.push_back(r.error());
            return;
        }
        UmbelRouter::merge_output(out, std::move(*r));
    }

    // The driver shows a hook's own node events to no hook: a link the router closed reports
    // its LinkClosed only here. They go back to the router, to a bounded depth.
    void feedback(vorlane_core::NodeCore& core, RouterOutput& out) {
        std::size_t seen = 0;
        for (int depth = 0; depth < kFeedbackDepth && seen < out.node.events.size(); ++depth) {
            const std::vector<vorlane_core::NodeEvent> batch(out.node.events.begin() + seen,
                                                             out.node.events.end());
            seen = out.node.events.size();
            for (const auto& e : batch)
                take(router_->handle_event(core, e), out);
        }
    }

    void note_event(vorlane_core::NodeCore& core, const vorlane_core::NodeEvent& event) {
        std::string line = std::visit(
            [&](const auto& x) -> std::string {
                if constexpr (requires { x.destination_hash; })
                    return x.destination_hash.hex().substr(0, 8);
                else
                    return {};
            },
            event);
        if (line.empty()) return;
        line = fmt::format("{}ms {} {}", core.now_ms(),
                           vorlane_core::debug_string(vorlane_core::kind_of(event)), line);
        if (const auto* c = std::get_if<vorlane_core::node_event::LinkClosed>(&event))
            line += fmt::format(" {}", vorlane_core::debug_string(
                                           static_cast<vorlane_core::LinkCloseReason>(c->reason)));
        std::lock_guard lock(seen_mutex_);
        timeline_.push_back(std::move(line));
    }
    void note_selected(vorlane_core::NodeCore& core) {
        auto* runtime = router_ ? propagation_runtime(*router_) : nullptr;
        if (!runtime || runtime->selected_node == selected_) return;
        selected_ = runtime->selected_node;
        std::lock_guard lock(seen_mutex_);
        timeline_.push_back(fmt::format("{}ms uploads to {}", core.now_ms(),
                                        selected_ ? selected_->hex().substr(0, 8) : "none"));
    }

    // The upload a delivery proof in `event` is for, if any, with its node and store key.
    std::optional<std::pair<MessageId, ProvenUpload>> upload_proven_by(
        const vorlane_core::NodeEvent& event) {
        std::optional<LinkId> link;
        if (const auto* c = std::get_if<vorlane_core::node_event::LinkDeliveryConfirmed>(&event))
            link = c->link_id;
        else if (const auto* r = std::get_if<vorlane_core::node_event::ResourceCompleted>(&event);
                 r && r->outgoing)
            link = r->link_id;
        auto* runtime = link ? propagation_runtime(*router_) : nullptr;
        if (!runtime) return std::nullopt;
        const auto id = runtime->tracker.in_flight_message(*link);
        const auto node = runtime->tracker.link_destination(*link);
        if (!id || !node) return std::nullopt;
        auto it = router_->outbound.find(*id);
        if (it == router_->outbound.end() || !it->second.propagation_payload) return std::nullopt;
        return std::pair{*id, ProvenUpload{*node, it->second.propagation_payload->transient_id}};
    }

    // Records the router's events and hands stamp requests to the miner.
    NodeOutput finish(RouterOutput out,
                      std::optional<std::pair<MessageId, ProvenUpload>> proving = std::nullopt) {
        std::lock_guard lock(seen_mutex_);
        for (auto& e : out.events) {
            if (auto* m = std::get_if<router_event::MessageReceived>(&e)) {
                received_.push_back(m->message);
            } else if (auto* s = std::get_if<router_event::MessageState>(&e)) {
                states_[s->message_id].push_back(s->state);
                if (proving && proving->first == s->message_id &&
                    s->state == MessageState::AwaitingCollection)
                    proven_uploads_.insert_or_assign(s->message_id, proving->second);
            } else if (auto* st = std::get_if<router_event::PropagationSyncState>(&e)) {
                sync_states_.push_back(st->status);
            } else if (auto* c = std::get_if<router_event::PropagationSyncComplete>(&e)) {
                sync_results_.push_back(c->result);
            } else if (std::holds_alternative<router_event::Duplicate>(e)) {
                ++duplicate_events_;
            } else if (auto* p = std::get_if<router_event::PropagationStampPending>(&e)) {
                transients_.insert_or_assign(p->request.message_id, p->request.transient_id);
                ask_stamp(p->request);
            }
        }
        return std::move(out.node);
    }

    void ask_stamp(const PropagationStampRequest& request) {
        const StampKey key{request.message_id, request.transient_id, request.target_cost};
        {
            std::lock_guard lock(jobs_mutex_);
            if (mining_.contains(key)) return;
            mining_.insert(key);
            jobs_.push_back(request);
        }
        jobs_cv_.notify_one();
    }

    void collect_stamps(vorlane_core::NodeCore& core, RouterOutput&) {
        std::deque<std::pair<PropagationStampRequest, std::optional<PropagationStamp>>> done;
        {
            std::lock_guard lock(jobs_mutex_);
            done.swap(results_);
        }
        for (auto& [request, stamp] : done) {
            // A stamp the request no longer matches is dropped; the router asks again.
            if (stamp) (void)attach_propagation_stamp(*router_, request, *stamp, core.now_ms());
            std::lock_guard lock(jobs_mutex_);
            mining_.erase(StampKey{request.message_id, request.transient_id, request.target_cost});
        }
    }

    // The miner thread: one stamp at a time, off the node thread.
    void mine() {
        vorlane_core::SecureRandom rng;
        for (;;) {
            PropagationStampRequest request;
            {
                std::unique_lock lock(jobs_mutex_);
                jobs_cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                if (stopping_) return;
                request = jobs_.front();
                jobs_.pop_front();
            }
            std::optional<PropagationStamp> stamp;
            if (options_.undercut_stamps && request.target_cost > 0) {
                for (;;) {
                    PropagationStamp candidate;
                    rng.fill(candidate);
                    if (!stamp_valid_streamed(request.transient_id.view(), kPropagationStampRounds,
                                              kStampChunk, request.target_cost, candidate)
                             .valid) {
                        stamp = candidate;
                        break;
                    }
                }
            } else if (request.target_cost <= options_.max_stamp_cost) {
                auto mined =
                    generate_stamp_streamed(request.transient_id.view(), kPropagationStampRounds,
                                            kStampChunk, request.target_cost, cancel_, rng);
                if (mined) stamp = *mined;
            }
            std::lock_guard lock(jobs_mutex_);
            results_.emplace_back(request, stamp);
        }
    }

    vorlane_core::Identity identity_;
    Options options_;
    DestinationHash delivery_hash_;
    std::optional<UmbelRouter> router_;
    std::uint64_t serial_ = 0;

    mutable std::mutex seen_mutex_;
    std::vector<Message> received_;
    std::map<MessageId, std::vector<MessageState>> states_;
    std::map<MessageId, TransientId> transients_;
    std::map<MessageId, ProvenUpload> proven_uploads_;
    std::vector<PropagationSyncStatus> sync_states_;
    std::vector<PropagationSyncResult> sync_results_;
    std::vector<RouterError> errors_;
    std::size_t duplicate_events_ = 0;
    std::vector<std::string> timeline_;
    std::optional<DestinationHash> selected_;

    mutable std::mutex jobs_mutex_;
    std::condition_variable jobs_cv_;
    std::deque<PropagationStampRequest> jobs_;
    std::deque<std::pair<PropagationStampRequest, std::optional<PropagationStamp>>> results_;
    std::set<StampKey> mining_;
    bool stopping_ = false;
    std::atomic<bool> cancel_{false};
    std::thread miner_;
};

}  // namespace vorlane_umbel::test
