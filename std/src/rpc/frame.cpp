/*
 * Turns a 4-byte frame header into a body length and back, checking the top bit and the ceilings
 * before any body is read or written.
 */
#include "std/src/rpc/frame.hpp"

#include <fmt/format.h>

namespace vorlane_std::rpc {

std::expected<std::uint32_t, RpcError> parse_frame_header(const FrameHeader& header,
                                                          std::uint64_t ceiling) {
    // Big-endian assembly: the bytes 00 00 01 00 give 256.
    const std::uint32_t len = std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
                              std::uint32_t{header[2]} << 8 | header[3];
    // The top-bit test runs before the ceiling test, so a set top bit gets its own message
    // whatever ceiling the caller passes.
    if ((len & 0x80000000u) != 0)
        return std::unexpected(RpcError::invalid_message("large message format not supported"));
    if (len > ceiling)
        return std::unexpected(RpcError::invalid_message(
            fmt::format("message length {} exceeds ceiling {}", len, ceiling)));
    return len;
}

std::expected<FrameHeader, RpcError> frame_header(std::size_t body_len) {
    if (body_len > RPC_WRITE_CEILING)
        return std::unexpected(RpcError::invalid_message(fmt::format(
            "message too large: {} bytes exceeds ceiling {}", body_len, RPC_WRITE_CEILING)));
    // The check above bounds body_len at 134,217,728, so the cast keeps every bit and the header's
    // top bit stays clear.
    const auto len = static_cast<std::uint32_t>(body_len);
    return FrameHeader{static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                       static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

}  // namespace vorlane_std::rpc
