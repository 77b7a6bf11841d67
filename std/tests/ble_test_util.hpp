// Makers of the BLE tests' addresses, identities and frames, so that every test file builds
// the same ones from the same numbers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/src/bytes.hpp"
#include "std/src/interfaces/ble/links/address.hpp"

namespace vorlane_std::interfaces::ble::fixtures {

inline BleAddress addr(std::uint64_t key) {
    return address_from_key(key);
}

// An identity told apart by its first byte (and, where a test needs it, its last).
inline BleIdentity ident(std::uint8_t first, std::uint8_t last = 0) {
    BleIdentity id{};
    id[0] = first;
    id[15] = last;
    return id;
}

// The identity of the node under test.
inline const BleIdentity kOwn = ident(0x50);

inline vorlane_core::Bytes bytes_of(const BleIdentity& id) {
    return vorlane_core::Bytes(id.begin(), id.end());
}

// `n` bytes that differ from one position to the next, and from one seed to the next.
inline vorlane_core::Bytes frame(std::size_t n, std::uint8_t seed = 1) {
    vorlane_core::Bytes f(n);
    for (std::size_t i = 0; i < n; ++i)
        f[i] = static_cast<std::uint8_t>(seed + i * 7);
    return f;
}

}  // namespace vorlane_std::interfaces::ble::fixtures
