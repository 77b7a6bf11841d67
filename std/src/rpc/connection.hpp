// RPC connections over a connected stream: framing, both handshake sides and the client's
// one-call exchange, driven with blocking reads and writes. The server's asynchronous
// connections drive the same frame and handshake logic (frame.hpp, handshake.hpp) with their
// own reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <system_error>

#include "core/src/bytes.hpp"
#include "core/src/random.hpp"
#include "std/src/rpc/error.hpp"
#include "std/src/rpc/frame.hpp"
#include "std/src/rpc/handshake.hpp"
#include "std/src/rpc/value.hpp"

namespace vorlane_std::rpc {

// A connected byte stream. Each call moves at least one byte or reports why not; a read of 0
// bytes means the peer closed the stream.
class RpcStream {
public:
    virtual ~RpcStream() = default;
    virtual std::expected<std::size_t, std::error_code> read_some(
        vorlane_core::MutByteView buf) = 0;
    virtual std::expected<std::size_t, std::error_code> write_some(ByteView data) = 0;
};

// A blocking file descriptor, typically a connected Unix stream socket; the caller keeps
// ownership. Interrupted calls are retried; writes to a socket whose peer has gone report
// the error instead of raising SIGPIPE.
class FdStream final : public RpcStream {
public:
    explicit FdStream(int fd) : fd_(fd) {}
    std::expected<std::size_t, std::error_code> read_some(vorlane_core::MutByteView buf) override;
    std::expected<std::size_t, std::error_code> write_some(ByteView data) override;

private:
    int fd_;
};

class RpcConnection {
public:
    // One frame whose body is at most `ceiling` bytes. The peer closing mid-frame is Io
    // "early eof"; bytes after the frame stay in the stream.
    static std::expected<vorlane_core::Bytes, RpcError> read_message_with_ceiling(
        RpcStream& stream, std::uint64_t ceiling);
    // The same with `RPC_READ_CEILING`.
    static std::expected<vorlane_core::Bytes, RpcError> read_message(RpcStream& stream);
    // The header, then the body, each written whole; nothing is written for a body above
    // `RPC_WRITE_CEILING`.
    static std::expected<void, RpcError> write_message(RpcStream& stream, ByteView body);

    // Deliver, then answer. `rng` gives the challenge's random bytes.
    static std::expected<void, RpcError> server_handshake(
        RpcStream& stream, const RpcAuthKey& key,
        vorlane_core::RandomSource& rng = vorlane_core::secure_random());
    // Answer, then deliver.
    static std::expected<void, RpcError> client_handshake(
        RpcStream& stream, const RpcAuthKey& key,
        vorlane_core::RandomSource& rng = vorlane_core::secure_random());

    // The client's exchange on a stream connected to the server: handshake, the request
    // (already encoded) as one frame, the reply read with `RPC_WRITE_CEILING` and decoded as
    // MessagePack. The connection carries nothing more.
    static std::expected<RpcValue, RpcError> call(RpcStream& stream, const RpcAuthKey& key,
                                                  ByteView request);
};

// The two halves on their own. A wrong answer gets "#FAILURE#" before the deliverer fails.
std::expected<void, RpcError> deliver_challenge(
    RpcStream& stream, const RpcAuthKey& key,
    vorlane_core::RandomSource& rng = vorlane_core::secure_random());
std::expected<void, RpcError> answer_challenge(RpcStream& stream, const RpcAuthKey& key);

// Runs a handshake machine to its end over a blocking stream.
std::expected<void, RpcError> run_handshake(RpcStream& stream, RpcHandshake& handshake);

}  // namespace vorlane_std::rpc
