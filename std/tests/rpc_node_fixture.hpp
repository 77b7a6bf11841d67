// A node core seeded for the RPC tests: a 1200 bit/s radio, an "AutoInterface", and three
// paths: 0xA1… via 0xEE… in 2 hops, 0xB2… heard directly, 0xC3… on an interface without a
// name. The node clock stands at 50 s.
#pragma once

#include <memory>

#include "core/src/node/node.hpp"
#include "core/src/transport/clock.hpp"
#include "std/tests/node_core_fixture.hpp"

namespace vorlane_std::rpc::test {

inline vorlane_core::DestinationHash dh(std::uint8_t b) {
    vorlane_core::DestinationHash h;
    h.bytes.fill(b);
    return h;
}

inline void seed_rpc_node(vorlane_core::NodeCore& node) {
    auto& t = node.transport;
    t.register_interface(1, "ErmoInterface[Radio One]");
    t.set_interface_bitrate(1, 1200);
    t.register_interface(2, "AutoInterface");
    t.set_interface_kind(2, 9);
    vorlane_core::PathEntry via;
    via.expires = 60'000;
    via.interface = 1;
    via.next_hop = vorlane_core::IdentityHash(dh(0xEE).bytes);
    via.hops = 2;
    t.storage.insert_path(dh(0xA1), via);
    vorlane_core::PathEntry direct;
    direct.expires = 70'000;
    direct.interface = 1;
    t.storage.insert_path(dh(0xB2), direct);
    vorlane_core::PathEntry unnamed;
    unnamed.expires = 80'000;
    unnamed.interface = 7;
    unnamed.hops = 1;
    t.storage.insert_path(dh(0xC3), unnamed);
}

inline std::unique_ptr<sync_ext::TrackedMutex<vorlane_core::NodeCore>> make_seeded_rpc_node(
    const std::shared_ptr<vorlane_core::ManualTime>& time) {
    time->set_monotonic_ms(50'000);
    auto core = vorlane_std::test::make_node_core(time);
    seed_rpc_node(*sync_ext::lock_or_recover(*core));
    return core;
}

}  // namespace vorlane_std::rpc::test
