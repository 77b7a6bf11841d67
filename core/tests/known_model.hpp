// The known-destination refresh as one pass over every known identity, on a map of its own: the
// yardstick the storage's record-as-you-go refresh is checked against.
#pragma once

#include <string>

#include <fmt/format.h>

#include "core/src/announce.hpp"
#include "core/src/storage.hpp"

namespace vorlane_core::test {

inline void plain_refresh(KnownDestinationMap& map, const Storage& s, double now) {
    s.known_identities().for_each_in_key_order([&](const DestinationHash& d, const Identity& id) {
        auto [at, fresh] = map.try_emplace(d);
        KnownDestination& e = at->second;
        if (fresh) e.packet_hash.assign(32, 0);
        e.time = now;
        e.public_key = id.public_key_bytes();
        if (const Bytes* cached = s.get_cached_announce(d))
            if (auto app = announce_app_data_from_bytes(*cached)) e.app_data = std::move(*app);
    });
    trim_known_destinations(map, s.known_destination_cap());
}

// One line per entry, for failure messages.
inline std::string describe(const KnownDestinationMap& map) {
    std::string out;
    for (const auto& [d, e] : map)
        out += fmt::format("{} t={} app={} ph={} pk={}\n", d.hex().substr(0, 8), e.time,
                           e.app_data ? to_hex(*e.app_data) : "-",
                           to_hex(e.packet_hash).substr(0, 8), to_hex(e.public_key).substr(0, 8));
    return out;
}

}  // namespace vorlane_core::test
