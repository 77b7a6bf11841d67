// The rules by which two nodes that both scan and advertise agree, without talking, which of
// them opens the link, and which of two links to one peer survives: the evaluation of a
// scanned peer's advertising data, the keep rule, and the local name this node advertises.
// Pure functions; both ends apply the same rules with the roles mirrored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/bytes.hpp"
#include "std/src/interfaces/ble/links/address.hpp"

namespace vorlane_std::interfaces::ble {

// The flags byte of the node's manufacturer record.
inline constexpr std::uint8_t kRecordPeripheralOnly = 0x01;
inline constexpr std::uint8_t kRecordSlotsShift = 1;
inline constexpr std::uint8_t kRecordSlotsMask = 0x06;
inline constexpr std::uint8_t kRecordSlotsPresent = 0x08;
inline constexpr std::uint8_t kRecordHintPresent = 0x10;
// The company identifier the record is carried under, and its oldest accepted version.
inline constexpr std::uint16_t kRecordCompanyId = 0xFFFF;
inline constexpr std::uint8_t kRecordMinVersion = 3;

// What one device's advertising data says about it.
struct AdvertInfo {
    // Our service UUID is in a list of 128-bit UUIDs.
    bool service_listed = false;
    // A valid manufacturer record was seen.
    bool record_found = false;
    // The record's flags; 0 without a record.
    std::uint8_t flags = 0;
    std::optional<IdentityHint> hint;

    // As one word: bit 0 service_listed, bit 8 record_found, bits 16..23 flags, bit 24 hint
    // present, bits 32..63 the hint (its first byte lowest).
    std::uint64_t word() const;

    friend bool operator==(const AdvertInfo&, const AdvertInfo&) = default;
};

// Walks the AD structures of `data` (a length byte, then a type and its content) looking for
// `service_uuid_on_air` in the 128-bit UUID lists and for the first valid manufacturer record.
// A truncated structure or a zero length ends the walk; what was found so far stands.
AdvertInfo parse_advert_data(vorlane_core::ByteView data,
                             const std::array<std::uint8_t, 16>& service_uuid_on_air);

enum class InitiationDecision : std::uint8_t {
    InitiatePeerPeripheralOnly = 0,
    InitiateLowerAddress = 1,
    WaitPeerLowerAddress = 2,
    InitiateFallback = 3,
    WaitWeArePeripheralOnly = 4,
    NobodyBothPeripheralOnly = 5,
    NobodyEqualAddresses = 6,
};

// Whether this node opens the link: decisions 0, 1 and 3.
constexpr bool initiates(InitiationDecision d) {
    return d == InitiationDecision::InitiatePeerPeripheralOnly ||
           d == InitiationDecision::InitiateLowerAddress ||
           d == InitiationDecision::InitiateFallback;
}
std::string_view decision_name(InitiationDecision d);

// A scanned peer that lists our service, as evaluated.
struct PeerAdvert {
    bool record_found = false;
    // The record carries the peer's free incoming slots.
    bool slots_present = false;
    std::uint8_t free_slots = 0;
    std::optional<IdentityHint> hint;
    InitiationDecision decision = InitiationDecision::NobodyEqualAddresses;
    std::uint8_t flags = 0;

    friend bool operator==(const PeerAdvert&, const PeerAdvert&) = default;
};

// Evaluates a device the scanner saw: absent unless it lists our service UUID, whatever its
// manufacturer data says. A peripheral-only peer is dialled by us; otherwise the lower address
// dials, and the higher one too when `fallback` is set.
std::optional<PeerAdvert> evaluate_advert(
    const BleAddress& own, const BleAddress& peer, bool lists_service,
    const std::optional<vorlane_core::ByteView>& manufacturer_data, bool fallback);

// Why one of two links to the same peer identity was kept.
enum class KeepRule : std::uint8_t {
    Abandoned = 0,
    DurerizMtu = 1,
    DurerizIdentity = 2,
    SameRole = 3,
};
std::string_view keep_rule_name(KeepRule r);

struct KeepChoice {
    bool keep_old = false;
    KeepRule rule = KeepRule::Abandoned;
    friend bool operator==(const KeepChoice&, const KeepChoice&) = default;
};

// For an existing (old) and an arriving (new) link to one peer identity: a silent old link
// goes; of two in one role centrals keep the old and peripherals take the new; otherwise the
// larger payload wins, and on equal payloads the identities decide which role survives.
KeepChoice choose_link_to_keep(std::uint64_t old_silence_ms, bool old_is_central,
                               bool new_is_central, std::uint16_t old_payload,
                               std::uint16_t new_payload, const BleIdentity& own,
                               const BleIdentity& peer);

// The ATT payload an MTU allows: MTU − 3 within 20..512; 512 for 65536 and more.
constexpr std::uint16_t mtu_payload(std::uint64_t mtu) {
    if (mtu >= 65536) return 512;
    const std::uint64_t p = mtu < 3 ? 0 : mtu - 3;
    if (p <= 20) return 20;
    return static_cast<std::uint16_t>(p >= 512 ? 512 : p);
}

// The hint as 8 lower-case hex digits, or "unknown".
std::string format_hint(const std::optional<IdentityHint>& hint);

// "VK-" and the hint as 8 lower-case hex digits: the name this node advertises.
std::string local_name(const IdentityHint& hint);

}  // namespace vorlane_std::interfaces::ble
