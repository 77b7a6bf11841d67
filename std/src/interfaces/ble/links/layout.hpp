// The Dureriz GATT layout that both roles speak: one primary service with three
// characteristics. This node serves it, advertises and scans for the service UUID, and looks
// for the same service and characteristics on a peer it dials.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorlane_std::interfaces::ble {

// A 128-bit UUID as a 16-byte big-endian value; UUIDs compare as such.
struct BleUuid {
    std::array<std::uint8_t, 16> bytes{};
    friend constexpr bool operator==(const BleUuid&, const BleUuid&) = default;
};

namespace detail {
constexpr std::uint8_t hex_nibble(char c) {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}
// From the canonical 8-4-4-4-12 text; only for the constants below.
constexpr BleUuid uuid_literal(std::string_view t) {
    BleUuid u;
    std::size_t n = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '-') continue;
        u.bytes[n / 2] = static_cast<std::uint8_t>(u.bytes[n / 2] << 4 | hex_nibble(t[i]));
        ++n;
    }
    return u;
}
}  // namespace detail

inline constexpr BleUuid BLE_SERVICE_UUID =
    detail::uuid_literal("37145b00-442d-4a94-917f-8f42c5da28e3");
// TX: the serving node to its centrals, as notifications; a read answers an empty value.
inline constexpr BleUuid BLE_TX_CHAR_UUID =
    detail::uuid_literal("37145b00-442d-4a94-917f-8f42c5da28e4");
// RX: a central to the serving node, as writes.
inline constexpr BleUuid BLE_RX_CHAR_UUID =
    detail::uuid_literal("37145b00-442d-4a94-917f-8f42c5da28e5");
// A read answers the serving node's 16-byte identity hash.
inline constexpr BleUuid BLE_IDENTITY_CHAR_UUID =
    detail::uuid_literal("37145b00-442d-4a94-917f-8f42c5da28e6");

// The flags each characteristic is exported to BlueZ with; every other flag is off, and no
// characteristic has descriptors.
inline constexpr std::array<std::string_view, 2> kBleTxCharFlags = {"read", "notify"};
inline constexpr std::array<std::string_view, 2> kBleRxCharFlags = {"write",
                                                                    "write-without-response"};
inline constexpr std::array<std::string_view, 1> kBleIdentityCharFlags = {"read"};

// The canonical lower-case 8-4-4-4-12 text.
std::string uuid_text(const BleUuid& uuid);
// Reads the 8-4-4-4-12 text in either case; absent for anything else.
std::optional<BleUuid> parse_uuid(std::string_view text);
// The 16 bytes as advertising data carries a 128-bit UUID: least significant byte first.
constexpr std::array<std::uint8_t, 16> uuid_on_air(const BleUuid& uuid) {
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 16; ++i)
        out[i] = uuid.bytes[15 - i];
    return out;
}

}  // namespace vorlane_std::interfaces::ble
