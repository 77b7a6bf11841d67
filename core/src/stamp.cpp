#include "core/src/stamp.hpp"

#include <array>
#include <bit>

#include "core/src/crypto/hkdf_impl.hpp"
#include "core/src/crypto/sha256.hpp"

namespace vorlane_core {

namespace {

// An unsigned integer in its smallest MessagePack form; returns the length used.
std::size_t pack_uint(std::uint64_t v, std::array<std::uint8_t, 9>& out) {
    auto big_endian = [&](std::uint8_t marker, std::size_t width) {
        out[0] = marker;
        for (std::size_t i = 0; i < width; ++i)
            out[1 + i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
        return 1 + width;
    };
    if (v <= 0x7F) {
        out[0] = static_cast<std::uint8_t>(v);
        return 1;
    }
    if (v <= 0xFF) return big_endian(0xCC, 1);
    if (v <= 0xFFFF) return big_endian(0xCD, 2);
    if (v <= 0xFFFFFFFF) return big_endian(0xCE, 4);
    return big_endian(0xCF, 8);
}

crypto::Sha256Digest stamp_hash(ByteView workblock, ByteView stamp) {
    return crypto::sha256_concat({workblock, stamp});
}

}  // namespace

Bytes stamp_workblock(ByteView material, std::size_t expansions) {
    Bytes out(expansions * kStampWorkblockRound);
    std::array<std::uint8_t, 9> index{};
    for (std::size_t r = 0; r < expansions; ++r) {
        std::size_t len = pack_uint(r, index);
        auto salt = crypto::sha256_concat({material, ByteView(index.data(), len)});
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
