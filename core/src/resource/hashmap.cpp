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

std::uint32_t word_of(const MapHash& mh) {
    std::uint32_t w;
    std::memcpy(&w, mh.data(), sizeof w);
    return w;
}

// The message blocks of one map hash: whole blocks straight from the part, then one or two
// built here from the part's tail, the random hash and the padding.
struct MapHashBlocks {
    const std::uint8_t* whole = nullptr;
    std::size_t whole_blocks = 0;
    alignas(16) std::array<std::uint8_t, 128> tail{};
    std::size_t tail_blocks = 0;

    MapHashBlocks(ByteView part, const RandomHash& random_hash) {
        whole = part.data();
        whole_blocks = part.size() / 64;
        const std::size_t rest = part.size() % 64;
        if (rest != 0) std::memcpy(tail.data(), part.data() + whole_blocks * 64, rest);
        std::memcpy(tail.data() + rest, random_hash.data(), random_hash.size());
        tail[rest + random_hash.size()] = 0x80;
        tail_blocks = rest + random_hash.size() + 9 <= 64 ? 1 : 2;
        const std::uint64_t bits = (std::uint64_t{part.size()} + random_hash.size()) * 8;
        for (std::size_t i = 0; i < 8; ++i)
            tail[tail_blocks * 64 - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }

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
        if (!guard.admit(word_of(mh))) return std::nullopt;
        out.push_back(mh);
    }
    return out;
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
        run(blocks.tail.data(), blocks.tail_blocks);
        const MapHash mh = MapHashBlocks::of(h);
        admitted = guard.admit(word_of(mh));
        maps.push_back(mh);
    }
    crypto::sha256_blocks(data_chain, data.data() + data_done * 64, data_blocks - data_done);
    out.data_state = crypto::sha256_resume(data_chain, std::uint64_t{data_blocks} * 64);
    out.data_state.update(data.subspan(data_blocks * 64));
    if (admitted) out.map_hashes = std::move(maps);
    return out;
}

}  // namespace vorlane_core
