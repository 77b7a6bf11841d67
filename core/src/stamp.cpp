#include "core/src/stamp.hpp"

#include <array>
#include <bit>

#include "core/src/crypto/hkdf_impl.hpp"
#include "core/src/crypto/sha256.hpp"
#include "core/src/msgpack.hpp"

namespace vorlane_core {

namespace {

crypto::Sha256Digest stamp_hash(ByteView workblock, ByteView stamp) {
    return crypto::sha256_concat({workblock, stamp});
}

}  // namespace

Bytes stamp_workblock(ByteView material, std::size_t expansions) {
    Bytes out(expansions * kStampWorkblockRound);
    Bytes index;
    index.reserve(9);
    for (std::size_t r = 0; r < expansions; ++r) {
        index.clear();
        msgpack::write_uint(index, r);
        auto salt = crypto::sha256_concat({material, index});
        crypto::hkdf_sha256(
            material, ByteView(salt), std::nullopt,
            MutByteView(out).subspan(r * kStampWorkblockRound, kStampWorkblockRound));
    }
    return out;
}

unsigned stamp_hash_value(const std::array<std::uint8_t, 32>& hash) {
    unsigned zeros = 0;
    for (std::uint8_t b : hash) {
        zeros += static_cast<unsigned>(std::countl_zero(b));
        if (b != 0) break;
    }
    return zeros;
}

bool stamp_hash_meets(const std::array<std::uint8_t, 32>& hash, unsigned cost) {
    if (cost == 0) return true;
    if (cost > kStampMaxCost) return false;
    // 2^(256 - cost): bit (256 - cost) counted from the least significant end.
    std::array<std::uint8_t, 32> target{};
    const unsigned bit = kStampMaxCost - cost;
    target[31 - bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
    return hash <= target;
}

unsigned stamp_value(ByteView workblock, ByteView stamp) {
    return stamp_hash_value(stamp_hash(workblock, stamp));
}

bool stamp_valid(ByteView stamp, unsigned cost, ByteView workblock) {
    // Both ends are settled without hashing.
    if (cost == 0 || cost > kStampMaxCost) return cost == 0;
    return stamp_hash_meets(stamp_hash(workblock, stamp), cost);
}

}  // namespace vorlane_core
