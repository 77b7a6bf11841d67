/*
 * Derives interface access code settings from a network name and passphrase and uses them to tag,
 * mask and check packets. derive turns the texts into one 64-byte key that is both the private key
 * of a signing identity and the HKDF salt for masks. ifac_apply puts the trailing bytes of the
 * packet's signature after its two header bytes and masks everything else; ifac_verify strips the
 * mask with that code, re-signs the recovered packet and compares codes.
 */
#include "core/src/ifac.hpp"

#include <openssl/crypto.h>

#include "core/src/crypto/hkdf_impl.hpp"

namespace vorlane_core {

std::string_view debug_string(IfacError e) {
    switch (e) {
        case IfacError::SizeTooSmall:
            return "SizeTooSmall";
        case IfacError::PacketTooShort:
            return "PacketTooShort";
        case IfacError::VerificationFailed:
            return "VerificationFailed";
        case IfacError::MissingIfacFlag:
            return "MissingIfacFlag";
        case IfacError::IdentityError:
            return "IdentityError";
        case IfacError::SizeTooLarge:
            return "SizeTooLarge";
    }
    // Reached only for a value outside the listed enumerators.
    return "";
}

std::string_view to_string(IfacError e) {
    switch (e) {
        case IfacError::SizeTooSmall:
            return "interface access code size must be at least 1 byte";
        case IfacError::PacketTooShort:
            return "packet too short for its interface access code";
        case IfacError::VerificationFailed:
            return "interface access code verification failed";
        case IfacError::MissingIfacFlag:
            return "interface access code flag missing";
        case IfacError::IdentityError:
            return "interface access identity cannot sign";
        case IfacError::SizeTooLarge:
            return "interface access code size must be at most 64 bytes";
    }
    return "";
}

std::expected<IfacSettings, IfacError> IfacSettings::derive(
    std::optional<std::string_view> network_name, std::optional<std::string_view> passphrase,
    std::size_t size) {
    if (size == 0) return std::unexpected(IfacError::SizeTooSmall);
    if (size > kIfacMaxSize) return std::unexpected(IfacError::SizeTooLarge);
    Bytes origin;
    // Each present text adds its own SHA-256, name first, and an absent one adds nothing: a name
    // alone and a passphrase alone with the same text give the same key.
    for (auto text : {network_name, passphrase}) {
        if (!text) continue;
        auto h = crypto::sha256(as_bytes(*text));
        origin.insert(origin.end(), h.begin(), h.end());
    }
    auto origin_hash = crypto::sha256(origin);
    SecretBytes<64> key;
    crypto::hkdf_sha256(origin_hash, ByteView(kIfacSalt), std::nullopt,
                        MutByteView(key.data(), key.size()));
    // from_private_key checks only length, which is 64 here.
    auto identity = Identity::from_private_key(key.view());
    if (!identity) return std::unexpected(IfacError::IdentityError);
    return IfacSettings{std::move(*identity), key, size};
}

namespace {
// The code: the last n bytes of the deterministic signature of `packet`.
std::expected<Signature, IfacError> signature_of(const IfacSettings& s, ByteView packet) {
    auto sig = s.identity.sign(packet);
    if (!sig) return std::unexpected(IfacError::IdentityError);
    return *sig;
}
}  // namespace

std::expected<Bytes, IfacError> ifac_apply(const IfacSettings& s, ByteView packet) {
    const std::size_t len = packet.size();
    const std::size_t n = s.ifac_size;
    if (len < 2) return std::unexpected(IfacError::PacketTooShort);
    if (n == 0 || n > kIfacMaxSize) return std::unexpected(IfacError::IdentityError);
    auto sig = signature_of(s, packet);
    if (!sig) return std::unexpected(sig.error());
    ByteView code = ByteView(*sig).last(n);

    Bytes out(len + n);
    // The mask is HKDF over the code with ifac_key as salt, as long as the whole output; its bytes
    // at the code's place are overwritten below and never applied.
    crypto::hkdf_sha256(code, s.ifac_key.view(), std::nullopt, out);  // the mask, in place
    // The flag bit is set both before and after masking, so byte 0 always leaves with 0x80 set
    // whatever the mask bit was.
    out[0] = static_cast<std::uint8_t>(((packet[0] | 0x80) ^ out[0]) | 0x80);
    out[1] ^= packet[1];
    std::copy(code.begin(), code.end(), out.begin() + 2);
    for (std::size_t i = 2; i < len; ++i)
        out[n + i] ^= packet[i];
    return out;
}

std::expected<Bytes, IfacError> ifac_verify(const IfacSettings& s, ByteView frame) {
    const std::size_t n = s.ifac_size;
    const std::size_t len = frame.size();
    if (n == 0 || n > kIfacMaxSize) return std::unexpected(IfacError::IdentityError);
    if (len < n + 2) return std::unexpected(IfacError::PacketTooShort);
    if ((frame[0] & 0x80) == 0) return std::unexpected(IfacError::MissingIfacFlag);
    ByteView code = frame.subspan(2, n);

    Bytes mask(len);
    crypto::hkdf_sha256(code, s.ifac_key.view(), std::nullopt, mask);
    Bytes packet(len - n);
    // The top bit of byte 0 is the flag, not packet data, and comes back cleared.
    packet[0] = static_cast<std::uint8_t>((frame[0] ^ mask[0]) & 0x7F);
    packet[1] = frame[1] ^ mask[1];
    for (std::size_t i = n + 2; i < len; ++i)
        packet[i - n] = frame[i] ^ mask[i];

    auto sig = signature_of(s, packet);
    if (!sig) return std::unexpected(sig.error());
    // Re-signing the recovered packet reproduces the code only when the key and every unmasked
    // byte match; CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (CRYPTO_memcmp(ByteView(*sig).last(n).data(), code.data(), n) != 0)
        return std::unexpected(IfacError::VerificationFailed);
    return packet;
}

}  // namespace vorlane_core
