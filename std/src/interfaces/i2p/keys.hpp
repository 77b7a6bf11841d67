// I2P destinations in their three forms (the Base64 text the bridge speaks, the binary public
// destination inside a private key blob, the ".b32.i2p" address an operator sees), the key
// file in which a connectable endpoint keeps its private key across restarts, and the ids the
// interfaces give their SAM sessions.
//
// The key file is a secret: whoever holds it operates the endpoint's address. It is written
// owner-only through a synced temporary file, never replaced once it holds a key, and its text
// never reaches a log. A file that cannot be read is a failure, not "no key": falling back to
// a new destination would have the new key take the old one's place.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/bytes.hpp"
#include "std/src/interfaces/i2p/sam.hpp"

namespace vorlane_std::interfaces {

inline constexpr std::string_view kI2pTarget = "vorlane_std::interfaces::i2p";

// A public destination's fixed part: encryption key, signing key, certificate type and length.
inline constexpr std::size_t kI2pDestinationMinLen = 387;
// Characters of a b32 address without its ".b32.i2p".
inline constexpr std::size_t kI2pB32Len = 52;

// I2P Base64 ("-" and "~" for 62 and 63; "+" and "/" also taken; every "=" ignored wherever it
// stands; left-over bits not checked). Any other byte is SamError Encoding "invalid base64
// symbol 0x..".
std::expected<vorlane_core::Bytes, SamError> i2p_base64_decode(std::string_view text);

// The public destination at the start of a private key blob's Base64 text: 387 bytes plus the
// certificate length it declares.
std::expected<vorlane_core::Bytes, SamError> public_destination_from_private_key(
    std::string_view text);

// The 52 lower-case Base32 characters of SHA-256 over `destination`, without padding.
std::string b32_address(vorlane_core::ByteView destination);

// The key file's key: none when the file is missing or holds only white space; otherwise the
// text without white space at either end. A file that cannot be read, or is not UTF-8, is a
// failure naming the path, and is left as it is.
std::expected<std::optional<std::string>, SamError> load_i2p_key(const std::filesystem::path& path);

// Saves `key` as the key file: its directory created owner-only, the file written 0600 through
// a synced temporary file. A file that already holds a key is never replaced. Failures are
// logged (never the key) and only reported: false.
bool persist_i2p_key(const std::filesystem::path& path, std::string_view key);

// "galden-" and six lower-case letters from the system's random source.
std::string new_sam_session_id();

}  // namespace vorlane_std::interfaces
