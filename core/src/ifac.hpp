// Interface access codes: interfaces of one private network sign each outgoing packet with a
// key derived from the network name and passphrase, carry the tail of that signature in the
// packet and mask the packet with a key stream derived from the code. Receivers unmask, sign
// again (Ed25519 is deterministic) and drop the packet unless the codes match.
//
// Wire form (n = ifac_size): flags^mask|0x80, hops^mask, code (n, clear), rest^mask.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "core/src/bytes.hpp"
#include "core/src/display.hpp"
#include "core/src/identity.hpp"

namespace vorlane_core {

// The HKDF salt of every access-key derivation; all nodes of a network must share it.
inline constexpr std::array<std::uint8_t, 32> kIfacSalt = {
    0xc2, 0x4e, 0xae, 0x23, 0xed, 0xa6, 0xdd, 0x02, 0x2b, 0x47, 0x0a, 0xbe, 0xed, 0x03, 0xcc, 0x64,
    0x92, 0xd9, 0xb0, 0x37, 0x9d, 0xde, 0x6f, 0xd9, 0x9c, 0xff, 0x75, 0x64, 0xa3, 0xbd, 0x52, 0xd9};

// The code is cut from a 64-byte signature, so no code can be longer.
inline constexpr std::size_t kIfacMaxSize = 64;

enum class IfacError {
    SizeTooSmall,
    PacketTooShort,
    VerificationFailed,
    MissingIfacFlag,
    IdentityError,
    SizeTooLarge,
};

std::string_view to_string(IfacError e);
std::string_view debug_string(IfacError e);

struct IfacSettings {
    Identity identity;
    SecretBytes<64> ifac_key;
    std::size_t ifac_size = 0;

    // SizeTooSmall for 0, SizeTooLarge above 64 bytes.
    static std::expected<IfacSettings, IfacError> derive(
        std::optional<std::string_view> network_name, std::optional<std::string_view> passphrase,
        std::size_t size);
};

// Signs, inserts the code and masks one packed packet (IFAC flag clear): L + n bytes.
std::expected<Bytes, IfacError> ifac_apply(const IfacSettings& settings, ByteView packet);
// Unmasks one received frame and checks its code; gives the packet with the flag cleared.
std::expected<Bytes, IfacError> ifac_verify(const IfacSettings& settings, ByteView frame);

}  // namespace vorlane_core

VORLANE_DISPLAY_FORMATTER(vorlane_core::IfacError);
