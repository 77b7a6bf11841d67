// Links into a node core from a bare link record standing for the far end, for the fuzz
// targets and benchmarks that drive a node's inbound entry without a second node.
#pragma once

#include "core/src/node/node.hpp"

namespace vorlane_core::test {

// The same identity for the same seed, in every run.
inline Identity fixed_identity(std::uint8_t seed) {
    Bytes key(64);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return *Identity::from_private_key(key);
}

// Runs the whole handshake from `far`, a fresh outgoing record towards a destination of
// `node` that accepts links and signs with `signing_key`, through `node`'s inbound entry. True
// when the node holds the link as Active.
inline bool accept_far_link(NodeCore& node, Link& far, const Ed25519PublicKey& signing_key,
                            RandomSource& rng, InterfaceId interface = 1) {
    const Bytes request = far.build_link_request(std::nullopt, 0, std::nullopt);
    if (!far.set_peer_signing_key(signing_key)) return false;
    (void)node.handle_inbound(interface, request);
    const Link* link = node.get_link(far.link_id);
    if (!link || !link->pending_proof_packet) return false;
    if (!far.validate_link_proof(ByteView(*link->pending_proof_packet).subspan(kHeader1Size)))
        return false;
    auto rtt = far.build_rtt_packet(rng, 0.05);
    if (!rtt) return false;
    (void)node.handle_inbound(interface, *rtt);
    link = node.get_link(far.link_id);
    return link && link->state == LinkState::Active;
}

}  // namespace vorlane_core::test
