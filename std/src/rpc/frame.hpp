// The frame of the RPC channel, without I/O: a 4-byte big-endian body length whose top bit
// must be clear (the large-message form that sets it is not supported), then the body. The
// stream drivers (blocking in `RpcConnection`, asynchronous in the server) read and write the
// bytes; these functions decide what they mean.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "std/src/rpc/error.hpp"

namespace vorlane_std::rpc {

// The largest body read for a handshake token, and by the server for a request.
inline constexpr std::uint64_t RPC_READ_CEILING = 65'536;
// The largest body written, and the largest reply the client reads.
inline constexpr std::uint64_t RPC_WRITE_CEILING = 134'217'728;

using FrameHeader = std::array<std::uint8_t, 4>;

// The body length a header announces: InvalidMessage "large message format not supported"
// when the top bit is set, "message length {} exceeds ceiling {}" when it is above `ceiling`.
// The caller allocates only after this check, so a peer can make it allocate at most the
// ceiling.
std::expected<std::uint32_t, RpcError> parse_frame_header(const FrameHeader& header,
                                                          std::uint64_t ceiling);

// The header for a body of `body_len` bytes: InvalidMessage "message too large: {} bytes
// exceeds ceiling {}" above `RPC_WRITE_CEILING`.
std::expected<FrameHeader, RpcError> frame_header(std::size_t body_len);

}  // namespace vorlane_std::rpc
