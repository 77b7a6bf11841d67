// How peers come and go: the peering context built from the peer store, propagation announces
// judged into added, refreshed and dropped peers, every change written to the peer store, the
// event log and the console, peering keys mined on a thread of their own, and the two control
// operations on single peers.
//
// The table holds only peers; what the engine keeps beside it per peer (names, counters, a
// mining job) leaves with the peer, so announces heard from anywhere cannot grow it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "daemon/src/engine/engine.hpp"

namespace pelmard {

PeeringContext build_peering_context(const vorlane_core::Identity& identity,
                                     const PeeringSettings& settings,
                                     std::unique_ptr<vorlane_std::PeerStore> store,
                                     ConsoleSender console);

void handle_propagation_announce(PeeringContext& ctx, const NodeCore& core,
                                 const DestinationHash& hash, ByteView app_data,
                                 bool is_path_response, std::uint64_t unix_now,
                                 std::uint64_t now_ms);

void emit_peer_change(PeeringContext& ctx, const DestinationHash& peer, std::string_view action,
                      std::string_view reason);
void save_peer_record(PeeringContext& ctx, const vorlane_umbel::PropagationPeer& peer);
void remove_peer_record(PeeringContext& ctx, const DestinationHash& peer);
// Drops what the context keeps beside the table for a peer that left it: its name, its
// counters, a pending sync request and a key being mined for it.
void forget_peer(PeeringContext& ctx, const DestinationHash& peer);

// Starts mining a key for an Idle peer whose identity is known; false when none was started.
bool start_key_mining(PeeringContext& ctx, const DestinationHash& peer, std::uint64_t now_ms);
// Takes a finished key without waiting, and gives up on one mined for too long.
void poll_peering_key(PeeringContext& ctx, std::uint64_t now_ms, std::uint64_t unix_now);

bool request_sync(PeeringContext& ctx, const DestinationHash& peer);
bool unpeer_request(PeeringContext& ctx, const DestinationHash& peer);

}  // namespace pelmard
