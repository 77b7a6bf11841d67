// Destinations registered with the node, their request handlers, their announces and the paths
// the node asks for, and the two built-in responders (probe and remote management).
#include <array>

#include "core/src/crypto/sha256.hpp"
#include "core/src/log.hpp"
#include "core/src/node/node.hpp"

namespace vorlane_core {

namespace {

// The app name under which both built-in responders create their destinations. The probe uses the
// aspect "probe" and remote management uses "remote" and "management", so the two get different
// hashes from the same identity.
constexpr std::string_view kResponderAppName = "vozurerezozu";
// The only request path registered on the remote-management destination.
constexpr std::string_view kRemoteStatusPath = "/status";
// The first management announce falls this long after a responder is set up, plus a jitter
// below kMgmtAnnounceJitterMs, so that nodes started together do not announce together.
constexpr std::uint64_t kMgmtAnnounceDelayMs = 15'000;
// Used as a modulus on a random 32-bit value, so the jitter runs from 0 to 4999 ms. The first
// announce therefore lands between 15 000 and 19 999 ms after arming.
constexpr std::uint32_t kMgmtAnnounceJitterMs = 5'000;

// Two absent identities count as the same. One absent and one present never do. Two present
// identities are compared by hash only, not by key bytes.
bool same_identity(const std::optional<Identity>& a, const std::optional<Identity>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || a->hash() == b->hash();
}

}  // namespace

// Only an incoming destination is added to the transport's set of local destinations. A second
// registration under the same hash always replaces the first. A different name hash or identity
// only adds a warning. Stored ratchet keys are read back only when ratchets are enabled and
// storage holds a blob for this hash.
void NodeCore::register_destination(Destination destination) {
    const DestinationHash hash = destination.hash;
    if (destination.direction == Direction::In) transport.local_destinations.insert(hash);
    if (auto it = destinations.find(hash);
        it != destinations.end() && (it->second.name_hash != destination.name_hash ||
                                     !same_identity(it->second.identity, destination.identity)))
        VORLANE_LOG(kNodeLogTarget, Warn,
                    "register_destination replaces a different destination under <{}> "
                    "(explicit-hash collision or misuse; last registration wins)",
                    hash);
    // The rest of the method works on the stored copy, because the argument has been moved from.
    Destination& stored = destinations.insert_or_assign(hash, std::move(destination)).first->second;
    if (!stored.ratchets_enabled) return;
    auto blob = transport.storage.get_dest_ratchet_keys(hash);
    if (!blob) return;
    // A failed load is logged and registration still completes. The rotation time below is reset
    // in that case too.
    if (auto loaded = stored.load_ratchets(*blob); !loaded)
        VORLANE_LOG(kNodeLogTarget, Warn, "Failed to load persisted ratchet keys for <{}>: {}",
                    hash, loaded.error());
    // The rotation time is not persisted: the next rotation falls due one interval after the
    // node clock's start.
    stored.last_ratchet_ms = 0;
}

// Returns true with no write when nothing changed since the last save. The changed flag is cleared
// only after storage accepts the blob, so a failed write is tried again on the next call.
bool NodeCore::persist_ratchet_keys(Destination& destination) {
    if (!destination.ratchets_changed) return true;
    auto blob = destination.serialize_ratchets();
    if (!blob) return false;
    if (!transport.storage.insert_dest_ratchet_keys(destination.hash, std::move(*blob)))
        return false;
    destination.ratchets_changed = false;
    return true;
}

// Every announce of a local destination is built through here, so any ratchet rotation done by
// destination.announce is saved before the packet reaches the caller. The result of the save is
// not checked.
std::expected<Packet, AnnounceError> NodeCore::build_own_announce(Destination& destination,
                                                                  std::optional<ByteView> app_data,
                                                                  std::uint64_t now,
                                                                  std::uint64_t wall_secs) {
    auto packet = destination.announce(app_data, *rng, now, wall_secs);
    // A rotation stands even when the announce fails; its keys are written before the ratchet
    // can be published, so no peer ever encrypts to a key a restart would lose.
    persist_ratchet_keys(destination);
    return packet;
}

// Packs into a stack buffer of kAnnounceBufferSize bytes and copies only the packed length. The
// first entry of the ratchet list is reported only when ratchets are enabled and the list is not
// empty. The packed bytes are cached in storage as this destination's announce.
std::expected<NodeCore::PackedAnnounce, AnnounceError> NodeCore::pack_own_announce(
    Destination& destination, std::optional<ByteView> app_data, std::uint64_t now,
    std::uint64_t wall_secs) {
    auto packet = build_own_announce(destination, app_data, now, wall_secs);
    if (!packet) return std::unexpected(packet.error());
    // Sized for the largest announce; an oversized packet surfaces as a pack error rather than an
    // overflow.
    std::array<std::uint8_t, kAnnounceBufferSize> buffer;
    auto length = packet->pack_into(buffer);
    if (!length) return std::unexpected(AnnounceError::pack(length.error()));
    PackedAnnounce packed{
        Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*length)), std::nullopt};
    if (destination.ratchets_enabled && !destination.ratchets.empty())
        packed.ratchet = destination.ratchets.front().public_key;
    transport.storage.insert_cached_announce(destination.hash, packed.raw);
    return packed;
}

// The hash is taken and stored before the bytes are moved into the transport, which would leave
// raw empty. Each call counts one sent packet.
void NodeCore::send_own_on_interface(InterfaceId interface, Bytes raw) {
    transport.storage.add_packet_hash(packet_hash(raw));
    transport.send_on_interface(interface, std::move(raw), std::nullopt, std::nullopt);
    transport.counters.packets_sent += 1;
}

// Fails with DestinationNotFound when the hash was never registered. A missing interface means a
// broadcast on all interfaces. On success the own ratchet is recorded as known at the current
// time. The transport's queued work is then drained into the returned output.
std::expected<NodeOutput, AnnounceError> NodeCore::announce(const DestinationHash& hash,
                                                            std::optional<ByteView> app_data,
                                                            std::optional<InterfaceId> interface) {
    const std::uint64_t now = now_ms();
    // The wall-clock seconds go into the announce alongside the node-clock milliseconds.
    const std::uint64_t wall = transport.check_wall_clock(now);
    auto it = destinations.find(hash);
    if (it == destinations.end()) return std::unexpected(AnnounceErrorKind::DestinationNotFound);
    auto packed = pack_own_announce(it->second, app_data, now, wall);
    if (!packed) return std::unexpected(packed.error());
    if (!interface)
        transport.broadcast(packed->raw);
    else
        send_own_on_interface(*interface, std::move(packed->raw));
    if (packed->ratchet) transport.storage.insert_known_ratchet(hash, *packed->ratchet, now);
    return process_transport_actions();
}

// Each request carries a fresh random 16-byte tag. A build failure is only logged at Debug level.
// The drain still runs, so the caller always gets an output.
NodeOutput NodeCore::request_path(const DestinationHash& destination) {
    const Hash16 tag = rng->bytes<16>();
    if (auto sent = transport.request_path(destination, std::nullopt, tag); !sent)
        VORLANE_LOG(kNodeLogTarget, Debug, "Failed to build path request for <{}>: {}", destination,
                    sent.error());
    return process_transport_actions();
}

// The responder destination gets its own Identity rebuilt from the transport identity's private
// key, so it signs with the same keys. Each of the three possible failures is turned into a
// formatted string.
std::expected<Destination, std::string> NodeCore::make_responder_destination(
    std::initializer_list<std::string_view> aspects) {
    auto key = transport.identity.private_key_bytes();
    if (!key) return std::unexpected(fmt::format("{}", key.error()));
    auto identity = Identity::from_private_key(key->view());
    if (!identity) return std::unexpected(fmt::format("{}", identity.error()));
    auto destination = Destination::create(std::move(*identity), Direction::In,
                                           DestinationType::Single, kResponderAppName, aspects);
    if (!destination) return std::unexpected(fmt::format("{}", destination.error()));
    return std::move(*destination);
}

// Arms the timer only once. A second responder enabled while an announce is pending keeps the
// earlier time. next_deadline picks the value up as a wake-up time.
void NodeCore::arm_mgmt_announce() {
    if (next_mgmt_announce_ms) return;
    next_mgmt_announce_ms =
        now_ms() + kMgmtAnnounceDelayMs + rng->next_u32() % kMgmtAnnounceJitterMs;
}

void NodeCore::enable_probe_responder() {
    auto destination = make_responder_destination({"probe"});
    if (!destination) {
        VORLANE_LOG(kNodeLogTarget, Warn, "Cannot create probe destination: {}",
                    destination.error());
        return;
    }
    // With kProveAll, every packet that reaches the probe destination is proven automatically by
    // the proof-request handling in the inbound drain.
    destination->proof_strategy = kProveAll;
    const DestinationHash hash = destination->hash;
    register_destination(std::move(*destination));
    probe_destination = hash;
    // Listed with the other management destinations, which the armed announce timer serves.
    mgmt_destinations.push_back(hash);
    arm_mgmt_announce();
    VORLANE_LOG(kNodeLogTarget, Info, "Probe responder at <{}> active", hash);
    VORLANE_LOG(kNodeLogTarget, Info, "[IDENTITY] probe_destination={} aspect=vozurerezozu.probe",
                hash);
}

// A failure to build the destination leaves remote management off with only a warning. Requests to
// "/status" are accepted only from identity hashes in `allowed`. An empty list therefore admits no
// one.
void NodeCore::enable_remote_management(std::vector<IdentityHash> allowed) {
    auto destination = make_responder_destination({"remote", "management"});
    if (!destination) {
        VORLANE_LOG(kNodeLogTarget, Warn, "Cannot create remote management destination: {}",
                    destination.error());
        return;
    }
    const DestinationHash hash = destination->hash;
    register_destination(std::move(*destination));
    register_request_handler(hash, kRemoteStatusPath,
                             RequestPolicy{RequestPolicy::Kind::AllowList, std::move(allowed)});
    remote_management_destination = hash;
    mgmt_destinations.push_back(hash);
    arm_mgmt_announce();
    VORLANE_LOG(kNodeLogTarget, Info, "Remote management responder at <{}> active", hash);
}

}  // namespace vorlane_core
