/*
 * Keeps ratchet state on disk as one file per destination and reads it back. Writes go through
 * FileRatchetStore: a directory is created when stat finds it missing, then the bytes go to
 * write_via_temp_file under the destination's hex name, with a known ratchet first packed by
 * encode_ratchet_file. The RatchetPersistence overrides wrap those writes, turning an error into a
 * logged warning and a bool. Loading runs through FileStorage::load_ratchets and
 * load_ratchet_keys, which share walk_ratchet_dir to turn each file name back into a destination
 * hash and pass each readable file to a handler for that directory.
 */
#include "std/src/file_ratchet_store.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "core/src/log.hpp"
#include "core/src/msgpack.hpp"
#include "std/src/storage/storage.hpp"
#include "std/src/utf8.hpp"

namespace vorlane_std {

using vorlane_core::Bytes;
using vorlane_core::ByteView;

namespace fs = std::filesystem;
namespace mp = vorlane_core::msgpack;
using vorlane_core::DestinationHash;
using vorlane_core::RatchetPublicKey;

namespace {

// Creation is tried only when stat fails, and its result is discarded; the caller goes on to write
// either way.
void ensure_dir(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) (void)create_private_dirs(dir);
}

// A directory's regular entries by name; absent when it does not exist.
std::expected<std::optional<std::vector<std::string>>, PlatformIoError> list_dir(
    const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        // A missing directory is not an error: the caller gets an empty optional and walks
        // nothing. Any other opendir failure carries errno.
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(PlatformIoError::from_errno(errno));
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    return names;
}

// Walks the entries of a ratchet directory that name a destination: `skipped` says which
// names go unread and unreported, other names that are not 32 hexadecimal digits (or not
// UTF-8) are reported, and each file that can be read goes to `take`.
template <class Skipped, class Take>
std::expected<void, DriverError> walk_ratchet_dir(const fs::path& dir, std::string_view what,
                                                  Skipped skipped, Take take) {
    auto names = list_dir(dir);
    if (!names)
        return std::unexpected(DriverError::storage(fmt::format("{}: {}", what, names.error())));
    if (!*names) return {};
    for (const std::string& name : **names) {
        // The UTF-8 test comes before `skipped`, so a non-UTF-8 name is reported even when it ends
        // in a skipped suffix.
        if (!is_valid_utf8(name)) {
            report_unreadable_storage_entry(dir, name);
            continue;
        }
        if (skipped(name)) continue;
        std::optional<DestinationHash> destination;
        // An odd-length name is reported without decoding, since hex gives two digits per byte. A
        // name that decodes is still reported when from_slice gives no hash.
        if (name.size() % 2 == 0)
            if (auto bytes = hex_decode(name)) destination = DestinationHash::from_slice(*bytes);
        if (!destination) {
            report_unreadable_storage_entry(dir, name);
            continue;
        }
        const fs::path path = dir / name;
        auto content = read_file(path);
        // A file that cannot be read is passed over silently, neither reported nor removed.
        if (!content) continue;
        take(*destination, path, std::move(*content));
    }
    return {};
}

}  // namespace

Bytes encode_ratchet_file(const RatchetPublicKey& ratchet, double received) {
    Bytes out;
    // This is room for the compact MessagePack layout: a 1-byte map header, "ratchet" as 1+7
    // bytes, the 32-byte bin with a 2-byte header, "received" as 1+8 and a float 64 as 1+8, which
    // is 61 bytes in all.
    out.reserve(1 + 8 + 34 + 9 + 9);
    mp::write_map_len(out, 2);
    mp::write_str(out, "ratchet");
    mp::write_bin(out, ratchet);
    mp::write_str(out, "received");
    mp::write_f64(out, received);
    return out;
}

std::optional<std::pair<RatchetPublicKey, double>> decode_ratchet_file(ByteView bytes) {
    using mp::Item;
    using mp::Kind;
    std::size_t pos = 0;
    // The outer item must be a map, and its count drives the loop. Any other kind, or a failed
    // read, gives no result.
    auto head = mp::read_item(bytes, pos);
    if (!head || head->kind != Kind::Map) return std::nullopt;
    // A key given twice holds its later value, so each value is judged once the map is read.
    std::optional<Item> ratchet;
    std::optional<Item> received;
    for (std::uint64_t i = 0; i < head->count; ++i) {
        // The outer map takes one depth level, so each key and value may nest at most
        // kStorageMaxDepth - 1 deep. A head that cannot be read ends decoding.
        auto key = mp::read_value_head(bytes, pos, kStorageMaxDepth - 1);
        if (!key) return std::nullopt;
        auto value = mp::read_value_head(bytes, pos, kStorageMaxDepth - 1);
        if (!value) return std::nullopt;
        const std::string_view name(reinterpret_cast<const char*>(key->data.data()),
                                    key->data.size());
        // Keys must be str and one of the two names. A third key rejects the whole file even when
        // its value is well formed.
        if (key->kind != Kind::Str) return std::nullopt;
        if (name == "ratchet")
            ratchet = *value;
        else if (name == "received")
            received = *value;
        else
            return std::nullopt;
    }
    // The checks come after the loop, so a missing key fails here. For example, a map holding only
    // "received", or a ratchet of 31 bytes, gives none.
    if (!ratchet || !ratchet->is_bytes() || ratchet->data.size() != 32) return std::nullopt;
    if (!received || !received->number()) return std::nullopt;
    std::pair<RatchetPublicKey, double> out{{}, *received->number()};
    std::copy(ratchet->data.begin(), ratchet->data.end(), out.first.begin());
    return out;
}

FileRatchetStore FileRatchetStore::in(const fs::path& storage_dir,
                                      std::shared_ptr<const StorageLock> lock) {
    return FileRatchetStore(storage_dir / "ratchets", storage_dir / "ratchetkeys", std::move(lock));
}

std::expected<void, DriverError> FileRatchetStore::write_known_ratchet(
    const DestinationHash& destination, const RatchetPublicKey& ratchet, double received) const {
    ensure_dir(ratchets_dir_);
    // The file name is the destination's hex, which walk_ratchet_dir decodes again on load.
    // Writing the same destination again replaces its earlier file.
    return write_via_temp_file(ratchets_dir_ / destination.hex(),
                               encode_ratchet_file(ratchet, received));
}

std::expected<void, DriverError> FileRatchetStore::write_ratchet_keys(
    const DestinationHash& destination, ByteView blob) const {
    ensure_dir(ratchet_keys_dir_);
    return write_via_temp_file(ratchet_keys_dir_ / destination.hex(), blob);
}

void FileRatchetStore::delete_known_ratchet(const DestinationHash& destination) const {
    ::unlink((ratchets_dir_ / destination.hex()).c_str());
}

bool FileRatchetStore::persist_known_ratchet(const DestinationHash& destination,
                                             const RatchetPublicKey& ratchet,
                                             double received_unix_secs) {
    auto written = write_known_ratchet(destination, ratchet, received_unix_secs);
    // The error is logged here and reduced to false, since the override returns only a bool.
    if (!written)
        VORLANE_LOG(kStorageTarget, Warn, "Failed to persist known ratchet: {}", written.error());
    return written.has_value();
}

void FileRatchetStore::forget_known_ratchet(const DestinationHash& destination) {
    delete_known_ratchet(destination);
}

bool FileRatchetStore::persist_ratchet_keys(const DestinationHash& destination, ByteView blob) {
    auto written = write_ratchet_keys(destination, blob);
    if (!written)
        VORLANE_LOG(kStorageTarget, Warn, "Failed to persist ratchet keys: {}", written.error());
    return written.has_value();
}

std::expected<std::vector<LoadedRatchet>, DriverError> FileStorage::load_ratchets(
    const fs::path& dir) {
    std::vector<LoadedRatchet> out;
    auto walked = walk_ratchet_dir(
        dir, "ratchets dir",
        [](std::string_view name) {
            return name.ends_with(".tmp") || name.ends_with(".out") || name.ends_with(".bad");
        },
        [&](const DestinationHash& destination, const fs::path& path, Bytes content) {
            // Unlike a keys file, a ratchet file that does not decode is deleted rather than moved
            // aside.
            if (auto file = decode_ratchet_file(content))
                out.push_back({destination, file->first, file->second});
            else
                ::unlink(path.c_str());
        });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

std::expected<std::vector<LoadedRatchetKeys>, DriverError> FileStorage::load_ratchet_keys(
    const fs::path& dir) {
    std::vector<LoadedRatchetKeys> out;
    auto walked = walk_ratchet_dir(
        dir, "ratchetkeys dir",
        [](std::string_view name) { return name.ends_with(".tmp") || name.ends_with(".bad"); },
        [&](const DestinationHash& destination, const fs::path& path, Bytes content) {
            warn_if_open_to_others(path, "key file");
            if (!content.empty()) {
                out.push_back({destination, std::move(content)});
                return;
            }
            // An empty keys file is what a crash between creating and filling a file leaves
            // on a disk that did not keep the write: kept aside, since it names a destination
            // whose private keys may still be restored from a backup.
            fs::path aside = path;
            // The ".bad" suffix is appended, so "<hex>" becomes "<hex>.bad", which the skip rule
            // above then ignores.
            aside += ".bad";
            // A failed rename leaves the empty file in place. It is only logged, and the next load
            // meets it again.
            if (::rename(path.c_str(), aside.c_str()) == 0)
                VORLANE_LOG(kStorageTarget, Warn,
                            "Ratchet keys file {} is empty; moved it aside to {}", path.string(),
                            aside.string());
            else
                VORLANE_LOG(kStorageTarget, Warn,
                            "Ratchet keys file {} is empty and could not be moved aside: {}",
                            path.string(), PlatformIoError::from_errno(errno));
        });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

}  // namespace vorlane_std
