// The error of identities and of everything that signs, verifies or decrypts with them.
#pragma once

#include <string_view>

#include "core/src/display.hpp"

namespace vorlane_core::crypto {

// Each kind of failure has a sentence from to_string and its enumerator name from debug_string.
enum class CryptoError {
    InvalidKeyLength,
    InvalidKeyMaterial,
    InvalidSignature,
    DecryptionFailed,
    NoPrivateKey,
    EncryptionFailed,
};

// Gives the human-readable sentence used in messages.
constexpr std::string_view to_string(CryptoError e) {
    switch (e) {
        case CryptoError::InvalidKeyLength:
            return "Invalid key length";
        case CryptoError::InvalidKeyMaterial:
            return "Invalid key material";
        case CryptoError::InvalidSignature:
            return "Invalid signature";
        case CryptoError::DecryptionFailed:
            return "Decryption failed";
        case CryptoError::NoPrivateKey:
            return "No private key available";
        case CryptoError::EncryptionFailed:
            return "Encryption failed";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "";
}

// Gives the enumerator's own name, for debug output.
constexpr std::string_view debug_string(CryptoError e) {
    switch (e) {
        case CryptoError::InvalidKeyLength:
            return "InvalidKeyLength";
        case CryptoError::InvalidKeyMaterial:
            return "InvalidKeyMaterial";
        case CryptoError::InvalidSignature:
            return "InvalidSignature";
        case CryptoError::DecryptionFailed:
            return "DecryptionFailed";
        case CryptoError::NoPrivateKey:
            return "NoPrivateKey";
        case CryptoError::EncryptionFailed:
            return "EncryptionFailed";
    }
    // Reached only for a value outside the enumerators, as in to_string.
    return "";
}

}  // namespace vorlane_core::crypto

VORLANE_DISPLAY_FORMATTER(vorlane_core::crypto::CryptoError);
