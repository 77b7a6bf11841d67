// One channel message and its wire form: msg_type, sequence and data length as big-endian
// u16s, then the data. The length field caps the data at 65,535 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "core/src/bytes.hpp"
#include "core/src/link/channel/channel_error.hpp"

namespace vorlane_core {

struct Envelope {
    static constexpr std::size_t kHeaderSize = 6;
    static constexpr std::size_t kMaxDataSize = 0xFFFF;

    std::uint16_t msg_type = 0;
    std::uint16_t sequence = 0;
    Bytes data;

    std::size_t packed_size() const { return data.size() + kHeaderSize; }

    // The wire form; TooLarge when the data does not fit the length field, rather than
    // writing a length the receiver would cut the data short by.
    std::expected<Bytes, ChannelError> pack() const;
    // Reads one envelope from the front of a decrypted payload; bytes after its data are
    // ignored. EnvelopeTooShort below 6 bytes, EnvelopeTruncated when the data is cut short.
    static std::expected<Envelope, ChannelError> unpack(ByteView payload);

    friend bool operator==(const Envelope&, const Envelope&) = default;
};

}  // namespace vorlane_core
