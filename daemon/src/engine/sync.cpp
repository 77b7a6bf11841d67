/*
 * Drives propagation sync in both directions. On the offering side, each round picks one peer and
 * checks its peering key, then probes the store for messages past the peer's cursor. It then opens
 * a link, sends an /offer request and hands the wanted files to the preparer; the built resource
 * is committed and the cursor advances only when the transfer concludes. A single `pending_sync`
 * in the context carries the link, the request id, the offered ids, the next cursor and the phase,
 * and every handler first checks that the event belongs to it. On the receiving side, offers are
 * checked for access and peering-key stamp, and the link is then marked validated. A received sync
 * payload becomes a batch of messages only on such a link. Outcomes go to the event log and to the
 * console.
 */
#include "daemon/src/engine/sync.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/src/destination.hpp"
#include "core/src/link/link.hpp"
#include "core/src/log.hpp"
#include "core/src/node/resources.hpp"
#include "core/src/random.hpp"
#include "daemon/src/engine/peering.hpp"
#include "std/src/storage/file_routines.hpp"
#include "umbel/src/stamp/stamp.hpp"

namespace pelmard {

namespace lg = vorlane_core::log;
using vorlane_umbel::PeerState;
using vorlane_umbel::PropagationPeer;
using vorlane_umbel::ReplyCode;

namespace {

constexpr std::string_view kOfferPath = "/offer";

// A limit in kilobytes as bytes; none when it does not fit in 64 bits (no limit).
std::optional<std::uint64_t> limit_bytes(std::uint64_t kb) {
    // Guards `kb * 1000` against wrapping. For example, 20000 kB becomes 20,000,000 bytes.
    if (kb > std::numeric_limits<std::uint64_t>::max() / 1000) return std::nullopt;
    return kb * 1000;
}

DestinationHash propagation_hash_of(const vorlane_core::IdentityHash& identity) {
    // The name hash is computed once. A sender's propagation destination is then derived from its
    // identity alone.
    static const vorlane_core::NameHash kName = vorlane_core::name_hash("umbel", {"propagation"});
    return vorlane_core::destination_hash_from_name_and_identity(kName, identity);
}

void send_sync_console(PeeringContext& ctx, const DestinationHash& peer, std::string_view label,
                       std::uint64_t transferred, std::uint64_t bytes, std::string_view outcome) {
    (void)ctx.console.try_send(
        ConsoleEvent{ConsoleEvent::Sync{peer, label, transferred, bytes, outcome}});
}

void write_pn_sync(const DestinationHash& peer, std::string_view dir, std::uint64_t transferred,
                   std::uint64_t bytes, std::string_view result) {
    VORLANE_EVENT(kPeeringTarget, "PN_SYNC", lg::kv("peer", peer.hex()), lg::kv("dir", dir),
                  lg::kv("transferred", transferred), lg::kv("bytes", bytes),
                  lg::kv("result", result));
}

void write_offer(PeeringContext& ctx, const DestinationHash& peer, std::string_view dir,
                 std::uint64_t offered, std::uint64_t wanted) {
    VORLANE_EVENT(kPeeringTarget, "PN_OFFER", lg::kv("peer", peer.hex()), lg::kv("dir", dir),
                  lg::kv("offered", offered), lg::kv("wanted", wanted));
    (void)ctx.console.try_send(ConsoleEvent{ConsoleEvent::Offer{peer, dir, offered, wanted}});
}

std::vector<vorlane_umbel::TransientId> as_transient_ids(const std::vector<Hash32>& ids) {
    std::vector<vorlane_umbel::TransientId> out;
    out.reserve(ids.size());
    for (const auto& id : ids)
        out.emplace_back(id);
    return out;
}

void close_sync_link(NodeCore& core, const LinkId& link, NodeOutput& out) {
    out.merge(core.close_link(link));
}

// The identity to open a sync link with: the peer's own key, else what the node knows of it.
std::optional<vorlane_core::Identity> peer_identity(const NodeCore& core,
                                                    const PropagationPeer& peer) {
    // A public key that fails to parse falls through to the identity the node already knows for
    // the destination.
    if (peer.public_key) {
        if (auto id = vorlane_core::Identity::from_public_key(*peer.public_key)) return *id;
    }
    if (const auto* known = core.transport.storage.get_known_identity(peer.destination_hash))
        return *known;
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The offer.

std::uint64_t offer_request_size(std::uint64_t count) {
    // Grows with the number of ids. Ten ids give 1 + 34 + 1 + 340 = 376, and one hundred give 1 +
    // 34 + 3 + 3400 = 3438.
    const std::uint64_t header = count < 16 ? 1 : count <= 65535 ? 3 : 5;
    return 1 + 34 + header + 34 * count;
}

std::uint64_t offer_budget(std::uint64_t mdu) {
    // An MDU of 500 gives 472, and an MDU of 28 or less gives 0. The result never exceeds
    // `kMaxOfferBudget`.
    return std::min<std::uint64_t>(mdu > 28 ? mdu - 28 : 0, kMaxOfferBudget);
}

std::optional<OfferSelection> build_offer(const PropagationPeer& peer,
                                          const vorlane_std::FilePropagationStore& store,
                                          std::uint64_t budget) {
    // A target of 16 with a flexibility of 3 gives a minimum of 13. A flexibility at or above the
    // target gives 0 rather than wrapping.
    const std::uint8_t min_value = peer.target_stamp_cost > peer.stamp_cost_flexibility
                                       ? peer.target_stamp_cost - peer.stamp_cost_flexibility
                                       : 0;
    const auto transfer_cap = limit_bytes(peer.transfer_limit);
    const auto sync_cap = limit_bytes(peer.sync_limit);
    OfferSelection sel{{}, peer.sync_cursor};
    // Each transfer starts at 24 bytes, and each message adds its size plus 16.
    std::uint64_t total = 24;
    store.for_each_after_sequence(peer.sync_cursor, [&](const vorlane_std::StoredMessage& m) {
        const std::uint64_t cost = std::uint64_t{m.size} + 16;
        // A message that is under-stamped or too large for the transfer limit is skipped, but the
        // cursor moves past it, so it is never offered to this peer.
        if (m.stamp_value < min_value || (transfer_cap && cost > *transfer_cap)) {
            sel.cursor = m.sequence_number;
            return true;
        }
        // A message that could never go within the peer's sync limit is passed over like one
        // too large for its transfer limit: stopping at it would hold the cursor there for good
        // and nothing would ever be offered to the peer again.
        if (sync_cap && 24 + cost >= *sync_cap) {
            sel.cursor = m.sequence_number;
            return true;
        }
        total += cost;
        // Reaching the sync cap stops the walk with the cursor on the last included message, so
        // the next round starts at this one. With a cap of 1000 and two 500-byte messages, the
        // first brings the total to 540 and the second to 1056, which stops.
        if (sync_cap && total >= *sync_cap) return false;
        // The size is checked before the id is added, so the encoded request always fits the
        // budget.
        if (offer_request_size(sel.ids.size() + 1) > budget) return false;
        sel.ids.push_back(m.message_id);
        sel.cursor = m.sequence_number;
        return true;
    });
    // A selection with no ids but a moved cursor is still returned, so the caller can save the
    // skipped range without connecting.
    if (sel.ids.empty() && sel.cursor == peer.sync_cursor) return std::nullopt;
    return sel;
}

// ---------------------------------------------------------------------------------------------
// Offering side.

void run_sync_round(EngineState& st, NodeCore& core, std::uint64_t unix_now, std::uint64_t now_ms,
                    NodeOutput& out) {
    PeeringContext& ctx = st.peering;
    // The next round is scheduled first, so every early return below keeps the period.
    ctx.next_sync_round_ms = now_ms + kSyncRoundPeriodMs;
    // Dropping unreachable peers before choosing means one of them can never be picked in this
    // round.
    for (const auto& gone : ctx.table.remove_unreachable(unix_now)) {
        remove_peer_record(ctx, gone);
        forget_peer(ctx, gone);
        emit_peer_change(ctx, gone, "drop", "unreachable");
    }
    st.node.peers_require_stamps = ctx.table.required_stamp_value() > 0;
    const std::uint64_t top = st.node.message_store.highest_sequence_number();

    std::optional<DestinationHash> chosen;
    // A requested sync is consumed once by the exchange. It is honoured only if the peer is still
    // in the table, and otherwise normal selection runs.
    if (auto requested = std::exchange(ctx.sync_requested, std::nullopt);
        requested && ctx.table.get(*requested))
        chosen = requested;
    else
        chosen = ctx.table.select_next(unix_now, top, ctx.last_chosen_peer);
    if (!chosen) return;
    const DestinationHash hash = *chosen;
    PropagationPeer* peer = ctx.table.get(hash);
    if (!peer) return;
    ctx.last_chosen_peer = hash;
    ctx.counters[hash].last_sync_attempt = unix_now;

    const auto identity = peer_identity(core, *peer);
    // The record is saved only when `set_identity` reports that something changed.
    if (identity && peer->set_identity(*identity)) save_peer_record(ctx, *peer);

    // A key worth less than the peer's remote cost is discarded. A key is mined once the identity
    // hash is known; until then a path is requested so the identity can be learned. Either way no
    // link is opened this round.
    if (!peer->peering_key || peer->peering_key->value < peer->remote_peering_cost) {
        peer->peering_key.reset();
        if (peer->identity_hash)
            start_key_mining(ctx, hash, now_ms);
        else
            out.merge(core.request_path(hash));
        return;
    }

    // The probe uses the fixed probe budget to decide whether a link is worth opening at all. The
    // real offer is rebuilt later to fit the link's MDU.
    auto probe = build_offer(*peer, st.node.message_store, kProbeBudget);
    if (!probe) return;
    // When there is nothing to offer but the cursor moved, the cursor is saved without connecting.
    if (probe->ids.empty()) {
        peer->sync_cursor = probe->cursor;
        save_peer_record(ctx, *peer);
        return;
    }
    if (!identity) {
        out.merge(core.request_path(hash));
        return;
    }

    peer->state = PeerState::Connecting;
    // The backoff grows by one step on every attempt and is reset only once a sync link is
    // established. With a step of s, successive failed attempts wait s, 2s, 3s.
    peer->sync_backoff += kSyncBackoffStepSecs;
    peer->next_sync_attempt = unix_now + peer->sync_backoff;
    auto opened = core.open_link(hash, identity->ed25519_public());
    if (!opened) {
        VORLANE_LOG(kPeeringTarget, Debug, "pelmard: sync connect refused: {}", opened.error());
        // A refused open goes back to Idle but keeps the increased backoff.
        peer->state = PeerState::Idle;
        return;
    }
    out.merge(std::move(opened->output));
    PendingSync ps;
    ps.offered = std::move(probe->ids);
    ps.next_cursor = probe->cursor;
    ps.peer = hash;
    ps.link_id = opened->link_id;
    // `check_sync_timeout` compares against this deadline, and it covers every later phase of the
    // sync.
    ps.deadline_ms = now_ms + kSyncDeadlineMs;
    ctx.pending_sync = std::move(ps);
}

void fail_sync(EngineState& st, const DestinationHash& peer, std::string_view word) {
    PeeringContext& ctx = st.peering;
    PropagationPeer* p = ctx.table.get(peer);
    // Counters are kept for peers only, so a peer that has left leaves nothing behind.
    if (p) ctx.counters[peer].alive = false;
    if (ctx.pending_sync) ctx.pending_sync->reported = true;
    write_pn_sync(peer, "out", 0, 0, word);
    send_sync_console(ctx, peer, "out", 0, 0, word);
    ctx.pending_sync.reset();
    // A failure never moves the cursor, so the same messages are offered again in a later round.
    if (p) p->state = PeerState::Idle;
}

void finish_sync_ok(EngineState& st, NodeCore& core, const DestinationHash& peer,
                    const LinkId& link, std::uint64_t cursor, std::uint64_t transferred,
                    std::uint64_t bytes, NodeOutput& out) {
    PeeringContext& ctx = st.peering;
    if (PropagationPeer* p = ctx.table.get(peer)) {
        // This is the only place the cursor advances, to the `next_cursor` of the offer that was
        // dealt with.
        p->sync_cursor = cursor;
        p->state = PeerState::Idle;
        p->next_sync_attempt = 0;
        // Without a wall clock, `last_heard` becomes 0.
        p->last_heard = core.transport.clock.wall_secs().value_or(0);
        auto& c = ctx.counters[peer];
        c.alive = true;
        c.outgoing += transferred;
        c.tx_bytes += bytes;
        save_peer_record(ctx, *p);
    }
    write_pn_sync(peer, "out", transferred, bytes, "ok");
    send_sync_console(ctx, peer, "out", transferred, bytes, "ok");
    // The pending sync is cleared before the link is closed, so a close event for that link no
    // longer matches it and reports nothing further.
    ctx.pending_sync.reset();
    close_sync_link(core, link, out);
}

void check_sync_timeout(EngineState& st, NodeCore& core, std::uint64_t now_ms, NodeOutput& out) {
    const auto& ps = st.peering.pending_sync;
    // The timeout fires only once the deadline is strictly passed. The link id is copied because
    // `fail_sync` resets the optional that `ps` refers to.
    if (!ps || now_ms <= ps->deadline_ms) return;
    const LinkId link = ps->link_id;
    fail_sync(st, ps->peer, "timeout");
    close_sync_link(core, link, out);
}

void on_sync_link_established(EngineState& st, NodeCore& core, const LinkId& link,
                              NodeOutput& out) {
    PeeringContext& ctx = st.peering;
    if (!ctx.pending_sync || ctx.pending_sync->link_id != link) return;
    const DestinationHash hash = ctx.pending_sync->peer;
    // Identifying on the link lets the receiver derive this node's propagation hash in
    // `handle_offer_request` and check the peering key against it.
    auto identified = core.identify_on_link(link, st.identity);
    if (!identified) {
        VORLANE_LOG(kPeeringTarget, Warn, "pelmard: identify on sync link failed: {}",
                    identified.error());
        fail_sync(st, hash, "identify_failed");
        close_sync_link(core, link, out);
        return;
    }
    out.merge(std::move(*identified));
    PropagationPeer* peer = ctx.table.get(hash);
    // A peer that left meanwhile: the sync ends by its deadline.
    if (!peer) return;
    ctx.counters[hash].alive = true;
    // A working link clears both the wait and the backoff that `run_sync_round` added.
    peer->next_sync_attempt = 0;
    peer->sync_backoff = 0;
    // The key may have been dropped while the link was opening, for example by an InvalidKey reply
    // or a restart of mining.
    if (!peer->peering_key) {
        fail_sync(st, hash, "no_key");
        close_sync_link(core, link, out);
        return;
    }
    const vorlane_core::Link* l = core.get_link(link);
    if (!l) {
        fail_sync(st, hash, "link_gone");
        close_sync_link(core, link, out);
        return;
    }
    const std::uint64_t budget = offer_budget(vorlane_core::Link::mdu(l->mtu));
    auto sel = build_offer(*peer, st.node.message_store, budget);
    if (!sel || sel->ids.empty()) {
        // Finishing with nothing to send still saves any cursor that advanced past skipped
        // messages.
        finish_sync_ok(st, core, hash, link, sel ? sel->cursor : peer->sync_cursor, 0, 0, out);
        return;
    }
    const Bytes data =
        vorlane_umbel::encode_offer_request(peer->peering_key->stamp, as_transient_ids(sel->ids));
    auto sent = core.send_request(link, kOfferPath, ByteView(data), kOfferRequestTimeoutMs);
    if (!sent) {
        VORLANE_LOG(kPeeringTarget, Warn, "pelmard: /offer request failed: {}", sent.error());
        fail_sync(st, hash, "request_failed");
        close_sync_link(core, link, out);
        return;
    }
    out.merge(std::move(sent->output));
    ctx.pending_sync->offered = std::move(sel->ids);
    ctx.pending_sync->next_cursor = sel->cursor;
    // The request id is kept so that `on_offer_response` and `on_request_timed_out` can match
    // their event to this offer.
    ctx.pending_sync->request = sent->request_id;
    peer->state = PeerState::OfferSent;
}

void on_offer_response(EngineState& st, NodeCore& core, const LinkId& link,
                       const vorlane_core::Hash16& request_id, ByteView data, NodeOutput& out) {
    PeeringContext& ctx = st.peering;
    auto& ps = ctx.pending_sync;
    // A response from another link or to another request is ignored.
    if (!ps || ps->link_id != link || ps->request != request_id) return;
    const DestinationHash hash = ps->peer;
    const std::uint64_t unix_now = core.transport.clock.wall_secs().value_or(0);
    auto response = vorlane_umbel::decode_offer_response(data);
    if (!response) {
        fail_sync(st, hash, "bad_response");
        close_sync_link(core, link, out);
        return;
    }
    PropagationPeer* peer = ctx.table.get(hash);

    if (const auto* code = std::get_if<ReplyCode>(&*response)) {
        switch (*code) {
            case ReplyCode::Throttled:
                // A throttled peer is not tried again for `kThrottleSecs`.
                if (peer) peer->next_sync_attempt = unix_now + kThrottleSecs;
                fail_sync(st, hash, "throttled");
                break;
            case ReplyCode::NoAccess:
                // No access removes the peer outright: table, record and extra state. The pending
                // sync is reset here because `fail_sync` is not used.
                ctx.table.remove(hash);
                remove_peer_record(ctx, hash);
                emit_peer_change(ctx, hash, "drop", "no_access");
                forget_peer(ctx, hash);
                ctx.pending_sync.reset();
                send_sync_console(ctx, hash, "out", 0, 0, "no_access");
                break;
            case ReplyCode::InvalidKey:
                if (peer) {
                    // Dropping the key makes the next round mine a new one.
                    peer->peering_key.reset();
                    save_peer_record(ctx, *peer);
                }
                fail_sync(st, hash, "invalid_key");
                break;
            default:
                fail_sync(st, hash, "retry");
                break;
        }
        close_sync_link(core, link, out);
        return;
    }

    // The wanted ids, in offer order: a list naming ids that were not offered asks for nothing.
    std::vector<Hash32> wanted;
    if (const auto* all = std::get_if<bool>(&*response)) {
        // A reply of true wants every offered id. False leaves `wanted` empty, which finishes the
        // sync as done and advances the cursor.
        if (*all) wanted = ps->offered;
    } else {
        const auto& listed = std::get<std::vector<vorlane_umbel::TransientId>>(*response);
        std::unordered_set<Hash32, vorlane_core::ByteArrayHash> asked;
        for (const auto& id : listed)
            asked.insert(id.bytes);
        // Walking the offered list keeps offer order and ignores any listed id that was never
        // offered.
        for (const auto& id : ps->offered)
            if (asked.contains(id)) wanted.push_back(id);
    }
    if (peer) ctx.counters[hash].offered += ps->offered.size();
    write_offer(ctx, hash, "out", ps->offered.size(), wanted.size());

    // The files are read, and the resource built, by the preparer; the index says now where
    // they are and how long.
    std::vector<MessageFile> files;
    files.reserve(wanted.size());
    const auto& store = st.node.message_store;
    for (const auto& id : wanted)
        if (const vorlane_std::StoredMessage* m = store.find(id))
            files.push_back({store.path_of(*m), m->size});
    if (files.empty()) {
        finish_sync_ok(st, core, hash, link, ps->next_cursor, 0, 0, out);
        return;
    }
    auto link_now = core.link_status(link);
    if (!link_now || !st.preparer) {
        // A missing preparer is reported as `InvalidRequest`; otherwise the link's own status
        // error is reported.
        const vorlane_core::ResourceError error =
            link_now ? vorlane_core::ResourceErrorKind::InvalidRequest : link_now.error();
        VORLANE_LOG(kPeeringTarget, Warn, "pelmard: sync resource send failed: {}", error);
        fail_sync(st, hash, "send_failed");
        close_sync_link(core, link, out);
        return;
    }
    // The sync's own link: nothing else of it is with the preparer.
    auto ticket = st.preparer->submit(
        link, [snapshot = std::move(*link_now), files = std::move(files), unix_now] {
            return prepare_sync_transfer(snapshot, files, unix_now);
        });
    if (!ticket) {
        VORLANE_LOG(
            kPeeringTarget, Warn, "pelmard: sync resource send failed: {}",
            vorlane_core::ResourceError(vorlane_core::ResourceErrorKind::TransferInProgress));
        fail_sync(st, hash, "send_failed");
        close_sync_link(core, link, out);
        return;
    }
    // The ticket lets `on_sync_prepared` recognise this job's result among the others.
    ps->preparation = *ticket;
    ps->phase = PendingSync::Phase::Preparing;
}

Prepared prepare_sync_transfer(const vorlane_core::ResourceLinkSnapshot& link,
                               const std::vector<MessageFile>& files, std::uint64_t unix_now) {
    std::vector<Bytes> contents;
    contents.reserve(files.size());
    for (const MessageFile& f : files) {
        // Removed since it was offered: skipped, as one missing from the index would be.
        auto bytes = vorlane_std::read_file(f.path, f.size);
        if (!bytes) {
            if (!bytes.error().not_found())
                VORLANE_LOG(vorlane_std::kPropagationStoreTarget, Warn,
                            "cannot read message file {}: {}", f.path.string(),
                            to_string(bytes.error()));
            continue;
        }
        // A file whose length no longer matches the index is left out, like a missing one.
        if (bytes->size() == f.size) contents.push_back(std::move(*bytes));
    }
    Prepared p;
    if (contents.empty()) {
        // An empty selection is marked apart from a failed build, so the caller advances the
        // cursor only in this case.
        p.nothing_to_send = true;
        return p;
    }
    const Bytes payload =
        vorlane_umbel::encode_sync_payload(static_cast<double>(unix_now), contents);
    p.messages = contents.size();
    p.bytes = payload.size();
    // The message copies are released before the resource is built, so they and the payload are
    // not all held at once.
    contents = {};
    // Compressed when that makes it smaller, as every resource sent on a link may be.
    auto built =
        vorlane_core::OutgoingResource::prepare(link.link_id, link.now_ms, link.params(), payload,
                                                std::nullopt, true, vorlane_core::secure_random());
    if (built)
        p.built = std::move(*built);
    else
        p.built = std::unexpected(built.error());
    return p;
}

void on_sync_prepared(EngineState& st, NodeCore& core, Prepared prepared, NodeOutput& out) {
    PeeringContext& ctx = st.peering;
    auto& ps = ctx.pending_sync;
    // The sync ended meanwhile (its link closed, its deadline passed): nothing goes.
    if (!ps || ps->phase != PendingSync::Phase::Preparing || ps->preparation != prepared.ticket)
        return;
    const DestinationHash hash = ps->peer;
    const LinkId link = ps->link_id;
    // The link went while the transfer was built: the sync ends with the link's end, which
    // reports it.
    if (!core.get_link(link)) return;
    // Every wanted message went meanwhile: the offer is dealt with, as when none was wanted.
    // A job that failed (or threw) is no such thing: the cursor stays for the next round.
    if (prepared.nothing_to_send) {
        finish_sync_ok(st, core, hash, link, ps->next_cursor, 0, 0, out);
        return;
    }
    // Refused when the link went, took up another transfer or changed its key meanwhile.
    std::expected<vorlane_core::SentResource, vorlane_core::ResourceError> sent =
        std::unexpected(prepared.built ? vorlane_core::ResourceError() : prepared.built.error());
    if (auto* resource = prepared.built
                             ? std::get_if<vorlane_core::PreparedResource>(&*prepared.built)
                             : nullptr)
        sent = core.commit_resource(link, std::move(*resource));
    if (!sent) {
        VORLANE_LOG(kPeeringTarget, Warn, "pelmard: sync resource send failed: {}", sent.error());
        fail_sync(st, hash, "send_failed");
        close_sync_link(core, link, out);
        return;
    }
    out.merge(std::move(sent->output));
    ps->phase = PendingSync::Phase::Transferring;
    // The counts are kept so that `on_sync_resource_concluded` can report them once the transfer
    // succeeds.
    ps->transferred = prepared.messages;
    ps->bytes = prepared.bytes;
    if (PropagationPeer* peer = ctx.table.get(hash)) peer->state = PeerState::Transferring;
}

void on_request_timed_out(EngineState& st, NodeCore& core, const LinkId& link,
                          const vorlane_core::Hash16& request_id, NodeOutput& out) {
    const auto& ps = st.peering.pending_sync;
    // Only the timeout of the pending offer request ends the sync.
    if (!ps || ps->link_id != link || ps->request != request_id) return;
    fail_sync(st, ps->peer, "offer_timeout");
    close_sync_link(core, link, out);
}

void on_sync_resource_concluded(EngineState& st, NodeCore& core, const LinkId& link, bool ok,
                                NodeOutput& out) {
    const auto& ps = st.peering.pending_sync;
    // Conclusions outside the Transferring phase, or on another link, are ignored.
    if (!ps || ps->link_id != link || ps->phase != PendingSync::Phase::Transferring) return;
    if (ok) {
        finish_sync_ok(st, core, ps->peer, link, ps->next_cursor, ps->transferred, ps->bytes, out);
        return;
    }
    fail_sync(st, ps->peer, "transfer_failed");
    close_sync_link(core, link, out);
}

void on_link_closed(EngineState& st, const LinkId& link) {
    PeeringContext& ctx = st.peering;
    // The receiving-side entries are dropped for any link that closes, not only for sync links.
    ctx.validated_links.erase(link);
    ctx.inbound_syncs.erase(link);
    if (!ctx.pending_sync || ctx.pending_sync->link_id != link) return;
    // The pending sync is moved out before the reset so its fields stay readable afterwards.
    const PendingSync ps = std::move(*ctx.pending_sync);
    ctx.pending_sync.reset();
    if (PropagationPeer* p = ctx.table.get(ps.peer)) p->state = PeerState::Idle;
    if (!ps.reported) send_sync_console(ctx, ps.peer, "out", 0, 0, "link_closed");
}

// ---------------------------------------------------------------------------------------------
// Receiving side.

std::uint8_t check_offer_access(PeeringContext& ctx, const DestinationHash& peer,
                                std::uint64_t unix_now) {
    const bool is_static = ctx.table.is_static_peer(peer);
    // Static peers are exempt from the inbound limit, and a limit of 0 means no limit. Busy slots
    // are counted from `inbound_syncs`.
    if (!is_static && ctx.table.max_inbound_syncs > 0 &&
        ctx.inbound_syncs.size() >= ctx.table.max_inbound_syncs)
        return static_cast<std::uint8_t>(ReplyCode::Throttled);
    if (auto it = ctx.throttled_until.find(peer); it != ctx.throttled_until.end()) {
        if (it->second > unix_now) return static_cast<std::uint8_t>(ReplyCode::Throttled);
        // An expired throttle is erased when it is checked, so the map only shrinks through
        // offers.
        ctx.throttled_until.erase(it);
    }
    if (ctx.table.from_static_only && !is_static)
        return static_cast<std::uint8_t>(ReplyCode::NoAccess);
    return kOfferAllowed;
}

Bytes handle_offer_request(EngineState& st, NodeCore& core, const LinkId& link, ByteView data) {
    PeeringContext& ctx = st.peering;
    const vorlane_core::Identity* remote = core.remote_identity(link);
    // Without an identification on the link there is no peer hash to check access against.
    if (!remote) return vorlane_umbel::error_code_reply(ReplyCode::NoIdentity);
    // The peer is derived from the identity proven on the link, never taken from the request.
    const DestinationHash peer = propagation_hash_of(remote->hash());
    const std::uint64_t unix_now = core.transport.clock.wall_secs().value_or(0);
    if (const std::uint8_t code = check_offer_access(ctx, peer, unix_now); code != kOfferAllowed)
        return vorlane_umbel::error_code_reply(static_cast<ReplyCode>(code));
    auto request = vorlane_umbel::decode_offer_request(data);
    if (!request) return vorlane_umbel::error_code_reply(ReplyCode::InvalidData);
    // The stamp is checked only when a peering cost is set. The key material binds both this
    // node's identity hash and the remote one.
    if (st.node.peering_cost > 0) {
        const auto material =
            vorlane_umbel::peering_key_material(ctx.own_identity_hash, remote->hash());
        const auto verdict = vorlane_umbel::stamp_valid_streamed(
            material, vorlane_umbel::kPeeringKeyRounds, vorlane_umbel::kStampChunk,
            st.node.peering_cost, request->peering_key);
        if (!verdict.valid) return vorlane_umbel::error_code_reply(ReplyCode::InvalidKey);
    }
    // The link is marked validated only after the access and key checks pass. `note_inbound_sync`
    // and `receive_sync_transfer` rely on this entry.
    ctx.validated_links[link] = peer;

    std::vector<vorlane_umbel::TransientId> wanted;
    for (const auto& id : request->offered_ids)
        if (!st.node.message_store.contains(id.bytes)) wanted.push_back(id);
    const std::size_t offered = request->offered_ids.size();
    const std::size_t count = wanted.size();
    write_offer(ctx, peer, "in", offered, count);
    // The reply encodes false for none wanted and true for all; only a partial set is sent as an
    // explicit list.
    if (count == 0) return vorlane_umbel::encode_offer_response(false);
    if (count == offered) return vorlane_umbel::encode_offer_response(true);
    return vorlane_umbel::encode_offer_response(std::move(wanted));
}

void note_inbound_sync(PeeringContext& ctx, const LinkId& link) {
    // Only validated links count toward `max_inbound_syncs`.
    if (ctx.validated_links.contains(link)) ctx.inbound_syncs.insert(link);
}

void end_inbound_sync(PeeringContext& ctx, const LinkId& link) {
    ctx.inbound_syncs.erase(link);
}

std::optional<DestinationHash> validated_peer(const PeeringContext& ctx, const LinkId& link) {
    if (auto it = ctx.validated_links.find(link); it != ctx.validated_links.end())
        return it->second;
    return std::nullopt;
}

void throttle_peer(PeeringContext& ctx, const DestinationHash& peer, std::uint64_t unix_now) {
    // With `unix_now` at 1000, offers are refused until 1000 + `kThrottleSecs`.
    ctx.throttled_until[peer] = unix_now + kThrottleSecs;
}

SyncTransfer receive_sync_transfer(EngineState& st, NodeCore& core, const LinkId& link,
                                   const std::optional<DestinationHash>& validated,
                                   ByteView payload, vorlane_umbel::SyncPayload* read,
                                   std::uint64_t unix_now, NodeOutput& out) {
    PeeringContext& ctx = st.peering;
    // Reading copies every message: a transfer the stamp worker read is not read again here.
    auto decoded =
        read ? std::optional(std::move(*read)) : vorlane_umbel::decode_sync_payload(payload);
    // A payload that does not decode as a sync transfer is handled as a plain upload.
    if (!decoded) return {SyncTransfer::PlainUpload{}};

    const vorlane_core::Identity* remote = core.remote_identity(link);
    std::optional<DestinationHash> sender = validated;
    // The sender is the validated peer if there is one, else the propagation hash of the
    // identified remote.
    if (!sender && remote) sender = propagation_hash_of(remote->hash());
    if (sender) {
        const auto app_data = core.recall_app_data(*sender);
        const auto path = core.transport.path_entry(*sender);
        // The table decides from the sender's recalled app data and its path hops. An Added
        // decision also gets an identity, a saved record and an event.
        const auto decision = ctx.table.consider_inbound_peer(
            *sender, app_data ? std::optional<ByteView>(*app_data) : std::nullopt, path.has_value(),
            path ? path->hops : 0, unix_now);
        if (decision.kind == vorlane_umbel::PeerDecision::Kind::Added) {
            if (PropagationPeer* p = ctx.table.get(*sender)) {
                if (remote)
                    p->set_identity(*remote);
                else if (const auto* known = core.transport.storage.get_known_identity(*sender))
                    p->set_identity(*known);
                emit_peer_change(ctx, *sender, "add", "inbound_sync");
                save_peer_record(ctx, *p);
            }
        }
    }
    if (!validated) {
        // Without a validated key, a transfer of at most one message is a plain upload. A larger
        // one closes the link and is rejected.
        if (decoded->messages.size() <= 1) return {SyncTransfer::PlainUpload{}};
        VORLANE_LOG(kPeeringTarget, Debug,
                    "pelmard: multi-message transfer without validated peering key; tearing "
                    "down");
        close_sync_link(core, link, out);
        return {SyncTransfer::Rejected{}};
    }
    // The batch carries the payload's own timestamp beside the time it was received.
    return {SyncTransfer::Batch{*validated, std::move(decoded->messages), decoded->timestamp,
                                unix_now}};
}

}  // namespace pelmard
