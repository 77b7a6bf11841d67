// Every packet leaving the transport becomes a transmit action; these are the operations the
// other parts send through.
#include <algorithm>

#include "core/src/log.hpp"
#include "core/src/transport/flow_util.hpp"
#include "core/src/transport/transport.hpp"

namespace vorlane_core {

using flow::frame_hops;
using flow::ph_hex;

// Lets a caller hash a packet once and pass the result as `log_hash` to send_on_interface or
// queue_broadcast, which then skip their own hashing. It gives none when logging is off, and those
// methods then hash nothing either.
std::optional<std::uint64_t> Transport::packet_log_hash(ByteView data) const {
    if (!packet_logging_enabled()) return std::nullopt;
    return packet_ph(packet_hash(data));
}

void Transport::send_on_interface(InterfaceId id, Bytes data, std::optional<std::uint64_t> log_hash,
                                  std::optional<TransportId> via_peer) {
    if (packet_logging_enabled()) {
        // A hash is taken here only when logging is on and the caller supplied none, so a caller
        // that already hashed pays nothing extra.
        std::uint64_t ph = log_hash ? *log_hash : packet_ph(packet_hash(data));
        VORLANE_EVENT(kPktTarget, "PKT_TX", log::kv("ph", ph_hex(ph)),
                      log::kv("iface", iface_event_name(id)), log::kv("hops", frame_hops(data)),
                      log::kv("len", data.size()));
    }
    // Nothing is transmitted here: the action is appended to transmit_queue, which the caller
    // empties with take_transmit. The bytes are moved into the action.
    transmit_queue.emplace_back(transmit::SendOnInterface{id, std::move(data), via_peer});
}

// Copies the view into owned bytes and counts one packet as sent, because send_on_interface leaves
// counters alone. The result is always the default one.
TransportSendResult Transport::send_raw_on_interface(InterfaceId id, ByteView data,
                                                     std::optional<std::uint64_t> log_hash,
                                                     std::optional<TransportId> via_peer) {
    send_on_interface(id, to_bytes(data), log_hash, via_peer);
    counters.packets_sent += 1;
    return {};
}

void Transport::broadcast(ByteView data) {
    auto hash = packet_hash(data);
    // The hash enters the storage's packet hashes before the packet is queued, so its echoes are
    // recognised as duplicates. The same hash is reused below for the log key, so it is not
    // computed twice.
    storage.add_packet_hash(hash);
    counters.packets_sent += 1;
    std::vector<InterfaceId> skip;
    // The packet is unpacked only when modes or duty hold exist, because announce_skip_interfaces
    // would return an empty list otherwise. A packet that is not an announce, or does not unpack,
    // goes to every interface.
    if (!interface_modes.empty() || !duty_hold.empty()) {
        auto packet = Packet::unpack(data);
        if (packet && packet->packet_type == PacketType::Announce) {
            bool local = local_destinations.contains(packet->destination_hash);
            skip = announce_skip_interfaces(packet->destination_hash, local);
        }
    }
    // No interface is excluded and no peer is named; only the skip list narrows the broadcast.
    queue_broadcast(to_bytes(data), std::nullopt, std::nullopt, std::move(skip), packet_ph(hash));
}

void Transport::queue_broadcast(Bytes data, std::optional<InterfaceId> except,
                                std::optional<TransportId> via_peer, std::vector<InterfaceId> skip,
                                std::optional<std::uint64_t> log_hash) {
    // Unlike broadcast, this adds nothing to the duplicate filter and does not touch packets_sent.
    // Callers that need either must do it themselves.
    if (packet_logging_enabled()) {
        std::uint64_t ph = log_hash ? *log_hash : packet_ph(packet_hash(data));
        VORLANE_EVENT(kPktTarget, "PKT_TX", log::kv("ph", ph_hex(ph)), log::kv("iface", "bcast"),
                      log::kv("hops", frame_hops(data)), log::kv("len", data.size()));
    }
    transmit_queue.emplace_back(
        transmit::Broadcast{except, std::move(data), std::move(skip), via_peer});
}

bool Transport::announce_allowed_on_interface(InterfaceId id, const DestinationHash& destination,
                                              bool local) const {
    auto it = interface_modes.find(id);
    // An interface with no recorded mode accepts every announce.
    if (it == interface_modes.end()) return true;
    const std::uint8_t mode = it->second;
    constexpr auto kRoaming = static_cast<std::uint8_t>(InterfaceMode::Roaming);
    constexpr auto kBoundary = static_cast<std::uint8_t>(InterfaceMode::Boundary);
    // A mode value of 0 and AccessPoint both refuse every announce, even for local destinations.
    if (mode == 0 || mode == static_cast<std::uint8_t>(InterfaceMode::AccessPoint)) return false;
    if (mode != kRoaming && mode != kBoundary) return true;
    if (local) return true;
    // A remote destination goes out on Roaming and Boundary interfaces only when its path
    // came in through an interface of a compatible mode.
    const PathEntry* path = storage.get_path(destination);
    // A remote destination with no known path is refused on Roaming and Boundary interfaces.
    if (!path) return false;
    auto learned = interface_modes.find(path->interface);
    if (learned == interface_modes.end()) return true;
    if (learned->second == kRoaming) return false;
    // The path was learned on a Boundary or other non-Roaming interface here. Only a Roaming
    // outgoing interface combined with a Boundary source is refused. For example, sending on
    // Boundary with a path learned on Boundary gives true, while sending on Roaming with it gives
    // false.
    return mode == kBoundary || learned->second != kBoundary;
}

std::vector<InterfaceId> Transport::announce_skip_interfaces(const DestinationHash& destination,
                                                             bool local) const {
    std::vector<InterfaceId> skip;
    if (interface_modes.empty() && duty_hold.empty()) return skip;
    auto consider = [&](InterfaceId id) {
        // Duty hold only blocks announces for remote destinations; local ones are judged by mode
        // alone. Interfaces in neither map are never skipped.
        if ((!local && duty_hold.contains(id)) ||
            !announce_allowed_on_interface(id, destination, local))
            skip.push_back(id);
    };
    for (const auto& [id, mode] : interface_modes)
        consider(id);
    for (InterfaceId id : duty_hold)
        consider(id);
    // An interface that has a mode and is also held is considered twice and may be pushed twice.
    // Sorting and then unique leaves one entry per id.
    std::sort(skip.begin(), skip.end());
    skip.erase(std::unique(skip.begin(), skip.end()), skip.end());
    return skip;
}

}  // namespace vorlane_core
