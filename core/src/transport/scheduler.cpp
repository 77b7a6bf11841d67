// The outbound announce scheduler: the one place where announces this node passes on meet the
// interfaces' pacing, airtime caps, duty-cycle holds and modes. Announce processing and the
// path-request answers only put entries into the announce table; this pass sends them.
#include <algorithm>
#include <array>

#include "core/src/announce.hpp"
#include "core/src/crypto/sha256.hpp"
#include "core/src/log.hpp"
#include "core/src/saturating.hpp"
#include "core/src/transport/transport.hpp"

namespace vorlane_core {

namespace {

constexpr std::string_view kAnnounceTraceTarget = "vorlane_core::transport::announce_trace";
// Floor of the retry window base.
constexpr std::uint64_t kMinAnnounceWindowMs = 500;
// Fixed delay before each retry, with jitter added on top.
constexpr std::uint64_t kRetryDelayMs = 5000;

// A due entry, copied out of the table before anything changes it.
struct DueAnnounce {
    Bytes packet;
    DestinationHash destination;
    InterfaceId receiving_interface = 0;
    bool block_rebroadcasts = false;
    std::uint8_t hops = 0;
    // Set for a targeted path response: the one interface it is sent to.
    std::optional<InterfaceId> attached_interface;
};

std::string debug_target(std::optional<InterfaceId> target) {
    return target ? fmt::format("Some({})", *target) : std::string("None");
}

// When a due entry must wait for pacing: its attached interface's pacing time, or, for a
// broadcast, the earliest pacing time when every interface with a known MTU is paced.
std::optional<std::uint64_t> paced_until(const Transport& t, std::optional<InterfaceId> attached,
                                         std::uint64_t now) {
    if (attached) {
        auto p = t.pacing.find(*attached);
        if (p != t.pacing.end() && p->second > now) return p->second;
        return std::nullopt;
    }
    // A broadcast waits only when every interface in hardware_mtu is paced into the future: one
    // free interface, or an empty map, lets it go now; otherwise it waits for the earliest of
    // those pacing times.
    if (t.hardware_mtu.empty()) return std::nullopt;
    std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
    for (const auto& [id, mtu] : t.hardware_mtu) {
        auto p = t.pacing.find(id);
        if (p == t.pacing.end() || p->second <= now) return std::nullopt;
        earliest = std::min(earliest, p->second);
    }
    return earliest;
}

// A displaced announce parked for this destination takes the table slot back, replacing whatever
// is there.
void restore_displaced(Transport& t, const DestinationHash& destination) {
    if (auto displaced = t.displaced_announces.erase(destination))
        t.storage.insert_announce_entry(destination, std::move(*displaced));
}

void log_ann_tx(std::uint8_t occasion, const DestinationHash& destination, std::uint8_t hops,
                const std::string& iface) {
    VORLANE_EVENT(kTransportTarget, "ANN_TX", log::kv("occasion", occasion_name(occasion)),
                  log::kv("dst", destination.hex()), log::kv("hops", hops),
                  log::kv("iface", iface));
}

void log_suppressed(const Transport& t, const DestinationHash& destination, std::uint8_t hops,
                    InterfaceId iface, std::string_view reason) {
    // Only duty-hold suppressions carry the extra closed field.
    if (reason == "duty_hold") {
        VORLANE_EVENT(kTransportTarget, "ANN_TX_SUPPRESSED", log::kv("dst", destination.hex()),
                      log::kv("hops", hops), log::kv("iface", t.iface_event_name(iface)),
                      log::kv("suppressed", true), log::kv("reason", reason),
                      log::kv("closed", "duty_hold"));
    } else {
        VORLANE_EVENT(kTransportTarget, "ANN_TX_SUPPRESSED", log::kv("dst", destination.hex()),
                      log::kv("hops", hops), log::kv("iface", t.iface_event_name(iface)),
                      log::kv("suppressed", true), log::kv("reason", reason));
    }
}

void announce_transmitted(Transport& t, std::optional<InterfaceId> iface,
                          const DestinationHash& destination, std::uint8_t occasion,
                          std::uint8_t hops) {
    t.events.emplace_back(transport_event::AnnounceTransmitted{iface, destination, occasion, hops});
}

// A relayed announce on a node with capped interfaces: each capped interface sends it now when
// its budget allows, else queues it; the uncapped interfaces send it at once.
void capped_send(Transport& t, const Packet& packet, const DestinationHash& destination,
                 std::uint8_t hops) {
    // If packing fails, nothing is sent, stored or counted.
    const std::uint64_t now = t.now_ms();
    std::array<std::uint8_t, kMtu> buf{};
    auto len = packet.pack_into(buf);
    if (!len) return;
    const Bytes bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*len));
    const Hash32 hash = packet_hash(bytes);
    t.storage.add_packet_hash(hash);
    const bool local = t.local_destinations.contains(destination);
    // The skip list is searched with binary_search, so it has to come sorted.
    const std::vector<InterfaceId> skip = t.announce_skip_interfaces(destination, local);
    std::uint64_t emission = 0;
    if (auto announce = Announce::parse(packet)) emission = announce->emission_time();

    std::vector<std::pair<InterfaceId, std::uint8_t>> sent;
    std::vector<std::pair<InterfaceId, std::string_view>> suppressed;
    auto skipped = [&](InterfaceId id) { return std::binary_search(skip.begin(), skip.end(), id); };
    // A skipped interface that would still allow the announce was skipped for its duty hold;
    // otherwise for its mode.
    auto skip_reason = [&](InterfaceId id) -> std::string_view {
        return t.announce_allowed_on_interface(id, destination, local) ? "duty_hold"
                                                                       : "interface_mode";
    };

    for (auto& [id, airtime] : t.announce_airtime) {
        if (skipped(id)) {
            suppressed.emplace_back(id, skip_reason(id));
        } else if (now >= airtime.busy_until) {
            // A free capped interface sends at once and is then busy for the packet's airtime.
            t.transmit_queue.emplace_back(transmit::SendOnInterface{id, bytes, std::nullopt});
            airtime.busy_until = sat_add(now, airtime.airtime_ms(bytes.size()));
            sent.emplace_back(id, hops == 0 ? kOccasionLocal : kOccasionTransit);
        } else if (airtime.queue.size() >= t.config.announce_queue_max) {
            // A full queue suppresses the announce on that interface.
            suppressed.emplace_back(id, "queue_full");
        } else {
            if (QueuedAnnounce* queued = airtime.queue.find(destination)) {
                // A queued announce for the same destination is replaced only by one with a later
                // emission time; an older or equal one leaves it as it is.
                if (emission > queued->emission_time) {
                    queued->packet = bytes;
                    queued->queued_at = now;
                    queued->emission_time = emission;
                    queued->hops = hops;
                    // A re-offer's peer would narrow the newer announce to that one peer and
                    // keep it from the others; the peer still hears the broadcast.
                    queued->via_peer.reset();
                }
            } else {
                airtime.queue.push_back(
                    QueuedAnnounce{bytes, destination, now, emission, std::nullopt, hops});
            }
            // Queued or refreshed, the announce is still reported as suppressed by the airtime cap
            // for this round.
            suppressed.emplace_back(id, "airtime_cap");
        }
    }
    // Interfaces without airtime settings send at once.
    for (const auto& [id, name] : t.interface_names) {
        if (t.announce_airtime.contains(id)) continue;
        if (skipped(id)) {
            suppressed.emplace_back(id, skip_reason(id));
            continue;
        }
        t.transmit_queue.emplace_back(transmit::SendOnInterface{id, bytes, std::nullopt});
        sent.emplace_back(id, hops == 0 ? kOccasionLocal : kOccasionUncapped);
    }

    // Counted once per call, however many interfaces sent.
    t.counters.packets_forwarded += 1;
    const bool packet_log = Transport::packet_logging_enabled();
    for (const auto& [id, occasion] : sent) {
        if (packet_log) {
            VORLANE_EVENT(kPktTarget, "PKT_TX",
                          log::kv("ph", fmt::format("{:016x}", packet_ph(hash))),
                          log::kv("iface", t.iface_event_name(id)), log::kv("hops", bytes[1]),
                          log::kv("len", bytes.size()));
        }
        log_ann_tx(occasion, destination, hops, t.iface_event_name(id));
        announce_transmitted(t, id, destination, occasion, hops);
    }
    for (const auto& [id, reason] : suppressed)
        log_suppressed(t, destination, hops, id, reason);
}

// Sends one due entry. Gives whether the transmission rings of the other interfaces are to be
// stamped (everything but a targeted path response that went out or was refused).
bool transmit_due(Transport& t, Packet& packet, const DueAnnounce& due) {
    const DestinationHash& destination = due.destination;
    const std::uint8_t hops = due.hops;
    const std::uint8_t max = t.config.effective_max_hops();
    const bool local = t.local_destinations.contains(destination);

    // A targeted response goes to one interface and bypasses both the airtime caps and the
    // broadcast queue.
    if (due.attached_interface) {
        const InterfaceId target = *due.attached_interface;
        if (hops > max) {
            VORLANE_LOG(kTransportTarget, Debug,
                        "Dropped targeted path response, max hops exceeded dest={} hops={} "
                        "max_hops={}",
                        destination, hops, max);
            t.count_drop(DropReason::ForwardMaxHops);
            return false;
        }
        // The duty hold applies only to destinations that are not local.
        if (!local && t.duty_hold.contains(target)) {
            log_suppressed(t, destination, hops, target, "duty_hold");
            return false;
        }
        auto bytes = packet.pack();
        // A pack failure returns true, so the other interfaces' rings are still stamped.
        if (!bytes) return true;
        VORLANE_LOG(kTransportTarget, Debug,
                    "Sending targeted path response for <{}> to iface:{} ({} bytes)", destination,
                    target, bytes->size());
        t.send_on_interface(target, std::move(*bytes), std::nullopt, std::nullopt);
        t.note_announce_sent(target);
        log_ann_tx(kOccasionPathResponse, destination, hops, t.iface_event_name(target));
        announce_transmitted(t, target, destination, kOccasionPathResponse, hops);
        return false;
    }

    // Relayed announces on a node with any capped interface go through capped_send; announces at 0
    // hops always take the broadcast path below.
    if (hops > 0 && !t.announce_airtime.empty()) {
        if (hops > max)
            t.count_drop(DropReason::ForwardMaxHops);
        else
            capped_send(t, packet, destination, hops);
        return true;
    }

    if (hops > max) {
        VORLANE_LOG(kTransportTarget, Debug,
                    "Dropped broadcast packet, max hops exceeded hops={} max_hops={}", hops, max);
        t.count_drop(DropReason::ForwardMaxHops);
        return true;
    }
    auto bytes = packet.pack();
    if (!bytes) return true;
    const Hash32 hash = packet_hash(*bytes);
    t.storage.add_packet_hash(hash);
    // Broadcast on every interface except those announce_skip_interfaces names.
    t.queue_broadcast(std::move(*bytes), std::nullopt, std::nullopt,
                      t.announce_skip_interfaces(destination, local), packet_ph(hash));
    t.counters.packets_forwarded += 1;
    const std::uint8_t occasion = hops == 0 ? kOccasionLocal : kOccasionUncapped;
    log_ann_tx(occasion, destination, hops, "all");
    announce_transmitted(t, std::nullopt, destination, occasion, hops);
    return true;
}

}  // namespace

std::uint64_t Transport::announce_window_base() const {
    std::uint64_t largest = 0;
    for (const auto& [id, value] : announce_timing)
        largest = std::max(largest, value);
    // Three times the largest announce timing, but at least 500 ms: a largest value of 400 gives
    // 1,200, one of 100 gives 500.
    return std::max(kMinAnnounceWindowMs, sat_mul(3, largest));
}

std::uint64_t Transport::rebroadcast_jitter(const DestinationHash& destination, ByteView raw,
                                            std::uint8_t salt, std::uint64_t window) const {
    if (window == 0) return 0;
    // The first 8 bytes of the SHA-256 of the packet hash plus salt are XORed with the destination
    // and this node's identity bytes, read little-endian and reduced modulo the window, so the
    // jitter repeats for the same retry of the same packet but differs between nodes and between
    // retries.
    const Hash32 hash = packet_hash(raw);
    std::array<std::uint8_t, 33> salted{};
    std::copy(hash.begin(), hash.end(), salted.begin());
    salted[32] = salt;
    const auto mixed = crypto::sha256(salted);
    const IdentityHash& transport_id = identity.hash();
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        const std::uint8_t b = mixed[i] ^ destination.bytes[i] ^ transport_id.bytes[i];
        v |= std::uint64_t{b} << (8 * i);
    }
    return v % window;
}

std::uint64_t Transport::announce_retry_window(std::uint8_t retries) const {
    // Doubles with each retry up to 16 times the base: base 500 with retries 2 gives 2,000, and
    // retries 7 gives 8,000.
    return sat_mul(announce_window_base(), std::uint64_t{1} << std::min<std::uint8_t>(retries, 4));
}

void Transport::process_announce_table(std::uint64_t now) {
    // The storage keeps lower bounds on when any entry needs the pass: a tick before them
    // has nothing to do here.
    if (!storage.announce_pass_due(now, config.announce_entry_max_age_ms)) return;
    // One unordered pass sorts the table into the three lists; each list is then put in key
    // order, which is the order the entries are worked in. Every entry put on a list is
    // removed, replaced or changed below; the others are left as they are.
    std::vector<DestinationHash> drop;
    std::vector<std::pair<DestinationHash, std::uint64_t>> hold;
    std::vector<DueAnnounce> due;
    storage.sweep_announce_entries([&](const DestinationHash& key, const AnnounceEntry& entry) {
        // An entry past one retry or one local rebroadcast is dropped, so one that reaches retries
        // 2 is not sent again.
        if (entry.retries > 1 || entry.local_rebroadcasts > 1) {
            drop.push_back(key);
        } else if (!entry.retransmit_timeout) {
            // An entry with no retry time is kept until it reaches the maximum age.
            if (sat_sub(now, entry.timestamp) < config.announce_entry_max_age_ms) return false;
            drop.push_back(key);
        } else if (*entry.retransmit_timeout > now || entry.packet.empty()) {
            // Not yet due, or no packet to send: left alone, and the false return tells the sweep
            // so.
            return false;
        } else if (auto until = paced_until(*this, entry.attached_interface, now)) {
            // Due but paced: only its retry time moves to the pacing time.
            hold.emplace_back(key, *until);
        } else {
            due.push_back(DueAnnounce{entry.packet, key, entry.receiving_interface,
                                      entry.block_rebroadcasts, entry.hops,
                                      entry.attached_interface});
        }
        return true;
    });
    // Key order makes the work order independent of how the table is stored.
    std::sort(drop.begin(), drop.end());
    std::sort(hold.begin(), hold.end());
    std::sort(due.begin(), due.end(), [](const DueAnnounce& a, const DueAnnounce& b) {
        return a.destination < b.destination;
    });

    // Each dropped entry hands its slot back to any displaced announce.
    for (const auto& key : drop) {
        storage.remove_announce_entry(key);
        restore_displaced(*this, key);
    }
    for (const auto& [key, until] : hold) {
        const AnnounceEntry* entry = storage.get_announce_entry(key);
        // An entry gone since the sweep is skipped.
        if (!entry) continue;
        AnnounceEntry held = *entry;
        held.retransmit_timeout = until;
        storage.insert_announce_entry(key, std::move(held));
    }

    for (const DueAnnounce& item : due) {
        const DestinationHash& destination = item.destination;
        {
            const AnnounceEntry* entry = storage.get_announce_entry(destination);
            const std::uint8_t retries = entry ? entry->retries : 0;
            VORLANE_LOG(kTransportTarget, Debug,
                        "announce retry firing dest=<{}> retries={} target={}", destination,
                        retries, debug_target(item.attached_interface));
            VORLANE_LOG(kAnnounceTraceTarget, Debug,
                        "ANNOUNCE_EMIT dest={} retries={} hops={} target={}", destination, retries,
                        item.hops, debug_target(item.attached_interface));
        }

        auto packet = Packet::unpack(item.packet);
        if (packet) {
            // The stored hop count replaces the packed one, and relayed copies get the transport
            // header with this node's identity as transport id.
            packet->hops = item.hops;
            if (item.hops > 0) {
                packet->header_type = HeaderType::Header2;
                packet->transport_type = TransportType::Transport;
                packet->transport_id = identity.hash();
            }
            // block_rebroadcasts marks a path response, which is sent with that context.
            packet->context =
                item.block_rebroadcasts ? PacketContext::PathResponse : PacketContext::None;
            // After a counted transmission, every interface except the one the announce came in on
            // gets a send stamp.
            if (transmit_due(*this, *packet, item)) {
                for (const auto& [id, name] : interface_names)
                    if (id != item.receiving_interface) note_announce_sent(id);
            }
            // An announce past the hop limit is not tried again.
            if (packet->hops > config.max_forward_hops) {
                storage.remove_announce_entry(destination);
                restore_displaced(*this, destination);
                continue;
            }
        }

        // A path response goes out once; then the announce it displaced resumes.
        if (displaced_announces.contains(destination)) {
            restore_displaced(*this, destination);
            continue;
        }
        // A failed unpack also reaches this point, so the entry is rescheduled even though nothing
        // went out.
        AnnounceEntry* entry = storage.get_announce_entry_mut(destination);
        const std::uint8_t retries = entry ? entry->retries : 0;
        const std::uint64_t window = announce_retry_window(retries);
        // The salt is retries + 1, so each attempt draws a different jitter.
        const auto salt = static_cast<std::uint8_t>(std::min(retries + 1, 255));
        const std::uint64_t jitter = rebroadcast_jitter(destination, item.packet, salt, window);
        if (!entry) continue;
        // Next try at now + 5,000 ms + jitter below the window: with base 500 and retries 0,
        // between 5,000 and 5,499 ms from now.
        entry->retransmit_timeout = sat_add(sat_add(now, kRetryDelayMs), jitter);
        entry->retries = static_cast<std::uint8_t>(std::min(retries + 1, 255));
        VORLANE_LOG(kTransportTarget, Debug,
                    "announce retry scheduled dest=<{}> retries={} next_at_ms={}", destination,
                    entry->retries, *entry->retransmit_timeout);
    }
}

}  // namespace vorlane_core
