// PeeringContext: the engine's peering state, one per engine: the peer table with the
// bookkeeping that peering and syncing need around it.
//
// The console sender and the record of an outbound sync in progress are the engine's own
// types, so the engine names them when it instantiates the context.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/src/bytes.hpp"
#include "core/src/identity.hpp"
#include "std/src/channel/oneshot.hpp"
#include "std/src/file_peer_store.hpp"
#include "umbel/src/propagation_node/peer_table.hpp"

namespace vorlane_umbel {

using vorlane_core::LinkId;

// A peering key being mined on a thread of its own (generate_peering_key), and the peer it is
// for. Dropping the job asks the thread to stop and waits for it, which takes at most one
// chunk of the search; the thread is declared first so that it is the last to go.
struct MiningJob {
    std::jthread thread{};
    DestinationHash peer{};
    // The key and its value; closed without one when the search ended without a key.
    vorlane_std::channel::OneShotReceiver<PeeringKey> result;
    // Node-clock milliseconds when the search began, so that a search too long is given up.
    std::uint64_t started_ms = 0;
};

template <class ConsoleSender, class PendingSync>
struct PeeringContext {
    // Identifies this node on sync links.
    vorlane_core::Identity identity;
    // The one outbound sync in progress.
    std::optional<PendingSync> pending_sync{};
    // Where peer changes, offers, syncs and mined keys are reported.
    ConsoleSender console{};
    std::optional<MiningJob> mining{};
    PeerTable table{};
    std::unique_ptr<vorlane_std::PeerStore> peer_store{};
    // Inbound links on which an offer with a valid peering key was accepted, and their peer.
    std::unordered_map<LinkId, DestinationHash> validated_links{};
    // Validated links whose sync resource was accepted and has not finished.
    std::unordered_set<LinkId> inbound_syncs{};
    std::unordered_map<DestinationHash, PeerCounters> counters{};
    // Node names from propagation announces.
    std::unordered_map<DestinationHash, std::string> peer_names{};
    // Peers whose offers are refused as throttled until then (Unix seconds).
    std::map<DestinationHash, std::uint64_t> throttled_until{};
    // Peering key material on this node's side.
    IdentityHash own_identity_hash{};
    // Monotonic milliseconds: when the next sync round may run.
    std::uint64_t next_sync_round_ms = 0;
    // The peer the previous sync round chose: the round-robin cursor.
    std::optional<DestinationHash> last_chosen_peer{};
    // A peer a control request asked to sync with.
    std::optional<DestinationHash> sync_requested{};
    // Messages and bytes received in syncs from nodes that are not peers.
    std::uint64_t unpeered_incoming = 0;
    std::uint64_t unpeered_rx_bytes = 0;
};

}  // namespace vorlane_umbel
