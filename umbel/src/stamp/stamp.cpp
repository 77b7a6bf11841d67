/*
 * Implements the streamed stamp checks and searches. A WorkblockHasher takes a workblock round by
 * round, then finalize_with or the core search works from copies of its state. search_streamed is
 * the shared core of generate_stamp_streamed and generate_peering_key, while stamp_valid_streamed
 * and stamp_value_streamed rebuild the hashed workblock on every call. Upload checking first tries
 * the data as one upload, then as a sync batch. For a batch it splits each long enough message
 * into body and trailing stamp and files the verdict under the body's transient id.
 */
#include "umbel/src/stamp/stamp.hpp"

#include <algorithm>

#include "core/src/crypto/sha256.hpp"
#include "umbel/src/propagation_node/transfer.hpp"

namespace vorlane_umbel {

namespace crypto = vorlane_core::crypto;

std::string_view to_string(StampError e) {
    switch (e) {
        case StampError::InvalidCost:
            return "stamp cost cannot be met";
        case StampError::Cancelled:
            return "stamp search cancelled";
    }
    // Reached only for a value outside the enumerators, which the switch does not cover.
    return "stamp error";
}

std::string_view debug_string(StampError e) {
    switch (e) {
        case StampError::InvalidCost:
            return "InvalidCost";
        case StampError::Cancelled:
            return "Cancelled";
    }
    return "StampError";
}

std::size_t WorkblockHasher::advance(ByteView material, std::size_t max_rounds) {
    // Clamped so the count never passes the total: with 1000 total, next 960 and max 64, end is
    // 960 + min(64, 40) = 1000. A complete hasher feeds nothing.
    const std::size_t end = next_round_ + std::min(max_rounds, total_rounds_ - next_round_);
    // Holds a single round, overwritten by each call, so memory stays at one round whatever the
    // total.
    std::array<std::uint8_t, vorlane_core::kStampWorkblockRound> round;
    const std::size_t start = next_round_;
    for (; next_round_ < end; ++next_round_) {
        vorlane_core::stamp_workblock_round(material, next_round_, round);
        state_.update(round);
    }
    return end - start;
}

crypto::Sha256Digest WorkblockHasher::finalize_with(const Stamp& stamp) const {
    // Hashing a copy leaves state_ untouched, which lets the method be const and serve stamp after
    // stamp. Before completion the digest covers only the rounds fed so far.
    crypto::Sha256 copy = state_;
    copy.update(stamp);
    return copy.finish();
}

namespace {

// The whole workblock fed `chunk` rounds at a time; false when `cancel` was raised at one of
// the looks between chunks.
bool feed_all(WorkblockHasher& hasher, ByteView material, std::size_t chunk,
              const std::atomic<bool>* cancel) {
    // A chunk of 0 would make advance feed nothing and the loop never end; raising it to 1 keeps
    // every pass moving.
    chunk = std::max<std::size_t>(chunk, 1);
    while (!hasher.complete()) {
        hasher.advance(material, chunk);
        // The flag is read after each chunk, so a flag raised during the last chunk still gives
        // false even though every round is in.
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return false;
    }
    return true;
}

WorkblockHasher hashed_workblock(ByteView material, std::size_t rounds, std::size_t chunk) {
    WorkblockHasher hasher(rounds);
    // No cancel flag is passed, so this always runs every round; the result is ignored.
    feed_all(hasher, material, chunk, nullptr);
    return hasher;
}

// The search of generate_stamp_streamed, with the value of what it found.
std::expected<FoundStamp, StampError> search_streamed(ByteView material, std::size_t rounds,
                                                      std::size_t chunk, unsigned cost,
                                                      const std::atomic<bool>& cancel,
                                                      vorlane_core::RandomSource& random) {
    // Checked before any work, so a stop raised before the call costs nothing.
    if (cancel.load(std::memory_order_relaxed)) return std::unexpected(StampError::Cancelled);
    // Judged against the core's search limit, not the kStampMaxCost limit that
    // stamp_valid_streamed checks against.
    if (cost > vorlane_core::kStampMaxSearchCost) return std::unexpected(StampError::InvalidCost);
    if (cost == 0) {
        // Any stamp will do; its value still needs the workblock, which only a caller that
        // asks for it pays for.
        FoundStamp found;
        // found.value is left as FoundStamp's default; generate_peering_key computes the real
        // value itself when it needs it.
        random.fill(found.stamp);
        return found;
    }
    WorkblockHasher hasher(rounds);
    if (!feed_all(hasher, material, chunk, &cancel)) return std::unexpected(StampError::Cancelled);
    // The search works from hasher.state() and reads cancel every chunk candidates; any empty
    // result is reported as Cancelled.
    auto found = vorlane_core::search_stamp(hasher.state(), cost, random, &cancel, chunk);
    if (!found) return std::unexpected(StampError::Cancelled);
    return *found;
}

}  // namespace

std::uint16_t stamp_value_streamed(ByteView material, std::size_t rounds, std::size_t chunk,
                                   const Stamp& stamp) {
    // The workblock is rebuilt on each call, so checking many stamps against one material repeats
    // every round.
    const auto digest = hashed_workblock(material, rounds, chunk).finalize_with(stamp);
    // A SHA-256 digest has at most 256 leading zero bits, which fits in 16 bits.
    return static_cast<std::uint16_t>(vorlane_core::stamp_hash_value(digest));
}

StampVerdict stamp_valid_streamed(ByteView material, std::size_t rounds, std::size_t chunk,
                                  unsigned cost, const Stamp& stamp) {
    // Accepted before any hashing, so the value is 0 and not the stamp's real value.
    if (cost == 0) return {true, 0};
    // Refused before hashing, so an unmeetable cost costs no workblock.
    if (cost > vorlane_core::kStampMaxCost) return {false, 0};
    const auto digest = hashed_workblock(material, rounds, chunk).finalize_with(stamp);
    if (!vorlane_core::stamp_hash_meets(digest, cost)) return {false, 0};
    return {true, static_cast<std::uint16_t>(vorlane_core::stamp_hash_value(digest))};
}

std::expected<Stamp, StampError> generate_stamp_streamed(ByteView material, std::size_t rounds,
                                                         std::size_t chunk, unsigned cost,
                                                         const std::atomic<bool>& cancel,
                                                         vorlane_core::RandomSource& random) {
    auto found = search_streamed(material, rounds, chunk, cost, cancel, random);
    if (!found) return std::unexpected(found.error());
    // The found value is dropped; only the stamp is returned.
    return found->stamp;
}

// ---------------------------------------------------------------------------------------------

namespace {

StampVerdict upload_verdict(std::uint8_t cost, bool want_value, const TransientId& id,
                            const Stamp& stamp) {
    // A positive cost takes the validity check, whose verdict carries the value whether or not
    // want_value is set.
    if (cost > 0)
        return stamp_valid_streamed(id.view(), kPropagationStampRounds, kStampChunk, cost, stamp);
    if (!want_value) return {true, 0};
    return {true, stamp_value_streamed(id.view(), kPropagationStampRounds, kStampChunk, stamp)};
}

}  // namespace

UploadStamps read_upload_stamps(ByteView data, std::uint8_t cost, bool want_value) {
    UploadStamps out;
    // Data that decodes as one upload is never tried as a batch: exactly one verdict, and no batch
    // in the result.
    if (auto upload = decode_upload(data)) {
        out.verdicts[upload->transient_id] =
            upload_verdict(cost, want_value, upload->transient_id, upload->stamp);
        return out;
    }
    auto payload = decode_sync_payload(data);
    // Data that reads as neither form gives no verdicts and no batch.
    if (!payload) return out;
    ReadSyncBatch batch{std::move(*payload), {}};
    batch.ids.reserve(batch.payload.messages.size());
    for (const Bytes& message : batch.payload.messages) {
        // A short entry gets an empty id so that ids stays index-aligned with payload.messages.
        if (message.size() <= kUploadBinMinExclusive) {
            batch.ids.emplace_back();
            continue;
        }
        // The last kPropagationStampSize bytes of a message are its stamp; the transient id is
        // computed from the body before them alone.
        const ByteView body(message.data(), message.size() - kPropagationStampSize);
        Stamp stamp;
        std::copy(message.end() - kPropagationStampSize, message.end(), stamp.begin());
        const TransientId id = transient_id(body);
        // A repeated id overwrites the earlier verdict, while ids records it at each position.
        out.verdicts[id] = upload_verdict(cost, want_value, id, stamp);
        batch.ids.push_back(id);
    }
    out.batch = std::move(batch);
    return out;
}

StampVerdicts stamp_verdicts(ByteView data, std::uint8_t cost, bool want_value) {
    // The batch that was read is discarded.
    return read_upload_stamps(data, cost, want_value).verdicts;
}

StampVerdict stamp_check(const StampVerdicts& verdicts, const TransientId& id) {
    auto it = verdicts.find(id);
    // An id with no recorded verdict gets the default one: not valid, value 0.
    return it == verdicts.end() ? StampVerdict{} : it->second;
}

StampVerdict stamp_check(std::uint8_t cost, bool want_value, const TransientId& id,
                         const Stamp& stamp) {
    return upload_verdict(cost, want_value, id, stamp);
}

// ---------------------------------------------------------------------------------------------

void generate_peering_key(std::stop_token stop, std::array<std::uint8_t, 32> material,
                          std::uint8_t cost,
                          vorlane_std::channel::OneShotSender<vorlane_std::PeeringKey> result) {
    // Starting from the token's state catches a stop requested before this line; the callback then
    // copies later requests into the flag the search reads.
    std::atomic<bool> cancel{stop.stop_requested()};
    std::stop_callback raise(stop, [&cancel] { cancel.store(true, std::memory_order_relaxed); });
    auto found = search_streamed(material, kPeeringKeyRounds, kStampChunk, cost, cancel,
                                 vorlane_core::secure_random());
    // On cancellation or an unmeetable cost, result leaves scope with nothing sent.
    if (!found) return;
    // For a positive cost the value comes from the search itself.
    std::uint16_t value = static_cast<std::uint16_t>(found->value);
    // A cost-0 key was taken without its workblock; its value still counts.
    if (cost == 0)
        value = stamp_value_streamed(material, kPeeringKeyRounds, kStampChunk, found->stamp);
    result.send(vorlane_std::PeeringKey{found->stamp, value});
}

}  // namespace vorlane_umbel
