// The per-address maps of the BLE main task. Addresses cost a remote radio nothing (a device
// may advertise under a new random address every few seconds), so each map has a bound: the
// back-offs and address kinds are pruned on the housekeeping tick, and the last scan decisions
// keep the most recently seen addresses only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "std/src/interfaces/ble/links/address.hpp"
#include "std/src/interfaces/ble/links/peer_rules.hpp"

namespace vorlane_std::interfaces::ble {

class BleLinkTable;

// Times until which addresses are not dialled. Entries come from refused and ended links, so
// they grow at the pace of real connections and go once their time has passed.
class DialBackoff {
public:
    // Backs the address off for `duration_ms` from `now`, replacing an earlier time.
    void set(const BleAddress& address, std::uint64_t now, std::uint64_t duration_ms);
    // Backs the address off for at least `duration_ms` from `now`, keeping a later time.
    void extend(const BleAddress& address, std::uint64_t now, std::uint64_t duration_ms);
    // Whether the address is backed off at `now`: its time lies later.
    bool blocks(const BleAddress& address, std::uint64_t now) const;
    std::optional<std::uint64_t> until(const BleAddress& address) const;
    // Forgets the times that have passed.
    void prune(std::uint64_t now);
    std::size_t size() const { return until_.size(); }

private:
    std::map<std::uint64_t, std::uint64_t> until_;
};

// The address kind of each linked peer, as read when its link came up, for the churn ledger.
class AddressKinds {
public:
    void set(const BleAddress& address, BleAddressKind kind);
    // Unknown when the address has none.
    BleAddressKind get(const BleAddress& address) const;
    // Forgets the addresses without a link.
    void prune(const BleLinkTable& table);
    std::size_t size() const { return kinds_.size(); }

private:
    std::map<std::uint64_t, BleAddressKind> kinds_;
};

// What the last scan of an address concluded.
struct ScanOutcome {
    bool record_found = false;
    InitiationDecision decision = InitiationDecision::NobodyEqualAddresses;
    std::uint8_t flags = 0;
    bool slots_present = false;
    std::uint8_t free_slots = 0;
    std::optional<IdentityHint> hint;
    friend bool operator==(const ScanOutcome&, const ScanOutcome&) = default;
};

// The last scan outcome of each address, so that a decision is logged when it changes. Holds
// the `kCapacity` most recently seen addresses; an address evicted and seen again is logged
// once more.
class LastDecisions {
public:
    static constexpr std::size_t kCapacity = 256;

    // Stores `outcome` as the address's last; true when it differs from the one stored, or
    // none was.
    bool record(const BleAddress& address, const ScanOutcome& outcome);
    const ScanOutcome* find(const BleAddress& address) const;
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        ScanOutcome outcome;
        std::uint64_t seen = 0;
    };
    std::map<std::uint64_t, Entry> entries_;
    // Address keys by when they were last seen, oldest first.
    std::map<std::uint64_t, std::uint64_t> by_seen_;
    std::uint64_t clock_ = 0;
};

}  // namespace vorlane_std::interfaces::ble
