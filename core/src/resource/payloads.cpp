/*
 * Reads part requests and hashmap updates, and writes hashmap updates in the layout
 * parse_hashmap_update reads back. Results are views into the payload and live only as long as it
 * does.
 */
#include "core/src/resource/payloads.hpp"

#include <algorithm>

#include "core/src/msgpack.hpp"

namespace vorlane_core {

MapHash PartRequestView::map_hash(std::size_t i) const {
    MapHash mh;
    // Map hash i starts at byte i*4 of the list, so i must be below count().
    std::copy_n(map_hashes.begin() + static_cast<std::ptrdiff_t>(i * 4), 4, mh.begin());
    return mh;
}

PartRequestParse parse_part_request(ByteView payload) {
    PartRequestParse out;
    if (payload.empty()) {
        out.fault = PartRequestFault::Empty;
        return out;
    }
    PartRequestView req;
    // Any first byte other than 0xFF is read as a plain request. The header is 1 + 4 + 32 bytes
    // with the flag and 1 + 32 without it.
    req.exhausted = payload[0] == kHashmapExhausted;
    const std::size_t header = req.exhausted ? 37 : 33;
    if (payload.size() < header) {
        out.fault = PartRequestFault::Truncated;
        return out;
    }
    std::size_t at = 1;
    if (req.exhausted) {
        std::copy_n(payload.begin() + 1, 4, req.last_map_hash.begin());
        at = 5;
    }
    req.hash = payload.subspan(at, 32);
    ByteView rest = payload.subspan(header);
    // A 43-byte plain request leaves 10 bytes after the header, and 8 of them are kept: two map
    // hashes.
    req.map_hashes = rest.first(rest.size() / 4 * 4);
    out.request = req;
    return out;
}

std::optional<HashmapUpdateView> parse_hashmap_update(ByteView payload) {
    // Byte 32 must be 0x92, a two-element MessagePack array.
    if (payload.size() < 33 || payload[32] != 0x92) return std::nullopt;
    std::size_t pos = 33;
    auto segment = msgpack::read_uint(payload, pos);
    if (!segment) return std::nullopt;
    auto bin = msgpack::read_bin(payload, pos);
    if (!bin) return std::nullopt;
    return HashmapUpdateView{payload.first(32), *segment, *bin};
}

Bytes build_hashmap_update(const Hash32& hash, std::uint64_t segment, ByteView map_hashes) {
    Bytes out;
    // The reserve covers the hash, the array byte, the longest uint and bin headers, and the data.
    out.reserve(32 + 1 + 9 + 5 + map_hashes.size());
    out.insert(out.end(), hash.begin(), hash.end());
    msgpack::write_array_len(out, 2);
    msgpack::write_uint(out, segment);
    msgpack::write_bin(out, map_hashes);
    return out;
}

}  // namespace vorlane_core
