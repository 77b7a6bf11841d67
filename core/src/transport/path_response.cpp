// Answers to path requests from stored announces, re-sent in this transport's header form:
// directly to a local client, delayed through the announce table, to the waiting requesters of
// a discovery request; and the relay of announces to local clients and re-offers to new peers.
#include "core/src/log.hpp"
#include "core/src/saturating.hpp"
#include "core/src/transport/flow_util.hpp"
#include "core/src/transport/transport.hpp"

namespace vorlane_core {

namespace {

// The sum is computed as int, so 255 stays 255 instead of wrapping to 0. For example, 254 gives
// 255.
std::uint8_t plus_one(std::uint8_t hops) {
    return static_cast<std::uint8_t>(std::min(hops + 1, 255));
}

}  // namespace

// The cached announce keeps the hop byte it arrived with, one below the count the path holds
// when it came over a network interface, and equal to it when it came from a local client
// (whose packets keep their hop count here). The path's count is right in both cases; the
// arrival byte plus one only serves when the path is gone.
std::uint8_t Transport::path_response_hops(const DestinationHash& destination,
                                           std::uint8_t cached_hops) const {
    const PathEntry* path = storage.get_path(destination);
    return path ? path->hops : plus_one(cached_hops);
}

// Rewrites a stored announce into transport form: this node's identity becomes next hop, hops is
// overwritten, and the context is replaced only when given. An unpack or pack failure yields
// nullopt.
std::optional<Bytes> Transport::resend_announce(ByteView raw, std::uint8_t hops,
                                                std::optional<PacketContext> context) const {
    auto packet = Packet::unpack(raw);
    if (!packet) return std::nullopt;
    flow::set_next_hop(*packet, identity.hash());
    packet->hops = hops;
    if (context) packet->context = *context;
    auto bytes = packet->pack();
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

void Transport::answer_local_client_path_request(const DestinationHash& destination,
                                                 InterfaceId id) {
    const Bytes* cached = storage.get_cached_announce(destination);
    // Byte 1 of the raw packet is read as the arrival hop count, so at least two bytes are needed.
    if (!cached || cached->size() < 2) return;
    auto bytes =
        resend_announce(*cached, path_response_hops(destination, (*cached)[1]), std::nullopt);
    if (!bytes) return;
    VORLANE_LOG(kTransportTarget, Debug,
                "Answering path request for <{}> from local client, path is known", destination);
    send_on_interface(id, std::move(*bytes), std::nullopt, std::nullopt);
    note_announce_sent(id);
}

// The answer goes through the announce table rather than being sent directly. It is sent after
// `delay` with retries 1. The cached timestamp is refreshed only without a shared instance
// interface.
void Transport::schedule_cached_path_response(const DestinationHash& destination, InterfaceId id,
                                              std::uint64_t delay) {
    const std::uint64_t now = now_ms();
    const Bytes* cached = storage.get_cached_announce(destination);
    if (!cached) return;
    auto packet = Packet::unpack(*cached);
    if (!packet) return;
    const std::uint8_t hops = path_response_hops(destination, packet->hops);
    Bytes raw = *cached;
    // Runs before insert_path_response, which replaces the table entry this saves.
    queue_cached_announce(destination);
    insert_path_response(destination, std::move(raw), id, now, delay, hops, 1);
    if (!shared_instance_interface) storage.touch_cached_announce(destination, now);
}

void Transport::insert_path_response(const DestinationHash& destination, Bytes packet,
                                     InterfaceId interface, std::uint64_t now, std::uint64_t delay,
                                     std::uint8_t hops, std::uint8_t retries) {
    // Attached and receiving interface are both the requester. block_rebroadcasts marks the entry
    // as a path response, not a rebroadcast.
    AnnounceEntry entry;
    entry.retransmit_timeout = sat_add(now, delay);
    entry.attached_interface = interface;
    entry.packet = std::move(packet);
    entry.timestamp = now;
    entry.receiving_interface = interface;
    entry.block_rebroadcasts = true;
    entry.hops = hops;
    entry.retries = retries;
    storage.insert_announce_entry(destination, std::move(entry));
}

void Transport::queue_cached_announce(const DestinationHash& destination) {
    const AnnounceEntry* entry = storage.get_announce_entry(destination);
    if (!entry) return;
    // A displaced rebroadcast is not overwritten by a path response that displaced it later.
    const AnnounceEntry* displaced = displaced_announces.find(destination);
    // Example: a rebroadcast is displaced first, then a path response. When a second path response
    // displaces that one, the saved rebroadcast is kept.
    if (displaced && !displaced->block_rebroadcasts && entry->block_rebroadcasts) return;
    displaced_announces.insert(destination, *entry);
}

void Transport::answer_discovery_path_requests(const DestinationHash& destination,
                                               std::uint8_t hops, ByteView raw) {
    const std::uint64_t now = now_ms();
    const DiscoveryPathRequest* found = storage.get_discovery_path_request(destination);
    if (!found) return;
    // Copied because clean_up erases the stored entry while targets are still being built.
    const DiscoveryPathRequest request = *found;
    auto clean_up = [&] {
        storage.remove_discovery_path_request(destination);
        reoriginated_discovery.erase(destination);
        // discovery_requesters is ordered by destination, then interface. lower_bound from
        // interface 0 reaches this destination's first pair.
        auto it = discovery_requesters.lower_bound({destination, 0});
        while (it != discovery_requesters.end() && it->first == destination)
            it = discovery_requesters.erase(it);
    };
    // An expired request is only cleaned up, never answered.
    if (request.deadline <= now) {
        clean_up();
        return;
    }
    auto bytes = resend_announce(raw, hops, PacketContext::PathResponse);
    if (!bytes) {
        clean_up();
        return;
    }
    // The original requester comes first. Extra requesters equal to it are skipped, so no
    // interface gets two copies.
    std::vector<InterfaceId> targets{request.requesting_interface};
    for (auto it = discovery_requesters.lower_bound({destination, 0});
         it != discovery_requesters.end() && it->first == destination; ++it)
        if (it->second != request.requesting_interface) targets.push_back(it->second);
    const bool local = local_destinations.contains(destination);
    for (InterfaceId target : targets) {
        // Interfaces on duty hold are skipped, except when the destination is local.
        if (!local && duty_hold.contains(target)) {
            VORLANE_EVENT(kTransportTarget, "ANN_TX_SUPPRESSED", log::kv("dst", destination.hex()),
                          log::kv("hops", hops), log::kv("iface", iface_event_name(target)),
                          log::kv("suppressed", true), log::kv("reason", "duty_hold"),
                          log::kv("closed", "duty_hold"));
            continue;
        }
        VORLANE_LOG(kTransportTarget, Debug, "Answering discovery path request for <{}> on {}",
                    destination, iface_log_name(target));
        send_on_interface(target, *bytes, std::nullopt, std::nullopt);
        counters.packets_sent += 1;
    }
    // Runs even when every target was skipped, so a request is answered at most once.
    clean_up();
}

void Transport::relay_announce_to_local_clients(ByteView raw, std::uint8_t hops,
                                                InterfaceId arrival) {
    // Sends to every local client except the arrival interface, unless the hop count exceeds the
    // configured maximum.
    if (local_client_interfaces.empty()) return;
    if (hops > config.effective_max_hops()) return;
    auto bytes = resend_announce(raw, hops, std::nullopt);
    if (!bytes) return;
    for (InterfaceId client : local_client_interfaces) {
        if (client == arrival) continue;
        send_on_interface(client, *bytes, std::nullopt, std::nullopt);
    }
}

// Offers each live path's cached announce to a newly seen peer on interface id. The return counts
// announces sent plus those queued for airtime.
std::size_t Transport::reoffer_announces(InterfaceId id, const TransportId& peer) {
    if (!config.transport_enabled) return 0;
    const std::uint64_t now = now_ms();
    const std::uint8_t max = config.effective_max_hops();
    std::size_t count = 0;
    for (const auto& [destination, path] : storage.path_table_keys()) {
        // Hop 0 and over-limit paths are skipped, as are expired ones.
        if (path.expires <= now || path.hops == 0 || path.hops > max) continue;
        if (local_destinations.contains(destination)) continue;
        // Paths learned from this peer would only echo its own announces back to it.
        if ((path.next_hop && *path.next_hop == peer) || (path.peer && *path.peer == peer))
            continue;
        if (duty_hold.contains(id) || !announce_allowed_on_interface(id, destination, false))
            continue;
        const Bytes* cached = storage.get_cached_announce(destination);
        if (!cached) continue;
        auto bytes = resend_announce(*cached, path.hops, std::nullopt);
        if (!bytes) continue;

        auto suppressed = [&](std::string_view reason) {
            VORLANE_EVENT(kTransportTarget, "ANN_TX_SUPPRESSED", log::kv("dst", destination.hex()),
                          log::kv("hops", path.hops), log::kv("iface", iface_event_name(id)),
                          log::kv("suppressed", true), log::kv("reason", reason));
        };
        if (auto airtime = announce_airtime.find(id); airtime != announce_airtime.end()) {
            AnnounceAirtime& record = airtime->second;
            // While the interface is still busy, the announce is queued unless it is already
            // queued or the queue is full. Queued announces count toward the result; dropped ones
            // do not.
            if (now < record.busy_until) {
                if (record.queue.contains(destination)) {
                    suppressed("airtime_cap");
                } else if (record.queue.size() >= config.announce_queue_max) {
                    suppressed("queue_full");
                } else {
                    // Emission time stays 0 when the announce cannot be parsed.
                    std::uint64_t emission = 0;
                    if (auto packet = Packet::unpack(*bytes))
                        if (auto announce = Announce::parse(*packet))
                            emission = announce->emission_time();
                    record.queue.push_back(QueuedAnnounce{std::move(*bytes), destination, now,
                                                          emission, peer, path.hops});
                    count += 1;
                    suppressed("airtime_cap");
                }
                continue;
            }
            // A direct send marks the interface busy for this packet's airtime. Later announces in
            // this loop then queue.
            record.busy_until = sat_add(now, record.airtime_ms(bytes->size()));
        }
        send_on_interface(id, std::move(*bytes), std::nullopt, peer);
        note_announce_sent(id);
        VORLANE_EVENT(kTransportTarget, "ANN_TX", log::kv("occasion", "reoffer"),
                      log::kv("dst", destination.hex()), log::kv("hops", path.hops),
                      log::kv("iface", iface_event_name(id)));
        events.emplace_back(
            transport_event::AnnounceTransmitted{id, destination, kOccasionReoffer, path.hops});
        count += 1;
    }
    return count;
}

}  // namespace vorlane_core
