#include "core/src/packet.hpp"

#include "core/src/crypto/sha256_multi.hpp"
#include "core/src/crypto/sha256_pair.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorlane_core {

std::string debug_string(PacketContext c) {
    switch (c) {
        case PacketContext::None:
            return "None";
        case PacketContext::Resource:
            return "Resource";
        case PacketContext::ResourceAdv:
            return "ResourceAdv";
        case PacketContext::ResourceReq:
            return "ResourceReq";
        case PacketContext::ResourceHmu:
            return "ResourceHmu";
        case PacketContext::ResourcePrf:
            return "ResourcePrf";
        case PacketContext::ResourceIcl:
            return "ResourceIcl";
        case PacketContext::ResourceRcl:
            return "ResourceRcl";
        case PacketContext::CacheRequest:
            return "CacheRequest";
        case PacketContext::Request:
            return "Request";
        case PacketContext::Response:
            return "Response";
        case PacketContext::PathResponse:
            return "PathResponse";
        case PacketContext::Command:
            return "Command";
        case PacketContext::CommandStatus:
            return "CommandStatus";
        case PacketContext::Channel:
            return "Channel";
        case PacketContext::Keepalive:
            return "Keepalive";
        case PacketContext::LinkIdentify:
            return "LinkIdentify";
        case PacketContext::LinkClose:
            return "LinkClose";
        case PacketContext::LinkProof:
            return "LinkProof";
        case PacketContext::Lrrtt:
            return "Lrrtt";
        case PacketContext::Lrproof:
            return "Lrproof";
    }
    return "Unknown(" + std::to_string(static_cast<unsigned>(c)) + ")";
}

std::string_view debug_string(PacketType t) {
    static constexpr std::array<std::string_view, 4> kNames{"Data", "Announce", "LinkRequest",
                                                            "Proof"};
    return kNames[static_cast<std::size_t>(t) & 3];
}

std::string_view debug_string(DestinationType t) {
    static constexpr std::array<std::string_view, 4> kNames{"Single", "Group", "Plain", "Link"};
    return kNames[static_cast<std::size_t>(t) & 3];
}

std::string_view to_string(PacketError e) {
    switch (e) {
        case PacketError::TooShort:
            return "packet too short";
        case PacketError::TooLong:
            return "packet too long";
        case PacketError::InvalidFlags:
            return "invalid flags byte";
        case PacketError::PayloadTooLarge:
            return "payload too large";
    }
    return "";
}

std::string_view debug_string(PacketError e) {
    switch (e) {
        case PacketError::TooShort:
            return "TooShort";
        case PacketError::TooLong:
            return "TooLong";
        case PacketError::InvalidFlags:
            return "InvalidFlags";
        case PacketError::PayloadTooLarge:
            return "PayloadTooLarge";
    }
    return "";
}

std::expected<PacketPayload, PacketError> PacketPayload::inline_copy(ByteView bytes) {
    if (bytes.size() > kInlinePayloadCapacity) return std::unexpected(PacketError::PayloadTooLarge);
    PacketPayload p;
    p.set_inline(bytes);
    return p;
}

void PacketPayload::set_inline(ByteView bytes) noexcept {
    if (!bytes.empty()) std::memmove(buf_.data(), bytes.data(), bytes.size());
    len_ = bytes.size();
    form_ = Form::Inline;
    Bytes().swap(heap_);
}

void PacketPayload::borrow(ByteView bytes, std::size_t header_before) noexcept {
    borrowed_ = bytes.data();
    len_ = bytes.size();
    form_ = Form::Borrowed;
    header_before_ = static_cast<std::uint8_t>(std::min<std::size_t>(header_before, 255));
    Bytes().swap(heap_);
}

void PacketPayload::take_copy(const PacketPayload& other) {
    const ByteView bytes = other.bytes();
    if (other.form_ == Form::Heap || bytes.size() > kInlinePayloadCapacity) {
        heap_.assign(bytes.begin(), bytes.end());
        form_ = Form::Heap;
        len_ = 0;
    } else {
        set_inline(bytes);
    }
}

void PacketPayload::take(PacketPayload&& other) noexcept {
    if (other.form_ == Form::Heap) {
        heap_ = std::move(other.heap_);
        form_ = Form::Heap;
        len_ = 0;
    } else {
        // A heap copy of an oversized borrowed payload may fail to allocate; that ends the
        // program, as any other allocation failure does.
        take_copy(other);
    }
}

namespace {

// Every header field of `raw` into `p` (all of them, whatever `p` held); gives the offset of
// the payload.
std::expected<std::size_t, PacketError> unpack_header(ByteView raw, Packet& p) {
    const std::size_t n = raw.size();
    if (n <= 18) return std::unexpected(PacketError::TooShort);
    const std::uint8_t flags = raw[0];
    p.ifac_flag = (flags & 0x80) != 0;
    p.header_type = (flags & 0x40) ? HeaderType::Header2 : HeaderType::Header1;
    p.context_flag = (flags & 0x20) != 0;
    p.transport_type = (flags & 0x10) ? TransportType::Transport : TransportType::Broadcast;
    p.destination_type = static_cast<DestinationType>((flags >> 2) & 0x03);
    p.packet_type = static_cast<PacketType>(flags & 0x03);
    p.hops = raw[1];
    std::size_t at = 2;
    p.transport_id.reset();
    if (p.header_type == HeaderType::Header2) {
        if (n < kHeader2Size) return std::unexpected(PacketError::TooShort);
        p.transport_id = TransportId::from_prefix(raw.subspan(2));
        at = 18;
    }
    p.destination_hash = *DestinationHash::from_prefix(raw.subspan(at));
    at += 16;
    p.context = static_cast<PacketContext>(raw[at]);
    return at + 1;
}

}  // namespace

std::expected<Packet, PacketError> Packet::unpack(ByteView raw) {
    Packet p;
    auto at = unpack_header(raw, p);
    if (!at) return std::unexpected(at.error());
    p.payload_data = PacketPayload(to_bytes(raw.subspan(*at)));
    return p;
}

std::expected<void, PacketError> Packet::unpack_borrowed(ByteView raw, Packet& out) {
    auto at = unpack_header(raw, out);
    if (!at) return std::unexpected(at.error());
    out.payload_data.borrow(raw.subspan(*at), *at);
    return {};
}

std::uint8_t Packet::flags_byte() const {
    return static_cast<std::uint8_t>(
        (ifac_flag ? 0x80 : 0) | (static_cast<unsigned>(header_type) << 6) |
        (context_flag ? 0x20 : 0) | (static_cast<unsigned>(transport_type) << 4) |
        (static_cast<unsigned>(destination_type) << 2) | static_cast<unsigned>(packet_type));
}

namespace {

// The header_size() bytes in front of the payload; the transport id must be present when the
// header type asks for one.
void write_header(const Packet& p, std::uint8_t* out) {
    out[0] = p.flags_byte();
    out[1] = p.hops;
    std::size_t at = 2;
    if (p.header_type == HeaderType::Header2) {
        std::memcpy(out + at, p.transport_id->data(), 16);
        at += 16;
    }
    std::memcpy(out + at, p.destination_hash.data(), 16);
    out[at + 16] = static_cast<std::uint8_t>(p.context);
}

}  // namespace

std::expected<std::size_t, PacketError> Packet::pack_into(MutByteView buf) const {
    ByteView body = payload();
    const std::size_t header = header_size();
    if (buf.size() < body.size() + header) return std::unexpected(PacketError::TooShort);
    if (header_type == HeaderType::Header2 && !transport_id)
        return std::unexpected(PacketError::InvalidFlags);
    write_header(*this, buf.data());
    if (!body.empty()) std::memcpy(buf.data() + header, body.data(), body.size());
    return header + body.size();
}

std::expected<Bytes, PacketError> Packet::pack() const {
    const ByteView body = payload();
    const std::size_t header = header_size();
    if (payload_data.frame_header() >= header) {
        // The received frame with its header rewritten: the payload comes along in the one
        // copy, and the header fields are written over the frame's own.
        if (header_type == HeaderType::Header2 && !transport_id)
            return std::unexpected(PacketError::InvalidFlags);
        Bytes out(body.data() - header, body.data() + body.size());
        write_header(*this, out.data());
        return out;
    }
    Bytes out(header + body.size());
    auto n = pack_into(out);
    if (!n) return std::unexpected(n.error());
    return out;
}

bool Packet::rewrite_header_in(Bytes& frame) const {
    const ByteView body = payload();
    const std::size_t header = header_size();
    if (payload_data.frame_header() != header || frame.size() < header ||
        body.data() != frame.data() + header || body.size() != frame.size() - header)
        return false;
    if (header_type == HeaderType::Header2 && !transport_id) return false;
    write_header(*this, frame.data());
    return true;
}

Packet Packet::new_proof(const DestinationHash& destination, ByteView payload) {
    Packet p;
    p.packet_type = PacketType::Proof;
    p.destination_hash = destination;
    p.payload_data = PacketPayload(to_bytes(payload));
    return p;
}

std::optional<std::size_t> packet_hashed_offset(ByteView raw) {
    if (raw.size() < 2) return std::nullopt;
    if (raw[0] & 0x40) {
        if (raw.size() < 18) return std::nullopt;
        return 18;
    }
    return 2;
}

Bytes packet_hashable_part(ByteView raw) {
    auto at = packet_hashed_offset(raw);
    if (!at) return {};
    Bytes out;
    out.reserve(1 + raw.size() - *at);
    out.push_back(raw[0] & 0x0F);
    out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(*at), raw.end());
    return out;
}

namespace {

// The first SHA-256 block of a hashable part whose tail (at `tail`) holds 63 bytes or more:
// the low flag bits, then 63 bytes of the tail. It is written in the 16-byte pieces the hash
// reads it in, each copied from the byte before the tail on (the hop count at least), and
// the flag byte goes into its piece before that is written: a read of a piece that two
// writes built waits for both to reach the cache, which costs as much as a fifth of the hash.
void first_block(const std::uint8_t* tail, std::uint8_t low, std::uint8_t* out) {
    const std::uint8_t* from = tail - 1;
    for (std::size_t i = 16; i < 64; i += 16)
        std::memcpy(out + i, from + i, 16);
#if defined(__SSE2__)
    __m128i piece = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    piece = _mm_or_si128(_mm_andnot_si128(_mm_cvtsi32_si128(0xFF), piece), _mm_cvtsi32_si128(low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), piece);
#else
    std::memcpy(out, from, 16);
    out[0] = low;
#endif
}

// SHA-256 of the low flag bits and `tail_len` bytes of the packet from `at` (at least 2).
crypto::Sha256Digest hash_of_hashable(ByteView raw, std::size_t at, std::size_t tail_len) {
    const ByteView tail = raw.subspan(at, tail_len);
    const std::uint8_t low = raw[0] & 0x0F;
    if (tail.size() < 63) return crypto::sha256_concat({ByteView(&low, 1), tail});
    // The first block assembled, so the hash runs on whole blocks of the input from there
    // instead of refilling its own buffer.
    std::array<std::uint8_t, 64> first;
    first_block(tail.data(), low, first.data());
    return crypto::sha256_concat({ByteView(first), tail.subspan(63)});
}

// A hashable part cut into the 64-byte blocks SHA-256 runs on, padding included: an
// assembled first block, the whole blocks that follow read in place from the frame, and one
// or two closing blocks with the rest and the padding.
class HashBlocks {
public:
    HashBlocks(ByteView raw, std::size_t at)
        : HashBlocks(raw.subspan(at), static_cast<std::uint8_t>(raw[0] & 0x0F)) {}
    HashBlocks(const HashBlocks&) = delete;
    HashBlocks& operator=(const HashBlocks&) = delete;

    std::size_t blocks() const { return first_blocks_ + middle_blocks_ + last_.blocks; }

    // Block `j` and how many blocks follow it contiguously in memory (itself included).
    std::pair<const std::uint8_t*, std::size_t> run(std::size_t j) const {
        if (j < first_blocks_) return {first_.data(), 1};
        j -= first_blocks_;
        if (j < middle_blocks_) return {middle_ + 64 * j, middle_blocks_ - j};
        j -= middle_blocks_;
        return {last_.bytes.data() + 64 * j, last_.blocks - j};
    }

    // Runs blocks `from` to the end into `h`, one lane.
    void finish(crypto::Sha256Chain& h, std::size_t from) const {
        for (std::size_t j = from; j < blocks();) {
            const auto [p, n] = run(j);
            crypto::sha256_blocks(h, p, n);
            j += n;
        }
    }

private:
    // A tail of 63 bytes or more starts with an assembled first block; a shorter one goes
    // whole, after the flag bits, into the closing blocks.
    HashBlocks(ByteView tail, std::uint8_t low)
        : first_blocks_(tail.size() >= 63 ? 1 : 0),
          middle_(first_blocks_ != 0 ? tail.data() + 63 : nullptr),
          middle_blocks_(first_blocks_ != 0 ? (tail.size() - 63) / 64 : 0),
          last_(first_blocks_ != 0 ? tail.subspan(63 + 64 * middle_blocks_) : ByteView(&low, 1),
                first_blocks_ != 0 ? ByteView() : tail, 64 * (first_blocks_ + middle_blocks_)) {
        if (first_blocks_ != 0) first_block(tail.data(), low, first_.data());
    }

    alignas(16) std::array<std::uint8_t, 64> first_;
    std::size_t first_blocks_;
    const std::uint8_t* middle_;
    std::size_t middle_blocks_;
    crypto::Sha256Tail last_;
};

}  // namespace

crypto::Sha256Digest packet_hash(ByteView raw) {
    auto at = packet_hashed_offset(raw);
    if (!at) return crypto::sha256({});
    return hash_of_hashable(raw, *at, raw.size() - *at);
}

std::array<crypto::Sha256Digest, 2> packet_hash_pair(ByteView a, ByteView b) {
    const auto at_a = packet_hashed_offset(a);
    const auto at_b = packet_hashed_offset(b);
    if (!at_a || !at_b || !crypto::sha256_pair_native()) return {packet_hash(a), packet_hash(b)};
    const HashBlocks ba(a, *at_a);
    const HashBlocks bb(b, *at_b);
    crypto::Sha256Chain ha = crypto::kSha256Initial;
    crypto::Sha256Chain hb = crypto::kSha256Initial;
    // Side by side while both have blocks, over runs contiguous in both; the longer one ends
    // alone.
    const std::size_t common = std::min(ba.blocks(), bb.blocks());
    for (std::size_t j = 0; j < common;) {
        const auto [pa, na] = ba.run(j);
        const auto [pb, nb] = bb.run(j);
        const std::size_t n = std::min({na, nb, common - j});
        crypto::sha256_blocks_pair(ha, pa, hb, pb, n);
        j += n;
    }
    ba.finish(ha, common);
    bb.finish(hb, common);
    return {crypto::sha256_digest(ha), crypto::sha256_digest(hb)};
}

void packet_hash_many(std::span<const ByteView> frames, std::span<crypto::Sha256Digest> out) {
    // Sixteen lanes cost about as much as nine frames hashed two at a time: fewer frames than
    // that go in pairs. A frame far longer than its neighbours would keep their lanes idle
    // while it finishes, so it is hashed on its own.
    constexpr std::size_t kWideFrom = 9;
    constexpr std::size_t kWideMaxBytes = 1024;
    std::size_t i = 0;
    if (crypto::sha256_multi_native()) {
        std::array<crypto::Sha256ByteThen, crypto::kSha256Lanes> messages;
        std::array<std::size_t, crypto::kSha256Lanes> index;
        std::array<crypto::Sha256Digest, crypto::kSha256Lanes> digests;
        while (frames.size() - i >= kWideFrom) {
            std::size_t lanes = 0;
            for (; i < frames.size() && lanes < crypto::kSha256Lanes; ++i) {
                const auto at = packet_hashed_offset(frames[i]);
                if (!at || frames[i].size() - *at > kWideMaxBytes) {
                    out[i] = packet_hash(frames[i]);
                    continue;
                }
                messages[lanes] = {static_cast<std::uint8_t>(frames[i][0] & 0x0F),
                                   frames[i].subspan(*at)};
                index[lanes++] = i;
            }
            crypto::sha256_byte_then_multi(std::span(messages).first(lanes), digests);
            for (std::size_t l = 0; l < lanes; ++l)
                out[index[l]] = digests[l];
        }
    }
    for (; i + 1 < frames.size(); i += 2) {
        const auto [a, b] = packet_hash_pair(frames[i], frames[i + 1]);
        out[i] = a;
        out[i + 1] = b;
    }
    if (i < frames.size()) out[i] = packet_hash(frames[i]);
}

Hash16 packet_truncated_hash(ByteView raw) {
    auto full = packet_hash(raw);
    Hash16 out;
    std::copy_n(full.begin(), 16, out.begin());
    return out;
}

LinkId LinkId::from_link_request(ByteView raw) {
    LinkId id;
    auto at = packet_hashed_offset(raw);
    const crypto::Sha256Digest d =
        at ? hash_of_hashable(raw, *at, std::min<std::size_t>(raw.size() - *at, 81))
           : crypto::sha256({});
    std::copy_n(d.begin(), 16, id.bytes.begin());
    return id;
}

}  // namespace vorlane_core
