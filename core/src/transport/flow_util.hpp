// Small helpers shared by the transport's packet-handling files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/src/bytes.hpp"
#include "core/src/log.hpp"
#include "core/src/transport/types.hpp"

namespace vorlane_core::flow {

inline std::string ph_hex(std::uint64_t ph) {
    return fmt::format("{:016x}", ph);
}

// The hop count of packed packet bytes, 0 when they are too short to hold one.
inline std::uint8_t frame_hops(ByteView data) {
    return data.size() >= 2 ? data[1] : 0;
}

inline Hash16 truncated(const Hash32& h) {
    Hash16 out;
    std::copy_n(h.begin(), out.size(), out.begin());
    return out;
}

inline std::optional<std::string> hex_of(const std::optional<TransportId>& id) {
    if (!id) return std::nullopt;
    return id->hex();
}

// Gives a packet the transport header naming `next_hop`, or the plain header without one.
inline void set_next_hop(Packet& packet, const std::optional<TransportId>& next_hop) {
    if (next_hop) {
        packet.header_type = HeaderType::Header2;
        packet.transport_type = TransportType::Transport;
    } else {
        packet.header_type = HeaderType::Header1;
        packet.transport_type = TransportType::Broadcast;
    }
    packet.transport_id = next_hop;
}

// Whether event records of the transport target are wanted; guards lookups done only for them.
inline bool transport_events_enabled() {
    static log::Target& t = log::target(kTransportTarget);
    return t.events_enabled();
}

inline bool transport_enabled_at(log::Level level) {
    static log::Target& t = log::target(kTransportTarget);
    return t.enabled(level);
}

}  // namespace vorlane_core::flow
