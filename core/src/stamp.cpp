/*
 * Builds proof-of-work stamps and checks them. Material is expanded round by round into a
 * workblock. A stamp's hash is SHA-256 of the workblock followed by the stamp, and a stamp meets a
 * cost when that hash, read as a big-endian number, is at most 2^(256 - cost). generate_stamp
 * feeds the rounds that stamp_workblock concatenates into one digest, and search_stamp tries
 * random candidates on copies of that digest. A stamp found with n rounds therefore validates with
 * stamp_valid against stamp_workblock(material, n).
 */
#include "core/src/stamp.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "core/src/crypto/hkdf_impl.hpp"
#include "core/src/crypto/sha256.hpp"
#include "core/src/msgpack.hpp"

namespace vorlane_core {

namespace {

crypto::Sha256Digest stamp_hash(ByteView workblock, ByteView stamp) {
    return crypto::sha256_concat({workblock, stamp});
}

// 2^(256 - cost) as 32 big-endian bytes, for a cost of 1 to 256.
std::array<std::uint8_t, 32> stamp_target(unsigned cost) {
    std::array<std::uint8_t, 32> target{};
    const unsigned bit = kStampMaxCost - cost;
    // Cost 8 gives bit 248, so target[0] = 0x01 and every other byte is 0. Only hashes that start
    // with a zero byte, or that equal the target, meet it.
    target[31 - bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
    return target;
}

}  // namespace

void stamp_workblock_round(ByteView material, std::uint64_t round,
                           std::span<std::uint8_t, kStampWorkblockRound> out) {
    Bytes index;
    index.reserve(9);
    // The MessagePack-encoded round number (at most 9 bytes) salts each round differently through
    // SHA-256(material ‖ index).
    msgpack::write_uint(index, round);
    auto salt = crypto::sha256_concat({material, index});
    crypto::hkdf_sha256(material, ByteView(salt), std::nullopt, out);
}

Bytes stamp_workblock(ByteView material, std::size_t expansions) {
    Bytes out(expansions * kStampWorkblockRound);
    for (std::size_t r = 0; r < expansions; ++r)
        stamp_workblock_round(material, r,
                              std::span<std::uint8_t, kStampWorkblockRound>(
                                  out.data() + r * kStampWorkblockRound, kStampWorkblockRound));
    return out;
}

unsigned stamp_hash_value(const std::array<std::uint8_t, 32>& hash) {
    unsigned zeros = 0;
    // Each zero byte adds 8 to the count. The first non-zero byte adds its own leading zeros and
    // ends the count, and an all-zero hash gives 256.
    for (std::uint8_t b : hash) {
        zeros += static_cast<unsigned>(std::countl_zero(b));
        if (b != 0) break;
    }
    return zeros;
}

bool stamp_hash_meets(const std::array<std::uint8_t, 32>& hash, unsigned cost) {
    if (cost == 0) return true;
    if (cost > kStampMaxCost) return false;
    // std::array compares byte by byte from the front, which is numeric order for big-endian
    // bytes.
    return hash <= stamp_target(cost);
}

unsigned stamp_value(ByteView workblock, ByteView stamp) {
    return stamp_hash_value(stamp_hash(workblock, stamp));
}

bool stamp_valid(ByteView stamp, unsigned cost, ByteView workblock) {
    // Both ends are settled without hashing.
    if (cost == 0 || cost > kStampMaxCost) return cost == 0;
    return stamp_hash_meets(stamp_hash(workblock, stamp), cost);
}

std::optional<FoundStamp> search_stamp(const crypto::Sha256& workblock_state, unsigned cost,
                                       RandomSource& random, const std::atomic<bool>* cancel,
                                       std::size_t chunk) {
    if (cost > kStampMaxSearchCost) return std::nullopt;
    // A chunk of 0 would never equal the incremented counter, so it is raised to 1.
    chunk = std::max<std::size_t>(chunk, 1);
    auto cancelled = [cancel] {
        return cancel != nullptr && cancel->load(std::memory_order_relaxed);
    };
    // Cost 0 takes any hash: a target above every hash stands for 2^256.
    std::array<std::uint8_t, 32> target;
    if (cost == 0)
        target.fill(0xFF);
    else
        target = stamp_target(cost);
    // Candidates are drawn 64 at a time: a call into the secure source costs far more than the
    // 32 bytes it gives.
    constexpr std::size_t kBatch = 64;
    std::array<std::uint8_t, kBatch * 32> candidates;
    std::size_t next = kBatch;
    std::size_t since_look = 0;
    if (cancelled()) return std::nullopt;
    for (;;) {
        if (next == kBatch) {
            random.fill(candidates);
            next = 0;
        }
        const std::uint8_t* candidate = candidates.data() + 32 * next++;
        // Copying the state already fed with the workblock avoids rehashing the workblock for each
        // candidate.
        crypto::Sha256 state = workblock_state;
        state.update(ByteView(candidate, 32));
        const auto hash = state.finish();
        // This is the same comparison as stamp_hash_meets. With cost 0, the all-0xFF target
        // accepts the first candidate.
        if (std::memcmp(hash.data(), target.data(), hash.size()) <= 0) {
            FoundStamp found;
            std::memcpy(found.stamp.data(), candidate, 32);
            found.value = stamp_hash_value(hash);
            return found;
        }
        // The cancel flag is read before the search and after every chunk candidates, so a cancel
        // is seen within chunk hashes.
        if (++since_look == chunk) {
            since_look = 0;
            if (cancelled()) return std::nullopt;
        }
    }
}

std::string to_string(const StampCostError& e) {
    return fmt::format("stamp cost {} cannot be met", e.cost);
}

std::string debug_string(const StampCostError& e) {
    return fmt::format("InvalidCost({})", e.cost);
}

std::expected<FoundStamp, StampCostError> generate_stamp(ByteView material, unsigned cost,
                                                         std::size_t rounds, RandomSource& random) {
    if (cost > kStampMaxSearchCost) return std::unexpected(StampCostError{cost});
    // The workblock goes into the digest round by round; no search needs it whole.
    crypto::Sha256 state;
    std::array<std::uint8_t, kStampWorkblockRound> round;
    for (std::size_t r = 0; r < rounds; ++r) {
        stamp_workblock_round(material, r, round);
        state.update(round);
    }
    // The cost was checked above, so the search cannot refuse it, and this call passes no cancel
    // flag.
    return *search_stamp(state, cost, random);
}

}  // namespace vorlane_core
