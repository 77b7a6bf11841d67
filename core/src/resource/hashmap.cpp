#include "core/src/resource/hashmap.hpp"

#include <algorithm>
#include <cstring>

#include "core/src/crypto/sha256.hpp"

namespace vorlane_core {

MapHash resource_map_hash(ByteView part, const RandomHash& random_hash) {
    auto digest = crypto::sha256_concat({part, ByteView(random_hash)});
    MapHash out;
    std::memcpy(out.data(), digest.data(), out.size());
    return out;
}

std::optional<std::vector<MapHash>> build_resource_hashmap(std::span<const Bytes> parts,
                                                           const RandomHash& random_hash) {
    std::vector<MapHash> out;
    out.reserve(parts.size());
    // The recent hashes as 32-bit words in a ring, compared with a flat scan the compiler can
    // vectorise: 224 compares per part cost less than any set's bookkeeping.
    std::array<std::uint32_t, kCollisionGuardSpan - 1> recent{};
    std::size_t filled = 0, next = 0;
    for (const Bytes& part : parts) {
        MapHash mh = resource_map_hash(part, random_hash);
        std::uint32_t word;
        std::memcpy(&word, mh.data(), sizeof word);
        if (std::find(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(filled), word) !=
            recent.begin() + static_cast<std::ptrdiff_t>(filled))
            return std::nullopt;
        recent[next] = word;
        next = (next + 1) % recent.size();
        filled = std::min(filled + 1, recent.size());
        out.push_back(mh);
    }
    return out;
}

}  // namespace vorlane_core
