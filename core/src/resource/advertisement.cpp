/*
 * Encodes and decodes a resource advertisement as a MessagePack map. Key headers, map header and
 * fixed-size hashes are written by hand, and integers, nil and variable binaries go through the
 * msgpack helpers. pack always emits the same eleven keys in one order. unpack walks the entries,
 * sends known one-letter keys to read_value, skips the rest, and marks each key it meets as a bit
 * in `seen`.
 */
#include "core/src/resource/advertisement.hpp"

#include <algorithm>
#include <limits>

#include "core/src/msgpack.hpp"

namespace vorlane_core {

std::uint8_t ResourceFlags::to_byte() const {
    // Each bool becomes 0 or 1 and shifts into its bit: encrypted and split set give 0b101, which
    // is 5.
    return static_cast<std::uint8_t>(encrypted | compressed << 1 | split << 2 | is_request << 3 |
                                     is_response << 4 | has_metadata << 5);
}

ResourceFlags ResourceFlags::from_byte(std::uint8_t b) {
    return ResourceFlags{(b & 0x01) != 0, (b & 0x02) != 0, (b & 0x04) != 0,
                         (b & 0x08) != 0, (b & 0x10) != 0, (b & 0x20) != 0};
}

namespace {

void write_key(Bytes& out, char key) {
    out.push_back(0xA1);
    out.push_back(static_cast<std::uint8_t>(key));
}

// MessagePack bin 8 header (0xC4) with a length byte of 32, then the 32 hash bytes.
void write_bin32(Bytes& out, const Hash32& h) {
    out.push_back(0xC4);
    out.push_back(0x20);
    out.insert(out.end(), h.begin(), h.end());
}

// Every key the map must hold, as a bit each.
enum KeyBit : std::uint16_t {
    kT = 1 << 0,
    kD = 1 << 1,
    kN = 1 << 2,
    kH = 1 << 3,
    kR = 1 << 4,
    kO = 1 << 5,
    kI = 1 << 6,
    kL = 1 << 7,
    kQ = 1 << 8,
    kF = 1 << 9,
    kM = 1 << 10,
    // Bits 0 to 10 all set (0x7FF); unpack compares `seen` against it to require every key.
    kAllKeys = (1 << 11) - 1,
};

bool read_u64(ByteView in, std::size_t& pos, std::uint64_t& out) {
    auto v = msgpack::read_uint(in, pos);
    if (!v) return false;
    out = *v;
    return true;
}

bool read_u32(ByteView in, std::size_t& pos, std::uint32_t& out) {
    auto v = msgpack::read_uint(in, pos);
    // Values past 32 bits are refused rather than truncated, so an n, i or l of 2^32 makes the
    // advertisement invalid.
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(*v);
    return true;
}

template <std::size_t N>
bool read_fixed_bin(ByteView in, std::size_t& pos, std::array<std::uint8_t, N>& out) {
    auto v = msgpack::read_bin(in, pos);
    if (!v || v->size() != N) return false;
    std::copy(v->begin(), v->end(), out.begin());
    return true;
}

// Reads the value of one known key into `adv`; false when it has the wrong form.
bool read_value(char key, ByteView in, std::size_t& pos, ResourceAdvertisement& adv,
                std::uint16_t& seen) {
    switch (key) {
        case 't':
            seen |= kT;
            return read_u64(in, pos, adv.transfer_size);
        case 'd':
            seen |= kD;
            return read_u64(in, pos, adv.data_size);
        case 'n':
            seen |= kN;
            return read_u32(in, pos, adv.num_parts);
        case 'i':
            seen |= kI;
            return read_u32(in, pos, adv.segment_index);
        case 'l':
            seen |= kL;
            return read_u32(in, pos, adv.total_segments);
        case 'f': {
            auto v = msgpack::read_uint(in, pos);
            if (!v) return false;
            // Only the low byte is kept: a value of 0x121 gives 0x21, which sets encrypted and
            // has_metadata.
            adv.flags = ResourceFlags::from_byte(static_cast<std::uint8_t>(*v & 0xFF));
            seen |= kF;
            return true;
        }
        case 'h':
            seen |= kH;
            return read_fixed_bin(in, pos, adv.hash);
        case 'o':
            seen |= kO;
            return read_fixed_bin(in, pos, adv.original_hash);
        case 'r':
            seen |= kR;
            return read_fixed_bin(in, pos, adv.random_hash);
        case 'm': {
            auto v = msgpack::read_bin(in, pos);
            if (!v) return false;
            adv.hashmap.assign(v->begin(), v->end());
            seen |= kM;
            return true;
        }
        case 'q': {
            seen |= kQ;
            // 0xC0 is MessagePack nil and clears request_id, while a binary, even an empty one,
            // sets it.
            if (pos < in.size() && in[pos] == 0xC0) {
                ++pos;
                adv.request_id.reset();
                return true;
            }
            auto v = msgpack::read_bin(in, pos);
            if (!v) return false;
            adv.request_id = to_bytes(*v);
            return true;
        }
        default:
            return false;
    }
}

bool is_known_key(char c) {
    switch (c) {
        case 't':
        case 'd':
        case 'n':
        case 'h':
        case 'r':
        case 'o':
        case 'i':
        case 'l':
        case 'q':
        case 'f':
        case 'm':
            return true;
        default:
            return false;
    }
}

}  // namespace

Bytes ResourceAdvertisement::pack() const {
    Bytes out;
    out.reserve(hashmap.size() + 134 + (request_id ? request_id->size() : 0));
    // 0x8B is a MessagePack fixmap of 11 entries, matching the eleven keys written below and
    // kAllKeys.
    out.push_back(0x8B);
    write_key(out, 't');
    msgpack::write_uint(out, transfer_size);
    write_key(out, 'd');
    msgpack::write_uint(out, data_size);
    write_key(out, 'n');
    msgpack::write_uint(out, num_parts);
    write_key(out, 'h');
    write_bin32(out, hash);
    write_key(out, 'r');
    // The length 4 is written as a constant; unpack accepts r only when its length equals
    // random_hash's size.
    out.push_back(0xC4);
    out.push_back(0x04);
    out.insert(out.end(), random_hash.begin(), random_hash.end());
    write_key(out, 'o');
    write_bin32(out, original_hash);
    write_key(out, 'i');
    msgpack::write_uint(out, segment_index);
    write_key(out, 'l');
    msgpack::write_uint(out, total_segments);
    write_key(out, 'q');
    if (request_id)
        msgpack::write_bin(out, *request_id);
    else
        msgpack::write_nil(out);
    write_key(out, 'f');
    msgpack::write_uint(out, flags.to_byte());
    write_key(out, 'm');
    msgpack::write_bin(out, hashmap);
    return out;
}

std::expected<ResourceAdvertisement, ResourceError> ResourceAdvertisement::unpack(ByteView in) {
    const auto invalid = std::unexpected(ResourceError(ResourceErrorKind::InvalidAdvertisement));
    // Only fixmap headers 0x81 to 0x8F pass, so the map holds 1 to 15 entries; an empty map or a
    // map16/map32 header is invalid.
    if (in.empty() || in[0] < 0x81 || in[0] > 0x8F) return invalid;
    const std::size_t entries = in[0] & 0x0F;
    std::size_t pos = 1;
    ResourceAdvertisement adv;
    std::uint16_t seen = 0;
    for (std::size_t e = 0; e < entries; ++e) {
        auto key = msgpack::read_str(in, pos);
        if (!key) return invalid;
        // Longer keys and unknown letters are skipped along with their values; a key that is not a
        // string fails read_str.
        if (key->size() == 1 && is_known_key(static_cast<char>((*key)[0]))) {
            if (!read_value(static_cast<char>((*key)[0]), in, pos, adv, seen)) return invalid;
        } else if (!msgpack::skip_value(in, pos, msgpack::kMaxDepth)) {
            return invalid;
        }
    }
    // A missing key leaves its bit clear, so a map with ten of the eleven keys plus one unknown
    // key still fails here.
    if (seen != kAllKeys) return invalid;
    return adv;
}

}  // namespace vorlane_core
