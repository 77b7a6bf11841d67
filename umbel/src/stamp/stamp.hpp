// Proof-of-work stamps of the Umbel layer, over the core's workblock and search.
//
// A stamp is checked against a workblock of some hundred kilobytes (1000 rounds of 256 bytes
// for a message, 25 for a peering key). The streamed forms here feed each round to a SHA-256
// state as it is made and never hold the workblock: one state then serves every stamp that is
// checked or tried against it, each from a copy. The long computations are plain loops that
// look at their cancel flag after every chunk of rounds or candidates.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/crypto/sha256.hpp"
#include "core/src/display.hpp"
#include "core/src/random.hpp"
#include "core/src/stamp.hpp"
#include "std/src/channel/oneshot.hpp"
#include "std/src/file_peer_store.hpp"
#include "umbel/src/ids.hpp"
#include "umbel/src/propagation_node/transfer.hpp"

namespace vorlane_umbel {

using vorlane_core::Bytes;
using vorlane_core::ByteView;
using vorlane_core::FoundStamp;
using vorlane_core::Stamp;

// Rounds of the workblock of a message's propagation stamp (material: its transient id).
inline constexpr std::size_t kPropagationStampRounds = 1000;
// Rounds of the workblock of a peering key (material: the two nodes' identity hashes).
inline constexpr std::size_t kPeeringKeyRounds = 25;
// Rounds or candidates between two looks at a cancel flag; every caller uses it.
inline constexpr std::size_t kStampChunk = 64;

enum class StampError : std::uint8_t {
    // The cost is one no search could meet.
    InvalidCost,
    // The cancel flag was raised.
    Cancelled,
};
std::string_view to_string(StampError e);
std::string_view debug_string(StampError e);

struct StampVerdict {
    bool valid = false;
    // The stamp's leading zero bits: meaningful when valid, 0 when no value was asked for.
    std::uint16_t value = 0;

    friend bool operator==(const StampVerdict&, const StampVerdict&) = default;
};

// A SHA-256 state fed a workblock round by round. The workblock's bytes are not kept; once all
// rounds are in, `finalize_with` gives the digest of workblock and stamp for any number of
// stamps without changing the hasher.
class WorkblockHasher {
public:
    explicit WorkblockHasher(std::size_t total_rounds) : total_rounds_(total_rounds) {}

    // Feeds the next rounds of `material`'s workblock, at most `max_rounds` of them, up to the
    // total; returns how many it fed. The material must be the same on every call.
    std::size_t advance(ByteView material, std::size_t max_rounds);
    // SHA-256 of the workblock fed so far followed by `stamp`.
    vorlane_core::crypto::Sha256Digest finalize_with(const Stamp& stamp) const;

    std::size_t next_round() const { return next_round_; }
    std::size_t total_rounds() const { return total_rounds_; }
    bool complete() const { return next_round_ == total_rounds_; }
    // The state after the rounds fed so far, for a search to copy per candidate.
    const vorlane_core::crypto::Sha256& state() const { return state_; }

private:
    vorlane_core::crypto::Sha256 state_;
    std::size_t next_round_ = 0;
    std::size_t total_rounds_;
};

// The leading zero bits of the stamp's digest over `material`'s workblock of `rounds` rounds,
// fed `chunk` rounds at a time.
std::uint16_t stamp_value_streamed(ByteView material, std::size_t rounds, std::size_t chunk,
                                   const Stamp& stamp);

// Valid when the digest is at most 2^(256 - cost), with the digest's value; cost 0 is valid
// with value 0 without any hashing, and a cost above 256 is never valid.
StampVerdict stamp_valid_streamed(ByteView material, std::size_t rounds, std::size_t chunk,
                                  unsigned cost, const Stamp& stamp);

// A stamp that is valid at `cost`. `cancel` is read before any work and after every `chunk`
// rounds of the workblock and every `chunk` candidates: raised, the search ends with
// Cancelled. InvalidCost for a cost above 254, which no search could meet. Cost 0 takes the
// first 32 bytes drawn, without a workblock.
std::expected<Stamp, StampError> generate_stamp_streamed(ByteView material, std::size_t rounds,
                                                         std::size_t chunk, unsigned cost,
                                                         const std::atomic<bool>& cancel,
                                                         vorlane_core::RandomSource& random);

// The search over a whole workblock, with no cancellation (the discovery announces of the host
// layer call the same one): a cost above 254 is refused with the cost, before any work.
using vorlane_core::generate_stamp;
using vorlane_core::StampCostError;

// ---------------------------------------------------------------------------------------------
// Upload stamps.

// The verdicts on the stamps of one upload, by transient id.
using StampVerdicts = std::unordered_map<TransientId, StampVerdict>;

// The verdict on every stamp of an upload (`data`: one message) or a sync batch (several):
// with `cost` above 0 the stamp's validity at that cost; with cost 0 valid, with the stamp's
// value when `want_value` is set and 0 otherwise. Data that reads as one upload gets exactly one
// verdict, filed under its message's transient id: the intake takes the message's id from it. A
// batch entry of 144 bytes or fewer gets no verdict, and data that reads as neither form gives
// none at all. A repeated transient id keeps the last verdict.
StampVerdicts stamp_verdicts(ByteView data, std::uint8_t cost, bool want_value);

// A sync batch as the stamp check read it, so that its reader need not read it again: the
// payload, and beside each of its messages the transient id its verdict is filed under (none for
// an entry of 144 bytes or fewer).
struct ReadSyncBatch {
    SyncPayload payload;
    std::vector<std::optional<TransientId>> ids;
};
struct UploadStamps {
    StampVerdicts verdicts;
    // When the data reads as a sync batch and not as one upload.
    std::optional<ReadSyncBatch> batch;
};
// As stamp_verdicts, with the batch it read.
UploadStamps read_upload_stamps(ByteView data, std::uint8_t cost, bool want_value);

// The verdict recorded for `id`; not valid when none was.
StampVerdict stamp_check(const StampVerdicts& verdicts, const TransientId& id);
// The verdict computed here, for an upload that did not go through the stamp worker.
StampVerdict stamp_check(std::uint8_t cost, bool want_value, const TransientId& id,
                         const Stamp& stamp);

// ---------------------------------------------------------------------------------------------
// Peering keys.

// The body of a peering-key mining thread: mines a stamp at `cost` over the 25-round workblock
// of `material` and sends it with its value on `result`. When `stop` is requested the search
// ends within one chunk and nothing is sent; nor is anything for a cost no search could meet.
// Either way the channel closes when the thread ends. The stop token comes first so that
// `std::jthread(generate_peering_key, material, cost, std::move(tx))` runs it, and dropping
// that thread stops it.
void generate_peering_key(std::stop_token stop, std::array<std::uint8_t, 32> material,
                          std::uint8_t cost,
                          vorlane_std::channel::OneShotSender<vorlane_std::PeeringKey> result);

}  // namespace vorlane_umbel

VORLANE_DISPLAY_FORMATTER(vorlane_umbel::StampError);
