// Announces: the signed broadcast by which an inbound SINGLE destination makes its public key,
// name hash, newest ratchet and application data known. `Destination::announce` builds one;
// this file splits and checks received ones.
//
// Payload: public key 64 | name hash 10 | random hash 10 | [ratchet 32] | signature 64 | app data
// The ratchet is there exactly when the packet's context flag is set. The random hash is five
// bytes of SHA-256 over fresh randomness, then the emission time as 40-bit big-endian Unix
// seconds. The signature covers:
//   destination hash 16 | public key 64 | name hash 10 | random hash 10 | [ratchet 32] | app data
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "core/src/announce_error.hpp"
#include "core/src/bytes.hpp"
#include "core/src/destination.hpp"
#include "core/src/identity.hpp"
#include "core/src/packet.hpp"
#include "core/src/storage_types.hpp"

namespace vorlane_core {

inline constexpr std::size_t kAnnounceMinPayload = 148;
inline constexpr std::size_t kAnnounceMinPayloadWithRatchet = 180;
// The most app data that keeps a whole announce below the MTU.
inline constexpr std::size_t kAnnounceAppDataBudget = 332;
inline constexpr std::size_t kAnnounceAppDataBudgetWithRatchet = 300;
// Emission times travel as five bytes.
inline constexpr std::uint64_t kMaxEmissionTime = (std::uint64_t{1} << 40) - 1;

// Bytes 5-9 of the random hash as big-endian Unix seconds.
std::uint64_t announce_emission_time(const RandomBlob& random_hash);
// The largest emission time among a path's random blobs; 0 for none.
std::uint64_t latest_emission_time(std::span<const RandomBlob> random_blobs);

// A received announce, split out of its packet and owning copies of its fields.
struct Announce {
    DestinationHash destination_hash;
    PublicKeyBytes public_key{};
    NameHash name_hash{};
    RandomBlob random_hash{};
    std::optional<RatchetPublicKey> ratchet;
    Signature signature{};
    Bytes app_data;
    // Sent as the answer to a path request (context PathResponse).
    bool path_response = false;

    // Splits the payload; checks neither hash nor signature.
    static std::expected<Announce, AnnounceError> parse(const Packet& packet);

    // The destination hash first (HashMismatch, without looking at the signature), then the
    // signature (InvalidPublicKey, InvalidSignature).
    std::expected<void, AnnounceError> validate() const;
    // Whether the signature verifies; InvalidPublicKey when the Ed25519 key is not a point.
    std::expected<bool, AnnounceError> verify_signature() const;

    IdentityHash identity_hash() const;
    // Whether the destination hash is the one of this name hash and public key.
    bool check_destination_hash() const;
    std::uint64_t emission_time() const { return announce_emission_time(random_hash); }
};

// True exactly when the packet parses and validates as an announce.
bool announce_record_from_packet(const Packet& packet);

// The app data of an announce packet, unchecked, as a view into the packet's payload; absent
// when the packet is no announce.
std::optional<ByteView> announce_app_data(const Packet& packet);
// The app data of a stored announce (raw bytes without access code), unchecked; absent when
// the bytes are no announce. The _view form points into `raw` and copies nothing.
std::optional<Bytes> announce_app_data_from_bytes(ByteView raw);
std::optional<ByteView> announce_app_data_view(ByteView raw);

}  // namespace vorlane_core
