// Addresses and identities of Bluetooth LE peers, the text forms the BLE log lines and events
// print them in, and the kinds of address a remote device may use.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/bytes.hpp"

namespace vorlane_std::interfaces::ble {

inline constexpr std::string_view kBleTarget = "vorlane_std::interfaces::ble";
inline constexpr std::string_view kBleBluezTarget = "vorlane_std::interfaces::ble::bluez";

struct BleAddressTag {
    static constexpr std::string_view name = "BleAddress";
};
// A 48-bit device address in display order: byte 0 is the leftmost pair of
// "AA:BB:CC:DD:EE:FF", the most significant byte.
using BleAddress = vorlane_core::FixedBytes<6, BleAddressTag>;

// A node's 16-byte identity hash, as it serves it over GATT.
using BleIdentity = vorlane_core::Hash16;
// The first 4 bytes of an identity hash.
using IdentityHint = std::array<std::uint8_t, 4>;

inline IdentityHint identity_hint(const BleIdentity& identity) {
    return {identity[0], identity[1], identity[2], identity[3]};
}

// The address as a 48-bit number, first byte most significant; keys order addresses.
constexpr std::uint64_t address_key(const BleAddress& a) {
    std::uint64_t k = 0;
    for (std::uint8_t b : a.bytes)
        k = k << 8 | b;
    return k;
}

constexpr BleAddress address_from_key(std::uint64_t key) {
    BleAddress a;
    for (int i = 5; i >= 0; --i) {
        a.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(key);
        key >>= 8;
    }
    return a;
}

// A static random address has its two most significant bits set.
constexpr bool is_static_random(const BleAddress& a) {
    return address_key(a) >= 0xC00000000000ULL;
}

// "AA:BB:CC:DD:EE:FF", for log messages.
std::string address_text(const BleAddress& a);
// "aabbccddeeff", for the `addr` and `chosen` fields of events.
std::string addr_field(const BleAddress& a);
// The identity hint as 8 lower-case hex digits, the `peer` field of events.
std::string peer_field(const BleIdentity& identity);
// The whole identity as 32 lower-case hex digits, the `identity` field of events.
std::string identity_field(const BleIdentity& identity);

// What kind of address a remote device uses, as BlueZ tells it.
enum class BleAddressKind : std::uint8_t {
    Public = 0,
    RandomStatic = 1,
    RandomResolvable = 2,
    RandomNonResolvable = 3,
    Unknown = 255,
};

// The kind for BlueZ's `AddressType` text of a device with address `a`: "public" and "br/edr"
// are public; "random" is told apart by the two top bits of the address; any other text is
// unknown. The text is compared whole and case-sensitively.
BleAddressKind address_kind_from_type(std::string_view address_type, const BleAddress& a);

// Whether the peer's address may change under it: any kind but public, unless the address
// itself is static random (an unknown kind is judged by the address alone).
constexpr bool address_may_change(BleAddressKind kind, const BleAddress& a) {
    return kind != BleAddressKind::Public && !is_static_random(a);
}

}  // namespace vorlane_std::interfaces::ble
