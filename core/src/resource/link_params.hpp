// What a resource knows of its link. Resources never see the link record: construction and
// assembly read a copy of the few link facts they need, and a sender puts its packets on the
// link through a small builder interface, so resources can be built away from the node core
// (and its lock) and tested without a link.
#pragma once

#include <cstdint>
#include <optional>

#include "core/src/bytes.hpp"
#include "core/src/identity.hpp"
#include "core/src/packet.hpp"

namespace vorlane_core {

// The link token key: HMAC-SHA256 key (32 bytes) then AES-256 key (32 bytes).
using ResourceLinkKey = SecretBytes<64>;

// Bytes per part on a link of `mtu`: MTU − 36, 0 below 36.
constexpr std::uint64_t resource_part_size(std::uint32_t mtu) {
    return mtu < 36 ? 0 : mtu - 36;
}

struct ResourceLinkParams {
    std::uint32_t mtu = 500;
    std::optional<ResourceLinkKey> link_key;
    // The link state is Active.
    bool active = false;

    std::uint64_t part_size() const { return resource_part_size(mtu); }
};

// Builds the link packets a sending resource hands back to its caller. The link implements
// it over its own packet builders; both give absent when the link can't carry the packet now
// (it is not Active, or has no key).
class ResourcePacketBuilder {
public:
    virtual ~ResourcePacketBuilder() = default;
    // A link DATA packet carrying `payload` unchanged: resource parts are encrypted already.
    virtual std::optional<Bytes> data_packet(ByteView payload, PacketContext context) = 0;
    // A link DATA packet carrying `plaintext` under the link token.
    virtual std::optional<Bytes> encrypted_packet(ByteView plaintext, PacketContext context) = 0;
};

}  // namespace vorlane_core
