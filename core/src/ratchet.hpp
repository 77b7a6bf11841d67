// A ratchet: a short-lived X25519 key pair of an inbound destination.
#pragma once

#include <array>
#include <cstdint>

#include "core/src/bytes.hpp"

namespace vorlane_core {

// First 10 bytes of SHA-256 over a ratchet's public key.
using RatchetId = std::array<std::uint8_t, 10>;

struct Ratchet {
    std::array<std::uint8_t, 32> private_key{};
    std::array<std::uint8_t, 32> public_key{};
    // Node clock ms when generated; 0 for ratchets loaded from storage.
    std::uint64_t created = 0;

    friend bool operator==(const Ratchet&, const Ratchet&) = default;
};

RatchetId ratchet_id(const std::array<std::uint8_t, 32>& public_key);

}  // namespace vorlane_core
