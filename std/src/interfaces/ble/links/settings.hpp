// The settings of one BLE interface, as its builder reads them from the configuration, and the
// peer entries of its initiate_only and accept_only lists.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/display.hpp"
#include "std/src/interfaces/ble/links/address.hpp"

namespace vorlane_std::interfaces::ble {

// One entry of a peer list: a device address, or the first 4 bytes of a peer's identity hash.
// Seven bytes: the kind (bit 0 set for an identity prefix), then the 6 address bytes or the 4
// prefix bytes followed by two unused ones.
//
// An entry filters; it proves nothing. A peer's identity is a claim the peer itself writes or
// serves, and an address can be chosen by anyone in radio range.
struct BlePeerEntry {
    enum class Kind : std::uint8_t { Address = 0, IdentityPrefix = 1 };

    std::uint8_t kind = 0;
    std::array<std::uint8_t, 6> value{};

    static BlePeerEntry address(const BleAddress& a) {
        return {static_cast<std::uint8_t>(Kind::Address), a.bytes};
    }
    static BlePeerEntry identity_prefix(const IdentityHint& hint) {
        return {static_cast<std::uint8_t>(Kind::IdentityPrefix),
                {hint[0], hint[1], hint[2], hint[3], 0, 0}};
    }

    bool is_identity_prefix() const { return (kind & 1) != 0; }
    bool matches_address(const BleAddress& a) const {
        return !is_identity_prefix() && value == a.bytes;
    }
    bool matches_hint(const IdentityHint& hint) const {
        return is_identity_prefix() && value[0] == hint[0] && value[1] == hint[1] &&
               value[2] == hint[2] && value[3] == hint[3];
    }
    std::array<std::uint8_t, 7> bytes() const {
        return {kind, value[0], value[1], value[2], value[3], value[4], value[5]};
    }

    friend bool operator==(const BlePeerEntry&, const BlePeerEntry&) = default;
};

struct BleSettings {
    // Peers this node may dial as central; empty: any peer.
    std::vector<BlePeerEntry> initiate_only;
    // Peers this node accepts as peripheral; empty: every central.
    std::vector<BlePeerEntry> accept_only;
    // The BlueZ adapter name; absent: the default adapter.
    std::optional<std::string> adapter;
    // The scanner's pause between discovery sessions.
    std::chrono::nanoseconds discovery_interval = std::chrono::seconds(5);
    // Largest number of simultaneous links.
    std::uint64_t max_links = 4;
    // Peers heard weaker than this (dBm) are not dialled.
    std::int16_t min_rssi = -85;
    // Scan for and dial peers.
    bool enable_central = true;
    // Serve the GATT service and advertise.
    bool enable_peripheral = true;
};

// A peer-list entry that is neither an address nor an identity.
struct BlePeerEntryError {
    std::string key;    // "initiate_only" or "accept_only"
    std::string entry;  // as written in the configuration
};
std::string to_string(const BlePeerEntryError& e);
inline std::string debug_string(const BlePeerEntryError& e) {
    return to_string(e);
}

// The entries of `key` (initiate_only or accept_only) in order. Each is trimmed and an empty
// one skipped; 8 or 32 hex digits are an identity (its first 4 bytes), 12 hex digits or six
// groups split at ":" and "-" an address; anything else fails.
std::expected<std::vector<BlePeerEntry>, BlePeerEntryError> parse_ble_peer_entries(
    std::string_view key, std::span<const std::string> entries);

// "{} peer(s)" for a non-empty list, "any" for an empty one.
std::string peer_count_text(std::size_t n);

}  // namespace vorlane_std::interfaces::ble

VORLANE_DISPLAY_FORMATTER(vorlane_std::interfaces::ble::BlePeerEntryError);
