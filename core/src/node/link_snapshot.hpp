// What the node reads of a link, at one moment, before it builds an outgoing resource on it or
// sends a message over it: the figures a resource is built from, and whether the link can
// carry anything now. A copy, so the resource code never sees the link record.
#pragma once

#include <cstdint>
#include <optional>

#include "core/src/bytes.hpp"
#include "core/src/link/link.hpp"
#include "core/src/resource/link_params.hpp"

namespace vorlane_core {

struct ResourceLinkSnapshot {
    // The link's current id (aliases resolved).
    LinkId link_id;
    // Node-clock ms when the snapshot was taken.
    std::uint64_t now_ms = 0;
    std::uint64_t mdu = 0;
    std::uint32_t mtu = 0;
    std::optional<ResourceLinkKey> link_key;
    bool active = false;

    static ResourceLinkSnapshot of(const Link& link, std::uint64_t now_ms) {
        ResourceLinkParams p = link.resource_params();
        return {link.link_id, now_ms, Link::mdu(p.mtu), p.mtu, std::move(p.link_key), p.active};
    }

    // The part the resource constructors read.
    ResourceLinkParams params() const { return {mtu, link_key, active}; }
};

}  // namespace vorlane_core
