// The records that carry inbound frames into the node core, built on the node thread before
// the node-core lock is taken.
//
// The costly part of inbound handling is cryptography: the packet hash of every frame, the
// Ed25519 check of every announce, and the decryption of packets for the node's own Single
// destinations. The builders here do that work without the lock and hand the results to
// NodeCore::handle_inbound as hints, so that the lock is held only for routing and state
// changes. None of them fails: whatever they cannot prepare, the node core does itself.
//
// DecryptionKeyCache keeps a shared, immutable copy of each own destination's keys, fetched
// once under the lock and then used without it; a frame the cached keys cannot open drops
// the entry, so a destination whose keys changed (a new ratchet) is fetched again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "core/src/bytes.hpp"
#include "core/src/destination.hpp"
#include "core/src/node/node.hpp"
#include "std/src/sync_ext.hpp"

namespace vorlane_std::driver {

using vorlane_core::Bytes;

// One received frame with what was prepared for it outside the lock.
struct InboundRecord {
    Bytes frame;
    // The payload, already opened for one of the node's own Single destinations.
    std::optional<vorlane_core::InboundContext> decrypted;
    // Set by every builder, also for a frame that does not unpack.
    std::optional<vorlane_core::Hash32> packet_hash;
    // A resource part's map hash, taken before the lock (InboundFrame::part_map_hash).
    std::optional<std::pair<vorlane_core::RandomHash, vorlane_core::MapHash>> part_map_hash;
    // The frame is an announce whose destination hash and signature were checked.
    bool announce_verified = false;
    vorlane_core::InterfaceId interface_id = 0;
    // The keys given for this destination could not open the frame: the cache drops them.
    std::optional<vorlane_core::DestinationHash> stale_keys;

    // The hints NodeCore::handle_inbound takes with the frame; moves the plaintext out.
    vorlane_core::InboundFrame take_hints();
};

// How a frame is prepared, decided from its header alone.
struct FrameClass {
    enum class Kind : std::uint8_t {
        Announce,
        // Data to a Single destination, without a transport id, context None.
        SingleData,
        // Everything else, including a frame that does not unpack.
        Other,
    };
    Kind kind = Kind::Other;
    // The destination of SingleData.
    vorlane_core::DestinationHash destination;
};

using SharedDecryptionKeys = std::shared_ptr<const vorlane_core::DecryptionKeys>;

FrameClass classify_inbound_frame(vorlane_core::ByteView frame);

// The packet hash alone.
InboundRecord plain_inbound_record(vorlane_core::InterfaceId interface_id, Bytes frame);
// The packet hash, and announce_verified when the announce's destination hash matches its
// public key and name hash and its signature verifies.
InboundRecord announce_inbound_record(vorlane_core::InterfaceId interface_id, Bytes frame);
// The packet hash, and the payload opened with `keys` (ratchets first, then the identity key);
// stale_keys = `destination` when the frame does not unpack or the keys cannot open it.
// `destination` is the one classify_inbound_frame gave.
InboundRecord decrypted_inbound_record(vorlane_core::InterfaceId interface_id, Bytes frame,
                                       const vorlane_core::DestinationHash& destination,
                                       SharedDecryptionKeys keys);

// The loop's copies of its own destinations' decryption keys.
class DecryptionKeyCache {
public:
    // The cached keys, else the destination's keys taken from the node core under its lock
    // and cached; none when the destination is not registered or holds no private identity
    // (such a destination costs one lookup per frame).
    SharedDecryptionKeys keys_for(const vorlane_core::DestinationHash& destination,
                                  sync_ext::TrackedMutex<vorlane_core::NodeCore>& core);
    void forget(const vorlane_core::DestinationHash& destination) { keys_.erase(destination); }
    bool contains(const vorlane_core::DestinationHash& destination) const {
        return keys_.contains(destination);
    }
    std::size_t size() const { return keys_.size(); }

private:
    std::unordered_map<vorlane_core::DestinationHash, SharedDecryptionKeys,
                       vorlane_core::ByteArrayHash>
        keys_;
};

// The record of one frame as the loop's inbound branch builds it: frames of an interface that
// uses access codes still carry the code and get the packet hash only; others by their class.
// Stale keys leave the cache here.
InboundRecord build_inbound_record(vorlane_core::InterfaceId interface_id, Bytes frame,
                                   bool interface_uses_ifac, DecryptionKeyCache& cache,
                                   sync_ext::TrackedMutex<vorlane_core::NodeCore>& core);

}  // namespace vorlane_std::driver
