// Small helpers shared by the transport's packet-handling files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/src/bytes.hpp"
#include "core/src/log.hpp"
#include "core/src/transport/types.hpp"

namespace vorlane_core::flow {

// ph: the first 8 bytes of a packet hash (or of its truncated form) as a big-endian number.
template <std::size_t N>
std::uint64_t ph_of(const std::array<std::uint8_t, N>& h) {
    static_assert(N >= 8);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v = v << 8 | h[i];
    return v;
}

inline std::string ph_hex(std::uint64_t ph) {
    return fmt::format("{:016x}", ph);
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
