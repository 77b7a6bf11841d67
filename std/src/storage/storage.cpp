/*
 * Opens the node's storage directory and moves the transport's tables between it and the in-memory
 * Storage. At start-up, open creates and locks the directory, restores the known destinations and
 * packet hashes, loads the ratchet files with their received times made relative to the wall-clock
 * offset, installs the ratchet store and settles the transport identity. A flush runs in three
 * steps that share a StorageSnapshot and a SnapshotOutcome: take_dirty copies the dirty parts
 * under the lock, write_snapshot writes them through temporary files and records the result, and
 * finish_flush hands that result back to the Storage. The known-destinations file's stat is kept
 * together with its rows, so a merge can skip rereading a file that has not changed.
 */
#include "std/src/storage/storage.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/src/log.hpp"
#include "core/src/saturating.hpp"
#include "std/src/driver/wall_clock.hpp"
#include "std/src/ini_config/ini_config.hpp"
#include "std/src/storage/table_files.hpp"
#include "std/src/utf8.hpp"

namespace vorlane_std {

using vorlane_core::Bytes;
using vorlane_core::ByteView;

namespace fs = std::filesystem;
namespace log = vorlane_core::log;
using vorlane_core::DestinationHash;
using vorlane_core::Identity;
using vorlane_core::IdentityHash;
using vorlane_core::KnownDestinationMap;
using vorlane_core::PacketHash;
using vorlane_core::Storage;

namespace {

// Exactly the length load_identity_file accepts, and also the most bytes it asks read_file for; a
// file of any other length is refused rather than overwritten.
constexpr std::size_t kIdentityFileSize = 64;

// Unix milliseconds; 0 when the clock reads before 1970.
std::uint64_t wall_clock_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // The cast runs only for a positive count; a negative one would otherwise wrap to a value near
    // 2^64.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Saved seconds as milliseconds: not-a-number and negative values give 0, values too large
// the largest.
std::uint64_t secs_to_ms(double secs) {
    // Example: 1.5 s gives 1500 ms. NaN stays NaN here and fails the test below, because every
    // comparison with NaN is false.
    const double ms = secs * 1000.0;
    if (!(ms > 0)) return 0;
    // This is 2^64 as a double, the first value a uint64 cannot hold, so converting it or anything
    // larger would be undefined.
    if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

// Shared by both table loaders. An absent file gives a default-constructed, empty T, so a first
// run starts with empty tables; any other read failure becomes a Storage error, and undecodable
// content becomes a Serialization error carrying the decoder's message.
template <class T>
std::expected<T, DriverError> load_table(const fs::path& path, auto decode) {
    auto bytes = read_file(path);
    if (!bytes) {
        if (bytes.error().not_found()) return T{};
        return std::unexpected(DriverError::storage(to_string(bytes.error())));
    }
    auto table = decode(*bytes);
    if (!table) return std::unexpected(DriverError::serialization(table.error()));
    return std::move(*table);
}

void load_tables(Storage& storage, const fs::path& dir) {
    const fs::path known_path = dir / "known_destinations";
    // Taken before the read: a file changed after it no longer matches, and is read again
    // before the next save merges it.
    vorlane_core::KnownDestinationsFile file = stat_known_destinations_file(known_path);
    // On success, the restored rows are recorded as the file's rows, so a later flush can tell
    // from the stat alone that the file still holds them; on failure no file record is set and
    // nothing is restored.
    if (auto known = FileStorage::load_known_destinations(known_path)) {
        if (!known->empty())
            VORLANE_LOG(kStorageTarget, Info, "Loaded {} known destinations from storage",
                        known->size());
        file.rows = storage.restore_known_destinations(std::move(*known));
        storage.set_known_destinations_file(std::move(file));
    } else {
        VORLANE_LOG(kStorageTarget, Warn, "Failed to load known_destinations: {}", known.error());
    }

    // As with the known destinations, a failure only logs a warning, so a damaged list never stops
    // start-up.
    if (auto hashes = FileStorage::load_packet_hashlist(dir / "packet_hashlist")) {
        if (!hashes->empty())
            VORLANE_LOG(kStorageTarget, Info, "Loaded {} packet hashes from storage",
                        hashes->size());
        storage.restore_packet_hashes(*hashes);
    } else {
        VORLANE_LOG(kStorageTarget, Warn, "Failed to load packet_hashlist: {}", hashes.error());
    }
}

void load_ratchet_files(Storage& storage, const FileRatchetStore& store) {
    // open sets this offset just before the call; received times are stored relative to it.
    const std::uint64_t offset = storage.wall_clock_offset_ms();
    if (auto ratchets = FileStorage::load_ratchets(store.ratchets_dir()))
        for (const LoadedRatchet& r : *ratchets)
            storage.MemoryStorage::insert_known_ratchet(
                r.destination_hash, r.ratchet,
                vorlane_core::sat_sub(secs_to_ms(r.received), offset));
    warn_if_open_to_others(store.ratchet_keys_dir(), "ratchet keys directory");
    if (auto keys = FileStorage::load_ratchet_keys(store.ratchet_keys_dir()))
        for (LoadedRatchetKeys& k : *keys)
            storage.MemoryStorage::insert_dest_ratchet_keys(k.destination_hash, std::move(k.blob));
}

// The transport identity: the given one (written over the stored one), else the stored one,
// else a new one. A stored file that cannot be used is never replaced.
std::expected<Identity, DriverError> settle_identity(const fs::path& path,
                                                     std::optional<Identity> given,
                                                     vorlane_core::RandomSource& rng) {
    // A given identity always wins, even when it cannot be written: the write failure is only a
    // warning, and the node runs with the given identity.
    if (given) {
        if (auto written = write_file_atomic(path, *given); !written)
            VORLANE_LOG(kBuilderTarget, Warn, "failed to persist explicit identity: {}",
                        written.error());
        return std::move(*given);
    }
    warn_if_open_to_others(path, "key file");
    // Any load error, including a file of the wrong size or content, ends start-up here instead of
    // falling through to generation, so a damaged key file is never overwritten.
    auto loaded = load_identity_file(path);
    if (!loaded)
        return std::unexpected(
            DriverError::storage("failed to load identity: " + to_string(loaded.error())));
    std::optional<Identity> identity = std::move(*loaded);
    if (identity) {
        VORLANE_LOG(kBuilderTarget, Info, "Loaded transport identity: {}", short_hash(*identity));
    } else {
        // Only an absent file gets a fresh identity, and it must be saved: a failed write fails
        // start-up, because otherwise the next run would come up with a different identity hash.
        identity = Identity::from_rng(rng);
        if (auto written = write_file_atomic(path, *identity); !written)
            return std::unexpected(
                DriverError::storage("failed to save identity: " + to_string(written.error())));
        VORLANE_LOG(kBuilderTarget, Info, "Generated new transport identity: {}",
                    short_hash(*identity));
    }
    // The given-identity path returns earlier, so only a loaded or generated identity reaches this
    // event.
    VORLANE_EVENT_AT(kBuilderTarget, Info, "IDENTITY", log::kv("node", identity->hash().hex()));
    return std::move(*identity);
}

}  // namespace

// The first path that is set is returned unchanged; nothing checks that it exists.
fs::path FileStorage::choose_storage_dir(const std::optional<fs::path>& builder_path,
                                         const GaldenConfig& config) {
    if (builder_path) return *builder_path;
    if (config.storage_path) return *config.storage_path;
    return default_config_dir() / "storage";
}

std::expected<OpenedStorage, DriverError> FileStorage::open(StorageStartup startup,
                                                            vorlane_core::RandomSource& rng) {
    const fs::path& dir = startup.storage_dir;
    // The directory must exist before the lock file inside it can be taken; failing to create it
    // is fatal.
    if (auto made = create_private_dirs(dir); !made)
        return std::unexpected(
            DriverError::storage("Failed to create storage dir: " + to_string(made.error())));
    warn_if_open_to_others(dir, "storage directory");
    // A lock that cannot be acquired ends start-up before any file is read.
    auto lock = StorageLock::acquire(dir);
    if (!lock) return std::unexpected(std::move(lock.error()));

    // The packet-hash filter always gets kStoragePacketHashCapacity, whatever capacities the
    // builder passed.
    Storage storage(startup.capacities, kStoragePacketHashCapacity, rng);
    load_tables(storage, dir);
    // This is set after the tables load and before load_ratchet_files, which reads it to rebase
    // the ratchet times.
    storage.set_wall_clock_offset_ms(wall_clock_ms());
    // The lock moves into a shared pointer held by the ratchet store, and the store moves into the
    // Storage, so the directory stays locked for as long as the returned Storage keeps the store.
    auto ratchet_store = std::make_unique<FileRatchetStore>(
        FileRatchetStore::in(dir, std::make_shared<const StorageLock>(std::move(*lock))));
    load_ratchet_files(storage, *ratchet_store);
    storage.set_ratchet_persistence(std::move(ratchet_store));

    // The identity is settled last. If this fails, the Storage holding the lock is destroyed with
    // this frame and the directory is released.
    auto identity = settle_identity(dir / "transport_identity", std::move(startup.identity), rng);
    if (!identity) return std::unexpected(std::move(identity.error()));
    // Invalid remote_management_allowed entries are dropped with a warning; they never fail
    // start-up.
    return OpenedStorage{std::move(*identity), std::move(storage), dir,
                         parse_identity_hash_list(startup.remote_management_allowed)};
}

std::expected<KnownDestinationMap, DriverError> FileStorage::load_known_destinations(
    const fs::path& path) {
    return load_table<KnownDestinationMap>(path, decode_known_destinations);
}

std::expected<std::vector<PacketHash>, DriverError> FileStorage::load_packet_hashlist(
    const fs::path& path) {
    return load_table<std::vector<PacketHash>>(path, decode_packet_hashlist);
}

namespace {

// The dirty parts, with the known destinations' refresh taken and, when `fold` is set, folded.
std::optional<StorageSnapshot> take_dirty(Storage& storage, const fs::path& storage_dir,
                                          bool fold) {
    // Returning nothing when neither part is dirty lets the caller skip the write and finish steps
    // entirely.
    if (!storage.known_destinations_dirty() && !storage.packet_hashes_dirty()) {
        VORLANE_LOG(kStorageTarget, Debug, "Flush skipped — nothing dirty");
        return std::nullopt;
    }
    StorageSnapshot snapshot;
    if (storage.known_destinations_dirty()) {
        const double now = driver::wall_clock_secs();
        vorlane_core::KnownDestinationsTaken taken;
        // With fold set (flush_if_dirty), the map is refreshed under the lock and then taken;
        // without it (take_snapshot), only the pending refresh records are moved out, and
        // write_snapshot folds them later.
        if (fold) {
            storage.refresh_known_destinations(now);
            taken = storage.known_destinations_taken();
        } else {
            taken = storage.take_known_destinations(now);
        }
        auto& known = snapshot.known_destinations.emplace();
        // The change count is read along with the data, so finish_flush can later tell whether
        // anything changed after this copy.
        known.changes = storage.known_destination_changes();
        known.map = SnapshotKnownMap(taken);
        known.cap = taken.cap;
        known.taken = std::move(taken);
        known.file = storage.known_destinations_file();
    }
    if (storage.packet_hashes_dirty()) {
        auto& copy = snapshot.packet_hashes.emplace();
        copy.changes = storage.packet_hash_changes();
        // The hashes are copied outright, so later changes to the filter never reach the snapshot.
        copy.hashes = storage.packet_hashes().hashes();
    }
    snapshot.storage_dir = storage_dir;
    return snapshot;
}

// The entries the file at `path` holds: those the storage last wrote or read when the file is
// still that one, else read now; none when it cannot be read.
std::shared_ptr<const vorlane_core::KnownImage> file_rows(
    const fs::path& path, const vorlane_core::KnownDestinationsFile& last) {
    // If the stat matches the one recorded when the storage last wrote or read the file, the
    // cached rows still describe it and no reread is needed; any difference, or no cached rows,
    // reads the file again.
    if (last.rows && stat_known_destinations_file(path).same_file(last)) return last.rows;
    auto loaded = FileStorage::load_known_destinations(path);
    // An unreadable or undecodable file gives null, and write_snapshot passes that null into its
    // merge.
    if (!loaded) return nullptr;
    return std::make_shared<const vorlane_core::KnownImage>(*loaded);
}

}  // namespace

const vorlane_core::KnownDestinationMap& SnapshotKnownMap::operator*() const {
    // The map is built once on first use and cached in the mutable member, so repeated
    // dereferences fold only once.
    if (!built_)
        built_ = std::make_shared<const vorlane_core::KnownDestinationMap>(
            vorlane_core::fold_known_destinations(taken_).rows->map());
    return *built_;
}

std::optional<StorageSnapshot> FileStorage::flush_if_dirty(Storage& storage,
                                                           const fs::path& storage_dir) {
    return take_dirty(storage, storage_dir, true);
}

std::optional<StorageSnapshot> FileStorage::take_snapshot(Storage& storage,
                                                          const fs::path& storage_dir) {
    return take_dirty(storage, storage_dir, false);
}

SnapshotOutcome FileStorage::write_snapshot(StorageSnapshot snapshot) {
    SnapshotOutcome outcome;
    if (auto& known = snapshot.known_destinations) {
        const fs::path path = snapshot.storage_dir / "known_destinations";
        // The fold is made whether or not the write succeeds, because finish_flush hands it to the
        // Storage either way.
        vorlane_core::FoldedKnownDestinations folded =
            vorlane_core::fold_known_destinations(known->taken);
        // Entries saved by earlier runs that this run never refreshed stay, up to the cap;
        // where both have a destination, the refreshed entry is the newer one.
        // A fold only adds entries unless its trim dropped some: a file written from the rows
        // it started from holds nothing the folded rows lack.
        const auto file = file_rows(path, known->file);
        // With no trim, and the file still holding exactly the same shared rows the fold started
        // from, the folded rows already contain the file's entries and are written as they are.
        // Otherwise they are merged with the file's rows, keeping at most cap entries.
        const auto rows = !folded.trimmed && file == known->taken.rows
                              ? folded.rows
                              : vorlane_core::known_image_to_save(folded.rows, file, known->cap);
        // The image is the file: written as it is.
        if (auto saved = write_via_temp_file(path, rows->bytes())) {
            outcome.known_destinations_saved = known->changes;
            // The stat is taken after the write, and the rows just written are attached, so the
            // next flush recognises this file without reading it back.
            vorlane_core::KnownDestinationsFile written = stat_known_destinations_file(path);
            written.rows = rows;
            outcome.known_file = std::move(written);
            VORLANE_LOG(kStorageTarget, Debug, "Saved {} known destinations to storage",
                        rows->size());
        } else {
            VORLANE_LOG(kStorageTarget, Error, "Failed to save known_destinations: {}",
                        saved.error());
        }
        outcome.known_folded = std::move(folded);
    }
    if (auto& hashes = snapshot.packet_hashes) {
        const fs::path path = snapshot.storage_dir / "packet_hashlist";
        // The packet list is always rewritten whole from the copy; it is never merged with the
        // file on disk.
        if (auto saved = save_packet_hashlist(path, hashes->hashes)) {
            outcome.packet_hashes_saved = hashes->changes;
            VORLANE_LOG(kStorageTarget, Debug, "Saved {} packet hashes to storage",
                        hashes->hashes.size());
        } else {
            VORLANE_LOG(kStorageTarget, Error, "Failed to save packet_hashlist: {}", saved.error());
        }
    }
    return outcome;
}

void FileStorage::finish_flush(Storage& storage, SnapshotOutcome& outcome) {
    // settle_known_destinations returns what the folded rows replaced. It is kept in the outcome
    // so it is freed after the caller releases the node-core lock, not while holding it.
    if (outcome.known_folded)
        outcome.released = storage.settle_known_destinations(*outcome.known_folded);
    if (outcome.known_file) {
        // The previous file rows are parked in the outcome for the same reason before the record
        // is replaced.
        outcome.released_file_rows = storage.known_destinations_file().rows;
        storage.set_known_destinations_file(*outcome.known_file);
    }
    // Passing the count taken with the copy lets the Storage clear the dirty flag only when
    // nothing changed after the snapshot.
    if (outcome.known_destinations_saved)
        storage.known_destinations_saved(*outcome.known_destinations_saved);
    if (outcome.packet_hashes_saved) storage.packet_hashes_saved(*outcome.packet_hashes_saved);
}

std::expected<void, DriverError> save_known_destinations(const fs::path& path,
                                                         const KnownDestinationMap& map) {
    // Writes the whole map through a temporary file, with no merge against what is on disk.
    return write_via_temp_file(path, encode_known_destinations(map));
}

vorlane_core::KnownDestinationsFile stat_known_destinations_file(const fs::path& path) {
    vorlane_core::KnownDestinationsFile file;
    struct stat st {};
    // A failed stat, a missing file included, returns the default record, which counts as a file
    // that does not exist.
    if (::stat(path.c_str(), &st) != 0) return file;
    file.exists = true;
    file.device = static_cast<std::uint64_t>(st.st_dev);
    file.inode = static_cast<std::uint64_t>(st.st_ino);
    file.size = static_cast<std::uint64_t>(st.st_size);
    // Seconds and nanoseconds are combined into one count; for example, 2 s and 5 ns give
    // 2,000,000,005.
    file.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                       static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    return file;
}

std::expected<void, DriverError> save_packet_hashlist(const fs::path& path,
                                                      std::span<const PacketHash> hashes) {
    return write_via_temp_file(path, encode_packet_hashlist(hashes));
}

std::expected<std::optional<Identity>, PlatformIoError> load_identity_file(const fs::path& path) {
    // At most kIdentityFileSize bytes are read, so an oversized file is never loaded whole.
    auto bytes = read_file(path, kIdentityFileSize);
    if (!bytes) {
        // No file is not an error: settle_identity then generates and saves a new identity.
        if (bytes.error().not_found()) return std::nullopt;
        return std::unexpected(std::move(bytes.error()));
    }
    if (bytes->size() != kIdentityFileSize) {
        // A longer file was read only far enough to see that it is longer.
        std::uintmax_t size = bytes->size();
        std::error_code ec;
        if (size > kIdentityFileSize)
            if (const std::uintmax_t whole = fs::file_size(path, ec); !ec) size = whole;
        return std::unexpected(PlatformIoError::invalid_data(fmt::format(
            "{} has wrong size: {} (expected {}); refusing to replace it, restore a backup or "
            "move the file aside",
            path.string(), size, kIdentityFileSize)));
    }
    auto identity = Identity::from_private_key(*bytes);
    // The private key bytes are wiped as soon as parsing ends, whether or not it succeeded.
    vorlane_core::secure_wipe(bytes->data(), bytes->size());
    if (!identity)
        return std::unexpected(PlatformIoError::invalid_data(fmt::format(
            "{} holds {} bytes that are not a valid identity ({}); refusing to replace it, "
            "restore a backup or move the file aside",
            path.string(), kIdentityFileSize, identity.error())));
    return std::move(*identity);
}

std::optional<IdentityHash> parse_identity_hash_hex(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    // Decoding is tried only when the trimmed text has exactly 2 * IdentityHash::size digits. Any
    // other length, or a non-hex digit, falls through to the warning, which shows the untrimmed
    // text.
    if (trimmed.size() == 2 * IdentityHash::size)
        if (auto bytes = hex_decode(trimmed)) return IdentityHash::from_slice(*bytes);
    VORLANE_LOG(kBuilderTarget, Warn,
                "ignoring invalid remote_management_allowed identity hash: {}", text);
    return std::nullopt;
}

std::vector<IdentityHash> parse_identity_hash_list(const std::vector<std::string>& texts) {
    std::vector<IdentityHash> out;
    for (const std::string& text : texts)
        if (auto hash = parse_identity_hash_hex(text)) out.push_back(*hash);
    return out;
}

}  // namespace vorlane_std
