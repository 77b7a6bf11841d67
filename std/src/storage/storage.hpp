// FileStorage: the node's storage directory, the file side of the transport's Storage.
//
//   <storage>/lock                 held (flock) while the storage lives
//   <storage>/transport_identity   64 bytes: X25519 then Ed25519 private key
//   <storage>/known_destinations   MessagePack, rewritten by the flush
//   <storage>/packet_hashlist      MessagePack, rewritten by the flush
//   <storage>/ratchets/            one file per remote destination, written through
//   <storage>/ratchetkeys/         one file per local destination, written through
//
// `FileStorage::open` is the start-up: it opens (creating) and locks the directory, fills a
// Storage from the files, installs the ratchet files as its RatchetPersistence, settles the
// transport identity and hands both to the node build. The flush then saves the two table
// files in two halves: `flush_if_dirty` under the node-core lock copies what changed,
// `write_snapshot` writes the copy without it, and `finish_flush` (under the lock again)
// clears a dirty flag only when nothing changed since the copy.
//
// Every file is replaced whole through a synced temporary file (file_routines.hpp); a file
// whose name ends in ".tmp" or ".bad" is never read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/identity.hpp"
#include "core/src/random.hpp"
#include "core/src/storage.hpp"
#include "std/src/driver/error.hpp"
#include "std/src/file_ratchet_store.hpp"
#include "std/src/ini_config/config.hpp"
#include "std/src/storage/file_routines.hpp"

namespace vorlane_std {

inline constexpr std::string_view kBuilderTarget = "vorlane_std::driver::builder";

// The first 8 bytes of an identity's hash in hex: how the start-up's log lines name it.
inline std::string short_hash(const vorlane_core::Identity& identity) {
    return hex_encode(identity.hash().view().first(8));
}

// The duplicate filter of the running node: two sets of 50,000 packet hashes.
inline constexpr std::uint64_t kStoragePacketHashCapacity = 100000;

// The refreshed known destinations of a snapshot as a map, built on first use: for inspection
// (tests, tools); the write itself never builds it.
class SnapshotKnownMap {
public:
    SnapshotKnownMap() = default;
    explicit SnapshotKnownMap(vorlane_core::KnownDestinationsTaken taken)
        : taken_(std::move(taken)) {}
    const vorlane_core::KnownDestinationMap& operator*() const;
    const vorlane_core::KnownDestinationMap* operator->() const { return &**this; }

private:
    vorlane_core::KnownDestinationsTaken taken_;
    mutable std::shared_ptr<const vorlane_core::KnownDestinationMap> built_;
};

// The known destinations of a snapshot, with the change count at which they were taken.
struct SnapshotKnownDestinations {
    std::uint64_t changes = 0;
    // The rows and the refreshes still to fold into them; nothing in them changes while the
    // snapshot holds them.
    vorlane_core::KnownDestinationsTaken taken;
    SnapshotKnownMap map;
    // The most entries the saved file may hold.
    std::size_t cap = 0;
    // The file as the storage last wrote or read it.
    vorlane_core::KnownDestinationsFile file;
};

// The packet hashes of a snapshot, with the change count at which they were taken.
struct SnapshotPacketHashes {
    std::uint64_t changes = 0;
    // The current set, then the previous one.
    std::vector<vorlane_core::PacketHash> hashes;
};

// What the flush takes under the node-core lock: the dirty parts.
struct StorageSnapshot {
    using KnownDestinations = SnapshotKnownDestinations;
    using PacketHashes = SnapshotPacketHashes;

    std::optional<KnownDestinations> known_destinations;
    std::filesystem::path storage_dir;
    std::optional<PacketHashes> packet_hashes;
};

// The change counts of the parts a snapshot write saved; absent for a part it did not hold or
// failed to write.
struct SnapshotOutcome {
    std::optional<std::uint64_t> known_destinations_saved;
    std::optional<std::uint64_t> packet_hashes_saved;
    // The known destinations the write folded, which the storage keeps whether or not the
    // write succeeded, and the file it wrote.
    std::optional<vorlane_core::FoldedKnownDestinations> known_folded = std::nullopt;
    std::optional<vorlane_core::KnownDestinationsFile> known_file = std::nullopt;
    // What finish_flush put out of use (the rows the folded ones replaced, the file's rows
    // before the write), released with the outcome once the lock is let go.
    vorlane_core::KnownDisplaced released = {};
    std::shared_ptr<const vorlane_core::KnownImage> released_file_rows = nullptr;

    // The same parts saved at the same counts.
    friend bool operator==(const SnapshotOutcome& a, const SnapshotOutcome& b) {
        return a.known_destinations_saved == b.known_destinations_saved &&
               a.packet_hashes_saved == b.packet_hashes_saved;
    }
};

// What the node build gives the start-up.
struct StorageStartup {
    std::filesystem::path storage_dir;
    vorlane_core::TableCapacities capacities;
    // An identity given to the builder: it replaces the stored one.
    std::optional<vorlane_core::Identity> identity;
    // The `remote_management_allowed` texts of the configuration.
    std::vector<std::string> remote_management_allowed;
};

// What the start-up hands to the node core's construction.
struct OpenedStorage {
    vorlane_core::Identity identity;
    // The ratchet files installed; the directory stays locked while it lives.
    vorlane_core::Storage storage;
    std::filesystem::path storage_dir;
    std::vector<vorlane_core::IdentityHash> remote_management_allowed;
};

class FileStorage {
public:
    // The builder's storage path when set, else the configuration's `storage_path`, else
    // "storage" in the default Galden configuration directory. Taken literally.
    static std::filesystem::path choose_storage_dir(
        const std::optional<std::filesystem::path>& builder_path, const GaldenConfig& config);

    // The start-up, once per node build; ends with the IDENTITY event. Fails when the
    // directory cannot be made or locked, or the transport identity cannot be loaded or saved.
    static std::expected<OpenedStorage, DriverError> open(StorageStartup startup,
                                                          vorlane_core::RandomSource& rng);

    // A missing file gives an empty table; a read failure `DriverError` Storage, an
    // undecodable file Serialization.
    static std::expected<vorlane_core::KnownDestinationMap, DriverError> load_known_destinations(
        const std::filesystem::path& path);
    static std::expected<std::vector<vorlane_core::PacketHash>, DriverError> load_packet_hashlist(
        const std::filesystem::path& path);
    // A missing directory gives an empty list; one that cannot be listed `DriverError` Storage
    // ("ratchets dir: {}", "ratchetkeys dir: {}"). Unusable names are reported, invalid
    // ratchet files deleted, empty ratchet-keys files moved aside.
    static std::expected<std::vector<LoadedRatchet>, DriverError> load_ratchets(
        const std::filesystem::path& dir);
    static std::expected<std::vector<LoadedRatchetKeys>, DriverError> load_ratchet_keys(
        const std::filesystem::path& dir);

    // Under the node-core lock: refreshes the known-destination map when it is dirty and takes
    // the dirty parts (the map shared, left unchanged while the snapshot holds it; the packet
    // hashes copied); none when nothing is dirty. Clears no flag.
    static std::optional<StorageSnapshot> flush_if_dirty(vorlane_core::Storage& storage,
                                                         const std::filesystem::path& storage_dir);
    // The same with the refresh only taken, not folded: what the node-core lock covers is
    // moving out the records of what changed, whatever their number, and copying the packet
    // hashes. The write folds the refresh.
    static std::optional<StorageSnapshot> take_snapshot(vorlane_core::Storage& storage,
                                                        const std::filesystem::path& storage_dir);
    // Without the lock: writes the snapshot's parts, merging the known destinations with the
    // file's. Never fails; failures are logged and left out of the outcome.
    static SnapshotOutcome write_snapshot(StorageSnapshot snapshot);
    // Under the node-core lock again: clears each flag whose count is unchanged since the copy,
    // and keeps the known destinations the write folded. What that puts out of use goes into
    // `outcome`, to be let go of with it after the lock (the second form lets go at once).
    static void finish_flush(vorlane_core::Storage& storage, SnapshotOutcome& outcome);
    static void finish_flush(vorlane_core::Storage& storage, SnapshotOutcome&& outcome) {
        finish_flush(storage, outcome);
    }
};

std::expected<void, DriverError> save_known_destinations(
    const std::filesystem::path& path, const vorlane_core::KnownDestinationMap& map);
// The file at `path` as it stands on disk (its rows left empty); one that is missing does not
// exist.
vorlane_core::KnownDestinationsFile stat_known_destinations_file(const std::filesystem::path& path);
std::expected<void, DriverError> save_packet_hashlist(
    const std::filesystem::path& path, std::span<const vorlane_core::PacketHash> hashes);

// The identity in the file at `path`; none when there is no file. A file of another length
// than 64 bytes, or of bytes that make no identity, is an "invalid data" error; the file is
// never changed.
std::expected<std::optional<vorlane_core::Identity>, PlatformIoError> load_identity_file(
    const std::filesystem::path& path);

// 32 hexadecimal digits of either case after trimming white space; otherwise a warning and
// none.
std::optional<vorlane_core::IdentityHash> parse_identity_hash_hex(std::string_view text);
// The valid hashes of `texts`, in order.
std::vector<vorlane_core::IdentityHash> parse_identity_hash_list(
    const std::vector<std::string>& texts);

}  // namespace vorlane_std
