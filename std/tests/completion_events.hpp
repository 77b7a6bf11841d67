// Link and request ids and the node events that conclude them, as the completions table sees
// them from the dispatch.
#pragma once

#include <cstdint>
#include <utility>

#include "std/src/driver/completions.hpp"

namespace vorlane_std::test {

// Spreads n over the first four id bytes, low byte first: n = 0x0102 gives bytes 0x02, 0x01, 0, 0.
// Bytes past the fourth keep whatever LinkId's own initialisation gives them.
inline driver::LinkId link(std::uint32_t n) {
    driver::LinkId id;
    for (std::size_t i = 0; i < 4; ++i)
        id.bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return id;
}

// Only the low 16 bits of n are used, big-endian in the last two bytes, with the rest zeroed by
// {}: n = 0x0102 gives id[14] = 0x01 and id[15] = 0x02. Values of n that differ only above bit 15
// therefore give the same id.
inline vorlane_core::Hash16 request(std::uint32_t n) {
    vorlane_core::Hash16 id{};
    id[15] = static_cast<std::uint8_t>(n);
    id[14] = static_cast<std::uint8_t>(n >> 8);
    return id;
}

inline driver::NodeEvent established(const driver::LinkId& id) {
    vorlane_core::node_event::LinkEstablished e;
    e.link_id = id;
    return e;
}

inline driver::NodeEvent closed(const driver::LinkId& id, std::uint8_t reason) {
    vorlane_core::node_event::LinkClosed e;
    e.link_id = id;
    e.reason = reason;
    return e;
}

// The payload is moved into the event, so the caller's bytes are consumed.
inline driver::NodeEvent response(const driver::LinkId& over, const vorlane_core::Hash16& id,
                                  vorlane_core::Bytes data) {
    vorlane_core::node_event::ResponseReceived e;
    e.link_id = over;
    e.request_id = id;
    e.data = std::move(data);
    return e;
}

inline driver::NodeEvent timed_out(const vorlane_core::Hash16& id) {
    vorlane_core::node_event::RequestTimedOut e;
    e.request_id = id;
    return e;
}

}  // namespace vorlane_std::test
