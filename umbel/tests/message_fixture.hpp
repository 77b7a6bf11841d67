// Messages signed by fixed test identities, built byte by byte here (not with the code under
// test), so the reader is checked against an independent writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/src/crypto/sha256.hpp"
#include "core/src/destination.hpp"
#include "core/src/identity.hpp"

namespace vorlane_umbel::test {

using vorlane_core::Bytes;
using vorlane_core::ByteView;
using vorlane_core::DestinationHash;
using vorlane_core::Identity;

// An identity from a fixed 64-byte private key whose bytes all start from `seed`.
inline Identity test_identity(std::uint8_t seed) {
    Bytes key(64);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(seed + i * 7);
    return *Identity::from_private_key(key);
}

// A destination hash whose bytes are all `b`.
inline DestinationHash dest(std::uint8_t b) {
    DestinationHash h;
    h.bytes.fill(b);
    return h;
}

// The Umbel delivery destination of `identity`.
inline DestinationHash delivery_hash(const Identity& identity) {
    return vorlane_core::destination_hash_from_name_and_identity(
        vorlane_core::name_hash("umbel", {"delivery"}), identity.hash());
}

inline void put(Bytes& out, ByteView b) {
    out.insert(out.end(), b.begin(), b.end());
}

// destination | source | signature | `wire_payload`, the signature by `sender` over
// destination | source | `hashed_payload` | SHA-256(destination | source | hashed_payload).
// The two payloads differ only for a stamped message, whose id and signature cover the
// payload without its stamp.
inline Bytes signed_message(const Identity& sender, const DestinationHash& destination,
                            ByteView hashed_payload, ByteView wire_payload) {
    const DestinationHash source = delivery_hash(sender);
    Bytes hashed;
    put(hashed, destination.view());
    put(hashed, source.view());
    put(hashed, hashed_payload);
    const auto id = vorlane_core::crypto::sha256(hashed);
    Bytes to_sign = hashed;
    put(to_sign, id);
    const auto signature = *sender.sign(to_sign);
    Bytes out;
    put(out, destination.view());
    put(out, source.view());
    put(out, signature);
    put(out, wire_payload);
    return out;
}

inline Bytes signed_message(const Identity& sender, const DestinationHash& destination,
                            ByteView payload) {
    return signed_message(sender, destination, payload, payload);
}

// SHA-256(destination | source | hashed payload).
inline vorlane_core::crypto::Sha256Digest expected_id(ByteView packed, ByteView hashed_payload) {
    Bytes hashed(packed.begin(), packed.begin() + 32);
    put(hashed, hashed_payload);
    return vorlane_core::crypto::sha256(hashed);
}

}  // namespace vorlane_umbel::test
