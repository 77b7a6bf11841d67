// What the BLE main task makes of one device the scanner saw: whether the peer is one of
// ours, who of the two should open the link, whether this node may and should dial it now,
// and, when it should, the hand-off to the scan window.
#pragma once

#include <cstdint>
#include <string_view>

#include "std/src/interfaces/ble/links/churn_ledger.hpp"
#include "std/src/interfaces/ble/links/events.hpp"
#include "std/src/interfaces/ble/links/link_table.hpp"
#include "std/src/interfaces/ble/links/peer_maps.hpp"
#include "std/src/interfaces/ble/links/scan_window.hpp"
#include "std/src/interfaces/ble/links/settings.hpp"

namespace vorlane_std::interfaces::ble {

// Idle time after which a node that would wait for its peer dials anyway.
inline constexpr std::uint64_t kFallbackIdleMs = 30000;

// The main task's state a sighting reads and changes.
struct SightingContext {
    std::string_view label;
    const BleSettings& settings;
    // This node's adapter address.
    BleAddress own_address;
    const BleLinkTable& table;
    ScanWindow& window;
    DialQueue& queue;
    const DialBackoff& backoff;
    BleChurnLedger& churn;
    LastDecisions& last_decisions;
    const DialStarter& start_dial;
};

enum class SightingResult : std::uint8_t {
    // No RSSI: nothing changes.
    NoRssi,
    // The device does not list our service.
    NotOurs,
    // The decision does not initiate, or a dial condition fails.
    NotDialled,
    // The decision initiates but the peer is not on the initiate_only list.
    NotAllowed,
    // Offered to the scan window.
    Offered,
};

// Whether this node dials the peer now, for an initiating decision: the peer has room, is
// heard loud enough, and neither this node's links, its dials nor the back-offs and the churn
// hold stand against it. Checked in order; the first that fails ends it.
bool dial_eligible(const SightingContext& ctx, const BleEvent::Sighting& s, const PeerAdvert& a,
                   std::uint64_t now);

// One sighting, from the fallback timer to the scan window: BLE_SCAN_FALLBACK when the node
// has been idle 30 s, BLE_SCAN_DECISION when the peer's outcome changed, BLE_DIAL_NOT_ALLOWED
// for an unlisted peer, and an eligible peer offered to the window, whose close check may
// queue and start a dial.
SightingResult handle_sighting(SightingContext& ctx, const BleEvent::Sighting& s,
                               std::uint64_t now);

}  // namespace vorlane_std::interfaces::ble
