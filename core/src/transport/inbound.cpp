// The single entry of received frames: access codes, hop counts, the interface and duplicate
// rules, then the branch of the packet's type. Link requests are routed here too.
#include <bit>

#include "core/src/announce.hpp"
#include "core/src/crypto/sha256_multi.hpp"
#include "core/src/log.hpp"
#include "core/src/saturating.hpp"
#include "core/src/transport/flow_util.hpp"
#include "core/src/transport/transport.hpp"

namespace vorlane_core {

using flow::ph_hex;

namespace {

// 86,400,000 ms is 24 hours, the path lifetime on access point interfaces.
constexpr std::uint64_t kAccessPointPathLifetimeMs = 86'400'000;
// 21,600,000 ms is 6 hours, the path lifetime on roaming interfaces.
constexpr std::uint64_t kRoamingPathLifetimeMs = 21'600'000;

// Contexts for which the duplicate check in handle_inbound is skipped. Such a packet is still
// entered in the filter when no link entry matches it.
bool filter_exempt_context(PacketContext c) {
    switch (c) {
        case PacketContext::Resource:
        case PacketContext::ResourceReq:
        case PacketContext::ResourcePrf:
        case PacketContext::CacheRequest:
        case PacketContext::Channel:
        case PacketContext::Keepalive:
            return true;
        default:
            return false;
    }
}

// The destination hash of a frame that unpacks; absent otherwise (as Packet::unpack reads it).
std::optional<DestinationHash> frame_destination(ByteView frame) {
    // Frames of 18 bytes or fewer yield nothing. Bit 0x40 of the first byte marks the transport
    // header, whose transport id fills bytes 2 to 17, so the destination starts at 18; otherwise
    // it starts at 2.
    if (frame.size() <= 18) return std::nullopt;
    const bool header2 = (frame[0] & 0x40) != 0;
    if (header2 && frame.size() < kHeader2Size) return std::nullopt;
    return DestinationHash::from_prefix(frame.subspan(header2 ? 18 : 2));
}

// Puts a member back to its idle value however the call that set it ends.
template <class T>
struct ResetOnExit {
    // Held by reference, so the guard must not outlive the member; T{} is the idle value, null for
    // a pointer and false for a bool.
    T& member;
    ~ResetOnExit() { member = T{}; }
};

// What the batched dispatch learns of a frame ahead of dispatching it.
struct Ahead {
    // Absent when the frame is not hashed before its dispatch.
    std::optional<Hash32> hash;
    // Used only to prefetch the link and path entries; the dispatch parses the frame again.
    DestinationHash destination;
    // Addressed to this node through a transport header: forwarding writes the reverse table.
    bool forwarded = false;
};

}  // namespace

// interface_mode gives a raw byte that is compared with the enum's values. Any other mode uses the
// configured seconds, converted to milliseconds with saturation.
std::uint64_t Transport::path_lifetime(InterfaceId id) const {
    switch (interface_mode(id)) {
        case static_cast<std::uint8_t>(InterfaceMode::AccessPoint):
            return kAccessPointPathLifetimeMs;
        case static_cast<std::uint8_t>(InterfaceMode::Roaming):
            return kRoamingPathLifetimeMs;
        default:
            return sat_mul(config.path_lifetime_secs, 1000);
    }
}

// Only queues a PacketDropped event; counting and logging are left to the caller.
void Transport::notify_drop(const Packet& packet, InterfaceId id, DropReason reason,
                            std::optional<std::uint64_t> ph) {
    events.emplace_back(
        transport_event::PacketDropped{packet.destination_hash, id, packet.hops, reason, ph});
}

// Checks run in this order: access code, unpacking, hop count, transport id, plain and group
// rules, hashing, duplicate filter, link lookup, then the branch for the packet's type.
// packet_hash_slot brings in a hash that is already known, and it gets the one computed here when
// packet logging needed it early. Drops return success; only unpacking and the handlers return
// errors.
TransportSendResult Transport::handle_inbound(InterfaceId id, ByteView frame,
                                              std::optional<Hash32>& packet_hash_slot,
                                              bool signature_verified) {
    // Counted before any check, so dropped frames also count as received.
    counters.packets_received += 1;

    Bytes unmasked;
    // When the interface has settings, the frame must verify, and frame is then rebound to the
    // decoded copy, which lives until this call returns. Any hash or signature result from the
    // caller was for the coded bytes, so both are discarded.
    if (auto ifac = ifac_settings.find(id); ifac != ifac_settings.end()) {
        auto verified = ifac_verify(ifac->second, frame);
        if (!verified) {
            VORLANE_LOG(kTransportTarget, Trace,
                        "Dropping packet: IFAC verification failed on iface {}",
                        iface_log_name(id));
            count_drop(DropReason::Ifac);
            return {};
        }
        unmasked = std::move(*verified);
        frame = unmasked;
        packet_hash_slot.reset();
        signature_verified = false;
    } else if (!frame.empty() && (frame[0] & 0x80) != 0) {
        VORLANE_LOG(kTransportTarget, Trace, "Dropping IFAC-tagged packet on non-IFAC iface {}",
                    iface_log_name(id));
        count_drop(DropReason::Ifac);
        return {};
    }

    // The payload stays in the frame until something keeps the packet.
    Packet packet;
    if (auto decoded = Packet::unpack_borrowed(frame, packet); !decoded)
        return std::unexpected(TransportSendError(decoded.error()));

    // A packet from a local client arrives with the hop count its sender gave it.
    const bool from_local_client = local_client_interfaces.empty()
                                       ? shared_instance_interface == id
                                       : local_client_interfaces.contains(id);
    // One hop is added on receipt, capped at 255, and taken back for a local client. Example: hops
    // 4 arrives as 5 from a remote interface and stays 4 from a local client, while 255 stays 255,
    // or becomes 254 from a local client. The sum is an int, so it cannot wrap before the cap.
    packet.hops =
        static_cast<std::uint8_t>(std::min(packet.hops + 1, 255) - (from_local_client ? 1 : 0));

    VORLANE_LOG(kTransportTarget, Trace, "incoming packet ptype={} dest=<{}> iface={} hops={}",
                debug_string(packet.packet_type), packet.destination_hash, iface_log_name(id),
                packet.hops);

    // Packet-level records cost a SHA-256 each; the hash is taken early only for them.
    std::optional<Hash32> early_hash;
    // When computed here, the hash is reused below and handed back through the slot.
    if (packet_logging_enabled()) {
        early_hash = packet_hash_slot ? *packet_hash_slot : packet_hash(frame);
        VORLANE_EVENT(kPktTarget, "PKT_RX", log::kv("ph", ph_hex(packet_ph(*early_hash))),
                      log::kv("iface", iface_event_name(id)),
                      log::kv("type", debug_string(packet.packet_type)),
                      log::kv("dst", packet.destination_hash.hex()), log::kv("hops", packet.hops),
                      log::kv("len", frame.size()));
    }

    // A non-announce whose transport header names another node is dropped before the duplicate
    // filter and is never entered in it. The PKT_LOCAL_DROP record, and the path lookup for it,
    // happen only when transport events are on and the destination is local or has a direct path.
    if (packet.transport_id && packet.packet_type != PacketType::Announce &&
        *packet.transport_id != identity.hash()) {
        VORLANE_LOG(kTransportTarget, Trace,
                    "Dropped packet for <{}> on {}, transport ID mismatch: transport_id=<{}> "
                    "expected=<{}>",
                    packet.destination_hash, iface_log_name(id), *packet.transport_id,
                    identity.hash());
        if (flow::transport_events_enabled()) {
            const PathEntry* path = storage.get_path(packet.destination_hash);
            if (local_destinations.contains(packet.destination_hash) || (path && path->hops == 0))
                VORLANE_EVENT(kTransportTarget, "PKT_LOCAL_DROP",
                              log::kv("dst", packet.destination_hash.hex()),
                              log::kv("iface", iface_event_name(id)),
                              log::kv("type", debug_string(packet.packet_type)),
                              log::kv("hops", packet.hops),
                              log::kv("transport_id", packet.transport_id->hex()),
                              log::kv("expected", identity.hash().hex()),
                              log::kv("reason", "overheard-transport-id"));
        }
        if (early_hash) log_packet_drop(*early_hash, packet, id, DropReason::OverheardTransportId);
        notify_drop(packet, id, DropReason::OverheardTransportId,
                    early_hash ? std::optional(packet_ph(*early_hash)) : std::nullopt);
        count_drop(DropReason::OverheardTransportId);
        return {};
    }

    // Plain and group packets may not be announces, and they are dropped when hops, already
    // counted up, is 2 or more. Example: a packet sent with 0 arrives with 1 and passes, while one
    // sent with 1 arrives with 2 and is dropped. From a local client, hops is not counted up, so 2
    // as sent is dropped.
    if (packet.destination_type == DestinationType::Plain ||
        packet.destination_type == DestinationType::Group) {
        std::optional<DropReason> reason;
        if (packet.packet_type == PacketType::Announce) {
            VORLANE_LOG(kTransportTarget, Trace,
                        "Dropped invalid PLAIN/GROUP announce for <{}> on {}",
                        packet.destination_hash, iface_log_name(id));
            reason = DropReason::InvalidAnnounce;
        } else if (packet.hops >= 2) {
            VORLANE_LOG(kTransportTarget, Trace,
                        "Dropped PLAIN/GROUP packet for <{}> on {}, hops={}, not direct",
                        packet.destination_hash, iface_log_name(id), packet.hops);
            reason = DropReason::PlainGroupMultihop;
        }
        if (reason) {
            if (early_hash) log_packet_drop(*early_hash, packet, id, *reason);
            count_drop(*reason);
            return {};
        }
    }

    // The hash is taken at most once per frame: from the early hash, from the caller's slot, or
    // from the frame. Only the early case also fills the slot.
    Hash32 hash;
    if (early_hash) {
        hash = *early_hash;
        packet_hash_slot = hash;
    } else {
        hash = packet_hash_slot ? *packet_hash_slot : packet_hash(frame);
    }
    // The filter and the link table are read next, after checks that touch other tables;
    // forwarding writes the reverse table well after this. Their lines arrive meanwhile. A
    // batched dispatch asked for them frames ago, and asking again is work for nothing.
    if (!inbound_prefetched) {
        storage.prefetch_packet_hash(hash);
        storage.prefetch_link(LinkId(packet.destination_hash.bytes));
        // The reverse-table slot is fetched only for a non-announce with a transport header, which
        // by this point names this node.
        if (packet.transport_id && packet.packet_type != PacketType::Announce)
            storage.prefetch_reverse_insert(flow::truncated(hash));
    }

    // An LRPROOF for a local destination is exempt as well.
    const bool exempt = filter_exempt_context(packet.context) ||
                        (packet.context == PacketContext::Lrproof &&
                         local_destinations.contains(packet.destination_hash));
    // Single-destination announces also skip the duplicate check here.
    if (!exempt && !(packet.packet_type == PacketType::Announce &&
                     packet.destination_type == DestinationType::Single)) {
        // Here local clients are only the registered interfaces, with no shared instance fallback.
        // From them, link requests and packets of a known link pass the filter even when seen
        // before.
        const bool strict_local_client = local_client_interfaces.contains(id);
        bool bypass = false;
        if (strict_local_client) {
            bypass = packet.packet_type == PacketType::LinkRequest ||
                     storage.get_link_entry(LinkId(packet.destination_hash.bytes)) != nullptr;
        }
        // A link request for a local destination, or for one with a direct path, passes the filter
        // from any interface.
        if (!bypass && packet.packet_type == PacketType::LinkRequest) {
            const PathEntry* path = storage.get_path(packet.destination_hash);
            bypass =
                local_destinations.contains(packet.destination_hash) || (path && path->hops == 0);
        }
        // A seen hash drops the packet. A RelayDecided duplicate event is added only for a
        // non-announce addressed to this node through its transport header.
        if (!bypass && storage.has_packet_hash(hash)) {
            if (packet.context == PacketContext::Lrproof)
                VORLANE_LOG(kTransportTarget, Debug, "Dropped duplicate LRPROOF for <{}> on {}",
                            packet.destination_hash, iface_log_name(id));
            VORLANE_EVENT(kPktTarget, "DEDUP_DROP", log::kv("ph", ph_hex(packet_ph(hash))),
                          log::kv("dst", packet.destination_hash.hex()),
                          log::kv("iface", iface_event_name(id)),
                          log::kv("type", debug_string(packet.packet_type)),
                          log::kv("context", debug_string(packet.context)));
            if (packet.packet_type != PacketType::Announce && packet.transport_id &&
                *packet.transport_id == identity.hash())
                events.emplace_back(transport_event::RelayDecided{
                    std::nullopt, packet.destination_hash, packet_ph(hash),
                    transport_event::kRelayDuplicate, packet.hops});
            count_drop(DropReason::Duplicate);
            return {};
        }
    }

    // Without a link entry, a link proof goes straight to handle_proof without entering the
    // filter, and every other packet's hash is entered before its handler runs. With a link entry,
    // the hash is not entered here.
    const LinkEntry* link = storage.get_link_entry(LinkId(packet.destination_hash.bytes));
    if (!link) {
        if (packet.packet_type == PacketType::Proof && packet.context == PacketContext::Lrproof)
            return handle_proof(std::move(packet), id, hash);
        storage.add_packet_hash(hash);
    }

    // Data gets the link entry read above, so the table is not read again, along with the
    // truncated hash its forwarding uses as the reverse-table key.
    switch (packet.packet_type) {
        case PacketType::Data:
            return handle_data(std::move(packet), id, hash, flow::truncated(hash), link);
        case PacketType::Announce:
            return handle_announce(packet, id, frame, false, signature_verified);
        case PacketType::LinkRequest:
            return handle_link_request(std::move(packet), id, frame, hash);
        case PacketType::Proof:
            return handle_proof(std::move(packet), id, hash);
    }
    // Reached only for a packet type outside the four cases.
    return {};
}

// Exposes the received buffer to transmit_packet for an in-place resend. The guard clears the
// pointer on every return, and transmit_packet clears it sooner once it has sent the buffer.
TransportSendResult Transport::handle_inbound_owned(InterfaceId id, Bytes& frame,
                                                    std::optional<Hash32>& packet_hash_slot,
                                                    bool signature_verified) {
    inbound_buffer = &frame;
    const ResetOnExit<Bytes*> release{inbound_buffer};
    return handle_inbound(id, ByteView(frame), packet_hash_slot, signature_verified);
}

// Both batch entries go through dispatch_batch; the frame type decides whether buffers may be
// resent in place.
void Transport::handle_inbound_batch(InterfaceId id, std::span<const ByteView> frames,
                                     std::span<TransportSendResult> results) {
    dispatch_batch(id, frames, results);
}

void Transport::handle_inbound_batch_owned(InterfaceId id, std::span<Bytes> frames,
                                           std::span<TransportSendResult> results) {
    dispatch_batch(id, frames, results);
}

template <class Frames>
void Transport::dispatch_batch(InterfaceId id, Frames frames,
                               std::span<TransportSendResult> results) {
    // The reads of a frame's dispatch are started in two steps: the first (index slots and
    // control bytes) eight frames ahead, and the second, which needs those to know where
    // the entries are, four frames ahead. By its dispatch a frame's lines have arrived while
    // the frames before it ran, and they are recent enough to be still cached. The hashes the
    // first step needs are taken for a whole chunk of frames at once, so that they run side
    // by side.
    constexpr std::size_t kFirst = 8;
    constexpr std::size_t kSecond = 4;
    constexpr std::size_t kChunk = crypto::kSha256Lanes;
    // What is known of the frames from the one dispatched to the end of the last chunk
    // hashed, by frame index modulo the ring's size (a power of two, so no division).
    constexpr std::size_t kRing = std::bit_ceil(kFirst + kChunk);
    // Example with kFirst 8 and, say, 4 lanes: bit_ceil(12) is 16. Live slots run from the frame
    // being dispatched to the end of the latest chunk, at most kFirst + kChunk of them, so none is
    // overwritten while still needed.
    std::array<Ahead, kRing> ring;
    auto at = [&](std::size_t i) -> Ahead& { return ring[i & (kRing - 1)]; };
    // An access code is removed before the hash is taken: nothing can be hashed early.
    const bool early = !ifac_settings.contains(id);
    const IdentityHash& self = identity.hash();
    // Frames looked at ahead and not yet dispatched that will write the reverse table: an
    // insert after theirs evicts a later entry.
    std::size_t forwards_ahead = 0;
    // Fills in what frame i shows before it is hashed; false when it is not hashed ahead.
    auto look = [&](std::size_t i, Ahead& a) {
        const ByteView frame = frames[i];
        const auto destination = frame_destination(frame);
        // Not looked at: frames on interfaces with access codes and frames whose destination
        // cannot be read. Those are hashed and prefetched by handle_inbound itself.
        if (!early || !destination) return false;
        const bool transport_header = (frame[0] & 0x40) != 0;
        // The low two bits of the first byte hold the packet type.
        const bool announce = (frame[0] & 0x03) == static_cast<std::uint8_t>(PacketType::Announce);
        // A frame that names another node's transport id is dropped before it is hashed.
        if (transport_header && !announce &&
            !std::equal(self.bytes.begin(), self.bytes.end(), frame.begin() + 2))
            return false;
        a.destination = *destination;
        a.forwarded = transport_header && !announce;
        return true;
    };
    const std::size_t n = frames.size();
    // Frames before this one have been looked at and hashed.
    std::size_t chunk_end = 0;
    // Hashes the looked-at frames of one chunk together. Each slot's hash is cleared first, so a
    // value left from an earlier pass round the ring never counts as hashed.
    auto take_chunk = [&](std::size_t from) {
        chunk_end = std::min(from + kChunk, n);
        std::array<ByteView, kChunk> hashed;
        std::array<std::size_t, kChunk> index;
        std::array<Hash32, kChunk> hashes;
        std::size_t count = 0;
        for (std::size_t i = from; i < chunk_end; ++i) {
            Ahead& a = at(i);
            a.hash.reset();
            if (!look(i, a)) continue;
            hashed[count] = frames[i];
            index[count++] = i;
        }
        // count may be below kChunk, down to zero, at the end of the frames or when frames are not
        // looked at.
        packet_hash_many(std::span(hashed).first(count), hashes);
        for (std::size_t k = 0; k < count; ++k)
            at(index[k]).hash = hashes[k];
    };
    // The first step for frame i takes the next chunk once i has passed the hashed frames.
    // forwards_ahead tells the reverse-table prefetch how many pending inserts come before this
    // one, and it is counted up for each frame that will write the table.
    auto first = [&](std::size_t i) {
        if (i >= chunk_end) take_chunk(i);
        const Ahead& a = at(i);
        if (!a.hash) return;
        storage.prefetch_packet_hash(*a.hash);
        storage.prefetch_link(LinkId(a.destination.bytes));
        storage.prefetch_path(a.destination);
        if (a.forwarded)
            storage.prefetch_reverse_insert(flow::truncated(*a.hash), forwards_ahead++);
    };
    // The second step fetches the entries themselves, whose places are known once the first step's
    // slots have arrived.
    auto second = [&](std::size_t i) {
        const Ahead& a = at(i);
        if (!a.hash) return;
        storage.prefetch_packet_hash_candidates(*a.hash);
        storage.prefetch_link_entry(LinkId(a.destination.bytes));
        storage.prefetch_path_entry(a.destination);
    };
    // Primes the pipeline: frames 0 to 7 get the first step and frames 0 to 3 the second before
    // any dispatch.
    for (std::size_t i = 0; i < std::min(kFirst, n); ++i)
        first(i);
    for (std::size_t i = 0; i < std::min(kSecond, n); ++i)
        second(i);
    // Dispatching frame i first starts the steps for frames i+8 and i+4, so every frame gets each
    // step exactly once.
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kFirst < n) first(i + kFirst);
        if (i + kSecond < n) second(i + kSecond);
        Ahead& a = at(i);
        // Leaves the count of pending inserts before its own dispatch writes the reverse table,
        // matching the increment in the first step.
        if (a.hash && a.forwarded) --forwards_ahead;
        TransportSendResult result;
        {
            // handle_inbound skips its own prefetch only when this frame was hashed, and so
            // prefetched, here; the flag is cleared on leaving the block.
            inbound_prefetched = a.hash.has_value();
            const ResetOnExit<bool> release{inbound_prefetched};
            // The slot is passed so handle_inbound reuses the hash.
            if constexpr (std::is_same_v<Frames, std::span<Bytes>>)
                result = handle_inbound_owned(id, frames[i], a.hash, false);
            else
                result = handle_inbound(id, frames[i], a.hash, false);
        }
        // An empty results span discards the results.
        if (!results.empty()) results[i] = std::move(result);
    }
}

// Times the announce processing and records ANN_SLOW at 100 ms or more; saturating subtraction
// gives 0 if the clock moves back.
TransportSendResult Transport::handle_announce(const Packet& packet, InterfaceId id, ByteView raw,
                                               bool from_held, bool signature_verified) {
    const std::uint64_t started = now_ms();
    auto result = process_announce(packet, raw, id, from_held, signature_verified);
    const std::uint64_t elapsed = sat_sub(now_ms(), started);
    if (elapsed >= 100)
        VORLANE_EVENT(kTransportTarget, "ANN_SLOW", log::kv("ms", elapsed),
                      log::kv("iface", iface_event_name(id)), log::kv("from_held", from_held));
    return result;
}

// A link request for a local destination is delivered as it is. From an interface other than a
// local client, any other request is relayed only when its path is direct, its transport header
// names this node, or it has no path and the destination is known to local clients. A relay writes
// a link entry and a reverse entry and forwards the request with its MTU clamped.
TransportSendResult Transport::handle_link_request(Packet&& packet, InterfaceId id, ByteView raw,
                                                   const Hash32& packet_hash) {
    const DestinationHash& destination = packet.destination_hash;
    const bool local = local_destinations.contains(destination);
    VORLANE_LOG(kTransportTarget, Trace, "handling link request dest=<{}> iface={} local={}",
                destination, iface_log_name(id), local);
    if (local) {
        VORLANE_LOG(kTransportTarget, Debug,
                    "Link request for <{}> received on {}, delivering to local destination",
                    destination, iface_log_name(id));
        events.emplace_back(
            transport_event::PacketReceived{std::move(packet), destination, id, packet_hash});
        return {};
    }

    const std::uint64_t ph = packet_ph(packet_hash);
    const PathEntry* path = storage.get_path(destination);
    // Read now: the pointer does not outlive the table changes below.
    const InterfaceId path_interface = path ? path->interface : 0;
    const bool direct = path && path->hops == 0;
    const bool addressed_here = packet.transport_id && *packet.transport_id == identity.hash();
    bool redirect = false;
    // Requests from a local client skip these checks. From elsewhere, an accepted request that is
    // neither direct nor redirected is dropped silently when transport is off.
    if (!local_client_interfaces.contains(id)) {
        const bool ok = direct || addressed_here;
        const bool known_to_clients = !ok && !local_client_interfaces.empty() && !path &&
                                      storage.get_local_client_known_dest(destination);
        if (!ok && !known_to_clients) {
            VORLANE_LOG(kTransportTarget, Trace,
                        "Ignoring overheard link request for <{}> on {}, not the designated hop",
                        destination, iface_log_name(id));
            notify_drop(packet, id, DropReason::OverheardTransportId, ph);
            count_drop(DropReason::OverheardTransportId);
            return {};
        }
        if (known_to_clients) {
            redirect = true;
        } else if (!direct && !config.transport_enabled) {
            return {};
        }
    }

    std::uint8_t remaining_hops = 0;
    InterfaceId next_hop_interface = 0;
    std::optional<TransportId> next_hop_id;
    if (redirect) {
        counters.lr_local_client_redirect += 1;
        if (local_client_interfaces.empty()) return {};
        // The link entry records the first local client in set order, while the request itself is
        // sent to every local client below.
        next_hop_interface = *local_client_interfaces.begin();
        VORLANE_EVENT(kTransportTarget, "LR_LOCAL_REDIRECT", log::kv("dst", destination.hex()),
                      log::kv("iface_in", iface_event_name(id)),
                      log::kv("client", iface_event_name(next_hop_interface)));
    } else {
        if (!path) {
            VORLANE_LOG(kTransportTarget, Debug,
                        "Link request for <{}> on {}, no path known, dropping", destination,
                        iface_log_name(id));
            log_packet_drop(packet_hash, packet, id, DropReason::NoPath);
            notify_drop(packet, id, DropReason::NoPath, ph);
            count_drop(DropReason::NoPath);
            relay_path_solicit(destination, id);
            return {};
        }
        remaining_hops = path->hops;
        next_hop_interface = path->interface;
        // The next hop is named only for paths of two or more hops, so shorter paths go out with
        // the plain header.
        if (remaining_hops >= 2) next_hop_id = path->next_hop;
    }

    const std::uint64_t now = now_ms();
    LinkEntry link;
    link.destination_hash = destination;
    link.timestamp = now;
    link.next_hop_interface = next_hop_interface;
    link.receiving_interface = id;
    // Example: 2 remaining hops and 3 taken give 6000 × 5 + 12,000 = 42,000 ms after now.
    link.proof_timeout =
        sat_add(now, 6000 * (std::uint64_t{remaining_hops} + packet.hops) + 12'000);
    link.remaining_hops = remaining_hops;
    link.hops = packet.hops;
    // When an announce for the destination is cached, bytes 32 to 63 of its public key become the
    // link's signing key.
    if (auto announce = cached_announce(destination)) {
        std::array<std::uint8_t, 32> key;
        std::copy_n(announce->public_key.begin() + 32, 32, key.begin());
        link.signing_key = key;
    }
    // The entry is keyed by an id derived from the raw request, not by the destination hash.
    storage.insert_link_entry(LinkId::from_link_request(raw), link);
    VORLANE_EVENT(kTransportTarget, "LINK_ENTRY_SET", log::kv("dst", destination.hex()),
                  log::kv("remaining_hops", remaining_hops), log::kv("packet_hops", packet.hops),
                  log::kv("recv", iface_event_name(id)),
                  log::kv("next_hop", iface_event_name(next_hop_interface)));

    storage.insert_reverse_entry(flow::truncated(packet_hash),
                                 ReverseEntry{now, id, next_hop_interface});

    // Refreshed through path_interface, which was read before the inserts above.
    if (path) storage.refresh_path(destination, sat_add(now, path_lifetime(path_interface)));

    // The payload is replaced only when the clamp changed it; if inline_copy fails, the original
    // payload stays.
    auto payload = clamp_link_request_mtu(packet.payload(), id, next_hop_interface);
    if (payload.size() != packet.payload().size() ||
        !std::equal(payload.begin(), payload.end(), packet.payload().begin())) {
        auto rewritten = PacketPayload::inline_copy(payload);
        if (rewritten) packet.payload_data = std::move(*rewritten);
    }
    flow::set_next_hop(packet, next_hop_id);
    VORLANE_LOG(kTransportTarget, Debug,
                "Forwarding link request for <{}> from {} to {}, {} hops remaining", destination,
                iface_log_name(id), iface_log_name(next_hop_interface), remaining_hops);
    // In a redirect each local client gets a forward, and the result of the last one is returned.
    if (!redirect) return forward_checked(next_hop_interface, id, packet, ph, std::nullopt);
    TransportSendResult result;
    for (InterfaceId client : local_client_interfaces)
        result = forward_checked(client, id, packet, ph, std::nullopt);
    return result;
}

// Only a payload of exactly 67 bytes carries the signal: 64 key bytes, then a 3-byte big-endian
// word whose low 21 bits are the MTU and whose top 3 bits are the mode. Any other size is returned
// as is. Example: bytes 0x20 0x01 0xF4 give mode 1 and MTU 500.
Bytes Transport::clamp_link_request_mtu(ByteView payload, InterfaceId receiving,
                                        InterfaceId next_hop) const {
    constexpr std::size_t kKeyBytes = 64;
    constexpr std::uint32_t kMtuMask = 0x1F'FFFF;
    if (payload.size() != kKeyBytes + 3) return to_bytes(payload);
    const std::uint32_t word = std::uint32_t{payload[64]} << 16 | std::uint32_t{payload[65]} << 8 |
                               std::uint32_t{payload[66]};
    const std::uint32_t signalled = word & kMtuMask;
    const std::uint32_t mode = word >> 21;
    auto prev_it = hardware_mtu.find(receiving);
    // An unknown receiving interface puts no bound on the clamp.
    const std::uint32_t previous = prev_it != hardware_mtu.end() ? prev_it->second : 0xFFFF'FFFF;
    auto next_it = hardware_mtu.find(next_hop);
    // With no MTU known for the next hop, the signal is removed, leaving only the 64 key bytes.
    if (next_it == hardware_mtu.end()) {
        VORLANE_LOG(kTransportTarget, Debug,
                    "No next-hop HW_MTU, disabling link MTU upgrade (signalled {})", signalled);
        return to_bytes(payload.first(kKeyBytes));
    }
    const std::uint32_t next = next_it->second;
    const std::uint32_t clamped = std::min({previous, next, signalled});
    Bytes out = to_bytes(payload);
    // Rewritten only when the clamp is lower, keeping the mode bits. Example: signalled 500, next
    // hop 400 and no previous bound write 0x20 0x01 0x90.
    if (clamped < signalled) {
        const std::uint32_t rewritten = mode << 21 | clamped;
        out[64] = static_cast<std::uint8_t>(rewritten >> 16);
        out[65] = static_cast<std::uint8_t>(rewritten >> 8);
        out[66] = static_cast<std::uint8_t>(rewritten);
        VORLANE_LOG(kTransportTarget, Debug,
                    "Clamped link request MTU from {} to {} (prev-hop HW_MTU={}, next-hop "
                    "HW_MTU={})",
                    signalled, clamped, previous, next);
    }
    return out;
}

}  // namespace vorlane_core
