// FileRatchetStore: the ratchets on disk, one small file per destination, named by the
// destination hash in 32 lower-case hexadecimal digits.
//
//  - "ratchets": the latest ratchet heard from each remote destination, as the MessagePack map
//    {"ratchet": bin of 32, "received": float 64 Unix seconds}; rewritten whenever one is
//    heard, deleted when it expires.
//  - "ratchetkeys": the signed ratchet blob of each local destination, as given; rewritten
//    whenever the destination's ratchets change. These are private keys: a file that cannot
//    be used is moved aside ("<name>.bad"), never deleted.
//
// It is the RatchetPersistence the node's Storage writes through. While installed it also
// holds the storage directory's lock, so the lock lives exactly as long as the storage.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/src/storage.hpp"
#include "std/src/driver/error.hpp"
#include "std/src/storage/file_routines.hpp"

namespace vorlane_std {

// One valid file of "ratchets".
struct LoadedRatchet {
    vorlane_core::DestinationHash destination_hash;
    vorlane_core::RatchetPublicKey ratchet{};
    // Unix seconds.
    double received = 0;

    friend bool operator==(const LoadedRatchet&, const LoadedRatchet&) = default;
};

// One valid file of "ratchetkeys".
struct LoadedRatchetKeys {
    vorlane_core::DestinationHash destination_hash;
    // Never empty.
    vorlane_core::Bytes blob;

    friend bool operator==(const LoadedRatchetKeys&, const LoadedRatchetKeys&) = default;
};

vorlane_core::Bytes encode_ratchet_file(const vorlane_core::RatchetPublicKey& ratchet,
                                        double received);
// The ratchet and its receive time; absent unless the bytes are one map holding exactly the
// two keys as str, the ratchet a bin or str of 32 bytes and the time a number.
std::optional<std::pair<vorlane_core::RatchetPublicKey, double>> decode_ratchet_file(
    vorlane_core::ByteView bytes);

class FileRatchetStore final : public vorlane_core::RatchetPersistence {
public:
    FileRatchetStore(std::filesystem::path ratchets_dir, std::filesystem::path ratchet_keys_dir,
                     std::shared_ptr<const StorageLock> lock = nullptr)
        : ratchets_dir_(std::move(ratchets_dir)),
          ratchet_keys_dir_(std::move(ratchet_keys_dir)),
          lock_(std::move(lock)) {}
    // The two directories of `storage_dir`.
    static FileRatchetStore in(const std::filesystem::path& storage_dir,
                               std::shared_ptr<const StorageLock> lock = nullptr);

    const std::filesystem::path& ratchets_dir() const { return ratchets_dir_; }
    const std::filesystem::path& ratchet_keys_dir() const { return ratchet_keys_dir_; }

    // Each creates its directory when missing; the error is write_via_temp_file's.
    std::expected<void, DriverError> write_known_ratchet(
        const vorlane_core::DestinationHash& destination,
        const vorlane_core::RatchetPublicKey& ratchet, double received) const;
    std::expected<void, DriverError> write_ratchet_keys(
        const vorlane_core::DestinationHash& destination, vorlane_core::ByteView blob) const;
    // Failures are ignored.
    void delete_known_ratchet(const vorlane_core::DestinationHash& destination) const;

    // RatchetPersistence: the writes above, a failure logged as a warning.
    bool persist_known_ratchet(const vorlane_core::DestinationHash& destination,
                               const vorlane_core::RatchetPublicKey& ratchet,
                               double received_unix_secs) override;
    void forget_known_ratchet(const vorlane_core::DestinationHash& destination) override;
    bool persist_ratchet_keys(const vorlane_core::DestinationHash& destination,
                              vorlane_core::ByteView blob) override;

private:
    std::filesystem::path ratchets_dir_;
    std::filesystem::path ratchet_keys_dir_;
    std::shared_ptr<const StorageLock> lock_;
};

}  // namespace vorlane_std
