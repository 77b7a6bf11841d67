/*
 * Builds outgoing announce packets for a destination, splits and checks received ones, and reads
 * emission times and app data straight from packets or raw bytes. Destination::announce checks
 * that the destination may announce, settles its app data, may rotate ratchets, and checks the
 * size budget. It then signs signed_data and lays out the payload in the field order that
 * Announce::parse reads back. Received announces go through parse and then validate;
 * announce_record_from_packet chains the two. Error texts and variant names come from two tables
 * indexed by the error's code, so both tables follow the enum order.
 */
#include "core/src/announce.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/src/crypto/sha256.hpp"

namespace vorlane_core {

namespace {

// Indexed by AnnounceError::code(), so the entries must stay in the order of AnnounceErrorKind.
constexpr std::array<std::string_view, kAnnounceErrorKinds> kVariantNames{
    "PayloadTooShort",
    "NotAnnounce",
    "InvalidPublicKey",
    "InvalidSignature",
    "HashMismatch",
    "SigningFailed",
    "NoIdentity",
    "WrongDirection",
    "OnlySingleCanAnnounce",
    "PacketTooLarge",
    "Pack",
    "DestinationNotFound",
    "ExplicitHashCannotAnnounce",
};

// The two empty entries are never returned, because to_string formats PacketTooLarge and Pack
// itself.
constexpr std::array<std::string_view, kAnnounceErrorKinds> kTexts{
    "Announce payload too short",
    "Not an announce packet",
    "Invalid public key in announce",
    "Signature verification failed",
    "Destination hash mismatch",
    "Failed to sign announce",
    "Destination has no identity",
    "OUT destinations cannot announce",
    "Only SINGLE destinations can announce",
    "",  // PacketTooLarge: formatted with its counts
    "",  // Pack: formatted with the packet error
    "Destination not registered on this node",
    "Explicit-hash destinations cannot be announced",
};

// Lets a kind with no fields be returned directly as the error of any std::expected result here.
std::unexpected<AnnounceError> fail(AnnounceErrorKind kind) {
    return std::unexpected(AnnounceError(kind));
}

void append(Bytes& out, ByteView part) {
    out.insert(out.end(), part.begin(), part.end());
}

// What the announce signature covers, in one buffer.
Bytes signed_data(const DestinationHash& destination, const PublicKeyBytes& public_key,
                  const NameHash& name_hash, const RandomBlob& random_hash,
                  const std::optional<RatchetPublicKey>& ratchet, ByteView app_data) {
    Bytes out;
    // 16 destination hash, 64 public key, 10 name hash, 10 random hash, 32 optional ratchet, then
    // the app data.
    out.reserve(16 + 64 + 10 + 10 + (ratchet ? 32 : 0) + app_data.size());
    append(out, destination.view());
    append(out, public_key);
    append(out, name_hash);
    append(out, random_hash);
    if (ratchet) append(out, *ratchet);
    append(out, app_data);
    return out;
}

// Five bytes of hashed randomness, then the emission time; a time beyond what five bytes hold
// is written as the largest one rather than wrapping to an old time.
RandomBlob make_random_hash(RandomSource& rng, std::uint64_t wall_secs) {
    // The first five bytes of SHA-256 over 16 fresh random bytes.
    const auto seed = rng.bytes<16>();
    const auto digest = crypto::sha256(seed);
    RandomBlob out;
    std::copy_n(digest.begin(), 5, out.begin());
    const std::uint64_t t = std::min(wall_secs, kMaxEmissionTime);
    // Big-endian into bytes 5 to 9: i = 0 shifts by 32 to take the top byte, so t = 0x0102030405
    // becomes 01 02 03 04 05.
    for (std::size_t i = 0; i < 5; ++i)
        out[5 + i] = static_cast<std::uint8_t>(t >> (8 * (4 - i)));
    return out;
}

// Copies exactly N bytes starting at `at`; the caller must make sure `from` holds at + N bytes.
template <std::size_t N>
void copy_out(ByteView from, std::size_t at, std::array<std::uint8_t, N>& to) {
    std::memcpy(to.data(), from.data() + at, N);
}

}  // namespace

std::string to_string(const AnnounceError& e) {
    switch (e.kind) {
        case AnnounceErrorKind::PacketTooLarge:
            // The overshoot is computed only when app_data exceeds the budget; otherwise it is 0,
            // so the unsigned subtraction cannot wrap.
            return fmt::format(
                "Announce is {} B against a {} B MTU: app_data is {} B of a {} B budget ({} B "
                "over)",
                e.packed, e.mtu, e.app_data, e.budget,
                e.app_data > e.budget ? e.app_data - e.budget : 0);
        case AnnounceErrorKind::Pack:
            return fmt::format("Failed to pack announce packet: {}", e.pack_error);
        default:
            // The modulo keeps the index inside the 13-entry table.
            return std::string(kTexts[e.code() % kAnnounceErrorKinds]);
    }
}

std::string debug_string(const AnnounceError& e) {
    switch (e.kind) {
        case AnnounceErrorKind::PacketTooLarge:
            return fmt::format("PacketTooLarge {{ packed: {}, mtu: {}, app_data: {}, budget: {} }}",
                               e.packed, e.mtu, e.app_data, e.budget);
        case AnnounceErrorKind::Pack:
            return fmt::format("Pack({:?})", e.pack_error);
        default:
            return std::string(kVariantNames[e.code() % kAnnounceErrorKinds]);
    }
}

// Reverses make_random_hash: shifts bytes 5 to 9 in most significant first.
std::uint64_t announce_emission_time(const RandomBlob& random_hash) {
    std::uint64_t t = 0;
    for (std::size_t i = 5; i < 10; ++i)
        t = t << 8 | random_hash[i];
    return t;
}

std::uint64_t latest_emission_time(std::span<const RandomBlob> random_blobs) {
    std::uint64_t latest = 0;
    for (const auto& blob : random_blobs)
        latest = std::max(latest, announce_emission_time(blob));
    return latest;
}

std::expected<Packet, AnnounceError> Destination::announce(std::optional<ByteView> app_data,
                                                           RandomSource& rng, std::uint64_t now_ms,
                                                           std::uint64_t wall_secs) {
    // The checks run in this order, so the first rule that fails decides which error is reported.
    if (explicit_hash) return fail(AnnounceErrorKind::ExplicitHashCannotAnnounce);
    if (destination_type != DestinationType::Single)
        return fail(AnnounceErrorKind::OnlySingleCanAnnounce);
    if (direction != Direction::In) return fail(AnnounceErrorKind::WrongDirection);
    if (!identity) return fail(AnnounceErrorKind::NoIdentity);

    // Given data replaces the stored default only when it differs; passing no data keeps the
    // stored default, which may be none and then sends empty data.
    if (app_data && (!default_app_data || !std::ranges::equal(*default_app_data, *app_data)))
        default_app_data = to_bytes(*app_data);
    // Given data is now the default, so the default is what goes out either way.
    const ByteView data = default_app_data ? ByteView(*default_app_data) : ByteView{};

    std::optional<RatchetPublicKey> ratchet;
    if (ratchets_enabled) {
        rotate_ratchets(rng, now_ms);
        // The front ratchet is the one published; with ratchets enabled but none present, the
        // announce goes out without one.
        if (!ratchets.empty()) ratchet = ratchets.front().public_key;
    }

    const std::size_t min_payload = ratchet ? kAnnounceMinPayloadWithRatchet : kAnnounceMinPayload;
    const std::size_t budget = ratchet ? kAnnounceAppDataBudgetWithRatchet : kAnnounceAppDataBudget;
    // Example without a ratchet: 340 bytes of data against the 332 budget fails, reporting
    // kHeader1Size + 148 + 340 as the packed size.
    if (data.size() > budget)
        return std::unexpected(AnnounceError::packet_too_large(
            kHeader1Size + min_payload + data.size(), kMtu, data.size(), budget));

    // The same blob is both signed and sent, so the receiver rebuilds identical signed data.
    const RandomBlob random_hash = make_random_hash(rng, wall_secs);
    const PublicKeyBytes public_key = identity->public_key_bytes();
    auto signature =
        identity->sign(signed_data(hash, public_key, name_hash, random_hash, ratchet, data));
    if (!signature) return fail(AnnounceErrorKind::SigningFailed);

    // The field order fixes the offsets that parse uses: key at 0, name hash at 64, random hash at
    // 74, then the optional ratchet at 84, then the signature.
    Bytes payload;
    payload.reserve(min_payload + data.size());
    append(payload, public_key);
    append(payload, name_hash);
    append(payload, random_hash);
    if (ratchet) append(payload, *ratchet);
    append(payload, *signature);
    append(payload, data);

    Packet packet;
    packet.header_type = HeaderType::Header1;
    // The context flag alone tells parse that 32 ratchet bytes sit before the signature.
    packet.context_flag = ratchet.has_value();
    packet.transport_type = TransportType::Broadcast;
    packet.destination_type = DestinationType::Single;
    packet.packet_type = PacketType::Announce;
    packet.context = PacketContext::None;
    packet.hops = 0;
    packet.destination_hash = hash;
    packet.payload_data = PacketPayload(std::move(payload));
    return packet;
}

std::expected<Announce, AnnounceError> Announce::parse(const Packet& packet) {
    if (packet.packet_type != PacketType::Announce) return fail(AnnounceErrorKind::NotAnnounce);
    const ByteView d = packet.payload();
    const bool has_ratchet = packet.context_flag;
    // 148 is 64 + 10 + 10 + 64 (the key, both hashes and the signature), and 180 adds the ratchet.
    // This keeps every copy_out below in range, while the app data may be empty.
    if (d.size() < (has_ratchet ? kAnnounceMinPayloadWithRatchet : kAnnounceMinPayload))
        return fail(AnnounceErrorKind::PayloadTooShort);

    Announce a;
    a.destination_hash = packet.destination_hash;
    copy_out(d, 0, a.public_key);
    copy_out(d, 64, a.name_hash);
    copy_out(d, 74, a.random_hash);
    std::size_t at = 84;
    if (has_ratchet) {
        a.ratchet.emplace();
        copy_out(d, at, *a.ratchet);
        at += 32;
    }
    copy_out(d, at, a.signature);
    at += 64;
    a.app_data = to_bytes(d.subspan(at));
    // Any other context leaves the flag false.
    a.path_response = packet.context == PacketContext::PathResponse;
    return a;
}

IdentityHash Announce::identity_hash() const {
    // Splits the 64-byte key into its first 32 bytes and the 32 at offset 32, which
    // verify_signature treats as the Ed25519 key.
    return identity_hash_from_public_keys(ByteView(public_key).first(32),
                                          ByteView(public_key).subspan(32));
}

bool Announce::check_destination_hash() const {
    // Recomputes the hash from the name hash and the key-derived identity hash, so a key swapped
    // onto another destination fails here.
    return destination_hash_from_name_and_identity(name_hash, identity_hash()) == destination_hash;
}

std::expected<bool, AnnounceError> Announce::verify_signature() const {
    std::array<std::uint8_t, 32> ed25519_public;
    // The Ed25519 half is the second 32 bytes of the public key.
    copy_out(public_key, 32, ed25519_public);
    if (ed25519_verify(
            ed25519_public,
            signed_data(destination_hash, public_key, name_hash, random_hash, ratchet, app_data),
            signature))
        return true;
    // The verify call refuses keys it cannot decode, so only a failed check needs the separate
    // (and nearly as costly) look at the key to name the cause.
    if (!ed25519_public_key_valid(ed25519_public)) return fail(AnnounceErrorKind::InvalidPublicKey);
    // The key decodes, so the signature itself is wrong.
    return false;
}

std::expected<void, AnnounceError> Announce::validate() const {
    // A hash mismatch returns before any signature work.
    if (!check_destination_hash()) return fail(AnnounceErrorKind::HashMismatch);
    auto verified = verify_signature();
    if (!verified) return std::unexpected(verified.error());
    if (!*verified) return fail(AnnounceErrorKind::InvalidSignature);
    return {};
}

bool announce_record_from_packet(const Packet& packet) {
    auto announce = Announce::parse(packet);
    // A parse error and a validation error both give false.
    return announce && announce->validate().has_value();
}

std::optional<ByteView> announce_app_data(const Packet& packet) {
    if (packet.packet_type != PacketType::Announce) return std::nullopt;
    // The app data follows the fixed fields, as Announce::parse reads them.
    const std::size_t at =
        packet.context_flag ? kAnnounceMinPayloadWithRatchet : kAnnounceMinPayload;
    const ByteView d = packet.payload();
    // A payload shorter than the fixed fields gives no result; one exactly that long gives an
    // empty view.
    if (d.size() < at) return std::nullopt;
    return d.subspan(at);
}

std::optional<ByteView> announce_app_data_view(ByteView raw) {
    Packet packet;
    // The packet borrows from `raw`, so the returned view is valid only while `raw` lives.
    if (!Packet::unpack_borrowed(raw, packet)) return std::nullopt;
    return announce_app_data(packet);
}

std::optional<Bytes> announce_app_data_from_bytes(ByteView raw) {
    auto app = announce_app_data_view(raw);
    if (!app) return std::nullopt;
    // Copies the app data so the result no longer depends on `raw`.
    return to_bytes(*app);
}

}  // namespace vorlane_core
