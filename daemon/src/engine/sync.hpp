// Offers and sync rounds: how this node copies messages to its peers, and how it takes the
// copies its peers offer.
//
// Offering side: every 24 s the tick runs a round that picks one peer with messages above its
// cursor, opens a link to it, identifies, offers the ids with the peering key mined for that
// peer, and sends what the peer wants as one resource. The events of that link drive the one
// pending sync to its end; every end is reported once and returns the peer to Idle.
//
// Receiving side: "/offer" is answered after the access, throttle and key checks, and the link
// is then known as validated for that peer, so that the resource it sends next is stored as a
// sync batch instead of a client upload.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/src/engine/engine.hpp"

namespace pelmard {

inline constexpr std::uint64_t kSyncRoundPeriodMs = 24'000;
inline constexpr std::uint64_t kSyncDeadlineMs = 180'000;
inline constexpr std::uint64_t kSyncBackoffStepSecs = 720;
inline constexpr std::uint64_t kOfferRequestTimeoutMs = 60'000;
inline constexpr std::uint64_t kMaxOfferBudget = 6144;
// Room for exactly one id: a round opens a link only when one message can be offered.
inline constexpr std::uint64_t kProbeBudget = 70;
inline constexpr std::uint64_t kThrottleSecs = 180;
// Answer of check_offer_access that lets the offer in.
inline constexpr std::uint8_t kOfferAllowed = 0xff;

struct OfferSelection {
    std::vector<Hash32> ids;
    // The peer's cursor once these ids are dealt with.
    std::uint64_t cursor = 0;
};

// The ids to offer `peer` from the messages above its cursor, walked in sequence order, within
// a request of `budget` bytes; none when nothing was taken and the cursor did not move.
std::optional<OfferSelection> build_offer(const vorlane_umbel::PropagationPeer& peer,
                                          const vorlane_std::FilePropagationStore& store,
                                          std::uint64_t budget);
// Bytes an offer of `count` ids takes as request data.
std::uint64_t offer_request_size(std::uint64_t count);
// The request budget on a link of that MDU.
std::uint64_t offer_budget(std::uint64_t mdu);

// Offering side.
void run_sync_round(EngineState& st, NodeCore& core, std::uint64_t unix_now, std::uint64_t now_ms,
                    NodeOutput& out);
void check_sync_timeout(EngineState& st, NodeCore& core, std::uint64_t now_ms, NodeOutput& out);
void on_sync_link_established(EngineState& st, NodeCore& core, const LinkId& link, NodeOutput& out);
// Resolves the peer's answer; what it wants goes to the preparer to be read and built into the
// sync resource, which on_sync_prepared sends.
void on_offer_response(EngineState& st, NodeCore& core, const LinkId& link,
                       const vorlane_core::Hash16& request_id, ByteView data, NodeOutput& out);
// A message file to read for a sync transfer, and the length its index entry gives.
struct MessageFile {
    std::filesystem::path path;
    std::uint32_t size = 0;
};
// The preparer's job for a sync transfer: reads the files (skipping those gone or not of
// their length), encodes the payload stamped `unix_now` and builds the resource on `link`;
// nothing_to_send when no file was left.
Prepared prepare_sync_transfer(const vorlane_core::ResourceLinkSnapshot& link,
                               const std::vector<MessageFile>& files, std::uint64_t unix_now);
// Sends the sync resource the preparer built, when it belongs to the pending sync; a link that
// went or changed meanwhile fails the sync ("send_failed").
void on_sync_prepared(EngineState& st, NodeCore& core, Prepared prepared, NodeOutput& out);
void on_request_timed_out(EngineState& st, NodeCore& core, const LinkId& link,
                          const vorlane_core::Hash16& request_id, NodeOutput& out);
void on_sync_resource_concluded(EngineState& st, NodeCore& core, const LinkId& link, bool ok,
                                NodeOutput& out);
void on_link_closed(EngineState& st, const LinkId& link);
void finish_sync_ok(EngineState& st, NodeCore& core, const DestinationHash& peer,
                    const LinkId& link, std::uint64_t cursor, std::uint64_t transferred,
                    std::uint64_t bytes, NodeOutput& out);
// The caller closes the link.
void fail_sync(EngineState& st, const DestinationHash& peer, std::string_view word);

// Receiving side.
Bytes handle_offer_request(EngineState& st, NodeCore& core, const LinkId& link, ByteView data);
// 0xff (allowed), 0xf6 (throttled) or 0xf1 (no access); drops a throttle that has run out.
std::uint8_t check_offer_access(PeeringContext& ctx, const DestinationHash& peer,
                                std::uint64_t unix_now);
void note_inbound_sync(PeeringContext& ctx, const LinkId& link);
// The link's inbound transfer arrived whole or failed: its slot among the inbound syncs is free.
void end_inbound_sync(PeeringContext& ctx, const LinkId& link);
std::optional<DestinationHash> validated_peer(const PeeringContext& ctx, const LinkId& link);
void throttle_peer(PeeringContext& ctx, const DestinationHash& peer, std::uint64_t unix_now);

struct SyncTransfer {
    struct PlainUpload {};
    struct Rejected {};
    struct Batch {
        DestinationHash peer;
        std::vector<Bytes> messages;
        double timestamp = 0;
        std::uint64_t received = 0;
    };
    std::variant<PlainUpload, Rejected, Batch> value;
};
// `read`, when given, is `payload` as the stamp worker already read it, and is taken from.
SyncTransfer receive_sync_transfer(EngineState& st, NodeCore& core, const LinkId& link,
                                   const std::optional<DestinationHash>& validated,
                                   ByteView payload, vorlane_umbel::SyncPayload* read,
                                   std::uint64_t unix_now, NodeOutput& out);

}  // namespace pelmard
