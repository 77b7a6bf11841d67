// The propagation node's message store keeps one file per message, named by the message's
// index data so that the store can be rebuilt from a directory listing: the message id in 64
// hexadecimal digits, the Unix second it was received, its stamp value and its sequence
// number in the store, joined by "_". A file's content is the stored message, whose first 16
// bytes are its destination hash.
//
// FilePropagationStore is that directory with an index in memory: opening it reads only the
// names, one metadata record and 16 bytes per file, and numbers the files that have no
// sequence number yet. Messages are written through a synced temporary file renamed into
// place, so a crash leaves either the whole message or none of it (and a temporary file, which
// the next opening deletes). Beside the index by id it keeps the orders the engine walks: by
// sequence number (what a peer has not been offered yet), by destination (a recipient's
// mailbox) and by eviction score (what goes when the store is full). The store deals in bytes
// only; what a message means is the caller's.
//
// A store that writes through a BatchFileWriter (reserve, then commit once the writer has the
// file on disk) hands it its removals too (hand_removals_to): the index forgets a message at
// once and the writer deletes the file later, in order with the files it writes, after making
// the sequence mark durable when the removed file carried the newest number. So a crash between
// the two can only bring a removed message back at the next opening (served again); it never
// loses one, nor hands a number out twice. A deletion that fails on the writer is logged
// (throttled) and its file is likewise found again at the next opening. The store knows the
// mark as it stands on disk, not as it was asked for: a mark whose write failed is written again
// by the next removal that needs it, and a file whose number the disk's mark does not cover is
// never deleted.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/src/bytes.hpp"
#include "std/src/storage/store_error.hpp"

namespace vorlane_std {

class BatchFileWriter;

inline constexpr std::string_view kPropagationStoreTarget = "vorlane_std::file_propagation_store";

struct MessageFileName {
    vorlane_core::Hash32 message_id{};
    // Unix seconds.
    std::uint64_t received = 0;
    std::uint8_t stamp_value = 0;
    // The sequence number; never 0 when present (names written before numbering have none).
    std::optional<std::uint64_t> tail_value;

    friend bool operator==(const MessageFileName&, const MessageFileName&) = default;
};

// The fields of a message file name, or none when the name is not one. The received time may
// also be a non-negative decimal fraction below 2^64, cut to its whole seconds.
std::optional<MessageFileName> parse_message_file_name(std::string_view name);

// The name a message file gets: "{id}_{received}_{stamp}_{sequence}", the id in lower-case
// hexadecimal and the numbers in decimal.
std::string format_message_file_name(const vorlane_core::Hash32& message_id,
                                     std::uint64_t received_time, std::uint8_t stamp_value,
                                     std::uint64_t sequence_number);

// What the store's order looks at of a message.
struct MessageOrderKey {
    std::uint64_t received = 0;
    vorlane_core::Hash32 message_id{};
};

// Whether `a` comes before `b`: received earlier, or received in the same second with the
// smaller id (bytes compared from the first). Ids are unique, so the order is total.
constexpr bool message_store_order(const MessageOrderKey& a, const MessageOrderKey& b) {
    if (a.received != b.received) return a.received < b.received;
    return a.message_id < b.message_id;
}

// Messages younger than this count by their size alone when the store makes room.
inline constexpr std::uint64_t kEvictionAgeUnitSecs = 345600;

// How much a message is in the way when the store is full: its size, weighted by its age in
// units of four days once it is older than that. A message received after `now` has age 0.
inline double message_eviction_score(std::uint32_t size, std::uint64_t received_time,
                                     std::uint64_t now) {
    const std::uint64_t age = now > received_time ? now - received_time : 0;
    const double weight = static_cast<double>(age) / static_cast<double>(kEvictionAgeUnitSecs);
    return static_cast<double>(size) * (weight > 1.0 ? weight : 1.0);
}

// One indexed message. Its file's path is not kept: the store derives it from these fields.
struct StoredMessage {
    vorlane_core::Hash32 message_id{};
    // The file's first 16 bytes.
    vorlane_core::DestinationHash destination_hash;
    // Unix seconds, from the file name.
    std::uint64_t received_time = 0;
    // Increases with every write; 0 only while a file found unnumbered waits for its number.
    std::uint64_t sequence_number = 0;
    // The whole file.
    std::uint32_t size = 0;
    std::uint8_t stamp_value = 0;

    friend bool operator==(const StoredMessage&, const StoredMessage&) = default;
};

enum class RemoveOutcome : std::uint8_t { Removed, NotPresent };

// A new message taken in hand by FilePropagationStore::reserve: its sequence number and file
// name are fixed and its bytes count against the limit, but it is not indexed until its file
// is on disk and it is committed.
struct PendingMessage {
    StoredMessage entry;
    std::filesystem::path path;
};

class FilePropagationStore {
public:
    // The smallest stored message: a destination hash, a source hash and a signature come
    // before the payload, which comes before the 32-byte stamp.
    static constexpr std::size_t kMinMessageSize = 48;

    // Creates the directory (owner only) when missing and indexes every message file in it.
    // Files that cannot be used (bad names, too short, unreadable, not regular files) are
    // reported and left alone. The temporary files of writes a crash cut short are deleted:
    // regular files directly in the directory under a name the store itself writes through
    // (a message file's name as format_message_file_name gives it, or "sequence", followed by
    // ".tmp"); other names ending in ".tmp" are left alone silently. Files found without a
    // sequence number get one and are renamed to carry it, oldest first. Of two files holding
    // one message (a rewrite cut short), the one with the higher sequence number is indexed
    // and the other deleted. Fails with Io only when the directory cannot be created or listed.
    // The limit is not enforced here: a store that holds more than it opens normally.
    static std::expected<FilePropagationStore, StorageError> open(std::filesystem::path dir,
                                                                  std::uint64_t byte_limit);

    // Stores `content` as the message `message_id` (replacing a stored message with that id)
    // under the next sequence number. Corrupt when `content` is shorter than a message can be,
    // Full when the bytes used would pass the limit, Io when the file could not be written; on
    // any failure the index and the bytes used are as they were.
    std::expected<void, StorageError> write(const vorlane_core::Hash32& message_id,
                                            std::uint64_t received_time, std::uint8_t stamp_value,
                                            vorlane_core::ByteView content);

    // The first half of a write made elsewhere (write_new_files, on another thread): checks
    // and counts the message as write does, and fixes its sequence number and name, without
    // touching the disk. The id must be neither indexed nor in hand already. Commit the
    // message once its file is durably in place, or release it when the file could not be
    // written; the messages in hand are committed in the order they were reserved.
    std::expected<PendingMessage, StorageError> reserve(const vorlane_core::Hash32& message_id,
                                                        std::uint64_t received_time,
                                                        std::uint8_t stamp_value,
                                                        vorlane_core::ByteView content);
    void commit(const PendingMessage& message);
    void release(const PendingMessage& message);

    // Deletes the message's file, then drops it from the index. A file already gone counts as
    // removed; any other failure to delete, or to move the sequence mark past the file's
    // number first, keeps the entry (and its bytes) and gives Io, so that what the index says
    // is gone is gone from the disk too. With a writer (below) the entry goes at once and the
    // file later, on the writer: never Io.
    std::expected<RemoveOutcome, StorageError> remove(const vorlane_core::Hash32& message_id);

    // From now on removals leave their disk work (the sequence mark when it must move, then
    // the deletion) to `writer`, which must be the one the store's files are written through.
    void hand_removals_to(std::shared_ptr<BatchFileWriter> writer);

    bool contains(const vorlane_core::Hash32& message_id) const {
        return find(message_id) != nullptr;
    }
    // The entry, or null; valid until the store next changes.
    const StoredMessage* find(const vorlane_core::Hash32& message_id) const;

    // The whole file: NotFound when the id is not indexed, Io when it cannot be read.
    std::expected<vorlane_core::Bytes, StorageError> read(
        const vorlane_core::Hash32& message_id) const;

    // The walks. Each calls `visit(const StoredMessage&)` per entry in its order; a visitor
    // that returns bool ends the walk by returning false. The store must not change during a
    // walk (collect what to remove, then remove it).
    //
    // Every entry, in ascending id order.
    template <class Visit>
    void for_each(Visit&& visit) const {
        walk(by_id_, 0, by_id_.size(), visit);
    }
    // The entries whose sequence number is above `cursor`, in ascending sequence order.
    template <class Visit>
    void for_each_after_sequence(std::uint64_t cursor, Visit&& visit) const {
        walk(by_sequence_, first_after_sequence(cursor), by_sequence_.size(), visit);
    }
    std::size_t count_after_sequence(std::uint64_t cursor) const {
        return by_sequence_.size() - first_after_sequence(cursor);
    }
    // The entries stored for `destination`, in ascending id order.
    template <class Visit>
    void for_each_for_destination(const vorlane_core::DestinationHash& destination,
                                  Visit&& visit) const {
        const auto [first, last] = destination_range(destination);
        walk(by_destination_, first, last, visit);
    }
    // Every entry by descending `message_eviction_score` at `now`, equal scores in ascending
    // id order. Finding the next entry costs little more than a logarithm of the count as
    // long as the leading scores stand apart.
    template <class Visit>
    void for_each_by_eviction_score(std::uint64_t now, Visit&& visit) const {
        eviction_walk(now, [&](const StoredMessage& m) { return keep_going(visit, m); });
    }

    // The path of an indexed entry's file.
    std::filesystem::path path_of(const StoredMessage& entry) const;

    const std::filesystem::path& directory() const { return dir_; }
    std::uint64_t byte_limit() const { return byte_limit_; }
    std::uint64_t bytes_used() const { return bytes_used_; }
    // Of messages in hand, not yet committed or released.
    std::uint64_t bytes_reserved() const { return bytes_reserved_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // The highest sequence number handed out (or found) so far.
    std::uint64_t last_sequence_number() const { return last_sequence_; }
    // The highest sequence number of an indexed entry; 0 when the store is empty.
    std::uint64_t highest_sequence_number() const {
        return by_sequence_.empty() ? 0 : entries_[by_sequence_.back()].sequence_number;
    }

private:
    using Slots = std::vector<std::uint32_t>;
    enum class Order : std::uint8_t { Id, Sequence, Destination, Size, Received };
    static constexpr Order kOrders[] = {Order::Id, Order::Sequence, Order::Destination, Order::Size,
                                        Order::Received};

    FilePropagationStore(std::filesystem::path dir, std::uint64_t byte_limit)
        : dir_(std::move(dir)), byte_limit_(byte_limit) {}

    template <class Visit>
    static bool keep_going(Visit& visit, const StoredMessage& m) {
        if constexpr (std::is_same_v<std::invoke_result_t<Visit&, const StoredMessage&>, bool>)
            return visit(m);
        else {
            visit(m);
            return true;
        }
    }
    template <class Visit>
    void walk(const Slots& slots, std::size_t first, std::size_t last, Visit& visit) const {
        for (std::size_t i = first; i < last; ++i)
            if (!keep_going(visit, entries_[slots[i]])) return;
    }

    std::size_t first_after_sequence(std::uint64_t cursor) const;
    std::pair<std::size_t, std::size_t> destination_range(
        const vorlane_core::DestinationHash& destination) const;
    void eviction_walk(std::uint64_t now,
                       const std::function<bool(const StoredMessage&)>& visit) const;

    static bool before(Order order, const StoredMessage& a, const StoredMessage& b);
    Slots& slots(Order order);
    // The place of `entry`'s slot in the index of `order` (the entry must be indexed).
    std::size_t position(Order order, const StoredMessage& entry);
    void insert(const StoredMessage& entry);
    void erase(std::uint32_t slot);
    struct SortKey;
    // Builds every order from the slots in id order, with `keys` as room to sort in.
    void build_indexes(Slots id_order, std::vector<SortKey> keys);
    std::optional<std::uint32_t> slot_of(const vorlane_core::Hash32& message_id) const;

    // The entry of a new message, under the next sequence number.
    StoredMessage next_entry(const vorlane_core::Hash32& message_id, std::uint64_t received_time,
                             std::uint8_t stamp_value, vorlane_core::ByteView content);
    // The path the entry's fields give.
    std::filesystem::path path_of_fields(const StoredMessage& entry) const;
    // Makes sure a restart hands out no sequence number at or below `sequence` again; false
    // when the mark could not be written.
    bool keep_sequence_mark(std::uint64_t sequence);
    // The text the sequence file holds for `sequence`.
    static std::string sequence_mark_text(std::uint64_t sequence);

    std::filesystem::path dir_;
    std::uint64_t byte_limit_ = 0;
    std::uint64_t bytes_used_ = 0;
    std::uint64_t bytes_reserved_ = 0;
    std::uint64_t last_sequence_ = 0;
    // What the sequence file in the directory durably says (0 when there is none). Raised by
    // whoever wrote it: this store, or the writer's thread for a removal it was handed, which
    // the writer may still carry out after the store has moved or gone.
    struct SequenceMark {
        std::atomic<std::uint64_t> on_disk{0};
        // Only ever raised: the writer and the store may both have written one.
        void raise(std::uint64_t sequence) {
            std::uint64_t now = on_disk.load(std::memory_order_acquire);
            while (now < sequence &&
                   !on_disk.compare_exchange_weak(now, sequence, std::memory_order_acq_rel)) {
            }
        }
        std::uint64_t get() const { return on_disk.load(std::memory_order_acquire); }
    };
    std::shared_ptr<SequenceMark> sequence_mark_ = std::make_shared<SequenceMark>();
    std::vector<StoredMessage> entries_;
    Slots by_id_, by_sequence_, by_destination_, by_size_, by_received_;
    // The file names that differ from what the entry's fields give: names written in another
    // form, and files whose renaming to their sequence number failed. Rare, so looked up only
    // when not empty.
    std::unordered_map<vorlane_core::Hash32, std::string, vorlane_core::ByteArrayHash> other_names_;
    // Does the disk work of removals, when set.
    std::shared_ptr<BatchFileWriter> writer_;
    // Throttles the writer's failure lines; used on the writer's thread only.
    struct FailureLines;
    std::shared_ptr<FailureLines> failure_lines_;
};

}  // namespace vorlane_std
