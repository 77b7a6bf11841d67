/*
 * Blocking framing and handshakes over an `RpcStream`. `read_exact` and `write_all` loop over
 * partial transfers and turn a zero-byte read or write into an Io error, and the `RpcConnection`
 * read and write methods put frame.hpp's header check or build around them. `run_handshake` drives
 * an `RpcHandshake` machine: it sends every frame the machine has queued, stops on a verdict, and
 * otherwise reads one frame and feeds it in. The handshake entry points only choose which machine
 * to run, and `call` chains the client handshake, one request frame and one reply read.
 */
#include "std/src/rpc/connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vorlane_std::rpc {

namespace {

// Fills `buf` completely or fails. Each short read resumes at the offset reached, so a 10-byte
// buffer arriving as 4 then 6 bytes takes two calls. An empty `buf` returns at once without
// reading.
std::expected<void, RpcError> read_exact(RpcStream& stream, vorlane_core::MutByteView buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = stream.read_some(buf.subspan(got));
        if (!n) return std::unexpected(RpcError::io(n.error()));
        // A read of 0 bytes means the peer closed the stream before the buffer was full; this is
        // not a system error, so `io_code` stays empty.
        if (*n == 0) return std::unexpected(RpcError::early_eof());
        got += *n;
    }
    return {};
}

std::expected<void, RpcError> write_all(RpcStream& stream, ByteView data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        auto n = stream.write_some(data.subspan(sent));
        if (!n) return std::unexpected(RpcError::io(n.error()));
        // Without this check, a stream that keeps accepting nothing would loop here forever.
        if (*n == 0) return std::unexpected(RpcError::write_zero());
        sent += *n;
    }
    return {};
}

// Reads `errno`, so it must be called straight after the failing call, before anything else can
// overwrite it.
std::error_code last_error() {
    return {errno, std::system_category()};
}

}  // namespace

std::expected<std::size_t, std::error_code> FdStream::read_some(vorlane_core::MutByteView buf) {
    for (;;) {
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        // `EINTR` retries the same read; any other `errno` is returned.
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

std::expected<std::size_t, std::error_code> FdStream::write_some(ByteView data) {
    for (;;) {
        // `MSG_NOSIGNAL` turns a write to a closed peer into an `EPIPE` result instead of a
        // `SIGPIPE`.
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        // `send` only works on sockets; for any other descriptor it fails with `ENOTSOCK`, and the
        // same bytes are retried with plain `write`, which takes no `MSG_NOSIGNAL`.
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, data.data(), data.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

std::expected<vorlane_core::Bytes, RpcError> RpcConnection::read_message_with_ceiling(
    RpcStream& stream, std::uint64_t ceiling) {
    FrameHeader header{};
    if (auto r = read_exact(stream, header); !r) return std::unexpected(r.error());
    // The length is checked against `ceiling` before the body buffer exists, so an oversized
    // length fails without allocating anything.
    auto len = parse_frame_header(header, ceiling);
    if (!len) return std::unexpected(len.error());
    vorlane_core::Bytes body(*len);
    if (auto r = read_exact(stream, body); !r) return std::unexpected(r.error());
    return body;
}

std::expected<vorlane_core::Bytes, RpcError> RpcConnection::read_message(RpcStream& stream) {
    return read_message_with_ceiling(stream, RPC_READ_CEILING);
}

std::expected<void, RpcError> RpcConnection::write_message(RpcStream& stream, ByteView body) {
    // An oversized body fails here, before the header write, so nothing reaches the stream.
    auto header = frame_header(body.size());
    if (!header) return std::unexpected(header.error());
    // The header and the body are two separate `write_all` calls.
    if (auto r = write_all(stream, *header); !r) return r;
    return write_all(stream, body);
}

std::expected<void, RpcError> run_handshake(RpcStream& stream, RpcHandshake& handshake) {
    for (;;) {
        // Every queued output frame is sent before the verdict is checked, so a failure frame the
        // machine owes still reaches the peer.
        while (auto frame = handshake.next_output())
            if (auto r = RpcConnection::write_message(stream, *frame); !r) return r;
        if (handshake.failure()) return std::unexpected(*handshake.failure());
        if (handshake.succeeded()) return {};
        // A read error ends the loop without feeding the machine.
        auto frame = RpcConnection::read_message(stream);
        if (!frame) return std::unexpected(frame.error());
        handshake.on_frame(*frame);
    }
}

std::expected<void, RpcError> RpcConnection::server_handshake(RpcStream& stream,
                                                              const RpcAuthKey& key,
                                                              vorlane_core::RandomSource& rng) {
    auto handshake = RpcHandshake::server(key, rng);
    return run_handshake(stream, handshake);
}

std::expected<void, RpcError> RpcConnection::client_handshake(RpcStream& stream,
                                                              const RpcAuthKey& key,
                                                              vorlane_core::RandomSource& rng) {
    auto handshake = RpcHandshake::client(key, rng);
    return run_handshake(stream, handshake);
}

std::expected<RpcValue, RpcError> RpcConnection::call(RpcStream& stream, const RpcAuthKey& key,
                                                      ByteView request) {
    if (auto r = client_handshake(stream, key); !r) return std::unexpected(r.error());
    if (auto r = write_message(stream, request); !r) return std::unexpected(r.error());
    // The reply's size limit is `RPC_WRITE_CEILING`, the same ceiling the sending side enforces in
    // `write_message`.
    auto reply = read_message_with_ceiling(stream, RPC_WRITE_CEILING);
    if (!reply) return std::unexpected(reply.error());
    return decode_msgpack_value(*reply);
}

std::expected<void, RpcError> deliver_challenge(RpcStream& stream, const RpcAuthKey& key,
                                                vorlane_core::RandomSource& rng) {
    // A machine for only the delivering half; `answer_challenge` below builds the answering half
    // with the secure random source.
    auto handshake = RpcHandshake::single(RpcHandshake::Half::Deliver, key, rng);
    return run_handshake(stream, handshake);
}

std::expected<void, RpcError> answer_challenge(RpcStream& stream, const RpcAuthKey& key) {
    auto handshake =
        RpcHandshake::single(RpcHandshake::Half::Answer, key, vorlane_core::secure_random());
    return run_handshake(stream, handshake);
}

}  // namespace vorlane_std::rpc
