/*
 * Carries a received resource from its advertisement to its proof. `accept` checks the advertised
 * sizes, builds the record and the first part request. `receive_part` matches each part to a slot
 * by its map hash, copies it into `stream` and, once `outstanding` reaches zero, ends the round,
 * resizes the window and builds the next request. `handle_hashmap_update` fills `part_hashes`
 * beyond the advertisement, and `poll_timeout` narrows the window and asks again when parts stop.
 * Every request comes from `build_request`, which resets the round counters, so rates are always
 * measured from the latest request. Once all parts are present, `assemble` decrypts, decompresses
 * and verifies the stream, after which `proof_payload` is available.
 */
#include "core/src/resource/incoming.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/src/crypto/sha256.hpp"
#include "core/src/crypto/token.hpp"
#include "core/src/crypto/token_in_place.hpp"
#include "core/src/log.hpp"
#include "core/src/resource/bz2.hpp"
#include "core/src/resource/payloads.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_core {

namespace {

constexpr std::string_view kIncomingTarget = "vorlane_core::resource::incoming";
// Parts past the window in which an arriving part is still recognised.
constexpr std::uint64_t kPartSearchSlack = 4;
// poll_timeout fails the transfer when the retry count reaches this value.
constexpr std::uint64_t kMaxRetries = 16;
// Thresholds in bytes per second for a whole round's rate, used by policies 1 and 2.
constexpr std::uint64_t kFastRoundRate = 6'251;
constexpr std::uint64_t kVerySlowRoundRate = 250;

// The first 4 bytes of the resource hash in hex, used to tag log events.
std::string rh_of(const Hash32& hash) {
    return to_hex(ByteView(hash.data(), 4));
}

}  // namespace

// Policies 1 and 2 grow the window by one each round and keep window_min trailing it by at most 3:
// from window 4 and min 2, the window goes to 5, then at 6 the gap of 4 lifts min to 3. Four fast
// rounds raise window_max to 75; two very slow rounds lower it to 4, but only if no round was ever
// fast.
void ReceiveWindow::round_complete(std::uint8_t policy, std::uint64_t rate,
                                   std::uint64_t round_rate) {
    round = sat_add(round, 1);
    if (policy != 0) {
        if (window < window_max) {
            ++window;
            if (sat_sub(window, window_min) > 3) ++window_min;
        }
        // Once four fast rounds are counted this branch is skipped, and since fast_rate_rounds is
        // then nonzero the slow branch can never count either.
        if (round_rate >= kFastRoundRate && fast_rate_rounds < 4) {
            if (++fast_rate_rounds == 4) window_max = 75;
        } else if (round_rate < kVerySlowRoundRate && fast_rate_rounds == 0 &&
                   very_slow_rate_rounds < 2) {
            // The window itself is left as it is: it only stops growing.
            if (++very_slow_rate_rounds == 2) window_max = 4;
        }
        return;
    }
    // Policy 0 grows only after window + 4 rounds without growth: at window 4 that takes 8
    // completed rounds.
    rounds_since_growth = sat_add(rounds_since_growth, 1);
    if (rounds_since_growth >= sat_add(window, 4)) {
        if (window < window_max) ++window;
        rounds_since_growth = 0;
    }
    // Bands by the first-part rate: above 50,000 opens the ceiling to 75; below 1,000 caps both
    // ceiling and window at 4; below 15,000 caps both at 10; 15,000 to 50,000 leaves them
    // unchanged.
    if (rate > 50'000) {
        window_max = 75;
    } else if (rate < 1'000) {
        window_max = 4;
        window = std::min<std::uint64_t>(window, 4);
    } else if (rate < 15'000) {
        window_max = 10;
        window = std::min<std::uint64_t>(window, 10);
    }
}

// max_step is taken before the window shrinks. From window 6 and window_max 10 the headroom is 4,
// so under policy 1 the result is window 5 and window_max 8. Policy 2 shrinks only the window.
void ReceiveWindow::narrow(std::uint8_t policy) {
    if (policy == 0 || window <= window_min) return;
    const std::uint64_t max_step = sat_sub(window_max, window) >= 4 ? 2 : 1;
    --window;
    if (policy == 1 && window_max > window_min) window_max = sat_sub(window_max, max_step);
}

void PartGaps::record(std::uint16_t gap) {
    // counter % 4 names the next slot. After 7 the counter drops back to 4, so values 4..7 mean
    // all slots are filled and the slot still cycles 0..3.
    gaps[counter % 4] = gap;
    counter = counter == 7 ? 4 : static_cast<std::uint8_t>(counter + 1);
}

// k must be between 1 and samples(). The newest sample sits at (counter − 1) % 4, and the + 4
// keeps the index from going negative. For k = 4 the index (k − 1) / 2 is 1, the lower of the two
// middle values; for k = 2 it is the smaller sample.
std::uint16_t PartGaps::lower_median(std::size_t k) const {
    std::array<std::uint16_t, 4> recent{};
    for (std::size_t i = 0; i < k; ++i)
        recent[i] = gaps[(counter + 4 - 1 - i) % 4];
    std::sort(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(k));
    return recent[(k - 1) / 2];
}

std::expected<AcceptedResource, ResourceError> IncomingResource::accept(
    const ResourceAdvertisement& adv, std::uint64_t link_mdu, std::uint64_t part_size,
    std::uint64_t now_ms, std::uint64_t max_transfer_size, std::uint8_t window_policy) {
    if (adv.transfer_size > max_transfer_size)
        return std::unexpected(ResourceErrorKind::ResourceTooLarge);
    // A zero segment count is taken as one, so data_size can never exceed one segment's plain
    // limit.
    if (adv.data_size > sat_mul(std::max<std::uint32_t>(adv.total_segments, 1), kMaxSegmentPlain))
        return std::unexpected(ResourceErrorKind::InvalidAdvertisement);
    if (part_size == 0) return std::unexpected(ResourceErrorKind::InvalidRequest);
    // The part count is the ceiling of the division: 1000 bytes in 464-byte parts gives 2 + 1 = 3.
    const std::uint64_t n = adv.transfer_size / part_size + (adv.transfer_size % part_size != 0);
    // The advertised num_parts may be smaller than the computed count but never larger. The record
    // always uses the computed count.
    if (n > std::numeric_limits<std::uint32_t>::max() || adv.num_parts > n)
        return std::unexpected(ResourceErrorKind::InvalidAdvertisement);

    AcceptedResource out;
    IncomingResource& r = out.resource;
    r.hash = adv.hash;
    r.original_hash = adv.original_hash;
    r.random_hash = adv.random_hash;
    r.transfer_size = adv.transfer_size;
    r.data_size = adv.data_size;
    r.segment_index = adv.segment_index;
    r.total_segments = adv.total_segments;
    r.request_id = adv.request_id;
    r.flags = adv.flags;
    r.num_parts = static_cast<std::uint32_t>(n);
    r.present.resize(n);
    r.part_hashes.resize(n);
    // Only whole 4-byte entries are read, and entries past the part count are ignored.
    const std::size_t known = std::min<std::size_t>(n, adv.hashmap.size() / 4);
    for (std::size_t i = 0; i < known; ++i) {
        r.part_hashes[i].known = 1;
        std::copy_n(adv.hashmap.begin() + static_cast<std::ptrdiff_t>(i * 4), 4,
                    r.part_hashes[i].map_hash.begin());
    }
    r.hashmap_height = known;
    r.last_activity_ms = now_ms;
    r.link_mdu = link_mdu;
    r.part_size = part_size;
    r.window_policy = window_policy;
    r.size_limit = max_transfer_size;
    r.state = ResourceState::Transferring;
    // build_request never reads last_request_ms. It is set right after because the caller sends
    // this request at once.
    out.request = r.build_request();
    r.last_request_ms = now_ms;
    return out;
}

// The request layout is a flag byte, then a 4-byte last map hash when the hashmap is exhausted,
// then the 32-byte resource hash, then the requested map hashes.
Bytes IncomingResource::build_request() {
    outstanding = 0;
    // consecutive_height advances only here, so parts stored since the last request move it only
    // at the next request.
    while (consecutive_height < num_parts && present[consecutive_height])
        ++consecutive_height;

    Bytes out;
    out.reserve(37 + 32 + 4 * window.window);
    // Room for the flag and the last map hash; the flag decides whether the hash stays.
    out.resize(5);
    out.insert(out.end(), hash.begin(), hash.end());
    bool exhausted = false;
    const std::uint64_t end =
        std::min<std::uint64_t>(num_parts, sat_add(consecutive_height, window.window));
    // Example: with consecutive_height 10 and window 4, part 11 present and part 13's hash
    // unknown, the request asks for parts 10 and 12, leaves outstanding at 2 and marks the hashmap
    // exhausted.
    for (std::uint64_t i = consecutive_height; i < end; ++i) {
        if (present[i]) continue;
        if (!part_hashes[i].known) {
            exhausted = true;
            break;
        }
        out.insert(out.end(), part_hashes[i].map_hash.begin(), part_hashes[i].map_hash.end());
        ++outstanding;
    }

    if (exhausted) {
        out[0] = kHashmapExhausted;
        // Stays all zero when no known entry can be named.
        MapHash last{};
        if (hashmap_height == 0) {
            VORLANE_LOG(kIncomingTarget, Warn, "REQ: HASHMAP_EXHAUSTED but hashmap_height=0!");
        } else if (const PartHashEntry& entry = part_hashes[hashmap_height - 1]; !entry.known) {
            VORLANE_LOG(kIncomingTarget, Warn, "REQ: HASHMAP_EXHAUSTED but last entry is None!");
        } else {
            last = entry.map_hash;
            VORLANE_LOG(kIncomingTarget, Debug,
                        "REQ: HASHMAP_EXHAUSTED, hashmap_height={}, "
                        "last_map_hash={:02x}{:02x}{:02x}{:02x}, outstanding={}, "
                        "consecutive_height={}, window={}",
                        hashmap_height, last[0], last[1], last[2], last[3], outstanding,
                        consecutive_height, window.window);
        }
        std::copy(last.begin(), last.end(), out.begin() + 1);
        // While this is set, the end of a round builds no request; the next one comes from
        // handle_hashmap_update or a timeout.
        waiting_for_hmu = true;
    } else {
        // A request that is not exhausted drops the 4 reserved bytes, leaving the flag, the hash
        // and the map hashes.
        out.erase(out.begin() + 1, out.begin() + 5);
        out[0] = 0x00;
        VORLANE_LOG(kIncomingTarget, Debug,
                    "REQ: NOT_EXHAUSTED, outstanding={}, consecutive_height={}, "
                    "hashmap_height={}, window={}",
                    outstanding, consecutive_height, hashmap_height, window.window);
    }
    // Each request opens a new round: the part and byte counts restart at zero.
    window.parts_this_round = 0;
    window.bytes_this_round = 0;
    return out;
}

PartOutcome IncomingResource::receive_part(ByteView part, std::uint64_t now_ms,
                                           std::optional<MapHash> map_hash) {
    if (state != ResourceState::Transferring) {
        VORLANE_EVENT(kIncomingTarget, "RESOURCE_PART_REJECT", log::kv("rh", rh_of(hash)),
                      log::kv("reason", "not_transferring"),
                      log::kv("status", debug_string(state)));
        return {};
    }
    const MapHash mh = map_hash ? *map_hash : resource_map_hash(part, random_hash);
    const std::uint64_t start = consecutive_height;
    // The search reaches kPartSearchSlack parts past the window. Parts already present are
    // skipped, so a repeat of a stored part finds no slot and is rejected.
    const std::uint64_t end = std::min<std::uint64_t>(
        num_parts, sat_add(consecutive_height, sat_add(window.window, kPartSearchSlack)));
    std::uint64_t i = start;
    for (; i < end; ++i) {
        if (!present[i] && part_hashes[i].known && part_hashes[i].map_hash == mh) break;
    }
    if (i >= end) {
        VORLANE_EVENT(kIncomingTarget, "RESOURCE_PART_REJECT", log::kv("rh", rh_of(hash)),
                      log::kv("reason", "no_matching_hash"), log::kv("mh", to_hex(mh)),
                      log::kv("consecutive", consecutive_height), log::kv("win_start", start),
                      log::kv("win_end", end));
        // A default PartOutcome has kind Rejected and changes nothing.
        return {};
    }

    const auto [at, len] = slot(i);
    if (part.size() != len) {
        // Every part but the last fills its slot exactly: this one was not cut from the
        // advertised stream.
        VORLANE_EVENT(kIncomingTarget, "RESOURCE_PART_REJECT", log::kv("rh", rh_of(hash)),
                      log::kv("reason", "wrong_length"), log::kv("idx", i),
                      log::kv("len", part.size()), log::kv("expected", len));
        return {};
    }
    // Growth example with transfer 1000 and part size 464: the first part reserves 464, the second
    // max(928, 928) = 928, and the third min(1000, max(1000, 1856)) = 1000.
    if (stream.size() < at + len) {
        // Doubling keeps the copies of a whole transfer within its size; a far-flung part
        // reserves no more than the window reaches.
        if (stream.capacity() < at + len)
            stream.reserve(std::min(
                transfer_size, std::max<std::uint64_t>(at + len, sat_mul(stream.capacity(), 2))));
        stream.resize(at + len);
    }
    std::memcpy(stream.data() + at, part.data(), len);
    present[i] = 1;
    ++parts_present;
    // Saturates because a part inside the slack can arrive without being in the last request.
    outstanding = sat_sub(outstanding, 1);
    last_activity_ms = now_ms;
    window.parts_this_round = sat_add(window.parts_this_round, 1);
    window.bytes_this_round = sat_add(window.bytes_this_round, part.size());
    const auto now32 = static_cast<std::uint32_t>(now_ms);
    if (last_part_ms) {
        // Unsigned 32-bit subtraction gives the right gap even when the low 32 bits of the clock
        // wrap between parts.
        const std::uint32_t gap = now32 - *last_part_ms;
        part_gaps.record(static_cast<std::uint16_t>(std::min<std::uint32_t>(gap, 65'535)));
    }
    last_part_ms = now32;
    retries = 0;
    VORLANE_EVENT(kIncomingTarget, "RESOURCE_PART_RX", log::kv("rh", rh_of(hash)),
                  log::kv("idx", i), log::kv("outstanding", outstanding),
                  log::kv("consecutive", consecutive_height));

    // Only the first part of a round measures rate, using the average part size. With 10,000 bytes
    // in 20 parts arriving 100 ms after the request, rate is 500 × 1000 / 100 = 5,000 bytes/s. The
    // now_ms check keeps the divisor above zero.
    if (last_request_ms && now_ms > *last_request_ms && window.parts_this_round == 1) {
        const std::uint64_t per_part = num_parts > 0 ? transfer_size / num_parts : part_size;
        rate = sat_mul(per_part, 1000) / (now_ms - *last_request_ms);
    }
    if (outstanding > 0) return {PartOutcome::Kind::Stored, {}};

    // Example: four 464-byte parts (1,856 bytes) in 200 ms give round_rate 9,280, which counts as
    // a fast round.
    const std::uint64_t t = last_request_ms ? sat_sub(now_ms, *last_request_ms) : 0;
    const std::uint64_t round_rate =
        sat_mul(window.bytes_this_round, 1000) / std::max<std::uint64_t>(t, 1);
    window.round_complete(window_policy, rate, round_rate);
    // Counts every missing part, not only the ones requested, so Complete means the whole resource
    // is present.
    const std::uint64_t absent = num_parts - parts_present;
    VORLANE_EVENT(kIncomingTarget, "RESOURCE_RW", log::kv("rh", rh_of(hash)),
                  log::kv("round", window.round), log::kv("window", window.window),
                  log::kv("wmax", window.window_max), log::kv("rate", rate),
                  log::kv("outst", absent), log::kv("t", t));
    if (absent == 0) {
        // The caller must call assemble next; no further parts are accepted in this state.
        state = ResourceState::Assembling;
        return {PartOutcome::Kind::Complete, {}};
    }
    if (waiting_for_hmu) {
        VORLANE_LOG(kIncomingTarget, Debug,
                    "Window complete but waiting_for_hmu=true, consecutive_height={}, "
                    "hashmap_height={}",
                    consecutive_height, hashmap_height);
        return {PartOutcome::Kind::Stored, {}};
    }
    Bytes request = build_request();
    last_request_ms = now_ms;
    return {PartOutcome::Kind::RequestNext, std::move(request)};
}

std::expected<Bytes, ResourceError> IncomingResource::handle_hashmap_update(std::uint64_t now_ms,
                                                                            ByteView payload) {
    // Any state other than Failed still takes the update.
    if (state == ResourceState::Failed) return std::unexpected(ResourceErrorKind::Cancelled);
    // The first 32 bytes must be this resource's hash.
    if (payload.size() < 32 || !std::equal(hash.begin(), hash.end(), payload.begin()))
        return std::unexpected(ResourceErrorKind::InvalidHashmap);
    const auto update = parse_hashmap_update(payload);
    if (!update) return std::unexpected(ResourceErrorKind::InvalidHashmap);
    // Keeps segment × 74 from overflowing.
    if (update->segment > std::numeric_limits<std::uint64_t>::max() / kHashmapSegmentLen) {
        VORLANE_LOG(kIncomingTarget, Warn,
                    "HMU rejected: segment={} does not fit the hashmap (seg_len={})",
                    update->segment, kHashmapSegmentLen);
        return std::unexpected(ResourceErrorKind::InvalidHashmap);
    }
    const std::uint64_t entries = update->map_hashes.size() / 4;
    VORLANE_LOG(kIncomingTarget, Debug,
                "HMU received: segment={}, seg_len={}, num_entries={}, hashmap_height_before={}",
                update->segment, kHashmapSegmentLen, entries, hashmap_height);
    const std::uint64_t base = update->segment * kHashmapSegmentLen;
    // An update whose segment lies past the last part adds nothing, but it still clears the wait
    // and produces a request. Example: segment 1 with 74 entries and 100 parts fills entries
    // 74..99, so 26 entries.
    if (base < num_parts) {
        const std::uint64_t count = std::min<std::uint64_t>(entries, num_parts - base);
        for (std::uint64_t k = 0; k < count; ++k) {
            PartHashEntry& entry = part_hashes[base + k];
            // Only newly known entries raise hashmap_height, so a repeated update is not counted
            // twice. Its hashes still overwrite the stored ones.
            if (!entry.known) ++hashmap_height;
            entry.known = 1;
            std::copy_n(update->map_hashes.begin() + static_cast<std::ptrdiff_t>(k * 4), 4,
                        entry.map_hash.begin());
        }
    }
    waiting_for_hmu = false;
    retries = 0;
    Bytes request = build_request();
    last_request_ms = now_ms;
    return request;
}

std::optional<Bytes> IncomingResource::request_again(const Hash32& resource_hash,
                                                     std::uint64_t now_ms) {
    // Answers only before any part has ever been stored, and only for this resource's hash.
    if (state != ResourceState::Transferring || last_part_ms || resource_hash != hash)
        return std::nullopt;
    Bytes request = build_request();
    // Restarts the timeout from now.
    last_activity_ms = now_ms;
    last_request_ms = now_ms;
    return request;
}

// The result is the largest of three estimates. a is the expected time for the outstanding parts:
// p is the per-part time implied by rate (capped at the RTT), times outstanding, times 4 before
// any part or 2 after, plus 250 and 500 per retry. b is window × part delay + path delay + RTT. g
// is window × the lower median of recent gaps, capped at 96·RTT + 78 s.
std::uint64_t IncomingResource::part_timeout(std::uint64_t rtt_ms, std::uint64_t part_delay_ms,
                                             std::uint64_t path_delay_ms) const {
    const std::uint64_t r = std::max<std::uint64_t>(rtt_ms, 1);
    std::uint64_t p = r;
    if (num_parts > 0 && rate > 0)
        p = std::min(r, (sat_mul(transfer_size, 1000) / num_parts) / rate);
    const std::uint64_t f = last_part_ms ? 2 : 4;
    const std::uint64_t a =
        sat_add(sat_add(sat_mul(sat_mul(p, std::max<std::uint64_t>(outstanding, 1)), f), 250),
                sat_mul(500, retries));
    const std::uint64_t b =
        sat_add(sat_add(sat_mul(window.window, part_delay_ms), path_delay_ms), r);
    std::uint64_t g = 0;
    if (const std::size_t samples = part_gaps.samples(); samples > 0) {
        const std::size_t k = static_cast<std::size_t>(
            std::min<std::uint64_t>({samples, std::max<std::uint64_t>(window.window, 1), 4}));
        g = std::min(sat_mul(window.window, part_gaps.lower_median(k)),
                     sat_add(sat_mul(96, r), 78'000));
    }
    return std::max({g, a, b});
}

std::optional<std::uint64_t> IncomingResource::next_deadline(std::uint64_t rtt_ms,
                                                             std::uint64_t part_delay_ms,
                                                             std::uint64_t path_delay_ms) const {
    if (state != ResourceState::Transferring) return std::nullopt;
    return sat_add(last_activity_ms, part_timeout(rtt_ms, part_delay_ms, path_delay_ms));
}

ResourceTimeoutAction IncomingResource::poll_timeout(std::uint64_t now_ms, std::uint64_t rtt_ms,
                                                     std::uint64_t part_delay_ms,
                                                     std::uint64_t path_delay_ms) {
    if (state != ResourceState::Transferring) return ResourceTimeoutAction::idle();
    // The deadline counts from the last activity, and a stored part, a request_again or an earlier
    // timeout each move it.
    if (sat_sub(now_ms, last_activity_ms) < part_timeout(rtt_ms, part_delay_ms, path_delay_ms))
        return ResourceTimeoutAction::idle();
    // Each retry also adds 500 ms to the next timeout through part_timeout.
    retries = sat_add(retries, 1);
    VORLANE_LOG(kIncomingTarget, Debug,
                "Resource timeout: retry={}/{}, waiting_for_hmu={}, consecutive_height={}, "
                "hashmap_height={}, outstanding={}",
                retries, kMaxRetries, waiting_for_hmu, consecutive_height, hashmap_height,
                outstanding);
    // The 16th consecutive timeout without a stored part or hashmap update fails the transfer.
    if (retries >= kMaxRetries) {
        state = ResourceState::Failed;
        return ResourceTimeoutAction::fail(ResourceErrorKind::Timeout);
    }
    // build_request below recounts outstanding and may set waiting_for_hmu again if the hashmap is
    // still exhausted.
    window.narrow(window_policy);
    last_activity_ms = now_ms;
    Bytes request = build_request();
    last_request_ms = now_ms;
    return ResourceTimeoutAction::send(std::move(request));
}

std::expected<AssembledResource, ResourceError> IncomingResource::assemble(
    const ResourceLinkParams& link) {
    if (state != ResourceState::Assembling)
        return std::unexpected(ResourceErrorKind::InvalidRequest);
    if (parts_present != num_parts || stream.size() != transfer_size)
        return std::unexpected(ResourceErrorKind::HashMismatch);

    // The parts leave the record whatever the outcome, so a later call fails the count check above
    // unless num_parts is 0.
    Bytes plain = std::move(stream);
    stream = Bytes();
    std::fill(present.begin(), present.end(), 0);
    parts_present = 0;

    // Needs a link key and at least a minimal token; otherwise CryptoError.
    if (!link.link_key || plain.size() < crypto::kTokenMinLength)
        return std::unexpected(ResourceErrorKind::CryptoError);
    // The encrypted flag is not consulted: a stream is always a token. It is decrypted where it
    // lies, so the plaintext starts behind the IV. Behind the IV: the random prefix, then the
    // (compressed) data. Data that is not compressed is hashed while the token is opened.
    constexpr std::size_t kPrefix = 4;
    crypto::Sha256 over_data;
    std::optional<std::size_t> n;
    if (flags.compressed)
        n = crypto::Token::decrypt_into(link.link_key->view(), plain,
                                        MutByteView(plain).subspan(crypto::kTokenIvLength));
    else
        n = crypto::open_token_in_place_hashing(link.link_key->view(), plain, kPrefix, over_data);
    if (!n) return std::unexpected(ResourceErrorKind::CryptoError);
    // A plaintext shorter than the random prefix holds no data.
    if (*n < kPrefix) return std::unexpected(ResourceErrorKind::HashMismatch);
    // Both bounds index the decrypted buffer, where the plaintext starts after the IV and the data
    // after the prefix.
    std::size_t from = crypto::kTokenIvLength + kPrefix;
    std::size_t to = crypto::kTokenIvLength + *n;
    if (flags.compressed) {
        // The output may reach neither the advertised data size nor the node's limit.
        auto d = bz2_decompress(ByteView(plain).subspan(from, to - from), data_size,
                                std::min(data_size, size_limit));
        if (!d) return std::unexpected(d.error());
        plain = std::move(*d);
        from = 0;
        to = plain.size();
        // Compressed data is hashed only once it is decompressed, so both paths hash the same
        // plain data.
        over_data.update(plain);
    }
    const ByteView data = ByteView(plain).subspan(from, to - from);

    // The resource hash and the proof hash the same data under different suffixes: the state
    // after the data serves both.
    crypto::Sha256 check = over_data;
    // The data is hashed once: a copy of the state adds random_hash to check the resource hash,
    // and the original adds hash for the proof. Metadata bytes are part of the hashed data.
    check.update(random_hash);
    if (check.finish() != hash) {
        state = ResourceState::Corrupt;
        return std::unexpected(ResourceErrorKind::HashMismatch);
    }
    over_data.update(hash);
    const Hash32 digest = over_data.finish();

    AssembledResource out;
    // Metadata appears only in the first segment, prefixed by a 3-byte big-endian length. Example:
    // a prefix of 00 00 05 takes 5 metadata bytes and moves from ahead by 8.
    if (flags.has_metadata && segment_index == 1) {
        if (data.size() < 3) return std::unexpected(ResourceErrorKind::HashMismatch);
        const std::size_t m =
            std::size_t{data[0]} << 16 | std::size_t{data[1]} << 8 | std::size_t{data[2]};
        // Written as a subtraction so the bound check cannot overflow; size is already at least 3.
        if (data.size() - 3 < m) return std::unexpected(ResourceErrorKind::HashMismatch);
        out.metadata = to_bytes(data.subspan(3, m));
        from += 3 + m;
    }
    // One move brings the data to the front of the buffer it was decrypted in.
    plain.erase(plain.begin() + static_cast<std::ptrdiff_t>(to), plain.end());
    plain.erase(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(from));
    out.data = std::move(plain);
    // Only a fully successful assembly yields a proof: data whose metadata doesn't fit was
    // not received as the sender meant it.
    proof = digest;
    state = ResourceState::Complete;
    return out;
}

// The payload is 64 bytes: the resource hash, then the proof.
std::expected<std::array<std::uint8_t, 64>, ResourceError> IncomingResource::proof_payload() const {
    if (!proof) return std::unexpected(ResourceErrorKind::InvalidRequest);
    std::array<std::uint8_t, 64> out;
    std::copy(hash.begin(), hash.end(), out.begin());
    std::copy(proof->begin(), proof->end(), out.begin() + 32);
    return out;
}

// k must be below num_parts so that at never passes transfer_size. Example: transfer 1000 and part
// size 464 give slot(2) = {928, 72}.
std::pair<std::uint64_t, std::uint64_t> IncomingResource::slot(std::uint64_t k) const {
    const std::uint64_t at = k * part_size;
    return {at, std::min(part_size, transfer_size - at)};
}

float IncomingResource::progress() const {
    // A resource with no parts counts as fully received.
    if (num_parts == 0) return 1.0f;
    return static_cast<float>(parts_present) / static_cast<float>(num_parts);
}

}  // namespace vorlane_core
