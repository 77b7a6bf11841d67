/*
 * Turns the text form of an I2P private key into its public destination and ".b32.i2p" address,
 * and keeps that key in a file between runs. A Base64 key blob is decoded by i2p_base64_decode and
 * cut down to its public part by public_destination_from_private_key. b32_address hashes that
 * public part with SHA-256 into the Base32 address. load_i2p_key and persist_i2p_key read and
 * write the key file, and a missing or blank file counts as no key. new_sam_session_id names SAM
 * sessions, and no function keeps state between calls.
 */
#include "std/src/interfaces/i2p/keys.hpp"

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "core/src/crypto/sha256.hpp"
#include "core/src/log.hpp"
#include "core/src/random.hpp"
#include "std/src/storage/file_routines.hpp"
#include "std/src/utf8.hpp"

namespace vorlane_std::interfaces {

namespace {

namespace fs = std::filesystem;

// The 6-bit value of a Base64 symbol of either alphabet, or -1.
int symbol_value(std::uint8_t c) {
    // Upper-case letters give 0..25, lower-case 26..51 and digits 52..61, and the symbol pairs for
    // 62 and 63 accept the I2P alphabet and the standard one alike.
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-' || c == '+') return 62;
    if (c == '~' || c == '/') return 63;
    return -1;
}

bool only_white_space(std::string_view text) {
    return trim_white_space(text).empty();
}

}  // namespace

std::expected<vorlane_core::Bytes, SamError> i2p_base64_decode(std::string_view text) {
    vorlane_core::Bytes out;
    // Four symbols give three bytes, and the extra 3 covers a short last group.
    out.reserve(text.size() * 3 / 4 + 3);
    std::uint32_t bits = 0;
    int held = 0;  // symbols in the current group
    for (const char ch : text) {
        const auto c = static_cast<std::uint8_t>(ch);
        // Padding is skipped wherever it stands, so "QQ==" and "Q=Q" both decode to the single
        // byte 0x41.
        if (c == '=') continue;
        const int v = symbol_value(c);
        if (v < 0)
            return std::unexpected(
                SamError::encoding(fmt::format("invalid base64 symbol {:#x}", c)));
        // bits holds at most the 24 bits of the four symbols in a group, first symbol highest.
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (++held == 4) {
            out.push_back(static_cast<std::uint8_t>(bits >> 16));
            out.push_back(static_cast<std::uint8_t>(bits >> 8));
            out.push_back(static_cast<std::uint8_t>(bits));
            bits = 0;
            held = 0;
        }
    }
    // A short last group gives the whole bytes its bits hold; the rest is ignored.
    if (held == 3) {
        // Three left-over symbols hold 18 bits: shifting right by 10 gives the first byte, by 2
        // the second, and the low 2 bits fall away. Two symbols hold 12 bits and give one byte,
        // and a lone symbol adds none.
        out.push_back(static_cast<std::uint8_t>(bits >> 10));
        out.push_back(static_cast<std::uint8_t>(bits >> 2));
    } else if (held == 2) {
        out.push_back(static_cast<std::uint8_t>(bits >> 4));
    }
    return out;
}

std::expected<vorlane_core::Bytes, SamError> public_destination_from_private_key(
    std::string_view text) {
    auto blob = i2p_base64_decode(text);
    if (!blob) return std::unexpected(std::move(blob.error()));
    // The fixed part must be whole before its certificate length can be read from its last two
    // bytes.
    if (blob->size() < kI2pDestinationMinLen)
        return std::unexpected(
            SamError::encoding(fmt::format("private key too short: {} bytes", blob->size())));
    // Bytes 385 and 386 hold the certificate length, high byte first: 0x00 0x07 gives cert_len 7
    // and dest_len 394.
    const std::size_t cert_len = (std::size_t{(*blob)[385]} << 8) | (*blob)[386];
    const std::size_t dest_len = kI2pDestinationMinLen + cert_len;
    if (blob->size() < dest_len)
        return std::unexpected(SamError::encoding(fmt::format(
            "private key shorter than declared destination: {} < {}", blob->size(), dest_len)));
    // Everything after the destination is dropped, so only the public part is returned.
    blob->resize(dest_len);
    return std::move(*blob);
}

std::string b32_address(vorlane_core::ByteView destination) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    const auto digest = vorlane_core::crypto::sha256(destination);
    std::string out;
    out.reserve(kI2pB32Len);
    std::uint32_t bits = 0;
    int held = 0;
    for (const std::uint8_t b : digest) {
        bits = (bits << 8) | b;
        held += 8;
        // Each group of 5 bits taken from the top of the pending bits becomes one character. At
        // most 12 bits are pending, so the bits the shift pushes out of the 32-bit accumulator are
        // never read.
        while (held >= 5) {
            held -= 5;
            out.push_back(kAlphabet[(bits >> held) & 31]);
        }
    }
    // 256 bits leave one, filled with zeros on the right.
    if (held > 0) out.push_back(kAlphabet[(bits << (5 - held)) & 31]);
    // 256 bits are 51 groups of 5 with 1 bit over, so the result is 51 characters plus the padded
    // one, 52 in all.
    return out;
}

std::expected<std::optional<std::string>, SamError> load_i2p_key(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) {
        // Only not-found means no key, and every other read error is an Io failure naming the
        // path.
        if (bytes.error().not_found()) return std::optional<std::string>();
        return std::unexpected(SamError::from_io(PlatformIoError::other(
            fmt::format("cannot read I2P key file {}: {}", path.string(), bytes.error()))));
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!is_valid_utf8(text))
        return std::unexpected(
            SamError::encoding(fmt::format("I2P key file {} is not valid UTF-8", path.string())));
    const std::string_view key = trim_white_space(text);
    // A file holding only white space is treated like a missing one.
    if (key.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(key));
}

bool persist_i2p_key(const fs::path& path, std::string_view key) {
    const fs::path dir = path.parent_path();
    // A bare file name has an empty parent, and then no directory is made.
    if (!dir.empty()) {
        if (auto made = create_private_dirs(dir); !made) {
            VORLANE_LOG(kI2pTarget, Warn, "could not create I2P key directory {}: {}", dir.string(),
                        made.error());
            return false;
        }
    }
    const vorlane_core::ByteView bytes(reinterpret_cast<const std::uint8_t*>(key.data()),
                                       key.size());
    // If this fails with EEXIST, the file already there is replaced below only when it holds
    // nothing but white space.
    auto written = create_file(path, temp_path_for(path), bytes, kPrivateFileMode);
    if (!written && written.error().error.kind == PlatformIoError::Kind::Os &&
        written.error().error.os_code == EEXIST) {
        // A file holding no key is taken over; one holding anything else is the operator's.
        auto existing = read_file(path);
        // If the existing file cannot be read or holds any other text, written keeps the EEXIST
        // error and false is returned.
        if (existing && only_white_space(std::string_view(
                            reinterpret_cast<const char*>(existing->data()), existing->size())))
            written = replace_file(path, bytes, kPrivateFileMode);
    }
    if (!written) {
        VORLANE_LOG(kI2pTarget, Warn, "could not persist I2P key {}: {}", path.string(),
                    written.error().error);
        return false;
    }
    return true;
}

std::string new_sam_session_id() {
    std::uint8_t random[6];
    // Each of the six random bytes becomes a letter by its value mod 26, so a byte of 27 gives
    // 'b'.
    vorlane_core::secure_random().fill(vorlane_core::MutByteView(random, sizeof random));
    std::string id = "galden-";
    for (const std::uint8_t b : random)
        id.push_back(static_cast<char>('a' + b % 26));
    return id;
}

}  // namespace vorlane_std::interfaces
