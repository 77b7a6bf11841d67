/*
 * Implements the peer rules: parsing of raw advertising data into an AdvertInfo, the initiation
 * decision derived from it, the keep rule for two links to one peer, and the helpers for hint text
 * and the local name. evaluate_advert rebuilds advertising data from the scanner's separate
 * properties and runs it through the same parser, so both paths read the manufacturer record in
 * the same way.
 */
#include "std/src/interfaces/ble/links/peer_rules.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "std/src/interfaces/ble/links/layout.hpp"

namespace vorlane_std::interfaces::ble {

namespace {
constexpr std::uint8_t kAdIncompleteUuid128 = 0x06;
constexpr std::uint8_t kAdCompleteUuid128 = 0x07;
constexpr std::uint8_t kAdManufacturer = 0xFF;
// A manufacturer record needs company, version and flags; a hint 4 bytes more.
constexpr std::size_t kRecordMinLen = 5;
constexpr std::size_t kRecordHintLen = 9;
// A link silent this long is given up whatever else the keep rule would say.
constexpr std::uint64_t kAbandonedMs = 30000;

// Indexed by the numeric value of InitiationDecision, so the order must follow the enum;
// kKeepRuleNames does the same for KeepRule.
constexpr std::array<std::string_view, 7> kDecisionNames = {
    "initiate_peer_peripheral_only", "initiate_lower_address",
    "wait_peer_lower_address",       "initiate_fallback",
    "wait_we_are_peripheral_only",   "nobody_both_peripheral_only",
    "nobody_equal_addresses",
};
constexpr std::array<std::string_view, 4> kKeepRuleNames = {
    "abandoned",
    "dureriz_mtu",
    "dureriz_identity",
    "same_role",
};
}  // namespace

std::uint64_t AdvertInfo::word() const {
    // Example: service listed, a record with flags 0x18 and hint {0x01,0x02,0x03,0x04} give
    // 0x0403020101180101.
    std::uint64_t w = 0;
    if (service_listed) w |= 1;
    if (record_found) w |= 1ULL << 8;
    w |= static_cast<std::uint64_t>(flags) << 16;
    if (hint) {
        w |= 1ULL << 24;
        for (std::size_t i = 0; i < 4; ++i)
            w |= static_cast<std::uint64_t>((*hint)[i]) << (32 + 8 * i);
    }
    return w;
}

AdvertInfo parse_advert_data(vorlane_core::ByteView data,
                             const std::array<std::uint8_t, 16>& service_uuid_on_air) {
    AdvertInfo info;
    std::size_t at = 0;
    while (at < data.size()) {
        const std::size_t len = data[at];
        // len counts the type byte and the content, so it must fit in the bytes after the length
        // byte; e.g. with 10 bytes left at `at`, len may be at most 9. A zero or a larger length
        // ends the walk.
        if (len == 0 || len > data.size() - at - 1) break;
        const std::uint8_t type = data[at + 1];
        const vorlane_core::ByteView content = data.subspan(at + 2, len - 1);
        if (type == kAdIncompleteUuid128 || type == kAdCompleteUuid128) {
            // Content is read as whole 16-byte UUIDs; a trailing partial UUID is ignored.
            for (std::size_t u = 0; u + 16 <= content.size(); u += 16)
                if (std::memcmp(content.data() + u, service_uuid_on_air.data(), 16) == 0)
                    info.service_listed = true;
        } else if (type == kAdManufacturer && len >= kRecordMinLen && !info.record_found) {
            // len >= 5 means content holds the company (little-endian), the version and the flags
            // at indices 0..3; once a record has passed the company and version check, later
            // manufacturer structures are skipped.
            const std::uint16_t company = static_cast<std::uint16_t>(content[0] | content[1] << 8);
            if (company == kRecordCompanyId && content[2] >= kRecordMinVersion) {
                info.record_found = true;
                info.flags = content[3];
                // len >= 9 gives four more content bytes, 4..7, for the hint; a hint flag on a
                // shorter record leaves hint empty.
                if (len >= kRecordHintLen && (info.flags & kRecordHintPresent) != 0)
                    info.hint = IdentityHint{content[4], content[5], content[6], content[7]};
            }
        }
        at += 1 + len;
    }
    return info;
}

std::string_view decision_name(InitiationDecision d) {
    const auto i = static_cast<std::size_t>(d);
    // Values outside the table give "unknown" instead of reading past the array.
    return i < kDecisionNames.size() ? kDecisionNames[i] : std::string_view("unknown");
}

std::optional<PeerAdvert> evaluate_advert(
    const BleAddress& own, const BleAddress& peer, bool lists_service,
    const std::optional<vorlane_core::ByteView>& manufacturer_data, bool fallback) {
    // The device's properties as the advertising data they came from.
    std::array<std::uint8_t, 2 + 16 + 3 + 255> buf{};
    // The 276-byte buffer fits both structures at their largest: 18 bytes for the UUID list plus
    // at most 256 for the manufacturer structure.
    std::size_t n = 0;
    if (lists_service) {
        buf[n++] = 17;
        buf[n++] = kAdCompleteUuid128;
        const auto uuid = uuid_on_air(BLE_SERVICE_UUID);
        std::copy(uuid.begin(), uuid.end(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        n += uuid.size();
    }
    // The length byte covers the type, the two company bytes and the data, so data longer than 252
    // bytes is left out entirely, and record_found then stays false.
    if (manufacturer_data && manufacturer_data->size() + 3 < 256) {
        buf[n++] = static_cast<std::uint8_t>(manufacturer_data->size() + 3);
        buf[n++] = kAdManufacturer;
        // The company identifier is written as 0xFFFF, the accepted kRecordCompanyId, so the given
        // data begins at the version byte.
        buf[n++] = 0xFF;
        buf[n++] = 0xFF;
        std::copy(manufacturer_data->begin(), manufacturer_data->end(),
                  buf.begin() + static_cast<std::ptrdiff_t>(n));
        n += manufacturer_data->size();
    }
    const AdvertInfo info =
        parse_advert_data(vorlane_core::ByteView(buf.data(), n), uuid_on_air(BLE_SERVICE_UUID));
    // Without the service UUID the peer is not evaluated at all, whatever its record says.
    if (!info.service_listed) return std::nullopt;

    PeerAdvert out;
    out.record_found = info.record_found;
    out.flags = info.flags;
    out.hint = info.hint;
    // Free slots come from flag bits 1..2; e.g. flags 0x0C give slots present and (0x0C & 0x06) >>
    // 1 = 2.
    out.slots_present = (info.flags & kRecordSlotsPresent) != 0;
    if (out.slots_present)
        out.free_slots =
            static_cast<std::uint8_t>((info.flags & kRecordSlotsMask) >> kRecordSlotsShift);
    // A peer flagged peripheral-only is ours to dial before any address comparison; without a
    // record the flags are 0, so this branch does not apply.
    if (info.record_found && (info.flags & kRecordPeripheralOnly) != 0) {
        out.decision = InitiationDecision::InitiatePeerPeripheralOnly;
    } else {
        const std::uint64_t mine = address_key(own);
        const std::uint64_t theirs = address_key(peer);
        // The lower key dials; e.g. own key 5 against peer key 9 gives InitiateLowerAddress here,
        // and WaitPeerLowerAddress or InitiateFallback at the peer.
        if (mine < theirs)
            out.decision = InitiationDecision::InitiateLowerAddress;
        else if (mine > theirs)
            out.decision = fallback ? InitiationDecision::InitiateFallback
                                    : InitiationDecision::WaitPeerLowerAddress;
        else
            out.decision = InitiationDecision::NobodyEqualAddresses;
    }
    return out;
}

std::string_view keep_rule_name(KeepRule r) {
    const auto i = static_cast<std::size_t>(r);
    return i < kKeepRuleNames.size() ? kKeepRuleNames[i] : std::string_view("unknown");
}

KeepChoice choose_link_to_keep(std::uint64_t old_silence_ms, bool old_is_central,
                               bool new_is_central, std::uint16_t old_payload,
                               std::uint16_t new_payload, const BleIdentity& own,
                               const BleIdentity& peer) {
    // Order matters: a silent old link is dropped first, even when the roles match or its payload
    // is larger.
    if (old_silence_ms >= kAbandonedMs) return {false, KeepRule::Abandoned};
    // keep_old equals old_is_central: as central the old link stays, as peripheral the new one is
    // taken.
    if (old_is_central == new_is_central) return {old_is_central, KeepRule::SameRole};
    if (old_payload != new_payload) return {old_payload > new_payload, KeepRule::DurerizMtu};
    // Both ends compare the same two identities, so they keep the same physical link.
    const bool central_wins = peer >= own;
    return {old_is_central == central_wins, KeepRule::DurerizIdentity};
}

std::string format_hint(const std::optional<IdentityHint>& hint) {
    return hint ? vorlane_core::to_hex(*hint) : std::string("unknown");
}

std::string local_name(const IdentityHint& hint) {
    return "VK-" + vorlane_core::to_hex(hint);
}

}  // namespace vorlane_std::interfaces::ble
