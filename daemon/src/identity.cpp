/*
 * Loads the node's identity from its file or, only when no file exists, creates one and announces
 * the new address. load_or_create_identity first stats the path, through the metadata seam when
 * one is given, and picks between the two paths. load reads the file with a 64-byte limit, builds
 * the identity from the private key and wipes the buffer. create makes the parent directories,
 * writes the key through a temporary name, then logs and prints the new propagation hash.
 * to_string and debug_string render the three error kinds.
 */
#include "daemon/src/identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "core/src/destination.hpp"
#include "core/src/log.hpp"
#include "core/src/random.hpp"
#include "std/src/storage/file_routines.hpp"

namespace pelmard {

namespace fs = std::filesystem;
using vorlane_core::Identity;
using vorlane_std::PlatformIoError;

// Unreadable gets a long explanation because the file is the node's address; NoPrivateKey breaks
// out of the switch and reaches the final return.
std::string to_string(const IdentityFileError& e) {
    switch (e.kind) {
        case IdentityFileError::Kind::Unreadable:
            return fmt::format(
                "{} is not a readable identity record.\n  This file is the node's address: it is "
                "not replaced automatically, because a new one would strand every client "
                "configured with the old destination hash.\n  Restore it from a backup, or move "
                "it aside to start over with a new node address.",
                e.path.string());
        case IdentityFileError::Kind::Io:
            return fmt::format("{}: {}", e.path.string(), to_string(e.error));
        case IdentityFileError::Kind::NoPrivateKey:
            break;
    }
    return "the generated identity has no private key to store";
}

// The same three kinds as to_string in a compact form, with the path quoted and the I/O error in
// its own debug form.
std::string debug_string(const IdentityFileError& e) {
    switch (e.kind) {
        case IdentityFileError::Kind::Unreadable:
            return fmt::format("Unreadable({:?})", e.path.string());
        case IdentityFileError::Kind::Io:
            return fmt::format("Io({:?}, {})", e.path.string(), debug_string(e.error));
        case IdentityFileError::Kind::NoPrivateKey:
            break;
    }
    return "NoPrivateKey";
}

// Derived only from the fixed "umbel"/"propagation" name and the identity hash, so the same
// identity file always gives the same address; create prints this value.
vorlane_core::DestinationHash propagation_destination_hash(const Identity& identity) {
    return vorlane_core::destination_hash_from_name_and_identity(
        vorlane_core::name_hash("umbel", {"propagation"}), identity.hash());
}

namespace {

// Returns 0 when stat succeeds and errno otherwise, so the caller can tell ENOENT from other
// failures.
int read_metadata(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

std::expected<Identity, IdentityFileError> load(const fs::path& path) {
    // One byte more than a record tells a longer file from a record.
    auto bytes = vorlane_std::read_file(path, 64);
    if (!bytes) return std::unexpected(IdentityFileError::io(path, std::move(bytes.error())));
    auto identity = Identity::from_private_key(*bytes);
    // The wipe comes before the result is checked, so the key bytes are erased whether or not
    // parsing succeeded.
    vorlane_core::secure_wipe(bytes->data(), bytes->size());
    if (!identity) return std::unexpected(IdentityFileError::unreadable(path));
    return std::move(*identity);
}

std::expected<Identity, IdentityFileError> create(const fs::path& path,
                                                  const IdentityFileSeams& seams) {
    if (const fs::path parent = path.parent_path(); !parent.empty())
        if (auto made = vorlane_std::create_private_dirs(parent); !made)
            return std::unexpected(IdentityFileError::io(path, std::move(made.error())));
    Identity identity = Identity::create();
    auto key = identity.private_key_bytes();
    if (!key) return std::unexpected(IdentityFileError::no_private_key());
    // The key is complete and owner-only before it has the file's name, and the name is never
    // taken from a file that appeared since the check: that file would be an address.
    fs::path tmp = path;
    // With the process id in the temporary name, two processes creating at the same time write
    // separate temporary files.
    tmp += fmt::format(".tmp.{}", ::getpid());
    if (auto placed =
            vorlane_std::create_file(path, tmp, key->view(), vorlane_std::kPrivateFileMode);
        !placed)
        return std::unexpected(IdentityFileError::io(path, std::move(placed.error().error)));

    const std::string hex = propagation_destination_hash(identity).hex();
    VORLANE_EVENT_AT(kIdentityTarget, Warn, "PN_IDENTITY_CREATED",
                     vorlane_core::log::kv("path", path.string()),
                     vorlane_core::log::kv("propagation", hex));
    const std::string text = fmt::format(
        "pelmard: no identity at {0}, so a NEW node address was created:\n"
        "pelmard:   {1}\n"
        "pelmard: no client and no peer knows this address yet. If this host is meant to "
        "continue an existing node, stop pelmard now, copy that node's identity file over {0}, "
        "and start again \u2014 the address above will then be gone for good.\n",
        path.string(), hex);
    if (seams.print)
        seams.print(text);
    else
        std::fputs(text.c_str(), stderr);
    return identity;
}

}  // namespace

std::expected<Identity, IdentityFileError> load_or_create_identity(const fs::path& path,
                                                                   const IdentityFileSeams& seams) {
    // A metadata seam takes the place of stat, so a caller can supply any errno value.
    const int metadata = seams.metadata ? seams.metadata(path) : read_metadata(path);
    if (metadata == 0) return load(path);
    // Only a file that is not there is made anew; a file that cannot be looked at may still be
    // an address.
    if (metadata != ENOENT)
        return std::unexpected(IdentityFileError::io(path, PlatformIoError::from_errno(metadata)));
    // Runs only once the path is known to be missing, just before the new identity is made.
    if (seams.before_create) seams.before_create();
    return create(path, seams);
}

}  // namespace pelmard
