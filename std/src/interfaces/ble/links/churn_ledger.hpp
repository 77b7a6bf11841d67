// How often the link to a peer identity is lost, and the hold on fallback dials it arms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "std/src/interfaces/ble/links/address.hpp"
#include "std/src/interfaces/ble/links/peer_rules.hpp"

namespace vorlane_std::interfaces::ble {

// Counts, per peer identity, the links lost (replaced, or expired for silence) within a
// window; a peer lost `threshold` times in one window arms a hold during which this node
// makes no fallback dial to a peer whose address may change. Peers with a public or static
// random address are recognised again by their address and are neither counted nor held.
// Eight slots, the least recently seen one reused; one hold for the whole ledger, since the
// peer a sighting comes from can't be told by its changing address.
class BleChurnLedger {
public:
    static constexpr std::size_t kSlots = 8;
    static constexpr std::uint64_t kWindowMs = 300000;
    static constexpr std::uint64_t kCooldownMs = 120000;
    static constexpr std::uint32_t kThreshold = 3;

    struct Slot {
        bool occupied = false;
        BleIdentity identity{};
        std::uint64_t window_start_ms = 0;
        std::uint64_t last_seen_ms = 0;
        std::uint32_t run = 0;
    };

    // A threshold of 0 switches the ledger off.
    explicit BleChurnLedger(std::uint64_t window_ms = kWindowMs,
                            std::uint64_t cooldown_ms = kCooldownMs,
                            std::uint32_t threshold = kThreshold)
        : window_ms_(window_ms), cooldown_ms_(cooldown_ms), threshold_(threshold) {}

    // Counts one loss of `identity`: its run in the current window, and whether it armed the
    // hold.
    std::pair<std::uint32_t, bool> record_churn(const BleIdentity& identity, std::uint64_t now);
    // Records one loss of a link to a peer whose address may change, writing BLE_CHURN_LEDGER
    // "armed" when that arms the hold.
    void note_churn(std::string_view label, const BleIdentity& identity, const BleAddress& address,
                    BleAddressKind address_kind, std::string_view reason, std::uint64_t now);
    // Whether a fallback dial to this peer is held now; writes BLE_CHURN_LEDGER "held" once per
    // hold.
    bool is_held(std::string_view label, const BleAddress& address, BleAddressKind address_kind,
                 InitiationDecision decision, std::uint64_t now);

    const std::array<Slot, kSlots>& slots() const { return slots_; }
    std::optional<std::uint64_t> hold_until_ms() const { return hold_until_ms_; }

private:
    std::array<Slot, kSlots> slots_{};
    std::optional<std::uint64_t> hold_until_ms_;
    bool hold_logged_ = false;
    std::uint64_t hold_logged_until_ms_ = 0;
    std::uint64_t window_ms_;
    std::uint64_t cooldown_ms_;
    std::uint32_t threshold_;
};

}  // namespace vorlane_std::interfaces::ble
