// A link DATA packet this node sent and still expects a proof for.
#pragma once

#include <cstdint>
#include <optional>

#include "core/src/bytes.hpp"

namespace vorlane_core {

// How long a retransmitted channel envelope's receipt waits for its proof.
inline constexpr std::uint64_t CHANNEL_RECEIPT_TIMEOUT_MS = 30'000;

struct ChannelReceipt {
    // The first 16 bytes of `hash`: what a proof names.
    Hash16 truncated{};
    Hash32 hash{};
    LinkId link;
    std::uint64_t deadline_ms = 0;
    // The channel envelope the packet carried; absent for plain link data.
    std::optional<std::uint16_t> channel_seq;
    friend bool operator==(const ChannelReceipt&, const ChannelReceipt&) = default;
};

}  // namespace vorlane_core
