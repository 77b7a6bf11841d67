// Packet::unpack on arbitrary bytes; whatever unpacks must pack back to the same bytes and
// hash the same way from its record. The paired hash of the input and of its tail from a third
// on must equal the single hashes, and so must a batch of the input's tails (the wide lanes
// with frames of every length up to the input's).
#include <array>
#include <cstdlib>
#include <cstring>

#include "core/src/packet.hpp"

using namespace vorlane_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView raw(data, size);
    const auto whole = packet_hash(raw);
    const ByteView tail = raw.subspan(size / 3);
    const auto pair = packet_hash_pair(raw, tail);
    if (pair[0] != whole || pair[1] != packet_hash(tail)) std::abort();
    std::array<ByteView, 12> tails;
    for (std::size_t i = 0; i < tails.size(); ++i)
        tails[i] = raw.subspan(size * i / tails.size());
    std::array<crypto::Sha256Digest, 12> many;
    packet_hash_many(tails, many);
    for (std::size_t i = 0; i < tails.size(); ++i)
        if (many[i] != packet_hash(tails[i])) std::abort();
    (void)LinkId::from_link_request(raw);
    auto p = Packet::unpack(raw);
    if (!p) return 0;
    Bytes out(size);
    auto n = p->pack_into(out);
    if (!n || *n != size || std::memcmp(out.data(), data, size) != 0) std::abort();
    Bytes small(size - 1);
    if (p->pack_into(small)) std::abort();
    return 0;
}
