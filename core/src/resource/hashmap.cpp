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

std::optional<std::vector<MapHash>> build_resource_hashmap(ByteView stream, std::size_t part_size,
                                                           const RandomHash& random_hash) {
    const std::size_t chunk = std::max<std::size_t>(part_size, 1);
    std::vector<MapHash> out;
    out.reserve(stream.size() / chunk + 1);
    // The recent hashes as 32-bit words in a ring, compared with a flat scan the compiler can
    // vectorise: 224 compares per part cost less than any set's bookkeeping.
    std::array<std::uint32_t, kCollisionGuardSpan - 1> recent{};
    std::size_t filled = 0, next = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const ByteView part = stream.subspan(at, std::min(chunk, stream.size() - at));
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
