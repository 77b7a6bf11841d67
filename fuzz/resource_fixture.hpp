// A sender and the receiver of its advertisement, built once per fuzz process, and a link
// stand-in that frames packets without encrypting them (the fuzzers test the resource
// records, not the link cipher).
#pragma once

#include <optional>

#include "core/src/random.hpp"
#include "core/src/resource/resource.hpp"

namespace vorlane_core::fuzzing {

// Bytes placed before each payload: the first byte is set to 0x2C, byte 18 carries the packet
// context, and the bytes between stay zero.
inline constexpr std::size_t kHeader = 19;

// Both builder calls go through the same framing, so an "encrypted" packet carries its plaintext
// unchanged. Setting active to false makes each call return nothing instead.
class PlainLinkPackets final : public ResourcePacketBuilder {
public:
    std::optional<Bytes> data_packet(ByteView payload, PacketContext context) override {
        return frame(payload, context);
    }
    std::optional<Bytes> encrypted_packet(ByteView plaintext, PacketContext context) override {
        return frame(plaintext, context);
    }
    bool active = true;

private:
    std::optional<Bytes> frame(ByteView payload, PacketContext context) const {
        if (!active) return std::nullopt;
        Bytes out(kHeader, 0);
        out[0] = 0x2C;
        out[18] = static_cast<std::uint8_t>(context);
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }
};

struct ResourceFixture {
    ResourceLinkParams link;
    OutgoingResource sender;
    IncomingResource receiver;
    Bytes first_request;
    Bytes data;

    // Seeded with 1, so the data, link key, sender and advertisement are identical in every run.
    // The advertisement is unpacked and accepted at once, and the fixture relies on create, unpack
    // and accept all succeeding with these parameters.
    explicit ResourceFixture(std::size_t data_len) {
        SeededRandom rng(1);
        link.mtu = 500;
        link.link_key = ResourceLinkKey(rng.bytes<64>());
        link.active = true;
        data.resize(data_len);
        rng.fill(data);
        sender = *OutgoingResource::create(data, std::nullopt, std::nullopt, link, false, 1000,
                                           false, std::nullopt, SegmentInfo{}, rng);
        auto adv = *ResourceAdvertisement::unpack(sender.advertisement);
        auto accepted = *IncomingResource::accept(adv, 431, 464, 1000, 1ull << 30, 1);
        // The receiver and the request that accept returned with it are both kept; first_request
        // holds that request bytes.
        receiver = std::move(accepted.resource);
        first_request = std::move(accepted.request);
    }
};

}  // namespace vorlane_core::fuzzing
