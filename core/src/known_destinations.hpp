// What the node remembers of the destinations it learned, across restarts: the record of one
// destination, the map of them the host saves, and the form the storage keeps them in between
// saves so that a save costs the node's lock nothing per destination.
//
// The storage keeps the refreshed map as the file that saves it (`KnownImage`): the bytes of
// the file, its entries found by their offsets, shared and never changed once made. What a
// refresh would change in it is recorded as it happens, a destination at a time, while the
// node's lock is held anyway (`KnownChange`); a refresh takes those records as they stand, in
// one move. Folding them in writes the next file straight into one buffer, copying unchanged
// entries whole, where the lock is not held; the folded image replaces the old one when the
// fold comes back, and is what the save writes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/src/bounded_table.hpp"
#include "core/src/bytes.hpp"
#include "core/src/identity.hpp"

namespace vorlane_core {

// The optional fifth element of a saved known-destination entry, carried unchanged from load
// to save.
enum class KnownDestinationExtraKind : std::uint8_t {
    // No fifth element, zero, not a number, or not a number type.
    Unset,
    // A negative number; its value is dropped.
    Negative,
    // A positive number.
    Number,
};

struct KnownDestinationExtra {
    KnownDestinationExtraKind kind = KnownDestinationExtraKind::Unset;
    // Number only.
    double value = 0;

    static constexpr KnownDestinationExtra number(double v) {
        return {KnownDestinationExtraKind::Number, v};
    }
    static constexpr KnownDestinationExtra negative() {
        return {KnownDestinationExtraKind::Negative, 0};
    }

    friend constexpr bool operator==(const KnownDestinationExtra&,
                                     const KnownDestinationExtra&) = default;
};

// What the node remembers of a destination it learned, across restarts.
struct KnownDestination {
    // Unix seconds: when a flush last refreshed the entry, or the value read from disk.
    double time = 0;
    // The hash of the packet that announced the destination, as read from disk; 32 zero bytes
    // for entries made by this node.
    Bytes packet_hash;
    // The destination identity's X25519 then Ed25519 public key.
    PublicKeyBytes public_key{};
    // The app data of the destination's announce.
    std::optional<Bytes> app_data;
    KnownDestinationExtra extra;

    friend bool operator==(const KnownDestination&, const KnownDestination&) = default;
};

// Keyed and iterated in ascending destination-hash bytes.
using KnownDestinationMap = std::map<DestinationHash, KnownDestination>;
// Entries of one or more known-destination maps, by address, in ascending destination order.
using KnownDestinationRefs = std::vector<const KnownDestinationMap::value_type*>;

// Keeps the `cap` entries with the newest `time` and drops the rest, oldest first (a time
// that is not a number counts as oldest; among equal times the larger hash goes first).
void trim_known_destinations(KnownDestinationMap& map, std::size_t cap);
void trim_known_destinations(KnownDestinationRefs& refs, std::size_t cap);
// The entries of both maps in destination order; where both hold a destination, `first`'s.
KnownDestinationRefs merge_known_destinations(const KnownDestinationMap& first,
                                              const KnownDestinationMap& second);

// The known-destination map as its file holds it: one MessagePack map from destination hash
// (bin of 16) to [time (float 64), packet hash (bin), public key (bin of 64), app data (bin, or
// nil), extra (0, -1 or float 64)], in ascending destination order, each value in its shortest
// form. Each entry also carries whether the destination's identity was known when the map was
// last refreshed (or loaded): the next refresh stamps it again unless the identity changed
// meanwhile.
class KnownImage {
public:
    // The empty map.
    KnownImage();
    explicit KnownImage(const KnownDestinationMap& map);

    std::size_t size() const { return entries_.size(); }
    // The file.
    ByteView bytes() const { return ByteView(bytes_.get(), size_); }

    DestinationHash destination(std::size_t i) const;
    double time(std::size_t i) const;
    bool known(std::size_t i) const { return (entries_[i] & kKnownBit) != 0; }
    void set_known(std::size_t i, bool known);
    // None for nil.
    std::optional<ByteView> app_data(std::size_t i) const;
    KnownDestination entry(std::size_t i) const;
    // The entry's key and value, as the file holds them.
    ByteView entry_bytes(std::size_t i) const;

    // The first entry whose destination is not below `destination`; size() for none.
    std::size_t lower_bound(const DestinationHash& destination) const;
    std::optional<std::size_t> find(const DestinationHash& destination) const;
    KnownDestinationMap map() const;

private:
    friend class KnownImageWriter;
    static constexpr std::uint64_t kKnownBit = std::uint64_t{1} << 63;

    std::size_t offset(std::size_t i) const { return entries_[i] & ~kKnownBit; }

    // Written whole by the image's writer, so never cleared first.
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
    // Where each entry starts, with kKnownBit for a known destination.
    std::vector<std::uint64_t> entries_;
};

// The image to save: `rows`, with the entries of `file` for destinations it lacks, the whole
// trimmed to `cap` as trim_known_destinations would (only the saved file is trimmed: `rows`
// stays as it is). `rows` itself when nothing of `file` stays; otherwise a new image, written
// straight from both.
std::shared_ptr<const KnownImage> known_image_to_save(const std::shared_ptr<const KnownImage>& rows,
                                                      const std::shared_ptr<const KnownImage>& file,
                                                      std::size_t cap);

// What a refresh would do to one destination's row, as it stands now: kept for each destination
// whose row the refresh would change, and only for those. The storage brings it up to date at
// each change of the destination's known identity or cached announce; a destination without
// one is one whose row the refresh would leave as it is (stamped with the new time when its
// identity is known).
struct KnownChange {
    // The identity is known: the row is refreshed (made when missing). Otherwise the row, if
    // any, is no longer stamped and keeps what it holds.
    bool known = false;
    // The record began with an identity entered where none was known at the refresh before: the
    // row, if any, was not stamped then, so forgetting the identity again leaves nothing to do.
    bool from_unknown = false;
    // The identity's public key; null while it is the one the row holds already.
    std::unique_ptr<const PublicKeyBytes> public_key;
    // The app data of the destination's cached announce (known only); none when none is
    // cached or it carries none: the row keeps what it had.
    std::optional<Bytes> app_data;
};

// The records, by destination. Never full: there is at most one for each known identity and
// one for each row of an identity known at the refresh before.
using KnownChanges = BoundedTable<DestinationHash, KnownChange>;
inline KnownChanges no_known_changes() {
    return KnownChanges(KnownChanges::kMaxEntries);
}

struct KnownRefresh {
    // Unix seconds, the time every row refreshed gets.
    double now = 0;
    KnownChanges changes = no_known_changes();
};

// The known destinations as a save takes them: the rows of the refreshes already folded in,
// the refreshes taken since (oldest first), and the cap. Nothing it holds changes.
struct KnownDestinationsTaken {
    std::shared_ptr<const KnownImage> rows;
    std::vector<std::shared_ptr<const KnownRefresh>> refreshes;
    std::size_t cap = 0;
};

// The refreshes folded into the rows, each followed by the trim to the cap, as the storage's
// refresh would have done them one by one.
struct FoldedKnownDestinations {
    std::shared_ptr<const KnownImage> rows;
    // The refreshes folded in, to tell the storage which of its own are done.
    std::vector<std::shared_ptr<const KnownRefresh>> refreshes;
    // Rows of destinations whose identity is known that a trim dropped: the storage records
    // them as changed again, so that the next refresh makes them anew.
    std::vector<DestinationHash> dropped_known;
    // A trim dropped rows; otherwise the folded rows hold every destination the rows held.
    bool trimmed = false;
};
FoldedKnownDestinations fold_known_destinations(const KnownDestinationsTaken& taken);

// What settling a fold puts out of use, for the caller to let go of where the node's lock is
// not held: releasing a whole set of rows touches every row.
struct KnownDisplaced {
    std::shared_ptr<const KnownImage> rows;
    std::vector<std::shared_ptr<const KnownRefresh>> refreshes;
};

// The known-destination file as the host last wrote or read it: enough to tell, without
// reading it, that it is still that file, and what it holds.
struct KnownDestinationsFile {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::shared_ptr<const KnownImage> rows;

    bool same_file(const KnownDestinationsFile& other) const {
        return exists == other.exists && device == other.device && inode == other.inode &&
               size == other.size && modified_ns == other.modified_ns;
    }
};

}  // namespace vorlane_core
