// A ratchet: a short-lived X25519 key pair of an inbound destination. Announces carry the
// newest one's public key, senders encrypt to it, and the destination keeps its recent private
// keys so packets sent to any of them still open.
#pragma once

#include <array>
#include <cstdint>

#include "core/src/bytes.hpp"
#include "core/src/random.hpp"

namespace vorlane_core {

// First 10 bytes of SHA-256 over a ratchet's public key.
using RatchetId = std::array<std::uint8_t, 10>;

struct Ratchet {
    std::array<std::uint8_t, 32> private_key{};
    std::array<std::uint8_t, 32> public_key{};
    // Node clock ms when generated; 0 for ratchets loaded from storage.
    std::uint64_t created = 0;

    // A fresh key pair: 32 bytes of `rng` become the private key.
    static Ratchet generate(RandomSource& rng, std::uint64_t now_ms);

    friend bool operator==(const Ratchet&, const Ratchet&) = default;
};

struct RatchetKey {
    // The ratchet of a known private key, its public key derived.
    static Ratchet from_private(const std::array<std::uint8_t, 32>& private_key,
                                std::uint64_t created);
};

RatchetId ratchet_id(const std::array<std::uint8_t, 32>& public_key);

}  // namespace vorlane_core
