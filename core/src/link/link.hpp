// One end of a link: an encrypted two-party connection between an initiator, which opens it
// towards a destination, and the responder that holds the destination.
//
// Handshake, each step a call on the record (nothing here sends anything):
//   initiator  new_outgoing, build_link_request, set_peer_signing_key      -> LINKREQUEST
//   responder  new_incoming, [set_proof_signing_key], build_link_proof    -> LRPROOF (Handshake)
//   initiator  validate_link_proof (Active), build_rtt_packet              -> LRRTT
//   responder  handle_rtt_packet (Active)
// Both ends then hold the same 64-byte link key, HKDF-SHA256 of the X25519 secret of the two
// ephemeral keys salted with the link id; every encrypted link packet is a token under it.
//
// Wire forms built and read here:
//   LINKREQUEST  0x02 | hops | destination 16 | 0x00 | x25519 32 | ed25519 32 | signalling 3
//                (through a next hop: 0x52 | hops | next hop 16 | destination 16 | ...)
//   LRPROOF      0x0F | 0 | link id | 0xFF | signature 64 | x25519 32 | signalling 3
//   link packet  flags | 0 | link id | context | payload   (header type 1, hops written as 0)
// Signalling bytes: 24 bits big-endian, the mode (always 1) in bits 23-21, the MTU below.
//
// The record is owned by the node's link table: movable, not copyable. Private keys, shared
// secrets and the link key live only in wiped storage and are never formatted; they are
// reached through the operations below rather than as fields, so that the link's token cannot
// fall out of step with its key.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/crypto/sha256.hpp"
#include "core/src/identity.hpp"
#include "core/src/link/channel/channel.hpp"
#include "core/src/link/error.hpp"
#include "core/src/link/link_token.hpp"
#include "core/src/link/state.hpp"
#include "core/src/packet.hpp"
#include "core/src/random.hpp"
#include "core/src/resource/advertisement.hpp"
#include "core/src/resource/incoming.hpp"
#include "core/src/resource/link_params.hpp"
#include "core/src/resource/outgoing.hpp"

namespace vorlane_core {

inline constexpr std::uint32_t kLinkDefaultMtu = 500;
inline constexpr std::uint32_t kLinkMtuFloor = 84;
// The only encryption mode: the link key feeds an AES-256-CBC token.
inline constexpr std::uint8_t kLinkModeAes256Cbc = 1;
inline constexpr std::size_t kLinkRequestDataMin = 64;
inline constexpr std::size_t kLinkRequestDataSignalled = 67;
inline constexpr std::size_t kLinkProofLength = 99;
inline constexpr std::size_t kLinkProofLengthUnsignalled = 96;
inline constexpr std::size_t kLinkRequestHeader1Size = 86;
inline constexpr std::size_t kLinkRequestHeader2Size = 102;
inline constexpr std::size_t kLinkProofPacketSize = 118;
// Destination type Link, header type 1, broadcast, packet type proof.
inline constexpr std::uint8_t kLinkProofFlags = 0x0F;
inline constexpr std::size_t kLinkKeyLength = 64;
// The largest RTT a responder takes from its peer, seconds.
inline constexpr double kLinkMaxRttSeconds = 3600.0;
// Resource proof packets a link keeps to answer cache requests.
inline constexpr std::size_t kResourceProofCacheEntries = 16;

using X25519PublicKey = std::array<std::uint8_t, 32>;

class Link {
public:
    // A record in state Pending with fresh ephemeral keys. Draws 32 bytes for the X25519
    // private key, 32 for the Ed25519 seed, then one 32-bit number for the timeout margin.
    static Link new_outgoing(const DestinationHash& destination_hash, RandomSource& rng);
    // The responder's record for arriving request data (the LINKREQUEST payload). Checks the
    // request and negotiates the MTU before anything is drawn (same draws as new_outgoing).
    // `mtu_limit` is the MTU of the interface the request arrived on, when known.
    // InvalidRequest, UnsupportedMode or MtuBelowFloor.
    static std::expected<Link, LinkError> new_incoming(ByteView request_data, const LinkId& link_id,
                                                       const DestinationHash& destination_hash,
                                                       RandomSource& rng,
                                                       std::optional<std::uint32_t> mtu_limit);

    Link(Link&&) noexcept = default;
    Link& operator=(Link&&) noexcept = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() = default;

    // The largest plaintext of one encrypted packet on a link of `mtu`: mtu − 68 (at least
    // 0), low four bits cleared, minus 1 when not 0. 500 gives 431, 84 gives 15.
    static constexpr std::uint32_t mdu(std::uint32_t mtu) {
        std::uint32_t m = (mtu > 68 ? mtu - 68 : 0) & ~std::uint32_t{0xF};
        return m == 0 ? 0 : m - 1;
    }

    // --- Handshake ---

    // Packs the LINKREQUEST (header 2 through `next_hop` when given, else header 1) and
    // stores its id in `link_id`; the header-2 form also stores `hops`. Without an MTU the
    // request signals the default of 500.
    Bytes build_link_request(const std::optional<TransportId>& next_hop, std::uint8_t hops,
                             std::optional<std::uint32_t> mtu);
    // KeyExchangeFailed when the key is not a valid Ed25519 public key.
    std::expected<void, LinkError> set_peer_signing_key(const Ed25519PublicKey& key);
    // Packet proofs on the link are then signed with `key`; a previous key is wiped.
    void set_proof_signing_key(const Ed25519SigningKey& key);
    // The responder's 118-byte LRPROOF, signed by `identity` over link id, own X25519 key,
    // the identity's Ed25519 key and the signalling bytes of `mode` and `mtu`. Derives the
    // link key and moves Pending to Handshake. InvalidState, KeyExchangeFailed, NoIdentity.
    std::expected<Bytes, LinkError> build_link_proof(const Identity& identity, std::uint32_t mtu,
                                                     std::uint8_t mode);
    // The initiator's check of an LRPROOF payload (96 or 99 bytes). On success the record
    // holds the proven MTU, the peer's X25519 key and the link key, and is Active. The X25519
    // private key is consumed by the first proof whose signature verifies, whatever follows.
    // InvalidState, InvalidProof, NoDestination, KeyExchangeFailed, MtuBelowFloor.
    std::expected<void, LinkError> validate_link_proof(ByteView proof);
    // Fresh ephemeral key pairs for a retried request: draws 32 bytes for the X25519 private
    // key, then 32 for the Ed25519 seed, and wipes the old secrets. Everything else stays;
    // the next build_link_request gives the new id.
    void renew_keys(RandomSource& rng);

    // --- Packets on the link (the record is not changed) ---

    // DATA packet carrying a token of `plaintext` under a fresh IV. Active only.
    std::expected<Bytes, LinkError> build_encrypted_packet(ByteView plaintext,
                                                           PacketContext context,
                                                           RandomSource& rng) const;
    // DATA packet with `payload` as it is (already encrypted resource parts, plain cache
    // requests). Active only.
    std::expected<Bytes, LinkError> build_data_packet(ByteView payload,
                                                      PacketContext context) const;
    // PROOF packet with `payload` as it is (resource proofs). Active only.
    std::expected<Bytes, LinkError> build_proof_packet(ByteView payload,
                                                       PacketContext context) const;
    // The 115-byte proof of a packet received on the link: its hash and `key`'s signature
    // of it. Active only.
    std::expected<Bytes, LinkError> build_packet_proof(const crypto::Sha256Digest& packet_hash,
                                                       const Ed25519SigningKey& key) const;
    // 20 bytes, ending in 0xFF from the initiator and 0xFE from the responder. Active or Stale.
    std::expected<Bytes, LinkError> build_keepalive_packet() const;
    // 83 bytes: a token of 0xCB and the RTT as a big-endian double. Active only.
    std::expected<Bytes, LinkError> build_rtt_packet(RandomSource& rng, double rtt_s) const;
    // 99 bytes: a token of the link id. Active or Stale.
    std::expected<Bytes, LinkError> build_close_packet(RandomSource& rng) const;

    // --- Receiving ---

    // Opens a link token into `out` (at least token length − 48 bytes), whatever the state.
    // InvalidState without a link key; otherwise the errors of LinkToken::decrypt.
    std::expected<std::size_t, LinkError> decrypt(ByteView token, MutByteView out) const;
    // The plaintext of a token, in a buffer of its own; the errors of decrypt.
    std::expected<Bytes, LinkError> open(ByteView token) const;
    // The responder's handling of the initiator's RTT packet: stores the RTT (at most
    // 3600 s), moves Handshake to Active, drops the kept proof and gives the RTT in seconds.
    // InvalidState, the decryption errors, InvalidRtt.
    std::expected<double, LinkError> handle_rtt_packet(ByteView token);
    // A close packet must carry the link id; the record becomes Closed. InvalidState, the
    // decryption errors, InvalidProof.
    std::expected<void, LinkError> handle_close_packet(ByteView token);
    // True only for a 96-byte proof of `packet_hash` signed by the peer's key.
    bool validate_packet_proof(ByteView proof, const crypto::Sha256Digest& packet_hash) const;

    // --- Timer figures ---

    // RTT in whole ms (at least 1) when known, else 500.
    std::uint64_t rtt_ms() const;
    // 3 × rtt_ms when rtt_ms is 3334 or more, else (and without an RTT) 10000.
    std::uint64_t rtt_resend_interval_ms() const;
    // base = max(hops, 1) × 6000 + (first_hop_ms + 6000 for the initiator, 54000 for the
    // responder); the timeout is base + base × timeout_margin_permille / 1000.
    std::uint64_t establishment_timeout_ms() const;
    // keepalive_s from the RTT (× 360 / 1.75, 5 to 360 s) or from the override (at least
    // 5 s); stale_s twice that.
    void update_keepalive(double rtt_s);
    void set_keepalive_override(std::optional<std::uint64_t> seconds);
    void raise_part_delay(std::uint64_t ms);
    void raise_path_delay(std::uint64_t ms);

    // --- Slots ---

    // The channel, first created with its RTT estimate starting from `rtt_ms` (callers pass
    // rtt_ms()).
    Channel& channel_mut(std::uint64_t rtt_ms);
    void set_remote_identity(Identity identity) { remote_identity = std::move(identity); }
    void set_pending_proof_packet(Bytes packet) { pending_proof_packet = std::move(packet); }
    // Each setter drops what the slot held.
    void set_outgoing_resource(OutgoingResource r) { outgoing_resource = std::move(r); }
    void set_incoming_resource(IncomingResource r) { incoming_resource = std::move(r); }
    void set_outgoing_resource_context(SegmentPlan plan) {
        outgoing_resource_context = std::move(plan);
    }
    void set_pending_advertisement(ResourceAdvertisement adv) {
        pending_advertisement = std::move(adv);
    }
    // Also forgets the rest of a segmented transfer.
    void clear_outgoing_resource() {
        outgoing_resource.reset();
        outgoing_resource_context.reset();
        segment_ahead.reset();
    }
    // A resource is going out: one is in the slot, or a split transfer waits for its next
    // segment.
    bool sending_resource() const {
        return outgoing_resource.has_value() || outgoing_resource_context.has_value();
    }
    // Leaves a pending advertisement alone.
    void clear_incoming_resource() { incoming_resource.reset(); }
    // The copy of the link's facts that building and assembling resources read.
    ResourceLinkParams resource_params() const;
    // Replaces an entry under the same hash; the entry becomes the newest, and the oldest goes
    // when the cache is full.
    void cache_proof_packet(const crypto::Sha256Digest& packet_hash, Bytes packet);
    const Bytes* cached_proof_packet(const crypto::Sha256Digest& packet_hash) const;

    // --- Keys (read only) ---

    bool has_own_x25519_private() const { return own_x25519_private_.has_value(); }
    const X25519PublicKey& own_x25519_public() const { return own_x25519_public_; }
    const Ed25519SigningKey* own_signing_key() const {
        return own_signing_key_ ? &*own_signing_key_ : nullptr;
    }
    const Ed25519PublicKey& own_verifying_key() const { return own_verifying_key_; }
    const std::optional<X25519PublicKey>& peer_x25519_public() const { return peer_x25519_public_; }
    const std::optional<Ed25519PublicKey>& peer_signing_key() const { return peer_signing_key_; }
    const Ed25519SigningKey* proof_signing_key() const {
        return proof_signing_key_ ? &*proof_signing_key_ : nullptr;
    }
    const std::optional<SecretBytes<kLinkKeyLength>>& link_key() const { return link_key_; }

    // --- Identity and role ---

    // All zero on an outgoing record until build_link_request.
    LinkId link_id;
    DestinationHash destination_hash;
    bool initiator = false;
    // Hop count to the destination; the establishment timeout counts 0 as 1.
    std::uint8_t hops = 0;
    LinkState state = LinkState::Pending;
    LinkPhase phase = link_phase::Established{};

    // --- Negotiated settings ---

    std::uint32_t mtu = kLinkDefaultMtu;
    ProofStrategy proof_strategy = ProofStrategy::ProveNone;
    ResourceStrategy resource_strategy = ResourceStrategy::AcceptNone;
    // The peer's identity once it has identified itself.
    std::optional<Identity> remote_identity;

    // --- Timing: seconds for activity, ms for deadlines, µs for the stored RTT ---

    std::optional<std::uint64_t> rtt_us;
    std::uint64_t keepalive_s = 360;
    std::uint64_t stale_s = 720;
    std::optional<std::uint64_t> keepalive_override_s;
    std::optional<std::uint64_t> established_at_s;
    std::uint64_t last_inbound_s = 0;
    bool inbound_seen = false;
    std::uint64_t last_keepalive_sent_s = 0;
    std::uint64_t keepalives_sent = 0;
    std::uint64_t keepalives_acked = 0;
    std::uint64_t first_hop_ms = 0;
    // 0-250.
    std::uint16_t timeout_margin_permille = 0;
    std::optional<std::uint64_t> rtt_sent_at_ms;
    std::uint8_t rtt_sends = 0;
    bool rtt_confirmed = false;
    std::uint64_t part_delay_ms = 0;
    std::uint64_t path_delay_ms = 0;
    std::optional<std::uint64_t> attached_interface;

    // --- Slots ---

    // Created on first use.
    std::optional<Channel> channel;
    // The responder's packed LRPROOF, kept to answer a repeated request until the RTT
    // packet arrives.
    std::optional<Bytes> pending_proof_packet;
    // The resource being sent, and the plan of the segments still to come. Between two
    // segments the slot may be empty while the plan stays: the transfer waits for its next
    // segment to be built.
    std::optional<OutgoingResource> outgoing_resource;
    std::optional<SegmentPlan> outgoing_resource_context;
    // The segment after the one in the slot, handed out to be built away from the node core:
    // which one, since when, and the resource once it is back.
    struct SegmentAhead {
        std::uint32_t segment = 0;
        std::uint64_t since_ms = 0;
        // The hash of the segment it follows, named when the transfer fails meanwhile.
        Hash32 follows{};
        std::optional<OutgoingResource> resource;
    };
    std::optional<SegmentAhead> segment_ahead;
    // The resource being received.
    std::optional<IncomingResource> incoming_resource;
    // A resource received whole and handed out to be assembled away from the node core: its
    // hash and since when. Its claim on the node's incoming budget went with the job, whose
    // bytes stay held until it has ended even when the link or the transfer ends first.
    struct AssemblyAway {
        Hash32 hash{};
        std::uint64_t since_ms = 0;
    };
    std::optional<AssemblyAway> incoming_assembly;
    // An advertisement waiting for the application's decision.
    std::optional<ResourceAdvertisement> pending_advertisement;
    // Packed resource proof packets this end sent, with their packet hashes, for cache
    // requests: the newest kResourceProofCacheEntries, oldest first. A long-lived link that
    // receives many resources would otherwise keep every proof it ever sent.
    std::vector<std::pair<crypto::Sha256Digest, Bytes>> resource_proof_cache;
    // While set, the proof of a resource's last segment is kept back for the application
    // (NodeCore::send_held_resource_proof), which first makes the data safe.
    bool hold_resource_proofs = false;
    // Those proofs, packed, by resource hash, oldest first; at most
    // kResourceProofCacheEntries.
    std::vector<std::pair<Hash32, Bytes>> held_resource_proofs;

private:
    Link(const DestinationHash& destination, bool is_initiator, RandomSource& rng);

    void set_link_key(const SecretBytes<kLinkKeyLength>& key);
    // The link key of the X25519 secret of `own_private` and `peer_public`; absent when the
    // peer key gives no secret.
    std::optional<SecretBytes<kLinkKeyLength>> derive_link_key(ByteView own_private,
                                                               ByteView peer_public) const;
    // A packet of header and `payload_len` bytes after it, the header filled in.
    Bytes packet(std::uint8_t flags, PacketContext context, std::size_t payload_len) const;
    std::expected<Bytes, LinkError> encrypted_packet(std::uint8_t flags, PacketContext context,
                                                     ByteView plaintext, RandomSource& rng) const;
    std::optional<SecretBytes<32>> own_x25519_private_;
    X25519PublicKey own_x25519_public_{};
    std::optional<Ed25519SigningKey> own_signing_key_;
    Ed25519PublicKey own_verifying_key_{};
    std::optional<X25519PublicKey> peer_x25519_public_;
    std::optional<Ed25519PublicKey> peer_signing_key_;
    std::optional<Ed25519SigningKey> proof_signing_key_;
    std::optional<SecretBytes<kLinkKeyLength>> link_key_;
    // Keyed from link_key_ whenever that is set.
    std::optional<LinkToken> token_;
};

// The link as the packet builder of its outgoing resource: parts go out as prepared DATA
// packets, hashmap updates encrypted under a fresh IV from `rng`. Builds nothing unless the
// link is Active.
class LinkResourcePackets final : public ResourcePacketBuilder {
public:
    LinkResourcePackets(const Link& link, RandomSource& rng) : link_(link), rng_(rng) {}

    std::optional<Bytes> data_packet(ByteView payload, PacketContext context) override;
    std::optional<Bytes> encrypted_packet(ByteView plaintext, PacketContext context) override;

private:
    const Link& link_;
    RandomSource& rng_;
};

}  // namespace vorlane_core
