// Destinations: named endpoints, an application name with aspects optionally bound to an
// identity, seen from one side (In: this node receives for it; Out: this node sends to it).
//
//   name hash        = SHA-256("app.aspect1.aspect2...")[0..10]
//   destination hash = SHA-256(name hash | identity hash)[0..16]   (name hash alone without one)
//
// An inbound destination may keep a list of ratchets, newest first, persisted as a signed blob:
//   0x82 | "signature" -> bin8 Ed25519 signature | "ratchets" -> bin16/bin32 packed list
// where the packed list is an array of 32-byte bins, the ratchets' private keys, and the
// signature covers the packed list bytes exactly as they stand in the blob.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/announce_error.hpp"
#include "core/src/bytes.hpp"
#include "core/src/display.hpp"
#include "core/src/identity.hpp"
#include "core/src/packet.hpp"
#include "core/src/random.hpp"
#include "core/src/ratchet.hpp"

namespace vorlane_core {

inline constexpr std::string_view kDestinationLogTarget = "vorlane_core::destination";

enum class Direction : std::uint8_t { In = 0x11, Out = 0x12 };

enum class DestinationError {
    PlainCannotHaveIdentity,
    OutboundRequiresIdentity,
    NoIdentity,
    RatchetRequired,
    DecryptionFailed,
    EncryptionFailed,
    CannotEnableRatchetsOnOut,
    InvalidRatchetData,
    InvalidSignature,
    NotGroupType,
    NoGroupKey,
    InvalidGroupKeyLength,
    DotInAppName,
    DotInAspect,
};

std::string_view to_string(DestinationError e);
std::string_view debug_string(DestinationError e);

// EncryptionFailed stays EncryptionFailed, NoPrivateKey becomes NoIdentity, every other
// crypto failure is DecryptionFailed.
DestinationError destination_error_from(CryptoError e);

using NameHash = std::array<std::uint8_t, 10>;

// Never fails and does not look for dots.
NameHash name_hash(std::string_view app_name, std::initializer_list<std::string_view> aspects);
NameHash name_hash(std::string_view app_name, std::span<const std::string> aspects);

// The hash of a destination bound to the identity with `identity_hash`.
DestinationHash destination_hash_from_name_and_identity(const NameHash& name_hash,
                                                        const IdentityHash& identity_hash);
// The hash of a destination without identity (a PLAIN one, or an inbound one built without).
DestinationHash destination_hash_from_name(const NameHash& name_hash);

inline constexpr std::uint8_t kProveNone = 0x21;
inline constexpr std::uint8_t kProveApp = 0x22;
inline constexpr std::uint8_t kProveAll = 0x23;

inline constexpr std::uint64_t kDefaultRatchetIntervalMs = 1'800'000;
inline constexpr std::uint64_t kDefaultRatchetCount = 512;

// What decrypting for a SINGLE destination needs, detached from it: the identity with its
// private keys and a copy of the ratchet list. Immutable once made, so it can be shared
// read-only with threads that decrypt outside the node's lock.
struct DecryptionKeys {
    Identity identity;
    std::vector<Ratchet> ratchets;
};

struct DestinationPlaintext {
    Bytes plaintext;
    // A ratchet opened it, not the identity key.
    bool ratchet_used = false;
};

// A destination record, owned by its user and copied when registered with the node. Only the
// ratchet fields, `default_app_data` and `ratchets_changed` change after creation.
struct Destination {
    std::optional<Identity> identity;
    Direction direction = Direction::In;
    DestinationType destination_type = DestinationType::Single;
    std::string full_name;
    NameHash name_hash{};
    DestinationHash hash;
    // Newest first, at most `ratchet_count` after a rotation.
    std::vector<Ratchet> ratchets;
    std::uint64_t ratchet_interval_ms = kDefaultRatchetIntervalMs;
    std::uint64_t ratchet_count = kDefaultRatchetCount;
    std::uint64_t last_ratchet_ms = 0;
    bool ratchets_enabled = false;
    bool enforce_ratchets = false;
    // The list changed since it was last persisted.
    bool ratchets_changed = false;
    // Bytes 0-31 key the HMAC, 32-63 the cipher.
    std::optional<SecretBytes<64>> group_key;
    std::optional<Bytes> default_app_data;
    bool explicit_hash = false;
    std::uint8_t proof_strategy = kProveNone;
    std::uint8_t resource_strategy = 0;

    static std::expected<Destination, DestinationError> create(
        std::optional<Identity> identity, Direction direction, DestinationType type,
        std::string_view app_name, std::initializer_list<std::string_view> aspects);
    static std::expected<Destination, DestinationError> create(
        std::optional<Identity> identity, Direction direction, DestinationType type,
        std::string_view app_name, std::span<const std::string> aspects);

    // GROUP: the token under the group key. Others: the ratchets newest first, then the
    // identity key; with `enforce_ratchets` a packet the identity key opened is refused.
    std::expected<Bytes, DestinationError> decrypt(ByteView ciphertext) const;

    // GROUP: a token under the group key with a fresh IV (NoGroupKey without a key). Others:
    // a fresh ephemeral X25519 key, then a fresh IV, encrypted to `ratchet` when given, else
    // to the identity key (NoIdentity without an identity). Nothing is drawn before the key
    // or identity is known to be there.
    std::expected<Bytes, DestinationError> encrypt(
        ByteView plaintext, std::optional<std::array<std::uint8_t, 32>> ratchet,
        RandomSource& rng) const;

    // Absent unless this is a SINGLE destination with an identity.
    std::optional<DecryptionKeys> decryption_keys() const;

    // Decrypts with a detached copy, as `decrypt` does for a non-GROUP destination but without
    // enforcement: the caller decides what a packet the identity key opened is worth.
    static std::expected<DestinationPlaintext, DestinationError> try_decrypt(
        const DecryptionKeys& keys, ByteView ciphertext);

    // Starts every announce when ratchets are on: once `ratchet_interval_ms` has passed since
    // the last rotation a new ratchet goes to the front and the oldest beyond `ratchet_count`
    // are dropped. True when it rotated.
    bool rotate_ratchets(RandomSource& rng, std::uint64_t now_ms);

    // Builds this destination's announce packet, signed at `wall_secs` (Unix seconds). Given
    // app data that differs from `default_app_data` becomes the new default; without any, the
    // default is announced. Rotates the ratchets when due. Both changes stand when it fails.
    std::expected<Packet, AnnounceError> announce(std::optional<ByteView> app_data,
                                                  RandomSource& rng, std::uint64_t now_ms,
                                                  std::uint64_t wall_secs);

    // The signed blob of the ratchet list; absent without an identity that can sign.
    std::optional<Bytes> serialize_ratchets() const;

    // Replaces the ratchet list with the one in `blob` and gives its length. A blob that is
    // malformed (InvalidRatchetData) or not signed by this identity (InvalidSignature) leaves
    // the destination unchanged.
    std::expected<std::size_t, DestinationError> load_ratchets(ByteView blob);
};

// A Single destination's payload for `recipient`: the public half of a fresh ephemeral X25519
// key, then the token under a fresh IV; sealed to `ratchet` when given, else to the identity
// key. The ephemeral private key is wiped once used.
std::expected<Bytes, CryptoError> seal_for_identity(
    const Identity& recipient, ByteView plaintext,
    std::optional<std::array<std::uint8_t, 32>> ratchet, RandomSource& rng);

}  // namespace vorlane_core

VORLANE_DISPLAY_FORMATTER(vorlane_core::DestinationError);
