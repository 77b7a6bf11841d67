// Packets on an established link, and the receiving side of link encryption.
#include <bit>
#include <cmath>
#include <cstring>

#include "core/src/crypto/token.hpp"
#include "core/src/link/link.hpp"
#include "core/src/log.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_core {

namespace {

constexpr const char* kLinkTarget = "vorlane_core::link";

// Destination type Link, header type 1, broadcast; bit 5 marks a context other than None.
constexpr std::uint8_t kDataFlags = 0x0C;
constexpr std::uint8_t kContextFlag = 0x20;

// The single keepalive payload byte tells which side of the link sent it.
constexpr std::uint8_t kKeepaliveFromInitiator = 0xFF;
constexpr std::uint8_t kKeepaliveFromResponder = 0xFE;
// The MessagePack float 64 marker that leads the RTT plaintext.
constexpr std::uint8_t kRttMarker = 0xCB;
// One marker byte followed by the eight bytes of a double.
constexpr std::size_t kRttPlaintextSize = 9;

// With kDataFlags 0x0C, a non-None context gives 0x2C, and None leaves 0x0C.
std::uint8_t with_context_flag(std::uint8_t flags, PacketContext context) {
    return context == PacketContext::None ? flags : flags | kContextFlag;
}

bool active(LinkState s) {
    return s == LinkState::Active;
}

// Keepalive and close packets are also allowed while Stale, so a quiet link can still be probed or
// torn down; data, proofs and RTT need Active.
bool active_or_stale(LinkState s) {
    return s == LinkState::Active || s == LinkState::Stale;
}

}  // namespace

// Byte 1 is always zero, the link id starts at index 2 and the context sits at index 18. The
// payload region after kHeader1Size stays zero-filled until the caller writes into it.
Bytes Link::packet(std::uint8_t flags, PacketContext context, std::size_t payload_len) const {
    Bytes out(kHeader1Size + payload_len);
    out[0] = flags;
    out[1] = 0;
    std::memcpy(out.data() + 2, link_id.data(), LinkId::size);
    out[18] = static_cast<std::uint8_t>(context);
    return out;
}

// A fresh IV is drawn from rng for each packet. The body is sized with crypto::token_length, so
// the token fills it exactly and the returned length needs no trim. With no token yet (no derived
// key), the result is InvalidState.
std::expected<Bytes, LinkError> Link::encrypted_packet(std::uint8_t flags, PacketContext context,
                                                       ByteView plaintext,
                                                       RandomSource& rng) const {
    if (!token_) return std::unexpected(LinkErrorKind::InvalidState);
    const auto iv = rng.bytes<crypto::kTokenIvLength>();
    Bytes out = packet(flags, context, crypto::token_length(plaintext.size()));
    auto n = token_->encrypt(iv, plaintext, MutByteView(out).subspan(kHeader1Size));
    if (!n) return std::unexpected(n.error());
    return out;
}

// Sets the context flag bit whenever the context is not None, so the receiver sees that byte 18
// carries a context.
std::expected<Bytes, LinkError> Link::build_encrypted_packet(ByteView plaintext,
                                                             PacketContext context,
                                                             RandomSource& rng) const {
    if (!active(state)) return std::unexpected(LinkErrorKind::InvalidState);
    return encrypted_packet(with_context_flag(kDataFlags, context), context, plaintext, rng);
}

// The payload is copied as is, unencrypted, behind the header.
std::expected<Bytes, LinkError> Link::build_data_packet(ByteView payload,
                                                        PacketContext context) const {
    if (!active(state)) return std::unexpected(LinkErrorKind::InvalidState);
    Bytes out = packet(with_context_flag(kDataFlags, context), context, payload.size());
    std::copy(payload.begin(), payload.end(), out.begin() + kHeader1Size);
    return out;
}

std::expected<Bytes, LinkError> Link::build_proof_packet(ByteView payload,
                                                         PacketContext context) const {
    if (!active(state)) return std::unexpected(LinkErrorKind::InvalidState);
    Bytes out = packet(with_context_flag(kLinkProofFlags, context), context, payload.size());
    std::copy(payload.begin(), payload.end(), out.begin() + kHeader1Size);
    return out;
}

// The payload is the hash followed by a signature over that hash, the layout that
// validate_packet_proof checks on the receiving side.
std::expected<Bytes, LinkError> Link::build_packet_proof(const crypto::Sha256Digest& packet_hash,
                                                         const Ed25519SigningKey& key) const {
    if (!active(state)) return std::unexpected(LinkErrorKind::InvalidState);
    const Signature signature = key.sign(packet_hash);
    Bytes out = packet(kLinkProofFlags, PacketContext::None, packet_hash.size() + signature.size());
    auto at = std::copy(packet_hash.begin(), packet_hash.end(), out.begin() + kHeader1Size);
    std::copy(signature.begin(), signature.end(), at);
    return out;
}

// Sent unencrypted, with a one-byte body.
std::expected<Bytes, LinkError> Link::build_keepalive_packet() const {
    if (!active_or_stale(state)) return std::unexpected(LinkErrorKind::InvalidState);
    Bytes out = packet(kDataFlags, PacketContext::Keepalive, 1);
    out[kHeader1Size] = initiator ? kKeepaliveFromInitiator : kKeepaliveFromResponder;
    return out;
}

// Writes the value as a MessagePack float 64: the marker, then the IEEE-754 bits most significant
// byte first. At i=0 the shift of 56 puts the top byte in plaintext[1]; at i=7 the shift of 0 puts
// the low byte in plaintext[8].
std::expected<Bytes, LinkError> Link::build_rtt_packet(RandomSource& rng, double rtt_s) const {
    if (!active(state)) return std::unexpected(LinkErrorKind::InvalidState);
    std::array<std::uint8_t, kRttPlaintextSize> plaintext;
    plaintext[0] = kRttMarker;
    const auto bits = std::bit_cast<std::uint64_t>(rtt_s);
    for (int i = 0; i < 8; ++i)
        plaintext[static_cast<std::size_t>(1 + i)] =
            static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    return encrypted_packet(kDataFlags, PacketContext::Lrrtt, plaintext, rng);
}

// The plaintext is the link id itself, which handle_close_packet compares, so only a holder of the
// link key can close the link.
std::expected<Bytes, LinkError> Link::build_close_packet(RandomSource& rng) const {
    if (!active_or_stale(state)) return std::unexpected(LinkErrorKind::InvalidState);
    return encrypted_packet(kDataFlags, PacketContext::LinkClose, link_id.view(), rng);
}

std::expected<std::size_t, LinkError> Link::decrypt(ByteView token, MutByteView out) const {
    if (!token_) return std::unexpected(LinkErrorKind::InvalidState);
    return token_->decrypt(token, out);
}

// Sizes the buffer as the token length minus kTokenOverhead, or 0 for a shorter token, then
// shrinks it to the length decrypt reports, since removing padding leaves fewer bytes.
std::expected<Bytes, LinkError> Link::open(ByteView token) const {
    Bytes plaintext(token.size() > crypto::kTokenOverhead ? token.size() - crypto::kTokenOverhead
                                                          : 0);
    auto n = decrypt(token, plaintext);
    if (!n) return std::unexpected(n.error());
    plaintext.resize(*n);
    return plaintext;
}

// Accepted only by the responder while in Handshake. Success moves the link to Active and drops
// the pending proof packet, so the handshake is finished here.
std::expected<double, LinkError> Link::handle_rtt_packet(ByteView token) {
    if (state != LinkState::Handshake || initiator || !token_)
        return std::unexpected(LinkErrorKind::InvalidState);
    auto plaintext = open(token);
    if (!plaintext) return std::unexpected(plaintext.error());
    if (plaintext->size() < kRttPlaintextSize || (*plaintext)[0] != kRttMarker)
        return std::unexpected(LinkErrorKind::InvalidRtt);
    // Reassembles the big-endian bits written by build_rtt_packet.
    std::uint64_t bits = 0;
    for (std::size_t i = 1; i < kRttPlaintextSize; ++i)
        bits = bits << 8 | (*plaintext)[i];
    const double measured = std::bit_cast<double>(bits);
    // Rejects infinities and NaN, and through the second test also zero, -0.0 and negative values.
    if (!std::isfinite(measured) || !(measured > 0.0))
        return std::unexpected(LinkErrorKind::InvalidRtt);

    // Clamps to kLinkMaxRttSeconds before storing; 0.25 s becomes rtt_us 250000 and logs rtt_ms
    // 250.
    const double rtt = std::min(measured, kLinkMaxRttSeconds);
    rtt_us = sat_from_double(rtt * 1'000'000.0);
    VORLANE_LOG(kLinkTarget, Debug, "link: handshake RTT measured rtt_ms={}",
                sat_from_double(rtt * 1000.0));
    state = LinkState::Active;
    pending_proof_packet.reset();
    return rtt;
}

// Works in Active or Stale. The plaintext must match link_id byte for byte and in length, since
// the four-iterator std::equal compares sizes; any other plaintext gives InvalidProof and leaves
// the state unchanged.
std::expected<void, LinkError> Link::handle_close_packet(ByteView token) {
    if (!active_or_stale(state) || !token_) return std::unexpected(LinkErrorKind::InvalidState);
    auto plaintext = open(token);
    if (!plaintext) return std::unexpected(plaintext.error());
    if (!std::equal(plaintext->begin(), plaintext->end(), link_id.bytes.begin(),
                    link_id.bytes.end()))
        return std::unexpected(LinkErrorKind::InvalidProof);
    state = LinkState::Closed;
    return {};
}

// A proof is exactly 96 bytes: the first 32 must equal packet_hash, and the rest is a signature
// over them checked with the peer's signing key. Without a known peer key the result is always
// false.
bool Link::validate_packet_proof(ByteView proof, const crypto::Sha256Digest& packet_hash) const {
    if (proof.size() != 96 || !peer_signing_key_) return false;
    if (!std::equal(packet_hash.begin(), packet_hash.end(), proof.begin())) return false;
    return ed25519_verify(*peer_signing_key_, proof.first(32), proof.subspan(32));
}

}  // namespace vorlane_core
