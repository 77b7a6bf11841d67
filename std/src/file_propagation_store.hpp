// The propagation node's message store keeps one file per message, named by the message's
// index data so that the store can be rebuilt from a directory listing: the message id in 64
// hexadecimal digits, the Unix second it was received, its stamp value and its sequence
// number in the store, joined by "_". This is the reading side of those names and the order
// the store keeps its messages in.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/src/bytes.hpp"

namespace vorlane_std {

struct MessageFileName {
    vorlane_core::Hash32 message_id{};
    // Unix seconds.
    std::uint64_t received = 0;
    std::uint8_t stamp_value = 0;
    // The sequence number; never 0 when present (names written before numbering have none).
    std::optional<std::uint64_t> tail_value;

    friend bool operator==(const MessageFileName&, const MessageFileName&) = default;
};

// The fields of a message file name, or none when the name is not one. The received time may
// also be a non-negative decimal fraction below 2^64, cut to its whole seconds.
std::optional<MessageFileName> parse_message_file_name(std::string_view name);

// What the store's order looks at of a message.
struct MessageOrderKey {
    std::uint64_t received = 0;
    vorlane_core::Hash32 message_id{};
};

// Whether `a` comes before `b`: received earlier, or received in the same second with the
// smaller id (bytes compared from the first). Ids are unique, so the order is total.
constexpr bool message_store_order(const MessageOrderKey& a, const MessageOrderKey& b) {
    if (a.received != b.received) return a.received < b.received;
    return a.message_id < b.message_id;
}

}  // namespace vorlane_std
