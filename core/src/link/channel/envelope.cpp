/*
 * Packs an Envelope into a six-byte big-endian header (msg_type, sequence, data length) followed
 * by the data, and reads one back from the front of a payload. Unpacking checks the declared
 * length against the bytes actually present before copying any data.
 */
#include "core/src/link/channel/envelope.hpp"

#include <algorithm>

namespace vorlane_core {

std::expected<Bytes, ChannelError> Envelope::pack() const {
    // This check makes the u16 cast below lossless; 65,535 bytes is the largest data that packs.
    if (data.size() > kMaxDataSize) return std::unexpected(ChannelErrorKind::TooLarge);
    const auto len = static_cast<std::uint16_t>(data.size());
    Bytes out(packed_size());
    out[0] = static_cast<std::uint8_t>(msg_type >> 8);
    out[1] = static_cast<std::uint8_t>(msg_type);
    out[2] = static_cast<std::uint8_t>(sequence >> 8);
    out[3] = static_cast<std::uint8_t>(sequence);
    out[4] = static_cast<std::uint8_t>(len >> 8);
    out[5] = static_cast<std::uint8_t>(len);
    std::copy(data.begin(), data.end(), out.begin() + kHeaderSize);
    return out;
}

std::expected<Envelope, ChannelError> Envelope::unpack(ByteView payload) {
    if (payload.size() < kHeaderSize) return std::unexpected(ChannelErrorKind::EnvelopeTooShort);
    const std::size_t len = (std::size_t{payload[4]} << 8) | payload[5];
    // This cannot underflow because the header size was checked first. For example, a 10-byte
    // payload declaring length 5 has only 4 data bytes, so it is truncated.
    if (payload.size() - kHeaderSize < len)
        return std::unexpected(ChannelErrorKind::EnvelopeTruncated);
    Envelope env;
    env.msg_type = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
    env.sequence = static_cast<std::uint16_t>((payload[2] << 8) | payload[3]);
    const auto body = payload.subspan(kHeaderSize, len);
    env.data.assign(body.begin(), body.end());
    return env;
}

}  // namespace vorlane_core
