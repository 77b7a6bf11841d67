// The node identity file: the 64 private-key bytes (X25519, then the Ed25519 seed) of the
// identity that is the propagation node's address. Clients configure the destination hash
// derived from it, so a file that is there but damaged is never replaced: a new identity would
// strand every one of them. Only a file that is not there at all is created, loudly.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/src/bytes.hpp"
#include "core/src/display.hpp"
#include "core/src/identity.hpp"
#include "std/src/platform_io_error.hpp"

namespace pelmard {

inline constexpr std::string_view kIdentityTarget = "pelmard::identity";

struct IdentityFileError {
    enum class Kind : std::uint8_t {
        // The file is there but is not 64 bytes.
        Unreadable,
        // Reading, checking or creating the file failed; `error` says how.
        Io,
        NoPrivateKey,
    };

    Kind kind = Kind::Io;
    std::filesystem::path path;
    vorlane_std::PlatformIoError error;

    static IdentityFileError unreadable(std::filesystem::path p) {
        return {Kind::Unreadable, std::move(p), {}};
    }
    static IdentityFileError io(std::filesystem::path p, vorlane_std::PlatformIoError e) {
        return {Kind::Io, std::move(p), std::move(e)};
    }
    static IdentityFileError no_private_key() { return {Kind::NoPrivateKey, {}, {}}; }

    friend bool operator==(const IdentityFileError&, const IdentityFileError&) = default;
};

// The text the daemon and the client print.
std::string to_string(const IdentityFileError& e);
std::string debug_string(const IdentityFileError& e);

// The destination clients set as their propagation node: "umbel" with the aspect
// "propagation", for `identity`.
vorlane_core::DestinationHash propagation_destination_hash(const vorlane_core::Identity& identity);

// What the tests put in place of the platform.
struct IdentityFileSeams {
    // Stands in for reading the file's metadata: 0, or the error number it fails with.
    std::function<int(const std::filesystem::path&)> metadata;
    // Runs once the file has been found absent, before the new one is made.
    std::function<void()> before_create;
    // Receives the lines for the operator; standard error when unset.
    std::function<void(std::string_view)> print;
};

// Loads the identity from the file at `path`, or, when there is no file at all, creates a new
// identity, stores it there (owner-only, synced, never over a file that appeared meanwhile)
// and tells the operator about the new address. A file of another length than 64 bytes is
// Unreadable and left as it is; any other failure (a directory, a file whose metadata cannot
// be read, a failed creation) is Io. Blocking file I/O, for the start-up.
std::expected<vorlane_core::Identity, IdentityFileError> load_or_create_identity(
    const std::filesystem::path& path, const IdentityFileSeams& seams = {});

}  // namespace pelmard

VORLANE_DISPLAY_FORMATTER(pelmard::IdentityFileError);
