// What the node remembers of the destinations it learned, across restarts: the record of one
// destination, the map of them the host saves, and the form the storage keeps them in between
// saves so that a save costs the node's lock only the destinations that changed.
//
// The storage keeps the refreshed map as rows (one per destination, ascending), shared and never
// changed once made. A refresh under the node's lock records only what changed since the one
// before (`KnownRefresh`); folding it into the rows, which touches every row, runs where the
// lock is not held, and the folded rows replace the old ones when the fold comes back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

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

// One known destination as the storage keeps it. The byte strings are shared between the
// rows of successive refreshes, which copy a row without copying them.
struct KnownRow {
    DestinationHash destination;
    double time = 0;
    PublicKeyBytes public_key{};
    KnownDestinationExtra extra;
    // Null for 32 zero bytes.
    std::shared_ptr<const Bytes> packet_hash;
    // Null for none.
    std::shared_ptr<const Bytes> app_data;
    // The destination's identity was known when the row was last refreshed (or loaded): the
    // next refresh stamps it again unless the identity changed meanwhile.
    bool known = false;

    KnownDestination entry() const;
};
// Ascending destination.
using KnownRows = std::vector<KnownRow>;

KnownRow known_row(const DestinationHash& destination, const KnownDestination& entry);
KnownRows known_rows(const KnownDestinationMap& map);
KnownDestinationMap known_map(const KnownRows& rows);
// The rows of both in destination order, `first`'s where both hold a destination.
KnownRows merge_known_rows(const KnownRows& first, const KnownRows& second);
// As trim_known_destinations; gives the rows dropped.
KnownRows trim_known_rows(KnownRows& rows, std::size_t cap);

// What one refresh found of each destination whose identity or cached announce changed since
// the refresh before.
struct KnownUpdate {
    DestinationHash destination;
    // The identity is known: the entry is refreshed (made when missing). Otherwise the entry
    // stays as it is.
    bool known = false;
    PublicKeyBytes public_key{};
    // From the destination's cached announce; null when none is cached or it carries none,
    // and the entry keeps what it had.
    std::shared_ptr<const Bytes> app_data;
};

struct KnownRefresh {
    // Unix seconds, the time every entry refreshed gets.
    double now = 0;
    // Ascending destination.
    std::vector<KnownUpdate> updates;
};

// The known destinations as a save takes them: the rows of the refreshes already folded in,
// the refreshes taken since (oldest first), and the cap. Nothing it holds changes.
struct KnownDestinationsTaken {
    std::shared_ptr<const KnownRows> rows;
    std::vector<std::shared_ptr<const KnownRefresh>> refreshes;
    std::size_t cap = 0;
};

// The refreshes folded into the rows, each followed by the trim to the cap, as the storage's
// refresh would have done them one by one.
struct FoldedKnownDestinations {
    std::shared_ptr<const KnownRows> rows;
    // The refreshes folded in, to tell the storage which of its own are done.
    std::vector<std::shared_ptr<const KnownRefresh>> refreshes;
    // Rows of destinations whose identity is known that a trim dropped: the storage's next
    // refresh makes them again.
    std::vector<DestinationHash> dropped_known;
};
FoldedKnownDestinations fold_known_destinations(const KnownDestinationsTaken& taken);

// The known-destination file as the host last wrote or read it: enough to tell, without
// reading it, that it is still that file, and what it holds.
struct KnownDestinationsFile {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::shared_ptr<const KnownRows> rows;

    bool same_file(const KnownDestinationsFile& other) const {
        return exists == other.exists && device == other.device && inode == other.inode &&
               size == other.size && modified_ns == other.modified_ns;
    }
};

}  // namespace vorlane_core
