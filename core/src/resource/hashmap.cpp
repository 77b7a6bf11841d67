#include "core/src/resource/hashmap.hpp"

#include "core/src/resource/hashmap_alongside.hpp"

#include <algorithm>
#include <cstring>

#include "core/src/crypto/sha256.hpp"
#include "core/src/crypto/sha256_pair.hpp"

namespace vorlane_core {

namespace {

// The recent hashes as 32-bit words in a ring, compared with a flat scan the compiler can
// vectorise: 224 compares per part cost less than any set's bookkeeping.
class CollisionGuard {
public:
    // False when `word` equals one of the recent ones.
    bool admit(std::uint32_t word) {
        const auto end = recent_.begin() + static_cast<std::ptrdiff_t>(filled_);
        if (std::find(recent_.begin(), end, word) != end) return false;
        recent_[next_] = word;
        next_ = (next_ + 1) % recent_.size();
        filled_ = std::min(filled_ + 1, recent_.size());
        return true;
    }

private:
    std::array<std::uint32_t, kCollisionGuardSpan - 1> recent_{};
    std::size_t filled_ = 0, next_ = 0;
};

// The message blocks of one map hash: whole blocks straight from the part, then one or two
// closing blocks with the part's tail and the random hash.
struct MapHashBlocks {
    const std::uint8_t* whole = nullptr;
    std::size_t whole_blocks = 0;
    crypto::Sha256Tail tail;

    MapHashBlocks(ByteView part, const RandomHash& random_hash)
        : whole(part.data()),
          whole_blocks(part.size() / 64),
          tail(part.subspan(whole_blocks * 64), ByteView(random_hash), whole_blocks * 64) {}

    static MapHash of(const crypto::Sha256Chain& h) {
        return MapHash{static_cast<std::uint8_t>(h[0] >> 24), static_cast<std::uint8_t>(h[0] >> 16),
                       static_cast<std::uint8_t>(h[0] >> 8), static_cast<std::uint8_t>(h[0])};
    }
};

}  // namespace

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
    CollisionGuard guard;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const ByteView part = stream.subspan(at, std::min(chunk, stream.size() - at));
        const MapHash mh = resource_map_hash(part, random_hash);
        if (!guard.admit(map_hash_word(mh))) return std::nullopt;
        out.push_back(mh);
    }
    return out;
}

bool resource_hashmap_admissible(const std::vector<MapHash>& map_hashes) {
    CollisionGuard guard;
    return std::all_of(map_hashes.begin(), map_hashes.end(),
                       [&](const MapHash& mh) { return guard.admit(map_hash_word(mh)); });
}

HashmapAndData build_resource_hashmap_alongside(ByteView stream, std::size_t part_size,
                                                const RandomHash& random_hash, ByteView data) {
    HashmapAndData out;
    const std::size_t chunk = std::max<std::size_t>(part_size, 1);
    std::vector<MapHash> maps;
    maps.reserve(stream.size() / chunk + 1);
    CollisionGuard guard;
    bool admitted = true;

    // The data's whole blocks run in the second lane while they last; its tail is finished
    // through the ordinary state.
    crypto::Sha256Chain data_chain = crypto::kSha256Initial;
    const std::size_t data_blocks = data.size() / 64;
    std::size_t data_done = 0;
    for (std::size_t at = 0; at < stream.size() && admitted; at += chunk) {
        const ByteView part = stream.subspan(at, std::min(chunk, stream.size() - at));
        const MapHashBlocks blocks(part, random_hash);
        crypto::Sha256Chain h = crypto::kSha256Initial;
        auto run = [&](const std::uint8_t* p, std::size_t n) {
            const std::size_t paired = std::min(n, data_blocks - data_done);
            if (paired != 0)
                crypto::sha256_blocks_pair(h, p, data_chain, data.data() + data_done * 64, paired);
            crypto::sha256_blocks(h, p + paired * 64, n - paired);
            data_done += paired;
        };
        run(blocks.whole, blocks.whole_blocks);
        run(blocks.tail.bytes.data(), blocks.tail.blocks);
        const MapHash mh = MapHashBlocks::of(h);
        admitted = guard.admit(map_hash_word(mh));
        maps.push_back(mh);
    }
    crypto::sha256_blocks(data_chain, data.data() + data_done * 64, data_blocks - data_done);
    out.data_state = crypto::sha256_resume(data_chain, std::uint64_t{data_blocks} * 64);
    out.data_state.update(data.subspan(data_blocks * 64));
    if (admitted) out.map_hashes = std::move(maps);
    return out;
}

}  // namespace vorlane_core
