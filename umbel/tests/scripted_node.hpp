// A propagation node cut down to what a client sees of one, for the client's
// own tests: it announces itself, takes uploads (checking their stamps against
// its cost, or refusing them all with the invalid-stamp reply), and answers
// `/get` from what it took: the list, the fetch of the wanted messages and the
// purge of the named ones. The engine itself is tested against the client
// elsewhere; this one lets a test reach each of the client's branches directly.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/src/destination.hpp"
#include "core/src/node/node.hpp"
#include "std/src/driver/processor.hpp"
#include "umbel/src/propagation_node/transfer.hpp"
#include "umbel/src/stamp/stamp.hpp"

namespace vorlane_umbel::test {

// Runs as the node's processor after `install` has registered its destination and `/get` handler.
// Link packets, completed resources and requests pass through `on_event`, which updates the public
// fields a test then reads.
class ScriptedNode final : public vorlane_std::driver::CoreProcessor {
public:
    vorlane_core::Identity identity;
    vorlane_core::Destination destination;
    // Advertised by `announce` and used as the required cost when checking uploads. It is cut to a
    // byte for the check, so values above 255 wrap.
    std::uint64_t stamp_cost = 0;
    // Refuse every upload's stamp.
    bool reject_stamps = false;
    // Answer every `/get` with the no-access code.
    bool deny = false;
    // Delete what a request names in `haves`.
    bool purge = true;
    // Stored messages by transient id: their recipient and `umbel_data`.
    std::map<TransientId, std::pair<DestinationHash, Bytes>> store;
    // Counts accepted uploads per transient id. The same upload sent twice shows 2 here, while
    // `store` holds it once.
    std::map<TransientId, int> uploads;
    // Holds each `/get` that got past the identity, deny and decode checks, in arrival order.
    std::vector<GetRequest> gets;
    // Counts uploads turned away for their stamp. Data that does not decode as an upload is not
    // counted.
    std::size_t refused = 0;

    explicit ScriptedNode(vorlane_core::Identity id)
        : identity(std::move(id)),
          destination(*vorlane_core::Destination::create(identity, vorlane_core::Direction::In,
                                                         vorlane_core::DestinationType::Single,
                                                         "umbel", {"propagation"})) {
        // The app proves link packets itself, so a proof goes out only for data that `take_upload`
        // accepted.
        destination.proof_strategy = vorlane_core::kProveApp;
        destination.resource_strategy = 1;
    }

    const DestinationHash& hash() const { return destination.hash; }

    // Registers the destination together with a `/get` handler that admits every requester.
    void install(vorlane_core::NodeCore& core) {
        core.register_destination(destination);
        core.register_request_handler(
            destination.hash, "/get",
            vorlane_core::RequestPolicy{vorlane_core::RequestPolicy::Kind::AllowAll, {}});
    }
    // Announces a fixed timebase and fixed transfer limits together with the current `stamp_cost`,
    // so a test sets the cost before calling this. If the core declines to announce, an empty
    // output comes back rather than an error.
    vorlane_core::NodeOutput announce(vorlane_core::NodeCore& core) {
        NodeAnnounceData d;
        d.timebase = 1'800'000'000;
        d.transfer_limit_kb = 256;
        d.sync_limit_kb = 10'240;
        d.stamp_cost = stamp_cost;
        auto out = core.announce(destination.hash, *encode_node_announce(d));
        return out ? std::move(*out) : vorlane_core::NodeOutput{};
    }
    // Messages held for `recipient`.
    std::size_t held_for(const DestinationHash& recipient) const {
        // Counts the stored entries whose recipient equals the given hash.
        std::size_t n = 0;
        for (const auto& [id, m] : store)
            if (m.first == recipient) ++n;
        return n;
    }

    // A link packet needs both its proof request and its data before the node can decide whether
    // to prove it, and the two events can come in either order. Whichever arrives first is parked
    // per link in `proofs_wanted_` or `verdicts_`; the second one settles it and clears the entry.
    // For example, data arriving first with a bad stamp stores false, and the later proof request
    // then sends no proof.
    vorlane_core::NodeOutput on_event(vorlane_core::NodeCore& core,
                                      const vorlane_std::driver::NodeEvent& event) override {
        namespace ev = vorlane_core::node_event;
        vorlane_core::NodeOutput out;
        if (const auto* p = std::get_if<ev::LinkProofRequested>(&event)) {
            auto v = verdicts_.find(p->link_id);
            if (v == verdicts_.end()) {
                proofs_wanted_[p->link_id] = p->packet_hash;
            } else {
                if (v->second) prove(core, p->link_id, p->packet_hash, out);
                verdicts_.erase(v);
            }
        } else if (const auto* d = std::get_if<ev::LinkDataReceived>(&event)) {
            const bool ok = take_upload(core, d->link_id, d->data, out);
            auto wanted = proofs_wanted_.find(d->link_id);
            if (wanted == proofs_wanted_.end()) {
                verdicts_[d->link_id] = ok;
            } else {
                if (ok) prove(core, d->link_id, wanted->second, out);
                proofs_wanted_.erase(wanted);
            }
        } else if (const auto* c = std::get_if<ev::ResourceCompleted>(&event)) {
            // Uploads that arrive as incoming resources are judged and stored the same way, but
            // their result is not used for any packet proof. Resources this node sent itself, such
            // as large `/get` replies, are ignored.
            if (!c->outgoing) take_upload(core, c->link_id, c->data, out);
        } else if (const auto* r = std::get_if<ev::RequestReceived>(&event)) {
            // Requests on any other path get no answer.
            if (r->path == "/get") answer_get(core, *r, out);
        }
        return out;
    }
    vorlane_core::NodeOutput on_tick(vorlane_core::NodeCore&, std::uint64_t) override { return {}; }

private:
    static void prove(vorlane_core::NodeCore& core, const vorlane_core::LinkId& link,
                      const vorlane_core::Hash32& hash, vorlane_core::NodeOutput& out) {
        // When the core returns no proof, nothing is added to the output.
        if (auto proof = core.prove_link_packet(link, hash)) out.merge(std::move(*proof));
    }

    bool take_upload(vorlane_core::NodeCore& core, const vorlane_core::LinkId& link, ByteView data,
                     vorlane_core::NodeOutput& out) {
        // Undecodable data is rejected silently: it gets no reply and no `refused` count.
        auto upload = decode_upload(data);
        if (!upload) return false;
        // With `reject_stamps` set, the stamp is never hashed. Otherwise it is checked over the
        // transient id with the propagation round count, streamed in chunks.
        const bool valid =
            !reject_stamps &&
            stamp_valid_streamed(upload->transient_id.view(), kPropagationStampRounds, kStampChunk,
                                 static_cast<std::uint8_t>(stamp_cost), upload->stamp)
                .valid;
        if (!valid) {
            ++refused;
            // The refusal goes back on the same link. If it cannot be sent, only the local counts
            // change.
            if (auto sent = core.send_on_link(link, encode_invalid_stamp_reply()))
                out.merge(std::move(sent->output));
            return false;
        }
        ++uploads[upload->transient_id];
        // An upload whose data cannot be split is still counted in `uploads` but is not stored, so
        // `/get` never lists it. A repeated upload overwrites the stored entry.
        auto split = split_umbel_data(upload->umbel_data);
        if (split) store[upload->transient_id] = {split->destination_hash, upload->umbel_data};
        return true;
    }

    void answer_get(vorlane_core::NodeCore& core,
                    const vorlane_core::node_event::RequestReceived& r,
                    vorlane_core::NodeOutput& out) {
        Bytes reply;
        const auto* who = core.remote_identity(r.link_id);
        auto request = decode_get_request(r.data);
        // The checks run in a fixed order. An unidentified link gets NoIdentity even when `deny`
        // is set, and a denied request never reaches `gets`.
        if (!who) {
            reply = encode_get_list_reply(ReplyCode::NoIdentity);
        } else if (deny) {
            reply = encode_get_list_reply(ReplyCode::NoAccess);
        } else if (!request) {
            // A body that fails to decode is answered with this single fixed byte instead of a
            // reply code.
            reply = Bytes{0xc0};
        } else {
            gets.push_back(*request);
            // Messages are matched against the requester's own delivery destination, derived from
            // its identity, so a client only lists, fetches or purges what is addressed to it.
            const auto mailbox = vorlane_core::destination_hash_from_name_and_identity(
                vorlane_core::name_hash("umbel", {"delivery"}), who->hash());
            // With neither list present the request asks for the id list; with either list present
            // it is a fetch.
            if (!request->wants && !request->haves) {
                std::vector<TransientId> ids;
                for (const auto& [id, m] : store)
                    if (m.first == mailbox) ids.push_back(id);
                reply = encode_get_list_reply(ids);
            } else {
                // Purging runs before fetching. With `purge` on, an id named in both `haves` and
                // `wants` is deleted and not returned; with `purge` off, `haves` has no effect.
                for (const auto& id : request->haves.value_or(std::vector<TransientId>{}))
                    if (auto it = store.find(id);
                        purge && it != store.end() && it->second.first == mailbox)
                        store.erase(it);
                std::vector<Bytes> messages;
                for (const auto& id : request->wants.value_or(std::vector<TransientId>{}))
                    if (auto it = store.find(id); it != store.end() && it->second.first == mailbox)
                        messages.push_back(it->second.second);
                reply = encode_get_fetch_reply(messages);
            }
        }
        // A reply the core will not send as an inline response is retried as a resource. If both
        // attempts fail, nothing is added.
        if (auto sent = core.send_response(r.link_id, r.request_id, reply)) {
            out.merge(std::move(*sent));
        } else if (auto big = core.send_response_resource(r.link_id, r.request_id, reply)) {
            out.merge(std::move(big->output));
        }
    }

    // Proof requests still waiting for their link's data, holding the packet hash to prove for
    // each link.
    std::map<vorlane_core::LinkId, vorlane_core::Hash32> proofs_wanted_;
    // Upload verdicts still waiting for their link's proof request, one entry per link.
    std::map<vorlane_core::LinkId, bool> verdicts_;
};

}  // namespace vorlane_umbel::test
