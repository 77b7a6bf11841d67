// FilePeerStore: the propagation node's peers across restarts, kept in memory and mirrored to
// one file ("peers" in the daemon's data directory) that every change rewrites whole.
//
// The file is one MessagePack array of records, each an array of 13 elements:
//   1 destination_hash        bin 16
//   2 identity_hash           bin 16, or nil
//   3 peering_key             [bin 32 (stamp), uint (value)], or nil
//   4 transfer_limit          uint        9 peering_timebase   uint
//   5 sync_limit              uint       10 last_heard         uint
//   6 target_stamp_cost       uint       11 sync_cursor        uint
//   7 stamp_cost_flexibility  uint       12 is_static          bool
//   8 remote_peering_cost     uint       13 public_key         bin 64, or nil
// Records of 12 elements (without the public key) are read too. Integers are written in their
// shortest form and read in any unsigned form; any other shape fails the whole file.
//
// A store whose owner must not wait on the disk (the engine, on the node thread) hands its
// saves to a BatchFileWriter (save_through): each change then only queues the whole new file,
// the writer replaces it as save does, and a change that comes while an earlier one still
// waits takes its place, so a burst of changes costs one write of the latest list.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/src/bytes.hpp"
#include "std/src/storage/store_error.hpp"

namespace vorlane_std {

class BatchFileWriter;

inline constexpr std::string_view kPeerStoreTarget = "vorlane_std::file_peer_store";

// The key this node mined for a peer, and the stamp value it reached.
struct PeeringKey {
    std::array<std::uint8_t, 32> stamp{};
    std::uint16_t value = 0;

    friend bool operator==(const PeeringKey&, const PeeringKey&) = default;
};

// What the peer store keeps of a propagation peer: its table record without the sync state
// that starts afresh at each start (next attempt, back-off, state).
struct StoredPeer {
    vorlane_core::DestinationHash destination_hash;
    // Kilobytes, from the peer's announce.
    std::uint64_t transfer_limit = 0;
    std::uint64_t sync_limit = 0;
    // The timestamp of the newest announce taken from the peer (its clock, Unix seconds).
    std::uint64_t peering_timebase = 0;
    // Unix seconds.
    std::uint64_t last_heard = 0;
    // The highest message-store sequence number already dealt with for the peer.
    std::uint64_t sync_cursor = 0;
    std::optional<PeeringKey> peering_key;
    std::optional<vorlane_core::IdentityHash> identity_hash;
    // X25519 then Ed25519.
    std::optional<std::array<std::uint8_t, 64>> public_key;
    bool is_static = false;
    std::uint8_t target_stamp_cost = 0;
    std::uint8_t stamp_cost_flexibility = 0;
    std::uint8_t remote_peering_cost = 0;

    friend bool operator==(const StoredPeer&, const StoredPeer&) = default;
};

// The peer-store handle the propagation engine owns: it keeps the peers across restarts.
class PeerStore {
public:
    virtual ~PeerStore() = default;
    // Replaces the record with the same destination hash whole, or appends it.
    virtual std::expected<void, StorageError> upsert(const StoredPeer& peer) = 0;
    // Drops the records with that hash; a hash not held changes nothing and succeeds.
    virtual std::expected<void, StorageError> remove(
        const vorlane_core::DestinationHash& destination) = 0;
    // Every record, in order.
    virtual std::expected<std::vector<StoredPeer>, StorageError> peers() const = 0;
    // From now on changes are put on disk by `writer` and succeed without waiting for it; a
    // store with no file of its own has nothing to hand over.
    virtual void save_through(std::shared_ptr<BatchFileWriter> writer) { (void)writer; }
};

class FilePeerStore final : public PeerStore {
public:
    // Creates the file's directory when missing and reads the file: a missing file gives an
    // empty store, one that does not decode an empty store and a warning (the file stays until
    // the next save). Fails with Io when the directory cannot be made or the file cannot be
    // read for another reason; the file is then left alone. A temporary file that an
    // interrupted save left beside it is removed.
    static std::expected<FilePeerStore, StorageError> open(std::filesystem::path path);

    // The records of a peer file, in file order; absent when it does not decode.
    static std::optional<std::vector<StoredPeer>> decode_peers(vorlane_core::ByteView bytes);
    static vorlane_core::Bytes encode_peers(std::span<const StoredPeer> peers);

    // Rewrites the file from the list: a synced temporary file renamed over it. Io on failure,
    // the previous file then still whole.
    std::expected<void, StorageError> save() const;

    // Replaces the record with the same destination hash, or appends; then saves. After a
    // failed save the list in memory is ahead of the file until the next save succeeds.
    std::expected<void, StorageError> upsert(const StoredPeer& peer) override;
    // Drops the records with that hash and saves; nothing is written when none was held.
    std::expected<void, StorageError> remove(
        const vorlane_core::DestinationHash& destination) override;
    // The saves of upsert and remove go to the writer from now on: they never fail, and one
    // that fails on the writer is logged there (throttled).
    void save_through(std::shared_ptr<BatchFileWriter> writer) override;
    // Never fails.
    std::expected<std::vector<StoredPeer>, StorageError> peers() const override { return peers_; }
    const std::vector<StoredPeer>& records() const { return peers_; }
    const std::filesystem::path& path() const { return path_; }

private:
    FilePeerStore(std::filesystem::path path, std::vector<StoredPeer> peers)
        : path_(std::move(path)), peers_(std::move(peers)) {}

    // save, or its hand-over to the writer.
    std::expected<void, StorageError> store() const;

    std::filesystem::path path_;
    std::vector<StoredPeer> peers_;
    std::shared_ptr<BatchFileWriter> writer_;
    struct FailureLines;
    std::shared_ptr<FailureLines> failure_lines_;
};

}  // namespace vorlane_std
