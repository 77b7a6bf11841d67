/*
 * Implements the per-address maps, each keyed by address_key of the address: dial back-off
 * deadlines, the address kind of linked peers, and a bounded record of each address's last scan
 * outcome. The back-off and kind maps shrink only through their prune calls, which the caller must
 * make; the outcome record evicts its least recently recorded address by itself.
 */
#include "std/src/interfaces/ble/links/peer_maps.hpp"

#include <algorithm>

#include "core/src/saturating.hpp"

#include "std/src/interfaces/ble/links/link_table.hpp"

namespace vorlane_std::interfaces::ble {

void DialBackoff::set(const BleAddress& address, std::uint64_t now, std::uint64_t duration_ms) {
    // sat_add keeps a huge duration from wrapping round to a time in the past; an existing time is
    // overwritten even when it was later.
    until_[address_key(address)] = vorlane_core::sat_add(now, duration_ms);
}

void DialBackoff::extend(const BleAddress& address, std::uint64_t now,
                         std::uint64_t duration_ms) {
    const std::uint64_t until = vorlane_core::sat_add(now, duration_ms);
    // try_emplace inserts only when the address is absent; otherwise the later time is kept, so a
    // short back-off never shortens a longer one.
    auto [it, inserted] = until_.try_emplace(address_key(address), until);
    if (!inserted) it->second = std::max(it->second, until);
}

bool DialBackoff::blocks(const BleAddress& address, std::uint64_t now) const {
    auto it = until_.find(address_key(address));
    // Strictly later: when now equals the stored time the address is free, which matches prune
    // dropping times at or before now.
    return it != until_.end() && it->second > now;
}

std::optional<std::uint64_t> DialBackoff::until(const BleAddress& address) const {
    auto it = until_.find(address_key(address));
    if (it == until_.end()) return std::nullopt;
    return it->second;
}

void DialBackoff::prune(std::uint64_t now) {
    std::erase_if(until_, [&](const auto& e) { return e.second <= now; });
}

void AddressKinds::set(const BleAddress& address, BleAddressKind kind) {
    kinds_[address_key(address)] = kind;
}

BleAddressKind AddressKinds::get(const BleAddress& address) const {
    auto it = kinds_.find(address_key(address));
    return it == kinds_.end() ? BleAddressKind::Unknown : it->second;
}

void AddressKinds::prune(const BleLinkTable& table) {
    // Each key is turned back into an address so the table can say whether a link still uses it.
    std::erase_if(kinds_,
                  [&](const auto& e) { return !table.has_address(address_from_key(e.first)); });
}

bool LastDecisions::record(const BleAddress& address, const ScanOutcome& outcome) {
    const std::uint64_t key = address_key(address);
    // clock_ rises by one on each call, so every seen value is unique and by_seen_ never holds two
    // entries under one key.
    const std::uint64_t seen = ++clock_;
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        // The address is filed again under its new time, which makes it the most recent and the
        // last to be evicted.
        by_seen_.erase(it->second.seen);
        by_seen_.emplace(seen, key);
        it->second.seen = seen;
        const bool changed = !(it->second.outcome == outcome);
        it->second.outcome = outcome;
        return changed;
    }
    // A new address on a full map evicts the one recorded longest ago; e.g. after 256 distinct
    // addresses the 257th removes the first, which returns true again when next recorded.
    if (entries_.size() >= kCapacity) {
        auto oldest = by_seen_.begin();
        entries_.erase(oldest->second);
        by_seen_.erase(oldest);
    }
    entries_.emplace(key, Entry{outcome, seen});
    by_seen_.emplace(seen, key);
    return true;
}

const ScanOutcome* LastDecisions::find(const BleAddress& address) const {
    auto it = entries_.find(address_key(address));
    return it == entries_.end() ? nullptr : &it->second.outcome;
}

}  // namespace vorlane_std::interfaces::ble
