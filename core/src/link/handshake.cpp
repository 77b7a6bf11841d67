// Link request, link proof and the link key.
#include <algorithm>
#include <cstring>

#include "core/src/crypto/hkdf_impl.hpp"
#include "core/src/link/link.hpp"

namespace vorlane_core {

namespace {

// Flag bytes of the two request headers: header type 1 alone, or header type 2 through a next hop.
constexpr std::uint8_t kRequestFlagsHeader1 = 0x02;
constexpr std::uint8_t kRequestFlagsHeader2 = 0x52;
// 21 bits for the MTU, leaving the top three of the 24 signalling bits for the mode.
constexpr std::uint32_t kSignalledMtuMask = 0x1F'FFFF;

using Signalling = std::array<std::uint8_t, 3>;

Signalling signalling_bytes(std::uint8_t mode, std::uint32_t mtu) {
    // The mode is masked to three bits in bits 23-21 and the MTU to 21 bits below it. For example,
    // mode 1 with MTU 500 gives 0x2001F4, written as 0x20, 0x01, 0xF4.
    const std::uint32_t v = std::uint32_t{mode & 0x07u} << 21 | (mtu & kSignalledMtuMask);
    return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

// The mode is the top three bits of the first signalling byte.
std::uint8_t signalled_mode(ByteView s) {
    return s[0] >> 5;
}

std::uint32_t signalled_mtu(ByteView s) {
    // Masking drops the mode bits, so 0x20 0x01 0xF4 reads back as 500.
    return (std::uint32_t{s[0]} << 16 | std::uint32_t{s[1]} << 8 | s[2]) & kSignalledMtuMask;
}

// Returns the position just past the written bytes, so successive puts chain into one buffer.
template <std::size_t N>
std::uint8_t* put(std::uint8_t* at, const std::array<std::uint8_t, N>& bytes) {
    return std::copy(bytes.begin(), bytes.end(), at);
}

}  // namespace

std::expected<Link, LinkError> Link::new_incoming(ByteView request_data, const LinkId& link_id,
                                                  const DestinationHash& destination_hash,
                                                  RandomSource& rng,
                                                  std::optional<std::uint32_t> mtu_limit) {
    // Request data below 64 bytes cannot hold both peer keys.
    if (request_data.size() < kLinkRequestDataMin)
        return std::unexpected(LinkErrorKind::InvalidRequest);
    std::uint32_t mtu = kLinkDefaultMtu;
    // Signalling is read only when all three bytes are present. A 64-byte request keeps the 500
    // default and skips the mode check.
    if (request_data.size() >= kLinkRequestDataSignalled) {
        ByteView s = request_data.subspan(64, 3);
        if (signalled_mode(s) != kLinkModeAes256Cbc)
            return std::unexpected(LinkErrorKind::UnsupportedMode);
        if (mtu_limit) {
            // Without an interface limit the MTU stays 500 whatever the peer signals. With one,
            // the result is clamped: a signal of 1200 under a limit of 1064 gives 1064, and a
            // signal of 0 gives max(0, 500) = 500.
            mtu = std::min(std::max(signalled_mtu(s), kLinkDefaultMtu), *mtu_limit);
            // The floor is checked on the interface limit. When it fails, mtu has already been
            // clamped to that limit, so the error carries it.
            if (*mtu_limit < kLinkMtuFloor) return std::unexpected(LinkError::mtu_below_floor(mtu));
        }
    }
    Ed25519PublicKey peer_signing;
    // Request bytes 32-63 are the peer's Ed25519 key; bytes 0-31 are its X25519 key.
    std::copy_n(request_data.begin() + 32, 32, peer_signing.begin());
    if (!ed25519_public_key_valid(peer_signing))
        return std::unexpected(LinkErrorKind::InvalidRequest);

    Link link(destination_hash, false, rng);
    // The link id is supplied by the caller rather than derived here, so it must already match the
    // request.
    link.link_id = link_id;
    link.mtu = mtu;
    link.peer_signing_key_ = peer_signing;
    link.peer_x25519_public_.emplace();
    std::copy_n(request_data.begin(), 32, link.peer_x25519_public_->begin());
    return link;
}

Bytes Link::build_link_request(const std::optional<TransportId>& next_hop, std::uint8_t hop_count,
                               std::optional<std::uint32_t> request_mtu) {
    // Header 1 is 2 flag/hop bytes, a 16-byte destination, 1 context byte and 67 bytes of keys and
    // signalling, 86 bytes in all. Header 2 adds a 16-byte next hop, giving 102.
    Bytes out(next_hop ? kLinkRequestHeader2Size : kLinkRequestHeader1Size);
    std::uint8_t* at = out.data();
    *at++ = next_hop ? kRequestFlagsHeader2 : kRequestFlagsHeader1;
    *at++ = 0;
    // Through a next hop, its id precedes the destination.
    if (next_hop) at = put(at, next_hop->bytes);
    at = put(at, destination_hash.bytes);
    *at++ = static_cast<std::uint8_t>(PacketContext::None);
    at = put(at, own_x25519_public_);
    at = put(at, own_verifying_key_);
    // Without a requested MTU the default of 500 is signalled.
    put(at, signalling_bytes(kLinkModeAes256Cbc, request_mtu.value_or(kLinkDefaultMtu)));
    // The id is computed over the finished request, so it must come after the last write.
    link_id = LinkId::from_link_request(out);
    // Only the header-2 form records the hop count; otherwise hops keeps its current value.
    if (next_hop) hops = hop_count;
    return out;
}

std::expected<void, LinkError> Link::set_peer_signing_key(const Ed25519PublicKey& key) {
    // An invalid key is refused here, so validate_link_proof later verifies only against a
    // well-formed key.
    if (!ed25519_public_key_valid(key)) return std::unexpected(LinkErrorKind::KeyExchangeFailed);
    peer_signing_key_ = key;
    return {};
}

void Link::set_proof_signing_key(const Ed25519SigningKey& key) {
    proof_signing_key_ = key;
}

std::optional<SecretBytes<kLinkKeyLength>> Link::derive_link_key(ByteView own_private,
                                                                 ByteView peer_public) const {
    auto shared = x25519_shared(own_private, peer_public);
    // A peer key that yields no shared secret becomes an absent key, which the callers turn into
    // KeyExchangeFailed.
    if (!shared) return std::nullopt;
    SecretBytes<kLinkKeyLength> key;
    // The shared secret is the input key and the link id the salt, with no info, filling all 64
    // key bytes. link_id must therefore be final before the key is derived.
    crypto::hkdf_sha256(shared->view(), link_id.view(), std::nullopt,
                        MutByteView(key.data(), key.size()));
    return key;
}

void Link::set_link_key(const SecretBytes<kLinkKeyLength>& key) {
    link_key_ = key;
    // The token is rebuilt from each new key, so it never outlives the key it was made from.
    token_.emplace(key);
}

std::expected<Bytes, LinkError> Link::build_link_proof(const Identity& identity,
                                                       std::uint32_t proof_mtu, std::uint8_t mode) {
    // Only a responder still in Pending may prove the link.
    if (state != LinkState::Pending || initiator)
        return std::unexpected(LinkErrorKind::InvalidState);
    // The peer key comes from new_incoming; the private key is present unless something has
    // consumed it.
    if (!peer_x25519_public_ || !own_x25519_private_)
        return std::unexpected(LinkErrorKind::KeyExchangeFailed);
    auto key = derive_link_key(own_x25519_private_->view(), *peer_x25519_public_);
    if (!key) return std::unexpected(LinkErrorKind::KeyExchangeFailed);
    // The key is set before the signer is looked up, so a NoIdentity result still leaves the link
    // key in place.
    set_link_key(*key);

    const Signalling signalling = signalling_bytes(mode, proof_mtu);
    // 83 bytes are 16 for the link id, 32 for the X25519 key, 32 for the Ed25519 key and 3 for
    // signalling.
    std::array<std::uint8_t, 83> signed_data;
    std::uint8_t* at = put(signed_data.data(), link_id.bytes);
    at = put(at, own_x25519_public_);
    // This is the identity's long-term key, not the link's ephemeral verifying key.
    at = put(at, identity.ed25519_public());
    put(at, signalling);
    const Ed25519SigningKey* signer = identity.signing_key();
    if (!signer) return std::unexpected(LinkErrorKind::NoIdentity);
    const Signature signature = signer->sign(signed_data);

    // A 99-byte payload after a 19-byte header gives the 118-byte LRPROOF.
    Bytes out = packet(kLinkProofFlags, PacketContext::Lrproof, kLinkProofLength);
    at = out.data() + kHeader1Size;
    at = put(at, signature);
    at = put(at, own_x25519_public_);
    put(at, signalling);
    // Active waits for handle_rtt_packet.
    state = LinkState::Handshake;
    return out;
}

std::expected<void, LinkError> Link::validate_link_proof(ByteView proof) {
    if (state != LinkState::Pending) return std::unexpected(LinkErrorKind::InvalidState);
    // 99 bytes carry signalling; 96 bytes carry only the signature and the X25519 key.
    if (proof.size() != kLinkProofLength && proof.size() != kLinkProofLengthUnsignalled)
        return std::unexpected(LinkErrorKind::InvalidProof);
    // The peer signing key must have come from set_peer_signing_key before any proof can be
    // checked.
    if (!peer_signing_key_) return std::unexpected(LinkErrorKind::NoDestination);
    const bool signalled = proof.size() == kLinkProofLength;
    ByteView signature = proof.first(64);
    ByteView peer_x25519 = proof.subspan(64, 32);

    std::array<std::uint8_t, 83> signed_data;
    std::uint8_t* at = put(signed_data.data(), link_id.bytes);
    at = std::copy(peer_x25519.begin(), peer_x25519.end(), at);
    at = put(at, *peer_signing_key_);
    // The signalling bytes are signed only when present, so the message is 83 bytes signalled and
    // 80 without.
    if (signalled) at = std::copy(proof.begin() + 96, proof.end(), at);
    const ByteView message(signed_data.data(), static_cast<std::size_t>(at - signed_data.data()));
    if (!ed25519_verify(*peer_signing_key_, message, signature))
        return std::unexpected(LinkErrorKind::InvalidProof);

    // From here on the proof is the responder's own: the private key is spent whatever
    // follows, so a failed proof leaves a link that can only be closed.
    std::optional<SecretBytes<32>> own_private = std::move(own_x25519_private_);
    // Moving out of a std::optional leaves it engaged with a moved-from value, so reset is what
    // actually empties it.
    own_x25519_private_.reset();
    // A second proof after a verified one ends here, because the private key is already gone.
    if (!own_private) return std::unexpected(LinkErrorKind::KeyExchangeFailed);
    auto key = derive_link_key(own_private->view(), peer_x25519);
    if (!key) return std::unexpected(LinkErrorKind::KeyExchangeFailed);

    std::uint32_t proven_mtu = kLinkDefaultMtu;
    if (signalled) {
        ByteView s = proof.subspan(96, 3);
        if (signalled_mode(s) != kLinkModeAes256Cbc)
            return std::unexpected(LinkErrorKind::InvalidProof);
        proven_mtu = signalled_mtu(s);
        // A signalled MTU of 0 falls back to 500.
        if (proven_mtu == 0) proven_mtu = kLinkDefaultMtu;
        // For example, a proven MTU of 60 returns MtuBelowFloor carrying 60, and the record stays
        // Pending.
        if (proven_mtu < kLinkMtuFloor)
            return std::unexpected(LinkError::mtu_below_floor(proven_mtu));
    }
    // The record changes only after every check has passed.
    mtu = proven_mtu;
    peer_x25519_public_.emplace();
    std::copy(peer_x25519.begin(), peer_x25519.end(), peer_x25519_public_->begin());
    set_link_key(*key);
    state = LinkState::Active;
    return {};
}

}  // namespace vorlane_core
