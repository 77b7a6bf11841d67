// The packet codec: the in-memory `Packet`, its wire form and the packet hash that names a
// packet everywhere (duplicate filter, receipts, proofs, path requests).
//
// Wire layout: flags, hops, [transport id 16 when header type 2], destination hash 16,
// context, payload. No length field and no checksum. Interface access codes are removed
// before unpack and added after pack; the codec only carries the IFAC flag bit through.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/src/bytes.hpp"
#include "core/src/crypto/sha256.hpp"
#include "core/src/display.hpp"

namespace vorlane_core {

inline constexpr std::size_t kMtu = 500;
inline constexpr std::size_t kHeader1Size = 19;
inline constexpr std::size_t kHeader2Size = 35;
// The most payload a packet of the MTU carries (with the short header): a received packet kept
// for delivery never needs the heap.
inline constexpr std::size_t kInlinePayloadCapacity = kMtu - kHeader1Size;  // 481

enum class HeaderType : std::uint8_t { Header1 = 0, Header2 = 1 };
enum class TransportType : std::uint8_t { Broadcast = 0, Transport = 1 };
enum class DestinationType : std::uint8_t { Single = 0, Group = 1, Plain = 2, Link = 3 };
enum class PacketType : std::uint8_t { Data = 0, Announce = 1, LinkRequest = 2, Proof = 3 };

// One enumerator per context byte; any other byte (0x0F-0xF9) is an unknown context that
// holds its raw value and packs back to it.
enum class PacketContext : std::uint8_t {
    None = 0x00,
    Resource = 0x01,
    ResourceAdv = 0x02,
    ResourceReq = 0x03,
    ResourceHmu = 0x04,
    ResourcePrf = 0x05,
    ResourceIcl = 0x06,
    ResourceRcl = 0x07,
    CacheRequest = 0x08,
    Request = 0x09,
    Response = 0x0A,
    PathResponse = 0x0B,
    Command = 0x0C,
    CommandStatus = 0x0D,
    Channel = 0x0E,
    Keepalive = 0xFA,
    LinkIdentify = 0xFB,
    LinkClose = 0xFC,
    LinkProof = 0xFD,
    Lrrtt = 0xFE,
    Lrproof = 0xFF,
};

constexpr bool is_unknown(PacketContext c) {
    auto b = static_cast<std::uint8_t>(c);
    return b >= 0x0F && b <= 0xF9;
}
// The enumerator name; "Unknown(N)" with the byte in decimal for an unknown context.
std::string debug_string(PacketContext c);
std::string_view debug_string(PacketType t);
std::string_view debug_string(DestinationType t);

enum class PacketError {
    TooShort,
    TooLong,
    InvalidFlags,
    PayloadTooLarge,
};

std::string_view to_string(PacketError e);
std::string_view debug_string(PacketError e);

// A payload held inline (up to 481 bytes, the most a 500-byte packet can carry) or in an
// owned heap buffer; or, on the inbound path only, borrowed from the received frame. The
// inline buffer is left uninitialised until used: making a packet writes none of its bytes.
class PacketPayload {
public:
    PacketPayload() noexcept {}
    // Heap form.
    explicit PacketPayload(Bytes heap) noexcept : heap_(std::move(heap)) {}
    // Inline form; PayloadTooLarge above 481 bytes.
    static std::expected<PacketPayload, PacketError> inline_copy(ByteView bytes);
    // Makes this payload a view of bytes owned elsewhere, which must outlive it. Copying or
    // moving a borrowed payload makes an owned copy (inline when it fits, else on the heap),
    // so a packet passed on from where it was decoded never refers to the decoder's input.
    // `header_before` bytes in front of the view belong to the same frame and outlive it too.
    void borrow(ByteView bytes, std::size_t header_before = 0) noexcept;
    // Bytes of the received frame readable in front of a borrowed payload; 0 otherwise.
    std::size_t frame_header() const { return form_ == Form::Borrowed ? header_before_ : 0; }

    PacketPayload(const PacketPayload& other) { take_copy(other); }
    PacketPayload(PacketPayload&& other) noexcept { take(std::move(other)); }
    PacketPayload& operator=(const PacketPayload& other) {
        if (this != &other) take_copy(other);
        return *this;
    }
    PacketPayload& operator=(PacketPayload&& other) noexcept {
        if (this != &other) take(std::move(other));
        return *this;
    }

    ByteView bytes() const {
        switch (form_) {
            case Form::Inline:
                return ByteView(buf_.data(), len_);
            case Form::Borrowed:
                return ByteView(borrowed_, len_);
            case Form::Heap:
                break;
        }
        return heap_;
    }
    std::size_t size() const { return bytes().size(); }
    bool is_inline() const { return form_ == Form::Inline; }
    bool is_borrowed() const { return form_ == Form::Borrowed; }

private:
    enum class Form : std::uint8_t { Heap, Inline, Borrowed };

    // Becomes an owned copy of `other`'s bytes (the inline form when they fit and are not
    // already on the heap); `take` moves a heap buffer instead of copying it.
    void take_copy(const PacketPayload& other);
    void take(PacketPayload&& other) noexcept;
    void set_inline(ByteView bytes) noexcept;

    Bytes heap_;
    const std::uint8_t* borrowed_ = nullptr;
    // Bytes in use of the inline buffer, or of the borrowed ones.
    std::size_t len_ = 0;
    Form form_ = Form::Heap;
    std::uint8_t header_before_ = 0;
    std::array<std::uint8_t, kInlinePayloadCapacity> buf_;
};

struct Packet {
    bool ifac_flag = false;
    HeaderType header_type = HeaderType::Header1;
    bool context_flag = false;
    TransportType transport_type = TransportType::Broadcast;
    DestinationType destination_type = DestinationType::Single;
    PacketType packet_type = PacketType::Data;
    std::uint8_t hops = 0;
    // Written on the wire only with header type 2.
    std::optional<TransportId> transport_id;
    DestinationHash destination_hash;
    PacketContext context = PacketContext::None;
    PacketPayload payload_data;

    static std::expected<Packet, PacketError> unpack(ByteView raw);
    // As unpack, into `out`, with the payload borrowed from `raw` (see PacketPayload::borrow):
    // the inbound path decides most packets on their header and hash without copying the
    // payload, into a packet it declared without clearing its 500 bytes.
    static std::expected<void, PacketError> unpack_borrowed(ByteView raw, Packet& out);
    // Writes the wire form into the front of `buf` (callers pass a 500-byte buffer).
    std::expected<std::size_t, PacketError> pack_into(MutByteView buf) const;
    // Packs into a new buffer of exactly the wire length. A packet that still borrows its
    // payload from a received frame (a forwarded one) copies that frame once and rewrites its
    // header in the copy.
    std::expected<Bytes, PacketError> pack() const;
    // For a packet that borrows its payload from `frame`, the whole received buffer, and keeps
    // the frame's header length: writes its header over the frame's own, which makes `frame`
    // the packet's wire form without a copy. The payload bytes are not touched. False, and
    // `frame` as it was, for any other packet.
    bool rewrite_header_in(Bytes& frame) const;

    ByteView payload() const { return payload_data.bytes(); }
    std::uint8_t flags_byte() const;
    std::size_t header_size() const {
        return header_type == HeaderType::Header2 ? kHeader2Size : kHeader1Size;
    }

    // A proof: header 1, broadcast, Single, hops 0, context None, a copy of `payload`.
    static Packet new_proof(const DestinationHash& destination, ByteView payload);
};

// One byte of the low four flag bits, then the packet from its destination hash on (after
// the transport id when there is one); empty for input too short to hold that.
Bytes packet_hashable_part(ByteView raw);
// Where the hashed tail starts in `raw` (after the hops byte and any transport id); absent
// for input too short to hold one.
std::optional<std::size_t> packet_hashed_offset(ByteView raw);
// SHA-256 of the hashable part. Hops, transport id and the upper four flag bits never
// change it.
crypto::Sha256Digest packet_hash(ByteView raw);
// packet_hash of two frames. Where the processor runs two SHA-256 computations side by side
// this costs about 1.45 times one hash instead of two; the digests are those of two
// packet_hash calls either way.
std::array<crypto::Sha256Digest, 2> packet_hash_pair(ByteView a, ByteView b);
// packet_hash of every frame, into `out` (at least as long). Where the processor has wide
// vectors, batches of nine or more frames are hashed sixteen at a time, at well under half the
// cost of single hashes.
void packet_hash_many(std::span<const ByteView> frames, std::span<crypto::Sha256Digest> out);
Hash16 packet_truncated_hash(ByteView raw);

}  // namespace vorlane_core

VORLANE_DISPLAY_FORMATTER(vorlane_core::PacketError);
