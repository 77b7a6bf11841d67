/*
 * Keeps the propagation-peer table and the state around it in one PeeringContext. It loads stored
 * peers at start, reacts to propagation announces, mines peering keys on a worker thread, and
 * takes sync and unpeer requests. build_peering_context creates the context, and every other
 * function changes it in place: the table, peer names, counters, the pending sync request and at
 * most one mining job. Announce and unpeer outcomes are copied to the optional peer store and
 * reported as PN_PEER events and console events. Mining takes two steps: start_key_mining spawns
 * the job, and later calls to poll_peering_key collect the key or give the job up after a time
 * limit.
 */
#include "daemon/src/engine/peering.hpp"

#include <system_error>
#include <thread>

#include "core/src/log.hpp"
#include "std/src/utf8.hpp"
#include "umbel/src/stamp/stamp.hpp"

namespace pelmard {

namespace lg = vorlane_core::log;
using vorlane_umbel::PeerDecision;
using vorlane_umbel::PeerState;
using vorlane_umbel::PropagationPeer;

PeeringContext build_peering_context(const vorlane_core::Identity& identity,
                                     const PeeringSettings& settings,
                                     std::unique_ptr<vorlane_std::PeerStore> store,
                                     ConsoleSender console) {
    // The peer store is moved in after the settings are copied, so a null store only means no
    // persistence.
    PeeringContext ctx{identity, std::nullopt, std::move(console)};
    ctx.table.static_peers = settings.static_peers;
    ctx.table.max_peers = settings.max_peers;
    ctx.table.max_inbound_syncs = settings.max_inbound_syncs;
    ctx.table.autopeer = settings.autopeer;
    ctx.table.from_static_only = settings.from_static_only;
    ctx.table.autopeer_maxdepth = settings.autopeer_maxdepth;
    ctx.table.peering_cost = settings.peering_cost;
    ctx.table.remote_peering_cost_max = settings.remote_peering_cost_max;
    ctx.own_identity_hash = identity.hash();
    ctx.peer_store = std::move(store);
    if (ctx.peer_store) {
        auto stored = ctx.peer_store->peers();
        // A failed load is logged and start continues without stored peers.
        if (!stored)
            VORLANE_LOG(kEngineTarget, Warn, "pelmard: peer store load failed: {}", stored.error());
        else
            ctx.table.load(*stored);
    }
    return ctx;
}

void emit_peer_change(PeeringContext& ctx, const DestinationHash& peer, std::string_view action,
                      std::string_view reason) {
    // The console send is best-effort: its result is dropped, so a full or closed channel never
    // stalls peering.
    VORLANE_EVENT(kPeeringTarget, "PN_PEER", lg::kv("peer", peer.hex()), lg::kv("action", action),
                  lg::kv("reason", reason));
    (void)ctx.console.try_send(ConsoleEvent{ConsoleEvent::PeerChange{peer, action, reason}});
}

void save_peer_record(PeeringContext& ctx, const PropagationPeer& peer) {
    // With no store, saving does nothing and only the in-memory table keeps the peer; store errors
    // are logged at Warn and swallowed.
    if (!ctx.peer_store) return;
    if (auto r = ctx.peer_store->upsert(vorlane_umbel::to_stored_peer(peer)); !r)
        VORLANE_LOG(kPeeringTarget, Warn, "pelmard: peer store save failed: {}", r.error());
}

void remove_peer_record(PeeringContext& ctx, const DestinationHash& peer) {
    if (!ctx.peer_store) return;
    if (auto r = ctx.peer_store->remove(peer); !r)
        VORLANE_LOG(kPeeringTarget, Warn, "pelmard: peer store remove failed: {}", r.error());
}

void forget_peer(PeeringContext& ctx, const DestinationHash& peer) {
    // Clears only the side state kept per peer; callers remove the table entry and the store
    // record themselves.
    ctx.peer_names.erase(peer);
    ctx.counters.erase(peer);
    if (ctx.sync_requested == peer) ctx.sync_requested.reset();
    // Dropping the job stops its thread: nobody would take the key.
    if (ctx.mining && ctx.mining->peer == peer) ctx.mining.reset();
}

namespace {

// The node name an announce carries, when it is a bin of UTF-8 text.
std::optional<std::string> announced_name(const vorlane_umbel::NodeAnnounceData& a) {
    std::optional<std::string> name;
    // There is no break, so when several name entries decode, the last valid UTF-8 one wins;
    // entries that are not bins or not valid UTF-8 are skipped.
    for (const auto& entry : a.metadata) {
        if (entry.key != vorlane_umbel::kAnnounceMetadataName) continue;
        std::uint64_t pos = 0;
        auto bin = vorlane_umbel::msgpack::read_bin(entry.value, pos);
        if (!bin) continue;
        const std::string_view text(reinterpret_cast<const char*>(bin->data()), bin->size());
        if (vorlane_std::is_valid_utf8(text)) name = std::string(text);
    }
    return name;
}

}  // namespace

void handle_propagation_announce(PeeringContext& ctx, const NodeCore& core,
                                 const DestinationHash& hash, ByteView app_data,
                                 bool is_path_response, std::uint64_t unix_now,
                                 std::uint64_t now_ms) {
    (void)now_ms;
    auto parsed = vorlane_umbel::decode_node_announce(app_data);
    if (!parsed) return;
    const auto path = core.transport.path_entry(hash);
    // With no known path the hop count passed is 0, and the has_value flag tells the table to
    // ignore it.
    const PeerDecision decision = ctx.table.consider_announce(
        hash, *parsed, path.has_value(), path ? path->hops : 0, unix_now, is_path_response);

    if (PropagationPeer* peer = ctx.table.get(hash)) {
        // Names are kept for peers only: an announce from a node this one does not peer
        // with leaves nothing behind.
        if (auto name = announced_name(*parsed)) ctx.peer_names[hash] = std::move(*name);
        // The identity is filled in from storage whenever either the public key or the identity
        // hash is still missing, which start_key_mining needs later.
        if (!peer->public_key || !peer->identity_hash) {
            if (const auto* identity = core.transport.storage.get_known_identity(hash))
                peer->set_identity(*identity);
        }
    }

    switch (decision.kind) {
        case PeerDecision::Kind::Added:
            emit_peer_change(ctx, hash, "add", "announce");
            if (const auto* p = ctx.table.get(hash)) save_peer_record(ctx, *p);
            break;
        case PeerDecision::Kind::Refreshed:
            emit_peer_change(ctx, hash, "refresh", "announce");
            if (const auto* p = ctx.table.get(hash)) save_peer_record(ctx, *p);
            break;
        case PeerDecision::Kind::Dropped:
            // The store record and side state are cleared before the drop event goes out.
            remove_peer_record(ctx, hash);
            forget_peer(ctx, hash);
            emit_peer_change(ctx, hash, "drop", vorlane_umbel::event_word(decision.drop_reason));
            break;
        case PeerDecision::Kind::Ignored:
            // Any other ignore reason passes silently.
            if (decision.ignore_reason == vorlane_umbel::IgnoreReason::TableFull)
                emit_peer_change(ctx, hash, "decline", "table_full");
            else if (decision.ignore_reason == vorlane_umbel::IgnoreReason::PathResponse)
                VORLANE_LOG(kPeeringTarget, Trace,
                            "pelmard: propagation announce for {} arrived as a path response; "
                            "not peering",
                            hash.hex());
            break;
    }
}

bool start_key_mining(PeeringContext& ctx, const DestinationHash& hash, std::uint64_t now_ms) {
    PropagationPeer* peer = ctx.table.get(hash);
    // Returns false without side effects unless no job is running and the peer exists, is Idle and
    // has an identity hash.
    if (ctx.mining || !peer || peer->state != PeerState::Idle || !peer->identity_hash) return false;
    // MiningKey is set before spawning so the peer is not picked again. If the spawn throws, the
    // state goes back to Idle and ctx.mining stays empty.
    peer->state = PeerState::MiningKey;
    const auto material =
        vorlane_umbel::peering_key_material(*peer->identity_hash, ctx.own_identity_hash);
    auto [tx, rx] = vorlane_std::channel::oneshot<vorlane_std::PeeringKey>();
    // The thread member is left empty here and filled by the spawn below.
    vorlane_umbel::MiningJob job{{}, hash, std::move(rx), now_ms};
    try {
        job.thread = std::jthread(vorlane_umbel::generate_peering_key, material,
                                  peer->remote_peering_cost, std::move(tx));
    } catch (const std::system_error&) {
        peer->state = PeerState::Idle;
        throw std::runtime_error("failed to spawn thread");
    }
    ctx.mining.emplace(std::move(job));
    return true;
}

void poll_peering_key(PeeringContext& ctx, std::uint64_t now_ms, std::uint64_t unix_now) {
    if (!ctx.mining) return;
    auto result = ctx.mining->result.try_receive();
    // Only an Empty receive counts as still running. Any other receive error falls through as a
    // finished job, and the peer returns to Idle without a key.
    if (!result && result.error() == vorlane_std::channel::ReceiveError::Empty) {
        if (now_ms - ctx.mining->started_ms < kMiningTimeLimitMs) return;
        // Mined for too long: a round stays blocked while a job exists, so give this peer up
        // for a while and let the others sync.
        VORLANE_LOG(kPeeringTarget, Warn,
                    "pelmard: peering key for {} not mined within {} s; giving up for now",
                    ctx.mining->peer.hex(), kMiningTimeLimitMs / 1000);
        const DestinationHash hash = ctx.mining->peer;
        ctx.mining.reset();
        if (PropagationPeer* peer = ctx.table.get(hash)) {
            peer->state = PeerState::Idle;
            // The backoff grows with each give-up. Starting from 0, two give-ups in a row put the
            // next attempt 2 × kMiningGiveUpBackoffSecs after unix_now.
            peer->sync_backoff += kMiningGiveUpBackoffSecs;
            peer->next_sync_attempt = unix_now + peer->sync_backoff;
        }
        return;
    }
    const DestinationHash hash = ctx.mining->peer;
    // The job is dropped before the peer is looked up, because the peer may have been removed
    // while mining. In that case nothing else happens.
    ctx.mining.reset();
    PropagationPeer* peer = ctx.table.get(hash);
    if (!peer) return;
    peer->state = PeerState::Idle;
    if (!result) return;
    peer->peering_key = *result;
    save_peer_record(ctx, *peer);
    VORLANE_LOG(kPeeringTarget, Debug, "pelmard: peering key mined for {} value={}", hash.hex(),
                result->value);
    (void)ctx.console.try_send(ConsoleEvent{ConsoleEvent::PeeringKeyMined{result->value, hash}});
    // Zeroing next_sync_round_ms brings the next sync round forward, so the new key is used
    // without waiting.
    ctx.next_sync_round_ms = 0;
}

bool request_sync(PeeringContext& ctx, const DestinationHash& hash) {
    PropagationPeer* peer = ctx.table.get(hash);
    if (!peer) return false;
    // Clearing both the attempt time and the backoff makes the peer eligible at once. An unknown
    // hash returns false and changes nothing.
    peer->next_sync_attempt = 0;
    peer->sync_backoff = 0;
    ctx.sync_requested = hash;
    ctx.next_sync_round_ms = 0;
    return true;
}

bool unpeer_request(PeeringContext& ctx, const DestinationHash& hash) {
    // An unknown peer returns false and leaves the store, side state and console untouched.
    if (!ctx.table.remove(hash)) return false;
    remove_peer_record(ctx, hash);
    forget_peer(ctx, hash);
    emit_peer_change(ctx, hash, "drop", "control");
    return true;
}

}  // namespace pelmard
