/*
 * Builds the record for each received frame before the node-core lock is taken.
 * build_inbound_record routes a frame by its header alone: access-coded frames and unrecognised
 * ones get only the packet hash, announces get their signature check, and plain Single data gets
 * its payload opened with keys from the DecryptionKeyCache. The cache takes the node-core lock
 * only on a miss. When a decryption fails, the entry is dropped so the next frame fetches fresh
 * keys. take_hints then moves the prepared results into the InboundFrame that
 * NodeCore::handle_inbound takes.
 */
#include "std/src/driver/inbound_records.hpp"

#include <utility>

#include "core/src/announce.hpp"
#include "core/src/packet.hpp"

namespace vorlane_std::driver {

using vorlane_core::ByteView;
using vorlane_core::DestinationHash;
using vorlane_core::InterfaceId;
using vorlane_core::Packet;

// After this call the record no longer holds the plaintext, so a second call yields hints with no
// inbound context.
vorlane_core::InboundFrame InboundRecord::take_hints() {
    vorlane_core::InboundFrame hints;
    hints.inbound_context = std::move(decrypted);
    // Moving out of a std::optional leaves it engaged with a moved-from value, so the reset is
    // what actually empties it.
    decrypted.reset();
    hints.packet_hash = packet_hash;
    // The announce check reaches the node core as transport_flag: 1 when announce_verified is set,
    // otherwise 0.
    hints.transport_flag = announce_verified ? 1 : 0;
    hints.part_map_hash = part_map_hash;
    return hints;
}

namespace {

// The record every builder starts from: the frame and its packet hash.
InboundRecord hashed_record(InterfaceId interface_id, Bytes frame) {
    InboundRecord record;
    // The hash is taken before the frame is moved into the record; after the move the local
    // `frame` would be empty.
    record.packet_hash = vorlane_core::packet_hash(frame);
    record.frame = std::move(frame);
    record.interface_id = interface_id;
    return record;
}

}  // namespace

FrameClass classify_inbound_frame(ByteView frame) {
    // Only the header is read: the payload stays borrowed from the frame.
    Packet packet;
    // A frame that does not unpack returns the default FrameClass, Kind::Other, and so gets only
    // its packet hash.
    if (!Packet::unpack_borrowed(frame, packet)) return {};
    if (packet.packet_type == vorlane_core::PacketType::Announce)
        return {FrameClass::Kind::Announce, {}};
    // Any other data frame goes plain; for example a Header2 frame, or one with a non-None context
    // such as link or resource traffic.
    if (packet.packet_type != vorlane_core::PacketType::Data ||
        packet.header_type != vorlane_core::HeaderType::Header1 ||
        packet.destination_type != vorlane_core::DestinationType::Single ||
        packet.context != vorlane_core::PacketContext::None)
        return {};
    return {FrameClass::Kind::SingleData, packet.destination_hash};
}

InboundRecord plain_inbound_record(InterfaceId interface_id, Bytes frame) {
    return hashed_record(interface_id, std::move(frame));
}

InboundRecord announce_inbound_record(InterfaceId interface_id, Bytes frame) {
    InboundRecord record = hashed_record(interface_id, std::move(frame));
    // announce_verified is true only when the frame unpacks and announce_record_from_packet
    // succeeds; the && skips the check when unpacking fails.
    Packet packet;
    // The destination hash from the public key and name hash first, then the signature; an
    // announce failing either goes on unverified and the node core judges it itself.
    record.announce_verified = Packet::unpack_borrowed(record.frame, packet).has_value() &&
                               vorlane_core::announce_record_from_packet(packet);
    return record;
}

InboundRecord decrypted_inbound_record(InterfaceId interface_id, Bytes frame,
                                       const DestinationHash& destination,
                                       SharedDecryptionKeys keys) {
    InboundRecord record = hashed_record(interface_id, std::move(frame));
    Packet packet;
    // Null keys or a frame that does not unpack fall through to stale_keys, just like a failed
    // decryption.
    if (keys && Packet::unpack_borrowed(record.frame, packet)) {
        if (auto opened = vorlane_core::Destination::try_decrypt(*keys, packet.payload())) {
            record.decrypted = vorlane_core::InboundContext{
                std::move(opened->plaintext), destination, opened->ratchet_used ? 1u : 0u};
            return record;
        }
    }
    // Every failure ends here, and build_inbound_record then erases the cache entry for this
    // destination.
    record.stale_keys = destination;
    return record;
}

SharedDecryptionKeys DecryptionKeyCache::keys_for(
    const DestinationHash& destination, sync_ext::TrackedMutex<vorlane_core::NodeCore>& core) {
    // A cache hit returns without touching the node-core lock.
    if (auto it = keys_.find(destination); it != keys_.end()) return it->second;
    std::optional<vorlane_core::DecryptionKeys> keys;
    {
        // The lock covers only the lookup and the copy of the keys; the decryption itself later
        // runs unlocked.
        auto node = sync_ext::lock_or_recover(core);
        if (auto it = node->destinations.find(destination); it != node->destinations.end())
            keys = it->second.decryption_keys();
    }
    // Public keys alone open nothing: every frame would fail and fetch them again.
    if (!keys || !keys->identity.has_private_key()) return nullptr;
    // The keys are shared and immutable, so a record still holds valid keys even if forget erases
    // the cache entry meanwhile.
    auto shared = std::make_shared<const vorlane_core::DecryptionKeys>(std::move(*keys));
    keys_.insert_or_assign(destination, shared);
    return shared;
}

InboundRecord build_inbound_record(InterfaceId interface_id, Bytes frame, bool interface_uses_ifac,
                                   DecryptionKeyCache& cache,
                                   sync_ext::TrackedMutex<vorlane_core::NodeCore>& core) {
    // Such a frame still carries its access code; the transport strips it under the lock.
    if (interface_uses_ifac) return plain_inbound_record(interface_id, std::move(frame));
    const FrameClass c = classify_inbound_frame(frame);
    switch (c.kind) {
        case FrameClass::Kind::Announce:
            return announce_inbound_record(interface_id, std::move(frame));
        case FrameClass::Kind::SingleData:
            break;
        case FrameClass::Kind::Other:
            return plain_inbound_record(interface_id, std::move(frame));
    }
    SharedDecryptionKeys keys = cache.keys_for(c.destination, core);
    // With no usable keys nothing was cached, so nothing needs forgetting: the frame just goes
    // plain.
    if (!keys) return plain_inbound_record(interface_id, std::move(frame));
    InboundRecord record =
        decrypted_inbound_record(interface_id, std::move(frame), c.destination, std::move(keys));
    // For example, after a ratchet change the old keys fail once and are dropped; the next frame
    // for this destination fetches the new keys under the lock.
    if (record.stale_keys) cache.forget(*record.stale_keys);
    return record;
}

}  // namespace vorlane_std::driver
