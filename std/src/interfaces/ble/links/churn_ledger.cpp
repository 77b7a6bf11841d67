/*
 * Counts losses per identity in BleChurnLedger's slots, arms the ledger's one hold, and writes the
 * BLE_CHURN_LEDGER armed and held events.
 */
#include "std/src/interfaces/ble/links/churn_ledger.hpp"

#include <limits>

#include "core/src/log.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_std::interfaces::ble {

namespace log = vorlane_core::log;
using vorlane_core::sat_add;
using vorlane_core::sat_sub;

std::pair<std::uint32_t, bool> BleChurnLedger::record_churn(const BleIdentity& identity,
                                                            std::uint64_t now) {
    // A threshold of 0 counts nothing and never arms the hold.
    if (threshold_ == 0) return {0, false};
    Slot* slot = nullptr;
    for (Slot& s : slots_)
        if (s.occupied && s.identity == identity) {
            slot = &s;
            break;
        }
    if (slot != nullptr) {
        // A loss more than window_ms_ after the window opened starts a new window at this loss.
        // E.g. with a start of 1000, now 301001 and a window of 300000, the difference is 300001,
        // so the run goes back to 1. A clock that went back gives 0 here and keeps the window.
        if (sat_sub(now, slot->window_start_ms) > window_ms_) {
            slot->window_start_ms = now;
            slot->run = 1;
        } else if (slot->run != std::numeric_limits<std::uint32_t>::max()) {
            ++slot->run;
        }
        slot->last_seen_ms = now;
    } else {
        for (Slot& s : slots_)
            if (!s.occupied) {
                slot = &s;
                break;
            }
        // When every slot is taken, the one seen longest ago is replaced, and on a tie the first
        // such slot is chosen.
        if (slot == nullptr) {
            slot = &slots_[0];
            for (Slot& s : slots_)
                if (s.last_seen_ms < slot->last_seen_ms) slot = &s;
        }
        *slot = Slot{true, identity, now, now, 1};
    }
    // Each loss at or past the threshold within one window pushes the hold's end out again to now
    // plus the cooldown, saturating.
    if (slot->run >= threshold_) {
        hold_until_ms_ = sat_add(now, cooldown_ms_);
        return {slot->run, true};
    }
    return {slot->run, false};
}

void BleChurnLedger::note_churn(std::string_view label, const BleIdentity& identity,
                                const BleAddress& address, BleAddressKind address_kind,
                                std::string_view reason, std::uint64_t now) {
    if (!address_may_change(address_kind, address)) return;
    const auto [run, armed] = record_churn(identity, now);
    if (armed)
        VORLANE_EVENT_AT(kBleTarget, Info, "BLE_CHURN_LEDGER", log::kv("iface", label),
                         log::kv("state", "armed"), log::kv("identity", identity_field(identity)),
                         log::kv("run", run), log::kv("reason", reason),
                         log::kv("window_ms", window_ms_), log::kv("cooldown_ms", cooldown_ms_));
}

bool BleChurnLedger::is_held(std::string_view label, const BleAddress& address,
                             BleAddressKind address_kind, InitiationDecision decision,
                             std::uint64_t now) {
    if (decision != InitiationDecision::InitiateFallback) return false;
    if (!address_may_change(address_kind, address)) return false;
    // There is no hold, or it has already ended.
    if (!hold_until_ms_ || now >= *hold_until_ms_) return false;
    // This logs once per hold end time, so a hold pushed out by another loss is logged again.
    if (!hold_logged_ || hold_logged_until_ms_ != *hold_until_ms_) {
        hold_logged_ = true;
        hold_logged_until_ms_ = *hold_until_ms_;
        VORLANE_EVENT_AT(kBleTarget, Info, "BLE_CHURN_LEDGER", log::kv("iface", label),
                         log::kv("state", "held"), log::kv("run", threshold_),
                         log::kv("until_ms", *hold_until_ms_), log::kv("now_ms", now));
    }
    return true;
}

}  // namespace vorlane_std::interfaces::ble
