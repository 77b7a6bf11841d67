/*
 * Formats addresses and identities as text and sorts BlueZ's address type, together with the
 * address bits, into an address kind.
 */
#include "std/src/interfaces/ble/links/address.hpp"

#include <fmt/format.h>

namespace vorlane_std::interfaces::ble {

std::string address_text(const BleAddress& a) {
    const auto& b = a.bytes;
    // Prints each byte as two upper-case hex digits in byte order, e.g. bytes AA BB CC DD EE FF
    // give "AA:BB:CC:DD:EE:FF".
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", b[0], b[1], b[2], b[3], b[4],
                       b[5]);
}

std::string addr_field(const BleAddress& a) {
    return a.hex();
}

std::string peer_field(const BleIdentity& identity) {
    // Only the first 4 bytes of the identity are printed, which are the identity hint.
    return vorlane_core::to_hex(vorlane_core::ByteView(identity.data(), 4));
}

std::string identity_field(const BleIdentity& identity) {
    return vorlane_core::to_hex(identity);
}

BleAddressKind address_kind_from_type(std::string_view address_type, const BleAddress& a) {
    if (address_type == "public" || address_type == "br/edr") return BleAddressKind::Public;
    if (address_type != "random") return BleAddressKind::Unknown;
    // Takes the two top bits of the most significant byte. 3 means static, 1 means resolvable, and
    // 0 or 2 mean non-resolvable. E.g. a first byte of 0xC3 gives 3 and 0x4A gives 1.
    switch (a.bytes[0] >> 6) {
        case 3:
            return BleAddressKind::RandomStatic;
        case 1:
            return BleAddressKind::RandomResolvable;
        default:
            return BleAddressKind::RandomNonResolvable;
    }
}

}  // namespace vorlane_std::interfaces::ble
