// Sending the node's own packets towards a destination by its path, and the small path
// queries the node core and the messaging layer ask.
#include "core/src/log.hpp"
#include "core/src/saturating.hpp"
#include "core/src/transport/flow_util.hpp"
#include "core/src/transport/transport.hpp"

namespace vorlane_core {

namespace {

// Receipt timeout used when no path to the destination is known.
constexpr std::uint64_t kNoPathReceiptTimeoutMs = 30'000;
// Added once per hop of the path, and once more as a base when a bitrate is known or the path is
// under 2 hops.
constexpr std::uint64_t kPerHopReceiptMs = 6'000;
// The time 500 bytes take on the slowest links when no bitrate is known.
constexpr std::uint64_t kUnknownRateReceiptMs = 19'333;

}  // namespace

TransportSendResult Transport::send_to_destination(const DestinationHash& destination,
                                                   ByteView raw) {
    const PathEntry* found = storage.get_path(destination);
    if (!found) return std::unexpected(TransportSendError::no_path());
    // Copied so the values used below do not rest on the pointer once add_packet_hash changes
    // storage.
    const PathEntry path = *found;
    // A path over an interface under rediscovery is withheld and reported as no path, as has_path
    // also reports.
    if (rediscovery_interfaces.contains(path.interface)) {
        VORLANE_EVENT(kTransportTarget, "OUTBOUND_WITHHELD", log::kv("dst", destination.hex()),
                      log::kv("iface", iface_event_name(path.interface)),
                      log::kv("next_hop", flow::hex_of(path.next_hop)),
                      log::kv("reason", "iface-offline"));
        return std::unexpected(TransportSendError::no_path());
    }
    VORLANE_EVENT(kTransportTarget, "OUTBOUND_ROUTE", log::kv("dst", destination.hex()),
                  log::kv("iface", iface_event_name(path.interface)),
                  log::kv("next_hop", flow::hex_of(path.next_hop)),
                  log::kv("via_peer", flow::hex_of(path.peer)), log::kv("online", "y"));
    // While the interface is paced, the send is refused and the error carries the pacing time.
    if (auto paced = pacing.find(path.interface); paced != pacing.end() && now_ms() < paced->second)
        return std::unexpected(TransportSendError::pacing_delay(paced->second));

    // The hash is taken from the bytes as given, before any rewrite below.
    const Hash32 hash = packet_hash(raw);
    storage.add_packet_hash(hash);
    Bytes bytes;
    // With a next hop more than one hop away, at least two bytes and bit 0x40 of the first byte
    // clear, the packet is rebuilt: the first byte keeps its low four bits and gets 0x50 set, the
    // second byte is kept, and the next hop's bytes go between it and the rest.
    if (path.next_hop && path.hops > 1 && raw.size() >= 2 && (raw[0] & 0x40) == 0) {
        bytes.reserve(raw.size() + 16);
        bytes.push_back(static_cast<std::uint8_t>((raw[0] & 0x0F) | 0x50));
        bytes.push_back(raw[1]);
        bytes.insert(bytes.end(), path.next_hop->bytes.begin(), path.next_hop->bytes.end());
        bytes.insert(bytes.end(), raw.begin() + 2, raw.end());
    } else {
        bytes = to_bytes(raw);
    }
    send_on_interface(path.interface, std::move(bytes), packet_ph(hash), path.peer);
    counters.packets_sent += 1;
    return {};
}

std::optional<std::uint32_t> Transport::next_hop_bitrate(const DestinationHash& destination) const {
    const PathEntry* path = storage.get_path(destination);
    if (!path) return std::nullopt;
    // The airtime settings' bitrate wins over the plain interface bitrate, and a zero from either
    // counts as unknown.
    std::uint32_t bitrate = 0;
    if (auto airtime = announce_airtime.find(path->interface); airtime != announce_airtime.end())
        bitrate = airtime->second.bitrate;
    else if (auto other = interface_bitrates.find(path->interface);
             other != interface_bitrates.end())
        bitrate = other->second;
    if (bitrate == 0) return std::nullopt;
    return bitrate;
}

bool Transport::has_path(const DestinationHash& destination) const {
    const PathEntry* path = storage.get_path(destination);
    return path && !rediscovery_interfaces.contains(path->interface);
}

bool Transport::drop_path(const DestinationHash& destination) {
    return storage.remove_path(destination).has_value();
}

TruncatedHash Transport::register_receipt(ByteView raw, const DestinationHash& destination) {
    // Timeout in ms. With a known bitrate it is 4,000,000 / bitrate + 6,000 + 6,000 per hop, e.g.
    // bitrate 1,200 over 3 hops gives 3,333 + 6,000 + 18,000 = 27,333. Without one, 2 or more hops
    // add 19,333 instead of 6,000; no path gives 30,000.
    std::uint64_t timeout = kNoPathReceiptTimeoutMs;
    if (const PathEntry* path = storage.get_path(destination)) {
        const std::uint64_t per_hop = kPerHopReceiptMs * path->hops;
        if (auto bitrate = next_hop_bitrate(destination))
            timeout = 4'000'000 / *bitrate + kPerHopReceiptMs + per_hop;
        else if (path->hops >= 2)
            timeout = kUnknownRateReceiptMs + per_hop;
        else
            timeout = kPerHopReceiptMs + per_hop;
    }
    const auto receipt = PacketReceipt::create(packet_hash(raw), destination, now_ms(), timeout);
    // The receipt is stored under its truncated hash, which is the key a 96-byte proof names in
    // handle_proof.
    storage.insert_receipt(receipt.truncated_hash, receipt);
    return receipt.truncated_hash;
}

}  // namespace vorlane_core
